# Random intercepts: agreement with glmmTMB and lme4, and brute-force
# integration of censored counts' group likelihoods.

salamanders <- function() {
  data("Salamanders", package = "glmmTMB", envir = environment())
  Salamanders
}

test_that("Salamanders: the fits agree with glmmTMB's", {
  skip_if_not_installed("glmmTMB")
  sal <- salamanders()
  # quenfold arguments, glmmTMB arguments
  cases <- list(
    nbinom2 = list(list(count ~ mined + (1 | site) | mined, dist = "negbin"),
                   list(count ~ mined + (1 | site), ziformula = ~ mined,
                        family = glmmTMB::nbinom2)),
    poisson = list(list(count ~ mined + (1 | site), dist = "poisson"),
                   list(count ~ mined + (1 | site), family = poisson)),
    zip = list(list(count ~ mined + (1 | site) | mined, dist = "poisson"),
               list(count ~ mined + (1 | site), ziformula = ~ mined, family = poisson)),
    zip_both = list(list(count ~ mined + (1 | site) | mined + (1 | site), dist = "poisson"),
                    list(count ~ mined + (1 | site), ziformula = ~ mined + (1 | site),
                         family = poisson)))
  for (name in names(cases)) {
    ours <- do.call(quenfold, c(cases[[name]][[1]], list(data = sal)))
    ref <- do.call(glmmTMB::glmmTMB, c(cases[[name]][[2]], list(data = sal)))
    vc <- glmmTMB::VarCorr(ref)
    ref_sd <- c(sqrt(unlist(vc$cond)), if (!is.null(vc$zi)) sqrt(unlist(vc$zi)))
    ref_fe <- c(glmmTMB::fixef(ref)$cond, glmmTMB::fixef(ref)$zi)
    ref_se <- sqrt(c(diag(vcov(ref)$cond), if (length(glmmTMB::fixef(ref)$zi)) diag(vcov(ref)$zi)))
    expect_equal(ours$loglik, as.numeric(logLik(ref)), tolerance = 1e-5, scale = 1, info = name)
    expect_equal(unname(unlist(ours$coefficients)), unname(ref_fe), tolerance = 1e-4, scale = 1,
                 info = name)
    expect_equal(unname(ours$sd), unname(ref_sd), tolerance = 1e-3, info = name)
    expect_equal(unname(sqrt(diag(vcov(ours)))), unname(ref_se), tolerance = 0.02, info = name)
    if (name == "nbinom2") expect_equal(ours$theta, glmmTMB::sigma(ref), tolerance = 1e-3)
  }
})

test_that("Poisson with one random intercept: adaptive quadrature agrees with glmer's", {
  skip_if_not_installed("lme4")
  sal <- salamanders()
  ours <- quenfold(count ~ mined + (1 | site), sal, nAGQ = 25)
  ref <- lme4::glmer(count ~ mined + (1 | site), sal, family = poisson, nAGQ = 25)
  # glmer's quadrature log-likelihood leaves out sum(y log y - y - lgamma(y + 1))
  y <- sal$count
  constant <- sum(ifelse(y > 0, y * log(y), 0) - y - lgamma(y + 1))
  expect_equal(ours$loglik, as.numeric(logLik(ref)) + constant, tolerance = 1e-6, scale = 1)
  # the Laplace fit sits below, as an approximation of the same integral
  laplace <- quenfold(count ~ mined + (1 | site), sal)
  expect_lt(abs(laplace$loglik - ours$loglik), 0.1)
})

test_that("censored counts: the log-likelihood is the integral of R's own probabilities", {
  skip_if_not_installed("glmmTMB")   # the data
  sal <- salamanders()
  # top-coded at 4 and binned: 0, 1-2, 3, at least 4
  sal$lower <- c(0, 1, 1, 3, 4)[pmin(sal$count, 4) + 1]
  sal$upper <- c(0, 2, 2, 3, Inf)[pmin(sal$count, 4) + 1]
  fit <- quenfold(cbind(lower, upper) ~ mined + (1 | site), sal, dist = "negbin", nAGQ = 25)
  beta <- fit$coefficients$count
  theta <- fit$theta
  s <- fit$sd[["count"]]
  eta <- drop(model.matrix(fit) %*% beta)
  by_group <- split(seq_len(nrow(sal)), sal$site)
  re <- ranef(fit)$count
  brute <- sum(vapply(names(by_group), function(site) {
    rows <- by_group[[site]]
    log_integrand <- function(b) {
      mu <- exp(eta[rows] + b)
      lo <- sal$lower[rows]
      up <- sal$upper[rows]
      P <- ifelse(is.finite(up), pnbinom(up, size = theta, mu = mu), 1) -
        ifelse(lo > 0, pnbinom(lo - 1, size = theta, mu = mu), 0)
      sum(log(P)) + dnorm(b, 0, s, log = TRUE)
    }
    # centred on the group's mode and scaled by its conditional SD, so that
    # integrate() sees a function of order one over the real line
    centre <- re[site, 1]
    scale <- re[site, 2]
    top <- log_integrand(centre)
    f <- function(t) vapply(centre + scale * t, function(b) exp(log_integrand(b) - top), 1)
    top + log(scale) + log(integrate(f, -30, 30, rel.tol = 1e-12)$value)
  }, 1))
  expect_equal(fit$loglik, brute, tolerance = 1e-6, scale = 1)
  expect_lt(max(abs(fit$gradient)), 1e-4)
  expect_true(fit$interval)
})

