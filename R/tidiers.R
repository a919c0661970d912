# Tidiers for the generics package (broom's tidy, glance and augment),
# registered when generics is loaded.  They follow glm's tidiers, with a
# `component` column ("count" or "zero") naming the part of each term.

tidy.quenfold <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE,
                          conf.method = c("wald", "profile"), ...) {
  no_dots(...)
  conf.method <- match.arg(conf.method)
  s <- summary(x)$coefficients
  table <- function(tab, part) {
    if (is.null(tab) || nrow(tab) == 0L) return(NULL)
    data.frame(component = part, term = rownames(tab), estimate = tab[, 1L],
               std.error = tab[, 2L], statistic = tab[, 3L], p.value = tab[, 4L],
               stringsAsFactors = FALSE, row.names = NULL)
  }
  out <- rbind(table(s$count, "count"), table(s$zero, "zero"))
  if (is.null(out))
    out <- data.frame(component = character(0), term = character(0), estimate = numeric(0),
                      std.error = numeric(0), statistic = numeric(0), p.value = numeric(0))
  # the summary's "Log(theta)" is confint()'s "log(theta)"
  out$term[out$component == "count" & out$term == "Log(theta)"] <- "log(theta)"
  if (conf.int) {
    key <- ifelse(out$term == "log(theta)", "log(theta)", paste0(out$component, "_", out$term))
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
  as_tidy_table(out)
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
  if (length(fit) != nrow(out))
    stop(sprintf("data has %d rows and the fit %d observations: give the data the model was ",
                 nrow(out), length(fit)), "fitted to (without the rows it left out)",
         call. = FALSE)
  out$.fitted <- unname(fit)
  if (se_fit) out$.se.fit <- unname(p$se.fit)
  if (is.null(newdata)) out$.resid <- unname(residuals(x, type = type.residuals))
  as_tidy_table(out)
}

# A tibble when the tibble package is there (as it is with broom), else the
# data frame.
as_tidy_table <- function(df) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}
