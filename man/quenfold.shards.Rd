\name{quenfold.shards}
\alias{quenfold.shards}
\alias{print.quenfold_shards}
\alias{close.quenfold_shards}
\alias{fitted.quenfold_sharded}
\alias{residuals.quenfold_sharded}
\alias{predict.quenfold_sharded}
\alias{model.frame.quenfold_sharded}
\alias{weights.quenfold_sharded}
\title{Data Read in Shards by the Workers of a Cluster}
\description{
  Reads a data set that is split in shards (files, or the results of
  queries) on the workers of a cluster, which keep them, so that
  \code{quenfold(formula, data = shards)} can fit a model to all their rows
  without the master ever holding them.
}
\usage{
quenfold.shards(cl, files, read = readRDS, threads = 1L)

\method{close}{quenfold_shards}(con, \dots)
\method{fitted}{quenfold_sharded}(object, \dots)
\method{residuals}{quenfold_sharded}(object, type = c("pearson", "response"), \dots)
\method{predict}{quenfold_sharded}(object, newdata, \dots, write = NULL)
\method{weights}{quenfold_sharded}(object, type = c("prior", "working"), \dots)
}
\arguments{
  \item{cl}{a cluster of the \pkg{parallel} package (PSOCK workers on
    this host or on others, \code{\link[parallel]{makeCluster}}).}
  \item{files}{the shards: a character vector of files, or any vector of
    shard numbers, one entry per shard, each passed to \code{read}.  The
    shards go to the workers in runs of consecutive shards: of \eqn{S}
    shards and \eqn{W} workers, worker \eqn{w} holds shards
    \eqn{\lfloor (w-1)S/W \rfloor + 1}{floor((w - 1) S / W) + 1} to
    \eqn{\lfloor wS/W \rfloor}{floor(w S / W)}.}
  \item{read}{a function of one entry of \code{files} that returns the
    shard as a data frame, run on the worker (\code{readRDS},
    \code{read.csv}, or a function of a shard number that runs a query).
    It travels to the workers with its environment.}
  \item{threads}{the engine's threads on each worker.}
  \item{con, object}{shards, or a fit on shards.}
  \item{type}{the type of residuals; of weights, only \code{"prior"}.}
  \item{newdata, \dots}{as for \code{\link{predict.quenfold}}.}
  \item{write}{\code{NULL}, or a function \code{function(values, shard)}
    run on the workers: each shard's predictions then stay on its worker
    and go to \code{write} with the shard's entry of \code{files} (to be
    saved next to the shard, say); the result is the number of rows of
    each shard.}
}
\details{
  Every shard must have the same columns, of the same kinds (numbers of
  either storage; factors and characters).  The factor levels are those of
  all shards, as \code{rbind} of the shards would merge them (the first
  shard's levels, then each new level in the order of the shards);
  characters become factors of their sorted values.

  \code{quenfold(formula, data = shards, ...)} agrees the model's terms
  with the workers: the levels that the model frames hold, the centre and
  scale of \code{scale()} terms from sums over all shards.  Terms whose
  values are fitted to all rows in other ways (\code{poly()},
  \code{ns()} without knots, \code{x - mean(x)}) are refused with an error
  that names them.  Each worker then makes its shards' model matrices,
  and every evaluation of the likelihood is one exchange: the master sends
  the parameters and adds the shards' sums of value, gradient and Hessian
  in the order of the shards.  Each shard's sums are formed the same way on
  any worker and with any \code{threads}, so a fit to the same shards is
  the same to the last bit on any number of workers; against the fit of
  one process to all rows it differs by the order of summation (about
  1e-15 relative).  The starting values and the pilot fit see the rows
  that they see in one process (every k-th row of positive weight over
  the shards in order), which come to the master: 20000 rows or, from
  500000 rows, a fiftieth of them, and at most a million.

  The fit is a \code{quenfold} fit (class
  \code{c("quenfold_sharded", "quenfold")}) that keeps no rows: its
  \code{summary}, \code{coef}, \code{vcov}, \code{logLik}, \code{anova},
  \code{drop1} and \code{predict} with \code{newdata} work as for any
  fit; \code{fitted}, \code{residuals} and \code{predict} without
  \code{newdata} and \code{weights} are computed by the workers and gathered in shard order,
  and need the shards still open.  \code{summary} gathers the Pearson
  residuals.  Not on shards: \code{x = TRUE}, the model frame
  (\code{model} and \code{y} are ignored), quantile residuals.

  Random intercepts: one random intercept \code{(1 | g)} per part (the
  count part, the zero part or both), of one grouping factor, with
  \code{nAGQ} as in one process, are fitted when the rows of each group
  lie in one shard; a group found in two shards is an error that names it
  and the two shards.  The groups are those of all shards (the levels of a
  factor, else the sorted values).  Each worker forms the marginal
  likelihood of its shards' groups, and the master adds the shards' sums in
  shard order, so the fit is again the same to the last bit on any number
  of workers, and agrees with the one-process fit to about 1e-14 relative
  (the standard errors, from a Hessian differenced from the gradient, to
  about 1e-10).  The start is the fit without random effects on the
  shards, as in one process (with, for a zero part with an offset, the
  second start that one process tries, from the zero part's binary
  regression, its steps summed over the shards).  The fit (class
  \code{c("quenfold_sharded_mixed", "quenfold_sharded", "quenfold_mixed",
  "quenfold")}) keeps the groups' modes: \code{summary}, \code{coef},
  \code{vcov}, \code{logLik}, \code{VarCorr}, \code{ranef},
  \code{anova}, Wald \code{confint}, and \code{predict} and
  \code{simulate} with \code{newdata} (given the modes or at the
  population level) work as for a mixed fit in one process;
  \code{fitted}, the Pearson and response \code{residuals} and
  \code{weights} of the shards' rows, given the groups' modes, are
  computed by the workers; \code{predict} and \code{simulate} without
  \code{newdata}, the rootogram and profile intervals are errors.
  Random slopes, several grouping factors and dispersion formulas with
  random terms are refused with an error that names the terms: fit them
  in one R process.  Columns
  that are linear combinations of others over all shards' fitted rows are
  left out, as in one process (their coefficients are \code{NA}): the same
  columns, found from the QR decomposition of the shards' triangular
  factors stacked in shard order.  Variables of the formula that are not
  columns of the shards are looked up on the workers' global environment.

  Faults: a shard that cannot be read, or whose columns differ from the
  first shard's, is an error that names it; so is a bad row (a negative
  count, a missing weight). A worker that dies is an error that names the
  shards it held; the shards are then unusable (the files are never
  written), and the cluster must be replaced.  \code{close(shards)} lets
  the workers drop them.
}
\value{
  \code{quenfold.shards} returns an object of class
  \code{"quenfold_shards"}: the cluster, the shards' labels, workers and
  rows, their columns and factor levels, and the first rows of each
  shard (a prototype of the data for the model's terms).
}
\seealso{\code{\link{quenfold}}; \file{docs/clusters.md} for clusters
  over several machines.}
\examples{
\donttest{
cl <- parallel::makeCluster(2)
d <- data.frame(x = rnorm(400))
d$y <- rpois(400, exp(0.5 + 0.3 * d$x))
files <- file.path(tempdir(), c("a.rds", "b.rds"))
saveRDS(d[1:200, ], files[1])
saveRDS(d[201:400, ], files[2])
sh <- quenfold.shards(cl, files)
fit <- quenfold(y ~ x, data = sh)
summary(fit)
close(sh)
parallel::stopCluster(cl)
}
}
\keyword{regression}
