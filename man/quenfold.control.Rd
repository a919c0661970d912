\name{quenfold.control}
\alias{quenfold.control}
\title{Control Parameters of a quenfold Fit}
\description{
  The settings of the optimiser and of the standard errors for
  \code{\link{quenfold}}.
}
\usage{
quenfold.control(method = "newton",
                 maxit = if (method == "newton") 100L else 10000L,
                 reltol = if (method == "newton") 1e-12
                          else .Machine$double.eps^(1/1.6),
                 start = NULL,
                 hessian = TRUE, trace = FALSE, ...)
}
\arguments{
  \item{method}{the optimiser: \code{"newton"} (the default, see Details),
    or one of \code{\link{optim}}'s methods \code{"BFGS"}, \code{"CG"},
    \code{"L-BFGS-B"} and \code{"Nelder-Mead"} on the same likelihood and
    analytic gradient.}
  \item{maxit}{the largest number of iterations.}
  \item{reltol}{the relative convergence tolerance on the negative
    log-likelihood (for \code{optim}'s methods the default is theirs, as in
    pscl).}
  \item{start}{\code{NULL}, or starting values as in
    \code{pscl::zeroinfl.control}: \code{list(count = , zero = , theta = )}
    with the count coefficients, the zero coefficients and \eqn{\theta}
    (not its log); parts left out are started as usual.}
  \item{hessian}{whether to compute the Hessian and from it the standard
    errors.}
  \item{trace}{whether to print the progress of the optimiser.}
  \item{\dots}{further control arguments of \code{\link{optim}} for its
    methods.}
}
\details{
  The \code{"newton"} optimiser starts with steps on the cross-product of
  the observations' score rows (BHHH), which the compiled engine returns with
  the value and gradient, and continues with Newton steps on a Hessian formed
  by differencing the analytic gradient once those steps slow down; every
  step is halved until the likelihood increases.  It has converged when the
  Newton step predicts a change of the negative log-likelihood of at most
  \code{reltol} times its size.
}
\value{A list of the settings, stored in the fit as \code{control}.}
\seealso{\code{\link{quenfold}}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  f <- art ~ fem + mar + kid5 + phd + ment | ment
  newton <- quenfold(f, data = bioChemists, dist = "negbin")
  bfgs <- quenfold(f, data = bioChemists, dist = "negbin",
                   control = quenfold.control(method = "BFGS"))
  print(rbind(newton = c(newton$optim$counts, logLik = newton$loglik),
              BFGS = c(bfgs$optim$counts, logLik = bfgs$loglik)))

  ## Starting values as in pscl: theta on its own scale
  start <- list(count = coef(newton, model = "count"), zero = c(-1, -0.5),
                theta = 2)
  quenfold(f, data = bioChemists, dist = "negbin",
           control = quenfold.control(start = start))$optim$iterations
}
}
\keyword{regression}
