# Predictions and the rootogram's frequencies.  Oracles: pscl's predict for
# the same coefficients (new data with factor levels and offsets), direct
# sums of R's dpois/dnbinom over each interval, and hand counts of the data.

skip_if_not_installed("pscl")
bio <- binned_biochemists()
bio$years <- rep_len(c(1, 2, 0.5, 3, 1.5), nrow(bio))

# Rows of every factor level, and one with a character value that the
# fit's levels turn into a factor.
newdata <- bio[c(1, 12, 300, 640, 915), c("fem", "mar", "kid5", "phd", "ment")]
newdata$fem <- as.character(newdata$fem)
newdata$years <- c(1, 2, 0.5, 3, 1.5)

# Probability of counts k for each observation, from dpois/dnbinom.
dcount <- function(k, mu, pi0, theta) {
  base <- if (is.null(theta)) dpois(k, mu) else dnbinom(k, size = theta, mu = mu)
  pi0 * (k == 0) + (1 - pi0) * base
}

# Mean count within [lower, upper] of each observation, summed in R.
interval_mean_r <- function(lower, upper, mu, pi0, theta) {
  vapply(seq_along(lower), function(i) {
    k <- lower[i]:upper[i]
    P <- dcount(k, mu[i], if (length(pi0) > 1) pi0[i] else pi0, theta)
    sum(k * P) / sum(P)
  }, 0)
}

test_that("response, count, zero and prob predictions equal pscl's for the same coefficients", {
  f <- art ~ fem + mar + kid5 + ment + offset(log(phd)) | ment + offset(log(phd))
  for (dist in c("poisson", "negbin")) {
    fit <- quenfold(f, data = bio, dist = dist, offset = log(years))
    zi <- pscl::zeroinfl(f, data = bio, dist = dist, offset = log(years))
    zi$coefficients <- fit$coefficients
    zi$theta <- fit$theta
    for (type in c("response", "count", "zero"))
      expect_equal(predict(fit, newdata, type = type), predict(zi, newdata, type = type),
                   tolerance = 1e-12, info = paste(dist, type))
    expect_equal(predict(fit, newdata, type = "prob"), predict(zi, newdata, type = "prob"),
                 tolerance = 1e-12, info = dist)
    expect_identical(colnames(predict(fit, type = "prob")), as.character(0:max(bio$art)))
    expect_equal(predict(fit, newdata, type = "prob", at = c(0, 4, 30)),
                 predict(zi, newdata, type = "prob", at = c(0, 4, 30)), tolerance = 1e-12,
                 info = dist)
    # Rows that the na.action drops take their offsets with them.
    gappy <- newdata
    gappy$ment[2] <- NA
    expect_equal(predict(fit, gappy, na.action = na.omit), predict(fit, newdata)[-2],
                 info = dist)
  }
})

test_that("predictions for the fitted observations are the fit's own", {
  fit <- quenfold(art ~ fem + kid5 + offset(log(phd)) | ment, data = bio, dist = "negbin",
                  weights = w)
  expect_identical(predict(fit), fitted(fit))
  expect_equal(predict(fit, bio), fitted(fit))
  expect_equal(predict(fit, type = "count"), predict(fit, bio, type = "count"))
  expect_equal(predict(fit, type = "zero"), predict(fit, bio, type = "zero"))
  plain <- quenfold(art ~ fem + kid5, data = bio)
  expect_equal(unname(predict(plain, newdata, type = "zero")), rep(0, nrow(newdata)))
  expect_equal(predict(plain, newdata, type = "response"), predict(plain, newdata, type = "count"))
  # Each row of probabilities sums to 1 over enough counts.
  expect_equal(unname(rowSums(predict(fit, newdata, type = "prob", at = 0:200))),
               rep(1, nrow(newdata)), tolerance = 1e-12)
  expect_error(predict(fit, type = "prob", at = c(0, -1)), "non-negative whole counts")
  expect_error(predict(fit, type = "prob", at = 1.5), "non-negative whole counts")
})

