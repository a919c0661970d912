\name{quenfold-ecosystem}
\alias{quenfold-ecosystem}
\alias{quenfold-glm-accessors}
\alias{family.quenfold}
\alias{deviance.quenfold}
\alias{sigma.quenfold}
\alias{hatvalues.quenfold}
\alias{weights.quenfold}
\alias{df.residual.quenfold}
\alias{Anova.quenfold}
\title{glm's Accessors, and the Packages that Read Fitted Models}
\description{
  The accessors of \code{glm} fits, and methods for the packages that
  read fitted models: \pkg{car}'s \code{Anova} part by part, \pkg{insight}
  (and through it \pkg{performance}, \pkg{parameters} and
  \pkg{ggeffects}), \pkg{broom.mixed}'s layout of \code{tidy} (see
  \code{\link{tidy.quenfold}}) and the methods \pkg{marginaleffects}
  reads.  The methods for a package are registered when it is loaded.
}
\usage{
\method{family}{quenfold}(object, \dots)
\method{deviance}{quenfold}(object, \dots)
\method{sigma}{quenfold}(object, \dots)
\method{hatvalues}{quenfold}(model, \dots)
\method{weights}{quenfold}(object, type = c("prior", "working"), \dots)
\method{df.residual}{quenfold}(object, \dots)
\method{Anova}{quenfold}(mod, type = c("II", "III", 2, 3),
      component = c("count", "zero", "cond", "zi"), vcov. = NULL, \dots)
}
\arguments{
  \item{object, model, mod}{a fit of \code{\link{quenfold}}.}
  \item{type}{for \code{weights}: the case weights (\code{"prior"}, as
    \code{glm} names them) or the working weights
    \eqn{w_i\mu_i^2/\mathrm{Var}(y_i)}{w mu^2 / Var(y)} of a one-part fit.
    For \code{Anova}: the type of the tests.}
  \item{component}{the part whose terms \code{Anova} tests: the count
    part (\code{"count"}, or \pkg{glmmTMB}'s \code{"cond"}) or the zero
    part (\code{"zero"}, \code{"zi"}).}
  \item{vcov.}{a covariance of the coefficients (with the names of
    \code{coef()}), or a function of the fit that gives one, such as
    \code{sandwich::sandwich}; by default \code{vcov()}.}
  \item{\dots}{for \code{Anova}, passed to \code{car::Anova}; otherwise
    not used.}
}
\details{
  \code{family()} is the family object of the count distribution on the
  log link, as \code{glm} (\code{poisson()}) and \code{MASS::glm.nb} (the
  negative binomial at the estimated \eqn{\theta}{theta}) give theirs,
  with \code{theta}, and for models with a zero part \code{zero} and
  \code{zero_link}.  For \code{dist = "negbin1"} its variance is
  \eqn{\mu(1 + 1/\theta)}{mu (1 + 1/theta)}; with a dispersion formula
  \code{theta} has one value per observation.

  \code{deviance()} is \eqn{2\sum_i w_i(l^{sat}_i - l_i)}{2 sum w (l_sat - l)},
  where \eqn{l^{sat}_i}{l_sat} is the largest log-probability the model's
  law can give the count \eqn{y_i} at the fitted \eqn{\theta}{theta}: for
  models without a zero part that of the count law with mean
  \eqn{y_i}, so that the deviance is \code{glm}'s and \code{glm.nb}'s
  (for \code{dist = "negbin1"}, whose largest probability of a count is
  not at \eqn{\mu = y}{mu = y}, found numerically);
  for zero-inflated models the same (a zero has probability 1 as
  \eqn{p_0 \to 1}{p0 -> 1}); for hurdle and truncated models a zero has
  probability 1 and a positive count the largest probability of the law
  truncated at zero (1 for a count of 1), found numerically.  An
  interval-censored observation has no saturated model of this kind, nor
  does a fit with random effects have a likelihood per observation:
  \code{deviance()} is then \code{NULL}, as R's is for models without a
  deviance (\code{step()} then reads the AIC), and
  \code{residuals(type = "deviance")} is an error that says so.

  \code{sigma()} is the dispersion parameter of the count law, as
  \pkg{glmmTMB} reports it: \eqn{\theta}{theta} for negative binomial
  fits (1 for geometric ones), 1 for Poisson fits.

  \code{hatvalues()} is the diagonal of the hat matrix of the count
  part's weighted least squares with the working weights above,
  \code{glm}'s and \code{glm.nb}'s (for \code{dist = "negbin1"}, with
  its variance \eqn{\mu(1 + 1/\theta)}{mu (1 + 1/theta)}); it makes \code{sandwich::vcovHC(type
  = "HC3")} available.  It is defined for fits of exact counts without a
  zero part; for the others it is an error.

  \code{df.residual()} is \code{nobs()} less the parameters that
  \code{logLik()} counts (\eqn{\theta}{theta} and the SDs of random
  intercepts included), for every fit.

  \code{Anova()} gives the Wald chi-squared tests of the terms of one
  part, formed by \code{car::Anova} from the part's coefficients, their
  covariance and its model matrix, as \pkg{car} forms them for
  \pkg{glmmTMB} fits; for fits with random intercepts, of the fixed
  effects.

  For \pkg{insight}, the count part is the component
  \code{"conditional"}, the zero part (inflation or hurdle) the component
  \code{"zero_inflated"}, the random terms \code{"random"} and
  \code{"zero_inflated_random"} (one formula \code{~ lhs | g} per term as
  written, as for \pkg{glmmTMB} fits: random slopes, crossed and nested
  factors alike) and a dispersion formula \code{"dispersion"};
  parameters have the names of \code{coef()}.  A formula with \code{.},
  or a one-part formula for a two-part model, is kept written out in
  \code{formula_expanded} (and \code{formula} is kept as typed).
  \pkg{performance}'s \code{check_overdispersion()} is the Pearson
  chi-squared statistic on \code{df.residual()}; its \code{r2()} is
  Nagelkerke's (from the deviance and the null deviance at the fitted
  \eqn{\theta}{theta}, as for \code{glm.nb}) for one-part fits, the
  definition of \code{r2_zeroinflated()} (as for \pkg{pscl} fits) for
  models with a zero part, and Nakagawa's marginal and conditional R2 (as
  for \pkg{glmmTMB} fits) for fits with random effects in the count part,
  whose \code{icc()} (and the \code{ICC} of \code{model_performance()})
  is available too.  Their variances are \pkg{insight}'s for
  \pkg{glmmTMB} fits: the random effects' is the mean over the
  observations of \eqn{z_i'\Sigma z_i}{z' Sigma z} summed over the terms;
  the distribution's the lognormal approximation
  \eqn{\log(1 + V/\mu_0^2)}{log(1 + V / mu0^2)} at the intercept
  \eqn{\mu_0}{mu0} of the model without regressors, with \eqn{V}{V} the
  count law's variance at \eqn{\mu_0}{mu0}, for zero-inflated models the
  mean over the observations of \eqn{(1-p)(m + pm^2)}{(1 - p)(m + p m^2)}
  (Poisson) or \eqn{(1-p)V(m) + m^2(p^2 + p)}{(1 - p) V(m) + m^2 (p^2 + p)}
  (negative binomial) at each observation's zero probability \eqn{p}{p}
  and count mean \eqn{m}{m} given the modes, and for hurdle and
  truncated models the variance of the truncated law at
  \eqn{\mu_0}{mu0} (for a Poisson hurdle \pkg{insight} evaluates
  \pkg{glmmTMB}'s at 1 instead).  \pkg{insight}'s \code{get_predicted()}
  gives Wald intervals of the predictions (\code{ci = 0.95}, \code{NULL}
  for none); for fits with random effects it predicts at the population
  level (\code{include_random = TRUE}: given the groups' modes) with the
  intervals of the fixed effects' uncertainty, which \pkg{ggeffects}'
  \code{ggpredict()} shows.  Its predictions are those of
  \code{predict(type = "response")}: for models with a zero part the mean
  \eqn{E[Y]}{E[Y]} of the two-part law, where its default for
  \pkg{pscl}'s and \pkg{glmmTMB}'s fits is the count part's mean.

  Three functions of those packages decide by the class of the model and
  have no method to provide: \code{performance::compare_performance()}
  keeps to the classes that \pkg{insight} lists, and drops these fits
  with a warning: the table is
  \code{model_performance()} of each fit, merged (see the examples);
  \code{performance::performance_score()} reads the zero probabilities
  of \pkg{pscl}'s and \pkg{glmmTMB}'s fits alone, and gives \code{NaN}
  or an error for models with a zero part, whose scores
  \code{model_performance()} gives from the fit's own law
  (\code{Score_log}, \code{Score_spherical}; for fits without random
  effects); and \code{ggpredict()}
  lists the first level of a grouping factor under "Adjusted for" while
  its predictions are at the population level (\code{condition = c(g =
  NA)} leaves it out; \code{ggemmeans()} does not list it).

  \pkg{marginaleffects} (when installed) reads the estimated
  coefficients with \code{get_coef}, moves them with \code{set_coef} and
  predicts with \code{get_predict} (population-level predictions for
  fits with random intercepts), with the covariance of \code{vcov()}:
  its delta method holds \eqn{\theta}{theta} at its estimate.
}
\seealso{\code{\link{quenfold-methods}}, \code{\link{tidy.quenfold}},
  \code{\link{quenfold-emmeans}}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  fit <- quenfold(art ~ fem + ment, data = bioChemists, dist = "negbin")
  family(fit)
  c(deviance = deviance(fit), sigma = sigma(fit))
  head(hatvalues(fit))
  if (requireNamespace("car", quietly = TRUE)) car::Anova(fit)
  zinb <- quenfold(art ~ fem + ment | ment, data = bioChemists, dist = "negbin")
  if (requireNamespace("car", quietly = TRUE)) car::Anova(zinb, component = "zero")
  if (requireNamespace("performance", quietly = TRUE)) {
    performance::r2(zinb)
    # the table of compare_performance(): model_performance() of each fit
    perf <- lapply(list(nb = fit, zinb = zinb), performance::model_performance)
    Reduce(function(a, b) merge(a, b, all = TRUE, sort = FALSE),
           Map(function(name, p) cbind(Name = name, as.data.frame(p)), names(perf), perf))
  }
}
}
\keyword{methods}
\keyword{models}
