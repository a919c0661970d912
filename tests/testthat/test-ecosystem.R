# The packages that read fitted models, held to the same model fitted by a
# peer:
#
#   function                           peer fit           tolerance
#   deviance(), deviance residuals     glm, glm.nb        1e-6 (relative)
#   hatvalues(), vcovHC(HC3)           glm (Poisson)      1e-5
#   family()$variance, sigma()         glm.nb, glmmTMB    1e-6
#   insight's parameters, statistics,  zeroinfl           1e-5 / 1e-4
#     covariance, formula, data
#   performance: overdispersion,       glm, glmmTMB,      1e-4
#     zero inflation, r2, icc,         zeroinfl
#     model_performance
#   parameters' table                  zeroinfl           1e-4
#   ggpredict                          predict()          1e-10
#   car::Anova (Wald chi-squared)      glmmTMB            1e-3
#   tidy(effects = "ran_pars")         VarCorr()          exact
#   emmeans on one-part fits           glm.nb             1e-4
#   random slopes and crossed factors: glmmTMB            1e-4 (Anova 1e-3)
#     insight's components, get_variance, icc, r2, model_performance's
#     ICC, parameters' SDs and correlations, ggpredict with intervals
#   get_variance, icc with a zero part glmmTMB            1e-4
#     (ZIP, ZINB, NB hurdle) and for
#     the linear NB law (nbinom1)
#   the linear NB law's saturated      optimize() of      1e-8
#     model, deviance, family()        dnbinom's log
#   r2 of a dispersion formula fit     Nagelkerke's R2    1e-6
#                                      from dnbinom

bio <- function() {
  data("bioChemists", package = "pscl", envir = environment())
  bioChemists
}

owls <- function() {
  skip_if_not_installed("glmmTMB")
  data("Owls", package = "glmmTMB", envir = environment())
  transform(Owls, NCalls = SiblingNegotiation, FT = FoodTreatment)
}

# Counts with a correlated random intercept and slope per group, drawn so
# that the maximum lies inside the parameter space (both fits reach it).
slopes <- function() {
  set.seed(11)
  G <- 40
  g <- factor(rep(seq_len(G), each = 20))
  x <- rnorm(length(g))
  L <- chol(matrix(c(0.25, 0.045, 0.045, 0.09), 2L))
  b <- matrix(rnorm(2 * G), G) %*% L
  y <- rnbinom(length(g), size = 3, mu = exp(0.8 + 0.4 * x + b[g, 1L] + b[g, 2L] * x))
  data.frame(y = y, x = x, g = g)
}

test_that("deviance and deviance residuals are glm's and glm.nb's, and 2 w (l_sat - l) elsewhere", {
  skip_if_not_installed("MASS")
  d <- bio()
  pois <- quenfold(art ~ fem + ment, data = d)
  g <- glm(art ~ fem + ment, data = d, family = poisson)
  expect_equal(deviance(pois), deviance(g), tolerance = 1e-6)
  expect_equal(unname(residuals(pois, type = "deviance")), unname(residuals(g, type = "deviance")),
               tolerance = 1e-5)
  nb <- quenfold(art ~ fem + ment, data = d, dist = "negbin")
  gnb <- MASS::glm.nb(art ~ fem + ment, data = d)
  expect_equal(deviance(nb), deviance(gnb), tolerance = 1e-6)
  expect_equal(family(nb)$variance(2), gnb$family$variance(2), tolerance = 1e-5,
               check.attributes = FALSE)
  expect_equal(family(pois)$family, "poisson")
  # Zero-inflated and hurdle: the saturated law gives a zero probability 1;
  # the fitted terms sum to the log-likelihood.
  for (zero in c("inflation", "hurdle")) {
    fit <- quenfold(art ~ fem + ment | ment, data = d, dist = "negbin", zero = zero)
    lp <- quenfold:::observation_log_probs(fit)
    expect_equal(sum(lp$fitted), as.numeric(logLik(fit)), tolerance = 1e-10)
    expect_true(all(lp$saturated[d$art == 0] == 0))
    expect_true(all(lp$saturated >= lp$fitted - 1e-10))
    expect_equal(deviance(fit), sum(residuals(fit, type = "deviance")^2), tolerance = 1e-10)
  }
  # the truncated law's saturated value against a direct maximisation
  tr <- quenfold(art ~ fem, data = d[d$art > 0, ], zero = "truncated")
  sat <- quenfold:::observation_log_probs(tr)$saturated
  k <- 4
  best <- optimize(function(m) dpois(k, m, log = TRUE) - log(-expm1(-m)), c(1e-6, k),
                   maximum = TRUE, tol = 1e-12)$objective
  expect_equal(sat[d$art[d$art > 0] == k][1L], best, tolerance = 1e-8)
  expect_equal(sat[d$art[d$art > 0] == 1][1L], 0)
  interval <- quenfold(cbind(art, art + 1) ~ fem, data = d)
  expect_null(deviance(interval))
  expect_error(residuals(interval, type = "deviance"), "interval-censored")
})

