# The Conway-Maxwell-Poisson law, dist = "compois", in its mean
# parametrisation: for an observation of mean mu,
#   P(y) = lambda^y / (y!)^nu / Z(lambda, nu),   E[Y] = mu,
# with lambda solved from mu for the shape nu, so that the count
# coefficients are those of log E[Y] as for the other laws.  theta = nu is
# estimated on the scale log(nu); nu = 1 is the Poisson law (an interior
# point, not a limit), nu < 1 over-dispersion and nu > 1 under-dispersion,
# with Var(Y) close to mu / nu where the law is away from 0.  The engine
# evaluates it (src/law_compois.h): the normalising constant, the inner
# solve, the derivatives and the intervals.  What R holds of it is its
# draws, its moment estimate of nu for the starting values and its name in
# the families.

# Draws and upper quantiles at means mu for nu = theta (one value, or one
# per observation), from the engine's upper tails: the least k with
# P(Y > k) <= p, found by bisection between bounds that bracket it.
compois_upper_quantile <- function(p, mu, theta) {
  n <- max(length(p), length(mu))
  p <- rep_len(p, n)
  mu <- rep_len(mu, n)
  theta <- rep_len(theta, n)
  eta <- log(mu)
  lt <- log(theta)
  family <- compois_plain
  above <- function(k) law_values(family, eta, lt = lt, lower = k + 1, what = "log_above")[[1L]]
  lo <- rep(-1, n)  # P(Y > lo) > p
  spread <- sqrt(mu / pmin(theta, 1)) + 1
  hi <- floor(mu + 10 * spread + 10)
  log_p <- log(p)
  # widen the upper bound until P(Y > hi) <= p
  for (round in 1:60) {
    wide <- above(hi) > log_p
    if (!any(wide)) break
    hi[wide] <- 2 * hi[wide] + 10
  }
  while (any(hi - lo > 1)) {
    open <- hi - lo > 1
    mid <- floor((lo + hi) / 2)
    below <- open & above(pmax(mid, 0)) <= log_p
    hi[below] <- mid[below]
    lo[open & !below] <- mid[open & !below]
  }
  hi
}


compois_draws <- list(
  draw = function(n, mu, theta) compois_upper_quantile(stats::runif(n), mu, theta),
  upper_quantile = function(p, mu, theta) compois_upper_quantile(p, mu, theta))

# The moment estimate of nu for the starting values, from Var(Y) close to
# mu / nu: the weighted mean over the weighted squared residuals, kept
# within [0.05, 20].
compois_moments <- function(y, mu, w) {
  if (is.null(w)) w <- 1
  spread <- sum(w * (y - mu)^2)
  nu <- if (is.finite(spread) && spread > 0) sum(w * mu) / spread else 1
  min(max(nu, 0.05), 20)
}

# The plain law (no zero part, nu given per call), for the engine's values.
compois_plain <- list(dist = "compois", zero = "none", zero_part = FALSE, has_theta = TRUE,
                      theta = NULL)

# family() of a compois fit: the count law at the estimated nu with the log
# link, its variance, deviance terms and AIC from the engine (the variance
# has no closed form).
# log f(y; mu) at shape nu, from the engine (a mean of 0 gives a zero
# probability 1).
compois_log_density <- function(y, mu, nu) {
  n <- max(length(y), length(mu))
  y <- rep_len(y, n)
  mu <- rep_len(mu, n)
  out <- ifelse(y == 0, 0, -Inf)
  inside <- mu > 0
  out[inside] <- law_log_prob(compois_plain, log(mu[inside]), NULL,
                              rep_len(log(nu), n)[inside], y[inside])
  out
}

compois_glm_family <- function(nu, link) {
  variance <- function(mu) law_variance(compois_plain, log(mu), NULL, log(nu))
  dev.resids <- function(y, mu, wt)
    2 * wt * (compois_log_density(y, y, nu) - compois_log_density(y, mu, nu))
  aic <- function(y, n, mu, wt, dev) -2 * sum(compois_log_density(y, mu, nu) * wt)
  structure(list(family = sprintf("Conway-Maxwell-Poisson(%s)", format(round(nu, 4))),
                 link = "log", linkfun = link$linkfun, linkinv = link$linkinv,
                 variance = variance, dev.resids = dev.resids, aic = aic,
                 mu.eta = link$mu.eta, valideta = link$valideta,
                 validmu = function(mu) all(mu > 0)),
            class = "family")
}
