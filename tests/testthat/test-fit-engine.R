# The fitting engine (.Call qf_fit / qf_obs): each observation's
# log-likelihood term and its derivatives in (eta, zeta, log theta) for every
# model, against R's own densities and numDeriv; the accuracy that the
# exported routines' arithmetic lacks (huge counts, theta near the Poisson
# limit, far tails of links and intervals); the fused sums against the
# per-observation terms; and results that do not depend on the number of
# threads.

fam <- function(dist, zero = "none", link = "logit", theta = NULL)
  quenfold:::qf_family(dist, zero, link, theta)

# log P(lower <= Y <= upper) from R's densities: the literal mixture of the
# model, summed over the interval (upper tails from pnbinom/ppois).
ref_loglik <- function(dist, zero, link, eta, zeta, lt, lo, up) {
  mu <- exp(eta)
  th <- if (dist == "geometric") 1 else exp(lt)
  f <- function(k) if (dist == "poisson") dpois(k, mu) else dnbinom(k, size = th, mu = mu)
  tail_above <- function(a) if (dist == "poisson") ppois(a - 1, mu, lower.tail = FALSE)
                            else pnbinom(a - 1, size = th, mu = mu, lower.tail = FALSE)
  F <- function(a, b) if (a > b) 0 else if (b == Inf) tail_above(a) else sum(f(a:b))
  pi <- make.link(link)$linkinv(zeta)
  log(switch(zero,
    none = F(lo, up),
    inflation = pi * (lo == 0) + (1 - pi) * F(lo, up),
    hurdle = (1 - pi) * (lo == 0) + pi * F(max(lo, 1), up) / (1 - f(0)),
    truncated = F(max(lo, 1), up) / (1 - f(0))))
}

test_that("terms and derivatives of every model agree with R's densities and numDeriv", {
  skip_if_not_installed("numDeriv")
  intervals <- list(c(3, 3), c(0, 0), c(0, 4), c(2, 7), c(4, Inf), c(0, Inf))
  grid <- expand.grid(dist = c("poisson", "negbin", "geometric"),
                      zero = c("none", "inflation", "hurdle", "truncated"),
                      link = c("logit", "probit", "cloglog", "cauchit"), interval = seq_along(intervals),
                      stringsAsFactors = FALSE)
  grid <- grid[grid$zero %in% c("inflation", "hurdle") | grid$link == "logit", ]
  grid <- grid[grid$dist != "geometric" | grid$link == "logit", ]
  x0 <- c(0.7, -0.4, log(2.5))
  for (r in seq_len(nrow(grid))) {
    cs <- grid[r, ]
    iv <- intervals[[cs$interval]]
    if (cs$zero == "truncated" && iv[2] == 0) next
    family <- fam(cs$dist, cs$zero, cs$link)
    o <- quenfold:::obs_derivs(family, x0[1], x0[2], x0[3], iv[1], iv[2])
    fn <- function(x) ref_loglik(cs$dist, cs$zero, cs$link, x[1], x[2], x[3], iv[1], iv[2])
    g <- numDeriv::grad(fn, x0)
    H <- numDeriv::hessian(fn, x0)
    used <- c(TRUE, family$zero_part, family$has_theta)
    label <- sprintf("%s/%s/%s [%g, %g]", cs$dist, cs$zero, cs$link, iv[1], iv[2])
    expect_equal(o[1], fn(x0), tolerance = 1e-13, label = label)
    expect_equal(o[2:4][used], g[used], tolerance = 1e-7, label = label)
    Hm <- matrix(o[c(5, 6, 7, 6, 8, 9, 7, 9, 10)], 3)
    expect_equal(Hm[used, used], H[used, used], tolerance = 1e-6, label = label)
    applies <- c(used, TRUE, used[2], used[3], used[2], used[2] && used[3], used[3])
    expect_true(all(o[2:10][!applies] == 0), label = label)
  }
})

