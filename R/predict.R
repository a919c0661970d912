# Predictions from a fitted model: linear predictors, means, zero
# probabilities, the probabilities of single counts, and each observation's
# mean count given the interval in which its count is known to lie, with
# delta-method standard errors and confidence intervals.
#
# Every prediction is a function q(eta, zeta, lt) of an observation's count
# linear predictor eta, zero-part linear predictor zeta and log(theta).  Its
# gradient in the parameters c(beta, gamma, log theta) is
#     (dq/deta x_i, dq/dzeta z_i, dq/dlt),
# and its standard error sqrt(J V J') with V = vcov.full.

predict.quenfold <- function(object, newdata,
                             type = c("response", "count", "zero", "prob", "interval",
                                      "link", "zero.link", "terms"),
                             at = NULL, se.fit = FALSE, interval = c("none", "confidence"),
                             level = 0.95, na.action = na.pass, terms = NULL, ...) {
  no_dots(...)
  type <- match.arg(type)
  interval <- match.arg(interval)
  if (!isTRUE(se.fit) && !isFALSE(se.fit)) stop("se.fit must be TRUE or FALSE", call. = FALSE)
  if (interval == "confidence") check_level(level)
  if (!is.null(terms) && type != "terms") stop("terms is for type = \"terms\"", call. = FALSE)
  plain <- !se.fit && interval == "none"
  # the fit's own rows: with na.action = na.exclude, NA in those it left out
  own <- missing(newdata)
  pad <- function(v) if (own) napredict(object$na.action, v) else v
  if (own && type == "response" && plain) return(pad(object$fitted.values))
  d <- if (own) fit_design(object, response = type == "interval")
       else new_design(object, newdata, na.action, response = type == "interval")
  if (type == "terms") {
    if (interval != "none")
      stop("type = \"terms\" has standard errors (se.fit = TRUE) but no intervals",
           call. = FALSE)
    out <- term_contributions(object, d, se.fit, terms)
    keep_constant <- function(m) structure(pad(m), constant = attr(m, "constant"))
    return(if (se.fit) lapply(out, keep_constant) else keep_constant(out))
  }
  if (type == "prob") at <- prob_counts(object, at)
  if (NROW(d$X) == 0L) return(empty_prediction(type, at, se.fit, interval))
  q <- prediction(object, d, type, at)
  lp <- predictors(object, d)
  fit <- q(lp$eta, lp$zeta, lp$lt)
  rn <- rownames(d$X)
  label <- function(v) {
    if (is.matrix(v)) dimnames(v) <- list(rn, at) else names(v) <- rn
    v
  }
  fit <- label(fit)
  if (plain) return(pad(fit))
  se <- label(delta_se(object, d, q, lp, fit))
  out <- if (interval == "none") fit
         else confidence_bounds(fit, se, level, interval_scale(object, type, d, lp))
  if (is.list(out)) out <- lapply(out, pad) else out <- pad(out)
  if (se.fit) list(fit = out, se.fit = pad(se)) else out
}

# The prediction for no rows of newdata, of the type and shape that rows
# would give: a vector, or for type = "prob" a matrix with a column per
# count; with interval = "confidence" the matrix of fit, lwr and upr (for
# type = "prob" a list of three matrices); with se.fit the list of both.
empty_prediction <- function(type, at, se.fit, interval) {
  fit <- if (type == "prob") matrix(numeric(0), 0L, length(at), dimnames = list(NULL, at))
         else numeric(0)
  out <- if (interval == "none") fit
         else if (is.matrix(fit)) list(fit = fit, lwr = fit, upr = fit)
         else cbind(fit = fit, lwr = fit, upr = fit)
  if (se.fit) list(fit = out, se.fit = fit) else out
}

# An error for arguments that a method does not take, as R's "unused
# argument" gives for a function without `...`.
no_dots <- function(...) {
  if (...length() == 0L) return(invisible())
  dots <- match.call(expand.dots = FALSE)$...
  given <- names(dots)
  if (is.null(given)) given <- rep("", length(dots))
  shown <- ifelse(nzchar(given), paste(given, "= "), "")
  stop(sprintf("unused argument%s %s", if (length(dots) > 1L) "s" else "",
               paste0("(", shown, vapply(dots, deparse1, ""), ")", collapse = ", ")),
       call. = FALSE)
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be a single number between 0 and 1", call. = FALSE)
}

linear_predictor <- function(M, cf, offset) plain_product(M, cf) + offset

