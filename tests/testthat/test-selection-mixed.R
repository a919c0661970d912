# Model selection and profile intervals of fits with random intercepts, and
# profile intervals under separation.  Oracles: separate refits (ours and
# glmmTMB's) of every candidate for step() and drop1(), log-likelihoods of
# separate fits for anova, and at each profile end the likelihood-ratio
# statistic of a fit with the parameter held there (an offset, or
# glmmTMB's map for an SD), which must be the chi-squared quantile.

skip_if_not_installed("MASS")
data("epil", package = "MASS", envir = environment())
nb <- function(f, ...) quenfold(f, data = epil, dist = "negbin", ...)
full <- nb(y ~ lbase + trt + age + V4 + (1 | subject))

test_that("step() and stepAIC() keep the random intercept in every candidate", {
  # backward elimination by hand: at each step the candidate of least AIC,
  # every candidate with (1 | subject)
  kept <- c("lbase", "trt", "age", "V4")
  path <- AIC(full)
  repeat {
    aic <- vapply(kept, function(t) AIC(nb(reformulate(c(setdiff(kept, t), "(1 | subject)"),
                                                 "y"))), 0)
    if (min(aic) >= path[length(path)]) break
    kept <- setdiff(kept, names(which.min(aic)))
    path <- c(path, min(aic))
  }
  expect_identical(kept, c("lbase", "trt"))
  for (selected in list(step(full, trace = 0), MASS::stepAIC(full, trace = 0))) {
    expect_s3_class(selected, "quenfold_mixed")
    expect_equal(formula(selected), y ~ lbase + trt + (1 | subject), ignore_formula_env = TRUE)
    expect_equal(selected$anova$AIC, path, tolerance = 1e-8)
    expect_equal(eval(selected$call)$loglik, selected$loglik)
  }
  # scopes may name the random term: it is never a candidate, and `.^2`
  # gives no interactions with it
  up <- MASS::stepAIC(full, trace = 0, scope = list(upper = ~ lbase * trt + age + V4 +
                                                      (1 | subject), lower = ~ 1))
  expect_equal(formula(up), y ~ lbase + trt + (1 | subject), ignore_formula_env = TRUE)
  a <- add1(full, ~ . + lbase:trt + (1 | subject))
  expect_identical(rownames(a), c("<none>", "lbase:trt"))
  expect_identical(rownames(add1(full, ~ .^2)),
                   c("<none>", "lbase:trt", "lbase:age", "lbase:V4", "trt:age", "trt:V4",
                     "age:V4"))
  expect_identical(rownames(drop1(full, ~ V4 + (1 | subject))), c("<none>", "V4"))
  # a scope of only the random term leaves nothing to add
  expect_identical(rownames(add1(full, ~ . + (1 | subject))), "<none>")

  # the candidates' AICs are glmmTMB's for the same models
  skip_if_not_installed("glmmTMB")
  d <- drop1(full)
  tmb <- vapply(c("lbase", "trt", "age", "V4"), function(t) AIC(glmmTMB::glmmTMB(
    reformulate(c(setdiff(c("lbase", "trt", "age", "V4"), t), "(1 | subject)"), "y"),
    data = epil, family = glmmTMB::nbinom2)), 0)
  expect_equal(d$AIC[-1], unname(tmb), tolerance = 1e-6)
})

test_that("drop1 of a one-part zero-inflated mixed fit drops a term from one part", {
  skip_if_not_installed("glmmTMB")
  data("Salamanders", package = "glmmTMB", envir = environment())
  zi <- quenfold(count ~ mined + cover + (1 | site), data = Salamanders, zero = "inflation")
  d <- drop1(zi, c("count:cover", "zero:cover"))
  smaller <- list(count ~ mined + (1 | site) | mined + cover,
                  count ~ mined + cover + (1 | site) | mined)
  ll <- vapply(smaller, function(f) quenfold(f, data = Salamanders, zero = "inflation")$loglik, 0)
  expect_equal(d$LRT[-1], 2 * (zi$loglik - ll), tolerance = 1e-6)
})

