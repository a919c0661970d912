# The laws of the observations as the engine gives them to R's methods
# (law.R over src/law.cpp).  Oracles: R's dpois, dnbinom, ppois and pnbinom
# with log = TRUE / log.p = TRUE and both tails; pnorm, plogis and pcauchy
# with log.p and lower.tail for the zero links; sums over the counts in
# logs for interval means and moments.

family <- quenfold:::qf_family
law_values <- quenfold:::law_values

test_that("count-law probabilities and both tails are R's own, in logs far into the tails", {
  # dist, theta (Inf: Poisson), mu, k: the reference is R's nmath in logs
  cases <- list(
    list("poisson", Inf, 3.5, 0), list("poisson", Inf, 3.5, 7),
    list("poisson", Inf, 1000, 10),       # lower tail near exp(-900)
    list("poisson", Inf, 1, 60),          # upper tail near exp(-190)
    list("poisson", Inf, 1e-8, 3), list("poisson", Inf, 2e6, 2e6 + 5000),
    list("negbin", 2.5, 0.01, 4), list("negbin", 2.5, 7, 30),
    list("negbin", 0.5, 20, 2000),        # the slow tail of a small theta
    list("negbin", 40, 300, 5),
    list("negbin", 1, 4, 0), list("negbin", 1, 4, 25))   # geometric
  for (case in cases) {
    dist <- case[[1]]; theta <- case[[2]]; mu <- case[[3]]; k <- case[[4]]
    fam <- if (dist == "poisson") family("poisson") else family("negbin", theta = theta)
    r <- law_values(fam, log(mu), NULL, NULL, k, k, c("log_prob", "log_below", "log_above"))
    d <- if (dist == "poisson") dpois(k, mu, log = TRUE)
         else dnbinom(k, size = theta, mu = mu, log = TRUE)
    below <- if (dist == "poisson") ppois(k, mu, log.p = TRUE)
             else pnbinom(k, size = theta, mu = mu, log.p = TRUE)
    above <- if (dist == "poisson") ppois(k - 1, mu, lower.tail = FALSE, log.p = TRUE)
             else pnbinom(k - 1, size = theta, mu = mu, lower.tail = FALSE, log.p = TRUE)
    info <- paste(dist, theta, mu, k)
    expect_equal(r$log_prob, d, tolerance = 1e-12, info = info)
    expect_equal(r$log_below, below, tolerance = 1e-11, info = info)
    expect_equal(r$log_above, above, tolerance = 1e-11, info = info)
  }
  # Near the Poisson limit dnbinom loses 1.6e-11 at theta = 1e7; the
  # reference is the product form sum_j log1p((j - mu) / (theta + mu)) + k log mu
  # - lgamma(k + 1) - theta log1p(mu / theta), which cancels nothing.
  j <- 0:11
  expect_equal(quenfold:::law_log_prob(family("negbin", theta = 1e7), log(5), NULL, NULL, 12),
               sum(log1p((j - 5) / (1e7 + 5))) + 12 * log(5) - lgamma(13) - 1e7 * log1p(5e-7),
               tolerance = 1e-14)
  # an estimated theta is read from log(theta); lt = Inf is the Poisson limit
  nb <- family("negbin")
  expect_equal(quenfold:::law_log_prob(nb, log(6), NULL, log(3), 2), dnbinom(2, 3, mu = 6, log = TRUE))
  expect_equal(quenfold:::law_log_prob(nb, log(6), NULL, Inf, 2), dpois(2, 6, log = TRUE))
  # empty and whole ranges
  r <- law_values(family("poisson"), log(c(2, 2)), NULL, NULL, c(0, 3), c(Inf, 2), "log_prob")
  expect_identical(r$log_prob, c(0, -Inf))
  expect_identical(quenfold:::law_log_cdf(family("poisson"), log(2), NULL, NULL, -1), -Inf)
})

