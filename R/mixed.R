# Random intercepts for grouped counts.  The fit runs through small steps,
# each with a documented result that a user may stop at:
#
#   mixed_formula()    the formula's random terms, per part, and the fixed formula
#   quenfold_mixed()   the model frame, the matrices and the grouping factor
#                      (a "mixed data" list: the matrix-level description of the fit)
#   mixed_objective()  the marginal log-likelihood and its gradient as functions of
#                      the parameters
#   mixed_fit()        the optimisation, the Hessian and the boundary of the variances
#   and the fitted object, whose methods are in mixed-methods.R.
#
# The model.  Group g has a random intercept b_g ~ N(0, s_count^2) added to
# the count part's linear predictor eta and (or) c_g ~ N(0, s_zero^2) added
# to the zero part's zeta, independent of each other.  With l_i the log
# probability of observation i's count or interval and w_i its weight, the
# marginal likelihood of group g is
#
#   L_g = int exp(sum_{i in g} w_i l_i(eta_i + b, zeta_i + c)) phi(b; s_count) phi(c; s_zero) db dc,
#
# and the fit maximises sum_g log L_g over the fixed effects, log(theta) and
# the log standard deviations.  The per-observation terms and their
# derivatives in (eta, zeta, log theta) are obs_derivs()'s.


## -- Step 1: the formula ------------------------------------------------------

# TRUE when the formula has a random term, a parenthesised bar `(1 | g)`,
# anywhere on its right-hand side.
has_random_terms <- function(formula) {
  # a missing or faulty formula is left to quenfold()'s own checks
  is_formula <- tryCatch(inherits(formula, "formula"), error = function(e) FALSE)
  if (!is_formula) return(FALSE)
  # a Formula object is a list of its parts: its plain formula holds the bars
  if (inherits(formula, "Formula")) formula <- formula(formula)
  rhs <- formula[[length(formula)]]
  # a random term is a call of `(` on a bar: most formulas have neither
  # among their names, which all.names() lists at once
  names <- all.names(rhs)
  "(" %in% names && any(c("|", "||") %in% names) && contains_bar(rhs)
}

is_bar_term <- function(e)
  is.call(e) && identical(e[[1L]], as.name("(")) && is.call(e[[2L]]) &&
    (identical(e[[2L]][[1L]], as.name("|")) || identical(e[[2L]][[1L]], as.name("||")))

contains_bar <- function(e) {
  if (!is.call(e)) return(FALSE)
  if (is_bar_term(e)) return(TRUE)
  any(vapply(as.list(e)[-1L], contains_bar, NA))
}

# The random terms of one part's right-hand side `e`, and `e` without them.
# Random terms must be added to the rest of the part: `x + (1 | g)`, not
# `x * (1 | g)` or `I((1 | g))`.
split_part <- function(e) {
  found <- list()
  strip <- function(e) {
    if (is_bar_term(e)) {
      found[[length(found) + 1L]] <<- e[[2L]]
      return(NULL)
    }
    if (!contains_bar(e)) return(e)
    if (is.call(e) && identical(e[[1L]], as.name("+"))) {
      parts <- lapply(as.list(e)[-1L], strip)
      parts <- parts[!vapply(parts, is.null, NA)]
      if (length(parts) == 0L) return(NULL)
      if (length(parts) == 1L) return(parts[[1L]])
      return(call("+", parts[[1L]], parts[[2L]]))
    }
    if (is.call(e) && identical(e[[1L]], as.name("-")) && length(e) == 3L &&
        !contains_bar(e[[3L]])) {
      left <- strip(e[[2L]])
      return(call("-", if (is.null(left)) 1 else left, e[[3L]]))
    }
    if (is.call(e) && identical(e[[1L]], as.name("(")) && length(e) == 2L)
      return(strip(e[[2L]]))
    stop(sprintf(paste0("a random term must be added to the other terms of its part, as in ",
                        "x + (1 | g): cannot use `%s`"), deparse1(e)), call. = FALSE)
  }
  rest <- strip(e)
  list(fixed = if (is.null(rest)) 1 else rest, random = found)
}

# The grouping expression of a random term `lhs | g`, after the checks of
# what the fit supports: an intercept only, and one grouping factor (a
# variable, or an interaction a:b of variables, which is one factor).
random_group <- function(bar) {
  text <- paste0("(", deparse1(bar), ")")
  lhs <- bar[[2L]]
  intercept_only <- (is.numeric(lhs) && length(lhs) == 1L && lhs == 1)
  if (!intercept_only)
    stop(sprintf(paste0("%s: only random intercepts (1 | g) are supported; random slopes ",
                        "and terms without an intercept are not"), text), call. = FALSE)
  g <- bar[[3L]]
  if (is.call(g) && (identical(g[[1L]], as.name("/")) || identical(g[[1L]], as.name("+")) ||
                     identical(g[[1L]], as.name("*"))))
    stop(sprintf(paste0("%s: nested and crossed grouping factors are not supported; use one ",
                        "grouping factor per part (an interaction a:b is one factor)"), text),
         call. = FALSE)
  g
}

# The formula's parts: `fixed` the formula without its random terms (one or
# two right-hand parts), `parts` its parts as formula_parts() gives them,
# `random` a list with the grouping expression of each part (count, zero;
# NULL where a part has none).
#
# One random intercept per part, and the same grouping factor in both parts
# when both have one: the two intercepts of a group are then independent,
# and each group's integral is over at most two dimensions.
mixed_formula <- function(formula) {
  whole <- formula_parts(formula)
  parts <- lapply(whole$rhs, split_part)
  random <- list(count = NULL, zero = NULL)
  for (j in seq_along(parts)) {
    bars <- parts[[j]]$random
    if (length(bars) > 1L)
      stop(sprintf(paste0("the %s part has %d random terms: one random intercept per part is ",
                          "supported (crossed and nested factors are not)"),
                   c("count", "zero")[j], length(bars)), call. = FALSE)
    if (length(bars) == 1L) random[j] <- list(random_group(bars[[1L]]))
  }
  if (!is.null(random$count) && !is.null(random$zero) &&
      !identical(random$count, random$zero))
    stop(sprintf(paste0("the count part's grouping factor (%s) differs from the zero part's ",
                        "(%s): both parts' random intercepts must share one grouping factor"),
                 deparse1(random$count), deparse1(random$zero)), call. = FALSE)
  rhs <- lapply(parts, `[[`, "fixed")
  fixed <- structure(call("~", whole$lhs, if (length(rhs) == 1L) rhs[[1L]]
                                          else call("|", rhs[[1L]], rhs[[2L]])),
                     class = "formula", .Environment = whole$env)
  list(fixed = fixed, parts = list(lhs = whole$lhs, rhs = rhs, env = whole$env),
       random = random, two_parts = length(parts) == 2L)
}


