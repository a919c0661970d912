# Random slopes, uncorrelated terms, crossed and nested grouping factors in
# either part: the structure, the Laplace approximation and its gradient, the
# agreement with glmmTMB and glmer, an independent Laplace approximation of
# censored counts, bad input, and the methods.

set.seed(31)
grouped <- local({
  n <- 240
  g <- factor(rep(1:12, each = 20))
  h <- factor(sample(letters[1:6], n, TRUE))
  x <- rnorm(n)
  expo <- runif(n, 0.5, 2)
  eta <- log(expo) + 0.3 + 0.5 * x + rnorm(12, sd = 0.5)[g] + rnorm(12, sd = 0.3)[g] * x +
    rnorm(6, sd = 0.4)[h]
  y <- ifelse(runif(n) < 0.15, 0, rnbinom(n, size = 2, mu = exp(eta)))
  lower <- pmax(0, y - rbinom(n, 1, 0.4))
  upper <- ifelse(runif(n) < 0.1, Inf, y + rbinom(n, 2, 0.3))
  data.frame(y, x, g, h, expo, lower, upper, w = rep_len(c(1, 2, 1, 3), n))
})

# The mixed data of a formula, as the fit hands it to its objective.
mixed_data_of <- function(formula, data = grouped, weighted = FALSE, ...) {
  fit <- suppressWarnings(
    if (weighted) quenfold(formula, data, weights = w, maxit = 1, hessian = FALSE, ...)
    else quenfold(formula, data, maxit = 1, hessian = FALSE, ...))
  fit$mixed_data
}

test_that("the structure: Z, Lambda(theta) and the expansion of || and a/b", {
  md <- mixed_data_of(y ~ x + (1 + x | g) + (1 | h))
  re <- md$reterms
  expect_equal(re$q, 12 * 2 + 6)
  # Z of (1 + x | g): level-major, within a level the intercept then x
  Z <- as.matrix(Matrix::t(re$Zt$eta))
  g <- as.integer(grouped$g)
  expect_equal(Z[cbind(seq_along(g), 2 * g - 1)], rep(1, length(g)))
  expect_equal(Z[cbind(seq_along(g), 2 * g)], grouped$x)
  expect_equal(unname(Z[, 25:30]), 1 * outer(grouped$h, levels(grouped$h), "=="))
  expect_equal(rowSums(Z != 0), rep(3, length(g)))
  # Lambda: the term's factor on each level's block, log diagonal
  theta <- c(log(0.6), 0.3, log(0.4), log(0.7))
  L <- as.matrix(quenfold:::re_lambda(re, theta))
  expect_equal(L[1:2, 1:2], matrix(c(0.6, 0.3, 0, 0.4), 2))
  expect_equal(L[23:24, 23:24], L[1:2, 1:2])
  expect_equal(diag(L)[25:30], rep(0.7, 6))
  expect_equal(sum(L != 0), 12 * 3 + 6)
  cv <- quenfold:::term_covariance(re$terms[[1]], theta)
  expect_equal(unname(cv$sd), sqrt(c(0.36, 0.09 + 0.16)))
  expect_equal(cv$cor[2, 1], 0.18 / (0.6 * 0.5))

  split <- mixed_data_of(y ~ x + (1 + x || g))$reterms
  expect_equal(lengths(lapply(split$terms, `[[`, "theta")), c(1L, 1L))
  nested <- mixed_data_of(y ~ x + (1 | g / h))$reterms
  expect_equal(vapply(nested$terms, `[[`, "", "group"), c("g", "g:h"))
  expect_equal(nested$terms[[2]]$nl, nlevels(droplevels(interaction(grouped$g, grouped$h))))
  both <- mixed_data_of(y ~ x + (0 + x | g) | 1 + (1 | h), zero = "inflation")$reterms
  expect_equal(vapply(both$terms, `[[`, "", "part"), c("count", "zero"))
  expect_equal(Matrix::rowSums(abs(both$Zt$zeta))[1:12], rep(0, 12))
})

