\name{ranef.quenfold_mixed}
\alias{ranef.quenfold_mixed}
\alias{ranef}
\alias{fixef}
\alias{VarCorr}
\alias{fixef.quenfold_mixed}
\alias{VarCorr.quenfold_mixed}
\alias{predict.quenfold_mixed}
\alias{simulate.quenfold_mixed}
\alias{anova.quenfold_mixed}
\alias{logLik.quenfold_mixed}
\title{Random Intercepts in Count Models}
\description{
  A random intercept per group in the count part, the zero part or both:
  \code{quenfold(y ~ x + (1 | g) | z + (1 | g), data)}.  Each group's
  intercepts are normal with mean 0, one SD per part, independent of each
  other; the marginal likelihood integrates them out by the Laplace
  approximation (\code{nAGQ = 1}) or adaptive Gauss-Hermite quadrature with
  \code{nAGQ} points per dimension (a product rule when both parts have
  one).  Exact, interval-censored and right-censored counts, weights and
  offsets are supported for every model.
}
\usage{
\method{ranef}{quenfold_mixed}(object, \dots)
\method{fixef}{quenfold_mixed}(object, \dots)
\method{VarCorr}{quenfold_mixed}(x, sigma = 1, \dots)
\method{predict}{quenfold_mixed}(object, newdata,
  type = c("response", "count", "zero", "prob", "interval", "link", "zero.link"),
  re.form = NULL, at = NULL, se.fit = FALSE, interval = c("none", "confidence"),
  level = 0.95, na.action = na.pass, \dots)
\method{simulate}{quenfold_mixed}(object, nsim = 1, seed = NULL, re.form = NA, \dots)
\method{anova}{quenfold_mixed}(object, \dots)
\method{logLik}{quenfold_mixed}(object, \dots)
}
\arguments{
  \item{object, x}{a fit of \code{\link{quenfold}} with random terms.}
  \item{sigma}{not used: count models have no residual scale (must stay 1).}
  \item{newdata, type, at, na.action}{as for \code{\link{predict.quenfold}}.}
  \item{re.form}{\code{NULL}: given the groups' conditional modes;
    \code{NA} or \code{~ 0}: the population level (every intercept 0).
    Groups of \code{newdata} that the fit did not see get the population
    level, with a message.}
  \item{se.fit, interval, level}{standard errors of predictions are not
    available for these fits (an error).}
  \item{nsim, seed}{number of simulated responses and the seed.}
  \item{\dots}{for \code{anova}, further nested fits; otherwise unused.}
}
\details{
  The formula takes one random intercept \code{(1 | g)} per part, added to
  the other terms; both parts must share the grouping factor (an
  interaction \code{a:b} is one factor).  Refused, with an error that says
  so: random slopes (\code{(x | g)}), crossed or nested factors
  (\code{(1 | a) + (1 | b)}, \code{(1 | a/b)}), different factors in the two
  parts, and correlated intercepts between the parts.  \code{nAGQ} is an
  argument of \code{quenfold()}.

  With \code{nAGQ > 1} the fit starts from the maximum of the Laplace
  approximation and climbs the quadrature's sum with its exact gradient
  (the nodes move with each group's mode and curvature).  A fit is reported
  as converged only where the gradient vanishes and the Hessian is negative
  definite; non-finite estimates and a Hessian that is not positive definite
  give warnings.  The log-likelihood includes every constant of the
  densities.  \code{lme4::glmer}'s does at \code{nAGQ = 1}; for
  \code{nAGQ > 1} it is formed from deviance residuals, and for a Poisson
  model it is this log-likelihood less
  \code{sum(y * log(y) - y - lgamma(y + 1))} (with \code{0 * log(0) = 0}).

  Variances are estimated on the log-SD scale.  An SD whose estimate is
  zero is reported as 0 (with no standard error): the fit then is that of
  the model without that random intercept.

  \code{logLik} counts each SD as a parameter, so \code{AIC},
  \code{anova} and \code{lmtest::lrtest} compare fits with and without a
  random intercept.  Such a test of a variance against zero is on the
  boundary of the parameter space: the likelihood-ratio statistic is then
  not chi-squared with one degree of freedom but an equal mixture of a
  point mass at 0 and that law, so the p-value that \code{anova} reports is
  conservative (halving it gives the boundary test's).

  \code{simulate} draws new intercepts for every group in each simulation
  (\code{re.form = NA}) or uses the modes (\code{re.form = NULL}); fits to
  interval data simulate counts.
}
\value{
  \code{ranef}: a list with a data frame per part with a random intercept
  (rows the groups; columns \code{"(Intercept)"}, the conditional mode, and
  \code{condsd}, its conditional SD).  \code{VarCorr}: a data frame of the
  parts' variances and SDs.  \code{fixef}: the fixed effects per part.
}
\examples{
set.seed(1)
d <- data.frame(g = factor(rep(1:12, each = 15)), x = rnorm(180))
d$y <- rnbinom(180, size = 2, mu = exp(0.5 + 0.4 * d$x + rnorm(12, sd = 0.5)[d$g]))
fit <- quenfold(y ~ x + (1 | g), d, dist = "negbin", threads = 1)
VarCorr(fit)
head(ranef(fit)$count)
predict(fit, data.frame(x = 0, g = c("1", "99")), re.form = NULL)
anova(fit, quenfold(y ~ x, d, dist = "negbin", threads = 1))
}