## -- Step 2: the model frame and the mixed data ------------------------------

# quenfold() with random terms in its formula.  Its arguments are quenfold()'s,
# plus nAGQ: 1 for the Laplace approximation of each group's integral, more
# for adaptive Gauss-Hermite quadrature with that many points per dimension.
quenfold_mixed <- function(formula, data, subset, na.action, weights, offset,
                           dist = c("poisson", "negbin", "geometric"), zero = NULL,
                           link = c("logit", "probit", "cloglog", "cauchit", "log"),
                           theta = NULL, control = quenfold.control(...),
                           model = TRUE, y = TRUE, x = FALSE, cluster = NULL, nAGQ = 1L, ...) {
  t_start <- now()
  cl <- match.call()
  cl[[1L]] <- as.name("quenfold")
  dots <- match.call(expand.dots = FALSE)$...
  if (length(dots)) {
    check_dots(dots)
    if (!missing(control))
      warning("arguments in ... are ignored when control is given", call. = FALSE)
  }
  control <- as_control(control)
  if (control$method != "newton")
    stop(sprintf(paste0("models with random effects have their own optimiser: method = \"%s\" ",
                        "is not available for them"), control$method), call. = FALSE)
  if (!is.null(cluster))
    stop("models with random effects are fitted in this R process: cluster is not supported ",
         "for them", call. = FALSE)
  nAGQ <- check_nAGQ(nAGQ)
  if (missing(formula)) stop("a formula is needed", call. = FALSE)
  if (missing(data)) data <- environment(formula)

  ## -- The model ----------------------------------------------------------------
  parsed <- mixed_formula(formula)
  two_parts <- parsed$two_parts
  if (is.null(zero)) zero <- if (two_parts) "inflation" else "none"
  zero <- match_choice(zero, qf_zeros, "zero")
  if (two_parts && !zero %in% c("inflation", "hurdle"))
    stop(sprintf(paste0("the formula has a zero part after `|`, but zero = \"%s\" has none: ",
                        "use a one-part formula, or zero = \"inflation\" or \"hurdle\""), zero),
         call. = FALSE)
  if (identical(dist, eval(formals(quenfold_mixed)$dist))) dist <- "poisson"
  if (identical(link, eval(formals(quenfold_mixed)$link))) link <- "logit"
  family <- qf_family(dist, zero, link, theta)
  check_link_use(family, !identical(link, "logit"))
  gexpr <- if (!is.null(parsed$random$count)) parsed$random$count else parsed$random$zero
  gname <- deparse1(gexpr)

  ## -- Model frame: the fixed parts and the grouping factor's variables ----------
  # The frame's formula y ~ x + z + g: as a Formula y ~ x | z | g when the
  # fixed parts hold a dot, which that package expands part by part.
  pt <- formula_terms(parsed$fixed, parsed$parts, data)
  frame_rhs <- c(parsed$parts$rhs, list(gexpr))
  dot <- inherits(pt$frame, "Formula")
  frame_formula <- structure(
    call("~", parsed$parts$lhs,
         Reduce(function(a, b) call(if (dot) "|" else "+", a, b), frame_rhs)),
    class = "formula", .Environment = parsed$parts$env)
  if (dot) frame_formula <- Formula::as.Formula(frame_formula)
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "weights", "offset"), names(mf), 0L))]
  mf$formula <- frame_formula
  mf$na.action <- quote(stats::na.pass)
  mf[[1L]] <- quote(stats::model.frame)
  mf <- drop_unused_levels(eval(mf, parent.frame()))
  # (with a one-part formula the zero part takes the count part's fixed
  # regressors; its random terms stay in the count part)
  na_given <- if (missing(na.action)) NULL else na.action
  parts <- frame_parts(mf, pt, two_parts, family$zero_part, data, na_given, control$threads)
  mf <- parts$mf
  response <- parts$response
  n <- NROW(mf)
  mt <- terms(pt$frame, data = data)
  mtX <- pt$count
  X <- parts$X
  mtZ <- parts$mtZ
  Z <- parts$Z
  group <- grouping_factor(gexpr, mf, parsed$parts$env)

  w <- model.weights(mf)
  weighted <- !is.null(w)
  if (weighted) {
    check_weights(w, n)
    w <- as.double(w)
  } else {
    w <- rep(1, n)
  }
  offset_x <- frame_offset(mf, mtX, argument = TRUE)
  offset_z <- if (family$zero_part) frame_offset(mf, mtZ, argument = FALSE)
  check_offset(offset_x, n, "count")
  check_offset(offset_z, n, "zero")
  every <- !weighted || all(w > 0)
  check_data(response, w, X, Z, family, every, control$threads)
  check_start(control$start, ncol(X), if (is.null(Z)) 0L else ncol(Z), family)

  parts <- c(count = !is.null(parsed$random$count), zero = !is.null(parsed$random$zero))
  if (parts[["zero"]] && !family$zero_part)
    stop("a random term in the zero part needs a model with a zero part", call. = FALSE)
  md <- mixed_data(family, response, X, Z, offset_x, offset_z, w, group, parts, control$threads)
  t_frame <- now()

  ## -- The fit ------------------------------------------------------------------
  fit <- mixed_fit(md, control, nAGQ)
  fit$optim$time <- c(frame = t_frame - t_start, fit$optim$time)
  fit$call <- cl
  fit$formula <- formula
  fit$terms <- list(count = mtX, zero = mtZ, full = mt)
  fit$levels <- .getXlevels(mt, mf)
  fit$contrasts <- list(count = attr(X, "contrasts"),
                        zero = if (family$zero_part) attr(Z, "contrasts"))
  fit$group <- list(name = gname, expr = gexpr, parts = names(parts)[parts],
                    levels = levels(group), index = as.integer(group))
  fit$na.action <- attr(mf, "na.action")
  fit$weighted <- weighted
  if (model) fit$model <- mf
  if (y) fit$y <- response_component(response, rownames(X))
  if (x) fit$x <- list(count = X, zero = Z)
  class(fit) <- c("quenfold_mixed", "quenfold")
  fit
}

check_nAGQ <- function(nAGQ) {
  if (!is.numeric(nAGQ) || length(nAGQ) != 1L || !is.finite(nAGQ) || nAGQ < 1 ||
      nAGQ != round(nAGQ) || nAGQ > 100)
    stop("nAGQ must be a whole number from 1 (the Laplace approximation) to 100", call. = FALSE)
  as.integer(nAGQ)
}