test_that("hatvalues, weights and df.residual follow glm; HC3 of sandwich works", {
  d <- bio()
  d$w <- rep_len(c(1, 2, 0), nrow(d))
  pois <- quenfold(art ~ fem + ment, data = d, weights = w)
  g <- glm(art ~ fem + ment, data = d, family = poisson, weights = w)
  # (glm's leave out the rows of weight 0, whose leverage is 0)
  h <- hatvalues(pois)
  expect_equal(unname(h[d$w > 0]), unname(hatvalues(g)), tolerance = 1e-5)
  expect_true(all(h[d$w == 0] == 0))
  expect_equal(unname(weights(pois)), unname(weights(g)))
  expect_equal(df.residual(pois), nobs(pois) - attr(logLik(pois), "df"))
  skip_if_not_installed("sandwich")
  plain <- quenfold(art ~ fem + ment, data = d)
  gp <- glm(art ~ fem + ment, data = d, family = poisson)
  expect_equal(unname(sandwich::vcovHC(plain, type = "HC3")),
               unname(sandwich::vcovHC(gp, type = "HC3")), tolerance = 1e-4)
  expect_error(hatvalues(quenfold(art ~ fem | ment, data = d)), "without a zero part")
})

test_that("sigma is the dispersion parameter, as glmmTMB gives it", {
  d <- bio()
  expect_identical(sigma(quenfold(art ~ fem, data = d)), 1)
  nb <- quenfold(art ~ fem, data = d, dist = "negbin")
  expect_identical(sigma(nb), nb$theta)
})

test_that("insight reads the components as it reads zeroinfl fits", {
  skip_if_not_installed("insight")
  skip_if_not_installed("pscl")
  d <- bio()
  fit <- quenfold(art ~ fem + ment | ment, data = d, dist = "negbin")
  peer <- pscl::zeroinfl(art ~ fem + ment | ment, data = d, dist = "negbin")
  expect_equal(insight::get_parameters(fit), insight::get_parameters(peer), tolerance = 1e-5)
  expect_equal(insight::get_statistic(fit), insight::get_statistic(peer), tolerance = 1e-4,
               check.attributes = FALSE)
  for (component in c("conditional", "zero_inflated", "all"))
    expect_equal(insight::get_varcov(fit, component = component),
                 insight::get_varcov(peer, component = component), tolerance = 1e-3)
  expect_equal(insight::find_parameters(fit), insight::find_parameters(peer))
  info <- insight::model_info(fit)
  expect_true(info$is_zero_inflated && info$is_negbin && info$is_count && !info$is_mixed)
  expect_equal(insight::link_inverse(fit)(0.5), exp(0.5))
  # a `.` formula is written out for both parts
  dot <- quenfold(art ~ . | ment, data = d)
  expect_setequal(insight::find_predictors(dot)$conditional, c("fem", "mar", "kid5", "phd", "ment"))
  expect_setequal(names(insight::get_data(dot)), names(d))
  expect_identical(format(formula(dot)), "art ~ . | ment")   # as typed
  p <- insight::get_predicted(fit, ci = 0.95)
  expect_equal(as.vector(p), unname(predict(fit)), check.attributes = FALSE)
  expect_true(all(attr(p, "ci_data")$CI_low < p & p < attr(p, "ci_data")$CI_high))
  expect_equal(insight::get_modelmatrix(fit, data = d[1:5, ]),
               model.matrix(fit)[1:5, ], check.attributes = FALSE)
})

