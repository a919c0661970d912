# Random intercepts for grouped counts.  The fit runs through the steps of
# every quenfold() fit (quenfold.R), each with a documented result that a
# user may stop at:
#
#   mixed_formula()    the formula's random terms, per part, and the fixed formula
#   fit_setup()        the model frame, the matrices and the grouping factor, as for
#                      every fit; mixed_checked() makes of them the "mixed data" list
#                      (the matrix-level description of the fit)
#   mixed_objective()  the marginal log-likelihood and its gradient as functions of
#                      the parameters
#   mixed_fit()        the optimisation, the Hessian and the boundary of the variances
#   mixed_object()     the fitted object: new_quenfold()'s, with the random effects
#   whose methods are those of every fit (methods.R) and, where the random
#   effects change them, those of mixed-methods.R.
#
# That is the path of one random intercept per part (of one grouping
# factor).  Random slopes, uncorrelated terms and several grouping factors,
# crossed or nested, take the same steps with the structure of reterms.R,
# the joint Laplace approximation of laplace.R (re_objective(), re_object())
# and the methods of reterms-methods.R.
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
  bars <- lapply(parts, `[[`, "random")
  names(bars) <- c("count", "zero")[seq_along(bars)]
  random <- list(count = NULL, zero = NULL)
  if (one_intercept_per_part(bars)) {
    for (j in seq_along(bars))
      if (length(bars[[j]]) == 1L) random[j] <- list(random_group(bars[[j]][[1L]]))
    general <- NULL
    gexpr <- if (!is.null(random$count)) random$count else random$zero
    frame_vars <- list(gexpr)
  } else {
    # any other structure: the terms of both parts, for re_structure()
    general <- do.call(c, lapply(names(bars), function(part) expand_bars(bars[[part]], part)))
    frame_vars <- random_frame_vars(general)
    gexpr <- NULL
    random <- lapply(bars[c("count", "zero")], function(b) if (length(b)) b)
    names(random) <- c("count", "zero")
  }
  rhs <- lapply(parts, `[[`, "fixed")
  fixed <- structure(call("~", whole$lhs, if (length(rhs) == 1L) rhs[[1L]]
                                          else call("|", rhs[[1L]], rhs[[2L]])),
                     class = "formula", .Environment = whole$env)
  list(fixed = fixed, parts = list(lhs = whole$lhs, rhs = rhs, env = whole$env),
       random = random, two_parts = length(parts) == 2L, general = general,
       frame_vars = frame_vars, gexpr = gexpr)
}

# TRUE when each part has at most one random term, a random intercept
# (1 | g) of one grouping factor (a variable or an interaction a:b), the
# same in both parts: the structure whose group integrals are over at most
# two dimensions, which mixed_objective() forms group by group and which
# adaptive quadrature can take.
one_intercept_per_part <- function(bars) {
  all_bars <- do.call(c, unname(bars))
  if (any(lengths(bars) > 1L)) return(FALSE)
  simple <- function(bar) {
    lhs <- bar[[2L]]
    g <- bar[[3L]]
    is.numeric(lhs) && length(lhs) == 1L && lhs == 1 &&
      (is.name(g) || is.call(g) && identical(g[[1L]], as.name(":")))
  }
  if (!all(vapply(all_bars, simple, NA))) return(FALSE)
  groups <- lapply(all_bars, `[[`, 3L)
  length(groups) < 2L || identical(groups[[1L]], groups[[2L]])
}


## -- Step 2: the mixed data ---------------------------------------------------

# The fit of a formula with random terms, from fit_setup()'s checked setup:
# the mixed data, the optimisation (mixed_fit()) and the fitted object, to
# which quenfold() adds the description of the formula.  nAGQ is 1 for the
# Laplace approximation of each group's integral, more for adaptive
# Gauss-Hermite quadrature with that many points per dimension.
mixed_checked <- function(setup, control, nAGQ, cluster = NULL) {
  if (control$method != "newton")
    stop(sprintf(paste0("models with random effects have their own optimiser: method = \"%s\" ",
                        "is not available for them"), control$method), call. = FALSE)
  family <- setup$family
  random <- setup$random
  X <- setup$X
  Z <- setup$Z
  check_start(control$start, ncol(X), if (is.null(Z)) 0L else ncol(Z), family)
  parts <- c(count = !is.null(random$random$count), zero = !is.null(random$random$zero))
  w <- if (setup$weighted) setup$w else rep(1, nrow(X))
  if (!is.null(random$general)) {
    if (nAGQ > 1L)
      stop(sprintf(paste0("nAGQ = %d: adaptive quadrature takes one grouping factor with one ",
                          "random intercept per part; use nAGQ = 1 (the Laplace ",
                          "approximation) for %s"), nAGQ,
                   paste(unique(vapply(random$general, `[[`, "", "text")), collapse = " + ")),
           call. = FALSE)
    if (!is.null(cluster))
      stop(paste0("a cluster shares out the groups of one grouping factor with random ",
                  "intercepts; these random terms are fitted in this process (cluster = NULL)"),
           call. = FALSE)
    re <- re_structure(random$general, setup$mf, random$parts$env)
    md <- mixed_data(family, setup$response, X, Z, setup$offset_x, setup$offset_z, w,
                     factor(integer(0)), c(count = FALSE, zero = FALSE), control$threads,
                     setup$dispersion)
    md$reterms <- re
    fit <- mixed_fit(md, control, nAGQ)
    fit$offset <- list(count = setup$offset_x, zero = setup$offset_z)
    fit$random <- structure(random$random, fixed = random$fixed)
    fit$weighted <- setup$weighted
    return(fit)
  }
  md <- mixed_data(family, setup$response, X, Z, setup$offset_x, setup$offset_z, w,
                   setup$group, parts, control$threads, setup$dispersion)
  if (!is.null(cluster)) {
    check_cluster(cluster)
    # every objective made for the fit is closed with it
    md$cluster <- list(cl = cluster, open = new.env(parent = emptyenv()),
                       threads = control$worker_threads)
    on.exit(for (obj in as.list(md$cluster$open)) obj$close(), add = TRUE)
  }
  fit <- mixed_fit(md, control, nAGQ)
  fit$mixed_data$cluster <- NULL
  # (the mixed data hold zeros for offsets that were not given)
  fit$offset <- list(count = setup$offset_x, zero = setup$offset_z)
  fit$group <- list(name = deparse1(random$gexpr), expr = random$gexpr,
                    parts = names(parts)[parts], levels = levels(setup$group),
                    index = as.integer(setup$group))
  fit$random <- random_terms(random)
  fit$weighted <- setup$weighted
  fit
}

