# Methods for fitted "quenfold" models, grouped by the question they answer.
# The object's layout follows pscl's zeroinfl where it has one, so code
# written for zeroinfl fits (coef names count_/zero_, vcov without log theta,
# sandwich's estfun/bread) reads these fits the same way.


## -- What was estimated -------------------------------------------------------

# Coefficients of one part, or of both with the count_/zero_ prefixes; NA
# for the columns of a rank-deficient model matrix that were left out of
# the fit (aliased.R), as glm gives them.
coef.quenfold <- function(object, model = c("full", "count", "zero", "dispersion"), ...) {
  model <- match.arg(model)
  if (model == "dispersion") return(object$coefficients$dispersion)
  count <- with_aliased(object, "count")
  zero <- with_aliased(object, "zero")
  switch(model,
    count = count,
    zero = zero,
    full = c(with_prefix("count", count), with_prefix("zero", zero)))
}

# The coefficients that were estimated (those of coef() without the NA of
# aliased columns), in the order of vcov(complete = FALSE).
estimated_coef <- function(object) {
  cf <- object$coefficients
  c(with_prefix("count", cf$count), with_prefix("zero", cf$zero))
}

with_prefix <- function(prefix, x) {
  if (length(x) == 0L) return(x)   # an empty part (y ~ 0, y ~ 1 | 0) has no names to prefix
  structure(x, names = paste(prefix, names(x), sep = "_"))
}

# Covariance of the coefficients (log theta excluded, as in pscl); the count
# and zero blocks carry the unprefixed names of coef(model = ).  As for glm,
# complete = TRUE gives aliased coefficients NA rows and columns, and
# complete = FALSE leaves them out.
vcov.quenfold <- function(object, model = c("full", "count", "zero", "dispersion"),
                         complete = TRUE, ...) {
  model <- match.arg(model)
  if (!isTRUE(complete) && !isFALSE(complete))
    stop("complete must be TRUE or FALSE", call. = FALSE)
  if (model == "dispersion") {
    # the coefficients of log(theta)'s formula, from the whole covariance
    cf <- object$coefficients$dispersion
    if (is.null(cf)) return(NULL)
    i <- object$layout$index$theta
    v <- object$vcov.full[i, i, drop = FALSE]
    dimnames(v) <- list(names(cf), names(cf))
    return(v)
  }
  v <- object$vcov
  if (model != "full") {
    cf <- object$coefficients[[model]]
    if (is.null(cf)) return(NULL)
    i <- seq_along(cf) + if (model == "zero") length(object$coefficients$count) else 0L
    v <- v[i, i, drop = FALSE]
    dimnames(v) <- list(names(cf), names(cf))
  }
  if (complete && has_aliased(object)) v <- complete_vcov(v, names(coef(object, model = model)))
  v
}

# Intervals on the scale of the coefficients: Wald intervals from the
# covariance, or intervals of the profile likelihood (profile.R).  The rows
# are those of coef(object, model), so that cbind(coef(fit), confint(fit))
# lines up (NA rows for aliased coefficients); log(theta), which coef()
# does not hold, is given on request, parm = "log(theta)" (or its position
# after the coefficients).
confint.quenfold <- function(object, parm, level = 0.95,
                             model = c("full", "count", "zero"),
                             method = c("wald", "profile"), ...) {
  no_dots(...)
  model <- match.arg(model)
  method <- match.arg(method)
  check_level(level)
  cf <- coef(object, model = model)
  est <- interval_parameters(object, model)
  known <- c(names(cf), setdiff(names(est), names(cf)))
  if (missing(parm)) parm <- names(cf)
  else if (is.numeric(parm)) {
    if (anyNA(parm) || any(parm < 1 | parm > length(known) | parm != round(parm)))
      stop(sprintf("parm must name coefficients or give positions from 1 to %d", length(known)),
           call. = FALSE)
    parm <- known[parm]
  } else if (!is.character(parm) || anyNA(parm)) {
    stop("parm must name coefficients (or \"log(theta)\") or give their positions",
         call. = FALSE)
  }
  unknown <- setdiff(parm, known)
  if (length(unknown) > 0)
    stop("no coefficient named ", paste(sQuote(unknown), collapse = ", "), call. = FALSE)
  a <- (1 - level) / 2
  ci <- matrix(NA_real_, length(parm), 2L)
  fitted <- parm %in% names(est)   # not an aliased coefficient
  if (any(fitted)) {
    p <- parm[fitted]
    se <- sqrt(diag(delta_vcov_names(object, model)))[p]
    if (method == "profile") {
      # (the profile warns itself of the sides on which it stays open)
      warned <- FALSE
      bounds <- withCallingHandlers(profile_bounds(object, p, level, model),
                                    warning = function(w) warned <<- TRUE)
      if (!warned) warn_nonfinite_bounds(bounds, p, est[p], se)
    } else {
      bounds <- matrix(est[p] + se %o% qnorm(c(a, 1 - a)), length(p), 2L)
      warn_nonfinite_bounds(bounds, p, est[p], se)
    }
    ci[fitted, ] <- bounds
  }
  dimnames(ci) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE,
                                          scientific = FALSE, digits = 3), "%"))
  ci
}

