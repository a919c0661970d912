# The Conway-Maxwell-Poisson law, dist = "compois", in its mean
# parametrisation: theta is the shape nu, nu = 1 the Poisson law.  Its
# oracles are a density written here from R alone (the normalising
# constant summed over its series in logs, lambda found by uniroot on the
# mean), glmmTMB's compois family (whose sigma() is 1 / nu), R's dpois at
# nu = 1 and finite differences of the R density.

# The terms lt_j = j log(lambda) - nu log(j!) over every count whose term is
# within e^-50 of the largest.
cmp_terms <- function(l, nu) {
  if (l / nu > 14) return(NULL)  # a mode beyond 10^6: taken as out of reach
  K <- 64
  repeat {
    j <- 0:K
    lt <- j * l - nu * lgamma(j + 1)
    if (lt[K + 1] < max(lt) - 50 && which.max(lt) < K) break
    K <- 2 * K
  }
  list(j = j, lt = lt, top = max(lt))
}

cmp_log_z <- function(l, nu) {
  t <- cmp_terms(l, nu)
  t$top + log(sum(exp(t$lt - t$top)))
}

cmp_mean <- function(l, nu) {
  t <- cmp_terms(l, nu)
  if (is.null(t)) return(Inf)
  w <- exp(t$lt - t$top)
  sum(w * t$j) / sum(w)
}

# log(lambda) of mean mu: Newton's method on the mean (d mean / d log(lambda)
# is the variance) from the asymptotic lambda^(1/nu) = mu + (nu - 1) / (2 nu),
# its steps held within a bracket.
cmp_log_lambda <- function(mu, nu) {
  moments <- function(l) {
    t <- cmp_terms(l, nu)
    if (is.null(t)) return(c(Inf, Inf))
    w <- exp(t$lt - t$top)
    m <- sum(w * t$j) / sum(w)
    c(m, sum(w * (t$j - m)^2) / sum(w))
  }
  shifted <- mu + (nu - 1) / (2 * nu)
  l <- if (shifted > 1) nu * log(shifted) else log(mu) - max(0, 1 - nu) * log1p(mu)
  lo <- -Inf
  hi <- Inf
  for (it in 1:200) {
    mv <- moments(l)
    if (mv[1] < mu) lo <- l else hi <- l
    if (abs(mv[1] - mu) <= 1e-15 * mu) break
    step <- if (is.finite(mv[1])) (mv[1] - mu) / mv[2] else 1
    nxt <- l - step
    if (!(nxt > lo && nxt < hi))
      nxt <- if (is.finite(lo) && is.finite(hi)) (lo + hi) / 2 else l - sign(step) * min(1, nu)
    if (nxt == l) break
    l <- nxt
  }
  l
}

# log P(a <= Y <= b) under each zero kind (pi = plogis(zeta)), from the R
# density alone.
cmp_log_prob <- function(zero, eta, zeta, lt, a, b) {
  mu <- exp(eta)
  nu <- exp(lt)
  l <- cmp_log_lambda(mu, nu)
  log_z <- cmp_log_z(l, nu)
  f <- function(k) exp(k * l - nu * lgamma(k + 1) - log_z)
  top <- if (is.finite(b)) b else a + 2000 + ceiling(50 * mu)
  f_ab <- function(a, b) if (a > b) 0 else sum(f(a:min(b, top)))
  f0 <- f(0)
  zero_kind_log_prob(zero, zeta, a, b, f_ab, f0)
}

test_that("compois terms and their derivatives are the R density's and its differences", {
  skip_if_not_installed("numDeriv")
  # (eta, zeta, log nu, lower, upper): counts, intervals, open tails, strong
  # over- and under-dispersion
  cases <- rbind(
    c(0.3, -0.5, 0.2, 0, 0), c(0.3, -0.5, 0.2, 3, 3), c(1.5, 0.4, -1.5, 7, 7),
    c(-2, 1, 1, 0, 2), c(1, 0.2, 0.5, 2, 6), c(2, -1, -0.7, 4, Inf),
    c(0.5, 0.3, 2.5, 1, 1), c(3, 0, 1.2, 0, 15), c(-0.5, 2, -2.5, 1, Inf))
  expect_law_terms("compois", cases, cmp_log_prob,
                   tolerance = c(value = 1e-11, gradient = 1e-6, hessian = 1e-4))
})

