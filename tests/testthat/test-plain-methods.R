# Methods of plain fits where they once gave silently wrong answers.
# Oracles: glm.nb and zeroinfl fits of the same models (aliased columns,
# na.exclude padding, stepAIC's path), the fit of the model matrix without
# its aliased columns, predict() at the grid for emmeans, and emmeans on
# glm.nb (its joint tests, given glm.nb's covariance).

skip_if_not_installed("MASS")
data("quine", package = "MASS")
bio <- binned_biochemists()

test_that("confint has the rows of coef, and log(theta) on request", {
  fits <- list(nb = quenfold(Days ~ Sex + Age, data = quine, dist = "negbin"),
               zinb = quenfold(art ~ fem + ment | ment, data = bio, dist = "negbin"),
               pois = quenfold(Days ~ Sex, data = quine))
  for (name in names(fits)) {
    fit <- fits[[name]]
    ci <- confint(fit)
    expect_identical(rownames(ci), names(coef(fit)), info = name)
    irr <- exp(cbind(IRR = coef(fit), ci))
    expect_equal(unname(irr[, 1]), unname(exp(coef(fit))), info = name)
    expect_equal(unname(log(irr[, 2:3])), unname(ci), info = name)
  }
  fit <- fits$zinb
  k <- length(coef(fit))
  lt <- confint(fit, "log(theta)", level = 0.9)
  expect_equal(unname(lt[1, ]), log(fit$theta) + c(-1, 1) * qnorm(0.95) * fit$SE.logtheta)
  expect_identical(confint(fit, k + 1L, level = 0.9), lt)   # its position after coef's
  expect_identical(rownames(confint(fit, c("count_ment", "log(theta)"))),
                   c("count_ment", "log(theta)"))
  expect_error(confint(fit, "log(theta)", model = "zero"), "no coefficient named")
  expect_error(confint(fit, k + 2L), "positions from 1 to")
  expect_error(confint(fits$pois, "log(theta)"), "no coefficient named")
})

test_that("a rank-deficient design is fitted as glm.nb fits it, aliased columns NA", {
  f <- Days ~ (Eth + Sex + Age + Lrn)^2
  fit <- quenfold(f, data = quine, dist = "negbin")
  peer <- MASS::glm.nb(f, data = quine)
  cf <- coef(fit)
  expect_identical(names(cf)[is.na(cf)], "count_AgeF3:LrnSL")
  expect_identical(is.na(unname(cf)), is.na(unname(coef(peer))))
  expect_equal(unname(cf), unname(coef(peer)), tolerance = 1e-6)
  expect_equal(fit$loglik, as.numeric(logLik(peer)), tolerance = 1e-9)
  expect_equal(fit$theta, peer$theta, tolerance = 1e-5)
  expect_equal(attr(logLik(fit), "df"), 19)   # 18 coefficients and theta
  expect_identical(fit$aliased$count, is.na(coef(fit, model = "count")))
  # the fit of the model matrix without the aliased column, to rounding
  X <- model.matrix(f, quine)
  expect_identical(model.matrix(fit), X)
  reduced <- quenfold.fit(X[, colnames(X) != "AgeF3:LrnSL"], quine$Days, dist = "negbin")
  expect_equal(cf[!is.na(cf)], coef(reduced), tolerance = 1e-10)
  expect_equal(vcov(fit, complete = FALSE), vcov(reduced), tolerance = 1e-8)
  # vcov and confint as glm's: NA rows and columns
  v <- vcov(fit)
  expect_identical(dimnames(v), list(names(cf), names(cf)))
  expect_true(all(is.na(v["count_AgeF3:LrnSL", ])))
  ci <- confint(fit)
  expect_true(all(is.na(ci["count_AgeF3:LrnSL", ])) && !anyNA(ci[-19, ]))
  expect_true(all(is.na(confint(fit, "count_AgeF3:LrnSL", method = "profile"))))
  expect_identical(dim(sandwich::sandwich(fit)), c(18L, 18L))
  # predictions: the fit's own rows and other estimable rows as glm.nb's,
  # without a warning; rows outside the span of the fitted rows warned of
  nd <- quine[c(1, 50, 100), ]
  expect_silent(p <- predict(fit, nd, type = "link"))
  expect_equal(unname(p), unname(suppressWarnings(predict(peer, nd))), tolerance = 1e-6)
  expect_equal(unname(predict(fit, type = "link")), unname(predict(peer)), tolerance = 1e-6)
  cell <- nd[1, ]
  cell$Age[] <- "F3"
  cell$Lrn[] <- "SL"
  expect_warning(predict(fit, cell), "1 row of newdata \\(from row 1\\) is not estimable")
  # print and summary say so, as glm does, and show the NA
  out <- capture.output(print(fit))
  expect_true(any(grepl("(1 not defined because of singularities)", out, fixed = TRUE)))
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("^AgeF3:LrnSL +NA +NA +NA +NA", out)))
  expect_identical(nrow(summary(fit)$coefficients$count), 19L)   # 18 and Log(theta)
})

