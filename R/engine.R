# The bridge between the fitting code and the compiled engine, and the
# numerical work of a fit: the evaluator, starting values, the optimiser and
# the Hessian behind the standard errors.  Nothing here knows about formulas.
#
# `data` describes one fit as the engine sees it:
#   list(family, lower, upper, X, Z, offset_x, offset_z, weights, threads, fixed)
# family a family of families.R; lower and upper the interval ends of each
# count (an exact count y is [y, y], upper may be Inf); X, Z double matrices
# (Z NULL without a zero part); offsets NULL or one number per observation;
# weights NULL or one non-negative weight per observation; threads the
# engine's threads (default 1); fixed NULL or list(index, value) of entries
# of the parameter vector held at fixed values; start_rows (optional) the
# most rows that the plain starting values look at (engine_start()).  The parameter vector is the
# count coefficients, the zero coefficients, then log(theta) when theta is
# estimated.
#
# The engine (src/fit.cpp) computes every term in forms that keep their
# accuracy (saddle-point forms of the log-probabilities, shifted polygamma
# differences near the Poisson limit, link tails in logs), together with
# exact first and second derivatives; the exported .C routines keep their
# own arithmetic and are not used here.

engine_model <- function(family)
  list(dist = family$dist, zero = family$zero,
       link = if (is.null(family$link)) "logit" else family$link,
       theta = if (is.null(family$theta)) NA_real_ else as.double(family$theta))

# Each observation's mean at the estimates par (the engine's parameter
# vector), and y less that mean when the counts y are given: list(fitted,
# residuals), both named by `names` (NULL: unnamed).  At the Poisson limit
# the count law is the Poisson law.
fitted_means <- function(family, par, limit, X, Z, offset_x, offset_z, y, threads,
                         names = NULL, dispersion = NULL) {
  model <- engine_model(family)
  model$dispersion <- dispersion$W
  model$offset_dispersion <- dispersion$offset
  if (limit) {
    # the Poisson law has no theta: the engine takes the coefficients alone
    model$dist <- "poisson"
    layout <- engine_layout(list(family = family, X = X, Z = Z, dispersion = dispersion$W))
    par <- par[layout$coef]
  }
  .Call(qf_fitted, model, as.double(par), X, if (family$zero_part) Z, offset_x, offset_z,
        if (!is.null(y)) as.double(y), names, as.integer(threads))
}

# The layout of the engine's parameter vector on `data` (param_layout()):
# the design matrices' columns, numbered where a matrix has no names.
engine_layout <- function(data)
  param_layout(design_columns(data$X), if (data$family$zero_part) design_columns(data$Z),
               data$family$has_theta, dispersion = design_columns(data$dispersion))

design_columns <- function(M) {
  if (is.null(M)) return(NULL)
  if (!is.null(colnames(M))) colnames(M) else as.character(seq_len(ncol(M)))
}

engine_npar <- function(data) engine_layout(data)$k

# Each observation's log-likelihood term l = log P(lower <= Y <= upper) with
# its first and second derivatives in the count part's linear predictor eta,
# the zero part's zeta and log(theta): an n x 10 matrix with columns loglik,
# d_eta, d_zeta, d_lt, d_eta_eta, d_eta_zeta, d_eta_lt, d_zeta_zeta,
# d_zeta_lt, d_lt_lt (unweighted).  eta and zeta include the offsets.  An
# interval that needs more terms of its law than the engine allows has NaN
# entries, and the first such observation is attribute "capped".
obs_derivs <- function(family, eta, zeta = NULL, log_theta = NULL, lower, upper = lower,
                       threads = 1L) {
  n <- length(lower)
  if (length(upper) != n || length(eta) != n || (family$zero_part && length(zeta) != n))
    stop("eta, zeta, lower and upper must have one value per observation", call. = FALSE)
  r <- .Call(qf_obs, engine_model(family), as.double(eta),
             if (family$zero_part) as.double(zeta),
             if (family$has_theta) as.double(log_theta) else 0, as.double(lower),
             as.double(upper), as.integer(threads))
  if (r$capped > 0) attr(r$obs, "capped") <- r$capped
  r$obs
}

# log P(lower <= Y <= upper) of each observation, the first column of
# obs_derivs().
obs_loglik <- function(family, eta, zeta = NULL, log_theta = NULL, lower, upper = lower,
                       threads = 1L)
  obs_derivs(family, eta, zeta, log_theta, lower, upper, threads)[, 1L]

# Engines with more parameters than this form the Hessian from the
# per-observation second derivatives through R's cross-products (BLAS),
# which beat the engine's own loop over k^2 entries per observation.
hessian_by_blas <- 64L

# An evaluator over the engine in this R process.  ev$eval(par, what) takes
# the free parameters and returns list(value, gradient, hessian, crossprod,
# rows, capped) of the weighted negative log-likelihood for the free
# parameters; ev$eval_many(pars, whats) does the same at several points;
# ev$close() lets go of the data.  (`layout`, the engine's layout on
# these data, is given by a caller that has it.)
local_evaluator <- function(data, layout = engine_layout(data)) {
  k <- layout$k
  fixed <- data$fixed
  free <- if (is.null(fixed)) seq_len(k) else setdiff(seq_len(k), fixed$index)
  full <- numeric(k)
  if (!is.null(fixed)) full[fixed$index] <- fixed$value
  model <- engine_model(data$family)
  if (!is.null(data$dispersion)) {
    # log(theta) a linear predictor of its own design (dispersion.R)
    model$dispersion <- data$dispersion
    model$offset_dispersion <- data$offset_dispersion
  }
  lower <- as.double(data$lower)
  upper <- as.double(data$upper)
  as_doubles <- function(M) {
    if (!is.double(M)) storage.mode(M) <- "double"
    M
  }
  X <- as_doubles(data$X)
  Z <- if (data$family$zero_part) as_doubles(data$Z)
  offset_x <- if (!is.null(data$offset_x)) as.double(data$offset_x)
  offset_z <- if (data$family$zero_part && !is.null(data$offset_z)) as.double(data$offset_z)
  weights <- if (!is.null(data$weights) && !all(data$weights == 1)) as.double(data$weights)
  threads <- if (is.null(data$threads)) 1L else as.integer(data$threads)
  has_theta <- data$family$has_theta
  by_blas <- k > hessian_by_blas
  all_free <- length(free) == k

  eval <- function(par, what = c("value", "gradient")) {
    if (length(par) != length(free))
      stop(sprintf("the evaluator takes %d free parameters, not %d", length(free), length(par)),
           call. = FALSE)
    p <- full
    p[free] <- par
    ask <- what
    blas <- by_blas && "hessian" %in% what
    if (blas) ask <- c(setdiff(what, "hessian"), "obs")
    r <- .Call(qf_fit, model, p, lower, upper, X, Z, offset_x, offset_z, weights, ask, threads)
    if (blas) {
      r$hessian <- hessian_from_obs(r$obs, X, Z, weights, has_theta, model$dispersion)
      r$obs <- NULL
    }
    if (!all_free) {
      if (!is.null(r$gradient)) r$gradient <- r$gradient[free]
      if (!is.null(r$hessian)) r$hessian <- r$hessian[free, free, drop = FALSE]
      if (!is.null(r$crossprod)) r$crossprod <- r$crossprod[free, free, drop = FALSE]
      if (!is.null(r$rows)) r$rows <- r$rows[, free, drop = FALSE]
    }
    r
  }
  eval_many <- function(pars, whats)
    lapply(seq_along(pars), function(m) eval(pars[[m]], whats[[m]]))
  close <- function() {
    lower <<- upper <<- X <<- Z <<- weights <<- offset_x <<- offset_z <<- NULL
    invisible(NULL)
  }
  list(eval = eval, eval_many = eval_many, close = close)
}

