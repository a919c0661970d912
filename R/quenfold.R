# quenfold(): count regression from a formula.  The R-side work only: the
# model frame, the response, weights, offsets and model matrices, the checks
# of all of them, and the fitted object.  The numerical work (starting
# values, optimiser, Hessian) is in engine.R, the models in families.R.

quenfold <- function(formula, data, subset, na.action, weights, offset,
                     dist = c("poisson", "negbin"), control = quenfold.control(...),
                     model = TRUE, y = TRUE, x = FALSE, cluster = NULL, ...) {
  t_start <- now()
  cl <- match.call()
  if (!missing(control) && ...length() > 0L)
    warning("arguments in ... are ignored when control is given", call. = FALSE)
  dist <- match_dist(dist)
  if (!is.list(control) || is.null(control$method))
    stop("control must be a list made by quenfold.control()", call. = FALSE)
  if (missing(formula)) stop("a formula is needed", call. = FALSE)
  if (missing(data)) data <- environment(formula)

  ## -- Model frame ----------------------------------------------------------
  ff <- Formula::as.Formula(formula)
  if (length(ff)[1L] != 1L)
    stop("the formula needs one response on its left-hand side", call. = FALSE)
  if (length(ff)[2L] > 2L)
    stop("the formula has more than two parts on its right-hand side: use y ~ x | z",
         call. = FALSE)
  zero.inflated <- length(ff)[2L] == 2L
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "weights", "offset"), names(mf), 0L))]
  mf$formula <- ff
  mf$drop.unused.levels <- TRUE
  # Missing ends of intervals carry meaning, so the frame is built with every
  # row and the na.action is applied once the response has been read.
  mf$na.action <- quote(stats::na.pass)
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  mt <- attr(mf, "terms")
  response <- read_response(mf[[1L]])
  mf <- apply_na_action(mf, response, if (missing(na.action)) NULL else na.action)
  keep <- attr(mf, "kept_rows")
  attr(mf, "kept_rows") <- NULL
  if (!is.null(keep)) response <- subset_response(response, keep)
  nobs_all <- NROW(mf)

  mtX <- terms(ff, data = data, rhs = 1L)
  X <- model.matrix(mtX, mf)
  if (zero.inflated) {
    mtZ <- terms(ff, data = data, rhs = 2L)
    mtZ <- terms(update(mtZ, ~ .), data = data)
    Z <- model.matrix(mtZ, mf)
  } else {
    mtZ <- NULL
    Z <- NULL
  }

  w <- model.weights(mf)
  weighted <- !is.null(w)
  if (weighted) {
    check_weights(w, nobs_all)
    w <- as.double(w)
  } else {
    w <- rep(1, nobs_all)
  }
  every <- !weighted || all(w > 0)   # every observation is fitted
  offset_x <- frame_offset(mf, mtX, argument = TRUE)
  offset_z <- if (zero.inflated) frame_offset(mf, mtZ, argument = FALSE) else NULL
  check_offset(offset_x, nobs_all, "count")
  check_offset(offset_z, nobs_all, "zero")

  family <- qf_family(dist, zero.inflated)
  check_data(response, w, X, Z, family, every)
  t_frame <- now()

  ## -- The engine's view of the fit -------------------------------------------
  n <- nobs_all
  p <- ncol(X)
  q <- if (zero.inflated) ncol(Z) else 0L
  Xe <- X
  Ze <- Z
  fixed_index <- integer(0)
  if (!is.null(offset_x)) {
    Xe <- cbind(X, offset_x)
    fixed_index <- p + 1L
  }
  if (!is.null(offset_z)) {
    Ze <- cbind(Z, offset_z)
    fixed_index <- c(fixed_index, ncol(Xe) + q + 1L)
  }
  Xe <- as_double_matrix(Xe)
  if (zero.inflated) Ze <- as_double_matrix(Ze)
  if (response$interval) {
    a <- as.double(response$lower)
    b <- as.double(response$upper)
  } else {
    a <- as.double(response$y)
    b <- if (weighted) rep(1, n) else w   # exposures of 1: without weights, w is that vector
  }
  # The columns that hold one number throughout (the intercepts, the unit
  # exposures of complete data) need not travel to a cluster's workers.
  intercept_of <- function(M, Me) {
    k <- rep(NA_real_, ncol(Me))
    k[which(attr(M, "assign") == 0L)] <- 1
    k
  }
  constant <- list(a = NA_real_, b = if (response$interval) NA_real_ else 1,
                   X = intercept_of(X, Xe), Z = if (zero.inflated) intercept_of(Z, Ze),
                   weights = if (weighted) NA_real_)
  data_engine <- list(model = family$name, interval = response$interval, a = a, b = b,
                      X = Xe, Z = Ze, weights = if (!weighted || all(w == 1)) NULL else w,
                      fixed = if (length(fixed_index)) list(index = fixed_index,
                                                            value = rep(1, length(fixed_index))),
                      constant = constant)

  ## -- The evaluator, then starting values -----------------------------------
  # A cluster evaluator is made first: while the master computes the
  # starting values, the workers unpack the blocks it has sent them.  Its
  # time counts as the optimiser's.
  start <- control$start
  check_start(start, p, q, family)
  t_ship <- now()
  if (is.null(cluster)) {
    ev <- local_evaluator(data_engine)
  } else {
    ns <- topenv(environment(quenfold))
    if (!exists("cluster_evaluator", envir = ns, inherits = FALSE))
      stop("fits over a cluster are not available in this version of quenfold", call. = FALSE)
    ev <- get("cluster_evaluator", envir = ns)(cluster, data_engine, wait = FALSE)
  }
  on.exit(ev$close(), add = TRUE)
  t_ship <- now() - t_ship
  need_plain <- is.null(start$count) || (zero.inflated && is.null(start$zero)) ||
    (family$has_theta && is.null(start$theta))
  if (need_plain) {
    plain <- plain_start(family, X, Z, response, w, offset_x, offset_z, every)
    for (part in c("count", "zero", "theta"))
      if (is.null(start[[part]])) start[part] <- list(plain[[part]])
  }
  start$count <- setNames(as.double(start$count), colnames(X))
  if (zero.inflated) start$zero <- setNames(as.double(start$zero), colnames(Z))
  else start["zero"] <- list(NULL)
  if (family$has_theta) start$theta <- as.double(start$theta) else start["theta"] <- list(NULL)
  par0 <- unname(c(start$count, start$zero, if (family$has_theta) log(start$theta)))
  t_startvals <- now()

  ## -- Optimiser and Hessian --------------------------------------------------
  # theta is held below theta_max: beyond it the data show no overdispersion
  # that a count model could use, and the library's negative binomial terms
  # (differences of lgamma values of the order of theta log theta) lose the
  # precision that the optimiser needs.
  upper <- rep(Inf, length(par0))
  noisy <- NULL
  if (family$has_theta) {
    noisy <- length(par0)
    upper[noisy] <- log(theta_max)
  }
  opt <- if (length(par0) == 0L) no_fit(ev)
         else if (control$method == "newton") newton_fit(ev, par0, control, upper, noisy)
         else optim_fit(ev, par0, control)
  t_opt <- now()
  theta_bound <- isTRUE(any(opt$held))
  if (theta_bound) {
    warning(sprintf(paste0("quenfold: theta reached its upper bound %g, where the negative ",
                           "binomial model is the Poisson model: the data show no ",
                           "overdispersion (try dist = \"poisson\")"), theta_max), call. = FALSE)
  } else if (!opt$converged) {
    warning("quenfold: the optimiser did not converge (", opt$message, ")", call. = FALSE)
  }

  names_full <- c(prefixed("count_", colnames(X)), prefixed("zero_", colnames(Z)),
                  if (family$has_theta) "log(theta)")
  k <- length(names_full)
  if (isTRUE(control$hessian)) {
    H <- if (k == 0L) matrix(0, 0, 0) else fit_hessian(opt, noisy)
    # With theta at its bound the other standard errors are those of the
    # model with theta fixed there.
    free <- if (theta_bound) seq_len(k - 1L) else seq_len(k)
    vc_full <- matrix(NA_real_, k, k)
    singular <- function(e) {
      warning("quenfold: the Hessian is singular, no standard errors (", conditionMessage(e),
              ")", call. = FALSE)
      NA_real_
    }
    if (length(free))
      vc_full[free, free] <- tryCatch(solve(H[free, free, drop = FALSE]), error = singular)
    if (any(diag(vc_full) < 0, na.rm = TRUE)) {
      warning("quenfold: the Hessian is not positive definite, no standard errors",
              call. = FALSE)
      vc_full[] <- NA_real_
    }
  } else {
    H <- matrix(NA_real_, k, k)
    vc_full <- matrix(NA_real_, k, k)
  }
  dimnames(H) <- dimnames(vc_full) <- list(names_full, names_full)
  t_se <- now()

  ## -- The fitted object --------------------------------------------------------
  est <- opt$par
  beta <- setNames(est[seq_len(p)], colnames(X))
  gamma <- if (zero.inflated) setNames(est[p + seq_len(q)], colnames(Z)) else NULL
  theta <- if (family$has_theta) exp(est[k]) else NULL
  # (an absent offset is not added as zeros: x + 0 differs from x only for
  # x = -0, where exp and plogis give the same)
  with_offset <- function(eta, offset) if (is.null(offset)) eta else eta + offset
  mu <- exp(with_offset(drop(X %*% beta), offset_x))
  # 1 / (1 + exp(-zeta)) is what plogis(zeta) computes, to the bit and for
  # infinite and NaN zeta too, without its per-element checks
  pi0 <- if (zero.inflated) 1 / (1 + exp(-with_offset(drop(Z %*% gamma), offset_z)))
         else rep(0, n)
  fitted <- family$mean(mu, pi0, theta)
  observed <- if (response$interval) {
    interval_means(family, response, est, Xe, Ze, fixed_index, mu, pi0, theta)
  } else {
    response$y
  }
  rn <- rownames(X)
  names(fitted) <- rn
  residuals <- setNames(observed - fitted, rn)
  npos <- if (every) n else sum(w > 0)
  vc <- if (family$has_theta) vc_full[-k, -k, drop = FALSE] else vc_full

  fit <- list(
    coefficients = list(count = beta, zero = gamma),
    theta = theta,
    SE.logtheta = if (family$has_theta) sqrt(vc_full[k, k]) else NULL,
    loglik = -opt$value,
    vcov = vc,
    vcov.full = vc_full,
    hessian = H,
    converged = opt$converged,
    optim = list(counts = opt$counts, iterations = opt$iterations, message = opt$message,
                 convergence = if (opt$converged) 0L else 1L,
                 time = c(frame = t_frame - t_start, start = t_startvals - t_frame - t_ship,
                          optimiser = t_opt - t_startvals + t_ship, se = t_se - t_opt)),
    method = control$method,
    control = control,
    start = start,
    n = npos,
    nobs = npos,
    df.null = npos - 1L - zero.inflated,
    df.residual = npos - k,
    fitted.values = fitted,
    residuals = residuals,
    weights = setNames(w, rn),
    offset = list(count = offset_x, zero = offset_z),
    call = cl,
    formula = formula,
    terms = list(count = mtX, zero = mtZ, full = mt),
    levels = .getXlevels(mt, mf),
    contrasts = list(count = attr(X, "contrasts"), zero = if (zero.inflated) attr(Z, "contrasts")),
    dist = family$dist,
    zero.inflated = zero.inflated,
    interval = response$interval,
    family = family,
    routines = family$routines[[if (response$interval) "interval" else "complete"]]
  )
  if (zero.inflated) {
    fit$link <- "logit"
    fit$linkinv <- plogis
  }
  if (model) fit$model <- mf
  if (y) {
    fit$y <- if (response$interval) {
      cbind(lower = response$lower, upper = response$upper)
    } else {
      setNames(response$y, rn)
    }
    if (response$interval) rownames(fit$y) <- rn
  }
  if (x) fit$x <- list(count = X, zero = Z)
  class(fit) <- "quenfold"
  fit
}

