# Fits at the edges where an optimiser or the arithmetic of the
# log-likelihood gives way: negative binomial fits of data without
# overdispersion (the maximum at theta = Inf, or at a large interior theta),
# poor starts, huge counts, huge weights, data that put the likelihood in
# the far tails.  Each case is held to a peer's maximum (glm, glm.nb,
# zeroinfl) or to R's own densities at the estimates.

quiet_fit <- function(..., envir = parent.frame()) {
  warnings <- character(0)
  call <- match.call()
  call[[1L]] <- quote(quenfold)
  call$envir <- NULL
  fit <- withCallingHandlers(eval(call, envir), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  }, message = function(m) invokeRestart("muffleMessage"))
  fit$warnings <- warnings
  fit
}

test_that("NB and ZINB fits of Poisson data never end below the Poisson and ZIP fits, and do not warn", {
  for (seed in 1:50) {
    set.seed(seed)
    n <- 300
    x <- rnorm(n)
    y <- rpois(n, exp(0.5 + 0.3 * x))
    y[runif(n) < 0.15] <- 0
    d <- data.frame(x, y)
    pois <- quiet_fit(y ~ x, data = d)
    nb <- quiet_fit(y ~ x, data = d, dist = "negbin")
    zip <- quiet_fit(y ~ x | 1, data = d)
    zinb <- quiet_fit(y ~ x | 1, data = d, dist = "negbin")
    label <- paste("seed", seed)
    expect_gte(nb$loglik, pois$loglik - 1e-9 * abs(pois$loglik))
    expect_gte(zinb$loglik, zip$loglik - 1e-9 * abs(zip$loglik))
    for (f in list(pois, nb, zip, zinb)) {
      expect_identical(f$warnings, character(0), label = label)
      expect_true(f$converged, label = label)
    }
    # at the Poisson limit the fit is the Poisson fit, reported as theta = Inf
    if (is.infinite(nb$theta)) expect_equal(nb$loglik, pois$loglik, tolerance = 1e-12)
    if (is.infinite(zinb$theta)) expect_equal(zinb$loglik, zip$loglik, tolerance = 1e-12)
  }
})

test_that("interior maxima at large theta are those of glm.nb, without a warning", {
  skip_if_not_installed("MASS")
  for (theta in c(87, 400, 9000)) {
    set.seed(round(theta))
    n <- 4000
    x <- rnorm(n)
    d <- data.frame(x, y = rnbinom(n, size = theta, mu = exp(1.5 + 0.3 * x)))
    fit <- quiet_fit(y ~ x, data = d, dist = "negbin")
    expect_identical(fit$warnings, character(0))
    expect_true(fit$converged)
    # glm.nb alternates between the coefficients and theta, and may stop
    # (or fail) before the maximum; it is the reference where it gets there
    ref <- tryCatch(suppressWarnings(MASS::glm.nb(y ~ x, data = d)), error = function(e) NULL)
    if (!is.null(ref)) {
      expect_gte(fit$loglik, as.numeric(logLik(ref)) - 1e-7)
      if (is.finite(fit$theta) && ref$converged) expect_lt(abs(log(fit$theta / ref$theta)), 1e-2)
    }
  }
})

test_that("poor starts and a single huge count reach glm's maximum", {
  set.seed(2)
  d <- data.frame(y = rpois(10, 1.2))
  fit <- quiet_fit(y ~ 1, data = d, control = quenfold.control(start = list(count = 5)))
  expect_equal(fit$loglik, as.numeric(logLik(glm(y ~ 1, poisson, d))), tolerance = 1e-12)
  d <- data.frame(y = c(rep(0, 459), 1e6))
  fit <- quiet_fit(y ~ 1, data = d)
  expect_equal(fit$loglik, as.numeric(logLik(glm(y ~ 1, poisson, d))), tolerance = 1e-12)
  expect_identical(fit$warnings, character(0))
})

test_that("the log-likelihood of huge counts is R's dpois sum at the estimates", {
  for (size in c(1e9, 1e12, 2^52)) {
    set.seed(1)
    d <- data.frame(y = round(size * exp(rnorm(60, sd = 1e-4))), x = rnorm(60))
    fit <- quiet_fit(y ~ x, data = d)
    expect_equal(fit$loglik, sum(dpois(d$y, fitted(fit), log = TRUE)), tolerance = 1e-10)
    expect_true(fit$converged)
  }
})

