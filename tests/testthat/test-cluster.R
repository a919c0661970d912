# Fits spread over the workers of a parallel cluster: the blocks' sums equal
# the one-process sums up to the order of summation, the same blocks give
# the same bits whichever workers hold them, and a worker that fails ends
# the fit with an error that names it, leaving the session and the other
# workers as they were.

# A two-worker PSOCK cluster on this host, or the reason why there is none.
start_cluster <- function() {
  tryCatch(parallel::makeCluster(2, type = "PSOCK", timeout = 120),
           error = function(e) e)
}
cl <- start_cluster()
skip_without_cluster <- function() {
  if (inherits(cl, "error"))
    skip(paste("a 2-worker PSOCK cluster cannot start here:", conditionMessage(cl)))
}
cluster_evaluator <- quenfold:::cluster_evaluator
local_evaluator <- quenfold:::local_evaluator
held_by <- function(cl) parallel::clusterCall(cl, function() ls(quenfold:::worker_fits))

set.seed(14)
n <- 240
x1 <- rnorm(n)
x2 <- runif(n)
expo <- runif(n, 0.5, 2)
mu <- exp(0.4 + 0.3 * x1 - 0.5 * x2) * expo
y <- ifelse(runif(n) < plogis(-1 + x2), 0, rnbinom(n, size = 1.5, mu = mu))
lower <- pmax(0, y - sample(0:1, n, replace = TRUE))
upper <- y + sample(0:2, n, replace = TRUE)
w <- as.double(sample(c(0, 1, 1, 2, 3), n, replace = TRUE))

# The engine's view of one fit, with the log exposure as the count offset
# and two threads on each worker.
models <- list(poisson = c("poisson", "none"), zip = c("poisson", "inflation"),
               negbin = c("negbin", "none"), zinb = c("negbin", "inflation"),
               "probit hurdle-negbin" = c("negbin", "hurdle", "probit"),
               "truncated-poisson" = c("poisson", "truncated"))
engine_data <- function(model, interval, weights = w) {
  m <- models[[model]]
  family <- quenfold:::qf_family(m[1], m[2], if (length(m) > 2) m[3] else "logit")
  shift <- if (family$zero == "truncated") 1 else 0   # no zeros for a truncated law
  lo <- as.double(if (interval) lower else y) + shift
  list(family = family, lower = lo, upper = if (interval) as.double(upper) + shift else lo,
       X = cbind(1, x1, x2), Z = if (family$zero_part) cbind(1, x2),
       offset_x = log(expo), offset_z = NULL, weights = weights, threads = 2L, fixed = NULL)
}
free_par <- function(model) {
  family <- engine_data(model, FALSE)$family
  c(0.3, 0.2, -0.4, if (family$zero_part) c(-0.8, 0.6), if (family$has_theta) log(1.2))
}
everything <- c("value", "gradient", "hessian", "crossprod", "rows")

relative <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

for (model in names(models)) for (interval in c(FALSE, TRUE)) {
  test_that(sprintf("%s, %s data: the blocks on the workers add up to the one-process sums",
                    model, if (interval) "interval" else "complete"), {
    skip_without_cluster()
    data <- engine_data(model, interval)
    par <- free_par(model)
    local <- local_evaluator(data)$eval(par, everything)
    ev <- cluster_evaluator(cl, data)
    on.exit(ev$close())
    spread <- ev$eval(par, everything)
    expect_lt(relative(spread$value, local$value), 1e-12)
    expect_lt(relative(spread$gradient, local$gradient), 1e-12)
    expect_lt(relative(spread$hessian, local$hessian), 1e-12)
    expect_lt(relative(spread$crossprod, local$crossprod), 1e-12)
    expect_identical(spread$rows, local$rows)
    expect_null(ev$eval(par, "value")$gradient)
  })
}

test_that("the same blocks give the same bits whichever workers hold them", {
  skip_without_cluster()
  data <- engine_data("zinb", TRUE)
  par <- free_par("zinb")
  on_two <- cluster_evaluator(cl, data, blocks = 5)
  on_one <- cluster_evaluator(cl[1], data, blocks = 5)
  expect_identical(on_two$blocks, on_one$blocks)
  # block j holds rows floor((j - 1) n / 5) + 1 to floor(j n / 5)
  expect_equal(on_two$blocks["last", ], floor(1:5 * n / 5))
  expect_identical(on_two$eval(par, everything), on_one$eval(par, everything))
  if (.Platform$OS.type == "unix") {
    # and whatever carries them: forked workers, unserialised without XDR
    forked <- parallel::makeForkCluster(2)
    on_forks <- cluster_evaluator(forked, data, blocks = 5)
    expect_identical(on_forks$eval(par, everything), on_one$eval(par, everything))
    on_forks$close()
    parallel::stopCluster(forked)
  }
  on_two$close()
  on_one$close()
  # more blocks than rows: one row per block
  tiny <- engine_data("poisson", FALSE, weights = NULL)
  tiny[c("lower", "upper", "offset_x")] <- lapply(tiny[c("lower", "upper", "offset_x")], `[`, 1:3)
  tiny$X <- tiny$X[1:3, ]
  ev <- cluster_evaluator(cl, tiny, blocks = 8)
  expect_equal(ncol(ev$blocks), 3)
  expect_equal(ev$eval(c(0.1, 0.2, 0.3))$value,
               local_evaluator(tiny)$eval(c(0.1, 0.2, 0.3))$value)
  ev$close()
  expect_identical(held_by(cl), list(character(0), character(0)))
})

