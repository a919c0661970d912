# Methods for fits with random intercepts (class c("quenfold_mixed",
# "quenfold")).  coef(), vcov(), nobs() and fitted() are those of every
# fit: the coefficients are the fixed effects, fitted() the means given the
# groups' modes.  Where the random effects matter, the methods here work on
# the plain views of the fit (fixed_view()), so that their arithmetic is
# that of the plain fits' methods.


## -- The random effects ----------------------------------------------------------

# The conditional modes of the random intercepts, one data frame per part
# with a random intercept: column "(Intercept)" the mode, "condsd" its
# conditional standard deviation (from the curvature of the group's
# integrand at the mode), row names the groups.
ranef.quenfold_mixed <- function(object, condVar = FALSE, ...) {
  no_dots(...)
  if (!isTRUE(condVar) && !isFALSE(condVar)) stop("condVar must be TRUE or FALSE", call. = FALSE)
  if (!is.null(object$reterms)) return(re_ranef(object, condVar))
  out <- lapply(setNames(nm = colnames(object$modes)), function(part)
    data.frame(`(Intercept)` = object$modes[, part], condsd = object$condsd[, part],
               row.names = object$group$levels, check.names = FALSE))
  structure(out, group = object$group$name, class = "ranef.quenfold_mixed")
}

print.ranef.quenfold_mixed <- function(x, ...) {
  for (part in names(x)) {
    cat(sprintf("%s part, random intercepts of %s:\n",
                if (part == "count") "Count" else "Zero", attr(x, "group")))
    print(as.data.frame(x[[part]]), ...)
    cat("\n")
  }
  invisible(x)
}

# The variances and standard deviations of the random intercepts.  The
# count models have no residual scale, so `sigma` is not used and must stay 1.
VarCorr.quenfold_mixed <- function(x, sigma = 1, ...) {
  no_dots(...)
  if (!identical(sigma, 1))
    stop("sigma: the count models have no residual scale to set", call. = FALSE)
  if (!is.null(x$reterms)) return(re_varcorr(x))
  parts <- names(x$sd)
  out <- data.frame(part = parts, group = x$group$name, term = "(Intercept)",
                    variance = unname(x$sd^2), sd = unname(x$sd),
                    at_zero = unname(x$at_zero), stringsAsFactors = FALSE)
  class(out) <- c("VarCorr.quenfold_mixed", "data.frame")
  out
}

print.VarCorr.quenfold_mixed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  tab <- data.frame(Part = x$part, Groups = x$group, Name = x$term,
                    Variance = format(x$variance, digits = digits),
                    Std.Dev. = format(x$sd, digits = digits), check.names = FALSE)
  print(tab, row.names = FALSE, right = FALSE)
  if (any(x$at_zero))
    cat("(an SD of 0 was estimated at the boundary: the model without that random",
        "intercept fits as well)\n")
  invisible(x)
}

fixef.quenfold_mixed <- function(object, ...) {
  no_dots(...)
  object$coefficients
}


## -- How well it fits ------------------------------------------------------------------

# df counts every parameter of the layout: the fixed effects, log(theta)
# when estimated and each random intercept's SD (an SD at zero included: it
# was estimated).
logLik.quenfold_mixed <- function(object, ...)
  structure(object$loglik, df = object$layout$k, nobs = object$n, class = "logLik")

# Residuals given the groups' modes: response and Pearson residuals, and
# randomized quantile residuals, those of the plain fit with the modes in
# its offsets.
residuals.quenfold_mixed <- function(object, type = c("pearson", "response", "quantile"),
                                     seed = NULL, ...) {
  no_dots(...)
  if (identical(type, "deviance")) deviance_terms(object)   # an error that says why
  type <- match.arg(type)
  if (type == "response") {
    if (!is.null(seed)) stop("seed is for type = \"quantile\"", call. = FALSE)
    return(object$residuals)
  }
  residuals.quenfold(fixed_view(object, conditional = TRUE), type = type, seed = seed)
}

# The hanging rootogram given the groups' modes (plot.quenfold's, of the
# plain fit with the modes in its offsets).
plot.quenfold_mixed <- function(x, ...) plot.quenfold(fixed_view(x, conditional = TRUE), ...)


## -- The plain views of a mixed fit ---------------------------------------------------