# An interval that is not finite where the parameter's standard error is:
# its estimate is not finite (the likelihood rises without bound along
# it), or its profile likelihood does not fall to the level on a side.
# Where the standard error itself is missing (no Hessian, theta at its
# Poisson limit) there is nothing more to say than NA.
warn_nonfinite_bounds <- function(ci, parm, est, se) {
  bad <- is.finite(se) & (!is.finite(ci[, 1L]) | !is.finite(ci[, 2L]))
  if (!any(bad)) return(invisible())
  why <- ifelse(!is.finite(est[bad]), "its estimate is not finite",
                "its profile likelihood does not fall to the level on one side")
  warning(sprintf("confint: the interval of %s is not finite (%s)",
                  paste(sQuote(parm[bad], q = FALSE), collapse = ", "),
                  paste(unique(why), collapse = "; ")), call. = FALSE)
}

# The estimates that confint() can cover: the estimated coefficients of
# `model` (those of coef() but the aliased ones), then log(theta) where
# theta is estimated (and the part is not the zero part alone), in the
# order of vcov.full.
interval_parameters <- function(object, model) {
  est <- switch(model, full = estimated_coef(object),
                object$coefficients[[model]])
  if (is.null(est)) est <- numeric(0)
  if (isTRUE(object$family$has_theta) && model != "zero") {
    disp <- object$coefficients$dispersion
    est <- if (!is.null(disp)) c(est, with_prefix("disp", disp))
           else c(est, `log(theta)` = log(object$theta))
  }
  est
}

# A warning, from print() and summary(), for estimates that are not finite:
# the likelihood rises without bound along them (a zero count part
# separated from the rest, a regressor that predicts the zeros exactly),
# and their tests and intervals mean nothing.
warn_nonfinite_estimates <- function(object) {
  est <- estimated_coef(object)
  bad <- names(est)[!is.finite(est)]
  if (length(bad))
    warning(sprintf(paste0("the estimate%s of %s %s not finite: the likelihood has no maximum ",
                           "along %s, and %s tests and intervals mean nothing"),
                    if (length(bad) > 1L) "s" else "", paste(sQuote(bad, q = FALSE), collapse = ", "),
                    if (length(bad) > 1L) "are" else "is",
                    if (length(bad) > 1L) "them" else "it",
                    if (length(bad) > 1L) "their" else "its"), call. = FALSE)
  invisible()
}

# vcov.full with the names of interval_parameters(): the coefficients of
# `model` and log(theta).
delta_vcov_names <- function(object, model) {
  V <- object$vcov.full
  k <- nrow(V)
  nc <- length(object$coefficients$count)
  nz <- length(object$coefficients$zero)
  i <- switch(model, full = seq_len(k), count = c(seq_len(nc), object$layout$index$theta),
              zero = nc + seq_len(nz))
  V <- V[i, i, drop = FALSE]
  nm <- names(interval_parameters(object, model))
  dimnames(V) <- list(nm, nm)
  V
}


## -- How well it fits -----------------------------------------------------------

# df counts every estimated parameter, theta included, so that AIC, BIC and
# lmtest::lrtest see the same degrees of freedom as for a zeroinfl fit.
logLik.quenfold <- function(object, ...) {
  structure(object$loglik, df = object$n - object$df.residual, nobs = object$n,
            class = "logLik")
}

nobs.quenfold <- function(object, ...) object$n