# The random terms of each part as written, `(1 | g)`, as a list with
# entries count and zero (NULL where a part has none), for code that edits
# the fixed terms of a formula and must keep them; attribute "fixed" holds
# the formula without them.
random_terms <- function(random) {
  bar <- function(g) if (!is.null(g)) call("(", call("|", 1, g))
  structure(list(count = bar(random$random$count), zero = bar(random$random$zero)),
            fixed = random$fixed)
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
#   interval               the response was given as intervals
#   rownames               the observations' names
#   dispersion, offset_dispersion   the design W and offset of log(theta) of a
#                          dispersion formula (dispersion_design()), absent for one theta
mixed_data <- function(family, response, X, Z, offset_x, offset_z, w, group, parts,
                       threads = 1L, dispersion = NULL) {
  n <- length(w)
  lower <- if (response$interval) response$lower else response$y
  upper <- if (response$interval) response$upper else response$y
  md <- list(family = family, lower = as.double(lower), upper = as.double(upper),
       X = as_double_matrix(X), Z = if (!is.null(Z)) as_double_matrix(Z),
       offset_x = if (is.null(offset_x)) rep(0, n) else offset_x,
       offset_z = if (family$zero_part) { if (is.null(offset_z)) rep(0, n) else offset_z },
       weights = w, group = as.integer(group), ngroups = nlevels(group),
       dims = c("eta", "zeta")[parts], threads = threads,
       names = list(count = colnames(X), zero = colnames(Z)),
       assign = list(count = attr(X, "assign"), zero = attr(Z, "assign")),
       interval = response$interval, rownames = rownames(X))
  if (!is.null(dispersion)) {
    md$dispersion <- as_double_matrix(dispersion$W)
    md$offset_dispersion <- dispersion$offset
    md$names$dispersion <- colnames(dispersion$W)
    md$dispersion_contrasts <- dispersion$contrasts
  }
  md
}


## -- Step 3: the marginal log-likelihood ----------------------------------------

# The mixed data of the rows `keep` alone (the groups keep their numbers).
mixed_rows <- function(md, keep) {
  for (v in c("lower", "upper", "offset_x", "offset_z", "weights", "group", "offset_dispersion"))
    if (!is.null(md[[v]])) md[[v]] <- md[[v]][keep]
  md$X <- md$X[keep, , drop = FALSE]
  if (!is.null(md$Z)) md$Z <- md$Z[keep, , drop = FALSE]
  if (!is.null(md$dispersion)) md$dispersion <- md$dispersion[keep, , drop = FALSE]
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
# derivative needed.
#
# The quadrature's gradient is exact too.  Its nodes u_k = u^ + R^-1 z_k
# (z_k = sqrt(2) x_k) move with the mode and with the factor R of M, so with
# p_k the posterior weights of the nodes and g_k = h_u(u_k),
#
#   d log L_g = sum_k p_k dh(u_k) - d sum log s - tr(V dM) / 2
#               + a' du^ + sum_k p_k g_k' d(R^-1) z_k,      a = sum_k p_k g_k,
#
# where dh(u_k) is the derivative at fixed u (Fisher's identity alone keeps
# only this term, which is the gradient of the exact integral but not of
# the rule's sum).  The Cholesky factor moves as dR = Phi(R'^-1 dM R^-1) R,
# Phi the upper triangle with its diagonal halved, and the last term is
# tr(C dM) with C = -R^-1 Q R^-T, Q symmetric with Q_ii = B_ii / 2 and
# Q_12 = B_21 / 2, B = sum_k p_k z_k g_k' R^-1.  The total derivative of M,
# through its arguments and the mode, is the one the Laplace gradient
# forms; so the quadrature's gradient is that formula with V - 2 C in the
# place of V, a added to v, and the fixed-u derivatives at u^ replaced by
# their posterior means.  At one node (Laplace) a = 0 and C = 0.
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
  layout <- mixed_layout(md, d)
  Wd <- md$dispersion   # NULL for one theta
  k_par <- layout$k
  i_count <- layout$index$count
  i_zero <- layout$index$zero
  i_theta <- layout$index$theta
  i_sd <- layout$index$sd
  nf <- length(layout$engine)
  block <- if (d == 2L) c("d_eta_eta", "d_eta_zeta", "d_zeta_zeta")
           else if (d == 1L) pair_col(dims, dims) else character(0)
  rule <- gauss_hermite(nAGQ)

  unpack <- function(par) {
    if (length(par) != k_par)
      stop(sprintf("the marginal likelihood takes %d parameters, not %d", k_par, length(par)),
           call. = FALSE)
    list(eta = drop(X %*% par[i_count]) + md$offset_x,
         zeta = if (zero_part) drop(Z %*% par[i_zero]) + md$offset_z,
         lt = if (has_theta) mixed_log_theta(md, par[i_theta]) else 0,
         s = exp(par[i_sd]))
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
    lt <- pr$lt
    if (!is.null(rows) && length(lt) > 1L) lt <- lt[rows]   # one per observation
    obs_derivs(family, eta + d_eta, if (zero_part) zeta + d_zeta, lt,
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
    if (st$ok && d > 0L && nAGQ > 1L) st$quadrature <- quadrature(st, pr)
    st$value <- if (!st$ok) NaN else if (d == 0L) sum(st$h)
                else if (nAGQ == 1L) sum(st$h) - G * sum(log(pr$s)) - 0.5 * sum(logdet_M(st$M))
                else st$quadrature$value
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
  # The rule's sum, and with it the pieces of its gradient beyond Laplace's,
  # with p_k the posterior weights of the nodes u_k = u^ + R^-1 z_k
  # (z_k = sqrt(2) x_k) and g_k = h_u(u_k):
  #   Dbar, u2bar   sum_k p_k of the derivatives of h in the parameters at
  #                 fixed u (Fisher's identity): the l_i columns and u_k^2
  #   a             sum_k p_k g_k, the coefficient of du^ (0 at one node)
  #   C             the coefficient of dM: the nodes move with R^-1, and
  #                 dR = Phi(R'^-1 dM R^-1) R with Phi the upper triangle,
  #                 diagonal halved, so sum_k p_k g_k' d(R^-1) z_k =
  #                 -tr(Phi(X) B) = tr(C dM), B = sum_k p_k z_k g_k' R^-1,
  #                 C = -R^-1 Q R^-T, Q the symmetric part of B's lower
  #                 triangle, halved (Q_ii = B_ii / 2, Q_12 = B_21 / 2).
  # The weighted sums are formed in the one pass over the nodes that forms
  # the value, each group's relative to the largest term so far (rescaled
  # when a larger one comes), so that no node's derivatives are kept.
  quadrature <- function(st, pr) {
    prior <- 1 / pr$s^2
    prior_rows <- rep(prior, each = G)
    M <- st$M
    nodes <- quadrature_nodes(st)
    K <- nrow(nodes$grid)
    # R^-1 = [p11 p12; 0 p22] of M = R'R, R = [r11 r12; 0 r22] upper
    # triangular: r11 = sqrt(m11), r12 = m12 / r11, r22 = sqrt(m22 - r12^2)
    r11 <- sqrt(M[, 1L])
    p11 <- 1 / r11
    if (d == 2L) {
      r12 <- M[, 2L] / r11
      r22 <- sqrt(M[, 3L] - r12^2)
      p12 <- -r12 / (r11 * r22)
      p22 <- 1 / r22
    }
    cols <- c("d_eta", if (zero_part) "d_zeta", if (has_theta) "d_lt")
    top <- rep(-Inf, G)
    S <- numeric(G)
    Dbar <- matrix(0, length(w), length(cols), dimnames = list(NULL, cols))
    u2bar <- a <- matrix(0, G, d)
    B <- matrix(0, G, d * d)       # B_11, B_21, B_12, B_22
    for (k in seq_len(K)) {
      z <- nodes$grid[k, ] * sqrt(2)
      Uk <- if (d == 1L) matrix(st$U + z[1L] * p11, ncol = 1L)
            else cbind(st$U[, 1L] + z[1L] * p11 + z[2L] * p12, st$U[, 2L] + z[2L] * p22)
      Dk <- derivs(pr, Uk)
      sums <- group_sums(w * Dk[, c("loglik", first_col[dims]), drop = FALSE])
      logv <- nodes$logW[k] + sums[, 1L] - 0.5 * drop((Uk^2) %*% prior)
      new_top <- pmax(top, logv)
      new_top[!is.finite(new_top)] <- 0
      old <- exp(top - new_top)
      wk <- exp(logv - new_top)
      top <- new_top
      S <- S * old + wk
      Dbar <- Dbar * old[grp] + wk[grp] * Dk[, cols, drop = FALSE]
      u2bar <- u2bar * old + wk * Uk^2
      gk <- sums[, 1L + seq_len(d), drop = FALSE] - Uk * prior_rows
      a <- a * old + wk * gk
      gR <- if (d == 1L) gk * p11 else cbind(gk[, 1L] * p11, gk[, 1L] * p12 + gk[, 2L] * p22)
      B <- B * old + wk * if (d == 1L) z[1L] * gR
                          else cbind(z[1L] * gR[, 1L], z[2L] * gR[, 1L], z[1L] * gR[, 2L],
                                     z[2L] * gR[, 2L])
    }
    value <- sum(top + log(S)) + G * (d / 2 * log(2) - sum(log(pr$s)) - d / 2 * log(2 * pi)) -
      0.5 * sum(logdet_M(M))
    Dbar <- Dbar / S[grp]
    u2bar <- u2bar / S
    a <- a / S
    B <- B / S
    C <- if (d == 1L) -0.5 * B * p11^2 else {
      q11 <- B[, 1L] / 2
      q12 <- B[, 2L] / 2
      q22 <- B[, 4L] / 2
      -cbind(p11^2 * q11 + 2 * p11 * p12 * q12 + p12^2 * q22,
             p11 * p22 * q12 + p12 * p22 * q22,
             p22^2 * q22)
    }
    list(value = value, Dbar = Dbar, u2bar = u2bar, a = a, C = C)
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
    idx <- list(eta = i_count, zeta = i_zero)
    A <- matrix(0, nf, nf)
    for (a in preds) for (b in preds)
      A[idx[[a]], idx[[b]]] <- -crossprod(mats[[a]], mats[[b]] * (w * D[, pair_col(a, b)]))
    if (has_theta && is.null(Wd)) {
      for (a in preds)
        A[idx[[a]], i_theta] <- A[i_theta, idx[[a]]] <-
          -drop(crossprod(mats[[a]], w * D[, lt_col[[a]]]))
      A[i_theta, i_theta] <- -sum(w * D[, "d_lt_lt"])
    } else if (has_theta) {
      # log(theta) = W delta + offset: the theta block's design is W
      for (a in preds) {
        A[idx[[a]], i_theta] <- -crossprod(mats[[a]], Wd * (w * D[, lt_col[[a]]]))
        A[i_theta, idx[[a]]] <- t(A[idx[[a]], i_theta, drop = FALSE])
      }
      A[i_theta, i_theta] <- -crossprod(Wd, Wd * (w * D[, "d_lt_lt"]))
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
      if (has_theta)
        pieces <- c(pieces, list(if (is.null(Wd)) w * D[, lt_col[[cj]]]
                                 else Wd * (w * D[, lt_col[[cj]]])))
      -group_sums(do.call(cbind, pieces))
    })
    N <- matrix(0, k_par, k_par)
    Nff <- A
    for (j in seq_len(d)) for (k in seq_len(d))
      Nff <- Nff - crossprod(B[[j]], B[[k]] * Vjk(j, k))
    N[layout$engine, layout$engine] <- Nff
    for (k in seq_len(d)) {
      col <- 0
      for (j in seq_len(d)) col <- col + crossprod(B[[j]], Vjk(j, k) * 2 * U[, k] * prior[k])
      N[layout$engine, i_sd[k]] <- N[i_sd[k], layout$engine] <- drop(col)
    }
    for (j in seq_len(d)) for (k in seq_len(d)) {
      term <- -4 * U[, j] * U[, k] * prior[j] * prior[k] * Vjk(j, k) -
        2 * Vjk(j, k)^2 * prior[j] * prior[k]
      if (j == k) term <- term + 2 * U[, j]^2 * prior[j] + 2 * Vjk(j, j) * prior[j]
      N[i_sd[j], i_sd[k]] <- sum(term)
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
               if (has_theta) mixed_theta_sums(md, w * D[, "d_lt"]))))
    prior <- 1 / pr$s^2
    U <- st$U
    V <- inverse_M(st$M)
    # The quadrature's gradient has Laplace's form with V - 2 C in place of
    # V (C from the nodes' move with R), a added to the coefficient of du^,
    # and the explicit derivatives at u^ replaced by their posterior means
    # over the nodes; at one node a = 0, C = 0 and the means are the values
    # at u^.
    fixed_u <- D
    u2 <- U^2
    a <- 0
    if (nAGQ > 1L) {
      qd <- st$quadrature
      V <- V - 2 * qd$C
      fixed_u <- qd$Dbar
      u2 <- qd$u2bar
      a <- qd$a
    }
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
    v <- group_sums(0.5 * w * do.call(cbind, t_dir[dims])) + a
    r <- solve_M(st$M, v)
    if (d == 1L) r <- matrix(r, ncol = 1L)
    Ri <- r[grp, , drop = FALSE]
    implicit <- function(target) {
      out <- 0
      for (j in seq_len(d)) out <- out + Ri[, j] * D[, pair_col(dims[j], target)]
      out
    }
    c_eta <- fixed_u[, "d_eta"] + 0.5 * t_eta + implicit("eta")
    g_beta <- drop(crossprod(X, w * c_eta))
    g_gamma <- if (zero_part) {
      c_zeta <- fixed_u[, "d_zeta"] + 0.5 * t_zeta + implicit("zeta")
      drop(crossprod(Z, w * c_zeta))
    }
    g_lt <- if (has_theta) {
      imp <- 0
      for (j in seq_len(d)) imp <- imp + Ri[, j] * D[, lt_col[[dims[j]]]]
      mixed_theta_sums(md, w * (fixed_u[, "d_lt"] + 0.5 * t_lt + imp))
    }
    Vjj <- if (d == 1L) V[, 1L, drop = FALSE] else V[, c(1L, 3L), drop = FALSE]
    g_s <- colSums((u2 + Vjj + 2 * r * U) * rep(prior, each = G)) - G
    unname(c(g_beta, g_gamma, g_lt, g_s))
  }

  list(value = value, gradient = gradient, curvature = curvature, state = state_at, npar = k_par,
       reset = function() { modes[] <<- 0; cache$par <- NULL })
}