# The grouping factor's value in each row of the frame: the frame's column
# of that name, or the expression evaluated among the frame's columns (a:b).
grouping_factor <- function(gexpr, mf, env) {
  gname <- deparse1(gexpr)
  g <- if (gname %in% names(mf)) mf[[gname]] else eval(gexpr, mf, env)
  if (is.null(g) || NROW(g) != NROW(mf) || !is.null(dim(g)) && NCOL(g) != 1L)
    stop(sprintf("the grouping factor %s must be one value per observation", gname),
         call. = FALSE)
  if (anyNA(g))
    stop(sprintf(paste0("the grouping factor %s is missing for observation %d: drop such rows ",
                        "with na.action = na.omit"), gname, which(is.na(g))[1L]), call. = FALSE)
  g <- as.factor(g)
  # (droplevels() forms the factor again even where every level is used)
  if (any(tabulate(g, nlevels(g)) == 0L)) g <- droplevels(g)
  if (nlevels(g) < 2L)
    stop(sprintf(paste0("the grouping factor %s has %d level%s: a random intercept needs at ",
                        "least two groups"), gname, nlevels(g), if (nlevels(g) == 1L) "" else "s"),
         call. = FALSE)
  g
}

# The fit on matrices: everything mixed_objective() needs.
#   family, lower, upper   the model and each observation's interval (a count y is [y, y])
#   X, Z, offset_x, offset_z   designs and offsets (zeros where none; Z NULL without zero part)
#   weights                one per observation
#   group, ngroups         each observation's group, 1..ngroups
#   dims                   the predictors with a random intercept, among "eta" and "zeta"
mixed_data <- function(family, response, X, Z, offset_x, offset_z, w, group, parts,
                       threads = 1L) {
  n <- length(w)
  lower <- if (response$interval) response$lower else response$y
  upper <- if (response$interval) response$upper else response$y
  list(family = family, lower = as.double(lower), upper = as.double(upper),
       X = as_double_matrix(X), Z = if (!is.null(Z)) as_double_matrix(Z),
       offset_x = if (is.null(offset_x)) rep(0, n) else offset_x,
       offset_z = if (family$zero_part) { if (is.null(offset_z)) rep(0, n) else offset_z },
       weights = w, group = as.integer(group), ngroups = nlevels(group),
       dims = c("eta", "zeta")[parts], threads = threads,
       names = list(count = colnames(X), zero = colnames(Z)))
}


## -- Step 3: the marginal log-likelihood ----------------------------------------

# The mixed data of the rows `keep` alone (the groups keep their numbers).
mixed_rows <- function(md, keep) {
  for (v in c("lower", "upper", "offset_x", "offset_z", "weights", "group"))
    if (!is.null(md[[v]])) md[[v]] <- md[[v]][keep]
  md$X <- md$X[keep, , drop = FALSE]
  if (!is.null(md$Z)) md$Z <- md$Z[keep, , drop = FALSE]
  md
}

# Gauss-Hermite rule for int exp(-x^2) f(x) dx by the eigenvalues of the
# Jacobi matrix (Golub and Welsch).
gauss_hermite <- function(k) {
  if (k == 1L) return(list(nodes = 0, weights = sqrt(pi)))
  J <- matrix(0, k, k)
  off <- sqrt(seq_len(k - 1L) / 2)
  J[cbind(seq_len(k - 1L), 2:k)] <- off
  J[cbind(2:k, seq_len(k - 1L))] <- off
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(nodes = e$values[o], weights = sqrt(pi) * e$vectors[1L, o]^2)
}

# The columns of obs_derivs() for a predictor ("eta", "zeta") or a pair.
first_col <- c(eta = "d_eta", zeta = "d_zeta")
pair_col <- function(a, b) {
  if (a == "zeta" && b == "eta") { a <- "eta"; b <- "zeta" }
  paste0("d_", a, "_", b)
}
lt_col <- c(eta = "d_eta_lt", zeta = "d_zeta_lt")