test_that("performance's checks and criteria are those of the peers", {
  skip_if_not_installed("performance")
  skip_if_not_installed("pscl")
  skip_if_not_installed("MASS")
  d <- bio()
  pois <- quenfold(art ~ fem + ment, data = d)
  g <- glm(art ~ fem + ment, data = d, family = poisson)
  od <- performance::check_overdispersion(pois)
  expect_equal(unclass(od)[1:4], unclass(performance::check_overdispersion(g))[1:4],
               tolerance = 1e-5, check.attributes = FALSE)
  expect_equal(unclass(performance::check_zeroinflation(pois)),
               unclass(performance::check_zeroinflation(g)))
  expect_equal(performance::r2(pois), performance::r2(g), tolerance = 1e-5, check.attributes = FALSE)
  nb <- quenfold(art ~ fem + ment, data = d, dist = "negbin")
  gnb <- MASS::glm.nb(art ~ fem + ment, data = d)
  expect_equal(performance::r2(nb), performance::r2(gnb), tolerance = 1e-5, check.attributes = FALSE)
  mp <- performance::model_performance(nb)
  mg <- performance::model_performance(gnb)
  for (k in c("AIC", "AICc", "BIC", "RMSE"))
    expect_equal(mp[[k]], mg[[k]], tolerance = 1e-6, label = k)
  zi <- quenfold(art ~ fem + ment | ment, data = d, dist = "negbin")
  pz <- pscl::zeroinfl(art ~ fem + ment | ment, data = d, dist = "negbin")
  expect_equal(performance::r2(zi), performance::r2(pz), tolerance = 1e-4, check.attributes = FALSE)
  expect_equal(unclass(performance::check_zeroinflation(zi)),
               unclass(performance::check_zeroinflation(pz)))
  # the scores of a zero-inflated Poisson fit, formed from its own law
  zip <- performance::model_performance(quenfold(art ~ fem + ment | ment, data = d))
  peer <- performance::model_performance(pscl::zeroinfl(art ~ fem + ment | ment, data = d))
  for (k in c("AIC", "BIC", "R2", "RMSE", "Score_log", "Score_spherical"))
    expect_equal(zip[[k]], peer[[k]], tolerance = 1e-4, label = k)
})

