\name{plot.quenfold}
\alias{plot.quenfold}
\title{Hanging Rootogram of a quenfold Fit}
\description{
  Draws a hanging rootogram of the observed against the expected
  frequencies of a fit: for each count, or for interval data each class of
  intervals, a bar of height \eqn{\sqrt{observed}}{sqrt(observed)} hangs from
  the curve of \eqn{\sqrt{expected}}{sqrt(expected)}.
}
\usage{
\method{plot}{quenfold}(x, main = NULL, xlab = NULL, ylab = NULL,
     col = "grey75", border = "grey35", col.expected = "firebrick",
     max.classes = 40L, \dots)
}
\arguments{
  \item{x}{a fit of \code{\link{quenfold}}.}
  \item{main, xlab, ylab}{titles; by default the model, the response and
    the scale of the bars.}
  \item{col, border}{the fill and border colours of the bars.}
  \item{col.expected}{the colour of the curve of expected frequencies.}
  \item{max.classes}{the largest number of classes of exact counts (at
    least 2): beyond it the counts are grouped into ranges (see Details).}
  \item{\dots}{graphical parameters passed to \code{\link{plot.default}}.}
}
\details{
  For exact counts the classes are the counts from 0 to the largest
  observed, one class per count when there are at most
  \code{max.classes} of them.  Larger counts are grouped: the classes are
  the ranges \eqn{[e_j, e_{j+1} - 1]}{[e_j, e_(j+1) - 1]} whose ends
  \eqn{e_j} grow geometrically from 1 to the largest count plus one (and 0
  is a class of its own), so that the small counts keep a class each and
  there are at most \code{max.classes} classes however large the counts;
  the bars and the curve of such ranges show the frequencies per count
  (the frequency of the range divided by its width), so that the curve
  does not jump where the width grows:
  a fit to counts of \eqn{10^6} or \eqn{10^9} plots as fast as one to
  counts of 10.  For interval data the classes partition the counts from
  0 to the largest end of the response: intervals that overlap one
  another (exact counts \eqn{[y, y]} included, when some counts are
  recorded exactly and others as intervals) form one class from their
  least lower to their largest upper end, so that each observation lies
  in exactly one class, and counts that no interval covers form classes
  of their own, observed never; the distinct intervals of a response
  recorded in disjoint classes are the classes themselves.  With an open
  top class \eqn{[L, \infty)}{[L, Inf)} the expected frequencies sum to
  the total weight.  The observed frequency
  of a class is the total weight of its observations; its expected
  frequency is
  \eqn{\sum_i w_i P(Y_i \in \mathrm{class})}{sum_i w_i P(Y_i in class)} under
  the fitted model, from the fitting engine's probabilities of intervals
  (so the cost does not grow with the width of a class).  A bar that ends
  above the zero line marks a class that the model expects more often than
  it was seen, one that ends below it a class seen more often than
  expected.
}
\value{
  Invisibly, a data frame with one row per class (named by its count or
  interval) and columns \code{lower}, \code{upper}, \code{observed} and
  \code{expected}.
}
\seealso{\code{\link{quenfold}}, \code{\link{predict.quenfold}}.}
\examples{
if (requireNamespace("pscl", quietly = TRUE)) {
  data("bioChemists", package = "pscl")
  fit_pois <- quenfold(art ~ fem + mar + kid5 + phd + ment, data = bioChemists)
  fit_zinb <- quenfold(art ~ fem + mar + kid5 + phd + ment | ment,
                       data = bioChemists, dist = "negbin")
  op <- par(mfrow = c(1, 2))
  plot(fit_pois)
  freq <- plot(fit_zinb)
  par(op)
  freq
}
}
\keyword{hplot}
