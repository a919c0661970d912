\name{estfun.quenfold}
\alias{estfun.quenfold}
\alias{bread.quenfold}
\title{Robust Covariances of quenfold Fits with the sandwich Package}
\description{
  Methods for the generics \code{estfun} and \code{bread} of the
  \pkg{sandwich} package, so that \code{sandwich::sandwich(fit)} and the
  estimators built on it give robust (Huber--White) covariances of the
  coefficients of a \code{\link{quenfold}} fit.
}
\usage{
\method{estfun}{quenfold}(x, \dots)
\method{bread}{quenfold}(x, \dots)
}
\arguments{
  \item{x}{a fit of \code{\link{quenfold}}.}
  \item{\dots}{ignored.}
}
\details{
  \code{estfun} gives a matrix with one row per observation and one column
  per coefficient of \code{coef(x)}: the gradient of the observation's
  log-likelihood with respect to the count and zero coefficients, times its
  weight, evaluated at the estimates by the same compiled code that
  evaluates the likelihood (its derivatives in the two linear predictors,
  times the rows of the model matrices), for every model, exact and
  interval-censored counts alike; observations of weight 0 have rows of 0.  \code{bread} is \code{vcov(x)} times the number
  of observations.  As in \code{pscl}'s methods for \code{zeroinfl} fits,
  \eqn{\log\theta}{log theta} is held at its estimate, so that
  \code{sandwich(fit)} agrees with \code{sandwich} of the same
  \code{zeroinfl} fit.
}
\value{A matrix: \code{estfun} of size n by the number of coefficients,
  \code{bread} square.}
\seealso{\code{\link{quenfold}}, \code{\link{vcov.quenfold}}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE) &&
    requireNamespace("sandwich", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  fit <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment,
                  data = bioChemists, dist = "negbin")
  cbind(model = sqrt(diag(vcov(fit))),
        robust = sqrt(diag(sandwich::sandwich(fit))))
}
}
\keyword{regression}
