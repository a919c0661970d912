# Methods for the performance and parameters packages, registered when they
# are loaded.  Both read models through insight (insight.R); these methods
# give them what insight's own list of model classes would otherwise.

is_mixed_fit <- function(x) inherits(x, "quenfold_mixed")


## -- performance ------------------------------------------------------------------

# The Pearson chi-squared statistic against the residual degrees of
# freedom, with the model's own variance: for Poisson fits glm's test, for
# negative binomial and mixed fits glmmTMB's (df.residual() counting theta
# and the SDs).  Fits with a zero part are tested on their Pearson
# residuals as well, with the mean and variance of the two-part law.
check_overdispersion.quenfold <- function(x, verbose = TRUE, ...) {
  if (isTRUE(x$interval))
    stop("check_overdispersion(): interval-censored counts have no Pearson residuals",
         call. = FALSE)
  r <- stats::na.omit(residuals(x, type = "pearson"))
  w <- if (is_mixed_fit(x)) x$weights else fitted_rows(x, weights(x))
  chisq <- sum(w * r^2)
  rdf <- df.residual(x)
  out <- list(chisq_statistic = chisq, dispersion_ratio = chisq / rdf, residual_df = rdf,
              p_value = stats::pchisq(chisq, df = rdf, lower.tail = FALSE))
  structure(out, class = c("check_overdisp", "see_check_overdisp"),
            object_name = deparse1(substitute(x)))
}

# R-squared, in the definition the peer of each model uses:
#   zero part         performance's r2_zeroinflated(), as for pscl's fits:
#                     the variance of the fitted means over it plus the sum of
#                     squared Pearson residuals;
#   random intercepts Nakagawa's marginal and conditional R2, as for glmmTMB
#                     fits (the variances of get_variance());
#   otherwise         Nagelkerke's R2 from the deviance and the null deviance
#                     (the intercept-only model at the fitted theta), as for
#                     glm and glm.nb fits.
r2.quenfold <- function(model, ...) {
  if (is_mixed_fit(model)) return(performance::r2_nakagawa(model, ...))
  if (model$family$zero_part) return(performance::r2_zeroinflated(model))
  if (isTRUE(model$interval) || model$family$zero != "none")
    stop("r2(): defined for fits of exact counts (Nagelkerke's R2 needs their deviance)",
         call. = FALSE)
  if (model$family$dist == "genpois")
    stop("r2(): Nagelkerke's R2 needs the deviance, and the generalized Poisson law's fits ",
         "have no saturated model", call. = FALSE)
  n <- nobs(model)
  dev <- deviance(model)
  null_dev <- null_deviance(model)
  coxsnell <- 1 - exp((dev - null_dev) / n)
  nagelkerke <- coxsnell / (1 - exp(-null_dev / n))
  structure(list(R2_Nagelkerke = c(`Nagelkerke's R2` = nagelkerke)),
            model_type = "Generalized Linear", class = c("r2_pseudo", "list"))
}

# The deviance of the model with the intercept alone (and the offsets),
# theta held at the fit's, as glm and glm.nb compute their null deviance:
# its intercept solves sum w (y - mu) / (1 + mu / theta) = 0.
null_deviance <- function(object) {
  d <- fit_design(object, response = TRUE)
  y <- d$ends[, "lower"]
  off <- d$offx
  w <- object$weights
  family <- object$family
  theta <- if (is.null(object$theta)) Inf else object$theta
  # (the Conway-Maxwell-Poisson law's score in eta is (y - mu) mu / Var)
  compois <- identical(family$dist, "compois")
  score <- function(b) {
    mu <- exp(b + off)
    if (compois) {
      mu <- rep_len(mu, length(y))
      return(sum(w * (y - mu) * mu / law_variance(compois_plain, log(mu), NULL, log(theta))))
    }
    sum(w * (y - mu) / (1 + mu / theta))
  }
  b0 <- log(sum(w * y) / sum(w * exp(off)))   # the Poisson solution
  if (identical(family$dist, "negbin1")) {
    # (the linear law's score is not a weighted sum of y - mu)
    loglik <- function(b) sum(w * count_log_prob(y, exp(b + off), theta, family))
    b0 <- stats::optimize(loglik, b0 + c(-5, 5), maximum = TRUE, tol = 1e-12)$maximum
  } else if (any(is.finite(theta)) || compois) {
    b0 <- stats::uniroot(score, b0 + c(-1, 1), extendInt = "yes", tol = 1e-12)$root
  }
  mu <- exp(b0 + off)
  dev <- 2 * w * (count_saturated(y, theta, family) - count_log_prob(y, mu, theta, family))
  sum(pmax(dev[w > 0], 0))
}