test_that("compois fits agree with glmmTMB's compois", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("AER")
  skip_if_not_installed("pscl")
  data("HousePrices", package = "AER", envir = environment())
  data("bioChemists", package = "pscl", envir = environment())
  # under-dispersed counts (nu = 2) in 12 groups (glmmTMB's compois with a
  # random intercept takes minutes on the Salamanders)
  set.seed(5)
  g <- gl(12, 20)
  x <- rnorm(240)
  draw <- quenfold:::qf_family("compois")$draw
  grouped <- data.frame(y = draw(240, exp(1 + 0.3 * x + rnorm(12, sd = 0.3)[g]), 2), x, g)
  ctl <- glmmTMB::glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4, rel.tol = 1e-12))
  cmp <- glmmTMB::compois()
  # quenfold arguments, glmmTMB arguments, the sign of glmmTMB's zero part:
  # bedrooms are under-dispersed (variance 0.54, mean 2.97), articles
  # over-dispersed
  cases <- list(
    under = list(list(bedrooms ~ log(price) + stories + bathrooms, data = HousePrices),
                 list(bedrooms ~ log(price) + stories + bathrooms, data = HousePrices,
                      family = cmp), 1),
    over = list(list(art ~ fem + mar + kid5 + phd + ment, data = bioChemists),
                list(art ~ fem + mar + kid5 + phd + ment, data = bioChemists, family = cmp), 1),
    inflation = list(list(art ~ fem + kid5 + ment | ment, data = bioChemists,
                          zero = "inflation"),
                     list(art ~ fem + kid5 + ment, ziformula = ~ ment, data = bioChemists,
                          family = cmp), 1),
    mixed = list(list(y ~ x + (1 | g), data = grouped),
                 list(y ~ x + (1 | g), data = grouped, family = cmp), 1))
  for (name in names(cases)) {
    ours <- do.call(quenfold, c(cases[[name]][[1]], dist = "compois"))
    ref <- suppressWarnings(do.call(glmmTMB::glmmTMB, c(cases[[name]][[2]], control = list(ctl))))
    fe <- glmmTMB::fixef(ref)
    se <- sqrt(c(diag(vcov(ref)$cond), if (length(fe$zi)) diag(vcov(ref)$zi)))
    expect_true(ours$converged, info = name)
    expect_equal(ours$loglik, as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1, info = name)
    expect_equal(unname(unlist(ours$coefficients)), unname(c(fe$cond, cases[[name]][[3]] * fe$zi)),
                 tolerance = 1e-4, scale = 1, info = name)
    expect_equal(unname(sqrt(diag(vcov(ours)))), unname(se), tolerance = 0.02, info = name)
    expect_equal(1 / ours$theta, glmmTMB::sigma(ref), tolerance = 1e-4, info = name)
  }
  # a dispersion formula: log(nu) = -log(sigma), so glmmTMB's coefficients
  # are the negatives of ours
  ours <- quenfold(art ~ fem + ment, data = bioChemists, dist = "compois", dispersion = ~ fem)
  ref <- suppressWarnings(glmmTMB::glmmTMB(art ~ fem + ment, dispformula = ~ fem,
                                           data = bioChemists, family = cmp, control = ctl))
  expect_equal(ours$loglik, as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1)
  expect_equal(unname(coef(ours, model = "dispersion")), -unname(glmmTMB::fixef(ref)$disp),
               tolerance = 1e-4, scale = 1)
})

test_that("censored compois: the log-likelihood at the estimates is the R interval likelihood", {
  set.seed(7)
  n <- 300
  x <- rnorm(n)
  fam <- quenfold:::qf_family("compois")
  y <- fam$draw(n, exp(1.2 + 0.4 * x), 2.5)
  # binned into 0-1, 2, 3-4, at least 5
  lower <- c(0, 0, 2, 3, 3, 5)[pmin(y, 5) + 1]
  upper <- c(1, 1, 2, 4, 4, Inf)[pmin(y, 5) + 1]
  d <- data.frame(x, lower, upper)
  for (zero in c("none", "inflation")) {
    form <- if (zero == "none") cbind(lower, upper) ~ x else cbind(lower, upper) ~ x | 1
    fit <- quenfold(form, data = d, dist = "compois")
    loglik <- function(p) {
      eta <- p[1] + p[2] * x
      zeta <- if (zero == "none") 0 else p[3]
      sum(vapply(seq_len(n), function(i)
        cmp_log_prob(zero, eta[i], zeta, p[length(p)], lower[i], upper[i]), 0))
    }
    est <- c(unlist(fit$coefficients), log(fit$theta))
    expect_equal(fit$loglik, loglik(est), tolerance = 1e-9, scale = 1, info = zero)
    score <- vapply(seq_along(est), function(j) {
      h <- 1e-5 * c(j == seq_along(est))
      (loglik(est + h) - loglik(est - h)) / 2e-5
    }, 0)
    expect_lt(max(abs(score)), 1e-3)
  }
})