# The three predictors of each observation of the design d; zeta is NULL
# without a zero part, lt is the log of the fit's theta (estimated or fixed;
# Inf at the Poisson limit of the negative binomial; one per observation
# from the design's W for a dispersion formula) and NULL for the Poisson
# models.
predictors <- function(object, d) {
  family <- object$family
  list(eta = linear_predictor(d$X, object$coefficients$count, d$offx),
       zeta = if (family$zero_part) linear_predictor(d$Z, object$coefficients$zero, d$offz),
       lt = if (!is.null(d$W)) dispersion_predictor(object, d$W, d$offw)
            else if (!is.null(object$theta)) log(object$theta))
}

# The prediction of `type` as a function q(eta, zeta, lt) over the rows of
# the design d.
prediction <- function(object, d, type, at) {
  family <- object$family
  switch(type,
    link = function(eta, zeta, lt) eta,
    zero.link = function(eta, zeta, lt) {
      if (is.null(zeta))
        stop(sprintf("type = \"zero.link\": the model (zero = \"%s\") has no zero part",
                     family$zero), call. = FALSE)
      zeta
    },
    count = function(eta, zeta, lt) exp(eta),
    zero = function(eta, zeta, lt) if (family$zero_part) law_zero(family, zeta)
                                   else rep(0, length(eta)),
    response = function(eta, zeta, lt) law_mean(family, eta, zeta, lt),
    prob = function(eta, zeta, lt) {
      P <- vapply(at, function(k) exp(law_log_prob(family, eta, zeta, lt, k)),
                  numeric(length(eta)))
      dim(P) <- c(length(eta), length(at))
      P
    },
    interval = function(eta, zeta, lt) {
      m <- law_interval_mean(family, eta, zeta, lt, d$ends[, "lower"], d$ends[, "upper"])
      m[is.na(eta) | (!is.null(zeta) & is.na(zeta))] <- NA   # missing regressors kept by na.pass
      m
    })
}

# The counts of type = "prob": `at` checked, or by default every count from
# 0 to the largest of the fit's response (the largest finite interval end
# for interval data), at most prob_cap: beyond, a column per count would
# make matrices of the number of observations times the largest count.
prob_cap <- 1000

prob_counts <- function(object, at) {
  if (is.null(at))
    return(0:min(max_count(interval_ends(fit_response(object))), prob_cap))
  if (!is.numeric(at) || length(at) == 0 || anyNA(at) || any(!is.finite(at)) ||
      any(at < 0 | at != floor(at)))
    stop("'at' must hold non-negative whole counts", call. = FALSE)
  at
}


# The contribution of each term of the count part to its linear predictor,
# centred as predict.lm centres them (the columns of the model matrix less
# their means over the fit, the sum of the means' contributions and the
# intercept as attribute "constant"), for termplot(); offsets are not terms.
term_contributions <- function(object, d, se.fit, which) {
  fitted_X <- fit_design(object, response = FALSE)$X
  assign <- attr(fitted_X, "assign")
  labels <- attr(object$terms$count, "term.labels")
  if (is.null(which)) which <- labels
  unknown <- setdiff(which, labels)
  if (length(unknown))
    stop("no term of the count part named ", paste(sQuote(unknown), collapse = ", "),
         call. = FALSE)
  beta <- object$coefficients$count
  centre <- if (attr(object$terms$count, "intercept") == 1) colMeans(fitted_X)
            else rep(0, length(beta))
  Xc <- sweep(d$X, 2L, centre)
  V <- vcov(object, model = "count", complete = FALSE)
  cols <- lapply(match(which, labels), function(j) which(assign == j))
  fit <- vapply(cols, function(i) drop(Xc[, i, drop = FALSE] %*% beta[i]), numeric(nrow(Xc)))
  dim(fit) <- c(nrow(Xc), length(which))
  dimnames(fit) <- list(rownames(d$X), which)
  attr(fit, "constant") <- sum(centre * beta)
  if (!se.fit) return(fit)
  se <- vapply(cols, function(i) {
    M <- Xc[, i, drop = FALSE]
    sqrt(pmax(rowSums((M %*% V[i, i, drop = FALSE]) * M), 0))
  }, numeric(nrow(Xc)))
  dim(se) <- dim(fit)
  dimnames(se) <- dimnames(fit)
  list(fit = fit, se.fit = se)
}


## -- Standard errors and confidence intervals ---------------------------------------