# The marginal likelihood of the mixed data: mixed_objective() in this
# process, with md$cluster summed over the shards of whole groups that
# the cluster's workers hold (cluster.R), or with md$shards over the groups
# of the data that the workers read (shards.R).
marginal_objective <- function(md, nAGQ) {
  obj <- if (!is.null(md$reterms)) re_objective(md)
         else if (!is.null(md$shards)) md$shards$objective(md, nAGQ)
         else if (is.null(md$cluster)) mixed_objective(md, nAGQ)
         else {
           cl <- cluster_mixed_objective(md$cluster$cl, md, nAGQ)
           assign(sprintf("objective %d", length(md$cluster$open) + 1L), cl,
                  envir = md$cluster$open)
           cl
         }
  if (is.null(obj$step_floor)) obj$step_floor <- difference_floor(md)
  obj
}


## -- Step 4: the optimisation ---------------------------------------------------

# Starting values of the fixed effects: the maximum of the model without
# random effects, which the engine finds as quenfold.fit() does, from the
# user's start where given (by Newton steps on its exact Hessian; the
# covariance is not needed).  log(theta) is held below log(mixed_theta_max),
# which also takes the place of the Poisson limit (theta = Inf).  Should
# that fit fail, the engine's plain starting values.
#
# The zero part's plain start can be far off where the zero part has an
# offset: a fit from it may end at a poor local maximum or not at all, and
# the mixed fit cannot climb out of the valley it starts in.  With a zero
# offset, or when the first fit is in doubt (failed, not converged, not
# finite), the plain model is also fitted from the zero part's own binary
# regression with its offset and link (zero_part_start()), and the better of
# the two maxima is kept.
fixed_start <- function(md, control) {
  # (mixed data of shards hold no rows: the shards find the start)
  if (!is.null(md$shards)) return(md$shards$fixed_start(control))
  family <- md$family
  data <- list(family = family, lower = md$lower, upper = md$upper, X = md$X, Z = md$Z,
               offset_x = md$offset_x, offset_z = md$offset_z,
               weights = if (any(md$weights != 1)) md$weights, threads = md$threads,
               fixed = NULL, dispersion = md$dispersion, offset_dispersion = md$offset_dispersion)
  start <- control$start
  quiet <- control
  quiet$hessian <- FALSE
  quiet$trace <- FALSE
  fit_plain <- if (is.null(md$dispersion)) engine_fit else dispersion_fit
  plain_fit <- function(start) tryCatch(fit_plain(data, start, quiet), error = function(e) NULL)
  # (log theta may be Inf: the Poisson limit)
  layout <- engine_layout(data)
  opt <- plain_start_fit(plain_fit, start, layout, family$zero_part, any(md$offset_z != 0),
                         function() zero_part_start(md))
  par <- if (!is.null(opt) && !anyNA(opt$par)) opt$par else {
    plain <- engine_start(data)
    pick <- function(part) if (!is.null(start[[part]])) start[[part]] else plain[[part]]
    lt <- if (family$has_theta) log(pick("theta"))
    if (!is.null(md$dispersion)) lt <- dispersion_start(md$dispersion, md$offset_dispersion, lt)
    c(pick("count"), if (family$zero_part) pick("zero"), lt)
  }
  if (family$has_theta && is.null(md$dispersion)) {
    lt <- layout$index$theta
    par[lt] <- min(par[lt], log(mixed_theta_max))
  }
  unname(par)
}

