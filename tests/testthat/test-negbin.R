# Negative binomial routines through .C, against R's own dnbinom/pnbinom,
# numDeriv, and a fit by MASS::glm.nb.

set.seed(4)
n <- 200
X <- cbind(1, rnorm(n), runif(n))
beta <- c(0.7, -0.4, 0.5)
theta <- 1.8
par <- c(beta, log(theta))
expo <- runif(n, 0.5, 2)
mu <- expo * exp(drop(X %*% beta))
y <- rnbinom(n, size = theta, mu = mu)

test_that("NegbinNLL is minus the sum of dnbinom logs", {
  for (th in c(0.05, theta, 300)) {
    expect_equal(qf7("NegbinNLL", c(beta, log(th)), y, expo, X, 1),
                 -sum(dnbinom(y, size = th, mu = mu, log = TRUE)), tolerance = 1e-12)
  }
})

test_that("NegbinGrad matches numDeriv on NegbinNLL", {
  f <- function(b) qf7("NegbinNLL", b, y, expo, X, 1)
  g <- qf7("NegbinGrad", par, y, expo, X, 4)
  fd <- numDeriv::grad(f, par)
  expect_equal(g[1:3], fd[1:3], tolerance = 1e-8)
  # the log-dispersion entry carries the numerical digamma's error
  expect_equal(g[4], fd[4], tolerance = 1e-6)
})

# intervals of several widths, many starting at 0
lower <- pmax(0, y - sample(0:3, n, replace = TRUE))
upper <- y + sample(0:3, n, replace = TRUE)
mu1 <- exp(drop(X %*% beta))  # interval data carry no exposure

test_that("CensNegbin is minus the sum of logs of pnbinom differences", {
  S <- pnbinom(upper, size = theta, mu = mu1) - pnbinom(lower - 1, size = theta, mu = mu1)
  expect_equal(qf7("CensNegbin", par, lower, upper, X, 1), -sum(log(S)), tolerance = 1e-11)
  # one-point intervals are the complete-data likelihood with exposure 1
  expect_equal(qf7("CensNegbin", par, y, y, X, 1), qf7("NegbinNLL", par, y, rep(1, n), X, 1),
               tolerance = 1e-13)
})

test_that("CensNegbinGrad matches numDeriv on CensNegbin", {
  f <- function(b) qf7("CensNegbin", b, lower, upper, X, 1)
  g <- qf7("CensNegbinGrad", par, lower, upper, X, 4)
  fd <- numDeriv::grad(f, par)
  expect_equal(g[1:3], fd[1:3], tolerance = 1e-8)
  expect_equal(g[4], fd[4], tolerance = 1e-6)
})

test_that("IEEE values pass through with NAOK", {
  one <- matrix(1)
  expect_equal(qf7("CensNegbin", c(0, 0), 3, 2, one, 1), Inf)            # empty interval
  expect_true(all(is.nan(qf7("CensNegbinGrad", c(0, 0), 3, 2, one, 2))))
  expect_true(is.nan(qf7("CensNegbin", c(0, 0), 2^53, Inf, one, 1)))      # endless walk refused
  expect_true(is.nan(qf7("NegbinNLL", c(0, 800), 2, 1, one, 1)))          # theta = Inf
  expect_true(all(is.nan(qf7("NegbinGrad", c(0, 0), NaN, 1, one, 2))))    # NaN count
})

test_that("an NB regression fitted with optim matches glm.nb with an offset", {
  data(quine, package = "MASS")
  Xq <- model.matrix(~ Eth + Sex + Age + Lrn, data = quine)
  days <- quine$Days
  expo <- rep(c(1, 2), length.out = nrow(quine))  # an exposure that matters
  k <- ncol(Xq)
  fit <- optim(c(rep(0, k), 0),
               function(b) qf7("NegbinNLL", b, days, expo, Xq, 1),
               function(b) qf7("NegbinGrad", b, days, expo, Xq, k + 1),
               method = "BFGS", control = list(maxit = 1000, reltol = 1e-14))
  ref <- MASS::glm.nb(days ~ Eth + Sex + Age + Lrn + offset(log(expo)), data = quine,
                      control = glm.control(epsilon = 1e-12, maxit = 100))
  expect_equal(fit$convergence, 0)
  expect_equal(-fit$value, as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1)
  expect_equal(exp(fit$par[k + 1]), ref$theta, tolerance = 1e-3)
  expect_equal(fit$par[1:k], unname(coef(ref)), tolerance = 1e-4)
})
