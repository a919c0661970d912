# The Laplace approximation of the marginal likelihood for any structure of
# random effects (reterms.R): b = Lambda(theta) u, u ~ N(0, I), and
#
#   h(u) = sum_i w_i l_i(eta_i, zeta_i) - |u|^2 / 2,
#   eta = eta0 + A_eta u,  zeta = zeta0 + A_zeta u,  A = Z Lambda,
#
# with l_i the log probability of observation i's count or interval
# (obs_derivs()'s first column).  The mode u^ of h is found jointly for all
# effects by Newton steps with the sparse Cholesky factor of
#
#   H = I + A' W A,   W_i = -w_i [l_ee l_ez; l_ez l_zz]   (per observation),
#
# the negated Hessian of h, and
#
#   log L = h(u^) - log det(H) / 2.
#
# The form in u keeps H at least the identity wherever W is positive
# semi-definite, whatever the variances (an SD at zero leaves its effects'
# rows of H those of the identity), and independent groups leave H block
# diagonal, so that its factor stays as sparse as the design.
#
# The gradient is exact up to the third derivatives of l_i, which are
# central differences of obs_derivs()'s second-derivative columns in the
# directions of the parts that have random effects.  With
# P_i the 2 x 2 block A_i H^-1 A_i' of observation i, and
#
#   tau_i(c) = w_i / 2 sum_ab P_i^ab d_c l_i,ab     (c = eta, zeta, log theta)
#
# the derivative of -log det(H) / 2 along a move of the predictors, the mode
# moves by du^ = H^-1 dh_u, which the vector r = H^-1 (A_eta' tau_eta +
# A_zeta' tau_zeta) carries into every parameter's derivative.  For the
# fixed effects, the coefficient of the predictor's move is then
#
#   c_eta = w l_e + tau_eta + w (r_eta l_ee + r_zeta l_ez),  r_. = A_. r,
#
# (and c_zeta alike), and for a covariance parameter theta_k, with
# Lambda_k = dLambda / dtheta_k,
#
#   d log L / d theta_k = c' Z Lambda_k u^ + s' Lambda_k r
#                         - tr(Lambda^-1 Lambda_k) + tr(H^-1 Lambda^-1 Lambda_k),
#
# s = Z'(w l_first) the score of b.  The last two terms are the factor's
# own move in H: dA = A Lambda^-1 Lambda_k and A'WA = H - I give
# tr(H^-1 (dA'WA + A'WdA)) / 2 = tr((I - H^-1) Lambda^-1 Lambda_k), which
# needs only the diagonal blocks of H^-1 (one per level of each term).