# A mixed fit seen as the plain fit of its fixed effects: class "quenfold",
# the covariance and Hessian of the engine's parameters (the fixed effects
# and log(theta); the SDs' block left out), the model matrices and the
# response of the fit.  With `conditional` the offsets hold each group's
# modes: given the modes, the mixed model is this plain model, so that the
# plain methods (delta-method standard errors, quantile residuals, the
# rootogram, emmeans) apply to it and treat the modes as known.  Without,
# every random intercept is 0: the population level.
fixed_view <- function(object, conditional = FALSE) {
  md <- object$mixed_data
  e <- object$layout$engine
  view <- object
  view$vcov.full <- object$vcov.full[e, e, drop = FALSE]
  view$hessian <- object$hessian[e, e, drop = FALSE]
  d <- mixed_design(object)
  view$x <- list(count = d$X, zero = d$Z)
  offsets <- if (conditional) conditional_offsets(md, object$modes)
             else list(x = md$offset_x, z = md$offset_z)
  view$offset <- list(count = offsets$x, zero = offsets$z)
  if (is.null(view$y))
    view$y <- response_component(if (md$interval) list(interval = TRUE, lower = md$lower,
                                                       upper = md$upper)
                                 else list(interval = FALSE, y = md$lower), md$rownames)
  class(view) <- "quenfold"
  view
}

# The design of the fitted observations, from the fit's own matrices (with
# their "assign" attributes, for type = "terms"), and with `response` the
# interval ends.
mixed_design <- function(object, response = FALSE) {
  md <- object$mixed_data
  rn <- names(object$fitted.values)
  X <- md$X
  dimnames(X) <- list(rn, md$names$count)
  attr(X, "assign") <- md$assign$count
  d <- list(X = X, offx = md$offset_x)
  if (object$family$zero_part) {
    Z <- md$Z
    dimnames(Z) <- list(rn, md$names$zero)
    attr(Z, "assign") <- md$assign$zero
    d$Z <- Z
    d$offz <- md$offset_z
  }
  if (response) d$ends <- cbind(lower = md$lower, upper = md$upper)
  d
}


## -- Prediction and simulation -----------------------------------------------------------

# Predictions given the groups' modes (re.form = NULL, the default) or at
# the population level, every random intercept 0 (re.form = NA or ~ 0).
# Groups of newdata that the fit did not see get the population level,
# with a message.  Standard errors and confidence intervals are those of
# the fixed effects' (and log theta's) uncertainty, by the delta method,
# with the modes held at their values: predict.quenfold()'s on the plain
# view of the fit.  type = "terms" gives the fixed effects' terms, which the
# modes do not enter.
predict.quenfold_mixed <- function(object, newdata,
                                   type = c("response", "count", "zero", "prob", "interval",
                                            "link", "zero.link", "terms"),
                                   re.form = NULL, at = NULL, se.fit = FALSE,
                                   interval = c("none", "confidence"), level = 0.95,
                                   na.action = na.pass, terms = NULL, ...) {
  no_dots(...)
  type <- match.arg(type)
  interval <- match.arg(interval)
  if (!isTRUE(se.fit) && !isFALSE(se.fit)) stop("se.fit must be TRUE or FALSE", call. = FALSE)
  if (interval == "confidence") check_level(level)
  if (!is.null(terms) && type != "terms") stop("terms is for type = \"terms\"", call. = FALSE)
  # (a formula of random terms keeps the effects of its grouping factors)
  keep <- re_form_terms(object, re.form)
  conditional <- if (is.null(keep)) check_re_form(re.form) else TRUE
  plain <- !se.fit && interval == "none"
  if (missing(newdata) && type == "response" && plain && conditional && is.null(keep))
    return(object$fitted.values)
  view <- fixed_view(object)
  response <- type == "interval"
  d <- if (missing(newdata)) mixed_design(object, response)
       else new_design(view, newdata, na.action, response)
  if (type == "terms") {
    if (interval != "none")
      stop("type = \"terms\" has standard errors (se.fit = TRUE) but no intervals",
           call. = FALSE)
    return(term_contributions(view, d, se.fit, terms))
  }
  if (conditional) d <- with_modes(object, d, if (!missing(newdata)) newdata, keep)
  design_predictions(view, d, type, at, se.fit, interval, level)
}

