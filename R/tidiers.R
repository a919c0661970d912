# Tidiers for the generics package (broom's tidy, glance and augment),
# registered when generics is loaded.  They follow glm's tidiers, with a
# `component` column ("count" or "zero") naming the part of each term.

# For fits with random effects (and for any fit given `effects`) the table
# has broom.mixed's layout: a column `effect`, "fixed" for the
# coefficients, "ran_pars" for the SDs of the random effects (terms
# "sd__(Intercept)", "sd__x" and, for correlated effects, "cor__x.z": the
# values of VarCorr()) and "ran_vals" for the groups' conditional modes
# (with their conditional SDs as std.error), and `component =` keeps the
# rows of one part.
tidy.quenfold <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE,
                          conf.method = c("wald", "profile"), effects = NULL,
                          component = c("all", "count", "zero", "dispersion"), ...) {
  no_dots(...)
  conf.method <- match.arg(conf.method)
  component <- match.arg(component)
  mixed <- !is.null(x$group) || !is.null(x$reterms)
  if (!is.null(effects) || mixed) {
    if (is.null(effects)) effects <- c("ran_pars", "fixed")
    if (!is.character(effects) || !length(effects) ||
        !all(effects %in% c("fixed", "ran_pars", "ran_vals")))
      stop("effects must be one or more of \"fixed\", \"ran_pars\", \"ran_vals\"",
           call. = FALSE)
    if (!mixed && any(effects != "fixed"))
      stop("effects \"ran_pars\" and \"ran_vals\" are for fits with random intercepts",
           call. = FALSE)
    return(tidy_effects(x, effects, component, conf.int, conf.level, exponentiate,
                        conf.method))
  }
  out <- tidy_fixed(x, conf.int, conf.level, exponentiate, conf.method)
  if (component != "all") out <- out[out$component == component, , drop = FALSE]
  as_tidy_table(out)
}

# broom.mixed's rows: the fixed effects, the random effects' SDs (and
# correlations) and the groups' modes, with an `effect` column first.
tidy_effects <- function(x, effects, component, conf.int, conf.level, exponentiate,
                         conf.method) {
  structured <- !is.null(x$reterms)
  pieces <- list()
  if ("fixed" %in% effects) {
    f <- tidy_fixed(x, conf.int, conf.level, exponentiate, conf.method)
    pieces$fixed <- cbind(effect = rep("fixed", nrow(f)), group = rep(NA_character_, nrow(f)),
                          f, stringsAsFactors = FALSE)
  }
  if ("ran_pars" %in% effects)
    pieces$ran_pars <- if (structured) term_parameter_rows(x)
                       else intercept_parameter_rows(x, conf.int, conf.level)
  if ("ran_vals" %in% effects)
    pieces$ran_vals <- if (structured) term_mode_rows(x) else intercept_mode_rows(x)
  columns <- unique(unlist(lapply(pieces, names)))
  out <- do.call(rbind, lapply(pieces, function(p) {
    for (col in setdiff(columns, names(p))) p[[col]] <- if (col == "level") NA_character_
                                                         else NA_real_
    p[columns]
  }))
  out <- out[c("effect", "component", "group", setdiff(columns, c("effect", "component", "group")))]
  rownames(out) <- NULL
  if (component != "all") out <- out[out$component == component, , drop = FALSE]
  as_tidy_table(out)
}

# Random intercepts: their SDs, the values of VarCorr(), with Wald
# intervals of log(SD), the scale of the fit.
intercept_parameter_rows <- function(x, conf.int, conf.level) {
  vc <- VarCorr(x)
  r <- data.frame(effect = "ran_pars", group = vc$group, component = vc$part,
                  term = "sd__(Intercept)", estimate = vc$sd, std.error = NA_real_,
                  statistic = NA_real_, p.value = NA_real_, stringsAsFactors = FALSE)
  if (conf.int) {
    z <- qnorm((1 + conf.level) / 2)
    se <- x$SE.logsd[vc$part]
    r$conf.low <- unname(vc$sd * exp(-z * se))
    r$conf.high <- unname(vc$sd * exp(z * se))
  }
  r
}

intercept_mode_rows <- function(x) {
  re <- ranef(x)
  do.call(rbind, lapply(names(re), function(part)
    data.frame(effect = "ran_vals", group = attr(re, "group"), component = part,
               level = rownames(re[[part]]), term = "(Intercept)",
               estimate = re[[part]][["(Intercept)"]], std.error = re[[part]][["condsd"]],
               stringsAsFactors = FALSE, row.names = NULL)))
}

# Random terms of any structure (fit$reterms): the SDs and correlations of
# VarCorr() as broom.mixed names them ("sd__x", "cor__x.z"), without
# standard errors (the fit's are those of the covariance factor's
# parameters), and each group's modes of every effect with their
# conditional SDs.
term_parameter_rows <- function(x) {
  vc <- as.data.frame(VarCorr(x))
  sd_row <- is.na(vc$var2)
  data.frame(effect = "ran_pars", group = vc$grp, component = vc$part,
             term = ifelse(sd_row, paste0("sd__", vc$var1), paste0("cor__", vc$var1, ".", vc$var2)),
             estimate = vc$sdcor, std.error = NA_real_, statistic = NA_real_, p.value = NA_real_,
             stringsAsFactors = FALSE)
}

