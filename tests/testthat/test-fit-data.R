# What quenfold() makes of its data: weights, offsets, interval responses,
# missing values and the components that keep the data.

# Counts from a zero-inflated negative binomial model with an exposure.
fit_data <- function(n = 300, seed = 12) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), f = factor(sample(c("a", "b", "c"), n, TRUE)),
                  z = runif(n), e = runif(n, 0.5, 2))
  mu <- d$e * exp(0.4 + 0.5 * d$x + c(a = 0, b = 0.3, c = -0.4)[as.character(d$f)])
  zero <- runif(n) < plogis(-1 + 1.5 * d$z)
  d$y <- ifelse(zero, 0, rnbinom(n, size = 2, mu = mu))
  d
}

# The four models on these data; `lhs` and `extra` (count-part terms) make
# the formula, as update() would mangle the `|`.
models <- list(poisson = list(zero = NULL, dist = "poisson"),
               negbin = list(zero = NULL, dist = "negbin"),
               zip = list(zero = "z", dist = "poisson"),
               zinb = list(zero = "z", dist = "negbin"))
model_formula <- function(m, lhs = "y", extra = NULL) {
  rhs <- paste(c("x + f", extra), collapse = " + ")
  if (!is.null(models[[m]]$zero)) rhs <- paste(rhs, "|", models[[m]]$zero)
  as.formula(paste(lhs, "~", rhs), env = parent.frame())
}

params <- function(fit)
  c(fit$coefficients$count, fit$coefficients$zero, if (!is.null(fit$theta)) log(fit$theta))
ses <- function(fit) sqrt(diag(fit$vcov.full))

expect_same_fit <- function(a, b, info, loglik = 1e-8, coef = 1e-6, se = 1e-4) {
  expect_equal(a$loglik, b$loglik, tolerance = loglik, info = info)
  expect_equal(params(a), params(b), tolerance = coef, info = info)
  expect_equal(ses(a), ses(b), tolerance = se, info = info)
}

test_that("integer weights give the fit to the data with rows repeated", {
  d <- fit_data()
  set.seed(3)
  w <- rpois(nrow(d), 1.2)   # zeros included: those rows drop out
  rep_rows <- d[rep(seq_len(nrow(d)), w), ]
  d$w <- w
  d$lo <- d$y; d$hi <- d$y + (d$y > 2)
  rep_rows$lo <- rep_rows$y; rep_rows$hi <- rep_rows$y + (rep_rows$y > 2)
  for (m in names(models)) {
    f <- model_formula(m)
    weighted <- quenfold(f, data = d, weights = w, dist = models[[m]]$dist)
    repeated <- quenfold(f, data = rep_rows, dist = models[[m]]$dist)
    expect_same_fit(weighted, repeated, m)
    expect_equal(weighted$n, sum(w > 0), info = m)
    expect_equal(weighted$df.residual, sum(w > 0) - length(params(weighted)), info = m)
  }
  fi <- model_formula("zinb", "cbind(lo, hi)")
  expect_same_fit(quenfold(fi, data = d, weights = w, dist = "negbin"),
                  quenfold(fi, data = rep_rows, dist = "negbin"), "interval zinb")
})

test_that("interval fits equal the complete-data fit when every interval is one count", {
  d <- fit_data()
  d$lo <- d$y; d$hi <- d$y
  for (m in names(models)) {
    dist <- models[[m]]$dist
    exact <- quenfold(model_formula(m, extra = "offset(log(e))"), data = d, dist = dist)
    binned <- quenfold(model_formula(m, "cbind(lo, hi)", "offset(log(e))"), data = d,
                       dist = dist)
    survd <- quenfold(model_formula(m, "survival::Surv(lo, hi, type = 'interval2')"),
                      offset = log(e), data = d, dist = dist)
    expect_true(binned$interval && !exact$interval, info = m)
    expect_same_fit(exact, binned, m)
    expect_same_fit(exact, survd, m)
    expect_equal(binned$fitted.values, exact$fitted.values, tolerance = 1e-6, info = m)
    # the interval mean of a one-count interval is the count itself
    expect_equal(binned$residuals, exact$residuals, tolerance = 1e-6, info = m)
  }
})

