# The four count models as data.  Each family says which compiled routines
# evaluate it and gives its distribution in R's own arithmetic: the
# probability of a count, the distribution function, the mean and the
# variance, as functions of the count mean mu (exposure or offset included),
# the zero-inflation probability pi0 and the dispersion theta.
#
#   Poisson                 P(k) = dpois(k, mu)
#   negative binomial       P(k) = dnbinom(k, size = theta, mu = mu),
#                           Var = mu + mu^2 / theta
#   zero-inflated F         P(k) = pi0 [k == 0] + (1 - pi0) F(k),
#                           E = (1 - pi0) mu,
#                           Var = (1 - pi0) mu (1 + pi0 mu + mu / theta)
#                           (the mu / theta term only for the NB base)
#
# Arguments that a family does not use (pi0 without zero inflation, theta
# for the Poisson models) are ignored, so callers may pass them always.

qf_family_names <- c("poisson", "zip", "negbin", "zinb")

# The family of a model name ("poisson", "zip", "negbin", "zinb"), or of a
# distribution and whether the model is zero-inflated.
qf_family <- function(name, zero.inflated = NULL) {
  if (!is.null(zero.inflated)) {
    name <- switch(name, poisson = if (zero.inflated) "zip" else "poisson",
                   negbin = if (zero.inflated) "zinb" else "negbin",
                   stop(sprintf("unknown distribution \"%s\"", name), call. = FALSE))
  }
  if (!is.character(name) || length(name) != 1L || !name %in% qf_family_names)
    stop("unknown model: must be one of ", paste0("\"", qf_family_names, "\"", collapse = ", "),
         call. = FALSE)
  zi <- name %in% c("zip", "zinb")
  nb <- name %in% c("negbin", "zinb")
  stem <- c(poisson = "Pois", zip = "Zip", negbin = "Negbin", zinb = "Zinb")[[name]]

  base_prob <- if (nb) function(k, mu, theta) dnbinom(k, size = theta, mu = mu)
               else function(k, mu, theta) dpois(k, mu)
  base_cdf <- if (nb) function(k, mu, theta) pnbinom(k, size = theta, mu = mu)
              else function(k, mu, theta) ppois(k, mu)
  base_var <- if (nb) function(mu, theta) mu + mu^2 / theta else function(mu, theta) mu

  if (zi) {
    prob <- function(k, mu, pi0 = 0, theta = NULL)
      pi0 * (k == 0) + (1 - pi0) * base_prob(k, mu, theta)
    cdf <- function(k, mu, pi0 = 0, theta = NULL)
      ifelse(k < 0, 0, pi0 + (1 - pi0) * base_cdf(k, mu, theta))
    mean <- function(mu, pi0 = 0, theta = NULL) (1 - pi0) * mu
    variance <- function(mu, pi0 = 0, theta = NULL)
      (1 - pi0) * (base_var(mu, theta) + pi0 * mu^2)
  } else {
    prob <- function(k, mu, pi0 = 0, theta = NULL) base_prob(k, mu, theta)
    cdf <- function(k, mu, pi0 = 0, theta = NULL) base_cdf(k, mu, theta)
    mean <- function(mu, pi0 = 0, theta = NULL) mu
    variance <- function(mu, pi0 = 0, theta = NULL) base_var(mu, theta)
  }
  list(name = name, dist = if (nb) "negbin" else "poisson", zero.inflated = zi, has_theta = nb,
       routines = list(complete = c(value = paste0(stem, "NLL"), gradient = paste0(stem, "Grad")),
                       interval = c(value = paste0("Cens", stem),
                                    gradient = paste0("Cens", stem, "Grad"))),
       prob = prob, cdf = cdf, mean = mean, variance = variance)
}

# Mean count of each observation given that it lies in [lower, upper]:
# sum k P(k) / sum P(k) over the whole counts of the interval.
qf_interval_mean <- function(family, lower, upper, mu, pi0 = 0, theta = NULL) {
  s <- interval_sums(family, lower, upper, mu, pi0, theta)
  s$M / s$S
}

# Intervals up to this many counts wide are summed count by count; wider and
# unbounded ones through the distribution functions.
walk_limit <- 1e4

# S = sum P(k) and M = sum k P(k) over the whole counts k of each
# observation's interval [lower, upper], under the family's probabilities.
interval_sums <- function(family, lower, upper, mu, pi0, theta) {
  n <- length(lower)
  mu <- rep_len(mu, n)
  pi0 <- rep_len(pi0, n)
  S <- M <- numeric(n)
  width <- upper - lower
  walk <- which(width <= walk_limit)
  if (length(walk) > 0) {
    for (j in 0:max(width[walk])) {
      i <- walk[width[walk] >= j]
      k <- lower[i] + j
      P <- family$prob(k, mu[i], pi0[i], theta)
      S[i] <- S[i] + P
      M[i] <- M[i] + k * P
    }
  }
  tails <- which(width > walk_limit)
  if (length(tails) > 0) {
    i <- tails
    base <- distribution_sums(family$dist, lower[i], upper[i], mu[i], theta)
    S[i] <- (1 - pi0[i]) * base$S + pi0[i] * (lower[i] == 0)
    M[i] <- (1 - pi0[i]) * base$M
  }
  list(S = S, M = M)
}

# The same sums without zero inflation, from distribution functions, for
# wide and unbounded intervals.  The size-biased identity k P(k) = mu P*(k - 1)
# turns sum k P(k) into a probability of P*: Poisson(mu) itself for the
# Poisson model, and for the negative binomial NB(size theta + 1, mean
# mu (theta + 1) / theta), which has the same success probability.  A
# difference of lower tails loses the digits of an interval in the upper
# tail, so intervals starting above the median are taken from upper tails.
distribution_sums <- function(dist, lower, upper, mu, theta) {
  cdf <- switch(dist,
    poisson = function(k, biased, lower.tail) ppois(k, mu, lower.tail = lower.tail),
    negbin = function(k, biased, lower.tail)
      if (biased) pnbinom(k, size = theta + 1, mu = mu * (theta + 1) / theta,
                          lower.tail = lower.tail)
      else pnbinom(k, size = theta, mu = mu, lower.tail = lower.tail))
  between <- function(a, b, biased) {
    low <- cdf(a, biased, TRUE)
    upper_tail <- low > 0.5
    out <- cdf(b, biased, TRUE) - low
    out[upper_tail] <- (cdf(a, biased, FALSE) - cdf(b, biased, FALSE))[upper_tail]
    out
  }
  list(S = between(lower - 1, upper, FALSE), M = mu * between(lower - 2, upper - 1, TRUE))
}

# The compiled interval mean of the zero-inflated negative binomial model,
# which sums the whole tail of an interval [lower, Inf).  It has no exposure:
# offsets enter as design columns whose coefficient in par is 1.
ezinb_call <- function(par, lower, upper, X, Z) {
  n <- length(lower)
  .C("EZinb", as.double(par), as.double(lower), as.double(upper), as.double(X),
     as.integer(n), as.integer(NCOL(X)), as.double(Z), 0L, as.integer(NCOL(Z)),
     result = double(n), NAOK = TRUE, PACKAGE = "quenfold")$result
}