# The Hessian of the weighted negative log-likelihood from the engine's
# per-observation second derivatives, block by block:
#   X' diag(w h_eta_eta) X,  X' diag(w h_eta_zeta) Z,  ...
# (observations of weight 0 left out, their terms may be infinite).
hessian_from_obs <- function(obs, X, Z, weights, has_theta, W = NULL) {
  w <- if (is.null(weights)) 1 else weights
  c_of <- function(col) {
    v <- -w * obs[, col]
    if (!is.null(weights)) v[weights == 0] <- 0
    v
  }
  blocks <- list(X)
  if (!is.null(Z)) blocks <- c(blocks, list(Z))
  cls <- c(1L, if (!is.null(Z)) 2L)
  if (has_theta) {
    blocks <- c(blocks, list(if (is.null(W)) matrix(1, nrow(X), 1L) else W))
    cls <- c(cls, 3L)
  }
  pair <- matrix(c(5, 6, 7, 6, 8, 9, 7, 9, 10), 3L)   # columns of obs for (class, class)
  rows <- lapply(seq_along(blocks), function(a)
    do.call(cbind, lapply(seq_along(blocks), function(b)
      crossprod(blocks[[a]], blocks[[b]] * c_of(pair[cls[a], cls[b]])))))
  do.call(rbind, rows)
}


## -- Starting values ---------------------------------------------------------

# M %*% coef as a plain vector, without the row names of M.  drop() or
# as.vector() would copy them into the result first, and in doing so write
# out every one of the names 1 to n that R holds unwritten for the rows of
# a model frame (at n = 10^7: 0.8 GB and seconds); taking the dim away
# takes the names with it.  Every later operation on a vector without
# names is cheaper too.
plain_product <- function(M, coef) {
  eta <- M %*% coef
  dim(eta) <- NULL
  eta
}

# Weighted least squares by the normal equations: solve (X' W X) beta = X' Wz
# for the weights W and the weighted working response Wz = W * z.  (For
# starting values the inverse from the Cholesky factor serves as well as
# two triangular solves, at a third of their cost in R.)  Where the
# weighted design is rank deficient, as the positive counts of a hurdle
# can leave the count part's design, the columns that the pivoted QR
# decomposition finds aliased keep coefficient 0 and the others solve the
# rest of the system.
wls <- function(X, W, Wz) {
  A <- threaded_crossprod(X, 1L, W)
  r <- crossprod(X, Wz)
  R <- tryCatch(chol(A), error = function(e) NULL)
  if (is.null(R)) {
    if (!all(is.finite(A)) || !all(is.finite(r)))
      stop("the starting values' least-squares fit met non-finite weights or responses",
           call. = FALSE)
    beta <- qr.coef(qr(A), r)
    beta[is.na(beta)] <- 0
    return(drop(beta))
  }
  drop(chol2inv(R) %*% r)
}

# x with its entries below lo raised to lo and those above hi lowered to hi;
# most calls find nothing to change, which min() and max() tell at the cost
# of one pass each.
clamp <- function(x, lo, hi) {
  if (min(x) < lo || max(x) > hi) x <- pmax(pmin(x, hi), lo)
  x
}

# A Poisson log-linear fit by iteratively reweighted least squares, to the
# precision that starting values need.  y may be any non-negative number
# (interval midpoints); w are case weights (NULL: all 1), offset one number
# per observation or a single one.  Without `eta` the first iteration starts
# from mu = y + 0.5, else from the linear predictor eta.  The linear
# predictor is kept below 700, where exp still has room.  Returns the
# coefficients and the last linear predictor and mean.
#
# The working response z = eta - offset + (y - mu) / mu enters through
# W z = W (eta - offset) + w (y - mu), W = w mu, without the division.
irls_poisson <- function(X, y, w, offset, eta = NULL, maxit = 6L, tol = 1e-3) {
  if (ncol(X) == 0L) return(list(beta = numeric(0), eta = offset + numeric(length(y)),
                                 mu = exp(offset + numeric(length(y)))))
  if (is.null(eta)) {
    mu <- y + 0.5
    eta <- log(mu)
  } else {
    mu <- exp(eta)
  }
  beta <- NULL
  for (it in seq_len(maxit)) {
    old <- beta
    W <- if (is.null(w)) mu else w * mu
    beta <- wls(X, W, W * (eta - offset) + if (is.null(w)) y - mu else w * (y - mu))
    eta <- plain_product(X, beta) + offset
    if (isTRUE(max(eta) > 700)) eta <- pmin(eta, 700)
    mu <- exp(eta)
    if (!is.null(old) && max(abs(beta - old)) <= tol) break
  }
  list(beta = beta, eta = eta, mu = mu)
}

# The range of the zero part's linear predictor in the starting fits, for
# each link: wide enough for any proportion a start needs, narrow enough
# that separated data cannot drive a start to infinity.  Within it the
# links' derivatives d and variances pr (1 - pr) stay above 1e-9 (the log
# link's at eta = -20), so that the working weights and responses need no
# guard against zero.
link_range <- list(logit = c(-10, 10), probit = c(-5, 5), cloglog = c(-7, 2.5),
                   cauchit = c(-50, 50), log = c(-20, -1e-3))

# One step of reweighted least squares for the zero part: the weights W and
# the score residuals res (times the case weights w, NULL for units) give
# the coefficients of W z = W (eta - offset) + res, and the new linear
# predictor within the link's range.
scoring_step <- function(Z, W, res, w, eta, offset, range) {
  if (!is.null(w)) {
    W <- w * W
    res <- w * res
  }
  gamma <- wls(Z, W, W * (eta - offset) + res)
  list(gamma = gamma, eta = clamp(plain_product(Z, gamma) + offset, range[1L], range[2L]))
}