# The marginal log-likelihood of the mixed data `md` as a function of the
# parameters c(count coefficients, zero coefficients, log(theta) if
# estimated, log SD of each random intercept (count, then zero)).
#
# Each group's mode of h(u) = sum_i w_i l_i(eta_i + u) - u' S^-1 u / 2, with
# S = diag(s^2), is found by Newton steps taken in all groups at once (the
# group sums are rowsum()s of obs_derivs()'s columns), started from the
# modes of the previous evaluation.  With M = -h''(u^) at the mode,
#
#   Laplace (nAGQ = 1)   log L_g = h(u^) - sum_j log s_j - log det(M) / 2
#   adaptive quadrature  log L_g = d/2 log 2 - log det(M) / 2
#                          + log sum_k W_k exp(|x_k|^2 + h(u^ + sqrt(2) R^-1 x_k))
#                          - sum_j log s_j - d/2 log(2 pi)
#                        over the product rule's nodes x_k and weights W_k, with
#                        M = R' R (R upper triangular).
#
# The gradient of the Laplace approximation is exact: with V = M^-1 and T
# the derivatives of the block of second derivatives in the random
# predictors (third derivatives of l_i, by central differences of
# obs_derivs()'s second-derivative columns),
#
#   d log L_g = dA - tr(V dM) / 2 + r' h_u.theta,    r = V v,  v_j = tr(V dM/du_j) / -2,
#
# where dA is the derivative of h(u) - sum log s at fixed u and the last
# term follows the mode's move, du^/dtheta = V h_u.theta.  Since
# d_lt l_ab = d_a l_b.lt, differences in eta and zeta alone give every third
# derivative needed.  For nAGQ > 1 the gradient is Fisher's identity at the
# nodes: the posterior mean of the complete-data score, sum_k p_k dh(u_k).
#
# Returns list(value(par), gradient(par), state(par)): the value and the
# gradient of the log-likelihood (not negated), and the modes with M at par.
mixed_objective <- function(md, nAGQ = 1L, inner_tol = 1e-20, inner_maxit = 200L,
                            diff_step = 2^-16) {
  # observations of weight 0 add nothing (and may have terms of -Inf)
  if (any(md$weights == 0)) md <- mixed_rows(md, md$weights > 0)
  family <- md$family
  X <- md$X
  Z <- md$Z
  p <- ncol(X)
  q <- if (is.null(Z)) 0L else ncol(Z)
  has_theta <- family$has_theta
  zero_part <- family$zero_part
  dims <- md$dims
  d <- length(dims)
  grp <- md$group
  G <- md$ngroups
  w <- md$weights
  lower <- md$lower
  upper <- md$upper
  threads <- md$threads
  k_par <- p + q + has_theta + d
  block <- if (d == 2L) c("d_eta_eta", "d_eta_zeta", "d_zeta_zeta")
           else if (d == 1L) pair_col(dims, dims) else character(0)
  rule <- gauss_hermite(nAGQ)

  unpack <- function(par) {
    if (length(par) != k_par)
      stop(sprintf("the marginal likelihood takes %d parameters, not %d", k_par, length(par)),
           call. = FALSE)
    beta <- par[seq_len(p)]
    gamma <- par[p + seq_len(q)]
    list(eta = drop(X %*% beta) + md$offset_x,
         zeta = if (zero_part) drop(Z %*% gamma) + md$offset_z,
         lt = if (has_theta) par[p + q + 1L] else 0,
         s = exp(par[p + q + has_theta + seq_len(d)]))
  }
  # obs_derivs() at the predictors moved by each group's u (rows `rows` only)
  derivs <- function(pr, U, rows = NULL, d_eta = 0, d_zeta = 0) {
    eta <- pr$eta
    zeta <- pr$zeta
    if (!is.null(rows)) {
      eta <- eta[rows]
      if (zero_part) zeta <- zeta[rows]
    }
    g <- if (is.null(rows)) grp else grp[rows]
    if (d) {
      j <- match("eta", dims)
      if (!is.na(j)) eta <- eta + U[g, j]
      j <- match("zeta", dims)
      if (!is.na(j)) zeta <- zeta + U[g, j]
    }
    obs_derivs(family, eta + d_eta, if (zero_part) zeta + d_zeta, pr$lt,
               if (is.null(rows)) lower else lower[rows],
               if (is.null(rows)) upper else upper[rows], threads = threads)
  }
  complete <- length(unique(grp)) == G
  group_sums <- function(v) {
    r <- rowsum(v, grp, reorder = TRUE)
    if (complete) return(r)
    out <- matrix(0, G, NCOL(v))
    out[as.integer(rownames(r)), ] <- r
    out
  }
  # h(u) of each group from the log-likelihood column
  h_of <- function(D, U, prior) {
    h <- drop(group_sums(w * D[, "loglik"]))
    if (d) h <- h - 0.5 * drop((U^2) %*% prior)
    h
  }
  is_pd <- function(M) if (d == 1L) M[, 1L] > 0 else M[, 1L] > 0 & M[, 1L] * M[, 3L] > M[, 2L]^2
  # M made positive definite for a Newton step where it is not: its
  # eigenvalues replaced by their absolute values plus the prior's
  # curvature, so that a direction of negative curvature is climbed rather
  # than descended (h is bounded above: every l_i is a log-probability).
  make_pd <- function(M, prior) {
    bad <- !is_pd(M)
    bad[is.na(bad)] <- TRUE
    if (!any(bad)) return(M)
    if (d == 1L) {
      M[bad, 1L] <- abs(M[bad, 1L]) + prior
    } else {
      m <- M[bad, , drop = FALSE]
      half <- (m[, 1L] - m[, 3L]) / 2
      radius <- sqrt(half^2 + m[, 2L]^2)
      centre <- (m[, 1L] + m[, 3L]) / 2
      l1 <- abs(centre + radius) + min(prior)
      l2 <- abs(centre - radius) + min(prior)
      # unit eigenvector (c, s) of the larger eigenvalue
      angle <- 0.5 * atan2(m[, 2L], half)
      cs <- cos(angle)
      sn <- sin(angle)
      m[, 1L] <- l1 * cs^2 + l2 * sn^2
      m[, 2L] <- (l1 - l2) * cs * sn
      m[, 3L] <- l1 * sn^2 + l2 * cs^2
      M[bad, ] <- m
    }
    M[!is.finite(M)] <- max(prior)
    M
  }
  solve_M <- function(M, g) {
    if (d == 1L) return(g / M[, 1L])
    det <- M[, 1L] * M[, 3L] - M[, 2L]^2
    cbind((M[, 3L] * g[, 1L] - M[, 2L] * g[, 2L]) / det,
          (M[, 1L] * g[, 2L] - M[, 2L] * g[, 1L]) / det)
  }
  inverse_M <- function(M) {
    if (d == 1L) return(1 / M)
    det <- M[, 1L] * M[, 3L] - M[, 2L]^2
    cbind(M[, 3L], -M[, 2L], M[, 1L]) / det
  }
  logdet_M <- function(M) if (d == 1L) log(M[, 1L]) else log(M[, 1L] * M[, 3L] - M[, 2L]^2)

  modes <- matrix(0, G, d)
  # The modes, and at them D, h and M, for the predictors `pr`.
  find_modes <- function(pr) {
    if (d == 0L) {
      D <- derivs(pr, NULL)
      return(list(U = modes, D = D, h = h_of(D, NULL, NULL), M = NULL, ok = TRUE,
                  iterations = 0L))
    }
    prior <- 1 / pr$s^2
    prior_rows <- rep(prior, each = G)
    # h, its gradient and M of every group from one pass of group sums
    stats_of <- function(D, U) {
      S <- group_sums(w * D[, c("loglik", first_col[dims], block), drop = FALSE])
      M <- -S[, 1L + d + seq_along(block), drop = FALSE]
      if (d == 1L) M[, 1L] <- M[, 1L] + prior
      else { M[, 1L] <- M[, 1L] + prior[1L]; M[, 3L] <- M[, 3L] + prior[2L] }
      list(h = S[, 1L] - 0.5 * drop((U^2) %*% prior),
           grad = S[, 1L + seq_len(d), drop = FALSE] - U * prior_rows, M = M)
    }
    U <- modes
    U[!is.finite(U)] <- 0
    D <- derivs(pr, U)
    cur <- stats_of(D, U)
    if (any(!is.finite(cur$h))) {
      U[] <- 0
      D <- derivs(pr, U)
      cur <- stats_of(D, U)
    }
    no_worse <- function(new, old) {
      ok <- new >= old - 1e-12 * (1 + abs(old))
      ok[is.na(ok)] <- FALSE
      ok
    }
    it <- 0L
    repeat {
      step <- solve_M(make_pd(cur$M, prior), cur$grad)
      if (d == 1L) step <- matrix(step, ncol = 1L)
      decrement <- rowSums(step * cur$grad)
      if (!all(is.finite(decrement))) break
      if (max(decrement) <= inner_tol || it >= inner_maxit) break
      it <- it + 1L
      moving <- decrement > inner_tol
      t <- as.numeric(moving)
      U_new <- U + step * t
      rows <- which(moving[grp])
      D_new <- D
      D_new[rows, ] <- derivs(pr, U_new, rows)
      new <- stats_of(D_new, U_new)
      for (halving in seq_len(40L)) {
        worse <- moving & !no_worse(new$h, cur$h)
        if (!any(worse)) break
        t[worse] <- t[worse] / 2
        U_new[worse, ] <- U[worse, ] + step[worse, , drop = FALSE] * t[worse]
        rows <- which(worse[grp])
        D_new[rows, ] <- derivs(pr, U_new, rows)
        new <- stats_of(D_new, U_new)
      }
      stuck <- moving & !no_worse(new$h, cur$h)
      if (any(stuck)) {
        # these groups keep their point; the others take theirs
        if (all(stuck | !moving)) break
        U_new[stuck, ] <- U[stuck, ]
        rows <- which(stuck[grp])
        D_new[rows, ] <- D[rows, ]
        new <- stats_of(D_new, U_new)
      }
      U <- U_new
      D <- D_new
      cur <- new
    }
    ok <- all(is.finite(cur$h)) && all(is_pd(cur$M) %in% TRUE)
    if (ok) modes <<- U
    list(U = U, D = D, h = cur$h, M = cur$M, ok = ok, iterations = it)
  }

  cache <- new.env(parent = emptyenv())
  state_at <- function(par) {
    if (identical(cache$par, par)) return(cache$state)
    pr <- unpack(par)
    st <- find_modes(pr)
    st$pr <- pr
    st$value <- if (!st$ok) NaN else if (d == 0L) sum(st$h)
                else if (nAGQ == 1L) sum(st$h) - G * sum(log(pr$s)) - 0.5 * sum(logdet_M(st$M))
                else quadrature(st, pr)$value
    cache$par <- par
    cache$state <- st
    st
  }

  # The nodes of group g: u^ + sqrt(2) R^-1 x, with M = R'R
  quadrature_nodes <- function(st) {
    M <- st$M
    x <- rule$nodes
    W <- rule$weights
    if (d == 1L) {
      grid <- matrix(x, ncol = 1L)
      logW <- log(W) + x^2
    } else {
      grid <- as.matrix(expand.grid(x, x))
      logW <- log(W)[rep(seq_along(W), length(W))] + log(W)[rep(seq_along(W), each = length(W))] +
        rowSums(grid^2)
    }
    list(grid = grid, logW = logW)
  }
  quadrature <- function(st, pr, gradient = FALSE) {
    prior <- 1 / pr$s^2
    M <- st$M
    nodes <- quadrature_nodes(st)
    K <- nrow(nodes$grid)
    # R^-1 as columns: for d = 1, 1 / sqrt(m11); for d = 2, M = R'R with
    # R = [r11 r12; 0 r22], r11 = sqrt(m11), r12 = m12 / r11, r22 = sqrt(m22 - r12^2)
    if (d == 1L) {
      r11 <- sqrt(M[, 1L])
    } else {
      r11 <- sqrt(M[, 1L])
      r12 <- M[, 2L] / r11
      r22 <- sqrt(M[, 3L] - r12^2)
    }
    logv <- matrix(0, G, K)
    keep <- if (gradient) vector("list", K)
    for (k in seq_len(K)) {
      z <- nodes$grid[k, ] * sqrt(2)
      Uk <- if (d == 1L) st$U + z[1L] / r11
            else cbind(st$U[, 1L] + z[1L] / r11 - r12 * z[2L] / (r11 * r22),
                       st$U[, 2L] + z[2L] / r22)
      if (d == 1L) Uk <- matrix(Uk, ncol = 1L)
      Dk <- derivs(pr, Uk)
      logv[, k] <- nodes$logW[k] + h_of(Dk, Uk, prior)
      if (gradient) keep[[k]] <- list(U = Uk, D = Dk[, c("d_eta", "d_zeta", "d_lt"), drop = FALSE])
    }
    top <- apply(logv, 1L, max)
    S <- rowSums(exp(logv - top))
    value <- sum(top + log(S)) + G * (d / 2 * log(2) - sum(log(pr$s)) - d / 2 * log(2 * pi)) -
      0.5 * sum(logdet_M(M))
    if (!gradient) return(list(value = value))
    post <- exp(logv - top) / S    # G x K posterior weights of the nodes
    ce <- cz <- cl <- numeric(length(w))
    gs <- numeric(d)
    for (k in seq_len(K)) {
      pk <- post[grp, k]
      Dk <- keep[[k]]$D
      ce <- ce + pk * Dk[, "d_eta"]
      if (zero_part) cz <- cz + pk * Dk[, "d_zeta"]
      if (has_theta) cl <- cl + pk * Dk[, "d_lt"]
      gs <- gs + colSums(post[, k] * (keep[[k]]$U^2 * rep(prior, each = G) - 1))
    }
    list(value = value,
         gradient = unname(c(drop(crossprod(X, w * ce)),
                             if (zero_part) drop(crossprod(Z, w * cz)),
                             if (has_theta) sum(w * cl), gs)))
  }

  value <- function(par) state_at(par)$value

  # An approximation of the negated Hessian of the Laplace approximation,
  # from the second derivatives at the modes alone (no third derivatives):
  # the negated Hessian of the profiled h(u^(theta), theta), which for the
  # fixed effects is the Schur complement A - sum_g B_g V_g B_g' of the joint
  # Hessian in (fixed effects, u), plus the log SDs' terms of
  # -log det(M) / 2 with the data's part of M held fixed.  It is positive
  # semi-definite and close to the Hessian, and it guides the optimiser's
  # steps; the standard errors come from the differenced exact gradient.
  curvature <- function(par) {
    st <- state_at(par)
    if (!st$ok) return(NULL)
    D <- st$D
    preds <- c("eta", if (zero_part) "zeta")
    mats <- list(eta = X, zeta = Z)
    nf <- p + q + has_theta
    idx <- list(eta = seq_len(p), zeta = p + seq_len(q))
    A <- matrix(0, nf, nf)
    for (a in preds) for (b in preds)
      A[idx[[a]], idx[[b]]] <- -crossprod(mats[[a]], mats[[b]] * (w * D[, pair_col(a, b)]))
    if (has_theta) {
      for (a in preds)
        A[idx[[a]], nf] <- A[nf, idx[[a]]] <- -drop(crossprod(mats[[a]], w * D[, lt_col[[a]]]))
      A[nf, nf] <- -sum(w * D[, "d_lt_lt"])
    }
    if (d == 0L) return(A)
    prior <- 1 / st$pr$s^2
    U <- st$U
    V <- inverse_M(st$M)
    # V_jk of every group
    Vjk <- function(j, k) if (d == 1L) V[, 1L] else V[, c(1L, 2L, 2L, 3L)[(j - 1L) * 2L + k]]
    # B_j: G x nf, -sum over the group of w l_{a c_j} times the design row
    B <- lapply(dims, function(cj) {
      pieces <- lapply(preds, function(a) mats[[a]] * (w * D[, pair_col(a, cj)]))
      if (has_theta) pieces <- c(pieces, list(w * D[, lt_col[[cj]]]))
      -group_sums(do.call(cbind, pieces))
    })
    N <- matrix(0, nf + d, nf + d)
    Nff <- A
    for (j in seq_len(d)) for (k in seq_len(d))
      Nff <- Nff - crossprod(B[[j]], B[[k]] * Vjk(j, k))
    N[seq_len(nf), seq_len(nf)] <- Nff
    for (k in seq_len(d)) {
      col <- 0
      for (j in seq_len(d)) col <- col + crossprod(B[[j]], Vjk(j, k) * 2 * U[, k] * prior[k])
      N[seq_len(nf), nf + k] <- N[nf + k, seq_len(nf)] <- drop(col)
    }
    for (j in seq_len(d)) for (k in seq_len(d)) {
      term <- -4 * U[, j] * U[, k] * prior[j] * prior[k] * Vjk(j, k) -
        2 * Vjk(j, k)^2 * prior[j] * prior[k]
      if (j == k) term <- term + 2 * U[, j]^2 * prior[j] + 2 * Vjk(j, j) * prior[j]
      N[nf + j, nf + k] <- sum(term)
    }
    N
  }

  gradient <- function(par) {
    st <- state_at(par)
    if (!st$ok) return(rep(NaN, k_par))
    pr <- st$pr
    D <- st$D
    if (d == 0L)
      return(unname(c(drop(crossprod(X, w * D[, "d_eta"])),
               if (zero_part) drop(crossprod(Z, w * D[, "d_zeta"])),
               if (has_theta) sum(w * D[, "d_lt"]))))
    if (nAGQ > 1L) return(quadrature(st, pr, gradient = TRUE)$gradient)
    prior <- 1 / pr$s^2
    U <- st$U
    V <- inverse_M(st$M)
    Vi <- V[grp, , drop = FALSE]
    # tr(V T) for T the derivative of the block in one direction, per row
    trace_VT <- function(Tb) {
      if (d == 1L) Vi[, 1L] * Tb[, 1L]
      else Vi[, 1L] * Tb[, 1L] + 2 * Vi[, 2L] * Tb[, 2L] + Vi[, 3L] * Tb[, 3L]
    }
    h2 <- 2 * diff_step
    De_up <- derivs(pr, U, d_eta = diff_step)
    De_dn <- derivs(pr, U, d_eta = -diff_step)
    Te <- (De_up - De_dn) / h2
    Tz <- NULL
    if (zero_part) {
      Dz_up <- derivs(pr, U, d_zeta = diff_step)
      Dz_dn <- derivs(pr, U, d_zeta = -diff_step)
      Tz <- (Dz_up - Dz_dn) / h2
    }
    t_eta <- trace_VT(Te[, block, drop = FALSE])
    t_zeta <- if (zero_part) trace_VT(Tz[, block, drop = FALSE])
    t_lt <- NULL
    if (has_theta) {
      # d_lt of the block entries: (eta, eta) = d_eta of d_eta_lt,
      # (eta, zeta) = d_eta of d_zeta_lt, (zeta, zeta) = d_zeta of d_zeta_lt
      Tl <- if (d == 2L) cbind(Te[, "d_eta_lt"], Te[, "d_zeta_lt"], Tz[, "d_zeta_lt"])
            else if (dims == "eta") cbind(Te[, "d_eta_lt"])
            else cbind(Tz[, "d_zeta_lt"])
      t_lt <- trace_VT(Tl)
    }
    t_dir <- list(eta = t_eta, zeta = t_zeta)
    v <- group_sums(0.5 * w * do.call(cbind, t_dir[dims]))
    r <- solve_M(st$M, v)
    if (d == 1L) r <- matrix(r, ncol = 1L)
    Ri <- r[grp, , drop = FALSE]
    implicit <- function(target) {
      out <- 0
      for (j in seq_len(d)) out <- out + Ri[, j] * D[, pair_col(dims[j], target)]
      out
    }
    c_eta <- D[, "d_eta"] + 0.5 * t_eta + implicit("eta")
    g_beta <- drop(crossprod(X, w * c_eta))
    g_gamma <- if (zero_part) {
      c_zeta <- D[, "d_zeta"] + 0.5 * t_zeta + implicit("zeta")
      drop(crossprod(Z, w * c_zeta))
    }
    g_lt <- if (has_theta) {
      imp <- 0
      for (j in seq_len(d)) imp <- imp + Ri[, j] * D[, lt_col[[dims[j]]]]
      sum(w * (D[, "d_lt"] + 0.5 * t_lt + imp))
    }
    Vjj <- if (d == 1L) V[, 1L, drop = FALSE] else V[, c(1L, 3L), drop = FALSE]
    g_s <- colSums((U^2 + Vjj + 2 * r * U) * rep(prior, each = G)) - G
    unname(c(g_beta, g_gamma, g_lt, g_s))
  }

  list(value = value, gradient = gradient, curvature = curvature, state = state_at, npar = k_par,
       reset = function() { modes[] <<- 0; cache$par <- NULL })
}


