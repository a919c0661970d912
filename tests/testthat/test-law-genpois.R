# The generalized Poisson law, dist = "genpois": mean mu, Var(Y) = mu phi,
# phi = 1 / theta, with the Poisson law at theta = 1.  Its oracles are the
# lagged form written out in R below, glmmTMB's genpois family (whose
# sigma() is phi) and finite differences of R's own log-probabilities.

# log P(Y = y) at mean mu and theta, from the lagged form alone.
gp_log_density <- function(y, mu, theta) {
  n <- max(length(y), length(mu), length(theta))
  y <- rep_len(y, n)
  s <- rep_len(mu * sqrt(theta), n)
  l <- rep_len(1 - sqrt(theta), n)
  c <- s + l * y
  out <- rep(-Inf, n)   # beyond the support of an under-dispersed law
  in_support <- c > 0
  out[in_support] <- with(list(y = y[in_support], s = s[in_support], l = l[in_support]),
                          log(s) + (y - 1) * log(s + l * y) - s - l * y - lgamma(y + 1))
  out[y == 0] <- -s[y == 0]
  out
}

# log P(a <= Y <= b) under a zero part, by summing the densities (to 2000
# counts, far beyond the means used here).
gp_log_prob <- function(zero, eta, zeta, lt, a, b) {
  mu <- exp(eta)
  theta <- exp(lt)
  f_ab <- function(a, b) {
    if (a > b) return(0)
    k <- a:min(b, 2000)
    sum(exp(gp_log_density(k, mu, theta)))
  }
  f0 <- exp(-mu * sqrt(theta))
  zero_kind_log_prob(zero, zeta, a, b, f_ab, f0)
}

test_that("genpois terms and their derivatives are the lagged form's and its differences", {
  skip_if_not_installed("numDeriv")
  # (eta, zeta, log theta, lower, upper): over-dispersion, the Poisson
  # point, under-dispersion inside the law's range; counts, intervals and
  # open tails
  cases <- rbind(
    c(0.3, -0.5, -1, 0, 0), c(0.3, -0.5, -1, 3, 3), c(1.5, 0.4, 0, 7, 7),
    c(2, 1, 0.8, 0, 2), c(1, 0.2, -0.4, 2, 6), c(2, -1, -1.5, 4, Inf),
    c(2.5, 0.3, 1.2, 1, 1), c(2.2, 0, 0.6, 0, 5), c(1.4, 2, 0.3, 1, Inf))
  expect_law_terms("genpois", cases, gp_log_prob)
})

test_that("genpois means, variances and interval means are sums of the lagged form", {
  # (eta, zeta, log theta) over- and under-dispersed, and a small mean
  cases <- rbind(c(1.2, -0.3, -1), c(2, 0.5, 0.9), c(-2, 0, -0.5), c(0.7, 1, 0))
  k <- 0:3000
  for (zero in c("none", "inflation", "hurdle", "truncated")) {
    family <- quenfold:::qf_family("genpois", zero)
    for (i in seq_len(nrow(cases))) {
      x <- cases[i, ]
      mu <- exp(x[1])
      p <- exp(gp_log_density(k, mu, exp(x[3])))
      pi <- plogis(x[2])
      p <- switch(zero, none = p, inflation = (1 - pi) * p + pi * (k == 0),
                  hurdle = c(1 - pi, pi * p[-1] / sum(p[-1])), truncated = c(0, p[-1] / sum(p[-1])))
      # (under-dispersed, the masses sum to 1 only nearly: the law's mean is
      # the nominal mu)
      p <- p / sum(p)
      law <- quenfold:::law_values(family, x[1], x[2], x[3], lower = 2, upper = 6,
                                   what = c("mean", "variance", "interval_mean"))
      mean <- sum(k * p)
      info <- paste(zero, i)
      expect_equal(law$mean, mean, tolerance = 1e-6, info = info)
      expect_equal(law$variance, sum((k - mean)^2 * p), tolerance = 1e-5, info = info)
      expect_equal(law$interval_mean, sum((k * p)[3:7]) / sum(p[3:7]), tolerance = 1e-12,
                   info = info)
    }
  }
  # at the Poisson point the law is R's Poisson law
  family <- quenfold:::qf_family("genpois", "hurdle")
  law <- quenfold:::law_values(family, log(3), 0.4, 0, lower = 0, upper = 4,
                               what = c("log_prob", "variance"))
  pi <- plogis(0.4)
  expect_equal(law$log_prob, log(1 - pi + pi * (ppois(4, 3) - dpois(0, 3)) / ppois(0, 3, FALSE)),
               tolerance = 1e-14)
})

