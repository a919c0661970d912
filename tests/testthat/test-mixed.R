# Random intercepts: the gradient of the marginal likelihood, weights, an SD
# at zero, bad input, and the methods.

salamanders <- function() {
  data("Salamanders", package = "glmmTMB", envir = environment())
  Salamanders
}

# A small grouped data set with weights, an offset, intervals and
# right-censored counts.
set.seed(21)
small <- local({
  n <- 90
  g <- factor(rep(letters[1:9], each = 10))
  x <- rnorm(n)
  expo <- runif(n, 0.5, 2)
  mu <- expo * exp(0.4 + 0.5 * x + rnorm(9, sd = 0.6)[g])
  y <- ifelse(runif(n) < 0.2, 0, rnbinom(n, size = 2, mu = mu))
  lower <- pmax(0, y - rbinom(n, 1, 0.4))
  upper <- ifelse(runif(n) < 0.15, Inf, y + rbinom(n, 2, 0.3))
  data.frame(y, x, g, expo, lower, upper, w = rep_len(c(1, 2, 1, 3), n))
})

test_that("the gradient is that of the marginal likelihood (finite differences)", {
  skip_if_not_installed("numDeriv")
  # ZINB with intervals, right-censored counts, weights and an offset;
  # one random intercept, then one in each part; Laplace and quadrature
  fit <- quenfold(cbind(lower, upper) ~ x + offset(log(expo)) + (1 | g) | x, small,
                  weights = w, dist = "negbin", hessian = FALSE)
  md <- fit$mixed_data
  par0 <- c(unlist(fit$coefficients), log(fit$theta)) + c(0.05, -0.1, 0.2, 0.1, -0.2)
  cases <- list(list("eta", 1L), list(c("eta", "zeta"), 1L), list("zeta", 1L),
                list("eta", 25L), list(c("eta", "zeta"), 25L))
  for (case in cases) {
    dims <- case[[1]]
    nAGQ <- case[[2]]
    md$dims <- dims
    obj <- quenfold:::mixed_objective(md, nAGQ)
    par <- c(par0, log(c(0.7, 0.9)[seq_along(dims)]))
    num <- numDeriv::grad(obj$value, par, method.args = list(r = if (nAGQ == 1L) 4 else 2))
    # (the third derivatives of the Laplace gradient are differences of the
    # engine's second derivatives, good to about 1e-7; Fisher's identity at
    # 25 nodes per dimension is the quadrature's gradient to about as much)
    expect_equal(obj$gradient(par), num, tolerance = 1e-6,
                 info = paste(paste(dims, collapse = "+"), "nAGQ", nAGQ))
  }
})

test_that("case weights are replicated observations", {
  fit_w <- quenfold(y ~ x + (1 | g), small, weights = w, dist = "negbin")
  rep_rows <- small[rep(seq_len(nrow(small)), small$w), ]
  fit_r <- quenfold(y ~ x + (1 | g), rep_rows, dist = "negbin")
  expect_equal(fit_w$loglik, fit_r$loglik, tolerance = 1e-10)
  expect_equal(unlist(fit_w$coefficients), unlist(fit_r$coefficients), tolerance = 1e-6)
  expect_equal(fit_w$sd, fit_r$sd, tolerance = 1e-6)
})

test_that("an SD estimated at zero is reported as zero, not as a failure", {
  # every group holds the same counts: each group's residuals sum to zero at
  # the fixed-effects fit, so the score of the variance there is negative and
  # the maximum is at SD 0
  set.seed(5)
  one <- data.frame(x = rnorm(10))
  one$y <- rpois(10, exp(0.5 + 0.3 * one$x))
  d <- one[rep(1:10, 20), ]
  d$g <- factor(rep(1:20, each = 10))
  plain <- quenfold(y ~ x, d)
  fit <- expect_silent(quenfold(y ~ x + (1 | g), d))
  expect_true(fit$converged)
  expect_identical(fit$sd[["count"]], 0)
  expect_true(fit$at_zero[["count"]])
  expect_equal(fit$loglik, plain$loglik, tolerance = 1e-10)
  expect_equal(fit$coefficients$count, plain$coefficients$count, tolerance = 1e-6)
  expect_true(is.na(fit$SE.logsd[["count"]]))
  expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(plain)))), tolerance = 1e-4)
  expect_output(print(VarCorr(fit)), "boundary")
  expect_true(all(ranef(fit)$count[, 1] == 0))
})