# A binary regression of a proportion tau in [0, 1] by `maxit` iterations of
# reweighted least squares with the link lk (a stats::make.link()), from
# the linear predictor eta or, without it, from linkinv(eta) = (tau + 0.5) / 2,
# or fewer when no coefficient moves by more than tol (> 0).  The linear
# predictor is kept within the link's range.  Returns the coefficients and
# the last linear predictor.
#
# With pr = linkinv(eta), d = dpr/deta and v = pr (1 - pr), the weights are
# W = w d^2 / v and W z = W (eta - offset) + w (d / v) (tau - pr); for the
# logit link d = v, so W = w v and the second term is w (tau - pr).
irls_binary <- function(Z, tau, w, offset, lk, maxit = 3L, eta = NULL, tol = 0) {
  if (ncol(Z) == 0L) return(list(gamma = numeric(0), eta = offset + numeric(length(tau))))
  range <- link_range[[lk$name]]
  # The first linear predictor is the whole of it, offset included, as in
  # glm(): the first least-squares fit then regresses eta - offset on Z and
  # the coefficients take up the offset's level.  Adding the offset to
  # linkfun((tau + 0.5) / 2) instead would put every observation of an
  # offset beyond the link's range (a log exposure of 8, say) at the edge of
  # it, where the weights vanish and the fit learns nothing.
  if (is.null(eta)) eta <- lk$linkfun((tau + 0.5) / 2)
  logit <- lk$name == "logit"
  gamma <- NULL
  for (it in seq_len(maxit)) {
    old <- gamma
    pr <- lk$linkinv(eta)
    v <- pr * (1 - pr)
    if (logit) {
      W <- v
      res <- tau - pr
    } else {
      ratio <- lk$mu.eta(eta) / v
      W <- ratio * ratio * v
      res <- ratio * (tau - pr)
    }
    step <- scoring_step(Z, W, res, w, eta, offset, range)
    gamma <- step$gamma
    eta <- step$eta
    if (tol > 0 && !is.null(old) && max(abs(gamma - old)) <= tol) break
  }
  list(gamma = gamma, eta = eta)
}

# Moment estimate of the negative binomial dispersion from
# Var(Y) = mu + mu^2 / theta (mu + mu / theta for the family's law of
# linear variance), kept within [0.05, 100]; w NULL for unit weights.
theta_moments <- function(y, mu, w, family = NULL) {
  if (identical(family$dist, "genpois")) return(genpois_theta_moments(y, mu, w))
  if (identical(family$dist, "compois")) return(compois_moments(y, mu, w))
  if (is.null(w)) w <- 1
  excess <- sum(w * ((y - mu)^2 - mu))
  theta <- if (is.finite(excess) && excess > 0) sum(w * excess_scale(family, mu)) / excess
           else 100
  min(max(theta, 0.05), 100)
}

# A count standing in for each interval in the starting fits: the midpoint
# of a bounded interval, the lower end plus one of an open one.
stand_in <- function(lower, upper)
  ifelse(lower == upper, lower, ifelse(is.finite(upper), (lower + upper) / 2, lower + 1))

# The zero part's coefficients of a zero-inflated model with the count part
# held where it is, by `maxit` iterations of Fisher scoring from the linear
# predictor eta.  With pi = linkinv(zeta) and S the count law's probability
# of an observation's interval, the terms of the likelihood that depend on
# zeta are
#   l = sum_{lower = 0} w log(p) + sum_{lower > 0} w log(1 - pi),  p = pi + (1 - pi) S
# (for a count of 0, S is the count law's probability of a zero), and with
# d = dpi/dzeta
#   dl/dzeta = d (1 - S) / p (lower = 0),  -d / (1 - pi) (lower > 0),
#   E[-d2l/dzeta2] = d^2 (1 - S) ((1 - S) / p + 1 / (1 - pi)):
# the expected information, positive where the observed one need not be
# (the log of the mixture is not concave in zeta).  `zero` marks the
# observations whose interval holds 0.  Returns the coefficients and the
# last linear predictor.
score_zero <- function(Z, zero, S, w, offset, lk, maxit, eta) {
  if (ncol(Z) == 0L) return(list(gamma = numeric(0), eta = eta))
  range <- link_range[[lk$name]]
  z0 <- as.numeric(zero)
  logit <- lk$name == "logit"
  for (it in seq_len(maxit)) {
    pr <- lk$linkinv(eta)
    d <- if (logit) pr * (1 - pr) else lk$mu.eta(eta)   # the logit's d is pi (1 - pi)
    p <- pr + (1 - pr) * S
    W <- d * d * (1 - S) * ((1 - S) / p + 1 / (1 - pr))
    res <- d * (z0 * (1 - S) / p - (1 - z0) / (1 - pr))
    step <- scoring_step(Z, W, res, w, eta, offset, range)
    gamma <- step$gamma
    eta <- step$eta
  }
  list(gamma = gamma, eta = eta)
}

