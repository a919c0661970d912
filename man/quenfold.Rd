\name{quenfold}
\alias{quenfold}
\title{Count Regression Models for Exact and Interval-Censored Counts}
\description{
  Fits Poisson, negative binomial, zero-inflated Poisson and zero-inflated
  negative binomial regression models by maximum likelihood, to exactly
  observed counts or to counts known only to lie in an interval.
}
\usage{
quenfold(formula, data, subset, na.action, weights, offset,
         dist = c("poisson", "negbin"), control = quenfold.control(...),
         model = TRUE, y = TRUE, x = FALSE, cluster = NULL, ...)
}
\arguments{
  \item{formula}{a formula \code{y ~ x1 + x2} for a count model without
    zero inflation, or \code{y ~ x1 + x2 | z1 + z2} for a zero-inflated
    model whose zero part (the probability of an excess zero, logistic
    link) has the regressors after the \code{|}; \code{y ~ x | 1} gives a
    constant zero part.  Factors, interactions, \code{poly()},
    \code{offset()} terms (in either part) and \code{.} work as in
    \code{\link{glm}}.  The response is described under Details.}
  \item{data, subset, na.action}{as in \code{\link{glm}}: the data frame
    in which the formula's variables are found, a subset of its rows, and
    what to do with missing values.}
  \item{weights}{non-negative case weights, one per observation.  They are
    frequency weights: a fit with integer weights equals the fit to the data
    with each row repeated that many times.  Observations of weight 0 are
    left out of the likelihood.}
  \item{offset}{an offset for the count part (on the scale of the linear
    predictor, such as the log of an exposure), added to any
    \code{offset()} terms of the formula, as in \code{pscl::zeroinfl}.}
  \item{dist}{the count distribution: \code{"poisson"} or
    \code{"negbin"} (negative binomial with mean \eqn{\mu} and variance
    \eqn{\mu + \mu^2/\theta}).}
  \item{control}{a list of control parameters, made by
    \code{\link{quenfold.control}}.}
  \item{model, y, x}{whether to keep the model frame, the response and the
    model matrices (\code{list(count = , zero = )}) in the fitted object.}
  \item{cluster}{\code{NULL} (the fit runs in this process), or a cluster of
    the \pkg{parallel} package (\code{\link[parallel]{makeCluster}}: PSOCK
    or FORK workers, on this host or on others) over which each evaluation
    of the likelihood is spread.  The observations are split once into one
    contiguous block per worker, which the worker keeps for the fit; each
    evaluation then sends only the parameters, and the master adds the
    blocks' sums in block order, so that a fit on the same number of
    workers is reproducible to the last bit and agrees with the
    one-process fit to rounding.  Every worker needs this version of
    \pkg{quenfold} installed (the library paths of this session are tried
    first).  A worker that dies, is killed or raises an error stops the fit
    with an error that names it; the workers keep nothing of the fit
    afterwards.}
  \item{\dots}{arguments passed to \code{\link{quenfold.control}} when
    \code{control} is not given.}
}
\details{
  \strong{The models.}  The count part has a log link,
  \eqn{\log\mu_i = x_i^\top\beta + o_i}{log mu_i = x_i'beta + o_i}, with
  offset \eqn{o_i}.  Zero-inflated models mix a point mass at 0 of
  probability \eqn{\pi_i}, with
  \eqn{\mathrm{logit}\,\pi_i = z_i^\top\gamma}{logit pi_i = z_i'gamma}
  (plus any offset of the zero part), and the count distribution of
  probability \eqn{1 - \pi_i}, so that
  \eqn{E[Y_i] = (1 - \pi_i)\mu_i}{E[Y_i] = (1 - pi_i) mu_i}.  The negative
  binomial dispersion \eqn{\theta} is estimated on the log scale.

  \strong{The response.}  A vector of non-negative whole counts gives a
  fit to exact counts.  Interval-censored counts are given as a two-column
  matrix \code{cbind(lower, upper)} or as
  \code{survival::Surv(lower, upper, type = "interval2")}: each
  observation's count is known to lie in \eqn{[lower, upper]} (both ends
  included), and the likelihood of an observation is the probability of its
  interval.  A missing lower end means 0; an exact count is an interval with
  \code{lower == upper}.  A missing or infinite upper end means \dQuote{at
  least \code{lower}} (right-censored, as for top-coded counts), with the
  likelihood \eqn{P(Y_i \ge lower)}{P(Y_i >= lower)}.

  \strong{Bad input} is refused with an error that names the problem:
  negative or non-whole counts, a lower end above its upper end or of
  \eqn{-\infty}{-Inf}, non-finite regressors or offsets, negative or
  mis-sized weights, an unknown \code{dist}, no observations, a
  zero-inflated model fitted to a response without zeros (it cannot
  identify the zero part), and a rank-deficient model matrix: the error
  names the aliased columns (they are not dropped as \code{glm} drops them).
  A failure of the optimiser to converge is a warning, and the result has
  \code{converged = FALSE}.

  \strong{Fitting.}  Starting values come from a Poisson fit of the count
  part (to the interval midpoints for interval data), a moment estimate of
  \eqn{\theta} and a logistic fit of the zero part, unless
  \code{control$start} gives them; the optimiser is the one named by
  \code{control$method} (see \code{\link{quenfold.control}}).  Standard
  errors come from the Hessian of the negative log-likelihood at the
  estimates, formed by differencing its analytic gradient.
}
\value{
  An object of class \code{"quenfold"}, a list with the components that
  \code{pscl::zeroinfl} fits have, among them:
  \item{coefficients}{\code{list(count = , zero = )}, the estimates of each
    part (\code{zero} is \code{NULL} without zero inflation).}
  \item{theta, SE.logtheta}{the negative binomial dispersion and the
    standard error of its log (\code{NULL} for Poisson models).}
  \item{loglik}{the maximised log-likelihood.}
  \item{vcov}{the covariance of the count and zero coefficients, with names
    \code{count_...} and \code{zero_...}; \code{vcov.full} includes
    \code{log(theta)} as its last row and column, and \code{hessian} is the
    Hessian of the negative log-likelihood in the same order.}
  \item{converged, optim, method, control, start}{whether the optimiser
    converged, its counts, iterations, message and the time spent in each
    phase of the fit (\code{optim$time}), the optimiser's name, the control
    list and the starting values.}
  \item{n, nobs, df.null, df.residual}{the number of observations of
    positive weight, and the residual degrees of freedom (\code{n} minus
    the number of estimated parameters, \eqn{\theta} included).}
  \item{fitted.values, residuals}{\eqn{E[Y_i]} of each observation and the
    response residuals (for interval data the observation's mean count given
    its interval, minus \eqn{E[Y_i]}).}
  \item{weights, offset}{the case weights and \code{list(count = ,
    zero = )} of the offsets.}
  \item{call, formula, terms, levels, contrasts, model, y, x}{as in
    \code{\link{glm}}; \code{terms} is \code{list(count = , zero = ,
    full = )}, and \code{y} is a matrix with columns \code{lower} and
    \code{upper} for interval data.}
  \item{dist, zero.inflated, interval, family, routines}{the distribution,
    whether the model is zero-inflated, whether the response is
    interval-censored, the family object, and the names of the compiled
    routines whose likelihood the fit maximised.}
  \item{link, linkinv}{\code{"logit"} and \code{\link{plogis}}, for
    zero-inflated fits.}
}
\seealso{
  \code{\link{quenfold.control}}, \code{\link{summary.quenfold}},
  \code{\link{predict.quenfold}}, \code{\link{plot.quenfold}},
  \link{quenfold-methods}, \link{estfun.quenfold}.
}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")

  ## Zero-inflated negative binomial: mentor's articles in the zero part
  fit <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment,
                  data = bioChemists, dist = "negbin")
  summary(fit)

  ## Plain Poisson and negative binomial models, compared by AIC
  fit_pois <- quenfold(art ~ fem + mar + kid5 + phd + ment, data = bioChemists)
  fit_nb <- update(fit_pois, dist = "negbin")
  AIC(fit_pois, fit_nb, fit)

  ## Interval-censored counts: the articles recorded only in bins
  bins <- cut(bioChemists$art, c(-1, 0, 2, 5, 10, 20))
  bioChemists$lower <- c(0, 1, 3, 6, 11)[bins]
  bioChemists$upper <- c(0, 2, 5, 10, 20)[bins]
  binned <- quenfold(cbind(lower, upper) ~ fem + mar + kid5 + phd + ment | ment,
                     data = bioChemists, dist = "negbin")
  cbind(exact = coef(fit), binned = coef(binned))
}
if (requireNamespace("MASS", quietly = TRUE)) {
  ## Negative binomial regression of days absent from school, beside glm.nb
  data("quine", package = "MASS")
  nb <- quenfold(Days ~ Eth + Sex + Age + Lrn, data = quine, dist = "negbin")
  cbind(quenfold = coef(nb, model = "count"),
        glm.nb = coef(MASS::glm.nb(Days ~ Eth + Sex + Age + Lrn, data = quine)))
}
}
\keyword{regression}
\keyword{models}