# The predictions of `type` for the design d of the plain fit `object`,
# with delta-method standard errors and confidence bounds when asked (the
# arithmetic of predict.quenfold(), on a design given).
design_predictions <- function(object, d, type, at, se.fit, interval, level) {
  if (type == "prob") at <- prob_counts(object, at)
  q <- prediction(object, d, type, at)
  lp <- predictors(object, d)
  fit <- q(lp$eta, lp$zeta, lp$lt)
  rn <- rownames(d$X)
  label <- function(v) {
    if (is.matrix(v)) dimnames(v) <- list(rn, at) else names(v) <- rn
    v
  }
  fit <- label(fit)
  if (!se.fit && interval == "none") return(fit)
  se <- label(delta_se(object, d, q, lp, fit))
  out <- if (interval == "none") fit
         else confidence_bounds(fit, se, level, interval_scale(object, type, d, lp))
  if (se.fit) list(fit = out, se.fit = se) else out
}

# TRUE for predictions given the modes (re.form NULL), FALSE for the
# population level (NA or a formula without random terms, such as ~ 0).
check_re_form <- function(re.form) {
  if (is.null(re.form)) return(TRUE)
  if (length(re.form) == 1L && is.atomic(re.form) && is.na(re.form)) return(FALSE)
  if (inherits(re.form, "formula") && !has_random_terms(re.form)) return(FALSE)
  stop("re.form must be NULL (the groups' modes), NA or ~ 0 (the population level)",
       call. = FALSE)
}

# The group of each row of the design d among the fit's groups (NA for a
# group the fit did not see), and the groups' labels: the fit's own for
# its observations, else newdata's grouping factor.
design_groups <- function(object, d, newdata) {
  if (is.null(newdata))
    return(list(index = object$group$index, label = object$group$levels[object$group$index]))
  env <- environment(formula(object))
  g <- tryCatch(eval(object$group$expr, as.data.frame(newdata), env), error = function(e)
    stop(sprintf("newdata has no grouping factor %s: give it, or use re.form = NA",
                 object$group$name), call. = FALSE))
  g <- as.character(g)
  rows <- rownames(d$X)
  if (length(g) != length(rows)) g <- g[match(rows, rownames(newdata))]
  list(index = match(g, object$group$levels), label = g)
}

# The design d with each row's group modes added to its offsets; rows in
# groups that the fit did not see keep the population level, with a
# message.
with_modes <- function(object, d, newdata = NULL, keep = NULL) {
  if (!is.null(object$reterms)) {
    s <- re_new_shift(object, newdata, re_kept_modes(object, keep))
    if (s$unseen > 0L)
      message(sprintf(paste0("%d row%s of newdata in levels of the grouping factors that the fit ",
                             "did not see: those effects are 0"), s$unseen,
                      if (s$unseen > 1L) "s" else ""))
    d$offx <- d$offx + s$x
    if (!is.null(d$offz)) d$offz <- d$offz + s$z
    return(d)
  }
  groups <- design_groups(object, d, newdata)
  index <- groups$index
  unseen <- is.na(index) & !is.na(groups$label)
  if (any(unseen))
    message(sprintf(paste0("%d row%s of newdata in groups of %s that the fit did not see ",
                           "(%s): population-level predictions"),
                    sum(unseen), if (sum(unseen) > 1L) "s" else "", object$group$name,
                    paste(utils::head(unique(groups$label[unseen]), 3L), collapse = ", ")))
  mode_of <- function(part) {
    m <- object$modes[index, part]
    m[unseen] <- 0   # (a missing group stays NA)
    m
  }
  if ("count" %in% colnames(object$modes)) d$offx <- d$offx + mode_of("count")
  if ("zero" %in% colnames(object$modes)) d$offz <- d$offz + mode_of("zero")
  d
}

