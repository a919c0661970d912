# Dispersion formulas with random terms, on a cluster, and their profile
# intervals.  Oracles: glmmTMB's dispformula with random effects in the
# conditional part, a Laplace approximation written here from pnbinom,
# refits with a parameter held by an offset, and the fit in one process.

data("Salamanders", package = "glmmTMB", envir = environment())
Salamanders$ldepth <- Salamanders$Wtemp / 10

test_that("dispersion formulas with random terms agree with glmmTMB", {
  skip_if_not_installed("glmmTMB")
  ctl <- glmmTMB::glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4, rel.tol = 1e-12))
  sal <- Salamanders
  sal$wt <- rep(c(1, 2, 1, 3), length.out = nrow(sal))
  nb2 <- glmmTMB::nbinom2()
  # quenfold's arguments, glmmTMB's, the sign of glmmTMB's dispersion
  # coefficients against quenfold's, and the tolerance of the logLik (a
  # slope whose maximum glmmTMB stops short of: ours must be at least as high)
  cases <- list(
    intercept = list(list(count ~ mined + (1 | site), sal, dist = "negbin", dispersion = ~ mined),
                     list(count ~ mined + (1 | site), sal, family = nb2,
                          dispformula = ~ mined), 1, 1e-6),
    weighted_offset = list(list(count ~ mined + cover + (1 | site), sal, weights = as.name("wt"),
                                dist = "negbin", dispersion = ~ mined + offset(ldepth)),
                           list(count ~ mined + cover + (1 | site), sal, weights = as.name("wt"),
                                family = nb2, dispformula = ~ mined + offset(ldepth)), 1, 1e-6),
    zinb = list(list(count ~ mined + (1 | site) | 1, sal, dist = "negbin",
                     dispersion = ~ mined),
                list(count ~ mined + (1 | site), sal, ziformula = ~ 1, family = nb2,
                     dispformula = ~ mined), 1, 1e-6),
    slope = list(list(count ~ mined + (1 + cover | site), sal, dist = "negbin",
                      dispersion = ~ mined),
                 list(count ~ mined + (1 + cover | site), sal, family = nb2,
                      dispformula = ~ mined), 1, 1e-5),
    crossed_nb1 = list(list(count ~ mined + (1 | site) + (1 | spp), sal, dist = "negbin1",
                            dispersion = ~ mined),
                       list(count ~ mined + (1 | site) + (1 | spp), sal,
                            family = glmmTMB::nbinom1(), dispformula = ~ mined), -1, 1e-6))
  for (name in names(cases)) {
    case <- cases[[name]]
    ours <- do.call(quenfold, case[[1]])
    ref <- suppressWarnings(do.call(glmmTMB::glmmTMB, c(case[[2]], control = list(ctl))))
    fe <- glmmTMB::fixef(ref)
    expect_true(ours$converged, info = name)
    gap <- ours$loglik - as.numeric(logLik(ref))
    expect_gt(gap, -1e-6)
    expect_lt(abs(gap), case[[4]])
    expect_equal(unname(c(ours$coefficients$count, ours$coefficients$zero)),
                 unname(c(fe$cond, fe$zi)), tolerance = 1e-4, scale = 1, info = name)
    expect_equal(unname(coef(ours, model = "dispersion")), unname(case[[3]] * fe$disp),
                 tolerance = 1e-4, scale = 1, info = name)
    se_ref <- sqrt(c(diag(vcov(ref)$cond), diag(vcov(ref)$zi), diag(vcov(ref)$disp)))
    se_ours <- sqrt(diag(ours$vcov.full))[ours$layout$engine]
    expect_equal(unname(se_ours), unname(se_ref), tolerance = 0.02, info = name)
    sd_ref <- unlist(lapply(glmmTMB::VarCorr(ref)$cond, function(v) attr(v, "stddev")))
    sd_ours <- as.data.frame(VarCorr(ours))
    sd_ours <- if (is.null(sd_ours$sdcor)) sd_ours$sd
               else sd_ours$sdcor[is.na(sd_ours$var2)]
    expect_equal(unname(sort(sd_ours)), unname(sort(sd_ref)), tolerance = 1e-3, info = name)
    if (!is.null(ours$reterms)) {
      # the general structure's Laplace value at glmmTMB's estimates is
      # glmmTMB's (so that a gap at the maximum is glmmTMB stopping short):
      # Lambda's factor of each term from glmmTMB's covariance
      cov_par <- unlist(lapply(ours$reterms, function(term) {
        L <- t(chol(glmmTMB::VarCorr(ref)$cond[[term$group]]))
        if (term$nc == 1L) log(L[1, 1]) else c(log(L[1, 1]), L[2, 1], log(L[2, 2]))
      }))
      at_ref <- unname(c(fe$cond, case[[3]] * fe$disp, cov_par))
      expect_equal(quenfold:::re_objective(ours$mixed_data)$value(at_ref),
                   as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1, info = name)
    }
  }
})