test_that("models with a zero part: each probability is the law written out from dpois/dnbinom", {
  mu <- c(0.3, 4, 12)
  zeta <- c(-2, 0.5, 3)
  theta <- 1.7
  k <- c(0, 2, 9)
  for (zero in c("none", "inflation", "hurdle", "truncated")) for (dist in c("poisson", "negbin")) {
    fam <- family(dist, zero, "probit")
    f <- function(j) if (dist == "poisson") dpois(j, mu) else dnbinom(j, size = theta, mu = mu)
    F <- function(j) if (dist == "poisson") ppois(j, mu) else pnbinom(j, size = theta, mu = mu)
    pi <- pnorm(zeta)
    f0 <- f(0)
    P <- switch(zero, none = f(k), inflation = pi * (k == 0) + (1 - pi) * f(k),
                hurdle = ifelse(k == 0, 1 - pi, pi * f(k) / (1 - f0)),
                truncated = ifelse(k == 0, 0, f(k) / (1 - f0)))
    # P(Y <= k)
    C <- switch(zero, none = F(k), inflation = pi + (1 - pi) * F(k),
                hurdle = (1 - pi) + pi * (F(k) - f0) / (1 - f0),
                truncated = (F(k) - f0) / (1 - f0))
    r <- law_values(fam, log(mu), zeta, log(theta), k, k,
                    c("log_prob", "log_below", "log_above", "mean"))
    info <- paste(dist, zero)
    expect_equal(exp(r$log_prob), P, tolerance = 1e-13, info = info)
    expect_equal(exp(r$log_below), C, tolerance = 1e-13, info = info)
    expect_equal(exp(r$log_above), 1 - C + P, tolerance = 1e-13, info = info)
    mean <- mu * switch(zero, none = 1, inflation = 1 - pi, hurdle = pi / (1 - f0),
                        truncated = 1 / (1 - f0))
    expect_equal(r$mean, mean, tolerance = 1e-13, info = info)
  }
})

test_that("zero probabilities are the links' distribution functions in both tails, unclamped", {
  zeta <- c(-40, -30, -8, -1, 0, 2, 8, 30, 40)
  # log F(zeta) and log(1 - F(zeta)) from R's own distribution functions
  ref <- list(
    logit = function(z, lower) plogis(z, lower.tail = lower, log.p = TRUE),
    probit = function(z, lower) pnorm(z, lower.tail = lower, log.p = TRUE),
    cauchit = function(z, lower) pcauchy(z, lower.tail = lower, log.p = TRUE),
    cloglog = function(z, lower) if (lower) log(-expm1(-exp(z))) else -exp(z))
  for (link in names(ref)) {
    F <- ref[[link]]
    for (zero in c("inflation", "hurdle")) {
      fam <- family("poisson", zero, link)
      # pi0 is F(zeta) for inflation and 1 - F(zeta) for the hurdle
      lower <- zero == "inflation"
      info <- paste(link, zero)
      expect_equal(quenfold:::law_zero(fam, zeta, log = TRUE), F(zeta, lower), tolerance = 1e-13,
                   info = info)
      expect_equal(quenfold:::law_zero(fam, zeta, complement = TRUE, log = TRUE), F(zeta, !lower),
                   tolerance = 1e-13, info = info)
      expect_equal(fam$zero_prob(zeta), exp(F(zeta, lower)), tolerance = 1e-13, info = info)
    }
    expect_equal(family("poisson", "hurdle", link)$linkinv(zeta), exp(F(zeta, TRUE)),
                 tolerance = 1e-13, info = link)
  }
  expect_error(family("poisson", "hurdle", "probit")$linkinv("1"), "must be numeric")
  # the log link: pi = exp(zeta), zeta <= 0
  fam <- family("poisson", "inflation", "log")
  expect_equal(quenfold:::law_zero(fam, c(-800, -1e-10), complement = TRUE, log = TRUE),
               log(-expm1(c(-800, -1e-10))))
  expect_equal(quenfold:::law_zero(fam, -800, log = TRUE), -800)
})