test_that("interval ends: a missing lower end is 0, and Surv reads as cbind", {
  d <- fit_data()
  d$lo <- pmax(d$y - 1, 0); d$hi <- d$y + 2
  ref <- quenfold(cbind(lo, hi) ~ x | z, data = d, dist = "negbin")
  open <- d$lo == 0
  d$lo[open] <- NA
  na_lower <- quenfold(cbind(lo, hi) ~ x | z, data = d, dist = "negbin")
  surv <- quenfold(survival::Surv(lo, hi, type = "interval2") ~ x | z, data = d,
                   dist = "negbin")
  expect_equal(na_lower$loglik, ref$loglik, tolerance = 1e-12)
  expect_equal(surv$loglik, ref$loglik, tolerance = 1e-12)
  expect_equal(params(surv), params(ref), tolerance = 1e-10)
  expect_equal(unname(surv$y[open, "lower"]), rep(0, sum(open)))
  expect_identical(colnames(surv$y), c("lower", "upper"))
  # the kept model frame holds the response as given
  expect_true(all(is.na(model.response(na_lower$model)[open, 1])))
  # interval means lie within their intervals
  inside <- ref$residuals + ref$fitted.values
  expect_true(all(inside >= d$y - 1 - 1e-9 & inside <= d$hi + 1e-9))
})

test_that("offsets: formula terms, the argument, and the zero part", {
  d <- fit_data()
  d$half <- log(d$e) / 2
  term <- quenfold(y ~ x + f + offset(log(e)) | z, data = d, dist = "negbin")
  argument <- quenfold(y ~ x + f | z, offset = log(e), data = d, dist = "negbin")
  split <- quenfold(y ~ x + f + offset(half) | z, offset = half, data = d, dist = "negbin")
  expect_same_fit(term, argument, "argument", loglik = 1e-12, coef = 1e-8, se = 1e-6)
  expect_same_fit(term, split, "split", loglik = 1e-12, coef = 1e-8, se = 1e-6)
  expect_equal(term$offset$count, log(d$e))
  expect_null(term$offset$zero)
  expect_equal(unname(term$fitted.values),
               unname((1 - plogis(drop(model.matrix(~ z, d) %*% term$coefficients$zero))) *
                        exp(drop(model.matrix(~ x + f, d) %*% term$coefficients$count) +
                              log(d$e))), tolerance = 1e-12)
  # an offset on the zero part moves its intercept when it is constant
  shifted <- quenfold(y ~ x + f | z + offset(rep(0.7, nrow(d))), data = d, dist = "negbin")
  plain <- quenfold(y ~ x + f | z, data = d, dist = "negbin")
  expect_equal(shifted$loglik, plain$loglik, tolerance = 1e-10)
  expect_equal(shifted$coefficients$zero[[1]], plain$coefficients$zero[[1]] - 0.7,
               tolerance = 1e-6)
  expect_equal(shifted$offset$zero, rep(0.7, nrow(d)))
})

test_that("missing values, subsets and the components that keep the data", {
  d <- fit_data()
  d$x[3] <- NA
  d$y[7] <- NA
  fit <- quenfold(y ~ x + f | z, data = d, dist = "negbin", x = TRUE)
  ref <- quenfold(y ~ x + f | z, data = d[-c(3, 7), ], dist = "negbin")
  expect_same_fit(fit, ref, "na.omit", loglik = 1e-12, coef = 1e-10, se = 1e-8)
  expect_equal(nrow(fit$model), nrow(d) - 2)
  expect_equal(names(fit$fitted.values), rownames(d)[-c(3, 7)])
  expect_error(quenfold(y ~ x + f | z, data = d, na.action = na.fail), "missing values")
  sub <- quenfold(y ~ x + f | z, data = d, subset = f != "c", dist = "negbin")
  expect_equal(sub$n, sum(d$f != "c" & !is.na(d$x) & !is.na(d$y)))
  expect_identical(sub$levels$f, c("a", "b"))
  expect_identical(names(fit$x), c("count", "zero"))
  expect_identical(colnames(fit$x$count), names(fit$coefficients$count))
  expect_null(quenfold(y ~ x, data = d, model = FALSE, y = FALSE)$model)
  expect_equal(unname(fit$y), d$y[-c(3, 7)])
  expect_equal(unname(fit$residuals), unname(fit$y - fit$fitted.values))
})

