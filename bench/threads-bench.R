# The engine's threads, measured side by side in one run: the machines are
# shared and noisy, so the ratios are what to quote (absolute times are
# printed for context only).  Synthetic ZINB (p = 4 count and q = 2 zero
# coefficients, mu about 1 to 4, pi about 0.3, theta 1.5).
#
#  1. One engine pass at n = 1e6 on 1, 2, 4, 8 (and all cores') threads:
#     complete and interval data, value + gradient and value + gradient +
#     Hessian.  Rounds run every configuration once each in a fresh random
#     order, so that a slow spell of the machine falls on all of them; the
#     table gives medians and the range over 15 rounds.  Efficiency is
#     time(1 thread) / (threads * time(threads)).  "ceiling" is the
#     efficiency the machine itself allows: `threads` forked processes run
#     the one-thread pass at the same moment, and their slowest time is
#     set against the one-thread pass run alone (busy cores run at a lower
#     clock than one busy core, and the other users of the machine take
#     their share).
#  2. The whole fit with standard errors, quenfold(y ~ x1 + x2 + x3 | z,
#     dist = "negbin"), at n = 1e6 on 1 and 8 threads and on an 8-worker
#     PSOCK cluster (one thread per worker; the cluster is made before the
#     rounds, its start-up is not counted), in rounds as above; at n = 1e7
#     on 1 and 8 threads; where the machine has more cores, also on all of
#     them.  pscl::zeroinfl is run once at n = 1e6 on the same data (and
#     once at n = 1e5, whose time extrapolated linearly to 1e6, x 10, is
#     printed beside it).
#  3. Where the time of those fits goes, timed inside the fits (medians over
#     the rounds): the model frame and checks, the starting values, the
#     engine's passes (and their number), the rest of the optimiser's R
#     code, and the fitted object.
#  4. Peak resident memory of a fit at n = 1e7 in a fresh R process (the
#     high-water mark VmHWM, reset before the fit through
#     /proc/self/clear_refs), against the size of the data the fit works
#     on: X, Z and the response in doubles.
#
# Usage: Rscript bench/threads-bench.R [--quick] [--no-1e7]
#   with quenfold installed; tools/bench threads does that.  --quick: fewer
#   rounds.  --no-1e7: the sections at n = 1e6 only.

for (pkg in c("bench", "pscl", "parallel"))
  if (!requireNamespace(pkg, quietly = TRUE)) stop("package ", pkg, " is needed", call. = FALSE)
suppressPackageStartupMessages(library(quenfold))
options(width = 120)
ns <- asNamespace("quenfold")
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
big <- !"--no-1e7" %in% args
cores <- parallel::detectCores()
threads <- sort(unique(pmin(c(1, 2, 4, 8, cores), cores)))
formula <- y ~ x1 + x2 + x3 | z

elapsed <- function(expr) {
  t0 <- bench::hires_time()
  force(expr)
  as.numeric(bench::hires_time() - t0)
}
fmt <- function(x, digits = 2) formatC(x, digits = digits, format = "f")
range_ms <- function(x) sprintf("%s [%s, %s]", fmt(1e3 * median(x), 1), fmt(1e3 * min(x), 1),
                                fmt(1e3 * max(x), 1))

# rounds x length(fns) times, every round running every function once in a
# random order.
in_rounds <- function(fns, rounds) {
  times <- matrix(NA_real_, rounds, length(fns), dimnames = list(NULL, names(fns)))
  for (r in seq_len(rounds))
    for (j in sample(length(fns))) times[r, j] <- fns[[j]]()
  times
}

synthetic <- function(n) {
  set.seed(20261222)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n), z = runif(n))
  mu <- exp(0.5 + 0.3 * d$x1 - 0.2 * d$x2 + 0.1 * d$x3)
  pi0 <- plogis(-1 + 0.5 * d$z)
  d$y <- ifelse(runif(n) < pi0, 0, rnbinom(n, size = 1.5, mu = mu))
  d
}

# Interval data from the counts: [y, y + 1] for every third count, [y, Inf)
# above 6 (right-censored), exact otherwise.
interval_upper <- function(y) ifelse(y > 6, Inf, y + (y %% 3 == 0))

