# Right censoring in the compiled interval routines.
#
# An interval whose upper end is Inf, [lower, Inf) with a finite lower end
# below 2^53, means "a count of at least lower": every interval routine
# (CensPois, CensZip, CensNegbin, CensZinb and their gradients, the .Call
# engine) gives it the probability P(Y >= lower) = sum_{k >= lower} P(k),
# its log-likelihood term and gradient, and EZinb the mean
# E[Y | Y >= lower].  A whole lower end of 0 or less is the whole law
# (term 0, gradient 0, mean E[Y]); a fractional one sums the values lower,
# lower + 1, ... of the formula as a finite walk does.  The sums are exact up
# to the rounding of the per-value probabilities (a relative 1e-13 or less
# in ordinary use).  Tails too long to sum within the library's step cap
# (negative binomial theta / mu below about 4e-5 with the lower end above
# the bulk) come back NaN, as do walks that still cannot end: a lower end of
# -Inf, an end at or beyond +-2^53, both ends infinite.
#
# The fitting code asks this function before it accepts right-censored
# responses (a missing upper end of Surv(type = "interval2"), or Inf in
# cbind(lower, upper)).
right_censoring_supported <- function() TRUE
