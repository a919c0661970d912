# A dispersion that depends on the data: dispersion = ~ w makes log(theta)
# of the negative binomial laws a linear predictor,
#   log(theta_i) = w_i' delta + offset_i,
# with the regressors and offset() terms of a one-sided formula, read from
# the same data and rows as the model's.  For dist = "negbin" theta is the
# size (Var = mu + mu^2 / theta_i), for "negbin1" Var = mu (1 + 1 / theta_i),
# for "compois" theta_i is the shape nu_i (Var close to mu / nu_i):
# positive coefficients mean less dispersion.  dispersion = ~ 1 (or
# NULL) is the model of one theta.  The engine's pass takes the design as
# the third predictor's (src/dispersion_pass.h); the fit starts from the
# model of one theta.

# The terms of the dispersion formula, or NULL for one theta (NULL, or ~ 1
# without offsets).  Stops for a model without an estimated theta and for
# what is not a one-sided formula.
dispersion_terms <- function(dispersion, family, data) {
  if (is.null(dispersion)) return(NULL)
  if (!inherits(dispersion, "formula") || length(dispersion) != 2L)
    stop("dispersion must be a one-sided formula such as ~ x", call. = FALSE)
  tt <- terms(dispersion, data = data)
  if (length(attr(tt, "term.labels")) == 0L && attr(tt, "intercept") == 1L &&
      is.null(attr(tt, "offset")))
    return(NULL)
  if (!isTRUE(family$has_theta))
    stop(sprintf(paste0("a dispersion formula needs a law with an estimated dispersion ",
                        "(dist = \"negbin\", \"negbin1\", \"genpois\" or \"compois\"); ",
                        "the %s law has %s"),
                 switch(family$count, poisson = "Poisson", family$count),
                 if (family$dist == "poisson") "none" else "a fixed theta"),
         call. = FALSE)
  tt
}

# The formula of the model frame with the dispersion formula's variables
# added, so that subset and na.action drop the same rows of them as of the
# rest.
frame_with_dispersion <- function(frame, dispersion) {
  rhs <- dispersion[[2L]]
  if (inherits(frame, "Formula")) {
    f <- formula(frame)
    return(Formula::as.Formula(structure(call("~", f[[2L]], call("|", f[[3L]], rhs)),
                                         class = "formula", .Environment = environment(f))))
  }
  structure(call("~", frame[[2L]], call("+", frame[[3L]], rhs)), class = "formula",
            .Environment = environment(frame))
}

# The dispersion's model matrix and offset (NULL where there is none) on
# the frame, checked: a missing or infinite value is an error naming its
# observation.
dispersion_design <- function(tt, mf) {
  W <- model.matrix(tt, mf)
  storage.mode(W) <- "double"
  bad <- rowSums(!is.finite(W)) > 0
  if (any(bad))
    stop(sprintf("the dispersion formula's regressors are missing or not finite (observation %d)",
                 which(bad)[1L]), call. = FALSE)
  if (qr(W)$rank < ncol(W))
    stop("the dispersion formula's model matrix is rank deficient", call. = FALSE)
  offset <- frame_offset(mf, tt, argument = FALSE)
  check_offset(offset, nrow(W), "dispersion")
  list(W = W, offset = offset, terms = tt, contrasts = attr(W, "contrasts"))
}

# The dispersion design of quenfold.fit(): a model matrix W of n rows (or
# NULL for one theta) and its offset, checked as dispersion_design() checks
# the formula's.
dispersion_matrix <- function(W, offset, n, family) {
  if (is.null(W)) {
    if (!is.null(offset))
      stop("offset.dispersion is given without a dispersion matrix", call. = FALSE)
    return(NULL)
  }
  if (!isTRUE(family$has_theta))
    stop(sprintf(paste0("a dispersion matrix needs a law with an estimated dispersion ",
                        "(dist = \"negbin\", \"negbin1\", \"genpois\" or \"compois\"), ",
                        "not dist = \"%s\"%s"),
                 family$count, if (!is.null(family$theta) && family$count != "geometric")
                   " with a fixed theta" else ""), call. = FALSE)
  W <- design_matrix(W, "dispersion")
  if (ncol(W) == 0L) stop("the dispersion matrix has no columns", call. = FALSE)
  if (nrow(W) != n)
    stop(sprintf("dispersion has %d rows and x %d: one row per observation", nrow(W), n),
         call. = FALSE)
  if (any(!is.finite(W)))
    stop(sprintf("the dispersion matrix is missing or not finite (observation %d)",
                 which(rowSums(!is.finite(W)) > 0)[1L]), call. = FALSE)
  if (qr(W)$rank < ncol(W)) stop("the dispersion matrix is rank deficient", call. = FALSE)
  list(W = W, offset = vector_offset(offset, n, "dispersion"))
}