# The fit without random effects that a mixed fit starts from: the plain
# fit from `start`, or, for a zero part without a given start where that
# fit is doubtful or `second` asks for it (an offset in the zero part), the
# fit from the zero part's start gamma() when it is better (or sound where
# the first is not, at no worse a value).
plain_start_fit <- function(plain_fit, start, layout, zero_part, second, gamma) {
  sound <- function(fit) !is.null(fit) && isTRUE(fit$converged) && !anyNA(fit$par) &&
    all(is.finite(fit$par[layout$coef])) && is.finite(fit$value)
  opt <- plain_fit(start)
  if (zero_part && is.null(start$zero) && (second || !sound(opt))) {
    zero <- gamma()
    if (!is.null(zero)) {
      alt_start <- start
      alt_start$zero <- zero
      alt <- plain_fit(alt_start)
      if (!is.null(alt) && is.finite(alt$value) &&
          (is.null(opt) || !is.finite(opt$value) || alt$value < opt$value ||
           !sound(opt) && sound(alt) && alt$value <= opt$value + 1e-8 * (1 + abs(opt$value))))
        opt <- alt
    }
  }
  opt
}

# The zero part's coefficients from a binary regression, with the zero
# part's link and offset, of the observations that are surely zero (zero
# inflation: its maximum overstates the structural zeros, a start on the
# right side of the valley the offset may otherwise put it beyond) or
# positive (a hurdle: for exact counts its maximum is the zero part's own).
# NULL where that regression fails.
zero_part_start <- function(md) {
  family <- md$family
  positive <- md$lower > 0
  tau <- if (family$zero == "hurdle") as.numeric(positive) else as.numeric(md$upper == 0)
  fit <- tryCatch(suppressWarnings(stats::glm.fit(
    md$Z, tau, weights = md$weights, offset = md$offset_z,
    family = stats::binomial(link = family$link),
    control = list(epsilon = 1e-8, maxit = 50L, trace = FALSE))),
    error = function(e) NULL)
  if (is.null(fit) || !all(is.finite(fit$coefficients))) return(NULL)
  unname(fit$coefficients)
}