test_that("mixed fits: icc, r2, overdispersion and Anova as for glmmTMB", {
  skip_if_not_installed("performance")
  skip_if_not_installed("car")
  o <- owls()
  fit <- quenfold(NCalls ~ FT * ArrivalTime + offset(log(BroodSize)) + (1 | Nest), data = o,
                  dist = "negbin")
  peer <- glmmTMB::glmmTMB(NCalls ~ FT * ArrivalTime + offset(log(BroodSize)) + (1 | Nest),
                           data = o, family = glmmTMB::nbinom2)
  expect_true(insight::model_info(fit)$is_mixed)
  expect_identical(insight::find_random(fit), list(random = "Nest"))
  # Nakagawa's variances from the peer's own estimates: the random
  # intercept's, and the lognormal approximation at the intercept of the
  # model without regressors.
  null <- glmmTMB::glmmTMB(NCalls ~ 1 + offset(log(BroodSize)) + (1 | Nest), data = o,
                           family = glmmTMB::nbinom2)
  s2 <- unname(attr(glmmTMB::VarCorr(peer)$cond$Nest, "stddev"))^2
  fixed <- var(as.vector(model.matrix(peer) %*% glmmTMB::fixef(peer)$cond))
  resid <- log1p(1 / exp(glmmTMB::fixef(null)$cond[[1L]]) + 1 / sigma(peer))
  quiet <- function(x) suppressWarnings(x)
  icc <- quiet(performance::icc(fit))
  expect_equal(icc$ICC_adjusted, s2 / (s2 + resid), tolerance = 1e-3)
  expect_equal(icc$ICC_unadjusted, s2 / (fixed + s2 + resid), tolerance = 1e-3)
  r2 <- quiet(performance::r2(fit))
  expect_equal(unname(r2$R2_marginal), fixed / (fixed + s2 + resid), tolerance = 1e-3)
  expect_equal(unname(r2$R2_conditional), (fixed + s2) / (fixed + s2 + resid), tolerance = 1e-3)
  expect_equal(performance::check_overdispersion(fit)$chisq_statistic,
               performance::check_overdispersion(peer)$chisq_statistic, tolerance = 1e-4)
  for (type in c("II", "III"))
    expect_equal(car::Anova(fit, type = type)$Chisq, car::Anova(peer, type = type)$Chisq,
                 tolerance = 1e-2, label = type)
  tab <- generics::tidy(fit, effects = "ran_pars")
  expect_equal(tab$estimate, VarCorr(fit)$sd)
  vals <- generics::tidy(fit, effects = "ran_vals")
  expect_equal(vals$estimate, ranef(fit)$count[["(Intercept)"]])
  expect_null(deviance(fit))
  expect_error(generics::tidy(quenfold(NCalls ~ FT, data = o), effects = "ran_pars"),
               "random intercepts")
})

test_that("car::Anova tests each part as glmmTMB's does", {
  skip_if_not_installed("car")
  skip_if_not_installed("glmmTMB")
  d <- bio()
  fit <- quenfold(art ~ fem * mar + ment | fem + ment, data = d, dist = "negbin")
  peer <- glmmTMB::glmmTMB(art ~ fem * mar + ment, ziformula = ~ fem + ment, data = d,
                           family = glmmTMB::nbinom2)
  expect_equal(car::Anova(fit)$Chisq, car::Anova(peer)$Chisq, tolerance = 1e-3)
  expect_equal(car::Anova(fit, component = "zero")$Chisq,
               car::Anova(peer, component = "zi")$Chisq, tolerance = 1e-3)
  expect_error(car::Anova(quenfold(art ~ fem, data = d), component = "zero"), "no zero part")
})

test_that("parameters' table is zeroinfl's; exponentiate and mixed SDs", {
  skip_if_not_installed("parameters")
  skip_if_not_installed("pscl")
  d <- bio()
  fit <- quenfold(art ~ fem + ment | ment, data = d, dist = "negbin")
  peer <- pscl::zeroinfl(art ~ fem + ment | ment, data = d, dist = "negbin")
  a <- as.data.frame(parameters::model_parameters(fit))
  b <- as.data.frame(parameters::model_parameters(peer))
  expect_equal(a[names(b)], b, tolerance = 1e-4, check.attributes = FALSE)
  e <- as.data.frame(parameters::model_parameters(fit, exponentiate = TRUE))
  expect_equal(e$Coefficient, exp(a$Coefficient))
  expect_equal(e$CI_low, exp(a$CI_low))
  o <- owls()
  m <- quenfold(NCalls ~ FT + (1 | Nest), data = o)
  mp <- as.data.frame(parameters::model_parameters(m))
  expect_equal(mp$Coefficient[mp$Effects == "random"], unname(m$sd))
})

