# broom's tidiers through generics.  Oracles: the fit's own summary table,
# confint(), logLik(), predict() and residuals().

skip_if_not_installed("generics")
skip_if_not_installed("pscl")
bio <- binned_biochemists()

test_that("tidy gives one row per coefficient and log(theta), named by part", {
  fit <- quenfold(art ~ fem + kid5 | ment, data = bio, dist = "negbin")
  td <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9)
  s <- summary(fit)$coefficients
  expect_identical(td$component, rep(c("count", "zero"), c(4, 2)))
  expect_identical(td$term, c("(Intercept)", "femWomen", "kid5", "log(theta)",
                              "(Intercept)", "ment"))
  table <- rbind(s$count, s$zero)
  expect_equal(td$estimate, unname(table[, 1]))
  expect_equal(td$std.error, unname(table[, 2]))
  expect_equal(td$p.value, unname(table[, 4]))
  ci <- confint(fit, c(names(coef(fit)), "log(theta)"), level = 0.9)
  expect_equal(cbind(td$conf.low, td$conf.high), unname(ci[c(1:3, 6, 4:5), ]))
  ex <- generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE)
  expect_equal(ex$estimate[4], fit$theta)
  expect_equal(ex$conf.low, exp(generics::tidy(fit, conf.int = TRUE)$conf.low))
  pr <- generics::tidy(fit, conf.int = TRUE, conf.method = "profile")
  expect_equal(pr$conf.low, unname(confint(fit, c(names(coef(fit)), "log(theta)"),
                                                  method = "profile")[c(1:3, 6, 4:5), 1]))
  expect_identical(nrow(generics::tidy(quenfold(art ~ 0, data = bio))), 0L)
})

test_that("glance and augment give glm's columns from the fit's own methods", {
  fit <- quenfold(cbind(lower, upper) ~ fem + kid5 | ment, data = bio, weights = w)
  g <- generics::glance(fit)
  expect_equal(unlist(g), c(logLik = fit$loglik, AIC = AIC(fit), BIC = BIC(fit),
                            df.residual = fit$df.residual, nobs = nobs(fit)))
  a <- generics::augment(fit, se_fit = TRUE)
  expect_identical(nrow(a), nrow(bio))
  expect_equal(a$.fitted, unname(fitted(fit)))
  expect_equal(a$.se.fit, unname(predict(fit, se.fit = TRUE)$se.fit))
  expect_equal(a$.resid, unname(residuals(fit)))
  nd <- bio[1:3, ]
  b <- generics::augment(fit, newdata = nd, type.predict = "interval")
  expect_equal(b$.fitted, unname(predict(fit, nd, type = "interval")))
  expect_false(".resid" %in% names(b))
  expect_error(generics::augment(fit, data = bio[1:10, ]), "data has 10 rows")
})
