# glm's accessors for quenfold fits: family(), deviance() and deviance
# residuals, sigma(), hatvalues(), weights() and df.residual(), in the
# meaning they have for glm and glm.nb fits wherever the model has one.


## -- The family ------------------------------------------------------------------

# A family object of the count distribution and its log link, as glm
# (poisson()) and glm.nb (the negative binomial at the estimated theta) give
# theirs: variance, dev.resids and aic of the count law, so that code that
# reads a glm family finds what it expects.  A model with a zero part has
# the family of its count part, with the zero part named in `zero` and its
# link in `zero_link`; `theta` is the fit's (one per observation with a
# dispersion formula, and then so are the variance's and dev.resids' theta).
family.quenfold <- function(object, ...) {
  theta <- object$theta
  if (identical(object$family$dist, "genpois")) return(genpois_glm_family(object))
  family <- object$family
  nb <- family$dist != "poisson" && !is.null(theta) && all(is.finite(theta))
  link <- make.link("log")
  compois <- identical(family$dist, "compois")
  fam <- if (compois) compois_glm_family(theta, link) else if (!nb) stats::poisson() else {
    linear <- family$dist == "negbin1"
    variance <- if (linear) function(mu) mu * (1 + 1 / theta) else function(mu) mu + mu^2 / theta
    dev.resids <- function(y, mu, wt)
      2 * wt * (count_saturated(y, theta, family) - count_log_prob(y, mu, theta, family))
    aic <- function(y, n, mu, wt, dev) -2 * sum(count_log_prob(y, mu, theta, family) * wt)
    shown <- if (length(theta) == 1L) format(round(theta, 4)) else "theta per observation"
    structure(list(family = sprintf("Negative Binomial%s(%s)", if (linear) " type 1" else "",
                                    shown),
                   link = "log", linkfun = link$linkfun, linkinv = link$linkinv,
                   variance = variance, dev.resids = dev.resids, aic = aic,
                   mu.eta = link$mu.eta, valideta = link$valideta,
                   validmu = function(mu) all(mu > 0),
                   initialize = expression({
                     if (any(y < 0)) stop("negative values not allowed for the negative binomial family")
                     n <- rep(1, nobs)
                     mustart <- y + (y == 0) / 6
                   })),
              class = "family")
  }
  fam$theta <- if (family$dist == "poisson") NULL else theta
  fam$zero <- family$zero
  if (family$zero_part) fam$zero_link <- family$link
  fam
}

# log f(y; mu) of the count distribution at theta (Inf: the Poisson law):
# the negative binomial of size theta, or of size theta mu for the law
# whose variance is linear in the mean (family$dist "negbin1"); the
# generalized Poisson and the Conway-Maxwell-Poisson laws from their files.
count_log_prob <- function(y, mu, theta, family = NULL) {
  if (identical(family$dist, "genpois")) return(genpois_log_density(y, mu, theta))
  if (identical(family$dist, "compois")) return(compois_log_density(y, mu, theta))
  if (is.null(theta) || all(is.infinite(theta))) return(dpois(y, mu, log = TRUE))
  size <- if (identical(family$dist, "negbin1")) theta * mu else theta
  dnbinom(y, size = size, mu = mu, log = TRUE)
}

# The largest log-probability the count law gives y at theta, over its
# mean: at mu = y for the Poisson and the negative binomial of size theta,
# and for the Conway-Maxwell-Poisson law, an exponential family in log
# lambda whose statistic is the count.
# For the law of size s = theta mu, d/ds log f = psi(y + s) - psi(s) -
# log(1 + 1/theta), which falls from +Inf to -log(1 + 1/theta): one
# maximum, at s below y / log(1 + 1/theta), sought once per distinct (y,
# theta); a zero has probability 1 as mu -> 0.
count_saturated <- function(y, theta, family) {
  if (!identical(family$dist, "negbin1") || is.null(theta) || all(is.infinite(theta)))
    return(count_log_prob(y, y, theta, family))
  theta <- rep_len(theta, length(y))
  key <- paste(y, theta)
  first <- !duplicated(key)
  best <- mapply(function(k, th) {
    if (k == 0) return(0)
    f <- function(ls) dnbinom(k, size = exp(ls), mu = exp(ls) / th, log = TRUE)
    stats::optimize(f, c(-40, log(k / log1p(1 / th)) + 1), maximum = TRUE,
                    tol = 1e-12)$objective
  }, y[first], theta[first])
  best[match(key, key[first])]
}