test_that("the general Laplace approximation is the one-intercept path's", {
  # the same marginal likelihood and gradient through both objectives, one
  # random intercept in each part
  fit <- quenfold(cbind(lower, upper) ~ x + offset(log(expo)) + (1 | g) | x + (1 | g), grouped,
                  weights = w, dist = "negbin", hessian = FALSE)
  md <- fit$mixed_data
  general <- md
  general$dims <- character(0)
  general$reterms <- quenfold:::re_structure(
    c(quenfold:::expand_bars(list(quote(1 | g)), "count"),
      quenfold:::expand_bars(list(quote(1 | g)), "zero")), grouped, globalenv())
  par <- c(unlist(fit$coefficients), log(fit$theta), log(c(0.7, 0.9))) + 0.05
  one <- quenfold:::mixed_objective(md)
  all <- quenfold:::re_objective(general)
  expect_equal(all$value(par), one$value(par), tolerance = 1e-12)
  expect_equal(all$gradient(par), one$gradient(par), tolerance = 1e-8)
  # and the same fit, the one path's data fitted through the other
  one_fit <- quenfold(y ~ x + (1 | g), grouped, dist = "negbin")
  md <- one_fit$mixed_data
  md$dims <- character(0)
  md$reterms <- quenfold:::re_structure(quenfold:::expand_bars(list(quote(1 | g)), "count"), grouped,
                                   globalenv())
  general_fit <- quenfold:::mixed_fit(md, one_fit$control, 1L)
  expect_equal(general_fit$loglik, one_fit$loglik, tolerance = 1e-12)
  expect_equal(general_fit$coefficients, one_fit$coefficients, tolerance = 1e-6)
  expect_equal(unname(exp(general_fit$covpar)), unname(one_fit$sd), tolerance = 1e-6)
  expect_equal(unname(sqrt(diag(general_fit$vcov.full))), unname(sqrt(diag(one_fit$vcov.full))),
               tolerance = 1e-3)
})

test_that("the sparse Cholesky path is the dense one", {
  # crossed factors in the count part, a slope in the zero part
  md <- mixed_data_of(cbind(lower, upper) ~ x + (1 | g) + (1 | h) | x + (1 + x | g),
                      weighted = TRUE, dist = "negbin")
  par <- c(0.3, 0.4, -1, 0.2, log(2), log(0.6), log(0.45), log(0.5), 0.2, log(0.4))
  dense <- quenfold:::re_objective(md, dense = TRUE)
  sparse <- quenfold:::re_objective(md, dense = FALSE)
  expect_equal(sparse$value(par), dense$value(par), tolerance = 1e-12)
  expect_equal(sparse$gradient(par), dense$gradient(par), tolerance = 1e-9)
  expect_equal(sparse$effects(par), dense$effects(par), tolerance = 1e-9)
})

test_that("the gradient is that of the marginal likelihood for each kind of term", {
  skip_if_not_installed("numDeriv")
  cases <- list(
    slope = list(cbind(lower, upper) ~ x + offset(log(expo)) + (1 + x | g), "negbin", NULL),
    uncorrelated = list(y ~ x + (1 + x || g), "poisson", NULL),
    crossed = list(y ~ x + (1 | g) + (1 | h), "negbin", NULL),
    nested = list(y ~ x + (1 | h / g), "poisson", NULL),
    "zero slope" = list(y ~ x | x + (1 + x | g), "poisson", "inflation"),
    "both parts" = list(cbind(lower, upper) ~ x + (1 | h) | x + (1 + x | g), "negbin",
                        "hurdle"))
  for (name in names(cases)) {
    case <- cases[[name]]
    md <- mixed_data_of(case[[1]], weighted = TRUE, dist = case[[2]], zero = case[[3]])
    obj <- quenfold:::re_objective(md)
    k <- obj$npar
    nt <- length(md$reterms$theta$names)
    par <- c(rep(c(0.3, 0.4, -1, 0.2), length.out = k - nt - md$family$has_theta),
             if (md$family$has_theta) log(2),
             ifelse(md$reterms$theta$diag, log(c(0.6, 0.45, 0.5, 0.7)), 0.2)[seq_len(nt)])
    num <- numDeriv::grad(obj$value, par, method.args = list(r = 5))
    expect_equal(obj$gradient(par), num, tolerance = 2e-6, info = name)
  }
})

test_that("the fit does not depend on the threads, and weights of 0 leave rows out", {
  f <- cbind(lower, upper) ~ x + (1 + x | g) + (1 | h)
  one <- quenfold(f, grouped, dist = "negbin", zero = "truncated", threads = 1,
                  subset = lower > 0)
  two <- quenfold(f, grouped, dist = "negbin", zero = "truncated", threads = 2,
                  subset = lower > 0)
  expect_identical(one$loglik, two$loglik)
  expect_identical(one$coefficients, two$coefficients)
  expect_identical(one$modes, two$modes)
  d <- grouped
  d$w0 <- ifelse(seq_len(nrow(d)) %% 7 == 0, 0, 1)
  weighted <- quenfold(y ~ x + (1 + x | g) + (1 | h), d, weights = w0, dist = "negbin")
  dropped <- quenfold(y ~ x + (1 + x | g) + (1 | h), d[d$w0 > 0, ], dist = "negbin")
  expect_equal(weighted$loglik, dropped$loglik, tolerance = 1e-10)
  expect_equal(weighted$coefficients, dropped$coefficients, tolerance = 1e-6)
})

