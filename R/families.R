# The count models as data.  A family names the model: its count law, its
# zero kind and the zero part's link, and whether theta is estimated or
# fixed.  What the law of an observation is, given its linear predictors
# (probabilities, tails, means, variances, means over intervals, the zero
# part's probabilities), the engine computes (src/law.cpp, through law.R);
# a family holds only what has no engine counterpart: the draws from its
# count law (R's random number generator).
#
# With f the count law (Poisson; negative binomial of size theta with
# variance mu + mu^2 / theta; or, dist = "negbin1", of size theta mu with
# variance mu (1 + 1 / theta), law-negbin1.R; theta = Inf is the Poisson
# law of these; or, dist = "genpois", the generalized Poisson law of
# variance mu / theta, law-genpois.R, or dist = "compois", the
# Conway-Maxwell-Poisson law of mean mu and shape nu = theta, law-compois.R,
# both of whose Poisson law is theta = 1) and pi = F(zeta) for the link's
# distribution function F, the zero
# kinds are
#
#   none        P(k) = f(k)
#   inflation   P(k) = pi [k == 0] + (1 - pi) f(k)          pi0 = pi
#   hurdle      P(0) = 1 - pi,  P(k) = pi f(k) / (1 - f(0)) pi0 = 1 - pi
#   truncated   the hurdle law with pi = 1 (no zeros by design)
#
# The hurdle's zero part models P(Y > 0) = F(zeta), so that its
# coefficients are those of a binary regression of "y > 0"; pi0, the zero
# part's probability of a zero count, is what zero_prob() and predict(type
# = "zero") give for every kind.
#
# Fields: name (a label: "zinb", "hurdle-negbin", "zinb1", ...), dist
# ("poisson", "negbin", "negbin1", "genpois" or "compois", the law the
# engine evaluates), count
# (the law as the user named it, "geometric" included), theta (NULL when estimated, else the fixed
# theta), has_theta, zero, zero_part (inflation or hurdle), zero.inflated,
# positive (the counts that are not structural zeros follow f truncated at
# zero: hurdle and truncated), link (models with a zero part), linkinv and
# zero_prob (zeta to F(zeta) and to pi0, the engine's, accurate in the
# tails), and the count law's draws: draw(n, mu, theta) and
# upper_quantile(p, mu, theta), the least k with P_f(Y > k) <= p.
# interior_theta is TRUE for a law whose Poisson law is an interior theta
# (genpois and compois, theta = 1), not the limit theta = Inf; theta above
# 1 is then under-dispersion.

qf_dists <- c("poisson", "negbin", "geometric", "negbin1", "genpois", "compois")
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
# (negative binomial laws only) a fixed theta; dist = "geometric" is the negative
# binomial with theta fixed at 1.
qf_family <- function(dist = "poisson", zero = "none", link = "logit", theta = NULL) {
  dist <- match_choice(dist, qf_dists, "dist")
  zero <- match_choice(zero, qf_zeros, "zero")
  link <- match_choice(link, qf_links, "link")
  if (!is.null(theta)) {
    if (dist == "poisson")
      stop(paste("theta is given for a Poisson model: a fixed theta needs dist = \"negbin\",",
                 "\"negbin1\", \"genpois\" or \"compois\""),
           call. = FALSE)
    if (dist == "geometric")
      stop("theta is given for a geometric model, whose theta is 1", call. = FALSE)
    if (!is.numeric(theta) || length(theta) != 1L || is.na(theta) || !(theta > 0))
      stop("theta must be one positive number (Inf for the Poisson limit)", call. = FALSE)
    if (dist == "genpois" && !is.finite(theta))
      stop("theta of a genpois model must be finite: its Poisson law is theta = 1", call. = FALSE)
    theta <- as.double(theta)
    if (dist == "compois" && !is.finite(theta))
      stop("theta, the shape nu of the compois law, must be finite and positive", call. = FALSE)
  }
  if (dist == "geometric") theta <- 1
  nb <- dist != "poisson"
  zero_part <- zero %in% c("inflation", "hurdle")
  name <- switch(zero,
    none = if (nb) "negbin" else "poisson",
    inflation = if (nb) "zinb" else "zip",
    hurdle = if (nb) "hurdle-negbin" else "hurdle-poisson",
    truncated = if (nb) "truncated-negbin" else "truncated-poisson")
  law <- if (dist %in% c("negbin1", "genpois", "compois")) dist else if (nb) "negbin" else "poisson"
  if (law == "negbin1") name <- paste0(name, "1")
  if (law == "genpois") name <- sub("zinb", "zigenpois", sub("negbin", "genpois", name))
  if (law == "compois") name <- sub("negbin", "compois", sub("^zinb$", "zicompois", name))
  family <- list(name = name, dist = law, count = dist,
                 theta = theta, has_theta = nb && is.null(theta), zero = zero,
                 zero_part = zero_part, zero.inflated = zero == "inflation",
                 positive = zero %in% c("hurdle", "truncated"),
                 link = if (zero_part) link)
  if (zero_part) {
    family$linkinv <- zero_functions[[link]]$linkinv
    family$zero_prob <- zero_functions[[link]][[zero]]
  } else {
    family$zero_prob <- no_zero_prob
  }
  if (law %in% c("genpois", "compois")) family$interior_theta <- TRUE
  c(family, switch(law, negbin1 = negbin1_draws, genpois = genpois_draws, compois = compois_draws,
                   count_draws[[family$dist]]))
}

# Each link's inverse F(zeta) and the zero part's probability of a zero,
# F(zeta) for inflation and 1 - F(zeta) for the hurdle, from the engine
# (law.R): made once, so that every family with a link holds the same
# functions and two fits of one model compare identical.
no_zero_prob <- function(zeta) rep(0, length(zeta))

zero_functions <- lapply(setNames(nm = qf_links), function(link) {
  force(link)
  list(linkinv = function(zeta) link_inverse(link, zeta),
       inflation = function(zeta) link_inverse(link, zeta),
       hurdle = function(zeta) link_inverse(link, zeta, lower.tail = FALSE))
})

# Draws from the count laws, by the law the engine evaluates (theta = Inf
# is the Poisson law; theta may be one per observation, where R's
# negative binomial functions take size = Inf as the Poisson law).  The
# upper quantiles serve the draws from f truncated at zero, which invert
# the upper tail: no 1 - f(0) is lost to rounding for small means.
count_draws <- list(
  poisson = list(
    draw = function(n, mu, theta) stats::rpois(n, mu),
    upper_quantile = function(p, mu, theta) stats::qpois(p, mu, lower.tail = FALSE)),
  negbin = list(
    draw = function(n, mu, theta)
      if (length(theta) == 1L && is.infinite(theta)) stats::rpois(n, mu)
      else stats::rnbinom(n, size = theta, mu = mu),
    upper_quantile = function(p, mu, theta)
      if (length(theta) == 1L && is.infinite(theta)) stats::qpois(p, mu, lower.tail = FALSE)
      else stats::qnbinom(p, size = theta, mu = mu, lower.tail = FALSE)))
