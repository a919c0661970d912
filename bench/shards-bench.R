# A synthetic ZINB fit (p = 4 count and q = 2 zero coefficients) to data in
# shard files read by the workers of a PSOCK cluster, side by side in one
# run with the one-process fit of all rows and with the in-memory cluster
# fit (cluster = cl).  The ratios are what to quote: the machine is shared
# and noisy.
#
#  1. n rows in S shard files (rds, uncompressed), written by a child
#     process: this process never holds the rows.
#  2. The one-process fit of all rows on one thread of the engine, in a
#     child process that reads and binds the shards (median of rounds).
#  3. quenfold.shards() on W workers of one engine thread each, then the fit
#     (median of rounds): its time, its evaluations, the exchange of one
#     pass without work (the workers answer at once: its latency), the
#     master's peak resident memory growth during the fit (VmHWM after
#     clearing it, /proc/self/clear_refs) against the data's size (rows x
#     columns x 8 bytes), and the size of the fitted object.
#  4. The in-memory cluster fit at n2 rows on W workers against the
#     one-process fit on one thread and the shard fit of the same rows in W
#     files, in a child process: the first fit of the data on the cluster
#     (which ships the rows) and the later ones (the workers kept them),
#     and the shard route for rows the master holds: the rows written to the
#     W files, read by quenfold.shards() and fitted.
#  5. The extrapolation to 1e9 rows on 64 workers from the measured pass:
#     passes x (rows per worker x the time of a row + the exchange at 64
#     workers, taken as 8 times the exchange at 8).
#
# Usage: Rscript bench/shards-bench.R [n] [S] [W] [n2]
#   (default 4e6 16 8 2e6) with quenfold installed.

library(quenfold)
options(width = 120)
ns <- asNamespace("quenfold")
args <- commandArgs(trailingOnly = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")

child <- function(code) {
  f <- tempfile(fileext = ".R")
  writeLines(code, f)
  out <- system2(rscript, f, stdout = TRUE, stderr = FALSE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  eval(parse(text = out[length(out)]))
}

n <- if (length(args) >= 1L) as.numeric(args[1L]) else 4e6
S <- if (length(args) >= 2L) as.integer(args[2L]) else 16L
W <- if (length(args) >= 3L) as.integer(args[3L]) else 8L
n2 <- if (length(args) >= 4L) as.numeric(args[4L]) else 2e6
rounds <- 3L
dir <- tempfile("shards-bench")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)

synthetic <- sprintf('
synthetic <- function(n) {
  set.seed(20261222)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n), z = runif(n))
  mu <- exp(0.5 + 0.3 * d$x1 - 0.2 * d$x2 + 0.1 * d$x3)
  d$y <- ifelse(runif(n) < plogis(-1 + 0.5 * d$z), 0, rnbinom(n, size = 1.5, mu = mu))
  d
}
model <- y ~ x1 + x2 + x3 | z
median_time <- function(f, rounds = %d) median(replicate(rounds, system.time(f())[["elapsed"]]))
', rounds)

model <- y ~ x1 + x2 + x3 | z

