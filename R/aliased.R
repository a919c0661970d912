# Aliased columns.  A model matrix whose columns are linearly dependent (a
# factor interaction with an empty cell, a regressor that is a sum of
# others) leaves some coefficients unidentified: the likelihood is the same
# along every direction b of its null space, X b = 0.  As glm does, the
# columns that the pivoted QR decomposition finds to be linear combinations
# of earlier ones are left out of the fit, and their coefficients are NA.
# The QR is R's (LINPACK's limited pivoting, as glm.fit uses it), so the
# columns left out are the later ones of each dependent set, the ones glm
# leaves out.
#
# The fit keeps for each part
#   aliased     a logical per column of the model matrix, TRUE where the
#               column was left out;
#   null_space  (only where some column is aliased) an orthonormal basis N
#               of the null space of the fitted rows' model matrix: x'b is
#               estimable, the same for every b that fits, iff x'N = 0.
# Its coefficients, vcov, hessian and linear predictors are those of the
# columns that were fitted; coef(), vcov() and confint() put the aliased
# ones back as NA.

# The model matrices without their aliased columns, from the QR
# decompositions that check_matrix() made of the rank-deficient ones (NULL
# for a full-rank part); the start values, given for every column, lose
# those of the aliased ones.
drop_aliased <- function(X, Z, decompositions, start) {
  shared <- !is.null(Z) && identical(Z, X)
  count <- part_aliasing(X, decompositions$count)
  zero <- if (!is.null(Z)) {
    if (shared) count else part_aliasing(Z, decompositions$zero)
  }
  Xf <- estimated_columns(X, count$aliased)
  Zf <- if (shared) Xf else if (!is.null(Z)) estimated_columns(Z, zero$aliased)
  trim <- function(v, aliased)
    if (!is.null(v) && any(aliased) && length(v) == length(aliased)) v[!aliased] else v
  if (!is.null(start)) {
    start$count <- trim(start$count, count$aliased)
    if (!is.null(zero)) start$zero <- trim(start$zero, zero$aliased)
  }
  list(X = Xf, Z = Zf, start = start,
       aliased = list(count = count$aliased, zero = zero$aliased),
       null_space = if (any(count$aliased) || any(zero$aliased))
         list(count = count$null_space, zero = zero$null_space))
}

part_aliasing <- function(M, qrM) {
  aliased <- setNames(rep(FALSE, ncol(M)), colnames(M))
  if (is.null(qrM) || qrM$rank == ncol(M)) return(list(aliased = aliased))
  r <- qrM$rank
  p <- ncol(M)
  aliased[qrM$pivot[seq.int(r + 1L, p)]] <- TRUE
  # With the columns in pivot order, M P = Q [R11 R12]: the null space is
  # spanned by P (-R11^-1 R12 ; I), orthonormalised.
  R <- qr.R(qrM)
  N <- rbind(if (r > 0L) -backsolve(R[seq_len(r), seq_len(r), drop = FALSE],
                                    R[seq_len(r), seq.int(r + 1L, p), drop = FALSE]),
             diag(1, p - r))
  N[qrM$pivot, ] <- N
  N <- qr.Q(qr(N))
  dimnames(N) <- list(colnames(M), NULL)
  list(aliased = aliased, null_space = N)
}

# The columns of M that were fitted, with their "assign" entries (the
# contrasts stay: they describe the factors, not the columns).
estimated_columns <- function(M, aliased) {
  if (is.null(aliased) || !any(aliased)) return(M)
  assign <- attr(M, "assign")
  contrasts <- attr(M, "contrasts")
  M <- M[, !aliased, drop = FALSE]
  if (!is.null(assign)) attr(M, "assign") <- assign[!aliased]
  if (!is.null(contrasts)) attr(M, "contrasts") <- contrasts
  M
}

# The aliased columns of one part of a fit (all FALSE for a fit without
# them, such as a fit with random effects, which refuses aliased columns).
aliased_of <- function(object, part) {
  a <- object$aliased[[part]]
  if (is.null(a)) {
    cf <- object$coefficients[[part]]
    a <- setNames(rep(FALSE, length(cf)), names(cf))
  }
  a
}

has_aliased <- function(object) any(unlist(object$aliased))

# The coefficients of one part with NA in the places of the aliased columns.
with_aliased <- function(object, part) {
  cf <- object$coefficients[[part]]
  a <- object$aliased[[part]]
  if (is.null(a) || !any(a)) return(cf)
  out <- setNames(rep(NA_real_, length(a)), names(a))
  out[!a] <- cf
  out
}

# A covariance matrix of the fitted coefficients with NA rows and columns
# for the aliased ones, in the order of `names`.
complete_vcov <- function(V, names) {
  out <- matrix(NA_real_, length(names), length(names), dimnames = list(names, names))
  out[rownames(V), colnames(V)] <- V
  out
}

# Which rows of a model matrix M of a part (all its columns) give an
# estimable linear predictor: x'N = 0 within a tolerance relative to |x|,
# as the estimability package judges it.
estimable_rows <- function(object, part, M, tol = 1e-8) {
  N <- object$null_space[[part]]
  if (is.null(N) || NROW(M) == 0L) return(rep(TRUE, NROW(M)))
  chk <- M %*% N
  ssq <- rowSums(M^2)
  ssq < tol | rowSums(chk^2) < tol * ssq
}

# The message of print() and summary() for a part with aliased columns,
# in glm's words.
singularity_note <- function(aliased) {
  k <- sum(aliased)
  if (k == 0L) "" else sprintf(" (%d not defined because of singularities)", k)
}