test_that("right-censored counts: the likelihood of R's ppois / pnbinom, at its maximum", {
  skip_if_not_installed("numDeriv")
  d <- fit_data()
  # counts of 4 or more recorded as "at least 4", in both notations
  d$lo <- pmin(d$y, 4)
  d$hi <- ifelse(d$y >= 4, Inf, d$y)
  d$hi_na <- ifelse(d$y >= 4, NA, d$y)
  X <- model.matrix(~ x + f, d)
  Z <- model.matrix(~ z, d)
  for (m in c("poisson", "zinb")) {
    fit <- quenfold(model_formula(m, "cbind(lo, hi)"), data = d, dist = models[[m]]$dist)
    surv <- quenfold(model_formula(m, "survival::Surv(lo, hi_na, type = 'interval2')"),
                     data = d, dist = models[[m]]$dist)
    expect_equal(surv$loglik, fit$loglik, tolerance = 1e-12, info = m)
    expect_true(is.infinite(fit$y[which.max(d$y), "upper"]), info = m)
    # R's own interval log-likelihood from ppois / pnbinom: the same value at
    # the estimates, and a maximum there
    fam <- fit$family
    loglik_r <- function(par) {
      p <- ncol(X)
      mu <- exp(drop(X %*% par[seq_len(p)]))
      pi0 <- if (fam$zero.inflated) plogis(drop(Z %*% par[p + seq_len(ncol(Z))])) else 0
      theta <- if (fam$has_theta) exp(par[length(par)]) else NULL
      cdf <- function(k) {
        f <- if (is.null(theta)) ppois(k, mu) else pnbinom(k, size = theta, mu = mu)
        ifelse(k < 0, 0, pi0 + (1 - pi0) * f)
      }
      upper <- ifelse(is.finite(d$hi), cdf(d$hi), 1)
      sum(log(upper - cdf(d$lo - 1)))
    }
    est <- params(fit)
    expect_equal(loglik_r(est), fit$loglik, tolerance = 1e-10, info = m)
    step <- drop(fit$vcov.full %*% numDeriv::grad(loglik_r, est))
    expect_lt(max(abs(step) / sqrt(diag(fit$vcov.full))), 1e-4)
    # interval means of the open intervals lie above their lower ends
    open <- is.infinite(d$hi)
    expect_true(all(fit$residuals[open] + fit$fitted.values[open] >= 4), info = m)
  }
})

test_that("without overdispersion the negative binomial fit is the Poisson limit", {
  d <- fit_data()
  # counts less dispersed than Poisson ones: the likelihood grows with theta
  d$u <- round(exp(0.5 + 0.3 * d$x))
  expect_silent(nb <- quenfold(u ~ x, data = d, dist = "negbin"))
  pois <- quenfold(u ~ x, data = d)
  expect_true(nb$converged)
  expect_identical(nb$theta, Inf)
  expect_true(is.na(nb$SE.logtheta))
  expect_equal(nb$coefficients$count, pois$coefficients$count, tolerance = 1e-5)
  expect_equal(nb$loglik, pois$loglik, tolerance = 1e-6)
  expect_equal(sqrt(diag(nb$vcov)), sqrt(diag(pois$vcov)), tolerance = 1e-3)
  # the fitted law is the Poisson one
  expect_equal(exp(quenfold:::law_log_prob(nb$family, log(1.5), NULL, log(nb$theta), 2)),
               dpois(2, 1.5))
})

