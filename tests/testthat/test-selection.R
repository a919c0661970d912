# Model selection.  Oracles: the log-likelihoods of separate fits of each
# smaller or larger model for the LR statistics and AIC of drop1, add1 and
# anova, and the formulas of the fits that step() and stepAIC() should end
# at.

skip_if_not_installed("pscl")
bio <- binned_biochemists()
zinb <- quenfold(art ~ fem + kid5 + ment | ment + kid5, data = bio, dist = "negbin")

test_that("drop1 and add1 name terms by part and agree with separate fits", {
  d <- drop1(zinb)
  expect_identical(rownames(d), c("<none>", "count:fem", "count:kid5", "count:ment",
                                  "zero:ment", "zero:kid5"))
  smaller <- list(quenfold(art ~ kid5 + ment | ment + kid5, data = bio, dist = "negbin"),
                  quenfold(art ~ fem + ment | ment + kid5, data = bio, dist = "negbin"),
                  quenfold(art ~ fem + kid5 | ment + kid5, data = bio, dist = "negbin"),
                  quenfold(art ~ fem + kid5 + ment | kid5, data = bio, dist = "negbin"),
                  quenfold(art ~ fem + kid5 + ment | ment, data = bio, dist = "negbin"))
  ll <- vapply(smaller, logLik, 0)
  expect_equal(d$LRT[-1], 2 * (zinb$loglik - ll), tolerance = 1e-8)
  expect_equal(d$AIC, c(AIC(zinb), vapply(smaller, AIC, 0)), tolerance = 1e-8)
  expect_equal(d$Df[-1], rep(1, 5))
  expect_equal(d$`Pr(>Chi)`[-1], pchisq(d$LRT[-1], 1, lower.tail = FALSE))
  # a scope by name or by formula; one-part models keep glm's plain names
  expect_equal(drop1(zinb, c("zero:kid5", "fem"))$LRT[-1], d$LRT[c(6, 2)], tolerance = 1e-8)
  expect_equal(drop1(zinb, ~ fem | kid5)$LRT[-1], d$LRT[c(2, 6)], tolerance = 1e-8)
  plain <- quenfold(art ~ fem + kid5, data = bio, dist = "negbin")
  expect_identical(rownames(drop1(plain)), c("<none>", "fem", "kid5"))
  expect_error(drop1(zinb, "zero:fem"), "not a term of the zero part")
  expect_error(drop1(plain, ~ . | ment), "has a zero part, and the model has none")

  small <- smaller[[5]]   # without zero:kid5
  a <- add1(small, ~ . + mar | . + kid5 + fem)
  expect_identical(rownames(a), c("<none>", "count:mar", "zero:kid5", "zero:fem"))
  larger <- list(quenfold(art ~ fem + kid5 + ment + mar | ment, data = bio, dist = "negbin"),
                 zinb,
                 quenfold(art ~ fem + kid5 + ment | ment + fem, data = bio, dist = "negbin"))
  expect_equal(a$LRT[-1], 2 * (vapply(larger, logLik, 0) - small$loglik), tolerance = 1e-8)
  expect_equal(a$AIC[-1], vapply(larger, AIC, 0), tolerance = 1e-8)
  expect_error(add1(small), "no terms in scope")
  expect_error(add1(small, "zero:ment"), "already a term of the zero part")
})

test_that("extractAIC lets step() and stepAIC() select count terms and keep the zero part", {
  expect_equal(extractAIC(zinb), c(8, AIC(zinb)))
  expect_equal(extractAIC(zinb, k = log(nobs(zinb)))[2], BIC(zinb))
  big <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment, data = bio, dist = "negbin")
  target <- quenfold(art ~ fem + mar + kid5 + ment | ment, data = bio, dist = "negbin")
  for (selected in list(step(big, trace = 0), MASS::stepAIC(big, trace = 0))) {
    expect_equal(formula(selected), art ~ fem + mar + kid5 + ment | ment,
                 ignore_formula_env = TRUE)
    expect_equal(coef(selected), coef(target), tolerance = 1e-6)
  }
  # A fit step() keeps as it is still has its zero part in its call, and
  # update() of it too.
  kept <- step(target, trace = 0)
  expect_identical(kept$loglik, target$loglik)
  expect_equal(formula(eval(kept$call)), formula(target), ignore_formula_env = TRUE)
  expect_equal(coef(update(kept, . ~ . - mar)),
               coef(quenfold(art ~ fem + kid5 + ment | ment, data = bio, dist = "negbin")),
               tolerance = 1e-6)
  expect_equal(update(kept, dist = "poisson", evaluate = FALSE)$formula,
               art ~ fem + mar + kid5 + ment | ment, ignore_formula_env = TRUE)
})

test_that("anova tests nested fits by their likelihood ratio and refuses others", {
  m0 <- quenfold(art ~ fem + kid5 | 1, data = bio)
  m1 <- quenfold(art ~ fem + kid5 | ment, data = bio)
  m2 <- quenfold(art ~ fem + kid5 + ment | ment, data = bio, dist = "negbin")
  a <- anova(m2, m0, m1)   # put in order of their numbers of parameters
  expect_identical(rownames(a), c("m0", "m1", "m2"))
  ll <- c(m0$loglik, m1$loglik, m2$loglik)
  expect_equal(a$Chisq, c(NA, 2 * diff(ll)), tolerance = 1e-8)
  expect_equal(a$Df, c(NA, 1, 2))
  expect_equal(a$`Pr(>Chisq)`[-1], pchisq(2 * diff(ll), c(1, 2), lower.tail = FALSE))
  expect_equal(a$AIC, c(AIC(m0), AIC(m1), AIC(m2)))
  expect_match(attr(a, "heading"), "boundary", all = FALSE)   # Poisson inside NB
  expect_identical(anova(m0, m1, test = "Chisq")$Chisq, a$Chisq[1:2])   # as glm takes it
  expect_error(anova(m0, m1, test = "F"), "likelihood-ratio tests")
  # anova(fit): each term against the whole fit, as drop1's LR tests
  one <- anova(zinb)
  expect_equal(one$Chisq, drop1(zinb)$LRT[-1])
  expect_identical(rownames(one), rownames(drop1(zinb))[-1])

  other_rows <- quenfold(art ~ fem + kid5 | 1, data = bio[-1, ])
  expect_error(anova(m0, other_rows), "not fits to the same data")
  expect_error(anova(m0, quenfold(art ~ fem + kid5 | 1, data = bio, weights = w)),
               "weights differ")
  expect_error(anova(m1, quenfold(art ~ fem + ment | ment, data = bio)), "count part is not within")
  expect_error(anova(m0, quenfold(art ~ fem + kid5 | 1, data = bio, zero = "hurdle")),
               "zero inflation, the other a hurdle")
  expect_error(anova(quenfold(art ~ fem, data = bio), m1), "no zero part")
  expect_error(anova(m0, glm(art ~ fem, poisson, bio)), "compares quenfold fits")
  # a column of the smaller model that the larger spans under other names
  recoded <- transform(bio, male = as.numeric(fem == "Men"))
  m3 <- quenfold(art ~ male + kid5 + ment | 1, data = recoded)
  expect_equal(anova(m0, m3)$Chisq[2], 2 * (m3$loglik - m0$loglik), tolerance = 1e-8)
})
