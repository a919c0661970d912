# Where the time of a whole fit goes, for installed versions of the package
# side by side in one run: each round fits every configuration once, in a
# fresh random order, each fit in a fresh R process (as bench/vector-bench.R:
# the data are made and the package loaded before the clock starts).  The
# fit is quenfold(y ~ x1 + x2 + x3 | z, dist = "negbin") with its standard
# errors, on the synthetic ZINB of bench/vector-bench.R.  Stages, timed by
# wrapping the package's own functions (milliseconds, medians over the
# rounds):
#   gc      R's garbage collections anywhere in the fit (gc.time()); the
#           other stages are given without the collections within them
#   frame   fit_setup() without its checks: the model frame, the response
#           and the model matrices
#   checks  check_data(): the scan of the response and the rank checks
#   pilot   pilot_fit(): the fit to a subsample that gives the start
#   passes  newton_engine() of the full data: the optimiser's passes
#   means   fitted_means(): the fitted values and residuals
#   rest    everything else (the other starts, the fitted object, vcov())
#
# Usage: Rscript bench/stages-bench.R N THREADS ROUNDS LIB...
#   each LIB a library holding an installed quenfold.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 4) stop("usage: Rscript bench/stages-bench.R N THREADS ROUNDS LIB...")
n <- as.numeric(args[1])
threads <- as.integer(args[2])
rounds <- as.integer(args[3])
libs <- args[-(1:3)]

one_fit <- function(lib) {
  script <- sprintf('
    suppressPackageStartupMessages(library(quenfold, lib.loc = "%s"))
    ns <- asNamespace("quenfold")
    spent <- new.env()
    spent$time <- spent$gc <- numeric(0)
    spent$pilot <- 0L
    # (the pilot fit runs the same functions on its subsample: they count
    # within the pilot alone)
    timed <- function(name) {
      f <- get(name, ns)
      g <- function(...) {
        if (name == "pilot_fit") {
          spent$pilot <- spent$pilot + 1L
          on.exit(spent$pilot <- spent$pilot - 1L)
        } else if (spent$pilot > 0L) return(f(...))
        t0 <- proc.time()[[3L]]
        g0 <- gc.time()[1L]
        on.exit(add = TRUE, {
          spent$time[name] <- sum(spent$time[name], proc.time()[[3L]] - t0, na.rm = TRUE)
          spent$gc[name] <- sum(spent$gc[name], gc.time()[1L] - g0, na.rm = TRUE)
        })
        f(...)
      }
      unlockBinding(name, ns)
      assign(name, g, ns)
    }
    for (name in c("fit_setup", "check_data", "pilot_fit", "newton_engine", "fitted_means"))
      timed(name)
    set.seed(20261222)
    n <- %.0f
    d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n), z = runif(n))
    mu <- exp(0.5 + 0.3 * d$x1 - 0.2 * d$x2 + 0.1 * d$x3)
    pi0 <- plogis(-1 + 0.5 * d$z)
    d$y <- ifelse(runif(n) < pi0, 0, rnbinom(n, size = 1.5, mu = mu))
    ctl <- quenfold.control(threads = %d)
    g0 <- gc.time()[1L]
    t0 <- proc.time()[[3L]]
    fit <- quenfold(y ~ x1 + x2 + x3 | z, data = d, dist = "negbin", control = ctl)
    se <- sqrt(diag(vcov(fit)))
    total <- proc.time()[[3L]] - t0
    # each stage without the collections that fell within it
    own <- function(name)
      if (is.na(spent$time[name])) 0 else spent$time[[name]] - spent$gc[[name]]
    st <- c(total = total, gc = gc.time()[1L] - g0,
            frame = own("fit_setup") - own("check_data"), checks = own("check_data"),
            pilot = own("pilot_fit"), passes = own("newton_engine"), means = own("fitted_means"))
    st["rest"] <- total - sum(st[-1L])
    cat(sprintf("%%.6f", st), "\\n")', lib, n, threads)
  file <- tempfile(fileext = ".R")
  writeLines(script, file)
  on.exit(unlink(file))
  out <- system2(file.path(R.home("bin"), "Rscript"), file, stdout = TRUE)
  as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
}

stages <- c("total", "gc", "frame", "checks", "pilot", "passes", "means", "rest")
times <- array(NA_real_, c(rounds, length(libs), length(stages)))
for (r in seq_len(rounds))
  for (j in sample(length(libs))) times[r, j, ] <- one_fit(libs[j])
cat(sprintf("n = %.0f, %d thread(s), %d rounds; medians in ms (total: median and range)\n",
            n, threads, rounds))
cat(sprintf("%-40s %s\n", "library", paste(sprintf("%7s", stages), collapse = "")))
for (j in seq_along(libs)) {
  med <- apply(times[, j, , drop = FALSE], 3L, median) * 1000
  cat(sprintf("%-40s %s  [%.0f-%.0f]\n", libs[j], paste(sprintf("%7.0f", med), collapse = ""),
              1000 * min(times[, j, 1L]), 1000 * max(times[, j, 1L])))
}