# The fit: starting values, Newton-type steps on the marginal
# log-likelihood and its exact gradient (optimise_mixed(); for quadrature
# from the Laplace fit's maximum), the boundary of the variances, and the
# covariance of the estimates from the differenced Hessian.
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
  d <- n_covariance(md)
  layout <- mixed_layout(md, d)
  sd_index <- layout$index$sd
  fixed <- fixed_start(md, control)
  t_startvals <- now()
  ls_start <- covariance_start(md)
  start <- c(fixed, ls_start)
  # Quadrature starts from the Laplace fit's maximum: a few steps away, each
  # step on the cheaper objective.  (A Laplace SD near zero says little of
  # the quadrature's, whose gradient there is as flat: that SD starts afresh.
  # A Laplace fit that did not converge may have ended anywhere: the
  # quadrature then starts where it would have.)
  laplace <- NULL
  if (nAGQ > 1L && d > 0L) {
    laplace <- tryCatch(optimise_mixed(md, start, control, 1L), error = function(e) NULL)
    if (!is.null(laplace) && laplace$converged && all(is.finite(laplace$par))) {
      ls_laplace <- block(layout, laplace$par, "sd")
      start <- c(laplace$par[layout$engine], ifelse(ls_laplace < log(small), ls_start, ls_laplace))
    }
  }
  opt <- optimise_mixed(md, start, control, nAGQ)
  if (nAGQ > 1L && d > 0L && !is.null(laplace)) {
    opt$iterations <- opt$iterations + laplace$iterations
    opt$evaluations <- opt$evaluations + laplace$evaluations
  }
  sd_names <- if (is.null(md$reterms)) c(eta = "count", zeta = "zero")[md$dims] else md$reterms$theta$names
  full <- opt$par            # every parameter, log SD -Inf for an SD at zero
  live <- seq_len(d)         # the random intercepts still in the model
  md_fit <- md
  sds <- exp(block(layout, opt$par, "sd"))
  # (of the general structure's parameters only the log SD of a scalar term
  # is tested: a term with a covariance matrix has its boundary reported
  # with its SDs and correlations)
  sds[!scalar_covariance(md)] <- Inf
  for (j in rev(which(sds < small))) {
    alt_live <- setdiff(live, j)
    reduced <- covariance_subset(md, alt_live)
    alt <- optimise_mixed(reduced, full[c(layout$engine, sd_index[alt_live])], control, nAGQ)
    if (alt$loglik >= opt$loglik - boundary_tol) {
      live <- alt_live
      full[c(layout$engine, sd_index[alt_live])] <- alt$par
      full[sd_index[j]] <- -Inf
      opt <- alt
      md_fit <- reduced
    }
  }
  at_zero <- setNames(!seq_len(d) %in% live, sd_names)
  # the live covariance parameters held at their lower bound (the reduced
  # model has the same fixed effects: its SD block starts where the full
  # one does)
  at_bound <- if (!is.null(md$reterms)) {
    lower_live <- covariance_bounds(md_fit)
    live_index <- sd_index[seq_along(lower_live)]
    is.finite(lower_live) & opt$par[live_index] <= lower_live &
      opt$gradient[live_index] < 1e-6
  }
  if (any(at_bound)) at_zero[live[at_bound]] <- TRUE
  t_opt <- now()
  obj <- opt$objective
  st <- obj$state(opt$par)
  k <- length(opt$par)
  H <- matrix(NA_real_, k, k)
  vc <- matrix(NA_real_, k, k)
  if (isTRUE(control$hessian)) {
    H <- if (!is.null(opt$hessian)) opt$hessian else mixed_hessian(obj, opt$par)
    st <- obj$state(opt$par)
    # log theta held at its bound (the Poisson limit, as far as the data
    # tell) has no curvature there: the other estimates' covariance is that
    # of the rest of the Hessian, and log theta's standard error is NA
    est <- seq_len(k)
    lt <- layout$index$theta
    if (family$has_theta && is.null(md$dispersion) && opt$par[lt] >= log(mixed_theta_max) &&
        isTRUE(opt$gradient[lt] >= 0))
      est <- est[-lt]
    # (so has a log diagonal of Lambda held at its bound)
    if (!is.null(md$reterms)) est <- setdiff(est, sd_index[which(at_bound)])
    He <- H[est, est, drop = FALSE]
    if (!all(is.finite(He))) {
      warning("quenfold: the Hessian of the marginal likelihood is not finite at the estimates, ",
              "no standard errors", call. = FALSE)
    } else {
      # (a Hessian with an even number of negative eigenvalues has an
      # inverse whose diagonal may be positive: the test is its factor)
      pd <- !is.null(tryCatch(chol(He), error = function(e) NULL))
      vc_est <- if (pd) tryCatch(solve(He), error = function(e) {
        warning("quenfold: the Hessian of the marginal likelihood is singular, no standard ",
                "errors (", conditionMessage(e), ")", call. = FALSE)
        NULL
      })
      if (!pd)
        warning("quenfold: the Hessian of the marginal likelihood is not positive definite, ",
                "no standard errors", call. = FALSE)
      if (!is.null(vc_est) && !all(is.finite(vc_est))) {
        warning("quenfold: the Hessian of the marginal likelihood is singular, no standard ",
                "errors (its inverse is not finite)", call. = FALSE)
        vc_est <- NULL
      }
      if (!is.null(vc_est)) {
        vc[est, est] <- vc_est
      } else if (opt$converged) {
        # flat or curved upwards in some direction: no isolated maximum
        opt$converged <- FALSE
        opt$message <- paste0("the Hessian is ", if (pd) "singular" else "not negative definite",
                              " at the end (an estimate may be running off to infinity)")
      }
    }
  }
  # an estimate that is not finite is no maximum (a log SD of -Inf is an SD
  # at zero, tested above, and log theta is held below its bound)
  estimated <- full
  estimated[sd_index[at_zero]] <- 0
  if (!all(is.finite(estimated))) {
    warning("quenfold: some estimates are not finite", call. = FALSE)
    opt$converged <- FALSE
    opt$message <- "some estimates are not finite"
  }
  t_se <- now()
  if (!opt$converged)
    warning("quenfold: the optimiser did not converge (", opt$message, ")", call. = FALSE)

  status <- list(converged = opt$converged, message = opt$message, iterations = opt$iterations,
                 counts = opt$evaluations,
                 time = c(start = t_startvals - t_start, optimiser = t_opt - t_startvals,
                          se = t_se - t_opt))
  if (!is.null(md$reterms))
    return(re_object(md_fit, obj, full, live, at_zero, H, vc, opt$loglik, opt$gradient, status,
                     control))
  mixed_object(md, full, live, at_zero, st, H, vc, opt$loglik, opt$gradient, status, control,
               nAGQ)
}