# The covariance of c(beta, gamma, log theta) that the delta method uses:
# vcov.full, with log(theta) held where it has no standard error (theta at
# its Poisson limit), so that the other parameters' uncertainty still counts.
delta_vcov <- function(object) {
  V <- object$vcov.full
  k <- nrow(V)
  if (isTRUE(object$family$has_theta) && k > 0 && is.na(V[k, k])) {
    V[k, ] <- 0
    V[, k] <- 0
  }
  V
}

# Standard errors of the prediction q at the predictors lp of the design d,
# with fit = q(lp): sqrt(J V J') row by row, for each column of the
# prediction (one for most types, one per count for type = "prob").
delta_se <- function(object, d, q, lp, fit) {
  V <- delta_vcov(object)
  J <- delta_jacobian(object, d, q, lp)
  se <- vapply(J, function(Jj) sqrt(pmax(rowSums((Jj %*% V) * Jj), 0)), numeric(NROW(d$X)))
  if (is.matrix(fit)) {
    dim(se) <- dim(fit)
    se
  } else {
    as.vector(se)
  }
}

# The gradients of q in the parameters c(beta, gamma, log theta), one
# n x k matrix per column of q: J = [dq/deta X, dq/dzeta Z, dq/dlt].  The
# derivatives in the predictors are central differences with step h: q is
# smooth in each, its third derivative of the order of q itself, so their
# error is about h^2 + eps / h, 1e-10 relative at h = 6e-6.  log(theta) has
# no column of its own at the Poisson limit, where delta_vcov() holds it.
delta_jacobian <- function(object, d, q, lp, h = 6e-6) {
  family <- object$family
  nz <- length(object$coefficients$zero)
  lt_free <- isTRUE(family$has_theta) && all(is.finite(lp$lt))
  derivative <- function(which) {
    up <- down <- lp
    up[[which]] <- lp[[which]] + h
    down[[which]] <- lp[[which]] - h
    as.matrix((q(up$eta, up$zeta, up$lt) - q(down$eta, down$zeta, down$lt)) / (2 * h))
  }
  d_eta <- derivative("eta")
  d_zeta <- if (nz > 0) derivative("zeta")
  d_lt <- if (lt_free) derivative("lt")
  lapply(seq_len(ncol(d_eta)), function(j) {
    J <- d_eta[, j] * d$X
    if (nz > 0) J <- cbind(J, d_zeta[, j] * d$Z)
    if (!is.null(d$W)) J <- cbind(J, d_lt[, j] * d$W)   # log(theta) = W delta + offset
    else if (isTRUE(family$has_theta)) J <- cbind(J, if (lt_free) d_lt[, j] else 0)
    unname(J)
  })
}

# The scale on which the confidence intervals of each type are formed, so
# that their transforms stay within the range of the quantity: the linear
# predictors themselves, the log of means, the zero part's own linear
# predictor for the probability of a zero, the logit of probabilities of
# counts, and for an interval mean m in [a, b] the logit of (m - a) / (b - a)
# (log(m - a) for b = Inf).  Each scale is list(fun, inv, deriv) with deriv
# the derivative of fun; `direct` marks a scale whose standard error is that
# of the zero part's linear predictor, not of the prediction.
interval_scale <- function(object, type, d, lp) {
  identity <- list(fun = function(x) x, inv = function(x) x, deriv = function(x) 1)
  log_scale <- list(fun = log, inv = exp, deriv = function(x) 1 / x)
  switch(type,
    link = identity, zero.link = identity, count = log_scale, response = log_scale,
    prob = list(fun = stats::qlogis, inv = stats::plogis, deriv = function(x) 1 / (x * (1 - x))),
    zero = {
      family <- object$family
      if (!family$zero_part) identity
      else list(direct = TRUE, zeta = lp$zeta,
                se_zeta = delta_se(object, d, prediction(object, d, "zero.link"), lp, lp$zeta),
                inv = function(zeta) law_zero(family, zeta))
    },
    interval = {
      a <- d$ends[, "lower"]
      b <- d$ends[, "upper"]
      open <- is.infinite(b)
      width <- b - a
      width[open | width == 0] <- NA   # (an exact count has no scale: its bounds are itself)
      by_rows <- function(f_open, f_bounded) function(x) {
        out <- f_bounded(x)
        out[open] <- f_open(x)[open]
        out
      }
      list(fun = by_rows(function(m) log(m - a), function(m) stats::qlogis((m - a) / width)),
           inv = by_rows(function(t) a + exp(t), function(t) a + width * stats::plogis(t)),
           deriv = by_rows(function(m) 1 / (m - a), function(m) width / ((m - a) * (b - m))))
    })
}

