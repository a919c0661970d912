# quenfold(): count regression from a formula, and quenfold.fit(), the same
# fit on matrices.  Every fit runs through the same steps:
#
#   fit_setup()      formula -> model frame -> response -> the model matrices
#                    of both parts, offsets, weights and (for a formula with
#                    random terms) the grouping factor, checked
#   the objective    the engine's likelihood (engine.R), or its marginal
#                    likelihood over the random intercepts (mixed.R)
#   the optimiser    engine_fit(), or mixed_fit() for random intercepts
#   new_quenfold()   the fitted object, from the estimates laid out by
#                    param_layout()
#
# quenfold() does the R-side work only and then adds the description of
# the formula to the object (call, formula, terms, levels, contrasts, the
# frame); quenfold.fit() starts from matrices and joins at fit_checked().
# A fit with random intercepts is a quenfold fit with random-effect fields
# (class c("quenfold_mixed", "quenfold")).

quenfold <- function(formula, data, subset, na.action, weights, offset,
                     dist = c("poisson", "negbin", "geometric", "negbin1", "genpois",
                              "compois"),
                     zero = NULL,
                     link = c("logit", "probit", "cloglog", "cauchit", "log"), theta = NULL,
                     control = quenfold.control(...),
                     model = TRUE, y = TRUE, x = FALSE, cluster = NULL, ..., nAGQ = 1L,
                     dispersion = NULL) {
  t_start <- now()
  cl <- match.call()
  dots <- match.call(expand.dots = FALSE)$...
  if (length(dots)) {
    check_dots(dots)
    if (!missing(control))
      warning("arguments in ... are ignored when control is given", call. = FALSE)
  }
  control <- as_control(control)
  if (missing(formula)) stop("a formula is needed", call. = FALSE)
  if (missing(data)) data <- environment(formula)
  if (identical(dist, eval(formals(quenfold)$dist))) dist <- "poisson"
  if (identical(link, eval(formals(quenfold)$link))) link <- "logit"
  if (inherits(data, "quenfold_shards"))
    return(shards_quenfold(cl, parent.frame(), formula, data, dist, zero, link, theta, control,
                           if (missing(na.action)) NULL else na.action, cluster, x,
                           if (!missing(nAGQ)) nAGQ, dispersion))

  setup <- fit_setup(match.call(expand.dots = FALSE), parent.frame(), formula, data,
                     if (missing(na.action)) NULL else na.action, dist, zero, link, theta,
                     control$threads, dispersion)
  t_checked <- now()
  if (is.null(setup$random)) {
    if (!missing(nAGQ))
      stop("nAGQ sets the quadrature of random intercepts, and the formula has none",
           call. = FALSE)
    fit <- fit_checked(setup$X, setup$Z, setup$response, setup$w, setup$every,
                       setup$offset_x, setup$offset_z, setup$family, control, cluster,
                       setup$rank, setup$dispersion)
  } else {
    fit <- mixed_checked(setup, control, check_nAGQ(nAGQ), cluster)
  }
  fit$optim$time <- c(frame = setup$t_frame - t_start, checks = t_checked - setup$t_frame,
                      fit$optim$time)
  fit$call <- cl
  fit$formula <- formula
  fit$terms <- list(count = setup$mtX, zero = setup$mtZ, full = setup$mt,
                    dispersion = setup$dispersion$terms)
  fit$formula_expanded <- expanded_formula(fit)
  fit$levels <- .getXlevels(setup$mt, setup$mf)
  fit$contrasts <- list(count = attr(setup$X, "contrasts"),
                        zero = if (setup$family$zero_part) attr(setup$Z, "contrasts"),
                        dispersion = setup$dispersion$contrasts)
  fit$na.action <- attr(setup$mf, "na.action")
  if (model) fit$model <- setup$mf
  if (y) fit$y <- response_component(setup$response, rownames(setup$X), control$threads)
  if (x) fit$x <- list(count = setup$X, zero = setup$Z)
  fit
}

