# The bridge between the fitting code and the compiled engine, and the
# numerical work of a fit: the evaluator, starting values, the optimiser and
# the Hessian behind the standard errors.  Nothing here knows about formulas.
#
# `data` describes one fit as the engine sees it:
#   list(model, interval, a, b, X, Z, weights, fixed)
# model "poisson", "zip", "negbin" or "zinb"; a, b the counts and exposures
# (interval FALSE) or the lower and upper ends (interval TRUE); X, Z double
# matrices (Z NULL without zero inflation); weights NULL or one non-negative
# weight per observation; fixed NULL or list(index, value) of entries of the
# engine's parameter vector held at fixed values (the coefficients of offset
# columns, held at 1).  The engine's parameter vector is the count
# coefficients, the zero coefficients, then log(theta).  An optional
# `constant`, list(a, b, X, Z, weights) with one number per column, names
# the columns that hold that number throughout (NA for the others), for a
# cluster evaluator, which otherwise finds them itself.

engine_npar <- function(data)
  ncol(data$X) + (if (is.null(data$Z)) 0L else ncol(data$Z)) +
    (data$model %in% c("negbin", "zinb"))

# An evaluator over the engine in this R process.  ev$eval(par, what) takes
# the free parameters and returns list(value, gradient, crossprod, rows) for
# the free parameters; ev$eval_many(pars, whats) does the same at several
# points at once (a list of results, one per point: a cluster evaluator
# makes that one exchange with its workers); ev$close() lets go of the data.
local_evaluator <- function(data) {
  k <- engine_npar(data)
  fixed <- data$fixed
  free <- if (is.null(fixed)) seq_len(k) else setdiff(seq_len(k), fixed$index)
  full <- numeric(k)
  if (!is.null(fixed)) full[fixed$index] <- fixed$value
  model <- data$model
  interval <- isTRUE(data$interval)
  a <- data$a; b <- data$b; X <- data$X; Z <- data$Z; weights <- data$weights
  all_free <- length(free) == k

  eval <- function(par, what = c("value", "gradient")) {
    if (length(par) != length(free))
      stop(sprintf("the evaluator takes %d free parameters, not %d", length(free), length(par)),
           call. = FALSE)
    p <- full
    p[free] <- par
    r <- .Call(qf_engine, model, interval, p, a, b, X, Z, weights, what)
    if (!all_free) {
      if (!is.null(r$gradient)) r$gradient <- r$gradient[free]
      if (!is.null(r$crossprod)) r$crossprod <- r$crossprod[free, free, drop = FALSE]
      if (!is.null(r$rows)) r$rows <- r$rows[, free, drop = FALSE]
    }
    r
  }
  eval_many <- function(pars, whats)
    lapply(seq_along(pars), function(m) eval(pars[[m]], whats[[m]]))
  close <- function() {
    a <<- b <<- X <<- Z <<- weights <<- NULL
    invisible(NULL)
  }
  list(eval = eval, eval_many = eval_many, close = close)
}


## -- Starting values ---------------------------------------------------------

# Weighted least squares by the normal equations, for the iteratively
# reweighted fits below: solve (X' W X) beta = X' W z.
wls <- function(X, W, z) {
  A <- crossprod(X * sqrt(W))
  r <- crossprod(X, W * z)
  R <- tryCatch(chol(A), error = function(e) NULL)
  if (is.null(R)) return(drop(qr.solve(A + diag(1e-8 * max(diag(A), 1), nrow(A)), r)))
  drop(backsolve(R, forwardsolve(t(R), r)))
}

# A Poisson log-linear fit by iteratively reweighted least squares, to the
# precision that starting values need.  y may be any non-negative number
# (interval midpoints); w are case weights.
irls_poisson <- function(X, y, w, offset, beta = NULL, maxit = 6L, tol = 1e-3) {
  if (ncol(X) == 0L) return(numeric(0))
  eta <- if (is.null(beta)) log(y + 0.5) else drop(X %*% beta) + offset
  for (it in seq_len(maxit)) {
    mu <- exp(eta)
    old <- beta
    beta <- wls(X, w * mu, eta - offset + (y - mu) / mu)
    eta <- pmin(drop(X %*% beta) + offset, 700)
    if (!is.null(old) && max(abs(beta - old)) <= tol) break
  }
  beta
}