engine_data <- function(d, interval, threads)
  list(family = ns$qf_family("negbin", "inflation"), lower = as.double(d$y),
       upper = if (interval) interval_upper(d$y) else as.double(d$y),
       X = cbind(1, d$x1, d$x2, d$x3), Z = cbind(1, d$z), offset_x = NULL, offset_z = NULL,
       weights = NULL, threads = threads, fixed = NULL)

at <- c(0.5, 0.3, -0.2, 0.1, -1, 0.5, log(1.5))

# The slowest of `m` forked processes that run `f` at the same moment, each
# timing itself; the forks start together at a common time.
concurrent <- function(f, m) {
  start <- as.numeric(Sys.time()) + 0.2 + 0.02 * m
  jobs <- lapply(seq_len(m), function(i) parallel::mcparallel({
    while (as.numeric(Sys.time()) < start) Sys.sleep(0.001)
    elapsed(f())
  }, silent = TRUE))
  max(unlist(parallel::mccollect(jobs)))
}

## -- 1: one engine pass -------------------------------------------------------

n <- 1e6
d <- synthetic(n)
rounds <- if (quick) 3 else 15
cat(sprintf("== one engine pass, synthetic ZINB, n = %g, p = 4, q = 2 (%d cores; %d rounds)\n",
            n, cores, rounds))
pass_rows <- list()
for (interval in c(FALSE, TRUE)) {
  evs <- lapply(threads, function(t) ns$local_evaluator(engine_data(d, interval, t)))
  for (what in list(c("value", "gradient"), c("value", "gradient", "hessian"))) {
    reference <- evs[[1]]$eval(at, what)
    for (ev in evs[-1]) stopifnot(identical(ev$eval(at, what), reference))
    fns <- setNames(lapply(evs, function(ev) function() elapsed(ev$eval(at, what))), threads)
    alone <- function() concurrent(function() evs[[1]]$eval(at, what), 1)
    ceil <- setNames(lapply(threads[threads > 1], function(t)
      function() concurrent(function() evs[[1]]$eval(at, what), t)), paste0("c", threads[threads > 1]))
    times <- in_rounds(c(fns, list(alone = alone), ceil), rounds)
    med <- apply(times, 2, median)
    label <- sprintf("%s, %s", if (interval) "interval" else "complete",
                     if (length(what) == 3) "value + gradient + Hessian" else "value + gradient")
    eff <- med[["1"]] / (threads * med[as.character(threads)])
    ceiling_eff <- c(1, med[["alone"]] / med[paste0("c", threads[threads > 1])])
    cat(sprintf("\n%s (identical results on every number of threads)\n", label))
    table <- data.frame(threads = threads,
                        `ms, median [range]` = sapply(as.character(threads), function(t) range_ms(times[, t])),
                        `speed-up` = fmt(med[["1"]] / med[as.character(threads)]),
                        efficiency = fmt(eff), ceiling = fmt(ceiling_eff),
                        check.names = FALSE)
    print(table, row.names = FALSE)
    eight <- match(min(8, cores), threads)
    pass_rows[[label]] <- c(label, fmt(1e3 * med[["1"]], 1), fmt(1e3 * med[eight], 1),
                            fmt(eff[eight]), fmt(range(med[["1"]] / (threads[eight] * times[, eight]))[1]),
                            fmt(range(med[["1"]] / (threads[eight] * times[, eight]))[2]),
                            fmt(ceiling_eff[eight]))
  }
  for (ev in evs) ev$close()
}
pass_summary <- as.data.frame(do.call(rbind, pass_rows), stringsAsFactors = FALSE)
names(pass_summary) <- c("pass", "1 thread ms", "8 threads ms", "efficiency",
                         "low", "high", "ceiling")
cat("\nsummary, 8 threads (efficiency from the medians; low, high: over the rounds)\n")
print(pass_summary, row.names = FALSE)

## -- 2 and 3: whole fits ------------------------------------------------------