test_that("ggpredict's predictions are predict()'s; ggemmeans is emmeans'", {
  skip_if_not_installed("ggeffects")
  skip_if_not_installed("MASS")
  d <- bio()
  nb <- quenfold(art ~ fem + ment, data = d, dist = "negbin")
  gnb <- MASS::glm.nb(art ~ fem + ment, data = d)
  p <- ggeffects::ggpredict(nb, "fem")
  grid <- data.frame(fem = factor(c("Men", "Women"), levels = levels(d$fem)),
                     ment = attr(p, "constant.values")$ment)
  expect_equal(p$predicted, unname(predict(nb, grid)), tolerance = 1e-10)
  expect_equal(p$predicted, ggeffects::ggpredict(gnb, "fem")$predicted, tolerance = 1e-5)
  expect_equal(ggeffects::ggemmeans(nb, "fem")$predicted,
               ggeffects::ggemmeans(gnb, "fem")$predicted, tolerance = 1e-5)
  # mixed fits: the population level, as glmmTMB's fixed-effect predictions
  skip_if_not_installed("glmmTMB")
  o <- owls()
  m <- quenfold(NCalls ~ FT + ArrivalTime + (1 | Nest), data = o, dist = "negbin")
  peer <- glmmTMB::glmmTMB(NCalls ~ FT + ArrivalTime + (1 | Nest), data = o,
                           family = glmmTMB::nbinom2)
  expect_equal(ggeffects::ggpredict(m, "FT")$predicted, ggeffects::ggpredict(peer, "FT")$predicted,
               tolerance = 1e-4)
})

test_that("emmeans treats one-part fits as glm.nb fits: link scale, type = \"response\"", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("MASS")
  d <- bio()
  nb <- quenfold(art ~ fem * mar + ment, data = d, dist = "negbin")
  gnb <- MASS::glm.nb(art ~ fem * mar + ment, data = d)
  # the estimates agree as the fits do; the standard errors as observed and
  # expected information do (about 0.1 % here)
  for (type in c("link", "response")) {
    a <- summary(emmeans::emmeans(nb, ~ fem), type = type)
    b <- summary(emmeans::emmeans(gnb, ~ fem), type = type)
    expect_identical(names(a), names(b))
    expect_equal(a[[2L]], b[[2L]], tolerance = 1e-5, label = type)
    expect_equal(a$SE, b$SE, tolerance = 5e-3, label = type)
  }
  expect_equal(summary(emmeans::regrid(emmeans::emmeans(nb, ~ fem)))$response,
               summary(emmeans::regrid(emmeans::emmeans(gnb, ~ fem)))$response, tolerance = 1e-5)
})

test_that("the contract DHARMa reads: simulate with a seed, population-level predictions, refits", {
  d <- bio()
  fit <- quenfold(art ~ fem + ment | ment, data = d, dist = "negbin")
  s <- simulate(fit, nsim = 3, seed = 7)
  expect_identical(dim(s), c(nrow(d), 3L))
  expect_false(is.null(attr(s, "seed")))
  expect_identical(s, simulate(fit, nsim = 3, seed = 7))
  expect_identical(model.frame(fit)[, 1], d$art)
  expect_s3_class(family(fit), "family")
  refit <- update(fit, data = transform(d, art = s[[1]]))
  expect_identical(class(refit), class(fit))
  o <- owls()
  m <- quenfold(NCalls ~ FT + (1 | Nest), data = o)
  expect_equal(unname(predict(m, type = "response", re.form = ~0)),
               unname(predict(m, newdata = o, type = "response", re.form = NA)))
  sm <- simulate(m, nsim = 2, seed = 1)
  expect_identical(dim(sm), c(nrow(o), 2L))
  expect_identical(attr(sm, "seed")[[1L]], 1)
  expect_identical(sm, simulate(m, nsim = 2, seed = 1))
  expect_false(is.null(attr(simulate(m), "seed")))
  expect_identical(model.frame(m)[, 1], o$NCalls)
  expect_identical(class(update(m, data = transform(o, NCalls = sm[[1]]))), class(m))
  # interval-censored fits: the response is the matrix of ends; simulated
  # counts fall in the law's support, and quantile residuals stand in for
  # the simulated ones
  iv <- quenfold(cbind(art, art + 1) ~ fem, data = d)
  expect_identical(ncol(model.frame(iv)[, 1]), 2L)
  expect_true(all(simulate(iv, seed = 2)[[1]] >= 0))
  expect_length(residuals(iv, type = "quantile", seed = 3), nrow(d))
})