test_that("genpois fits agree with glmmTMB's genpois", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("VGAM")
  data("Salamanders", package = "glmmTMB", envir = environment())
  data("prats", package = "VGAM", envir = environment())
  ctl <- glmmTMB::glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4, rel.tol = 1e-12))
  gp <- glmmTMB::genpois()
  tgp <- glmmTMB::truncated_genpois()
  # quenfold arguments, glmmTMB arguments, the sign of glmmTMB's zero part
  cases <- list(
    over = list(list(count ~ mined + spp, data = Salamanders),
                list(count ~ mined + spp, data = Salamanders, family = gp), 1),
    # litter sizes: variance about half the mean
    under = list(list(litter.size ~ treatment, data = prats),
                 list(litter.size ~ treatment, data = prats, family = gp), 1),
    inflation = list(list(count ~ spp + mined | mined, data = Salamanders),
                     list(count ~ spp + mined, ziformula = ~ mined, data = Salamanders,
                          family = gp), 1),
    # glmmTMB's hurdle zero part models P(Y = 0), quenfold's P(Y > 0)
    hurdle = list(list(count ~ spp + mined | mined, data = Salamanders, zero = "hurdle"),
                  list(count ~ spp + mined, ziformula = ~ mined, data = Salamanders,
                       family = tgp), -1),
    mixed = list(list(count ~ mined + (1 | site), data = Salamanders),
                 list(count ~ mined + (1 | site), data = Salamanders, family = gp), 1))
  for (name in names(cases)) {
    ours <- do.call(quenfold, c(cases[[name]][[1]], dist = "genpois"))
    ref <- suppressWarnings(do.call(glmmTMB::glmmTMB, c(cases[[name]][[2]], control = list(ctl))))
    fe <- glmmTMB::fixef(ref)
    se <- sqrt(c(diag(vcov(ref)$cond), if (length(fe$zi)) diag(vcov(ref)$zi)))
    expect_equal(ours$loglik, as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1, info = name)
    expect_equal(unname(unlist(ours$coefficients[c("count", "zero")])),
                 unname(c(fe$cond, cases[[name]][[3]] * fe$zi)),
                 tolerance = 1e-4, scale = 1, info = name)
    expect_equal(unname(sqrt(diag(vcov(ours)))[seq_along(se)]), unname(se), tolerance = 0.02,
                 info = name)
    expect_equal(1 / ours$theta, glmmTMB::sigma(ref), tolerance = 1e-4, info = name)
  }
  expect_gt(quenfold(litter.size ~ treatment, data = prats, dist = "genpois")$theta, 1)

  # log(theta) = -log(phi) linear in regressors: glmmTMB's dispformula
  # models log(phi), the opposite sign
  ours <- quenfold(count ~ mined + spp, data = Salamanders, dist = "genpois", dispersion = ~ mined)
  ref <- glmmTMB::glmmTMB(count ~ mined + spp, dispformula = ~ mined, data = Salamanders,
                          family = gp, control = ctl)
  expect_equal(ours$loglik, as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1)
  expect_equal(unname(coef(ours, model = "dispersion")), -unname(glmmTMB::fixef(ref)$disp),
               tolerance = 1e-4, scale = 1)
})

test_that("censored genpois: the log-likelihood at the estimates is R's interval likelihood", {
  skip_if_not_installed("numDeriv")
  set.seed(11)
  n <- 400
  x <- rnorm(n)
  for (case in c("over", "under")) {
    mu <- exp(1.6 + 0.3 * x)
    y <- if (case == "over") rnbinom(n, size = 3, mu = mu) else rbinom(n, 12, mu / 12)
    # binned into 0-2, 3-4, 5-6, 7-9, at least 10
    cut <- c(0, 0, 0, 3, 3, 5, 5, 7, 7, 7, 10)
    top <- c(2, 2, 2, 4, 4, 6, 6, 9, 9, 9, Inf)
    lower <- cut[pmin(y, 10) + 1]
    upper <- top[pmin(y, 10) + 1]
    d <- data.frame(x, lower, upper)
    for (zero in c("none", "inflation")) {
      form <- if (zero == "none") cbind(lower, upper) ~ x else cbind(lower, upper) ~ x | 1
      fit <- quenfold(form, data = d, dist = "genpois")
      loglik <- function(p) {
        eta <- p[1] + p[2] * x
        zeta <- if (zero == "none") 0 else p[3]
        sum(vapply(seq_len(n), function(i)
          gp_log_prob(zero, eta[i], zeta, p[length(p)], lower[i], upper[i]), 0))
      }
      est <- c(unlist(fit$coefficients), log(fit$theta))
      info <- paste(case, zero)
      expect_equal(fit$loglik, loglik(est), tolerance = 1e-9, scale = 1, info = info)
      expect_lt(max(abs(numDeriv::grad(loglik, est))), 1e-4)
    }
  }
})