# The Newton method's default tolerance is tighter than optim's: near the
# maximum each further step costs one pass, and its predicted decrease
# g' H^-1 g / 2 is half the squared distance to the maximum in units of the
# standard errors, so 1e-12 relative leaves the estimates well within a
# thousandth of a standard error even when the log-likelihood is large.
quenfold.control <- function(method = "newton", maxit = if (method == "newton") 100L else 10000L,
                             reltol = if (method == "newton") 1e-12 else .Machine$double.eps^(1 / 1.6),
                             start = NULL,
                             hessian = TRUE, trace = FALSE, ...) {
  methods <- c("newton", "BFGS", "CG", "L-BFGS-B", "Nelder-Mead")
  if (!is.character(method) || length(method) != 1L || !method %in% methods)
    stop("method must be one of ", paste0("\"", methods, "\"", collapse = ", "), call. = FALSE)
  if (!is.numeric(maxit) || length(maxit) != 1L || !is.finite(maxit) || maxit < 1)
    stop("maxit must be a positive whole number", call. = FALSE)
  if (!is.numeric(reltol) || length(reltol) != 1L || !is.finite(reltol) || reltol <= 0)
    stop("reltol must be a positive number", call. = FALSE)
  if (!is.null(start) && !is.list(start))
    stop("start must be NULL or list(count = , zero = , theta = )", call. = FALSE)
  if (!is.null(start) && length(setdiff(names(start), c("count", "zero", "theta"))))
    stop("start may only have the components count, zero and theta", call. = FALSE)
  if (!isTRUE(hessian) && !isFALSE(hessian)) stop("hessian must be TRUE or FALSE", call. = FALSE)
  extra <- list(...)
  if (length(extra) && method == "newton")
    warning("quenfold.control: ", paste(names(extra), collapse = ", "),
            " not used by the newton method", call. = FALSE)
  c(list(method = method, maxit = as.integer(maxit), reltol = reltol, start = start,
         hessian = hessian, trace = isTRUE(trace)), extra)
}


