# Whole fits: quenfold() (and the matrix-level quenfold.fit()) against
# pscl's zeroinfl and hurdle, timed side by side in one run with the bench
# package.  The ratios are what to quote (the machines are shared and noisy;
# the absolute times are printed for context only).
#
#  1. bioChemists ZINB with standard errors (915 students, 13 parameters):
#     quenfold(), quenfold.fit() on the same matrices, zeroinfl.
#  2. bioChemists NB hurdle: quenfold(), hurdle.
#  3. A synthetic ZINB at n = 1e5 (p = 4, q = 2): quenfold(), zeroinfl.
#  4. A synthetic NB hurdle at n = 1e5: quenfold(), hurdle.
#
# For each: the log-likelihoods (quenfold's must be no lower than the
# peer's minus 1e-6), the ratios of the median times, and where quenfold's
# time goes.
#
# Usage: Rscript bench/fit-bench.R [--quick]  (with quenfold installed;
#   tools/bench fit does that).  --quick: one round, shorter timings.

for (pkg in c("bench", "pscl"))
  if (!requireNamespace(pkg, quietly = TRUE)) stop("package ", pkg, " is needed", call. = FALSE)
suppressPackageStartupMessages(library(quenfold))
options(width = 120)
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)

# Median time in seconds of each function of a named list.  bench::mark runs
# one function after the other, so the whole measurement is repeated
# `rounds` times and the medians of the rounds are kept: a slow spell of the
# machine then spoils one round only.
medians <- function(fns, rounds = if (quick) 1 else 3, min_time = if (quick) 0.5 else 2) {
  per_round <- replicate(rounds, {
    marks <- bench::mark(exprs = lapply(fns, function(f) as.call(list(f))), min_time = min_time,
                         min_iterations = 3, check = FALSE, filter_gc = FALSE)
    as.numeric(marks$median)
  })
  setNames(apply(matrix(per_round, nrow = length(fns)), 1, median), names(fns))
}

failures <- character()

# fns: named list of functions that fit the same model, quenfold's first
# and the peer's last.
compare_fits <- function(label, fns) {
  fits <- lapply(fns, function(f) f())
  ours <- fits[[1L]]
  peer <- fits[[length(fits)]]
  gap <- ours$loglik - as.numeric(logLik(peer))
  cat(sprintf("\n%s\n  log-likelihood: quenfold %.7f, %s %.7f (difference %+.2e)\n", label,
              ours$loglik, names(fns)[length(fns)], as.numeric(logLik(peer)), gap))
  if (!isTRUE(ours$converged) || gap < -1e-6) failures <<- c(failures, paste(label, ": log-likelihood"))
  med <- medians(fns)
  peer_time <- med[[length(med)]]
  cat("  median time:", paste(sprintf("%s %.4f s", names(med), med), collapse = ", "), "\n")
  ratios <- peer_time / med[-length(med)]
  cat("  ", names(fns)[length(fns)], " / ", paste(sprintf("%s %.1f", names(ratios), ratios),
                                                  collapse = ", "), "\n", sep = "")
  if (!is.null(ours$optim$time))
    cat("  quenfold's phases:", paste(sprintf("%s %.4f s", names(ours$optim$time), ours$optim$time),
                                      collapse = ", "), "\n")
  if (!is.null(ours$optim$counts))
    cat(sprintf("  engine passes: %s; %d iterations\n",
                paste(names(ours$optim$counts), ours$optim$counts, collapse = ", "),
                ours$optim$iterations))
  ratios
}

## -- 1, 2: bioChemists ------------------------------------------------------------

data("bioChemists", package = "pscl", envir = environment())
f_bio <- art ~ fem + mar + kid5 + phd + ment | fem + mar + kid5 + phd + ment
X <- model.matrix(~ fem + mar + kid5 + phd + ment, bioChemists)
y <- bioChemists$art
ratio_zinb <- compare_fits("bioChemists ZINB with standard errors (n = 915, 13 parameters)", list(
  quenfold = function() quenfold(f_bio, data = bioChemists, dist = "negbin"),
  quenfold.fit = function() quenfold.fit(X, y, X, dist = "negbin", zero = "inflation"),
  zeroinfl = function() pscl::zeroinfl(f_bio, data = bioChemists, dist = "negbin")))
ratio_hurdle <- compare_fits("bioChemists NB hurdle with standard errors", list(
  quenfold = function() quenfold(f_bio, data = bioChemists, dist = "negbin", zero = "hurdle"),
  quenfold.fit = function() quenfold.fit(X, y, X, dist = "negbin", zero = "hurdle"),
  hurdle = function() pscl::hurdle(f_bio, data = bioChemists, dist = "negbin")))

## -- 3, 4: synthetic, n = 1e5 ---------------------------------------------------------

set.seed(20261222)
n <- 1e5
syn <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n), z1 = rnorm(n))
mu <- exp(0.5 + 0.3 * syn$x1 - 0.2 * syn$x2 + 0.1 * syn$x3)
syn$y <- ifelse(runif(n) < plogis(-1 + 0.5 * syn$z1), 0, rnbinom(n, size = 1.5, mu = mu))
ratio_syn <- compare_fits("synthetic ZINB with standard errors (n = 1e5, p = 4, q = 2)", list(
  quenfold = function() quenfold(y ~ x1 + x2 + x3 | z1, data = syn, dist = "negbin"),
  zeroinfl = function() pscl::zeroinfl(y ~ x1 + x2 + x3 | z1, data = syn, dist = "negbin")))
syn$h <- ifelse(runif(n) < plogis(0.3 + 0.5 * syn$z1), 0, 1)
positive <- rnbinom(n, size = 1.5, mu = mu)
while (any(redo <- positive == 0)) positive[redo] <- rnbinom(sum(redo), size = 1.5, mu = mu[redo])
syn$yh <- ifelse(syn$h == 0, 0, positive)
ratio_syn_hurdle <- compare_fits("synthetic NB hurdle with standard errors (n = 1e5)", list(
  quenfold = function() quenfold(yh ~ x1 + x2 + x3 | z1, data = syn, dist = "negbin",
                                 zero = "hurdle"),
  hurdle = function() pscl::hurdle(yh ~ x1 + x2 + x3 | z1, data = syn, dist = "negbin")))

cat(sprintf(paste0("\nratios (peer / quenfold): bioChemists ZINB quenfold() %.1f (asked: 10), ",
                   "quenfold.fit() %.1f (asked: 20); bioChemists NB hurdle %.1f (asked: 5); ",
                   "n = 1e5 ZINB %.1f; n = 1e5 NB hurdle %.1f (asked: 20)\n"),
            ratio_zinb[["quenfold"]], ratio_zinb[["quenfold.fit"]], ratio_hurdle[["quenfold"]],
            ratio_syn[["quenfold"]], ratio_syn_hurdle[["quenfold"]]))
if (length(failures)) stop("failed: ", paste(failures, collapse = "; "), call. = FALSE)
