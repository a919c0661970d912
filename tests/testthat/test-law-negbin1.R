# The negative binomial law of linear variance, dist = "negbin1": size
# theta mu, Var(Y) = mu (1 + phi), phi = 1 / theta.  Its oracles are R's
# dnbinom()/pnbinom() at that size, glmmTMB's nbinom1 family (whose sigma()
# is phi) and finite differences of R's own log-probabilities.

# log P(a <= Y <= b) of each observation, from R's densities alone.
nb1_log_prob <- function(zero, eta, zeta, lt, a, b) {
  mu <- exp(eta)
  size <- exp(lt) * mu
  f_ab <- function(a, b) if (a > b) 0 else
    pnbinom(b, size = size, mu = mu) - pnbinom(a - 1, size = size, mu = mu)
  f0 <- dnbinom(0, size = size, mu = mu)
  zero_kind_log_prob(zero, zeta, a, b, f_ab, f0)
}

test_that("negbin1 terms and their derivatives are R's probabilities and their differences", {
  skip_if_not_installed("numDeriv")
  # (eta, zeta, log theta, lower, upper): counts, intervals, open tails,
  # a mean far above the counts, theta near the Poisson limit
  cases <- rbind(
    c(0.3, -0.5, 0.2, 0, 0), c(0.3, -0.5, 0.2, 3, 3), c(1.5, 0.4, -1.5, 7, 7),
    c(-2, 1, 1, 0, 2), c(1, 0.2, 0.5, 2, 6), c(2, -1, -0.7, 4, Inf),
    c(0.5, 0.3, 6, 1, 1), c(3, 0, 2, 0, 5), c(-0.5, 2, -2, 1, Inf))
  expect_law_terms("negbin1", cases, nb1_log_prob)
})

test_that("negbin1 fits agree with glmmTMB's nbinom1", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("pscl")
  data("bioChemists", package = "pscl", envir = environment())
  data("Salamanders", package = "glmmTMB", envir = environment())
  ctl <- glmmTMB::glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4, rel.tol = 1e-12))
  nb1 <- glmmTMB::nbinom1()
  tnb1 <- glmmTMB::truncated_nbinom1()
  # quenfold arguments, glmmTMB arguments, the sign of glmmTMB's zero part
  cases <- list(
    plain = list(list(count ~ mined + spp, data = Salamanders),
                 list(count ~ mined + spp, data = Salamanders, family = nb1), 1),
    inflation = list(list(art ~ fem + mar + kid5 + ment | fem + ment, data = bioChemists),
                     list(art ~ fem + mar + kid5 + ment, ziformula = ~ fem + ment,
                          data = bioChemists, family = nb1), 1),
    # glmmTMB's hurdle zero part models P(Y = 0), quenfold's P(Y > 0)
    hurdle = list(list(art ~ fem + mar + kid5 + ment | fem + ment, data = bioChemists,
                       zero = "hurdle"),
                  list(art ~ fem + mar + kid5 + ment, ziformula = ~ fem + ment,
                       data = bioChemists, family = tnb1), -1),
    mixed = list(list(count ~ mined + (1 | site), data = Salamanders),
                 list(count ~ mined + (1 | site), data = Salamanders, family = nb1), 1))
  for (name in names(cases)) {
    ours <- do.call(quenfold, c(cases[[name]][[1]], dist = "negbin1"))
    ref <- suppressWarnings(do.call(glmmTMB::glmmTMB, c(cases[[name]][[2]], control = list(ctl))))
    fe <- glmmTMB::fixef(ref)
    se <- sqrt(c(diag(vcov(ref)$cond), if (length(fe$zi)) diag(vcov(ref)$zi)))
    expect_equal(ours$loglik, as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1, info = name)
    expect_equal(unname(unlist(ours$coefficients)), unname(c(fe$cond, cases[[name]][[3]] * fe$zi)),
                 tolerance = 1e-4, scale = 1, info = name)
    expect_equal(unname(sqrt(diag(vcov(ours)))), unname(se), tolerance = 0.02, info = name)
    expect_equal(1 / ours$theta, glmmTMB::sigma(ref), tolerance = 1e-4, info = name)
  }
})

test_that("censored negbin1: the log-likelihood at the estimates is R's interval likelihood", {
  skip_if_not_installed("numDeriv")
  set.seed(7)
  n <- 400
  x <- rnorm(n)
  mu <- exp(1 + 0.5 * x)
  y <- rnbinom(n, size = mu / 1.5, mu = mu)
  # binned into 0, 1-2, 3-5, at least 6
  lower <- c(0, 1, 1, 3, 3, 3, 6)[pmin(y, 6) + 1]
  upper <- c(0, 2, 2, 5, 5, 5, Inf)[pmin(y, 6) + 1]
  d <- data.frame(x, lower, upper)
  for (zero in c("none", "inflation")) {
    form <- if (zero == "none") cbind(lower, upper) ~ x else cbind(lower, upper) ~ x | 1
    fit <- quenfold(form, data = d, dist = "negbin1")
    loglik <- function(p) {
      eta <- p[1] + p[2] * x
      zeta <- if (zero == "none") 0 else p[3]
      sum(vapply(seq_len(n), function(i)
        nb1_log_prob(zero, eta[i], zeta, p[length(p)], lower[i], upper[i]), 0))
    }
    est <- c(unlist(fit$coefficients), log(fit$theta))
    expect_equal(fit$loglik, loglik(est), tolerance = 1e-9, scale = 1, info = zero)
    expect_lt(max(abs(numDeriv::grad(loglik, est))), 1e-4)
  }
})

