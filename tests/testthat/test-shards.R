# Fits on data read in shards by the workers of a cluster: they are the
# fit of one process on all rows (the sums differ only in their order), the
# same bits on any number of workers, and the faults of the shards and of
# the workers end in errors that name them.

cl3 <- tryCatch(parallel::makeCluster(3, type = "PSOCK", timeout = 120), error = function(e) e)
skip_without_workers <- function() {
  if (inherits(cl3, "error"))
    skip(paste("a 3-worker PSOCK cluster cannot start here:", conditionMessage(cl3)))
}
relative <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

# 1500 rows in 5 shards of 300; factor f has level "late" in the last two
# shards only, and a level "a" that the first shard lacks; g is a
# character column; w holds zero weights.
set.seed(29)
n <- 1500
whole <- data.frame(x = rnorm(n), g = sample(c("u", "v", "w"), n, TRUE), e = runif(n, 0.5, 2),
                    w = sample(c(0, 1, 2, 3), n, TRUE), stringsAsFactors = FALSE)
whole$f <- factor(ifelse(seq_len(n) > 900, "late", sample(c("a", "b"), n, TRUE)))
whole$f[1:300][whole$f[1:300] == "a"] <- "b"
whole$y <- ifelse(runif(n) < plogis(-1 + 0.5 * whole$x), 0,
                  rnbinom(n, size = 1.5, mu = exp(0.3 + 0.4 * whole$x + 0.3 * (whole$f == "late")) *
                            whole$e))
whole$lo <- pmax(0, whole$y - sample(0:1, n, TRUE))
whole$up <- whole$y + sample(c(0, 1, 2, Inf), n, TRUE, prob = c(3, 3, 3, 1))
dir <- tempfile("shards")
dir.create(dir)
files <- file.path(dir, sprintf("part-%d.rds", 1:5))
for (j in 1:5) {
  part <- whole[(j - 1) * 300 + 1:300, ]
  part$f <- droplevels(part$f)   # each file knows only its own levels
  rownames(part) <- NULL
  saveRDS(part, files[j])
}
# the data of one process: the shards as rbind() puts them together
together <- do.call(rbind, lapply(files, readRDS))
sh <- if (!inherits(cl3, "error")) quenfold.shards(cl3, files)

cases <- list(
  "negative binomial, factors" = list(y ~ x + f + g, dist = "negbin"),
  "ZINB with an offset() term" = list(y ~ x + f + offset(log(e)) | x, dist = "negbin"),
  "NB hurdle" = list(y ~ x + g | x + f, dist = "negbin", zero = "hurdle"),
  "interval ZINB" = list(cbind(lo, up) ~ x + f | x, dist = "negbin"),
  "weighted ZIP with scale()" = list(y ~ scale(x) + f | scale(e), weights = quote(w)),
  "NB with weights in some shards only" = list(y ~ x + f | x, dist = "negbin",
                                               weights = quote(ifelse(f == "late", w, 1))),
  "NB with the offset argument" = list(y ~ x, dist = "negbin", offset = quote(log(e))))
for (name in names(cases)) {
  test_that(sprintf("%s on shards: the one-process fit", name), {
    skip_without_workers()
    a <- cases[[name]]
    spread <- do.call(quenfold, c(list(a[[1L]], data = quote(sh)), a[-1L]))
    one <- do.call(quenfold, c(list(a[[1L]], data = together), a[-1L]))
    expect_true(spread$converged)
    expect_identical(names(coef(spread)), names(coef(one)))
    expect_lt(relative(spread$loglik, one$loglik), 1e-10)
    expect_lt(relative(coef(spread), coef(one)), 1e-10)
    expect_lt(relative(sqrt(diag(spread$vcov.full)), sqrt(diag(one$vcov.full))), 1e-10)
    expect_identical(nobs(spread), nobs(one))
    expect_equal(fitted(spread), fitted(one), tolerance = 1e-10)
    expect_equal(residuals(spread), residuals(one), tolerance = 1e-10)
    expect_equal(residuals(spread, "response"), residuals(one, "response"), tolerance = 1e-10)
    expect_equal(weights(spread), weights(one))
    expect_equal(predict(spread, type = "zero", se.fit = TRUE),
                 predict(one, type = "zero", se.fit = TRUE), tolerance = 1e-10)
    new <- together[c(1, 950, 1400), ]
    expect_equal(predict(spread, newdata = new, se.fit = TRUE),
                 predict(one, newdata = new, se.fit = TRUE), tolerance = 1e-10)
  })
}

