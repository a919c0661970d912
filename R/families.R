# The count models as data.  A family names the model (its count
# distribution, its zero part and that part's link) and gives the law of one
# count in R's own arithmetic: the probability of a count, the distribution
# function, the mean and the variance, as functions of the count mean mu
# (exposure or offset included), the probability of a zero p0 that the zero
# part gives, and the dispersion theta.
#
# With f the count distribution (dpois(k, mu), or dnbinom(k, size = theta,
# mu = mu) with variance mu + mu^2 / theta; theta = Inf is the Poisson law)
# and f0 = f(0):
#
#   none        P(k) = f(k)                                   p0 = 0
#   inflation   P(k) = p0 [k == 0] + (1 - p0) f(k)            p0 = linkinv(zeta)
#               E = (1 - p0) mu,  Var = (1 - p0) (Var_f + p0 mu^2)
#   hurdle      P(0) = p0,  P(k) = (1 - p0) f(k) / (1 - f0)   p0 = 1 - linkinv(zeta)
#               E = (1 - p0) mu / (1 - f0),
#               E[Y^2] = (1 - p0) (Var_f + mu^2) / (1 - f0)
#   truncated   the hurdle law with p0 = 0 (no zeros by design)
#
# The hurdle's zero part models P(Y > 0) = linkinv(zeta), so that its
# coefficients are those of a binary regression of "y > 0"; p0 is always
# the probability of a zero count, whatever the zero part models.
#
# Arguments that a family does not use (p0 without a zero part, theta for
# the Poisson models or where the family fixes theta) are ignored, so
# callers may pass them always.
#
# Fields: name (a label: "zinb", "hurdle-negbin", ...), dist ("poisson" or
# "negbin", the law the engine evaluates), count (the distribution as the
# user named it, "geometric" included), theta (NULL when estimated, else
# the fixed theta), has_theta, zero, zero_part (inflation or hurdle),
# zero.inflated, link and linkinv (models with a zero part), prob, cdf
# (with lower.tail), mean, variance, zero_prob (zeta to p0) and positive
# (mu to 1 - f0).

qf_dists <- c("poisson", "negbin", "geometric")
qf_zeros <- c("none", "inflation", "hurdle", "truncated")
qf_links <- c("logit", "probit", "cloglog", "cauchit", "log")

# Matches one choice among `choices`, partially as match.arg does, or stops
# naming the argument and the choices.
match_choice <- function(value, choices, what) {
  if (!is.character(value) || length(value) != 1L || is.na(value))
    stop(sprintf("%s must be one of %s", what, quoted(choices)), call. = FALSE)
  i <- pmatch(value, choices)
  if (is.na(i))
    stop(sprintf("unknown %s \"%s\": use one of %s", what, value, quoted(choices)),
         call. = FALSE)
  choices[i]
}

quoted <- function(x) paste0("\"", x, "\"", collapse = ", ")