term_mode_rows <- function(x) {
  re <- ranef(x, condVar = TRUE)
  rows <- list()
  for (part in names(re)) for (g in names(re[[part]])) {
    m <- re[[part]][[g]]
    cv <- attr(m, "condVar")
    for (j in seq_along(m))
      rows[[length(rows) + 1L]] <- data.frame(
        effect = "ran_vals", group = g, component = part, level = rownames(m),
        term = names(m)[j], estimate = m[[j]],
        std.error = if (is.null(cv)) NA_real_ else sqrt(cv[j, j, ]),
        stringsAsFactors = FALSE, row.names = NULL)
  }
  do.call(rbind, rows)
}

tidy_fixed <- function(x, conf.int, conf.level, exponentiate, conf.method) {
  s <- summary(x)$coefficients
  table <- function(tab, part) {
    if (is.null(tab) || nrow(tab) == 0L) return(NULL)
    data.frame(component = part, term = rownames(tab), estimate = tab[, 1L],
               std.error = tab[, 2L], statistic = tab[, 3L], p.value = tab[, 4L],
               stringsAsFactors = FALSE, row.names = NULL)
  }
  out <- rbind(table(s$count, "count"), table(s$zero, "zero"),
               table(s$dispersion, "dispersion"))
  if (is.null(out))
    out <- data.frame(component = character(0), term = character(0), estimate = numeric(0),
                      std.error = numeric(0), statistic = numeric(0), p.value = numeric(0))
  # the summary's "Log(theta)" is confint()'s "log(theta)"
  out$term[out$component == "count" & out$term == "Log(theta)"] <- "log(theta)"
  if (conf.int) {
    key <- ifelse(out$term == "log(theta)", "log(theta)",
                  paste0(ifelse(out$component == "dispersion", "disp", out$component), "_",
                         out$term))
    ci <- confint(x, parm = key, level = conf.level, method = conf.method)
    out$conf.low <- unname(ci[key, 1L])
    out$conf.high <- unname(ci[key, 2L])
  }
  if (exponentiate) {
    out$estimate <- exp(out$estimate)
    if (conf.int) {
      out$conf.low <- exp(out$conf.low)
      out$conf.high <- exp(out$conf.high)
    }
  }
  out
}

glance.quenfold <- function(x, ...) {
  no_dots(...)
  ll <- logLik(x)
  as_tidy_table(data.frame(logLik = as.numeric(ll), AIC = AIC(x), BIC = stats::BIC(x),
                           df.residual = x$df.residual, nobs = nobs(x)))
}

# The data (the model frame unless given) with the fitted values .fitted,
# their standard errors .se.fit (se_fit = TRUE) and the residuals .resid;
# for newdata, the predictions alone.
augment.quenfold <- function(x, data = model.frame(x), newdata = NULL,
                             type.predict = c("response", "count", "zero", "link", "zero.link",
                                              "interval"),
                             type.residuals = c("pearson", "response", "quantile"),
                             se_fit = FALSE, ...) {
  no_dots(...)
  type.predict <- match.arg(type.predict)
  type.residuals <- match.arg(type.residuals)
  if (!isTRUE(se_fit) && !isFALSE(se_fit)) stop("se_fit must be TRUE or FALSE", call. = FALSE)
  out <- if (is.null(newdata)) data else newdata
  out <- as.data.frame(out)
  p <- if (is.null(newdata)) predict(x, type = type.predict, se.fit = se_fit)
       else predict(x, newdata, type = type.predict, se.fit = se_fit)
  fit <- if (se_fit) p$fit else p
  res <- if (is.null(newdata)) residuals(x, type = type.residuals)
  # With na.action = na.exclude the fit's values have NA in the rows it left
  # out: they line up with the data as given, and are taken without those
  # rows for data that lacks them, as the model frame does.
  omitted <- if (is.null(newdata) && inherits(x$na.action, "exclude")) x$na.action
  if (length(omitted) && nrow(out) == length(fit) - length(omitted)) {
    fit <- fit[-omitted]
    if (se_fit) p$se.fit <- p$se.fit[-omitted]
    res <- res[-omitted]
  }
  if (length(fit) != nrow(out))
    stop(sprintf("data has %d rows and the fit %d observations: give the data the model was ",
                 nrow(out), length(fit)), "fitted to (without the rows it left out)",
         call. = FALSE)
  out$.fitted <- unname(fit)
  if (se_fit) out$.se.fit <- unname(p$se.fit)
  if (is.null(newdata)) out$.resid <- unname(res)
  as_tidy_table(out)
}

# A tibble when the tibble package is there (as it is with broom), else the
# data frame.
as_tidy_table <- function(df) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}