# The Laplace approximation of censored negative binomial counts with a
# theta per observation, from pnbinom: the mode of h(u) by Newton steps on
# numDeriv's gradient and Hessian, and log L = h(u^) - log det(-h''(u^)) / 2
# (absolute steps of 1e-2: shorter ones leave rounding errors in the
# Hessian).  b = lam u maps u to the count predictor through Z.
laplace_theta_by_hand <- function(beta, theta, X, Z, lower, upper, lam) {
  loglik <- function(eta) {
    mu <- exp(eta)
    sum(vapply(seq_along(mu), function(i) {
      if (is.finite(upper[i]))
        log(sum(stats::dnbinom(lower[i]:upper[i], size = theta[i], mu = mu[i])))
      else stats::pnbinom(lower[i] - 1, size = theta[i], mu = mu[i], lower.tail = FALSE,
                          log.p = TRUE)
    }, 0))
  }
  h <- function(u) loglik(drop(X %*% beta + Z %*% (lam %*% u))) - sum(u^2) / 2
  u <- rep(0, ncol(Z))
  steps <- list(eps = 1e-2, zero.tol = 1e3, r = 3, d = 0.1)
  hess <- function(u) numDeriv::hessian(h, u, method.args = steps)
  for (it in 1:8) u <- u - solve(hess(u), numDeriv::grad(h, u, method.args = steps))
  h(u) - as.numeric(determinant(-hess(u))$modulus) / 2
}