test_that("interval means equal sums of dpois and dnbinom over each interval", {
  # The fits' own intervals, plus a wide one, an exact count and, where the
  # library has right censoring, an open one.
  nd <- rbind(newdata[, c("fem", "mar", "kid5", "ment", "phd")],
              newdata[1:2, c("fem", "mar", "kid5", "ment", "phd")])
  nd$lower <- c(0, 1, 3, 6, 11, 2, 4)
  nd$upper <- c(0, 2, 5, 10, 20, 30000, 4)
  models <- list(poisson = c("poisson", FALSE), negbin = c("negbin", FALSE),
                 zip = c("poisson", TRUE), zinb = c("negbin", TRUE))
  for (name in names(models)) {
    dist <- models[[name]][1]
    f <- if (as.logical(models[[name]][2]))
      cbind(lower, upper) ~ fem + mar + kid5 + ment | ment + offset(log(phd))
    else cbind(lower, upper) ~ fem + mar + kid5 + ment + offset(log(phd))
    fit <- quenfold(f, data = bio, dist = dist)
    mu <- predict(fit, nd, type = "count")
    pi0 <- predict(fit, nd, type = "zero")
    expected <- interval_mean_r(nd$lower, nd$upper, mu, pi0, fit$theta)
    got <- predict(fit, nd, type = "interval")
    expect_equal(unname(got), expected, tolerance = 1e-10, info = name)
    expect_equal(got[[7]], 4, info = name)
    # On the fitted observations, the residuals are interval mean - fitted.
    own <- predict(fit, type = "interval")
    h <- list(mu = predict(fit, type = "count"), pi0 = predict(fit, type = "zero"))
    rows <- c(1, 280, 700, 890, 911)
    expect_equal(unname(own[rows]),
                 interval_mean_r(bio$lower[rows], bio$upper[rows], h$mu[rows], h$pi0[rows],
                                 fit$theta), tolerance = 1e-10, info = name)
    expect_equal(own - fitted(fit), residuals(fit, type = "response"), info = name)
    # [lower, Inf): the sum up to far in the tail
    open <- nd[2:3, ]
    open$upper <- Inf
    long <- open
    long$upper <- 5000
    expect_equal(predict(fit, open, type = "interval"), predict(fit, long, type = "interval"),
                 tolerance = 1e-10, info = name)
  }
})

test_that("bad new data for interval means is refused with the reason", {
  fit <- quenfold(cbind(lower, upper) ~ fem + ment, data = bio)
  nd <- newdata[1:2, ]
  nd$lower <- c(3, 1)
  nd$upper <- c(2, 4)
  expect_error(predict(fit, nd, type = "interval"), "lower end of an interval exceeds")
  nd$upper <- c(4, 4.5)
  expect_error(predict(fit, nd, type = "interval"), "whole numbers")
  nd$lower <- c(-1, 1)
  nd$upper <- c(4, 4)
  expect_error(predict(fit, nd, type = "interval"), "non-negative")
})

test_that("the rootogram's frequencies are the hand counts of the data and of dnbinom", {
  table_of <- function(fit) {
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    plot(fit)
  }
  w <- bio$w
  # Exact counts: every count from 0 to the largest of positive weight.
  fit <- quenfold(art ~ fem + kid5 + ment | ment, data = bio, dist = "negbin", weights = w)
  r <- table_of(fit)
  k <- 0:max(bio$art[w > 0])
  expect_identical(rownames(r), as.character(k))
  expect_equal(r$observed, vapply(k, function(j) sum(w[bio$art == j]), 0))
  mu <- predict(fit, type = "count")
  pi0 <- predict(fit, type = "zero")
  expect_equal(r$expected, vapply(k, function(j) sum(w * dcount(j, mu, pi0, fit$theta)), 0),
               tolerance = 1e-12)
  # Interval data: one class per distinct interval.
  fit <- quenfold(cbind(lower, upper) ~ fem + kid5 + ment, data = bio, weights = w)
  r <- table_of(fit)
  expect_identical(rownames(r), c("0", "1-2", "3-5", "6-10", "11-20"))
  expect_equal(r$observed, as.vector(tapply(w, bio$lower, sum)))
  mu <- predict(fit, type = "count")
  expected <- vapply(seq_len(nrow(r)), function(j)
    sum(w * rowSums(vapply(r$lower[j]:r$upper[j], function(k) dpois(k, mu), mu))), 0)
  expect_equal(r$expected, expected, tolerance = 1e-12)
  # Top-coded counts: the open class [6, Inf) expects P(Y >= 6) of everyone.
  top <- bio
  top$upper[top$lower >= 6] <- Inf
  top$lower[top$lower >= 6] <- 6
  fit <- quenfold(cbind(lower, upper) ~ fem + kid5 + ment, data = top, dist = "negbin")
  r <- table_of(fit)
  expect_identical(rownames(r), c("0", "1-2", "3-5", "6+"))
  expect_equal(r$observed, c(275, 424, 178, 38))
  mu <- predict(fit, type = "count")
  expect_equal(r$expected[4], sum(pnbinom(5, size = fit$theta, mu = mu, lower.tail = FALSE)),
               tolerance = 1e-12)
  expect_equal(sum(r$expected), nrow(bio), tolerance = 1e-12)
})

