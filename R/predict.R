# Predictions from a fitted model: means, zero-inflation probabilities, the
# probabilities of single counts, and each observation's mean count given the
# interval in which its count is known to lie.

predict.quenfold <- function(object, newdata,
                             type = c("response", "count", "zero", "prob", "interval"),
                             at = NULL, na.action = na.pass, ...) {
  type <- match.arg(type)
  if (missing(newdata) && type == "response") return(object$fitted.values)
  d <- if (missing(newdata)) fit_design(object, response = type == "interval")
       else new_design(object, newdata, na.action, response = type == "interval")
  mu <- exp(linear_predictor(d$X, object$coefficients$count, d$offx))
  pi0 <- if (object$zero.inflated)
    plogis(linear_predictor(d$Z, object$coefficients$zero, d$offz))
  else rep(0, length(mu))
  names(mu) <- names(pi0) <- rownames(d$X)
  theta <- object$theta
  switch(type,
    response = structure(object$family$mean(mu, pi0, theta), names = names(mu)),
    count = mu,
    zero = pi0,
    prob = {
      if (is.null(at)) at <- 0:max_count(interval_ends(fit_response(object)))
      if (!is.numeric(at) || length(at) == 0 || anyNA(at) || any(at < 0 | at != floor(at)) ||
          any(!is.finite(at)))
        stop("'at' must hold non-negative whole counts", call. = FALSE)
      P <- vapply(at, function(k) object$family$prob(rep(k, length(mu)), mu, pi0, theta),
                  numeric(length(mu)))
      dim(P) <- c(length(mu), length(at))
      dimnames(P) <- list(names(mu), at)
      P
    },
    interval = {
      ends <- d$ends
      if (object$family$name == "zinb")
        m <- ezinb(object, d, ends[, "lower"], ends[, "upper"])
      else {
        s <- interval_sums(object$family, ends[, "lower"], ends[, "upper"], mu, pi0, theta)
        m <- s$M / s$S
      }
      m[is.na(mu) | is.na(pi0)] <- NA   # missing regressors kept by na.pass
      structure(m, names = names(mu))
    })
}

linear_predictor <- function(M, cf, offset) drop(M %*% cf) + offset


## -- Designs --------------------------------------------------------------------

# Model matrices and offsets of the observations the model was fitted to.
fit_design <- function(object, response) {
  X <- model.matrix(object, model = "count")
  n <- NROW(X)
  or_zeros <- function(offset) if (is.null(offset)) rep(0, n) else offset
  d <- list(X = X, offx = or_zeros(object$offset$count))
  if (object$zero.inflated) {
    d$Z <- model.matrix(object, model = "zero")
    d$offz <- or_zeros(object$offset$zero)
  }
  if (response) d$ends <- interval_ends(fit_response(object))
  d
}

# Model matrices and offsets for new data, with the factor levels and
# contrasts of the fit and the offsets of both parts: offset() terms of the
# formula and, for the count part, the call's offset argument, as pscl does.
new_design <- function(object, newdata, na.action, response) {
  tt <- object$terms
  # The call's offset goes into the frame, so that the na.action drops the
  # same rows of it as of the regressors.
  mf <- as.call(c(quote(stats::model.frame),
                  list(formula = if (response) tt$full else delete.response(tt$full),
                       data = newdata, na.action = na.action, xlev = object$levels),
                  if (!is.null(object$call$offset)) list(offset = object$call$offset)))
  mf <- eval(mf)
  X <- model.matrix(delete.response(tt$count), mf, contrasts.arg = object$contrasts$count)
  n <- NROW(X)
  offx <- part_offset(tt$count, mf, n)
  if (!is.null(mf[["(offset)"]])) offx <- offx + mf[["(offset)"]]
  d <- list(X = X, offx = offx)
  if (object$zero.inflated) {
    d$Z <- model.matrix(delete.response(tt$zero), mf, contrasts.arg = object$contrasts$zero)
    d$offz <- part_offset(tt$zero, mf, n)
  }
  if (response) d$ends <- interval_ends(model.response(mf))
  if (any(!is.finite(d$offx)) || any(!is.finite(d$offz)))
    stop("the offsets of newdata must be finite", call. = FALSE)
  d
}

# Sum of the offset() terms of one part of the formula.
part_offset <- function(tt, mf, n) {
  total <- rep(0, n)
  for (v in as.list(attr(tt, "variables"))[-1L][attr(tt, "offset")])
    total <- total + as.vector(mf[[deparse1(v)]])
  total
}

# The response as a two-column matrix of interval ends (lower, upper), read
# as quenfold() reads it (a count y is the interval [y, y]), and checked.
interval_ends <- function(y) {
  r <- read_response(y)
  lower <- if (r$interval) r$lower else r$y
  upper <- if (r$interval) r$upper else r$y
  bad <- function(ok, what)
    if (any(!ok)) stop(sprintf("%s (observation %d)", what, which(!ok)[1L]), call. = FALSE)
  bad(!is.na(lower) & !is.na(upper), "the response is missing")
  bad(is.finite(lower) & lower >= 0, "counts and interval lower ends must be finite and non-negative")
  bad(lower == floor(lower) & (upper == floor(upper) | upper == Inf),
      "counts and interval ends must be whole numbers")
  bad(lower <= upper, "the lower end of an interval exceeds its upper end")
  cbind(lower = lower, upper = upper)
}

# Largest finite interval end (or count), the default range of type = "prob".
max_count <- function(ends) {
  v <- ends[is.finite(ends)]
  if (length(v) == 0) 0 else max(v)
}


## -- Interval means -----------------------------------------------------------------

# Mean count of each observation given its interval under a ZINB fit, from
# the compiled EZinb (which sums the whole tail of an interval [lower, Inf)).
# EZinb has no exposure: the offsets enter as a last design column of each
# part with the coefficient 1.
ezinb <- function(object, d, lower, upper) {
  X <- cbind(d$X, d$offx)
  Z <- cbind(d$Z, d$offz)
  par <- c(object$coefficients$count, 1, object$coefficients$zero, 1, log(object$theta))
  ezinb_call(par, lower, upper, X, Z)
}
