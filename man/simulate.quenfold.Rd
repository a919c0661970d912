\name{simulate.quenfold}
\alias{simulate.quenfold}
\title{Simulating Responses from quenfold Fits}
\description{
  Draws counts from the fitted law of each observation, in the form of
  \code{simulate.lm} (see \code{\link[stats]{simulate}}): one column per simulation.
}
\usage{
\method{simulate}{quenfold}(object, nsim = 1, seed = NULL, newdata,
         intervals = FALSE, \dots)
}
\arguments{
  \item{object}{a fit of \code{\link{quenfold}}.}
  \item{nsim}{the number of simulations.}
  \item{seed}{\code{NULL} to draw from the session's random number stream,
    or a number: the draws then come from a stream seeded with it, and the
    session's stream is left as it was (as \code{simulate.lm} does).}
  \item{newdata}{a data frame of regressors (and offsets) to simulate at;
    the observations of the fit when missing.}
  \item{intervals}{\code{FALSE}: the counts themselves.  \code{TRUE}: each
    count replaced by the interval of the fit's response it falls in (the
    distinct intervals of a fit to interval data, which must not overlap);
    a count outside all of them is the interval \eqn{[y, y]}.  A two-column
    matrix of disjoint intervals (lower, upper; \code{Inf} allowed) bins
    the counts into these.}
  \item{\dots}{not used: an argument that \code{simulate} does not take is
    an error.}
}
\details{
  Each draw comes from the fitted law of its observation: the count
  distribution (Poisson, negative binomial with the fitted or fixed
  \eqn{\theta}, geometric); with zero inflation a structural zero with
  probability \eqn{\pi_i}{pi_i} and a draw of the count distribution
  otherwise; for a hurdle a zero with probability \eqn{P(Y_i = 0)} and
  otherwise a draw of the count distribution truncated at zero; for a
  truncated model the truncated draw alone.  Truncated draws invert the
  upper tail of the distribution, so that no draw is lost or biased for
  small means.  Case weights are not used: one count is drawn per
  observation (with a warning when the fit has weights other than 1).

  For a fit to interval-censored counts, what is simulated is the latent
  count of each observation, drawn from the fitted law of the count (not
  of its interval).  With \code{intervals = TRUE} it is binned as the
  data were, into the intervals of the fit's response: a simulated data
  set as a survey would record it, to which the model can be refitted.

  \strong{Simulation-based residuals with DHARMa.}  The simulations are
  what \code{DHARMa::createDHARMa()} needs; for a fit to exact counts:
  \preformatted{
    sims <- simulate(fit, nsim = 250, seed = 1)
    res <- DHARMa::createDHARMa(simulatedResponse = as.matrix(sims),
                                observedResponse = fit$y,
                                fittedPredictedResponse = fitted(fit),
                                integerResponse = TRUE)
    plot(res)
  }
  For interval-censored counts there is no observed count to rank among
  the simulations; use \code{residuals(fit, type = "quantile")}, whose
  uniform draw within each interval's probabilities plays that part.
}
\value{
  A data frame with columns \code{sim_1}, \dots, \code{sim_<nsim>}, one
  row per observation, and attribute \code{"seed"}: the seed (with the
  generator's kinds) or, for \code{seed = NULL}, the state of the stream
  before the draws.  With \code{intervals}, each column is a two-column
  matrix of interval ends (\code{lower}, \code{upper}), as the response of
  \code{\link{quenfold}} takes them.
}
\seealso{\code{\link{quenfold}}, \link{quenfold-methods} for
  \code{residuals(type = "quantile")}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  fit <- quenfold(art ~ fem + kid5 + ment | ment, data = bioChemists,
                  dist = "negbin")
  sims <- simulate(fit, nsim = 100, seed = 1)
  ## Zeros of the data against the zeros of the simulations
  c(observed = sum(bioChemists$art == 0),
    simulated = mean(colSums(sims == 0)))

  ## Binned counts: simulated surveys, refitted
  bins <- cut(bioChemists$art, c(-1, 0, 2, 5, Inf))
  bioChemists$lower <- c(0, 1, 3, 6)[bins]
  bioChemists$upper <- c(0, 2, 5, Inf)[bins]
  binned <- quenfold(cbind(lower, upper) ~ fem + kid5 + ment, data = bioChemists)
  s <- simulate(binned, nsim = 2, seed = 2, intervals = TRUE)
  head(s$sim_1)
  bioChemists$sim <- s$sim_1
  coef(update(binned, sim ~ .))
}
}
\keyword{regression}
