# Negative binomial intervals whose walk over the counts would be long (a law
# spread over 10^5 counts and more): the engine forms them in closed form.
# Their terms against R's pnbinom and their gradients against numDeriv of
# it; fits with such observations against R's own likelihood at the
# estimates and against a general-purpose optimiser of it.

nb_family <- function() quenfold:::qf_family("negbin", "none", "logit", NULL)

# log P(a <= Y <= b) from pnbinom, differenced on the side of the median
# where the interval lies so that the reference does not cancel.
nb_interval_ref <- function(a, b, mu, theta) {
  up <- function(k) pnbinom(k, size = theta, mu = mu, lower.tail = FALSE, log.p = TRUE)
  lo <- function(k) pnbinom(k, size = theta, mu = mu, log.p = TRUE)
  if (b == Inf) return(up(a - 1))
  if (a <= 0) return(lo(b))
  if (up(a - 1) < log(0.5)) up(a - 1) + log(-expm1(up(b) - up(a - 1)))
  else lo(b) + log(-expm1(lo(a - 1) - lo(b)))
}

# R's log-likelihood of a negative binomial fit to intervals [lo, hi].
nb_loglik_ref <- function(lo, hi, mu, theta)
  sum(mapply(nb_interval_ref, lo, hi, mu, MoreArgs = list(theta = theta)))

test_that("long negative binomial intervals are R's tails, with derivatives of them", {
  cases <- data.frame(
    a = c(2e5, 1e6, 3e5, 1e9, 1e5, 1, 0, 3e4),
    b = c(Inf, Inf, Inf, Inf, 2e5, 5e4, 5e4, 3e5),
    mu = c(1e5, 1e6, 1e5, 1e8, 1e5, 1e5, 1e5, 1e5),
    theta = c(2, 2, 2, 0.3, 2, 2, 2, 2))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    label <- sprintf("[%g, %g] at mu %g, theta %g", cs$a, cs$b, cs$mu, cs$theta)
    o <- quenfold:::obs_derivs(nb_family(), log(cs$mu), NULL, log(cs$theta), cs$a, cs$b)
    expect_null(attr(o, "capped"), label = label)
    expect_equal(o[1], nb_interval_ref(cs$a, cs$b, cs$mu, cs$theta), tolerance = 1e-13,
                 label = label)
    # (at 1e9 counts of theta 0.3 the count law's own d/dlog(theta) keeps
    # only some 8 digits: k / theta = 3e9 cancels among its terms)
    if (cs$a > 1e7) next
    f <- function(p) nb_interval_ref(cs$a, cs$b, exp(p[1]), exp(p[2]))
    p0 <- log(c(cs$mu, cs$theta))
    expect_equal(o[c(2, 4)], numDeriv::grad(f, p0), tolerance = 1e-7, label = label)
    # the Hessian as the derivative of the engine's gradient, which is R's
    # (numDeriv's mixed partials of pnbinom itself lose more than this); the
    # tolerance is the rounding of d/dlog(theta), some 1e-10, over numDeriv's step
    gradient <- function(p)
      quenfold:::obs_derivs(nb_family(), p[1], NULL, p[2], cs$a, cs$b)[c(2, 4)]
    H <- numDeriv::jacobian(gradient, p0)
    expect_equal(o[c(5, 7, 7, 10)], c(H), tolerance = 1e-5, label = label)
  }
  # the case that was NaN: log P(Y >= 2e5 | mu = 1e5, theta = 2)
  o <- quenfold:::obs_derivs(nb_family(), log(1e5), NULL, log(2), 2e5, Inf)
  expect_equal(o[1], -2.3905380879, tolerance = 1e-10)
})

test_that("long Poisson intervals are R's tails, beyond the walk's reach too", {
  family <- quenfold:::qf_family("poisson", "none", "logit", NULL)
  ref <- function(a, b, mu) {
    up <- function(k) ppois(k, mu, lower.tail = FALSE, log.p = TRUE)
    if (b == Inf) up(a - 1) else up(a - 1) + log(-expm1(up(b) - up(a - 1)))
  }
  cases <- data.frame(a = c(1e8 + 2e4, 1e8 - 3e4, 1e13, 1e8 + 1e4),
                      b = c(Inf, Inf, Inf, 1e8 + 3e4),
                      mu = c(1e8, 1e8, 1e13, 1e8))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    label <- sprintf("[%g, %g] at mu %g", cs$a, cs$b, cs$mu)
    o <- quenfold:::obs_derivs(family, log(cs$mu), NULL, NULL, cs$a, cs$b)
    expect_null(attr(o, "capped"), label = label)
    # the engine's mean is exp(log(mu))
    expect_equal(o[1], ref(cs$a, cs$b, exp(log(cs$mu))), tolerance = 1e-13, label = label)
    expect_equal(o[2], numDeriv::grad(function(e) ref(cs$a, cs$b, exp(e)), log(cs$mu),
                                      method.args = list(d = 1e-2 / sqrt(cs$mu))),
                 tolerance = 1e-6, label = label)
  }
})

test_that("fits with heavy right-censored counts reach R's maximum", {
  check_fit <- function(d, label) {
    fit <- quenfold(cbind(lo, hi) ~ x, data = d, dist = "negbin")
    expect_true(fit$converged, label = label)
    expect_lt(fit$iterations, 50)
    mu <- exp(coef(fit)[1] + coef(fit)[2] * d$x)
    expect_equal(as.numeric(logLik(fit)), nb_loglik_ref(d$lo, d$hi, mu, fit$theta),
                 tolerance = 1e-10, label = label)
    # no point near the estimates is better by R's own likelihood
    nll <- function(p) -nb_loglik_ref(d$lo, d$hi, exp(p[1] + p[2] * d$x), exp(p[3]))
    o <- optim(c(coef(fit), log(fit$theta)), nll, method = "BFGS",
               control = list(reltol = 1e-14, maxit = 200))
    expect_gt(as.numeric(logLik(fit)), -o$value - 1e-6)
  }
  # Poisson-like counts with one observation known only to be at least 1e6
  set.seed(1)
  x <- rnorm(200)
  y <- rpois(200, exp(1 + 0.3 * x))
  d <- data.frame(lo = y, hi = y, x = x)
  d$lo[7] <- 1e6
  d$hi[7] <- Inf
  check_fit(d, "Poisson-like counts, one at least 1e6")
  # theta = 2 around 1e5, one count top-coded at three times the mean
  set.seed(2)
  x <- rnorm(300)
  y <- rnbinom(300, size = 2, mu = exp(log(1e5) + 0.2 * x))
  d <- data.frame(lo = y, hi = y, x = x)
  d$lo[1] <- 3e5
  d$hi[1] <- Inf
  check_fit(d, "theta 2, one count top-coded at 3e5")
  # counts near 1e6, every other one right-censored at its value
  set.seed(3)
  x <- rnorm(200)
  y <- rnbinom(200, size = 3, mu = exp(log(1e6) + 0.3 * x))
  d <- data.frame(lo = y, hi = ifelse(seq_along(y) %% 2 == 0, Inf, y), x = x)
  check_fit(d, "counts near 1e6, half right-censored")
})
