# Whole fits: quenfold() against pscl::zeroinfl, timed side by side in one
# run with the bench package.  The ratios are what to quote (the machines
# are shared and noisy; the absolute times are printed for context only).
#
#  1. The bioChemists ZINB fit with standard errors (915 students, 12
#     coefficients and log(theta)), both with their default settings.
#  2. A synthetic ZINB fit at n = 1e5 (p = 4, q = 2), the same.
#
# For each: the log-likelihoods of both fits (quenfold's must be no lower
# than zeroinfl's minus 1e-6), the ratio of the median times, and where
# quenfold's time goes (model frame, starting values, optimiser, standard
# errors) with the number of engine passes.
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

compare_fits <- function(label, formula, data) {
  ours <- function() quenfold(formula, data = data, dist = "negbin")
  theirs <- function() pscl::zeroinfl(formula, data = data, dist = "negbin")
  a <- ours()
  b <- theirs()
  gap <- a$loglik - b$loglik
  cat(sprintf("\n%s\n  log-likelihood: quenfold %.7f, zeroinfl %.7f (quenfold - zeroinfl %+.2e)\n",
              label, a$loglik, b$loglik, gap))
  if (!a$converged || gap < -1e-6) failures <<- c(failures, paste(label, ": log-likelihood"))
  se_gap <- max(abs(sqrt(diag(a$vcov)) / sqrt(diag(b$vcov)) - 1))
  cat(sprintf("  largest coefficient difference %.1e, largest relative SE difference %.1e\n",
              max(abs(unlist(a$coefficients) - unlist(b$coefficients))), se_gap))

  med <- medians(list(quenfold = ours, zeroinfl = theirs))
  cat(sprintf("  median time: quenfold %.4f s, zeroinfl %.4f s; zeroinfl / quenfold %.1f\n",
              med[["quenfold"]], med[["zeroinfl"]], med[["zeroinfl"]] / med[["quenfold"]]))

  # Where quenfold's time goes: the phases recorded in the fit, medians of
  # repeated fits.
  runs <- replicate(if (quick) 3 else 9, {
    t0 <- Sys.time()
    phases <- ours()$optim$time
    c(phases, rest = as.numeric(Sys.time() - t0, units = "secs") - sum(phases))
  })
  phases <- apply(runs, 1, median)
  cat(sprintf("  quenfold phases (median of %d fits): %s\n", ncol(runs),
              paste(sprintf("%s %.4f s", names(phases), phases), collapse = ", ")),
      "  (rest: building the fitted object)\n", sep = "")
  cat(sprintf("  engine passes: %d with the value, %d with the gradient; %d iterations\n",
              a$optim$counts[["function"]], a$optim$counts[["gradient"]], a$optim$iterations))
  med[["zeroinfl"]] / med[["quenfold"]]
}

## -- 1: bioChemists ------------------------------------------------------------

data("bioChemists", package = "pscl", envir = environment())
ratio_bio <- compare_fits("bioChemists ZINB fit with standard errors (n = 915, 13 parameters)",
                          art ~ fem + mar + kid5 + phd + ment | fem + mar + kid5 + phd + ment,
                          bioChemists)

## -- 2: synthetic, n = 1e5 ---------------------------------------------------------

set.seed(20261222)
n <- 1e5
syn <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n), z1 = rnorm(n))
mu <- exp(0.5 + 0.3 * syn$x1 - 0.2 * syn$x2 + 0.1 * syn$x3)
syn$y <- ifelse(runif(n) < plogis(-1 + 0.5 * syn$z1), 0, rnbinom(n, size = 1.5, mu = mu))
ratio_syn <- compare_fits("synthetic ZINB fit with standard errors (n = 1e5, p = 4, q = 2)",
                          y ~ x1 + x2 + x3 | z1, syn)

cat(sprintf("\nratios (zeroinfl / quenfold): bioChemists %.1f (asked: 5), n = 1e5 %.1f (asked: 20)\n",
            ratio_bio, ratio_syn))
if (length(failures)) stop("failed: ", paste(failures, collapse = "; "), call. = FALSE)