## 1. the shard files
files <- file.path(dir, sprintf("shard-%02d.rds", seq_len(S)))
child(c(synthetic, sprintf('
d <- synthetic(%.0f)
files <- c(%s)
ends <- floor(seq_len(%d) * nrow(d) / %d)
starts <- c(0, ends[-length(ends)]) + 1
for (j in seq_along(files)) saveRDS(d[starts[j]:ends[j], ], files[j], compress = FALSE)
cat("TRUE\n")', n, paste0('"', files, '"', collapse = ", "), S, S)))
columns <- 5   # y, x1, x2, x3, z
data_mb <- n * columns * 8 / 2^20

## 2. one process, one thread, all rows
one <- child(c(synthetic, sprintf('
library(quenfold)
d <- do.call(rbind, lapply(c(%s), readRDS))
fit <- quenfold(model, data = d, dist = "negbin", threads = 1)
t <- median_time(function() quenfold(model, data = d, dist = "negbin", threads = 1))
cat(deparse(list(time = t, loglik = fit$loglik, coef = coef(fit),
                 evaluations = fit$counts[["function"]])), "\n")',
  paste0('"', files, '"', collapse = ", "))))

## 3. the shards on W workers
rss <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
cl <- parallel::makeCluster(W)
t_read <- system.time(sh <- quenfold.shards(cl, files, threads = 1))[["elapsed"]]
fit <- quenfold(model, data = sh, dist = "negbin", threads = 1)   # warm
invisible(gc())
before <- rss("VmRSS")
cleared <- tryCatch({
  writeLines("5", "/proc/self/clear_refs")
  TRUE
}, error = function(e) FALSE, warning = function(w) FALSE)
times <- numeric(rounds)
for (r in seq_len(rounds))
  times[r] <- system.time(fit <- quenfold(model, data = sh, dist = "negbin", threads = 1))[["elapsed"]]
peak <- rss("VmHWM")
t_shards <- median(times)
t0 <- Sys.time()
for (i in 1:200) ns$shards_ask(sh, "ping", failure = "ping")
ping <- as.numeric(Sys.time() - t0, units = "secs") / 200
evaluations <- fit$counts[["function"]]
engine <- fit$optim$time[["engine"]]
object_mb <- as.numeric(object.size(fit)) / 2^20
serialized_mb <- length(serialize(fit, NULL)) / 2^20
close(sh)

## 4. in-memory cluster = cl at n2 rows: the first fit (which ships the
## rows), later fits of the same data (the workers kept their blocks), the
## one-process fit and the same rows as W shard files, in one child process
memory <- child(c(synthetic, sprintf('
library(quenfold)
d <- synthetic(%.0f)
cl <- parallel::makeCluster(%d)
fit_cl <- function() quenfold(model, data = d, dist = "negbin", threads = 1, cluster = cl)
first <- numeric(%d)
for (r in seq_along(first)) {
  quenfold(model, data = d[-1, ], dist = "negbin", threads = 1, cluster = cl)   # other data
  first[r] <- system.time(fit_cl())[["elapsed"]]
}
t_cl <- median_time(fit_cl)
t_one <- median_time(function() quenfold(model, data = d, dist = "negbin", threads = 1))
files <- file.path(tempdir(), sprintf("memory-%%02d.rds", seq_along(cl)))
ends <- floor(seq_along(files) * nrow(d) / length(files))
starts <- c(0, ends[-length(ends)]) + 1
for (j in seq_along(files)) saveRDS(d[starts[j]:ends[j], ], files[j], compress = FALSE)
sh <- quenfold.shards(cl, files, threads = 1)
quenfold(model, data = sh, dist = "negbin", threads = 1)
t_sh <- median_time(function() quenfold(model, data = sh, dist = "negbin", threads = 1))
close(sh)
# the shard route for rows the master holds: written to the files, read by
# the workers, fitted
t_route <- median_time(function() {
  for (j in seq_along(files)) saveRDS(d[starts[j]:ends[j], ], files[j], compress = FALSE)
  sh <- quenfold.shards(cl, files, threads = 1)
  quenfold(model, data = sh, dist = "negbin", threads = 1)
  close(sh)
})
parallel::stopCluster(cl)
cat(deparse(list(first = median(first), cluster = t_cl, one = t_one, shards = t_sh,
                 route = t_route)), "\n")',
  n2, W, rounds)))
parallel::stopCluster(cl)

## 5. report
pass <- engine / evaluations
row_time <- max(pass - ping, 0) / (n / W)
extrapolated <- evaluations * (1e9 / 64 * row_time + 8 * ping)
cat(sprintf("\nZINB p = 4, q = 2, n = %.0f in %d shard files, %d workers x 1 thread (machine: %d cores)\n",
            n, S, W, parallel::detectCores()))
cat(sprintf("one process, 1 thread, all rows:     %7.2f s (%d evaluations)\n", one$time,
            one$evaluations))
cat(sprintf("shards, %d workers x 1 thread:        %7.2f s (%d evaluations; speed-up %.1fx)\n", W,
            t_shards, evaluations, one$time / t_shards))
cat(sprintf("  reading the shards:                %7.2f s\n", t_read))
phases <- fit$optim$time
cat(sprintf("  phases: terms %.3f s; model data on the workers, checks, sample %.3f s; engine %.3f s\n",
            phases[["frame"]], phases[["checks"]], phases[["engine"]]))
cat(sprintf("  exchange of a pass without work:   %7.2f ms\n", 1000 * ping))
cat(sprintf("  pass (engine time / evaluations):  %7.2f ms\n", 1000 * pass))
cat(sprintf("  log-likelihood against one process: %.3g relative; estimates %.3g\n",
            abs(fit$loglik / one$loglik - 1), max(abs(coef(fit) / one$coef - 1))))
cat(sprintf("  master's peak RSS growth:          %7.1f MB of %.1f MB of data (%.1f%%)%s\n",
            peak - before, data_mb, 100 * (peak - before) / data_mb,
            if (cleared) "" else " (peak not cleared: an upper bound)"))
cat(sprintf("  fitted object:                     %7.3f MB in memory, %.3f MB serialised (%.2f%%)\n",
            object_mb, serialized_mb, 100 * object_mb / data_mb))
cat(sprintf(paste0("in memory, n = %.0f, %d workers x 1 thread: one process 1 thread %.2f s; ",
                   "cluster = cl %.2f s (%.1fx), its first fit of the data %.2f s (%.1fx); ",
                   "the same rows in %d shards %.2f s (%.1fx); written to the shards, read and ",
                   "fitted %.2f s (%.1fx)\n"),
            n2, W, memory$one, memory$cluster, memory$one / memory$cluster, memory$first,
            memory$one / memory$first, W, memory$shards, memory$one / memory$shards,
            memory$route, memory$one / memory$route))
cat(sprintf("extrapolated: 1e9 rows on 64 workers: %d passes x (%.3g s of rows + %.1f ms of exchange) = %.1f s\n",
            evaluations, 1e9 / 64 * row_time, 8000 * ping, extrapolated))
