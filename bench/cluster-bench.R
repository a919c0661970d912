# A synthetic ZINB fit (p = 4 count and q = 2 zero coefficients) spread over
# PSOCK clusters of 1, 2, 4, 8 and all cores' workers, timed side by side in
# one run against the one-process evaluation and fit and against
# pscl::zeroinfl.  The ratios are what to quote: the machines are shared and
# noisy, the absolute times are printed for context only.
#
#  1. One evaluation (value and gradient, what the optimiser asks for) on
#     every cluster against the one-process evaluator: median of rounds that
#     run every configuration once each, in a fresh random order per round,
#     so that a slow spell of the machine falls on all of them.  Speed-up is
#     the one-process time over the cluster's; efficiency the speed-up over
#     the number of workers.  "ceiling" is the efficiency that the machine
#     allows: every worker evaluates its own block at the same time, timed
#     on the worker, with no master and no messages; the slowest worker's
#     time over the one-process time.
#     The same again with worker j of every cluster bound to core j
#     (parallel::mcaffinity, Linux): the kernel wakes an idle worker where it
#     likes, and two workers of one cluster may then share a core for the
#     whole of a short evaluation while other cores are idle.
#  2. The whole fit, quenfold(y ~ x1 + x2 + x3 | z, dist = "negbin") with
#     standard errors, on every cluster and in one process, in rounds as
#     above, with the phases the fit records (optim$time: the model frame,
#     the checks, the engine), both with the workers where the kernel puts
#     them and bound to cores; pscl::zeroinfl on the same data, once (at
#     n = 1e6 it takes about a minute).
#  3. Where the time of the 8-worker fit goes: the model frame and checks,
#     the starting values (timed on their own), shipping, the evaluations'
#     exchanges, the rest of the engine's R work, the fitted object.
#  4. All of it again at n = 1e7 when the machine has the memory for it (no
#     zeroinfl there).
#
# Every process evaluates with one thread of the engine (control threads =
# 1, on the workers too), so that the workers are what parallelises.
# The workers keep the blocks of the last fit, and a fit of the same data
# on the same workers sends none of its rows; the master remembers one
# cluster's blocks only, so the fits of 2, which go from cluster to
# cluster, ship their rows, and those of 3, on one cluster, do so only in
# its first fit (bench/shards-bench.R times the first fit and the later
# ones side by side).
#
# Usage: Rscript bench/cluster-bench.R [n ...]   (default 1e6 1e7; 1e5 for a
#   short run) with quenfold installed; tools/bench cluster does that.
#   QF_BENCH_ZEROINFL=0 skips zeroinfl.

for (pkg in c("bench", "pscl", "parallel"))
  if (!requireNamespace(pkg, quietly = TRUE)) stop("package ", pkg, " is needed", call. = FALSE)
library(quenfold)
options(width = 120)
ns <- asNamespace("quenfold")

args <- commandArgs(trailingOnly = TRUE)
sizes_n <- if (length(args)) as.numeric(args) else c(1e6, 1e7)
run_zeroinfl <- Sys.getenv("QF_BENCH_ZEROINFL", "1") != "0"
cores <- parallel::detectCores()
workers <- sort(unique(pmin(c(1, 2, 4, 8, cores), cores)))

elapsed <- function(expr) {
  t0 <- bench::hires_time()
  force(expr)
  as.numeric(bench::hires_time() - t0)
}

# Median over `rounds` of each function's time; every round runs every
# function once, in a random order.
rounds_median <- function(fns, rounds) {
  times <- matrix(NA_real_, rounds, length(fns), dimnames = list(NULL, names(fns)))
  for (r in seq_len(rounds))
    for (j in sample(length(fns))) times[r, j] <- elapsed(fns[[j]]())
  apply(times, 2, median)
}