# The setup of a fit from a formula: `mf` is the caller's match.call()
# (without expanding ...), evaluated in `env` for the model frame.
# Returns list(family, random, mf, mt, mtX, mtZ, response, X, Z, w,
# weighted, every, offset_x, offset_z, group, t_frame): `random` is NULL
# without random terms, else mixed_formula()'s structure with the grouping
# expression `gexpr`; `mt` the terms of the fixed parts' frame, whose
# "predvars" (the fitted centres of scale(), the coefficients of poly(),
# the knots of ns(), ...) rebuild the same bases for new data.
fit_setup <- function(mf, env, formula, data, na.action, dist, zero, link, theta,
                      threads = 1L, dispersion = NULL) {
  ## -- The model ---------------------------------------------------------------
  random <- if (has_random_terms(formula)) mixed_formula(formula)
  fixed <- if (is.null(random)) formula else random$fixed
  parts <- if (is.null(random)) formula_parts(formula) else random$parts
  two_parts <- length(parts$rhs) == 2L
  if (is.null(zero)) zero <- if (two_parts) "inflation" else "none"
  zero <- match_choice(zero, qf_zeros, "zero")
  if (two_parts && !zero %in% c("inflation", "hurdle"))
    stop(sprintf(paste0("the formula has a zero part after `|`, but zero = \"%s\" has none: ",
                        "use a one-part formula, or zero = \"inflation\" or \"hurdle\""), zero),
         call. = FALSE)
  family <- qf_family(dist, zero, link, theta)
  check_link_use(family, !identical(link, "logit"))
  mtW <- dispersion_terms(dispersion, family, data)
  if (!is.null(random)) {
    if (!is.null(random$random$zero) && !family$zero_part)
      stop("a random term in the zero part needs a model with a zero part", call. = FALSE)
  }

  ## -- Model frame ---------------------------------------------------------------
  # The frame of y ~ x + z, and with random terms y ~ x + z + g for the
  # variables of the random terms (their columns and grouping factors) (a Formula y ~ x | z | g when the fixed
  # parts hold a dot, which that package expands part by part).
  pt <- formula_terms(fixed, parts, data)
  frame <- pt$frame
  if (!is.null(random)) frame <- random_frame(frame, parts, random)
  if (!is.null(mtW)) frame <- frame_with_dispersion(frame, dispersion)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "weights", "offset"), names(mf), 0L))]
  mf$formula <- frame
  # Missing ends of intervals carry meaning, so the frame is built with every
  # row and the na.action is applied once the response has been read.
  mf$na.action <- quote(stats::na.pass)
  mf[[1L]] <- quote(stats::model.frame)
  mf <- drop_unused_levels(eval(mf, env))
  mt <- attr(mf, "terms")
  if (!is.null(random)) {
    # (the terms of the fixed parts' frame, with the dispersion formula's
    # variables, which new data need as well)
    fixed_frame <- if (is.null(mtW)) pt$frame else frame_with_dispersion(pt$frame, dispersion)
    mt <- with_predvars(terms(fixed_frame, data = data), mt)
  }
  # (with a one-part formula the zero part takes the count part's fixed
  # regressors; random terms stay in the part where they are written)
  fp <- frame_parts(mf, pt, two_parts, family$zero_part, data, na.action, threads)
  mf <- fp$mf
  n <- NROW(mf)
  group <- if (!is.null(random) && is.null(random$general))
    grouping_factor(random$gexpr, mf, parts$env)

  w <- model.weights(mf)
  weighted <- !is.null(w)
  if (weighted) {
    check_weights(w, n)
    w <- as.double(w)
  }
  offset_x <- frame_offset(mf, pt$count, argument = TRUE)
  offset_z <- if (family$zero_part) frame_offset(mf, fp$mtZ, argument = FALSE)
  t_frame <- now()
  check_offset(offset_x, n, "count")
  check_offset(offset_z, n, "zero")
  every <- is.null(w) || all(w > 0)   # every observation is fitted
  # (aliased columns are left out of plain fits as glm leaves them out;
  # fits with random effects still need model matrices of full rank)
  rank <- check_data(fp$response, w, fp$X, fp$Z, family, every, threads,
                     aliased_ok = is.null(random))
  disp <- if (!is.null(mtW)) dispersion_design(mtW, mf)
  list(family = family, dispersion = disp, random = random, mf = mf, mt = mt, mtX = pt$count,
       mtZ = fp$mtZ,
       response = fp$response, X = fp$X, Z = fp$Z, w = w, weighted = weighted,
       every = every, offset_x = offset_x, offset_z = offset_z, group = group,
       rank = rank, t_frame = t_frame)
}

# The terms `tt` with the "predvars" of the frame's terms `frame_tt` for the
# variables the two share (the frame's may hold more, such as the grouping
# factor's), so that model.frame(tt, newdata) evaluates scale(x), poly(x, 2)
# and the like with the bases of the fitted data.
with_predvars <- function(tt, frame_tt) {
  pv <- attr(frame_tt, "predvars")
  if (is.null(pv)) return(tt)
  vars <- as.list(attr(tt, "variables"))[-1L]
  known <- vapply(as.list(attr(frame_tt, "variables"))[-1L], deparse1, "")
  fitted <- as.list(pv)[-1L]
  attr(tt, "predvars") <- as.call(c(quote(list), lapply(vars, function(v) {
    j <- match(deparse1(v), known)
    if (is.na(j)) v else fitted[[j]]
  })))
  tt
}

# The fit on matrices, in the manner of glm.fit: no formula, no model frame.
quenfold.fit <- function(x, y, z = NULL, weights = NULL, offset = NULL, offset.zero = NULL,
                         dist = "poisson", zero = "none", link = "logit", theta = NULL,
                         control = quenfold.control(), cluster = NULL, dispersion = NULL,
                         offset.dispersion = NULL) {
  t_start <- now()
  family <- qf_family(dist, zero, link, theta)
  check_link_use(family, !identical(link, "logit"))
  control <- as_control(control)
  X <- design_matrix(x, "x")
  n <- nrow(X)
  Z <- NULL
  if (family$zero_part) {
    # no z: the zero part has the count part's regressors, as in pscl
    Z <- if (is.null(z)) X else design_matrix(z, "z")
    if (nrow(Z) != n)
      stop(sprintf("z has %d rows and x %d: one row per observation", nrow(Z), n),
           call. = FALSE)
  } else if (!is.null(z)) {
    stop(sprintf("z is given for a model without a zero part (zero = \"%s\")", family$zero),
         call. = FALSE)
  } else if (!is.null(offset.zero)) {
    stop(sprintf("offset.zero is given for a model without a zero part (zero = \"%s\")",
                 family$zero), call. = FALSE)
  }
  if (is.data.frame(y)) y <- as.matrix(y)
  response <- read_response(y)
  m <- length(if (response$interval) response$lower else response$y)
  if (m != n)
    stop(sprintf("y has %d observations and x %d rows", m, n), call. = FALSE)
  w <- weights
  if (!is.null(w)) {
    check_weights(w, n)
    w <- as.double(w)
  }
  offset_x <- vector_offset(offset, n, "count")
  offset_z <- vector_offset(offset.zero, n, "zero")
  disp <- dispersion_matrix(dispersion, offset.dispersion, n, family)
  every <- is.null(w) || all(w > 0)
  rank <- check_data(response, w, X, Z, family, every, control$threads, aliased_ok = TRUE)
  t_checked <- now()
  fit <- fit_checked(X, Z, response, w, every, offset_x, offset_z, family, control, cluster,
                     rank, disp)
  fit$optim$time <- c(checks = t_checked - t_start, fit$optim$time)
  fit
}

