# Simulated responses and randomized quantile residuals.  Oracles: the
# laws written out from R's dpois/dnbinom for the frequencies of the draws,
# ppois/pnbinom for the brackets F(a - 1) <= pnorm(r) <= F(b) of each
# residual, and the Kolmogorov-Smirnov test for their normality under a
# correct model.

skip_if_not_installed("pscl")
bio <- binned_biochemists()

test_that("simulate has simulate.lm's form and is reproducible under a seed", {
  fit <- quenfold(art ~ fem + kid5 | kid5, data = bio, dist = "negbin")
  set.seed(3)
  before <- .Random.seed
  a <- simulate(fit, nsim = 3, seed = 42)
  expect_identical(.Random.seed, before)           # the global stream is left alone
  expect_identical(simulate(fit, nsim = 3, seed = 42), a)
  expect_s3_class(a, "data.frame")
  expect_named(a, c("sim_1", "sim_2", "sim_3"))
  expect_identical(rownames(a), rownames(bio))
  expect_identical(as.vector(attr(a, "seed")), 42)
  b <- simulate(fit, 1)
  expect_identical(attr(b, "seed"), before)        # the state the draws started from
  expect_false(identical(.Random.seed, before))
  nd <- bio[1:4, c("fem", "kid5")]
  expect_identical(dim(simulate(fit, 2, seed = 1, newdata = nd)), c(4L, 2L))
  expect_error(simulate(fit, 0), "nsim must be")
  expect_error(simulate(fit, 1, seed = "a"), "seed must be")
})

test_that("draws follow the fitted laws, written out from dpois and dnbinom", {
  # One observation's law, 20000 draws: each frequency of 0 to 6 within five
  # binomial standard errors of its probability.
  nd <- data.frame(fem = rep("Women", 20000), ment = 8)
  fits <- list(
    zinb = quenfold(art ~ fem + ment | ment, data = bio, dist = "negbin"),
    hurdle_nb = quenfold(art ~ fem + ment | ment, data = bio, dist = "negbin", zero = "hurdle"),
    truncated = quenfold(art ~ fem + ment, data = bio[bio$art > 0, ], zero = "truncated"),
    geometric = quenfold(art ~ fem + ment, data = bio, dist = "geometric"))
  law <- function(fit, k) {
    mu <- predict(fit, nd[1, ], type = "count")
    f <- if (is.null(fit$theta)) dpois(k, mu) else dnbinom(k, size = fit$theta, mu = mu)
    f0 <- if (is.null(fit$theta)) dpois(0, mu) else dnbinom(0, size = fit$theta, mu = mu)
    zeta <- if (fit$family$zero_part) sum(c(1, 8) * fit$coefficients$zero)
    switch(fit$family$zero, none = f,
           inflation = plogis(zeta) * (k == 0) + (1 - plogis(zeta)) * f,
           hurdle = ifelse(k == 0, 1 - plogis(zeta), plogis(zeta) * f / (1 - f0)),
           truncated = ifelse(k == 0, 0, f / (1 - f0)))
  }
  for (name in names(fits)) {
    y <- simulate(fits[[name]], 1, seed = 5, newdata = nd)$sim_1
    k <- 0:6
    P <- law(fits[[name]], k)
    freq <- vapply(k, function(j) mean(y == j), 0)
    expect_true(all(abs(freq - P) <= 5 * sqrt(P * (1 - P) / length(y)) + 1e-12), info = name)
  }
  # A truncated law with a mean of 1e-4 puts nearly all its mass on 1 (and
  # 5e-5 on 2): the draws never give 0, nor lose 1 - f0 to rounding.
  tiny <- fits$truncated
  tiny$coefficients$count[] <- c(log(1e-4), 0, 0)
  y <- simulate(tiny, 1, seed = 1, newdata = nd)$sim_1
  expect_true(all(y >= 1 & y <= 3))
})