# Bounds fit -+ z se formed on the scale and transformed back: a matrix with
# columns fit, lwr and upr (for a matrix fit, a list of three matrices).
# Where the scale is not finite at the prediction (a probability that
# underflows to 0, an interval mean at an end of its interval) the
# prediction is at the edge of its range and its standard error vanishes
# with the distance to it: the bounds are the prediction itself.
confidence_bounds <- function(fit, se, level, scale) {
  z <- qnorm((1 + level) / 2)
  if (isTRUE(scale$direct)) {
    lo <- scale$inv(scale$zeta - z * scale$se_zeta)
    hi <- scale$inv(scale$zeta + z * scale$se_zeta)
  } else {
    t <- scale$fun(fit)
    st <- se * abs(scale$deriv(fit))
    lo <- scale$inv(t - z * st)
    hi <- scale$inv(t + z * st)
  }
  lwr <- pmin(lo, hi)
  upr <- pmax(lo, hi)
  edge <- !is.finite(lwr) | !is.finite(upr) | is.na(lwr) | is.na(upr)
  edge <- edge & !is.na(fit)
  lwr[edge] <- fit[edge]
  upr[edge] <- fit[edge]
  if (is.matrix(fit)) {
    dim(lwr) <- dim(upr) <- dim(fit)
    dimnames(lwr) <- dimnames(upr) <- dimnames(fit)
    return(list(fit = fit, lwr = lwr, upr = upr))
  }
  cbind(fit = fit, lwr = lwr, upr = upr)
}


## -- Designs --------------------------------------------------------------------

# Model matrices and offsets of the observations the model was fitted to;
# the matrices hold the columns that were fitted (not the aliased ones), as
# the coefficients do.
fit_design <- function(object, response) {
  X <- estimated_columns(model.matrix(object, model = "count"), object$aliased$count)
  n <- NROW(X)
  or_zeros <- function(offset) if (is.null(offset)) rep(0, n) else offset
  d <- list(X = X, offx = or_zeros(object$offset$count))
  if (object$family$zero_part) {
    d$Z <- estimated_columns(model.matrix(object, model = "zero"), object$aliased$zero)
    d$offz <- or_zeros(object$offset$zero)
  }
  if (!is.null(object$dispersion)) {
    d$W <- object$dispersion$W
    d$offw <- object$dispersion$offset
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
  if (object$family$zero_part) {
    d$Z <- model.matrix(delete.response(tt$zero), mf, contrasts.arg = object$contrasts$zero)
    d$offz <- part_offset(tt$zero, mf, n)
  }
  if (!is.null(tt$dispersion)) {
    d$W <- model.matrix(tt$dispersion, mf, contrasts.arg = object$contrasts$dispersion)
    d$offw <- part_offset(tt$dispersion, mf, n)
    if (any(!is.finite(d$offw)))
      stop("the dispersion offsets of newdata must be finite", call. = FALSE)
  }
  if (has_aliased(object)) {
    # Of a rank-deficient fit only the linear predictors whose rows are in
    # the span of the fitted rows are determined: others depend on the
    # aliased coefficients, set to 0 by leaving their columns out.
    doubtful <- !estimable_rows(object, "count", X)
    if (!is.null(d$Z)) doubtful <- doubtful | !estimable_rows(object, "zero", d$Z)
    if (any(doubtful))
      warning(sprintf(paste0("prediction from a rank-deficient fit: %d row%s of newdata (from ",
                             "row %d) %s not estimable, %s prediction%s depend%s on the ",
                             "coefficients that are not defined"), sum(doubtful),
                      if (sum(doubtful) > 1L) "s" else "", which(doubtful)[1L],
                      if (sum(doubtful) > 1L) "are" else "is",
                      if (sum(doubtful) > 1L) "their" else "its",
                      if (sum(doubtful) > 1L) "s" else "", if (sum(doubtful) > 1L) "" else "s"),
              call. = FALSE)
    d$X <- estimated_columns(d$X, object$aliased$count)
    if (!is.null(d$Z)) d$Z <- estimated_columns(d$Z, object$aliased$zero)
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
  bad(is.finite(lower) & lower >= 0,
      "counts and interval lower ends must be finite and non-negative")
  bad(lower == floor(lower) & (upper == floor(upper) | upper == Inf),
      "counts and interval ends must be whole numbers")
  bad(lower <= upper, "the lower end of an interval exceeds its upper end")
  cbind(lower = lower, upper = upper)
}

# Largest finite interval end (or count).
max_count <- function(ends) {
  v <- ends[is.finite(ends)]
  if (length(v) == 0) 0 else max(v)
}