# Values of the fit's own rows, as fitted(), residuals() and predict() give
# them, without the NA rows of na.exclude: for code that pairs them with
# the fit's weights and response.
fitted_rows <- function(object, v) {
  omitted <- object$na.action
  if (!inherits(omitted, "exclude") || length(omitted) == 0L) return(v)
  if (is.matrix(v)) v[-omitted, , drop = FALSE] else v[-omitted]
}

# With na.action = na.exclude the fitted values, residuals and predictions
# of the fit's own rows have NA in the rows it left out, as glm's have.
fitted.quenfold <- function(object, ...) naresid(object$na.action, object$fitted.values)

# Residuals: Pearson residuals by default, as pscl gives; response
# residuals y - E[Y], with y the interval mean for interval data;
# randomized quantile residuals (simulate.R); and deviance residuals
# (ecosystem.R).
residuals.quenfold <- function(object, type = c("pearson", "response", "quantile", "deviance"),
                               seed = NULL, ...) {
  no_dots(...)
  type <- match.arg(type)
  naresid(object$na.action, fit_residuals(object, type, seed))
}

fit_residuals <- function(object, type, seed) {
  if (type == "quantile") return(quantile_residuals(object, seed))
  if (!is.null(seed)) stop("seed is for type = \"quantile\"", call. = FALSE)
  if (type == "deviance") return(deviance_residuals(object))
  d <- fit_design(object, response = object$interval)
  lp <- predictors(object, d)
  family <- object$family
  observed <- if (object$interval)
    law_interval_mean(family, lp$eta, lp$zeta, lp$lt, d$ends[, "lower"], d$ends[, "upper"])
  else fit_response(object)
  law <- law_values(family, lp$eta, lp$zeta, lp$lt, what = c("mean", "variance"))
  res <- setNames(as.vector(observed) - law$mean, rownames(d$X))
  if (type == "response") return(res)
  v <- law$variance
  # Where the law is a point mass (a zero probability that rounds to 1, say)
  # the residual of the count it puts its mass on tends to 0: the distance
  # to the mean falls as 1 - p0, the standard deviation as its square root.
  # Any other count is impossible there, an infinite residual.
  out <- res / sqrt(v)
  point <- !is.na(v) & v <= 0
  out[point] <- ifelse(res[point] == 0, 0, sign(res[point]) * Inf)
  out
}


## -- How it was specified -------------------------------------------------------

formula.quenfold <- function(x, ...) formula(x$formula)

# The terms of one part.  Those of the count part of a model with a zero
# part carry the whole two-part formula as their formula (their attributes
# are the count part's): step() and MASS::stepAIC() put terms(fit) in place
# of the call's formula, and a fit they return unchanged then keeps its zero
# part.
terms.quenfold <- function(x, model = c("count", "zero"), ...) {
  model <- match.arg(model)
  tt <- x$terms[[model]]
  if (model == "count" && !is.null(x$terms$zero)) {
    f <- formula(fit_formula(x))
    attributes(f) <- attributes(tt)
    tt <- f
  }
  tt
}

model.frame.quenfold <- function(formula, ...) {
  if (!is.null(formula$model)) return(formula$model)
  if (is.null(formula$terms)) no_formula()
  # Built again from the call as quenfold() built it: every row first, since
  # a missing interval end has a meaning, then the na.action.
  call <- formula$call
  env <- environment(formula$terms$full)
  mf <- call[c(1L, match(c("data", "subset", "weights", "offset"), names(call), 0L))]
  mf$formula <- Formula::as.Formula(formula(formula))
  mf$drop.unused.levels <- TRUE
  mf$na.action <- quote(stats::na.pass)
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, env)
  na.action <- if (!is.null(call$na.action)) eval(call$na.action, env)
  mf <- apply_na_action(mf, read_response(mf[[1L]]), na.action)
  attr(mf, "kept_rows") <- NULL
  mf
}

model.matrix.quenfold <- function(object, model = c("count", "zero"), ...) {
  no_dots(...)
  model <- match.arg(model)
  if (!is.null(object$x)) return(object$x[[model]])
  if (is.null(object$terms)) no_formula()
  tt <- object$terms[[model]]
  if (is.null(tt)) return(NULL)
  model.matrix(tt, model.frame(object), contrasts.arg = object$contrasts[[model]])
}