# The prediction of `type` at parameters par = c(count, zero, log theta), by
# predict() itself on the fit with its estimates replaced.
predict_at <- function(fit, par, nd, type, at = NULL) {
  p <- length(fit$coefficients$count)
  q <- length(fit$coefficients$zero)
  fit$coefficients$count[] <- par[seq_len(p)]
  if (q > 0) fit$coefficients$zero[] <- par[p + seq_len(q)]
  if (isTRUE(fit$family$has_theta)) fit$theta <- exp(par[p + q + 1])
  as.vector(predict(fit, nd, type = type, at = at))
}

test_that("se.fit equals the delta method with numerical derivatives in the parameters", {
  skip_if_not_installed("numDeriv")
  nd <- newdata[, c("fem", "mar", "kid5", "ment", "phd")]
  nd$lower <- c(0, 1, 3, 6, 11)
  nd$upper <- c(0, 2, 5, Inf, 20)
  f <- cbind(lower, upper) ~ fem + kid5 + ment | ment + offset(log(phd))
  fits <- list(
    zinb = quenfold(art ~ fem + kid5 + ment + offset(log(phd)) | ment, data = bio,
                    dist = "negbin"),
    hurdle_nb = quenfold(art ~ fem + kid5 + ment | ment, data = bio, dist = "negbin",
                         zero = "hurdle"),
    zip_probit_interval = quenfold(f, data = bio, link = "probit"),
    truncated_nb = quenfold(art ~ fem + ment, data = bio[bio$art > 0, ], dist = "negbin",
                            zero = "truncated"))
  for (name in names(fits)) {
    fit <- fits[[name]]
    par <- c(fit$coefficients$count, fit$coefficients$zero,
             if (isTRUE(fit$family$has_theta)) log(fit$theta))
    V <- fit$vcov.full
    types <- c("link", "count", "zero", "response", "prob", if (fit$interval) "interval",
               if (fit$family$zero_part) "zero.link")
    for (type in types) {
      at <- if (type == "prob") c(0, 3)
      J <- numDeriv::jacobian(function(x) predict_at(fit, x, nd, type, at), par)
      expected <- sqrt(pmax(diag(J %*% V %*% t(J)), 0))
      got <- predict(fit, nd, type = type, at = at, se.fit = TRUE)$se.fit
      expect_equal(as.vector(got), expected, tolerance = 1e-6, info = paste(name, type))
    }
  }
})

