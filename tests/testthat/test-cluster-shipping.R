# The shipping of an in-memory fit's rows to the workers: the blocks arrive
# bit for bit, large data give the fit of one process, and a worker that
# dies while its data arrive ends the fit with an error that names it.

cl <- tryCatch(parallel::makeCluster(2, type = "PSOCK", timeout = 120), error = function(e) e)
skip_without_cluster <- function() {
  if (inherits(cl, "error"))
    skip(paste("a 2-worker PSOCK cluster cannot start here:", conditionMessage(cl)))
}
pack_block <- quenfold:::pack_block
unpack_block <- quenfold:::unpack_block
constant_columns <- quenfold:::constant_columns

test_that("a block arrives with the bits of its rows, as a run of rows or not", {
  n <- 50
  X <- cbind(1, c(-0, 0, NA, NaN, Inf, -Inf, 5e-324, -1.5, rnorm(n - 8)), 0)
  colnames(X) <- c("(Intercept)", "x", "nil")
  data <- list(lower = as.double(0:(n - 1)), upper = c(as.double(1:(n - 1)), Inf), X = X,
               Z = X[, 1:2], offset_x = NULL, offset_z = rep(-0, n), weights = rep(2, n))
  constant <- constant_columns(data)
  # the intercept and the weights travel as one number; a column of zeros,
  # which may hold -0, as its bytes
  expect_identical(unname(constant$X), c(1, NA, NA))
  expect_identical(constant$weights, 2)
  expect_identical(constant$offset_z, NA_real_)
  for (rows in list(1:n, 3:17, c(1L, 4L, 9L, 10L), integer(0))) {
    got <- unpack_block(pack_block(data, rows, constant))
    for (name in c("lower", "upper", "offset_z", "weights"))
      expect_identical(got[[name]], data[[name]][rows], info = name)
    expect_identical(unname(got$X), unname(X[rows, , drop = FALSE]))
    expect_identical(colnames(got$X), colnames(X))
    # the bits themselves: -0 stays -0, NaN stays NaN
    expect_identical(writeBin(got$X[, 2], raw()), writeBin(X[rows, 2], raw()))
    expect_null(got$offset_x)
  }
})

test_that("the kept blocks are the same data only when every bit is", {
  skip_without_cluster()
  layout <- list(n = 3)
  parts <- list(lower = c(0, 1, 2), upper = c(0, 1, 2), X = cbind(a = c(1, 2, 0)))
  last <- c(layout, list(parts = parts))
  same <- quenfold:::same_blocks
  expect_true(same(last, layout, parts))
  copy <- parts
  copy$X <- cbind(a = c(1, 2, 0)) + 0   # other memory, the same bits
  expect_true(same(last, layout, copy))
  copy$X[3, 1] <- -0
  expect_false(same(last, layout, copy))
  copy$X[3, 1] <- NA
  expect_false(same(last, layout, copy))
})

test_that("data of some megabytes per worker give the one-process fit", {
  skip_without_cluster()
  set.seed(31)
  n <- 2e5   # about 5 MB per worker
  d <- data.frame(x = rnorm(n), z = runif(n), e = runif(n, 0.5, 2))
  d$y <- ifelse(runif(n) < plogis(-1 + d$z), 0,
                rnbinom(n, size = 1.5, mu = exp(0.3 + 0.4 * d$x) * d$e))
  f <- y ~ x + offset(log(e)) | z
  one <- quenfold(f, data = d, dist = "negbin", threads = 1)
  spread <- quenfold(f, data = d, dist = "negbin", threads = 1, cluster = cl)
  expect_lt(abs(spread$loglik / one$loglik - 1), 1e-10)
  expect_lt(max(abs(coef(spread) / coef(one) - 1)), 1e-8)
  # a changed number in the last worker's rows is sent again
  d$y[n] <- d$y[n] + 1
  again <- quenfold(f, data = d, dist = "negbin", threads = 1, cluster = cl)
  expect_lt(abs(again$loglik / quenfold(f, data = d, dist = "negbin", threads = 1)$loglik - 1),
            1e-10)
})

test_that("a worker that dies while its data arrive is named within seconds", {
  skip_without_cluster()
  doomed <- tryCatch(parallel::makeCluster(2, type = "PSOCK", timeout = 120),
                     error = function(e) e)
  if (inherits(doomed, "error")) skip(conditionMessage(doomed))
  on.exit(parallel::stopCluster(doomed[-1]))
  parallel::clusterCall(doomed[1], function() {
    loadNamespace("quenfold")
    trace("worker_setup", quote(tools::pskill(Sys.getpid(), tools::SIGKILL)),
          where = asNamespace("quenfold"), print = FALSE)
    NULL
  })
  set.seed(32)
  n <- 4e4
  d <- data.frame(x = rnorm(n))
  d$y <- rpois(n, exp(0.2 + 0.3 * d$x))
  elapsed <- system.time(
    expect_error(quenfold(y ~ x, data = d, cluster = doomed),
                 "worker 1 .*did not reply.*stopCluster\\(cl\\[-1\\]\\)",
                 class = "quenfold_cluster_error"))[["elapsed"]]
  expect_lt(elapsed, 10)
  # the session goes on: a fit in this process, and the live worker can be
  # stopped as the message says
  expect_true(quenfold(y ~ x, data = d)$converged)
})

if (!inherits(cl, "error")) parallel::stopCluster(cl)