test_that("censored counts: the marginal likelihood of an independent Laplace approximation", {
  skip_if_not_installed("numDeriv")
  set.seed(27)
  n <- 180
  G <- 6
  d <- data.frame(x = rnorm(n), v = factor(rep(c("a", "b"), length.out = n)),
                  g = factor(rep(seq_len(G), each = n / G)))
  mu <- exp(0.6 + 0.4 * d$x + rnorm(G, 0, 0.5)[d$g])
  y <- rnbinom(n, size = ifelse(d$v == "a", 0.8, 4), mu = mu)
  # exact counts, intervals of three and open tops
  kind <- rep(1:3, length.out = n)
  d$lower <- ifelse(kind == 2, pmax(y - 1, 0), y)
  d$upper <- ifelse(kind == 1, y, ifelse(kind == 2, y + 1, Inf))
  X <- cbind(1, d$x)
  ind <- model.matrix(~ 0 + g, d)
  for (form in list(cbind(lower, upper) ~ x + (1 | g), cbind(lower, upper) ~ x + (1 + x | g))) {
    fit <- quenfold(form, d, dist = "negbin", dispersion = ~ v)
    expect_true(fit$converged)
    expect_lt(max(abs(fit$gradient)), 1e-4)
    lam <- if (is.null(fit$reterms)) {
      list(Z = ind, lam = diag(fit$sd, G))
    } else {
      th <- fit$covpar
      Lg <- matrix(c(exp(th[1]), th[2], 0, exp(th[3])), 2)
      list(Z = do.call(cbind, lapply(seq_len(G), function(j) cbind(ind[, j], ind[, j] * d$x))),
           lam = kronecker(diag(G), Lg))
    }
    theta <- exp(unname(coef(fit, model = "dispersion")[1] +
                          coef(fit, model = "dispersion")[2] * (d$v == "b")))
    expect_equal(unname(fit$theta), theta)
    by_hand <- laplace_theta_by_hand(fit$coefficients$count, theta, X, lam$Z, d$lower,
                                     d$upper, lam$lam)
    expect_equal(fit$loglik, by_hand, tolerance = 1e-6 / abs(by_hand), info = deparse(form))
    # the exact gradient away from the maximum, against finite differences
    obj <- if (is.null(fit$reterms)) quenfold:::mixed_objective(fit$mixed_data)
           else quenfold:::re_objective(fit$mixed_data)
    par <- c(unlist(fit$coefficients[c("count", "dispersion")]),
             if (is.null(fit$reterms)) log(fit$sd) else fit$covpar) + 0.05
    expect_equal(obj$gradient(unname(par)), numDeriv::grad(obj$value, unname(par)),
                 tolerance = 2e-6, info = deparse(form))
  }
  # adaptive quadrature against each group's integral by integrate()
  fit <- quenfold(cbind(lower, upper) ~ x + (1 | g), d, dist = "negbin", dispersion = ~ v,
                  nAGQ = 15)
  expect_true(fit$converged)
  expect_lt(max(abs(fit$gradient)), 1e-4)
  theta <- unname(fit$theta)
  eta <- drop(X %*% fit$coefficients$count)
  group_integral <- function(j) {
    rows <- which(d$g == levels(d$g)[j])
    f <- function(u) vapply(u, function(b) exp(sum(log(vapply(rows, function(i) {
      mu <- exp(eta[i] + b)
      if (is.finite(d$upper[i])) sum(dnbinom(d$lower[i]:d$upper[i], size = theta[i], mu = mu))
      else pnbinom(d$lower[i] - 1, size = theta[i], mu = mu, lower.tail = FALSE)
    }, 0))) + 60) * dnorm(b, 0, fit$sd), 0)
    # (the prior puts all but 1e-30 of its mass within 12 SDs)
    log(integrate(f, -12 * fit$sd, 12 * fit$sd, rel.tol = 1e-12, subdivisions = 1000L)$value) - 60
  }
  exact <- sum(vapply(seq_len(G), group_integral, 0))
  expect_equal(fit$loglik, exact, tolerance = 1e-6 / abs(exact))
})