test_that("the laws do not depend on the number of threads, and missing predictors give NA", {
  set.seed(2)
  n <- 3e4   # several of the engine's blocks of rows
  eta <- rnorm(n, 1)
  zeta <- rnorm(n)
  lower <- rpois(n, 2)
  upper <- ifelse(runif(n) < 0.2, Inf, lower + rpois(n, 1))
  eta[7] <- NA
  fam <- family("negbin", "hurdle", "cauchit")
  what <- c("log_prob", "log_below", "log_above", "mean", "variance", "interval_mean")
  one <- law_values(fam, eta, zeta, log(1.3), lower, upper, what, threads = 1L)
  expect_identical(law_values(fam, eta, zeta, log(1.3), lower, upper, what, threads = 3L), one)
  expect_true(all(vapply(one, function(v) is.na(v[7]) && !is.nan(v[7]), NA)))
  expect_false(anyNA(vapply(one, function(v) v[-7], numeric(n - 1))))
})

# A probit ZIP and a logit ZINB of bioChemists, predicted at new rows far
# into the zero part's tails.
skip_if_not_installed("pscl")
bio <- binned_biochemists()

test_that("predictions in the zero part's tails: type = \"zero\", its intervals and the means", {
  zip <- quenfold(art ~ fem + ment | ment, data = bio, link = "probit")
  zinb <- quenfold(art ~ fem + ment | ment, data = bio, dist = "negbin")
  for (fit in list(zip, zinb)) {
    g <- fit$coefficients$zero
    # ment such that zeta = -30, -5, 5, 30 and 40
    target <- c(-30, -5, 5, 30, 40)
    nd <- data.frame(fem = "Men", ment = (target - g[1]) / g[2])
    zeta <- unname(drop(cbind(1, nd$ment) %*% g))
    F <- if (fit$link == "probit") pnorm else plogis
    p <- predict(fit, nd, type = "zero", interval = "confidence", level = 0.9)
    expect_equal(unname(p[, "fit"]), F(zeta), tolerance = 1e-13, info = fit$link)
    se <- unname(predict(fit, nd, type = "zero.link", se.fit = TRUE)$se.fit)
    z <- qnorm(0.95)
    expect_equal(unname(p[, "lwr"]), F(zeta - z * se), tolerance = 1e-12, info = fit$link)
    expect_equal(unname(p[, "upr"]), F(zeta + z * se), tolerance = 1e-12, info = fit$link)
    # the mean is (1 - pi) mu to the last digits also where pi is within
    # 1e-17 of 1 (pi rounds to 1 in doubles: 1 - pi would be 0)
    mu <- predict(fit, nd, type = "count")
    expect_equal(unname(predict(fit, nd, type = "response")),
                 unname(F(zeta, lower.tail = FALSE) * mu), tolerance = 1e-13, info = fit$link)
  }
})

