# Support for emmeans: recover_data() and emm_basis() methods, registered
# when emmeans is loaded.  The modes are those emmeans offers for zeroinfl
# and hurdle fits:
#   "response"  the mean E[Y]
#   "count"     the mean mu of the count distribution (lin.pred = TRUE: its
#               linear predictor, with the log as transformation)
#   "zero"      the probability of a zero that the zero part gives, p0, as
#               predict(type = "zero") gives it (lin.pred = TRUE: the zero
#               part's linear predictor)
#   "prob0"     P(Y = 0)
#   "link"      the count part's linear predictor, log mu
# The mean of the count distribution is exp(x'beta + offset): modes
# "count", "link" and, for a model without a zero part, "response" have
# the count part's linear predictor as basis, as emmeans gives glm fits,
# with the log as transformation.  Mode "count" is shown on the response
# scale (lin.pred = TRUE: on the scale of the linear predictor); "link" and
# the "response" of a one-part model are shown, as glm and glm.nb fits are,
# on the scale of the linear predictor, with type = "response" or regrid()
# giving means (averages over a grid are then back-transformed averages of
# the linear predictor, as for glm.nb).  Their contrasts and joint
# tests are those of the coefficients, an offset given to emmeans is added
# to the linear predictor, and aliased coefficients are NA with the null
# space of the model matrix as emmeans' non-estimable basis.  The other
# modes are nonlinear in both parts: they are linearised by the delta
# method on the grid, in the parameters c(beta, gamma, log theta) of
# vcov.full, so that the uncertainty of theta counts where the quantity
# depends on it; a `vcov.` of the coefficients alone (as emmeans gives
# zeroinfl fits) holds theta at its estimate.  An offset given to emmeans
# is there the count part's (in place of its offset() terms), on the scale
# of its linear predictor.

recover_data.quenfold <- function(object, mode = c("response", "count", "zero", "prob0", "link"),
                                  ...) {
  mode <- match.arg(mode)
  trms <- delete.response(emm_terms(object, mode))
  # offset() terms are read as the variables they hold, as for zeroinfl
  env <- new.env(parent = attr(trms, ".Environment"))
  env$offset <- function(x) x
  attr(trms, ".Environment") <- env
  emmeans::recover_data(object$call, trms, NULL, ...)
}

# The terms of the grid of a mode: those of the part it depends on alone,
# or of the whole formula.  A part's terms carry the frame's prediction
# variables, so that the grid evaluates scale(x), poly(x, 2) and the like
# with the fit's centring and basis, not with the grid's own.
emm_terms <- function(object, mode) {
  tt <- object$terms
  part <- if (mode %in% c("count", "link")) "count" else if (mode == "zero" && !is.null(tt$zero)) "zero"
  if (is.null(part)) return(tt$full)
  with_predvars(tt[[part]], tt$full)
}

with_predvars <- function(part, full) {
  pv <- attr(full, "predvars")
  if (is.null(pv)) return(part)
  full_vars <- vapply(as.list(attr(full, "variables"))[-1L], deparse1, "")
  pv <- as.list(pv)[-1L]
  vars <- lapply(as.list(attr(part, "variables"))[-1L], function(v) {
    i <- match(deparse1(v), full_vars)
    if (is.na(i)) v else pv[[i]]
  })
  attr(part, "predvars") <- as.call(c(quote(list), vars))
  part
}