# The criteria of performance's model_performance() for count models.
model_performance.quenfold <- function(model, metrics = "all", verbose = TRUE, ...) {
  all_metrics <- c("AIC", "AICc", "BIC", "R2", "R2_adj", "ICC", "RMSE", "SIGMA", "SCORE")
  if (identical(metrics, "all")) metrics <- all_metrics
  if (identical(metrics, "common")) metrics <- c("AIC", "BIC", "R2", "R2_adj", "ICC", "RMSE")
  metrics <- toupper(metrics)
  out <- list()
  attrib <- list()
  quiet <- function(expr) tryCatch(suppressWarnings(expr), error = function(e) NULL)
  if ("AIC" %in% metrics) out$AIC <- AIC(model)
  if ("AICC" %in% metrics) {
    k <- attr(logLik(model), "df")
    n <- nobs(model)
    out$AICc <- AIC(model) + 2 * k * (k + 1) / (n - k - 1)
  }
  if ("BIC" %in% metrics) out$BIC <- stats::BIC(model)
  if (any(c("R2", "R2_ADJ") %in% metrics)) {
    R2 <- quiet(r2.quenfold(model))
    if (!is.null(R2)) {
      attrib$r2 <- attributes(R2)
      if ("R2" %in% metrics && "R2" %in% names(R2)) out$R2 <- R2$R2
      if ("R2_ADJ" %in% metrics && "R2_adjusted" %in% names(R2))
        out$R2_adjusted <- R2$R2_adjusted
      if (!any(c("R2", "R2_adjusted") %in% names(R2))) out <- c(out, R2)
    }
  }
  # the adjusted ICC, as performance reports it for glmmTMB fits
  if ("ICC" %in% metrics && is_mixed_fit(model)) out$ICC <- quiet(icc_adjusted(model))
  if ("RMSE" %in% metrics) out$RMSE <- quiet(performance::performance_rmse(model))
  if ("SIGMA" %in% metrics) out$Sigma <- sigma(model)
  if ("SCORE" %in% metrics) {
    # performance's scores of the fit's own law: for two-part models
    # performance reads only pscl's and glmmTMB's fits, so they are formed
    # here from each observation's probability of its count
    score <- if (model$family$zero_part && !isTRUE(model$interval) && !is_mixed_fit(model))
      quiet({
        p_y <- exp(observation_log_probs(model)$fitted)
        list(logarithmic = mean(log(p_y)), spherical = mean(p_y / sqrt(sum(p_y^2))))
      })
    else quiet(performance::performance_score(model, verbose = FALSE))
    if (!is.null(score)) {
      if (!is.na(score$logarithmic)) out$Score_log <- score$logarithmic
      if (!is.na(score$spherical)) out$Score_spherical <- score$spherical
    }
  }
  out <- out[!vapply(out, function(v) is.null(v) || all(is.na(v)), NA)]
  out <- as.data.frame(lapply(out, unname))
  row.names(out) <- NULL
  class(out) <- c("performance_model", class(out))
  attributes(out) <- c(attributes(out), attrib)
  out
}

icc_adjusted <- function(model) {
  v <- get_variance.quenfold(model)
  v$var.random / (v$var.random + v$var.residual)
}