test_that("the methods of a mixed fit read each observation's theta", {
  fits <- list(
    intercept = quenfold(count ~ mined + (1 | site), Salamanders, dist = "negbin",
                         dispersion = ~ mined),
    slope = quenfold(count ~ mined + (1 + cover | site), Salamanders, dist = "negbin",
                     dispersion = ~ mined))
  y <- Salamanders$count
  nd <- data.frame(mined = factor(c("yes", "no"), levels = levels(Salamanders$mined)),
                   site = Salamanders$site[1:2], cover = c(-0.5, 1))
  for (name in names(fits)) {
    fit <- fits[[name]]
    mu <- fitted(fit)
    theta <- exp(unname(drop(model.matrix(~ mined, Salamanders) %*%
                              coef(fit, model = "dispersion"))))
    expect_equal(unname(fit$theta), theta, info = name)
    expect_equal(unname(residuals(fit, type = "pearson")),
                 unname((y - mu) / sqrt(mu + mu^2 / theta)), info = name)
    q <- residuals(fit, type = "quantile", seed = 1)
    expect_true(all(q >= qnorm(pnbinom(y - 1, size = theta, mu = mu)) - 1e-10 &
                    q <= qnorm(pnbinom(y, size = theta, mu = mu)) + 1e-10), info = name)
    expect_equal(unname(predict(fit, type = "prob", at = 0:3)),
                 outer(seq_along(y), 0:3, function(i, k)
                   dnbinom(k, size = theta[i], mu = mu[i])), info = name)
    # new data, at the population level and given the groups' modes
    mu0 <- exp(unname(drop(model.matrix(~ mined, nd) %*% coef(fit))))
    th0 <- exp(unname(drop(model.matrix(~ mined, nd) %*% coef(fit, model = "dispersion"))))
    expect_equal(unname(predict(fit, newdata = nd, re.form = NA, type = "prob", at = 0:2)),
                 outer(1:2, 0:2, function(i, k) dnbinom(k, size = th0[i], mu = mu0[i])),
                 info = name)
    b <- if (name == "intercept") ranef(fit)$count[as.character(nd$site), 1]
         else {
           modes <- ranef(fit)$count$site[as.character(nd$site), ]
           modes[, 1] + modes[, 2] * nd$cover
         }
    mu_g <- mu0 * exp(b)
    expect_equal(unname(predict(fit, newdata = nd, type = "prob", at = 0:2)),
                 outer(1:2, 0:2, function(i, k) dnbinom(k, size = th0[i], mu = mu_g[i])),
                 info = name)
    # the draws' variance within each level of mined is mu + mu^2 / theta
    sims <- as.matrix(simulate(fit, nsim = 400, seed = 2, re.form = NULL))
    ratio <- apply(sims, 1, var) / (mu + mu^2 / theta)
    expect_equal(as.vector(tapply(ratio, Salamanders$mined, mean)), c(1, 1), tolerance = 0.1,
                 info = name)
    # the summary, tidy and emmeans tables hold the dispersion coefficients
    se <- sqrt(diag(vcov(fit, model = "dispersion")))
    expect_equal(unname(summary(fit)$coefficients$dispersion[, 2]), unname(se), info = name)
    if (requireNamespace("broom.mixed", quietly = TRUE)) {
      td <- broom.mixed::tidy(fit, conf.int = TRUE)
      disp <- td[td$component == "dispersion", ]
      expect_equal(disp$estimate, unname(coef(fit, model = "dispersion")), info = name)
      expect_equal(disp$conf.high, unname(coef(fit, model = "dispersion") + qnorm(0.975) * se),
                   info = name)
    }
    if (requireNamespace("emmeans", quietly = TRUE)) {
      em <- as.data.frame(emmeans::emmeans(fit, ~ mined))
      expect_equal(em$emmean[match(c("yes", "no"), em$mined)], log(mu0), info = name)
    }
  }
})

test_that("profile intervals of dispersion fits are those of refits with the parameter held", {
  plain <- quenfold(count ~ mined, Salamanders, dist = "negbin", dispersion = ~ mined)
  mixed <- quenfold(count ~ mined + (1 | site), Salamanders, dist = "negbin",
                    dispersion = ~ mined)
  no <- as.numeric(Salamanders$mined == "no")
  # refits with one parameter held at v, by an offset in its part's formula
  held <- list(
    plain = list(fit = plain, parm = c("disp_(Intercept)", "disp_minedno", "count_minedno"),
                 refit = list(
                   `disp_(Intercept)` = function(v) quenfold(
                     count ~ mined, Salamanders, dist = "negbin",
                     dispersion = ~ 0 + offset(v + no * 0) + no),
                   disp_minedno = function(v) quenfold(
                     count ~ mined, Salamanders, dist = "negbin",
                     dispersion = ~ 1 + offset(v * no)),
                   count_minedno = function(v) quenfold(
                     count ~ 1 + offset(v * no), Salamanders, dist = "negbin",
                     dispersion = ~ mined))),
    mixed = list(fit = mixed, parm = c("disp_minedno", "count_minedno"),
                 refit = list(
                   disp_minedno = function(v) quenfold(
                     count ~ mined + (1 | site), Salamanders, dist = "negbin",
                     dispersion = ~ 1 + offset(v * no)),
                   count_minedno = function(v) quenfold(
                     count ~ 1 + offset(v * no) + (1 | site), Salamanders, dist = "negbin",
                     dispersion = ~ mined))))
  level <- qchisq(0.95, 1)
  for (case in names(held)) {
    h <- held[[case]]
    prof <- confint(h$fit, parm = h$parm, method = "profile")
    wald <- confint(h$fit, parm = h$parm)
    se <- sqrt(diag(h$fit$vcov.full))[h$parm]
    # close to the Wald intervals, as for a nearly quadratic likelihood
    expect_lt(max(abs(prof - wald) / se), 0.3, label = case)
    for (p in h$parm) for (end in prof[p, ]) {
      ref <- h$refit[[p]](end)
      expect_equal(2 * (h$fit$loglik - ref$loglik), level, tolerance = 1e-4, scale = 1,
                   info = paste(case, p))
    }
  }
})

