# Profile-likelihood confidence intervals.  For a parameter psi_j (a
# coefficient or log(theta)) the profile log-likelihood l_p(v) is the
# log-likelihood maximised over the other parameters with psi_j held at v,
# and the interval at level 1 - alpha is the set of v with
#     D(v) = 2 (l_max - l_p(v)) <= qchisq(1 - alpha, 1).
# Its ends are the roots of the signed root z(v) = sign(v - est) sqrt(D(v))
# at -+ sqrt(qchisq(1 - alpha, 1)); z is close to linear in v (exactly so
# for a quadratic log-likelihood), so its root is bracketed from the Wald
# interval by a few extrapolations and found by uniroot().
#
# l_p(v) comes from refits on the matrices of the fit: a coefficient held
# at v is its column times v moved into the part's offset, log(theta) held
# at v is the negative binomial with theta = exp(v) fixed.  The first refit
# of each side starts from the estimates, each further one where the last
# ended.

profile_bounds <- function(object, parm, level, model) {
  index <- profile_index(object, parm, model)
  refit <- profile_refit(object)
  zc <- sqrt(stats::qchisq(level, 1))
  t(vapply(seq_along(parm), function(i) profile_ends(object, refit, index[i], parm[i], zc),
           numeric(2)))
}

# Positions of the parameters in c(count, zero, log(theta)).
profile_index <- function(object, parm, model) {
  nc <- length(object$coefficients$count)
  nz <- length(object$coefficients$zero)
  theta <- isTRUE(object$family$has_theta)
  k <- nc + nz + theta
  pos <- switch(model, full = seq_len(k), count = c(seq_len(nc), if (theta) k),
                zero = nc + seq_len(nz))
  pos[match(parm, names(interval_parameters(object, model)))]
}

# The two ends for parameter j of c(count, zero, log(theta)).
profile_ends <- function(object, refit, j, name, zc) {
  est <- full_estimates(object)
  V <- object$vcov.full
  se <- if (nrow(V) >= j) sqrt(V[j, j]) else NA_real_
  l_max <- object$loglik
  theta_j <- isTRUE(object$family$has_theta) && j == length(est)
  from_estimates <- refit_start(object, j)
  start <- from_estimates
  # signed root of the deviance at v; each refit warms the next, and one
  # that does not converge from there is tried again from the estimates
  z <- function(v) {
    r <- refit(j, v, start)
    if (!r$converged && !identical(start, from_estimates)) r <- refit(j, v, from_estimates)
    if (!r$converged)
      stop(sprintf("confint: the fit with %s held at %g does not converge (%s)", name, v,
                   r$message), call. = FALSE)
    start <<- r$start
    D <- max(2 * (l_max - r$loglik), 0)
    sign(v - est[j]) * sqrt(D)
  }
  if (theta_j && is.infinite(est[j])) {
    # theta at its Poisson limit: the interval of log(theta) is open above,
    # and its lower end is searched from theta = 1e4 down.
    from <- log(1e4)
    return(c(profile_root(z, from, -1, -zc, 4, name, z_from = z(from)), Inf))
  }
  if (!is.finite(se) || se <= 0) se <- 0.1 * max(1, abs(est[j]))
  sides <- c(-1, 1)
  ends <- numeric(2)
  for (s in 1:2) {
    start <- from_estimates
    if (theta_j && sides[s] > 0) {
      # the deviance rises to that of the Poisson limit as theta grows; when
      # that stays below the level the interval is open above
      D_inf <- 2 * (l_max - refit(j, Inf, from_estimates)$loglik)
      if (D_inf <= zc^2) {
        ends[s] <- Inf
        next
      }
    }
    ends[s] <- profile_root(z, est[j], sides[s], sides[s] * zc, se, name)
  }
  ends
}

