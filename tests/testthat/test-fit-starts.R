# Starting values, second starts and the optimiser's stopping rules.  Each
# maximum is held to a peer's (zeroinfl, hurdle) whose own maximum is first
# checked against the log-likelihood summed in R from dpois/dnbinom, or to
# the fit itself from the peer's starting values.

# The log-likelihood of a zero-inflated or hurdle model summed in R: pi from
# the inverse link without clamping, the count law from dpois/dnbinom.
two_part_loglik <- function(y, mu, zeta, link, dist, zero, theta = NULL) {
  pz <- switch(link, logit = plogis(zeta), probit = pnorm(zeta),
               cloglog = -expm1(-exp(zeta)), cauchit = pcauchy(zeta))
  f <- if (dist == "poisson") function(k) dpois(k, mu) else function(k) dnbinom(k, size = theta, mu = mu)
  if (zero == "inflation")
    return(sum(log(ifelse(y == 0, pz + (1 - pz) * f(0), (1 - pz) * f(y)))))
  sum(ifelse(y == 0, log1p(-pz), log(pz) + log(f(y)) - log1p(-f(0))))
}

fit_quietly <- function(...) {
  warnings <- character(0)
  fit <- withCallingHandlers(quenfold(...), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  fit$warnings <- warnings
  fit
}

test_that("zero-part offsets far from 0 reach the peers' maxima for every link, law and zero kind", {
  skip_if_not_installed("pscl")
  # The zero part's offset o has level m and spread 0.5; the data depend on
  # o - m only, so every m has the same maximum, the intercept taking up the
  # level (a check that needs no peer).  The starting fits once put every
  # observation of an offset beyond the link's range at its edge: of these
  # 64 fits, 41 ended short, warned or failed at the start.
  cases <- expand.grid(m = c(-5, -3, 3, 5), link = c("logit", "probit", "cloglog", "cauchit"),
                       zero = c("inflation", "hurdle"), dist = c("poisson", "negbin"),
                       stringsAsFactors = FALSE)
  n <- 400
  groups <- split(cases, cases[c("link", "zero", "dist")], drop = TRUE)
  for (g in groups) {
    link <- g$link[1]; zero <- g$zero[1]; dist <- g$dist[1]
    set.seed(1)
    x <- rnorm(n)
    noise <- rnorm(n, 0, 0.5)
    zeta <- 0.3 + 0.8 * x + noise
    pz <- switch(link, logit = plogis(zeta), probit = pnorm(zeta),
                 cloglog = -expm1(-exp(zeta)), cauchit = pcauchy(zeta))
    mu <- exp(1 + 0.5 * x)
    draw <- function(k, mu) if (dist == "poisson") rpois(k, mu) else rnbinom(k, size = 1.5, mu = mu)
    count <- draw(n, mu)
    if (zero == "inflation") {
      y <- ifelse(runif(n) < pz, 0, count)
    } else {
      positive <- runif(n) < pz
      while (any(again <- positive & count == 0)) count[again] <- draw(sum(again), mu[again])
      y <- ifelse(positive, count, 0)
    }
    peer_ll <- NULL
    for (m in g$m) {
      d <- data.frame(y, x, o = m + noise)
      label <- sprintf("%s %s %s, zero offset of level %g", dist, zero, link, m)
      fit <- fit_quietly(y ~ x | x + offset(o), data = d, dist = dist, zero = zero, link = link)
      expect_identical(fit$warnings, character(0), label = label)
      expect_true(fit$converged, label = label)
      if (is.null(peer_ll)) {
        peer <- if (zero == "inflation") pscl::zeroinfl(y ~ x | x + offset(o), data = d,
                                                        dist = dist, link = link)
                else pscl::hurdle(y ~ x | x + offset(o), data = d, dist = dist, link = link)
        Xm <- cbind(1, x)
        ours_of_peer <- two_part_loglik(y, exp(drop(Xm %*% peer$coefficients$count)),
                                        drop(Xm %*% peer$coefficients$zero) + d$o, link, dist,
                                        zero, peer$theta[1])
        expect_equal(ours_of_peer, as.numeric(logLik(peer)), tolerance = 1e-9, label = label)
        peer_ll <- as.numeric(logLik(peer))
      }
      expect_gte(fit$loglik, peer_ll - 1e-6)
      expect_lt(fit$loglik, peer_ll + 1e-3)
      Xm <- cbind(1, x)
      expect_equal(fit$loglik,
                   two_part_loglik(y, exp(drop(Xm %*% fit$coefficients$count)),
                                   drop(Xm %*% fit$coefficients$zero) + d$o, link, dist, zero,
                                   fit$theta), tolerance = 1e-10, label = label)
    }
  }
})

test_that("a log exposure in the zero part of a probit ZIP reaches the peer's maximum", {
  skip_if_not_installed("pscl")
  # exposures of 2000 to 5000: a log offset of 7.6 to 8.5, far beyond the
  # probit's range, once ended 87 below the maximum with zero coefficients
  # of -5e5 and 1e5
  set.seed(1)
  n <- 500
  d <- data.frame(x = rnorm(n), e = runif(n, 2000, 5000))
  pz <- pnorm(-8.2 + 0.5 * d$x + log(d$e))
  d$y <- ifelse(runif(n) < pz, 0, rpois(n, exp(0.5 + 0.4 * d$x)))
  peer <- pscl::zeroinfl(y ~ x | x + offset(log(e)), data = d, link = "probit")
  fit <- fit_quietly(y ~ x | x + offset(log(e)), data = d, link = "probit")
  expect_identical(fit$warnings, character(0))
  expect_equal(fit$loglik, as.numeric(logLik(peer)), tolerance = 1e-8)
  expect_equal(unlist(fit$coefficients), unlist(peer$coefficients), tolerance = 1e-4)
})

test_that("a wide ZIP reaches at least the maximum from the separate regressions' start", {
  # 156 observations, 101 count coefficients: the likelihood of the mixture
  # has local maxima.  The default start once stopped, converged, 4.1 below
  # the maximum that the start of separate Poisson and logistic regressions
  # (the peer's start) reaches.
  set.seed(17)
  n <- 156
  k <- 100
  X <- matrix(rnorm(n * k), n, k, dimnames = list(NULL, paste0("x", 1:k)))
  mu <- exp(0.5 + X[, 1:5] %*% rep(0.3, 5))
  y <- ifelse(runif(n) < plogis(-0.5 + X[, 1]), 0, rpois(n, mu))
  d <- data.frame(y, X)
  f <- as.formula(paste("y ~", paste(colnames(X), collapse = " + "), "| x1"))
  separate <- list(count = coef(suppressWarnings(glm(y ~ X, family = poisson))),
                   zero = coef(glm(y == 0 ~ x1, family = binomial, data = d)))
  from_separate <- suppressWarnings(quenfold(f, data = d, start = separate))
  fit <- suppressWarnings(quenfold(f, data = d))
  expect_gte(fit$loglik, from_separate$loglik - 1e-6)
  expect_gt(fit$loglik, -134)
})

test_that("a ZINB does not stop at its Poisson limit when a finite theta is better", {
  skip_if_not_installed("pscl")
  # 5 positive counts among 1500, a cloglog zero part: the score at the
  # limit is negative (a local maximum there), while theta = 0.067 is 0.114
  # higher; the fit once reported theta = Inf as converged
  set.seed(228)
  n <- 1500
  x <- rnorm(n)
  y <- integer(n)
  positive <- sample(n, 5)
  y[positive] <- rpois(5, runif(1, 0.3, 4)) + rbinom(5, 1, 0.3) * rpois(5, 10)
  d <- data.frame(y, x)
  peer <- pscl::zeroinfl(y ~ x | x, data = d, dist = "negbin", link = "cloglog")
  fit <- fit_quietly(y ~ x | x, data = d, dist = "negbin", link = "cloglog")
  Xm <- cbind(1, x)
  expect_equal(two_part_loglik(y, exp(drop(Xm %*% fit$coefficients$count)),
                               drop(Xm %*% fit$coefficients$zero), "cloglog", "negbin",
                               "inflation", fit$theta), fit$loglik, tolerance = 1e-10)
  expect_true(is.finite(fit$theta))
  expect_true(fit$converged)
  expect_gte(fit$loglik, as.numeric(logLik(peer)) - 1e-6)
})

test_that("weights c w give the estimates of the weights w", {
  # tolerances once absolute: weights of 1e-30 w stopped 0.1 to 3 away
  data("bioChemists", package = "pscl", envir = environment())
  X <- model.matrix(~ ., bioChemists[-1])
  y <- bioChemists$art
  set.seed(3)
  w <- sample(1:4, nrow(X), TRUE)
  models <- list(c("poisson", "none"), c("negbin", "none"), c("negbin", "inflation"),
                 c("negbin", "hurdle"))
  for (m in models) {
    z <- if (m[2] == "none") NULL else X
    base <- quenfold.fit(X, y, z, weights = w, dist = m[1], zero = m[2])
    for (c in c(1e-30, 1e-8, 1e8, 1e30)) {
      scaled <- quenfold.fit(X, y, z, weights = c * w, dist = m[1], zero = m[2])
      label <- sprintf("%s %s, weights times %g", m[1], m[2], c)
      expect_true(scaled$converged, label = label)
      expect_equal(c(unlist(scaled$coefficients), scaled$theta),
                   c(unlist(base$coefficients), base$theta), tolerance = 1e-10, label = label)
      expect_equal(scaled$loglik, c * base$loglik, tolerance = 1e-10, label = label)
      expect_equal(scaled$vcov * c, base$vcov, tolerance = 1e-6, label = label)
    }
  }
})

test_that("a hurdle whose positive counts cannot identify the count part says so", {
  # once "singular matrix 'a' in solve" from the starting values
  set.seed(2)
  single <- data.frame(x = rnorm(50), y = 0)
  single$y[7] <- 3
  set.seed(3)
  level <- data.frame(g = gl(2, 25))
  level$y <- ifelse(level$g == "1", 0, rpois(50, 2))
  cases <- list(list(f = y ~ x, d = single, why = "a single positive count"),
                list(f = y ~ g | 1, d = level, why = "a factor level without positive counts"))
  for (case in cases) {
    fit <- NULL
    expect_warning(fit <- quenfold(case$f, data = case$d, zero = "hurdle"),
                   "count part is not identified: its 2 columns have rank 1", label = case$why)
    expect_true(all(is.na(diag(vcov(fit))[1:2])), label = case$why)
  }
  # the zero part is still the binary regression it is, with its standard errors
  fit <- suppressWarnings(quenfold(y ~ x, data = single, zero = "hurdle"))
  binary <- glm(y > 0 ~ x, family = binomial, data = single)
  expect_equal(fit$coefficients$zero, coef(binary), tolerance = 1e-6)
  expect_equal(unname(sqrt(diag(vcov(fit))[3:4])), unname(sqrt(diag(vcov(binary)))),
               tolerance = 1e-5)
  # with the count part identified nothing is said
  single$y <- rpois(50, 2)
  expect_silent(quenfold(y ~ x, data = single, zero = "hurdle"))
})

test_that("a line search that finds only vanishing steps ends the fit with a clear message", {
  # f(x) = |x - 0.3| + 0.01 x^2 with the derivatives of its smooth part and
  # of the kink's slope: Newton's steps are some 50 times too long near the
  # kink, and each is cut by a thousandfold or more
  ev <- list(eval = function(par, what) {
    list(value = abs(par - 0.3) + 0.01 * par^2, gradient = sign(par - 0.3) + 0.02 * par,
         hessian = matrix(0.02))
  })
  control <- quenfold.control(maxit = 100)
  passes <- 0L
  counted <- list(eval = function(par, what) {
    passes <<- passes + 1L
    ev$eval(par, what)
  })
  fit <- quenfold:::newton_engine(counted, 1, control)
  expect_false(fit$converged)
  expect_match(fit$message, "the line search stalled")
  expect_lt(passes, 150L)
  expect_lt(abs(fit$par - 0.3), 0.01)
})

test_that("a mixed ZIP with a zero-part offset reaches the peer's maximum", {
  skip_if_not_installed("glmmTMB")
  # the mixed fit starts from the plain fit's starting values: a constant
  # zero offset of 3 once left it 80 below the maximum
  set.seed(4)
  G <- 30
  n <- 300
  d <- data.frame(g = factor(rep(1:G, each = n / G)), x = rnorm(n), o = 3)
  b <- rnorm(G, 0, 0.5)
  d$y <- ifelse(runif(n) < plogis(-0.5 + 0.5 * d$x), 0,
                rpois(n, exp(0.8 + 0.3 * d$x + b[d$g])))
  fit <- fit_quietly(y ~ x + (1 | g) | x + offset(o), data = d)
  peer <- glmmTMB::glmmTMB(y ~ x + (1 | g), ziformula = ~ x + offset(o), data = d,
                           family = poisson)
  expect_identical(fit$warnings, character(0))
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(peer)), tolerance = 1e-6)
})
