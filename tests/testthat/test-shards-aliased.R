# Model matrices of less than full rank over the shards: the fit leaves out
# the columns that a fit of one process on all rows leaves out (their
# coefficients NA), and is otherwise that fit.

cl2 <- tryCatch(parallel::makeCluster(2, type = "PSOCK", timeout = 120), error = function(e) e)
skip_without_workers <- function() {
  if (inherits(cl2, "error"))
    skip(paste("a 2-worker PSOCK cluster cannot start here:", conditionMessage(cl2)))
}
relative <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

# 900 rows in 3 shards.  The cell (a = "q", b = "s") is empty in every
# shard; u is non-zero only in rows of weight 0, and in the last shard only.
set.seed(2929)
n <- 900
whole <- data.frame(x = rnorm(n), a = sample(c("p", "q"), n, TRUE), w = sample(0:2, n, TRUE))
whole$b <- ifelse(whole$a == "q", "r", sample(c("r", "s"), n, TRUE))
whole$u <- ifelse(whole$w == 0 & seq_len(n) > 600, rnorm(n), 0)
whole$y <- ifelse(runif(n) < 0.3, 0, rnbinom(n, size = 2, mu = exp(0.4 + 0.3 * whole$x)))
dir <- tempfile("aliased-shards")
dir.create(dir)
files <- file.path(dir, sprintf("part-%d.rds", 1:3))
for (j in 1:3) saveRDS(whole[(j - 1) * 300 + 1:300, ], files[j])
together <- do.call(rbind, lapply(files, readRDS))
sh <- if (!inherits(cl2, "error")) quenfold.shards(cl2, files)

cases <- list(
  "a multiple of a regressor, NB" = list(y ~ x + I(2 * x), dist = "negbin"),
  "an empty cell of an interaction, ZINB" = list(y ~ x + a * b | x + I(x + 1), dist = "negbin"),
  "the same count and zero parts, ZIP" = list(y ~ x + a * b),
  "a column non-zero only where the weight is 0" = list(y ~ x + u | u, dist = "negbin",
                                                       zero = "hurdle", weights = quote(w)))
for (name in names(cases)) {
  test_that(sprintf("aliased columns on shards, %s: the one-process fit", name), {
    skip_without_workers()
    a <- cases[[name]]
    spread <- do.call(quenfold, c(list(a[[1L]], data = quote(sh)), a[-1L]))
    one <- do.call(quenfold, c(list(a[[1L]], data = together), a[-1L]))
    expect_true(any(is.na(coef(one))))
    expect_identical(is.na(coef(spread)), is.na(coef(one)))
    expect_identical(spread$aliased, one$aliased)
    expect_lt(relative(spread$loglik, one$loglik), 1e-10)
    expect_lt(relative(na.omit(coef(spread)), na.omit(coef(one))), 1e-8)
    est <- !is.na(vcov(one))
    expect_identical(!is.na(vcov(spread)), est)
    expect_lt(relative(vcov(spread)[est], vcov(one)[est]), 1e-7)
    expect_lt(relative(fitted(spread), fitted(one)), 1e-8)
    expect_lt(relative(predict(spread, newdata = whole[1:20, ]),
                       predict(one, newdata = whole[1:20, ])), 1e-8)
    expect_output(print(summary(spread)), "not defined because of singularities")
  })
}

test_that("a start given for every column loses those of the aliased ones", {
  skip_without_workers()
  start <- list(count = c(0.4, 0.3, 0.1), theta = 2)
  spread <- quenfold(y ~ x + I(2 * x), data = sh, dist = "negbin",
                     control = quenfold.control(start = start))
  one <- quenfold(y ~ x + I(2 * x), data = together, dist = "negbin",
                  control = quenfold.control(start = start))
  expect_lt(relative(na.omit(coef(spread)), na.omit(coef(one))), 1e-8)
})

if (!inherits(cl2, "error")) {
  close(sh)
  parallel::stopCluster(cl2)
}
unlink(dir, recursive = TRUE)
