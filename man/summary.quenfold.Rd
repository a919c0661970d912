\name{summary.quenfold}
\alias{summary.quenfold}
\alias{print.summary.quenfold}
\alias{print.quenfold}
\title{Printing and Summarising quenfold Fits}
\description{
  \code{print} shows the estimates of each part of a fit; \code{summary}
  adds their standard errors, z statistics and p values, the dispersion
  \eqn{\theta} with the standard error of \eqn{\log\theta}{log theta}, the
  log-likelihood, AIC and the number of iterations.
}
\usage{
\method{print}{quenfold}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{quenfold}(object, \dots)
\method{print}{summary.quenfold}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), \dots)
}
\arguments{
  \item{x}{a fit of \code{\link{quenfold}}, or its summary.}
  \item{object}{a fit of \code{\link{quenfold}}.}
  \item{digits}{the number of significant digits to print.}
  \item{signif.stars}{whether to mark small p values with stars.}
  \item{\dots}{passed on to the printing of the residuals' quantiles.}
}
\details{
  The tests are Wald tests of each coefficient against 0, from the
  covariance \code{vcov(object)}.  For negative binomial models with an
  estimated \eqn{\theta} the count table ends with \code{Log(theta)}, as
  in \code{pscl::zeroinfl}'s summary; a fixed \eqn{\theta} (and the
  geometric's 1) is shown as such, and so is \eqn{\theta = \infty}{theta = Inf}
  at the Poisson limit.  The tables are headed as \pkg{pscl} heads them:
  a truncated count model for hurdle and truncated models, a zero hurdle
  or zero-inflation model for the zero part.  Coefficients of aliased
  columns of a rank-deficient model matrix are shown as rows of \code{NA}
  under a heading that counts them (\dQuote{not defined because of
  singularities}), as \code{glm}'s summary shows them; the
  \code{coefficients} of the summary leave them out and \code{aliased}
  names them.  Estimates that are not finite are warned of.
}
\value{
  \code{summary} gives an object of class \code{"summary.quenfold"} with
  \code{coefficients} (\code{list(count = , zero = )}, each a matrix with
  columns \code{Estimate}, \code{Std. Error}, \code{z value} and
  \code{Pr(>|z|)}), \code{residuals} (Pearson), \code{theta},
  \code{SE.logtheta}, \code{loglik}, \code{df}, \code{aic}, \code{n},
  \code{converged}, \code{method}, \code{optim} and \code{call}.  The print
  methods return their argument invisibly.
}
\seealso{\code{\link{quenfold}}, \link{quenfold-methods}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  fit <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment,
                  data = bioChemists, dist = "negbin")
  fit
  s <- summary(fit)
  s
  s$coefficients$zero
}
}
\keyword{regression}