available_gb <- function() {
  info <- tryCatch(readLines("/proc/meminfo"), error = function(e) character(0))
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (length(line) == 0L) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 2^20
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
formula <- y ~ x1 + x2 + x3 | z

# Every worker evaluates its own blocks `reps` times at once; the slowest
# worker's time per evaluation.
concurrent_compute <- function(cl, par, reps = 10) {
  per_worker <- parallel::clusterCall(cl, function(par, reps) {
    fits <- get("worker_fits", envir = asNamespace("quenfold"))
    fit <- get(ls(fits)[1], envir = fits)
    t0 <- proc.time()[["elapsed"]]
    for (r in seq_len(reps)) for (ev in fit$evaluators) ev$eval(par)
    (proc.time()[["elapsed"]] - t0) / reps
  }, par, reps)
  max(unlist(per_worker))
}

fmt <- function(x, digits = 2) formatC(x, digits = digits, format = "f")

for (n in sizes_n) {
  # data frame, engine data, the fit's copies and one copy per cluster
  need <- n * 8 * 8 * (6 + length(workers)) / 2^30
  if (is.finite(available_gb()) && available_gb() < 1.5 * need) {
    cat(sprintf("\nn = %g: skipped, about %.1f GB needed and %.1f GB available\n", n, need,
                available_gb()))
    next
  }
  cat(sprintf("\n== synthetic ZINB, n = %g, p = 4, q = 2; PSOCK workers on this host (%d cores)\n",
              n, cores))
  d <- synthetic(n)
  # the engine's data as quenfold() gives it to the evaluator: complete
  # counts are intervals whose two ends are the same vector
  y <- as.double(d$y)
  data <- list(family = ns$qf_family("negbin", "inflation"), lower = y, upper = y,
               X = cbind(1, d$x1, d$x2, d$x3), Z = cbind(1, d$z), offset_x = NULL,
               offset_z = NULL, weights = NULL, threads = 1L, fixed = NULL)
  at <- c(0.5, 0.3, -0.2, 0.1, -1, 0.5, log(1.5)) + 0.05

  clusters <- lapply(workers, function(k) parallel::makeCluster(k, type = "PSOCK"))
  shipping <- numeric(length(workers))
  evaluators <- vector("list", length(workers))
  for (i in seq_along(workers))
    shipping[i] <- elapsed(evaluators[[i]] <- ns$cluster_evaluator(clusters[[i]], data))
  local <- ns$local_evaluator(data)

  ## -- 1: one evaluation ------------------------------------------------------
  reference <- local$eval(at)
  for (ev in evaluators) {
    got <- ev$eval(at)
    stopifnot(abs(got$value - reference$value) <= 1e-12 * abs(reference$value),
              max(abs(got$gradient - reference$gradient)) <= 1e-10 * max(abs(reference$gradient)))
  }
  fns <- c(list(local = function() local$eval(at)),
           setNames(lapply(evaluators, function(ev) function() ev$eval(at)), workers))
  rounds <- if (n >= 1e7) 7 else 25
  evaluation_table <- function(label) {
    t_eval <- rounds_median(fns, rounds)
    ceiling_t <- vapply(clusters, concurrent_compute, 0, par = at, reps = if (n >= 1e7) 3 else 10)
    speedup <- t_eval[["local"]] / t_eval[-1]
    cat(sprintf("\none evaluation (value and gradient), %s, median of %d rounds\n", label, rounds))
    print(data.frame(workers = workers, `ms` = fmt(1e3 * t_eval[-1], 1),
                     `speed-up` = fmt(speedup), efficiency = fmt(speedup / workers),
                     ceiling = fmt(t_eval[["local"]] / ceiling_t / workers),
                     `shipping s` = fmt(shipping), check.names = FALSE), row.names = FALSE)
    cat(sprintf("one process: %.1f ms per evaluation\n", 1e3 * t_eval[["local"]]))
  }
  evaluation_table("workers where the kernel puts them")
  pinned <- !is.null(parallel::mcaffinity())
  if (pinned) {
    for (cl in clusters)
      parallel::clusterApply(cl, seq_along(cl), function(j) parallel::mcaffinity(j))
    evaluation_table("worker j bound to core j")
    for (cl in clusters)
      parallel::clusterCall(cl, function(all) parallel::mcaffinity(all), seq_len(cores))
  }

  ## -- 2: the whole fit -------------------------------------------------------
  for (ev in evaluators) ev$close()
  fit_one <- function(cl = NULL) quenfold(formula, data = d, dist = "negbin", cluster = cl,
                                          control = quenfold.control(threads = 1))
  fit_rounds <- if (n >= 1e7) 1 else 3
  fit_table <- function(label, t_zi) {
    fits <- list()
    fns <- c(list(local = function() fits$local <<- fit_one()),
             setNames(lapply(seq_along(workers), function(i)
               function() fits[[as.character(workers[i])]] <<- fit_one(clusters[[i]])), workers))
    t_fit <- rounds_median(fns, fit_rounds)
    loglik <- fits$local$loglik
    for (f in fits) stopifnot(f$converged, abs(f$loglik - loglik) <= 1e-10 * abs(loglik))
    parts <- t(vapply(names(fns), function(k) fits[[k]]$optim$time, fits$local$optim$time))
    cat(sprintf("\nthe whole fit with standard errors, %s, median of %d round%s\n", label,
                fit_rounds, if (fit_rounds > 1) "s" else ""))
    table <- data.frame(workers = c("one process", workers), `fit s` = fmt(t_fit),
                        `one process / fit` = fmt(t_fit[["local"]] / t_fit),
                        check.names = FALSE)
    if (is.finite(t_zi)) table$`zeroinfl / fit` <- fmt(t_zi / t_fit, 1)
    for (part in colnames(parts)) table[[paste(part, "s")]] <- fmt(parts[, part])
    print(table, row.names = FALSE)
    cat(sprintf("(%d values, %d gradients; on a cluster the engine's time includes shipping)\n",
                fits$local$optim$counts[[1]], fits$local$optim$counts[[2]]))
    fits$local
  }

  t_zi <- NA_real_
  if (run_zeroinfl && n <= 1e6) {
    zi <- NULL
    t_zi <- elapsed(zi <- pscl::zeroinfl(formula, data = d, dist = "negbin"))
    loglik_zi <- as.numeric(logLik(zi))
    rm(zi)
  }
  loglik <- fit_table("workers where the kernel puts them", t_zi)$loglik
  if (is.finite(t_zi))
    cat(sprintf("pscl::zeroinfl: %.1f s, log-likelihood %.6f (quenfold %.6f, difference %.2g)\n",
                t_zi, loglik_zi, loglik, loglik - loglik_zi))
  if (pinned) {
    for (cl in clusters)
      parallel::clusterApply(cl, seq_along(cl), function(j) parallel::mcaffinity(j))
    fit_table("worker j bound to core j", t_zi)
    for (cl in clusters)
      parallel::clusterCall(cl, function(all) parallel::mcaffinity(all), seq_len(cores))
  }

  ## -- 3: where an 8-worker fit's time goes ------------------------------------
  # The fit's own phases, with the engine's time split into shipping the
  # blocks (making the evaluator: the master's packing and socket writes),
  # the exchanges of the evaluations (the first of which waits for the
  # workers to have unpacked), timed by wrapping the evaluator, and the rest
  # (the starting values, timed on their own, and the optimiser's R work).
  k8 <- match(min(8, cores), workers)
  start_s <- median(replicate(3, elapsed(ns$engine_start(data))))
  make <- ns$cluster_evaluator
  split <- new.env()
  timed <- function(cl, data, ...) {
    t0 <- bench::hires_time()
    ev <- make(cl, data, ...)
    split$ship <- as.numeric(bench::hires_time() - t0)
    for (f in c("eval", "eval_many")) local({
      inner <- ev[[f]]
      ev[[f]] <<- function(...) {
        t0 <- bench::hires_time()
        on.exit({
          split$evals <- split$evals + as.numeric(bench::hires_time() - t0)
          split$exchanges <- split$exchanges + 1L
        })
        inner(...)
      }
    })
    ev
  }
  utils::assignInNamespace("cluster_evaluator", timed, ns)
  phases <- t(replicate(if (n >= 1e7) 1 else 5, {
    split$evals <- 0
    split$exchanges <- 0L
    t0 <- bench::hires_time()
    fit <- fit_one(clusters[[k8]])
    total <- as.numeric(bench::hires_time() - t0)
    time <- fit$optim$time
    c(fit = total, "frame and checks" = time[["frame"]] + time[["checks"]], start = start_s,
      shipping = split$ship, evaluations = split$evals,
      "rest of engine" = time[["engine"]] - start_s - split$ship - split$evals,
      "fitted object" = total - sum(time), exchanges = split$exchanges)
  }))
  utils::assignInNamespace("cluster_evaluator", make, ns)
  cat(sprintf(paste0("\nwhere a %d-worker fit's time goes, seconds (median of %d fits; the ",
                     "shipping includes the workers' unpacking, whose replies it awaits)\n"),
              workers[k8], nrow(phases)))
  med <- apply(phases, 2, median)
  print(noquote(fmt(med[names(med) != "exchanges"], 3)))
  cat(sprintf("(%d exchanges with the workers after the shipping)\n", as.integer(med[["exchanges"]])))

  for (cl in clusters) parallel::stopCluster(cl)
  rm(d, data, local, evaluators, clusters)
  invisible(gc())
}
