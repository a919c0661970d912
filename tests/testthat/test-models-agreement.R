# Hurdle, zero-truncated, probit/cloglog zero parts and geometric models
# against the peers that fit them: pscl's hurdle() and zeroinfl() (run with
# reltol = 1e-16, at which they reach the maximum), VGAM's vglm() with
# pospoisson() and posnegbinomial().  Each case compares the
# log-likelihood (within 1e-6), the coefficients (within 1e-4), log(theta)
# and the standard errors (within 1 %).

skip_if_not_installed("pscl")

nmes_data <- function() {
  data("NMES1988", package = "AER", envir = environment())
  n <- NMES1988
  data.frame(ofp = n$visits, hosp = n$hospital, health = n$health, numchron = n$chronic,
             gender = n$gender, school = n$school, privins = n$insurance)
}

# The peer's estimates on quenfold's scale: coefficients named count_ and
# zero_, log(theta) and the standard errors of all of them.
pscl_estimates <- function(ref) {
  est <- coef(ref)
  se <- sqrt(diag(vcov(ref)))
  # hurdle() names the count part's theta "count"
  count_part <- function(v) if ("count" %in% names(v)) v[["count"]] else unname(v)
  theta <- count_part(ref$theta)
  se_lt <- count_part(ref$SE.logtheta)
  if (!is.null(theta) && ref$dist[[1]] != "geometric") {
    est <- c(est, "log(theta)" = log(theta))
    se <- c(se, "log(theta)" = se_lt)
  }
  list(loglik = as.numeric(logLik(ref)), est = est, se = se)
}

vglm_estimates <- function(ref, names) {
  est <- VGAM::coef(ref)
  se <- sqrt(diag(VGAM::vcov(ref)))
  # posnegbinomial(): (Intercept):2 is log(size), the other coefficients
  # those of log(munb)
  ours <- ifelse(names(est) == "(Intercept):2", "log(theta)",
                 paste0("count_", sub(":1$", "", names(est))))
  names(est) <- names(se) <- ours
  order <- c(paste0("count_", names), if ("log(theta)" %in% ours) "log(theta)")
  list(loglik = as.numeric(VGAM::logLik(ref)), est = est[order], se = se[order])
}

ours <- function(fit) {
  est <- coef(fit)
  se <- sqrt(diag(fit$vcov.full))
  if (isTRUE(fit$family$has_theta)) est <- c(est, "log(theta)" = log(fit$theta))
  list(loglik = fit$loglik, est = est, se = se[names(est)])
}

expect_agreement <- function(fit, ref, info) {
  a <- ours(fit)
  expect_true(fit$converged, info = info)
  expect_identical(names(a$est), names(ref$est), info = info)
  expect_lt(abs(a$loglik - ref$loglik), 1e-6)
  expect_lt(max(abs(a$est - ref$est)), 1e-4)
  expect_lt(max(abs(a$se / ref$se - 1)), 0.01)
}

bio <- function() {
  data("bioChemists", package = "pscl", envir = environment())
  bioChemists
}
tight <- pscl::hurdle.control(reltol = 1e-16)
tight_zi <- pscl::zeroinfl.control(reltol = 1e-16)
bio_f <- art ~ fem + mar + kid5 + phd + ment

test_that("hurdle models agree with pscl::hurdle on bioChemists", {
  d <- bio()
  cases <- list(
    list("NB hurdle", list(bio_f, dist = "negbin"), list(bio_f, dist = "negbin")),
    list("Poisson hurdle, zero part ~ ment",
         list(art ~ fem + mar + kid5 + phd + ment | ment),
         list(art ~ fem + mar + kid5 + phd + ment | ment)),
    list("geometric hurdle", list(bio_f, dist = "geometric"), list(bio_f, dist = "geometric")),
    list("NB hurdle, probit zero part", list(bio_f, dist = "negbin", link = "probit"),
         list(bio_f, dist = "negbin", link = "probit")),
    list("Poisson hurdle, cloglog zero part", list(bio_f, link = "cloglog"),
         list(bio_f, link = "cloglog")))
  for (case in cases) {
    fit <- do.call(quenfold, c(case[[2]], list(data = d, zero = "hurdle")))
    ref <- do.call(pscl::hurdle, c(case[[3]], list(data = d, control = tight)))
    expect_agreement(fit, pscl_estimates(ref), case[[1]])
    # the zero part models P(y > 0), as pscl's does; predict(type = "zero")
    # is P(y = 0)
    expect_equal(unname(predict(fit, type = "zero")),
                 unname(predict(ref, type = "prob", at = 0:1)[, 1]), tolerance = 1e-5,
                 info = case[[1]])
  }
})

