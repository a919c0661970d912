# Fits with random intercepts through the methods of every fit: predictions
# with the fit's own bases for new data, delta-method standard errors, the
# residuals, rootogram, simulation and emmeans of the plain views of the
# fit, the setup they share with plain fits, and cluster fits.

grouse <- function() {
  data("grouseticks", package = "lme4", envir = environment())
  grouseticks
}

salamanders <- function() {
  data("Salamanders", package = "glmmTMB", envir = environment())
  Salamanders
}

test_that("newdata gets the fit's own bases: predictions equal fitted() and glmmTMB's", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("lme4")   # the data
  gt <- grouse()
  rows <- c(1, 100, 200, 350)
  for (f in list(TICKS ~ YEAR + scale(HEIGHT) + (1 | LOCATION),
                 TICKS ~ YEAR + poly(HEIGHT, 2) + (1 | LOCATION))) {
    fit <- quenfold(f, gt, dist = "negbin")
    tmb <- glmmTMB::glmmTMB(f, gt, family = glmmTMB::nbinom2)
    nd <- gt[rows, ]
    expect_equal(predict(fit, nd), fitted(fit)[rows], tolerance = 1e-10, info = deparse(f))
    expect_equal(unname(predict(fit, nd)), unname(predict(tmb, nd, type = "response")),
                 tolerance = 1e-4, info = deparse(f))
    # population level, with standard errors from the fixed effects alone
    p <- predict(fit, nd, type = "link", re.form = NA, se.fit = TRUE)
    q <- predict(tmb, nd, type = "link", re.form = NA, se.fit = TRUE)
    expect_equal(unname(p$fit), unname(q$fit), tolerance = 1e-4, info = deparse(f))
    expect_equal(unname(p$se.fit), unname(q$se.fit), tolerance = 1e-3, info = deparse(f))
  }
})

test_that("se.fit given the modes is the delta method of the fixed effects, by hand", {
  skip_if_not_installed("glmmTMB")   # the data
  sal <- salamanders()
  fit <- quenfold(count ~ mined + (1 | site) | mined + (1 | site), sal)
  nd <- sal[c(1, 50, 300), ]
  X <- model.matrix(~ mined, nd)
  re <- ranef(fit)
  site <- as.character(nd$site)
  eta <- unname(drop(X %*% fit$coefficients$count) + re$count[site, 1])
  zeta <- unname(drop(X %*% fit$coefficients$zero) + re$zero[site, 1])
  mu <- exp(eta)
  p0 <- plogis(zeta)
  # E[Y] = (1 - p0) mu: d/dbeta = (1 - p0) mu x, d/dgamma = -mu p0 (1 - p0) z
  J <- cbind((1 - p0) * mu * X, -mu * p0 * (1 - p0) * X)
  V <- fit$vcov.full[1:4, 1:4]
  se <- unname(sqrt(rowSums((J %*% V) * J)))
  got <- predict(fit, nd, se.fit = TRUE)
  expect_equal(unname(got$fit), (1 - p0) * mu, tolerance = 1e-10)
  expect_equal(unname(got$se.fit), se, tolerance = 1e-6)
  ci <- predict(fit, nd, interval = "confidence", level = 0.9)
  z <- qnorm(0.95)
  expect_equal(unname(ci[, "lwr"]), (1 - p0) * mu * exp(-z * se / ((1 - p0) * mu)),
               tolerance = 1e-6)
  # the zero part's standard error is that of zeta, the same with or without the modes
  zl <- predict(fit, nd, type = "zero.link", se.fit = TRUE)
  expect_equal(unname(zl$fit), zeta, tolerance = 1e-10)
  expect_equal(unname(zl$se.fit), unname(sqrt(rowSums((X %*% vcov(fit, model = "zero")) * X))),
               tolerance = 1e-8)
})