test_that("interval means are brute-force sums over the counts, also where P underflows", {
  # log sum k P(k) - log sum P(k) over [a, b], from the log-probabilities
  brute <- function(log_p, a, b) {
    k <- a:b
    l <- log_p(k)
    top <- max(l)
    sum(k * exp(l - top)) / sum(exp(l - top))
  }
  log_sum <- function(x, y) max(x, y) + log1p(exp(-abs(x - y)))
  cases <- list(
    # dist, zero, theta, mu, zeta (the zero part's logit), a, b
    list("poisson", "none", Inf, 3, NA, 1, 6),
    list("poisson", "none", Inf, 1, NA, 200, 205),      # P near exp(-860)
    list("poisson", "none", Inf, 1, NA, 200, 400),
    list("poisson", "none", Inf, 1.6, NA, 5000, 5200),  # log P(5000) itself is off by 1e-9
    list("poisson", "none", Inf, 1e-3, NA, 1, 4),
    list("negbin", "none", 2, 5, NA, 0, 2000),
    list("negbin", "none", 0.3, 40, NA, 100, 150),
    list("negbin", "inflation", 1.5, 4, 0.4, 0, 3),
    list("poisson", "inflation", Inf, 3, 46, 1, 4),      # 1 - pi = 1e-20: the zero part cancels
    list("poisson", "inflation", Inf, 3, 46, 0, 4),
    list("negbin", "hurdle", 1.5, 4, -0.8, 0, 5),
    list("poisson", "hurdle", Inf, 0.01, 7, 0, 3),
    list("poisson", "truncated", Inf, 0.5, NA, 0, 3))
  for (case in cases) {
    names(case) <- c("dist", "zero", "theta", "mu", "zeta", "a", "b")
    fam <- if (case$dist == "poisson") family("poisson", case$zero)
           else family("negbin", case$zero, theta = case$theta)
    lf <- function(k) if (case$dist == "poisson") dpois(k, case$mu, log = TRUE)
                      else dnbinom(k, size = case$theta, mu = case$mu, log = TRUE)
    lpi <- plogis(case$zeta, log.p = TRUE)
    lq <- plogis(case$zeta, lower.tail = FALSE, log.p = TRUE)
    l1m <- log(-expm1(lf(0)))
    log_p <- switch(case$zero, none = lf,
      inflation = function(k) ifelse(k == 0, log_sum(lpi, lq + lf(0)), lq + lf(k)),
      hurdle = function(k) ifelse(k == 0, lq, lpi + lf(k) - l1m),
      truncated = function(k) ifelse(k == 0, -Inf, lf(k) - l1m))
    zeta <- if (!is.na(case$zeta)) case$zeta
    m <- quenfold:::law_interval_mean(fam, log(case$mu), zeta, NULL, case$a, case$b)
    expect_equal(m, brute(log_p, case$a, case$b), tolerance = 1e-12,
                 info = paste(case[1:2], case$a, case$b))
  }
})

test_that("the variance of truncated and hurdle laws keeps its digits for small means", {
  # Var = E[Y^2] - E^2 cancels there; the reference sums the centred squares
  for (theta in c(Inf, 0.7)) for (mu in c(1e-6, 0.05, 3)) {
    fam <- if (is.finite(theta)) family("negbin", "hurdle", "cloglog", theta = theta)
           else family("poisson", "hurdle", "cloglog")
    zeta <- -0.4
    pi <- -expm1(-exp(zeta))
    k <- 1:400
    f <- if (is.finite(theta)) dnbinom(k, size = theta, mu = mu) else dpois(k, mu)
    positive <- if (is.finite(theta)) -expm1(-theta * log1p(mu / theta)) else -expm1(-mu)
    P <- c(1 - pi, pi * f / positive)
    kk <- c(0, k)
    m <- sum(kk * P)
    r <- law_values(fam, log(mu), zeta, NULL, what = c("mean", "variance"))
    expect_equal(r$mean, m, tolerance = 1e-13, info = paste(theta, mu))
    expect_equal(r$variance, sum((kk - m)^2 * P), tolerance = 1e-12, info = paste(theta, mu))
    trunc <- if (is.finite(theta)) family("negbin", "truncated", theta = theta)
             else family("poisson", "truncated")
    Pt <- f / positive
    mt <- sum(k * Pt)
    expect_equal(law_values(trunc, log(mu), NULL, NULL, what = "variance")$variance,
                 sum((k - mt)^2 * Pt), tolerance = 1e-12, info = paste(theta, mu))
  }
})

