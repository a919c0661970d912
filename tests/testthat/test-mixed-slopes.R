# A correlated random slope on an uncentred column and the same slope on the
# centred column are one model: with a1 = area / 1e4 and a2 = 2.5 a1 - 2, the
# effects (b0, b1) on (1, a1) are T (c0, c1) on (1, a2) with T = [1 -2; 0 2.5],
# so Sigma_1 = T Sigma_2 T', the fixed effects map by the same T and their
# covariance by T V T'.  The uncentred fit lies on a strongly curved ridge of
# the Cholesky parameters, which the quasi-Newton steps alone crept along.
slope_data <- function() {
  set.seed(11)
  n <- 600
  g <- factor(rep(1:20, length.out = n))
  area <- round(runif(n, 1500, 16000))
  u0 <- rnorm(20, sd = 0.3)
  u1 <- rnorm(20, sd = 2e-5)
  data.frame(g = g, a1 = area / 1e4, a2 = (area - 8000) / 4000,
             y = rnbinom(n, mu = exp(0.8 + 4e-5 * area + u0[g] + u1[g] * area), size = 3))
}

test_that("a random slope on an uncentred column reaches the centred fit's maximum", {
  d <- slope_data()
  raw <- quenfold(y ~ a1 + (1 + a1 | g), data = d, dist = "negbin")
  centred <- quenfold(y ~ a2 + (1 + a2 | g), data = d, dist = "negbin")
  expect_true(raw$converged)
  expect_true(centred$converged)
  expect_equal(raw$loglik, centred$loglik, tolerance = 1e-6 / abs(centred$loglik))
  T <- matrix(c(1, 0, -2, 2.5), 2)
  expect_equal(unname(raw$coefficients$count), drop(T %*% centred$coefficients$count),
               tolerance = 1e-6)
  expect_equal(unname(vcov(raw)[1:2, 1:2]), unname(T %*% vcov(centred)[1:2, 1:2] %*% t(T)),
               tolerance = 1e-3)
  expect_equal(raw$theta, centred$theta, tolerance = 1e-6)
  sigma <- function(fit) {
    v <- VarCorr(fit)$count$g
    s <- attr(v, "stddev")
    unname(outer(s, s) * attr(v, "correlation"))
  }
  expect_equal(sigma(raw), T %*% sigma(centred) %*% t(T), tolerance = 1e-5)

  skip_if_not_installed("glmmTMB")
  ref <- glmmTMB::glmmTMB(y ~ a1 + (1 + a1 | g), data = d, family = glmmTMB::nbinom2)
  expect_equal(raw$loglik, as.numeric(logLik(ref)), tolerance = 1e-6 / abs(raw$loglik))
  expect_equal(unname(raw$coefficients$count), unname(glmmTMB::fixef(ref)$cond),
               tolerance = 1e-4)
})