# Counts drawn from the fitted model, with new random intercepts for every
# group in each draw (re.form = NA, the default) or with the groups' modes
# (re.form = NULL; groups of newdata that the fit did not see draw new
# intercepts).  Given the intercepts, the counts are drawn as for every fit
# (draw_counts()), and binned into intervals with `intervals` as there; the
# result carries the seed attribute.
simulate.quenfold_mixed <- function(object, nsim = 1, seed = NULL, newdata, intervals = FALSE,
                                    re.form = NA, ...) {
  no_dots(...)
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim))
    stop("nsim must be a positive whole number", call. = FALSE)
  conditional <- check_re_form(re.form)
  view <- fixed_view(object)
  classes <- simulation_classes(view, intervals)
  if (!is.null(object$reterms)) return(re_simulate(object, view, nsim, seed, newdata, classes,
                                              conditional))
  d <- if (missing(newdata)) mixed_design(object) else new_design(view, newdata, na.pass, FALSE)
  if (missing(newdata) && any(object$weights != 1))
    warning("simulate: the case weights are not used; one count is drawn per observation",
            call. = FALSE)
  lp <- predictors(view, d)
  if (anyNA(lp$eta) || anyNA(lp$zeta))
    stop("simulate: newdata has missing regressors", call. = FALSE)
  groups <- design_groups(object, d, if (!missing(newdata)) newdata)
  if (anyNA(groups$label))
    stop(sprintf("simulate: the grouping factor %s of newdata is missing for row %d",
                 object$group$name, which(is.na(groups$label))[1L]), call. = FALSE)
  fresh <- unique(groups$label[is.na(groups$index)])
  index <- ifelse(is.na(groups$index), length(object$group$levels) + match(groups$label, fresh),
                  groups$index)
  G <- length(object$group$levels)
  family <- object$family
  simulated_frame(function() {
    eta <- lp$eta
    zeta <- lp$zeta
    for (part in colnames(object$modes)) {
      sd <- object$sd[[part]]
      u <- c(if (conditional) object$modes[, part] else stats::rnorm(G, 0, sd),
             stats::rnorm(length(fresh), 0, sd))
      if (part == "count") eta <- eta + u[index] else zeta <- zeta + u[index]
    }
    draw_counts(family, law_at(family, eta, zeta, lp$lt))
  }, nsim, seed, classes, rownames(d$X), length(lp$eta))
}

## -- How it was specified ---------------------------------------------------------------

model.frame.quenfold_mixed <- function(formula, ...) {
  if (is.null(formula$model))
    stop("the fit keeps no model frame: fit it again with model = TRUE", call. = FALSE)
  formula$model
}

model.matrix.quenfold_mixed <- function(object, model = c("count", "zero"), ...) {
  model <- match.arg(model)
  d <- mixed_design(object)
  if (model == "count") d$X else d$Z
}

# The formula with its random terms, as given (or as step() and stepAIC()
# put terms(fit) in its place).
mixed_fit_formula <- function(object) {
  f <- object$formula
  if (inherits(f, "terms")) f <- formula(f)
  f
}

formula.quenfold_mixed <- function(x, ...) formula(mixed_fit_formula(x))

# The formula is updated part by part (Formula's update), random terms
# included, so that `. ~ . + x` keeps `(1 | g)`; a formula may come as
# text, and the fit's formula as terms, as step() gives them.
update.quenfold_mixed <- function(object, formula., ..., evaluate = TRUE) {
  call <- updated_call(object, if (!missing(formula.)) formula., full_formula(object),
                       match.call(expand.dots = FALSE)$...)
  if (evaluate) eval(call, parent.frame()) else call
}

# The scores of a mixed fit's likelihood belong to groups, not to
# observations, and sandwich's estfun() and bread() take one row per
# observation: neither is defined for it.
estfun.quenfold_mixed <- function(x, ...)
  stop("estfun(): the observations of a fit with random effects are not independent, so ",
       "they have no scores of their own; its standard errors are those of the marginal ",
       "likelihood (vcov())", call. = FALSE)

bread.quenfold_mixed <- function(x, ...)
  stop("bread(): the observations of a fit with random effects are not independent, so ",
       "sandwich's estimators do not apply; its standard errors are those of the marginal ",
       "likelihood (vcov())", call. = FALSE)

# emmeans at the population level: the estimated marginal means of the
# fixed effects, every random intercept 0, with the fixed effects' (and
# log theta's) covariance.
recover_data.quenfold_mixed <- function(object, ...)
  recover_data.quenfold(fixed_view(object), ...)

emm_basis.quenfold_mixed <- function(object, ...)
  emm_basis.quenfold(fixed_view(object), ...)


## -- What it looks like ------------------------------------------------------------------

