\name{ranef.quenfold_mixed}
\alias{ranef.quenfold_mixed}
\alias{ranef}
\alias{fixef}
\alias{VarCorr}
\alias{fixef.quenfold_mixed}
\alias{VarCorr.quenfold_mixed}
\alias{predict.quenfold_mixed}
\alias{simulate.quenfold_mixed}
\alias{confint.quenfold_mixed}
\alias{logLik.quenfold_mixed}
\alias{residuals.quenfold_mixed}
\alias{plot.quenfold_mixed}
\alias{terms.quenfold_mixed}
\alias{formula.quenfold_mixed}
\alias{update.quenfold_mixed}
\alias{estfun.quenfold_mixed}
\alias{bread.quenfold_mixed}
\alias{recover_data.quenfold_mixed}
\alias{emm_basis.quenfold_mixed}
\title{Random Effects in Count Models}
\description{
  Random effects in the count part, the zero part or both, written as in
  \pkg{lme4}: random intercepts \code{quenfold(y ~ x + (1 | g) | z + (1 | g),
  data)}, random slopes with their correlation \code{(1 + x | g)}, without
  an intercept \code{(0 + x | g)}, uncorrelated \code{(1 + x || g)}, crossed
  factors \code{(1 | a) + (1 | b)} and nested ones \code{(1 | a/b)} (that is
  \code{(1 | a) + (1 | a:b)}).  The effects of each term are normal with
  mean 0 and a covariance matrix per term, independent across levels,
  terms and parts; the marginal likelihood integrates them out by the
  Laplace approximation (\code{nAGQ = 1}) or, for one random intercept per
  part of one grouping factor, adaptive Gauss-Hermite quadrature with
  \code{nAGQ} points per dimension (a product rule when both parts have
  one).  Exact, interval-censored and right-censored counts, weights and
  offsets are supported for every model.
}
\usage{
\method{ranef}{quenfold_mixed}(object, condVar = FALSE, \dots)
\method{fixef}{quenfold_mixed}(object, \dots)
\method{VarCorr}{quenfold_mixed}(x, sigma = 1, \dots)
\method{predict}{quenfold_mixed}(object, newdata,
  type = c("response", "count", "zero", "prob", "interval", "link", "zero.link",
           "terms"),
  re.form = NULL, at = NULL, se.fit = FALSE, interval = c("none", "confidence"),
  level = 0.95, na.action = na.pass, terms = NULL, \dots)
\method{simulate}{quenfold_mixed}(object, nsim = 1, seed = NULL, newdata,
  intervals = FALSE, re.form = NA, \dots)
\method{residuals}{quenfold_mixed}(object,
  type = c("pearson", "response", "quantile"), seed = NULL, \dots)
\method{plot}{quenfold_mixed}(x, \dots)
\method{confint}{quenfold_mixed}(object, parm, level = 0.95,
  method = c("wald", "profile"), \dots)
\method{logLik}{quenfold_mixed}(object, \dots)
\method{terms}{quenfold_mixed}(x, model = c("count", "zero"), \dots)
\method{formula}{quenfold_mixed}(x, \dots)
\method{update}{quenfold_mixed}(object, formula., \dots, evaluate = TRUE)
}
\arguments{
  \item{object, x}{a fit of \code{\link{quenfold}} with random terms.}
  \item{sigma}{not used: count models have no residual scale (must stay 1).}
  \item{condVar}{for fits with random slopes or several grouping factors:
    attach the conditional covariance of each level's effects as attribute
    \code{"condVar"}.}
  \item{newdata, type, at, na.action, terms}{as for
    \code{\link{predict.quenfold}}: \code{newdata} gets the fit's own
    factor levels and the bases of its data-dependent terms
    (\code{scale()}, \code{poly()}, \code{splines::ns()}, \dots), so that
    predictions for the fit's own rows are its fitted values.
    \code{type = "terms"} gives the fixed effects' terms.}
  \item{re.form}{\code{NULL}: given the groups' conditional modes;
    \code{NA} or \code{~ 0}: the population level (every intercept 0).
    Groups of \code{newdata} that the fit did not see get the population
    level, with a message.  For fits with random slopes or several grouping
    factors, \code{predict} also takes a formula of random terms, such as
    \code{~ (1 | g)}: the modes of the terms of the grouping factors it
    names, the other effects 0.}
  \item{se.fit, interval, level}{delta-method standard errors and
    confidence intervals from the covariance of the fixed effects and
    \eqn{\log\theta}{log theta}: at the population level
    (\code{re.form = NA}) and given the modes (the default), which are
    then held at their values (the modes' own uncertainty is not
    included); \code{level} is also that of \code{confint}.}
  \item{nsim, seed, intervals}{as for \code{\link{simulate.quenfold}}:
    the number of simulated responses, the seed (the result carries it as
    attribute \code{"seed"}), and classes to bin the counts into.}
  \item{parm}{names or positions of the parameters: by default the
    fixed effects, the rows of \code{coef()}; also \code{"log(theta)"} and
    the log SDs \code{"log(sd_count)"} and \code{"log(sd_zero)"} (the row
    names of the fit's \code{vcov.full}); for fits with random slopes or
    several grouping factors, the covariance parameters by their names in
    \code{vcov.full}, or \code{"ran_pars"} for Wald intervals of every SD
    and correlation.}
  \item{method}{\code{"wald"} or \code{"profile"}, as for
    \code{\link{confint.quenfold}}.}
  \item{model, formula., evaluate}{as for the methods of
    \code{\link{quenfold}} fits; the random terms are kept.}
  \item{\dots}{unused.}
}
\details{
  Random terms are added to the other terms of their part, any number per
  part; a grouping factor is a variable or an interaction \code{a:b} of
  variables, the columns of a term those of its left-hand side (numeric
  variables and factors).  Refused, with an error that names the term:
  sums or products as grouping factors (\code{(1 | a + b)}), expressions
  other than variables (\code{(1 | log(x))}), the same effects of the
  same factor twice, a term with at least as many effects per level as
  levels, and a term whose columns cannot be formed (a slope on a factor
  with one level).  There is no correlation between the parts' effects.
  \code{nAGQ} is an argument of \code{quenfold()}; \code{nAGQ > 1} is
  refused for any structure beyond one random intercept per part of one
  grouping factor.

  \strong{The structure.}  The effects are \eqn{b = \Lambda u}{b = Lambda u}
  with \eqn{u \sim N(0, I)}{u ~ N(0, I)}; \eqn{\Lambda}{Lambda} is block
  diagonal, the lower triangular Cholesky factor of each term's covariance
  on each of its levels, parametrised by its lower triangle column by
  column with the diagonal on the log scale (for a scalar term: the log SD).
  The Laplace approximation finds the mode of all effects jointly by Newton
  steps with the (sparse, for many effects) Cholesky factor of
  \eqn{I + \Lambda' Z' W Z \Lambda}{I + Lambda' Z' W Z Lambda}, and its
  gradient is exact up to third derivatives differenced from the engine's
  second derivatives.  A log diagonal that the optimiser takes to its bound
  (an SD at 0 or a correlation at \eqn{\pm 1}) is held there and reported
  as a boundary fit by \code{VarCorr}, \code{print} and \code{summary},
  with no standard error for that parameter; a scalar term whose SD is
  estimated at 0 is left out as for one random intercept.  Such fits have
  no cluster fits and no profile intervals (\code{confint(method =
  "profile")}); \code{anova} compares them with fits of the same random
  terms only.

  With \code{nAGQ > 1} the fit starts from the maximum of the Laplace
  approximation and climbs the quadrature's sum with its exact gradient
  (the nodes move with each group's mode and curvature).  A fit is reported
  as converged only where the gradient vanishes and the Hessian is negative
  definite; non-finite estimates and a Hessian that is not positive definite
  give warnings.  The log-likelihood includes every constant of the
  densities.  \code{lme4::glmer}'s does at \code{nAGQ = 1}; for
  \code{nAGQ > 1} it is formed from deviance residuals, and for a Poisson
  model it is this log-likelihood less
  \code{sum(y * log(y) - y - lgamma(y + 1))} (with \code{0 * log(0) = 0}).

  Variances are estimated on the log-SD scale.  An SD whose estimate is
  zero is reported as 0 (with no standard error): the fit then is that of
  the model without that random intercept.

  \code{logLik} counts each SD as a parameter, so \code{AIC},
  \code{anova} and \code{lmtest::lrtest} compare fits with and without a
  random intercept.  Such a test of a variance against zero is on the
  boundary of the parameter space: the likelihood-ratio statistic is then
  not chi-squared with one degree of freedom but an equal mixture of a
  point mass at 0 and that law, so the p-value that \code{anova} reports is
  conservative (halving it gives the boundary test's), which its heading
  notes.  \code{anova}, \code{drop1}, \code{add1}, \code{step} and
  \code{MASS::stepAIC} are those of \code{\link{anova.quenfold}}: the
  random intercepts are kept in every model they fit, and \code{anova}
  checks that the fits are nested, random terms and grouping included.

  \code{confint(method = "profile")} maximises the marginal likelihood
  with one parameter held, by the fit's own optimiser.  The boundary of an
  SD is 0, the model without that random intercept: where that model is
  within the level the interval of the log SD is open below (\code{-Inf}),
  as it is for an SD estimated at 0.  \eqn{\theta}'s Poisson limit is
  its largest value in the fit, \eqn{10^8}.

  \code{simulate} draws new intercepts for every group in each simulation
  (\code{re.form = NA}) or uses the modes (\code{re.form = NULL}; groups of
  \code{newdata} that the fit did not see draw new intercepts); given the
  intercepts the counts are drawn as for plain fits.  Fits to interval
  data simulate counts, or with \code{intervals} the classes they fall in.
  With random slopes or several grouping factors, predictions and
  simulations given the modes add the effects of every term; levels of
  \code{newdata} that the fit did not see get effects of 0 in
  \code{predict} (with a message), and in \code{simulate} new effects
  drawn from their term's distribution in each simulation, one draw per
  level, whether the levels the fit saw take new effects or their modes.

  \strong{The methods of every fit.}  A fit with random intercepts is a
  \code{quenfold} fit with random-effect fields (class
  \code{c("quenfold_mixed", "quenfold")}): \code{coef}, \code{vcov} (of
  the fixed effects), \code{nobs}, \code{fitted} (the means given the
  modes), \code{AIC} and \code{BIC} are those of every fit, and
  \code{fit$layout} describes the parameter vector (count and zero
  coefficients, \eqn{\log\theta}{log theta}, the log SDs) of
  \code{vcov.full} and \code{hessian}.  Given the modes, the model is the
  plain model with the modes added to the offsets; \code{residuals} (of
  every type, quantile residuals included) and \code{plot} (the hanging
  rootogram) are those of that plain model.  \pkg{emmeans} gives estimated
  marginal means at the population level (every intercept 0), with the
  modes of \code{\link{quenfold-emmeans}}.  \code{formula},
  \code{terms}, \code{update} and the call keep the random terms, and
  \code{fit$random} lists them per part, so that model selection edits the
  fixed effects alone.  A cluster fit (\code{cluster =} of
  \code{\link{quenfold}}) gives each worker whole groups.

  Not defined, with an error that says so: \code{sandwich}'s
  \code{estfun} and \code{bread} (the observations of a group are not
  independent, so they have no scores of their own; the standard errors
  are those of the marginal likelihood).
}
\value{
  \code{ranef}: a list with a data frame per part with a random intercept
  (rows the groups; columns \code{"(Intercept)"}, the conditional mode, and
  \code{condsd}, its conditional SD).  \code{VarCorr}: a data frame of the
  parts' variances and SDs.  \code{fixef}: the fixed effects per part.

  For fits with random slopes or several grouping factors, \code{ranef}
  is a list by part (\code{count}, \code{zero}) of data frames by grouping
  factor (rows the levels, a column per effect), and \code{VarCorr} a list
  by part of covariance matrices by grouping factor with attributes
  \code{"stddev"} and \code{"correlation"}, as \pkg{lme4} gives them;
  \code{as.data.frame(VarCorr(fit))} has one row per SD and correlation
  (columns \code{part}, \code{grp}, \code{var1}, \code{var2},
  \code{vcov}, \code{sdcor}).
}
\examples{
set.seed(1)
d <- data.frame(g = factor(rep(1:12, each = 15)), x = rnorm(180))
d$y <- rnbinom(180, size = 2, mu = exp(0.5 + 0.4 * d$x + rnorm(12, sd = 0.5)[d$g]))
fit <- quenfold(y ~ x + (1 | g), d, dist = "negbin", threads = 1)
VarCorr(fit)
head(ranef(fit)$count)
predict(fit, data.frame(x = 0, g = c("1", "99")), re.form = NULL)
predict(fit, data.frame(x = c(-1, 1)), re.form = NA, interval = "confidence")
confint(fit, parm = c("count_x", "log(sd_count)"))
anova(fit, quenfold(y ~ x, d, dist = "negbin", threads = 1))
confint(fit, c("count_x", "log(sd_count)"), method = "profile")

# a random slope, and crossed factors
d$h <- factor(rep(1:5, length.out = 180))
d$y2 <- rnbinom(180, size = 2, mu = exp(0.5 + (0.4 + rnorm(12, sd = 0.4)[d$g]) * d$x +
                                         rnorm(12, sd = 0.5)[d$g] + rnorm(5, sd = 0.4)[d$h]))
slope <- quenfold(y2 ~ x + (1 + x | g), d, dist = "negbin", threads = 1)
VarCorr(slope)
confint(slope, "ran_pars")
crossed <- quenfold(y2 ~ x + (1 | g) + (1 | h), d, dist = "negbin", threads = 1)
as.data.frame(VarCorr(crossed))
str(ranef(crossed, condVar = TRUE)$count$h)
}