# Starting values from plain fits by hand: a Poisson fit of the count part
# (to a count standing in for each interval; of the positive counts only
# when they follow a truncated law), a moment estimate of theta and a
# binary fit of the zero part: of the positive counts for a hurdle, of the
# zeros for zero inflation.  With `refine` (the default) the zero-inflated
# start is then refined by `rounds` rounds between the parts, each one
# reweighted least-squares step of the count part with each possible zero
# weighted by its posterior probability of coming from the count law (an
# EM step), a moment estimate of theta, and two steps of score_zero() at
# that count part.  The plain fits' zero part is far from the estimates
# where many zeros are the count law's (bioChemists' zero-inflated negative
# binomial model: 2.5 standard errors), and Newton's method then needs
# eleven steps; after two rounds it needs six (on 10^6 synthetic
# observations seven and six).  A round costs about two Newton steps on
# bioChemists, and a small part of one on large data, where the rounds see
# only the subsample below.
#
# With `plain` the start is instead that of the plain fits taken to
# convergence, as a zero-inflated fit from separate regressions would
# start: a Poisson fit of every count's stand-in, a binary fit of the zeros
# and theta = 1, without the rounds.  It lies elsewhere than the refined
# start, often on the other side of a valley of the likelihood of the
# mixture, which is why engine_fit() tries it as a second start.
#
# On large data the plain fits use an evenly spaced subsample of the
# observations of positive weight, of at most `sample_size` rows: the
# starting values are then within a few standard errors of the estimates,
# which the first Newton steps make up, at a fraction of the cost.  The
# fits use the data as they are, without copies, when every row takes part.
engine_start <- function(data, refine = TRUE,
                         sample_size = if (is.null(data$start_rows)) 20000L else data$start_rows,
                         rounds = 2L, plain = FALSE) {
  family <- data$family
  X <- data$X
  Z <- if (family$zero_part) data$Z
  lower <- data$lower
  upper <- data$upper
  w <- data$weights
  off_x <- data$offset_x
  off_z <- data$offset_z
  n <- nrow(X)
  # (without weights, or with none of them 0, the sample is taken from 1:n
  # itself, not from an n-vector and its which(): the same rows at a
  # fraction of the cost on large data)
  rows <- if (!is.null(w) && !all(w > 0)) which(w > 0)
  m <- if (is.null(rows)) n else length(rows)
  if (m > sample_size) {
    every <- seq(1L, m, by = ceiling(m / sample_size))
    rows <- if (is.null(rows)) every else rows[every]
  }
  if (!is.null(rows)) {
    same <- identical(lower, upper)
    X <- X[rows, , drop = FALSE]
    if (!is.null(Z)) Z <- Z[rows, , drop = FALSE]
    lower <- lower[rows]
    upper <- if (same) lower else upper[rows]
    if (!is.null(w)) w <- w[rows]
    if (!is.null(off_x)) off_x <- off_x[rows]
    if (!is.null(off_z)) off_z <- off_z[rows]
  }
  if (!is.null(w) && all(w == 1)) w <- NULL
  if (is.null(off_x)) off_x <- 0
  if (is.null(off_z)) off_z <- 0
  # the stand-in counts; (lower + upper) / 2 is lower itself for a count
  ystar <- if (identical(lower, upper)) lower else {
    y <- (lower + upper) / 2
    open <- which(upper == Inf)
    y[open] <- lower[open] + 1
    y
  }
  if (plain) {
    count <- irls_poisson(X, ystar, w, off_x, maxit = 25L, tol = 1e-6)$beta
    zero <- if (family$zero_part)
      irls_binary(Z, as.numeric(upper == 0), w, off_z, stats::make.link(family$link),
                  maxit = 25L, tol = 1e-6)$gamma
    return(list(count = count, zero = zero, theta = if (family$has_theta) 1))
  }
  maxit <- if (ncol(X) > hessian_by_blas) 2L else 3L
  positive <- if (family$zero %in% c("hurdle", "truncated")) which(ystar > 0)
  if (length(positive) && length(positive) < length(ystar)) {
    fit <- irls_poisson(X[positive, , drop = FALSE], ystar[positive], w[positive],
                        if (length(off_x) > 1L) off_x[positive] else off_x, maxit = maxit)
    eta <- plain_product(X, fit$beta) + off_x
    if (isTRUE(max(eta) > 700)) eta <- pmin(eta, 700)
    mu <- exp(eta)
    theta <- if (family$has_theta)
      theta_moments(ystar[positive], mu[positive], w[positive], family)
  } else {
    fit <- irls_poisson(X, ystar, w, off_x, maxit = maxit)
    eta <- fit$eta
    mu <- fit$mu
    theta <- if (family$has_theta) theta_moments(ystar, mu, w, family)
  }
  beta <- fit$beta
  gamma <- NULL
  if (family$zero_part) {
    lk <- stats::make.link(family$link)
    zero <- upper == 0
    if (family$zero == "hurdle") {
      gamma <- irls_binary(Z, as.numeric(!zero), w, off_z, lk, maxit = 4L)$gamma
    } else {
      binary <- irls_binary(Z, as.numeric(zero), w, off_z, lk, maxit = if (refine) 1L else 2L)
      # The observations that may be structural zeros, whose interval holds
      # 0, and the count law's probability S of each one's interval at the
      # count part's means: its probability of a zero for a count of 0.
      may_be_zero <- lower == 0
      maybe <- which(may_be_zero)
      wide <- which(may_be_zero & upper > 0)
      interval_S <- function(mu) {
        if (family$dist == "genpois")
          return(genpois_interval_S(if (family$has_theta) theta else family$theta, mu,
                                    ifelse(may_be_zero, upper, 0)))
        # (the Conway-Maxwell-Poisson law's zero start takes the Poisson law's S)
        th <- if (family$dist %in% c("poisson", "compois")) Inf
              else if (family$has_theta) theta else family$theta
        size <- count_size(family, th, mu)
        S <- if (is.finite(th)) (size / (size + mu))^size else exp(-mu)
        if (length(wide)) {
          up <- upper[wide]
          S[wide] <- if (is.finite(th)) stats::pnbinom(up, size = size[wide], mu = mu[wide])
                     else stats::ppois(up, mu[wide])
        }
        S
      }
      S <- interval_S(mu)
      for (round in seq_len(if (refine) rounds else 0L)) {
        # the posterior probability of each possible zero that it comes from
        # the always-zero state (with no such observation it is 0: the logit's
        # linkinv refuses an empty vector)
        tau <- numeric(length(ystar))
        if (length(maybe)) {
          pi0 <- lk$linkinv(binary$eta[maybe])
          tau[maybe] <- pi0 / (pi0 + (1 - pi0) * S[maybe])
        }
        w_count <- if (is.null(w)) 1 - tau else w * (1 - tau)
        fit <- irls_poisson(X, ystar, w_count, off_x, eta, maxit = 1L)
        eta <- fit$eta
        mu <- fit$mu
        if (family$has_theta) theta <- theta_moments(ystar, mu, w_count, family)
        S <- interval_S(mu)
        binary <- score_zero(Z, may_be_zero, S, w, off_z, lk, 2L, binary$eta)
      }
      beta <- fit$beta
      gamma <- binary$gamma
    }
  }
  list(count = beta, zero = gamma, theta = theta)
}


## -- The optimiser -------------------------------------------------------------

# The Newton step of the curvature H for the gradient g: H^-1 g when H is
# positive definite; otherwise the step of H plus the smallest multiple of
# the identity (growing tenfold from 1e-8 of H's scale) that makes it so,
# which turns towards the gradient as the multiple grows.  Returns the step
# and whether H itself was used.
newton_step <- function(H, g) {
  R <- tryCatch(chol(H), error = function(e) NULL)
  if (!is.null(R)) {
    s <- backsolve(R, backsolve(R, g, transpose = TRUE))
    if (all(is.finite(s))) return(list(step = s, exact = TRUE))
  }
  scale <- max(abs(diag(H)), 1e-300, na.rm = TRUE)
  if (!is.finite(scale)) return(NULL)
  lambda <- 1e-8 * scale
  while (lambda < 1e300) {
    R <- tryCatch(chol(H + diag(lambda, nrow(H))), error = function(e) NULL)
    if (!is.null(R)) {
      s <- backsolve(R, backsolve(R, g, transpose = TRUE))
      if (all(is.finite(s))) return(list(step = s, exact = FALSE))
    }
    lambda <- lambda * 10
  }
  NULL
}

