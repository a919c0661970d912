# The random-effects structure of a formula with random terms beyond one
# random intercept per part: slopes, uncorrelated terms, several grouping
# factors, crossed or nested, in either part.
#
# Each random term `(lhs | g)` of a part has a model matrix X_t (the columns
# of lhs, n x p_t) and a grouping factor with levels 1..L_t; its effects are
# b_{t,l} ~ N(0, Sigma_t) for each level l, independent across levels and
# terms.  Writing b = Lambda u with u ~ N(0, I) and Lambda block diagonal,
# one lower triangular Cholesky factor Lambda_t of Sigma_t = Lambda_t
# Lambda_t' per level, the random part of the predictors is
#
#   eta = X beta + offset + Z_count Lambda_count u_count,
#   zeta = Z gamma + offset + Z_zero Lambda_zero u_zero,
#
# with Z's columns those of the terms, level by level and within a level the
# term's columns (Z = X_t times the level's indicator).  The parameters of
# Lambda_t are its lower triangle in column order, the diagonal on the log
# scale: a diagonal entry of Lambda_t is the conditional SD of that column's
# effect given the earlier columns', so an SD at zero is a log parameter
# running down to -Inf and stays visible as such.  For a scalar term the
# parameter is the log SD of the random intercept, as in the one-intercept
# fits.  `(lhs || g)` is one scalar term per column of lhs (no correlation);
# `(lhs | a/b)` is `(lhs | a) + (lhs | a:b)`.  Terms of different parts are
# independent: there is no correlation across the parts.


## -- The terms as written ----------------------------------------------------

# The random terms of one part (bar calls) as a list of term descriptions:
# text (the term as written), lhs (the expression of its columns), group
# (the grouping expression), split (TRUE for `||`).  Nested grouping
# factors are expanded here; the checks name the term they refuse.
expand_bars <- function(bars, part) {
  out <- list()
  for (bar in bars) {
    text <- paste0("(", deparse1(bar), ")")
    split <- identical(bar[[1L]], as.name("||"))
    groups <- nested_groups(bar[[3L]], text)
    for (g in groups)
      out[[length(out) + 1L]] <- list(text = text, lhs = bar[[2L]], group = g, split = split,
                                      part = part)
  }
  out
}

# a/b/c is the factors a, a:b and a:b:c; a:b is one factor; sums and
# products of factors are not a grouping factor.
nested_groups <- function(g, text) {
  if (is.call(g) && identical(g[[1L]], as.name("(")) && length(g) == 2L)
    return(nested_groups(g[[2L]], text))
  if (is.call(g) && identical(g[[1L]], as.name("/")) && length(g) == 3L) {
    outer <- nested_groups(g[[2L]], text)
    inner <- nested_groups(g[[3L]], text)
    if (length(inner) != 1L)
      stop(sprintf("%s: the inner factor of a nesting a/b must be one factor", text),
           call. = FALSE)
    return(c(outer, list(call(":", outer[[length(outer)]], inner[[1L]]))))
  }
  if (is.call(g) && (identical(g[[1L]], as.name("+")) || identical(g[[1L]], as.name("*")) ||
                     identical(g[[1L]], as.name("-"))))
    stop(sprintf(paste0("%s: `%s` is not a grouping factor; write crossed factors as ",
                        "separate terms, (1 | a) + (1 | b)"), text, deparse1(g)), call. = FALSE)
  if (is.call(g) && identical(g[[1L]], as.name(":")))
    return(list(g))
  if (!is.name(g))
    stop(sprintf("%s: the grouping factor must be a variable or an interaction a:b of variables",
                 text), call. = FALSE)
  list(g)
}

# The variables that the random terms read, as expressions for the model
# frame: those of each lhs and each grouping expression.
random_frame_vars <- function(terms) {
  vars <- list()
  for (t in terms) {
    f <- call("~", call("+", t$lhs, t$group))
    v <- as.list(attr(stats::terms(stats::as.formula(f, env = emptyenv())), "variables"))[-1L]
    vars <- c(vars, v)
  }
  vars[!duplicated(vapply(vars, deparse1, ""))]
}


