# Poisson routines through .C, against R's own dpois and numDeriv.

set.seed(1)
n <- 200
X <- cbind(1, rnorm(n), runif(n))
beta <- c(0.4, -0.3, 0.6)
expo <- runif(n, 0.5, 2)
y <- rpois(n, expo * exp(drop(X %*% beta)))

test_that("PoisNLL is minus the sum of dpois logs", {
  mu <- expo * exp(drop(X %*% beta))
  expect_equal(qf7("PoisNLL", beta, y, expo, X, 1), -sum(dpois(y, mu, log = TRUE)),
               tolerance = 1e-13)
})

test_that("PoisGrad matches numDeriv on PoisNLL", {
  f <- function(b) qf7("PoisNLL", b, y, expo, X, 1)
  expect_equal(qf7("PoisGrad", beta, y, expo, X, 3), numDeriv::grad(f, beta),
               tolerance = 1e-8)
})

test_that("CensPois is minus the sum of logs of interval probabilities", {
  lower <- pmax(0, y - 1)
  upper <- y + 2
  mu <- exp(drop(X %*% beta))
  S <- ppois(upper, mu) - ppois(lower - 1, mu)
  expect_equal(qf7("CensPois", beta, lower, upper, X, 1), -sum(log(S)), tolerance = 1e-12)
  f <- function(b) qf7("CensPois", b, lower, upper, X, 1)
  expect_equal(qf7("CensPoisGrad", beta, lower, upper, X, 3), numDeriv::grad(f, beta),
               tolerance = 1e-8)
})

test_that("IEEE values pass through with NAOK", {
  expect_equal(qf7("CensPois", 0, 3, 2, matrix(1), 1), Inf)
  expect_true(is.nan(qf7("CensPois", 0, 2^53, Inf, matrix(1), 1)))
  expect_true(all(is.nan(qf7("CensPoisGrad", c(0, 0), c(1, NaN), c(2, 3), cbind(1, 1:2), 2))))
})

test_that("a Poisson regression fitted with optim matches glm with an offset", {
  data(quine, package = "MASS")
  X <- model.matrix(~ Eth + Sex + Age + Lrn, data = quine)
  days <- quine$Days
  expo <- rep(c(1, 2), length.out = nrow(quine))  # an exposure that matters
  fit <- optim(rep(0, ncol(X)),
               function(b) qf7("PoisNLL", b, days, expo, X, 1),
               function(b) qf7("PoisGrad", b, days, expo, X, ncol(X)),
               method = "BFGS", control = list(maxit = 500, reltol = 1e-14))
  ref <- glm(days ~ Eth + Sex + Age + Lrn + offset(log(expo)), family = poisson, data = quine)
  expect_equal(-fit$value, as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1)
  expect_equal(fit$par, unname(coef(ref)), tolerance = 1e-5)
})
