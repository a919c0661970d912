# The negative binomial law of linear variance, dist = "negbin1": for an
# observation of mean mu, the negative binomial law of size theta mu, so
# that
#   Var(Y) = mu (1 + phi),   phi = 1 / theta,
# the variance a fixed multiple of the mean.  theta is estimated on the
# scale log(theta) = -log(phi), as for the quadratic law, and theta = Inf
# (phi = 0) is the Poisson law.  The engine evaluates it as the quadratic
# law at each observation's own size (src/law_negbin1.h); what R holds of
# it is its draws, its moment estimate of theta for the starting values
# and its name in the families.

# Draws and upper quantiles at means mu for theta (one value, or one per
# observation; Inf for the Poisson law).
negbin1_draws <- list(
  draw = function(n, mu, theta)
    if (length(theta) == 1L && is.infinite(theta)) stats::rpois(n, mu)
    else stats::rnbinom(n, size = theta * mu, mu = mu),
  upper_quantile = function(p, mu, theta)
    if (length(theta) == 1L && is.infinite(theta)) stats::qpois(p, mu, lower.tail = FALSE)
    else stats::qnbinom(p, size = theta * mu, mu = mu, lower.tail = FALSE))

# The size of each observation's negative binomial law: theta for the
# quadratic law, theta mu for this one (Inf for the Poisson law).
count_size <- function(family, theta, mu) {
  if (length(theta) == 1L && !is.finite(theta)) return(rep(Inf, length(mu)))
  if (identical(family$dist, "negbin1")) theta * mu else rep(theta, length(mu))
}

# The excess variance's scale under each negative binomial law: Var(Y) - mu
# is mu^2 / theta for the quadratic law and mu / theta for this one.
excess_scale <- function(family, mu)
  if (identical(family$dist, "negbin1")) mu else mu^2