# The fit on checked data: X and Z the model matrices (Z NULL without a zero
# part), the response as read_response() gives it, w the weights (NULL for
# weights of 1; `every` when none is 0), offsets NULL or one finite number
# per observation.  The engine's data are these as they are, without
# copies: complete counts are intervals whose two ends are the same vector.
# `rank` holds check_data()'s QR decompositions of rank-deficient model
# matrices, whose aliased columns are left out of the fit (aliased.R).
fit_checked <- function(X, Z, response, w, every, offset_x, offset_z, family, control,
                        cluster = NULL, rank = NULL, dispersion = NULL) {
  design <- drop_aliased(X, Z, rank, control$start)
  X <- design$X
  Z <- design$Z
  if (!is.null(control$start)) control$start <- design$start
  n <- nrow(X)
  layout <- param_layout(colnames(X), colnames(Z), family$has_theta,
                         dispersion = colnames(dispersion$W))
  check_start(control$start, length(layout$index$count), length(layout$index$zero), family)
  lower <- if (response$interval) response$lower else response$y
  upper <- if (response$interval) response$upper else lower
  data <- list(family = family, lower = lower, upper = upper, X = X, Z = Z,
               offset_x = offset_x, offset_z = offset_z,
               weights = if (!is.null(w) && !all(w == 1)) w, threads = control$threads,
               fixed = NULL, dispersion = dispersion$W, offset_dispersion = dispersion$offset,
               worker_threads = control$worker_threads)
  opt <- if (is.null(dispersion)) engine_fit(data, control$start, control, cluster)
         else dispersion_fit(data, control$start, control, cluster)
  if (!isTRUE(opt$converged))
    warning("quenfold: the optimiser did not converge (", opt$message, ")", call. = FALSE)

  ## -- Estimates and their covariance --------------------------------------------
  k <- layout$k
  est <- opt$par
  limit <- family$has_theta && isTRUE(opt$theta_limit)
  H <- opt$hessian
  if (is.null(H)) H <- matrix(NA_real_, k, k)
  vc_full <- if (isTRUE(control$hessian)) fit_covariance(opt, H, layout, limit)
             else matrix(NA_real_, k, k)

  ## -- Fitted values -----------------------------------------------------------------
  # The means, and for counts the residuals, in one pass of the engine's
  # threads; interval residuals take the mean of each count's law within
  # its interval.  The components share the row names of X as they are,
  # unwritten (see plain_product()), and are named where they are made:
  # names<- on a vector taken from a list would copy it.
  rn <- rownames(X)
  means <- fitted_means(family, est, limit, X, Z, offset_x, offset_z,
                        if (!response$interval) response$y, control$threads, rn, dispersion)
  fitted <- means$fitted
  residuals <- means$residuals
  means <- NULL
  if (response$interval) {
    theta <- if (family$has_theta) { if (limit) Inf else exp(est[layout$index$theta]) }
             else family$theta
    if (!is.null(dispersion))
      theta <- exp(dispersion_predictor(list(coefficients = list(
        dispersion = est[layout$index$theta])), dispersion$W, dispersion$offset))
    eta <- plain_product(X, est[layout$index$count])
    if (!is.null(offset_x)) eta <- eta + offset_x
    zeta <- NULL
    if (family$zero_part) {
      zeta <- plain_product(Z, est[layout$index$zero])
      if (!is.null(offset_z)) zeta <- zeta + offset_z
    }
    residuals <- interval_means(family, response, eta, zeta, theta) - fitted
    eta <- zeta <- NULL
    names(residuals) <- rn
  }
  status <- list(converged = isTRUE(opt$converged), message = opt$message,
                 iterations = opt$iterations, counts = opt$counts,
                 time = if (length(opt$time) == 1L && is.null(names(opt$time)))
                          c(engine = opt$time) else opt$time)
  fit <- new_quenfold(layout, family, est, vc_full, H, -opt$value, status, control, fitted,
                      residuals, w, every, offset_x, offset_z, response$interval, limit)
  fit$aliased <- design$aliased
  fit$null_space <- design$null_space
  if (!is.null(dispersion)) {
    # log(theta) of each observation is a linear predictor: its
    # coefficients, and theta of each observation
    fit$coefficients$dispersion <- setNames(est[layout$index$theta], colnames(dispersion$W))
    fit$theta <- setNames(exp(dispersion_predictor(fit, dispersion$W, dispersion$offset)), rn)
    fit$SE.logtheta <- NULL
    fit$dispersion <- list(W = dispersion$W, offset = dispersion$offset)
    fit$contrasts$dispersion <- dispersion$contrasts
  }
  fit
}

# The layout of a fit's parameter vector, in blocks:
#   count  the count part's coefficients          (names count_<column>)
#   zero   the zero part's coefficients           (names zero_<column>)
#   theta  log(theta), where theta is estimated   ("log(theta)"), or the
#          coefficients of its dispersion formula  (names disp_<column>)
#   sd     the log SDs of the random intercepts, count part's first
#                                                 ("log(sd_count)", "log(sd_zero)")
# `index` holds each block's positions in the whole vector, `names` its
# names without the part's prefix (the columns of the model matrices; the
# parts "count" and "zero" for the SDs), `full` the names of the whole
# vector (the dimnames of vcov.full and hessian), `k` its length.  The
# engine's parameter vector is the first three blocks (`engine` their
# positions), so that a plain fit's layout is that vector's.  A fit keeps
# its layout as fit$layout; block(layout, par, "zero") reads one block.
param_layout <- function(count, zero = NULL, has_theta = FALSE, random = NULL,
                         dispersion = NULL) {
  if (is.null(count)) count <- character(0)
  if (is.null(zero)) zero <- character(0)
  if (is.null(random)) random <- character(0)
  theta <- if (!is.null(dispersion)) dispersion else if (has_theta) "log(theta)" else character(0)
  # (written out block by block: the engine makes a layout for every fit
  # and evaluator, small fits included)
  nc <- length(count)
  nz <- length(zero)
  nt <- length(theta)
  ns <- length(random)
  index <- list(count = seq_len(nc), zero = nc + seq_len(nz), theta = nc + nz + seq_len(nt),
                sd = nc + nz + nt + seq_len(ns))
  full <- c(prefixed("count_", count), prefixed("zero_", zero),
            if (!is.null(dispersion)) prefixed("disp_", dispersion) else theta,
            if (ns) paste0("log(sd_", random, ")"))
  structure(list(index = index, names = list(count = count, zero = zero, theta = theta, sd = random),
                 full = full, k = nc + nz + nt + ns,
                 engine = c(index$count, index$zero, index$theta),
                 coef = c(index$count, index$zero)),
            class = "quenfold_layout")
}

