# Profile-likelihood intervals.  Oracles: MASS's profile intervals of a
# Poisson glm, and at each end the likelihood-ratio statistic of a separate
# fit with the parameter held there (an offset, or a fixed theta).

skip_if_not_installed("pscl")
bio <- binned_biochemists()

test_that("profile intervals of a Poisson model agree with glm's", {
  skip_if_not_installed("MASS")
  fit <- quenfold(art ~ fem + kid5 + ment, data = bio)
  g <- glm(art ~ fem + kid5 + ment, family = poisson, data = bio)
  ours <- confint(fit, method = "profile")
  theirs <- suppressMessages(confint(g))
  expect_equal(unname(ours), unname(theirs), tolerance = 1e-4)
  expect_identical(rownames(ours), names(coef(fit)))
})

test_that("at each end the likelihood ratio of the held fit is the chi-squared quantile", {
  fit <- quenfold(art ~ fem + ment | ment, data = bio, dist = "negbin")
  ci <- confint(fit, c("count_femWomen", "zero_ment", "log(theta)"), level = 0.9,
                method = "profile")
  expect_identical(rownames(ci), c("count_femWomen", "zero_ment", "log(theta)"))
  women <- as.numeric(bio$fem == "Women")
  lr <- function(held) 2 * (fit$loglik - held$loglik)
  for (v in ci[1, ]) {
    held <- quenfold(art ~ ment + offset(v * women) | ment, data = bio, dist = "negbin")
    expect_equal(lr(held), qchisq(0.9, 1), tolerance = 1e-5)
  }
  for (v in ci[2, ]) {
    held <- quenfold(art ~ fem + ment | offset(v * ment), data = bio, dist = "negbin")
    expect_equal(lr(held), qchisq(0.9, 1), tolerance = 1e-5)
  }
  for (v in ci[3, ]) {
    held <- quenfold(art ~ fem + ment | ment, data = bio, dist = "negbin", theta = exp(v))
    expect_equal(lr(held), qchisq(0.9, 1), tolerance = 1e-5)
  }
  # the profile is asymmetric where the log-likelihood is not quadratic
  wald <- confint(fit, "zero_ment", level = 0.9)
  expect_gt(abs(ci[2, 1] - wald[1]), 0.05)
})

test_that("an interval open at a boundary says so", {
  set.seed(11)
  d <- data.frame(x = rnorm(300))
  d$y <- rbinom(300, 8, plogis(-1 + 0.3 * d$x))   # underdispersed: theta at its limit
  fit <- quenfold(y ~ x, data = d, dist = "negbin")
  expect_identical(fit$theta, Inf)
  ci <- confint(fit, "log(theta)", method = "profile")
  expect_identical(ci["log(theta)", 2], Inf)
  held <- quenfold(y ~ x, data = d, dist = "negbin", theta = exp(ci["log(theta)", 1]))
  expect_equal(2 * (fit$loglik - held$loglik), qchisq(0.95, 1), tolerance = 1e-5)
  expect_true(all(is.na(confint(fit, "log(theta)"))))   # no Wald interval there
  # a zero-part coefficient under separation: every zero has z = 1
  sep <- bio
  sep$z <- as.numeric(sep$art == 0 & seq_len(nrow(sep)) %% 3 == 0)
  zfit <- suppressWarnings(quenfold(art ~ fem | z, data = sep))
  expect_warning(ci <- confint(zfit, "zero_z", method = "profile"), "open there")
  expect_identical(ci[1, 2], Inf)
  expect_true(is.finite(ci[1, 1]))
})
