# emmeans on quenfold fits.  Oracles: emmeans on a pscl fit of the same
# model whose coefficients, theta and covariance are replaced by
# quenfold's; for zeroinfl's "prob0", whose emmeans method leaves out the
# factor dmu/deta of the chain rule, the delta method by numDeriv on the
# probability written out from dnbinom.

skip_if_not_installed("emmeans")
skip_if_not_installed("pscl")
bio <- binned_biochemists()
library(emmeans)

agree <- function(a, b, info) {
  a <- summary(a)
  b <- summary(b)
  estimate <- function(s) s[[intersect(c("emmean", "count"), names(s))[1]]]
  expect_equal(estimate(a), estimate(b), tolerance = 1e-6, info = info)
  expect_equal(a$SE, b$SE, tolerance = 1e-6, info = info)
}

test_that("emmeans agrees with emmeans of zeroinfl and hurdle fits carrying quenfold's estimates", {
  f <- art ~ fem + mar + kid5 + ment | ment + fem
  for (dist in c("poisson", "negbin")) {
    fit <- quenfold(f, data = bio, dist = dist)
    zi <- pscl::zeroinfl(f, data = bio, dist = dist)
    zi$coefficients <- fit$coefficients
    zi$theta <- fit$theta
    zi$vcov <- vcov(fit)
    for (mode in c("response", "count", "zero")) {
      by <- if (mode == "zero") ~ fem else ~ fem * mar
      agree(emmeans(fit, by, mode = mode), emmeans(zi, by, mode = mode, data = bio),
            paste(dist, mode))
    }
    # The linear predictor with the log, back-transformed by regrid.
    agree(regrid(emmeans(fit, ~ fem * mar, mode = "count", lin.pred = TRUE)),
          emmeans(zi, ~ fem * mar, mode = "count", data = bio), paste(dist, "lin.pred"))
  }
  # Hurdle fits: emmeans' prob0 of hurdle fits needs the same regressors in
  # both parts.
  g <- art ~ fem + mar + kid5 + ment
  for (dist in c("poisson", "negbin")) {
    fit <- quenfold(g, data = bio, dist = dist, zero = "hurdle")
    h <- pscl::hurdle(g, data = bio, dist = dist)
    h$coefficients <- fit$coefficients
    if (dist == "negbin") h$theta <- c(count = fit$theta)
    h$vcov <- vcov(fit)
    for (mode in c("response", "count", "prob0"))
      agree(emmeans(fit, ~ fem * mar, mode = mode, vcov. = vcov(fit)),
            emmeans(h, ~ fem * mar, mode = mode, data = bio), paste("hurdle", dist, mode))
  }
})

test_that("prob0 and the default covariance follow the delta method in every parameter", {
  skip_if_not_installed("numDeriv")
  fit <- quenfold(art ~ fem + kid5 | fem, data = bio, dist = "negbin")
  grid <- data.frame(fem = factor(c("Men", "Women"), levels = levels(bio$fem)),
                     kid5 = mean(bio$kid5))
  X <- model.matrix(~ fem + kid5, grid)
  Z <- model.matrix(~ fem, grid)
  prob0 <- function(par) {
    mu <- exp(drop(X %*% par[1:3]))
    pi0 <- plogis(drop(Z %*% par[4:5]))
    pi0 + (1 - pi0) * dnbinom(0, size = exp(par[6]), mu = mu)
  }
  par <- c(fit$coefficients$count, fit$coefficients$zero, log(fit$theta))
  J <- numDeriv::jacobian(prob0, par)
  e <- summary(emmeans(fit, ~ fem, mode = "prob0"))
  expect_equal(e$emmean, unname(prob0(par)), tolerance = 1e-10)
  # theta's uncertainty counts by default, and is held with vcov. of the coefficients
  expect_equal(e$SE, sqrt(diag(J %*% fit$vcov.full %*% t(J))), tolerance = 1e-6)
  held <- summary(emmeans(fit, ~ fem, mode = "prob0", vcov. = vcov(fit)))
  expect_equal(held$SE, sqrt(diag(J[, 1:5] %*% vcov(fit) %*% t(J[, 1:5]))), tolerance = 1e-6)
  expect_equal(e$SE, unname(predict(fit, grid, type = "prob", at = 0, se.fit = TRUE)$se.fit[, 1]),
               tolerance = 1e-8)
  expect_error(emmeans(fit, ~ fem, vcov. = diag(2)), "vcov. must be a square matrix")
  expect_error(emmeans(quenfold(art ~ fem, data = bio), ~ fem, mode = "zero", lin.pred = TRUE),
               "has no zero part")
})