## -- The pieces of quenfold() -------------------------------------------------

match_dist <- function(dist) {
  choices <- c("poisson", "negbin")
  if (identical(dist, choices)) return("poisson")
  if (!is.character(dist) || length(dist) != 1L || is.na(dist))
    stop("dist must be \"poisson\" or \"negbin\"", call. = FALSE)
  i <- pmatch(dist, choices)
  if (is.na(i))
    stop(sprintf("unknown dist \"%s\": use \"poisson\" or \"negbin\"", dist), call. = FALSE)
  choices[i]
}

# The response of the model frame as list(interval = FALSE, y) or
# list(interval = TRUE, lower, upper), one entry per row of the frame, with
# NA where the response is missing.  Interval ends: a missing lower end is
# 0, a missing upper end is Inf (at least `lower`); an interval missing
# both ends is a missing response.
read_response <- function(Y) {
  if (inherits(Y, "Surv")) {
    type <- attr(Y, "type")
    if (!identical(type, "interval"))
      stop("a Surv response must be Surv(lower, upper, type = \"interval2\"), not of type \"",
           type, "\"", call. = FALSE)
    time1 <- Y[, 1L]
    time2 <- Y[, 2L]
    status <- Y[, 3L]
    bad <- is.na(status) & !is.na(time1)
    if (any(bad))
      stop(sprintf("the lower end of an interval exceeds its upper end (row %d)", which(bad)[1L]),
           call. = FALSE)
    lower <- ifelse(status == 2, 0, time1)
    upper <- ifelse(status == 0, Inf, ifelse(status == 3, time2, time1))
    return(list(interval = TRUE, lower = unname(lower), upper = unname(upper)))
  }
  if (is.matrix(Y) && ncol(Y) == 2L && (is.numeric(Y) || is.logical(Y))) {
    lower <- as.double(Y[, 1L])
    upper <- as.double(Y[, 2L])
    gone <- is.na(lower) & is.na(upper)
    lower[is.na(lower) & !gone] <- 0
    upper[is.na(upper) & !gone] <- Inf
    return(list(interval = TRUE, lower = lower, upper = upper))
  }
  if (is.matrix(Y) && ncol(Y) == 1L) Y <- Y[, 1L]
  if (is.factor(Y) || is.character(Y) || !(is.numeric(Y) || is.logical(Y)) || !is.null(dim(Y)))
    stop("the response must be a vector of counts, a two-column matrix cbind(lower, upper) ",
         "or Surv(lower, upper, type = \"interval2\")", call. = FALSE)
  list(interval = FALSE, y = as.double(Y))
}