test_that("the log link and far tails of the links keep their accuracy", {
  z <- c(-40, -30, -8, 8, 30)
  probit <- fam("poisson", "inflation", "probit")
  o <- quenfold:::obs_derivs(probit, rep(0.2, 5), z, NULL, rep(3, 5))
  # log(1 - pi) + log f(3), with 1 - Phi(z) = Phi(-z) taken by R in logs
  expect_equal(o[, 1], pnorm(-z, log.p = TRUE) + dpois(3, exp(0.2), log = TRUE),
               tolerance = 1e-14)
  cloglog <- fam("poisson", "hurdle", "cloglog")
  o <- quenfold:::obs_derivs(cloglog, rep(0.2, 5), z, NULL, rep(0, 5))
  expect_equal(o[, 1], -exp(z), tolerance = 1e-14)   # log P(Y = 0) = -e^zeta
  o <- quenfold:::obs_derivs(cloglog, rep(0.2, 2), c(-40, -30), NULL, c(2, 2))
  expect_equal(o[, 1], log(-expm1(-exp(c(-40, -30)))) + dpois(2, exp(0.2), log = TRUE) -
                 log(-expm1(-exp(0.2))), tolerance = 1e-14)
  loglink <- fam("poisson", "inflation", "log")
  o <- quenfold:::obs_derivs(loglink, c(0.2, 0.2), c(-0.5, 0.5), NULL, c(0, 0))
  expect_equal(unname(o[1, 1]), log(exp(-0.5) + (1 - exp(-0.5)) * dpois(0, exp(0.2))), tolerance = 1e-14)
  expect_true(is.nan(o[2, 1]))   # pi = e^zeta > 1 is outside the model
})

test_that("huge counts and large theta keep the terms R's densities give", {
  # Poisson counts up to 2^52 with the mean close to the count: the
  # reference is dpois at the engine's own mean exp(eta)
  y <- c(1e9, 1e12, 2^52, 5, 0)
  eta <- log(y * c(1.00001, 0.99999, 1 + 1e-8, 1.3, 1) + c(0, 0, 0, 0, 0.4))
  o <- quenfold:::obs_derivs(fam("poisson"), eta, NULL, NULL, y)
  expect_equal(o[, 1], dpois(y, exp(eta), log = TRUE), tolerance = 1e-12)
  expect_equal(o[, 2], y - exp(eta))
  # theta from 1e-5 to 1e12 (dnbinom at the engine's theta = exp(log theta))
  theta <- c(1e-5, 0.01, 1, 87, 9425, 1e6, 1e9, 1e12)
  y <- c(100, 0, 3, 7, 2, 15, 4, 4)
  mu <- c(50, 3, 2.5, 6, 3, 14, 4.5, 3.9)
  for (j in seq_along(theta)) {
    o <- quenfold:::obs_derivs(fam("negbin"), log(mu[j]), NULL, log(theta[j]), y[j])
    th <- exp(log(theta[j]))
    # beyond theta = 100 dnbinom itself loses digits (1e-12 at theta = 1e6,
    # 1e-9 at 1e9):
    # the reference there is the exact form for whole counts,
    #   sum_{j < y} log1p(j / theta) - lgamma(y + 1) + y log mu - mu - y x
    #   - (theta + y) (log1p(x) - x),   x = mu / theta,
    # with log1p(x) - x from its series
    x <- mu[j] / th
    rr <- x / (2 + x)
    log1pmx <- -rr * x + 2 * rr^3 * sum(rr^(2 * (0:12)) / (2 * (0:12) + 3))
    ref <- if (th <= 100) dnbinom(y[j], size = th, mu = mu[j], log = TRUE)
           else sum(log1p((seq_len(y[j]) - 1) / th)) - lgamma(y[j] + 1) + y[j] * log(mu[j]) -
             mu[j] - y[j] * x - (th + y[j]) * log1pmx
    expect_equal(o[1], ref, tolerance = 1e-13)
    # d/dlog(theta) from the sum of 1 / (theta + j), the exact form of the
    # digamma difference for whole counts: it is of order 1 / theta, and its
    # limit is (y - (y - mu)^2) / (2 theta)
    D <- if (y[j] > 0) sum(1 / (th + 0:(y[j] - 1))) else 0
    B <- D - log1p(mu[j] / th) + (mu[j] - y[j]) / (th + mu[j])
    if (th < 1e8) expect_equal(o[4], th * B, tolerance = 1e-9)
    else expect_equal(o[4], (y[j] - (y[j] - mu[j])^2) / (2 * th), tolerance = 1e-6)
    # and d2/dlog(theta)^2 -> -d/dlog(theta) at the limit
    if (th >= 1e9) expect_equal(o[10], -o[4], tolerance = 1e-6)
  }
})