# The objective of the mixed data md (md$reterms the structure): list(value,
# gradient, curvature, state, reset) as mixed_objective()'s, over the
# parameters c(count coefficients, zero coefficients, log(theta) if
# estimated, covariance parameters).
re_objective <- function(md, inner_tol = 1e-18, inner_maxit = 100L, diff_step = 2^-16,
                         dense = md$reterms$q <= dense_effects, converged_at = 1e-14) {
  if (any(md$weights == 0)) md <- re_rows(md, md$weights > 0)
  family <- md$family
  re <- md$reterms
  X <- md$X
  Z <- md$Z
  has_theta <- family$has_theta
  zero_part <- family$zero_part
  w <- md$weights
  n <- length(w)
  q <- re$q
  ntheta <- length(re$theta$names)
  layout <- mixed_layout(md, ntheta)
  k_par <- layout$k
  i_count <- layout$index$count
  i_zero <- layout$index$zero
  i_theta <- layout$index$theta
  i_cov <- layout$index$sd
  lam <- re$Lambda
  # (dense: few effects, whose dense H costs less in every operation than the
  # dispatch of a sparse one; else sparse, with the factor's pattern kept)

  # Each observation has one level of each term of a predictor's part: its
  # effects' positions in u, side by side for the part's terms, are
  # rows[i, ], and row i of A = Z Lambda is V[i, ] there, with
  # V = [X_t Lambda_t]_t (X the terms' columns side by side).  Sums into u
  # (A' v) are group sums over the positions.
  predictor <- function(part) {
    ts <- which(vapply(re$terms, `[[`, "", "part") == part)
    if (!length(ts)) return(NULL)
    rows <- do.call(cbind, lapply(re$terms[ts], function(t)
      outer((t$index - 1L) * t$nc, seq_len(t$nc), `+`) + (t$cols[1L] - 1L)))
    positions <- as.vector(rows)
    at <- unique(positions)
    storage.mode(rows) <- "integer"
    list(terms = ts, rows = rows, X = do.call(cbind, lapply(re$terms[ts], `[[`, "X")),
         at = at, code = match(positions, at), sum = summing(match(positions, at), length(at)))
  }
  # Sums of a vector (or a matrix's entries, column by column) by the
  # groups `code` (1..m), in one pass that allocates only the sums.
  summing <- function(code, m) {
    code <- as.integer(code)
    m <- as.integer(m)
    function(v) .Call(qf_group_sums, if (is.double(v)) v else as.double(v), code, m)
  }
  pe <- predictor("count")
  pz <- predictor("zero")
  on_eta <- !is.null(pe)
  on_zeta <- !is.null(pz)
  into_u <- function(pp, M) {
    s <- numeric(q)
    s[pp$at] <- pp$sum(M)
    s
  }
  times_u <- function(pp, V, u) .Call(qf_row_dots, V, as.double(u), pp$rows, n)
  # the entries (row, column) of H that the observations reach, as linear
  # positions in a q x q matrix, block by block (ee, zz, ez and its mirror)
  pairs_of <- function(a, b) {
    ja <- rep(seq_len(ncol(a$rows)), times = ncol(b$rows))
    kb <- rep(seq_len(ncol(b$rows)), each = ncol(a$rows))
    list(ja = ja, kb = kb,
         key = as.vector((b$rows[, kb, drop = FALSE] - 1) * q + a$rows[, ja, drop = FALSE]))
  }
  blocks <- list(ee = if (on_eta) pairs_of(pe, pe), zz = if (on_zeta) pairs_of(pz, pz),
                 ez = if (on_eta && on_zeta) pairs_of(pe, pz),
                 ze = if (on_eta && on_zeta) pairs_of(pz, pe))
  blocks <- blocks[!vapply(blocks, is.null, NA)]
  keys <- unlist(lapply(blocks, `[[`, "key"), use.names = FALSE)
  key_at <- unique(keys)
  key_code <- match(keys, key_at)
  # (the sums of each block's pairs into the entries, block by block)
  block_end <- cumsum(vapply(blocks, function(b) length(b$key), 0))
  sum_block <- lapply(seq_along(blocks), function(k)
    summing(key_code[(block_end[k] - length(blocks[[k]]$key) + 1):block_end[k]], length(key_at)))
  names(sum_block) <- names(blocks)
  block_code <- lapply(seq_along(blocks), function(k)
    key_code[(block_end[k] - length(blocks[[k]]$key) + 1):block_end[k]])
  names(block_code) <- names(blocks)
  key_row <- (key_at - 1) %% q + 1
  key_col <- (key_at - 1) %/% q + 1
  # For a sparse H: its lower triangle in compressed columns (the
  # diagonal and the entries the observations reach), the positions of the
  # pairs' sums in it and of the diagonal's ones.
  if (!dense) {
    low <- which(key_row >= key_col)
    diag_key <- (seq_len(q) - 1) * q + seq_len(q)
    lower_key <- union(key_at[low], diag_key)
    lr <- (lower_key - 1) %% q + 1
    lc <- (lower_key - 1) %/% q + 1
    o <- order(lc, lr)
    lower_key <- lower_key[o]
    H_i <- as.integer(lr[o] - 1)
    H_p <- as.integer(c(0, cumsum(tabulate(lc[o], q))))
    sum_at <- match(key_at[low], lower_key)
    sum_from <- low
    one_at <- match(diag_key, lower_key)
  }
  # products V_a[, j] V_b[, k] of each block's pairs (n x pairs)
  pair_products <- function(Va, Vb, b) Va[, b$ja, drop = FALSE] * Vb[, b$kb, drop = FALSE]

  unpack <- function(par) {
    if (length(par) != k_par)
      stop(sprintf("the marginal likelihood takes %d parameters, not %d", k_par, length(par)),
           call. = FALSE)
    theta <- par[i_cov]
    V_of <- function(pp) do.call(cbind, lapply(re$terms[pp$terms], function(t)
      if (length(t$theta)) t$X %*% term_factor(t, theta) else 0 * t$X))
    pr <- list(eta = drop(X %*% par[i_count]) + md$offset_x,
               zeta = if (zero_part) drop(Z %*% par[i_zero]) + md$offset_z,
               lt = if (has_theta) mixed_log_theta(md, par[i_theta]) else 0, theta = theta,
               Ve = if (on_eta) V_of(pe), Vz = if (on_zeta) V_of(pz))
    pr$products <- list(ee = if (on_eta) pair_products(pr$Ve, pr$Ve, blocks$ee),
                        zz = if (on_zeta) pair_products(pr$Vz, pr$Vz, blocks$zz),
                        ez = if (on_eta && on_zeta) pair_products(pr$Ve, pr$Vz, blocks$ez),
                        ze = if (on_eta && on_zeta) pair_products(pr$Vz, pr$Ve, blocks$ze))
    pr
  }
  predictors <- function(pr, u) {
    eta <- pr$eta
    zeta <- pr$zeta
    if (on_eta) eta <- eta + times_u(pe, pr$Ve, u)
    if (on_zeta) zeta <- zeta + times_u(pz, pr$Vz, u)
    list(eta = eta, zeta = zeta)
  }
  # (obs_derivs() without its checks, which hold for these data once)
  engine <- engine_model(family)
  ends <- list(lower = as.double(md$lower), upper = as.double(md$upper))
  threads <- as.integer(md$threads)
  if (length(ends$lower) != n || length(ends$upper) != n)
    stop("the ends of the counts must have one value per observation", call. = FALSE)
  derivs <- function(pr, lp, d_eta = 0, d_zeta = 0) {
    r <- .Call(qf_obs, engine, as.double(lp$eta + d_eta),
               if (zero_part) as.double(lp$zeta + d_zeta),
               if (has_theta) as.double(pr$lt) else 0, ends$lower, ends$upper, threads)
    if (r$capped > 0) attr(r$obs, "capped") <- r$capped
    r$obs
  }
  # A' (c_eta, c_zeta) with A = Z Lambda (V) or Z' (c_eta, c_zeta) (X)
  to_u <- function(c_eta, c_zeta, Me, Mz) {
    s <- numeric(q)
    if (on_eta) s <- s + into_u(pe, Me * c_eta)
    if (on_zeta) s <- s + into_u(pz, Mz * c_zeta)
    s
  }
  # W's entries; with `clip` made positive semi-definite observation by
  # observation (for Newton steps away from the mode, where a negative
  # curvature would send the step downhill)
  weights_W <- function(D, clip = FALSE) {
    wee <- if (on_eta) -w * D[, "d_eta_eta"]
    wzz <- if (on_zeta) -w * D[, "d_zeta_zeta"]
    wez <- if (on_eta && on_zeta) -w * D[, "d_eta_zeta"]
    if (clip) {
      if (is.null(wez)) {
        if (on_eta) wee <- pmax(wee, 0)
        if (on_zeta) wzz <- pmax(wzz, 0)
      } else {
        half <- (wee - wzz) / 2
        radius <- sqrt(half^2 + wez^2)
        centre <- (wee + wzz) / 2
        l1 <- pmax(centre + radius, 0)
        l2 <- pmax(centre - radius, 0)
        angle <- 0.5 * atan2(wez, half)
        cs <- cos(angle)
        sn <- sin(angle)
        wee <- l1 * cs^2 + l2 * sn^2
        wez <- (l1 - l2) * cs * sn
        wzz <- l1 * sn^2 + l2 * cs^2
      }
    }
    list(ee = wee, zz = wzz, ez = wez, ze = wez)
  }
  # H = I + A'WA from the pairs of each observation's effects
  identity_q <- if (dense) diag(q)
  penalised <- function(pr, W) {
    sums <- 0
    for (b in names(blocks)) sums <- sums + sum_block[[b]](pr$products[[b]] * W[[b]])
    if (dense) {
      H <- identity_q
      H[key_at] <- H[key_at] + sums
      return(H)
    }
    x <- numeric(length(H_i))
    x[sum_at] <- sums[sum_from]
    x[one_at] <- x[one_at] + 1
    methods::new("dsCMatrix", i = H_i, p = H_p, x = x, Dim = c(q, q), uplo = "L")
  }
  factor_cache <- new.env(parent = emptyenv())
  factorise <- function(H) {
    if (dense) {
      R <- .Call(qf_chol_dense, H)
      if (is.null(R)) return(NULL)
      return(structure(list(R = R), logdet = attr(R, "logdet")))
    }
    ch <- NULL
    # (a matrix that is not positive definite is a failure, whether CHOLMOD
    # says so by an error or by a warning: its factor would be partial)
    if (!is.null(factor_cache$ch))
      ch <- tryCatch(Matrix::.updateCHMfactor(factor_cache$ch, H, 0), error = function(e) NULL,
                     warning = function(w) NULL)
    if (is.null(ch))
      ch <- tryCatch(Matrix::Cholesky(H, perm = TRUE, LDL = FALSE, super = FALSE),
                     error = function(e) NULL,
                     warning = function(w) NULL)
    if (!is.null(ch)) {
      Ld <- Matrix::diag(methods::as(ch, "sparseMatrix"))
      if (!all(is.finite(Ld)) || any(Ld <= 0)) return(NULL)
      factor_cache$ch <- ch
      attr(ch, "logdet") <- 2 * sum(log(Ld))
    }
    ch
  }
  solve_H <- function(ch, g) {
    if (dense) return(.Call(qf_chol_solve, ch$R, as.double(g)))
    as.vector(Matrix::solve(ch, g, system = "A"))
  }
  # The entries (r, c) of H^-1: from the inverse for a dense H, else from
  # the factor L L' = P H P' by the recursion of the inverse on L's pattern
  # (sparse_inverse.cpp), which holds every entry of H's own pattern: the
  # pairs of effects that share an observation, and each level's block.
  # (Should a factor come back in another form, from the columns of
  # L^-1 P, H^-1 = (L^-1 P)' (L^-1 P).)
  inverse_entries <- function(ch) {
    if (dense) {
      Hinv <- chol2inv(ch$R)
      return(function(r, c) Hinv[cbind(r, c)])
    }
    L <- methods::as(ch, "CsparseMatrix")
    z <- .Call(qf_sparse_inverse, L@p, L@i, L@x)
    if (!is.null(z)) {
      # H^-1[r, c] = Z[a, b] with P's a-th row picking r, looked up in the
      # lower triangle (b <= a) of L's pattern
      at <- integer(q)
      at[ch@perm + 1L] <- seq_len(q) - 1L
      pattern <- rep.int(seq_len(q) - 1, diff(L@p)) * q + L@i
      return(function(r, c) {
        a <- at[r]
        b <- at[c]
        v <- z[match(pmin(a, b) * q + pmax(a, b), pattern)]
        if (anyNA(v)) stop("an entry of H^-1 outside its factor's pattern", call. = FALSE)
        v
      })
    }
    R <- Matrix::solve(ch, Matrix::solve(ch, Matrix::Diagonal(q), system = "P"), system = "L")
    function(r, c) Matrix::colSums(R[, r, drop = FALSE] * R[, c, drop = FALSE])
  }
  # sum over the levels of term t of the (a, b) entries of H^-1's blocks,
  # or with `by_level` the entries of each level
  block_inverse <- function(entry, term, by_level = FALSE) {
    nc <- term$nc
    cols <- matrix(term$cols, nc)
    out <- array(0, c(nc, nc, if (by_level) term$nl else 1L))
    for (a in seq_len(nc)) for (b in seq_len(a)) {
      v <- entry(cols[a, ], cols[b, ])
      if (!by_level) v <- sum(v)
      out[a, b, ] <- out[b, a, ] <- v
    }
    out
  }

  modes <- numeric(q)
  modes_theta <- NULL
  # The last mode as the start at new covariance parameters: a term whose
  # factor grew keeps its effects b = Lambda_t u (which the data placed),
  # one whose factor shrank keeps u (its effects shrink with the factor,
  # where the prior now holds them).  Keeping u when the SD grows e^5-fold
  # starts the effects 150 times too far out, and Newton then halves its
  # way back over many steps.
  start_modes <- function(theta) {
    u <- modes
    u[!is.finite(u)] <- 0
    if (is.null(modes_theta) || identical(modes_theta, theta)) return(u)
    for (term in re$terms) {
      if (!length(term$theta)) next
      d <- term$pairs[, 1L] == term$pairs[, 2L]
      if (sum(theta[term$theta][d] - modes_theta[term$theta][d]) <= 0) next
      U <- matrix(u[term$cols], term$nc)
      moved <- backsolve(term_factor(term, theta), term_factor(term, modes_theta) %*% U,
                         upper.tri = FALSE)
      if (all(is.finite(moved))) u[term$cols] <- as.vector(moved)
    }
    u
  }
  # At the covariance parameters of the last mode u0, with other fixed
  # effects or theta (the differences of a Hessian, a line search along
  # them), the Newton step from u0 with the derivatives and the factor of
  # H there: the gradient in u at the new parameters is to first order
  # A'(w (l_ee d_eta + l_ez d_zeta + l_e.lt d_lt), ...), the predictors'
  # moves d_. being those of the fixed part alone.  The mode then starts an
  # error of second order in the move away (NULL: no such last mode).
  predicted_mode <- function(pr) {
    st <- cache$state
    if (is.null(st) || !isTRUE(st$ok) || !identical(st$pr$theta, pr$theta)) return(NULL)
    D <- st$D
    d_eta <- pr$eta - st$pr$eta
    d_zeta <- if (zero_part) pr$zeta - st$pr$zeta
    d_lt <- pr$lt - st$pr$lt
    move <- function(a) {
      m <- D[, second(a, "eta")] * d_eta
      if (zero_part) m <- m + D[, second(a, "zeta")] * d_zeta
      if (has_theta && d_lt != 0) m <- m + D[, second(a, "lt")] * d_lt
      w * m
    }
    step <- solve_H(st$ch, to_u(if (on_eta) move("eta"), if (on_zeta) move("zeta"), pr$Ve, pr$Vz))
    if (!all(is.finite(step))) return(NULL)
    st$u + step
  }
  second <- function(a, b) if (a == b || a == "eta" || b == "lt") paste0("d_", a, "_", b)
                           else paste0("d_", b, "_", a)
  # The mode of h and, there, the derivatives D, the value h and the
  # factor of H.
  find_mode <- function(pr) {
    u <- predicted_mode(pr)
    if (is.null(u)) u <- start_modes(pr$theta)
    h_at <- function(D, u) sum(w * D[, "loglik"]) - 0.5 * sum(u^2)
    D <- derivs(pr, predictors(pr, u))
    h <- h_at(D, u)
    if (!is.finite(h)) {
      u[] <- 0
      D <- derivs(pr, predictors(pr, u))
      h <- h_at(D, u)
    }
    it <- 0L
    # (ch_at: the factor of H at the current u, when the loop has it)
    ch_at <- NULL
    while (is.finite(h) && it < inner_maxit) {
      g <- to_u(w * D[, "d_eta"], if (on_zeta) w * D[, "d_zeta"], pr$Ve, pr$Vz) - u
      ch <- ch_at <- factorise(penalised(pr, weights_W(D)))
      if (is.null(ch)) ch <- factorise(penalised(pr, weights_W(D, clip = TRUE)))
      if (is.null(ch)) break
      step <- solve_H(ch, g)
      decrement <- sum(step * g)
      if (!is.finite(decrement) || decrement <= inner_tol) break
      it <- it + 1L
      t <- 1
      moved <- FALSE
      for (halving in 0:40) {
        u_new <- u + t * step
        D_new <- derivs(pr, predictors(pr, u_new))
        h_new <- h_at(D_new, u_new)
        if (is.finite(h_new) && h_new >= h - 1e-12 * (1 + abs(h))) { moved <- TRUE; break }
        t <- t / 2
      }
      if (!moved) break
      # A full Newton step of decrement d leaves a decrement of the order
      # of d^2 (the convergence is quadratic; the grouped fits show about
      # 1e-3 d^2), so the mode an error of the order of d in H's norm and
      # the value one of d^2: below `converged_at` the step just taken is
      # the last.
      small <- (h_new - h <= 1e-15 * (1 + abs(h)) && decrement < 1e-10) ||
        (t == 1 && decrement < converged_at)
      u <- u_new
      D <- D_new
      h <- h_new
      ch_at <- NULL
      if (small) break
    }
    ch <- if (!is.null(ch_at)) ch_at else if (is.finite(h)) factorise(penalised(pr, weights_W(D)))
    ok <- is.finite(h) && !is.null(ch)
    if (ok) {
      modes <<- u
      modes_theta <<- pr$theta
    }
    list(u = u, D = D, h = h, ch = ch, ok = ok, iterations = it)
  }

  cache <- new.env(parent = emptyenv())
  state_at <- function(par) {
    if (identical(cache$par, par)) return(cache$state)
    pr <- unpack(par)
    st <- find_mode(pr)
    st$pr <- pr
    st$value <- if (!st$ok) NaN else st$h - 0.5 * attr(st$ch, "logdet")
    cache$par <- par
    cache$state <- st
    st
  }
  value <- function(par) state_at(par)$value

  gradient <- function(par) {
    st <- state_at(par)
    if (!st$ok) return(rep(NaN, k_par))
    pr <- st$pr
    D <- st$D
    u <- st$u
    ch <- st$ch
    lp <- predictors(pr, u)
    entry <- inverse_entries(ch)
    # P_i = A_i H^-1 A_i' of each observation, block by block
    hk <- entry(key_row, key_col)
    zero_n <- numeric(n)
    P <- list(ee = zero_n, zz = zero_n, ez = zero_n)
    for (b in setdiff(names(blocks), "ze"))
      P[[b]] <- .Call(qf_row_dots, pr$products[[b]], hk, block_code[[b]], n)
    # Third derivatives by central differences, in the directions of the
    # parts that have random effects only: d_c l_ee = d_eta l_eta.c,
    # d_c l_ez = d_eta l_zeta.c and d_c l_zz = d_zeta l_zeta.c give every
    # one the traces need from those passes.
    h2 <- 2 * diff_step
    T3e <- if (on_eta) (derivs(pr, lp, d_eta = diff_step) - derivs(pr, lp, d_eta = -diff_step)) / h2
    T3z <- if (on_zeta)
      (derivs(pr, lp, d_zeta = diff_step) - derivs(pr, lp, d_zeta = -diff_step)) / h2
    # tau of direction c: d_c of (Pee l_ee + 2 Pez l_ez + Pzz l_zz) w / 2
    trace_dir <- function(c) {
      zc <- if (c == "eta") second("eta", "zeta") else second("zeta", c)
      s <- if (on_eta) P$ee * T3e[, second("eta", c)] else zero_n
      if (on_eta && on_zeta) s <- s + 2 * P$ez * T3e[, zc]
      if (on_zeta) s <- s + P$zz * T3z[, zc]
      0.5 * w * s
    }
    tau_e <- trace_dir("eta")
    tau_z <- if (zero_part) trace_dir("zeta")
    tau_lt <- if (has_theta) trace_dir("lt")
    r <- solve_H(ch, to_u(tau_e, tau_z, pr$Ve, pr$Vz))
    re_ <- if (on_eta) times_u(pe, pr$Ve, r) else zero_n
    rz <- if (on_zeta) times_u(pz, pr$Vz, r) else zero_n
    c_eta <- w * D[, "d_eta"] + tau_e + w * re_ * D[, "d_eta_eta"]
    if (zero_part) c_eta <- c_eta + w * rz * D[, "d_eta_zeta"]
    g_beta <- drop(crossprod(X, c_eta))
    c_zeta <- NULL
    g_gamma <- if (zero_part) {
      c_zeta <- w * D[, "d_zeta"] + tau_z + w * (re_ * D[, "d_eta_zeta"] + rz * D[, "d_zeta_zeta"])
      drop(crossprod(Z, c_zeta))
    }
    g_lt <- if (has_theta) {
      imp <- re_ * D[, "d_eta_lt"]
      if (zero_part) imp <- imp + rz * D[, "d_zeta_lt"]
      mixed_theta_sums(md, w * (D[, "d_lt"] + imp) + tau_lt)
    }
    # the covariance parameters
    ge <- to_u(c_eta, c_zeta, pe$X, pz$X)
    s <- to_u(w * D[, "d_eta"], if (on_zeta) w * D[, "d_zeta"], pe$X, pz$X)
    dval <- ifelse(re$theta$diag, exp(pr$theta), 1)[lam$k]
    explicit <- rowsum(dval * (ge[lam$i] * u[lam$j] + s[lam$i] * r[lam$j]), lam$k,
                       reorder = TRUE)
    g_cov <- numeric(ntheta)
    g_cov[as.integer(rownames(explicit))] <- explicit[, 1L]
    for (term in re$terms) {
      if (!length(term$theta)) next
      Lt <- term_factor(term, pr$theta)
      S <- block_inverse(entry, term)[, , 1L]
      for (m in seq_along(term$theta)) {
        Lk <- matrix(0, term$nc, term$nc)
        ab <- term$pairs[m, ]
        Lk[ab[1L], ab[2L]] <- if (ab[1L] == ab[2L]) Lt[ab[1L], ab[1L]] else 1
        E <- backsolve(Lt, Lk, upper.tri = FALSE)
        k <- term$theta[m]
        g_cov[k] <- g_cov[k] - term$nl * sum(diag(E)) + sum(E * t(S))
      }
    }
    unname(c(g_beta, g_gamma, g_lt, g_cov))
  }

  # the conditional modes b = Lambda u^ and the blocks of the conditional
  # covariance Lambda H^-1 Lambda' of each term's levels
  effects <- function(par) {
    st <- state_at(par)
    if (!st$ok) return(NULL)
    b <- as.vector(re_lambda(re, st$pr$theta) %*% st$u)
    entry <- inverse_entries(st$ch)
    lapply(re$terms, function(term) {
      nc <- term$nc
      modes <- matrix(b[term$cols], term$nl, nc, byrow = TRUE,
                      dimnames = list(term$levels, term$cnms))
      Vu <- block_inverse(entry, term, by_level = TRUE)
      Lt <- if (length(term$theta)) term_factor(term, st$pr$theta) else matrix(0, nc, nc)
      V <- array(0, c(nc, nc, term$nl), dimnames = list(term$cnms, term$cnms, term$levels))
      for (l in seq_len(term$nl)) V[, , l] <- Lt %*% Vu[, , l] %*% t(Lt)
      list(modes = modes, condvar = V)
    })
  }

  gradient_cached <- function(par) {
    if (!identical(cache$gpar, par)) {
      cache$g <- gradient(par)
      cache$gpar <- par
    }
    cache$g
  }
  # The curvature that guides the optimiser's steps: the differenced
  # Hessian at the first point, then updated by BFGS from the gradients'
  # changes (kept where an update would lose positive definiteness).
  curvature <- function(par, seed = NULL) {
    g <- gradient_cached(par)
    # (seed: the optimiser's Hessian H at its previous point par, with the
    # gradient g there, which the update starts from)
    if (!is.null(seed) && !is.null(seed$H)) {
      cache$N <- seed$H
      cache$npar <- seed$par
      cache$ng <- seed$g
    }
    if (is.null(cache$N)) {
      N <- mixed_hessian(obj_self, par, g)
    } else {
      N <- cache$N
      s <- par - cache$npar
      y <- cache$ng - g
      sy <- sum(s * y)
      Ns <- drop(N %*% s)
      sNs <- sum(s * Ns)
      if (is.finite(sy) && sy > 1e-10 * sqrt(sum(s^2) * sum(y^2)) && sNs > 0)
        N <- N - tcrossprod(Ns) / sNs + tcrossprod(y) / sy
    }
    cache$N <- N
    cache$npar <- par
    cache$ng <- g
    N
  }
  obj_self <- list(value = value, gradient = gradient_cached, state = state_at,
                   step_floor = difference_floor(md))
  # (the modes and the cached state as they are, and a function that puts
  # them back: a trial evaluation that is not taken need not be undone by
  # another search for the modes)
  snapshot <- function() {
    saved <- list(modes = modes, theta = modes_theta, par = cache$par, state = cache$state)
    function() {
      modes <<- saved$modes
      modes_theta <<- saved$theta
      cache$par <- saved$par
      cache$state <- saved$state
      invisible(NULL)
    }
  }
  list(value = value, gradient = gradient_cached, curvature = curvature, state = state_at,
       effects = effects, npar = k_par, snapshot = snapshot, step_floor = obj_self$step_floor,
       reset = function() {
         modes[] <<- 0
         modes_theta <<- NULL
         cache$par <- NULL
         cache$gpar <- NULL
       })
}