test_that("the Poisson law is genpois at theta = 1, and a genpois fit is never below it", {
  set.seed(5)
  n <- 300
  x <- runif(n)
  d <- data.frame(x, y = rpois(n, exp(0.5 + x)), w = rep(1:3, 100), e = runif(n, 1, 2))
  pois <- quenfold(y ~ x + offset(log(e)), data = d, weights = w)
  at_one <- quenfold(y ~ x + offset(log(e)), data = d, weights = w, dist = "genpois", theta = 1)
  expect_equal(at_one$loglik, pois$loglik, tolerance = 1e-10)
  expect_equal(coef(at_one), coef(pois), tolerance = 1e-7)
  gp <- quenfold(y ~ x + offset(log(e)), data = d, weights = w, dist = "genpois")
  expect_gte(gp$loglik, pois$loglik)
  # theta = 1 lies inside the parameter space: the likelihood-ratio test is
  # chi-squared on one degree of freedom, with no boundary halving
  a <- anova(pois, gp)
  expect_equal(a$Df[2], 1)
  expect_equal(a$`Pr(>Chisq)`[2],
               pchisq(2 * (gp$loglik - pois$loglik), 1, lower.tail = FALSE), tolerance = 1e-10)
})

test_that("genpois methods read the law: probabilities, draws, residuals, profiles", {
  set.seed(9)
  n <- 250
  x <- rnorm(n)
  y <- rbinom(n, 10, plogis(0.3 + 0.3 * x))
  y[runif(n) < 0.15] <- 0
  d <- data.frame(x, y)
  fit <- quenfold(y ~ x | 1, data = d, dist = "genpois")
  expect_gt(fit$theta, 1)
  eta <- predict(fit, type = "link")
  pi <- predict(fit, type = "zero")
  p <- predict(fit, type = "prob", at = 0:12)
  ref <- outer(seq_len(n), 0:12, function(i, k)
    (1 - pi[i]) * exp(gp_log_density(k, exp(eta[i]), fit$theta)) + pi[i] * (k == 0))
  expect_equal(unname(p), ref, tolerance = 1e-12)
  expect_equal(unname(predict(fit, type = "response")), unname((1 - pi) * exp(eta)),
               tolerance = 1e-12)

  # draws of the law at one mean: frequencies within five standard errors
  family <- quenfold:::qf_family("genpois")
  for (theta in c(0.3, 2.5)) {
    set.seed(1)
    draws <- family$draw(20000, rep(4, 20000), theta)
    k <- 0:15
    f <- exp(gp_log_density(k, 4, theta))
    seen <- tabulate(draws + 1, 16) / 20000
    expect_true(all(abs(seen - f) <= 5 * sqrt(f * (1 - f) / 20000) + 1e-4), info = theta)
  }
  # a mean that underflowed to 0 draws 0; a missing one no count
  expect_identical(family$draw(2, c(0, NA), 0.5), c(0, NA_real_))
  sims <- simulate(fit, nsim = 2, seed = 3)
  expect_equal(dim(sims), c(n, 2))
  expect_true(all(sims >= 0 & sims == round(sims)))

  # quantile residuals of a law that fits are near standard normal
  r <- residuals(fit, type = "quantile")
  expect_lt(abs(mean(r)), 0.2)
  expect_lt(abs(sd(r) - 1), 0.2)
  expect_error(residuals(fit, type = "deviance"), "saturated")
  expect_null(deviance(fit))

  # the profile interval of log(theta) holds the estimate and is close to Wald's
  prof <- confint(fit, parm = "log(theta)", method = "profile")
  wald <- log(fit$theta) + c(-1, 1) * qnorm(0.975) * fit$SE.logtheta
  expect_lt(prof[1], log(fit$theta))
  expect_gt(prof[2], log(fit$theta))
  expect_equal(unname(prof[1, ]), wald, tolerance = 0.05)
  r <- plot(fit)
  expect_equal(sum(r$observed), n)
})

test_that("genpois input outside the law's range gets clear errors", {
  set.seed(4)
  d <- data.frame(y = rpois(50, 2), x = rnorm(50))
  expect_error(quenfold(y ~ x, data = d, dist = "genpois", theta = Inf), "must be finite")
  expect_error(quenfold(y ~ x, data = d, dist = "genpois", theta = -1), "positive")
  # theta = 9 is l = -2, beyond Consul's range l >= -1
  expect_error(quenfold(y ~ x, data = d, dist = "genpois", theta = 9), "not defined")
  # counts of 0 and 1 in a near-Bernoulli pattern: far more under-dispersed
  # than the law allows at means near one half
  d2 <- data.frame(y = rep(c(0, 1), 100), x = rnorm(200))
  expect_error(quenfold(y ~ x, data = d2, dist = "genpois"), "edge of the law's range")
  expect_error(quenfold(y ~ x, data = d, dist = "poisson", dispersion = ~ x), "dispersion")
})
