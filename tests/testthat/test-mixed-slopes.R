# A correlated random slope on an uncentred column and the same slope on the
# centred column are one model: with a = area / s and a2 = (area - 8000) /
# 4000, the effects on (1, a) are T times those on (1, a2), T = [1 -2; 0
# s / 4000], so Sigma_a = T Sigma_2 T', the fixed effects map by the same T
# and their covariance by T V T'.  The uncentred fits lie on a strongly
# curved ridge of the Cholesky parameters, along which quasi-Newton steps
# alone crawl (steadily for s = 1e4, zigzagging for s = 1e3).
slope_data <- function() {
  set.seed(11)
  n <- 600
  g <- factor(rep(1:20, length.out = n))
  area <- round(runif(n, 1500, 16000))
  u0 <- rnorm(20, sd = 0.3)
  u1 <- rnorm(20, sd = 2e-5)
  data.frame(g = g, area = area, a2 = (area - 8000) / 4000,
             y = rnbinom(n, mu = exp(0.8 + 4e-5 * area + u0[g] + u1[g] * area), size = 3))
}

test_that("a random slope on an uncentred column reaches the centred fit's maximum", {
  d <- slope_data()
  centred <- quenfold(y ~ a2 + (1 + a2 | g), data = d, dist = "negbin")
  expect_true(centred$converged)
  sigma <- function(fit) {
    v <- VarCorr(fit)$count$g
    s <- attr(v, "stddev")
    unname(outer(s, s) * attr(v, "correlation"))
  }
  for (s in c(1e3, 1e4)) {
    d$a <- d$area / s
    raw <- quenfold(y ~ a + (1 + a | g), data = d, dist = "negbin")
    expect_true(raw$converged, info = s)
    expect_equal(raw$loglik, centred$loglik, tolerance = 1e-6 / abs(centred$loglik), info = s)
    T <- matrix(c(1, 0, -2, s / 4000), 2)
    expect_equal(unname(raw$coefficients$count), drop(T %*% centred$coefficients$count),
                 tolerance = 1e-6, info = s)
    expect_equal(unname(vcov(raw)[1:2, 1:2]), unname(T %*% vcov(centred)[1:2, 1:2] %*% t(T)),
                 tolerance = 1e-3, info = s)
    expect_equal(raw$theta, centred$theta, tolerance = 1e-6, info = s)
    expect_equal(sigma(raw), T %*% sigma(centred) %*% t(T), tolerance = 1e-5, info = s)
  }

  skip_if_not_installed("glmmTMB")
  d$a <- d$area / 1e4
  ref <- glmmTMB::glmmTMB(y ~ a + (1 + a | g), data = d, family = glmmTMB::nbinom2)
  raw <- quenfold(y ~ a + (1 + a | g), data = d, dist = "negbin")
  expect_equal(raw$loglik, as.numeric(logLik(ref)), tolerance = 1e-6 / abs(raw$loglik))
  expect_equal(unname(raw$coefficients$count), unname(glmmTMB::fixef(ref)$cond),
               tolerance = 1e-4)
})