# The family of a count distribution, a zero part, the zero part's link and
# (negative binomial only) a fixed theta; dist = "geometric" is the negative
# binomial with theta fixed at 1.
qf_family <- function(dist = "poisson", zero = "none", link = "logit", theta = NULL) {
  dist <- match_choice(dist, qf_dists, "dist")
  zero <- match_choice(zero, qf_zeros, "zero")
  link <- match_choice(link, qf_links, "link")
  if (!is.null(theta)) {
    if (dist == "poisson")
      stop("theta is given for a Poisson model: a fixed theta needs dist = \"negbin\"",
           call. = FALSE)
    if (dist == "geometric")
      stop("theta is given for a geometric model, whose theta is 1", call. = FALSE)
    if (!is.numeric(theta) || length(theta) != 1L || is.na(theta) || !(theta > 0))
      stop("theta must be one positive number (Inf for the Poisson limit)", call. = FALSE)
    theta <- as.double(theta)
  }
  if (dist == "geometric") theta <- 1
  nb <- dist != "poisson"
  has_theta <- nb && is.null(theta)
  zero_part <- zero %in% c("inflation", "hurdle")

  # The count distribution f, its distribution function and variance; theta
  # is the family's fixed one when it has one.
  fixed_theta <- theta
  size <- function(theta) if (is.null(fixed_theta)) theta else fixed_theta
  poisson_theta <- function(theta) is.null(theta) || all(is.infinite(theta))
  base_prob <- if (!nb) function(k, mu, theta) dpois(k, mu)
               else function(k, mu, theta) {
                 th <- size(theta)
                 if (poisson_theta(th)) dpois(k, mu) else dnbinom(k, size = th, mu = mu)
               }
  base_cdf <- if (!nb) function(k, mu, theta, lower.tail) ppois(k, mu, lower.tail = lower.tail)
              else function(k, mu, theta, lower.tail) {
                th <- size(theta)
                if (poisson_theta(th)) ppois(k, mu, lower.tail = lower.tail)
                else pnbinom(k, size = th, mu = mu, lower.tail = lower.tail)
              }
  base_var <- if (!nb) function(mu, theta) mu
              else function(mu, theta) mu + mu^2 / size(theta)
  # 1 - f0, without the cancellation of 1 - exp(log f0) for small means:
  # log f0 = -mu for the Poisson law, -theta log1p(mu / theta) for the
  # negative binomial.
  positive <- if (!nb) function(mu, theta) -expm1(-mu)
              else function(mu, theta) {
                th <- size(theta)
                if (poisson_theta(th)) -expm1(-mu) else -expm1(-th * log1p(mu / th))
              }

  if (zero == "none") {
    prob <- function(k, mu, p0 = 0, theta = NULL) base_prob(k, mu, theta)
    cdf <- function(k, mu, p0 = 0, theta = NULL, lower.tail = TRUE)
      base_cdf(k, mu, theta, lower.tail)
    mean <- function(mu, p0 = 0, theta = NULL) mu
    variance <- function(mu, p0 = 0, theta = NULL) base_var(mu, theta)
  } else if (zero == "inflation") {
    prob <- function(k, mu, p0 = 0, theta = NULL)
      p0 * (k == 0) + (1 - p0) * base_prob(k, mu, theta)
    # P(Y > k) = (1 - p0) P_f(Y > k) for k >= 0
    cdf <- function(k, mu, p0 = 0, theta = NULL, lower.tail = TRUE) {
      k <- along(k, mu, p0)
      if (lower.tail) ifelse(k < 0, 0, p0 + (1 - p0) * base_cdf(k, mu, theta, TRUE))
      else ifelse(k < 0, 1, (1 - p0) * base_cdf(k, mu, theta, FALSE))
    }
    mean <- function(mu, p0 = 0, theta = NULL) (1 - p0) * mu
    variance <- function(mu, p0 = 0, theta = NULL)
      (1 - p0) * (base_var(mu, theta) + p0 * mu^2)
  } else {
    # hurdle and truncated: the positive counts follow f truncated at zero
    if (zero == "truncated") {
      prob <- function(k, mu, p0 = 0, theta = NULL)
        ifelse(along(k, mu, p0) == 0, 0, base_prob(k, mu, theta) / positive(mu, theta))
      odds_pos <- function(mu, p0, theta) 1 / positive(mu, theta)
    } else {
      prob <- function(k, mu, p0 = 0, theta = NULL)
        ifelse(along(k, mu, p0) == 0, p0, (1 - p0) * base_prob(k, mu, theta) / positive(mu, theta))
      odds_pos <- function(mu, p0, theta) (1 - p0) / positive(mu, theta)
    }
    # P(Y > k) = (1 - p0) P_f(Y > k) / (1 - f0) for k >= 0; the lower tail
    # is 1 minus that where it is small, and otherwise
    # P(Y = 0) + (1 - p0) (F(k) - f0) / (1 - f0), whose difference is of
    # numbers below one half.
    cdf <- function(k, mu, p0 = 0, theta = NULL, lower.tail = TRUE) {
      k <- along(k, mu, p0)
      odds <- odds_pos(mu, p0, theta)
      upper <- ifelse(k < 0, 1, pmin(1, odds * base_cdf(k, mu, theta, FALSE)))
      if (!lower.tail) return(upper)
      at0 <- if (zero == "hurdle") p0 else 0
      direct <- at0 + odds * (base_cdf(k, mu, theta, TRUE) - base_prob(0, mu, theta))
      ifelse(k < 0, 0, ifelse(upper >= 0.5, pmax(0, direct), 1 - upper))
    }
    mean <- function(mu, p0 = 0, theta = NULL) odds_pos(mu, p0, theta) * mu
    variance <- function(mu, p0 = 0, theta = NULL) {
      m <- odds_pos(mu, p0, theta) * mu
      odds_pos(mu, p0, theta) * (base_var(mu, theta) + mu^2) - m^2
    }
  }

  linkinv <- stats::make.link(link)$linkinv
  # 1 - linkinv(zeta) without cancellation: linkinv(-zeta) for the links
  # symmetric about 0, exp(-exp(zeta)) for the complementary log-log,
  # -expm1(zeta) for the log link.
  complement <- switch(link, cloglog = function(zeta) exp(-exp(zeta)),
                       log = function(zeta) -expm1(zeta),
                       function(zeta) linkinv(-zeta))
  zero_prob <- switch(zero, inflation = linkinv, hurdle = complement,
                      function(zeta) rep(0, length(zeta)))

  name <- switch(zero,
    none = if (nb) "negbin" else "poisson",
    inflation = if (nb) "zinb" else "zip",
    hurdle = if (nb) "hurdle-negbin" else "hurdle-poisson",
    truncated = if (nb) "truncated-negbin" else "truncated-poisson")
  list(name = name, dist = if (nb) "negbin" else "poisson", count = dist, theta = theta,
       has_theta = has_theta,
       zero = zero, zero_part = zero_part, zero.inflated = zero == "inflation",
       link = if (zero_part) link, linkinv = if (zero_part) linkinv,
       prob = prob, cdf = cdf, mean = mean, variance = variance, zero_prob = zero_prob,
       positive = positive)
}

# k recycled to the length of the longest argument, for ifelse(), whose
# result has the length of its test.
along <- function(k, mu, p0) {
  n <- max(length(k), length(mu), length(p0))
  if (length(k) < n) rep_len(k, n) else k
}
