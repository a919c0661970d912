\name{predict.quenfold}
\alias{predict.quenfold}
\title{Predictions from quenfold Fits, with Standard Errors and Confidence Intervals}
\description{
  Linear predictors, means, count means, zero probabilities, probabilities
  of counts, and means within intervals, for the observations of a fit or
  for new data, with delta-method standard errors and confidence intervals
  that stay within the range of each quantity.
}
\usage{
\method{predict}{quenfold}(object, newdata,
        type = c("response", "count", "zero", "prob", "interval",
                 "link", "zero.link", "terms"),
        at = NULL, se.fit = FALSE, interval = c("none", "confidence"),
        level = 0.95, na.action = na.pass, terms = NULL, \dots)
}
\arguments{
  \item{object}{a fit of \code{\link{quenfold}}.}
  \item{newdata}{a data frame of the regressors (and offsets) of the
    observations to predict; the observations of the fit when missing.
    Factors take the levels and contrasts of the fit.  For
    \code{type = "interval"} it holds the response as well.}
  \item{type}{what to predict, for each observation \eqn{i} with count
    mean \eqn{\mu_i}{mu_i} and zero probability \eqn{p_{0i}}{p0_i}:
    \describe{
      \item{\code{"response"}}{the mean \eqn{E[Y_i]}: \eqn{(1 -
        p_{0i})\mu_i}{(1 - p0_i) mu_i} with zero inflation, \eqn{(1 -
        p_{0i})\mu_i / (1 - f_i(0))}{(1 - p0_i) mu_i / (1 - f_i(0))} for
        hurdle and truncated models;}
      \item{\code{"count"}}{the mean \eqn{\mu_i}{mu_i} of the count
        distribution \eqn{f_i} (offset included);}
      \item{\code{"zero"}}{the probability of a zero that the zero part
        gives, \eqn{p_{0i}}{p0_i}: the probability of a structural zero with
        zero inflation, \eqn{P(Y_i = 0)} for a hurdle model (whose zero part
        models \eqn{P(Y_i > 0) = 1 - p_{0i}}{P(Y_i > 0) = 1 - p0_i}), and 0
        without a zero part and for truncated models;}
      \item{\code{"prob"}}{the probabilities \eqn{P(Y_i = k)} for the
        counts \eqn{k} in \code{at}, as a matrix with one row per observation
        and one column per count;}
      \item{\code{"interval"}}{the mean count given the observation's
        interval, \eqn{\sum_k k P(Y_i = k) / \sum_k P(Y_i = k)}{sum k P(Y_i = k) / sum P(Y_i = k)}
        over the counts \eqn{lower \le k \le upper}{lower <= k <= upper} of
        its response (for an exact count, the count itself);}
      \item{\code{"link"}}{the count part's linear predictor
        \eqn{\eta_i = \log\mu_i}{eta_i = log mu_i};}
      \item{\code{"zero.link"}}{the zero part's linear predictor
        \eqn{\zeta_i}{zeta_i} (models with a zero part only);}
      \item{\code{"terms"}}{the contribution of each term of the count
        part to \eqn{\eta_i}{eta_i}, centred as \code{predict.lm} centres
        them (a matrix with one column per term and the rest of the linear
        predictor, offsets aside, as attribute \code{"constant"}), so that
        \code{\link{termplot}} works.}
    }}
  \item{at}{the counts of \code{type = "prob"}.  By default every count
    from 0 to the largest count of the fit's response (the largest finite
    interval end for interval data), but at most to 1000, so that counts in
    the millions do not ask for millions of columns; give \code{at} for
    other counts.}
  \item{se.fit}{whether to return standard errors.}
  \item{interval}{\code{"confidence"} for confidence intervals of the
    predictions.}
  \item{level}{the confidence level.}
  \item{terms}{for \code{type = "terms"}, the terms to give (all by
    default).}
  \item{na.action}{what to do with missing values in \code{newdata}.}
  \item{\dots}{not used: an argument that \code{predict} does not take is
    an error.}
}
\details{
  Offsets of \code{newdata} are taken as in \code{pscl::zeroinfl}: the
  \code{offset()} terms of each part of the formula and the \code{offset}
  argument of the call, evaluated in \code{newdata}.

  Without \code{newdata} the predictions are those of the fit's own rows,
  with \code{NA} in the rows that \code{na.action = na.exclude} left out
  of the fit, as for \code{glm}.  A \code{newdata} without rows gives a
  result without rows, of the shape that rows would give.  For a fit whose
  model matrix is rank-deficient (see \code{\link{quenfold}}) rows of
  \code{newdata} outside the span of the fitted rows are warned of: their
  predictions depend on coefficients the data do not define.

  \strong{Standard errors} come from the delta method through the
  covariance \code{vcov.full} of all the parameters: the count and zero
  coefficients and, for negative binomial models with an estimated
  \eqn{\theta}, \eqn{\log\theta}{log theta}.  Each prediction is a
  function of the observation's two linear predictors and
  \eqn{\log\theta}{log theta}; its derivatives in these are central
  differences (relative error about \eqn{10^{-10}}{1e-10}), and the chain
  rule through the model matrices is exact.  When \eqn{\theta} is at its
  Poisson limit (\eqn{\theta = \infty}{theta = Inf}), it is held there.

  \strong{Confidence intervals} are formed on a scale on which the
  quantity is unbounded and transformed back, so that they never leave its
  range: the linear predictors as they are; means and count means on the
  log scale; zero probabilities from the interval of the zero part's
  linear predictor, through its link; probabilities of counts on the logit
  scale; an interval mean \eqn{m} in \eqn{[a, b]} on the scale
  \eqn{\mathrm{logit}((m - a) / (b - a))}{logit((m - a) / (b - a))}
  (\eqn{\log(m - a)}{log(m - a)} for \eqn{b = \infty}{b = Inf}).  Where a
  prediction is at the edge of its range (a probability that underflows
  to 0, an exact count), its interval is the prediction itself.

  \strong{Accuracy.}  Every probability, mean, variance and interval mean
  comes from the fitting engine's own law code, the one that evaluates
  the likelihood: the zero part's probabilities keep their relative
  accuracy far into both tails of the link (a probit zero part at
  \eqn{\zeta = -30}{zeta = -30} gives \code{pnorm(-30)}, not a value
  clamped at \code{.Machine$double.eps}), and so do their confidence
  intervals; the mean \eqn{(1 - p_{0i})\mu_i}{(1 - p0_i) mu_i} is formed
  from \eqn{\log(1 - p_{0i})}{log(1 - p0_i)} and holds where
  \eqn{p_{0i}}{p0_i} is within rounding of 1.  \strong{Interval means}
  are computed from the logarithms of the two sums \eqn{\sum k P(k)} and
  \eqn{\sum P(k)}{sum P(k)} (the count law's mean over the interval from
  the derivative of the log of its probability in the linear predictor,
  formed with the same weights), so that they stay defined and accurate
  where every probability of the interval underflows.
}
\value{
  Without \code{se.fit} and \code{interval}: a vector with one value per
  observation (for \code{type = "prob"}, a matrix).  With
  \code{interval = "confidence"}: a matrix with columns \code{fit},
  \code{lwr} and \code{upr} (for \code{type = "prob"}, a list of three
  matrices).  With \code{se.fit = TRUE}: a list with components \code{fit}
  (either of the above) and \code{se.fit}.
}
\seealso{\code{\link{quenfold}}, \code{\link{plot.quenfold}},
  \code{\link{simulate.quenfold}}, \link{quenfold-emmeans}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  fit <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment,
                  data = bioChemists, dist = "negbin")
  new <- data.frame(fem = "Women", mar = "Married", kid5 = 0:2, phd = 3,
                    ment = 10)
  predict(fit, new)
  predict(fit, new, interval = "confidence")
  predict(fit, new, type = "zero", se.fit = TRUE)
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