test_that("stepAIC from the rank-deficient model takes glm.nb's path", {
  f <- Days ~ (Eth + Sex + Age + Lrn)^2
  path <- MASS::stepAIC(quenfold(f, data = quine, dist = "negbin"), trace = 0)
  peer <- MASS::stepAIC(MASS::glm.nb(f, data = quine), trace = 0)
  expect_identical(formula(path), formula(peer))
  expect_identical(as.character(path$anova$Step), as.character(peer$anova$Step))
  # glm.nb's AIC leaves theta out of its count of parameters: 2 apart
  expect_equal(path$anova$AIC, peer$anova$AIC + 2, tolerance = 1e-6)
})

test_that("aliased columns of the zero part and of a shared matrix are left out too", {
  skip_if_not_installed("pscl")
  b <- bio
  b$ment2 <- 2 * b$ment
  b$phd2 <- b$phd - b$ment
  fit <- quenfold(art ~ fem + ment + ment2 | fem + phd + ment + phd2, data = b, dist = "negbin")
  peer <- pscl::zeroinfl(art ~ fem + ment | fem + phd + ment, data = b, dist = "negbin")
  cf <- coef(fit)
  expect_identical(names(cf)[is.na(cf)], c("count_ment2", "zero_phd2"))
  expect_equal(unname(cf[!is.na(cf)]), unname(coef(peer)), tolerance = 1e-4)
  expect_equal(fit$loglik, peer$loglik, tolerance = 1e-8)
  expect_match(capture.output(print(fit)), "Zero-inflation .*1 not defined", all = FALSE)
  # a one-part formula gives both parts the same matrix, and its aliasing
  h <- quenfold(art ~ fem + ment + ment2, data = b, zero = "hurdle")
  peer <- pscl::hurdle(art ~ fem + ment, data = b)
  expect_identical(names(coef(h))[is.na(coef(h))], c("count_ment2", "zero_ment2"))
  expect_equal(h$loglik, peer$loglik, tolerance = 1e-8)
  expect_equal(unname(predict(h, b[1:5, ])), unname(predict(peer, b[1:5, ])), tolerance = 1e-5)
})

