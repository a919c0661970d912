\name{predict.quenfold}
\alias{predict.quenfold}
\title{Predictions from quenfold Fits}
\description{
  Means, count means, zero-inflation probabilities, probabilities of
  counts, and means within intervals, for the observations of a fit or for
  new data.
}
\usage{
\method{predict}{quenfold}(object, newdata,
        type = c("response", "count", "zero", "prob", "interval"),
        at = NULL, na.action = na.pass, \dots)
}
\arguments{
  \item{object}{a fit of \code{\link{quenfold}}.}
  \item{newdata}{a data frame of the regressors (and offsets) of the
    observations to predict; the observations of the fit when missing.
    Factors take the levels and contrasts of the fit.  For
    \code{type = "interval"} it holds the response as well.}
  \item{type}{what to predict, for each observation \eqn{i}:
    \describe{
      \item{\code{"response"}}{the mean \eqn{E[Y_i] = (1 - \pi_i)\mu_i}{E[Y_i] = (1 - pi_i) mu_i};}
      \item{\code{"count"}}{the mean \eqn{\mu_i}{mu_i} of the count
        distribution (offset included);}
      \item{\code{"zero"}}{the zero-inflation probability
        \eqn{\pi_i}{pi_i} (0 without zero inflation);}
      \item{\code{"prob"}}{the probabilities \eqn{P(Y_i = k)} for the
        counts \eqn{k} in \code{at}, as a matrix with one row per observation
        and one column per count;}
      \item{\code{"interval"}}{the mean count given the observation's
        interval, \eqn{\sum_k k P(Y_i = k) / \sum_k P(Y_i = k)}{sum k P(Y_i = k) / sum P(Y_i = k)}
        over the counts \eqn{lower \le k \le upper}{lower <= k <= upper} of
        its response (for an exact count, the count itself).}
    }}
  \item{at}{the counts of \code{type = "prob"}; by default from 0 to the
    largest count of the fit's response (the largest finite interval end
    for interval data).}
  \item{na.action}{what to do with missing values in \code{newdata}.}
  \item{\dots}{ignored.}
}
\details{
  Offsets of \code{newdata} are taken as in \code{pscl::zeroinfl}: the
  \code{offset()} terms of each part of the formula and the \code{offset}
  argument of the call, evaluated in \code{newdata}.

  For zero-inflated negative binomial fits the interval means come from the
  package's compiled routine \code{EZinb}; for the other models they are
  formed in R by the same definition, count by count for intervals up to
  \eqn{10^4} counts wide and from the distribution functions for wider and
  unbounded ones.
}
\value{
  A vector with one value per observation, or for \code{type = "prob"} a
  matrix.
}
\seealso{\code{\link{quenfold}}, \code{\link{plot.quenfold}}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  fit <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment,
                  data = bioChemists, dist = "negbin")
  new <- data.frame(fem = "Women", mar = "Married", kid5 = 0:2, phd = 3,
                    ment = 10)
  predict(fit, new)
  predict(fit, new, type = "zero")
  round(predict(fit, new, type = "prob", at = 0:5), 3)

  ## Articles expected within each student's survey bin
  bins <- cut(bioChemists$art, c(-1, 0, 2, 5, 10, 20))
  bioChemists$lower <- c(0, 1, 3, 6, 11)[bins]
  bioChemists$upper <- c(0, 2, 5, 10, 20)[bins]
  binned <- quenfold(cbind(lower, upper) ~ fem + mar + kid5 + phd + ment | ment,
                     data = bioChemists, dist = "negbin")
  tapply(predict(binned, type = "interval"), bins, mean)
}
}
\keyword{regression}