# The variances of Nakagawa's R2 and of the intraclass correlation for fits
# with random effects in the count part, as insight computes them for
# glmmTMB fits on the log link:
#   fixed         the variance of the fixed part of the linear predictor
#                 (offsets left out);
#   random        each term's mean of z_i' Sigma z_i over the observations,
#                 z_i its columns at row i (the model matrix's: a slope left
#                 out of the fixed effects is left out here too), summed
#                 over the terms; a factor with a level per observation is
#                 the dispersion variance instead;
#   distribution  the lognormal approximation log(1 + Var(y) / mu0^2), mu0
#                 the exponentiated intercept of the model without
#                 regressors (random terms, offsets and zero part kept),
#                 with Var(y) the count law's variance at mu0, or for zero
#                 inflation the mean over the observations of
#                 (1 - p) (m + p m^2) (Poisson) or (1 - p) V(m) + m^2 (p^2 + p)
#                 (negative binomial), p and m each observation's zero
#                 probability and count mean given the modes; for hurdle and
#                 truncated models the variance of the law truncated at
#                 zero at mu0.
get_variance.quenfold <- function(x, component = c("all", "fixed", "random", "residual",
                                                   "distribution", "dispersion",
                                                   "intercept", "slope", "rho01", "rho00"),
                                  verbose = TRUE, ...) {
  component <- match.arg(component)
  terms <- Filter(function(t) t$part == "count", random_term_list(x))
  if (!length(terms))
    stop("get_variance(): defined for fits with random effects in the count part",
         call. = FALSE)
  X <- model.matrix(x, model = "count")
  beta <- coef(x, model = "count")
  beta[is.na(beta)] <- 0
  var_fixed <- stats::var(as.vector(X %*% beta))
  if (!"(Intercept)" %in% colnames(X)) X <- cbind(`(Intercept)` = 1, X)
  n <- nrow(X)
  spread <- vapply(terms, function(t) {
    keep <- t$cnms %in% colnames(X)
    Z <- X[, t$cnms[keep], drop = FALSE]
    sum((Z %*% t$cov[keep, keep, drop = FALSE]) * Z) / n
  }, 0)
  per_obs <- vapply(terms, `[[`, 1L, "nlevels") == n
  groups <- vapply(terms, `[[`, "", "group")
  with_intercept <- vapply(terms, function(t) t$cnms[1L] == "(Intercept)", NA)
  var_intercept <- setNames(vapply(terms[with_intercept], function(t) t$cov[1L, 1L], 0),
                            groups[with_intercept])
  slopes <- unlist(lapply(terms, function(t) {
    j <- if (t$cnms[1L] == "(Intercept)") seq_along(t$cnms)[-1L] else seq_along(t$cnms)
    if (length(j)) setNames(diag(t$cov)[j], paste(t$group, t$cnms[j], sep = "."))
  }))
  rho01 <- unlist(lapply(terms[with_intercept], function(t)
    if (length(t$cnms) > 1L) setNames(attr(t$cov, "correlation")[-1L, 1L],
                                      rep(t$group, length(t$cnms) - 1L))))
  var_distribution <- unname(log1p(distribution_variance(x) / mu_null(x)^2))
  var_dispersion <- sum(spread[per_obs])
  out <- list(var.fixed = var_fixed, var.random = sum(spread[!per_obs]),
              var.residual = var_distribution + var_dispersion,
              var.distribution = var_distribution, var.dispersion = var_dispersion,
              var.intercept = var_intercept, var.slope = slopes, cor.slope_intercept = rho01)
  out <- out[lengths(out) > 0L]
  if (component == "all") return(out)
  key <- switch(component, rho01 = "cor.slope_intercept", rho00 = "cor.slopes",
                paste0("var.", component))
  out[[key]]
}

# exp() of the count part's intercept in the fit without the count part's
# regressors.
mu_null <- function(x) exp(unname(coef(null_mixed_fit(x), model = "count")[1L]))