block <- function(layout, par, which) par[layout$index[[which]]]

# The fitted object from the estimates `par` (laid out by `layout`), their
# covariance vc_full and the Hessian H of the negative log-likelihood (both
# over the whole layout), the log-likelihood, the optimiser's status
# (converged, message, iterations, counts, time), the fitted means and
# residuals, the weights (NULL for weights of 1) and offsets as fitted.
# `limit` marks theta at its Poisson limit (log theta Inf).  Plain and
# mixed fits are made here alike; mixed_object() adds the random effects.
new_quenfold <- function(layout, family, par, vc_full, H, loglik, status, control, fitted,
                         residuals, w, every, offset_x, offset_z, interval, limit = FALSE) {
  n <- length(fitted)
  k <- layout$k
  dimnames(H) <- dimnames(vc_full) <- list(layout$full, layout$full)
  beta <- setNames(block(layout, par, "count"), layout$names$count)
  gamma <- if (family$zero_part) setNames(block(layout, par, "zero"), layout$names$zero)
  it <- layout$index$theta
  theta <- if (family$has_theta) { if (limit) Inf else exp(par[it]) } else family$theta
  # (a vector of n that a component names is a fresh copy, written on the
  # engine's threads, so that naming it copies nothing more)
  rn <- names(fitted)
  npos <- if (every) n else sum(w > 0)
  w <- threaded_copy(if (is.null(w)) 1 else w, n, control$threads)
  names(w) <- rn
  fit <- list(
    coefficients = list(count = beta, zero = gamma),
    theta = theta,
    SE.logtheta = if (family$has_theta && length(it) == 1L) {
                    if (limit) NA_real_ else sqrt(vc_full[it, it])
                  } else if (!is.null(theta)) NA_real_,
    loglik = loglik,
    vcov = vc_full[layout$coef, layout$coef, drop = FALSE],
    vcov.full = vc_full,
    hessian = H,
    converged = status$converged,
    message = status$message,
    iterations = status$iterations,
    counts = status$counts,
    optim = list(counts = status$counts, iterations = status$iterations,
                 message = status$message, convergence = if (status$converged) 0L else 1L,
                 time = status$time),
    method = control$method,
    control = control,
    start = control$start,
    n = npos,
    nobs = npos,
    df.null = npos - 1L - family$zero_part,
    df.residual = npos - k,
    fitted.values = fitted,
    residuals = residuals,
    weights = w,
    offset = list(count = offset_x, zero = offset_z),
    dist = family$count,
    zero = family$zero,
    zero.inflated = family$zero.inflated,
    interval = interval,
    family = family,
    layout = layout
  )
  if (family$zero_part) {
    fit$link <- family$link
    fit$linkinv <- family$linkinv
  }
  class(fit) <- "quenfold"
  fit
}

# The Newton method's default tolerance is tighter than optim's: near the
# maximum each further step costs one pass, and its predicted decrease
# g' H^-1 g / 2 is half the squared distance to the maximum in units of the
# standard errors, so 1e-12 relative leaves the estimates well within a
# thousandth of a standard error even when the log-likelihood is large.
quenfold.control <- function(method = "newton",
                             maxit = if (method == "newton") 100L else 10000L,
                             reltol = if (method == "newton") 1e-12
                                      else .Machine$double.eps^(1 / 1.6),
                             start = NULL, hessian = TRUE, trace = FALSE,
                             threads = getOption("quenfold.threads", default_threads()),
                             optim.control = list()) {
  methods <- c("newton", "BFGS", "CG", "L-BFGS-B", "Nelder-Mead")
  if (!is.character(method) || length(method) != 1L || !method %in% methods)
    stop("method must be one of ", quoted(methods), call. = FALSE)
  if (!is.numeric(maxit) || length(maxit) != 1L || !is.finite(maxit) || maxit < 1)
    stop("maxit must be a positive whole number", call. = FALSE)
  if (!is.numeric(reltol) || length(reltol) != 1L || !is.finite(reltol) || reltol <= 0)
    stop("reltol must be a positive number", call. = FALSE)
  check_start_list(start)
  if (!isTRUE(hessian) && !isFALSE(hessian)) stop("hessian must be TRUE or FALSE", call. = FALSE)
  if (!isTRUE(trace) && !isFALSE(trace)) stop("trace must be TRUE or FALSE", call. = FALSE)
  if (!is.numeric(threads) || length(threads) != 1L || !is.finite(threads) || threads < 1 ||
      threads != round(threads))
    stop("threads must be a whole number of at least 1 (option quenfold.threads, or ",
         "quenfold.control(threads = )), not ", deparse1(threads), call. = FALSE)
  check_optim_control(optim.control)
  # The workers of a cluster take the threads only when they were asked
  # for: the default is this machine's, and W workers on one host each
  # taking it would run W times as many threads as it has cores.
  given <- !missing(threads) || !is.null(getOption("quenfold.threads"))
  structure(list(method = method, maxit = as.integer(maxit), reltol = reltol, start = start,
                 hessian = hessian, trace = trace, threads = as.integer(threads),
                 optim.control = optim.control,
                 worker_threads = if (given) as.integer(threads) else 1L),
            class = "quenfold_control")
}

