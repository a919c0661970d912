# Adaptive quadrature of the random intercepts: the gradient of the rule's
# sum, the maximum it reaches against glmer's, convergence where the
# Laplace fit converges, and the start of a zero part with an offset.

# Grouped zero-inflated counts with a random intercept in each part, a
# count offset and a zero-part covariate.
set.seed(8)
zi_groups <- local({
  G <- 12
  m <- 9
  g <- factor(rep(seq_len(G), each = m))
  x <- rnorm(G * m)
  z <- rnorm(G * m)
  expo <- runif(G * m, 0.5, 2)
  mu <- expo * exp(0.6 + 0.4 * x + rnorm(G, sd = 0.7)[g])
  zero <- runif(G * m) < plogis(-0.8 + 0.6 * z + rnorm(G, sd = 0.8)[g])
  data.frame(y = ifelse(zero, 0, rnbinom(G * m, size = 1.5, mu = mu)), x, z, expo, g)
})

test_that("the gradient is that of the quadrature's sum (finite differences)", {
  skip_if_not_installed("numDeriv")
  pois <- quenfold(y ~ x + offset(log(expo)) + (1 | g), zi_groups, hessian = FALSE)
  zinb <- quenfold(y ~ x + offset(log(expo)) + (1 | g) | z + (1 | g), zi_groups,
                   dist = "negbin", hessian = FALSE)
  # away from the maximum, where the gradient is not 0
  shift <- function(fit) {
    par <- c(unlist(fit$coefficients), if (fit$family$has_theta) log(fit$theta),
             log(fit$sd))
    par + seq(0.15, -0.15, length.out = length(par))
  }
  for (fit in list(pois, zinb)) for (nAGQ in c(1L, 3L, 5L)) {
    obj <- quenfold:::mixed_objective(fit$mixed_data, nAGQ)
    par <- shift(fit)
    num <- numDeriv::grad(obj$value, par, method.args = list(r = 6))
    # (the third derivatives are differences of the engine's second
    # derivatives, good to about 1e-8; Fisher's identity at the nodes misses
    # by 1e-3 to 1e-1 at these rules)
    expect_lt(max(abs(obj$gradient(par) - num) / pmax(1, abs(num))), 1e-6,
              label = paste(fit$family$name, "nAGQ", nAGQ))
  }
})

test_that("with an intercept in each part, the rule's sum tends to the double integral", {
  fit <- quenfold(y ~ x + offset(log(expo)) + (1 | g) | z + (1 | g), zi_groups, hessian = FALSE)
  beta <- fit$coefficients$count
  gamma <- fit$coefficients$zero
  s <- unname(fit$sd)
  y <- zi_groups$y
  eta <- drop(cbind(1, zi_groups$x) %*% beta) + log(zi_groups$expo)
  zeta <- drop(cbind(1, zi_groups$z) %*% gamma)
  # each group's integral over (b, c) by the trapezoidal rule on a grid of
  # +-9 SD: for a smooth integrand that decays like the normal's, its error
  # falls faster than any power of the spacing (1e-11 here at 201 points)
  b <- seq(-9 * s[1], 9 * s[1], length.out = 201)
  cc <- seq(-9 * s[2], 9 * s[2], length.out = 201)
  prior <- outer(dnorm(b, 0, s[1], log = TRUE), dnorm(cc, 0, s[2], log = TRUE), "+")
  brute <- sum(vapply(split(seq_along(y), zi_groups$g), function(rows) {
    lp <- prior
    for (i in rows) {
      pi0 <- plogis(zeta[i] + cc)
      P <- outer(dpois(y[i], exp(eta[i] + b)), 1 - pi0)
      if (y[i] == 0) P <- P + rep(pi0, each = length(b))
      lp <- lp + log(P)
    }
    top <- max(lp)
    top + log(sum(exp(lp - top)) * diff(b[1:2]) * diff(cc[1:2]))
  }, 0))
  par <- c(beta, gamma, log(s))
  expect_equal(quenfold:::mixed_objective(fit$mixed_data, 15L)$value(par), brute,
               tolerance = 1e-8, scale = 1)
})

