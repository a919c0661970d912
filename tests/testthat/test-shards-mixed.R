# Random intercepts on shards read by the workers: each worker integrates
# the groups of its shards, and the fit is that of one process on all rows
# (the sums differ only in their order), the same bits on any number of
# workers; a group split between shards and the structures that need all
# groups at once are refused with errors that name them.

cl3 <- tryCatch(parallel::makeCluster(3, type = "PSOCK", timeout = 120), error = function(e) e)
skip_without_workers <- function() {
  if (inherits(cl3, "error"))
    skip(paste("a 3-worker PSOCK cluster cannot start here:", conditionMessage(cl3)))
}
relative <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

# 30 groups of 30 rows in 4 shards of whole groups (of 8, 8, 7 and 7
# groups); g is a character column, id a number (its groups sort as
# numbers: shard 4's 23..30 come after shard 1's 1..8), w holds zero
# weights, and a group of shard 2 has every row of weight 0.
set.seed(291)
G <- 30
n <- 30 * G
whole <- data.frame(id = rep(seq_len(G), each = 30), x = rnorm(n), e = runif(n, 0.5, 2),
                    w = sample(0:3, n, TRUE))
whole$g <- sprintf("site-%02d", whole$id)
whole$w[whole$id == 12] <- 0
b <- rnorm(G, 0, 0.6)[whole$id]
c0 <- rnorm(G, 0, 0.8)[whole$id]
whole$y <- ifelse(runif(n) < plogis(-1.2 + 0.4 * whole$x + c0), 0,
                  rnbinom(n, size = 2, mu = exp(0.4 + 0.5 * whole$x + b) * whole$e))
whole$lo <- pmax(0, whole$y - sample(0:1, n, TRUE))
whole$up <- whole$y + sample(c(0, 1, 2, Inf), n, TRUE, prob = c(3, 3, 3, 1))
dir <- tempfile("shards-mixed")
dir.create(dir)
ends <- c(0, 8, 16, 23, 30) * 30
files <- file.path(dir, sprintf("part-%d.rds", 1:4))
for (j in 1:4) {
  part <- whole[(ends[j] + 1):ends[j + 1], ]
  rownames(part) <- NULL
  saveRDS(part, files[j])
}
together <- do.call(rbind, lapply(files, readRDS))
sh <- if (!inherits(cl3, "error")) quenfold.shards(cl3, files)

# The standard errors come from a Hessian differenced from the gradient
# (steps of 1e-4), which divides the gradient's rounding, whose order of
# summation differs from one process's, by the step: they agree to 1e-8,
# the other estimates to 1e-10.
expect_one_process <- function(spread, one) {
  expect_true(spread$converged)
  expect_identical(names(coef(spread)), names(coef(one)))
  expect_lt(relative(spread$loglik, one$loglik), 1e-10)
  expect_lt(relative(coef(spread), coef(one)), 1e-10)
  expect_lt(relative(spread$sd[!spread$at_zero], one$sd[!one$at_zero]), 1e-10)
  expect_identical(spread$at_zero, one$at_zero)
  expect_lt(relative(sqrt(diag(vcov(spread))), sqrt(diag(vcov(one)))), 1e-8)
  expect_identical(nobs(spread), nobs(one))
  expect_identical(spread$df.residual, one$df.residual)
  expect_identical(rownames(ranef(spread)[[1L]]), rownames(ranef(one)[[1L]]))
  # each row's mean and residuals given its group's modes, from the workers
  # (named 1, 2, ... over the shards' rows in order, as the rows of shards
  # without names of their own are)
  expect_equal(unname(fitted(spread)), unname(fitted(one)), tolerance = 1e-8)
  for (type in c("pearson", "response"))
    expect_equal(unname(residuals(spread, type)), unname(residuals(one, type)), tolerance = 1e-8)
  for (part in names(ranef(one)))
    expect_lt(relative(as.matrix(ranef(spread)[[part]]), as.matrix(ranef(one)[[part]])), 1e-8)
}

cases <- list(
  "NB, (1 | g)" = list(y ~ x + (1 | g), dist = "negbin"),
  "ZINB, (1 | g) in both parts, an offset() term, quadrature" =
    list(y ~ x + offset(log(e)) + (1 | g) | x + (1 | g), dist = "negbin", nAGQ = 3),
  "interval ZINB, (1 | g) in the count part" =
    list(cbind(lo, up) ~ x + (1 | g) | x, dist = "negbin"),
  "weighted NB hurdle, a numeric grouping variable" =
    list(y ~ x + (1 | id) | x, dist = "negbin", zero = "hurdle", weights = quote(w)),
  "Poisson with the offset argument and a subset that empties a shard" =
    list(y ~ x + (1 | g), offset = quote(log(e)), subset = quote(id <= 8 | id > 16)))
for (name in names(cases)) {
  test_that(sprintf("%s on shards: the one-process fit", name), {
    skip_without_workers()
    a <- cases[[name]]
    spread <- do.call(quenfold, c(list(a[[1L]], data = quote(sh)), a[-1L]))
    one <- do.call(quenfold, c(list(a[[1L]], data = together), a[-1L]))
    expect_s3_class(spread, "quenfold_mixed")
    expect_one_process(spread, one)
  })
}