subset_response <- function(response, keep) {
  if (response$interval) {
    response$lower <- response$lower[keep]
    response$upper <- response$upper[keep]
  } else {
    response$y <- response$y[keep]
  }
  response
}

# Applies the user's na.action (or the option's) to the frame with the
# response as read, then puts the response as given back into the kept
# rows.  The rows kept are recorded as attribute "kept_rows", which is
# absent when every row is kept.
#
# R's own actions keep a frame without missing values as it is, and finding
# that out per column is much cheaper than their general work on the frame.
apply_na_action <- function(mf, response, na.action) {
  if (is.null(na.action)) na.action <- getOption("na.action", "na.omit")
  if (is.character(na.action)) na.action <- get(na.action, mode = "function")
  if (!is.function(na.action)) stop("na.action must be a function or its name", call. = FALSE)
  standard <- list(stats::na.omit, stats::na.exclude, stats::na.fail, stats::na.pass)
  if (any(vapply(standard, identical, NA, na.action)) && !frame_has_na(mf, response))
    return(mf)
  original <- mf[[1L]]
  mf[[1L]] <- if (response$interval) cbind(response$lower, response$upper) else response$y
  terms <- attr(mf, "terms")
  mf[["(quenfold row)"]] <- seq_len(nrow(mf))
  out <- na.action(mf)
  keep <- out[["(quenfold row)"]]
  if (!is.integer(keep) || anyNA(keep) || any(keep < 1L | keep > nrow(mf)))
    stop("na.action must keep or drop whole rows of the model frame", call. = FALSE)
  out[["(quenfold row)"]] <- NULL
  out[[1L]] <- if (is.null(dim(original))) original[keep] else original[keep, , drop = FALSE]
  attr(out, "terms") <- terms
  attr(out, "kept_rows") <- keep
  out
}