test_that("compois at nu = 1 is the Poisson law, and a fit is never below the Poisson fit", {
  set.seed(3)
  n <- 300
  x <- runif(n)
  d <- data.frame(x, y = rpois(n, exp(0.5 + x)))
  pois <- quenfold(y ~ x, data = d)
  one <- quenfold(y ~ x, data = d, dist = "compois", theta = 1)
  expect_equal(one$loglik, pois$loglik, tolerance = 1e-10)
  expect_equal(coef(one), coef(pois), tolerance = 1e-7)
  fit <- quenfold(y ~ x, data = d, dist = "compois")
  expect_gte(fit$loglik, pois$loglik - 1e-9)
  # the Poisson model is nested in it at an interior point: a chi-squared
  # test of one degree of freedom, with no boundary
  lr <- anova(pois, fit)
  expect_equal(lr[2, "Chisq"], 2 * (fit$loglik - pois$loglik), tolerance = 1e-8)
  expect_equal(lr[2, "Pr(>Chisq)"], pchisq(2 * (fit$loglik - pois$loglik), 1, lower.tail = FALSE),
               tolerance = 1e-8)
  # the deviance is glm's, and at another nu twice the distance from the
  # law of mean y (where an exponential family in log(lambda) is largest)
  expect_equal(deviance(one), deviance(glm(y ~ x, family = poisson, data = d)),
               tolerance = 1e-9)
  mu <- unname(fitted(fit))
  sat <- ifelse(d$y == 0, 0, vapply(d$y, function(k)
    if (k == 0) 0 else cmp_log_prob("none", log(k), 0, log(fit$theta), k, k), 0))
  own <- vapply(seq_len(n), function(i)
    cmp_log_prob("none", log(mu[i]), 0, log(fit$theta), d$y[i], d$y[i]), 0)
  expect_equal(deviance(fit), sum(2 * (sat - own)), tolerance = 1e-9)
  expect_equal(stats::sigma(fit), 1 / fit$theta)
  # the count probabilities are dpois's
  probs <- predict(one, type = "prob", at = 0:5)
  mu <- predict(one, type = "response")
  expect_equal(unname(probs), outer(unname(mu), 0:5, function(m, k) dpois(k, m)),
               tolerance = 1e-12)
  # Nagelkerke's R2 from the deviance of the intercept-only model at the
  # fitted nu, which is the deviance of that fit
  skip_if_not_installed("performance")
  null <- quenfold(y ~ 1, data = d, dist = "compois", theta = fit$theta)
  r2 <- performance::r2(fit)[[1]]
  null_dev <- deviance(null)
  expect_equal(unname(r2), (1 - exp((deviance(fit) - null_dev) / n)) / (1 - exp(-null_dev / n)),
               tolerance = 1e-6)
})