# The root of z(v) = target on the side `side` of `from` (where z is
# z_from), bracketed by steps of the Wald size `se`, each extrapolated from
# the last values of z; +-Inf where the profile flattens before it reaches
# the target (the likelihood does not fall that far on that side, as for a
# zero-part coefficient near separation).
profile_root <- function(z, from, side, target, se, name, z_from = 0, max_steps = 30L,
                         max_span = 1e3) {
  v0 <- from
  z0 <- z_from
  v <- from + side * abs(target) * se
  for (step in seq_len(max_steps)) {
    zv <- z(v)
    if (side * (zv - target) >= 0) {
      lo <- min(v0, v)
      hi <- max(v0, v)
      f <- function(x) z(x) - target
      return(stats::uniroot(f, c(lo, hi), f.lower = if (lo == v0) z0 - target else zv - target,
                            f.upper = if (hi == v) zv - target else z0 - target,
                            tol = 1e-6 * se)$root)
    }
    # extrapolate linearly in z: at least one Wald step, at most 4 se times
    # the number of the step
    slope <- (zv - z0) / (v - v0)
    gap <- if (is.finite(slope) && side * slope > 0) (target - zv) / slope else side * 4 * se
    v0 <- v
    z0 <- zv
    v <- v + side * min(max(abs(gap) * 1.2, se), 4 * se * step)
    if (abs(v - from) > max_span * se) break
  }
  warning(sprintf(paste0("confint: the profile likelihood of %s does not fall to the level ",
                         "on its %s side: the interval is open there"), name,
                  if (side < 0) "lower" else "upper"), call. = FALSE)
  side * Inf
}

# c(count, zero, log(theta)) at the estimates.
full_estimates <- function(object) {
  c(object$coefficients$count, object$coefficients$zero,
    if (isTRUE(object$family$has_theta)) log(object$theta))
}

# A function refit(j, v, start) giving the maximised log-likelihood with
# parameter j of c(count, zero, log(theta)) held at v, and the estimates
# as a start for the next refit.
profile_refit <- function(object, control = quenfold.control(hessian = FALSE, threads = 1L)) {
  family <- object$family
  d <- fit_design(object, response = FALSE)   # the columns that were fitted
  X <- d$X
  Z <- d$Z
  n <- NROW(X)
  or_zeros <- function(o) if (is.null(o)) rep(0, n) else o
  offx <- or_zeros(object$offset$count)
  offz <- or_zeros(object$offset$zero)
  y <- interval_ends(fit_response(object))
  y <- if (object$interval) y else y[, "lower"]
  w <- object$weights
  p <- NCOL(X)
  nz <- if (family$zero_part) NCOL(Z) else 0L
  dist <- object$dist
  fixed_theta <- if (dist == "negbin" && !isTRUE(family$has_theta)) family$theta
  function(j, v, start) {
    Xj <- X
    Zj <- Z
    ox <- offx
    oz <- offz
    theta <- fixed_theta
    d <- dist
    if (j <= p) {
      ox <- ox + v * X[, j]
      Xj <- X[, -j, drop = FALSE]
    } else if (j <= p + nz) {
      oz <- oz + v * Z[, j - p]
      Zj <- Z[, -(j - p), drop = FALSE]
    } else if (is.finite(v)) {
      theta <- exp(v)
    } else {
      d <- "poisson"
    }
    ctl <- control
    if (!is.null(start)) {
      if (d == "poisson" || !is.null(theta)) start$theta <- NULL
      ctl$start <- start
    }
    # a refit that does not converge is reported by `converged`, not warned of
    fit <- withCallingHandlers(
      quenfold.fit(Xj, y, Zj, weights = w, offset = ox,
                   offset.zero = if (family$zero_part) oz, dist = d, zero = family$zero,
                   link = if (family$zero_part) family$link else "logit", theta = theta,
                   control = ctl),
      warning = function(w) if (grepl("did not converge", conditionMessage(w)))
        invokeRestart("muffleWarning"))
    next_start <- list(count = unname(fit$coefficients$count),
                       zero = if (family$zero_part) unname(fit$coefficients$zero))
    if (isTRUE(fit$family$has_theta) && is.finite(fit$theta)) next_start$theta <- fit$theta
    list(loglik = fit$loglik, start = next_start, converged = isTRUE(fit$converged),
         message = fit$message)
  }
}

# The start of the refits with parameter j of c(count, zero, log(theta))
# held: the other estimates (theta left to the fit at its Poisson limit).
refit_start <- function(object, j) {
  est <- full_estimates(object)
  p <- length(object$coefficients$count)
  nz <- length(object$coefficients$zero)
  keep <- seq_along(est) != j
  pick <- function(i) unname(est[i[keep[i]]])
  start <- list(count = pick(seq_len(p)), zero = if (object$family$zero_part) pick(p + seq_len(nz)))
  if (isTRUE(object$family$has_theta) && j != length(est) && is.finite(object$theta))
    start$theta <- object$theta
  start
}