test_that("the same shards give the same bits on 1, 2 or 3 workers and any threads", {
  skip_without_workers()
  model <- cbind(lo, up) ~ x + f + offset(log(e)) | x
  fit_on <- function(cl, threads = 1L) {
    s <- quenfold.shards(cl, files, threads = threads)
    on.exit(close(s))
    fit <- quenfold(model, data = s, weights = w, dist = "negbin")
    fit$fitted <- fitted(fit)
    fit
  }
  three <- fit_on(cl3)
  for (other in list(fit_on(cl3[1]), fit_on(cl3[1:2]), fit_on(cl3[c(3, 1)], threads = 2L))) {
    expect_identical(coef(other), coef(three))
    expect_identical(other$vcov.full, three$vcov.full)
    expect_identical(logLik(other), logLik(three))
    expect_identical(other$fitted, three$fitted)
  }
})

test_that("levels held by some shards only, and predictions for new data", {
  skip_without_workers()
  fit <- quenfold(y ~ x + f | x, data = sh, dist = "negbin")
  # the levels as rbind() merges them: the first file's, then the new ones
  expect_identical(fit$levels$f, c("b", "a", "late"))
  expect_identical(names(coef(fit, "count")), c("(Intercept)", "x", "fa", "flate"))
  # a subset without the rows of level "a" leaves it out, as one frame does
  sub <- quenfold(y ~ x + f | x, data = sh, dist = "negbin", subset = f != "a")
  one <- quenfold(y ~ x + f | x, data = together, dist = "negbin", subset = f != "a")
  expect_identical(names(coef(sub)), names(coef(one)))
  expect_lt(relative(coef(sub), coef(one)), 1e-10)
  expect_error(predict(fit, newdata = data.frame(x = 0, f = "z")), "new level")
})

test_that("summary, anova and drop1 of fits on shards are those of the one-process fits", {
  skip_without_workers()
  big <- quenfold(y ~ x + f + g | x, data = sh, dist = "negbin")
  small <- quenfold(y ~ x | x, data = sh, dist = "negbin")
  big1 <- quenfold(y ~ x + f + g | x, data = together, dist = "negbin")
  small1 <- quenfold(y ~ x | x, data = together, dist = "negbin")
  expect_equal(summary(big)$coefficients, summary(big1)$coefficients, tolerance = 1e-10)
  expect_output(print(summary(big)), "Log-likelihood")
  a <- anova(small, big)
  a1 <- anova(small1, big1)
  expect_equal(a$Chisq, a1$Chisq, tolerance = 1e-8)
  expect_equal(drop1(big)$LRT, drop1(big1)$LRT, tolerance = 1e-8)
  # nesting is checked on the shards' designs
  other <- quenfold(y ~ e | x, data = sh, dist = "negbin")
  expect_error(anova(small, other), "not within")
  # the fit keeps nothing of n
  sizes <- vapply(unclass(big), function(v) length(unlist(v)), 0)
  expect_true(all(sizes < n))
  expect_error(model.frame(big), "stay on the workers")
  # predictions written next to the shards, on the workers
  beside <- function(values, shard) saveRDS(values, sub("\\.rds$", "-mean.rds", shard))
  expect_identical(unname(predict(big, type = "response", write = beside)), rep(300L, 5))
  written <- unlist(lapply(sub("\\.rds$", "-mean.rds", files), readRDS), use.names = FALSE)
  expect_equal(written, unname(fitted(big1)), tolerance = 1e-10)
})

test_that("terms from all rows: scale() from sums over the shards; others refused", {
  skip_without_workers()
  raw <- quenfold(y ~ poly(x, 2, raw = TRUE), data = sh)
  expect_lt(relative(coef(raw), coef(quenfold(y ~ poly(x, 2, raw = TRUE), data = together))),
            1e-10)
  expect_error(quenfold(y ~ poly(x, 2), data = sh), "poly\\(x, 2\\) forms its values from all rows")
  expect_error(quenfold(y ~ I(x - mean(x)), data = sh), "depend on the other rows")
})

test_that("shards read by a function of the shard number", {
  skip_without_workers()
  query <- function(i) readRDS(sprintf(file.path(dir, "part-%d.rds"), i))
  environment(query) <- list2env(list(dir = dir), parent = globalenv())
  by_number <- quenfold.shards(cl3[1:2], 1:5, read = query)
  on.exit(close(by_number))
  expect_output(print(by_number), "5 shards of 1500 rows")
  expect_identical(coef(quenfold(y ~ x + f, data = by_number)), coef(quenfold(y ~ x + f, data = sh)))
})