test_that("plain and mixed fits share the setup and the arithmetic of the likelihood", {
  set.seed(3)
  d <- data.frame(g = factor(sample(letters[1:8], 120, replace = TRUE)), x = rnorm(120),
                  h = runif(120, 10, 20), expo = runif(120, 1, 3), w = rep(1:3, 40))
  d$y <- rnbinom(120, size = 2, mu = d$expo * exp(0.2 + 0.4 * d$x + rnorm(8, sd = 0.6)[d$g]))
  d$x[5] <- NA
  plain <- quenfold(y ~ x + scale(h) + offset(log(expo)) | x, d, weights = w,
                    dist = "negbin", x = TRUE)
  mixed <- quenfold(y ~ x + scale(h) + offset(log(expo)) + (1 | g) | x, d, weights = w,
                    dist = "negbin", x = TRUE)
  expect_identical(mixed$x, plain$x)
  expect_identical(mixed$offset, plain$offset)
  expect_identical(mixed$weights, plain$weights)
  expect_identical(attr(mixed$terms$full, "predvars"), attr(plain$terms$full, "predvars"))
  expect_identical(mixed$levels, plain$levels)
  expect_identical(names(mixed$na.action), names(plain$na.action))
  expect_identical(mixed$layout$full[mixed$layout$engine], plain$layout$full)
  expect_identical(mixed$layout$full[mixed$layout$index$sd], "log(sd_count)")

  # as its SD tends to 0 the Laplace marginal likelihood is the plain
  # likelihood (the gap is -log(1 + s^2 m) / 2 per group), and its gradient
  # in the fixed effects the plain score, 0 at the plain maximum
  obj <- quenfold:::mixed_objective(mixed$mixed_data, 1L)
  par <- c(unlist(plain$coefficients, use.names = FALSE), log(plain$theta), log(1e-7))
  expect_equal(obj$value(par), plain$loglik, tolerance = 1e-10)
  expect_lt(max(abs(obj$gradient(par)[1:5])), 1e-4)
})

test_that("Poisson intervals: the marginal likelihood is the integral of R's ppois", {
  skip_if_not_installed("glmmTMB")   # the data
  sal <- salamanders()
  sal$lower <- c(0, 1, 1, 3, 4)[pmin(sal$count, 4) + 1]
  sal$upper <- c(0, 2, 2, 3, Inf)[pmin(sal$count, 4) + 1]
  fit <- quenfold(cbind(lower, upper) ~ mined + (1 | site), sal, nAGQ = 25)
  expect_true(fit$converged)
  eta <- drop(model.matrix(fit) %*% fit$coefficients$count)
  s <- fit$sd[["count"]]
  re <- ranef(fit)$count
  brute <- sum(vapply(split(seq_len(nrow(sal)), sal$site), function(rows) {
    site <- as.character(sal$site[rows[1]])
    log_integrand <- function(b) {
      mu <- exp(eta[rows] + b)
      P <- ppois(sal$upper[rows], mu) - ppois(sal$lower[rows] - 1, mu)
      sum(log(P)) + dnorm(b, 0, s, log = TRUE)
    }
    centre <- re[site, 1]
    scale <- re[site, 2]
    top <- log_integrand(centre)
    f <- function(t) vapply(centre + scale * t, function(b) exp(log_integrand(b) - top), 1)
    top + log(scale) + log(integrate(f, -30, 30, rel.tol = 1e-12)$value)
  }, 1))
  expect_equal(fit$loglik, brute, tolerance = 1e-6, scale = 1)
  # the interval means lie within the intervals
  observed <- fitted(fit) + residuals(fit, type = "response")
  expect_true(all(observed >= sal$lower - 1e-12 & observed <= sal$upper + 1e-12))
})