# Maximum likelihood by Newton's method on the engine's exact Hessian, with
# a backtracking line search: from any point where the likelihood is
# finite, each step decreases the negative log-likelihood, and where the
# Hessian is not positive definite the step is damped towards the gradient
# (newton_step).
#
# The predicted decrease of a step, g' H^-1 g / 2, is half the squared
# length of the step in units of the standard errors.  The fit has
# converged when it is at most min(reltol (|value| + reltol), negligible)
# on a positive definite Hessian: the relative part stops fits whose
# log-likelihood is known to reltol, the absolute part (1e-9: no estimate
# would move by more than 4.5e-5 of its standard error) keeps that from
# leaving the estimates far from the maximum when the weights make the
# log-likelihood large.  Below the value's own precision (128 eps |value|)
# the line search is blind, and the last step is Newton's full step.  A
# step that cannot decrease the value while predicting at most `floor` has
# met the precision of the arithmetic: the fit has converged as far as it
# can.
#
# The absolute parts of these tests are in units of control$value_scale
# (engine_fit() sets it to value_scale(), 1 without weights): weights c w
# scale the value, gradient and Hessian by c, and the fit then takes the
# same steps and stops where the fit with weights w stops.
#
# Steps that the line search must halve to at most 2^-stall_halvings of
# Newton's, in stall_steps of the last stall_window iterations (so that
# alternating long and cut steps count too), while the decrease they predict
# stays above the value's precision, say that the quadratic model of the
# derivatives does not describe the value beyond a tiny neighbourhood (as where an
# interval's probability is formed less accurately than its derivatives, or
# at a kink): each further iteration would gain a vanishing amount at the
# cost of dozens of passes.  The fit stops there, not converged, with a
# message that says so.
newton_engine <- function(ev, par, control, negligible = 1e-9, floor = 1e-7,
                          halvings = 40L, stall_halvings = 10L, stall_steps = 3L,
                          stall_window = 5L) {
  what <- c("value", "gradient", "hessian")
  fine <- function(r) isTRUE(is.finite(r$value)) && all(is.finite(r$gradient))
  trace <- isTRUE(control$trace)
  reltol <- control$reltol
  scale <- if (is.null(control$value_scale)) 1 else control$value_scale
  negligible <- negligible * scale
  floor <- floor * scale
  counts <- c("function" = 0L, gradient = 0L, hessian = 0L)
  evaluate <- function(x) {
    r <- ev$eval(x, what)
    counts[] <<- counts + 1L
    r$par <- x
    r
  }
  cur <- evaluate(par)
  if (!fine(cur)) {
    stop("the negative log-likelihood or its gradient is not finite at the starting values",
         if (isTRUE(cur$capped > 0))
           sprintf(paste0(" (observation %d: its interval needs more terms of the fitted law ",
                          "than the engine's step cap of 2^20 allows)"), cur$capped),
         call. = FALSE)
  }
  converged <- FALSE
  message <- "iteration limit reached"
  iter <- 0L
  cut <- logical(0)   # whether each accepted step was cut to 2^-stall_halvings or less
  while (iter < control$maxit) {
    if (length(cur$par) == 0L) {
      converged <- TRUE
      message <- "no parameters to estimate"
      break
    }
    iter <- iter + 1L
    ns <- if (all(is.finite(cur$hessian))) newton_step(cur$hessian, cur$gradient)
    if (is.null(ns)) {
      message <- "the Hessian is not finite"
      break
    }
    step <- ns$step
    predicted <- sum(cur$gradient * step) / 2
    tolerance <- min(reltol * (abs(cur$value) + reltol * scale), negligible)
    if (ns$exact && predicted <= tolerance) {
      converged <- TRUE
      message <- "converged: predicted decrease below the tolerance"
      break
    }
    # The value is a sum of n rounded terms, good to some hundred units in
    # the last place of |f| at best.  A predicted decrease below that is
    # invisible to the line search, which would halve its way to steps
    # that change nothing, a pass each; the gradient and the Hessian are
    # still exact there, so the full Newton step is taken without the
    # value's test (unless the value rises beyond its precision) and ends
    # the fit, quadratically close to the maximum.
    noise <- 128 * .Machine$double.eps * abs(cur$value)
    if (ns$exact && predicted <= noise) {
      new <- evaluate(cur$par - step)
      if (fine(new) && new$value <= cur$value + noise) cur <- new
      if (trace)
        cat(sprintf("quenfold: iteration %d value %.12g, step 1, predicted decrease %.3g\n",
                    iter, cur$value, predicted))
      converged <- TRUE
      message <- "converged: predicted decrease within the precision of the likelihood"
      break
    }
    if (!ns$exact && predicted <= 1e-14 * (scale + abs(cur$value))) {
      # nothing left to gain where the likelihood is not concave: a ridge or
      # a plateau, as when an estimate runs off to infinity
      message <- paste("the likelihood is flat where its Hessian is not positive definite",
                       "(an estimate may be running off to infinity)")
      break
    }
    t <- 1
    accepted <- NULL
    for (halving in 0:halvings) {
      x <- cur$par - t * step
      # a step below the spacing of the doubles moves nothing: the point is
      # as close to the maximum as the arithmetic can place it
      if (all(x == cur$par)) break
      # nor can the value tell apart steps whose decrease is within its
      # precision
      if (halving > 0L && t * predicted <= noise) break
      new <- evaluate(x)
      if (fine(new) && new$value <= cur$value - 1e-4 * t * 2 * predicted) {
        accepted <- new
        break
      }
      t <- t / 2
    }
    if (trace)
      cat(sprintf("quenfold: iteration %d value %.12g, step %g, predicted decrease %.3g%s\n",
                  iter, cur$value, t, predicted, if (ns$exact) "" else " (damped)"))
    if (is.null(accepted)) {
      if (ns$exact && predicted <= floor) {
        converged <- TRUE
        message <- "converged: predicted decrease within the precision of the likelihood"
      } else {
        message <- "no step decreases the negative log-likelihood"
      }
      break
    }
    cur <- accepted
    cut <- c(cut, halving >= stall_halvings)
    if (sum(utils::tail(cut, stall_window)) >= stall_steps) {
      message <- sprintf(paste("the line search stalled: %d of the last %d steps were cut to",
                               "%.2g of Newton's or less while %.3g remained to gain, so the",
                               "likelihood's derivatives do not describe its value near the",
                               "estimates"), stall_steps, min(stall_window, length(cut)),
                         2^-stall_halvings, predicted)
      break
    }
    away <- control$abandon
    if (!is.null(away) && cur$par[away[["index"]]] > away[["above"]]) {
      message <- "abandoned: the estimate left the region of this fit"
      break
    }
  }
  list(par = cur$par, value = cur$value, gradient = cur$gradient, hessian = cur$hessian,
       counts = counts, iterations = iter, converged = converged, message = message)
}