# Which covariance parameters are the log SD of a scalar random term (every
# one of the one-intercept fits).
scalar_covariance <- function(md) {
  if (is.null(md$reterms)) return(rep(TRUE, length(md$dims)))
  out <- rep(FALSE, length(md$reterms$theta$names))
  for (term in md$reterms$terms) if (length(term$theta) == 1L && term$nc == 1L) out[term$theta] <- TRUE
  out
}

# The mixed data with only the covariance parameters `live` (positions among
# all of them): the others' random effects are left out.
covariance_subset <- function(md, live) {
  if (is.null(md$reterms)) {
    md$dims <- md$dims[live]
    return(md)
  }
  for (j in rev(setdiff(seq_along(md$reterms$theta$names), live))) md$reterms <- re_drop(md$reterms, j)
  md
}

# The layout of the marginal likelihood's parameters: the engine's, then
# the d covariance parameters (log SDs), numbered (their names are the
# fitted object's business, mixed_object()).
mixed_layout <- function(md, d)
  param_layout(design_columns(md$X), if (!is.null(md$Z)) design_columns(md$Z),
               md$family$has_theta, random = as.character(seq_len(d)),
               dispersion = design_columns(md$dispersion))

# The fitted object of a mixed fit: that of new_quenfold(), laid out by
# param_layout() with a log SD per random intercept, and the random
# effects.  `par` holds every parameter (log SD -Inf for an SD at zero),
# H and vc the Hessian and covariance of those estimated (the intercepts
# `live`), st the objective's state at the estimates (the modes U and
# curvatures M of the live intercepts).  The fitted means are the plain
# model's, through the engine, at the linear predictors with each group's
# modes added to the offsets: given the modes, a mixed fit is a plain fit
# with those offsets.
mixed_object <- function(md, par, live, at_zero, st, H, vc, loglik, gradient, status, control,
                         nAGQ) {
  family <- md$family
  layout <- param_layout(md$names$count, md$names$zero, family$has_theta, names(at_zero),
                         dispersion = md$names$dispersion)
  kf <- layout$k
  est <- setdiff(seq_len(kf), layout$index$sd[at_zero])
  vc_full <- H_full <- matrix(NA_real_, kf, kf)
  vc_full[est, est] <- vc
  H_full[est, est] <- H

  # modes and conditional SDs per group, on the full list of parts
  G <- md$ngroups
  modes <- matrix(0, G, length(at_zero), dimnames = list(NULL, names(at_zero)))
  condsd <- modes
  if (length(live)) {
    modes[, live] <- st$U
    V <- if (length(live) == 1L) 1 / st$M[, 1L]
         else cbind(st$M[, 3L], st$M[, 1L]) / (st$M[, 1L] * st$M[, 3L] - st$M[, 2L]^2)
    condsd[, live] <- sqrt(V)
  }

  fit <- conditional_quenfold(md, layout, par, conditional_offsets(md, modes), vc_full, H_full,
                              loglik, status, control)
  log_sd <- setNames(block(layout, par, "sd"), names(at_zero))
  fit$sd <- exp(log_sd)
  fit$SE.logsd <- setNames(sqrt(diag(vc_full)[layout$index$sd]), names(at_zero))
  fit$at_zero <- at_zero
  fit$modes <- modes
  fit$condsd <- condsd
  fit$gradient <- gradient
  fit$nAGQ <- nAGQ
  fit$optim$evaluations <- status$counts
  fit$mixed_data <- md
  class(fit) <- c("quenfold_mixed", "quenfold")
  fit
}

# The fitted object of new_quenfold() for a fit with random effects: the
# fitted means and residuals are the plain model's, through the engine, at
# the offsets `shifted` that hold each observation's modes.
conditional_quenfold <- function(md, layout, par, shifted, vc_full, H_full, loglik, status,
                                 control) {
  family <- md$family
  y <- if (!md$interval) md$lower
  disp <- if (!is.null(md$dispersion)) list(W = md$dispersion, offset = md$offset_dispersion)
  means <- fitted_means(family, par[layout$engine], FALSE, md$X, md$Z, shifted$x, shifted$z, y,
                        md$threads, md$rownames, disp)
  residuals <- means$residuals
  if (md$interval) {
    eta <- drop(md$X %*% block(layout, par, "count")) + shifted$x
    zeta <- if (family$zero_part) drop(md$Z %*% block(layout, par, "zero")) + shifted$z
    theta <- if (family$has_theta) exp(mixed_log_theta(md, block(layout, par, "theta")))
             else family$theta
    residuals <- interval_means(family, list(lower = md$lower, upper = md$upper), eta, zeta,
                                theta) - means$fitted
    names(residuals) <- md$rownames
  }
  fit <- new_quenfold(layout, family, par, vc_full, H_full, loglik, status, control, means$fitted,
                      residuals, md$weights, all(md$weights > 0), md$offset_x, md$offset_z,
                      md$interval)
  if (!is.null(disp)) {
    # log(theta) of each observation is the dispersion formula's predictor
    fit$coefficients$dispersion <- setNames(block(layout, par, "theta"), md$names$dispersion)
    fit$theta <- setNames(exp(mixed_log_theta(md, fit$coefficients$dispersion)), md$rownames)
    fit$SE.logtheta <- NULL
    fit$dispersion <- disp
    fit$contrasts$dispersion <- md$dispersion_contrasts
  }
  fit
}

# The offsets of both parts with each observation's group modes added
# (`modes` a G x parts matrix with columns among "count" and "zero").
conditional_offsets <- function(md, modes, group = md$group) {
  x <- md$offset_x
  z <- md$offset_z
  if (!is.null(md$reterms)) {
    # (the general structure's modes are the vector b of all its effects)
    if (!is.null(md$reterms$Zt$eta)) x <- x + as.vector(Matrix::crossprod(md$reterms$Zt$eta, modes))
    if (!is.null(md$reterms$Zt$zeta)) z <- z + as.vector(Matrix::crossprod(md$reterms$Zt$zeta, modes))
    return(list(x = x, z = z))
  }
  if ("count" %in% colnames(modes)) x <- x + modes[group, "count"]
  if ("zero" %in% colnames(modes)) z <- z + modes[group, "zero"]
  list(x = x, z = z)
}