# Where a fit's time goes, timed inside the fit: the evaluator's passes
# and the starting values through wrappers put into the namespace for the
# duration of the fits, the model frame, the checks and the engine as the
# fit records them, and the fitted object as the rest.
split <- new.env()
make_local <- ns$local_evaluator
plain_start <- ns$engine_start
timed_local <- function(data, ...) {
  ev <- make_local(data, ...)
  inner <- ev$eval
  ev$eval <- function(...) {
    t0 <- bench::hires_time()
    on.exit({
      split$passes <- split$passes + as.numeric(bench::hires_time() - t0)
      split$count <- split$count + 1L
    })
    inner(...)
  }
  ev
}
timed_start <- function(...) {
  t0 <- bench::hires_time()
  on.exit(split$start <- split$start + as.numeric(bench::hires_time() - t0))
  plain_start(...)
}

whole_fits <- function(n, d, with_cluster, rounds) {
  fits <- list()
  phases <- list()
  fit_with <- function(t, cl = NULL) {
    force(t)
    key <- if (is.null(cl)) as.character(t) else "cluster"
    function() {
      split$passes <- split$start <- 0
      split$count <- 0L
      total <- elapsed(fits[[key]] <<- quenfold(formula, data = d, dist = "negbin", cluster = cl,
                                                control = quenfold.control(threads = t)))
      ph <- fits[[key]]$optim$time
      engine <- ph[["engine"]]
      phases[[key]] <<- rbind(phases[[key]], c(
        total = total, frame = sum(ph[setdiff(names(ph), "engine")]), start = split$start,
        passes = split$passes, optimiser_R = engine - split$start - split$passes,
        object = total - sum(ph), passes_n = split$count))
      total
    }
  }
  eight <- min(8, cores)
  fns <- list(`1` = fit_with(1), eight = fit_with(eight))
  names(fns)[2] <- as.character(eight)
  if (cores > eight) fns[[as.character(cores)]] <- fit_with(cores)
  cl <- NULL
  if (with_cluster) {
    cl <- parallel::makePSOCKcluster(eight)
    on.exit(parallel::stopCluster(cl))
    parallel::clusterCall(cl, function() suppressPackageStartupMessages(library(quenfold)))
    fns$cluster <- fit_with(1, cl)
  }
  utils::assignInNamespace("local_evaluator", timed_local, ns)
  utils::assignInNamespace("engine_start", timed_start, ns)
  times <- in_rounds(fns, rounds)
  utils::assignInNamespace("local_evaluator", make_local, ns)
  utils::assignInNamespace("engine_start", plain_start, ns)
  med <- apply(times, 2, median)
  loglik <- fits[["1"]]$loglik
  for (f in fits) stopifnot(f$converged, abs(f$loglik - loglik) <= 1e-9 * abs(loglik))
  counts <- setdiff(names(fns), "cluster")
  for (k in counts[-1])
    stopifnot(identical(fits[["1"]]$coefficients, fits[[k]]$coefficients),
              identical(fits[["1"]]$vcov.full, fits[[k]]$vcov.full))
  where <- do.call(rbind, lapply(counts, function(k) apply(phases[[k]], 2, median)))
  rownames(where) <- paste(counts, ifelse(counts == "1", "thread", "threads"))
  list(times = times, med = med, phases = where, eight = eight, loglik = loglik)
}

zi_n <- 1e5
d_zi <- synthetic(zi_n)
t_zi <- elapsed(zi <- pscl::zeroinfl(formula, data = d_zi, dist = "negbin"))
zi_loglik <- as.numeric(logLik(zi))
ours_small <- quenfold(formula, data = d_zi, dist = "negbin")
rm(zi, d_zi)

fit_rounds <- if (quick) 1 else 5
f6 <- whole_fits(1e6, d, TRUE, fit_rounds)
cat(sprintf(paste0("\n== the whole fit with standard errors, n = 1e6 (median of %d rounds; %d ",
                   "engine passes)\n"), fit_rounds, as.integer(f6$phases[1, "passes_n"])))