test_that("bad input: one group, unsupported terms, missing groups under each na.action", {
  d <- small
  d$one <- factor("a")
  expect_error(quenfold(y ~ x + (1 | one), d), "one has 1 level")
  refused <- list(
    "is not a grouping factor" = y ~ x + (1 | g + x),
    "added to the other terms" = y ~ x * (1 | g))
  for (k in seq_along(refused))
    expect_error(quenfold(refused[[k]], d), names(refused)[k], fixed = TRUE,
                 info = deparse(refused[[k]]))
  expect_error(quenfold(y ~ x + (1 | g), d, nAGQ = 0), "nAGQ")
  expect_error(quenfold(y ~ x + (1 | g), d, nagq = 3), "unused argument")

  d$g[c(4, 17)] <- NA
  complete <- quenfold(y ~ x + (1 | g), d[-c(4, 17), ])
  omitted <- quenfold(y ~ x + (1 | g), d, na.action = na.omit)
  expect_equal(omitted$loglik, complete$loglik)
  excluded <- quenfold(y ~ x + (1 | g), d, na.action = na.exclude)
  expect_equal(excluded$loglik, complete$loglik)
  expect_error(quenfold(y ~ x + (1 | g), d, na.action = na.fail), "missing values")
  expect_error(quenfold(y ~ x + (1 | g), d, na.action = na.pass),
               "grouping factor g is missing for observation 4")
})

test_that("the methods of one fit", {
  skip_if_not_installed("glmmTMB")   # the data
  sal <- salamanders()
  fit <- quenfold(count ~ mined + (1 | site) | mined, sal, dist = "negbin")
  plain <- quenfold(count ~ mined | mined, sal, dist = "negbin")

  re <- ranef(fit)
  expect_named(re, "count")
  expect_equal(rownames(re$count), levels(sal$site))
  expect_true(all(re$count$condsd > 0 & re$count$condsd < fit$sd[["count"]]))
  vc <- VarCorr(fit)
  expect_equal(vc$sd, unname(fit$sd))
  expect_equal(vc$variance, unname(fit$sd^2))
  expect_output(print(summary(fit)), "Random intercepts \\(23 groups\\)")
  expect_output(print(fit), "site")

  # predictions: with the modes they are the fitted means; at the population
  # level those of the fixed effects alone
  expect_equal(predict(fit), fitted(fit))
  pop <- predict(fit, re.form = NA, type = "count")
  expect_equal(unname(pop), unname(exp(model.matrix(fit) %*% fit$coefficients$count)[, 1]))
  expect_equal(predict(fit, re.form = ~ 0), predict(fit, re.form = NA))
  site1 <- sal$site == levels(sal$site)[1]
  expect_equal(unname(predict(fit, type = "count")[site1]),
               unname(pop[site1] * exp(re$count[1, 1])))
  nd <- data.frame(mined = factor(c("yes", "no"), levels = levels(sal$mined)),
                   site = c(levels(sal$site)[1], "elsewhere"))
  expect_message(p <- predict(fit, nd, type = "zero"), "elsewhere")
  expect_equal(unname(p), unname(predict(fit, nd, type = "zero", re.form = NA)))
  expect_message(P <- predict(fit, nd, type = "prob", at = 0:2))
  expect_equal(dim(P), c(2L, 3L))

  # simulation: reproducible with a seed; with the modes the mean is the fit's
  s1 <- simulate(fit, nsim = 2, seed = 3)
  expect_equal(s1, simulate(fit, nsim = 2, seed = 3))
  expect_equal(dim(s1), c(nrow(sal), 2L))
  big <- simulate(fit, nsim = 200, seed = 1, re.form = NULL)
  expect_equal(mean(as.matrix(big)), mean(fitted(fit)), tolerance = 0.03)

  # likelihood: df counts the SD; AIC, anova and lrtest see it
  ll <- logLik(fit)
  expect_equal(attr(ll, "df"), 6)
  expect_equal(AIC(fit), -2 * fit$loglik + 12)
  a <- anova(fit, plain)
  expect_equal(a[2, "Chisq"], 2 * (fit$loglik - plain$loglik))
  expect_equal(a[2, "Df"], 1)
  skip_if_not_installed("lmtest")
  lr <- lmtest::lrtest(plain, fit)
  expect_equal(lr[2, "Chisq"], a[2, "Chisq"])

  # update keeps the random terms
  more <- update(fit, . ~ . + cover)
  expect_s3_class(more, "quenfold_mixed")
  expect_equal(names(more$coefficients$count), c("(Intercept)", "minedno", "cover"))
  expect_error(sandwich::estfun(fit), "not independent")
})