# Maximum of the marginal log-likelihood by Newton-type steps from `par`.
# The steps use the objective's curvature approximation (free of further
# passes over the data) until they predict an increase g' N^-1 g below
# `switch_at`, or fail to increase the likelihood; from then on the Hessian
# is the exact one, differenced from the gradient, and formed again after a
# step only when that step was more than negligible (for the general
# structure, updated by BFGS instead, and differenced afresh when the
# updated steps crawl).  The fit has converged
# when a step on it predicts at most `tolerance`: half the squared distance
# to the maximum in units of the standard errors, so that no estimate is
# more than about 1e-6 of its standard error away, and the exact Hessian of
# the free parameters is negative definite there: a point where the
# gradient vanishes on a saddle or a flat ridge is not reported as a
# maximum.  A parameter at a bound (log theta at log(mixed_theta_max), a log
# SD at log(1e-8)) whose gradient points outwards is held there; the
# parameters `hold` (positions in par) are held at their values in par, as a
# profile likelihood needs.  Every step is halved until the log-likelihood
# is finite and increases.
optimise_mixed <- function(md, par, control, nAGQ, switch_at = 1e-8, tolerance = 1e-12,
                           max_log_step = 5, hold = integer(0)) {
  obj <- marginal_objective(md, nAGQ)
  family <- md$family
  k <- length(par)
  d <- n_covariance(md)
  # (the dispersion formula's coefficients are log-scale parameters too, and
  # have no bound: theta of each observation is that of its predictor)
  nt <- if (!family$has_theta) 0L else if (is.null(md$dispersion)) 1L else ncol(md$dispersion)
  scales <- k - d - nt + seq_len(d + nt)
  lower <- rep(-Inf, k)
  upper <- rep(Inf, k)
  if (d) lower[k - d + seq_len(d)] <- covariance_bounds(md)
  if (family$has_theta && is.null(md$dispersion)) upper[k - d] <- log(mixed_theta_max)
  lower[hold] <- upper[hold] <- par[hold]
  clip <- function(x) pmin(pmax(x, lower), upper)
  par <- clip(par)
  # (a log diagonal of Lambda at its bound has a slope of the order of the
  # squared entry, 1e-16, of either sign: it is held unless the slope is
  # more than the noise of the gradient)
  held_slope <- if (is.null(md$reterms)) 0 else 1e-6
  step_floor <- if (length(obj$step_floor) == k) obj$step_floor else rep(1, k)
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
  predicted_before <- Inf
  slowing <- 0L
  stalling <- 0L
  jump_failed <- rep(NA_real_, k)
  it <- 0L
  while (it < control$maxit) {
    it <- it + 1L
    N <- if (exact) H else obj$curvature(par)
    if (is.null(N) || !all(is.finite(N))) {
      message <- "the curvature is not finite"
      break
    }
    free <- !((par <= lower & g < held_slope) | (par >= upper & g > 0))
    step <- numeric(k)
    sf <- ridge_solve(N[free, free, drop = FALSE], g[free], step_floor[free])
    if (is.null(sf)) {
      message <- "no step could be formed"
      break
    }
    step[free] <- sf
    predicted <- sum(g * step)
    # Far from the maximum the curvature approximation can be nearly
    # singular along a scale parameter and send it to a region where the
    # likelihood is flat and each group's mode costs many Newton steps; a
    # step that moves log theta or a log SD by more than max_log_step is
    # shortened to that (the line search tests the shortened step).
    big <- max(0, abs(step[scales]))
    if (big > max_log_step) step <- step * (max_log_step / big)
    slope <- sum(g * step)
    if (isTRUE(control$trace))
      cat(sprintf("quenfold: iteration %d (%s) log-likelihood %.10g, predicted increase %.3g\n",
                  it, if (exact) "Newton" else "approximate", value, predicted / 2))
    # the approximate steps stop when they predict little, or slow down
    slowing <- if (!exact && predicted > 0.5 * last_predicted) slowing + 1L else 0L
    slow <- slowing >= 2L
    # The quasi-Newton steps of the general structure learn the curvature
    # along the steps alone: on a curved ridge, as the covariance of an
    # intercept and a slope on an uncentred column makes, they creep along
    # it, each predicting about the increase of the one two steps before
    # (the crawl may zigzag).  Three such steps in a row (a rate within 10%
    # of 1 over two steps, where the updates' own superlinear steps rise and
    # fall by more) refresh the exact Hessian.
    stalling <- if (exact && isTRUE(attr(H, "updated")) &&
                    abs(predicted / predicted_before - 1) <= 0.1) stalling + 1L else 0L
    predicted_before <- last_predicted
    last_predicted <- predicted
    if (!exact && (predicted <= switch_at || slow)) {
      H <- mixed_hessian(obj, par, g)
      exact <- TRUE
      next
    }
    if (exact && predicted <= tolerance) {
      # a maximum only where the free parameters' Hessian is negative definite
      converged <- maximum_at(N, free, g)
      if (!converged)
        message <- paste0("the gradient vanishes where the Hessian is not negative definite ",
                          "(a saddle point or a flat ridge)")
      break
    }
    t <- 1
    accepted <- FALSE
    repeat {
      new <- clip(par + t * step)
      vn <- obj$value(new)
      evaluations[1L] <- evaluations[1L] + 1L
      if (is.finite(vn) && vn >= value + 1e-4 * t * slope / 2) { accepted <- TRUE; break }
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
      converged <- predicted <= 1e-6 && maximum_at(N, free, g)
      message <- if (converged) "converged within the precision of the likelihood"
                 else if (predicted <= 1e-6) paste0("no step increases the likelihood, and its ",
                                                    "Hessian is not negative definite")
                 else "no step increases the likelihood"
      break
    }
    prev <- list(H = H, par = par, g = g)
    par <- new
    value <- vn
    if (!is.null(md$reterms) && exact && predicted < 1e-2) {
      # A log diagonal of Lambda on its way down to -Inf (an SD at zero, a
      # correlation at +-1) approaches it by steps of shrinking gain: near
      # the maximum, where the bound is at least as good, it is taken, and
      # held there.
      jump <- boundary_jump(obj, par, value, lower, md, step, jump_failed)
      jump_failed <- jump$failed
      evaluations[1L] <- evaluations[1L] + jump$tried
      if (jump$moved) {
        par <- jump$par
        value <- jump$value
        if (exact) predicted <- Inf
      }
    }
    g <- obj$gradient(par)
    evaluations[2L] <- evaluations[2L] + 1L
    if (exact) {
      # (the general structure's steps after the first exact Hessian take
      # its quasi-Newton updates; the fit forms the exact one at the end)
      if (predicted > 1e-6)
        H <- if (is.null(md$reterms) || stalling >= 3L) mixed_hessian(obj, par, g)
             else structure(obj$curvature(par, prev), updated = TRUE)
    }
  }
  if (converged && message == "iteration limit reached") message <- "converged"
  # (a quasi-Newton update is no Hessian for the standard errors)
  if (!exact || isTRUE(attr(H, "updated"))) H <- NULL
  obj$state(par)
  list(par = par, loglik = value, gradient = g, objective = obj, hessian = H,
       converged = converged, message = message, iterations = it, evaluations = evaluations)
}

