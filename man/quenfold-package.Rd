\name{quenfold-package}
\alias{quenfold-package}
\docType{package}
\title{Count Regression for Exact and Interval-Censored Counts}
\description{
  \pkg{quenfold} fits Poisson, negative binomial and geometric regression
  models, their zero-inflated and hurdle forms with logit, probit,
  cloglog, cauchit or log links for the zero part, and zero-truncated
  models, by maximum likelihood, from a formula, in the manner of
  \code{\link{glm}}, \code{MASS::glm.nb}, \code{pscl::zeroinfl} and
  \code{pscl::hurdle}.  Beside exactly observed counts (with exposures or
  offsets), every model can be fitted to interval-censored counts: counts
  known only to lie between a lower and an upper end, as surveys record
  them in bins (0, 1--2, 3--5, \dots), or only to be at least some number.

  The likelihoods, their gradients and Hessians are computed by a compiled
  engine that R calls without copying the data, on several threads.
}
\details{
  The main function is \code{\link{quenfold}}:
  \preformatted{
fit <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment,
                data = pscl::bioChemists, dist = "negbin")
summary(fit)
  }
  \itemize{
    \item \code{y ~ x1 + x2} is a count model; \code{y ~ x1 + x2 | z1 + z2}
      adds a zero part on \code{z1, z2}: zero inflation by default,
      \code{zero = "hurdle"} for a hurdle model; \code{zero = "truncated"}
      fits counts that cannot be zero.
    \item \code{dist = "poisson"}, \code{"negbin"} or \code{"geometric"}
      chooses the count distribution, \code{theta =} fixes the negative
      binomial's dispersion, \code{link =} the zero part's link.
    \item A response \code{cbind(lower, upper)} or
      \code{survival::Surv(lower, upper, type = "interval2")} makes the fit
      an interval-censored one.
    \item \code{\link{quenfold.fit}} fits the same models on model
      matrices, for code that refits many times.
  }
  Fitted models have the methods of \link[=quenfold-methods]{extractors}
  (\code{coef}, \code{vcov}, \code{confint}, \code{logLik}, \code{AIC},
  \code{update}, \dots), \code{\link[=summary.quenfold]{summary}},
  \code{\link[=predict.quenfold]{predict}} (means, probabilities of counts,
  means within intervals), a hanging rootogram
  (\code{\link[=plot.quenfold]{plot}}), \code{estfun} and \code{bread}
  for robust covariances with the \pkg{sandwich} package
  (\link{estfun.quenfold}), and \code{predprob} for \pkg{pscl}, so that
  \code{pscl::vuong()} compares quenfold fits with each other and with
  \code{glm}, \code{zeroinfl} and \code{hurdle} fits;
  \code{lmtest::lrtest} compares nested fits.

  The compiled routines of the likelihoods are also available one by one
  through \code{.C} for users who write their own likelihood code: the
  document \file{docs/routines.md} of the package's source repository lists
  them.
}
\seealso{
  \code{\link{quenfold}}, \code{\link{quenfold.fit}},
  \code{\link{quenfold.control}}, \code{\link{predict.quenfold}},
  \code{\link{plot.quenfold}}.
}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  fit <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment,
                  data = bioChemists, dist = "negbin")
  summary(fit)

  # The same model when only the survey's bins are known.
  bins <- cut(bioChemists$art, c(-1, 0, 2, 5, 10, 20))
  bioChemists$lower <- c(0, 1, 3, 6, 11)[bins]
  bioChemists$upper <- c(0, 2, 5, 10, 20)[bins]
  binned <- quenfold(cbind(lower, upper) ~ fem + mar + kid5 + phd + ment | ment,
                     data = bioChemists, dist = "negbin")
  cbind(exact = coef(fit), binned = coef(binned))
}
}
\keyword{package}
\keyword{regression}
