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

test_that("tidy(effects =) of correlated random effects has broom.mixed's terms and VarCorr's values", {
  set.seed(11)
  d <- data.frame(g = factor(rep(1:30, each = 20)), x = rnorm(600))
  b <- MASS::mvrnorm(30, c(0, 0), matrix(c(0.5, 0.15, 0.15, 0.2), 2))
  d$y <- rpois(600, exp(0.3 + b[d$g, 1] + (0.4 + b[d$g, 2]) * d$x))
  fit <- quenfold(y ~ x + (1 + x | g), data = d)
  vc <- as.data.frame(VarCorr(fit))
  rp <- generics::tidy(fit, effects = "ran_pars")
  expect_identical(rp$term, c("sd__(Intercept)", "sd__x", "cor__(Intercept).x"))
  expect_equal(rp$estimate, vc$sdcor)
  rv <- generics::tidy(fit, effects = "ran_vals")
  re <- ranef(fit, condVar = TRUE)$count$g
  expect_equal(rv$estimate, c(re[[1]], re[[2]]))
  expect_equal(rv$std.error[seq_len(nrow(re))], unname(sqrt(attr(re, "condVar")[1, 1, ])))
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("broom.mixed")
  peer <- glmmTMB::glmmTMB(y ~ x + (1 + x | g), family = poisson, data = d)
  theirs <- broom.mixed::tidy(peer, effects = "ran_pars")
  expect_identical(rp$term, theirs$term)
  expect_equal(rp$estimate, theirs$estimate, tolerance = 1e-3)
})
