# Profile-likelihood confidence intervals.  For a parameter psi_j (a
# coefficient, log(theta), or the log SD of a random intercept) the profile
# log-likelihood l_p(v) is the log-likelihood maximised over the other
# parameters with psi_j held at v, and the interval at level 1 - alpha is the set of v with
#     D(v) = 2 (l_max - l_p(v)) <= qchisq(1 - alpha, 1).
# Its ends are the roots of the signed root z(v) = sign(v - est) sqrt(D(v))
# at -+ sqrt(qchisq(1 - alpha, 1)); z is close to linear in v (exactly so
# for a quadratic log-likelihood), so its root is bracketed from the Wald
# interval by a few extrapolations and found by uniroot().
#
# l_p(v) comes from refits on the matrices of the fit: a coefficient held
# at v is its column times v moved into the part's offset, log(theta) held
# at v is the negative binomial with theta = exp(v) fixed (fits with random
# intercepts hold the parameter in their own optimiser, at the end of this
# file).  With a dispersion formula log(theta_i) = w_i' delta + offset_i is
# a third linear predictor, and a coefficient delta_j held at v is W's
# column j times v moved into the dispersion's offset.  Each refit starts from the refit nearest to it on the way from the
# estimate (signed_root()).

profile_bounds <- function(object, parm, level, model) {
  index <- profile_index(object, parm, model)
  W <- object$dispersion$W
  if (!is.null(W) && ncol(W) == 1L && any(index %in% object$layout$index$theta)) {
    # held, the lone coefficient leaves a theta of each observation that
    # the refits cannot hold unless it is one for all
    lt <- W[, 1L] + if (is.null(object$dispersion$offset)) 0 else object$dispersion$offset
    if (any(lt != lt[1L]))
      stop(sprintf(paste("confint: the profile of %s, the only dispersion coefficient, is not",
                         "available where its column or the dispersion offset varies between",
                         "observations: use method = \"wald\""),
                   parm[index %in% object$layout$index$theta][1L]), call. = FALSE)
  }
  refit <- profile_refit(object)
  zc <- sqrt(stats::qchisq(level, 1))
  t(vapply(seq_along(parm), function(i) profile_ends(object, refit, index[i], parm[i], zc),
           numeric(2)))
}

# Positions of the parameters in c(count, zero, log(theta)).
profile_index <- function(object, parm, model) {
  index <- object$layout$index
  pos <- switch(model, full = object$layout$engine, count = c(index$count, index$theta),
                zero = index$zero)
  pos[match(parm, names(interval_parameters(object, model)))]
}

# The two ends for parameter j of c(count, zero, log(theta)).
profile_ends <- function(object, refit, j, name, zc) {
  est <- full_estimates(object)
  V <- object$vcov.full
  se <- if (nrow(V) >= j) sqrt(V[j, j]) else NA_real_
  # (neither a dispersion formula's coefficients nor the theta of a law whose
  # Poisson law is theta = 1 has such a limit)
  theta_j <- isTRUE(object$family$has_theta) && j %in% object$layout$index$theta &&
    is.null(object$coefficients$dispersion) && !isTRUE(object$family$interior_theta)
  # theta's Poisson limit: the interval of log(theta) may be open above, and
  # where theta is estimated there its lower end is searched from 1e4 down
  boundary <- if (theta_j) list(side = 1, from = log(1e4), step = 4, deviance = function()
    2 * (object$loglik - refit(j, Inf, refit_start(object, j))$loglik))
  root <- signed_root(function(v, start) refit(j, v, start), refit_start(object, j), est[[j]],
                      object$loglik)
  profile_interval(root, est[[j]], se, name, zc, boundary)
}

