# Right-censored counts through .C: an interval [lower, Inf) is a count of at
# least lower.  Oracles: R's upper tails ppois/pnbinom(lower.tail = FALSE)
# and their zero-inflated mixtures, long finite walks through the library
# itself, sums of R's dnbinom for the interval mean, numDeriv for gradients.

one <- matrix(1)

# -log S of one observation [lower, upper] with mu = exp(beta),
# pi = plogis(zeta), theta (Inf: the Poisson families).
nll_one <- function(zi, lower, upper, mu, zeta, theta) {
  if (is.infinite(theta)) {
    if (zi) qf10("CensZip", c(log(mu), zeta), lower, upper, one, one, 1)
    else qf7("CensPois", log(mu), lower, upper, one, 1)
  } else {
    if (zi) qf10("CensZinb", c(log(mu), zeta, log(theta)), lower, upper, one, one, 1)
    else qf7("CensNegbin", c(log(mu), log(theta)), lower, upper, one, 1)
  }
}

# R's P(Y >= lower) for whole lower: the count law's upper tail, times 1 - pi
# above zero for the zero-inflated laws.
tail_R <- function(zi, lower, mu, zeta, theta) {
  if (lower <= 0) return(1)
  base <- if (is.infinite(theta)) ppois(lower - 1, mu, lower.tail = FALSE)
          else pnbinom(lower - 1, size = theta, mu = mu, lower.tail = FALSE)
  if (zi) (1 - plogis(zeta)) * base else base
}

# How far a finite walk must go for the rest of the tail to be below 1e-20
# of it: the count law's terms shrink at least by mu / (theta + mu) per step
# once past the bulk.
far_end <- function(mu, theta) {
  if (is.infinite(theta)) return(ceiling(mu + 40 * sqrt(mu) + 60))
  ceiling(mu + 60 * sqrt(mu + mu^2 / theta) + 46 / -log(mu / (theta + mu)) + 60)
}

grid <- expand.grid(mu = c(0.05, 0.5, 5, 50, 300, 900), theta = c(0.05, 0.5, 5, 50, 5000, Inf),
                    zeta = c(-4, 2), zi = c(FALSE, TRUE))
grid <- grid[grid$zi | grid$zeta == -4, ]  # zeta matters to the zero-inflated laws only

test_that("S agrees with R's upper tails, to 1e-13 beyond the library's own per-value rounding", {
  # The library's probabilities of single counts carry their formula's
  # rounding (lgamma of theta-sized arguments, k eta for mu = 900: up to
  # 1e-11 at theta = 5000); any sum of them, a finite walk included, shows
  # it.  A tail summed upward is that walk's limit; one summed as the
  # complement M - sum_{k<L} P(k) differs from it by the whole law's T - 1.
  # So each tail must be within 1e-13 of R plus what the walk [L, far] and
  # T - 1 show at that point.
  for (g in seq_len(nrow(grid))) {
    mu <- grid$mu[g]; theta <- grid$theta[g]; zeta <- grid$zeta[g]; zi <- grid$zi[g]
    far <- far_end(mu, theta)
    heavy <- far > 1e5
    T <- exp(-nll_one(zi, 0, far, mu, zeta, theta))
    for (L in if (heavy) c(0:5, 10, 20, 40) else 0:40) {
      want <- tail_R(zi, L, mu, zeta, theta)
      if (want < .Machine$double.xmin) next
      got <- exp(-nll_one(zi, L, Inf, mu, zeta, theta))
      walk <- exp(-nll_one(zi, L, L + far, mu, zeta, theta))
      # the complement is taken only where S >= P(Y >= 1) / 8
      complement <- want >= tail_R(zi, 1, mu, zeta, theta) / 8
      tol <- 1e-13 + abs(walk / want - 1) + if (complement) abs(T - 1) / want else 0
      label <- sprintf("zi %s L %d mu %g theta %g zeta %g", zi, L, mu, theta, zeta)
      expect_lte(abs(got / want - 1), tol, label = label)
      if (L <= 0) expect_identical(got, 1, label = label)
    }
  }
})