## -- Deviance -----------------------------------------------------------------------

# The deviance is twice the distance of the log-likelihood from that of the
# saturated model, sum w_i (l_sat(y_i) - l(y_i)), where l_sat(y) is the
# largest log-probability the model's law can give the count y at the
# fitted theta (held there, as glm.nb holds it):
#   no zero part   the count law with mean y, so that the deviance is glm's
#                  (Poisson) and glm.nb's (negative binomial);
#   inflation      the same: (1 - p0) f(y; mu) is largest at p0 = 0 and
#                  mu = y for y > 0, and a zero has probability 1 at p0 = 1;
#   hurdle and     a zero has probability 1 (p0 = 1); a positive count y the
#   truncated      largest probability of the law truncated at zero, f(y; mu)
#                  / (1 - f(0; mu)) over mu, which is 1 for y = 1 (as mu -> 0)
#                  and otherwise found numerically.
# An interval-censored observation has no saturated model of this kind (its
# likelihood is the probability of a set of counts), nor has a fit with
# random effects a likelihood per observation: deviance() is NULL there, as
# R's deviance() is for models without one (step() then reads the AIC), and
# deviance residuals say why they are missing.
deviance.quenfold <- function(object, ...) {
  no_dots(...)
  if (is_mixed_fit(object) || isTRUE(object$interval) || object$family$dist == "genpois")
    return(NULL)
  sum(deviance_terms(object))
}

# Each observation's w_i (l_sat(y_i) - l(y_i)) times 2.
deviance_terms <- function(object) {
  if (is_mixed_fit(object))
    stop("deviance(): a fit with random effects has no likelihood per observation and no ",
         "saturated model; compare fits by -2 * logLik()", call. = FALSE)
  if (isTRUE(object$interval))
    stop("deviance(): interval-censored counts have no saturated model; compare fits by ",
         "-2 * logLik()", call. = FALSE)
  if (object$family$dist == "genpois")
    stop("deviance(): the generalized Poisson law's saturated model is not formed (its ",
         "largest probability of a count is not at mu = y); compare fits by -2 * logLik()",
         call. = FALSE)
  parts <- observation_log_probs(object)
  w <- object$weights
  dev <- 2 * w * (parts$saturated - parts$fitted)
  dev[w == 0] <- 0
  # rounding may leave the saturated value a hair below the fitted one
  pmax(dev, 0)
}

# The fitted and saturated log-probability of each observation's count:
# the fitted one is the engine's, the term of the likelihood itself.
observation_log_probs <- function(object) {
  d <- fit_design(object, response = TRUE)
  y <- d$ends[, "lower"]
  lp <- predictors(object, d)
  family <- object$family
  fitted <- law_log_prob(family, lp$eta, lp$zeta, lp$lt, y)
  theta <- law_theta(family, lp$lt)
  saturated <- if (family$zero %in% c("hurdle", "truncated")) truncated_saturated(y, theta, family)
               else count_saturated(y, theta, family)
  list(y = y, fitted = fitted, saturated = saturated)
}