emm_basis.quenfold <- function(object, trms, xlev, grid,
                               mode = c("response", "count", "zero", "prob0", "link"),
                               lin.pred = FALSE, vcov., ...) {
  mode <- match.arg(mode)
  family <- object$family
  if (mode == "zero" && !family$zero_part && lin.pred)
    stop(sprintf("mode = \"zero\" with lin.pred = TRUE: the model (zero = \"%s\") has no zero part",
                 family$zero), call. = FALSE)
  m <- model.frame(trms, grid, na.action = na.pass, xlev = xlev)
  n <- nrow(grid)
  tt <- object$terms
  part <- function(name) {
    t <- delete.response(tt[[name]])
    list(M = model.matrix(t, m, contrasts.arg = object$contrasts[[name]]),
         offset = grid_offset(t, grid))
  }
  index <- object$layout$index
  V <- emm_vcov(object, if (missing(vcov.)) NULL else vcov.)
  if (mode %in% c("count", "link") || (mode == "response" && !family$zero_part))
    return(count_basis(object, part("count")$M, V[index$count, index$count, drop = FALSE],
                       lin.pred = lin.pred || mode != "count",
                       if (mode == "count") "count" else "response"))
  # The grid of mode "zero" holds the variables of its part alone; the count
  # part, on which p0 does not depend, is held at 0.
  absent <- function(k) list(M = matrix(0, n, k), offset = rep(0, n))
  count <- if (mode == "zero") absent(length(aliased_of(object, "count"))) else part("count")
  zero <- if (family$zero_part) part("zero")
  if (lin.pred && mode == "zero") {
    return(list(X = zero$M, bhat = unname(coef(object, model = "zero")),
                nbasis = emm_null_basis(object, "zero"),
                V = V[index$zero, index$zero, drop = FALSE],
                dffun = function(k, dfargs) Inf, dfargs = list(),
                misc = list(tran = zero_tran(family), inv.lbl = "prob")))
  }
  # cells whose prediction the fit determines (all but some of a
  # rank-deficient fit's)
  estimable <- (mode == "zero" | estimable_rows(object, "count", count$M)) &
    (!family$zero_part | estimable_rows(object, "zero", zero$M))
  d <- list(X = estimated_columns(count$M, object$aliased$count), offx = count$offset)
  if (family$zero_part) {
    d$Z <- estimated_columns(zero$M, object$aliased$zero)
    d$offz <- zero$offset
  }
  type <- switch(mode, response = "response", zero = "zero", prob0 = "prob")
  cells <- function(d) {
    q <- prediction(object, d, type, at = 0)
    lp <- predictors(object, d)
    J <- delta_jacobian(object, d, q, lp)[[1L]]
    if (ncol(V) < ncol(J)) J <- J[, seq_len(ncol(V)), drop = FALSE]   # theta held
    bhat <- as.vector(q(lp$eta, lp$zeta, lp$lt))
    bhat[!estimable] <- NA
    list(bhat = bhat, V = (J %*% V %*% t(J))[estimable, estimable, drop = FALSE])
  }
  at_grid <- cells(d)
  # emmeans adds an offset it is given to the estimates, here means and
  # probabilities: the hook forms them again with it in the count part's
  # linear predictor, and removes it from the grid.
  hook <- function(result, ...) {
    off <- result@grid[[".offset."]]
    if (is.null(off)) return(result)
    if (length(off) != n)
      stop("emmeans: the offset of a reference grid whose rows differ from the model's grid ",
           "cannot be placed in the linear predictor", call. = FALSE)
    d$offx <- rep_len(as.double(off), n)
    again <- cells(d)
    result@bhat <- again$bhat
    result@V <- again$V
    result@grid[[".offset."]] <- NULL
    result
  }
  nbasis <- if (all(estimable)) matrix(NA_real_)
            else diag(1, n)[, !estimable, drop = FALSE]
  list(X = diag(1, n), bhat = at_grid$bhat, nbasis = nbasis, V = at_grid$V,
       dffun = function(k, dfargs) Inf, dfargs = list(),
       misc = list(offset.mult = 0, postGridHook = hook, estHook = cell_estimates))
}

