# The law of each observation, from the engine (src/law.cpp): the one place
# where the package forms probabilities of counts, intervals and tails,
# the zero part's probabilities, means, variances and means given an
# interval.  Predictions, residuals, the rootogram, predprob() and the
# simulator of plain and mixed fits all ask these functions, at their own
# linear predictors, so that each carries the accuracy of the likelihood
# the fit maximised (a tail probability in logs, a zero probability far
# below 2.2e-16, a mean (1 - pi0) mu where pi0 is within 1e-12 of 1).
#
# Every function takes the family (families.R), the count part's linear
# predictor eta and the zero part's zeta (offsets and random effects
# included; zeta is ignored without a zero part), and lt = log(theta),
# used where theta is estimated (+Inf is the Poisson limit; a family with a
# fixed theta uses its own).  lower and upper are whole numbers, upper may
# be Inf; they are recycled to the length of eta.

# The engine's outputs `what` (see src/law.cpp) as a named list of vectors
# of the length of eta.  An interval (or tail) that would need more terms
# than the engine sums is an error naming its observation.
law_values <- function(family, eta, zeta = NULL, lt = NULL, lower = NULL, upper = NULL, what,
                       threads = 1L) {
  n <- length(eta)
  ends <- function(v) if (!is.null(v)) as.double(rep_len(v, n))
  has_theta <- isTRUE(family$has_theta)
  if (has_theta && length(lt) != 1L && length(lt) != n)
    stop(paste("the law of a negative binomial model with an estimated theta needs log(theta),",
               "one value or one per observation"), call. = FALSE)
  if (family$zero_part && length(zeta) != n)
    stop("the law of a model with a zero part needs zeta, one value per observation",
         call. = FALSE)
  r <- .Call(qf_law, engine_model(family), as.double(eta),
             if (family$zero_part) as.double(zeta), if (has_theta) as.double(lt) else 0,
             ends(lower), ends(upper), what, as.integer(threads))
  if (r$capped > 0)
    stop(sprintf(paste0("observation %d: a probability of an interval of its law (eta = %s) ",
                        "needs more terms than the engine sums"),
                 r$capped, format(eta[r$capped])), call. = FALSE)
  r$capped <- NULL
  r
}

# log P(lower <= Y <= upper); an exact count k is [k, k].
law_log_prob <- function(family, eta, zeta, lt, lower, upper = lower)
  law_values(family, eta, zeta, lt, lower, upper, "log_prob")$log_prob

# log P(Y <= k), or log P(Y > k) with lower.tail = FALSE, as for R's
# distribution functions.
law_log_cdf <- function(family, eta, zeta, lt, k, lower.tail = TRUE) {
  if (lower.tail) law_values(family, eta, zeta, lt, upper = k, what = "log_below")$log_below
  else law_values(family, eta, zeta, lt, lower = rep_len(k, length(eta)) + 1,
                  what = "log_above")$log_above
}

law_mean <- function(family, eta, zeta, lt)
  law_values(family, eta, zeta, lt, what = "mean")$mean

law_variance <- function(family, eta, zeta, lt)
  law_values(family, eta, zeta, lt, what = "variance")$variance

# E[Y | lower <= Y <= upper]; an exact count is its own mean.
law_interval_mean <- function(family, eta, zeta, lt, lower, upper)
  law_values(family, eta, zeta, lt, lower, upper, "interval_mean")$interval_mean

# The zero part's probability of a zero pi0 at zeta (0 without a zero
# part), or 1 - pi0 with complement = TRUE, or their logs.
law_zero <- function(family, zeta, complement = FALSE, log = FALSE) {
  if (!family$zero_part) {
    v <- if (complement) 0 else -Inf
    v <- rep(v, length(zeta))
  } else {
    what <- if (complement) "log_1m_pi0" else "log_pi0"
    v <- law_values(family, numeric(length(zeta)), zeta, 0, what = what)[[1L]]
  }
  if (log) v else exp(v)
}

# The inverse of a zero-part link, F(zeta) (lower.tail = FALSE: 1 - F(zeta)),
# or its log, accurate in both tails (make.link()'s linkinv clamps at eps): the engine's link code, through the
# zero-inflated law whose pi0 is F(zeta).
link_inverse <- function(link, zeta, lower.tail = TRUE, log = FALSE) {
  if (!is.numeric(zeta) && !all(is.na(zeta)))
    stop("the zero part's linear predictor must be numeric", call. = FALSE)
  model <- list(dist = "poisson", zero = "inflation", link = link, theta = NA_real_)
  r <- .Call(qf_law, model, numeric(length(zeta)), as.double(zeta), 0, NULL, NULL,
             if (lower.tail) "log_pi0" else "log_1m_pi0", 1L)[[1L]]
  if (!log) r <- exp(r)
  attributes(r) <- attributes(zeta)   # names and dimensions, as the link functions keep them
  r
}

# The law of each observation at given predictors, for callers that hold
# them together: the predictors themselves (eta, zeta, lt), mu = exp(eta),
# the zero part's pi0 (p0) and 1 - pi0 (q0), each from the engine (q0 is
# not 1 - p0 rounded: it keeps its digits where pi0 is close to 1), and
# theta (Inf for the Poisson law).
law_at <- function(family, eta, zeta, lt) {
  n <- length(eta)
  if (length(lt) == 0L) lt <- NULL
  zero <- if (family$zero_part)
    law_values(family, eta, zeta, lt, what = c("log_pi0", "log_1m_pi0"))
  list(eta = eta, zeta = zeta, lt = lt, mu = exp(eta),
       p0 = if (family$zero_part) exp(zero$log_pi0) else rep(0, n),
       q0 = if (family$zero_part) exp(zero$log_1m_pi0) else rep(1, n),
       theta = law_theta(family, lt))
}

# theta of the count law: the family's fixed one, exp(lt) where it is
# estimated, Inf for the Poisson law.
law_theta <- function(family, lt) {
  if (family$dist == "poisson") return(Inf)
  if (!is.null(family$theta)) return(family$theta)
  if (length(lt) == 0L) stop("theta is estimated: give log(theta)", call. = FALSE)
  exp(lt)
}

# E[Y | lower <= Y <= upper] of the laws of law_at().
interval_mean <- function(family, lower, upper, law)
  law_interval_mean(family, law$eta, law$zeta, law$lt, lower, upper)
