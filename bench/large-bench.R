# Where quenfold()'s time and memory go on large data: a synthetic
# zero-inflated negative binomial fit with standard errors, p = 4 count and
# q = 2 zero coefficients, at n = 1e6 and 1e7.  Each n runs in an R process
# of its own, so that its peak resident memory is that of its fits alone.
#
#  - The phases of each fit: the model frame and the model matrices, the
#    checks of the data, the engine, as the fit records them (optim$time),
#    and the fitted object, the rest of the fit's time.  Within the engine,
#    the plain starting values and one pass over the data (value, gradient
#    and Hessian at the estimates) are timed on their own, and the passes
#    are the fit's count of passes times that.
#  - The peak resident memory of the fit (VmHWM of /proc/self/status, reset
#    through /proc/self/clear_refs just before it) against the size of the
#    data: X, Z and the response in doubles, (p + q + 1) 8 n bytes.  The
#    resident memory before the fit, the data frame and R itself, is part
#    of the peak; the fit's own increase is the peak less that.
#
# The machines are shared and noisy: the times are medians of `rounds` fits
# (3 at 1e6, 2 at 1e7), with their ranges; the memory is that of the first
# fit (R keeps the memory that a fit lets go for the next).
#
# Usage: Rscript bench/large-bench.R [n ...]   (default 1e6 1e7; Linux)
#   QF_BENCH_THREADS (default 8) sets the engine's threads.

suppressPackageStartupMessages(library(quenfold))
ns <- asNamespace("quenfold")
args <- commandArgs(trailingOnly = TRUE)
threads <- as.integer(Sys.getenv("QF_BENCH_THREADS", "8"))

status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 2^10
}

elapsed <- function(expr) {
  t0 <- bench::hires_time()
  force(expr)
  as.numeric(bench::hires_time() - t0)
}

# Counts with mu about 1 to 4, pi about 0.3, theta 1.5.
synthetic <- function(n) {
  set.seed(20261222)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n), z = runif(n))
  mu <- exp(0.5 + 0.3 * d$x1 - 0.2 * d$x2 + 0.1 * d$x3)
  pi0 <- plogis(-1 + 0.5 * d$z)
  d$y <- ifelse(runif(n) < pi0, 0, rnbinom(n, size = 1.5, mu = mu))
  d
}

one_size <- function(n) {
  d <- synthetic(n)
  invisible(gc())
  rounds <- if (n >= 1e7) 2L else 3L
  control <- quenfold.control(threads = threads)
  phases <- NULL
  for (r in seq_len(rounds)) {
    invisible(gc())
    if (r == 1L) {
      before <- status_mb("VmRSS")
      cat("5", file = "/proc/self/clear_refs")
    }
    total <- elapsed(fit <- quenfold(y ~ x1 + x2 + x3 | z, data = d, dist = "negbin",
                                     control = control))
    if (r == 1L) peak <- status_mb("VmHWM")
    time <- fit$optim$time
    phases <- rbind(phases, c(total = total, frame = time[["frame"]],
                              checks = if ("checks" %in% names(time)) time[["checks"]] else NA,
                              engine = time[["engine"]], object = total - sum(time)))
    passes <- fit$optim$counts[["function"]]
    est <- c(unlist(fit$coefficients), log(fit$theta))
    rm(fit)
  }
  y <- as.double(d$y)
  data <- list(family = ns$qf_family("negbin", "inflation"), lower = y, upper = y,
               X = cbind(1, d$x1, d$x2, d$x3), Z = cbind(1, d$z), offset_x = NULL,
               offset_z = NULL, weights = NULL, threads = threads, fixed = NULL)
  start <- median(replicate(3, elapsed(ns$engine_start(data))))
  ev <- ns$local_evaluator(data)
  pass <- median(replicate(3, elapsed(ev$eval(unname(est), c("value", "gradient", "hessian")))))
  ev$close()
  med <- apply(phases, 2, median)
  range_of <- function(k) sprintf("%.3f [%.3f, %.3f]", med[[k]], min(phases[, k]), max(phases[, k]))
  data_mb <- n * (4 + 2 + 1) * 8 / 2^20
  cat(sprintf("\nn = %g, %d threads, %d fits; seconds, median [range]\n", n, threads, rounds))
  cat(sprintf("  whole fit      %s\n", range_of("total")))
  cat(sprintf("  model frame    %s\n", range_of("frame")))
  if (!anyNA(phases[, "checks"])) cat(sprintf("  checks         %s\n", range_of("checks")))
  cat(sprintf(paste0("  engine         %s: starting values %.3f, %d passes %.3f, the rest ",
                     "(by difference) %.3f\n"), range_of("engine"), start, passes, passes * pass,
              med[["engine"]] - start - passes * pass))
  cat(sprintf("  fitted object  %s\n", range_of("object")))
  cat(sprintf(paste0("  peak resident memory %.0f MB = %.2f x the data (%.0f MB); before the fit ",
                     "%.0f MB; the fit's own %.0f MB = %.2f x the data\n"),
              peak, peak / data_mb, data_mb, before, peak - before, (peak - before) / data_mb))
}

if (length(args) >= 2L && args[1L] == "--one") {
  one_size(as.numeric(args[2L]))
} else {
  sizes <- if (length(args)) args else c("1e6", "1e7")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  for (n in sizes)
    system2(file.path(R.home("bin"), "Rscript"), c(script, "--one", n))
}
