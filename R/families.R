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
# sum(k P(k)) / sum(P(k)) over the whole counts of the interval.  An upper
# end of Inf (at least `lower`) uses the complement of the counts below
# `lower`: (E[Y] - sum(k P(k), k < lower)) / (1 - P(Y < lower)).  The sums
# run over a grid of (observation, count) pairs built in blocks, so that
# wide intervals do not need one long vector.
qf_interval_mean <- function(family, lower, upper, mu, pi0 = 0, theta = NULL) {
  n <- length(lower)
  pi0 <- rep_len(pi0, n)
  open <- is.infinite(upper)
  from <- ifelse(open, 0, lower)
  to <- ifelse(open, lower - 1, upper)
  width <- pmax(to - from + 1, 0)
  num <- den <- numeric(n)
  blocks <- split(seq_len(n), cumsum(width) %/% 1e6)
  for (idx in blocks) {
    w <- width[idx]
    obs <- rep(idx, w)
    if (length(obs) == 0L) next
    k <- from[obs] + sequence(w) - 1
    P <- family$prob(k, mu[obs], pi0[obs], theta)
    num[idx] <- num[idx] + tapply_sum(k * P, obs, idx)
    den[idx] <- den[idx] + tapply_sum(P, obs, idx)
  }
  out <- num / den
  if (any(open)) {
    m <- family$mean(mu[open], pi0[open], theta)
    out[open] <- (m - num[open]) / (1 - den[open])
  }
  out
}

# Sums of x by group, for the groups `idx` (groups without entries get 0).
tapply_sum <- function(x, group, idx) {
  s <- rowsum(x, group, reorder = TRUE)
  out <- numeric(length(idx))
  out[match(as.integer(rownames(s)), idx)] <- s[, 1]
  out
}