test_that("standard errors hold at any scale of weights", {
  set.seed(1)
  d <- data.frame(x = rnorm(200))
  d$y <- rnbinom(200, size = 2, mu = exp(1 + 0.3 * d$x))
  base <- quiet_fit(y ~ x | 1, data = d, dist = "negbin")
  for (W in c(1e9, 1e12)) {
    d$w <- W
    fit <- quiet_fit(y ~ x | 1, data = d, dist = "negbin", weights = w)
    # both stop within 4.5e-5 standard errors of the maximum (the predicted
    # decrease at most 1e-9), whatever the scale of the log-likelihood
    se <- sqrt(diag(base$vcov))
    expect_lt(max(abs(coef(fit) - coef(base)) / se), 1e-4)
    expect_equal(sqrt(diag(fit$vcov.full)) * sqrt(W), sqrt(diag(base$vcov.full)), tolerance = 1e-4)
    # near the maximum the value's rounding (1e-4 at |f| = 4e14) hides the
    # last steps' decrease: they are taken, not halved a pass at a time
    expect_lte(fit$optim$counts[["function"]], 8)
  }
})

test_that("valid data that put the likelihood in its tails are fitted", {
  skip_if_not_installed("pscl")
  d <- data.frame(y = c(rep(0, 99), 1000))
  fit <- quiet_fit(y ~ 1 | 1, data = d)
  expect_equal(fit$loglik, as.numeric(logLik(pscl::zeroinfl(y ~ 1 | 1, data = d))),
               tolerance = 1e-8)
  # a wide interval among exact counts: its probability is 1 - P(Y > 1e6)
  set.seed(1)
  d <- data.frame(x = rnorm(100))
  d$y <- rpois(100, 3)
  d$lo <- d$up <- d$y
  d$lo[1] <- 0
  d$up[1] <- 1e6
  fit <- quiet_fit(cbind(lo, up) ~ x, data = d)
  mu <- fitted(fit)
  expect_equal(fit$loglik, sum(dpois(d$y[-1], mu[-1], log = TRUE)) + log(ppois(1e6, mu[1])),
               tolerance = 1e-12)
  # zero-part offsets far out: the zero probability is 0 or 1 to the last bit
  d <- data.frame(x = rnorm(200), o = c(rep(0, 190), rep(c(-700, 700), 5)))
  d$y <- rpois(200, 2)
  d$y[191:200][c(FALSE, TRUE)] <- 0
  fit <- quiet_fit(y ~ x | 1 + offset(o), data = d)
  expect_true(fit$converged)
  expect_true(is.finite(fit$loglik))
})

test_that("ZIP fits with a zero part of several regressors reach zeroinfl's maximum", {
  skip_if_not_installed("AER")
  skip_if_not_installed("pscl")
  data("NMES1988", package = "AER", envir = environment())
  f <- visits ~ hospital + health + chronic + gender + school + insurance | hospital + chronic
  fit <- quiet_fit(f, data = NMES1988)
  ref <- pscl::zeroinfl(f, data = NMES1988, control = pscl::zeroinfl.control(reltol = 1e-14))
  expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-9)
  expect_identical(fit$warnings, character(0))
})

test_that("large fits through the pilot subsample reach glm.nb's and glm's maxima", {
  skip_if_not_installed("MASS")
  set.seed(11)
  n <- 5e5   # large enough for the pilot fit of 20000 observations
  d <- data.frame(x = rnorm(n))
  d$y <- rnbinom(n, size = 3, mu = exp(0.4 + 0.3 * d$x))
  fit <- quiet_fit(y ~ x, data = d, dist = "negbin")
  expect_true(fit$converged)
  expect_identical(fit$warnings, character(0))
  ref <- MASS::glm.nb(y ~ x, data = d)
  expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-10)
  expect_equal(fit$theta, ref$theta, tolerance = 1e-5)
  pois <- quiet_fit(y ~ x, data = transform(d, y = rpois(n, exp(0.4 + 0.3 * x))))
  expect_true(pois$converged)
})