test_that("a mixed model across shards gives the same bits on 1, 2 or 3 workers", {
  skip_without_workers()
  model <- y ~ x + (1 | g) | x + (1 | g)
  three <- quenfold(model, data = sh, dist = "negbin")
  for (cl in list(cl3[1], cl3[c(3, 1)])) {
    other_sh <- quenfold.shards(cl, files, threads = length(cl))
    other <- quenfold(model, data = other_sh, dist = "negbin")
    close(other_sh)
    expect_identical(logLik(other), logLik(three))
    expect_identical(coef(other), coef(three))
    expect_identical(other$sd, three$sd)
    expect_identical(vcov(other), vcov(three))
    expect_identical(ranef(other), ranef(three))
  }
})

test_that("a mixed fit on shards has the methods of a mixed fit, without rows", {
  skip_without_workers()
  spread <- quenfold(y ~ x + (1 | g) | x, data = sh, dist = "negbin")
  one <- quenfold(y ~ x + (1 | g) | x, data = together, dist = "negbin")
  expect_equal(summary(spread)$coefficients, summary(one)$coefficients, tolerance = 1e-8)
  expect_equal(summary(spread)$random, summary(one)$random, tolerance = 1e-8)
  expect_equal(VarCorr(spread), VarCorr(one), tolerance = 1e-10)
  new <- together[c(1, 400, 899), ]
  new$g[3] <- "elsewhere"
  for (re in list(NULL, NA))
    expect_equal(suppressMessages(predict(spread, newdata = new, re.form = re, se.fit = TRUE)),
                 suppressMessages(predict(one, newdata = new, re.form = re, se.fit = TRUE)),
                 tolerance = 1e-8)
  # the likelihood-ratio tests of the random intercept and of a zero part's
  plain <- quenfold(y ~ x | x, data = sh, dist = "negbin")
  nb <- quenfold(y ~ x + (1 | g), data = sh, dist = "negbin")
  expect_equal(anova(plain, spread)$Chisq,
               anova(quenfold(y ~ x | x, data = together, dist = "negbin"), one)$Chisq,
               tolerance = 1e-8)
  expect_error(anova(nb, spread), "ZINB|zero")
  # the object holds no rows: its size does not grow with them
  expect_lt(as.numeric(object.size(spread)), 2e5)
  expect_equal(confint(spread), confint(one), tolerance = 1e-8)
  expect_equal(simulate(spread, 2, seed = 5, newdata = new, re.form = NULL),
               simulate(one, 2, seed = 5, newdata = new, re.form = NULL))
  # what needs the rows is refused, not made of no rows
  for (f in list(function(m) predict(m), function(m) simulate(m),
                 function(m) plot(m), function(m) confint(m, method = "profile")))
    expect_error(f(spread), "not computed for a fit with random effects on shards")
  expect_error(model.matrix(spread), "stay on the workers")
})

test_that("a group in two shards and the structures that need all groups are refused", {
  skip_without_workers()
  # shard 2's first group is put in shard 1 as well
  moved <- readRDS(files[1])
  moved$g[1] <- "site-09"
  split_files <- c(file.path(dir, "moved.rds"), files[2:4])
  saveRDS(moved, split_files[1])
  split_sh <- quenfold.shards(cl3, split_files)
  on.exit(close(split_sh))
  expect_error(quenfold(y ~ x + (1 | g), data = split_sh),
               "group .site-09. of the grouping factor g has rows in shard 1 .*moved.rds.* and in shard 2")
  # (the same shards fit without the group)
  expect_true(quenfold(y ~ x + (1 | g), data = split_sh, subset = g != "site-09")$converged)
  expect_error(quenfold(y ~ x + (x | g), data = sh), "\\(x \\| g\\).*one random intercept")
  expect_error(quenfold(y ~ x + (1 | g) + (1 | id), data = sh),
               "\\(1 \\| g\\) \\+ \\(1 \\| id\\).*one R process")
  expect_error(quenfold(y ~ x, data = sh, nAGQ = 3), "formula has none")
  expect_error(quenfold(y ~ x + (1 | g), data = sh, dist = "negbin", dispersion = ~ x),
               "dispersion formula with random terms")
  expect_error(quenfold(y ~ x + (1 | g), data = sh, subset = id == 3), "at least two groups")
})

test_that("a zero part with an offset starts as in one process, from its binary regression", {
  skip_without_workers()
  # (the second start of the plain fit, the zero part's regression of the
  # surely-zero or positive rows, is summed over the shards)
  zoff <- y ~ x + (1 | g) | x + offset(log(e))
  for (zero in c("inflation", "hurdle")) {
    spread <- quenfold(zoff, data = sh, dist = "negbin", zero = zero, weights = w)
    one <- quenfold(zoff, data = together, dist = "negbin", zero = zero, weights = w)
    expect_one_process(spread, one)
    expect_identical(spread$iterations, one$iterations)
  }
})

if (!inherits(cl3, "error")) {
  close(sh)
  parallel::stopCluster(cl3)
}
unlink(dir, recursive = TRUE)