test_that("the rootogram of exact counts mixed with intervals partitions the counts", {
  # Half the articles recorded exactly, half in the survey's classes (with
  # an open top class): the class "1-2" holds the exact 1s and 2s as well
  # as the intervals [1, 2], so that no count is in two classes.
  d <- bio
  exact <- seq_len(nrow(d)) %% 2 == 0
  d$lower[exact] <- d$upper[exact] <- d$art[exact]
  d$upper[d$lower >= 6 & !exact] <- Inf
  fit <- quenfold(cbind(lower, upper) ~ fem + ment, data = d, dist = "negbin")
  grDevices::pdf(NULL)
  r <- plot(fit)
  grDevices::dev.off()
  # contiguous classes from 0 to Inf, each observation in one of them
  expect_identical(r$lower[1], 0)
  expect_identical(r$lower[-1], r$upper[-nrow(r)] + 1)
  expect_identical(r$upper[nrow(r)], Inf)
  expect_identical(rownames(r)[1:4], c("0", "1-2", "3-5", "6+"))
  cls <- findInterval(d$lower, r$lower)
  expect_true(all(d$upper <= r$upper[cls]))
  expect_equal(r$observed, tabulate(cls, nrow(r)))
  expect_equal(sum(r$expected), nrow(d), tolerance = 1e-12)
  mu <- predict(fit, type = "count")
  expect_equal(r$expected[2], sum(pnbinom(2, fit$theta, mu = mu) - dnbinom(0, fit$theta, mu = mu)),
               tolerance = 1e-12)
  # counts that no interval covers are classes of their own, never observed
  gap <- d[d$lower != 1 & d$lower != 2, ]
  fit <- quenfold(cbind(lower, upper) ~ fem + ment, data = gap, dist = "negbin")
  grDevices::pdf(NULL)
  r <- plot(fit)
  grDevices::dev.off()
  expect_identical(rownames(r)[1:3], c("0", "1-2", "3-5"))
  expect_identical(r$observed[2], 0)
  expect_equal(sum(r$expected), nrow(gap), tolerance = 1e-12)
})

test_that("plain and mixed fits draw from one simulator, with simulate.lm's seed attribute", {
  set.seed(4)
  d <- data.frame(x = rnorm(300), g = factor(rep(1:15, each = 20)))
  d$y <- rpois(300, exp(-1 + 0.5 * d$x + rnorm(15, sd = 0.4)[d$g]))
  d$y[d$y == 0 & runif(300) < 0.3] <- 0
  mixed <- quenfold(y ~ x + (1 | g) | 1, data = d, zero = "hurdle")
  # each fit's law at its predictors (the mixed one's given the modes),
  # drawn by the shared simulator
  drawn <- function(fit) {
    law <- quenfold:::law_at(fit$family, unname(predict(fit, type = "link")),
                             unname(predict(fit, type = "zero.link")), NULL)
    quenfold:::with_seed(7, quenfold:::draw_counts(fit$family, law))$value
  }
  expect_identical(unname(simulate(mixed, 1, seed = 7, re.form = NULL)$sim_1), drawn(mixed))
  plain <- quenfold(y ~ x | 1, data = d, zero = "hurdle")
  s <- simulate(plain, 2, seed = 7)
  expect_identical(unname(s$sim_1), drawn(plain))
  expect_identical(attr(s, "seed"), structure(7, kind = as.list(RNGkind())))
  # Means far below eps: the positive counts are drawn from the upper tail,
  # all 1 (an inversion of the lower tail at f0 = 1 gives Inf).
  mixed$coefficients$count[] <- c(-45, 0)
  mixed$modes[] <- 0
  y <- simulate(mixed, 1, seed = 2, re.form = NULL)$sim_1
  expect_true(all(y %in% c(0, 1)))
  expect_true(any(y == 1))
})

test_that("a Poisson mixed fit to intervals has interval means of its own predictors", {
  set.seed(1)
  d <- data.frame(x = rnorm(200), g = factor(rep(1:20, each = 10)))
  d$y <- rpois(200, exp(0.5 + 0.3 * d$x + rnorm(20, sd = 0.5)[d$g]))
  d$lo <- pmax(d$y - 1, 0)
  d$hi <- d$y + 1
  fit <- quenfold(cbind(lo, hi) ~ x + (1 | g), data = d)
  mu <- unname(fitted(fit))   # the Poisson mean given the modes
  by_sum <- vapply(seq_len(nrow(d)), function(i) {
    k <- d$lo[i]:d$hi[i]
    sum(k * dpois(k, mu[i])) / sum(dpois(k, mu[i]))
  }, 0)
  expect_equal(unname(residuals(fit, type = "response")) + mu, by_sum, tolerance = 1e-12)
})
