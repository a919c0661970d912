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
# Nonlinear modes are linearised by the delta method on the grid, in the
# parameters c(beta, gamma, log theta) of vcov.full, so that the
# uncertainty of theta counts where the quantity depends on it; a
# `vcov.` of the coefficients alone (as emmeans gives zeroinfl fits) holds
# theta at its estimate.

recover_data.quenfold <- function(object, mode = c("response", "count", "zero", "prob0"),
                                  ...) {
  mode <- match.arg(mode)
  tt <- object$terms
  trms <- delete.response(if (mode == "count") tt$count
                          else if (mode == "zero" && !is.null(tt$zero)) tt$zero
                          else tt$full)
  # offset() terms are read as the variables they hold, as for zeroinfl
  env <- new.env(parent = attr(trms, ".Environment"))
  env$offset <- function(x) x
  attr(trms, ".Environment") <- env
  emmeans::recover_data(object$call, trms, NULL, ...)
}

emm_basis.quenfold <- function(object, trms, xlev, grid,
                               mode = c("response", "count", "zero", "prob0"),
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
  p <- length(object$coefficients$count)
  nz <- length(object$coefficients$zero)
  # The grid of modes "count" and "zero" holds the variables of their part
  # alone; the other part, on which their prediction does not depend, is
  # held at 0.
  absent <- function(k) list(M = matrix(0, n, k), offset = rep(0, n))
  count <- if (mode == "zero") absent(p) else part("count")
  zero <- if (family$zero_part) { if (mode == "count") absent(nz) else part("zero") }
  V <- emm_vcov(object, if (missing(vcov.)) NULL else vcov.)
  if (lin.pred && mode %in% c("count", "zero")) {
    i <- if (mode == "count") seq_len(p) else p + seq_len(nz)
    misc <- if (mode == "count") list(tran = "log", inv.lbl = "count")
            else list(tran = zero_tran(family), inv.lbl = "prob")
    return(list(X = if (mode == "count") count$M else zero$M,
                bhat = unname(coef(object, model = mode)), nbasis = matrix(NA_real_),
                V = V[i, i, drop = FALSE], dffun = function(k, dfargs) Inf, dfargs = list(),
                misc = misc))
  }
  d <- list(X = count$M, offx = count$offset)
  if (family$zero_part) {
    d$Z <- zero$M
    d$offz <- zero$offset
  }
  type <- switch(mode, response = "response", count = "count", zero = "zero", prob0 = "prob")
  q <- prediction(object, d, type, at = 0)
  lp <- predictors(object, d)
  bhat <- as.vector(q(lp$eta, lp$zeta, lp$lt))
  J <- delta_jacobian(object, d, q, lp)[[1L]]
  if (ncol(V) < ncol(J)) J <- J[, seq_len(ncol(V)), drop = FALSE]   # theta held
  list(X = diag(1, n), bhat = bhat, nbasis = matrix(NA_real_), V = J %*% V %*% t(J),
       dffun = function(k, dfargs) Inf, dfargs = list(), misc = list(offset.mult = 0))
}

# The covariance for emmeans: vcov.full by default (log theta held at the
# Poisson limit, as for predict), or the user's `vcov.`, a function of the
# fit or a matrix, of the coefficients alone (theta then held) or of the
# coefficients and log(theta).
emm_vcov <- function(object, vcov.) {
  if (is.null(vcov.)) return(unname(delta_vcov(object)))
  if (is.function(vcov.)) vcov. <- vcov.(object)
  k <- length(coef(object))
  full <- nrow(object$vcov.full)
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