test_that("Poisson fits reach glmer's quadrature maximum", {
  skip_if_not_installed("lme4")
  data("grouseticks", package = "lme4", envir = environment())
  # glmer's log-likelihood at nAGQ > 1 is minus half its objective, which is
  # formed from deviance residuals and so leaves out the saturated model's
  # sum(y log y - y - lgamma(y + 1)) (at nAGQ = 1 it holds every constant).  Its
  # modes are found to tolPwrss; at the default 1e-7 the rule's value is off
  # by some 1e-5 on these data (the sum, unlike the Laplace value, moves to
  # first order with its centre), at 1e-13 by 1e-9.
  y <- grouseticks$TICKS
  constant <- sum(ifelse(y > 0, y * log(y), 0) - y - lgamma(y + 1))
  for (nAGQ in c(2L, 5L)) {
    ours <- expect_silent(quenfold(TICKS ~ YEAR + scale(HEIGHT) + (1 | LOCATION), grouseticks,
                                   nAGQ = nAGQ))
    ref <- lme4::glmer(TICKS ~ YEAR + scale(HEIGHT) + (1 | LOCATION), grouseticks,
                       family = poisson, nAGQ = nAGQ,
                       control = lme4::glmerControl(tolPwrss = 1e-13))
    expect_true(ours$converged)
    expect_equal(ours$loglik, as.numeric(logLik(ref)) + constant, tolerance = 1e-6, scale = 1,
                 label = paste("nAGQ", nAGQ))
    expect_equal(unname(ours$coefficients$count), unname(lme4::fixef(ref)), tolerance = 1e-4,
                 scale = 1)
    expect_equal(unname(ours$sd), unname(lme4::getME(ref, "theta")), tolerance = 1e-4, scale = 1)
    # standard errors from differences of the exact gradient
    expect_equal(unname(sqrt(diag(vcov(ours)))), unname(sqrt(diag(as.matrix(vcov(ref))))),
                 tolerance = 1e-4)
  }
})

test_that("quadrature converges where the Laplace fit does: zero inflation with two intercepts", {
  skip_if_not_installed("glmmTMB")   # the data
  skip_if_not_installed("numDeriv")
  data("Owls", package = "glmmTMB", envir = environment())
  form <- SiblingNegotiation ~ FoodTreatment + ArrivalTime + offset(log(BroodSize)) +
    (1 | Nest) | 1 + (1 | Nest)
  laplace <- quenfold(form, Owls, dist = "negbin")
  # the Laplace fit it starts from is glmmTMB's
  ref <- glmmTMB::glmmTMB(SiblingNegotiation ~ FoodTreatment + ArrivalTime +
                            offset(log(BroodSize)) + (1 | Nest), ziformula = ~ 1 + (1 | Nest),
                          data = Owls, family = glmmTMB::nbinom2)
  expect_equal(laplace$loglik, as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1)
  fit <- expect_silent(quenfold(form, Owls, dist = "negbin", nAGQ = 3))
  expect_true(fit$converged)
  expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
  # a maximum of the quadrature's own sum, by its differenced gradient
  obj <- quenfold:::mixed_objective(fit$mixed_data, 3L)
  par <- c(unlist(fit$coefficients), log(fit$theta), log(fit$sd))
  expect_lt(max(abs(numDeriv::grad(obj$value, par))), 1e-4)
  expect_equal(obj$value(par), fit$loglik, tolerance = 1e-12)
  # three points per dimension integrate better than one
  expect_gt(fit$loglik, laplace$loglik)
})

test_that("a zero part with an offset starts where the mixed fit reaches glmmTMB's maximum", {
  skip_if_not_installed("glmmTMB")
  # a constant zero offset of 3 beside a zero intercept near -3.5
  set.seed(3)
  d <- local({
    G <- 30
    g <- factor(rep(seq_len(G), each = 10))
    x <- rnorm(10 * G)
    z <- rnorm(10 * G)
    zero <- runif(10 * G) < plogis(3 - 3.5 + 0.8 * z)
    mu <- exp(0.8 + 0.4 * x + rnorm(G, sd = 0.5)[g])
    data.frame(y = ifelse(zero, 0, rpois(10 * G, mu)), x, z, g, zoff = 3)
  })
  ours <- expect_silent(quenfold(y ~ x + (1 | g) | z + offset(zoff), d))
  ref <- glmmTMB::glmmTMB(y ~ x + (1 | g), ziformula = ~ z + offset(zoff), data = d,
                          family = poisson)
  expect_true(ours$converged)
  expect_equal(ours$loglik, as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1)
  expect_equal(unname(unlist(ours$coefficients)),
               unname(c(glmmTMB::fixef(ref)$cond, glmmTMB::fixef(ref)$zi)),
               tolerance = 1e-4, scale = 1)

  # from a start on the far side of the valley the fit stops on a ridge
  # where the zero part is 0 throughout: not a maximum, and not reported as one
  far <- list(count = c(0.35, 0.42), zero = c(-1.5e4, 5.7e3))
  warnings <- character(0)
  stuck <- withCallingHandlers(quenfold(y ~ x + (1 | g) | z + offset(zoff), d, start = far),
                               warning = function(w) {
                                 warnings <<- c(warnings, conditionMessage(w))
                                 invokeRestart("muffleWarning")
                               })
  expect_false(stuck$converged)
  expect_match(warnings, "did not converge", all = FALSE)
  expect_lt(stuck$loglik, ours$loglik - 50)
})