test_that("na.exclude pads fitted values, residuals and predictions with NA as glm does", {
  d <- quine
  d$Days[c(3, 10)] <- NA
  d$Age[20] <- NA
  fit <- quenfold(Days ~ Sex + Age, data = d, dist = "negbin", na.action = na.exclude)
  peer <- MASS::glm.nb(Days ~ Sex + Age, data = d, na.action = na.exclude)
  omitted <- c(3L, 10L, 20L)
  expect_identical(nobs(fit), nrow(d) - 3L)
  values <- list(fitted = fitted(fit), pearson = residuals(fit),
                 response = residuals(fit, type = "response"),
                 quantile = residuals(fit, type = "quantile", seed = 1),
                 link = predict(fit, type = "link"), response_predict = predict(fit))
  for (name in names(values)) {
    v <- values[[name]]
    expect_identical(length(v), nrow(d), info = name)
    expect_identical(unname(which(is.na(v))), omitted, info = name)
    expect_identical(names(v), rownames(d), info = name)
  }
  expect_equal(values$fitted, fitted(peer), tolerance = 1e-6)
  expect_equal(values$response, residuals(peer, type = "response"), tolerance = 1e-5)
  expect_equal(values$link, predict(peer), tolerance = 1e-6)
  se <- predict(fit, se.fit = TRUE)
  expect_identical(unname(which(is.na(se$se.fit))), omitted)
  ci <- predict(fit, interval = "confidence")
  expect_identical(dim(ci), c(nrow(d), 3L))
  expect_identical(unname(which(is.na(ci[, "lwr"]))), omitted)
  pr <- predict(fit, type = "prob", at = 0:2)
  expect_identical(dim(pr), c(nrow(d), 3L))
  # na.omit keeps the fit's rows only; the rootogram is the same for both
  omit <- quenfold(Days ~ Sex + Age, data = d, dist = "negbin", na.action = na.omit)
  expect_identical(length(fitted(omit)), nrow(d) - 3L)
  expect_equal(fitted(omit), values$fitted[-omitted])
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_equal(plot(fit), plot(omit))
  skip_if_not_installed("generics")
  a <- generics::augment(fit)
  expect_identical(nrow(a), nrow(d) - 3L)
  expect_equal(a$.fitted, unname(fitted(omit)))
  expect_identical(which(is.na(generics::augment(fit, data = d)$.fitted)), omitted)
})

test_that("predictions for no rows of newdata have the shape of those for rows", {
  fit <- quenfold(art ~ fem + ment | ment, data = bio, dist = "negbin")
  one <- bio[1, ]
  none <- bio[0, ]
  slice <- function(v) {
    if (is.list(v) && !is.data.frame(v)) return(lapply(v, slice))
    if (is.matrix(v)) v[0, , drop = FALSE] else v[0]
  }
  shape <- function(v) {
    if (is.list(v)) return(lapply(v, shape))
    list(class = class(v), dim = dim(v), colnames = colnames(v), length = length(v))
  }
  for (type in c("response", "count", "zero", "prob", "link", "zero.link", "interval"))
    for (se in c(FALSE, TRUE))
      for (interval in c("none", "confidence")) {
        info <- paste(type, se, interval)
        args <- list(fit, type = type, se.fit = se, interval = interval,
                     at = if (type == "prob") 0:2)
        expected <- slice(do.call(predict, c(args, list(newdata = one))))
        got <- do.call(predict, c(args, list(newdata = none)))
        expect_identical(shape(got), shape(expected), info = info)
      }
})