# The largest log-probability of the law truncated at zero for each count
# (0 for a zero, which the hurdle gives probability 1 at p0 = 1, and for a
# one of the Poisson and quadratic laws, as mu -> 0).  Its maximum in mu
# lies below that of the untruncated law: sought on log(mu) once per
# distinct count, with log P(Y > 0) of the count law from the engine.
truncated_saturated <- function(y, theta, family) {
  theta <- rep_len(theta, length(y))
  key <- paste(y, theta)
  first <- !duplicated(key)
  best <- mapply(function(k, th) {
    if (k == 0 || (k == 1 && !identical(family$dist, "negbin1"))) return(0)
    law <- if (is.infinite(th)) qf_family("poisson") else qf_family(family$dist, theta = th)
    f <- function(t)
      count_log_prob(k, exp(t), th, family) -
        law_values(law, t, what = "log_positive")$log_positive
    # (the untruncated maximum bounds it above: y for the quadratic law, at
    # most y / (theta log(1 + 1/theta)) for the linear one)
    top <- if (identical(family$dist, "negbin1") && is.finite(th))
      log(k / (th * log1p(1 / th))) + 1 else log(k)
    stats::optimize(f, c(log(k) - 40, top), maximum = TRUE, tol = 1e-12)$objective
  }, y[first], theta[first])
  best[match(key, key[first])]
}

# Deviance residuals, sign(y - E[Y]) sqrt(2 w (l_sat - l)), as glm's.
deviance_residuals <- function(object) {
  dev <- deviance_terms(object)
  y <- fit_design(object, response = TRUE)$ends[, "lower"]
  setNames(sign(y - object$fitted.values) * sqrt(dev), names(object$fitted.values))
}


## -- Scale, leverage, weights, residual degrees of freedom -------------------------

# The dispersion parameter of the count law, as glmmTMB's sigma() gives it
# for its count families: theta for the negative binomial (geometric: 1;
# Inf at the Poisson limit), 1 / nu for the Conway-Maxwell-Poisson law and
# 1 for the Poisson law, which has none.
sigma.quenfold <- function(object, ...) {
  if (object$family$dist == "poisson" || is.null(object$theta)) return(1)
  # glmmTMB's compois() dispersion is 1 / nu
  if (identical(object$family$dist, "compois")) return(1 / object$theta)
  object$theta
}

# The diagonal of the hat matrix W^(1/2) X (X' W X)^-1 X' W^(1/2) of the
# count part's weighted least squares, W = w mu^2 / Var(y): glm's and
# glm.nb's (theta held at its estimate).  It is defined for fits of exact
# counts without a zero part; a two-part or interval-censored likelihood is
# not one weighted regression on one model matrix.
hatvalues.quenfold <- function(model, ...) {
  no_dots(...)
  check_one_part(model, "hatvalues()")
  W <- working_weights(model)
  X <- fit_design(model, response = FALSE)$X
  R <- qr.R(qr(sqrt(W) * X))
  Q <- (sqrt(W) * X) %*% backsolve(R, diag(ncol(X)))
  h <- rowSums(Q^2)
  naresid(model$na.action, setNames(h, names(model$fitted.values)))
}

check_one_part <- function(object, what) {
  if (is_mixed_fit(object))
    stop(what, ": not defined for fits with random effects", call. = FALSE)
  if (object$family$zero != "none" || isTRUE(object$interval))
    stop(what, ": defined for fits of exact counts without a zero part (zero = \"none\"), ",
         "whose likelihood is that of one weighted regression", call. = FALSE)
}

# w mu^2 / Var(y) at the fitted means: w mu / (1 + mu / theta), the
# weights of the count part's expected information, for the Poisson and
# quadratic laws; w mu / (1 + 1 / theta) for the linear law (whose size
# theta mu moves with the mean, so that these are the weights of the
# quasi-likelihood of its variance function rather than its information);
# w mu theta for the generalized Poisson law, of variance mu / theta, in the
# same sense.
working_weights <- function(object) {
  mu <- fitted_rows(object, fitted(object))
  theta <- if (is.null(object$theta)) Inf else object$theta
  if (identical(object$family$dist, "negbin1")) return(object$weights * mu / (1 + 1 / theta))
  if (identical(object$family$dist, "genpois")) return(object$weights * mu * theta)
  object$weights * mu / (1 + mu / theta)
}

