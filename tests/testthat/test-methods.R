# The methods of fitted models, each on a table of small fits that differ
# only in model and data: exact and interval counts, with and without zero
# inflation, offsets and weights.  Oracles: the fit's own components for the
# extractors, R's dpois/dnbinom for the score rows of interval data (by
# numDeriv), pscl's estfun and sandwich for the same zero-inflated fits, and
# direct refits for update().

skip_if_not_installed("pscl")
bio <- binned_biochemists()

cases <- list(
  poisson = list(formula = art ~ fem + kid5 + ment, dist = "poisson"),
  negbin_offset_weights = list(formula = art ~ fem + kid5 + offset(log(phd)), dist = "negbin",
                               weights = TRUE),
  zip = list(formula = art ~ fem + kid5 + ment | ment, dist = "poisson"),
  zinb_interval = list(formula = cbind(lower, upper) ~ fem + kid5 + ment | ment + offset(log(phd)),
                       dist = "negbin")
)
# The call is written out, as a user would type it, so that update() can
# evaluate it again.
fit_case <- function(case, ...) {
  call <- bquote(quenfold(.(case$formula), data = bio, dist = .(case$dist), ...))
  if (isTRUE(case$weights)) call$weights <- quote(w)
  eval(call)
}
fits <- lapply(cases, fit_case)

# The frequencies that plot() draws, without a screen.
plot_table <- function(fit) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  plot(fit)
}

# Each observation's mean and zero-inflation probability, by hand from the
# data and the coefficients.
by_hand <- function(fit) {
  X <- model.matrix(fit, model = "count")
  mu <- exp(drop(X %*% fit$coefficients$count) +
              if (is.null(fit$offset$count)) 0 else fit$offset$count)
  pi0 <- if (fit$zero.inflated)
    plogis(drop(model.matrix(fit, model = "zero") %*% fit$coefficients$zero) +
             if (is.null(fit$offset$zero)) 0 else fit$offset$zero)
  else 0
  list(mu = unname(mu), pi0 = unname(pi0), theta = if (is.null(fit$theta)) Inf else fit$theta)
}

# Probability of each count k of observation i, from dpois/dnbinom.
dcount <- function(k, i, h) {
  base <- if (is.finite(h$theta)) dnbinom(k, size = h$theta, mu = h$mu[i]) else dpois(k, h$mu[i])
  pi0 <- if (length(h$pi0) > 1) h$pi0[i] else h$pi0
  pi0 * (k == 0) + (1 - pi0) * base
}

test_that("coef, vcov and confint name and split the estimates as pscl does", {
  for (name in names(fits)) {
    fit <- fits[[name]]
    cf <- coef(fit)
    count <- fit$coefficients$count
    zero <- fit$coefficients$zero
    expect_identical(cf, c(setNames(count, paste0("count_", names(count))),
                           if (!is.null(zero)) setNames(zero, paste0("zero_", names(zero)))),
                     info = name)
    expect_identical(coef(fit, model = "count"), count, info = name)
    expect_identical(coef(fit, model = "zero"), zero, info = name)
    v <- vcov(fit)
    expect_identical(dimnames(v), list(names(cf), names(cf)), info = name)
    i <- seq_along(count)
    expect_equal(unname(vcov(fit, model = "count")), unname(v[i, i]), info = name)
    expect_identical(rownames(vcov(fit, model = "count")), names(count), info = name)
    if (!is.null(zero))
      expect_equal(unname(vcov(fit, model = "zero")), unname(v[-i, -i]), info = name)
    ci <- confint(fit, level = 0.9)
    expect_identical(rownames(ci), names(cf), info = name)
    se <- sqrt(diag(v))
    expect_equal(ci[names(cf), 1], cf - qnorm(0.95) * se, info = name)
    expect_equal(ci[names(cf), 2], cf + qnorm(0.95) * se, info = name)
    # log(theta) on request, from vcov.full
    if (!is.null(fit$theta))
      expect_equal(unname(confint(fit, "log(theta)", level = 0.9)[1, ]),
                   log(fit$theta) + c(-1, 1) * qnorm(0.95) * fit$SE.logtheta, info = name)
    expect_identical(colnames(ci), c("5 %", "95 %"), info = name)
    expect_identical(rownames(confint(fit, "kid5", model = "count")), "kid5", info = name)
  }
  expect_error(confint(fits$zip, "nonesuch"), "nonesuch")
})

