# Methods for fitted "quenfold" models, grouped by the question they answer.
# The object's layout follows pscl's zeroinfl where it has one, so code
# written for zeroinfl fits (coef names count_/zero_, vcov without log theta,
# sandwich's estfun/bread) reads these fits the same way.


## -- What was estimated -------------------------------------------------------

# Coefficients of one part, or of both with the count_/zero_ prefixes.
coef.quenfold <- function(object, model = c("full", "count", "zero"), ...) {
  model <- match.arg(model)
  cf <- object$coefficients
  switch(model,
    count = cf$count,
    zero = cf$zero,
    full = c(with_prefix("count", cf$count), with_prefix("zero", cf$zero)))
}

with_prefix <- function(prefix, x) {
  if (is.null(x)) return(NULL)
  structure(x, names = paste(prefix, names(x), sep = "_"))
}

# Covariance of the coefficients (log theta excluded, as in pscl); the count
# and zero blocks carry the unprefixed names of coef(model = ).
vcov.quenfold <- function(object, model = c("full", "count", "zero"), ...) {
  model <- match.arg(model)
  v <- object$vcov
  if (model == "full") return(v)
  cf <- object$coefficients[[model]]
  if (is.null(cf)) return(NULL)
  i <- seq_along(cf) + if (model == "zero") length(object$coefficients$count) else 0L
  v <- v[i, i, drop = FALSE]
  dimnames(v) <- list(names(cf), names(cf))
  v
}

# Wald intervals on the scale of the coefficients.
confint.quenfold <- function(object, parm, level = 0.95,
                             model = c("full", "count", "zero"), ...) {
  model <- match.arg(model)
  cf <- coef(object, model = model)
  if (missing(parm)) parm <- names(cf)
  else if (is.numeric(parm)) parm <- names(cf)[parm]
  unknown <- setdiff(parm, names(cf))
  if (length(unknown) > 0)
    stop("no coefficient named ", paste(sQuote(unknown), collapse = ", "), call. = FALSE)
  if (!is.numeric(level) || length(level) != 1 || !(level > 0 && level < 1))
    stop("'level' must be a single number between 0 and 1", call. = FALSE)
  se <- sqrt(diag(vcov(object, model = model)))[parm]
  a <- (1 - level) / 2
  z <- qnorm(c(a, 1 - a))
  ci <- cf[parm] + se %o% z
  dimnames(ci) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE,
                                          scientific = FALSE, digits = 3), "%"))
  ci
}


## -- How well it fits -----------------------------------------------------------

# df counts every estimated parameter, theta included, so that AIC, BIC and
# lmtest::lrtest see the same degrees of freedom as for a zeroinfl fit.
logLik.quenfold <- function(object, ...) {
  structure(object$loglik, df = object$n - object$df.residual, nobs = object$n,
            class = "logLik")
}

nobs.quenfold <- function(object, ...) object$n

fitted.quenfold <- function(object, ...) object$fitted.values

# Response residuals are y - E[Y] (the interval mean for interval data);
# Pearson residuals divide them by the model's standard deviation of Y.
residuals.quenfold <- function(object, type = c("response", "pearson"), ...) {
  type <- match.arg(type)
  res <- object$residuals
  if (type == "response") return(res)
  mu <- predict(object, type = "count")
  pi0 <- if (object$zero.inflated) predict(object, type = "zero") else 0
  res / sqrt(object$family$variance(mu, pi0, object$theta))
}


## -- How it was specified -------------------------------------------------------

formula.quenfold <- function(x, ...) formula(x$formula)

terms.quenfold <- function(x, model = c("count", "zero"), ...) x$terms[[match.arg(model)]]

model.frame.quenfold <- function(formula, ...) {
  if (!is.null(formula$model)) return(formula$model)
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
  model <- match.arg(model)
  if (!is.null(object$x)) return(object$x[[model]])
  tt <- object$terms[[model]]
  if (is.null(tt)) return(NULL)
  model.matrix(tt, model.frame(object), contrasts.arg = object$contrasts[[model]])
}