test_that("wide, right-censored and far-tail intervals are summed to R's tails at bounded cost", {
  cases <- data.frame(a = c(5, 1000, 50, 200000, 10, 0, 500),
                      b = c(Inf, Inf, Inf, Inf, Inf, 1e6, 600),
                      theta = c(0.05, 0.05, 2, 10, 1000, 0.05, Inf),
                      mu = c(700, 700, 30, 1e5, 0.5, 700, 2))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    nb <- is.finite(cs$theta)
    family <- fam(if (nb) "negbin" else "poisson")
    o <- quenfold:::obs_derivs(family, log(cs$mu), NULL, if (nb) log(cs$theta), cs$a, cs$b)
    th <- exp(log(cs$theta))
    upper_of <- function(k) if (nb) pnbinom(k, size = th, mu = cs$mu, lower.tail = FALSE, log.p = TRUE)
                            else ppois(k, cs$mu, lower.tail = FALSE, log.p = TRUE)
    ref <- if (cs$b == Inf) upper_of(cs$a - 1)
           else log(-expm1(upper_of(cs$b) - upper_of(cs$a - 1))) + upper_of(cs$a - 1)
    expect_equal(o[1], ref, tolerance = 1e-11, label = paste("case", r))
    expect_true(all(is.finite(o[1:4])), label = paste("case", r))
  }
  # an interval far beyond the mean: its probability underflows, its log does not
  o <- quenfold:::obs_derivs(fam("poisson"), log(2), NULL, NULL, 500, 600)
  expect_equal(o[1], ppois(499, 2, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-12)
  # a negative binomial law whose walk would need more than 2^20 terms is
  # formed in closed form (S = 1 - P(Y < L) of S = 2e-6: a relative 1e-10)
  o <- quenfold:::obs_derivs(fam("negbin"), log(1e9), NULL, log(1e-7), 3e6, Inf)
  expect_equal(o[1], pnbinom(3e6 - 1, size = 1e-7, mu = 1e9, lower.tail = FALSE, log.p = TRUE),
               tolerance = 1e-9)
  # an interval beyond both its walk and its closed form (a negative
  # binomial of mean and size 1e12 at its mean) is reported, not summed
  o <- quenfold:::obs_derivs(fam("negbin"), log(1e12), NULL, log(1e12), 1e12, Inf)
  expect_true(is.nan(o[1]))
  expect_equal(attr(o, "capped"), 1)
})

test_that("the fused sums are the weighted per-observation terms; the Hessian is the gradient's derivative", {
  set.seed(3)
  n <- 300
  X <- cbind(1, rnorm(n))
  Z <- cbind(1, rnorm(n))
  y <- rnbinom(n, size = 2, mu = exp(0.5 + 0.3 * X[, 2]))
  y[runif(n) < 0.2] <- 0
  lower <- y
  upper <- ifelse(y > 4, Inf, y + (y %% 2))
  w <- rpois(n, 2)
  off <- runif(n, -0.2, 0.2)
  for (zero in c("inflation", "hurdle")) {
    family <- fam("negbin", zero)
    ev <- quenfold:::local_evaluator(list(family = family, lower = lower, upper = upper, X = X,
                                          Z = Z, offset_x = off, offset_z = NULL, weights = w))
    par <- c(0.4, 0.2, -0.8, 0.1, log(1.7))
    r <- ev$eval(par, c("value", "gradient", "hessian", "rows", "crossprod"))
    o <- quenfold:::obs_derivs(family, drop(X %*% par[1:2]) + off, drop(Z %*% par[3:4]),
                               par[5], lower, upper)
    expect_equal(r$value, -sum(w * o[, 1]), tolerance = 1e-13)
    expect_equal(r$gradient, -colSums(w * cbind(o[, 2] * X, o[, 3] * Z, o[, 4])),
                 tolerance = 1e-12)
    expect_equal(colSums(w * r$rows), r$gradient, tolerance = 1e-12)
    expect_equal(r$crossprod, crossprod(r$rows, w * r$rows), tolerance = 1e-12)
    h <- 1e-6
    Hfd <- sapply(seq_along(par), function(j) {
      e <- replace(numeric(5), j, h)
      (ev$eval(par + e, "gradient")$gradient - ev$eval(par - e, "gradient")$gradient) / (2 * h)
    })
    expect_equal(r$hessian, Hfd, tolerance = 1e-7)
    expect_equal(r$hessian, t(r$hessian))
    # the BLAS path that large models take gives the same Hessian
    expect_equal(quenfold:::hessian_from_obs(o, X, Z, w, TRUE), r$hessian, tolerance = 1e-12)
  }
})