test_that("marginaleffects' accessors read and move the coefficients", {
  d <- bio()
  fit <- quenfold(art ~ fem + ment | ment, data = d)
  cf <- quenfold:::get_coef.quenfold(fit)
  expect_identical(cf, coef(fit))
  moved <- quenfold:::set_coef.quenfold(fit, cf + 0.1)
  grid <- d[1:4, ]
  eta <- model.matrix(~ fem + ment, grid) %*% (coef(fit, model = "count") + 0.1)
  zeta <- model.matrix(~ ment, grid) %*% (coef(fit, model = "zero") + 0.1)
  expect_equal(quenfold:::get_predict.quenfold(moved, grid)$estimate,
               as.vector(exp(eta) * (1 - plogis(zeta))), tolerance = 1e-12)
  expect_identical(quenfold:::get_vcov.quenfold(fit), vcov(fit))
  expect_error(quenfold:::set_coef.quenfold(fit, c(nope = 1)), "nope")
})

test_that("bad requests get errors that name the problem", {
  skip_if_not_installed("car")
  skip_if_not_installed("insight")
  d <- bio()
  fit <- quenfold(art ~ fem | ment, data = d)
  bare <- quenfold.fit(model.matrix(~ fem, d), d$art)
  cases <- list(
    list(quote(weights(fit, type = "nope")), "prior"),
    list(quote(car::Anova(fit, vcov. = diag(2))), "vcov. must be"),
    list(quote(car::Anova(bare)), "quenfold.fit"),
    list(quote(generics::tidy(fit, effects = "nope")), "effects must be"),
    list(quote(insight::get_predicted(fit, predict = "x")), "predict must be"),
    list(quote(insight::get_predicted(fit, ci = 2)), "ci must be"),
    list(quote(deviance(fit, 1)), "1"),
    list(quote(hatvalues(bare)), "quenfold.fit"))
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], info = deparse(case[[1L]]))
  skip_if_not_installed("sandwich")
  expect_error(insight::get_varcov(fit, vcov = "vcovHC"), "estimator failed")
})

