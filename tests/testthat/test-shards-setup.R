# The workers' model data: the checks of their model matrices, made from
# the cross-products that the master sums, give the one-process fit's
# errors with the shard named; and the workers' connections to the master
# send replies without waiting for acknowledgements.

cl2 <- tryCatch(parallel::makeCluster(2, type = "PSOCK", timeout = 120), error = function(e) e)
skip_without_workers <- function() {
  if (inherits(cl2, "error"))
    skip(paste("a 2-worker PSOCK cluster cannot start here:", conditionMessage(cl2)))
}

set.seed(2929)
n <- 300
whole <- data.frame(x = rnorm(n), u = runif(n), w = sample(0:2, n, TRUE))
whole$y <- rnbinom(n, size = 2, mu = exp(0.5 + 0.3 * whole$x))
dir <- tempfile("shards-setup")
dir.create(dir)
write_shards <- function(d, name) {
  files <- file.path(dir, sprintf("%s-%d.rds", name, 1:3))
  for (j in 1:3) {
    part <- d[(j - 1) * 100 + 1:100, ]
    rownames(part) <- NULL
    saveRDS(part, files[j])
  }
  files
}

test_that("non-finite regressors on a shard: the one-process error, naming the shard", {
  skip_without_workers()
  # (the bad value in shard 2; with weights, also in a row of weight 0,
  # which the cross-products leave out)
  bad <- list("Inf" = list(value = Inf, weights = NULL),
              "-Inf" = list(value = -Inf, weights = NULL),
              "Inf in a row of weight 0" = list(value = -Inf, weights = quote(w)),
              "Inf in a row of weight 2" = list(value = Inf, weights = quote(w)))
  for (name in names(bad)) {
    d <- whole
    row <- if (is.null(bad[[name]]$weights)) 150 else
      100 + which(d$w[101:200] == if (grepl("weight 0", name)) 0 else 2)[1L]
    d$x[row] <- bad[[name]]$value
    sh <- quenfold.shards(cl2, write_shards(d, "bad"))
    args <- list(y ~ x + u, dist = "negbin", weights = bad[[name]]$weights)
    one <- tryCatch(do.call(quenfold, c(args, list(data = d))), error = conditionMessage)
    spread <- tryCatch(do.call(quenfold, c(args, list(data = quote(sh)))),
                       error = conditionMessage)
    message <- "the count model matrix has non-finite values in column \"x\""
    expect_match(spread, "shard 2", fixed = TRUE, info = name)
    expect_match(spread, message, fixed = TRUE, info = name)
    # (one process leaves the rows of weight 0 out before it looks)
    if (!grepl("weight 0", name)) expect_match(one, message, fixed = TRUE, info = name)
    close(sh)
  }
  # a column whose squares overflow is finite: not that error (the
  # cross-product's Inf only sends the check to the entries), but what one
  # process makes of it
  d <- whole
  d$u[5] <- 1e200
  sh <- quenfold.shards(cl2, write_shards(d, "huge"))
  outcome <- function(data) tryCatch({
    fit <- quenfold(y ~ x + u, data = data, dist = "negbin")
    "fitted"
  }, error = conditionMessage)
  spread <- outcome(sh)
  expect_false(grepl("model matrix has non-finite", spread, fixed = TRUE))
  expect_identical(spread, outcome(d))
  close(sh)
})

test_that("the workers send their replies to the master without delay", {
  skip_without_workers()
  skip_on_os("windows")
  sh <- quenfold.shards(cl2, write_shards(whole, "plain"))
  # each worker's one connection to the master's port
  expect_identical(unlist(parallel::clusterCall(cl2, function() quenfold:::worker_nodelay())),
                   c(1L, 1L))
  # (no connection to another port)
  expect_identical(.Call(quenfold:::qf_nodelay, 1L), 0L)
  expect_error(.Call(quenfold:::qf_nodelay, 0L), "port")
  # replies that carry rows arrive whole
  fit <- quenfold(y ~ x + u, data = sh, dist = "negbin")
  expect_equal(fitted(fit), fitted(quenfold(y ~ x + u, data = whole, dist = "negbin")),
               tolerance = 1e-10, ignore_attr = TRUE)
  close(sh)
})

if (!inherits(cl2, "error")) parallel::stopCluster(cl2)
unlink(dir, recursive = TRUE)
