# A column in large units (a coefficient of the order of 1e-7) and the
# same column divided by 1000 describe the same model: the fits must agree
# in log-likelihood, in the coefficients up to that factor and in the
# standard errors, for the one-intercept group integrals and the general
# Laplace path alike.

scaling_data <- function() {
  set.seed(11)
  n <- 600
  g <- factor(rep(1:20, length.out = n))
  h <- factor(sample(rep(1:12, length.out = n)))
  area <- round(runif(n, 1500, 16000))
  b <- rnorm(20, sd = 0.3)[g]
  mu <- exp(0.8 + 4e-5 * area + b)
  zero <- rbinom(n, 1, plogis(-1 + 6e-5 * area + rnorm(20, sd = 0.5)[g]))
  data.frame(g = g, h = h, area = area, area_k = area / 1000,
             y = rnbinom(n, mu = mu, size = 3), yz = ifelse(zero == 1, 0, rpois(n, mu)))
}

test_that("a fit on a column in large units equals the fit on the rescaled column", {
  d <- scaling_data()
  cases <- list(
    nb_intercept = list(y ~ area + (1 | g), y ~ area_k + (1 | g), "negbin",
                        list(y ~ area + (1 | g), family = glmmTMB::nbinom2)),
    zip_zero_part = list(yz ~ area | area + (1 | g), yz ~ area_k | area_k + (1 | g), "poisson",
                         list(yz ~ area, ziformula = ~ area + (1 | g), family = poisson)),
    nb_crossed = list(y ~ area + (1 | g) + (1 | h), y ~ area_k + (1 | g) + (1 | h), "negbin",
                      list(y ~ area + (1 | g) + (1 | h), family = glmmTMB::nbinom2)))
  for (name in names(cases)) {
    cs <- cases[[name]]
    big <- expect_silent(quenfold(cs[[1]], data = d, dist = cs[[3]]))
    small <- quenfold(cs[[2]], data = d, dist = cs[[3]])
    expect_true(big$converged, label = name)
    # the same path to the maximum (up to rounding in a decision or two):
    # no step bound or ridge in the column's units
    expect_lte(abs(big$iterations - small$iterations), 2)
    expect_equal(big$loglik, small$loglik, tolerance = 1e-8 / abs(small$loglik), label = name)
    # the coefficient of area is 1000 times smaller, and so is its SE
    unit <- ifelse(grepl("area", names(coef(big))), 1000, 1)
    expect_equal(unname(coef(big) * unit), unname(coef(small)), tolerance = 1e-5, label = name)
    se_big <- sqrt(diag(vcov(big)))
    se_small <- sqrt(diag(vcov(small)))
    expect_true(all(is.finite(se_big)), label = name)
    expect_equal(unname(se_big * unit), unname(se_small), tolerance = 1e-5, label = name)
    if (requireNamespace("glmmTMB", quietly = TRUE)) {
      peer <- suppressWarnings(do.call(glmmTMB::glmmTMB, c(cs[[4]], list(data = d))))
      expect_equal(big$loglik, as.numeric(logLik(peer)), tolerance = 1e-6 / abs(big$loglik),
                   label = name)
    }
  }
})

test_that("on shards, a column in large units gives the fit of one process", {
  cl <- tryCatch(parallel::makeCluster(2, type = "PSOCK", timeout = 120), error = function(e) e)
  if (inherits(cl, "error")) skip(paste("a PSOCK cluster cannot start here:", conditionMessage(cl)))
  on.exit(parallel::stopCluster(cl))
  d <- scaling_data()[1:300, ]
  d$id <- as.integer(d$g)
  dir <- tempfile("mixed-scaling")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  files <- file.path(dir, c("a.rds", "b.rds"))
  saveRDS(d[d$id <= 10, ], files[1])
  saveRDS(d[d$id > 10, ], files[2])
  sh <- quenfold.shards(cl, files)
  on.exit(close(sh), add = TRUE, after = FALSE)
  # (the step of area's coefficient comes from its root mean square over
  # the shards' rows, which must be that of one process)
  spread <- quenfold(yz ~ area + (1 | id) | area, data = sh, dist = "poisson")
  one <- quenfold(yz ~ area + (1 | id) | area, data = d, dist = "poisson")
  expect_true(spread$converged)
  expect_equal(coef(spread), coef(one), tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(spread))), sqrt(diag(vcov(one))), tolerance = 1e-8)
})
