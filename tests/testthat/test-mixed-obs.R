# The per-observation terms behind the random-effects fits: the R reference
# (helper-obs-reference.R) against R's own distribution functions and
# numerical derivatives, and the compiled obs_derivs() against the reference.

family_of <- function(dist, zero, theta = NULL)
  list(dist = dist, zero = zero, has_theta = dist == "negbin" && is.null(theta), theta = theta,
       link = "logit")

# exact counts, finite intervals (one starting at 0), right-censored counts
lower <- c(0, 0, 3, 2, 5, 0, 7, 1)
upper <- c(0, 4, 3, Inf, 9, Inf, Inf, 1)
eta <- c(0.3, 1.2, -0.5, 1.5, 2, 0.1, 0.4, -1)
zeta <- c(-0.5, 0.2, 1, -1, 0.3, 0, 0.5, 2)
lt <- 0.4
models <- expand.grid(dist = c("poisson", "negbin"),
                      zero = c("none", "inflation", "hurdle", "truncated"),
                      stringsAsFactors = FALSE)

# The probability of each interval from R's distribution functions, by hand.
interval_probability <- function(dist, zero, mu, p, theta) {
  F <- function(k) if (dist == "poisson") ppois(k, mu) else pnbinom(k, size = theta, mu = mu)
  f0 <- if (dist == "poisson") dpois(0, mu) else dnbinom(0, size = theta, mu = mu)
  base <- ifelse(is.infinite(upper), 1, F(upper)) - ifelse(lower > 0, F(lower - 1), 0)
  switch(zero, none = base, inflation = (1 - p) * base + p * (lower == 0),
         hurdle = p * (base - f0 * (lower == 0)) / (1 - f0) + (1 - p) * (lower == 0),
         truncated = (base - f0 * (lower == 0)) / (1 - f0))
}

test_that("the reference's log-likelihood is that of R's distribution functions", {
  for (m in seq_len(nrow(models))) {
    dist <- models$dist[m]
    zero <- models$zero[m]
    R <- obs_derivs_reference(family_of(dist, zero), eta, zeta, lt, lower, upper)
    P <- interval_probability(dist, zero, exp(eta), plogis(zeta), exp(lt))
    ok <- P > 1e-12   # [0, 0] under the truncated law has probability 0
    expect_equal(R[ok, "loglik"], log(P[ok]), tolerance = 1e-12, info = paste(dist, zero))
    if (zero == "truncated") expect_equal(unname(R[lower == 0 & upper == 0, "loglik"]), -Inf)
  }
})

test_that("the reference's derivatives are numDeriv's of its log-likelihood", {
  skip_if_not_installed("numDeriv")
  for (m in seq_len(nrow(models))) {
    dist <- models$dist[m]
    zero <- models$zero[m]
    fam <- family_of(dist, zero)
    active <- c(TRUE, zero %in% c("inflation", "hurdle"), dist == "negbin")
    for (i in seq_along(eta)) {
      if (zero == "truncated" && upper[i] == 0) next
      D <- function(x) obs_derivs_reference(fam, x[1], x[2], x[3], lower[i], upper[i])
      x0 <- c(eta[i], zeta[i], lt)
      R <- D(x0)
      g <- numDeriv::grad(function(x) D(x)[1], x0)
      J <- numDeriv::jacobian(function(x) D(x)[2:4], x0)
      H <- matrix(R[c(5, 6, 7, 6, 8, 9, 7, 9, 10)], 3)
      info <- sprintf("%s %s, [%g, %g]", dist, zero, lower[i], upper[i])
      expect_equal(R[2:4][active], g[active], tolerance = 1e-8, info = info)
      expect_equal(H[active, active], J[active, active], tolerance = 1e-8, info = info)
      # the columns of a predictor the model lacks are 0
      second <- vapply(list(c(1, 1), c(1, 2), c(1, 3), c(2, 2), c(2, 3), c(3, 3)),
                       function(ab) active[ab[1]] && active[ab[2]], NA)
      expect_true(all(R[2:10][!c(active, second)] == 0), info = info)
    }
  }
})

test_that("obs_derivs() agrees with the reference for every model and kind of count", {
  for (m in seq_len(nrow(models))) {
    dist <- models$dist[m]
    zero <- models$zero[m]
    for (theta in if (dist == "negbin") list(NULL, 2.5) else list(NULL)) {
      fam <- quenfold:::qf_family(dist, zero, theta = theta)
      ok <- !(zero == "truncated" & upper == 0)
      z <- if (fam$zero_part) zeta[ok]
      got <- quenfold:::obs_derivs(fam, eta[ok], z, lt, lower[ok], upper[ok])
      want <- obs_derivs_reference(fam, eta[ok], z, lt, lower[ok], upper[ok])
      # with theta fixed, the log(theta) columns are not used by the fits
      cols <- if (is.null(theta)) 1:10 else c(1:3, 5:6, 8)
      expect_equal(unname(got[, cols]), unname(want[, cols]), tolerance = 1e-11,
                   info = paste(fam$name, if (!is.null(theta)) "fixed theta"))
    }
  }
})
