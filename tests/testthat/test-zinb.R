# Zero-inflated negative binomial routines and the interval mean through .C,
# against a mixture built from R's own dnbinom, numDeriv gradients and a fit
# by pscl::zeroinfl.

dzinb <- function(k, mu, pi0, theta) {
  nb <- dnbinom(k, size = theta, mu = mu)
  ifelse(k == 0, pi0 + (1 - pi0) * nb, (1 - pi0) * nb)
}

set.seed(5)
n <- 250
X <- cbind(1, rnorm(n), runif(n))
Z <- cbind(1, rnorm(n))
beta <- c(0.6, -0.4, 0.7)
gamma <- c(-0.8, 0.9)
theta <- 1.4
par <- c(beta, gamma, log(theta))
expo <- runif(n, 0.5, 2)
pi0 <- plogis(drop(Z %*% gamma))
y <- ifelse(runif(n) < pi0, 0, rnbinom(n, size = theta, mu = expo * exp(drop(X %*% beta))))

test_that("ZinbNLL is minus the sum of log mixture probabilities, ZinbGrad its derivative", {
  mu <- expo * exp(drop(X %*% beta))
  for (th in c(0.05, theta, 300)) {
    b <- c(beta, gamma, log(th))
    expect_equal(qf10("ZinbNLL", b, y, expo, X, Z, 1), -sum(log(dzinb(y, mu, pi0, th))),
                 tolerance = 1e-12)
  }
  f <- function(b) qf10("ZinbNLL", b, y, expo, X, Z, 1)
  g <- qf10("ZinbGrad", par, y, expo, X, Z, 6)
  fd <- numDeriv::grad(f, par)
  expect_equal(g[1:5], fd[1:5], tolerance = 1e-8)
  # the log-dispersion entry carries the numerical digamma's error
  expect_equal(g[6], fd[6], tolerance = 1e-6)
})

# intervals of several widths, many starting at 0; interval data carry no exposure
lower <- pmax(0, y - sample(0:3, n, replace = TRUE))
upper <- y + sample(0:3, n, replace = TRUE)
mu1 <- exp(drop(X %*% beta))

test_that("CensZinb sums the mixture over each interval, CensZinbGrad is its derivative", {
  S <- mapply(function(lo, hi, m, p) sum(dzinb(lo:hi, m, p, theta)), lower, upper, mu1, pi0)
  expect_equal(qf10("CensZinb", par, lower, upper, X, Z, 1), -sum(log(S)), tolerance = 1e-12)
  # one-value intervals are the complete-data likelihood with exposure 1
  expect_equal(qf10("CensZinb", par, y, y, X, Z, 1), qf10("ZinbNLL", par, y, rep(1, n), X, Z, 1),
               tolerance = 1e-13)
  f <- function(b) qf10("CensZinb", b, lower, upper, X, Z, 1)
  g <- qf10("CensZinbGrad", par, lower, upper, X, Z, 6)
  fd <- numDeriv::grad(f, par)
  expect_equal(g[1:5], fd[1:5], tolerance = 1e-8)
  expect_equal(g[6], fd[6], tolerance = 1e-6)
})

test_that("EZinb is the mean of the mixture within each interval", {
  want <- mapply(function(lo, hi, m, p) {
    k <- lo:hi
    P <- dzinb(k, m, p, theta)
    sum(k * P) / sum(P)
  }, lower, upper, mu1, pi0)
  expect_equal(qf10("EZinb", par, lower, upper, X, Z, n), want, tolerance = 1e-13)
  # limits: 0..0 is exactly 0, k..k is k, and 0..far the unconditional mean
  expect_identical(qf10("EZinb", par, rep(0, n), rep(0, n), X, Z, n), rep(0, n))
  expect_equal(qf10("EZinb", par, y, y, X, Z, n), y, tolerance = 1e-15)
  expect_equal(qf10("EZinb", par, rep(0, n), rep(3000, n), X, Z, n), (1 - pi0) * mu1,
               tolerance = 1e-12)
})

test_that("IEEE values pass through with NAOK", {
  one <- matrix(1)
  p0 <- c(0, 0, 0)
  expect_equal(qf10("CensZinb", p0, 3, 2, one, one, 1), Inf)                # empty interval
  expect_true(all(is.nan(qf10("CensZinbGrad", p0, 3, 2, one, one, 3))))
  expect_true(is.nan(qf10("EZinb", p0, 3, 2, one, one, 1)))
  expect_true(is.nan(qf10("CensZinb", p0, 2^53, Inf, one, one, 1)))          # endless walk refused
  expect_true(is.nan(qf10("EZinb", p0, 2^53, Inf, one, one, 1)))
  expect_true(is.nan(qf10("ZinbNLL", c(0, 0, 800), 2, 1, one, one, 1)))      # theta = Inf
  # a NaN count: NaN likelihood, count and log-dispersion entries; the zero
  # part still gets pi = 1/2
  expect_true(is.nan(qf10("ZinbNLL", p0, NaN, 1, one, one, 1)))
  g <- qf10("ZinbGrad", p0, NaN, 1, one, one, 3)
  expect_true(is.nan(g[1]) && is.nan(g[3]))
  expect_identical(g[2], 0.5)
})

test_that("a ZINB model fitted with optim matches pscl::zeroinfl(dist = 'negbin')", {
  data("bioChemists", package = "pscl")
  X <- model.matrix(~ fem + mar + kid5 + phd + ment, data = bioChemists)
  Z <- model.matrix(~ fem + kid5 + ment, data = bioChemists)
  art <- bioChemists$art
  expo <- rep(c(1, 1.5), length.out = nrow(bioChemists))  # an exposure that matters
  m <- ncol(X) + ncol(Z) + 1
  fit <- optim(rep(0, m),
               function(b) qf10("ZinbNLL", b, art, expo, X, Z, 1),
               function(b) qf10("ZinbGrad", b, art, expo, X, Z, m),
               method = "BFGS", control = list(maxit = 2000, reltol = 1e-14))
  ref <- pscl::zeroinfl(art ~ fem + mar + kid5 + phd + ment + offset(log(expo)) |
                          fem + kid5 + ment,
                        data = bioChemists, dist = "negbin",
                        control = pscl::zeroinfl.control(reltol = 1e-14))
  expect_equal(fit$convergence, 0)
  expect_equal(-fit$value, as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1)
  expect_equal(exp(fit$par[m]), ref$theta, tolerance = 1e-5)
  expect_equal(fit$par[-m], unname(c(coef(ref, "count"), coef(ref, "zero"))), tolerance = 1e-5)
})