# Whether na.omit would find a missing value in the frame, with the
# response as read in place of the first column: it looks at the atomic
# columns only, through is.na.
frame_has_na <- function(mf, response) {
  if (response$interval) {
    if (anyNA(response$lower) || anyNA(response$upper)) return(TRUE)
  } else if (anyNA(response$y)) {
    return(TRUE)
  }
  for (j in seq_along(mf)[-1L]) {
    col <- mf[[j]]
    if (!is.atomic(col)) next
    if (if (is.object(col) && !is.factor(col)) any(is.na(col)) else anyNA(col)) return(TRUE)
  }
  FALSE
}

# Sum of the offset() terms of one part, plus the offset argument for the
# count part; NULL when there is none.
frame_offset <- function(mf, terms, argument) {
  off <- if (argument) mf[["(offset)"]] else NULL
  vars <- attr(terms, "variables")
  for (i in attr(terms, "offset")) {
    term <- mf[[deparse(vars[[i + 1L]], width.cutoff = 500L)]]
    off <- if (is.null(off)) term else off + term
  }
  if (!is.null(off)) {
    if (!is.numeric(off) || !is.null(dim(off)) && NCOL(off) != 1L)
      stop("offsets must be numeric vectors", call. = FALSE)
    off <- as.double(off)
  }
  off
}