# Formula's update works part by part, so `. ~ . - x` edits the count part
# and keeps the zero part, and `. ~ . | . + z` edits the zero part; stats'
# update.formula would read the `|` as an operator and mangle it.  A formula
# may come as text, as step() gives it.
update.quenfold <- function(object, formula., ..., evaluate = TRUE) {
  call <- updated_call(object, if (!missing(formula.)) formula., fit_formula(object),
                       match.call(expand.dots = FALSE)$...)
  if (evaluate) eval(call, parent.frame()) else call
}

# The call of a refit: the formula updated part by part from `whole` (the
# fit's formula as a Formula object), the other arguments replaced or added.
updated_call <- function(object, formula., whole, extras) {
  call <- getCall(object)
  if (is.null(call)) stop("the fit has no call to update", call. = FALSE)
  if (!is.null(formula.)) {
    if (is.character(formula.)) formula. <- stats::as.formula(formula.)
    call$formula <- formula(update(whole, formula.))
  } else if (inherits(call$formula, "terms")) {
    call$formula <- formula(whole)
  }
  if (length(extras) > 0) {
    existing <- !is.na(match(names(extras), names(call)))
    for (a in names(extras)[existing]) call[[a]] <- extras[[a]]
    if (any(!existing)) call <- as.call(c(as.list(call), extras[!existing]))
  }
  call
}

# The fit's formula as a Formula object: as it was given, unless it holds a
# `.` (which Formula's update cannot expand without the data), has one part
# for a model with two, or has been replaced by the count part's terms
# (step() and stepAIC() put terms(object) in its place); then it is rebuilt
# from the terms of both parts, so that the zero part is kept.
fit_formula <- function(object) {
  f <- object$formula
  if (!inherits(f, "terms")) {
    f <- Formula::as.Formula(f)
    # a one-part formula of a model with a zero part gave both parts its
    # regressors: written out, so that each part is edited on its own
    one_part <- length(f)[2L] == 1L && !is.null(object$terms$zero)
    if (!one_part && !("." %in% all.vars(formula(f, lhs = 0)))) return(f)
  }
  rhs <- function(tt) {
    offsets <- as.list(attr(tt, "variables"))[-1L][attr(tt, "offset")]
    labels <- c(attr(tt, "term.labels"), vapply(offsets, deparse1, ""))
    if (length(labels) == 0) return(if (attr(tt, "intercept") == 0) "0" else "1")
    paste(c(if (attr(tt, "intercept") == 0) "-1", labels), collapse = " + ")
  }
  tt <- object$terms
  lhs <- deparse1(formula(tt$full)[[2L]])
  text <- paste(lhs, "~", rhs(tt$count))
  if (!is.null(tt$zero)) text <- paste(text, "|", rhs(tt$zero))
  Formula::as.Formula(stats::as.formula(text, env = environment(tt$full)))
}


## -- Robust covariance: estfun and bread for the sandwich package ---------------

# Score of each observation's log-likelihood with respect to the count and
# zero coefficients, weighted as the likelihood weights it (sandwich's
# estfun): the engine's derivatives of each log-likelihood term in the
# linear predictors, times the rows of the model matrices,
#   w_i (dl_i/deta_i x_i, dl_i/dzeta_i z_i).
# The threads of the fit's control (one for a fit without it).
fit_threads <- function(x) {
  threads <- x$control$threads
  if (is.null(threads)) 1L else threads
}

# Like pscl's, it leaves out log theta, so that sandwich(fit) gives the
# covariance it gives for the same zeroinfl fit.
estfun.quenfold <- function(x, ...) {
  no_dots(...)
  d <- fit_design(x, response = TRUE)
  lp <- predictors(x, d)
  o <- obs_derivs(x$family, lp$eta, lp$zeta, lp$lt, d$ends[, "lower"], d$ends[, "upper"],
                  threads = fit_threads(x))
  w <- x$weights
  scores <- o[, "d_eta"] * d$X
  if (x$family$zero_part) scores <- cbind(scores, o[, "d_zeta"] * d$Z)
  scores <- scores * w
  scores[w == 0, ] <- 0   # their terms may be infinite, and they do not count
  dimnames(scores) <- list(rownames(d$X), names(estimated_coef(x)))
  scores
}

# vcov times n, so that sandwich's meat (crossprod(estfun) / n) and bread
# combine to vcov %*% crossprod(estfun) %*% vcov.
bread.quenfold <- function(x, ...) {
  no_dots(...)
  x$vcov * x$n
}