# The number of covariance parameters (a log SD per random intercept, or
# those of the general structure's Lambda), their lower bounds (a log SD
# at log(1e-8), the other entries of Lambda free) and starting values.
n_covariance <- function(md) if (is.null(md$reterms)) length(md$dims) else length(md$reterms$theta$names)
covariance_bounds <- function(md)
  if (is.null(md$reterms)) rep(log(1e-8), length(md$dims)) else md$reterms$theta$lower
covariance_start <- function(md)
  if (is.null(md$reterms)) rep(log(0.5), length(md$dims)) else md$reterms$theta$start

# The parameters with the log diagonals of Lambda below log(near) that the
# last step moved down moved to their bound, each where the log-likelihood
# does not fall: list(moved, par, value, tried, failed).  `failed` holds,
# for a parameter whose bound lost more than `far` of log-likelihood, its
# value then (else NA): such a one is tried again only once it has come
# down by another unit, for an SD that is merely small (not on its way to
# 0) would otherwise cost a search for the modes at every step.
boundary_jump <- function(obj, par, value, lower, md, step, failed = rep(NA_real_, length(par)),
                          near = 0.5, far = 0.1) {
  k <- length(par)
  d <- n_covariance(md)
  cov <- k - d + seq_len(d)
  cand <- cov[is.finite(lower[cov]) & par[cov] < log(near) & par[cov] > lower[cov] &
                step[cov] < 0 & (is.na(failed[cov]) | par[cov] < failed[cov] - 1)]
  moved <- FALSE
  tried <- 0L
  restore <- if (length(cand) && !is.null(obj$snapshot)) obj$snapshot()
  for (j in cand) {
    new <- par
    new[j] <- lower[j]
    # the other entries of that row of Lambda_t take up its share of the
    # row's variance, so that the SD stays and its correlations go to +-1
    for (term in md$reterms$terms) {
      m <- match(j - (k - d), term$theta)
      if (is.na(m)) next
      r <- term$pairs[m, 1L]
      off <- term$theta[term$pairs[, 1L] == r & term$pairs[, 2L] < r] + (k - d)
      ss <- sum(par[off]^2)
      if (ss > 0) new[off] <- par[off] * sqrt(1 + exp(2 * par[j]) / ss)
    }
    vn <- obj$value(new)
    tried <- tried + 1L
    if (is.finite(vn) && vn >= value - 1e-12 * (1 + abs(value))) {
      par <- new
      value <- vn
      moved <- TRUE
      failed[j] <- NA_real_
    } else {
      failed[j] <- if (!is.finite(vn) || vn < value - far) par[j] else NA_real_
    }
  }
  if (!moved && tried) {
    if (!is.null(restore)) restore() else obj$value(par)
  }
  list(moved = moved, par = par, value = value, tried = tried, failed = failed)
}

# TRUE when the negated Hessian N of the parameters `free` is positive
# definite (every parameter held at a bound: nothing to check).
maximum_at <- function(N, free, g) {
  if (!any(free)) return(TRUE)
  !is.null(pd_solve(N[free, free, drop = FALSE], g[free]))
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
# 1e-8 of H's scale) added that makes H positive definite.  The identity is
# that of the parameters in the units of their step floors f (mixed_hessian(),
# difference_floor()), F H F + lambda I with F = diag(f), so that a column in
# large units, whose coefficient's curvature is of the order of its squared
# scale, neither sets lambda for all parameters nor escapes the ridge; with
# every f = 1 this is H + lambda I.
ridge_solve <- function(H, g, floor = rep(1, nrow(H))) {
  s <- pd_solve(H, g)
  scale <- max(abs(diag(H) * floor^2), 1e-300, na.rm = TRUE)
  lambda <- 1e-8 * scale
  ridge <- 1 / floor^2
  while (is.null(s) && is.finite(lambda) && lambda < 1e300) {
    s <- pd_solve(H + diag(lambda * ridge, nrow(H)), g)
    lambda <- lambda * 10
  }
  s
}

# Hessian of the negated marginal log-likelihood by forward differences of
# its gradient g0 at par, symmetrised; steps of 1e-4 in each parameter (a
# relative step for large ones), which leave the standard errors with a
# relative error of the order of 1e-4.  A step is h * max(floor, |par|):
# `floor` (obj$step_floor, difference_floor()) is below 1 for the
# coefficient of a column of large entries, whose unit step would move the
# linear predictor by far more than h.
mixed_hessian <- function(obj, par, g0 = obj$gradient(par), h = 1e-4,
                          floor = obj$step_floor) {
  k <- length(par)
  if (is.null(floor)) floor <- rep(1, k)
  if (length(floor) != k) stop("the step floor does not match the parameters", call. = FALSE)
  H <- matrix(0, k, k)
  for (j in seq_len(k)) {
    e <- h * max(floor[j], abs(par[j]))
    up <- par
    up[j] <- par[j] + e
    H[, j] <- -(obj$gradient(up) - g0) / e
  }
  obj$state(par)   # leaves the modes at the estimate
  (H + t(H)) / 2
}

# The step floor of mixed_hessian() for each of the marginal likelihood's
# parameters: 2 / s for the coefficient of a column x of the count, zero or
# dispersion design whose root mean square s over the fitted rows exceeds
# 2, so that the step moves the linear predictor by about 2h whatever the
# column's units (x and x / c give the same Hessian up to the factor c
# while both are above 2), and 1 for the rest, as for every parameter
# before: the intercept, indicators and columns of unit scale keep the
# steps they had.  The covariance parameters (log SDs, entries of Lambda)
# keep 1.  md$column_rms, where present, holds the scales of data that md
# does not hold (the shards' rows).
difference_floor <- function(md) {
  fitted <- md$weights > 0
  rms <- function(M) {
    if (is.null(M) || !ncol(M)) return(numeric(0))
    n <- sum(fitted)
    vapply(seq_len(ncol(M)), function(j) sqrt(sum(M[fitted, j]^2) / n), 0)
  }
  scales <- md$column_rms
  if (is.null(scales))
    scales <- list(count = rms(md$X), zero = rms(md$Z), dispersion = rms(md$dispersion))
  inverse <- function(s) if (!length(s)) numeric(0) else ifelse(is.finite(s) & s > 2, 2 / s, 1)
  d <- n_covariance(md)
  theta <- if (length(scales$dispersion)) inverse(scales$dispersion)
           else if (md$family$has_theta) 1
  c(inverse(scales$count), inverse(scales$zero), theta, rep(1, d))
}
