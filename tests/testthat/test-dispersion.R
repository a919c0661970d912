# dispersion = ~ w: log(theta) of the negative binomial laws linear in
# regressors and offsets.  Oracles: glmmTMB's dispformula (log(theta) for
# nbinom2, log(phi) = -log(theta) for nbinom1), R's own interval
# probabilities and their finite differences, and the fit of one theta.

test_that("dispersion formulas agree with glmmTMB's dispformula", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("pscl")
  data("bioChemists", package = "pscl", envir = environment())
  data("Salamanders", package = "glmmTMB", envir = environment())
  Salamanders$ldepth <- Salamanders$Wtemp / 10
  ctl <- glmmTMB::glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4, rel.tol = 1e-12))
  bio <- art ~ fem + mar + kid5 + ment
  # quenfold arguments, glmmTMB arguments, signs of glmmTMB's zero part and
  # dispersion coefficients against quenfold's
  cases <- list(
    nb = list(list(count ~ mined + spp, data = Salamanders, dist = "negbin",
                   dispersion = ~ mined),
              list(count ~ mined + spp, dispformula = ~ mined, data = Salamanders,
                   family = glmmTMB::nbinom2()), 1, 1),
    nb_offset = list(list(count ~ mined + spp, data = Salamanders, dist = "negbin",
                          dispersion = ~ mined + offset(ldepth)),
                     list(count ~ mined + spp, dispformula = ~ mined + offset(ldepth),
                          data = Salamanders, family = glmmTMB::nbinom2()), 1, 1),
    zinb = list(list(art ~ fem + mar + kid5 + ment | fem + ment, data = bioChemists,
                     dist = "negbin", dispersion = ~ fem),
                list(bio, ziformula = ~ fem + ment, dispformula = ~ fem, data = bioChemists,
                     family = glmmTMB::nbinom2()), 1, 1),
    hurdle = list(list(art ~ fem + mar + kid5 + ment | fem + ment, data = bioChemists,
                       dist = "negbin", zero = "hurdle", dispersion = ~ fem),
                  list(bio, ziformula = ~ fem + ment, dispformula = ~ fem, data = bioChemists,
                       family = glmmTMB::truncated_nbinom2()), -1, 1),
    nb1 = list(list(count ~ mined + spp, data = Salamanders, dist = "negbin1",
                    dispersion = ~ mined),
               list(count ~ mined + spp, dispformula = ~ mined, data = Salamanders,
                    family = glmmTMB::nbinom1()), 1, -1))
  for (name in names(cases)) {
    ours <- do.call(quenfold, cases[[name]][[1]])
    ref <- suppressWarnings(do.call(glmmTMB::glmmTMB, c(cases[[name]][[2]], control = list(ctl))))
    fe <- glmmTMB::fixef(ref)
    se <- sqrt(c(diag(vcov(ref)$cond), if (length(fe$zi)) diag(vcov(ref)$zi)))
    expect_equal(ours$loglik, as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1, info = name)
    expect_equal(unname(c(ours$coefficients$count, ours$coefficients$zero)),
                 unname(c(fe$cond, cases[[name]][[3]] * fe$zi)), tolerance = 1e-4, scale = 1,
                 info = name)
    expect_equal(unname(coef(ours, model = "dispersion")), unname(cases[[name]][[4]] * fe$disp),
                 tolerance = 1e-4, scale = 1, info = name)
    expect_equal(unname(sqrt(diag(vcov(ours)))), unname(se), tolerance = 0.02, info = name)
    expect_equal(unname(sqrt(diag(vcov(ours, model = "dispersion")))),
                 unname(sqrt(diag(vcov(ref)$disp))), tolerance = 0.02, info = name)
  }
})

test_that("quenfold.fit takes the dispersion as a matrix", {
  skip_if_not_installed("pscl")
  data("bioChemists", package = "pscl", envir = environment())
  bioChemists$lment <- log1p(bioChemists$ment)
  formula_fit <- quenfold(art ~ fem + kid5, data = bioChemists, dist = "negbin1",
                          dispersion = ~ fem + offset(lment))
  X <- model.matrix(~ fem + kid5, bioChemists)
  W <- model.matrix(~ fem, bioChemists)
  matrix_fit <- quenfold.fit(X, bioChemists$art, dist = "negbin1", dispersion = W,
                             offset.dispersion = bioChemists$lment)
  expect_true(matrix_fit$converged && formula_fit$converged)
  expect_equal(matrix_fit$loglik, formula_fit$loglik, tolerance = 1e-12)
  expect_equal(unname(coef(matrix_fit, model = "dispersion")),
               unname(coef(formula_fit, model = "dispersion")), tolerance = 1e-10)
  expect_error(quenfold.fit(X, bioChemists$art, dispersion = W), "Poisson|dispersion")
  expect_error(quenfold.fit(X, bioChemists$art, dist = "negbin", dispersion = W[-1, ]), "rows")
  expect_error(quenfold.fit(X, bioChemists$art, dist = "negbin",
                            offset.dispersion = bioChemists$lment),
               "without a dispersion matrix")
})