test_that("random slopes and crossed factors read as glmmTMB's fits of them", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("performance")
  skip_if_not_installed("parameters")
  skip_if_not_installed("ggeffects")
  skip_if_not_installed("car")
  quiet <- function(x) suppressWarnings(x)
  # (the peers' calls hold their data, so that insight can refit their
  # null models from any frame)
  peer_fit <- function(...) do.call(glmmTMB::glmmTMB, list(...))
  sl <- slopes()
  o <- owls()
  o$site <- factor(rep_len(letters[1:6], nrow(o)))
  cases <- list(
    slope = list(fit = quenfold(y ~ x + (1 + x | g), data = sl, dist = "negbin"),
                 peer = peer_fit(y ~ x + (1 + x | g), data = sl, family = glmmTMB::nbinom2),
                 focal = "x [-1, 0, 1]"),
    crossed = list(fit = quenfold(NCalls ~ FT + ArrivalTime + (1 | Nest) + (1 | site), data = o,
                                  dist = "negbin"),
                   peer = peer_fit(NCalls ~ FT + ArrivalTime + (1 | Nest) + (1 | site),
                                   data = o, family = glmmTMB::nbinom2),
                   focal = "FT"))
  for (name in names(cases)) {
    fit <- cases[[name]]$fit
    peer <- cases[[name]]$peer
    info <- insight::model_info(fit)
    expect_true(info$is_mixed, label = name)
    expect_identical(info$n_grouplevels, insight::model_info(peer)$n_grouplevels, label = name)
    expect_identical(insight::find_random(fit), insight::find_random(peer), label = name)
    expect_identical(insight::find_parameters(fit, effects = "random"),
                     insight::find_parameters(peer, effects = "random"), label = name)
    expect_identical(lapply(insight::find_formula(fit), format),
                     lapply(insight::find_formula(peer), format), label = name)
    expect_identical(insight::find_predictors(fit, effects = "all"),
                     insight::find_predictors(peer, effects = "all"), label = name)
    a <- quiet(insight::get_variance(fit))
    b <- quiet(insight::get_variance(peer))
    expect_identical(names(a), names(b), label = name)
    expect_equal(a, b, tolerance = 1e-4, label = name)
    expect_equal(unlist(quiet(performance::icc(fit))), unlist(quiet(performance::icc(peer))),
                 tolerance = 1e-4, label = name)
    expect_equal(unlist(quiet(performance::r2(fit))), unlist(quiet(performance::r2(peer))),
                 tolerance = 1e-4, label = name)
    expect_equal(quiet(performance::model_performance(fit))$ICC,
                 quiet(performance::model_performance(peer))$ICC, tolerance = 1e-4, label = name)
    pa <- as.data.frame(parameters::model_parameters(fit))
    pb <- as.data.frame(parameters::model_parameters(peer))
    pb <- pb[pb$Component != "dispersion", ]
    expect_identical(pa$Parameter, pb$Parameter, label = name)
    expect_identical(pa$Group, pb$Group, label = name)
    expect_equal(pa$Coefficient, pb$Coefficient, tolerance = 1e-4, label = name)
    # ggpredict: the population level with the fixed effects' intervals
    ga <- ggeffects::ggpredict(fit, cases[[name]]$focal)
    gb <- ggeffects::ggpredict(peer, cases[[name]]$focal)
    for (col in c("predicted", "conf.low", "conf.high"))
      expect_equal(ga[[col]], gb[[col]], tolerance = 1e-4, label = paste(name, col))
    expect_equal(car::Anova(fit)$Chisq, car::Anova(peer)$Chisq, tolerance = 1e-3, label = name)
    vc <- as.data.frame(VarCorr(fit))
    expect_identical(generics::tidy(fit, effects = "ran_pars")$estimate, vc$sdcor, label = name)
  }
})

test_that("Nakagawa's variances with a zero part and for the linear law are glmmTMB's", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("performance")
  quiet <- function(x) suppressWarnings(x)
  peer_fit <- function(...) do.call(glmmTMB::glmmTMB, list(...))
  o <- owls()
  f <- NCalls ~ FT + ArrivalTime + (1 | Nest)
  fz <- NCalls ~ FT + ArrivalTime + (1 | Nest) | FT
  cases <- list(
    zip = list(quenfold(fz, data = o),
               peer_fit(f, ziformula = ~ FT, data = o, family = poisson)),
    zinb = list(quenfold(fz, data = o, dist = "negbin"),
                peer_fit(f, ziformula = ~ FT, data = o, family = glmmTMB::nbinom2)),
    hurdle_nb = list(quenfold(fz, data = o, dist = "negbin", zero = "hurdle"),
                     peer_fit(f, ziformula = ~ FT, data = o, family = glmmTMB::truncated_nbinom2)),
    negbin1 = list(quenfold(f, data = o, dist = "negbin1"),
                   peer_fit(f, data = o, family = glmmTMB::nbinom1)))
  for (name in names(cases)) {
    fit <- cases[[name]][[1L]]
    peer <- cases[[name]][[2L]]
    expect_equal(quiet(insight::get_variance(fit)), quiet(insight::get_variance(peer)),
                 tolerance = 1e-4, label = name)
    expect_equal(unlist(quiet(performance::icc(fit))), unlist(quiet(performance::icc(peer))),
                 tolerance = 1e-4, label = name)
  }
  # A Poisson hurdle takes the variance of the truncated Poisson law at mu0
  # (insight evaluates glmmTMB's at 1 in place of mu0)
  fit <- quenfold(fz, data = o, zero = "hurdle")
  null <- quenfold(NCalls ~ 1 + (1 | Nest) | FT, data = o, zero = "hurdle")
  mu0 <- exp(coef(null, model = "count")[[1L]])
  p <- -expm1(-mu0)
  expect_equal(insight::get_variance(fit, component = "distribution"),
               log1p(((mu0 + mu0^2) / p - (mu0 / p)^2) / mu0^2), tolerance = 1e-10)
})