test_that("fits agree with glmmTMB and glmer", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("lme4")
  compare <- function(fit, ref, name, se = TRUE, boundary = FALSE) {
    if (boundary) {
      # glmmTMB stops short of a maximum on the boundary
      expect_gte(fit$loglik, as.numeric(logLik(ref)) - 1e-8)
      expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-5 / abs(fit$loglik),
                   info = name)
    } else {
      expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-6 / abs(fit$loglik),
                   info = name)
    }
    fe <- glmmTMB::fixef(ref)
    expect_equal(unname(fit$coefficients$count), unname(fe$cond), tolerance = 1e-4, info = name)
    if (!is.null(fit$coefficients$zero))
      expect_equal(unname(fit$coefficients$zero), unname(fe$zi), tolerance = 1e-4, info = name)
    vc <- VarCorr(fit)
    ref_vc <- VarCorr(ref)
    for (part in names(vc)) {
      rp <- ref_vc[[c(count = "cond", zero = "zi")[[part]]]]
      for (g in names(vc[[part]])) {
        expect_equal(attr(vc[[part]][[g]], "stddev"), attr(rp[[g]], "stddev"), tolerance = 1e-3,
                     ignore_attr = TRUE, info = paste(name, g))
        r <- attr(vc[[part]][[g]], "correlation")
        expect_equal(r[lower.tri(r)], attr(rp[[g]], "correlation")[lower.tri(r)],
                     tolerance = 1e-3, info = paste(name, g))
      }
    }
    if (se)
      expect_equal(unname(sqrt(diag(vcov(fit)))[seq_along(fe$cond)]),
                   unname(sqrt(diag(vcov(ref)$cond))), tolerance = 0.02, info = name)
  }
  data("grouseticks", package = "lme4", envir = environment())
  f_gt <- TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) + (1 | INDEX) + (1 | LOCATION)
  gt <- quenfold(f_gt, grouseticks)
  compare(gt, glmmTMB::glmmTMB(f_gt, grouseticks, family = poisson), "grouseticks")
  glmer_fit <- lme4::glmer(f_gt, grouseticks, family = poisson)
  expect_equal(gt$loglik, as.numeric(logLik(glmer_fit)), tolerance = 1e-6)

  data("Owls", package = "glmmTMB", envir = environment())
  f_owls <- SiblingNegotiation ~ FoodTreatment * SexParent + offset(log(BroodSize)) +
    (1 + FoodTreatment | Nest)
  owls <- quenfold(f_owls, Owls, dist = "negbin")
  expect_true(owls$converged)
  # (the maximum is at a correlation of 1: the SEs of the fixed effects are
  # those of the boundary, which glmmTMB reaches only approximately)
  compare(owls, suppressWarnings(glmmTMB::glmmTMB(f_owls, Owls, family = glmmTMB::nbinom2)),
          "Owls", se = FALSE, boundary = TRUE)
  expect_output(print(VarCorr(owls)), "boundary")

  set.seed(11)
  n <- 600
  d <- data.frame(x = rnorm(n), g = factor(rep(1:30, each = 20)))
  p0 <- plogis(-0.5 + rnorm(30, 0, 0.8)[d$g] + (0.6 + rnorm(30, 0, 0.5)[d$g]) * d$x)
  d$y <- ifelse(runif(n) < p0, 0, rpois(n, exp(1 + 0.4 * d$x)))
  compare(quenfold(y ~ x | x + (1 + x | g), d),
          glmmTMB::glmmTMB(y ~ x, ziformula = ~ x + (1 + x | g), d, family = poisson),
          "zero part slope")

  set.seed(12)
  n <- 3000
  d <- data.frame(x = rnorm(n), a = factor(sample(1:60, n, TRUE)),
                  b = factor(sample(1:8, n, TRUE)))
  mu <- exp(0.5 + 0.3 * d$x + rnorm(60, 0, 0.5)[d$a] + rnorm(8, 0, 0.3)[d$b])
  d$y <- ifelse(runif(n) < 0.2, 0, rnbinom(n, size = 1.5, mu = mu))
  compare(quenfold(y ~ x + (1 | a) + (1 | b) | 1, d, dist = "negbin"),
          glmmTMB::glmmTMB(y ~ x + (1 | a) + (1 | b), ziformula = ~ 1, d,
                           family = glmmTMB::nbinom2), "crossed ZINB")
})