# A logistic fit of a proportion tau in [0, 1] by the same iterations, with
# the linear predictor kept within +-10 so that separated data cannot drive
# the start to infinity.
irls_logit <- function(Z, tau, w, offset, maxit = 3L) {
  if (ncol(Z) == 0L) return(numeric(0))
  eta <- qlogis((tau + 0.5) / 2)
  for (it in seq_len(maxit)) {
    pr <- 1 / (1 + exp(-eta))
    v <- pr * (1 - pr)
    gamma <- wls(Z, w * v, eta - offset + (tau - pr) / v)
    eta <- pmax(pmin(drop(Z %*% gamma) + offset, 10), -10)
  }
  gamma
}

# Moment estimate of the negative binomial dispersion from
# Var(Y) = mu + mu^2 / theta, kept within [0.05, 100].
theta_moments <- function(y, mu, w) {
  excess <- sum(w * ((y - mu)^2 - mu))
  theta <- if (is.finite(excess) && excess > 0) sum(w * mu^2) / excess else 100
  min(max(theta, 0.05), 100)
}

# Starting values from plain fits by hand: a Poisson fit of the count part
# (to a count standing in for each interval), a moment estimate of theta and,
# for the zero-inflated models, a logistic fit of the zero part followed by
# EM steps between the two parts.  `response` is that of quenfold() (counts,
# or interval ends); X and Z exclude the offset columns, and an offset of
# NULL is no offset.
#
# On large data the plain fits use an evenly spaced subsample of the
# observations of positive weight, of at most `sample_size` rows: the
# starting values are then within a few standard errors of the estimates,
# which the first optimiser step makes up, at a fraction of the cost.  The
# subsample takes every k-th row, so a fit does not depend on the random
# number generator; it is taken before anything else is computed per row.
plain_start <- function(family, X, Z, response, w, offset_x, offset_z, every = all(w > 0),
                        em_steps = 1L, sample_size = 20000L) {
  n <- length(w)
  rows <- if (every) seq_len(n) else which(w > 0)
  if (length(rows) > sample_size) {
    rows <- rows[seq(1L, length(rows), by = ceiling(length(rows) / sample_size))]
  }
  if (length(rows) < n) {
    X <- X[rows, , drop = FALSE]
    if (!is.null(Z)) Z <- Z[rows, , drop = FALSE]
    response <- subset_response(response, rows)
    w <- w[rows]
    if (!is.null(offset_x)) offset_x <- offset_x[rows]
    if (!is.null(offset_z)) offset_z <- offset_z[rows]
  }
  if (is.null(offset_x)) offset_x <- rep(0, length(w))
  if (is.null(offset_z)) offset_z <- rep(0, length(w))
  ystar <- if (response$interval) stand_in_counts(response) else response$y
  zero <- if (response$interval) response$upper == 0 else response$y == 0
  beta <- irls_poisson(X, ystar, w, offset_x)
  mu <- exp(drop(X %*% beta) + offset_x)
  theta <- if (family$has_theta) theta_moments(ystar, mu, w) else NULL
  gamma <- NULL
  if (family$zero.inflated) {
    gamma <- irls_logit(Z, as.numeric(zero), w, offset_z, maxit = 2L)
    for (step in seq_len(em_steps)) {
      # Posterior probability that a zero comes from the always-zero state.
      pi0 <- 1 / (1 + exp(-(drop(Z %*% gamma) + offset_z)))
      f0 <- if (family$has_theta) (theta / (theta + mu))^theta else exp(-mu)
      tau <- zero * (pi0 / (pi0 + (1 - pi0) * f0))
      beta <- irls_poisson(X, ystar, w * (1 - tau), offset_x, beta, maxit = 1L)
      mu <- exp(drop(X %*% beta) + offset_x)
      gamma <- irls_logit(Z, tau, w, offset_z, maxit = 2L)
      if (family$has_theta) theta <- theta_moments(ystar, mu, w * (1 - tau))
    }
  }
  list(count = beta, zero = gamma, theta = theta)
}