test_that("dispersion fits on a cluster are the fits in one process", {
  cl <- tryCatch(parallel::makeCluster(2, type = "PSOCK", timeout = 120),
                 error = function(e) NULL)
  if (is.null(cl)) skip("a 2-worker PSOCK cluster cannot start here")
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(libs) .libPaths(c(libs, .libPaths())), .libPaths())
  forms <- list(plain = list(count ~ mined + cover | mined, zero = "inflation"),
                mixed = list(count ~ mined + cover + (1 | site)))
  for (name in names(forms)) {
    args <- c(forms[[name]], list(data = Salamanders, dist = "negbin",
                                  dispersion = ~ mined + offset(ldepth)))
    one <- do.call(quenfold, args)
    spread <- do.call(quenfold, c(args, list(cluster = cl)))
    expect_equal(spread$loglik, one$loglik, tolerance = 1e-10, scale = 1, info = name)
    expect_equal(unlist(spread$coefficients), unlist(one$coefficients), tolerance = 1e-8,
                 info = name)
    expect_equal(spread$vcov.full, one$vcov.full, tolerance = 1e-6, info = name)
    expect_equal(spread$theta, one$theta, tolerance = 1e-8, info = name)
  }
  # the dispersion's design arrives bit for bit: the same blocks give the
  # same sums on one worker as on two
  X <- model.matrix(~ mined + cover, Salamanders)
  data <- list(family = quenfold:::qf_family("negbin", "none", "logit", NULL),
               lower = as.double(Salamanders$count), upper = as.double(Salamanders$count),
               X = X, dispersion = X, offset_dispersion = Salamanders$ldepth)
  par <- c(-1, 1.5, 0.2, -0.5, 0.8, 0.1)
  what <- c("value", "gradient", "hessian")
  on_one <- quenfold:::cluster_evaluator(cl[1], data, blocks = 2)
  on_two <- quenfold:::cluster_evaluator(cl, data, blocks = 2)
  expect_identical(on_two$eval(par, what), on_one$eval(par, what))
  local <- quenfold:::local_evaluator(data)
  expect_equal(on_one$eval(par, what), local$eval(par, what)[names(on_one$eval(par, what))],
               tolerance = 1e-12)
  on_one$close()
  on_two$close()
  local$close()
})

test_that("bad input to dispersion formulas with random terms is named", {
  d <- Salamanders[1:200, ]
  d$w <- d$cover
  d$w[c(3, 50)] <- NA
  omitted <- quenfold(count ~ mined + (1 | site), d, dist = "negbin", dispersion = ~ w)
  expect_equal(omitted$n, 198)
  expect_equal(length(omitted$theta), 198)
  excluded <- quenfold(count ~ mined + (1 | site), d, dist = "negbin", dispersion = ~ w,
                       na.action = na.exclude)
  expect_equal(omitted$loglik, excluded$loglik)
  expect_true(all(is.na(fitted(excluded)[c(3, 50)])) && length(fitted(excluded)) == 200)
  expect_error(quenfold(count ~ mined + (1 | site), d, dist = "negbin", dispersion = ~ w,
                        na.action = na.fail), "missing values")
  expect_error(quenfold(count ~ mined + (1 + cover | site), d, dist = "negbin",
                        dispersion = ~ w, na.action = na.fail), "missing values")
  expect_error(quenfold(count ~ mined + (1 | site), d, dispersion = ~ mined), "Poisson")
  expect_error(quenfold(count ~ mined + (1 + cover | site), d, dist = "geometric",
                        dispersion = ~ mined), "fixed theta")
  expect_error(quenfold(count ~ mined + (1 | site), d, dist = "negbin",
                        dispersion = ~ mined + I(2 * (mined == "no"))), "rank deficient")
  # the only dispersion coefficient of a plain fit with a varying offset:
  # its refits would need a fixed theta per observation
  lone <- quenfold(count ~ mined, Salamanders, dist = "negbin", dispersion = ~ 1 + offset(ldepth))
  expect_error(confint(lone, "disp_(Intercept)", method = "profile"),
               "the only dispersion coefficient")
})

