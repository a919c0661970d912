# The engine lays out its parameter vector from the design's columns:
# blocks of the right sizes whether or not the matrices name their columns,
# with log(theta) found where it is, also at the Poisson limit.

test_that("the engine's fit does not depend on the design's column names", {
  set.seed(31)
  n <- 400
  X <- cbind(1, rnorm(n))
  Z <- cbind(1, runif(n))
  cases <- list(
    list(dist = "negbin", zero = "inflation", y = ifelse(runif(n) < 0.3, 0,
                                                          rnbinom(n, size = 1.5, mu = exp(X %*% c(0.6, 0.4))))),
    list(dist = "negbin", zero = "hurdle", y = rnbinom(n, size = 3, mu = exp(X %*% c(0.3, -0.5)))),
    # counts less dispersed than Poisson ones: the maximum is the Poisson limit
    list(dist = "negbin", zero = "none", y = round(exp(0.5 + 0.3 * X[, 2]))))
  control <- quenfold.control()
  for (cs in cases) {
    family <- quenfold:::qf_family(cs$dist, cs$zero, "logit", NULL)
    data <- function(X, Z) list(family = family, lower = as.double(cs$y), upper = as.double(cs$y),
                                X = X, Z = if (family$zero_part) Z, offset_x = NULL,
                                offset_z = NULL, weights = NULL, threads = 1L)
    named <- quenfold:::engine_fit(data(`colnames<-`(X, c("a", "b")), `colnames<-`(Z, c("c", "d"))),
                                   NULL, control)
    plain <- quenfold:::engine_fit(data(X, Z), NULL, control)
    info <- cs$zero
    k <- 2L + 2L * family$zero_part + 1L
    expect_length(plain$par, k)
    for (e in c("par", "hessian", "vcov", "theta_limit", "value"))
      expect_identical(plain[[e]], named[[e]], info = paste(info, e))
    if (cs$zero == "none") {
      # log(theta) = Inf, no covariance for it, the Poisson fit's for the rest
      expect_true(plain$theta_limit)
      expect_identical(plain$par[k], Inf)
      expect_true(all(is.na(plain$vcov[k, ])))
      pois <- glm(cs$y ~ X[, 2], family = poisson)
      expect_equal(plain$par[1:2], unname(coef(pois)), tolerance = 1e-6)
      expect_equal(plain$vcov[1:2, 1:2], unname(vcov(pois)), tolerance = 1e-4)
    } else {
      expect_false(plain$theta_limit, info = info)
      expect_true(all(is.finite(diag(plain$vcov))), info = info)
    }
  }
})