test_that("NB hurdles agree with pscl::hurdle on NMES1988, with and without a smaller zero part", {
  skip_if_not_installed("AER")
  nm <- nmes_data()
  for (f in list(ofp ~ hosp + health + numchron + gender + school + privins,
                 ofp ~ hosp + health + numchron + gender + school + privins |
                   hosp + numchron + privins + school + gender)) {
    fit <- quenfold(f, data = nm, dist = "negbin", zero = "hurdle")
    ref <- pscl::hurdle(f, data = nm, dist = "negbin", control = tight)
    expect_agreement(fit, pscl_estimates(ref), deparse1(f))
  }
})

test_that("zero inflation with probit and cloglog links, and geometric, agrees with zeroinfl", {
  d <- bio()
  cases <- list(
    list("ZINB, probit", list(bio_f, dist = "negbin", link = "probit")),
    list("ZIP, cloglog, zero part ~ ment", list(art ~ fem + mar + kid5 + phd + ment | ment,
                                               link = "cloglog")),
    list("zero-inflated geometric", list(art ~ fem + mar + kid5 + phd + ment | ment,
                                         dist = "geometric")))
  for (case in cases) {
    fit <- do.call(quenfold, c(case[[2]], list(data = d, zero = "inflation")))
    ref <- do.call(pscl::zeroinfl, c(case[[2]], list(data = d, control = tight_zi)))
    expect_agreement(fit, pscl_estimates(ref), case[[1]])
  }
})

test_that("zero-truncated models agree with VGAM's pospoisson() and posnegbinomial()", {
  skip_if_not_installed("VGAM")
  d <- bio()
  d <- d[d$art > 0, ]
  names <- c("(Intercept)", "femWomen", "marMarried", "kid5", "phd", "ment")
  control <- VGAM::vglm.control(epsilon = 1e-12, maxit = 100)
  # vglm's standard errors are those of the expected information; the fit's
  # are of the observed one, here from numDeriv on R's own truncated law
  # f(y) / (1 - f(0)) at vglm's estimates
  skip_if_not_installed("numDeriv")
  X <- model.matrix(bio_f, d)
  observed_se <- function(ref, loglik) {
    est <- ref$est
    ref$se <- sqrt(diag(solve(-numDeriv::hessian(loglik, unname(est)))))
    names(ref$se) <- names(est)
    ref
  }
  pois <- quenfold(bio_f, data = d, zero = "truncated")
  ref <- VGAM::vglm(bio_f, VGAM::pospoisson(), data = d, control = control)
  ref <- observed_se(vglm_estimates(ref, names), function(b) {
    mu <- exp(drop(X %*% b))
    sum(dpois(d$art, mu, log = TRUE) - log(-expm1(-mu)))
  })
  expect_agreement(pois, ref, "truncated Poisson")
  nb <- quenfold(bio_f, data = d, dist = "negbin", zero = "truncated")
  ref <- VGAM::vglm(bio_f, VGAM::posnegbinomial(), data = d, control = control)
  ref <- observed_se(vglm_estimates(ref, names), function(b) {
    mu <- exp(drop(X %*% b[-7]))
    theta <- exp(b[7])
    sum(dnbinom(d$art, size = theta, mu = mu, log = TRUE) -
          log1p(-dnbinom(0, size = theta, mu = mu)))
  })
  expect_agreement(nb, ref, "truncated NB")
})