check_offset <- function(off, n, part) {
  if (is.null(off)) return(invisible())
  if (length(off) != n)
    stop(sprintf("the %s offset has length %d for %d observations", part, length(off), n),
         call. = FALSE)
  bad <- !is.finite(off)
  if (any(bad))
    stop(sprintf("the %s offset is not finite (observation %d is %s)", part, which(bad)[1L],
                 format(off[which(bad)[1L]])), call. = FALSE)
}

check_weights <- function(w, n) {
  if (!is.numeric(w) || !is.null(dim(w)) && NCOL(w) != 1L)
    stop("weights must be a numeric vector", call. = FALSE)
  if (length(w) != n)
    stop(sprintf("weights has length %d for %d observations", length(w), n), call. = FALSE)
  bad <- !is.finite(w)
  if (any(bad))
    stop(sprintf("weights must be finite (weight %d is %s)", which(bad)[1L], format(w[bad][1L])),
         call. = FALSE)
  if (any(w < 0))
    stop(sprintf("weights must be non-negative (weight %d is %s)", which(w < 0)[1L],
                 format(w[w < 0][1L])), call. = FALSE)
}

# Checks of the response and the design that the likelihood needs: counts
# or interval ends that are whole numbers from 0 up, finite regressors,
# observations to fit, zeros for a zero part, and full-rank model matrices.
#
# A bounded interval's likelihood sums the probability of every count in it,
# so its cost grows with its width; intervals whose widths add up to more
# than `max_walk` counts would make every evaluation take seconds or more and
# are refused.
check_data <- function(response, w, X, Z, family, every = all(w > 0), max_walk = 1e8) {
  n <- length(w)
  first <- function(bad, v) sprintf("observation %d is %s", which(bad)[1L], format(v[bad][1L]))
  missing_response <- function(bad)
    stop(sprintf(paste0("the response is missing for observation %d: drop such rows with ",
                        "na.action = na.omit"), which(bad)[1L]), call. = FALSE)
  if (response$interval) {
    lo <- response$lower
    up <- response$upper
    if (anyNA(lo) || anyNA(up)) missing_response(is.na(lo) | is.na(up))
    if (any(bad <- lo == -Inf))
      stop("the lower end of an interval is -Inf (", first(bad, lo), "): use NA or 0 for ",
           "\"at most upper\"", call. = FALSE)
    if (any(bad <- !is.finite(lo)))
      stop("the lower end of an interval is not finite (", first(bad, lo), ")", call. = FALSE)
    if (any(bad <- lo < 0))
      stop("negative counts: the lower end of an interval is below 0 (", first(bad, lo), ")",
           call. = FALSE)
    if (any(bad <- lo != floor(lo)))
      stop("the lower end of an interval is not a whole number (", first(bad, lo), ")",
           call. = FALSE)
    if (any(bad <- lo > up))
      stop(sprintf("the lower end of an interval exceeds its upper end (observation %d: [%s, %s])",
                   which(bad)[1L], format(lo[bad][1L]), format(up[bad][1L])), call. = FALSE)
    if (any(bad <- is.finite(up) & up != floor(up)))
      stop("the upper end of an interval is not a whole number (", first(bad, up), ")",
           call. = FALSE)
    if (any(bad <- is.finite(up) & up >= 2^53))
      stop("the upper end of an interval is too large to walk (", first(bad, up),
           "): use Inf for \"at least lower\"", call. = FALSE)
    walk <- sum(up[is.finite(up)] - lo[is.finite(up)] + 1)
    if (walk > max_walk)
      stop(sprintf(paste0("the intervals are too wide: every evaluation of the likelihood would ",
                          "visit %.3g counts (at most %.0e); use Inf as the upper end for ",
                          "\"at least lower\""), walk, max_walk), call. = FALSE)
    if (any(is.infinite(up)) && !right_censoring_available())
      stop(sprintf(paste0("right-censored counts (an upper end that is missing or Inf, ",
                          "observation %d) are not supported by this version of quenfold"),
                   which(is.infinite(up))[1L]), call. = FALSE)
    has_zero <- any(lo[w > 0] == 0)
    all_zero <- all(up[w > 0] == 0)
  } else {
    y <- response$y
    if (anyNA(y)) missing_response(is.na(y))
    # The least and the largest count and one test of whole numbers clear
    # most data; the tests that name the first bad count run otherwise.
    range_y <- if (n > 0L) c(min(y), max(y)) else c(0, 0)
    if (!(all(is.finite(range_y)) && range_y[1L] >= 0 && all(y == floor(y)))) {
      if (any(bad <- is.infinite(y)))
        stop("counts must be finite (", first(bad, y), ")", call. = FALSE)
      if (any(bad <- y < 0))
        stop("negative counts (", first(bad, y), ")", call. = FALSE)
      if (any(bad <- y != floor(y)))
        stop("counts must be whole numbers (", first(bad, y), ")", call. = FALSE)
    }
    # counts are not negative: some are zero when the least is
    if (every) {
      has_zero <- range_y[1L] == 0
      all_zero <- range_y[2L] == 0
    } else {
      has_zero <- any(y[w > 0] == 0)
      all_zero <- all(y[w > 0] == 0)
    }
  }
  if (n == 0L || !any(w > 0))
    stop("no observations to fit (after subset, missing values and zero weights)", call. = FALSE)
  check_matrix(X, "count", w, every)
  if (family$zero.inflated) {
    check_matrix(Z, "zero", w, every)
    if (!has_zero)
      stop("the response has no zeros: the zero part of a zero-inflated model cannot be ",
           "identified", call. = FALSE)
  }
  if (all_zero)
    stop("every count is zero: the count model cannot be identified", call. = FALSE)
}