## -- The optimiser -------------------------------------------------------------

# Solution of H s = g for a symmetric positive definite H, or NULL when H is
# not numerically positive definite.
solve_pd <- function(H, g) {
  R <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  s <- backsolve(R, forwardsolve(t(R), g))
  if (all(is.finite(s))) s else NULL
}

# The same with a ridge added until the Cholesky factorisation succeeds, for
# cross-products that are singular (scores that are collinear at a point).
solve_ridge <- function(H, g) {
  s <- solve_pd(H, g)
  lambda <- 1e-10 * max(abs(diag(H)), 1e-300)
  while (is.null(s) && lambda < 1e300) {
    s <- solve_pd(H + diag(lambda, nrow(H)), g)
    lambda <- lambda * 100
  }
  s
}

# Hessian of the negative log-likelihood by differences of the analytic
# gradient; passes(xs, whats) makes the engine passes at the points xs (all
# at once: they do not depend on each other), f0 and g0 are the value and
# gradient at par, and parameter j moves by h[j].  Columns by forward
# differences, symmetrised.
#
# `noisy` names the log(theta) entry of the negative binomial models: its
# gradient goes through the library's digamma, itself a difference quotient
# of lgamma whose rounding (1e-8 and more once theta or the counts reach the
# hundreds) is far above that of the other entries.  Its row is therefore
# taken from the other entries' central differences in log(theta), and its
# diagonal from the second difference of the value, which the rounding of
# digamma does not touch.
fd_hessian <- function(passes, par, f0, g0, h, noisy = NULL) {
  k <- length(par)
  plain <- setdiff(seq_len(k), noisy)
  points <- lapply(plain, function(j) {
    x <- par
    x[j] <- x[j] + h[j]
    x
  })
  whats <- rep(list("gradient"), length(plain))
  if (length(noisy) == 1L) {
    up <- down <- par
    up[noisy] <- par[noisy] + h[noisy]
    down[noisy] <- par[noisy] - h[noisy]
    points <- c(points, list(up, down))
    whats <- c(whats, rep(list(c("value", "gradient")), 2L))
  }
  r <- passes(points, whats)
  H <- matrix(0, k, k)
  for (m in seq_along(plain)) {
    j <- plain[m]
    H[, j] <- (r[[m]]$gradient - g0) / (points[[m]][j] - par[j])
  }
  H <- (H + t(H)) / 2
  if (length(noisy) == 1L) {
    r_up <- r[[length(plain) + 1L]]
    r_down <- r[[length(plain) + 2L]]
    h_up <- up[noisy] - par[noisy]
    h_down <- par[noisy] - down[noisy]
    H[, noisy] <- H[noisy, ] <- (r_up$gradient - r_down$gradient) / (h_up + h_down)
    H[noisy, noisy] <- 2 * ((r_up$value - f0) / h_up + (r_down$value - f0) / h_down) /
      (h_up + h_down)
  }
  H
}

# Difference steps: a thousandth of the standard error that the curvature M
# implies, so that the difference is large against the rounding in the
# gradient (a relative 1e-13 sqrt(n) or so) and small against the scale on
# which the curvature changes, and never more than a thousandth of the
# parameter's size; a tenth of the standard error (and of the size) for the
# `noisy` entry, whose differences are central and of the value.
fd_steps <- function(M, par, noisy = NULL) {
  s <- tryCatch(sqrt(diag(chol2inv(chol(M)))), error = function(e) rep(NA_real_, length(par)))
  size <- pmax(abs(par), 1)
  scale <- rep(1e-3, length(par))
  cap <- 1e-3 * size
  scale[noisy] <- 0.1
  cap[noisy] <- 0.1 * size[noisy]
  h <- scale * s
  ifelse(is.finite(h) & h > 0, pmin(h, cap), 1e-4 * size)
}