test_that("the methods of every fit on mixed fits: shapes, seeds, emmeans, the formula", {
  skip_if_not_installed("glmmTMB")   # the data
  sal <- salamanders()
  sal$lower <- pmax(sal$count - 1, 0)
  sal$upper <- sal$count + 1
  fits <- list(
    nb = quenfold(count ~ mined + (1 | site), sal, dist = "negbin"),
    zinb = quenfold(count ~ mined + (1 | site) | mined, sal, dist = "negbin"),
    "zip, both parts" = quenfold(count ~ mined + (1 | site) | mined + (1 | site), sal),
    "interval poisson" = quenfold(cbind(lower, upper) ~ mined + (1 | site), sal))
  n <- nrow(sal)
  nd <- data.frame(mined = factor(c("yes", "no")), site = levels(sal$site)[1:2])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (name in names(fits)) {
    fit <- fits[[name]]
    zero_part <- fit$family$zero_part
    for (type in c("response", "count", "link", if (zero_part) c("zero", "zero.link"))) {
      p <- predict(fit, nd, type = type, se.fit = TRUE)
      expect_length(p$fit, 2L)
      expect_true(all(is.finite(p$se.fit) & p$se.fit > 0), info = paste(name, type))
    }
    expect_equal(dim(predict(fit, nd, type = "prob", at = 0:3)), c(2L, 4L))
    expect_equal(dim(predict(fit, type = "terms")), c(n, 1L))
    expect_equal(unname(predict(fit, type = "interval", re.form = NULL)),
                 unname(fitted(fit) + residuals(fit, type = "response")), tolerance = 1e-8)
    for (type in c("pearson", "response", "quantile"))
      expect_true(all(is.finite(residuals(fit, type = type))), info = paste(name, type))
    expect_identical(residuals(fit, "quantile", seed = 4), residuals(fit, "quantile", seed = 4))
    tab <- plot(fit)
    expect_equal(sum(tab$observed), n)
    if (!fit$interval) expect_equal(sum(tab$expected), n, tolerance = 1e-3)

    s <- simulate(fit, nsim = 3, seed = 9, newdata = nd)
    expect_identical(s, simulate(fit, nsim = 3, seed = 9, newdata = nd))
    expect_equal(attr(s, "seed")[1], 9)
    expect_equal(dim(s), c(2L, 3L))
    if (fit$interval) {
      binned <- simulate(fit, nsim = 1, seed = 1, intervals = cbind(c(0, 3), c(2, Inf)))
      expect_true(all(binned$sim_1[, "lower"] %in% c(0, 3)))
    }

    ci <- confint(fit)
    expect_identical(rownames(ci), names(coef(fit)))
    expect_identical(rownames(confint(fit, parm = "log(sd_count)")), "log(sd_count)")
    expect_identical(formula(fit), fit$formula)
    expect_identical(fit$random$count, quote((1 | site)))
    expect_error(sandwich::estfun(fit), "not independent")
    expect_error(sandwich::bread(fit), "not independent")
  }

  # emmeans at the population level: predict(re.form = NA) on the grid,
  # with its delta-method standard errors
  skip_if_not_installed("emmeans")
  fit <- fits$zinb
  grid <- data.frame(mined = factor(c("yes", "no"), levels = levels(sal$mined)))
  for (mode in c("response", "count")) {
    em <- summary(emmeans::emmeans(fit, ~ mined, mode = mode))
    p <- predict(fit, grid, type = mode, re.form = NA, se.fit = TRUE)
    # (the estimates' column is "emmean", or "count" for the count part)
    estimate <- em[[setdiff(names(em), c("mined", "SE", "df", "asymp.LCL", "asymp.UCL"))]]
    expect_equal(estimate, unname(p$fit), tolerance = 1e-8, info = mode)
    expect_equal(em$SE, unname(p$se.fit), tolerance = 1e-6, info = mode)
  }
})

test_that("updates and terms keep the random terms; summary names the law", {
  skip_if_not_installed("glmmTMB")   # the data
  sal <- salamanders()
  fit <- quenfold(count ~ mined + cover + (1 | site) | mined, sal, dist = "geometric")
  expect_output(print(summary(fit)), "geometric with log link")
  smaller <- update(fit, . ~ . - cover)
  expect_identical(formula(smaller), count ~ mined + (1 | site) | mined)
  expect_s3_class(smaller, "quenfold_mixed")
  tt <- terms(fit)
  expect_identical(attr(tt, "term.labels"), c("mined", "cover"))
  expect_true(quenfold:::has_random_terms(formula(tt)))
  # as step() and stepAIC() use them: the call's formula replaced by terms(fit)
  stepped <- fit
  stepped$call$formula <- stepped$formula <- tt
  expect_identical(formula(update(stepped, . ~ . - cover)), formula(smaller))
  expect_identical(formula(update(stepped, "~ . - cover")), formula(smaller))
  expect_error(quenfold(count ~ mined, sal, nAGQ = 3), "nAGQ")
})

test_that("a cluster fit of random intercepts is the one-process fit", {
  skip_on_cran()
  skip_if_not_installed("glmmTMB")   # the data
  cl <- tryCatch(parallel::makeCluster(2, type = "PSOCK", timeout = 120), error = function(e) e)
  if (inherits(cl, "error")) skip(paste("no 2-worker cluster here:", conditionMessage(cl)))
  on.exit(parallel::stopCluster(cl))
  sal <- salamanders()
  # the sites' rows interleave: each shard gathers its sites' rows
  local <- quenfold(count ~ mined + (1 | site) | mined, sal, dist = "negbin")
  on_cl <- quenfold(count ~ mined + (1 | site) | mined, sal, dist = "negbin", cluster = cl)
  expect_equal(on_cl$loglik, local$loglik, tolerance = 1e-10)
  expect_equal(on_cl$coefficients, local$coefficients, tolerance = 1e-6)
  expect_equal(on_cl$modes, local$modes, tolerance = 1e-6)
  expect_equal(on_cl$vcov.full, local$vcov.full, tolerance = 1e-4)
  again <- quenfold(count ~ mined + (1 | site) | mined, sal, dist = "negbin", cluster = cl)
  expect_identical(again$loglik, on_cl$loglik)
  expect_null(on_cl$mixed_data$cluster)
  expect_true(all(lengths(parallel::clusterCall(cl, function() ls(quenfold:::worker_fits))) == 0))
})