# The signed root z(v) of the deviance of the fits with one parameter held
# at v, from refit(v, start) (a list of loglik, converged, message and the
# estimates as a start for further refits).  Each refit starts where the
# refit nearest to v on the way from the estimate ended (from the estimates
# when there is none): the profile is followed outwards from the maximum,
# so that a refit far out, where the likelihood may have other maxima,
# never starts one nearer in.  A refit that does not converge from there is
# tried again from the estimates.  z is NA where the held fit fails or does
# not converge; failure() says where and why it last did.
signed_root <- function(refit, from_estimates, est, l_max) {
  seen_v <- numeric(0)
  seen_start <- list()
  failure <- NULL
  # (from an estimate on a boundary at +-Inf, the order of the points)
  distance <- function(v) if (is.finite(est)) abs(v - est) else -sign(est) * v
  attempt <- function(v, s) tryCatch(refit(v, s), error = function(e)
    list(converged = FALSE, loglik = NA_real_, message = conditionMessage(e)))
  z <- function(v) {
    inner <- which(sign(seen_v - est) == sign(v - est) & distance(seen_v) < distance(v))
    start <- if (length(inner)) seen_start[[inner[which.max(distance(seen_v[inner]))]]]
             else from_estimates
    r <- attempt(v, start)
    if (!isTRUE(r$converged) && !identical(start, from_estimates)) r <- attempt(v, from_estimates)
    if (!isTRUE(r$converged) || !is.finite(r$loglik)) {
      failure <<- sprintf("held at %g, the fit %s", v,
                          if (isTRUE(r$converged)) "has no finite likelihood"
                          else paste0("does not converge (", r$message, ")"))
      return(NA_real_)
    }
    seen_v <<- c(seen_v, v)
    seen_start[[length(seen_start) + 1L]] <<- r$start
    D <- max(2 * (l_max - r$loglik), 0)
    sign(v - est) * sqrt(D)
  }
  reset <- function() {
    seen_v <<- numeric(0)
    seen_start <<- list()
  }
  list(z = z, reset = reset, failure = function() failure)
}

# The interval of one parameter from its signed root (signed_root()), its
# estimate and Wald standard error.  `boundary`, where the parameter space
# has one at +-Inf (theta's Poisson limit, an SD's zero on the log scale):
# its side, deviance() the deviance of the fit there, and for an estimate on
# it the point `from` and the step from which the other end is searched.
# The interval is open on the boundary's side when the deviance there stays
# below the level.
profile_interval <- function(root, est, se, name, zc, boundary = NULL) {
  z <- root$z
  if (!is.null(boundary) && is.infinite(est)) {
    side <- -boundary$side
    z_from <- z(boundary$from)
    if (is.na(z_from))
      stop(sprintf("confint: the profile of %s cannot be formed: %s", name, root$failure()),
           call. = FALSE)
    end <- profile_root(z, boundary$from, side, side * zc, boundary$step, name, z_from = z_from,
                        failure = root$failure)
    return(if (side < 0) c(end, Inf) else c(-Inf, end))
  }
  if (!is.finite(se) || se <= 0) se <- 0.1 * max(1, abs(est))
  sides <- c(-1, 1)
  ends <- numeric(2)
  for (s in 1:2) {
    root$reset()
    if (!is.null(boundary) && sides[s] == boundary$side && boundary$deviance() <= zc^2) {
      ends[s] <- sides[s] * Inf
      next
    }
    ends[s] <- profile_root(z, est, sides[s], sides[s] * zc, se, name, failure = root$failure)
  }
  ends
}