test_that("logLik counts theta and the observations of positive weight, so AIC and BIC follow", {
  for (name in names(fits)) {
    fit <- fits[[name]]
    ll <- logLik(fit)
    df <- length(coef(fit)) + !is.null(fit$theta)
    n <- sum(fit$weights > 0)
    expect_equal(attr(ll, "df"), df, info = name)
    expect_identical(attr(ll, "nobs"), n, info = name)
    expect_identical(nobs(fit), n, info = name)
    expect_equal(AIC(fit), -2 * fit$loglik + 2 * df, info = name)
    expect_equal(BIC(fit), -2 * fit$loglik + log(n) * df, info = name)
  }
  # Peers that count the same way.
  g <- glm(cases$poisson$formula, family = poisson, data = bio)
  expect_equal(AIC(fits$poisson), AIC(g), tolerance = 1e-8)
  expect_equal(BIC(fits$poisson), BIC(g), tolerance = 1e-8)
  zi <- pscl::zeroinfl(cases$zip$formula, data = bio, dist = "poisson")
  expect_equal(AIC(fits$zip), AIC(zi), tolerance = 1e-8)
})

test_that("fitted and residuals follow the model's mean and variance", {
  for (name in names(fits)) {
    fit <- fits[[name]]
    h <- by_hand(fit)
    expect_equal(unname(fitted(fit)), (1 - h$pi0) * h$mu, info = name)
    observed <- if (fit$interval) predict(fit, type = "interval") else bio$art
    expect_equal(unname(residuals(fit, type = "response")), unname(observed - fitted(fit)),
                 info = name)
    # Var Y = (1 - pi) mu (1 + mu (pi + 1/theta)) for every one of the four models
    variance <- (1 - h$pi0) * h$mu * (1 + h$mu * (h$pi0 + 1 / h$theta))
    # Pearson residuals are the default, as pscl's are
    expect_equal(unname(residuals(fit)), unname(observed - fitted(fit)) / sqrt(variance),
                 info = name)
  }
  expect_error(residuals(fits$zip, type = "pearson", seed = 1), "seed is for type")
  expect_error(residuals(fits$zip, tpye = "pearson"), "unused argument \\(tpye = ")
})

test_that("Pearson residuals take their limit where the zero probability rounds to 1", {
  # zeta = 60 for the women: pi = plogis(60) is 1 in doubles (the link
  # stops at 1 - eps), so their law is a point mass at 0, where the residual
  # of a zero tends to 0.
  fit <- fits$zip
  fit$x <- list(count = model.matrix(fit, model = "count"),
                zero = cbind(`(Intercept)` = 1, femWomen = as.numeric(bio$fem == "Women")))
  fit$coefficients$zero <- c(`(Intercept)` = -1, femWomen = 61)
  women <- bio$fem == "Women"
  fit$y <- ifelse(women, 0, bio$art)
  r <- residuals(fit, type = "pearson")
  expect_false(anyNA(r))
  expect_true(all(abs(r[women]) < 1e-6))
  h <- list(mu = exp(drop(fit$x$count %*% fit$coefficients$count)), pi0 = plogis(-1))
  men <- !women
  expect_equal(unname(r[men]), unname((bio$art[men] - (1 - h$pi0) * h$mu[men]) /
                 sqrt((1 - h$pi0) * h$mu[men] * (1 + h$pi0 * h$mu[men]))))
})

test_that("terms, model.matrix, model.frame and formula rebuild what a fit does not keep", {
  for (name in names(fits)) {
    case <- cases[[name]]
    kept <- fit_case(case, x = TRUE)
    bare <- fit_case(case, model = FALSE, y = FALSE)
    expect_null(bare$model)
    expect_equal(model.frame(bare), model.frame(kept), ignore_attr = "terms", info = name)
    for (part in c("count", if (kept$family$zero_part) "zero")) {
      expect_equal(model.matrix(bare, model = part), kept$x[[part]], info = name)
      expect_identical(attributes(terms(kept, model = part)),
                       attributes(kept$terms[[part]]), info = name)
    }
    # the count part's terms carry the whole formula, for step()
    expect_equal(formula(terms(kept)), case$formula, ignore_formula_env = TRUE, info = name)
    expect_equal(model.matrix(kept, model = "count"),
                 model.matrix(formula(Formula::as.Formula(case$formula), rhs = 1), bio),
                 ignore_attr = TRUE, info = name)
    expect_identical(formula(kept), case$formula, info = name)
    # Everything that needs the response or the design works without them.
    expect_equal(residuals(bare, type = "pearson"), residuals(kept, type = "pearson"),
                 info = name)
    expect_equal(sandwich::estfun(bare), sandwich::estfun(kept), info = name)
    expect_equal(plot_table(bare), plot_table(kept), info = name)
  }
})