# zeroinfl once at n = 1e6, between the rounds of quenfold's fits
t_zi6 <- elapsed(zi6 <- pscl::zeroinfl(formula, data = d, dist = "negbin"))
zi6_loglik <- as.numeric(logLik(zi6))
rm(zi6)
invisible(gc())
zi_1e6 <- 10 * t_zi
configs <- colnames(f6$times)
table <- data.frame(
  fit = ifelse(configs == "cluster", sprintf("PSOCK cluster, %d workers", f6$eight),
               paste(configs, ifelse(configs == "1", "thread", "threads"))),
  `s, median [range]` = sapply(configs, function(k)
    sprintf("%s [%s, %s]", fmt(median(f6$times[, k]), 3), fmt(min(f6$times[, k]), 3),
            fmt(max(f6$times[, k]), 3))),
  `1 thread / fit` = fmt(f6$med[["1"]] / f6$med),
  `zeroinfl / fit` = fmt(t_zi6 / f6$med, 0),
  `zeroinfl (x 10 from 1e5) / fit` = fmt(zi_1e6 / f6$med, 0), check.names = FALSE)
print(table, row.names = FALSE)
cat(sprintf(paste0("pscl::zeroinfl at n = 1e6: %.1f s (log-likelihood %.4f; quenfold %.4f); ",
                   "at n = 1e5: %.2f s (%.4f; quenfold %.4f), extrapolated linearly to ",
                   "n = 1e6: %.1f s\n"),
            t_zi6, zi6_loglik, f6$loglik, t_zi, zi_loglik, ours_small$loglik, zi_1e6))
cat("\nwhere the time goes, n = 1e6 (s)\n")
print(round(f6$phases, 3))
rm(d)
invisible(gc())

if (big) {
  d7 <- synthetic(1e7)
  f7 <- whole_fits(1e7, d7, FALSE, if (quick) 1 else 2)
  cat(sprintf("\n== the whole fit with standard errors, n = 1e7 (median of %d rounds; %d passes)\n",
              nrow(f7$times), as.integer(f7$phases[1, "passes_n"])))
  print(data.frame(fit = paste(colnames(f7$times),
                               ifelse(colnames(f7$times) == "1", "thread", "threads")),
                   `s, median [range]` = sapply(colnames(f7$times), function(k)
                     sprintf("%s [%s, %s]", fmt(median(f7$times[, k]), 2),
                             fmt(min(f7$times[, k]), 2), fmt(max(f7$times[, k]), 2))),
                   `1 thread / fit` = fmt(f7$med[["1"]] / f7$med), check.names = FALSE),
        row.names = FALSE)
  cat("\nwhere the time goes, n = 1e7 (s)\n")
  print(round(f7$phases, 3))
  rm(d7)
  invisible(gc())

  ## -- 4: peak memory ---------------------------------------------------------
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "suppressPackageStartupMessages(library(quenfold))",
    "status <- function(field) {",
    "  line <- grep(paste0('^', field, ':'), readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(gsub('[^0-9]', '', line)) * 1024",
    "}",
    paste("synthetic <-", paste(deparse(synthetic), collapse = "\n")),
    "d <- synthetic(1e7)",
    "invisible(gc())",
    "before <- status('VmRSS')",
    "writeLines('5', '/proc/self/clear_refs')",
    sprintf("f <- quenfold(%s, data = d, dist = 'negbin', control = quenfold.control(threads = %d))",
            deparse(formula), min(8, cores)),
    "cat(before, status('VmHWM'), status('VmRSS'), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  mem <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
  data_bytes <- 1e7 * (4 + 2 + 1) * 8
  cat(sprintf(paste0("\n== peak resident memory of the fit at n = 1e7 (8 threads)\n",
                     "data (X, Z, response in doubles): %.0f MB\n",
                     "before the fit (R, quenfold and the data frame): %.0f MB\n",
                     "peak during the fit: %.0f MB = %.2f x the data (%.0f MB = %.2f x above ",
                     "what was there before); after it, with the fitted object: %.0f MB\n"),
              data_bytes / 2^20, mem[1] / 2^20, mem[2] / 2^20, mem[2] / data_bytes,
              (mem[2] - mem[1]) / 2^20, (mem[2] - mem[1]) / data_bytes, mem[3] / 2^20))
}