test_that("anova of mixed fits tests nested fits and refuses what it cannot test", {
  m1 <- nb(y ~ lbase + (1 | subject))
  m3 <- nb(y ~ lbase + trt + V4 + (1 | subject))
  p3 <- nb(y ~ lbase + trt + V4)
  p1 <- nb(y ~ lbase)
  a <- anova(m3, p1, p3)   # put in order of their numbers of parameters
  expect_identical(rownames(a), c("p1", "p3", "m3"))
  expect_equal(a$Chisq, c(NA, 2 * (p3$loglik - p1$loglik), 2 * (m3$loglik - p3$loglik)))
  expect_equal(a$Df, c(NA, 2, 1))
  expect_error(anova(m1, p3, m3), "m1 is not nested in p3")
  b <- anova(m1, m3)
  expect_equal(b$Chisq[2], 2 * (m3$loglik - m1$loglik))
  expect_equal(b$`Pr(>Chisq)`[2], pchisq(2 * (m3$loglik - m1$loglik), 2, lower.tail = FALSE))
  # the SD at its zero and theta at its limit lie on the boundary
  expect_match(attr(anova(p3, m3), "heading"), "no random intercept.*halve it", all = FALSE)
  pois <- quenfold(y ~ lbase + trt + V4, data = epil)
  expect_match(attr(anova(pois, m3), "heading"), "theta = Inf and no random", all = FALSE)
  # anova(fit) tests each fixed term, the random intercept kept
  expect_equal(anova(full)$Chisq, drop1(full)$LRT[-1])

  refused <- list(
    list(m1, nb(y ~ trt + V4 + (1 | subject)), "count part is not within"),
    list(m1, nb(y ~ lbase + (1 | subject), zero = "inflation"), "no zero part, the other zero"),
    list(nb(y ~ lbase + (1 | subject) | 1, zero = "hurdle"),
         nb(y ~ lbase + (1 | subject) | 1, zero = "inflation"), "a hurdle, the other zero inflation"),
    list(m1, nb(y ~ I(2 * lbase) + (1 | subject)), "same number of parameters"),
    list(m1, nb(y ~ lbase + trt + (1 | period)), "group the observations differently"),
    list(quenfold(y ~ lbase + (1 | subject), data = epil), nb(y ~ lbase + trt + age),
         "random intercept in the count part, the other has none"),
    list(m1, quenfold(y ~ lbase + trt + (1 | subject), data = epil[-1, ], dist = "negbin"),
         "not fits to the same data"))
  for (r in refused) expect_error(anova(r[[1]], r[[2]]), r[[3]])
})

test_that("profile intervals of a mixed fit: fixed effects, theta and the SD", {
  fit <- nb(y ~ lbase + trt + (1 | subject))
  expect_identical(rownames(confint(fit)), names(coef(fit)))
  expect_identical(rownames(confint(fit, method = "profile")), names(coef(fit)))
  expect_error(confint(fit, "sd"), "no parameter named .*log\\(sd_count\\)")
  if (requireNamespace("generics", quietly = TRUE))   # tidy() asks for the rows it shows
    expect_equal(generics::tidy(fit, effects = "fixed", conf.int = TRUE)$conf.low,
                 unname(confint(fit, c(names(coef(fit)), "log(theta)"))[, 1]))
  parm <- c("count_lbase", "log(theta)", "log(sd_count)")
  ci <- confint(fit, parm, level = 0.9, method = "profile")
  lr <- function(held) 2 * (fit$loglik - as.numeric(logLik(held)))
  for (v in ci[1, ]) expect_equal(lr(nb(y ~ trt + offset(v * lbase) + (1 | subject))),
                                  qchisq(0.9, 1), tolerance = 1e-5)
  for (v in ci[2, ]) expect_equal(lr(nb(y ~ lbase + trt + (1 | subject), theta = exp(v))),
                                  qchisq(0.9, 1), tolerance = 1e-5)
  skip_if_not_installed("glmmTMB")
  for (v in ci[3, ])
    expect_equal(lr(glmmTMB::glmmTMB(y ~ lbase + trt + (1 | subject), data = epil,
                                     family = glmmTMB::nbinom2, map = list(theta = factor(NA)),
                                     start = list(theta = v))),
                 qchisq(0.9, 1), tolerance = 1e-5)
  tmb <- glmmTMB::glmmTMB(y ~ lbase + trt + (1 | subject), data = epil,
                          family = glmmTMB::nbinom2)
  theirs <- suppressWarnings(confint(tmb, method = "profile"))
  ours <- confint(fit, c(names(coef(fit)), "log(sd_count)"), method = "profile")
  expect_equal(unname(ours), unname(theirs), tolerance = 1e-3)
})