test_that("update edits one part of a two-part formula, or adds a zero part", {
  same_fit <- function(a, b) expect_equal(coef(a), coef(b), tolerance = 1e-6)
  zip <- fits$zip
  same_fit(update(zip, . ~ . - kid5), quenfold(art ~ fem + ment | ment, data = bio))
  same_fit(update(zip, . ~ . | . + fem), quenfold(art ~ fem + kid5 + ment | ment + fem, data = bio))
  same_fit(update(zip, . ~ . - ment | . + kid5),
           quenfold(art ~ fem + kid5 | ment + kid5, data = bio))
  same_fit(update(fits$poisson, . ~ . | kid5),
           quenfold(art ~ fem + kid5 + ment | kid5, data = bio))
  nb <- update(zip, dist = "negbin")
  expect_identical(nb$dist, "negbin")
  same_fit(nb, quenfold(art ~ fem + kid5 + ment | ment, data = bio, dist = "negbin"))
  expect_equal(update(zip, . ~ . - kid5, evaluate = FALSE)$formula, art ~ fem + ment | ment,
               ignore_formula_env = TRUE)
  # A formula with `.` is expanded from the fit's terms before it is edited.
  small <- bio[, c("art", "fem", "kid5", "ment")]
  dotted <- quenfold(art ~ . | ment, data = small)
  same_fit(update(dotted, . ~ . - kid5), quenfold(art ~ fem + ment | ment, data = small))
  # Offsets stay with their part.
  zinb <- fits$zinb_interval
  same_fit(update(zinb, . ~ . - kid5),
           quenfold(cbind(lower, upper) ~ fem + ment | ment + offset(log(phd)), data = bio,
                    dist = "negbin"))
})

test_that("summary tabulates estimates, standard errors, z and p values per part", {
  for (name in names(fits)) {
    fit <- fits[[name]]
    s <- summary(fit)
    se <- sqrt(diag(vcov(fit)))
    est <- c(fit$coefficients$count, if (!is.null(fit$theta)) log(fit$theta),
             fit$coefficients$zero)
    se <- c(se[seq_along(fit$coefficients$count)], fit$SE.logtheta,
            se[-seq_along(fit$coefficients$count)])
    table <- rbind(s$coefficients$count, s$coefficients$zero)
    expect_equal(unname(table[, "Estimate"]), unname(est), info = name)
    expect_equal(unname(table[, "Std. Error"]), unname(se), info = name)
    expect_equal(unname(table[, "z value"]), unname(est / se), info = name)
    expect_equal(unname(table[, "Pr(>|z|)"]), unname(2 * pnorm(-abs(est / se))), info = name)
    if (!is.null(fit$theta))
      expect_identical(rownames(s$coefficients$count)[nrow(s$coefficients$count)], "Log(theta)")
    out <- capture.output(print(s))
    expect_true(any(grepl("Log-likelihood", out)), info = name)
    expect_true(any(grepl("AIC", out)), info = name)
    expect_identical(any(grepl("^Theta =", out)), !is.null(fit$theta), info = name)
    expect_identical(any(grepl("Zero-inflation", out)), fit$zero.inflated, info = name)
    expect_identical(any(grepl("Zero-inflation", capture.output(print(fit)))),
                     fit$zero.inflated, info = name)
  }
})

test_that("estfun and sandwich equal pscl's for the same zero-inflated fits", {
  skip_if_not_installed("sandwich")
  for (dist in c("poisson", "negbin")) {
    f <- art ~ fem + kid5 + ment | ment + offset(log(phd))
    fit <- quenfold(f, data = bio, dist = dist)
    zi <- pscl::zeroinfl(f, data = bio, dist = dist)
    # The same score rows at the same estimates ...
    at <- zi
    at$coefficients <- fit$coefficients
    at$theta <- fit$theta
    expect_equal(sandwich::estfun(fit), sandwich::estfun(at), tolerance = 1e-10, info = dist)
    # ... and the same robust covariance from each package's own fit.
    expect_equal(sandwich::sandwich(fit), sandwich::sandwich(zi), tolerance = 0.01, info = dist)
    expect_equal(sandwich::bread(fit), vcov(fit) * nobs(fit), info = dist)
  }
})

test_that("estfun of interval data is the weighted gradient of each interval's log-probability", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("numDeriv")
  fit <- quenfold(cbind(lower, upper) ~ fem + ment | ment, data = bio, dist = "negbin",
                  weights = w)
  X <- model.matrix(fit, model = "count")
  Z <- model.matrix(fit, model = "zero")
  p <- ncol(X)
  theta <- fit$theta
  rows <- c(1, 3, 17, 200, 501, 914)      # every bin and a weight of 0
  loglik_i <- function(par, i) {
    h <- list(mu = exp(sum(X[i, ] * par[1:p])), pi0 = plogis(sum(Z[i, ] * par[-(1:p)])),
              theta = theta)
    log(sum(dcount(bio$lower[i]:bio$upper[i], 1, h)))
  }
  par <- unname(coef(fit))
  numeric_rows <- t(vapply(rows, function(i) numDeriv::grad(loglik_i, par, i = i),
                           numeric(length(par))))
  expect_equal(unname(sandwich::estfun(fit)[rows, ]), numeric_rows * bio$w[rows],
               tolerance = 1e-7)
})