# Half the machine's physical cores, at least one: the other half serves
# the rest of the session and the hyperthreads add little to arithmetic
# that fills the cores' floating-point units.  Under R CMD check (which sets
# _R_CHECK_LIMIT_CORES_) at most 2.  The count of cores is asked once per
# session: on Linux detectCores(logical = FALSE) runs a command, whose
# milliseconds would otherwise be part of every fit's default control.
default_threads <- function() {
  cores <- machine$cores
  if (is.null(cores)) {
    cores <- tryCatch(parallel::detectCores(logical = FALSE), error = function(e) NA_integer_)
    machine$cores <- cores
  }
  threads <- if (is.na(cores)) 1L else max(1L, as.integer(cores) %/% 2L)
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) threads <- min(threads, 2L)
  threads
}

machine <- new.env(parent = emptyenv())

# A control list as quenfold.control() makes it: one that it made is taken
# as it is; a list made by hand is completed through it, so that its
# entries are checked and the settings it leaves out take their defaults.
as_control <- function(control) {
  if (inherits(control, "quenfold_control")) return(control)
  if (!is.list(control))
    stop("control must be a list made by quenfold.control()", call. = FALSE)
  # (a control list taken apart is made again: its workers' threads follow
  # its threads)
  control$worker_threads <- NULL
  given <- names(control)
  if (length(control) && (is.null(given) || any(!nzchar(given))))
    stop("every entry of control must be named, as in quenfold.control(maxit = 50)",
         call. = FALSE)
  known <- names(formals(quenfold.control))
  unknown <- setdiff(given, known)
  if (length(unknown))
    stop(sprintf("control has an entry `%s` that quenfold.control() does not take%s",
                 unknown[1L], suggestion(unknown[1L], known)), call. = FALSE)
  do.call(quenfold.control, control)
}

# optim()'s own settings for its methods; maxit, reltol and trace are
# quenfold.control()'s.
check_optim_control <- function(oc) {
  if (!is.list(oc)) stop("optim.control must be a list of optim()'s control settings",
                         call. = FALSE)
  if (length(oc) == 0L) return(invisible())
  own <- c("maxit", "reltol", "trace")
  known <- c("fnscale", "parscale", "ndeps", "abstol", "alpha", "beta", "gamma", "REPORT",
             "warn.1d.NelderMead", "type", "lmm", "factr", "pgtol")
  given <- names(oc)
  if (is.null(given) || any(!nzchar(given)))
    stop("every entry of optim.control must be named", call. = FALSE)
  for (name in given) {
    if (name %in% own)
      stop(sprintf("give %s as quenfold.control(%s = ), not in optim.control", name, name),
           call. = FALSE)
    if (!name %in% known)
      stop(sprintf("optim.control has an entry `%s` that optim() does not take%s", name,
                   suggestion(name, known)), call. = FALSE)
  }
}

# The arguments in quenfold()'s `...` may only be quenfold.control()'s; any
# other is an error that names it and the closest real argument, as R's own
# "unused argument" does.
check_dots <- function(dots) {
  allowed <- setdiff(names(formals(quenfold.control)), "...")
  everything <- setdiff(union(names(formals(quenfold)), allowed), "...")
  given <- names(dots)
  if (is.null(given)) given <- rep("", length(dots))
  for (i in seq_along(dots)) {
    if (!nzchar(given[i]))
      stop(sprintf("unused argument (%s)", shown(dots[[i]])), call. = FALSE)
    if (!given[i] %in% allowed)
      stop(sprintf("unused argument (%s = %s)%s", given[i], shown(dots[[i]]),
                   suggestion(given[i], everything)), call. = FALSE)
  }
}

# An argument's expression as an error shows it: at most 60 characters
# (do.call() passes values, whose deparse can be long).
shown <- function(expr) {
  text <- deparse1(expr, nlines = 2L)
  if (nchar(text) > 60L) paste0(substr(text, 1L, 57L), "...") else text
}

# ": did you mean `x`?" for the candidates nearest to `name`: those within
# an edit distance of about a third of its length, or else those that it
# contains or that contain it ("zero.dist": `dist` or `zero`).
suggestion <- function(name, candidates) {
  d <- drop(utils::adist(name, candidates))
  near <- candidates[d == min(d) & d <= max(2, nchar(name) %/% 3)]
  if (!length(near)) {
    inside <- vapply(candidates, function(cand) grepl(cand, name, fixed = TRUE) ||
                       grepl(name, cand, fixed = TRUE), NA)
    near <- candidates[inside]
  }
  if (!length(near)) return("")
  paste0(": did you mean ", paste0("`", near, "`", collapse = " or "), "?")
}

# A link other than the logit names the zero part's link: a model without
# a zero part has no use for it.
check_link_use <- function(family, link_given) {
  if (link_given && !family$zero_part)
    stop(sprintf(paste0("link is the link of the zero part, and zero = \"%s\" has none: use ",
                        "zero = \"inflation\" or \"hurdle\" (or y ~ x | z)"), family$zero),
         call. = FALSE)
}

## -- The pieces of quenfold() -------------------------------------------------

# The parts of a formula y ~ x | z as the Formula package reads them: the
# left-hand side, the right-hand side split at its top-level bars (a bar
# inside parentheses is not split), and the formula's environment.  Errors
# name a formula without one response or with more than two parts.
formula_parts <- function(formula) {
  if (!inherits(formula, "formula")) formula <- stats::as.formula(formula)
  # (a Formula object is a list of its parts: its plain formula holds the bars)
  if (inherits(formula, "Formula")) formula <- formula(formula)
  bars <- function(e)
    if (is.call(e) && identical(e[[1L]], as.name("|")) && length(e) == 3L)
      c(bars(e[[2L]]), list(e[[3L]]))
    else list(e)
  if (length(formula) != 3L || length(bars(formula[[2L]])) != 1L)
    stop("the formula needs one response on its left-hand side", call. = FALSE)
  rhs <- bars(formula[[3L]])
  if (length(rhs) > 2L)
    stop("the formula has more than two parts on its right-hand side: use y ~ x | z",
         call. = FALSE)
  list(lhs = formula[[2L]], rhs = rhs, env = environment(formula))
}