## -- Step 4: the optimisation ---------------------------------------------------

# Starting values of the fixed effects: the maximum of the model without
# random effects, which the engine finds as quenfold.fit() does, from the
# user's start where given (by Newton steps on its exact Hessian; the
# covariance is not needed).  log(theta) is held below log(mixed_theta_max),
# which also takes the place of the Poisson limit (theta = Inf).  Should
# that fit fail, the engine's plain starting values.
fixed_start <- function(md, control) {
  family <- md$family
  data <- list(family = family, lower = md$lower, upper = md$upper, X = md$X, Z = md$Z,
               offset_x = md$offset_x, offset_z = md$offset_z,
               weights = if (any(md$weights != 1)) md$weights, threads = md$threads,
               fixed = NULL)
  start <- control$start
  quiet <- control
  quiet$hessian <- FALSE
  quiet$trace <- FALSE
  opt <- tryCatch(engine_fit(data, start, quiet), error = function(e) NULL)
  par <- if (!is.null(opt)) opt$par else {
    plain <- engine_start(data)
    pick <- function(part) if (!is.null(start[[part]])) start[[part]] else plain[[part]]
    c(pick("count"), if (family$zero_part) pick("zero"),
      if (family$has_theta) log(pick("theta")))
  }
  if (family$has_theta) par[length(par)] <- min(par[length(par)], log(mixed_theta_max))
  unname(par)
}

