# In-memory fits on a cluster: the workers keep the blocks of the last fit,
# and a later fit uses them only while the model data are the same numbers.

cl <- tryCatch(parallel::makeCluster(2, type = "PSOCK", timeout = 120), error = function(e) e)
skip_without_cluster <- function() {
  if (inherits(cl, "error"))
    skip(paste("a 2-worker PSOCK cluster cannot start here:", conditionMessage(cl)))
}
shipped <- quenfold:::shipped
kept_key <- function() shipped$last$key

set.seed(29)
n <- 400
d <- data.frame(x1 = rnorm(n), z = runif(n))
d$y <- ifelse(runif(n) < plogis(-1 + d$z), 0, rnbinom(n, size = 2, mu = exp(0.5 + 0.3 * d$x1)))
fit_on <- function(data, cluster = NULL, ...)
  quenfold(y ~ x1 | z, data = data, dist = "negbin", cluster = cluster, threads = 1, ...)
agrees <- function(a, b) {
  expect_equal(a$loglik, b$loglik, tolerance = 1e-10)
  expect_equal(coef(a), coef(b), tolerance = 1e-6)
}

test_that("a refit of the same data reuses the workers' blocks and gives the same bits", {
  skip_without_cluster()
  first <- fit_on(d, cl)
  key <- kept_key()
  expect_false(is.null(key))
  again <- fit_on(d, cl)
  expect_identical(kept_key(), key)
  expect_identical(again$loglik, first$loglik)
  expect_identical(coef(again), coef(first))
  expect_identical(vcov(again), vcov(first))
  agrees(again, fit_on(d))
  # another model of the same matrices: other family, same blocks
  zip <- quenfold(y ~ x1 | z, data = d, cluster = cl, threads = 1)
  expect_identical(kept_key(), key)
  agrees(zip, quenfold(y ~ x1 | z, data = d, threads = 1))
})

test_that("changed data are sent again, never answered from the kept blocks", {
  skip_without_cluster()
  fit_on(d, cl)
  changes <- list(
    count = function(e) { e$y[7] <- e$y[7] + 1; e },
    regressor = function(e) { e$x1[n] <- e$x1[n] * (1 + 1e-15); e },
    rows = function(e) e[-1, ],
    order = function(e) e[c(2, 1, 3:n), ],
    missing = function(e) { e$x1[3] <- NA; e })
  for (change in names(changes)) {
    e <- changes[[change]](d)
    key <- kept_key()
    on_cl <- fit_on(e, cl)
    expect_false(identical(kept_key(), key), info = change)
    agrees(on_cl, fit_on(e))
    # and back to the first data: sent again, the first fit's result
    expect_equal(fit_on(d, cl)$loglik, fit_on(d)$loglik, tolerance = 1e-10, info = change)
  }
  # weights and offsets are part of the data too
  w <- rep(c(1, 2), length.out = n)
  agrees(fit_on(d, cl, weights = w), fit_on(d, weights = w))
  agrees(fit_on(d, cl, offset = rep(0.1, n)), fit_on(d, offset = rep(0.1, n)))
})

test_that("workers that lost their blocks are sent them again", {
  skip_without_cluster()
  first <- fit_on(d, cl)
  parallel::clusterCall(cl, function() {
    kept <- quenfold:::worker_blocks
    rm(list = ls(kept, all.names = TRUE), envir = kept)
  })
  again <- fit_on(d, cl)
  expect_identical(again$loglik, first$loglik)
  expect_identical(coef(again), coef(first))
})

test_that("a worker's error drops the kept blocks on the master and the workers", {
  skip_without_cluster()
  first <- fit_on(d, cl)
  parallel::clusterCall(cl[2], function() {
    trace("worker_eval", quote(stop("injected fault")), where = asNamespace("quenfold"),
          print = FALSE)
    NULL
  })
  on.exit(parallel::clusterCall(cl[2], function() {
    untrace("worker_eval", where = asNamespace("quenfold"))
    NULL
  }))
  expect_error(fit_on(d, cl), "worker 2 .*injected fault", class = "quenfold_cluster_error")
  expect_null(kept_key())
  kept <- parallel::clusterCall(cl, function() ls(quenfold:::worker_blocks))
  expect_identical(kept, list(character(0), character(0)))
  parallel::clusterCall(cl[2], function() {
    untrace("worker_eval", where = asNamespace("quenfold"))
    NULL
  })
  on.exit()
  expect_identical(fit_on(d, cl)$loglik, first$loglik)
})

test_that("the workers take one engine thread unless threads are given", {
  old <- options(quenfold.threads = NULL)
  on.exit(options(old))
  expect_identical(quenfold.control()$worker_threads, 1L)
  expect_identical(quenfold.control(threads = 3)$worker_threads, 3L)
  options(quenfold.threads = 2L)
  expect_identical(quenfold.control()$worker_threads, 2L)
  # a control list made by hand is completed as usual
  expect_identical(quenfold:::as_control(list(maxit = 20))$worker_threads, 2L)
  remade <- quenfold:::as_control(unclass(quenfold.control(threads = 3)))
  expect_identical(remade$worker_threads, 3L)
})

if (!inherits(cl, "error")) parallel::stopCluster(cl)