test_that("offset() terms longer than a deparsed line, and zero-part offsets of +-700", {
  d <- fit_data()
  # a call that deparse() splits over several lines: the frame names its
  # column by the whole call
  long <- paste(rep("0 * x", 120), collapse = " + ")
  expect_gt(nchar(long), 600)
  f <- as.formula(sprintf("y ~ x + f + offset(log(e) + %s)", long))
  fit <- quenfold(f, data = d)
  ref <- glm(f, family = poisson, data = d)
  expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-10)
  expect_equal(fit$offset$count, log(d$e))
  zf <- as.formula(sprintf("y ~ x | z + offset(%s)", long))
  expect_equal(quenfold(zf, data = d)$loglik, quenfold(y ~ x | z, data = d)$loglik,
               tolerance = 1e-10)
  # zero-part offsets of +700 make a structural zero certain (rows 1-20, all
  # zeros), of -700 impossible (rows 21-40): the likelihood of R's own
  # plogis / dpois, at its maximum
  skip_if_not_installed("numDeriv")
  d$oz <- c(rep(700, 20), rep(-700, 20), rep(0, nrow(d) - 40))
  d$y[1:20] <- 0
  fit <- quenfold(y ~ x | z + offset(oz), data = d)
  X <- model.matrix(~ x, d)
  Z <- model.matrix(~ z, d)
  loglik_r <- function(par) {
    mu <- exp(drop(X %*% par[1:2]))
    pi0 <- plogis(drop(Z %*% par[3:4]) + d$oz)
    sum(log(pi0 * (d$y == 0) + (1 - pi0) * dpois(d$y, mu)))
  }
  est <- unlist(fit$coefficients, use.names = FALSE)
  expect_equal(fit$loglik, loglik_r(est), tolerance = 1e-10)
  step <- drop(fit$vcov %*% numDeriv::grad(loglik_r, est))
  expect_lt(max(abs(step) / sqrt(diag(fit$vcov))), 1e-4)
})

test_that("a model without parameters is evaluated, not fitted", {
  d <- fit_data()
  fit <- quenfold(y ~ 0 + offset(log(e)), data = d)
  expect_true(fit$converged)
  expect_length(fit$coefficients$count, 0)
  expect_equal(fit$loglik, sum(dpois(d$y, d$e, log = TRUE)), tolerance = 1e-12)
})

test_that("the rootogram of huge counts bins them into a few classes, each summed exactly", {
  table_of <- function(fit, ...) {
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    plot(fit, ...)
  }
  set.seed(8)
  d <- data.frame(x = rnorm(200))
  d$y <- rnbinom(200, size = 4, mu = exp(13 + 0.5 * d$x))
  d$y[1:20] <- 0
  for (scale in c(1, 1000)) {   # counts around 1e6, then around 1e9
    d$u <- d$y * scale
    fit <- quenfold(u ~ x | 1, data = d, dist = "negbin")
    r <- table_of(fit)
    expect_lte(nrow(r), 40)
    # classes in order, adjacent, from 0 to the largest count
    expect_identical(r$lower, c(0, head(r$upper, -1) + 1))
    expect_identical(max(r$upper), max(d$u))
    expect_equal(sum(r$observed), nrow(d))
    expect_identical(r$observed[1], 20)
    # expected frequencies: R's own pnbinom over each class (its distribution
    # function at both ends), plus the zero part at 0
    mu <- predict(fit, type = "count")
    p0 <- predict(fit, type = "zero")
    expected <- vapply(seq_len(nrow(r)), function(j)
      sum(p0 * (r$lower[j] == 0) + (1 - p0) *
            (pnbinom(r$upper[j], size = fit$theta, mu = mu) -
               pnbinom(r$lower[j] - 1, size = fit$theta, mu = mu))), 0)
    expect_equal(r$expected, expected, tolerance = 1e-8)
  }
  # few counts keep a class each; max.classes sets the binning
  expect_identical(rownames(table_of(quenfold(y ~ 1, data = data.frame(y = 0:5)))),
                   as.character(0:5))
  expect_lte(nrow(table_of(fit, max.classes = 8)), 8)
  expect_error(table_of(fit, max.classes = 1), "max.classes must be a number of at least 2")
})