# Maximum likelihood by one of optim's methods; the value and the gradient
# come from one engine pass, kept for the gradient call that follows at the
# same point.  The Hessian at the end is the engine's exact one.
optim_engine <- function(ev, par, control) {
  counts <- c("function" = 0L, gradient = 0L, hessian = 0L)
  last <- NULL
  both <- function(x) {
    if (is.null(last) || !identical(last$par, x)) {
      last <<- ev$eval(x, if (control$method == "Nelder-Mead") "value" else c("value", "gradient"))
      counts[1:2] <<- counts[1:2] + 1L
      last$par <<- x
    }
    last
  }
  fn <- function(x) {
    v <- both(x)$value
    if (is.nan(v)) Inf else v
  }
  gr <- function(x) both(x)$gradient
  if (!is.finite(fn(par)))
    stop("the negative log-likelihood is not finite at the starting values", call. = FALSE)
  oc <- c(list(maxit = control$maxit, trace = as.integer(isTRUE(control$trace))),
          control$optim.control)
  # optim's tests are relative to the value but for an absolute reltol^2:
  # in units of the weights' scale, so that small weights stop where unit
  # weights do
  if (is.null(oc$fnscale) && !is.null(control$value_scale)) oc$fnscale <- control$value_scale
  if (control$method == "L-BFGS-B") oc$factr <- control$reltol / .Machine$double.eps
  else oc$reltol <- control$reltol
  opt <- if (length(par) == 0L) list(par = par, convergence = 0L, counts = c(0L, 0L))
         else optim(par, fn, if (control$method == "Nelder-Mead") NULL else gr,
                    method = control$method, control = oc)
  final <- ev$eval(opt$par, c("value", "gradient", "hessian"))
  counts <- counts + 1L
  list(par = opt$par, value = final$value, gradient = final$gradient, hessian = final$hessian,
       counts = counts, iterations = unname(opt$counts[1L]), converged = opt$convergence == 0L,
       message = if (is.null(opt$message)) paste("optim convergence code", opt$convergence)
                 else opt$message)
}

# The evaluator restricted to the entries not in `index`, which are held at
# `value`; for a fit of the Poisson limit (log theta = Inf) through the
# negative binomial evaluator.
restricted <- function(ev, k, index, value) {
  free <- setdiff(seq_len(k), index)
  expand <- function(par) {
    x <- numeric(k)
    x[free] <- par
    x[index] <- value
    x
  }
  shrink <- function(r) {
    if (!is.null(r$gradient)) r$gradient <- r$gradient[free]
    if (!is.null(r$hessian)) r$hessian <- r$hessian[free, free, drop = FALSE]
    if (!is.null(r$crossprod)) r$crossprod <- r$crossprod[free, free, drop = FALSE]
    if (!is.null(r$rows)) r$rows <- r$rows[, free, drop = FALSE]
    r
  }
  list(eval = function(par, what) shrink(ev$eval(expand(par), what)),
       eval_many = function(pars, whats) lapply(ev$eval_many(lapply(pars, expand), whats), shrink),
       close = function() invisible(NULL))
}

# A negative binomial fit that converges directly from the plain start, in
# at most direct_iterations Newton steps, to a theta of at most
# direct_theta_max is taken as it is: there the maximum lies well inside
# the parameter space, where the likelihood rises from the Poisson limit.
# Any other goes through the Poisson limit (engine_fit).
direct_iterations <- 25L
direct_theta_max <- 1e3

# Fits of at least pilot_factor * pilot_rows observations start from the
# maximum of a pilot fit to an evenly spaced subsample of pilot_size(n) of
# them (of positive weight): pilot_rows, or a pilot_ratio-th of larger
# data, so that its estimates are always within a few of the full data's
# standard errors (at most sqrt(pilot_ratio)), which Newton's method makes
# up in three passes over all the data, where the plain starting values
# would take five or six.  The pilot costs about a fifth of one full pass.
pilot_rows <- 20000L
pilot_factor <- 25L
pilot_ratio <- 50L
pilot_size <- function(n) max(pilot_rows, n %/% pilot_ratio)

# The starting point from the pilot: list(par, theta, at_limit), at_limit
# TRUE when the pilot's maximum is the Poisson limit (the full fit then
# goes through the limit itself).
pilot_fit <- function(data, control) {
  n <- nrow(data$X)
  rows <- if (is.null(data$weights)) seq_len(n) else which(data$weights > 0)
  # (of a sample of data on shards, the pilot's share of all their rows)
  size <- pilot_size(if (is.null(data$fitted_total)) length(rows) else data$fitted_total)
  rows <- rows[seq(1L, length(rows), by = ceiling(length(rows) / size))]
  part <- function(v)
    if (is.null(v)) NULL else if (is.matrix(v)) v[rows, , drop = FALSE] else v[rows]
  sub <- data
  for (name in c("lower", "upper", "X", "Z", "offset_x", "offset_z", "weights"))
    sub[name] <- list(part(data[[name]]))
  sub$rows_total <- sub$fitted_total <- sub$positive_total <- sub$value_scale <- NULL
  # the pilot's own start needs less: from a quarter of it, its Newton
  # steps are as many, and the plain fits' R code costs a quarter
  sub$start_rows <- pilot_rows %/% 4L
  quiet <- control
  quiet$hessian <- FALSE
  quiet$trace <- FALSE
  fit <- suppressWarnings(engine_fit(sub, NULL, quiet))
  if (!isTRUE(fit$converged)) stop("the pilot fit did not converge")
  if (!data$family$has_theta) return(list(par = fit$par, theta = NULL, at_limit = FALSE))
  layout <- engine_layout(sub)
  list(par = fit$par[layout$coef],
       theta = if (!fit$theta_limit) exp(block(layout, fit$par, "theta")),
       at_limit = fit$theta_limit)
}

# theta at which the score of the negative binomial models is taken as the
# score of their Poisson limit: there d/d(1/theta) of the log-likelihood,
# -theta d/dlog(theta), equals its limit to a relative 1/theta.
theta_score <- 1e10

# The moment estimate of theta at the count means mu and zero-inflation
# probabilities pi0 (0 without inflation) of a fit of the Poisson limit:
# under the negative binomial, E[Y] = (1 - pi0) mu and
# Var(Y) = (1 - pi0) mu (1 + pi0 mu + mu / theta), so 1 / theta is the
# weighted least-squares slope of the excess variance on (1 - pi0) mu^2
# ((1 - pi0) mu for the law of linear variance).  Kept within [0.05, 1e6].
theta_at_limit <- function(y, mu, pi0, w, family = NULL) {
  keep <- 1 - pi0
  excess <- sum(w * ((y - keep * mu)^2 - keep * mu * (1 + pi0 * mu)))
  scale <- sum(w * keep * excess_scale(family, mu))
  theta <- if (is.finite(excess) && excess > 0 && scale > 0) scale / excess else 1e6
  min(max(theta, 0.05), 1e6)
}

# The scale of the weighted log-likelihood for the optimiser's absolute
# tolerances: the mean of the npositive positive weights (1 without
# weights).  Weights c w then give the estimates of the weights w for any
# c > 0, 1e-30 as 1e30: the value, gradient and Hessian scale by c, and so
# do the tolerances.
value_scale <- function(weights, npositive) {
  if (is.null(weights) || npositive == 0L) return(1)
  sum(weights) / npositive
}

# A zero-inflated fit with fewer than plain_start_ratio positive counts (of
# positive weight) per parameter, and at most plain_start_size
# observations times parameters, is also fitted from the converged plain
# fits (engine_start(plain = TRUE)) and keeps the better maximum.  The
# likelihood of the mixture has local maxima where the data are few for
# the parameters (among random designs of 150 observations and 85
# parameters, one start or the other stopped short in most; at 400
# observations or at 30 observations per parameter, never), and there a fit
# costs milliseconds.  The positive counts are what the count part cannot
# hand to the zero part, so they measure the data: 5 positive counts among
# 1500 observations are few for a count and a zero part.  Fits with more
# data per parameter, such as the common ones with a few regressors, are
# fitted once: a second start would double their time for the same
# maximum.  The same rule decides whether a zero-inflated negative binomial
# fit at its Poisson limit tries finite starts of theta (engine_fit()).
plain_start_ratio <- 10
plain_start_size <- 2e5

