\name{quenfold-emmeans}
\alias{quenfold-emmeans}
\alias{recover_data.quenfold}
\alias{emm_basis.quenfold}
\title{Estimated Marginal Means of quenfold Fits with emmeans}
\description{
  Methods that let the \pkg{emmeans} package work with fits of
  \code{\link{quenfold}}, with the modes it offers for
  \code{pscl::zeroinfl} and \code{pscl::hurdle} fits.  They are registered
  when \pkg{emmeans} is loaded.
}
\usage{
\method{recover_data}{quenfold}(object, mode = c("response", "count", "zero", "prob0",
             "link"), \dots)
\method{emm_basis}{quenfold}(object, trms, xlev, grid,
          mode = c("response", "count", "zero", "prob0", "link"), lin.pred = FALSE,
          vcov., \dots)
}
\arguments{
  \item{object}{a fit of \code{\link{quenfold}}.}
  \item{mode}{what the reference grid predicts:
    \code{"response"} the mean \eqn{E[Y]}; \code{"count"} the mean
    \eqn{\mu}{mu} of the count distribution; \code{"zero"} the probability
    of a zero that the zero part gives, as \code{predict(type = "zero")}
    (the probability of a structural zero with zero inflation,
    \eqn{P(Y = 0)} for a hurdle); \code{"prob0"} \eqn{P(Y = 0)};
    \code{"link"} the count part's linear predictor \eqn{\log\mu}{log mu}.}
  \item{lin.pred}{for modes \code{"count"} and \code{"zero"}: \code{TRUE} to show
    the linear predictor of the part, with its link as the transformation
    (so that \code{regrid()} and \code{type = "response"} back-transform
    it).}
  \item{vcov.}{the covariance to use: by default the fit's
    \code{vcov.full}, which includes \eqn{\log\theta}{log theta}; a matrix
    of the coefficients alone (such as \code{vcov(fit)}) or a function that
    gives one holds \eqn{\theta} at its estimate, as emmeans's methods for
    \pkg{pscl} fits do.}
  \item{trms, xlev, grid}{supplied by \pkg{emmeans}.}
  \item{\dots}{passed on by \pkg{emmeans}.}
}
\details{
  The mean \eqn{\mu = \exp(x^T\beta + o)}{mu = exp(x'beta + o)} of the
  count distribution has the count part's linear predictor as its basis,
  as \pkg{emmeans} gives \code{glm} fits: modes \code{"count"} and
  \code{"link"} of every model, and mode \code{"response"} of a model
  without a zero part, are linear functions of \eqn{\beta}{beta} with the
  log as transformation.  Mode \code{"count"} is shown back-transformed
  unless \code{lin.pred = TRUE}.  A model without a zero part (Poisson,
  negative binomial, geometric) is treated as \code{MASS::glm.nb} and
  \code{glm} fits are: its reference grid is on the scale of the linear
  predictor, \code{summary(type = "response")} and \code{regrid()} give
  means, and the means of a grid's margins are back-transformed averages
  of the linear predictor, as \pkg{emmeans} forms them for those fits
  (so \code{lin.pred} does not apply to it); mode \code{"link"} is the same
  for every model.  The two-part modes are as before.  Their contrasts
  and \code{joint_tests()} are Wald tests of the coefficients, as for
  \code{MASS::glm.nb} fits (and \code{glmmTMB}'s \code{component =
  "cond"}); an \code{offset} given to \code{emmeans} or \code{ref_grid}
  is added to the linear predictor; and the coefficients of aliased
  columns of a rank-deficient model matrix are \code{NA}, with the null
  space of the model matrix as the basis of the non-estimable functions,
  so that a cell the fit cannot estimate is \code{nonEst}.
  Terms such as \code{scale(x)} and \code{poly(x, 2)} are evaluated on
  the grid with the fit's own centring and basis.

  The other modes are nonlinear in both parts.  They are linearised on
  the grid by the delta method in all
  the parameters, as \code{\link{predict.quenfold}} does, with
  asymptotic (\eqn{z}) degrees of freedom for every model.  Given the
  same coefficients and covariance (and \code{vcov. = vcov(fit)}), the
  estimates and standard errors agree with those of \pkg{emmeans} for a
  \code{zeroinfl} or \code{hurdle} fit of the same model, with these
  differences: the uncertainty of \eqn{\theta} counts by default; mode
  \code{"zero"} of a hurdle model is \eqn{P(Y = 0)}, where emmeans gives
  \pkg{pscl}'s ratio of the two parts' probabilities of a positive count;
  the delta method of \code{"prob0"} for zero inflation includes the
  derivative of \eqn{\mu}{mu} in the linear predictor; the hurdle's zero
  part uses the derivative of its own link; and hurdle fits have
  asymptotic degrees of freedom rather than the residual ones.

  Offsets enter through the \code{offset()} terms of the formula,
  evaluated on the grid; an \code{offset} argument of the call is not
  seen by \pkg{emmeans}.  For the nonlinear modes an offset given to
  \code{ref_grid(offset = )} replaces the count part's \code{offset()}
  terms in each cell's linear predictor; \pkg{emmeans} would add an
  offset given to \code{emmeans()} or \code{contrast()} to the means and
  probabilities themselves, and that is an error (give the exposure to
  the reference grid, through \code{offset} or \code{at}).
}
\value{
  What \pkg{emmeans} expects of these methods: a data frame of the
  predictors for \code{recover_data}, and a list with the linear function,
  estimates and covariance of the grid for \code{emm_basis}.
}
\seealso{\code{\link{predict.quenfold}}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE) &&
    requireNamespace("emmeans", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  fit <- quenfold(art ~ fem + mar + kid5 + ment | ment, data = bioChemists,
                  dist = "negbin")
  emmeans::emmeans(fit, ~ fem | mar)
  emmeans::emmeans(fit, ~ fem, mode = "prob0")
  pairs(emmeans::emmeans(fit, ~ fem, mode = "count"))
  emmeans::joint_tests(fit, mode = "count")
}
}
\keyword{regression}