print.quenfold_mixed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:", deparse(x$call, width.cutoff = floor(getOption("width") * 0.85)), "",
      sep = "\n")
  if (!isTRUE(x$converged)) cat("Warning: the optimiser did not converge.\n\n")
  cat("Count model coefficients (fixed effects, log link):\n")
  print.default(format(x$coefficients$count, digits = digits), print.gap = 2L, quote = FALSE)
  if (isTRUE(x$family$has_theta)) cat("Theta =", format(x$theta, digits = digits), "\n")
  if (x$family$zero_part) {
    cat(sprintf("\nZero model coefficients (fixed effects, %s link):\n", x$link))
    print.default(format(x$coefficients$zero, digits = digits), print.gap = 2L, quote = FALSE)
  }
  if (!is.null(x$reterms)) {
    cat("\nRandom effects:\n")
    print(VarCorr(x), digits = digits)
    cat(sprintf("%s;  %d observations;  log-likelihood %s (Laplace)\n\n", re_levels_text(x),
                x$n, format(x$loglik, digits = digits + 3L)))
    return(invisible(x))
  }
  cat("\nRandom intercepts:\n")
  print(VarCorr(x), digits = digits)
  cat(sprintf("Groups: %d levels of %s;  %d observations;  log-likelihood %s (%s)\n\n",
              length(x$group$levels), x$group$name, x$n, format(x$loglik, digits = digits + 3L),
              if (x$nAGQ == 1L) "Laplace" else sprintf("adaptive quadrature, nAGQ = %d", x$nAGQ)))
  invisible(x)
}

summary.quenfold_mixed <- function(object, ...) {
  no_dots(...)
  tables <- coefficient_tables(object)
  count <- tables$count
  zero <- tables$zero
  if (!is.null(object$reterms)) {
    random <- VarCorr(object)
  } else {
  random <- cbind(`Std.Dev.` = object$sd, `log(SD)` = log(object$sd),
                  `Std. Error` = object$SE.logsd)
  rownames(random) <- paste0(names(object$sd), ": ", object$group$name)
  }
  structure(list(call = object$call, family = object$family, link = object$link,
                 coefficients = list(count = count, zero = zero), random = random,
                 at_zero = object$at_zero,
                 ngroups = if (is.null(object$reterms)) length(object$group$levels)
                           else re_levels_text(object),
                 loglik = logLik(object), aic = AIC(object), n = object$n,
                 nAGQ = object$nAGQ, converged = object$converged,
                 interval = object$interval),
            class = "summary.quenfold_mixed")
}

print.summary.quenfold_mixed <- function(x, digits = max(3L, getOption("digits") - 3L),
                                         signif.stars = getOption("show.signif.stars"), ...) {
  cat("\nCall:", deparse(x$call, width.cutoff = floor(getOption("width") * 0.85)), "",
      sep = "\n")
  if (!isTRUE(x$converged))
    cat("Warning: the optimiser did not converge; the estimates below are where it stopped.\n\n")
  if (x$interval) cat("Interval-censored counts: the likelihood of each observation's interval\n\n")
  cat(sprintf("Marginal likelihood: %s\n\n",
              if (x$nAGQ == 1L) "Laplace approximation"
              else sprintf("adaptive Gauss-Hermite quadrature, %d points per dimension", x$nAGQ)))
  cat(sprintf("Count model coefficients (%s%s with log link):\n",
              if (x$family$zero %in% c("hurdle", "truncated")) "truncated " else "",
              x$family$count))
  printCoefmat(x$coefficients$count, digits = digits, signif.stars = signif.stars,
               signif.legend = FALSE)
  if (!is.null(x$coefficients$zero)) {
    cat(sprintf("\nZero model coefficients (binomial with %s link):\n", x$link))
    printCoefmat(x$coefficients$zero, digits = digits, signif.stars = signif.stars,
                 signif.legend = FALSE)
  }
  if (inherits(x$random, "VarCorr.quenfold_re")) {
    cat(sprintf("\nRandom effects (%s):\n", x$ngroups))
    print(x$random, digits = digits)
  } else {
  cat(sprintf("\nRandom intercepts (%d groups):\n", x$ngroups))
  print(x$random, digits = digits)
  }
  if (!inherits(x$random, "VarCorr.quenfold_re") && any(x$at_zero))
    cat("An SD of 0 lies on the boundary: the model without that random intercept fits as well.\n")
  cat("\nLog-likelihood:", formatC(as.numeric(x$loglik), digits = digits + 3L, format = "f"),
      "on", attr(x$loglik, "df"), "Df;  AIC:", format(round(x$aic, 2L), nsmall = 2L), "\n")
  invisible(x)
}
