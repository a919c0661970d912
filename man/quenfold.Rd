\name{quenfold}
\alias{quenfold}
\title{Count Regression Models for Exact and Interval-Censored Counts}
\description{
  Fits Poisson, negative binomial, geometric and Conway-Maxwell-Poisson
  regression models, their
  zero-inflated and hurdle forms and their zero-truncated forms by maximum
  likelihood, to exactly observed counts or to counts known only to lie in
  an interval.
}
\usage{
quenfold(formula, data, subset, na.action, weights, offset,
         dist = c("poisson", "negbin", "geometric", "negbin1", "genpois",
           "compois"),
         zero = NULL,
         link = c("logit", "probit", "cloglog", "cauchit", "log"),
         theta = NULL, control = quenfold.control(...),
         model = TRUE, y = TRUE, x = FALSE, cluster = NULL, ..., nAGQ = 1L,
         dispersion = NULL)
}
\arguments{
  \item{formula}{a formula \code{y ~ x1 + x2} for a model with one part,
    or \code{y ~ x1 + x2 | z1 + z2} for a model whose zero part has the
    regressors after the \code{|}; \code{y ~ x | 1} gives a constant zero
    part.  Factors, interactions, \code{poly()}, \code{offset()} terms (in
    either part) and \code{.} work as in \code{\link{glm}}.  Random
    intercepts \code{(1 | g)} in either part make a mixed model, whose
    marginal likelihood is maximised (see \code{\link{ranef.quenfold_mixed}}).
    The response is described under Details.}
  \item{data, subset, na.action}{as in \code{\link{glm}}: the data frame
    in which the formula's variables are found, a subset of its rows, and
    what to do with missing values.  With \code{na.action = na.exclude}
    the fitted values, residuals and predictions of the fit's own rows
    (\code{predict} without \code{newdata}) have \code{NA} in the rows
    left out, as \code{glm}'s have.  \code{data} may also be shards read
    by the workers of a cluster (\code{\link{quenfold.shards}}): the fit
    then sums the likelihood over the shards on the workers, and a random
    intercept per part, of one grouping factor whose groups each lie in
    one shard, is integrated by the worker that holds the group.}
  \item{weights}{non-negative case weights, one per observation.  They are
    frequency weights: a fit with integer weights equals the fit to the data
    with each row repeated that many times.  Observations of weight 0 are
    left out of the likelihood.}
  \item{offset}{an offset for the count part (on the scale of the linear
    predictor, such as the log of an exposure), added to any
    \code{offset()} terms of the formula, as in \code{pscl::zeroinfl}.}
  \item{dist}{the count distribution: \code{"poisson"},
    \code{"negbin"} (negative binomial with mean \eqn{\mu} and variance
    \eqn{\mu + \mu^2/\theta}), \code{"geometric"} (the negative binomial
    with \eqn{\theta = 1}) or \code{"negbin1"} (the negative binomial of
    size \eqn{\theta\mu}, whose variance \eqn{\mu(1 + \phi)},
    \eqn{\phi = 1/\theta}, is linear in the mean: the parametrisation of
    \pkg{glmmTMB}'s \code{nbinom1}, whose \code{sigma()} is \eqn{\phi}).
    For both negative binomial laws \eqn{\log\theta} is estimated and
    \eqn{\theta = \infty} is the Poisson law.  \code{"genpois"} is the
    generalized Poisson law of mean \eqn{\mu} and variance \eqn{\mu\phi},
    \eqn{\phi = 1/\theta}, for over- (\eqn{\theta < 1}) and
    under-dispersed (\eqn{\theta > 1}) counts, in the lagged form
    \eqn{P(y) = s (s + l y)^{y-1} e^{-s - l y} / y!}{P(y) = s (s + l y)^(y-1)
    exp(-s - l y) / y!} with \eqn{s = \mu\sqrt\theta}{s = mu sqrt(theta)} and
    \eqn{l = 1 - \sqrt\theta}{l = 1 - sqrt(theta)}: the parametrisation of
    \pkg{glmmTMB}'s \code{genpois}, whose \code{sigma()} is \eqn{\phi}
    (and whose \code{dispformula} models \eqn{\log\phi = -\log\theta}{log(phi)
    = -log(theta)}, the opposite sign of \code{dispersion} here).  Its
    Poisson law is the interior point \eqn{\theta = 1}, so that a fit is
    never below the Poisson fit and the likelihood-ratio test against it
    has one degree of freedom with no boundary; \code{print()} says which
    side of it the fit lies.  Under-dispersed, the support ends where
    \eqn{s + l y} reaches 0 and the masses sum to 1 only nearly; the law is
    taken as defined for \eqn{l \ge \max(-1, -s/4)}{l >= max(-1, -s/4)}
    (\eqn{\theta \le 4}{theta <= 4}, and less where means are below 4), and a
    fit whose maximum lies beyond that range at some observation stops with
    an error that says so.  Its fits have no saturated model:
    \code{deviance()} is \code{NULL} and deviance residuals are an error.

    \code{"compois"} is the Conway-Maxwell-Poisson law in its mean
    parametrisation, the one of \pkg{glmmTMB}'s \code{compois()}:
    \eqn{P(y) = \lambda^y / (y!)^\nu / Z(\lambda, \nu)}{P(y) = lambda^y /
    (y!)^nu / Z(lambda, nu)} with \eqn{\lambda} solved from the mean
    \eqn{E[Y] = \mu}, so that the count coefficients are those of
    \eqn{\log\mu}{log(mu)} as for the other laws.  Here \eqn{\theta} is the shape
    \eqn{\nu}, estimated on the scale \eqn{\log\nu}{log(nu)}: \eqn{\nu = 1} is the
    Poisson law (inside the range, so that a likelihood-ratio test against
    the Poisson fit has one degree of freedom and no boundary),
    \eqn{\nu < 1} over-dispersion and \eqn{\nu > 1} under-dispersion.
    The variance has no closed form (the engine sums it with the
    constant); it is close to \eqn{\mu/\nu} where the law is away from 0.
    \pkg{glmmTMB}'s \code{sigma()} of \code{compois()} is its dispersion
    \eqn{1/\nu}, and its \code{dispformula} models
    \eqn{\log(1/\nu) = -\log\nu}{log(1/nu) = -log(nu)}, the opposite sign of
    \code{dispersion = } here.  The normalising constant, the solve for
    \eqn{\lambda} and the derivatives are computed in logs to some 14
    digits from \eqn{\nu = 0.05} to 20 and means from \eqn{10^{-3}}{1e-3} to
    \eqn{10^4}{1e4}, at a bounded cost per observation; the law tends to the
    geometric law of mean \eqn{\mu} as \eqn{\nu \to 0}.}
  \item{zero}{the zero part: \code{"none"}, \code{"inflation"} (a point
    mass at zero mixed with the count distribution), \code{"hurdle"} (a
    binary model of zero against positive counts, with the count
    distribution truncated at zero for the positive counts) or
    \code{"truncated"} (the count distribution truncated at zero, for
    counts that cannot be zero).  The default \code{NULL} is
    \code{"inflation"} when the formula has a zero part after \code{|} and
    \code{"none"} otherwise.  \code{"inflation"} and \code{"hurdle"} with a
    one-part formula give the zero part the count part's regressors and
    \code{offset()} terms, as \pkg{pscl} does; \code{"truncated"} and
    \code{"none"} need a one-part formula.}
  \item{link}{the link of the zero part's probability (see Details); a
    link other than \code{"logit"} for a model without a zero part is an
    error.}
  \item{dispersion}{\code{NULL} (one \eqn{\theta}), or a one-sided formula
    \code{~ w1 + w2} for a \eqn{\theta} that depends on the data:
    \eqn{\log\theta_i = w_i'\delta}{log(theta_i) = w_i' delta} plus its
    \code{offset()} terms, for \code{dist = "negbin"} (variance
    \eqn{\mu_i + \mu_i^2/\theta_i}; \pkg{glmmTMB}'s \code{dispformula}
    of \code{nbinom2} has the same sign) and \code{"negbin1"} (variance
    \eqn{\mu_i(1 + 1/\theta_i)}; \pkg{glmmTMB}'s \code{nbinom1} models
    \eqn{\log\phi = -\log\theta}{log(phi) = -log(theta)}, the opposite
    sign), \code{"genpois"} (variance \eqn{\mu_i/\theta_i}; the opposite
    sign of \pkg{glmmTMB}'s \code{dispformula} too) and \code{"compois"}
    (\eqn{\theta_i = \nu_i}, the shape; \pkg{glmmTMB}'s \code{dispformula}
    of \code{compois()} has the opposite sign), with every zero part,
    weights, interval-censored counts and random terms (one random
    intercept per part, fitted by Laplace or adaptive quadrature, and the
    general structures), on a \code{cluster} and on shards.  Its variables come from \code{data} with the same
    \code{subset} and \code{na.action} as the model's; \code{~ 1} is the
    fit of one \eqn{\theta}.  It is an error for a model without an
    estimated \eqn{\theta} (Poisson, geometric, a fixed \code{theta}).  The
    coefficients are \code{coef(fit, model = "dispersion")}, their
    covariance \code{vcov(fit, model = "dispersion")}, their names in
    \code{vcov.full} and \code{confint()} \code{disp_...} (Wald and
    profile intervals); \code{fit$theta} holds each observation's
    \eqn{\theta} (not kept by a fit on shards, whose rows stay on the
    workers).}
  \item{theta}{\code{NULL} (\eqn{\theta} is estimated), or a fixed
    \eqn{\theta > 0} for \code{dist = "negbin"} or \code{"negbin1"}, as
    \code{MASS::negative.binomial(theta)} fixes it (\code{Inf} is the
    Poisson law), or a finite one for \code{"genpois"} or \code{"compois"}
    (1 is the Poisson law).}
  \item{control}{a list of control parameters, made by
    \code{\link{quenfold.control}}; a list made by hand is completed by
    \code{quenfold.control()}, which checks its entries.}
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
    one-process fit to rounding.  Each worker evaluates its block with
    one thread of the engine, or \code{threads} threads when they are
    given (or set by the option \code{quenfold.threads}).  The workers
    keep the last fit's blocks (and this session a reference to that
    fit's model data), so that a later fit of the same numbers (bit for
    bit) on the same
    workers, of any distribution, sends none of its rows.  Every worker
    needs this version of
    \pkg{quenfold} installed (the library paths of this session are tried
    first).  A worker that raises an error stops the fit with an error that
    names it, and the workers keep nothing of the fit afterwards; a worker
    that dies or is killed stops the fit with an error that names it, after
    which the cluster must be stopped (the error says how) and made anew.
    For a formula with random intercepts each worker holds whole groups
    instead (groups in the order of their first rows, about the same
    number of rows per worker), and the master adds the groups' marginal
    likelihoods in that order.}
  \item{\dots}{arguments of \code{\link{quenfold.control}} (\code{method},
    \code{maxit}, \code{threads}, \dots), used when \code{control} is not
    given.  Any
    other argument is an error that names it and the nearest
    argument of \code{quenfold} or \code{quenfold.control}, as R's
    \dQuote{unused argument} error does (\code{weigths = w}: did you mean
    \code{weights}?).}
  \item{nAGQ}{for a formula with random intercepts, the quadrature points
    per dimension of each group's integral: 1 for the Laplace
    approximation, more for adaptive Gauss-Hermite quadrature.  Given for
    a formula without random terms it is an error.}
}
\details{
  \strong{The models.}  The count part has a log link,
  \eqn{\log\mu_i = x_i^\top\beta + o_i}{log mu_i = x_i'beta + o_i}, with
  offset \eqn{o_i}, and a count distribution \eqn{f} (Poisson, negative
  binomial or geometric).  The zero part has a linear predictor
  \eqn{\zeta_i = z_i^\top\gamma}{zeta_i = z_i'gamma} (plus its offset) and
  a link \eqn{g}:
  \itemize{
    \item \code{zero = "inflation"}: an excess zero of probability
      \eqn{\pi_i = g^{-1}(\zeta_i)}{pi_i = ginv(zeta_i)} is mixed with
      \eqn{f}: \eqn{P(Y_i = k) = \pi_i [k = 0] + (1 - \pi_i) f(k)}{P(Y_i = k)
      = pi_i [k = 0] + (1 - pi_i) f(k)}.
    \item \code{zero = "hurdle"}: the zero part models
      \eqn{P(Y_i > 0) = g^{-1}(\zeta_i)}{P(Y_i > 0) = ginv(zeta_i)}, as
      \code{pscl::hurdle} does (so the coefficients are those of a binary
      regression of \code{y > 0}, and equal \code{hurdle}'s), and the
      positive counts follow \eqn{f} truncated at zero:
      \eqn{P(Y_i = k) = g^{-1}(\zeta_i) f(k) / (1 - f(0))}{P(Y_i = k) =
      ginv(zeta_i) f(k) / (1 - f(0))} for \eqn{k \ge 1}{k >= 1}.
    \item \code{zero = "truncated"}: \eqn{P(Y_i = k) = f(k) / (1 - f(0))}
      for \eqn{k \ge 1}{k >= 1}, for counts that cannot be zero.
  }
  Whatever the model, \code{predict(fit, type = "zero")} is the probability
  of a zero count that the zero part gives (\eqn{\pi_i} for inflation,
  \eqn{1 - g^{-1}(\zeta_i)}{1 - ginv(zeta_i)} for a hurdle, 0 otherwise),
  and \code{predict(fit, type = "prob")} the probabilities of counts.  The
  negative binomial dispersion \eqn{\theta} is estimated on the log scale
  unless it is fixed by \code{theta} or \code{dist = "geometric"}.  When the
  likelihood is largest at the Poisson limit (no overdispersion), the fit
  has \code{theta = Inf} and the log-likelihood of the Poisson model.

  \strong{The response.}  A vector of non-negative whole counts gives a
  fit to exact counts.  Interval-censored counts are given as a two-column
  matrix \code{cbind(lower, upper)} or as
  \code{survival::Surv(lower, upper, type = "interval2")}: each
  observation's count is known to lie in \eqn{[lower, upper]} (both ends
  included), and the likelihood of an observation is the probability of its
  interval.  A missing lower end means 0; an exact count is an interval with
  \code{lower == upper}.  A missing or infinite upper end means \dQuote{at
  least \code{lower}} (right-censored, as for top-coded counts), with the
  likelihood \eqn{P(Y_i \ge lower)}{P(Y_i >= lower)}.  Every model takes
  interval data; an interval that holds 0 and positive counts mixes the
  two parts of a hurdle model.

  \strong{Bad input} is refused with an error that names the problem:
  negative or non-whole counts, counts or finite interval ends of
  \eqn{2^{53}} or more, a lower end above its upper end or of
  \eqn{-\infty}{-Inf}, non-finite regressors or offsets, negative or
  mis-sized weights, an unknown \code{dist}, \code{zero} or \code{link}, a
  \code{theta} for a Poisson or geometric model, no observations, a
  zero-inflated or hurdle model fitted to a response without zeros (it
  cannot identify the zero part), a hurdle model without positive counts,
  and zeros in the response of a zero-truncated model.  A fit that stops
  short of the maximum is a warning, and the result has
  \code{converged = FALSE}.

  \strong{Rank-deficient model matrices} are fitted as \code{glm} fits
  them: the columns that a pivoted QR decomposition (R's \code{qr}, with
  tolerance \code{1e-7}) finds to be linear combinations of earlier ones
  are left out of the fit, in either part, and their coefficients are
  \code{NA} in \code{coef}, \code{vcov} and \code{confint}; \code{print}
  and \code{summary} say how many are \dQuote{not defined because of
  singularities}.  Predictions for rows of \code{newdata} outside the span
  of the fitted rows (an empty cell of a factor interaction, say) depend
  on the coefficients that are not defined and are warned of.  Fits with
  random effects refuse such matrices with an error that names the
  aliased columns.

  \strong{Fitting.}  \code{quenfold} builds the model frame and the model
  matrices and hands them to \code{\link{quenfold.fit}}'s numerical fit
  (the two give the same fit to the last bit).  Starting values come from
  plain fits of each part unless \code{control$start} gives them; the
  optimiser is the one named by \code{control$method} (see
  \code{\link{quenfold.control}}), and standard errors come from the exact
  Hessian of the log-likelihood at the estimates.

  \strong{Standard errors of negative binomial fits.}  They are those of
  the observed information, the inverse of the negative Hessian in all the
  parameters, \eqn{\log\theta}{log theta} included, as \pkg{pscl} and
  \pkg{glmmTMB} give theirs.  \code{MASS::glm.nb} reports instead the
  expected information of the coefficients with \eqn{\theta}{theta} held
  at its estimate (the weighted least squares of its last iteration).  The
  two estimate the same asymptotic covariance but differ in finite
  samples, the more where the model fits the data poorly or \eqn{\theta}{theta}
  is small: on the \code{RecreationDemand} data of \pkg{AER} the standard
  error of \code{costC} differs by about 74\%, on the two-way model of
  \code{MASS::quine} with all two-way interactions by up to 24\%.  The estimates, the log-likelihood and
  the deviance agree with \code{glm.nb}'s.  Poisson fits have
  the same standard errors either way (their observed and expected
  information coincide on the log link).
}
\value{
  An object of class \code{"quenfold"}, a list with the components that
  \code{pscl::zeroinfl} and \code{pscl::hurdle} fits have, among them:
  \item{coefficients}{\code{list(count = , zero = )}, the estimates of each
    part (\code{zero} is \code{NULL} without a zero part); of a
    rank-deficient model matrix only the columns that were fitted.}
  \item{aliased}{\code{list(count = , zero = )}, a logical per column of
    each part's model matrix, \code{TRUE} for a column left out of the fit
    (see Details); \code{null_space} holds, for a part with such columns,
    an orthonormal basis of the null space of its model matrix.}
  \item{na.action}{the rows that the \code{na.action} left out, as for
    \code{glm}.}
  \item{theta, SE.logtheta}{the negative binomial dispersion (estimated,
    fixed, or \code{Inf} at the Poisson limit) and the standard error of
    its log (\code{NA} when \eqn{\theta} is fixed or at the limit;
    \code{NULL} for Poisson models).  With a \code{dispersion} formula,
    \code{theta} holds each observation's \eqn{\theta_i},
    \code{coefficients$dispersion} the formula's coefficients,
    \code{dispersion} its model matrix and offset, and \code{SE.logtheta}
    is \code{NULL}.}
  \item{loglik}{the maximised log-likelihood.}
  \item{vcov}{the covariance of the count and zero coefficients (those that
    were fitted), with names
    \code{count_...} and \code{zero_...}; \code{vcov.full} includes
    \code{log(theta)} as its last row and column when \eqn{\theta} is
    estimated, and \code{hessian} is the Hessian of the negative
    log-likelihood in the same order.}
  \item{converged, message, iterations, counts, optim}{whether the fit
    reached the maximum, the optimiser's message, iterations and counts of
    evaluations; \code{optim} holds them too, with the time spent in each
    phase of the fit (\code{optim$time}).}
  \item{method, control, start}{the optimiser's name, the control list and
    the starting values given.}
  \item{n, nobs, df.null, df.residual}{the number of observations of
    positive weight, and the residual degrees of freedom (\code{n} minus
    the number of estimated parameters, \eqn{\theta} included).}
  \item{fitted.values, residuals}{\eqn{E[Y_i]} of each observation and the
    response residuals (for interval data the observation's mean count given
    its interval, minus \eqn{E[Y_i]}).}
  \item{weights, offset}{the case weights and \code{list(count = ,
    zero = )} of the offsets (\code{NULL} where there is none).}
  \item{call, formula, terms, levels, contrasts, model, y, x}{as in
    \code{\link{glm}}; \code{terms} is \code{list(count = , zero = ,
    full = )}, and \code{y} is a matrix with columns \code{lower} and
    \code{upper} for interval data.}
  \item{dist, zero, zero.inflated, interval, family}{the count distribution
    as given (\code{"poisson"}, \code{"negbin"}, \code{"geometric"},
    \code{"negbin1"}, \code{"genpois"} or \code{"compois"}), the
    zero part, whether it is zero inflation, whether the response is
    interval-censored, and the family: the model as data (its count law,
    zero part, link and theta); the probabilities, means and variances
    that the methods use come from the fitting engine's own law code.}
  \item{link, linkinv}{the zero part's link and its inverse, for models
    with a zero part; \code{linkinv} keeps its relative accuracy in both
    tails (it is not clamped at \code{.Machine$double.eps}).}
}
\seealso{
  \code{\link{quenfold.fit}}, \code{\link{quenfold.control}},
  \code{\link{summary.quenfold}}, \code{\link{predict.quenfold}},
  \code{\link{plot.quenfold}}, \link{quenfold-methods},
  \link{estfun.quenfold}.
}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")

  ## Zero-inflated negative binomial: mentor's articles in the zero part
  fit <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment,
                  data = bioChemists, dist = "negbin")
  summary(fit)

  ## Plain Poisson and negative binomial models, and a negative binomial
  ## hurdle model with probit zero hurdle, compared by AIC
  fit_pois <- quenfold(art ~ fem + mar + kid5 + phd + ment, data = bioChemists)
  fit_nb <- update(fit_pois, dist = "negbin")
  fit_hnb <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment,
                      data = bioChemists, dist = "negbin", zero = "hurdle",
                      link = "probit")
  AIC(fit_pois, fit_nb, fit, fit_hnb)

  ## The hurdle against the zero-inflated model
  pscl::vuong(fit_hnb, fit)

  ## Interval-censored counts: the articles recorded only in bins
  bins <- cut(bioChemists$art, c(-1, 0, 2, 5, 10, 20))
  bioChemists$lower <- c(0, 1, 3, 6, 11)[bins]
  bioChemists$upper <- c(0, 2, 5, 10, 20)[bins]
  binned <- quenfold(cbind(lower, upper) ~ fem + mar + kid5 + phd + ment | ment,
                     data = bioChemists, dist = "negbin")
  cbind(exact = coef(fit), binned = coef(binned))

  ## Authors with at least one article: a zero-truncated model
  quenfold(art ~ fem + mar + kid5 + phd + ment, data = bioChemists,
           subset = art > 0, dist = "negbin", zero = "truncated")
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