# The estimates of the linear functions of the grid's cells, as emmeans
# forms them, but refused where emmeans() or contrast() have added an
# offset: emmeans adds it to the estimates, here means and probabilities,
# where it belongs in the linear predictor of each cell; ref_grid(offset =)
# puts it there.
cell_estimates <- function(object, do.se = TRUE, tol = 1e-8, ...) {
  if (".offset." %in% names(object@grid))
    stop("emmeans: an offset of emmeans() or contrast() would be added to means and ",
         "probabilities of this mode, not to the count part's linear predictor; give it ",
         "to the reference grid, ref_grid(fit, offset = ) or at = list(<exposure> = ), ",
         "and average that grid", call. = FALSE)
  display <- object@misc$display
  rows <- if (!is.null(display) && length(display) == nrow(object@grid)) display
          else rep(TRUE, nrow(object@grid))
  bhat <- object@bhat
  active <- !is.na(bhat)
  N <- object@nbasis
  t(apply(object@linfct[rows, , drop = FALSE], 1L, function(x) {
    ssq <- sum(x^2)
    estimable <- !anyNA(x) && (is.na(N[1L]) || ssq < tol || sum((x %*% N)^2) < tol * ssq)
    if (!estimable) return(c(NA_real_, NA_real_, NA_real_))
    x <- x[active]
    used <- zapsmall(x) != 0
    se <- if (!do.se) 0
          else sqrt(max(sum(x[used] * (object@V[used, used, drop = FALSE] %*% x[used])), 0))
    c(sum(bhat[active] * x), se, if (do.se) object@dffun(x, object@dfargs) else 0)
  }))
}

# The basis of the count part's linear predictor: the grid's model matrix
# M (every column), the coefficients with NA for the aliased ones, and the
# covariance V of the estimated ones.
count_basis <- function(object, M, V, lin.pred, label) {
  misc <- list(tran = "log", inv.lbl = label)
  if (!lin.pred) misc$predict.type <- "response"
  list(X = M, bhat = unname(coef(object, model = "count")),
       nbasis = emm_null_basis(object, "count"), V = V,
       dffun = function(k, dfargs) Inf, dfargs = list(), misc = misc)
}

# emmeans' basis of the non-estimable functions of a part's coefficients:
# the null space of its model matrix, or NA for a part of full rank.
emm_null_basis <- function(object, part) {
  N <- object$null_space[[part]]
  if (is.null(N)) matrix(NA_real_) else unname(N)
}

# The covariance for emmeans: vcov.full by default (log theta held at the
# Poisson limit, as for predict), or the user's `vcov.`, a function of the
# fit or a matrix, of the coefficients alone (theta then held) or of the
# coefficients and log(theta).
emm_vcov <- function(object, vcov.) {
  if (is.null(vcov.)) return(unname(delta_vcov(object)))
  if (is.function(vcov.)) vcov. <- vcov.(object)
  k <- length(estimated_coef(object))
  full <- nrow(object$vcov.full)
  # vcov(fit) of a rank-deficient fit, with NA for the aliased coefficients
  every <- length(coef(object))
  if (is.matrix(vcov.) && every > k && nrow(vcov.) == every && ncol(vcov.) == every) {
    keep <- !is.na(coef(object))
    vcov. <- vcov.[keep, keep, drop = FALSE]
  }
  if (!is.matrix(vcov.) || !is.numeric(vcov.) || nrow(vcov.) != ncol(vcov.) ||
      !(nrow(vcov.) %in% c(k, full)))
    stop(sprintf(paste0("vcov. must be a square matrix of the %d coefficients (or of them and ",
                        "log(theta)), or a function that gives one"), k), call. = FALSE)
  unname(vcov.)
}

# The offset() terms of one part evaluated on the grid.
grid_offset <- function(tt, grid) {
  total <- rep(0, nrow(grid))
  for (v in as.list(attr(tt, "variables"))[-1L][attr(tt, "offset")])
    total <- total + eval(v, grid, environment(tt))
  total
}

# The transformation from the zero part's linear predictor to p0, for
# emmeans' regrid(): the link's inverse for zero inflation; for the hurdle,
# whose zero part models P(Y > 0), p0 = 1 - linkinv(zeta).
zero_tran <- function(family) {
  if (family$zero == "inflation") return(family$link)
  link <- make.link(family$link)
  list(linkfun = function(mu) link$linkfun(1 - mu), linkinv = function(eta) family$zero_prob(eta),
       mu.eta = function(eta) -link$mu.eta(eta), valideta = function(eta) TRUE,
       name = paste0(family$link, "(1 - p0)"))
}
