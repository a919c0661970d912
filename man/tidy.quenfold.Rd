\name{tidy.quenfold}
\alias{tidy.quenfold}
\alias{glance.quenfold}
\alias{augment.quenfold}
\title{Tidy Summaries of quenfold Fits}
\description{
  Methods for the generics \code{tidy}, \code{glance} and \code{augment}
  of the \pkg{generics} package (those of \pkg{broom}), registered when
  \pkg{generics} is loaded.  They follow the tidiers of \code{glm} fits.
}
\usage{
\method{tidy}{quenfold}(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE,
     conf.method = c("wald", "profile"), effects = NULL,
     component = c("all", "count", "zero", "dispersion"), \dots)
\method{glance}{quenfold}(x, \dots)
\method{augment}{quenfold}(x, data = model.frame(x), newdata = NULL,
        type.predict = c("response", "count", "zero", "link", "zero.link", "interval"),
        type.residuals = c("pearson", "response", "quantile"), se_fit = FALSE, \dots)
}
\arguments{
  \item{x}{a fit of \code{\link{quenfold}}.}
  \item{conf.int}{whether to add confidence intervals.}
  \item{conf.level}{their level.}
  \item{exponentiate}{whether to exponentiate the estimates and the
    intervals (rate ratios and odds ratios; \eqn{\theta} for
    \code{log(theta)}).}
  \item{conf.method}{Wald or profile-likelihood intervals, as in
    \code{\link{confint.quenfold}}.}
  \item{effects}{for the layout of \pkg{broom.mixed}: one or more of
    \code{"fixed"} (the coefficients), \code{"ran_pars"} (the standard
    deviations of the random intercepts, term \code{"sd__(Intercept)"},
    as \code{\link{VarCorr}} gives them; with \code{conf.int}, Wald
    intervals on the scale of \eqn{\log}{log} SD) and \code{"ran_vals"}
    (each group's conditional mode, with its conditional standard
    deviation as \code{std.error}: the fixed effects held at their
    estimates).  The default, \code{NULL}, is \code{c("ran_pars",
    "fixed")} for fits with random intercepts and the plain table
    otherwise.}
  \item{component}{the rows of one part, \code{"count"},
    \code{"zero"} or \code{"dispersion"} (the coefficients of a
    dispersion formula), or of all (\code{"all"}).}
  \item{data}{the data of the fit, one row per observation fitted; the
    model frame by default.}
  \item{newdata}{new data to predict at (no residuals are added).}
  \item{type.predict, type.residuals}{the types of
    \code{\link{predict.quenfold}} and \code{\link{residuals.quenfold}}.}
  \item{se_fit}{whether to add the standard errors of the predictions.}
  \item{\dots}{not used: an argument the method does not take is an
    error.}
}
\value{
  A tibble (a data frame when the \pkg{tibble} package is absent).
  \code{tidy}: one row per coefficient and, for negative binomial fits
  with an estimated \eqn{\theta}, a row \code{log(theta)} (or, with a
  dispersion formula, a row per coefficient of \eqn{\log\theta}, component
  \code{"dispersion"}), with columns
  \code{component} (\code{"count"}, \code{"zero"} or \code{"dispersion"}), \code{term},
  \code{estimate}, \code{std.error}, \code{statistic}, \code{p.value} and
  with \code{conf.int} \code{conf.low} and \code{conf.high}.  With
  \code{effects} (and for fits with random intercepts), the columns
  \code{effect}, \code{component} and \code{group} come first, and
  \code{"ran_vals"} rows add \code{level}.
  \code{glance}: one row with \code{logLik}, \code{AIC}, \code{BIC},
  \code{df.residual} and \code{nobs}.  \code{augment}: the data with
  \code{.fitted}, \code{.se.fit} (with \code{se_fit}) and \code{.resid}.
}
\seealso{\code{\link{summary.quenfold}}, \code{\link{confint.quenfold}}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE) &&
    requireNamespace("generics", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  fit <- quenfold(art ~ fem + kid5 + ment | ment, data = bioChemists,
                  dist = "negbin")
  generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE)
  generics::glance(fit)
  head(generics::augment(fit, se_fit = TRUE))
}
}
\keyword{regression}
