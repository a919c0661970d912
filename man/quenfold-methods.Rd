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
  \code{\link{quenfold}}, in the manner of \code{pscl::zeroinfl}'s, with
  profile-likelihood intervals and randomized quantile residuals.
}
\usage{
\method{coef}{quenfold}(object, model = c("full", "count", "zero", "dispersion"), \dots)
\method{vcov}{quenfold}(object, model = c("full", "count", "zero", "dispersion"),
     complete = TRUE, \dots)
\method{confint}{quenfold}(object, parm, level = 0.95,
        model = c("full", "count", "zero"), method = c("wald", "profile"), \dots)
\method{logLik}{quenfold}(object, \dots)
\method{nobs}{quenfold}(object, \dots)
\method{fitted}{quenfold}(object, \dots)
\method{residuals}{quenfold}(object, type = c("pearson", "response", "quantile",
          "deviance"), seed = NULL, \dots)
\method{terms}{quenfold}(x, model = c("count", "zero"), \dots)
\method{model.matrix}{quenfold}(object, model = c("count", "zero"), \dots)
\method{model.frame}{quenfold}(formula, \dots)
\method{formula}{quenfold}(x, \dots)
\method{update}{quenfold}(object, formula., \dots, evaluate = TRUE)
}
\arguments{
  \item{object, x, formula}{a fit of \code{\link{quenfold}}.}
  \item{model}{which part: \code{"count"}, \code{"zero"}, or
    \code{"full"} for both.  Without a zero part the zero part is
    \code{NULL}.  For \code{coef} and \code{vcov}, \code{"dispersion"} gives
    the coefficients of a \code{dispersion} formula and their covariance
    (\code{NULL} without one); \code{"full"} leaves them out, as it leaves
    out \eqn{\log\theta}{log theta}.}
  \item{parm}{names or positions of the parameters; by default the
    coefficients of \code{model}, the rows of \code{coef(object, model)},
    so that \code{cbind(coef(fit), confint(fit))} lines up.  For negative
    binomial fits with an estimated \eqn{\theta}, \code{"log(theta)"} (or
    its position, one after the coefficients) gives its interval too (not
    with \code{model = "zero"}), and with a \code{dispersion} formula its
    coefficients' names \code{"disp_..."} give theirs.}
  \item{complete}{as for \code{\link{vcov}} of \code{glm} fits: whether
    the coefficients of aliased columns (see \code{\link{quenfold}}) have
    rows and columns of \code{NA}, or are left out.}
  \item{level}{the confidence level.}
  \item{method}{\code{"wald"}: estimate \eqn{\pm}{+-} quantile times
    standard error; \code{"profile"}: the interval of the profile
    likelihood (see Details).}
  \item{type}{\code{"pearson"} (the default, as in \pkg{pscl}): the
    response residual divided by the model's standard deviation of
    \eqn{Y_i}; \code{"response"}: the observed count minus its fitted mean
    \eqn{E[Y_i]} (for interval data, the observation's mean count given its
    interval, as \code{predict(object, type = "interval")}, minus
    \eqn{E[Y_i]}); \code{"quantile"}: randomized quantile residuals;
    \code{"deviance"}: the signed square roots of the observations' terms
    of \code{deviance()} (see \code{\link{quenfold-glm-accessors}}), as
    \code{glm}'s.}
  \item{seed}{for \code{type = "quantile"}: \code{NULL} to draw from the
    session's random number stream, or a number to draw from a stream
    seeded with it (the session's stream is then left as it was).}
  \item{formula.}{changes to the formula, as in
    \code{\link[Formula]{update.Formula}}: \code{. ~ . - x} edits the
    count part and keeps the zero part, \code{. ~ . | . + z} edits the zero
    part, and \code{. ~ . | z} adds a zero part to a count model.  It may
    be given as text.  The one-part formula of a model with a zero part
    (which gives both parts the same regressors) is first written out as
    the two-part formula, so that \code{. ~ . - x} drops \code{x} from the
    count part alone there too.}
  \item{evaluate}{whether to fit the updated model or return its call.}
  \item{\dots}{for \code{update}, arguments of \code{\link{quenfold}} to
    change (for instance \code{dist = "negbin"} or \code{weights = w}).
    \code{confint}, \code{residuals} and \code{model.matrix} take no
    other arguments: one they do not know is an error.}
}
\details{
  \code{coef(model = "full")} names the coefficients \code{count_...} and
  \code{zero_...}; \code{vcov} is their covariance, without
  \eqn{\log\theta}{log theta} (the fit's \code{vcov.full} has it).  Both
  work on fits with an empty part (\code{y ~ 0}, \code{y ~ 1 | 0}).

  The coefficient of an aliased column of a rank-deficient model matrix
  is \code{NA} in \code{coef}, in \code{vcov} (unless
  \code{complete = FALSE}) and in \code{confint}, as for \code{glm} fits;
  \code{model.matrix} has all the columns.

  \code{confint(method = "wald")} gives Wald intervals from
  \code{vcov.full}; the interval of \eqn{\log\theta}{log theta} is
  \code{NA} when \eqn{\theta} is at its Poisson limit.  An interval that
  is not finite where its standard error is (an estimate that is not
  finite, a profile that stays open on a side) is warned of, and so are
  estimates that are not finite by \code{print} and \code{summary}.
  \code{confint(method = "profile")} gives, for each parameter
  \eqn{\psi_j}{psi_j}, the values \eqn{v} for which twice the drop of the
  profile log-likelihood (the log-likelihood maximised over the other
  parameters with \eqn{\psi_j = v}{psi_j = v}) stays below the
  chi-squared quantile with one degree of freedom.  Each profile point is
  a refit by \code{\link{quenfold.fit}} on the fit's matrices, the
  coefficient held through an offset (a coefficient of a
  \code{dispersion} formula through the offset of
  \eqn{\log\theta_i}{log(theta_i)}) and \eqn{\log\theta}{log theta}
  through a fixed \eqn{\theta}, starting where the refit nearest to it on
  the way from the estimate ended (so that a refit far out, where the
  likelihood may have another maximum, does not lead those nearer in).  An interval
  whose profile does not fall to the level on one side (a coefficient
  under separation; \eqn{\theta} of nearly Poisson data) is
  open there: its end is \code{-Inf} or \code{Inf}, with a warning for a
  coefficient.  Where a refit fails or does not converge (under
  separation the Wald standard error overshoots to where the likelihood is
  not finite), the search steps back towards the last point that worked;
  an interval whose held fits stop converging before the profile reaches
  the level is open on that side with a warning that says so, and one
  whose held fits fail next to the estimate is an error.  The profile is worth its cost where the log-likelihood is
  far from quadratic: zero-part coefficients near separation, and
  \eqn{\log\theta}{log theta}.

  \code{logLik} counts every estimated parameter, \eqn{\theta} included, in
  its \code{df} and has the number of observations of positive weight as
  \code{nobs}, so that \code{\link{AIC}}, \code{\link{BIC}} and
  \code{lmtest::lrtest} work as for other fitted models.

  \strong{Randomized quantile residuals} (Dunn and Smyth, 1996): for an
  observation known to lie in \eqn{[a, b]} (an exact count \eqn{y} is
  \eqn{[y, y]}, a right-censored one \eqn{[a, \infty)}{[a, Inf)}), a
  uniform draw \eqn{u} between \eqn{F(a - 1)} and \eqn{F(b)} of its fitted
  distribution function \eqn{F}, and the residual \eqn{\Phi^{-1}(u)}{qnorm(u)}.
  Under a correct model they are standard normal, so
  \code{qqnorm(residuals(fit, "quantile"))} is close to a straight line,
  for exact, interval and right-censored counts alike.  They are computed
  in logs (from the upper tails in the upper half of each law), so that a
  count far in a tail keeps a finite residual.

  Pearson residuals stay defined where a zero probability rounds to 1: the
  law is then a point mass at 0, where the residual of a zero is 0 (the
  limit).

  \code{fitted} and \code{residuals} of a fit with
  \code{na.action = na.exclude} have \code{NA} in the rows it left out.

  \code{model.frame} and \code{model.matrix} rebuild what the fit did not
  keep (\code{model = FALSE}, \code{x = FALSE}) from the call and the data.

  \code{terms(fit)} gives the count part's terms; for a model with a zero
  part their formula is the whole two-part formula, so that
  \code{\link{step}} and \code{MASS::stepAIC}, which put \code{terms(fit)}
  in the place of the call's formula, keep the zero part (see
  \code{\link{drop1.quenfold}}).
}
\value{
  As for the generic functions; \code{update} gives the refitted model (or
  its call).  \code{confint} gives a matrix with one row per parameter and
  columns for the lower and upper ends.
}
\references{
  Dunn, P. K. and Smyth, G. K. (1996). Randomized quantile residuals.
  \emph{Journal of Computational and Graphical Statistics} \bold{5},
  236--244.
}
\seealso{\code{\link{quenfold}}, \code{\link{summary.quenfold}},
  \code{\link{predict.quenfold}}, \code{\link{simulate.quenfold}},
  \code{\link{drop1.quenfold}}, \link{estfun.quenfold}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  fit <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment,
                  data = bioChemists, dist = "negbin")
  coef(fit)
  coef(fit, model = "zero")
  sqrt(diag(vcov(fit, model = "count")))
  exp(cbind(IRR = coef(fit, model = "count"), confint(fit, model = "count")))
  confint(fit, "log(theta)")
  confint(fit, c("zero_ment", "log(theta)"), method = "profile")
  logLik(fit)
  c(AIC = AIC(fit), BIC = BIC(fit))
  head(residuals(fit))
  r <- residuals(fit, type = "quantile", seed = 1)
  qqnorm(r); qqline(r)

  ## Dropping kid5 from the count part, adding it to the zero part
  fit2 <- update(fit, . ~ . - kid5 | . + kid5)
  formula(fit2)
  if (requireNamespace("lmtest", quietly = TRUE))
    lmtest::lrtest(update(fit, . ~ . | 1), fit)
}
}
\keyword{regression}
\keyword{methods}
