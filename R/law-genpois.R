# The generalized Poisson law, dist = "genpois": for an observation of mean
# mu the lagged Poisson law
#   P(y) = s (s + l y)^(y - 1) exp(-s - l y) / y!,
#   s = mu sqrt(theta),   l = 1 - sqrt(theta),
# of mean mu and variance
#   Var(Y) = mu phi,   phi = 1 / theta,
# the variance a fixed multiple of the mean, over or under it.  theta is
# estimated on the scale log(theta) = -log(phi), as for the negative
# binomial laws, but here the Poisson law is the interior point theta = 1
# (log(theta) = 0): theta < 1 is over-dispersion, theta > 1
# under-dispersion.  Under-dispersed, the support ends where s + l y reaches
# 0 and the masses sum to 1 only approximately; the law is taken as defined
# where l >= max(-1, -s / 4) (theta <= 4, and less for means below 4), and
# the engine's terms are NaN beyond (src/law_genpois.h).  What R holds of
# it is its draws, its moment estimate of theta, the fit's start from the
# Poisson point, and its name in the families.

# The largest theta at which the law is defined for every mean in mu:
# sqrt(theta) <= 2 and sqrt(theta) (1 - mu / 4) <= 1.
genpois_theta_max <- function(mu) {
  mu <- mu[is.finite(mu)]
  small <- mu[mu < 4]
  if (!length(small)) return(4)
  min(4, 1 / (1 - min(small) / 4)^2)
}

# The largest theta at which every count y (with mean mu) is inside the
# support: s + l y > 0, that is sqrt(theta) < y / (y - mu) for y > mu.
genpois_theta_support <- function(y, mu) {
  above <- is.finite(y) & y > mu
  if (!any(above)) return(Inf)
  min(y[above] / (y[above] - mu[above]))^2
}

# Moment estimate of theta from Var(Y) = mu / theta, within [0.05, 100] as
# the negative binomial laws' and inside the law's range at the means mu
# and counts y (a little short of the support's end); w NULL for unit
# weights.
genpois_theta_moments <- function(y, mu, w) {
  if (is.null(w)) w <- 1
  spread <- sum(w * (y - mu)^2)
  theta <- if (is.finite(spread) && spread > 0) sum(w * mu) / spread else 1
  theta <- min(max(theta, 0.05), 100)
  bound <- min(genpois_theta_max(mu), 0.98 * genpois_theta_support(y, mu))
  if (theta > bound) theta <- max(1, bound)
  theta
}

# Upper quantiles and draws at means mu for theta (one value, or one per
# observation): the least k with P(Y > k) <= p, by bisection on the
# engine's upper tails (the draws invert them, as for the other laws, so
# that the truncated draws lose nothing to 1 - f(0) at small means).
genpois_upper_quantile <- function(p, mu, theta) {
  n <- length(mu)
  if (n == 0L) return(numeric(0))
  p <- rep_len(p, n)
  eta <- log(mu)
  lt <- rep_len(log(theta), n)
  model <- list(dist = "genpois", zero = "none", link = "logit", theta = NA_real_)
  log_above <- function(k, i)   # log P(Y > k) at observations i
    .Call(qf_law, model, eta[i], NULL, lt[i], as.double(k + 1), NULL, "log_above",
          1L)$log_above
  log_p <- log(p)
  lo <- rep(-1, n)  # P(Y > -1) = 1 >= p
  hi <- pmax(ceiling(mu + 8 * sqrt(mu / pmin(exp(lt), 1)) + 8), 1)
  # a mean of 0 (an underflow of exp(eta)) is the point mass at 0; a
  # missing mean or probability has no draw
  hi[which(mu == 0)] <- 0
  missing <- is.na(mu) | is.na(lt) | is.na(log_p)
  open <- which(mu > 0 & !missing)
  repeat {
    open <- open[!(log_above(hi[open], open) <= log_p[open])]
    if (!length(open)) break
    lo[open] <- hi[open]
    hi[open] <- 2 * hi[open]
    if (any(hi[open] > 2^52))
      stop("a draw of the generalized Poisson law is beyond the counts the engine sums",
           call. = FALSE)
  }
  open <- which(hi - lo > 1 & mu > 0 & !missing)
  while (length(open)) {
    mid <- floor((lo[open] + hi[open]) / 2)
    below <- log_above(mid, open) <= log_p[open]
    hi[open[below]] <- mid[below]
    lo[open[!below]] <- mid[!below]
    open <- open[hi[open] - lo[open] > 1]
  }
  hi[missing] <- NA_real_
  hi
}