test_that("tails that underflow give +Inf, as a finite walk does", {
  expect_identical(qf7("CensPois", log(0.05), 400, Inf, one, 1), Inf)
  expect_identical(qf10("CensZinb", c(log(0.5), 0, log(5)), 3000, Inf, one, one, 1), Inf)
  expect_true(all(is.nan(qf7("CensPoisGrad", log(0.05), 400, Inf, one, 1))))
})

test_that("fractional lower ends sum the values lower, lower + 1, ... of the formula", {
  # no R oracle for a half-integer grid: a long finite walk through the library
  for (g in seq_len(nrow(grid))) {
    mu <- grid$mu[g]; theta <- grid$theta[g]; zeta <- grid$zeta[g]; zi <- grid$zi[g]
    far <- far_end(mu, theta)
    if (far > 1e5) next  # upward only: 10^6 steps for the heavy tail (native tests)
    for (L in c(0.5, 2.25, 17.5, -1.5)) {
      walk <- nll_one(zi, L, L + far, mu, zeta, theta)
      got <- nll_one(zi, L, Inf, mu, zeta, theta)
      if (is.infinite(walk)) expect_identical(got, walk)
      else expect_equal(got, walk, tolerance = 1e-13, scale = 1,
                        label = sprintf("zi %s L %g mu %g theta %g", zi, L, mu, theta))
    }
  }
})

# The interval mean from R's dnbinom: a long sum over k >= L, or for the heavy
# tail the complement (E[Y] - sum_{k<L} k P(k)) / P(Y >= L), both exact in R.
dzinb <- function(k, mu, pi0, theta) {
  nb <- dnbinom(k, size = theta, mu = mu)
  ifelse(k == 0, pi0 + (1 - pi0) * nb, (1 - pi0) * nb)
}
mean_R <- function(L, mu, pi0, theta) {
  far <- far_end(mu, theta)
  if (far <= 1e5) {
    k <- L:(L + far)
    P <- dzinb(k, mu, pi0, theta)
    return(sum(k * P) / sum(P))
  }
  k <- 0:(L - 1)
  S <- (1 - pi0) * pnbinom(L - 1, size = theta, mu = mu, lower.tail = FALSE)
  ((1 - pi0) * mu - sum(k * dzinb(k, mu, pi0, theta))) / S
}

test_that("EZinb of [L, Inf) is E[Y | Y >= L], and E[Y] for L <= 0", {
  for (theta in c(0.05, 0.5, 5, 50)) for (mu in c(0.5, 5, 50, 900)) for (zeta in c(-4, 2)) {
    pi0 <- plogis(zeta)
    par <- c(log(mu), zeta, log(theta))
    lowers <- c(1, 2, 5, 12, 40)
    want <- vapply(lowers, mean_R, 0, mu = mu, pi0 = pi0, theta = theta)
    ok <- vapply(lowers, function(L) pnbinom(L - 1, size = theta, mu = mu, lower.tail = FALSE), 0) > 1e-200
    got <- qf10("EZinb", par, lowers, rep(Inf, 5), matrix(1, 5), matrix(1, 5), 5)
    # theta = 50 with mu = 900 carries the per-value rounding of lgamma(theta + k)
    expect_equal(got[ok], want[ok], tolerance = if (theta == 50) 1e-11 else 1e-12,
                 label = sprintf("mu %g theta %g zeta %g", mu, theta, zeta))
    expect_true(all(got[ok] >= lowers[ok]))
    # the whole law: exactly (1 - pi) mu, as the library forms pi
    expect_identical(qf10("EZinb", par, c(0, -3), c(Inf, Inf), matrix(1, 2), matrix(1, 2), 2),
                     rep((1 - 1 / (exp(-zeta) + 1)) * exp(log(mu)), 2))
  }
})