test_that("bad shards and bad arguments are named", {
  skip_without_workers()
  other <- function(change) {
    d <- readRDS(files[2])
    f <- tempfile(fileext = ".rds")
    saveRDS(change(d), f)
    f
  }
  extra <- other(function(d) transform(d, z = 1))
  expect_error(quenfold.shards(cl3, c(files[1], extra)),
               "different columns: shard 2 .* has 'z' more than shard 1")
  text <- other(function(d) transform(d, x = as.character(x)))
  expect_error(quenfold.shards(cl3, c(files[1], text)), "column 'x' is character in shard 2")
  expect_error(quenfold.shards(cl3, c(files[1:2], file.path(dir, "none.rds"))),
               "shard 3 \\('.*none.rds'\\): cannot be read")
  expect_error(quenfold.shards(cl3, 1:2, read = function(i) list(i)), "not a data frame")
  expect_error(quenfold.shards(cl3, character(0)), "`files` must be")
  expect_error(quenfold.shards(cl3, files, read = "readRDS"), "`read` must be a function")
  expect_error(quenfold.shards(cl3, files, threads = 0), "`threads`")
  expect_error(quenfold.shards(list(), files), "cluster of the parallel package")
  # after the errors the workers hold nothing but the shards of `sh`
  held <- parallel::clusterCall(cl3, function() length(ls(quenfold:::worker_fits)))
  expect_identical(unlist(held), c(1L, 1L, 1L))

  negative <- other(function(d) {
    d$y[7] <- -1
    d
  })
  bad <- quenfold.shards(cl3[1:2], c(files[1], negative))
  expect_error(quenfold(y ~ x, data = bad), "shard 2 .*: negative counts \\(observation 7")
  expect_error(quenfold(y ~ x + f, data = bad, subset = y >= 0), NA)   # the shards stay usable
  close(bad)
  expect_error(quenfold(y ~ x, data = bad), "have been closed")
  expect_error(quenfold(y ~ x, data = sh, x = TRUE), "stay on the workers")
  expect_error(quenfold(y ~ x, data = sh, cluster = cl3), "leave out `cluster`")
  # (f's groups are spread over the shards: a random intercept needs each in one)
  expect_error(quenfold(y ~ x + (1 | f), data = sh), "group .b. of the grouping factor f has rows in shard 1")
  expect_error(quenfold(y ~ x | 1, data = sh, subset = y > 0), "no zeros")
  outside <- runif(n)
  expect_error(quenfold(y ~ x, data = sh, weights = outside), "must be columns of the shards")
})

test_that("a worker that dies ends the fit with an error that names its shards", {
  skip_without_workers()
  skip_on_os("windows")
  doomed <- parallel::makeCluster(3, type = "PSOCK", timeout = 120)
  lost <- quenfold.shards(doomed, files)
  sums <- tools::md5sum(files)
  pid <- parallel::clusterCall(doomed[2], Sys.getpid)[[1L]]
  tools::pskill(pid)
  Sys.sleep(0.5)
  took <- system.time(err <- tryCatch(quenfold(y ~ x, data = lost), error = function(e) e))[[3L]]
  expect_s3_class(err, "quenfold_cluster_error")
  expect_match(conditionMessage(err), "worker 2 .*holding shards 2, 3 .*part-2.rds.*part-3.rds")
  expect_match(conditionMessage(err), "stopCluster\\(cl\\[-2\\]\\)")
  expect_lt(took, 10)
  # the shards stay unusable, the files untouched, the session goes on
  expect_error(quenfold(y ~ x, data = lost), "worker 2")
  expect_identical(tools::md5sum(files), sums)
  expect_true(quenfold(y ~ x, data = together)$converged)
  parallel::stopCluster(doomed[-2])
  close(doomed[[2L]]$con)
})

test_that("large shards: the starts see the rows of the one-process starts, and the fit is its fit", {
  skip_without_workers()
  set.seed(30)
  m <- 40000
  d <- data.frame(x = rnorm(m), z = runif(m))
  d$y <- ifelse(runif(m) < plogis(-0.5 + d$z), 0, rnbinom(m, size = 2, mu = exp(0.5 + 0.3 * d$x)))
  parts <- file.path(dir, sprintf("large-%d.rds", 1:4))
  for (j in 1:4) saveRDS(d[(j - 1) * 10000 + 1:10000, ], parts[j])
  large <- quenfold.shards(cl3, parts)
  on.exit(close(large))
  spread <- quenfold(y ~ x | z, data = large, dist = "negbin")
  one <- quenfold(y ~ x | z, data = d, dist = "negbin")
  expect_lt(relative(spread$loglik, one$loglik), 1e-10)
  expect_lt(relative(coef(spread), coef(one)), 1e-10)
  expect_lt(relative(sqrt(diag(vcov(spread))), sqrt(diag(vcov(one)))), 1e-10)
  expect_identical(spread$iterations, one$iterations)
  # and the same bits on fewer workers
  fewer <- quenfold.shards(cl3[1:2], parts)
  on.exit(close(fewer), add = TRUE)
  expect_identical(coef(quenfold(y ~ x | z, data = fewer, dist = "negbin")), coef(spread))
})

if (!inherits(cl3, "error")) {
  close(sh)
  parallel::stopCluster(cl3)
}
unlink(dir, recursive = TRUE)