# Var(y) of the law as get_variance() takes it (above).
distribution_variance <- function(x) {
  family <- x$family
  theta <- if (family$dist == "poisson" || is.null(x$theta)) Inf else x$theta
  variance <- function(mu) switch(family$dist, negbin1 = mu * (1 + 1 / theta),
                                  genpois = mu / theta,
                                  compois = law_variance(compois_plain, log(mu), NULL, log(theta)),
                                  mu + mu^2 / theta)
  switch(family$zero,
    none = variance(mu_null(x)),
    inflation = {
      p <- stats::predict(x, type = "zero")
      m <- stats::predict(x, type = "count")
      if (family$dist == "poisson") mean((1 - p) * (m + p * m^2))
      else mean((1 - p) * variance(m) + m^2 * (p^2 + p))
    },
    {
      mu <- mu_null(x)
      positive <- -expm1(count_log_prob(0, mu, theta, family))
      (variance(mu) + mu^2) / positive - (mu / positive)^2
    })
}

# The fit with the count part's regressors removed, its offsets and random
# terms kept and the zero part unchanged.
null_mixed_fit <- function(x) {
  tt <- x$terms$count
  offsets <- vapply(as.list(attr(tt, "variables"))[-1L][attr(tt, "offset")], deparse1, "")
  bars <- vapply(random_bars(x)$count, function(b) paste0("(", deparse1(b), ")"), "")
  rhs <- paste(c("1", offsets, bars), collapse = " + ")
  f <- Formula::as.Formula(expanded_formula(x))
  text <- paste(deparse1(formula(x$terms$full)[[2L]]), "~", rhs)
  if (length(f)[2L] > 1L) text <- paste(text, "|", deparse1(formula(f, lhs = 0, rhs = 2L)[[2L]]))
  call <- getCall(x)
  call$formula <- stats::as.formula(text, env = environment(expanded_formula(x)))
  eval(call, environment(expanded_formula(x)))
}


## -- parameters -------------------------------------------------------------------

# The table of parameters' model_parameters(): the coefficients of each
# part (Component "conditional" and "zero_inflated" for models with a zero
# part, as for pscl's fits) with Wald intervals from vcov(), or those of
# the profile likelihood (ci_method = "profile"); for mixed fits the SDs
# of the random intercepts follow (Effects "random"), their intervals on
# the scale of log(SD).  exponentiate = TRUE gives exp() of the
# coefficients and their intervals, and SE exp(b) se(b).
model_parameters.quenfold <- function(model, ci = 0.95, ci_method = c("wald", "profile"),
                                      exponentiate = FALSE, verbose = TRUE, ...) {
  ci_method <- match.arg(ci_method)
  if (!is.numeric(ci) || length(ci) != 1L || !(ci > 0 && ci < 1))
    stop("ci must be a probability between 0 and 1", call. = FALSE)
  if (!isTRUE(exponentiate) && !isFALSE(exponentiate))
    stop("exponentiate must be TRUE or FALSE", call. = FALSE)
  s <- coefficient_tables(model)
  rows <- function(tab, prefix, comp) {
    if (is.null(tab)) return(NULL)
    tab <- tab[rownames(tab) != "Log(theta)", , drop = FALSE]
    if (nrow(tab) == 0L) return(NULL)
    data.frame(Parameter = paste(prefix, rownames(tab), sep = "_"), Coefficient = tab[, 1L],
               SE = tab[, 2L], z = tab[, 3L], p = tab[, 4L], Component = comp,
               term = rownames(tab), stringsAsFactors = FALSE, row.names = NULL)
  }
  out <- rbind(rows(s$count, "count", "conditional"), rows(s$zero, "zero", "zero_inflated"))
  bounds <- if (ci_method == "profile" && !is_mixed_fit(model))
              confint(model, parm = out$Parameter, level = ci, method = "profile")
            else out$Coefficient + out$SE %o% qnorm(c((1 - ci) / 2, (1 + ci) / 2))
  out$CI <- ci
  out$CI_low <- unname(bounds[, 1L])
  out$CI_high <- unname(bounds[, 2L])
  out$df_error <- Inf
  if (exponentiate) {
    out$SE <- exp(out$Coefficient) * out$SE
    out$Coefficient <- exp(out$Coefficient)
    out$CI_low <- exp(out$CI_low)
    out$CI_high <- exp(out$CI_high)
  }
  two_parts <- model$family$zero_part
  pretty <- setNames(out$term, out$Parameter)
  if (!two_parts) out$Parameter <- out$term
  out$Effects <- "fixed"
  out$Group <- ""
  if (is_mixed_fit(model)) {
    sd_rows <- random_parameter_rows(model, ci)
    out <- rbind(out, sd_rows[names(out)])
    pretty <- c(pretty, setNames(sd_rows$term, sd_rows$Parameter))
  }
  columns <- c("Parameter", "Coefficient", "SE", "CI", "CI_low", "CI_high", "z", "df_error",
               "p", "Effects", "Group", "Component")
  if (!is_mixed_fit(model)) columns <- setdiff(columns, c("Effects", "Group"))
  if (!two_parts && !is_mixed_fit(model)) columns <- setdiff(columns, "Component")
  out <- out[columns]
  rownames(out) <- NULL
  structure(out, class = c("parameters_model", "see_parameters_model", "data.frame"),
            pretty_names = pretty, pretty_labels = pretty, ci = ci, verbose = verbose,
            exponentiate = exponentiate, ordinal_model = FALSE, linear_model = FALSE,
            mixed_model = is_mixed_fit(model), n_obs = nobs(model),
            model_class = class(model)[1L], bootstrap = FALSE, iterations = 1000,
            robust_vcov = FALSE, ignore_group = TRUE, ran_pars = TRUE, show_summary = FALSE,
            log_link = TRUE, test_statistic = "z-statistic", log_response = FALSE,
            log_predictors = FALSE, weighted_nobs = sum(model$weights),
            model_formula = deparse1(part_formula(model, "count")),
            coefficient_name = if (exponentiate) "IRR" else "Log-Mean",
            zi_coefficient_name = if (exponentiate) "Odds Ratio" else "Log-Odds",
            digits = 2, ci_digits = 2, p_digits = 3, footer_digits = 3,
            object_name = deparse1(substitute(model)))
}