# The case weights ("prior", as glm names them) or, for one-part fits, the
# working weights of the count part's expected information.
weights.quenfold <- function(object, type = c("prior", "working"), ...) {
  no_dots(...)
  type <- match.arg(type)
  w <- if (type == "prior") object$weights else {
    check_one_part(object, "weights(type = \"working\")")
    working_weights(object)
  }
  naresid(object$na.action, setNames(as.vector(w), names(object$fitted.values)))
}

# The observations that count less the estimated parameters, as logLik()
# counts them (theta and the random intercepts' SDs included), so that
# df.residual(fit) = nobs(fit) - attr(logLik(fit), "df") for every fit.
df.residual.quenfold <- function(object, ...) nobs(object) - attr(logLik(object), "df")


## -- car's Anova, part by part --------------------------------------------------------

# Wald chi-squared tests of the terms of one part (the count part by
# default; "zero" the zero part; glmmTMB's "cond" and "zi" name them too),
# of type II or III, as car's Anova() forms them from a model's
# coefficients, covariance and model matrix: the part is handed to car as a
# model of its own, with the covariance of its block of vcov() (or of
# `vcov.`, a matrix of all coefficients or a function of the fit giving
# one).  For fits with random intercepts the part is its fixed effects.
Anova.quenfold <- function(mod, type = c("II", "III", 2, 3), component = c("count", "zero",
                                                                          "cond", "zi"),
                           vcov. = NULL, ...) {
  type <- as.character(type)
  type <- match.arg(type, c("II", "III", "2", "3"))
  component <- match.arg(component)
  if (is.null(mod$terms)) no_formula()
  part <- if (component %in% c("count", "cond")) "count" else "zero"
  if (part == "zero" && !mod$family$zero_part)
    stop(sprintf("Anova(): the model (zero = \"%s\") has no zero part", mod$family$zero),
         call. = FALSE)
  cf <- coef(mod, model = part)
  V <- vcov(mod, model = part, complete = FALSE)
  if (!is.null(vcov.)) {
    if (is.function(vcov.)) vcov. <- vcov.(mod)
    keep <- paste(part, names(cf)[!is.na(cf)], sep = "_")
    if (!is.matrix(vcov.) || !all(keep %in% rownames(vcov.)) || !all(keep %in% colnames(vcov.)))
      stop("vcov. must be a covariance matrix of the coefficients, with coef()'s names, ",
           "or a function of the fit that gives one", call. = FALSE)
    V <- vcov.[keep, keep, drop = FALSE]
    dimnames(V) <- list(names(cf)[!is.na(cf)], names(cf)[!is.na(cf)])
  }
  tt <- mod$terms[[part]]
  lhs <- formula(mod$terms$full)[[2L]]
  X <- model.matrix(mod, model = part)
  if (is.null(attr(X, "assign"))) attr(X, "assign") <- attr(model.matrix(tt, model.frame(mod)),
                                                             "assign")
  proxy <- structure(list(coefficients = cf, vcov = V, terms = tt, X = X,
                          formula = stats::as.formula(call("~", lhs, formula(tt)[[length(formula(tt))]])),
                          df.residual = df.residual(mod)),
                     class = "quenfold_wald_part")
  car::Anova(proxy, type = type, test.statistic = "Chisq", vcov. = V, ...)
}

# The methods through which car reads one part of a fit.
coef.quenfold_wald_part <- function(object, ...) object$coefficients
vcov.quenfold_wald_part <- function(object, ...) object$vcov
model.matrix.quenfold_wald_part <- function(object, ...) object$X
terms.quenfold_wald_part <- function(x, ...) x$terms
formula.quenfold_wald_part <- function(x, ...) x$formula
df.residual.quenfold_wald_part <- function(object, ...) object$df.residual