# The root of z(v) = target on the side `side` of `from` (where z is
# z_from), bracketed by steps of the Wald size `se`, each extrapolated from
# the last values of z; +-Inf, with a warning, where the profile flattens
# before it reaches the target (the likelihood does not fall that far on
# that side, as for a coefficient under separation).  Where a held fit
# fails (z is NA: a Wald size of 1e5 under separation overshoots to where
# the likelihood is not finite) the step is halved back towards the last
# point that worked, so that the search stays where the fits converge.
profile_root <- function(z, from, side, target, se, name, z_from = 0, max_steps = 30L,
                         max_span = 1e3, max_halvings = 60L, failure = function() NULL) {
  v0 <- from
  z0 <- z_from
  bad <- NA_real_          # the nearest point of this side where a held fit failed
  halvings <- 0L
  steps <- 0L
  v <- from + side * abs(target) * se
  while (steps < max_steps) {
    if (!is.na(bad) && side * (v - bad) >= 0) v <- (v0 + bad) / 2
    zv <- z(v)
    if (is.na(zv)) {
      bad <- v
      halvings <- halvings + 1L
      if (halvings > max_halvings || abs(bad - v0) <= 1e-10 * max(1, abs(v0))) break
      v <- (v0 + bad) / 2
      next
    }
    steps <- steps + 1L
    if (side * (zv - target) >= 0) {
      lo <- min(v0, v)
      hi <- max(v0, v)
      # a failed fit inside the bracket counts as beyond the target
      f <- function(x) {
        zx <- z(x)
        if (is.na(zx)) side * 1e8 else zx - target
      }
      # the root to 1e-6 of the Wald size, which is about 1e-6 in z where
      # the profile is close to quadratic; where the Wald size overstates
      # the profile's spread (under separation) z is still off by more than
      # 1e-5 at that root, and the search is repeated with a tolerance as
      # much smaller
      f_lo <- if (lo == v0) z0 - target else zv - target
      f_hi <- if (hi == v) zv - target else z0 - target
      tol <- 1e-6 * se
      for (attempt in 1:3) {
        r <- stats::uniroot(f, c(lo, hi), f.lower = f_lo, f.upper = f_hi, tol = tol)
        if (abs(r$f.root) <= 1e-5) break
        tol <- tol * 1e-6 / abs(r$f.root)
      }
      return(r$root)
    }
    # extrapolate linearly in z: at least one Wald step, at most 4 se times
    # the number of the step
    slope <- (zv - z0) / (v - v0)
    gap <- if (is.finite(slope) && side * slope > 0) (target - zv) / slope else side * 4 * se
    v0 <- v
    z0 <- zv
    v <- v + side * min(max(abs(gap) * 1.2, se), 4 * se * steps)
    if (abs(v - from) > max_span * se) break
  }
  where <- if (side < 0) "lower" else "upper"
  if (!is.na(bad) && v0 == from)
    stop(sprintf("confint: the profile of %s cannot be followed on its %s side: %s", name, where,
                 failure()), call. = FALSE)
  warning(sprintf(paste0("confint: the profile likelihood of %s does not fall to the level ",
                         "on its %s side%s: the interval is open there"), name, where,
                  if (is.na(bad)) "" else sprintf(" as far as its held fits converge (to %g)", v0)),
          call. = FALSE)
  side * Inf
}

# c(count, zero, log(theta)) at the estimates (the dispersion formula's
# coefficients in place of log(theta)).
full_estimates <- function(object) {
  c(object$coefficients$count, object$coefficients$zero,
    if (!is.null(object$coefficients$dispersion)) object$coefficients$dispersion
    else if (isTRUE(object$family$has_theta)) log(object$theta))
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
  index <- object$layout$index
  dist <- object$dist
  fixed_theta <- if (dist %in% c("negbin", "negbin1", "genpois", "compois") &&
                      !isTRUE(family$has_theta)) family$theta
  W <- object$dispersion$W
  offw <- object$dispersion$offset
  function(j, v, start) {
    Xj <- X
    Zj <- Z
    Wj <- W
    ow <- offw
    ox <- offx
    oz <- offz
    theta <- fixed_theta
    d <- dist
    if (!is.null(W) && j %in% index$theta) {
      jw <- match(j, index$theta)
      ow <- (if (is.null(ow)) 0 else ow) + v * W[, jw]
      Wj <- W[, -jw, drop = FALSE]
      if (ncol(Wj) == 0L) {
        # no coefficient left: theta is held, one for every observation
        # (profile_bounds() has seen to that)
        theta <- exp(ow[1L])
        Wj <- ow <- NULL
      }
    } else if (j %in% index$count) {
      jx <- match(j, index$count)
      ox <- ox + v * X[, jx]
      Xj <- X[, -jx, drop = FALSE]
    } else if (j %in% index$zero) {
      jz <- match(j, index$zero)
      oz <- oz + v * Z[, jz]
      Zj <- Z[, -jz, drop = FALSE]
    } else if (is.finite(v)) {
      theta <- exp(v)
    } else {
      d <- "poisson"
    }
    ctl <- control
    if (!is.null(start)) {
      if (d == "poisson" || !is.null(theta) || !is.null(Wj)) start$theta <- NULL
      ctl$start <- start
    }
    # a refit that does not converge is reported by `converged`, not warned of
    fit <- withCallingHandlers(
      quenfold.fit(Xj, y, Zj, weights = w, offset = ox,
                   offset.zero = if (family$zero_part) oz, dist = d, zero = family$zero,
                   link = if (family$zero_part) family$link else "logit", theta = theta,
                   control = ctl, dispersion = Wj, offset.dispersion = ow),
      warning = function(w) if (grepl("did not converge", conditionMessage(w)))
        invokeRestart("muffleWarning"))
    next_start <- list(count = unname(fit$coefficients$count),
                       zero = if (family$zero_part) unname(fit$coefficients$zero))
    if (isTRUE(fit$family$has_theta) && is.null(Wj) && is.finite(fit$theta))
      next_start$theta <- fit$theta
    list(loglik = fit$loglik, start = next_start, converged = isTRUE(fit$converged),
         message = fit$message)
  }
}