## -- The structure from the model frame ------------------------------------

# The columns of a term's lhs at the rows of the model frame mf (the
# frame's columns are named as the formula's variables, so that a
# variable such as log(x) is read rather than evaluated again).
term_matrix <- function(term, mf) {
  tt <- stats::terms(stats::as.formula(call("~", term$lhs), env = term$env))
  vars <- vapply(as.list(attr(tt, "variables"))[-1L], deparse1, "")
  sub <- mf[vars]
  attr(sub, "terms") <- tt
  X <- tryCatch(stats::model.matrix(tt, sub), error = function(e)
    stop(sprintf("%s: its columns cannot be formed (%s)", term$text, conditionMessage(e)),
         call. = FALSE))
  attr(X, "xlev") <- stats::.getXlevels(tt, sub)
  if (ncol(X) == 0L)
    stop(sprintf("%s: the term has no columns", term$text), call. = FALSE)
  if (anyNA(X))
    stop(sprintf("%s: its columns are missing for observation %d: drop such rows with ",
                 term$text, which(rowSums(is.na(X)) > 0)[1L]),
         "na.action = na.omit", call. = FALSE)
  X
}

# The random-effects structure of the terms (expand_bars()' descriptions
# of both parts) at the model frame mf:
#   terms     per term: part, text, group (name), levels, cnms (column names),
#             nc, nl, cols (positions in u), theta (positions in the
#             covariance parameters), diag (which of those are log diagonals)
#   Zt        list(eta, zeta): q x n sparse transposed designs, the rows of
#             the other part's effects empty (q = all effects of both parts)
#   q, parts  the number of effects, the parts with random terms
#   Lambda    the map from the covariance parameters to the q x q factor
#   theta     names, start and lower bound of the covariance parameters
re_structure <- function(terms, mf, env) {
  n <- NROW(mf)
  built <- list()
  for (t in terms) {
    t$env <- env
    g <- grouping_factor(t$group, mf, env)
    X <- term_matrix(t, mf)
    if (t$split) {
      for (j in seq_len(ncol(X))) {
        s <- t
        s$X <- structure(X[, j, drop = FALSE], xlev = attr(X, "xlev"))
        s$g <- g
        built[[length(built) + 1L]] <- s
      }
    } else {
      t$X <- X
      t$g <- g
      built[[length(built) + 1L]] <- t
    }
  }
  # the effects of the count part first, then the zero part's
  built <- built[order(match(vapply(built, `[[`, "", "part"), c("count", "zero")))]
  key <- vapply(built, function(t) paste(t$part, deparse1(t$group),
                                         paste(colnames(t$X), collapse = ",")), "")
  if (anyDuplicated(key))
    stop(sprintf(paste0("%s: the same effects of the same grouping factor twice in the %s part ",
                        "(their variances could not be told apart)"),
                 built[[anyDuplicated(key)]]$text, built[[anyDuplicated(key)]]$part),
         call. = FALSE)
  q <- 0L
  ntheta <- 0L
  rows <- list(eta = list(), zeta = list())
  lam_i <- lam_j <- lam_k <- integer(0)
  out <- vector("list", length(built))
  theta_names <- character(0)
  theta_diag <- logical(0)
  for (k in seq_along(built)) {
    t <- built[[k]]
    nc <- ncol(t$X)
    nl <- nlevels(t$g)
    if (nc >= nl && nc > 1L)
      stop(sprintf(paste0("%s: %d effects per level of %s but only %d levels: their covariance ",
                          "cannot be estimated"), t$text, nc, deparse1(t$group), nl), call. = FALSE)
    cols <- q + seq_len(nc * nl)
    gi <- as.integer(t$g)
    ii <- as.vector(outer(seq_len(nc), (gi - 1L) * nc, `+`)) + q
    jj <- rep(seq_len(n), each = nc)
    xx <- as.vector(t(t$X))
    keep <- xx != 0
    pred <- if (t$part == "count") "eta" else "zeta"
    rows[[pred]][[length(rows[[pred]]) + 1L]] <- list(i = ii[keep], j = jj[keep], x = xx[keep])
    # the lower triangle of Lambda_t, column by column, and each entry's parameter
    lt <- which(lower.tri(diag(nc), diag = TRUE), arr.ind = TRUE)
    lt <- lt[order(lt[, 2L], lt[, 1L]), , drop = FALSE]
    tk <- ntheta + seq_len(nrow(lt))
    base <- (seq_len(nl) - 1L) * nc + q
    lam_i <- c(lam_i, as.vector(outer(lt[, 1L], base, `+`)))
    lam_j <- c(lam_j, as.vector(outer(lt[, 2L], base, `+`)))
    lam_k <- c(lam_k, rep(tk, nl))
    cn <- colnames(t$X)
    gname <- deparse1(t$group)
    theta_names <- c(theta_names, ifelse(lt[, 1L] == lt[, 2L],
      sprintf("%s: log(sd_%s|%s)", t$part, cn[lt[, 1L]], gname),
      sprintf("%s: chol_%s.%s|%s", t$part, cn[lt[, 1L]], cn[lt[, 2L]], gname)))
    theta_diag <- c(theta_diag, lt[, 1L] == lt[, 2L])
    out[[k]] <- list(part = t$part, text = t$text, group = gname, expr = t$group,
                     levels = levels(t$g), index = gi, X = unname(t$X), cnms = cn, nc = nc, nl = nl, cols = cols,
                     theta = tk, theta0 = tk, pairs = lt, lhs = t$lhs,
                     xlev = attr(t$X, "xlev"))
    q <- q + nc * nl
    ntheta <- ntheta + nrow(lt)
  }
  zt <- function(r) {
    if (!length(r)) return(NULL)
    Matrix::sparseMatrix(i = unlist(lapply(r, `[[`, "i")), j = unlist(lapply(r, `[[`, "j")),
                         x = unlist(lapply(r, `[[`, "x")), dims = c(q, n))
  }
  parts <- unique(vapply(out, `[[`, "", "part"))
  # the scalar parameters are log SDs; an SD of 0.5 starts every term,
  # uncorrelated
  list(terms = out, Zt = list(eta = zt(rows$eta), zeta = zt(rows$zeta)), q = q, parts = parts,
       Lambda = list(i = lam_i, j = lam_j, k = lam_k),
       theta = list(names = theta_names, diag = theta_diag,
                    start = ifelse(theta_diag, log(0.5), 0),
                    lower = ifelse(theta_diag, log(1e-8), -Inf)))
}