test_that("a fixed theta is MASS::negative.binomial(theta)'s glm", {
  skip_if_not_installed("MASS")
  d <- bio()
  fit <- quenfold(bio_f, data = d, dist = "negbin", theta = 2.5)
  ref <- glm(bio_f, family = MASS::negative.binomial(2.5), data = d,
             control = glm.control(epsilon = 1e-14, maxit = 100))
  expect_identical(fit$theta, 2.5)
  expect_true(is.na(fit$SE.logtheta))
  expect_lt(abs(fit$loglik - sum(dnbinom(d$art, size = 2.5, mu = fitted(ref), log = TRUE))), 1e-6)
  expect_lt(max(abs(coef(fit, model = "count") - coef(ref))), 1e-6)
  # glm's covariance is the inverse expected information; the fit's is the
  # observed one, here from numDeriv on R's own dnbinom
  skip_if_not_installed("numDeriv")
  X <- model.matrix(bio_f, d)
  loglik_r <- function(b) sum(dnbinom(d$art, size = 2.5, mu = exp(drop(X %*% b)), log = TRUE))
  se_ref <- sqrt(diag(solve(-numDeriv::hessian(loglik_r, coef(ref)))))
  expect_lt(max(abs(sqrt(diag(fit$vcov)) / se_ref - 1)), 1e-4)
  # geometric: theta fixed at 1
  geo <- quenfold(bio_f, data = d, dist = "geometric")
  one <- quenfold(bio_f, data = d, dist = "negbin", theta = 1)
  expect_identical(geo$loglik, one$loglik)
  expect_identical(geo$dist, "geometric")
  expect_identical(geo$theta, 1)
})

test_that("interval hurdle and truncated fits: R's own dnbinom / pnbinom sums, at their maximum", {
  skip_if_not_installed("numDeriv")
  d <- binned_biochemists()
  d$upper[d$lower == 11] <- Inf   # the top bin as "at least 11"
  X <- model.matrix(~ fem + kid5 + ment, d)
  Z <- model.matrix(~ ment, d)
  # P(lower <= Y <= upper) of the count law f truncated at 0 (the positive
  # part), from pnbinom's lower and upper tails
  positive_part <- function(lo, up, mu, theta) {
    lo <- pmax(lo, 1)
    S <- pnbinom(lo - 1, size = theta, mu = mu, lower.tail = FALSE) -
      ifelse(is.finite(up), pnbinom(up, size = theta, mu = mu, lower.tail = FALSE), 0)
    ifelse(up < lo, 0, S / (1 - dnbinom(0, size = theta, mu = mu)))
  }
  cases <- list(
    hurdle = list(formula = cbind(lower, upper) ~ fem + kid5 + ment | ment, data = d,
                  loglik = function(par, d) {
                    X <- model.matrix(~ fem + kid5 + ment, d)
                    Z <- model.matrix(~ ment, d)
                    mu <- exp(drop(X %*% par[1:4]))
                    positive <- plogis(drop(Z %*% par[5:6]))
                    theta <- exp(par[7])
                    P <- (d$lower == 0) * (1 - positive) +
                      positive * positive_part(d$lower, d$upper, mu, theta)
                    sum(d$w * log(P))
                  }),
    truncated = list(formula = cbind(lower, upper) ~ fem + kid5 + ment, data = d[d$lower > 0, ],
                     loglik = function(par, d) {
                       X <- model.matrix(~ fem + kid5 + ment, d)
                       mu <- exp(drop(X %*% par[1:4]))
                       sum(d$w * log(positive_part(d$lower, d$upper, mu, exp(par[5]))))
                     }))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- quenfold(case$formula, data = case$data, weights = w, dist = "negbin", zero = name)
    est <- c(unlist(fit$coefficients, use.names = FALSE), log(fit$theta))
    f <- function(par) case$loglik(par, case$data)
    expect_true(fit$converged, info = name)
    expect_equal(fit$loglik, f(est), tolerance = 1e-10, info = name)
    step <- drop(fit$vcov.full %*% numDeriv::grad(f, est))
    expect_lt(max(abs(step) / sqrt(diag(fit$vcov.full))), 1e-4)
    expect_equal(unname(sqrt(diag(fit$vcov.full))),
                 sqrt(diag(solve(-numDeriv::hessian(f, est)))), tolerance = 1e-4, info = name)
  }
})

test_that("a one-part formula gives the zero part the count part's regressors and offsets, as pscl", {
  d <- bio()
  set.seed(4)
  d$e <- runif(nrow(d), 0.5, 2)
  f <- art ~ fem + ment + offset(log(e))
  fit <- quenfold(f, data = d, zero = "hurdle")
  ref <- pscl::hurdle(f, data = d, control = tight)
  expect_identical(fit$offset$zero, log(d$e))
  expect_agreement(fit, pscl_estimates(ref), "hurdle with an offset")
  fit <- quenfold(f, data = d, dist = "negbin", zero = "inflation")
  ref <- pscl::zeroinfl(f, data = d, dist = "negbin", control = tight_zi)
  expect_agreement(fit, pscl_estimates(ref), "ZINB with an offset")
})
