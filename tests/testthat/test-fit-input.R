# Bad input to quenfold(): every case is refused with an error that names
# the problem, before anything is fitted.

bad_input_data <- function() {
  data.frame(y = c(0, 1, 2, 0, 3, 1, 0, 4, 2, 1, 0, 5),
             lo = c(0, 1, 2, 0, 3, 1, 0, 4, 2, 1, 0, 5),
             hi = c(0, 2, 2, 1, 5, 1, 0, 6, 2, 3, 0, 5),
             x = c(0.3, -1.2, 0.8, 1.5, -0.4, 0.1, -0.9, 2.1, 0.6, -0.2, -1.4, 1.1),
             g = factor(rep(c("a", "b", "c"), 4)),
             e = rep(c(1, 2), 6))
}

test_that("bad input is refused with an error naming the problem", {
  d <- bad_input_data()
  with_value <- function(col, i, v) { d[[col]][i] <- v; d }
  Surv <- survival::Surv
  cases <- list(
    list("negative count", quote(quenfold(y ~ x, data = with_value("y", 2, -1))),
         "negative counts"),
    list("non-integer count", quote(quenfold(y ~ x, data = with_value("y", 3, 1.5))),
         "whole numbers"),
    list("infinite count", quote(quenfold(y ~ x, data = with_value("y", 3, Inf))), "finite"),
    list("lower > upper (cbind)",
         quote(quenfold(cbind(lo, hi) ~ x, data = with_value("lo", 2, 3))),
         "lower end .* exceeds its upper end"),
    list("lower > upper (Surv)",
         quote(suppressWarnings(quenfold(Surv(lo, hi, type = "interval2") ~ x,
                                         data = with_value("lo", 2, 3)))),
         "lower end .* exceeds its upper end"),
    list("lower end -Inf", quote(quenfold(cbind(lo, hi) ~ x, data = with_value("lo", 2, -Inf))),
         "-Inf"),
    list("negative lower end", quote(quenfold(cbind(lo, hi) ~ x, data = with_value("lo", 2, -1))),
         "negative counts"),
    list("fractional interval end",
         quote(quenfold(cbind(lo, hi) ~ x, data = with_value("hi", 2, 2.5))),
         "not a whole number"),
    list("upper end of 2^53",
         quote(quenfold(cbind(lo, hi) ~ x, data = with_value("hi", 2, 2^53))),
         "interval end is too large \\(observation 2"),
    list("lower end of 2^53 with an open upper end",
         quote(quenfold(cbind(lo, hi) ~ x,
                        data = transform(with_value("lo", 2, 2^53), hi = replace(hi, 2, Inf)))),
         "interval end is too large \\(observation 2"),
    list("count of 2^53", quote(quenfold(y ~ x, data = with_value("y", 5, 2^53))),
         "count is too large \\(observation 5"),
    list("non-finite regressor", quote(quenfold(y ~ x, data = with_value("x", 4, Inf))),
         "count model matrix has non-finite values in column \"x\""),
    list("non-finite zero regressor",
         quote(quenfold(y ~ 1 | x, data = with_value("x", 4, -Inf))),
         "zero model matrix has non-finite values in column \"x\""),
    list("non-finite offset term",
         quote(quenfold(y ~ x + offset(log(e)), data = with_value("e", 5, 0))),
         "count offset is not finite"),
    list("non-finite offset argument",
         quote(quenfold(y ~ x, data = d, offset = c(rep(0, 11), Inf))),
         "count offset is not finite"),
    list("non-finite zero offset",
         quote(quenfold(y ~ x | 1 + offset(log(e)), data = with_value("e", 1, 0))),
         "zero offset is not finite"),
    list("negative weight", quote(quenfold(y ~ x, data = d, weights = c(-1, rep(1, 11)))),
         "non-negative"),
    list("infinite weight", quote(quenfold(y ~ x, data = d, weights = c(Inf, rep(1, 11)))),
         "finite"),
    list("mis-sized weights", quote(quenfold(y ~ x, data = d, weights = rep(1, 5))), "weights"),
    list("unknown dist", quote(quenfold(y ~ x, data = d, dist = "binomial")),
         "unknown dist \"binomial\""),
    list("unknown zero", quote(quenfold(y ~ x, data = d, zero = "deflation")),
         "unknown zero \"deflation\""),
    list("unknown link", quote(quenfold(y ~ x | x, data = d, link = "identity")),
         "unknown link \"identity\""),
    list("a link without a zero part", quote(quenfold(y ~ x, data = d, link = "probit")),
         "link is the link of the zero part"),
    list("theta = for a Poisson model", quote(quenfold(y ~ x, data = d, theta = 2)),
         "theta is given for a Poisson model"),
    list("theta for a geometric model",
         quote(quenfold(y ~ x, data = d, dist = "geometric", theta = 2)), "whose theta is 1"),
    list("a theta that is not positive",
         quote(quenfold(y ~ x, data = d, dist = "negbin", theta = 0)),
         "theta must be one positive"),
    list("zeros in truncated data", quote(quenfold(y ~ x, data = d, zero = "truncated")),
         "zeros in the response of a zero-truncated model \\(observation 1\\)"),
    list("an interval of zero only in truncated data",
         quote(quenfold(cbind(lo, hi) ~ x, data = d, zero = "truncated")),
         "zeros in the response of a zero-truncated model \\(observation 1\\)"),
    list("a truncated model with a zero part",
         quote(quenfold(y ~ x | x, data = d[d$y > 0, ], zero = "truncated")),
         "zero = \"truncated\" has none"),
    list("a hurdle without zeros",
         quote(quenfold(y ~ x | 1, data = d[d$y > 0, ], zero = "hurdle")),
         "no zeros: the zero part of a hurdle model"),
    list("a hurdle without positive counts",
         quote(quenfold(y ~ 1 | x, data = d[d$y == 0, ], zero = "hurdle")),
         "count part of a hurdle model"),
    list("no rows", quote(quenfold(y ~ x, data = d[0, ])), "no observations"),
    list("empty subset", quote(quenfold(y ~ x, data = d, subset = y > 100)), "no observations"),
    list("every weight zero", quote(quenfold(y ~ x, data = d, weights = rep(0, 12))),
         "no observations"),
    list("no zeros for a zero part", quote(quenfold(y ~ x | 1, data = d[d$y > 0, ])), "no zeros"),
    list("no zeros among the intervals",
         quote(quenfold(cbind(lo, hi) ~ x | 1, data = d[d$lo > 0, ])),
         "no zeros"),
    list("every count zero", quote(quenfold(y ~ x, data = d[d$y == 0, ])), "every count is zero"),
    list("factor response", quote(quenfold(factor(y) ~ x, data = d)), "response must be"),
    list("three-column response", quote(quenfold(cbind(lo, hi, y) ~ x, data = d)),
         "response must be"),
    list("right-censored Surv", quote(quenfold(Surv(y, rep(1, 12)) ~ x, data = d)),
         "type = \"interval2\""),
    list("three-part formula", quote(quenfold(y ~ x | 1 | x, data = d)), "more than two parts"),
    list("start of the wrong length", quote(quenfold(y ~ x, data = d, start = list(count = 1))),
         "start\\$count must be 2"),
    list("theta for a Poisson model", quote(quenfold(y ~ x, data = d, start = list(theta = 1))),
         "Poisson model"),
    list("unknown method", quote(quenfold(y ~ x, data = d, method = "SANN")),
         "method must be one of")
  )
  for (case in cases)
    expect_error(eval(case[[2]]), case[[3]], info = case[[1]])
})

test_that("non-convergence is a warning and a fit with converged = FALSE", {
  d <- bad_input_data()
  for (method in c("newton", "BFGS")) {
    expect_warning(fit <- quenfold(y ~ x | 1, data = d, method = method, maxit = 1),
                   "did not converge", info = method)
    expect_false(fit$converged)
    expect_s3_class(fit, "quenfold")
  }
})

test_that("starting values where the likelihood is not finite are an error", {
  d <- bad_input_data()
  expect_error(quenfold(y ~ x, data = d, start = list(count = c(800, 0))), "not finite")
})