# The start of the refits with parameter j of c(count, zero, log(theta))
# held: the other estimates (theta left to the fit at its Poisson limit).
refit_start <- function(object, j) {
  est <- full_estimates(object)
  index <- object$layout$index
  keep <- seq_along(est) != j
  pick <- function(i) unname(est[i[keep[i]]])
  start <- list(count = pick(index$count), zero = if (object$family$zero_part) pick(index$zero))
  if (isTRUE(object$family$has_theta) && is.null(object$coefficients$dispersion) &&
      !j %in% index$theta && is.finite(object$theta))
    start$theta <- object$theta
  start
}


## -- Fits with random intercepts ---------------------------------------------------------

# Intervals for the fixed effects, and on request (parm) for log(theta) and
# the log SDs of the random intercepts: Wald intervals from the covariance
# of the marginal likelihood's estimates, or profile-likelihood intervals.
# By default the rows are those of coef(), so that cbind(coef(fit),
# confint(fit)) pairs each estimate with its interval.
confint.quenfold_mixed <- function(object, parm, level = 0.95, method = c("wald", "profile"),
                                   ...) {
  no_dots(...)
  check_level(level)
  method <- match.arg(method)
  if (!is.null(object$reterms)) {
    if (method == "profile")
      stop(paste0("confint: profile intervals are for fits with one random intercept per part; ",
                  "use method = \"wald\""), call. = FALSE)
    # the SDs and correlations of the random terms
    if (!missing(parm) && identical(parm, "ran_pars")) return(re_ranpar_confint(object, level))
  }
  est <- mixed_parameters(object)
  if (missing(parm)) {
    parm <- names(coef(object))
  } else if (is.numeric(parm)) {
    if (anyNA(parm) || any(parm < 1 | parm > length(est) | parm != round(parm)))
      stop(sprintf("parm must name parameters or give positions from 1 to %d", length(est)),
           call. = FALSE)
    parm <- names(est)[parm]
  } else if (!is.character(parm) || anyNA(parm)) {
    stop("parm must name parameters or give their positions", call. = FALSE)
  }
  unknown <- setdiff(parm, names(est))
  if (length(unknown) > 0)
    stop(sprintf("no parameter named %s (the parameters are %s)",
                 paste(sQuote(unknown), collapse = ", "),
                 paste(sQuote(names(est)), collapse = ", ")), call. = FALSE)
  a <- (1 - level) / 2
  ci <- if (method == "profile") {
    mixed_profile_bounds(object, parm, level)
  } else {
    V <- object$vcov.full
    ci <- est[parm] + sqrt(diag(V))[parm] %o% qnorm(c(a, 1 - a))
    ci <- matrix(ci, length(parm), 2L)
    ci[!is.finite(est[parm]), ] <- NA   # no Wald interval for an SD at zero
    ci
  }
  ci <- matrix(ci, length(parm), 2L)
  dimnames(ci) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE,
                                          scientific = FALSE, digits = 3), "%"))
  ci
}