test_that("gradients of mixed finite and right-censored data match numDeriv", {
  set.seed(13)
  n <- 60
  X <- cbind(1, rnorm(n))
  Z <- cbind(1, rnorm(n))
  lower <- sample(0:6, n, replace = TRUE)
  upper <- lower + sample(0:3, n, replace = TRUE)
  censored <- seq(1, n, by = 2)
  upper[censored] <- Inf
  lower[censored[1:4]] <- c(0.5, 2.5, -1, 30)  # fractional, whole law, far above the bulk
  cases <- list(
    list("CensPoisGrad", "CensPois", FALSE, c(1.2, 0.3)),
    list("CensZipGrad", "CensZip", TRUE, c(1.2, 0.3, -0.5, 0.8)),
    list("CensNegbinGrad", "CensNegbin", FALSE, c(1.2, 0.3, log(0.4))),
    list("CensNegbinGrad", "CensNegbin", FALSE, c(3.5, 0.3, log(0.05))),  # heavy tails
    list("CensZinbGrad", "CensZinb", TRUE, c(1.2, 0.3, -0.5, 0.8, log(3))))
  for (cs in cases) {
    zi <- cs[[3]]
    par <- cs[[4]]
    f <- function(b) if (zi) qf10(cs[[2]], b, lower, upper, X, Z, 1) else qf7(cs[[2]], b, lower, upper, X, 1)
    g <- if (zi) qf10(cs[[1]], par, lower, upper, X, Z, length(par))
         else qf7(cs[[1]], par, lower, upper, X, length(par))
    fd <- numDeriv::grad(f, par)
    label <- paste(cs[[1]], paste(round(par, 2), collapse = " "))
    nb <- grepl("Negbin|Zinb", cs[[1]])
    last <- length(par)
    coef <- if (nb) -last else seq_along(par)
    expect_equal(g[coef], fd[coef], tolerance = 1e-7, label = label)
    # the log theta entry carries the numerical digamma's error
    if (nb) expect_equal(g[last], fd[last], tolerance = 1e-5, label = label)
  }
})

test_that("right-censored observations leave the others of a call alone", {
  set.seed(3)
  n <- 20
  X <- cbind(1, runif(n))
  Z <- cbind(1, runif(n))
  lower <- sample(0:5, n, replace = TRUE)
  upper <- lower + 2
  rc <- c(3, 8, 15)
  upper2 <- replace(upper, rc, Inf)
  par <- c(0.7, 0.4, -1, 0.5, 0.2)
  mixed <- qf10("EZinb", par, lower, upper2, X, Z, n)
  expect_identical(mixed[-rc], qf10("EZinb", par, lower, upper, X, Z, n)[-rc])
  # the likelihood is the sum of the two kinds of observation
  whole <- qf10("CensZinb", par, lower, upper2, X, Z, 1)
  parts <- qf10("CensZinb", par, lower[-rc], upper[-rc], X[-rc, ], Z[-rc, ], 1) +
    qf10("CensZinb", par, lower[rc], upper2[rc], X[rc, ], Z[rc, ], 1)
  expect_equal(whole, parts, tolerance = 1e-14)
})

test_that("the walks that still cannot end give NaN, empty ones +Inf, as before", {
  two53 <- 2^53
  for (e in list(c(-Inf, Inf), c(Inf, Inf), c(two53, Inf), c(-two53, Inf), c(-Inf, 3))) {
    expect_true(is.nan(qf7("CensPois", 0.2, e[1], e[2], one, 1)), label = toString(e))
    expect_true(is.nan(qf10("CensZinb", c(0.2, 0, 0), e[1], e[2], one, one, 1)), label = toString(e))
    expect_true(is.nan(qf10("EZinb", c(0.2, 0, 0), e[1], e[2], one, one, 1)), label = toString(e))
  }
  expect_identical(qf7("CensNegbin", c(0.2, 0), NaN, Inf, one, 1), Inf)
  expect_identical(qf7("CensNegbin", c(0.2, 0), 5, 4, one, 1), Inf)
})