test_that("with adaptive quadrature the SD's profile interval is glmer's", {
  skip_if_not_installed("lme4")
  fit <- quenfold(y ~ lbase + trt + (1 | subject), data = epil, nAGQ = 5)
  ours <- confint(fit, "log(sd_count)", method = "profile")
  glmer <- lme4::glmer(y ~ lbase + trt + (1 | subject), data = epil, family = poisson, nAGQ = 5)
  theirs <- suppressMessages(confint(glmer, parm = 1, method = "profile"))
  expect_equal(unname(ours), unname(log(theirs)), tolerance = 1e-4)
})

test_that("the profile of an SD reaches its boundary, zero, in either part", {
  skip_if_not_installed("glmmTMB")
  set.seed(2)
  d <- data.frame(g = factor(rep(1:15, each = 8)), x = rnorm(120))
  d$y <- rpois(120, exp(0.3 + 0.5 * d$x))
  flat <- quenfold(y ~ x + (1 | g), data = d)
  expect_true(flat$at_zero[["count"]])
  ci <- confint(flat, "log(sd_count)", method = "profile")
  expect_identical(ci[1, 1], -Inf)
  held <- glmmTMB::glmmTMB(y ~ x + (1 | g), data = d, family = poisson,
                           map = list(theta = factor(NA)), start = list(theta = ci[1, 2]))
  expect_equal(2 * (flat$loglik - as.numeric(logLik(held))), qchisq(0.95, 1), tolerance = 1e-5)

  data("Salamanders", package = "glmmTMB", envir = environment())
  zip <- quenfold(count ~ mined + (1 | site) | mined + (1 | site), data = Salamanders)
  ci <- confint(zip, c("zero_minedno", "log(sd_zero)"), method = "profile")
  held <- lapply(ci[2, ], function(v) glmmTMB::glmmTMB(
    count ~ mined + (1 | site), ziformula = ~ mined + (1 | site), data = Salamanders,
    family = poisson, map = list(thetazi = factor(NA)), start = list(thetazi = v)))
  expect_equal(2 * (zip$loglik - unname(vapply(held, function(h) as.numeric(logLik(h)), 0))),
               rep(qchisq(0.95, 1), 2), tolerance = 1e-5, ignore_attr = TRUE)
  for (v in ci[1, ])
    expect_equal(2 * (zip$loglik - quenfold(count ~ mined + (1 | site) |
                                              offset(v * (mined == "no")) + (1 | site),
                                            data = Salamanders)$loglik),
                 qchisq(0.95, 1), tolerance = 1e-5)
})

test_that("under separation the profile interval is open on the flat side, with a warning", {
  set.seed(3)
  d <- data.frame(x = rep(0:1, each = 50), z = rnorm(100))
  d$y <- ifelse(d$x == 1, 0, rpois(100, 2))   # no count where x = 1
  for (dist in c("poisson", "negbin")) {
    fit <- suppressWarnings(quenfold(y ~ x + z, data = d, dist = dist))
    expect_gt(sqrt(vcov(fit)["count_x", "count_x"]), 1e3)   # a Wald step far past the end
    expect_warning(ci <- confint(fit, "count_x", method = "profile"), "lower side.*open there")
    expect_identical(ci[1, 1], -Inf)
    held <- quenfold(y ~ z + offset(ci[1, 2] * x), data = d, dist = dist)
    expect_equal(2 * (fit$loglik - held$loglik), qchisq(0.95, 1), tolerance = 1e-5)
  }
  # the same in the zero part of a ZINB, whose held fits far out (zero
  # inflation off where x = 1) have another maximum: the fits nearer in must
  # not start from there
  set.seed(5)
  d <- data.frame(x = rbinom(300, 1, 0.3), z = rnorm(300))
  d$y <- ifelse(d$x == 1, 0, rnbinom(300, mu = exp(0.5 + 0.3 * d$z), size = 1.5))
  fit <- suppressWarnings(quenfold(y ~ z | x + z, data = d, dist = "negbin"))
  expect_warning(ci <- confint(fit, "zero_x", method = "profile"), "upper side.*open there")
  expect_identical(ci[1, 2], Inf)
  held <- quenfold(y ~ z | z + offset(ci[1, 1] * x), data = d, dist = "negbin")
  expect_equal(2 * (fit$loglik - held$loglik), qchisq(0.95, 1), tolerance = 1e-4)
})

test_that("selection needs a fit with a formula", {
  X <- cbind(1, epil$lbase)
  fit <- quenfold.fit(X, epil$y)
  for (f in list(drop1, anova, function(x) add1(x, ~ . + z)))
    expect_error(f(fit), "keeps no formula")
})