# Formula's update works part by part, so `. ~ . - x` edits the count part
# and keeps the zero part, and `. ~ . | . + z` edits the zero part; stats'
# update.formula would read the `|` as an operator and mangle it.
update.quenfold <- function(object, formula., ..., evaluate = TRUE) {
  call <- getCall(object)
  if (is.null(call)) stop("the fit has no call to update", call. = FALSE)
  if (!missing(formula.))
    call$formula <- formula(update(expanded_formula(object), formula.))
  extras <- match.call(expand.dots = FALSE)$...
  if (length(extras) > 0) {
    existing <- !is.na(match(names(extras), names(call)))
    for (a in names(extras)[existing]) call[[a]] <- extras[[a]]
    if (any(!existing)) call <- as.call(c(as.list(call), extras[!existing]))
  }
  if (evaluate) eval(call, parent.frame()) else call
}

# The fit's formula as a Formula object, with any `.` replaced by the
# variables it stood for (Formula's update cannot expand a `.` without the
# data).
expanded_formula <- function(object) {
  f <- Formula::as.Formula(formula(object))
  if (!("." %in% all.vars(formula(f, lhs = 0)))) return(f)
  rhs <- function(tt) {
    offsets <- as.list(attr(tt, "variables"))[-1L][attr(tt, "offset")]
    labels <- c(attr(tt, "term.labels"), vapply(offsets, deparse1, ""))
    paste(c(if (attr(tt, "intercept") == 0) "-1", if (length(labels) == 0) "1", labels),
          collapse = " + ")
  }
  text <- paste(deparse1(formula(f, rhs = 0)[[2L]]), "~", rhs(object$terms$count))
  if (object$zero.inflated) text <- paste(text, "|", rhs(object$terms$zero))
  Formula::as.Formula(stats::as.formula(text, env = environment(formula(object))))
}


## -- Robust covariance: estfun and bread for the sandwich package ---------------

# Score of each observation's log-likelihood with respect to the count and
# zero coefficients, weighted as the likelihood weights it (sandwich's
# estfun).  Like pscl's, it leaves out log theta, so that sandwich(fit)
# gives the covariance it gives for the same zeroinfl fit.  The rows come from
# the compiled engine, which forms them with the same per-observation code as
# the likelihood; they are the gradient rows of the negative log-likelihood,
# hence the sign.
estfun.quenfold <- function(x, ...) {
  d <- engine_data(x)
  rows <- .Call(qf_engine, d$model, d$interval, d$par, d$a, d$b, d$X, d$Z, NULL, "rows")$rows
  w <- x$weights
  scores <- -rows[, d$keep, drop = FALSE] * w
  scores[w == 0, ] <- 0
  dimnames(scores) <- list(rownames(d$X), names(coef(x)))
  scores
}

# vcov times n, so that sandwich's meat (crossprod(estfun) / n) and bread
# combine to vcov %*% crossprod(estfun) %*% vcov.
bread.quenfold <- function(x, ...) x$vcov * x$n

# Everything the engine needs to evaluate the fit at its estimates: the model
# matrices (rebuilt from the model frame when the fit does not keep them),
# each part's offset as a last design column whose coefficient is exactly 1
# (the interval routines have no exposure), and which entries of the engine's
# parameter vector are the coefficients of coef(x).
engine_data <- function(x) {
  X <- model.matrix(x, model = "count")
  Z <- if (x$zero.inflated) model.matrix(x, model = "zero")
  offx <- x$offset$count
  offz <- x$offset$zero
  count <- x$coefficients$count
  zero <- x$coefficients$zero
  keep <- c(rep(TRUE, length(count)), if (!is.null(offx)) FALSE)
  par <- c(count, if (!is.null(offx)) 1)
  X <- cbind(X, offx)
  if (x$zero.inflated) {
    keep <- c(keep, rep(TRUE, length(zero)), if (!is.null(offz)) FALSE)
    par <- c(par, zero, if (!is.null(offz)) 1)
    Z <- cbind(Z, offz)
    storage.mode(Z) <- "double"
  }
  if (!is.null(x$theta)) {
    keep <- c(keep, FALSE)
    par <- c(par, log(x$theta))
  }
  storage.mode(X) <- "double"
  ends <- interval_ends(fit_response(x))
  a <- ends[, "lower"]
  b <- if (x$interval) ends[, "upper"] else rep(1, NROW(X))
  list(model = x$family$name, interval = x$interval, par = as.double(unname(par)),
       a = a, b = b, X = X, Z = Z, keep = keep)
}