# The response of the fit: counts, or a matrix with columns lower and upper
# (or, from the model frame, the response as the formula gave it).
fit_response <- function(x) {
  if (!is.null(x$y)) return(x$y)
  model.response(model.frame(x))
}

# A fit of quenfold.fit() has neither formula nor data: the methods that
# need its model matrices or response say so.
no_formula <- function()
  stop("the fit keeps no formula, model matrices or data (a fit of quenfold.fit()): ",
       "this method needs a fit of quenfold()", call. = FALSE)


## -- What it looks like -----------------------------------------------------------

print.quenfold <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:", deparse(x$call, width.cutoff = floor(getOption("width") * 0.85)), "",
      sep = "\n")
  if (!isTRUE(x$converged)) cat("Warning: the optimiser did not converge.\n\n")
  warn_nonfinite_estimates(x)
  cat(count_heading(x), ":", singularity_note(aliased_of(x, "count")), "\n", sep = "")
  print.default(format(coef(x, model = "count"), digits = digits), print.gap = 2L,
                quote = FALSE)
  if (!is.null(x$coefficients$dispersion)) {
    cat("\nDispersion model coefficients (log(theta) with identity link):\n")
    print.default(format(x$coefficients$dispersion, digits = digits), print.gap = 2L,
                  quote = FALSE)
  } else if (!is.null(x$theta)) {
    cat(theta_line(x, digits))
  }
  if (x$family$zero_part) {
    cat("\n", zero_heading(x), ":", singularity_note(aliased_of(x, "zero")), "\n", sep = "")
    print.default(format(coef(x, model = "zero"), digits = digits), print.gap = 2L,
                  quote = FALSE)
  }
  if (x$interval) cat(sprintf("\nInterval-censored counts: %d observations\n", x$n))
  cat("\n")
  invisible(x)
}

# Headings of the coefficient tables, in pscl's words.
count_heading <- function(x) {
  truncated <- x$family$zero %in% c("hurdle", "truncated")
  sprintf("Count model coefficients (%s%s with log link)", if (truncated) "truncated " else "",
          x$dist)
}

zero_heading <- function(x) {
  sprintf("%s model coefficients (binomial with %s link)",
          if (x$family$zero == "hurdle") "Zero hurdle" else "Zero-inflation", x$link)
}

theta_line <- function(x, digits) {
  fixed <- !isTRUE(x$family$has_theta)
  limit <- !fixed && is.infinite(x$theta)
  # the law of linear variance has Var(Y) = mu (1 + phi), phi = 1 / theta;
  # the generalized Poisson law Var(Y) = mu phi
  phi <- if (x$family$dist %in% c("negbin1", "genpois"))
    paste0(", phi = 1/theta = ", format(1 / x$theta, digits = digits))
  # the Conway-Maxwell-Poisson law's theta is its shape nu (Poisson at 1)
  else if (identical(x$family$dist, "compois"))
    paste0(" (nu), 1/nu = ", format(1 / x$theta, digits = digits))
  paste0("Theta = ", format(x$theta, digits = digits), phi,
         if (fixed) " (fixed)" else if (limit) " (the Poisson limit)",
         if (!fixed && isTRUE(x$family$interior_theta))
           if (x$theta > 1) " (under-dispersed)" else if (x$theta < 1) " (over-dispersed)",
         "\n")
}

# Coefficient tables per part; for negative binomial fits with an estimated
# theta the count table ends with Log(theta) and its standard error, as in
# pscl.
# The Wald tables of the count part (with Log(theta) last for an estimated
# theta, as in pscl) and of the zero part (NULL without one).
coefficient_tables <- function(object) {
  se <- sqrt(diag(object$vcov))
  kc <- length(object$coefficients$count)
  table <- function(est, se) {
    z <- est / se
    cbind(Estimate = est, `Std. Error` = se, `z value` = z, `Pr(>|z|)` = 2 * pnorm(-abs(z)))
  }
  count <- table(object$coefficients$count, se[seq_len(kc)])
  disp <- object$coefficients$dispersion
  if (isTRUE(object$family$has_theta) && is.null(disp)) {
    count <- rbind(count, table(log(object$theta), object$SE.logtheta))
    rownames(count)[kc + 1L] <- "Log(theta)"
  }
  zero <- if (object$family$zero_part)
    table(object$coefficients$zero, se[kc + seq_along(object$coefficients$zero)])
  dispersion <- if (!is.null(disp))
    table(disp, sqrt(diag(object$vcov.full)[object$layout$index$theta]))
  list(count = count, zero = zero, dispersion = dispersion)
}