test_that("dispersion = ~ 1 is the fit of one theta, bit for bit", {
  skip_if_not_installed("pscl")
  data("bioChemists", package = "pscl", envir = environment())
  for (args in list(list(art ~ fem + ment, dist = "negbin"),
                    list(art ~ fem + ment | ment, dist = "negbin1"))) {
    one <- do.call(quenfold, c(args, list(data = bioChemists)))
    formula_one <- do.call(quenfold, c(args, list(data = bioChemists, dispersion = ~ 1)))
    expect_identical(formula_one$loglik, one$loglik)
    expect_identical(coef(formula_one), coef(one))
    expect_identical(formula_one$theta, one$theta)
    expect_identical(vcov(formula_one), vcov(one))
  }
})

test_that("censored counts with a dispersion formula: R's interval likelihood, score 0", {
  skip_if_not_installed("numDeriv")
  set.seed(11)
  n <- 500
  x <- rnorm(n)
  g <- factor(sample(c("a", "b"), n, TRUE))
  mu <- exp(1 + 0.4 * x)
  theta <- ifelse(g == "a", 0.8, 5)
  y <- rnbinom(n, size = theta, mu = mu)
  lower <- c(0, 1, 1, 3, 3, 3, 6)[pmin(y, 6) + 1]
  upper <- c(0, 2, 2, 5, 5, 5, Inf)[pmin(y, 6) + 1]
  d <- data.frame(x, g, lower, upper)
  for (dist in c("negbin", "negbin1")) {
    fit <- quenfold(cbind(lower, upper) ~ x, data = d, dist = dist, dispersion = ~ g)
    loglik <- function(p) {
      mu <- exp(p[1] + p[2] * x)
      th <- exp(p[3] + p[4] * (g == "b"))
      size <- if (dist == "negbin") th else th * mu
      sum(log(pnbinom(upper, size = size, mu = mu) - pnbinom(lower - 1, size = size, mu = mu)))
    }
    est <- c(coef(fit), coef(fit, model = "dispersion"))
    expect_equal(fit$loglik, loglik(est), tolerance = 1e-9, scale = 1, info = dist)
    expect_lt(max(abs(numDeriv::grad(loglik, est))), 1e-4)
    # the theta of each observation is the formula's
    expect_equal(unname(fit$theta), unname(exp(est[3] + est[4] * (g == "b"))))
  }
})

test_that("methods of a dispersion fit read each observation's theta", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("numDeriv")
  data("Salamanders", package = "glmmTMB", envir = environment())
  fit <- quenfold(count ~ mined + spp, data = Salamanders, dist = "negbin", dispersion = ~ mined)
  mu <- unname(predict(fit, type = "count"))
  theta <- exp(coef(fit, model = "dispersion")[[1]] +
                 coef(fit, model = "dispersion")[[2]] * (Salamanders$mined == "no"))
  expect_equal(unname(predict(fit, type = "prob", at = 0:3)),
               outer(seq_along(mu), 0:3, function(i, k) dnbinom(k, size = theta[i], mu = mu[i])),
               tolerance = 1e-12)
  # new data: the theta of each row from its own regressors
  nd <- Salamanders[c(1, 400, 2), ]
  expect_equal(unname(predict(fit, newdata = nd, type = "prob", at = 0:3)),
               unname(predict(fit, type = "prob", at = 0:3)[c(1, 400, 2), ]), tolerance = 1e-14)
  # delta-method standard errors carry the dispersion's coefficients
  at_zero <- function(par) {
    g <- fit
    g$coefficients$count <- par[1:8]
    g$coefficients$dispersion <- par[9:10]
    predict(g, newdata = nd, type = "prob", at = 0)
  }
  J <- numDeriv::jacobian(at_zero, c(coef(fit), coef(fit, model = "dispersion")))
  se <- predict(fit, newdata = nd, type = "prob", at = 0, se.fit = TRUE)$se.fit
  expect_equal(unname(drop(se)), sqrt(diag(J %*% fit$vcov.full %*% t(J))), tolerance = 1e-6)
  y <- Salamanders$count
  expect_equal(unname(residuals(fit, type = "pearson")),
               (y - mu) / sqrt(mu * (1 + mu / theta)), tolerance = 1e-10)
  set.seed(4)
  big <- Salamanders[rep(which(Salamanders$mined == "yes")[1], 2e4), ]
  draws <- unlist(simulate(fit, nsim = 1, newdata = big))
  m <- unname(predict(fit, newdata = big[1, ], type = "count"))
  th <- exp(coef(fit, model = "dispersion")[[1]])
  expect_equal(var(draws), m * (1 + m / th), tolerance = 0.08)
  expect_output(print(summary(fit)), "Dispersion model coefficients")
  expect_equal(rownames(vcov(fit, model = "dispersion")), c("(Intercept)", "minedno"))
  expect_true(all(c("disp_(Intercept)", "disp_minedno") %in% colnames(fit$vcov.full)))
})