# The response of the fit: counts, or a matrix with columns lower and upper
# (or, from the model frame, the response as the formula gave it).
fit_response <- function(x) {
  if (!is.null(x$y)) return(x$y)
  model.response(model.frame(x))
}


## -- What it looks like -----------------------------------------------------------

print.quenfold <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:", deparse(x$call, width.cutoff = floor(getOption("width") * 0.85)), "",
      sep = "\n")
  if (!isTRUE(x$converged)) cat("Warning: the optimiser did not converge.\n\n")
  cat(sprintf("Count model coefficients (%s with log link):\n", x$dist))
  print.default(format(x$coefficients$count, digits = digits), print.gap = 2L, quote = FALSE)
  if (!is.null(x$theta)) cat("Theta =", format(x$theta, digits = digits), "\n")
  if (x$zero.inflated) {
    cat(sprintf("\nZero-inflation model coefficients (binomial with %s link):\n", x$link))
    print.default(format(x$coefficients$zero, digits = digits), print.gap = 2L, quote = FALSE)
  }
  if (x$interval) cat(sprintf("\nInterval-censored counts: %d observations\n", x$n))
  cat("\n")
  invisible(x)
}

# Coefficient tables per part; for negative binomial fits the count table
# ends with Log(theta) and its standard error, as in pscl.
summary.quenfold <- function(object, ...) {
  se <- sqrt(diag(object$vcov))
  kc <- length(object$coefficients$count)
  table <- function(est, se) {
    z <- est / se
    cbind(Estimate = est, `Std. Error` = se, `z value` = z, `Pr(>|z|)` = 2 * pnorm(-abs(z)))
  }
  count <- table(object$coefficients$count, se[seq_len(kc)])
  if (!is.null(object$theta)) {
    count <- rbind(count, table(log(object$theta), object$SE.logtheta))
    rownames(count)[kc + 1L] <- "Log(theta)"
  }
  zero <- if (object$zero.inflated)
    table(object$coefficients$zero, se[kc + seq_along(object$coefficients$zero)])
  structure(list(
    call = object$call, dist = object$dist, zero.inflated = object$zero.inflated,
    interval = object$interval, link = object$link,
    coefficients = list(count = count, zero = zero),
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
  cat(sprintf("\nCount model coefficients (%s with log link):\n", x$dist))
  printCoefmat(x$coefficients$count, digits = digits, signif.stars = signif.stars,
               signif.legend = FALSE)
  if (x$zero.inflated) {
    cat(sprintf("\nZero-inflation model coefficients (binomial with %s link):\n", x$link))
    printCoefmat(x$coefficients$zero, digits = digits, signif.stars = signif.stars,
                 signif.legend = FALSE)
  }
  p <- rbind(x$coefficients$count, x$coefficients$zero)[, 4L]
  if (isTRUE(signif.stars) && any(p < 0.1, na.rm = TRUE))
    cat("---\nSignif. codes:  0 '***' 0.001 '**' 0.01 '*' 0.05 '.' 0.1 ' ' 1\n")
  if (!is.null(x$theta)) cat("\nTheta =", format(x$theta, digits = digits), "\n") else cat("\n")
  cat(sprintf("Number of iterations in %s optimization: %s\n", x$method,
              format(x$optim$iterations)))
  cat("Log-likelihood:", formatC(x$loglik, digits = digits), "on", x$df, "Df\n")
  cat("AIC:", format(round(x$aic, 2L), nsmall = 2L), "\n")
  invisible(x)
}