test_that("confidence intervals are formed on the link scale and stay in range", {
  fit <- quenfold(art ~ fem + kid5 | kid5, data = bio)
  nd <- data.frame(fem = c("Men", "Women", "Women"), kid5 = c(0, 3, 10))
  nd$lower <- c(0, 1, 4)
  nd$upper <- c(3, Inf, 6)
  z <- qnorm(0.95)
  p <- predict(fit, nd, interval = "confidence", level = 0.9, se.fit = TRUE)
  # an extrapolated mean whose Wald interval would reach below 0
  expect_lt(p$fit[3, "fit"] - z * p$se.fit[3], 0)
  link <- predict(fit, nd, type = "link", se.fit = TRUE)
  # log mean -+ z se / mean: for the count mean exactly the link's interval
  count <- predict(fit, nd, type = "count", interval = "confidence", level = 0.9)
  expect_equal(unname(count[, "lwr"]), unname(exp(link$fit - z * link$se.fit)))
  expect_equal(unname(p$fit[, "lwr"]), unname(p$fit[, "fit"] * exp(-z * p$se.fit / p$fit[, "fit"])))
  zl <- predict(fit, nd, type = "zero.link", se.fit = TRUE)
  zero <- predict(fit, nd, type = "zero", interval = "confidence", level = 0.9)
  expect_equal(unname(zero[, "upr"]), unname(plogis(zl$fit + z * zl$se.fit)))
  binned <- quenfold(cbind(lower, upper) ~ fem + kid5 | kid5, data = bio)
  ranges <- list(response = c(0, Inf), zero = c(0, 1), interval = cbind(nd$lower, nd$upper))
  for (type in names(ranges)) {
    ci <- predict(binned, nd, type = type, interval = "confidence", level = 0.999)
    r <- ranges[[type]]
    lo <- if (is.matrix(r)) r[, 1] else r[1]
    hi <- if (is.matrix(r)) r[, 2] else r[2]
    expect_true(all(ci[, "lwr"] >= lo & ci[, "upr"] <= hi), info = type)
    expect_true(all(ci[, "lwr"] < ci[, "fit"] & ci[, "fit"] < ci[, "upr"]), info = type)
  }
  P <- predict(fit, nd, type = "prob", at = 0:2, interval = "confidence")
  expect_named(P, c("fit", "lwr", "upr"))
  expect_true(all(P$lwr > 0 & P$upr < 1 & P$lwr < P$fit & P$fit < P$upr))
  expect_error(predict(fit, nd, interval = "confidence", level = 95), "between 0 and 1")
  expect_error(predict(fit, nd, tpye = "link"), "unused argument \\(tpye = \"link\"\\)")
})

test_that("standard errors agree with a parametric bootstrap", {
  # 100 refits of a ZIP fit to data simulated from it: the bootstrap standard
  # deviation of a prediction has a relative standard error of about 7 %.
  fit <- quenfold(art ~ fem + kid5 + ment | ment, data = bio, x = TRUE)
  # (zero probabilities away from 0, where the delta method on the
  # probability scale holds: at 1000 refits the ratios of the bootstrap
  # standard deviations to the standard errors are 0.96 to 1.02)
  nd <- data.frame(fem = c("Men", "Women"), kid5 = c(0, 2), ment = c(6, 2))
  sims <- simulate(fit, 100, seed = 7)
  refit <- function(y) {
    r <- quenfold.fit(fit$x$count, y, fit$x$zero, zero = "inflation",
                      control = quenfold.control(hessian = FALSE, threads = 1))
    fit$coefficients <- r$coefficients
    c(predict(fit, nd), predict(fit, nd, type = "zero"))
  }
  boot <- vapply(sims, refit, numeric(4))
  se <- c(predict(fit, nd, se.fit = TRUE)$se.fit,
          predict(fit, nd, type = "zero", se.fit = TRUE)$se.fit)
  ratio <- apply(boot, 1, sd) / se
  expect_true(all(abs(ratio - 1) < 0.25), info = paste(round(ratio, 3), collapse = ", "))
})

test_that("interval means stay defined where every probability underflows", {
  # Intervals far above the mean: each dpois and dnbinom of them is 0 in
  # doubles, while in logs the mean is sum k e^(l_k - l_max) / sum e^(l_k - l_max).
  in_logs <- function(k, l) sum(k * exp(l - max(l))) / sum(exp(l - max(l)))
  pois <- quenfold(cbind(lower, upper) ~ fem, data = bio)
  nb <- quenfold(cbind(lower, upper) ~ fem, data = bio, dist = "negbin")
  ends <- list(c(700, 720, 5000), c(5000, 5020, 20000))
  for (m in 1:2) {
    fit <- list(pois, nb)[[m]]
    a <- ends[[m]]
    nd <- data.frame(fem = "Men", lower = a[c(1, 1, 3)], upper = c(a[2], Inf, a[3] + 200))
    mu <- predict(fit, nd, type = "count")[1]
    logf <- function(k) if (is.null(fit$theta)) dpois(k, mu, log = TRUE)
                        else dnbinom(k, size = fit$theta, mu = mu, log = TRUE)
    expect_identical(exp(logf(a[1])), 0)
    k1 <- a[1]:a[2]
    k2 <- a[1]:(a[1] + 3000)
    k3 <- a[3]:(a[3] + 200)
    expected <- c(in_logs(k1, logf(k1)), in_logs(k2, logf(k2)), in_logs(k3, logf(k3)))
    p <- predict(fit, nd, type = "interval", se.fit = TRUE, interval = "confidence")
    expect_equal(unname(p$fit[, "fit"]), expected, tolerance = 1e-10)
    expect_false(anyNA(p$fit) || anyNA(p$se.fit))
  }
})