# The fit of data whose log(theta) has the design data$dispersion (offset
# data$offset_dispersion): from the maximum of the model of one theta, its
# log(theta) taken as the least-squares fit of the design (or log(1e4)
# where that maximum is the Poisson limit), then Newton's method; on the
# workers of `cluster` when one is given, which receive the design with
# the other blocks of rows, or by `evaluators` (list(one, full): those of
# the model of one theta and of the dispersion's, over data held
# elsewhere, of which `data` is a sample with their value_scale).
# Returns what engine_fit() returns.
dispersion_fit <- function(data, start, control, cluster = NULL, evaluators = NULL) {
  t0 <- now()
  one <- data
  one$dispersion <- one$offset_dispersion <- NULL
  first <- engine_fit(one, start, control, cluster, evaluator = evaluators$one)
  one_theta <- engine_layout(one)
  W <- data$dispersion
  lt <- block(one_theta, first$par, "theta")
  if (isTRUE(first$theta_limit) || !is.finite(lt)) lt <- log(1e4)
  delta <- dispersion_start(W, data$offset_dispersion, lt)
  ev <- if (!is.null(evaluators)) evaluators$full
        else if (is.null(cluster)) local_evaluator(data) else cluster_evaluator(cluster, data)
  on.exit(ev$close(), add = TRUE)
  optimiser <- if (identical(control$method, "newton")) newton_engine else optim_engine
  n <- nrow(W)
  npos <- if (is.null(data$weights)) n else sum(data$weights > 0)
  control$value_scale <- if (!is.null(data$value_scale)) data$value_scale
                         else value_scale(data$weights, npos)
  opt <- optimiser(ev, c(first$par[one_theta$coef], delta), control)
  k <- length(opt$par)
  vc <- matrix(NA_real_, k, k)
  if (isTRUE(control$hessian)) {
    R <- if (all(is.finite(opt$hessian))) tryCatch(chol(opt$hessian), error = function(e) NULL)
    if (is.null(R))
      warning("quenfold: the Hessian is not positive definite at the estimates, ",
              "no standard errors", call. = FALSE)
    else vc <- chol2inv(R)
  }
  if (!all(is.finite(opt$par))) {
    opt$converged <- FALSE
    opt$message <- "some estimates are not finite"
  }
  opt$counts <- opt$counts + first$counts
  opt$iterations <- opt$iterations + first$iterations
  c(opt, list(theta_limit = FALSE, vcov = vc, time = now() - t0))
}

# The dispersion coefficients closest, in least squares, to one log(theta)
# lt for every observation.
dispersion_start <- function(W, offset, lt) {
  target <- rep(lt, nrow(W))
  if (!is.null(offset)) target <- target - offset
  delta <- qr.coef(qr(W), target)
  delta[is.na(delta)] <- 0
  unname(delta)
}

# log(theta) of each observation of a fit with a dispersion formula, from
# its design W and offset.
dispersion_predictor <- function(object, W, offset) {
  lt <- plain_product(W, object$coefficients$dispersion)
  if (!is.null(offset)) lt <- lt + offset
  lt
}

# log(theta) of each observation of the mixed data md at the block `delta`
# of the marginal likelihood's parameters: the one log(theta), or the
# dispersion formula's predictor W delta + offset.
mixed_log_theta <- function(md, delta) {
  if (is.null(md$dispersion)) return(delta)
  lt <- plain_product(md$dispersion, delta)
  if (!is.null(md$offset_dispersion)) lt <- lt + md$offset_dispersion
  lt
}

# The derivative in that block from the terms v_i of d/d log(theta_i),
# one per observation: sum(v) for one theta, W'v for a dispersion formula.
mixed_theta_sums <- function(md, v) {
  if (is.null(md$dispersion)) return(sum(v))
  drop(crossprod(md$dispersion, v))
}