# The fit: starting values, quasi-Newton steps (nlminb) on the marginal
# log-likelihood and its gradient, a Newton step on the differenced Hessian
# to finish, the boundary of the variances, and the covariance of the
# estimates.
#
# A variance at zero.  On the log-SD scale a maximum at s = 0 lies at
# log s = -Inf, where the likelihood is flat; the optimiser stops somewhere
# on the way down.  An SD below `small` is therefore put to the test: the
# model without that random intercept is fitted from the same point, and if
# its log-likelihood is within `boundary_tol` of the fit's, the SD is
# reported as 0 (its standard error NA) and the other estimates are those of
# that fit.
mixed_fit <- function(md, control, nAGQ, small = 1e-2, boundary_tol = 1e-6) {
  t_start <- now()
  family <- md$family
  d <- length(md$dims)
  fixed <- fixed_start(md, control)
  t_startvals <- now()
  ls_start <- rep(log(0.5), d)
  opt <- optimise_mixed(md, c(fixed, ls_start), control, nAGQ)
  sd_names <- c(eta = "count", zeta = "zero")[md$dims]
  nf <- length(fixed)
  full <- opt$par            # every parameter, log SD -Inf for an SD at zero
  live <- seq_len(d)         # the random intercepts still in the model
  md_fit <- md
  sds <- exp(opt$par[nf + seq_len(d)])
  for (j in rev(which(sds < small))) {
    alt_live <- setdiff(live, j)
    reduced <- md
    reduced$dims <- md$dims[alt_live]
    alt <- optimise_mixed(reduced, full[c(seq_len(nf), nf + alt_live)], control, nAGQ)
    if (alt$loglik >= opt$loglik - boundary_tol) {
      live <- alt_live
      full[c(seq_len(nf), nf + alt_live)] <- alt$par
      full[nf + j] <- -Inf
      opt <- alt
      md_fit <- reduced
    }
  }
  at_zero <- setNames(!seq_len(d) %in% live, sd_names)
  t_opt <- now()
  obj <- opt$objective
  st <- obj$state(opt$par)
  k <- length(opt$par)
  H <- matrix(NA_real_, k, k)
  vc <- matrix(NA_real_, k, k)
  if (isTRUE(control$hessian)) {
    H <- if (!is.null(opt$hessian)) opt$hessian else mixed_hessian(obj, opt$par)
    st <- obj$state(opt$par)
    vc <- tryCatch(solve(H), error = function(e) {
      warning("quenfold: the Hessian of the marginal likelihood is singular, no standard ",
              "errors (", conditionMessage(e), ")", call. = FALSE)
      matrix(NA_real_, k, k)
    })
    if (any(diag(vc) < 0, na.rm = TRUE)) {
      warning("quenfold: the Hessian of the marginal likelihood is not positive definite, ",
              "no standard errors", call. = FALSE)
      vc[] <- NA_real_
    }
  }
  t_se <- now()
  if (!opt$converged)
    warning("quenfold: the optimiser did not converge (", opt$message, ")", call. = FALSE)

  # The estimates, with an SD at zero put back in its place.
  full_dims <- names(at_zero)
  par_full <- full
  p <- ncol(md$X)
  q <- if (is.null(md$Z)) 0L else ncol(md$Z)
  beta <- setNames(par_full[seq_len(p)], md$names$count)
  gamma <- if (family$zero_part) setNames(par_full[p + seq_len(q)], md$names$zero)
  lt <- if (family$has_theta) par_full[p + q + 1L]
  log_sd <- setNames(par_full[p + q + family$has_theta + seq_along(full_dims)], full_dims)
  names_par <- c(prefixed("count_", md$names$count), prefixed("zero_", md$names$zero),
                 if (family$has_theta) "log(theta)", paste0("log(sd_", names(log_sd), ")"))
  kf <- length(names_par)
  vc_full <- H_full <- matrix(NA_real_, kf, kf, dimnames = list(names_par, names_par))
  est <- setdiff(seq_len(kf), p + q + family$has_theta + which(at_zero))
  vc_full[est, est] <- vc
  H_full[est, est] <- H
  nfix <- p + q
  vcov <- vc_full[seq_len(nfix), seq_len(nfix), drop = FALSE]

  # modes and conditional SDs per group, on the full list of parts
  G <- md$ngroups
  modes <- matrix(0, G, length(full_dims), dimnames = list(NULL, full_dims))
  condsd <- modes
  if (length(live)) {
    modes[, live] <- st$U
    V <- if (length(live) == 1L) 1 / st$M[, 1L]
         else cbind(st$M[, 3L], st$M[, 1L]) / (st$M[, 1L] * st$M[, 3L] - st$M[, 2L]^2)
    condsd[, live] <- sqrt(V)
  }

  # fitted means given the modes
  eta <- drop(md$X %*% beta) + md$offset_x
  zeta <- if (family$zero_part) drop(md$Z %*% gamma) + md$offset_z
  if ("count" %in% full_dims) eta <- eta + modes[md$group, "count"]
  if ("zero" %in% full_dims) zeta <- zeta + modes[md$group, "zero"]
  theta <- if (family$has_theta) exp(lt) else family$theta
  fitted <- law_mean(family, eta, zeta, lt)
  npos <- sum(md$weights > 0)
  interval <- !all(md$lower == md$upper)
  observed <- if (interval) {
    law_interval_mean(family, eta, zeta, lt, md$lower, md$upper)
  } else {
    md$lower
  }
  list(
    coefficients = list(count = beta, zero = gamma),
    theta = if (family$has_theta) exp(lt) else family$theta,
    SE.logtheta = if (family$has_theta) sqrt(vc_full["log(theta)", "log(theta)"]),
    sd = exp(log_sd),
    SE.logsd = setNames(sqrt(diag(vc_full)[paste0("log(sd_", names(log_sd), ")")]),
                        names(log_sd)),
    at_zero = at_zero,
    modes = modes,
    condsd = condsd,
    loglik = opt$loglik,
    vcov = vcov,
    vcov.full = vc_full,
    hessian = H_full,
    gradient = opt$gradient,
    converged = opt$converged,
    nAGQ = nAGQ,
    optim = list(iterations = opt$iterations, evaluations = opt$evaluations,
                 message = opt$message, convergence = if (opt$converged) 0L else 1L,
                 time = c(start = t_startvals - t_start, optimiser = t_opt - t_startvals,
                          se = t_se - t_opt)),
    method = "newton",
    control = control,
    n = npos,
    nobs = npos,
    df.residual = npos - kf,
    fitted.values = setNames(fitted, rownames(md$X)),
    residuals = setNames(observed - fitted, rownames(md$X)),
    weights = setNames(md$weights, rownames(md$X)),
    offset = list(count = md$offset_x, zero = md$offset_z),
    dist = if (is.null(family$count)) family$dist else family$count,
    zero = family$zero,
    zero.inflated = family$zero == "inflation",
    link = family$link,
    linkinv = family$linkinv,
    interval = interval,
    family = family,
    mixed_data = md
  )
}