# Finite entries, and full column rank over the observations that are
# fitted: aliased columns are named (they are not dropped).
#
# The rank is that of qr(tol = 1e-7): a column is aliased when its residual
# after the earlier columns that are kept is below 1e-7 of its norm.  Most
# model matrices are settled without a decomposition of the n x p matrix:
# the Cholesky factor R of the cross-product of the norm-scaled columns, a
# p x p matrix, gives in R[j, j]^2 the squared relative residual of column j
# after all earlier columns.  The cross-product carries rounding of some
# multiple of the machine epsilon, so it settles only the clear case, every
# squared residual above 1e-8; anything closer to aliasing (and a zero
# column, or squares that overflow) goes to the QR decomposition, which
# names the aliased columns.
check_matrix <- function(M, part, w, every = all(w > 0)) {
  Mw <- if (every) M else M[w > 0, , drop = FALSE]
  G <- crossprod(Mw)
  # A non-finite entry makes its column's sum of squares non-finite; the rows
  # of weight 0, left out of the cross-product, are looked at apart.
  finite <- all(is.finite(diag(G))) &&
    (every || length(M) == 0L || !anyNA(M) && is.finite(min(M)) && is.finite(max(M)))
  if (!finite) {
    bad <- !is.finite(M)
    if (any(bad)) {
      j <- which(colSums(bad) > 0)
      stop(sprintf("the %s model matrix has non-finite values in column%s %s", part,
                   if (length(j) > 1L) "s" else "", paste0("\"", colnames(M)[j], "\"",
                                                           collapse = ", ")), call. = FALSE)
    }
  }
  if (ncol(M) == 0L || clearly_full_rank(G)) return(invisible())
  qrM <- qr(Mw, tol = 1e-7)
  if (qrM$rank < ncol(M)) {
    aliased <- colnames(M)[qrM$pivot[seq.int(qrM$rank + 1L, ncol(M))]]
    stop(sprintf("the %s model matrix is rank-deficient: column%s %s %s a linear combination ",
                 part, if (length(aliased) > 1L) "s" else "",
                 paste0("\"", aliased, "\"", collapse = ", "),
                 if (length(aliased) > 1L) "are each" else "is"),
         "of the others; remove ", if (length(aliased) > 1L) "them" else "it",
         " from the formula", call. = FALSE)
  }
}