# The formula of the model frame (y ~ x + z for y ~ x | z) and the terms of
# the formula of each part (y ~ x, y ~ z; zero NULL for a one-part formula),
# as the Formula package gives them.  A formula with a `.` goes through that
# package, which expands the dot in each part on its own; any other is put
# together here as the same calls, at a small part of the cost.
formula_terms <- function(formula, parts, data) {
  if ("." %in% all.vars(formula)) {
    ff <- Formula::as.Formula(formula)
    return(list(frame = ff, count = terms(ff, data = data, rhs = 1L),
                zero = if (length(parts$rhs) == 2L) terms(ff, data = data, rhs = 2L)))
  }
  rhs <- parts$rhs
  side <- function(right)
    structure(call("~", parts$lhs, right), class = "formula", .Environment = parts$env)
  list(frame = side(if (length(rhs) == 2L) call("+", rhs[[1L]], rhs[[2L]]) else rhs[[1L]]),
       count = terms(side(rhs[[1L]]), data = data),
       zero = if (length(rhs) == 2L) terms(side(rhs[[2L]]), data = data))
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

# The frame that model.frame(drop.unused.levels = TRUE) gives, from the one
# it gives without: each factor loses the levels that no row has, with
# model.frame()'s warning where that drops its contrasts.  A tabulate() of
# each factor tells whether it has unused levels, where model.frame() forms
# unique() of the factor and a factor of that.
drop_unused_levels <- function(mf) {
  for (j in seq_along(mf)) {
    x <- .subset2(mf, j)
    if (is.factor(x) && any(tabulate(x, nlevels(x)) == 0L)) {
      contrasts <- attr(x, "contrasts")
      mf[[j]] <- x[, drop = TRUE]
      if (!identical(attr(mf[[j]], "contrasts"), contrasts))
        warning(gettextf("contrasts dropped from factor %s due to missing levels", names(mf)[j]),
                domain = NA, call. = FALSE)
    }
  }
  mf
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
    # the frame's column is named by the whole deparsed call, in one string
    # however long (deparse() alone splits a long call over several)
    term <- mf[[deparse1(vars[[i + 1L]])]]
    off <- if (is.null(off)) term else off + term
  }
  if (!is.null(off)) {
    if (!is.numeric(off) || !is.null(dim(off)) && NCOL(off) != 1L)
      stop("offsets must be numeric vectors", call. = FALSE)
    off <- as.double(off)
  }
  off
}

# The response of the frame, the na.action applied to both, and the model
# matrices of the two parts.  A one-part formula gives the zero part the
# count part's regressors and offset() terms, as pscl does; a zero part
# with the count part's terms shares its model matrix.
frame_parts <- function(mf, pt, two_parts, zero_part, data, na.action, threads = 1L) {
  response <- read_response(mf[[1L]])
  mf <- apply_na_action(mf, response, na.action)
  keep <- attr(mf, "kept_rows")
  attr(mf, "kept_rows") <- NULL
  if (!is.null(keep)) response <- subset_response(response, keep)
  X <- frame_matrix(pt$count, mf, threads)
  mtZ <- NULL
  Z <- NULL
  if (zero_part) {
    mtZ <- terms(update(if (two_parts) pt$zero else pt$count, if (two_parts) ~ . else NULL ~ .),
                 data = data)
    Z <- if (!two_parts || identical(mtZ, pt$count)) X else frame_matrix(mtZ, mf, threads)
  }
  list(mf = mf, response = response, X = X, mtZ = mtZ, Z = Z)
}

