\name{quenfold.fit}
\alias{quenfold.fit}
\title{Fitting quenfold Models on Model Matrices}
\description{
  The numerical fit of \code{\link{quenfold}} on a count model matrix, a
  zero model matrix and the response, without a formula or a model frame,
  in the manner of \code{\link{glm.fit}}: for simulation studies,
  bootstraps and other code that refits a model many times.
}
\usage{
quenfold.fit(x, y, z = NULL, weights = NULL, offset = NULL, offset.zero = NULL,
             dist = "poisson", zero = "none", link = "logit", theta = NULL,
             control = quenfold.control(), cluster = NULL, dispersion = NULL,
             offset.dispersion = NULL)
}
\arguments{
  \item{x}{the count part's model matrix, as \code{\link{model.matrix}}
    makes it (columns without names are named \code{x1}, \code{x2},
    \dots).}
  \item{y}{the response: a vector of counts, or a two-column matrix of
    interval ends (lower, upper; the upper end may be \code{Inf} for
    \dQuote{at least lower}).}
  \item{z}{the zero part's model matrix for \code{zero = "inflation"} or
    \code{"hurdle"}; \code{NULL} gives the zero part the count part's
    regressors, as \pkg{pscl} does.  An error for models without a zero
    part.}
  \item{weights}{\code{NULL} or non-negative case weights.}
  \item{offset, offset.zero}{\code{NULL} or the offsets of the count and
    the zero part, one number per observation.}
  \item{dist, zero, link, theta}{the model, as in \code{\link{quenfold}};
    here \code{zero} defaults to \code{"none"}.}
  \item{control}{a list made by \code{\link{quenfold.control}} (a list
    made by hand is completed by it).}
  \item{cluster}{\code{NULL} or a cluster of the \pkg{parallel} package,
    as in \code{\link{quenfold}}.}
  \item{dispersion, offset.dispersion}{\code{NULL} (one \eqn{\theta}), or
    the model matrix of \eqn{\log\theta_i}{log(theta_i)} and \code{NULL}
    or its offset: the \code{dispersion} formula of \code{\link{quenfold}}
    as matrices (on a \code{cluster} the design travels with the other
    blocks of rows).}
}
\details{
  The arguments are checked as \code{\link{quenfold}} checks its data
  (counts, interval ends, finite regressors and offsets, zeros for a zero
  part, \dots), with the same errors; the aliased columns of a
  rank-deficient model matrix are left out of the fit as there, their
  coefficients \code{NA} (\code{control$start} may give values for every
  column or for those that are fitted).
  \code{quenfold} builds its model frame, makes these checks once, and
  then fits by the same code, so that
  \code{quenfold.fit(model.matrix(fit), ...)} gives the estimates,
  covariance and log-likelihood of \code{quenfold()} to the last bit.

  The time of a refit is that of the checks (a few passes over the data)
  and of the fit itself; a formula's model frame, model matrices and the
  fitted object's terms are not made.
}
\value{
  An object of class \code{"quenfold"} with the numerical components of a
  \code{\link{quenfold}} fit (\code{coefficients}, \code{theta},
  \code{SE.logtheta}, \code{loglik}, \code{vcov}, \code{vcov.full},
  \code{hessian}, \code{converged}, \code{message}, \code{iterations},
  \code{counts}, \code{n}, \code{df.residual}, \code{fitted.values},
  \code{residuals}, \code{weights}, \code{offset}, \code{family}, \dots)
  and without \code{call}, \code{terms}, \code{model} and \code{y}.
  \code{coef}, \code{vcov} and \code{logLik} work on it; methods that need
  the model frame (\code{predict}, \code{plot}, \code{update}) need a fit
  of \code{quenfold}.
}
\seealso{\code{\link{quenfold}}, \code{\link{quenfold.control}}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  X <- model.matrix(~ fem + mar + kid5 + phd + ment, bioChemists)
  Z <- model.matrix(~ ment, bioChemists)
  y <- bioChemists$art
  fit <- quenfold.fit(X, y, Z, dist = "negbin", zero = "inflation")
  coef(fit)

  ## A parametric bootstrap of the ZINB fit's mentor coefficient
  set.seed(1)
  mu <- exp(drop(X \%*\% fit$coefficients$count))
  pi0 <- plogis(drop(Z \%*\% fit$coefficients$zero))
  boot <- replicate(20, {
    ystar <- ifelse(runif(length(y)) < pi0, 0,
                    rnbinom(length(y), size = fit$theta, mu = mu))
    coef(quenfold.fit(X, ystar, Z, dist = "negbin", zero = "inflation"))[["count_ment"]]
  })
  c(estimate = coef(fit)[["count_ment"]], bootstrap.se = sd(boot),
    model.se = sqrt(vcov(fit)["count_ment", "count_ment"]))
}
}
\keyword{regression}
\keyword{models}