test_that("compois methods read the law of mean mu and shape nu", {
  set.seed(11)
  n <- 300
  x <- rnorm(n)
  z <- rnorm(n)
  fam <- quenfold:::qf_family("compois")
  y <- fam$draw(n, exp(0.8 + 0.3 * x), 3)
  y[runif(n) < 0.15] <- 0
  d <- data.frame(x, z, y)
  fit <- quenfold(y ~ x | z, data = d, dist = "compois")
  mu <- unname(predict(fit, type = "count"))
  pi0 <- unname(predict(fit, type = "zero"))
  nu <- fit$theta
  dens <- vapply(seq_len(n), function(i) exp(cmp_log_prob("none", log(mu[i]), 0, log(nu), 0, 0)), 0)
  # probabilities of the mixture against the R density at a few counts
  rows <- c(1, 50, 200)
  probs <- predict(fit, type = "prob", at = 0:4)[rows, ]
  ref <- t(vapply(rows, function(i) vapply(0:4, function(k)
    exp(cmp_log_prob("inflation", log(mu[i]), qlogis(pi0[i]), log(nu), k, k)), 0), numeric(5)))
  expect_equal(unname(probs), ref, tolerance = 1e-10)
  expect_equal(unname(predict(fit, type = "response")), (1 - pi0) * mu, tolerance = 1e-12)
  # the variance of the mixture (1 - pi0) (V + pi0 mu^2), V from the R series
  i <- rows[1]
  l <- cmp_log_lambda(mu[i], nu)
  t <- cmp_terms(l, nu)
  w <- exp(t$lt - t$top)
  V <- sum(w * (t$j - mu[i])^2) / sum(w)
  law <- quenfold:::law_variance(fit$family, log(mu[i]), qlogis(pi0[i]), log(nu))
  expect_equal(unname(law), (1 - pi0[i]) * (V + pi0[i] * mu[i]^2), tolerance = 1e-10)
  # quantile residuals lie between the law's distribution function at y - 1 and y
  cdf <- function(k) vapply(seq_len(n), function(i)
    if (k[i] < 0) 0 else exp(quenfold:::law_log_cdf(fit$family, log(mu[i]), qlogis(pi0[i]),
                                                     log(nu), k[i])), 0)
  set.seed(1)
  u <- pnorm(residuals(fit, type = "quantile"))
  expect_true(all(u >= cdf(y - 1) - 1e-12 & u <= cdf(y) + 1e-12))
  # simulated draws have the law's mean and variance
  one <- data.frame(x = 0.5, z = 0)
  m <- unname(predict(fit, newdata = one, type = "count"))
  p <- unname(predict(fit, newdata = one, type = "zero"))
  v <- quenfold:::law_variance(fit$family, log(m), qlogis(p), log(nu))
  draws <- unlist(simulate(fit, nsim = 1, seed = 2, newdata = one[rep(1, 2e4), ]))
  expect_equal(mean(draws), (1 - p) * m, tolerance = 0.03)
  expect_equal(var(draws), unname(v), tolerance = 0.06)
  # the rootogram's expected frequencies are the predicted probabilities summed
  r <- quenfold:::rootogram_table(fit)
  expect_equal(r$expected[1:3], unname(colSums(predict(fit, type = "prob", at = 0:2))),
               tolerance = 1e-10)
  # the hurdle's and the truncated law's means and the draws of the truncated law
  hurdle <- quenfold(y ~ x | z, data = d, dist = "compois", zero = "hurdle")
  mu_h <- unname(predict(hurdle, type = "count"))
  f0 <- vapply(mu_h, function(m) exp(cmp_log_prob("none", log(m), 0, log(hurdle$theta), 0, 0)), 0)
  expect_equal(unname(predict(hurdle, type = "response")),
               (1 - unname(predict(hurdle, type = "zero"))) * mu_h / (1 - f0), tolerance = 1e-10)
  expect_true(all(unlist(simulate(hurdle, nsim = 1, seed = 3))[d$y > 0] >= 0))
})

test_that("compois with a fixed nu, the profile of log(nu), and bad input", {
  skip_if_not_installed("AER")
  data("HousePrices", package = "AER", envir = environment())
  form <- bedrooms ~ log(price) + stories
  fit <- quenfold(form, data = HousePrices, dist = "compois")
  held <- quenfold(form, data = HousePrices, dist = "compois", theta = fit$theta)
  expect_equal(held$loglik, fit$loglik, tolerance = 1e-10)
  expect_equal(coef(held), coef(fit), tolerance = 1e-6)
  ci <- confint(fit, parm = "log(theta)", method = "profile")
  ends <- vapply(exp(ci), function(nu)
    quenfold(form, data = HousePrices, dist = "compois", theta = nu)$loglik, 0)
  expect_equal(2 * (fit$loglik - ends), rep(qchisq(0.95, 1), 2), tolerance = 1e-3)
  # nu must be finite and positive
  for (nu in list(0, -1, Inf, NA_real_))
    expect_error(quenfold(form, data = HousePrices, dist = "compois", theta = nu), "theta")
  expect_error(quenfold(bedrooms ~ stories, data = HousePrices, dispersion = ~ stories),
               "dispersion formula needs a law with an estimated dispersion")
})