test_that("dispersion fits on shards are the fit of one process, the same bits on any workers", {
  cl3 <- tryCatch(parallel::makeCluster(3, type = "PSOCK", timeout = 120), error = function(e) NULL)
  if (is.null(cl3)) skip("a 3-worker PSOCK cluster cannot start here")
  on.exit(parallel::stopCluster(cl3), add = TRUE)
  set.seed(31)
  n <- 1500
  whole <- data.frame(x = rnorm(n), g = sample(c("u", "v", "w"), n, TRUE), e = runif(n, 0.5, 2),
                      w = sample(0:3, n, TRUE), stringsAsFactors = FALSE)
  whole$y <- rnbinom(n, size = ifelse(whole$g == "u", 0.7, 3),
                     mu = exp(0.3 + 0.4 * whole$x) * whole$e)
  dir <- tempfile("shards")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  files <- file.path(dir, sprintf("part-%d.rds", 1:5))
  for (j in 1:5) {
    part <- whole[(j - 1) * 300 + 1:300, ]
    rownames(part) <- NULL
    saveRDS(part, files[j])
  }
  on_three <- quenfold.shards(cl3, files)
  on_two <- quenfold.shards(cl3[1:2], files)
  cases <- list(
    scaled = list(y ~ x + offset(log(e)), dist = "negbin", dispersion = ~ g + scale(x)),
    weighted = list(y ~ x, weights = as.name("w"), dist = "negbin1",
                    dispersion = ~ g + offset(log(e))))
  nd <- whole[c(1, 700, 1400), ]
  for (name in names(cases)) {
    args <- cases[[name]]
    one <- do.call(quenfold, c(args, list(data = whole)))
    three <- do.call(quenfold, c(args, list(data = on_three)))
    two <- do.call(quenfold, c(args, list(data = on_two)))
    expect_identical(three$coefficients, two$coefficients, info = name)
    expect_identical(three$loglik, two$loglik, info = name)
    expect_equal(three$loglik, one$loglik, tolerance = 1e-10, scale = 1, info = name)
    expect_equal(three$coefficients, one$coefficients, tolerance = 1e-10, info = name)
    expect_equal(three$vcov.full, one$vcov.full, tolerance = 1e-8, info = name)
    expect_equal(unname(fitted(three)), unname(fitted(one)), tolerance = 1e-10, info = name)
    expect_equal(unname(residuals(three)), unname(residuals(one)), tolerance = 1e-10, info = name)
    expect_equal(unname(predict(three, type = "prob", at = 0:2)),
                 unname(predict(one, type = "prob", at = 0:2)), tolerance = 1e-10, info = name)
    expect_equal(predict(three, newdata = nd, type = "prob", at = 0:2),
                 predict(one, newdata = nd, type = "prob", at = 0:2), tolerance = 1e-10,
                 info = name)
  }
  close(on_two)
  close(on_three)
})

test_that("predictions for new data take the dispersion formula's contrasts", {
  s <- Salamanders
  contrasts(s$mined) <- contr.sum(2)
  rows <- c(1, 5, 300)
  for (f in list(quenfold(count ~ spp, s, dist = "negbin", dispersion = ~ mined),
                 quenfold(count ~ spp + (1 | site), s, dist = "negbin", dispersion = ~ mined))) {
    on_new <- suppressWarnings(predict(f, newdata = s[rows, ], type = "prob", at = 0:2))
    expect_equal(unname(on_new), unname(predict(f, type = "prob", at = 0:2)[rows, ]))
  }
})
