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
    expect_equal(own - fitted(fit), residuals(fit), info = name)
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