# The engine passes of a fit, counted by what they compute: pass(x, what)
# and passes(xs, whats) return the evaluator's results with the point added
# as `par`.
counted_passes <- function(ev) {
  counts <- c("function" = 0L, gradient = 0L)
  tally <- function(what) {
    counts[["function"]] <<- counts[["function"]] + ("value" %in% what)
    counts[["gradient"]] <<- counts[["gradient"]] + ("gradient" %in% what)
  }
  list(pass = function(x, what) {
         r <- ev$eval(x, what)
         tally(what)
         r$par <- x
         r
       },
       passes = function(xs, whats) {
         r <- ev$eval_many(xs, whats)
         for (m in seq_along(xs)) {
           tally(whats[[m]])
           r[[m]]$par <- xs[[m]]
         }
         r
       },
       counts = function() counts)
}

# Maximum likelihood by Newton-type steps on the engine's fused passes.
#
# Far from the maximum the steps use the cross-product of the score rows
# (BHHH): it is positive semi-definite everywhere and costs nothing beyond the
# pass that gives the value and gradient.  Where the model describes the
# data well the cross-product is close to the Hessian and these steps
# converge fast; they go on while each one shrinks the predicted decrease
# g' C^-1 g / 2 at least fourfold.  Once they slow down near the maximum,
# predict a decrease below the tolerance, or find no decrease, the Hessian is
# formed by differencing the analytic gradient and the iterations go on as
# Newton steps on it.  The Hessian is formed again only when a step falls
# short of what it predicted, or when the rate of the steps says that forming
# it is cheaper than the steps still to go.  Every step is halved until the
# value is finite and decreases.
#
# The fit has converged when the Newton step predicts a decrease,
# g' H^-1 g / 2, of at most reltol (|value| + reltol); that last step is
# still taken, unless it predicts at most `negligible` as well: the
# predicted decrease is half the squared length of the step in units of the
# standard errors, so such a step would move no estimate by more than
# sqrt(2 negligible) of its standard error, 1e-4 by default, and the pass
# it costs is saved.  A Newton step on a Hessian formed at the point itself
# that predicts less than `floor` has met the precision of the gradient (in flat
# directions, such as log(theta) of nearly Poisson data, the rounding of the
# library's digamma alone gives gradients of that size): that step is taken
# if it does not increase the value, and the fit has converged as far as the
# arithmetic allows.
#
# Parameters may have upper bounds (`upper`): a step that would cross one
# stops at it, and the parameter is held there, the steps going on in the
# others, until the gradient pulls it back.  A fit that ends with a parameter
# held at its bound has not converged (its maximum lies beyond); `held`
# says which.
#
# Returns the free parameters, value, gradient, the Hessian (of the
# negative log-likelihood) with the point at which it was formed, counts of
# values and gradients computed, iterations, convergence and a message.
newton_fit <- function(ev, par, control, upper = rep(Inf, length(par)), noisy = NULL,
                       floor = 1e-6, negligible = 5e-9, halvings = 20L) {
  engine <- counted_passes(ev)
  evaluate <- engine$pass
  fine <- function(r) is.finite(r$value) && all(is.finite(r$gradient))
  trace <- isTRUE(control$trace)
  reltol <- control$reltol
  tolerance <- function(r) reltol * (abs(r$value) + reltol)
  k <- length(par)
  par <- pmin(par, upper)
  held <- rep(FALSE, k)
  # The step of the curvature M, zero in the held parameters.
  step_of <- function(M, g, solver) {
    if (!any(held)) return(solver(M, g))
    s <- numeric(k)
    free <- !held
    if (any(free)) {
      sf <- solver(M[free, free, drop = FALSE], g[free])
      if (is.null(sf)) return(NULL)
      s[free] <- sf
    }
    s
  }

  cur <- evaluate(par, c("value", "gradient", "crossprod"))
  if (!fine(cur))
    stop("the negative log-likelihood or its gradient is not finite at the starting values",
         call. = FALSE)
  H <- NULL         # differenced Hessian, formed at H_at
  H_at <- NULL
  form_hessian <- function(M) {
    H <<- fd_hessian(engine$passes, cur$par, cur$value, cur$gradient,
                     fd_steps(M, cur$par, noisy), noisy)
    H_at <<- cur$par
  }
  newton <- FALSE   # BHHH steps until the switch
  tries <- 0L       # times the differenced Hessian was found not positive definite
  previous <- Inf   # the last BHHH step's predicted decrease
  converged <- FALSE
  message <- "iteration limit reached"
  iter <- 0L
  while (iter < control$maxit) {
    iter <- iter + 1L
    held <- held & cur$gradient <= 0   # released when the gradient pulls back
    if (newton) {
      step <- step_of(H, cur$gradient, solve_pd)
      if (is.null(step)) {
        # Not yet where the likelihood is convex: back to BHHH steps until
        # they predict a smaller change than at this switch.
        newton <- FALSE
        tries <- tries + 1L
        previous <- Inf
        if (is.null(cur$crossprod))
          cur <- evaluate(cur$par, c("value", "gradient", "crossprod"))
      }
    }
    if (!newton) step <- step_of(cur$crossprod, cur$gradient, solve_ridge)
    if (is.null(step)) {
      message <- "the cross-product of the scores is not finite"
      break
    }
    predicted <- sum(cur$gradient * step) / 2
    if (!newton) {
      slow <- predicted > 0.25 * previous
      near <- predicted <= tolerance(cur) || (slow && predicted <= 0.5 * 10^-tries)
      if (near && !identical(H_at, cur$par)) {
        # Close enough for Newton steps: form the Hessian here and step again
        # (unless it was formed here already and found not positive definite).
        form_hessian(cur$crossprod)
        newton <- TRUE
        iter <- iter - 1L
        next
      }
      previous <- predicted
    }
    if (newton && predicted <= min(tolerance(cur), negligible)) {
      if (trace)
        cat(sprintf(paste0("quenfold: iteration %d (Newton) value %.10g, no step, ",
                           "predicted decrease %.3g\n"), iter, cur$value, predicted))
      converged <- TRUE
      message <- "converged: predicted decrease below reltol"
      break
    }
    at_floor <- newton && predicted <= floor && identical(H_at, cur$par)
    small <- newton && predicted <= tolerance(cur) || at_floor
    what <- if (newton) c("value", "gradient") else c("value", "gradient", "crossprod")
    t <- 1
    accepted <- NULL
    for (halving in 0:halvings) {
      x <- cur$par - t * step
      at_bound <- x >= upper
      new <- evaluate(pmin(x, upper), what)
      if (fine(new) && new$value <= cur$value - 2e-4 * t * predicted) {
        accepted <- new
        held <- held | at_bound
        break
      }
      if (small) break
      t <- t / 2
    }
    if (trace)
      cat(sprintf("quenfold: iteration %d (%s) value %.10g, step %g, predicted decrease %.3g\n",
                  iter, if (newton) "Newton" else "BHHH", cur$value, t, predicted))
    if (small) {
      if (!is.null(accepted) || (fine(new) && new$value <= cur$value)) cur <- new
      converged <- TRUE
      message <- if (predicted <= tolerance(cur)) "converged: predicted decrease below reltol"
                 else "converged: predicted decrease within the precision of the gradient"
      break
    }
    if (is.null(accepted)) {
      if (!identical(H_at, cur$par)) {
        # A BHHH step, or a Newton step on a Hessian formed elsewhere, may
        # point the wrong way: form the Hessian here and step again.
        form_hessian(if (newton) H else cur$crossprod)
        newton <- TRUE
        next
      }
      message <- "no step decreases the negative log-likelihood"
      break
    }
    cur <- accepted
    if (newton) {
      after <- tryCatch(sum(cur$gradient * solve_pd(H, cur$gradient)) / 2,
                        error = function(e) Inf)
      if (length(after) != 1L || !is.finite(after)) after <- Inf
      if (after > tolerance(cur)) {
        # Steps still to go at the rate of this one, against the k gradients
        # of a new Hessian and the two or three steps that follow it.
        rate <- after / predicted
        to_go <- if (rate < 1) log(after / tolerance(cur)) / log(1 / rate) else Inf
        if (t < 1 || to_go > k + 2) form_hessian(H)
      }
    }
  }
  if (any(held)) {
    converged <- FALSE
    message <- "a parameter is held at its upper bound"
  }
  list(par = cur$par, value = cur$value, gradient = cur$gradient, hessian = H, hessian_at = H_at,
       counts = engine$counts(), iterations = iter, converged = converged, message = message,
       held = held, passes = engine$passes)
}