test_that("emmeans' count mode uses the fit's scale() and poly() bases and offsets", {
  skip_if_not_installed("emmeans")
  fits <- list(scale = quenfold(art ~ fem + scale(ment) | 1, data = bio, dist = "negbin"),
               poly = quenfold(art ~ fem + poly(ment, 2) | 1, data = bio, dist = "negbin"))
  grid <- data.frame(fem = factor(levels(bio$fem), levels = levels(bio$fem)),
                     ment = mean(bio$ment))
  for (name in names(fits)) {
    fit <- fits[[name]]
    e <- summary(emmeans::emmeans(fit, ~ fem, mode = "count"))
    p <- predict(fit, grid, type = "count", se.fit = TRUE)
    expect_equal(e$count, unname(p$fit), tolerance = 1e-10, info = name)
    expect_equal(e$SE, unname(p$se.fit), tolerance = 1e-6, info = name)
    # the same with glmmTMB's conditional part (its own maximum)
    skip_if_not_installed("glmmTMB")
    peer <- glmmTMB::glmmTMB(formula(fit$terms$count), ziformula = ~1, data = bio,
                             family = glmmTMB::nbinom2)
    expect_equal(e$count, summary(emmeans::emmeans(peer, ~ fem, component = "cond",
                                                   type = "response"))$response,
                 tolerance = 1e-4, info = name)
  }
  # an offset given to emmeans is the count part's linear predictor's
  d <- quine
  d$exposure <- rep(c(100, 200, 300), length.out = nrow(d))
  nd <- data.frame(Eth = c("A", "N"), Sex = "F", exposure = 100)
  plain <- quenfold(Days ~ Eth + Sex + offset(log(exposure)), data = d, dist = "negbin")
  e <- summary(emmeans::emmeans(plain, ~ Eth, offset = log(100), at = list(Sex = "F")),
               type = "response")
  expect_equal(e$response, unname(predict(plain, nd)), tolerance = 1e-10)
  zinb <- quenfold(Days ~ Eth + Sex + offset(log(exposure)) | Sex, data = d, dist = "negbin")
  e <- summary(emmeans::emmeans(zinb, ~ Eth, offset = log(100), at = list(Sex = "F"),
                                mode = "count"))
  expect_equal(e$count, unname(predict(zinb, nd, type = "count")), tolerance = 1e-10)
  rg <- emmeans::ref_grid(zinb, offset = log(100), at = list(Sex = "F"))
  e <- summary(emmeans::emmeans(rg, ~ Eth))
  expect_equal(e$emmean, unname(predict(zinb, nd)), tolerance = 1e-10)
  expect_equal(e$SE, unname(predict(zinb, nd, se.fit = TRUE)$se.fit), tolerance = 1e-6)
  expect_error(summary(emmeans::emmeans(zinb, ~ Eth, offset = log(100))),
               "not to the count part's linear predictor")
  # without an offset the estimates are emmeans' own, averages and contrasts
  # included, and a rank-deficient fit's empty cell is nonEst there too
  aliased <- quenfold(Days ~ Eth + Sex + Age * Lrn | Sex, data = quine, dist = "negbin")
  for (e in list(emmeans::emmeans(zinb, ~ Eth * Sex), emmeans::emmeans(zinb, ~ Eth),
                 pairs(emmeans::emmeans(zinb, ~ Eth | Sex)),
                 emmeans::emmeans(aliased, ~ Age * Lrn),
                 emmeans::emmeans(aliased, ~ Age, mode = "prob0"))) {
    own <- e
    own@misc$estHook <- NULL
    expect_equal(summary(e), summary(own))
  }
  expect_identical(sum(is.na(summary(emmeans::emmeans(aliased, ~ Age * Lrn))$emmean)), 1L)
})

test_that("joint tests of a plain fit are glm.nb's, rank-deficient designs included", {
  skip_if_not_installed("emmeans")
  models <- list(list(Days ~ Eth * Sex + Age, ~ Eth * Sex),
                 list(Days ~ (Eth + Sex + Age + Lrn)^2, ~ Age * Lrn))
  for (m in models) {
    f <- m[[1]]
    info <- deparse(f)
    fit <- quenfold(f, data = quine, dist = "negbin")
    peer <- MASS::glm.nb(f, data = quine)
    # given glm.nb's covariance (from its expected information), its tests
    ours <- emmeans::joint_tests(fit, vcov. = vcov(peer))
    theirs <- emmeans::joint_tests(peer)
    expect_identical(ours$`model term`, theirs$`model term`, info = info)
    expect_identical(ours$df1, theirs$df1, info = info)
    expect_equal(ours$F.ratio, theirs$F.ratio, tolerance = 1e-5, info = info)
    e <- summary(emmeans::emmeans(fit, m[[2]]), type = "response")
    g <- summary(emmeans::emmeans(peer, m[[2]], type = "response"))
    expect_identical(is.na(e$response), is.na(g$response), info = info)
    expect_equal(e$response, g$response, tolerance = 1e-5, info = info)
  }
  expect_identical(sum(is.na(e$response)), 1L)   # the empty cell F3:SL
})

test_that("estimates and intervals that are not finite are warned of", {
  fit <- quenfold(Days ~ Sex + Age, data = quine, dist = "negbin")
  expect_silent(summary(fit))
  broken <- fit
  broken$coefficients$count[["SexM"]] <- Inf
  expect_warning(capture.output(print(broken)), "estimate of 'count_SexM' is not finite")
  expect_warning(summary(broken), "estimate of 'count_SexM' is not finite")
  expect_warning(ci <- confint(broken), "interval of 'count_SexM' is not finite")
  expect_true(all(is.finite(ci[-2, ])))
  # a missing standard error is NA without a warning
  none <- fit
  none$vcov.full[] <- NA
  expect_silent(ci <- confint(none))
  expect_true(all(is.na(ci)))
})
