# Whole fits with standard errors, an earlier version of the package
# against this one, side by side in one run: each round fits every
# configuration once, in a fresh random order, each fit in a fresh R
# process that loads one of the two installations, so that a slow spell of
# the shared machine falls on both.  Synthetic ZINB as in threads-bench.R
# (p = 4 count and q = 2 zero coefficients, theta 1.5),
# quenfold(y ~ x1 + x2 + x3 | z, dist = "negbin"), and the same data fitted
# as a Poisson model without a zero part, at n = 1e6 on 1 and 8 threads.
# The table gives the median time of the fit alone (the data are made and
# the package loaded before the clock starts) and the before / after ratio,
# and whether the two log-likelihoods agree to 1e-10 relative.
#
# Usage: Rscript bench/vector-bench.R BEFORE_LIB AFTER_LIB [ROUNDS] [N]
#   where each LIB is a library holding an installed quenfold.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) stop("usage: Rscript bench/vector-bench.R BEFORE_LIB AFTER_LIB [ROUNDS] [N]")
libs <- c(before = args[1], after = args[2])
rounds <- if (length(args) >= 3) as.integer(args[3]) else 3L
n <- if (length(args) >= 4) as.numeric(args[4]) else 1e6

one_fit <- function(lib, model, threads, n) {
  script <- sprintf('
    suppressPackageStartupMessages(library(quenfold, lib.loc = "%s"))
    set.seed(20261222)
    n <- %.0f
    d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n), z = runif(n))
    mu <- exp(0.5 + 0.3 * d$x1 - 0.2 * d$x2 + 0.1 * d$x3)
    pi0 <- plogis(-1 + 0.5 * d$z)
    d$y <- ifelse(runif(n) < pi0, 0, rnbinom(n, size = 1.5, mu = mu))
    ctl <- quenfold.control(threads = %d)
    t0 <- proc.time()[["elapsed"]]
    fit <- if ("%s" == "zinb") {
      quenfold(y ~ x1 + x2 + x3 | z, data = d, dist = "negbin", control = ctl)
    } else {
      quenfold(y ~ x1 + x2 + x3, data = d, dist = "poisson", control = ctl)
    }
    se <- sqrt(diag(vcov(fit)))
    t1 <- proc.time()[["elapsed"]]
    cat(sprintf("%%.17g %%.17g\\n", t1 - t0, as.numeric(logLik(fit))))', lib, n, threads, model)
  file <- tempfile(fileext = ".R")
  writeLines(script, file)
  on.exit(unlink(file))
  out <- system2(file.path(R.home("bin"), "Rscript"), file, stdout = TRUE)
  as.numeric(strsplit(tail(out, 1), " ")[[1]])
}

configs <- expand.grid(model = c("zinb", "poisson"), threads = c(1L, 8L), version = names(libs),
                       stringsAsFactors = FALSE)
times <- matrix(NA_real_, rounds, nrow(configs))
loglik <- rep(NA_real_, nrow(configs))
for (r in seq_len(rounds))
  for (j in sample(nrow(configs))) {
    res <- one_fit(libs[[configs$version[j]]], configs$model[j], configs$threads[j], n)
    times[r, j] <- res[1]
    loglik[j] <- res[2]
  }
med <- apply(times, 2, median)
cat(sprintf("n = %.0f, %d rounds; medians of the fit with standard errors, seconds\n", n, rounds))
cat(sprintf("%-8s %7s %9s %9s %7s  %s\n", "model", "threads", "before", "after", "ratio",
            "logLik agrees (1e-10)"))
for (m in unique(configs$model)) for (t in unique(configs$threads)) {
  b <- which(configs$model == m & configs$threads == t & configs$version == "before")
  a <- which(configs$model == m & configs$threads == t & configs$version == "after")
  agree <- abs(loglik[a] - loglik[b]) <= 1e-10 * abs(loglik[b])
  cat(sprintf("%-8s %7d %9.3f %9.3f %7.2f  %s\n", m, t, med[b], med[a], med[b] / med[a],
              if (agree) "yes" else "NO"))
}