# The same models fitted through quenfold(), with an offset, weights (zeros
# among them) and interval data.
frame <- data.frame(y, lower, upper, x1, x2, expo, w)
fit_cases <- expand.grid(dist = c("poisson", "negbin"), zero = c(FALSE, TRUE),
                         interval = c(FALSE, TRUE), stringsAsFactors = FALSE)
fit_formula <- function(case) {
  lhs <- if (case$interval) "cbind(lower, upper)" else "y"
  as.formula(paste(lhs, "~ x1 + x2 + offset(log(expo))", if (case$zero) "| x2"))
}
fit_case <- function(case, ...) {
  quenfold(fit_formula(case), data = frame, weights = w, dist = case$dist, ...)
}

for (r in seq_len(nrow(fit_cases))) {
  case <- fit_cases[r, ]
  test_that(sprintf("%s%s, %s data: the fit on the cluster is the one-process fit",
                    if (case$zero) "zero-inflated " else "", case$dist,
                    if (case$interval) "interval" else "complete"), {
    skip_without_cluster()
    one <- fit_case(case)
    spread <- fit_case(case, cluster = cl)
    expect_true(spread$converged)
    expect_lt(abs(spread$loglik - one$loglik) / abs(one$loglik), 1e-10)
    expect_equal(unlist(spread$coefficients), unlist(one$coefficients), tolerance = 1e-6)
    expect_equal(sqrt(diag(spread$vcov.full)), sqrt(diag(one$vcov.full)), tolerance = 1e-6)
    expect_equal(fitted(spread), fitted(one), tolerance = 1e-6)
  })
}
test_that("the workers hold nothing after the fits", {
  skip_without_cluster()
  expect_identical(held_by(cl), list(character(0), character(0)))
})

# Fault injection: the worker's own copy of its evaluation routine is traced
# (the master sends only a dispatcher, which looks the routine up there).
trace_worker <- function(cl, tracer) {
  parallel::clusterCall(cl, function(tracer) {
    trace("worker_eval", tracer, where = asNamespace("quenfold"), print = FALSE)
    NULL
  }, tracer)
}
zinb_case <- fit_cases[fit_cases$dist == "negbin" & fit_cases$zero & !fit_cases$interval, ]

test_that("a worker's R error ends the fit with an error naming it", {
  skip_without_cluster()
  trace_worker(cl[2], quote(stop("injected fault")))
  on.exit(parallel::clusterCall(cl[2], function() {
    untrace("worker_eval", where = asNamespace("quenfold"))
    NULL
  }))
  expect_error(fit_case(zinb_case, cluster = cl), "worker 2 .*raised an error: injected fault",
               class = "quenfold_cluster_error")
  # Both workers answer the next call (not a reply left over) and hold nothing.
  expect_identical(held_by(cl), list(character(0), character(0)))
  expect_identical(unlist(parallel::clusterCall(cl, function(x) x + 1, 41)), c(42, 42))
})

test_that("a worker killed mid-fit gives an error naming it within seconds", {
  skip_without_cluster()
  doomed <- start_cluster()
  if (inherits(doomed, "error")) skip(conditionMessage(doomed))
  on.exit(parallel::stopCluster(doomed[-1]))
  before <- fit_case(zinb_case)
  # Worker 1 kills itself in its third evaluation: worker 2's reply to that
  # evaluation is still to be read when the master finds worker 1 gone.
  trace_worker(doomed[1], quote({
    calls <- get0(".calls", globalenv(), ifnotfound = 0) + 1
    assign(".calls", calls, envir = globalenv())
    if (calls == 3) tools::pskill(Sys.getpid(), tools::SIGKILL)
  }))
  elapsed <- system.time(
    expect_error(fit_case(zinb_case, cluster = doomed),
                 "worker 1 .*did not reply.*stopCluster\\(cl\\[-1\\]\\)",
                 class = "quenfold_cluster_error"))[["elapsed"]]
  expect_lt(elapsed, 10)
  # The evaluator refuses to go on, and the session fits as before.
  expect_identical(fit_case(zinb_case)$coefficients, before$coefficients)
})

test_that("a cluster argument that is not a live cluster is refused", {
  skip_without_cluster()
  case <- fit_cases[1, ]
  for (bad in list(2, "localhost", list(), cl[integer(0)]))
    expect_error(fit_case(case, cluster = bad), "`cluster`", class = "quenfold_cluster_error")
  # One process listed twice would hold two blocks under one name.
  expect_error(fit_case(case, cluster = cl[c(1, 2, 1)]), "workers 1 and 3 are the same process",
               class = "quenfold_cluster_error")
  expect_identical(held_by(cl), list(character(0), character(0)))
  stopped <- start_cluster()
  if (inherits(stopped, "error")) skip(conditionMessage(stopped))
  parallel::stopCluster(stopped)
  expect_error(fit_case(case, cluster = stopped), "worker 1 .*the cluster has been stopped",
               class = "quenfold_cluster_error")
})

if (!inherits(cl, "error")) parallel::stopCluster(cl)