# Maximum of the marginal log-likelihood by Newton-type steps from `par`.
# The steps use the objective's curvature approximation (free of further
# passes over the data) until they predict an increase g' N^-1 g below
# `switch_at`, or fail to increase the likelihood; from then on the Hessian
# is the exact one, differenced from the gradient, and formed again after a
# step only when that step was more than negligible.  The fit has converged
# when a step on it predicts at most `tolerance`: half the squared distance
# to the maximum in units of the standard errors, so that no estimate is
# more than about 1e-6 of its standard error away.  A parameter at a bound
# (log theta at log(mixed_theta_max), a log SD at log(1e-8)) whose gradient
# points outwards is held there.  Every step is halved until the
# log-likelihood is finite and increases.
optimise_mixed <- function(md, par, control, nAGQ, switch_at = 1e-8, tolerance = 1e-12) {
  obj <- mixed_objective(md, nAGQ)
  family <- md$family
  k <- length(par)
  d <- length(md$dims)
  lower <- rep(-Inf, k)
  upper <- rep(Inf, k)
  if (d) lower[k - d + seq_len(d)] <- log(1e-8)
  if (family$has_theta) upper[k - d] <- log(mixed_theta_max)
  clip <- function(x) pmin(pmax(x, lower), upper)
  par <- clip(par)
  value <- obj$value(par)
  if (!is.finite(value)) {
    obj$reset()
    value <- obj$value(par)
    if (!is.finite(value))
      stop("the marginal log-likelihood is not finite at the starting values", call. = FALSE)
  }
  g <- obj$gradient(par)
  exact <- FALSE
  H <- NULL
  converged <- FALSE
  message <- "iteration limit reached"
  evaluations <- c("function" = 1L, gradient = 1L)
  last_predicted <- Inf
  slowing <- 0L
  it <- 0L
  while (it < control$maxit) {
    it <- it + 1L
    N <- if (exact) H else obj$curvature(par)
    if (is.null(N) || !all(is.finite(N))) {
      message <- "the curvature is not finite"
      break
    }
    free <- !((par <= lower & g < 0) | (par >= upper & g > 0))
    step <- numeric(k)
    sf <- ridge_solve(N[free, free, drop = FALSE], g[free])
    if (is.null(sf)) {
      message <- "no step could be formed"
      break
    }
    step[free] <- sf
    predicted <- sum(g * step)
    if (isTRUE(control$trace))
      cat(sprintf("quenfold: iteration %d (%s) log-likelihood %.10g, predicted increase %.3g\n",
                  it, if (exact) "Newton" else "approximate", value, predicted / 2))
    # the approximate steps stop when they predict little, or slow down
    slowing <- if (!exact && predicted > 0.5 * last_predicted) slowing + 1L else 0L
    slow <- slowing >= 2L
    last_predicted <- predicted
    if (!exact && (predicted <= switch_at || slow)) {
      H <- mixed_hessian(obj, par, g)
      exact <- TRUE
      next
    }
    if (exact && predicted <= tolerance) {
      converged <- TRUE
      break
    }
    t <- 1
    accepted <- FALSE
    repeat {
      new <- clip(par + t * step)
      vn <- obj$value(new)
      evaluations[1L] <- evaluations[1L] + 1L
      if (is.finite(vn) && vn >= value + 1e-4 * t * predicted / 2) { accepted <- TRUE; break }
      if (t < 1e-10) break
      t <- t / 2
    }
    if (!accepted) {
      if (!exact) {
        H <- mixed_hessian(obj, par, g)
        exact <- TRUE
        next
      }
      # within the precision of the likelihood: the maximum as far as the
      # arithmetic allows
      converged <- predicted <= 1e-6
      message <- if (converged) "converged within the precision of the likelihood"
                 else "no step increases the likelihood"
      break
    }
    par <- new
    value <- vn
    g <- obj$gradient(par)
    evaluations[2L] <- evaluations[2L] + 1L
    if (exact) {
      if (predicted > 1e-6) H <- mixed_hessian(obj, par, g)
    }
  }
  if (converged && message == "iteration limit reached") message <- "converged"
  if (!exact) H <- NULL
  obj$state(par)
  list(par = par, loglik = value, gradient = g, objective = obj, hessian = H,
       converged = converged, message = message, iterations = it, evaluations = evaluations)
}