# TRUE when the cross-product G of a matrix's columns shows every column's
# squared residual after the earlier ones above `threshold` of its squared
# norm.
clearly_full_rank <- function(G, threshold = 1e-8) {
  if (!all(is.finite(G))) return(FALSE)
  norms <- sqrt(diag(G))
  if (!all(norms > 0)) return(FALSE)
  R <- tryCatch(chol(G / outer(norms, norms)), error = function(e) NULL)
  !is.null(R) && all(diag(R)^2 > threshold)
}

right_censoring_available <- function() {
  ns <- topenv(environment(right_censoring_available))
  exists("right_censoring_supported", envir = ns, inherits = FALSE) &&
    isTRUE(get("right_censoring_supported", envir = ns)())
}

check_start <- function(start, p, q, family) {
  if (is.null(start)) return(invisible())
  ok <- function(v, len) is.numeric(v) && length(v) == len && all(is.finite(v))
  if (!is.null(start$count) && !ok(start$count, p))
    stop(sprintf("start$count must be %d finite numbers", p), call. = FALSE)
  if (!is.null(start$zero)) {
    if (!family$zero.inflated) stop("start$zero given for a model without zero part",
                                    call. = FALSE)
    if (!ok(start$zero, q)) stop(sprintf("start$zero must be %d finite numbers", q), call. = FALSE)
  }
  if (!is.null(start$theta)) {
    if (!family$has_theta) stop("start$theta given for a Poisson model", call. = FALSE)
    if (!ok(start$theta, 1L) || start$theta <= 0)
      stop("start$theta must be one positive number", call. = FALSE)
  }
}

as_double_matrix <- function(M) {
  M <- unname(M)
  attr(M, "assign") <- NULL
  attr(M, "contrasts") <- NULL
  storage.mode(M) <- "double"
  M
}

# A count standing in for each interval in the starting fits: the midpoint
# of a bounded interval, the lower end plus one of an open one.
stand_in_counts <- function(response) {
  lo <- response$lower
  up <- response$upper
  ifelse(is.finite(up), (lo + up) / 2, lo + 1)
}

# Each observation's mean count given its interval under the fit: EZinb for
# the zero-inflated negative binomial model, the same definition in R for the
# other models.
interval_means <- function(family, response, est, Xe, Ze, fixed_index, mu, pi0, theta) {
  lo <- response$lower
  up <- response$upper
  if (family$name == "zinb") {
    par <- numeric(ncol(Xe) + ncol(Ze) + 1L)
    free <- setdiff(seq_along(par), fixed_index)
    par[fixed_index] <- 1
    par[free] <- est
    return(ezinb_call(par, lo, up, Xe, Ze))
  }
  qf_interval_mean(family, lo, up, mu, pi0, theta)
}

theta_max <- 1e7

prefixed <- function(prefix, names) if (length(names)) paste0(prefix, names) else character(0)

# Wall-clock seconds, to the microsecond, for the phases of a fit.
now <- function() as.numeric(Sys.time())