# The tables hold the estimated coefficients (those of aliased columns are
# in `aliased`, and printed as NA rows), as summary.glm's do.
summary.quenfold <- function(object, ...) {
  no_dots(...)
  warn_nonfinite_estimates(object)
  tables <- coefficient_tables(object)
  count <- tables$count
  zero <- tables$zero
  structure(list(
    call = object$call, dist = object$dist, family = object$family,
    zero = object$family$zero, zero.inflated = object$family$zero == "inflation",
    interval = object$interval, link = object$link,
    coefficients = list(count = count, zero = zero, dispersion = tables$dispersion),
    aliased = list(count = aliased_of(object, "count"),
                   zero = if (object$family$zero_part) aliased_of(object, "zero")),
    theta = object$theta, SE.logtheta = object$SE.logtheta,
    residuals = residuals(object, type = "pearson"),
    loglik = object$loglik, df = object$n - object$df.residual, aic = AIC(object),
    n = object$n, df.residual = object$df.residual, converged = object$converged,
    method = object$method, optim = object$optim),
    class = "summary.quenfold")
}

print.summary.quenfold <- function(x, digits = max(3L, getOption("digits") - 3L),
                                   signif.stars = getOption("show.signif.stars"), ...) {
  cat("\nCall:", deparse(x$call, width.cutoff = floor(getOption("width") * 0.85)), "",
      sep = "\n")
  if (!isTRUE(x$converged))
    cat("Warning: the optimiser did not converge; the estimates below are where it stopped.\n\n")
  if (x$interval) cat("Interval-censored counts: the likelihood of each observation's interval\n\n")
  cat("Pearson residuals:\n")
  print(structure(quantile(x$residuals, na.rm = TRUE),
                  names = c("Min", "1Q", "Median", "3Q", "Max")), digits = digits, ...)
  aliased <- x$aliased
  if (is.null(aliased)) aliased <- list()
  cat("\n", count_heading(x), ":", singularity_note(aliased$count), "\n", sep = "")
  printCoefmat(with_aliased_rows(x$coefficients$count, aliased$count), digits = digits,
               signif.stars = signif.stars, signif.legend = FALSE, na.print = "NA")
  if (x$family$zero_part) {
    cat("\n", zero_heading(x), ":", singularity_note(aliased$zero), "\n", sep = "")
    printCoefmat(with_aliased_rows(x$coefficients$zero, aliased$zero), digits = digits,
                 signif.stars = signif.stars, signif.legend = FALSE, na.print = "NA")
  }
  if (!is.null(x$coefficients$dispersion)) {
    cat("\nDispersion model coefficients (log(theta) with identity link):\n")
    printCoefmat(x$coefficients$dispersion, digits = digits, signif.stars = signif.stars,
                 signif.legend = FALSE, na.print = "NA")
  }
  p <- rbind(x$coefficients$count, x$coefficients$zero, x$coefficients$dispersion)[, 4L]
  if (isTRUE(signif.stars) && any(p < 0.1, na.rm = TRUE))
    cat("---\nSignif. codes:  0 '***' 0.001 '**' 0.01 '*' 0.05 '.' 0.1 ' ' 1\n")
  if (!is.null(x$theta) && is.null(x$coefficients$dispersion))
    cat("\n", theta_line(x, digits), sep = "")
  else cat("\n")
  cat(sprintf("Number of iterations in %s optimization: %s\n", x$method,
              format(x$optim$iterations)))
  cat("Log-likelihood:", formatC(x$loglik, digits = digits), "on", x$df, "Df\n")
  cat("AIC:", format(round(x$aic, 2L), nsmall = 2L), "\n")
  invisible(x)
}

# A coefficient table with NA rows in the places of the aliased
# coefficients, as print.summary.glm shows them (rows after them, such as
# Log(theta), stay last).
with_aliased_rows <- function(table, aliased) {
  if (is.null(aliased) || !any(aliased)) return(table)
  extra <- setdiff(rownames(table), names(aliased))
  out <- matrix(NA_real_, length(aliased) + length(extra), ncol(table),
                dimnames = list(c(names(aliased), extra), colnames(table)))
  out[rownames(table), ] <- table
  out
}