test_that("the engine's fitted means are each family's mean, also at the Poisson limit", {
  set.seed(11)
  n <- 300
  X <- cbind(1, rnorm(n))
  Z <- cbind(1, runif(n))
  off <- rnorm(n, sd = 0.3)
  y <- as.double(rpois(n, 2))
  for (dist in c("poisson", "negbin", "geometric"))
    for (zero in c("none", "inflation", "hurdle", "truncated"))
      for (link in c("logit", "probit", "cloglog")) {
        family <- fam(dist, zero, link)
        if (!family$zero_part && link != "logit") next
        for (limit in c(FALSE, if (family$has_theta) TRUE)) {
          par <- c(0.2, 0.5, if (family$zero_part) c(-0.6, 0.8),
                   if (family$has_theta) if (limit) Inf else log(1.7))
          theta <- if (family$has_theta) exp(par[length(par)]) else family$theta
          eta <- drop(X %*% par[1:2]) + off
          p0 <- if (family$zero_part) family$zero_prob(drop(Z %*% par[3:4])) else 0
          m <- quenfold:::fitted_means(family, par, limit, X, Z, off, NULL, y, 2L)
          info <- paste(dist, zero, link, if (limit) "limit")
          # the mean written out: (1 - pi0) mu, mu / (1 - f0) for the positive counts
          f0 <- if (isTRUE(is.finite(theta))) dnbinom(0, size = theta, mu = exp(eta))
                else exp(-exp(eta))
          mean <- exp(eta) * switch(zero, none = 1, inflation = 1 - p0,
                                    hurdle = (1 - p0) / (1 - f0), truncated = 1 / (1 - f0))
          expect_equal(m$fitted, mean, tolerance = 1e-14, info = info)
          expect_identical(m$residuals, y - m$fitted, info = info)
        }
      }
})

test_that("results are bitwise the same for any number of threads", {
  # R CMD check allows two threads; elsewhere up to one per block of rows
  thread_counts <- if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) c(1, 2) else c(1, 2, 3, 8, 15)
  set.seed(7)
  n <- 40000    # several blocks of rows
  X <- cbind(1, rnorm(n), runif(n))
  Z <- cbind(1, rnorm(n))
  y <- rnbinom(n, size = 1.5, mu = exp(0.3 + 0.4 * X[, 2]))
  y[runif(n) < 0.25] <- 0
  upper <- ifelse(y > 6, Inf, y + (y %% 3 == 0))
  w <- runif(n, 0, 3)
  off <- rnorm(n, sd = 0.1)
  models <- list(fam("poisson"), fam("negbin"), fam("poisson", "inflation"),
                 fam("negbin", "inflation"), fam("negbin", "hurdle", "probit"))
  for (family in models) {
    for (interval in c(FALSE, TRUE)) {
      k <- 3 + (if (family$zero_part) 2 else 0) + family$has_theta
      par <- c(0.3, 0.4, -0.1, if (family$zero_part) c(-1, 0.2), if (family$has_theta) 0.4)
      results <- lapply(thread_counts, function(threads) {
        ev <- quenfold:::local_evaluator(list(
          family = family, lower = y, upper = if (interval) upper else y, X = X,
          Z = if (family$zero_part) Z, offset_x = off, offset_z = if (family$zero_part) off,
          weights = w, threads = threads))
        ev$eval(par, c("value", "gradient", "hessian", "crossprod"))
      })
      for (r in results[-1]) expect_identical(r, results[[1]], label = family$name)
    }
  }
})