# An independent Laplace approximation of censored negative binomial counts
# from pnbinom: the mode of h(u) by Newton steps on numDeriv's gradient and
# Hessian, and log L = h(u^) - log det(-h''(u^)) / 2.  (The differences
# take absolute steps of 1e-2 and few extrapolations: shorter steps, or
# steps relative to effects near 0, leave rounding errors of 1e-6 in the
# Hessian.)  Z maps u to the count
# predictor (b = Lambda u given as the function lam of the parameters).
laplace_by_hand <- function(beta, theta, X, Z, lower, upper, lam) {
  # (an interval's probability as the sum of its dnbinom terms, an open top
  # as the upper tail: no difference of probabilities near 1)
  loglik <- function(eta) {
    mu <- exp(eta)
    sum(vapply(seq_along(mu), function(i) {
      if (is.finite(upper[i])) log(sum(stats::dnbinom(lower[i]:upper[i], size = theta, mu = mu[i])))
      else stats::pnbinom(lower[i] - 1, size = theta, mu = mu[i], lower.tail = FALSE,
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

test_that("censored counts: the Laplace approximation of an independent evaluation", {
  skip_if_not_installed("numDeriv")
  d <- grouped[grouped$g %in% 1:6, ]
  d$g <- droplevels(d$g)
  X <- cbind(1, d$x)
  ind <- function(f) model.matrix(~ 0 + f)
  # a random slope: u of each group (intercept, slope), Lambda_g lower triangular
  slope <- quenfold(cbind(lower, upper) ~ x + (1 + x | g), d, dist = "negbin")
  expect_true(slope$converged)
  expect_lt(max(abs(slope$gradient)), 1e-4)
  th <- slope$covpar
  Lg <- matrix(c(exp(th[1]), th[2], 0, exp(th[3])), 2)
  Z <- do.call(cbind, lapply(seq_len(nlevels(d$g)), function(j)
    cbind(ind(d$g)[, j], ind(d$g)[, j] * d$x)))
  by_hand <- laplace_by_hand(slope$coefficients$count, slope$theta, X, Z, d$lower, d$upper,
                             kronecker(diag(nlevels(d$g)), Lg))
  expect_equal(slope$loglik, by_hand, tolerance = 1e-6 / abs(by_hand))

  # two crossed factors
  crossed <- quenfold(cbind(lower, upper) ~ x + (1 | g) + (1 | h), d, dist = "negbin")
  expect_true(crossed$converged)
  expect_lt(max(abs(crossed$gradient)), 1e-4)
  s <- exp(crossed$covpar)
  Z <- cbind(ind(d$g), ind(droplevels(d$h)))
  by_hand <- laplace_by_hand(crossed$coefficients$count, crossed$theta, X, Z, d$lower, d$upper,
                             diag(rep(s, c(nlevels(d$g), nlevels(droplevels(d$h))))))
  expect_equal(crossed$loglik, by_hand, tolerance = 1e-6 / abs(by_hand))
})

test_that("bad input and refused structures name the term", {
  d <- grouped
  d$one <- factor("a")
  d$f <- factor(rep(c("u", "v"), length.out = nrow(d)))
  errors <- list(
    list(y ~ x + (1 + one | g), "(1 + one | g): its columns cannot be formed"),
    list(y ~ x + (1 + x | one), "one has 1 level"),
    list(y ~ x + (1 | g + h), "(1 | g + h): `g + h` is not a grouping factor"),
    list(y ~ x + (1 | g) + (1 | g) + (1 | h), "the same effects of the same grouping factor"),
    list(y ~ x + (1 + x + f | h) + (1 | g), NA),
    list(y ~ x + (1 | h) + (1 | log(x)), "must be a variable"))
  for (e in errors) {
    if (is.na(e[[2]])) expect_no_error(suppressWarnings(quenfold(e[[1]], d, maxit = 1)))
    else expect_error(quenfold(e[[1]], d), e[[2]], fixed = TRUE, info = deparse(e[[1]]))
  }
  expect_error(quenfold(y ~ x + (1 + x | g), d, nAGQ = 5),
               "nAGQ = 5: adaptive quadrature takes one grouping factor")
  expect_error(quenfold(y ~ x + (1 | g) + (1 | h), d, nAGQ = 3), "(1 | g) + (1 | h)", fixed = TRUE)
  expect_error(quenfold(y ~ x + (1 | g) + (1 | h), d,
                        cluster = structure(list(), class = "cluster")),
               "fitted in this process")

  # a grouping factor with missing values under each na.action
  d$h[c(3, 10)] <- NA
  complete <- quenfold(y ~ x + (1 | g) + (1 | h), d[-c(3, 10), ])
  expect_equal(quenfold(y ~ x + (1 | g) + (1 | h), d, na.action = na.omit)$loglik,
               complete$loglik)
  expect_equal(quenfold(y ~ x + (1 | g) + (1 | h), d, na.action = na.exclude)$loglik,
               complete$loglik)
  expect_error(quenfold(y ~ x + (1 | g) + (1 | h), d, na.action = na.fail), "missing values")
  expect_error(quenfold(y ~ x + (1 | g) + (1 | h), d, na.action = na.pass),
               "grouping factor h is missing for observation 3")
  d$x[5] <- NA
  expect_error(quenfold(y ~ 1 + (1 + x | g), d, na.action = na.pass),
               "(1 + x | g): its columns are missing for observation 5", fixed = TRUE)
})

test_that("the methods of fits with slopes and crossed factors", {
  slope <- quenfold(y ~ x + offset(log(expo)) + (1 + x | g), grouped, dist = "negbin")
  crossed <- quenfold(y ~ x + (1 | g) + (1 | h) | 1 + (1 | h), grouped, dist = "negbin")
  for (fit in list(slope, crossed)) {
    # predictions: given the modes they are the fitted values, for the fit's
    # own rows as newdata too; at the population level they leave Z b out
    expect_equal(predict(fit), fitted(fit))
    expect_equal(predict(fit, newdata = grouped), fitted(fit))
    pop <- predict(fit, re.form = NA, type = "link")
    offset <- if (is.null(fit$offset$count)) 0 else fit$offset$count
    expect_equal(unname(pop), unname(drop(model.matrix(fit) %*% fit$coefficients$count) +
                                       offset))
    sims <- simulate(fit, 2, seed = 4)
    expect_identical(sims, simulate(fit, 2, seed = 4))
    expect_false(identical(sims, simulate(fit, 2, seed = 4, re.form = NULL)))
    expect_output(print(summary(fit)), "Random effects")
    expect_output(print(fit), "levels of")
    ci <- confint(fit, "ran_pars")
    expect_true(all(ci[, 1] <= ci[, 2], na.rm = TRUE))
  }
  vc <- VarCorr(slope)
  expect_named(vc, "count")
  expect_equal(dim(vc$count$g), c(2L, 2L))
  df <- as.data.frame(vc)
  expect_equal(df$sdcor[1:2], unname(slope$reterms[[1]]$sd))
  expect_equal(df$sdcor[3], slope$reterms[[1]]$cor[2, 1])
  re <- ranef(slope, condVar = TRUE)
  expect_equal(dim(re$count$g), c(12L, 2L))
  cv <- attr(re$count$g, "condVar")
  expect_equal(dim(cv), c(2L, 2L, 12L))
  expect_true(all(apply(cv, 3, function(v) all(eigen(v)$values > 0))))
  # the modes are those b that make the fitted values
  eta <- drop(model.matrix(slope) %*% slope$coefficients$count) + log(grouped$expo) +
    re$count$g[grouped$g, 1] + re$count$g[grouped$g, 2] * grouped$x
  expect_equal(unname(fitted(slope)), unname(exp(eta)))
  # re.form of one grouping factor: its effects alone
  eta_g <- drop(model.matrix(crossed) %*% crossed$coefficients$count) +
    ranef(crossed)$count$g[grouped$g, 1]
  expect_equal(unname(predict(crossed, type = "link", re.form = ~ (1 | g))), unname(eta_g))
  expect_error(predict(crossed, re.form = ~ (1 | x)), "no random terms of x")
  expect_named(ranef(crossed), c("count", "zero"))
  expect_named(ranef(crossed)$count, c("g", "h"))
  expect_named(VarCorr(crossed), c("count", "zero"))
  expect_error(confint(slope, method = "profile"), "use method = \"wald\"", fixed = TRUE)
})