test_that("lmtest::lrtest compares nested fits by their log-likelihoods and df", {
  skip_if_not_installed("lmtest")
  big <- fits$zip
  small <- update(big, . ~ . - kid5)
  lr <- lmtest::lrtest(small, big)
  expect_equal(lr$Chisq[2], 2 * (big$loglik - small$loglik))
  expect_equal(lr$Df[2], 1)
  expect_equal(lr[["Pr(>Chisq)"]][2], pchisq(lr$Chisq[2], 1, lower.tail = FALSE))
})

test_that("every method works on every kind of fit, without NaN", {
  top <- bio
  top$upper[top$lower >= 6] <- Inf
  positive <- bio[bio$art > 0, ]
  set.seed(11)
  plain <- data.frame(x = rnorm(300))
  plain$y <- rbinom(300, 8, plogis(-1 + 0.3 * plain$x))   # underdispersed: theta = Inf
  kinds <- list(
    hurdle_nb = quenfold(art ~ fem + ment | ment, data = bio, dist = "negbin", zero = "hurdle"),
    hurdle_interval = quenfold(cbind(lower, upper) ~ fem + ment | ment, data = bio,
                               zero = "hurdle", weights = w),
    right_censored_nb = quenfold(cbind(lower, upper) ~ fem + kid5 + ment, data = top,
                                 dist = "negbin"),
    truncated = quenfold(art ~ fem + ment, data = positive, zero = "truncated"),
    geometric_probit = quenfold(art ~ fem + ment | ment, data = bio, dist = "geometric",
                                link = "probit"),
    fixed_theta = quenfold(art ~ fem + ment, data = bio, dist = "negbin", theta = 2),
    poisson_limit = suppressWarnings(quenfold(y ~ x, data = plain, dist = "negbin")),
    empty_count = quenfold(art ~ 0, data = bio),
    empty_zero = quenfold(art ~ 1 | 0, data = bio, dist = "negbin")
  )
  expect_identical(kinds$poisson_limit$theta, Inf)
  finite_or_limit <- function(v) all(is.finite(v) | (is.infinite(v) & v > 0))
  for (name in names(kinds)) {
    fit <- kinds[[name]]
    k <- length(coef(fit))
    expect_output(print(fit), "Count model", info = name)
    expect_output(print(summary(fit)), "Log-likelihood", info = name)
    expect_length(coef(fit), nrow(vcov(fit)))
    ci <- confint(fit)
    expect_true(all(is.finite(ci[rownames(ci) != "log(theta)", ])), info = name)
    expect_equal(extractAIC(fit), c(k + isTRUE(fit$family$has_theta), AIC(fit)), info = name)
    for (type in c("pearson", "response", "quantile"))
      expect_false(anyNA(residuals(fit, type = type)), info = paste(name, type))
    types <- c("response", "count", "zero", "link", "interval", if (fit$family$zero_part)
      "zero.link")
    for (type in types) {
      p <- predict(fit, type = type, se.fit = TRUE, interval = "confidence")
      expect_false(anyNA(p$fit) || anyNA(p$se.fit), info = paste(name, type))
      expect_true(all(p$fit[, "lwr"] <= p$fit[, "fit"] & p$fit[, "fit"] <= p$fit[, "upr"]),
                  info = paste(name, type))
    }
    if (!fit$family$zero_part)
      expect_error(predict(fit, type = "zero.link"), "has no zero part")
    P <- predict(fit, type = "prob", se.fit = TRUE)
    expect_false(anyNA(P$fit) || anyNA(P$se.fit), info = name)
    s <- if (all(fit$weights == 1)) simulate(fit, 2, seed = 1)
         else expect_warning(simulate(fit, 2, seed = 1), "weights are not used")
    expect_identical(dim(s), c(nobs(fit) + sum(fit$weights == 0), 2L), info = name)
    expect_true(all(vapply(s, function(y) all(is.finite(y) & y >= 0), NA)), info = name)
    skip_if_not_installed("sandwich")
    expect_identical(dim(sandwich::estfun(fit)), c(length(fit$weights), k), info = name)
    if (k > 0) expect_true(all(is.finite(sandwich::sandwich(fit))), info = name)
  }
})