test_that("zero offsets of either sign, every link: the mixed fit is above the plain maximum", {
  skip_if_not_installed("pscl")
  # The mixed model holds the plain one (an SD of 0), so its maximum is at
  # least zeroinfl's or hurdle()'s; the zero intercept must undo the offset.
  cases <- data.frame(zero = c("inflation", "inflation", "inflation", "hurdle", "hurdle"),
                      dist = c("poisson", "negbin", "negbin", "poisson", "negbin"),
                      link = c("probit", "cloglog", "logit", "cloglog", "logit"),
                      offset = c(5, -3, 3, -3, -3))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    set.seed(1)
    G <- 25
    g <- factor(rep(seq_len(G), each = 10))
    x <- rnorm(10 * G)
    z <- rnorm(10 * G)
    lk <- make.link(case$link)
    p0 <- lk$linkinv(lk$linkfun(0.3) + 0.6 * z)
    mu <- exp(0.8 + 0.4 * x + rnorm(G, sd = 0.5)[g])
    y <- if (case$dist == "poisson") rpois(10 * G, mu) else rnbinom(10 * G, size = 2, mu = mu)
    y[runif(10 * G) < p0] <- 0
    d <- data.frame(y, x, z, g, zoff = case$offset)
    info <- paste(case, collapse = " ")
    fit <- expect_silent(quenfold(y ~ x + (1 | g) | z + offset(zoff), d, dist = case$dist,
                                  zero = case$zero, link = case$link))
    plain <- if (case$zero == "inflation")
      pscl::zeroinfl(y ~ x | z + offset(zoff), d, dist = case$dist, link = case$link)
    else pscl::hurdle(y ~ x | z + offset(zoff), d, dist = case$dist, link = case$link)
    expect_true(fit$converged, info = info)
    expect_gt(fit$loglik, as.numeric(logLik(plain)))
  }
})

test_that("underdispersed counts: theta held at its bound is the Poisson fit, without a warning", {
  set.seed(2)
  g <- factor(rep(1:15, each = 10))
  x <- rnorm(150)
  d <- data.frame(y = rbinom(150, 10, plogis(-1 + 0.4 * x + rnorm(15, sd = 0.3)[g])), x, g)
  for (nAGQ in c(1L, 3L)) {
    nb <- expect_silent(quenfold(y ~ x + (1 | g), d, dist = "negbin", nAGQ = nAGQ))
    pois <- quenfold(y ~ x + (1 | g), d, nAGQ = nAGQ)
    expect_true(nb$converged)
    # log theta has no curvature at the bound: no standard error, and the
    # others' are those of the Poisson fit
    expect_true(is.na(nb$SE.logtheta))
    expect_equal(nb$loglik, pois$loglik, tolerance = 1e-6, scale = 1)
    expect_equal(sqrt(diag(vcov(nb))), sqrt(diag(vcov(pois))), tolerance = 1e-4)
  }
})

test_that("a Poisson random intercept fits interval counts", {
  set.seed(4)
  g <- factor(rep(1:10, each = 8))
  x <- rnorm(80)
  y <- rpois(80, exp(1 + 0.3 * x + rnorm(10, sd = 0.5)[g]))
  d <- data.frame(lower = pmax(0, y - 1), upper = ifelse(y > 4, Inf, y + 1), x, g)
  fit <- expect_silent(quenfold(cbind(lower, upper) ~ x + (1 | g), d))
  expect_true(fit$converged)
  # the interval means lie in their intervals
  observed <- fitted(fit) + residuals(fit, type = "response")
  expect_true(all(observed >= d$lower & observed <= d$upper))
})