few_per_parameter <- function(data, k) {
  n <- if (!is.null(data$rows_total)) data$rows_total else nrow(data$X)
  if (as.double(n) * k > plain_start_size) return(FALSE)
  if (!is.null(data$positive_total)) return(data$positive_total < plain_start_ratio * k)
  positive <- data$lower > 0
  if (!is.null(data$weights)) positive <- positive & data$weights > 0
  sum(positive) < plain_start_ratio * k
}

# Maximum likelihood for the fit in `data`, with the Hessian and covariance
# at the estimates.  start: NULL or list(count, zero, theta), parts that are
# NULL come from engine_start().
#
# Negative binomial models with theta estimated are fitted directly from the
# plain start when that converges to a moderate theta (direct_theta_max);
# otherwise in two stages.  The model's Poisson limit (theta = Inf, held through log(theta) = Inf)
# comes first, from the plain starting values.  At its maximum the score in
# 1/theta at 1/theta = 0, U, says on which side the negative binomial
# maximum lies: U <= 0 means that no theta improves on the limit, which is
# then the maximum (reported as theta = Inf, theta_limit TRUE); U > 0 means
# that the likelihood rises into theta < Inf, and the negative binomial fit
# starts from the limit's estimates with a theta whose likelihood is at
# least the limit's (the moment estimate at the limit, raised tenfold until
# it is), so that it can end no lower than the limit.  A start$theta given
# by the user skips the first stage.
#
# The log-likelihood of zero inflation can have local maxima.  A
# zero-inflated fit whose maximum looks suspicious (not converged, a
# Hessian that is not positive definite, or a zero part that puts nearly
# every observation at pi = 0 or at pi = 1) is fitted again from the plain
# fits without the EM step and from the converged plain fits, and the best
# maximum is kept; so is a fit with few positive counts per parameter
# (few_per_parameter()).  (On the data of the tests with many observations
# per parameter the starts reach the same maximum; each costs about as much
# as the first.)
engine_fit <- function(data, start = NULL, control, cluster = NULL, evaluator = NULL) {
  t0 <- now()
  family <- data$family
  layout <- engine_layout(data)
  ev <- if (!is.null(evaluator)) evaluator
        else if (is.null(cluster)) local_evaluator(data, layout) else cluster_evaluator(cluster, data)
  on.exit(ev$close(), add = TRUE)
  k <- layout$k
  count <- layout$index$count
  # log(theta), where there is one: the last parameter
  lt <- layout$index$theta
  optimiser <- if (identical(control$method, "newton")) newton_engine else optim_engine
  # The moment estimate of theta and the check of a suspicious maximum look
  # at an evenly spaced subsample of the observations of positive weight, as
  # the plain starting values do: on large data they would otherwise cost
  # passes over every observation in R.
  n <- nrow(data$X)
  rows <- if (is.null(data$weights)) seq_len(n) else which(data$weights > 0)
  # (data$X may be a sample of the rows that the evaluator sums over, whose
  # number and weights' scale are then given: data on shards)
  scale <- if (!is.null(data$value_scale)) data$value_scale
           else value_scale(data$weights, length(rows))
  n_all <- if (!is.null(data$rows_total)) data$rows_total else n
  control$value_scale <- scale
  if (length(rows) > 20000L)
    rows <- rows[seq(1L, length(rows), by = ceiling(length(rows) / 20000L))]
  w <- if (is.null(data$weights)) rep(1, length(rows)) else data$weights[rows]
  rows_of <- function(v) if (is.null(v)) NULL else v[rows]
  with_offset <- function(eta, offset) if (is.null(offset)) eta else eta + offset
  zero_probability <- function(par) {
    zeta <- with_offset(drop(data$Z[rows, , drop = FALSE] %*% block(layout, par, "zero")),
                        rows_of(data$offset_z))
    stats::make.link(family$link)$linkinv(zeta)
  }

  # On large data the full fit starts from the maximum of the pilot's
  # subsample, a few Newton steps from its own (on a cluster too: the
  # master holds the rows, and the fit then takes the one-process steps).
  pilot <- if (is.null(start) && is.null(data$fixed) &&
               n_all >= pilot_factor * pilot_rows)
    tryCatch(pilot_fit(data, control), error = function(e) NULL)

  start_par <- function(em_steps, converged_plain = FALSE) {
    if (!is.null(pilot) && em_steps == 1L && !converged_plain) return(pilot)
    plain <- if (is.null(start$count) || (family$zero_part && is.null(start$zero)) ||
                 (family$has_theta && is.null(start$theta)))
      engine_start(data, em_steps, plain = converged_plain)
    pick <- function(part) if (!is.null(start[[part]])) start[[part]] else plain[[part]]
    list(par = c(pick("count"), if (family$zero_part) pick("zero")),
         theta = if (family$has_theta) pick("theta"))
  }

  fit_from <- function(s) {
    if (family$dist == "genpois") return(genpois_fit(ev, s, control, optimiser, k, lt))
    if (!family$has_theta) return(c(optimiser(ev, s$par, control), theta_limit = FALSE))
    if (!is.null(start$theta))
      return(c(optimiser(ev, c(s$par, log(s$theta)), control), theta_limit = FALSE))
    if (is.null(s$theta)) s$theta <- engine_start(data, 0L)$theta
    # a law whose Poisson law is an interior theta has no limit to try first
    if (isTRUE(family$interior_theta))
      return(c(optimiser(ev, c(s$par, log(s$theta)), control), theta_limit = FALSE))
    # the common case first: a maximum at a moderate theta, reached directly
    # from the plain start
    # (it is abandoned as soon as theta passes ten times direct_theta_max, and
    # not tried for wide models, whose Newton steps are dear)
    brief <- control
    brief$maxit <- min(control$maxit, direct_iterations)
    brief$abandon <- c(index = lt, above = log(10 * direct_theta_max))
    direct <- if (k <= hessian_by_blas && !isTRUE(s$at_limit))
      tryCatch(optimiser(ev, c(s$par, log(s$theta)), brief), error = function(e) NULL)
    if (!is.null(direct) && isTRUE(direct$converged) && direct$par[lt] <= log(direct_theta_max) &&
        !is.null(tryCatch(chol(direct$hessian), error = function(e) NULL)))
      return(c(direct, theta_limit = FALSE))
    spent <- if (is.null(direct)) 0L else direct$counts
    limit <- optimiser(restricted(ev, k, lt, Inf), s$par, control)
    limit$counts <- limit$counts + spent
    score <- ev$eval(c(limit$par, log(theta_score)), "gradient")$gradient[lt]
    U <- theta_score * score
    if (!isTRUE(U > 0)) {
      # The score says only that the limit is a local maximum in theta.  With
      # zero inflation a small theta can explain the zeros by the count law
      # itself, a maximum at another pi altogether: where the data are few
      # for the parameters (few_per_parameter()) the fits from the start at
      # theta = 1 and at a small theta, and the direct fit when it reached a
      # finite theta, are kept when better than the limit.
      better <- if (family$zero == "inflation" && few_per_parameter(data, k)) {
        tries <- lapply(c(1, 0.05), function(theta)
          tryCatch(optimiser(ev, c(s$par, log(theta)), control), error = function(e) NULL))
        tries <- c(list(direct), tries)
        tries <- Filter(function(f) !is.null(f) && is.finite(f$value) &&
                          is.finite(f$par[lt]), tries)
        best <- NULL
        for (f in tries) {
          limit$counts <- limit$counts + f$counts
          if (f$value < limit$value - 1e-8 * (scale + abs(limit$value)) &&
              (is.null(best) || f$value < best$value)) best <- f
        }
        best
      }
      if (!is.null(better)) {
        better$counts <- limit$counts
        return(c(better, theta_limit = FALSE))
      }
      limit$par <- c(limit$par, Inf)
      H <- matrix(NA_real_, k, k)
      if (k > 1L) H[-lt, -lt] <- limit$hessian
      limit$hessian <- H
      limit$gradient <- c(limit$gradient, 0)
      return(c(limit, theta_limit = TRUE))
    }
    mu <- exp(with_offset(drop(data$X[rows, , drop = FALSE] %*% block(layout, limit$par, "count")),
                          rows_of(data$offset_x)))
    pi0 <- if (family$zero == "inflation") zero_probability(limit$par) else 0
    y <- stand_in(data$lower[rows], data$upper[rows])
    theta <- theta_at_limit(y, mu, pi0, w, family)
    while (theta < 1e12) {
      v <- ev$eval(c(limit$par, log(theta)), "value")$value
      if (is.finite(v) && v <= limit$value) break
      theta <- theta * 10
    }
    fit <- optimiser(ev, c(limit$par, log(theta)), control)
    fit$counts <- fit$counts + limit$counts
    fit$iterations <- fit$iterations + limit$iterations
    c(fit, theta_limit = FALSE)
  }

  suspicious <- function(fit) {
    if (!isTRUE(fit$converged)) return(TRUE)
    if (is.null(tryCatch(chol(fit$hessian[is.finite(fit$par), is.finite(fit$par), drop = FALSE]),
                         error = function(e) NULL))) return(TRUE)
    m <- mean(zero_probability(fit$par))
    !is.finite(m) || m < 1e-4 || m > 1 - 1e-4
  }

  keep_better <- function(opt, other) {
    if (is.null(other)) return(opt)
    if (isTRUE(other$value < opt$value - 1e-8 * (scale + abs(opt$value)))) {
      other$counts <- other$counts + opt$counts
      return(other)
    }
    opt$counts <- opt$counts + other$counts
    opt
  }
  opt <- fit_from(start_par(1L))
  if (family$zero == "inflation" && is.null(start$count) && is.null(start$zero)) {
    doubtful <- suspicious(opt)
    if (doubtful)
      opt <- keep_better(opt, tryCatch(fit_from(start_par(0L)), error = function(e) NULL))
    if (doubtful || few_per_parameter(data, k))
      opt <- keep_better(opt, tryCatch(fit_from(start_par(0L, converged_plain = TRUE)),
                                       error = function(e) NULL))
  }

  vc <- matrix(NA_real_, k, k)
  H <- opt$hessian
  est <- if (opt$theta_limit) layout$coef else seq_len(k)
  if (isTRUE(control$hessian) && length(est)) {
    He <- H[est, est, drop = FALSE]
    R <- if (all(is.finite(He))) tryCatch(chol(He), error = function(e) NULL)
    # A truncated count law sees only the observations with positive counts,
    # which can leave its design rank deficient (a single positive count, a
    # level of a factor with none): then the likelihood is flat along the
    # count part's null space, which a singular Hessian only hints at.
    identified <- TRUE
    if (family$zero %in% c("hurdle", "truncated") && length(count) &&
        (is.null(R) || nearly_singular(He[count, count, drop = FALSE]))) {
      seen <- positive_design_rank(data)
      identified <- seen$rank == length(count)
      if (!identified)
        warning(sprintf(paste("quenfold: the count part is not identified: its %d columns",
                              "have rank %d over the %d observations with positive counts,",
                              "so its estimates are one of many at the maximum and have",
                              "no standard errors"), length(count), seen$rank, seen$n),
                call. = FALSE)
    }
    if (!identified) {
      if (!is.null(R)) {
        vc[est, est] <- chol2inv(R)
        vc[count, ] <- NA_real_
        vc[, count] <- NA_real_
      }
    } else if (is.null(R)) {
      warning("quenfold: the Hessian is not positive definite at the estimates, ",
              "no standard errors", call. = FALSE)
    } else {
      vc[est, est] <- chol2inv(R)
    }
  }
  # non-finite estimates (other than log(theta) = Inf at the Poisson limit,
  # which is a maximum) are never a converged fit
  values <- opt$par[est]
  if (family$has_theta && !opt$theta_limit) values <- c(values, exp(opt$par[lt]))
  if (!all(is.finite(values))) {
    opt$converged <- FALSE
    opt$message <- "some estimates are not finite"
  }
  c(opt, list(vcov = vc, time = now() - t0))
}