# Lambda(theta), the q x q block-diagonal factor: exp() of the log
# diagonals, the other entries as they are.
re_lambda <- function(re, theta) {
  v <- ifelse(re$theta$diag, exp(theta), theta)
  Matrix::sparseMatrix(i = re$Lambda$i, j = re$Lambda$j, x = v[re$Lambda$k],
                       dims = c(re$q, re$q), triangular = FALSE)
}

# The lower triangular factor Lambda_t of one term, and the covariance
# Sigma_t = Lambda_t Lambda_t' with its SDs and correlations.
term_factor <- function(term, theta) {
  nc <- term$nc
  L <- matrix(0, nc, nc)
  v <- theta[term$theta]
  d <- term$pairs[, 1L] == term$pairs[, 2L]
  v[d] <- exp(v[d])
  L[term$pairs] <- v
  L
}

term_covariance <- function(term, theta) {
  L <- term_factor(term, theta)
  S <- tcrossprod(L)
  sd <- sqrt(diag(S))
  cor <- S / outer(sd, sd)
  cor[!is.finite(cor)] <- NA
  diag(cor) <- 1
  dimnames(S) <- dimnames(cor) <- list(term$cnms, term$cnms)
  list(L = L, cov = S, sd = setNames(sd, term$cnms), cor = cor)
}
