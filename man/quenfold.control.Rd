\name{quenfold.control}
\alias{quenfold.control}
\title{Control Parameters of a quenfold Fit}
\description{
  The settings of the optimiser, of the standard errors and of the
  engine's threads for \code{\link{quenfold}} and
  \code{\link{quenfold.fit}}.
}
\usage{
quenfold.control(method = "newton",
                 maxit = if (method == "newton") 100L else 10000L,
                 reltol = if (method == "newton") 1e-12
                          else .Machine$double.eps^(1/1.6),
                 start = NULL, hessian = TRUE, trace = FALSE,
                 threads = getOption("quenfold.threads", default_threads()),
                 optim.control = list())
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
    (not its log); parts left out are started as usual.  Every part must
    be named.}
  \item{hessian}{whether to compute the standard errors.}
  \item{trace}{whether to print the progress of the optimiser.}
  \item{threads}{the number of threads of the compiled engine, a whole
    number of at least 1 (with a \code{cluster}, per worker as well; the
    workers take 1 unless \code{threads} or the option is given, so that
    workers on one host do not each take the host's default).  The
    default is the option \code{quenfold.threads} when it is set, and
    otherwise half the machine's physical cores
    (\code{parallel::detectCores(logical = FALSE) \%/\% 2}, at least 1), at
    most 2 when the environment variable \code{_R_CHECK_LIMIT_CORES_} is
    set (as \code{R CMD check --as-cran} sets it).  The results are the
    same, bit for bit, for any number of threads.}
  \item{optim.control}{a list of further settings of \code{\link{optim}}'s
    \code{control} for its methods (\code{parscale}, \code{REPORT},
    \code{lmm}, \dots); \code{maxit}, \code{reltol} and \code{trace} are
    given as the arguments above.  Unknown names are an error.}
}
\details{
  The \code{"newton"} optimiser takes Newton steps on the exact Hessian of
  the negative log-likelihood that the compiled engine returns with the
  value and gradient, with a line search (and a step towards the gradient
  where the Hessian is not positive definite).  It has converged when the
  Newton step predicts a change of the negative log-likelihood of at most
  \code{reltol} times its size and at most \eqn{10^{-9}}{1e-9} (the
  predicted change is half the squared length of the step in units of the
  standard errors).  A predicted change below the rounding of the
  log-likelihood itself (128 units in the last place of its size), which no
  line search can see, ends the fit with Newton's full step.  With weights,
  the absolute part \eqn{10^{-9}}{1e-9} and the other absolute thresholds
  of the stopping rules are multiplied by the mean positive weight, so that
  weights \eqn{c w}{c w} give the estimates of the weights \eqn{w}{w} for
  any \eqn{c > 0}{c > 0}.  A line search that must cut three of five
  consecutive steps to \eqn{2^{-10}}{2^-10} of Newton's or less, while
  much remains to gain, ends the fit as not converged, with a message that the
  likelihood's derivatives do not describe its value there (each further
  step would cost dozens of evaluations for a vanishing gain).

  \strong{Starts.}  Without \code{start}, a fit starts from plain fits by
  reweighted least squares: a Poisson fit of the count part, a binary fit
  of the zero part (both with their offsets and the zero part's link), and
  for zero inflation two rounds of an EM step between them.  The
  likelihood of zero inflation can have several maxima, so a
  zero-inflated fit is also fitted from a second start, the separate
  Poisson and binary regressions taken to convergence with
  \eqn{\theta = 1}{theta = 1} (the start of \code{pscl::zeroinfl}), and
  keeps the better maximum when
  \itemize{
    \item the first maximum looks doubtful (not converged, a Hessian that
      is not positive definite, or \eqn{\pi}{pi} near 0 or 1 throughout;
      then the plain fits without the EM step are tried too), or
    \item the fit is cheap and has few data per parameter: fewer than 10
      positive counts (of positive weight) per parameter, and at most
      \eqn{2 \times 10^5}{2e5} observations times parameters.  That is
      where local maxima are common (in random designs of 150 observations
      and 85 parameters one start or the other stops short in most fits;
      with 30 or more observations per parameter we have not seen it) and
      where a second fit costs milliseconds.  The positive counts measure
      the data because they are what the count part cannot leave to the
      zero part: 5 of them among 1500 zeros are few for a model of 5
      parameters.  Fits with more data per parameter, the common ones, are
      fitted once and take no longer.
  }
  Under the same rule, a zero-inflated negative binomial fit whose maximum
  in \eqn{\theta}{theta} is its Poisson limit (the score of
  \eqn{1/\theta}{1/theta} is not positive there) is also fitted from
  finite starts (\eqn{\theta}{theta} = 1 and 0.05), and a finite
  \eqn{\theta}{theta} that is better is kept: a small
  \eqn{\theta}{theta} can explain the zeros by the count law itself, a
  maximum far from the limit's.  With \code{start} given, a fit starts
  there only.

  \code{quenfold.control} takes no other arguments: a misspelt setting is
  an error.  A control list made by hand, such as
  \code{list(method = "BFGS")}, is completed by \code{quenfold.control}
  when it is given to \code{\link{quenfold}} or \code{\link{quenfold.fit}},
  so that its entries are checked and the settings it leaves out take
  their defaults (here \code{maxit = 10000}); an entry that is not an
  argument of \code{quenfold.control} is an error.
}
\value{A list of the settings (of class \code{"quenfold_control"}), stored
  in the fit as \code{control}.}
\seealso{\code{\link{quenfold}}, \code{\link{quenfold.fit}}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  f <- art ~ fem + mar + kid5 + phd + ment | ment
  newton <- quenfold(f, data = bioChemists, dist = "negbin",
                     control = quenfold.control(threads = 2))
  bfgs <- quenfold(f, data = bioChemists, dist = "negbin",
                   control = quenfold.control(method = "BFGS",
                                              optim.control = list(REPORT = 5)))
  print(rbind(newton = c(iterations = newton$iterations, logLik = newton$loglik),
              BFGS = c(iterations = bfgs$iterations, logLik = bfgs$loglik)))

  ## Starting values as in pscl: theta on its own scale
  start <- list(count = coef(newton, model = "count"), zero = c(-1, -0.5),
                theta = 2)
  quenfold(f, data = bioChemists, dist = "negbin",
           control = quenfold.control(start = start))$iterations
}
}
\keyword{regression}