# A model without free parameters: its value is all there is to compute.
no_fit <- function(ev) {
  r <- ev$eval(numeric(0), c("value", "gradient"))
  list(par = numeric(0), value = r$value, gradient = numeric(0), hessian = matrix(0, 0, 0),
       hessian_at = numeric(0), counts = c("function" = 1L, gradient = 1L), iterations = 0L,
       converged = is.finite(r$value), message = "no parameters to estimate", passes = NULL)
}

# Maximum likelihood by one of optim's methods.  The value and the gradient
# come from one engine pass; the pass is kept for the gradient call that
# follows at the same point.
optim_fit <- function(ev, par, control) {
  engine <- counted_passes(ev)
  evaluate <- engine$pass
  last <- NULL
  both <- function(x) {
    if (is.null(last) || !identical(last$par, x)) {
      last <<- evaluate(x, if (control$method == "Nelder-Mead") "value" else c("value", "gradient"))
      last$par <<- x
    }
    last
  }
  fn <- function(x) {
    v <- both(x)$value
    if (is.nan(v)) Inf else v
  }
  gr <- function(x) both(x)$gradient

  v0 <- fn(par)
  if (!is.finite(v0))
    stop("the negative log-likelihood is not finite at the starting values", call. = FALSE)
  # further settings given to quenfold.control() go to optim's control
  own <- c("method", "maxit", "reltol", "start", "hessian", "trace")
  oc <- c(list(maxit = control$maxit, trace = as.integer(isTRUE(control$trace))),
          control[setdiff(names(control), own)])
  if (control$method == "L-BFGS-B") oc$factr <- control$reltol / .Machine$double.eps
  else oc$reltol <- control$reltol
  opt <- optim(par, fn, if (control$method == "Nelder-Mead") NULL else gr,
               method = control$method, control = oc)
  final <- evaluate(opt$par, c("value", "gradient", "crossprod"))
  list(par = opt$par, value = final$value, gradient = final$gradient, hessian = NULL,
       hessian_at = NULL, curvature = final$crossprod, counts = engine$counts(),
       iterations = unname(opt$counts[1]), converged = opt$convergence == 0L,
       message = if (is.null(opt$message)) paste("optim convergence code", opt$convergence)
                 else opt$message,
       passes = engine$passes)
}

# The Hessian at the fitted point: the optimiser's own when it was formed at
# a point within a hundredth of a standard error of the fit (where the
# curvature is the same to far better than the precision of a standard
# error), otherwise differenced afresh with steps scaled by the curvature at
# hand (the optimiser's Hessian, or the cross-product of the scores).
fit_hessian <- function(fit, noisy = NULL) {
  if (!is.null(fit$hessian)) {
    d <- fit$par - fit$hessian_at
    if (isTRUE(sum(d * (fit$hessian %*% d)) <= 1e-4)) return(fit$hessian)
  }
  M <- if (is.null(fit$hessian)) fit$curvature else fit$hessian
  fd_hessian(fit$passes, fit$par, fit$value, fit$gradient, fd_steps(M, fit$par, noisy), noisy)
}
