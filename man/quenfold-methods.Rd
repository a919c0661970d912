\name{quenfold-methods}
\alias{quenfold-methods}
\alias{coef.quenfold}
\alias{vcov.quenfold}
\alias{confint.quenfold}
\alias{logLik.quenfold}
\alias{nobs.quenfold}
\alias{fitted.quenfold}
\alias{residuals.quenfold}
\alias{terms.quenfold}
\alias{model.matrix.quenfold}
\alias{model.frame.quenfold}
\alias{formula.quenfold}
\alias{update.quenfold}
\title{Extracting from and Updating quenfold Fits}
\description{
  The standard extractors of fitted models, for fits of
  \code{\link{quenfold}}, in the manner of \code{pscl::zeroinfl}'s.
}
\usage{
\method{coef}{quenfold}(object, model = c("full", "count", "zero"), \dots)
\method{vcov}{quenfold}(object, model = c("full", "count", "zero"), \dots)
\method{confint}{quenfold}(object, parm, level = 0.95,
        model = c("full", "count", "zero"), \dots)
\method{logLik}{quenfold}(object, \dots)
\method{nobs}{quenfold}(object, \dots)
\method{fitted}{quenfold}(object, \dots)
\method{residuals}{quenfold}(object, type = c("response", "pearson"), \dots)
\method{terms}{quenfold}(x, model = c("count", "zero"), \dots)
\method{model.matrix}{quenfold}(object, model = c("count", "zero"), \dots)
\method{model.frame}{quenfold}(formula, \dots)
\method{formula}{quenfold}(x, \dots)
\method{update}{quenfold}(object, formula., \dots, evaluate = TRUE)
}
\arguments{
  \item{object, x, formula}{a fit of \code{\link{quenfold}}.}
  \item{model}{which part: \code{"count"}, \code{"zero"}, or
    \code{"full"} for both.  Without zero inflation the zero part is
    \code{NULL}.}
  \item{parm}{names or positions of the coefficients; all by default.}
  \item{level}{the confidence level.}
  \item{type}{\code{"response"}: the observed count minus its fitted mean
    \eqn{E[Y_i]} (for interval data, the observation's mean count given its
    interval, as \code{predict(object, type = "interval")}, minus
    \eqn{E[Y_i]}); \code{"pearson"}: that divided by the model's standard
    deviation of \eqn{Y_i}.}
  \item{formula.}{changes to the formula, as in
    \code{\link[Formula]{update.Formula}}: \code{. ~ . - x} edits the
    count part and keeps the zero part, \code{. ~ . | . + z} edits the zero
    part, and \code{. ~ . | z} adds a zero part to a count model.}
  \item{evaluate}{whether to fit the updated model or return its call.}
  \item{\dots}{for \code{update}, arguments of \code{\link{quenfold}} to
    change (for instance \code{dist = "negbin"} or \code{weights = w});
    otherwise ignored.}
}
\details{
  \code{coef(model = "full")} names the coefficients \code{count_...} and
  \code{zero_...}; \code{vcov} is their covariance, without
  \eqn{\log\theta}{log theta} (the fit's \code{vcov.full} has it).
  \code{confint} gives Wald intervals from these.

  \code{logLik} counts every estimated parameter, \eqn{\theta} included, in
  its \code{df} and has the number of observations of positive weight as
  \code{nobs}, so that \code{\link{AIC}}, \code{\link{BIC}} and
  \code{lmtest::lrtest} work as for other fitted models.

  \code{model.frame} and \code{model.matrix} rebuild what the fit did not
  keep (\code{model = FALSE}, \code{x = FALSE}) from the call and the data.
}
\value{
  As for the generic functions; \code{update} gives the refitted model (or
  its call).
}
\seealso{\code{\link{quenfold}}, \code{\link{summary.quenfold}},
  \code{\link{predict.quenfold}}, \link{estfun.quenfold}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  fit <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment,
                  data = bioChemists, dist = "negbin")
  coef(fit)
  coef(fit, model = "zero")
  sqrt(diag(vcov(fit, model = "count")))
  confint(fit, model = "count")
  logLik(fit)
  c(AIC = AIC(fit), BIC = BIC(fit))
  head(residuals(fit, type = "pearson"))

  ## Dropping kid5 from the count part, adding it to the zero part
  fit2 <- update(fit, . ~ . - kid5 | . + kid5)
  formula(fit2)
  if (requireNamespace("lmtest", quietly = TRUE))
    lmtest::lrtest(update(fit, . ~ . | 1), fit)
}
}
\keyword{regression}
\keyword{methods}