# Every parameter of the marginal likelihood at the estimates, with the
# names of vcov.full: the fixed effects, log(theta) where estimated, and
# the log SD of each random intercept (-Inf for an SD at zero).
mixed_parameters <- function(object) {
  est <- c(coef(object),
           if (!is.null(object$coefficients$dispersion)) object$coefficients$dispersion
           else if (isTRUE(object$family$has_theta)) log(object$theta),
           if (is.null(object$reterms)) log(object$sd) else object$covpar)
  names(est) <- rownames(object$vcov.full)
  est
}

# Profile intervals of the parameters `parm` of a fit with random
# intercepts.  The profile log-likelihood at v is the marginal likelihood
# maximised by the fit's own optimiser with the parameter held at v, from
# the last held fit's estimates.  theta's Poisson limit is theta =
# mixed_theta_max, as in the fit; an SD's boundary, 0, is the model without
# that random intercept, so that the interval of a log SD is open below
# where that model is within the level, and an SD estimated at zero has an
# interval from -Inf.
mixed_profile_bounds <- function(object, parm, level) {
  md <- object$mixed_data
  if (is.null(md))
    stop("confint: the fit keeps no data for its profile likelihood", call. = FALSE)
  nAGQ <- object$nAGQ
  control <- object$control
  control$trace <- FALSE
  est_all <- mixed_parameters(object)
  se_all <- sqrt(pmax(diag(object$vcov.full), 0))
  fixed_names <- names(est_all)[object$layout$engine]
  sd_of_dim <- c(eta = "count", zeta = "zero")
  sd_par <- function(dims) prefixed("log(sd_", if (length(dims)) paste0(sd_of_dim[dims], ")"))
  live <- md$dims[!object$at_zero[sd_of_dim[md$dims]]]
  lt_max <- log(mixed_theta_max)
  zc <- sqrt(stats::qchisq(level, 1))
  l_max <- object$loglik
  theta_name <- if (isTRUE(object$family$has_theta) && is.null(md$dispersion)) "log(theta)"

  # The fit with the random intercepts `dims` and the parameters `par`
  # (named as est_all) as the start, `held` held at its value.
  held_fit <- function(dims, par, held) {
    md_w <- md
    md_w$dims <- dims
    keep <- c(fixed_names, sd_par(dims))
    p <- par[keep]
    if (identical(held, theta_name) && p[[held]] == Inf) p[[held]] <- lt_max
    opt <- optimise_mixed(md_w, unname(p), control, nAGQ, hold = match(held, keep, 0L))
    par[keep] <- opt$par
    list(loglik = opt$loglik, start = par, converged = opt$converged, message = opt$message)
  }

  one <- function(name) {
    is_sd <- startsWith(name, "log(sd_")
    dim <- if (is_sd) names(sd_of_dim)[paste0("log(sd_", sd_of_dim, ")") == name]
    dims <- if (is_sd) md$dims[md$dims %in% c(live, dim)] else live
    start <- est_all
    start[is.infinite(start) & names(start) != name] <- 0   # dims left out never read
    refit <- function(v, s) {
      s[[name]] <- v
      held_fit(dims, s, name)
    }
    est <- est_all[[name]]
    boundary <- NULL
    if (is_sd) {
      boundary <- list(side = -1, from = log(1e-3), step = 1, deviance = function()
        2 * (l_max - held_fit(setdiff(dims, dim), start, character(0))$loglik))
    } else if (identical(name, theta_name) && !isTRUE(object$family$interior_theta)) {
      if (est >= lt_max - 1e-8) est <- Inf
      boundary <- list(side = 1, from = log(1e4), step = 4, deviance = function()
        2 * (l_max - refit(Inf, start)$loglik))
    }
    root <- signed_root(refit, start, est, l_max)
    profile_interval(root, est, se_all[[name]], name, zc, boundary)
  }
  t(vapply(parm, one, numeric(2)))
}