# Beyond this theta the negative binomial model is the Poisson model for any
# count data a fit could meet; log(theta) is held below it.
mixed_theta_max <- 1e8

# H^-1 g for a positive definite H, or NULL.
pd_solve <- function(H, g) {
  R <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  s <- backsolve(R, forwardsolve(t(R), g))
  if (all(is.finite(s))) s else NULL
}

# The same with the smallest multiple of the identity (growing tenfold from
# 1e-8 of H's scale) added that makes H positive definite.
ridge_solve <- function(H, g) {
  s <- pd_solve(H, g)
  scale <- max(abs(diag(H)), 1e-300, na.rm = TRUE)
  lambda <- 1e-8 * scale
  while (is.null(s) && is.finite(lambda) && lambda < 1e300) {
    s <- pd_solve(H + diag(lambda, nrow(H)), g)
    lambda <- lambda * 10
  }
  s
}

# Hessian of the negated marginal log-likelihood by forward differences of
# its gradient g0 at par, symmetrised; steps of 1e-4 in each parameter (a
# relative step for large ones), which leave the standard errors with a
# relative error of the order of 1e-4.
mixed_hessian <- function(obj, par, g0 = obj$gradient(par), h = 1e-4) {
  k <- length(par)
  H <- matrix(0, k, k)
  for (j in seq_len(k)) {
    e <- h * max(1, abs(par[j]))
    up <- par
    up[j] <- par[j] + e
    H[, j] <- -(obj$gradient(up) - g0) / e
  }
  obj$state(par)   # leaves the modes at the estimate
  (H + t(H)) / 2
}