# The rows of the random effects' SDs and correlations (Effects "random"),
# as parameters names them for glmmTMB fits ("SD (x)", "Cor (Intercept~x)"),
# with Wald intervals: on the scale of log(SD) for one random intercept per
# part (and the SE exp(log SD) se(log SD)); for other structures those of
# confint() (log SD and Fisher's z), without SEs.
random_parameter_rows <- function(model, ci) {
  rows <- function(Parameter, Coefficient, SE, part, low, high, group)
    data.frame(Parameter = Parameter, Coefficient = unname(Coefficient), SE = unname(SE),
               z = NA_real_, p = NA_real_,
               Component = ifelse(part == "count", "conditional", "zero_inflated"),
               term = Parameter, CI = ci, CI_low = unname(low), CI_high = unname(high),
               df_error = Inf, Effects = "random", Group = group, stringsAsFactors = FALSE)
  if (is.null(model$reterms)) {
    z <- qnorm((1 + ci) / 2)
    se_log <- model$SE.logsd[names(model$sd)]
    return(rows("SD (Intercept)", model$sd, model$sd * se_log, names(model$sd),
                model$sd * exp(-z * se_log), model$sd * exp(z * se_log), model$group$name))
  }
  bounds <- re_ranpar_confint(model, ci)
  out <- lapply(model$reterms, function(t) {
    label <- gsub("^\\(|\\)$", "", t$cnms)
    key_sd <- sprintf("%s: sd_%s|%s", t$part, t$cnms, t$group)
    lt <- which(lower.tri(diag(t$nc)), arr.ind = TRUE)
    key_cor <- sprintf("%s: cor_%s.%s|%s", t$part, t$cnms[lt[, 1L]], t$cnms[lt[, 2L]], t$group)
    r <- rows(c(sprintf("SD (%s)", label),
                sprintf("Cor (%s~%s)", label[lt[, 2L]], label[lt[, 1L]])),
              c(t$sd, t$cor[lt]), NA_real_, t$part,
              bounds[c(key_sd, key_cor), 1L], bounds[c(key_sd, key_cor), 2L], t$group)
    r
  })
  do.call(rbind, out)
}