genpois_draws <- list(
  draw = function(n, mu, theta) genpois_upper_quantile(stats::runif(n), mu, theta),
  upper_quantile = genpois_upper_quantile)

# P(Y <= upper) of the count law at the means mu, for the starting values
# of zero inflation; the Poisson law's where theta is outside the law's
# range at a mean.
genpois_interval_S <- function(theta, mu, upper) {
  family <- qf_family("genpois", theta = theta)
  S <- exp(law_log_prob(family, log(mu), NULL, NULL, 0, upper))
  bad <- !is.finite(S)
  S[bad] <- stats::ppois(upper[bad], mu[bad])
  S
}

# The fit of a generalized Poisson model from the starting values s
# (list(par, theta)) on the evaluator ev of k parameters, log(theta) the
# lt-th: directly from the moment estimate of theta; where that fails, or
# ends below the Poisson point (theta = 1, the fit's nested Poisson
# model), from the maximum of the Poisson point, so that the fit is never
# below the Poisson fit.  A maximum beyond the law's range (strong
# under-dispersion at small means) is an error that says so.
genpois_fit <- function(ev, s, control, optimiser, k, lt) {
  if (!length(lt)) {
    # theta fixed: where the likelihood is not finite at the start, the law
    # at that theta is outside its range or its support at some observation
    fit <- tryCatch(optimiser(ev, s$par, control), error = function(e) {
      if (!grepl("not finite at the starting values", conditionMessage(e))) stop(e)
      stop(paste("the generalized Poisson law at the fixed theta is not defined at some",
                 "observation's mean, or its support ends below some count: the law needs",
                 "l = 1 - sqrt(theta) >= max(-1, -s / 4), s = mu sqrt(theta), and s + l y > 0"),
           call. = FALSE)
    })
    return(c(fit, theta_limit = FALSE))
  }
  theta <- if (is.null(s$theta)) 1 else s$theta
  direct <- tryCatch(optimiser(ev, c(s$par, log(theta)), control), error = function(e) NULL)
  if (!is.null(direct) && isTRUE(direct$converged)) {
    poisson <- ev$eval(c(direct$par[-lt], 0), "value")$value
    if (!(poisson < direct$value)) return(c(direct, theta_limit = FALSE))
  }
  point <- optimiser(restricted(ev, k, lt, 0), s$par, control)
  fit <- optimiser(ev, c(point$par, 0), control)
  fit$counts <- fit$counts + point$counts + if (is.null(direct)) 0L else direct$counts
  fit$iterations <- fit$iterations + point$iterations
  if (!isTRUE(fit$converged)) {
    ahead <- fit$par
    ahead[lt] <- ahead[lt] + 1e-3
    if (!is.finite(ev$eval(ahead, "value")$value))
      stop(sprintf(paste("the generalized Poisson fit runs into the edge of the law's range",
                         "(theta = %.4g): the data are more under-dispersed than the law",
                         "allows at their smallest means (l = 1 - sqrt(theta) >= -s / 4,",
                         "s = mu sqrt(theta))"),
                   exp(fit$par[lt])), call. = FALSE)
  }
  c(fit, theta_limit = FALSE)
}

# log P(y) of the law at means mu and theta, in R, for the family object of
# family() (the engine forms every probability of the fit itself).
genpois_log_density <- function(y, mu, theta) {
  s <- mu * sqrt(theta)
  l <- 1 - sqrt(theta)
  c <- s + l * y
  ifelse(y == 0, -s, ifelse(c > 0, log(s) + (y - 1) * log(c) - s - l * y - lgamma(y + 1), -Inf))
}

# family() of a fit: the count law with its log link, its variance mu /
# theta and its AIC; without a saturated model, the deviance residuals
# are not defined (deviance() is NULL).
genpois_glm_family <- function(object) {
  theta <- object$theta
  link <- stats::make.link("log")
  fam <- structure(list(family = sprintf("Generalized Poisson(%s)", format(round(theta, 4))),
                        link = "log", linkfun = link$linkfun, linkinv = link$linkinv,
                        variance = function(mu) mu / theta,
                        dev.resids = function(y, mu, wt)
                          stop("the generalized Poisson law has no deviance residuals here",
                               call. = FALSE),
                        aic = function(y, n, mu, wt, dev)
                          -2 * sum(genpois_log_density(y, mu, theta) * wt),
                        mu.eta = link$mu.eta, valideta = link$valideta,
                        validmu = function(mu) all(mu > 0)),
                   class = "family")
  fam$theta <- theta
  fam$zero <- object$family$zero
  if (object$family$zero_part) fam$zero_link <- object$family$link
  fam
}