test_that("interval fits simulate latent counts, and on request the intervals they fall in", {
  fit <- quenfold(cbind(lower, upper) ~ fem + ment, data = bio, dist = "negbin")
  latent <- simulate(fit, 2, seed = 9)
  binned <- simulate(fit, 2, seed = 9, intervals = TRUE)
  classes <- unique(cbind(bio$lower, bio$upper))
  for (j in 1:2) {
    y <- latent[[j]]
    m <- binned[[j]]
    expect_identical(colnames(m), c("lower", "upper"))
    expect_true(all(m[, "lower"] <= y & y <= m[, "upper"]))
    inside <- y <= 20
    expect_true(all(paste(m[inside, 1], m[inside, 2]) %in% paste(classes[, 1], classes[, 2])))
    expect_identical(unname(m[!inside, "lower"]), unname(y[!inside]))   # beyond: [y, y]
  }
  # Classes given by hand; overlapping ones cannot bin a count.
  top <- cbind(lower = c(0, 5), upper = c(4, Inf))
  m <- simulate(fit, 1, seed = 9, intervals = top)$sim_1
  expect_identical(unname(m[, "upper"]), unname(ifelse(latent$sim_1 >= 5, Inf, 4)))
  expect_error(simulate(fit, 1, intervals = cbind(c(0, 2), c(3, 5))), "overlap")
  expect_error(simulate(quenfold(art ~ fem, data = bio), 1, intervals = TRUE),
               "fit is to exact counts")
})

test_that("each quantile residual lies between F(a - 1) and F(b) of its law", {
  nb <- quenfold(art ~ fem + ment, data = bio, dist = "negbin")
  zip <- quenfold(cbind(lower, upper) ~ fem + ment | ment, data = bio)
  F <- list(
    function(k, i) pnbinom(k, size = nb$theta, mu = predict(nb, type = "count")[i]),
    function(k, i) {
      pi0 <- predict(zip, type = "zero")[i]
      ifelse(k < 0, 0, pi0 + (1 - pi0) * ppois(k, predict(zip, type = "count")[i]))
    })
  ends <- list(cbind(bio$art, bio$art), cbind(bio$lower, bio$upper))
  for (m in 1:2) {
    fit <- list(nb, zip)[[m]]
    r <- residuals(fit, type = "quantile", seed = 1)
    expect_identical(residuals(fit, type = "quantile", seed = 1), r)
    i <- seq_along(r)
    lo <- F[[m]](ends[[m]][, 1] - 1, i)
    hi <- F[[m]](ends[[m]][, 2], i)
    u <- pnorm(r)
    expect_true(all(u >= lo * (1 - 1e-12) & u <= hi * (1 + 1e-12)), info = m)
  }
  # Far in the tails, where F rounds to 0 or 1: the residual stays finite
  # and in its bracket on the log scale.
  far <- quenfold(art ~ fem + ment, data = bio)
  far$coefficients$count[] <- c(log(1000), 0, 0)
  r <- residuals(far, type = "quantile", seed = 2)
  expect_true(all(is.finite(r)))
  y <- bio$art
  expect_identical(ppois(max(y), 1000), 0)
  logF <- function(k) ppois(k, 1000, log.p = TRUE)
  lr <- pnorm(r, log.p = TRUE)
  expect_true(all(lr <= logF(y) * (1 - 1e-12) & (y == 0 | lr >= logF(y - 1) * (1 + 1e-12))))
})

test_that("quantile residuals of a correct model pass a KS test in 95 of 100 data sets", {
  # Poisson data of 100 observations, fitted as counts and binned into the
  # intervals 0, 1-2, 3-5, 6 and more; the level of the test is 1 %.
  set.seed(2024)
  passed <- c(complete = 0, interval = 0)
  for (s in 1:100) {
    d <- data.frame(x = runif(100))
    d$y <- rpois(100, exp(0.3 + 1.2 * d$x))
    bins <- findInterval(d$y, c(0, 1, 3, 6))
    d$lower <- c(0, 1, 3, 6)[bins]
    d$upper <- c(0, 2, 5, Inf)[bins]
    exact <- quenfold(y ~ x, data = d, control = quenfold.control(threads = 1))
    binned <- quenfold(cbind(lower, upper) ~ x, data = d, control = quenfold.control(threads = 1))
    p <- c(ks.test(residuals(exact, "quantile", seed = s), "pnorm")$p.value,
           ks.test(residuals(binned, "quantile", seed = s), "pnorm")$p.value)
    passed <- passed + (p > 0.01)
  }
  expect_true(all(passed >= 95), info = paste(passed, collapse = ", "))
})