test_that("dispersion formulas refuse what they cannot fit", {
  d <- data.frame(y = c(0, 1, 3, 2, 0, 5, 1, 2), w = c(1, 2, NA, 1, 2, 1, 2, 1),
                  v = c(1, 2, 3, 1, 2, 1, 2, 1))
  expect_error(quenfold(y ~ 1, data = d, dispersion = ~ v), "Poisson")
  expect_error(quenfold(y ~ 1, data = d, dist = "geometric", dispersion = ~ v), "fixed theta")
  expect_error(quenfold(y ~ 1, data = d, dist = "negbin", theta = 2, dispersion = ~ v),
               "fixed theta")
  expect_error(quenfold(y ~ 1, data = d, dist = "negbin", dispersion = y ~ v), "one-sided")
  # a missing regressor of the dispersion: dropped by na.omit, an error otherwise
  expect_error(quenfold(y ~ 1, data = d, dist = "negbin", dispersion = ~ w, na.action = na.fail))
  omitted <- quenfold(y ~ 1, data = d, dist = "negbin", dispersion = ~ w)
  expect_equal(omitted$n, 7)
  expect_error(quenfold(y ~ 1, data = d, dist = "negbin", dispersion = ~ v + I(2 * v)),
               "rank deficient")
  # new data with a missing dispersion regressor: NA for that row alone
  nd <- data.frame(w = c(1, NA, 2))
  p <- predict(omitted, newdata = nd, type = "prob", at = 0:1)
  expect_true(all(is.na(p[2, ])) && all(is.finite(p[-2, ])))
})

test_that("the dispersion pass: R's likelihood, its derivatives, any number of threads", {
  skip_if_not_installed("numDeriv")
  set.seed(9)
  n <- 300
  X <- cbind(1, rnorm(n))
  Z <- cbind(1, runif(n))
  W <- cbind(1, rbinom(n, 1, 0.5), rnorm(n))
  y <- rnbinom(n, size = 2, mu = exp(X %*% c(0.8, 0.3)))
  y[runif(n) < 0.2] <- 0
  upper <- ifelse(y > 6, Inf, y)   # right-censored above 6
  w <- rep(c(1, 2, 0.5), length.out = n)
  off_w <- rnorm(n, 0, 0.1)
  for (dist in c("negbin", "negbin1")) {
    family <- quenfold:::qf_family(dist, "inflation")
    model <- quenfold:::engine_model(family)
    model$dispersion <- W
    model$offset_dispersion <- off_w
    par <- c(0.7, 0.2, -1, 0.5, 0.3, -0.4, 0.2)
    loglik <- function(p) {
      mu <- exp(X %*% p[1:2])
      pi <- plogis(Z %*% p[3:4])
      th <- exp(W %*% p[5:7] + off_w)
      size <- if (dist == "negbin") th else th * mu
      f <- ifelse(is.finite(upper), dnbinom(y, size = size, mu = mu),
                  pnbinom(y - 1, size = size, mu = mu, lower.tail = FALSE))
      sum(w * log(pi * (y == 0) + (1 - pi) * f))
    }
    engine <- function(rows, threads) {
      m <- model
      m$dispersion <- W[rows, ]
      m$offset_dispersion <- off_w[rows]
      .Call(quenfold:::qf_fit, m, par, as.double(y[rows]), as.double(upper[rows]),
            X[rows, ], Z[rows, ], NULL, NULL, w[rows], c("value", "gradient", "hessian"),
            as.integer(threads))
    }
    r <- engine(seq_len(n), 1L)
    expect_equal(-r$value, loglik(par), tolerance = 1e-12, info = dist)
    expect_equal(-r$gradient, numDeriv::grad(loglik, par), tolerance = 1e-7, info = dist)
    expect_equal(-r$hessian, numDeriv::hessian(loglik, par), tolerance = 1e-6, info = dist)
    # several blocks of rows (threads.h): the same bits on one thread and on three
    many <- rep(seq_len(n), 100)
    expect_identical(engine(many, 3L), engine(many, 1L))
  }
})