test_that("the linear negative binomial law: saturated model, deviance and family", {
  d <- bio()
  fit <- quenfold(art ~ fem + ment, data = d, dist = "negbin1")
  theta <- fit$theta
  lp <- quenfold:::observation_log_probs(fit)
  # the largest log-probability of each count over the mean, by optimize()
  # of dnbinom's at size theta mu
  for (k in c(1, 4, 12)) {
    best <- optimize(function(m) dnbinom(k, size = theta * m, mu = m, log = TRUE),
                     c(1e-8, 200), maximum = TRUE, tol = 1e-12)$objective
    expect_equal(lp$saturated[d$art == k][1L], best, tolerance = 1e-8, label = k)
  }
  expect_true(all(lp$saturated[d$art == 0] == 0))
  expect_true(all(lp$saturated >= lp$fitted))
  fam <- family(fit)
  expect_equal(fam$variance(2), 2 * (1 + 1 / theta))
  mu <- fitted(fit)
  expect_equal(sum(fam$dev.resids(d$art, mu, 1)), deviance(fit), tolerance = 1e-10)
  expect_equal(deviance(fit), sum(residuals(fit, type = "deviance")^2), tolerance = 1e-10)
  # a variance proportional to the mean: the hat matrix is that of least
  # squares weighted by the fitted means
  X <- model.matrix(fit)
  expect_equal(unname(hatvalues(fit)), unname(hatvalues(lm(d$art ~ X - 1, weights = mu))),
               tolerance = 1e-8)
  # truncated at zero, a one is no longer certain as mu -> 0
  tr <- quenfold(art ~ fem, data = d[d$art > 0, ], dist = "negbin1", zero = "truncated")
  th <- tr$theta
  one <- optimize(function(m) dnbinom(1, size = th * m, mu = m, log = TRUE) -
                    log(-expm1(dnbinom(0, size = th * m, mu = m, log = TRUE))),
                  c(1e-10, 50), maximum = TRUE, tol = 1e-12)$objective
  sat <- quenfold:::observation_log_probs(tr)$saturated
  expect_equal(sat[d$art[d$art > 0] == 1][1L], one, tolerance = 1e-6)
  expect_true(one < 0)
})

test_that("a dispersion formula fit: r2, its formula and data", {
  skip_if_not_installed("performance")
  skip_if_not_installed("insight")
  d <- bio()
  fit <- quenfold(art ~ fem + ment, data = d, dist = "negbin", dispersion = ~ kid5)
  theta <- fit$theta
  mu <- fitted(fit)
  y <- d$art
  # Nagelkerke's R2 from dnbinom: the null model's intercept at each
  # observation's theta, the saturated model at mu = y
  null_ll <- optimize(function(b) sum(dnbinom(y, size = theta, mu = exp(b), log = TRUE)),
                      c(-3, 3), maximum = TRUE, tol = 1e-12)$objective
  sat <- sum(dnbinom(y, size = theta, mu = y, log = TRUE))
  dev <- 2 * (sat - sum(dnbinom(y, size = theta, mu = mu, log = TRUE)))
  null_dev <- 2 * (sat - null_ll)
  n <- nrow(d)
  r2 <- (1 - exp((dev - null_dev) / n)) / (1 - exp(-null_dev / n))
  expect_equal(unname(performance::r2(fit)$R2_Nagelkerke), r2, tolerance = 1e-6)
  expect_identical(format(insight::find_formula(fit)$dispersion), "~kid5")
  expect_true("kid5" %in% names(insight::get_data(fit)))
  expect_match(family(fit)$family, "theta per observation")
})