# Structures with at most this many effects are fitted with dense matrices.
dense_effects <- 150L

# The mixed data of the rows `keep` alone, the designs of the random
# effects with them.
re_rows <- function(md, keep) {
  re <- md$reterms
  md$reterms <- NULL
  md <- mixed_rows(md, keep)
  for (pred in c("eta", "zeta"))
    if (!is.null(re$Zt[[pred]])) re$Zt[[pred]] <- re$Zt[[pred]][, keep, drop = FALSE]
  for (k in seq_along(re$terms)) {
    re$terms[[k]]$index <- re$terms[[k]]$index[keep]
    re$terms[[k]]$X <- re$terms[[k]]$X[keep, , drop = FALSE]
  }
  md$reterms <- re
  md
}

# The structure without the covariance parameter j (the only one of a
# scalar term): its effects stay in u with no entry in Lambda, so that they
# are 0, and the other parameters are renumbered.
re_drop <- function(re, j) {
  keep <- re$Lambda$k != j
  re$Lambda <- lapply(re$Lambda, `[`, keep)
  re$Lambda$k <- re$Lambda$k - (re$Lambda$k > j)
  re$theta <- lapply(re$theta, `[`, -j)
  for (t in seq_along(re$terms)) {
    th <- re$terms[[t]]$theta
    re$terms[[t]]$theta <- th[th != j] - (th[th != j] > j)
    if (!length(re$terms[[t]]$theta)) re$terms[[t]]$pairs <- re$terms[[t]]$pairs[0, , drop = FALSE]
  }
  re
}

