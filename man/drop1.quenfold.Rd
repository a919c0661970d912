\name{drop1.quenfold}
\alias{drop1.quenfold}
\alias{add1.quenfold}
\alias{extractAIC.quenfold}
\alias{anova.quenfold}
\alias{dropterm.quenfold}
\alias{addterm.quenfold}
\title{Model Selection and Likelihood-Ratio Tests for quenfold Fits}
\description{
  AIC for \code{\link{step}} and \code{MASS::stepAIC}, single-term
  deletions and additions in either part of the formula, and
  likelihood-ratio tests of terms and of nested fits.
}
\usage{
\method{extractAIC}{quenfold}(fit, scale = 0, k = 2, \dots)
\method{drop1}{quenfold}(object, scope, scale = 0, test = c("Chisq", "none"),
      k = 2, trace = FALSE, \dots)
\method{add1}{quenfold}(object, scope, scale = 0, test = c("Chisq", "none"),
     k = 2, trace = FALSE, \dots)
\method{anova}{quenfold}(object, \dots)
\method{dropterm}{quenfold}(object, scope, scale = 0, test = c("none", "Chisq"),
         k = 2, sorted = FALSE, trace = FALSE, \dots)
\method{addterm}{quenfold}(object, scope, scale = 0, test = c("none", "Chisq"),
        k = 2, sorted = FALSE, trace = FALSE, \dots)
}
\arguments{
  \item{fit, object}{a fit of \code{\link{quenfold}}.}
  \item{scope}{the terms to drop or add: term labels, a part's term as
    \code{"count:x"} or \code{"zero:x"} (a bare label is a count-part
    term), or a formula of the count part, or of both parts with \code{|}
    (\code{~ x1 + x2 | z1}; for \code{add1} as in \code{\link{add1}}, for
    instance \code{~ . + x3 | . + z2}).  For \code{drop1} by default every
    term of either part that marginality allows to drop.}
  \item{scale}{not used (it has no meaning for these likelihoods).}
  \item{test}{\code{"Chisq"} (the default of \code{drop1} and
    \code{add1}) adds the likelihood-ratio statistic and its p value;
    \code{"none"} (the default of \pkg{MASS}'s \code{dropterm} and
    \code{addterm}) leaves them out.}
  \item{sorted}{whether \code{dropterm} and \code{addterm} sort the
    terms by AIC.}
  \item{k}{the penalty per parameter of the AIC (\code{log(n)} for BIC).}
  \item{trace}{whether to print each model tried.}
  \item{\dots}{for \code{anova}, more fits to compare (and
    \code{test = "Chisq"}, which is taken as \code{anova} of glm fits takes
    it: the tests are likelihood-ratio tests); otherwise not used.}
}
\details{
  \code{extractAIC} gives the number of estimated parameters
  (\eqn{\theta} included) and \eqn{-2\log L + k\,\mathrm{df}}{-2 log L + k df}.

  \code{drop1} and \code{add1} refit the model without (with) each term,
  from the fit's call, and report the AIC of each and its likelihood-ratio
  test against the fit.  For a model with a zero part the terms are named
  by their part, \code{"count:x"} and \code{"zero:x"}; a model without one
  has glm's plain names.

  \code{step} and \code{MASS::stepAIC} read the terms of
  \code{terms(fit)}, those of the count part: they select count-part terms
  and keep the zero part as it is (\code{update} edits the count part of a
  two-part formula).  To select the terms of the zero part, use
  \code{drop1} and \code{add1} with its terms.  \code{MASS::stepAIC}
  calls \code{dropterm} and \code{addterm}, which are \code{drop1} and
  \code{add1} here.

  For fits with random intercepts the terms are the fixed terms: the
  random intercepts are in every model these functions fit, and in the one
  \code{step} returns.  A scope may name them (\code{upper = ~ . + x +
  (1 | g)}); they, and interactions with them that \code{~ .^2} would
  make, are left out of the candidates.  \code{step}'s lower scope names
  fixed terms only (\code{lower = ~ 1}: its check of the scope against
  the model's terms does not know the random ones).

  \code{anova(fit)} tests each term of either part by the likelihood
  ratio of the fit against the fit without that term (dropped from its own
  part, with marginality respected, as \code{drop1} does): the tests do not
  depend on the order of the terms.

  \code{anova(fit1, fit2, ...)} orders the fits by their numbers of
  parameters and tests each against the next by the likelihood ratio.  The
  fits must be to the same observations (the same responses and weights),
  and each must be nested in the next: the same kind of zero part with the
  same link, a count law that is the next one's or a special case of it
  (Poisson, a fixed \eqn{\theta} or the geometric within a negative
  binomial with estimated \eqn{\theta}), and linear predictors within the
  span of the next one's model matrices and offsets.  Anything else is an
  error that says why.  A Poisson model within a negative binomial one
  lies on the boundary of its parameter space (\eqn{\theta = \infty}{theta
  = Inf}): the chi-squared p value is conservative (half of it is the
  p value of the boundary test), which the table's heading notes.  Models
  with and without zero inflation, or with inflation and a hurdle, are not
  nested: compare them by AIC or a Vuong test (\code{pscl::vuong}).

  With random intercepts, each random intercept of a fit must be one of
  the next fit's, with the same grouping of the observations; a fit
  without a random intercept that the next one has lies on the boundary of
  its parameter space (the SD at 0), which the heading notes as for
  \eqn{\theta}.  Fits with the same number of parameters are refused (if
  nested they are one model).  Where the fits' marginal likelihoods come
  from different approximations (\code{nAGQ}) the heading says so: their
  difference includes the approximations'.
}
\value{
  Objects of class \code{"anova"}: for \code{drop1} and \code{add1} a
  table with columns \code{Df}, \code{AIC}, \code{LRT} and
  \code{Pr(>Chi)}, first row \code{<none>}; for \code{anova(fit)} columns
  \code{Df}, \code{Chisq} and \code{Pr(>Chisq)} per term; for several
  fits columns \code{npar}, \code{AIC}, \code{BIC}, \code{logLik},
  \code{deviance} (\eqn{-2\log L}{-2 log L}), \code{Chisq}, \code{Df} and
  \code{Pr(>Chisq)}, one row per fit.  \code{extractAIC} gives a vector of
  two numbers.
}
\seealso{\code{\link{quenfold}}, \code{\link{update.quenfold}},
  \code{\link{step}}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  fit <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment + kid5,
                  data = bioChemists, dist = "negbin")
  drop1(fit)
  add1(update(fit, . ~ . | ment), ~ . | . + fem + mar)
  anova(fit)
  small <- update(fit, . ~ . - phd | . - kid5)
  anova(small, fit)
  step(fit, trace = 0)
}
}
\keyword{regression}
\keyword{models}