# model.matrix(terms, mf), written on the engine's threads when every term
# is a variable of the frame that is a plain numeric vector (no factor, no
# interaction, no matrix such as poly()): then the model matrix is the
# intercept and those vectors as doubles, and the same matrix, row names
# and "assign" included.  At large n a fresh matrix costs mostly its first
# touch, which the threads share.  (`contrasts` go to model.matrix() for the
# frames that it makes; plain numeric columns have none.)
frame_matrix <- function(terms, mf, threads = 1L, contrasts = NULL) {
  labels <- attr(terms, "term.labels")
  plain <- all(attr(terms, "order") == 1L) && all(labels %in% names(mf)) &&
    all(vapply(labels, function(v) {
      x <- mf[[v]]
      (is.double(x) || is.integer(x)) && is.null(attributes(x))
    }, TRUE))
  if (!plain) return(model.matrix(terms, mf, contrasts.arg = contrasts))
  intercept <- attr(terms, "intercept") == 1L
  X <- .Call(qf_columns, unname(as.list(mf)[labels]), intercept, nrow(mf), as.integer(threads))
  dimnames(X) <- list(row.names(mf), c(if (intercept) "(Intercept)", labels))
  attr(X, "assign") <- c(if (intercept) 0L, seq_along(labels))
  X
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
# or interval ends that are whole numbers from 0 up and below 2^53 (beyond,
# doubles do not hold every whole number), finite regressors, observations
# to fit, zeros for a zero part (and positive counts for a hurdle), no
# zeros for a truncated model, and model matrices of full rank (or, with
# aliased_ok, the QR decompositions of those that are not, as list(count,
# zero), which the result gives invisibly).
check_data <- function(response, w, X, Z, family, every = is.null(w) || all(w > 0),
                       threads = 1L, aliased_ok = FALSE) {
  n <- nrow(X)
  # the values of the observations that are fitted (of positive weight)
  fitted_only <- function(v) if (every) v else v[w > 0]
  first <- function(bad, v) sprintf("observation %d is %s", which(bad)[1L], format(v[bad][1L]))
  missing_response <- function(bad)
    stop(sprintf(paste0("the response is missing for observation %d: drop such rows with ",
                        "na.action = na.omit"), which(bad)[1L]), call. = FALSE)
  if (response$interval) {
    lo <- response$lower
    up <- response$upper
    # One scan of each end gives its missing values, its range and its
    # count of fractional values (floor(Inf) is Inf), and clears most data;
    # the tests that name the first bad end run otherwise.
    scan_lo <- scan_doubles(lo, threads)
    scan_up <- scan_doubles(up, threads)
    if (scan_lo[["missing"]] > 0 || scan_up[["missing"]] > 0)
      missing_response(is.na(lo) | is.na(up))
    clear <- n == 0L ||
      scan_lo[["least"]] >= 0 && scan_lo[["largest"]] < 2^53 && scan_lo[["fractional"]] == 0 &&
      scan_up[["fractional"]] == 0 && all(lo <= up) &&
      (scan_up[["largest"]] < 2^53 || all(up < 2^53 | up == Inf))
    if (!clear) {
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
        stop(sprintf(paste0("the lower end of an interval exceeds its upper end (observation ",
                            "%d: [%s, %s])"), which(bad)[1L], format(lo[bad][1L]),
                     format(up[bad][1L])), call. = FALSE)
      if (any(bad <- is.finite(up) & up != floor(up)))
        stop("the upper end of an interval is not a whole number (", first(bad, up), ")",
             call. = FALSE)
      if (any(bad <- lo >= 2^53 | is.finite(up) & up >= 2^53))
        stop("an interval end is too large (", first(bad, ifelse(lo >= 2^53, lo, up)),
             "): ends must be below 2^53; use Inf as the upper end for \"at least lower\"",
             call. = FALSE)
    }
    has_zero <- any(fitted_only(lo) == 0)
    all_zero <- all(fitted_only(up) == 0)
    zero_end <- up
  } else {
    y <- response$y
    # One scan gives the missing counts, the least and the largest count and
    # the fractional ones, and clears most data; the tests that name the
    # first bad count run otherwise.
    scan_y <- scan_doubles(y, threads)
    if (scan_y[["missing"]] > 0) missing_response(is.na(y))
    range_y <- if (n > 0L) c(scan_y[["least"]], scan_y[["largest"]]) else c(0, 0)
    if (!(all(is.finite(range_y)) && range_y[1L] >= 0 && scan_y[["fractional"]] == 0)) {
      if (any(bad <- is.infinite(y)))
        stop("counts must be finite (", first(bad, y), ")", call. = FALSE)
      if (any(bad <- y < 0))
        stop("negative counts (", first(bad, y), ")", call. = FALSE)
      if (any(bad <- y != floor(y)))
        stop("counts must be whole numbers (", first(bad, y), ")", call. = FALSE)
    }
    if (range_y[2L] >= 2^53)
      stop("a count is too large (", first(y >= 2^53, y), "): counts must be below 2^53",
           call. = FALSE)
    # counts are not negative: some are zero when the least is
    if (every) {
      has_zero <- range_y[1L] == 0
      all_zero <- range_y[2L] == 0
    } else {
      has_zero <- any(y[w > 0] == 0)
      all_zero <- all(y[w > 0] == 0)
    }
    zero_end <- y
  }
  if (n == 0L || !every && !any(w > 0))
    stop("no observations to fit (after subset, missing values and zero weights)", call. = FALSE)
  rank <- list(count = check_matrix(X, "count", w, every, threads, aliased_ok))
  # (a zero part with the count part's model matrix has been checked with it)
  if (family$zero_part && !identical(Z, X))
    rank$zero <- check_matrix(Z, "zero", w, every, threads, aliased_ok)
  if (family$zero == "inflation" && !has_zero)
    stop("the response has no zeros: the zero part of a zero-inflated model cannot be ",
         "identified", call. = FALSE)
  if (family$zero == "hurdle" && !has_zero)
    stop("the response has no zeros: the zero part of a hurdle model (zero against positive ",
         "counts) cannot be identified", call. = FALSE)
  if (family$zero == "hurdle" && all_zero)
    stop("every count is zero: the count part of a hurdle model (the positive counts) ",
         "cannot be identified", call. = FALSE)
  if (family$zero == "truncated" && has_zero) {
    zeros <- if (every) zero_end == 0 else zero_end == 0 & w > 0
    if (any(zeros))
      stop(sprintf(paste0("zeros in the response of a zero-truncated model (observation %d), ",
                          "which gives a count of 0 no probability: use zero = \"none\" or ",
                          "\"hurdle\", or drop the zeros"), which(zeros)[1L]), call. = FALSE)
  }
  if (all_zero)
    stop("every count is zero: the count model cannot be identified", call. = FALSE)
  invisible(rank)
}

# Finite entries, and full column rank over the observations that are
# fitted: aliased columns are named in an error or, with aliased_ok, the QR
# decomposition that finds them is returned for the fit to leave them out
# (aliased.R); NULL for a matrix of full rank.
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
check_matrix <- function(M, part, w, every = is.null(w) || all(w > 0), threads = 1L,
                         aliased_ok = FALSE) {
  Mw <- if (every) M else M[w > 0, , drop = FALSE]
  G <- threaded_crossprod(Mw, threads)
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
  if (qrM$rank < ncol(M) && aliased_ok) return(invisible(qrM))   # (see aliased.R)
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

# A fresh double vector of n, a copy of v (or n copies of one number),
# written on the engine's threads: at large n its cost is that of the first
# touch of its memory, which the threads share.
threaded_copy <- function(v, n, threads = 1L) {
  v <- as.double(v)
  out <- if (length(v) == 1L) .Call(qf_columns, list(), TRUE, n, as.integer(threads))
         else .Call(qf_columns, list(v), FALSE, n, as.integer(threads))
  if (length(v) == 1L && !identical(v, 1)) out <- out * v
  dim(out) <- NULL
  out
}

# c(missing, least, largest, fractional) of a vector of counts or interval
# ends: its NA and NaN, the least and the largest of its other values, and
# the count of finite values that are not whole, in one pass of the
# engine's threads (Inf and -Inf for the least and the largest of no
# values).
scan_doubles <- function(v, threads = 1L)
  setNames(.Call(qf_scan, as.double(v), as.integer(threads)),
           c("missing", "least", "largest", "fractional"))

# crossprod(M), or crossprod(M, w * M) for weights w, on the engine's
# threads for the few columns of most model matrices; R's own beyond them,
# where its blocked product wins.
threaded_crossprod <- function(M, threads = 1L, w = NULL) {
  if (!is.double(M) || ncol(M) > 32L)
    return(if (is.null(w)) crossprod(M) else crossprod(M * sqrt(w)))
  G <- .Call(qf_crossprod, M, if (!is.null(w)) as.double(w), as.integer(threads))
  dimnames(G) <- list(colnames(M), colnames(M))
  G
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

# The structure of control$start: NULL, or a list with named parts among
# count, zero and theta.
check_start_list <- function(start) {
  if (is.null(start)) return(invisible())
  if (!is.list(start))
    stop("start must be NULL or list(count = , zero = , theta = )", call. = FALSE)
  given <- names(start)
  if (length(start) && (is.null(given) || any(!nzchar(given))))
    stop(sprintf(paste0("start has an unnamed entry (entry %d): name each part, as in ",
                        "list(count = , zero = , theta = )"),
                 if (is.null(given)) 1L else which(!nzchar(given))[1L]), call. = FALSE)
  unknown <- setdiff(given, c("count", "zero", "theta"))
  if (length(unknown))
    stop(sprintf("start has a part `%s`: its parts may only be count, zero and theta%s",
                 unknown[1L], suggestion(unknown[1L], c("count", "zero", "theta"))),
         call. = FALSE)
}

# The lengths and values of control$start for a model with p count and q
# zero coefficients.
check_start <- function(start, p, q, family) {
  if (is.null(start)) return(invisible())
  ok <- function(v, len) is.numeric(v) && length(v) == len && all(is.finite(v))
  if (!is.null(start$count) && !ok(start$count, p))
    stop(sprintf("start$count must be %d finite numbers", p), call. = FALSE)
  if (!is.null(start$zero)) {
    if (!family$zero_part) stop("start$zero given for a model without zero part",
                                call. = FALSE)
    if (!ok(start$zero, q)) stop(sprintf("start$zero must be %d finite numbers", q), call. = FALSE)
  }
  if (!is.null(start$theta)) {
    if (family$dist == "poisson") stop("start$theta given for a Poisson model", call. = FALSE)
    if (!family$has_theta) stop("start$theta given for a model whose theta is fixed",
                                call. = FALSE)
    if (!ok(start$theta, 1L) || start$theta <= 0)
      stop("start$theta must be one positive number", call. = FALSE)
  }
}

# A model matrix given to quenfold.fit(): numeric, finite checks come later;
# columns without names are named x1, x2, ... (z1, ... for the zero part).
design_matrix <- function(M, what) {
  if (is.data.frame(M)) M <- as.matrix(M)
  if (!is.matrix(M) || !(is.numeric(M) || is.logical(M)))
    stop(sprintf("%s must be a numeric model matrix (model.matrix() makes one)", what),
         call. = FALSE)
  if (!is.double(M)) storage.mode(M) <- "double"
  if (is.null(colnames(M)) && ncol(M) > 0L) colnames(M) <- paste0(what, seq_len(ncol(M)))
  M
}

# An offset given to quenfold.fit() as a vector: NULL or n finite numbers.
vector_offset <- function(off, n, part) {
  if (is.null(off)) return(NULL)
  if (!is.numeric(off) || !is.null(dim(off)) && NCOL(off) != 1L)
    stop(sprintf("the %s offset must be a numeric vector", part), call. = FALSE)
  off <- as.double(off)
  check_offset(off, n, part)
  off
}

# Covariance of the parameters: the engine's, or else the inverse of the
# Hessian of the negative log-likelihood.  At the Poisson limit of the
# negative binomial (theta = Inf) the other parameters' covariance is that
# of the model with theta fixed there, and log(theta) has none.
fit_covariance <- function(opt, H, layout, limit) {
  k <- layout$k
  vc <- matrix(NA_real_, k, k)
  if (k == 0L) return(vc)
  free <- if (limit) setdiff(seq_len(k), layout$index$theta) else seq_len(k)
  if (!is.null(opt$vcov)) {
    vc[] <- opt$vcov
  } else if (length(free)) {
    singular <- function(e) {
      warning("quenfold: the Hessian is singular, no standard errors (", conditionMessage(e),
              ")", call. = FALSE)
      NA_real_
    }
    vc[free, free] <- tryCatch(solve(H[free, free, drop = FALSE]), error = singular)
  }
  if (any(diag(vc) < 0, na.rm = TRUE)) {
    warning("quenfold: the Hessian is not positive definite, no standard errors",
            call. = FALSE)
    vc[] <- NA_real_
  }
  vc
}

# The response as the fit keeps it: the counts, or a matrix with columns
# lower and upper.
response_component <- function(response, rn, threads = 1L) {
  if (!response$interval) {
    y <- threaded_copy(response$y, length(response$y), threads)
    names(y) <- rn
    return(y)
  }
  out <- cbind(lower = response$lower, upper = response$upper)
  rownames(out) <- rn
  out
}

as_double_matrix <- function(M) {
  M <- unname(M)
  attr(M, "assign") <- NULL
  attr(M, "contrasts") <- NULL
  storage.mode(M) <- "double"
  M
}

# Each observation's mean count given its interval under the fit, from the
# sums of predict.R in logs (finite where every probability of an interval
# underflows), at the linear predictors eta and zeta (offsets included).
interval_means <- function(family, response, eta, zeta, theta) {
  law <- law_at(family, eta, zeta, if (!is.null(theta)) log(theta))
  interval_mean(family, response$lower, response$upper, law)
}

prefixed <- function(prefix, names) if (length(names)) paste0(prefix, names) else character(0)

# Wall-clock seconds, to the microsecond, for the phases of a fit.
now <- function() as.numeric(Sys.time())