test_that("negbin1 at its Poisson limit is the Poisson fit, and never below it", {
  set.seed(3)
  n <- 300
  x <- runif(n)
  d <- data.frame(x, y = rpois(n, exp(0.5 + x)))
  # equidispersed counts: the maximum is the limit, or a theta beyond which
  # the likelihood is the Poisson one
  nb1 <- quenfold(y ~ x, data = d, dist = "negbin1")
  pois <- quenfold(y ~ x, data = d)
  expect_gte(nb1$loglik, pois$loglik - 1e-9)
  under <- data.frame(x, y = rbinom(n, 8, 0.4))   # variance below the mean
  nb1 <- quenfold(y ~ x, data = under, dist = "negbin1")
  expect_true(is.infinite(nb1$theta))
  expect_equal(nb1$loglik, quenfold(y ~ x, data = under)$loglik, tolerance = 1e-10)
  expect_equal(coef(nb1), coef(quenfold(y ~ x, data = under)), tolerance = 1e-8)
})

test_that("negbin1 methods read the law of size theta mu", {
  skip_if_not_installed("pscl")
  data("bioChemists", package = "pscl", envir = environment())
  fit <- quenfold(art ~ fem + ment | ment, data = bioChemists, dist = "negbin1")
  mu <- unname(predict(fit, type = "count"))
  pi0 <- unname(predict(fit, type = "zero"))
  size <- fit$theta * mu
  probs <- predict(fit, type = "prob", at = 0:6)
  ref <- outer(seq_along(mu), 0:6, function(i, k)
    pi0[i] * (k == 0) + (1 - pi0[i]) * dnbinom(k, size = size[i], mu = mu[i]))
  expect_equal(unname(probs), ref, tolerance = 1e-12)
  expect_equal(unname(predict(fit, type = "response")), unname((1 - pi0) * mu), tolerance = 1e-12)
  # the variance of the mixture, (1 - pi0) mu (1 + phi + pi0 mu)
  law <- quenfold:::law_variance(fit$family, log(mu), qlogis(pi0), log(fit$theta))
  expect_equal(unname(law), (1 - pi0) * mu * (1 + 1 / fit$theta + pi0 * mu), tolerance = 1e-10)
  # quantile residuals of counts lie between the law's distribution function at y - 1 and y
  y <- bioChemists$art
  cdf <- function(k) pi0 * (k >= 0) + (1 - pi0) * pnbinom(k, size = size, mu = mu)
  set.seed(1)
  u <- pnorm(residuals(fit, type = "quantile"))
  expect_true(all(u >= cdf(y - 1) - 1e-12 & u <= cdf(y) + 1e-12))
  # simulated draws have the law's mean and variance
  set.seed(2)
  one <- data.frame(fem = factor("Men", levels(bioChemists$fem)), ment = 20)
  m <- unname(predict(fit, newdata = one, type = "count"))
  p <- unname(predict(fit, newdata = one, type = "zero"))
  draws <- unlist(simulate(fit, nsim = 1, seed = 2, newdata = one[rep(1, 2e4), ]))
  expect_equal(mean(draws), (1 - p) * m, tolerance = 0.03)
  expect_equal(var(draws), (1 - p) * m * (1 + 1 / fit$theta + p * m), tolerance = 0.06)
  # the rootogram's expected frequencies are the predicted probabilities summed
  r <- quenfold:::rootogram_table(fit)
  expect_equal(r$expected[1:3], unname(colSums(predict(fit, type = "prob", at = 0:2))),
               tolerance = 1e-10)
})

test_that("negbin1 with a fixed theta, and the profile of log(theta)", {
  skip_if_not_installed("pscl")
  data("bioChemists", package = "pscl", envir = environment())
  fit <- quenfold(art ~ fem + ment, data = bioChemists, dist = "negbin1")
  # the likelihood of theta fixed at its estimate is the fit's
  held <- quenfold(art ~ fem + ment, data = bioChemists, dist = "negbin1", theta = fit$theta)
  expect_equal(held$loglik, fit$loglik, tolerance = 1e-10)
  expect_equal(coef(held), coef(fit), tolerance = 1e-6)
  # the profile interval of log(theta) holds the likelihood-ratio level at its ends
  ci <- confint(fit, parm = "log(theta)", method = "profile")
  ends <- vapply(exp(ci), function(th)
    quenfold(art ~ fem + ment, data = bioChemists, dist = "negbin1", theta = th)$loglik, 0)
  expect_equal(2 * (fit$loglik - ends), rep(qchisq(0.95, 1), 2), tolerance = 1e-3)
})