# The fitted object of a fit with the general structure: that of
# new_quenfold(), its last block the covariance parameters (named as in
# re_structure()), with the random effects of each term: `re` the terms
# (part, grouping factor, columns, levels) with their SDs and correlations,
# `ranef` the conditional modes and covariances by term, `modes` the vector
# b of all effects, whose Z b the fitted means add to the offsets.  `obj` is
# the objective of the fitted structure md (parameters `live` of par).
re_object <- function(md, obj, par, live, at_zero, H, vc, loglik, gradient, status, control) {
  family <- md$family
  layout <- param_layout(md$names$count, md$names$zero, family$has_theta, names(at_zero),
                         dispersion = md$names$dispersion)
  layout$full[layout$index$sd] <- names(at_zero)
  kf <- layout$k
  est <- c(layout$engine, layout$index$sd[live])
  vc_full <- H_full <- matrix(NA_real_, kf, kf)
  vc_full[est, est] <- vc
  H_full[est, est] <- H
  eff <- obj$effects(par[est])
  b <- numeric(md$reterms$q)
  theta <- block(layout, par, "sd")
  terms <- lapply(seq_along(md$reterms$terms), function(k) {
    term <- md$reterms$terms[[k]]
    b[term$cols] <<- as.vector(t(eff[[k]]$modes))
    th <- theta[theta_positions(md, term)]
    cv <- if (length(term$theta)) term_covariance(term_original(term), th)
          else list(sd = setNames(rep(0, term$nc), term$cnms),
                    cor = matrix(NA_real_, term$nc, term$nc, dimnames = list(term$cnms, term$cnms)))
    list(part = term$part, text = term$text, group = term$group, expr = term$expr,
         cnms = term$cnms, nc = term$nc, levels = term$levels, lhs = term$lhs,
         cols = term$cols, xlev = term$xlev, pairs = term$pairs,
         theta = theta_positions(md, term), sd = cv$sd, cor = cv$cor,
         at_zero = any(at_zero[theta_positions(md, term)]), modes = eff[[k]]$modes, condvar = eff[[k]]$condvar)
  })
  fit <- conditional_quenfold(md, layout, par, conditional_offsets(md, b), vc_full, H_full,
                              loglik, status, control)
  fit$reterms <- terms
  fit$covpar <- theta
  fit$at_zero <- at_zero
  fit$modes <- b
  fit$gradient <- gradient
  fit$nAGQ <- 1L
  fit$optim$evaluations <- status$counts
  fit$mixed_data <- md
  class(fit) <- c("quenfold_mixed", "quenfold")
  fit
}

# A term's covariance parameters among all of the fit's (the positions
# before any was dropped: the fitted structure renumbers them), and the term
# with its own positions 1..m, for term_covariance().
theta_positions <- function(md, term) {
  if (is.null(term$theta0)) term$theta else term$theta0
}
term_original <- function(term) {
  term$theta <- seq_along(term$theta)
  term
}