# TRUE when the symmetric matrix H, scaled to unit diagonal, has a
# Cholesky factor with a diagonal entry below `tol` (a squared condition
# of about 1 / tol^2): singular but for rounding, whatever the units of
# the regressors.
nearly_singular <- function(H, tol = 1e-6) {
  d <- diag(H)
  if (!all(is.finite(H)) || any(d <= 0)) return(TRUE)
  s <- 1 / sqrt(d)
  R <- tryCatch(chol(H * outer(s, s)), error = function(e) NULL)
  is.null(R) || min(diag(R)) < tol
}

# The rank of the count part's design over the observations that a
# truncated count law sees (those whose interval holds a positive count,
# of positive weight): list(rank, n).  The cross-product is scaled to unit
# diagonal, so that the rank does not depend on the regressors' units; a
# column that is 0 on all of them counts for nothing.
positive_design_rank <- function(data, tol = 1e-9) {
  seen <- as.double(data$upper > 0)
  if (!is.null(data$weights)) seen[data$weights == 0] <- 0
  A <- threaded_crossprod(data$X, if (is.null(data$threads)) 1L else data$threads, seen)
  used <- diag(A) > 0
  A <- A[used, used, drop = FALSE]
  s <- 1 / sqrt(diag(A))
  list(rank = if (any(used)) qr(A * outer(s, s), tol = tol)$rank else 0L, n = sum(seen > 0))
}