test_that("the default counts of type = \"prob\" stop at 1000 whatever the largest count", {
  big <- data.frame(x = c(0, 1, 0, 1, 0, 1))
  big$y <- c(1e9, 2e9, 1.5e9, 2.5e9, 1e9, 3e9)
  fit <- quenfold(y ~ x, data = big)
  P <- predict(fit, type = "prob")
  expect_identical(colnames(P), as.character(0:1000))
  expect_true(all(P == 0))
  at <- c(1e9, 2e9)
  expect_equal(unname(predict(fit, type = "prob", at = at)[1, ]), dpois(at, fitted(fit)[1]))
})

test_that("type = \"terms\" is glm's, so that termplot works", {
  fit <- quenfold(art ~ fem + kid5 + poly(ment, 2) | ment, data = bio)
  g <- glm(art ~ fem + kid5 + poly(ment, 2), family = poisson, data = bio)
  g$coefficients[] <- fit$coefficients$count   # the count part's estimates
  mine <- predict(fit, newdata, type = "terms", se.fit = TRUE)
  glms <- predict(g, newdata, type = "terms")
  expect_equal(mine$fit, glms, ignore_attr = TRUE, tolerance = 1e-12)
  expect_equal(attr(mine$fit, "constant"), attr(glms, "constant"))
  expect_equal(unname(rowSums(mine$fit) + attr(mine$fit, "constant")),
               unname(predict(fit, newdata, type = "link")))
  # the standard errors of each term from vcov(model = "count")
  V <- vcov(fit, model = "count")
  X <- model.matrix(fit)
  Xc <- sweep(model.matrix(delete.response(terms(fit)), model.frame(delete.response(terms(fit)),
                                                                       newdata)), 2, colMeans(X))
  i <- 3
  expect_equal(unname(mine$se.fit[, "kid5"]), unname(sqrt(Xc[, i]^2 * V[i, i])))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_named(termplot(fit, se = TRUE, plot = FALSE), c("fem", "kid5", "ment"))
  expect_error(predict(fit, type = "terms", terms = "phd"), "no term of the count part")
})

test_that("log-probabilities of intervals equal the engine's for every model", {
  # The sums behind interval means and quantile residuals, against
  # obs_loglik(), which evaluates the fit's likelihood terms.
  fits <- list(
    quenfold(cbind(lower, upper) ~ fem + ment | ment, data = bio, dist = "negbin"),
    quenfold(cbind(lower, upper) ~ fem + ment | ment, data = bio, zero = "hurdle",
             link = "cloglog"),
    quenfold(art ~ fem + ment, data = bio[bio$art > 0, ], zero = "truncated", dist = "negbin"),
    quenfold(art ~ fem + ment | ment, data = bio, dist = "geometric", link = "probit"))
  nd <- bio[c(1, 100, 600, 900), c("fem", "ment")]
  ends <- cbind(c(0, 0, 3, 2, 40, 7), c(0, 4, 3, 200, Inf, Inf))
  for (fit in fits) {
    d <- quenfold:::new_design(fit, nd, na.pass, response = FALSE)
    lp <- quenfold:::predictors(fit, d)
    for (r in seq_len(nrow(ends))) {
      a <- rep(ends[r, 1], nrow(nd))
      b <- rep(ends[r, 2], nrow(nd))
      mine <- quenfold:::law_log_prob(fit$family, lp$eta, lp$zeta, lp$lt, a, b)
      engine <- quenfold:::obs_loglik(fit$family, lp$eta, lp$zeta, lp$lt, a, b)
      expect_equal(mine, engine, tolerance = 1e-10, info = paste(fit$family$name, r))
    }
  }
})
