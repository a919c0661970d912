# The shortcuts that large fits take give what the general code gives: the
# rank check from the cross-product decides as qr() does, a frame without
# missing values skips the na.action's pass, blocks travel to the workers bit
# for bit, and several points evaluated in one exchange give the bits of
# one exchange per point.

test_that("the rank check decides as qr(tol = 1e-7) does and names the columns it pivots out", {
  check_matrix <- quenfold:::check_matrix
  set.seed(17)
  n <- 60
  x <- rnorm(n)
  u <- runif(n)
  g <- factor(rep(c("a", "b", "c"), 20))
  all_in <- rep(1, n)
  some_out <- replace(all_in, 1:20, 0)
  # matrix, weights; the comment says what the cross-product can tell
  cases <- list(
    "full rank" = list(cbind(1, x, u), all_in),                                 # clear
    "a multiple" = list(cbind(1, x, 2 * x), all_in),                            # aliased
    "dummies and the intercept" = list(cbind(1, model.matrix(~ g - 1)), all_in),
    "two aliased columns" = list(cbind(1, x, u, x + u, 3 * x), all_in),
    "residual 1e-10 of the norm" = list(cbind(1, x, x + 1e-10 * u), all_in),    # qr: aliased
    "residual 1e-6 of the norm" = list(cbind(1, x, x + 1e-6 * u), all_in),      # qr: not aliased
    "residual 1e-3 of the norm" = list(cbind(1, x, x + 1e-3 * u), all_in),      # clear
    "a zero column" = list(cbind(1, x, 0), all_in),
    "aliased in the rows fitted only" = list(cbind(1, x, c(u[1:20], 2 * x[21:60])), some_out),
    "scales far apart" = list(cbind(1, 1e6 * x, 1e-6 * u), all_in),
    "squares that overflow" = list(cbind(1, 1e200 * x), all_in),
    "fewer rows than columns" = list(cbind(1, x, u)[1:2, ], all_in[1:2])
  )
  for (name in names(cases)) {
    M <- cases[[name]][[1]]
    w <- cases[[name]][[2]]
    colnames(M) <- paste0("c", seq_len(ncol(M)))
    reference <- qr(M[w > 0, , drop = FALSE], tol = 1e-7)
    if (reference$rank == ncol(M)) {
      expect_silent(check_matrix(M, "count", w))
    } else {
      aliased <- colnames(M)[reference$pivot[-seq_len(reference$rank)]]
      several <- length(aliased) > 1L
      expect_error(check_matrix(M, "count", w),
                   paste0("rank-deficient: column", if (several) "s", " ",
                          paste0("\"", aliased, "\"", collapse = ", "),
                          if (several) " are each" else " is"),
                   fixed = TRUE, info = name)
    }
  }
  # non-finite values are found in the rows of weight 0 too
  M <- cbind(c1 = 1, c2 = replace(x, 3, Inf))
  expect_error(check_matrix(M, "zero", some_out),
               "zero model matrix has non-finite values in column \"c2\"")
  M <- cbind(c1 = replace(all_in, 30, NaN), c2 = x)
  expect_error(check_matrix(M, "count", all_in), "non-finite values in column \"c1\"")
})

# Zero-inflated counts, exact up to 2, then in intervals [y - 1, y + 1], and
# from 9 on only "at least 8".
shortcut_data <- function() {
  set.seed(23)
  n <- 300
  d <- data.frame(x = rnorm(n), g = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
                  e = runif(n, 1, 2), w = sample(c(0, 1, 2), n, replace = TRUE))
  d$y <- rnbinom(n, size = 2, mu = exp(0.5 + 0.4 * d$x) * d$e) * (runif(n) > plogis(-1 + d$x))
  d$lo <- ifelse(d$y <= 2, d$y, ifelse(d$y <= 8, d$y - 1, 8))
  d$hi <- ifelse(d$y <= 2, d$y, ifelse(d$y <= 8, d$y + 1, Inf))
  d
}

test_that("a frame without missing values fits as the general na.action path fits it", {
  d <- shortcut_data()
  general <- function(frame) na.omit(frame)   # not one of R's own: the general path
  strip <- function(fit) fit[setdiff(names(fit), c("call", "optim", "family"))]
  formulas <- list(y ~ x + g + offset(log(e)) | x, cbind(lo, hi) ~ x | g,
                   survival::Surv(lo, hi, type = "interval2") ~ x)
  for (f in formulas) for (action in list(na.omit, na.exclude, na.fail, "na.omit")) {
    quick <- quenfold(f, data = d, weights = w, dist = "negbin", na.action = action)
    slow <- quenfold(f, data = d, weights = w, dist = "negbin", na.action = general)
    expect_identical(strip(quick), strip(slow), info = deparse(f))
  }
  # with a value missing the rows go as before
  d$x[5] <- NA
  quick <- quenfold(y ~ x | 1, data = d, na.action = na.omit)
  expect_identical(quick$nobs, nrow(d) - 1L)
  expect_identical(strip(quick), strip(quenfold(y ~ x | 1, data = d, na.action = general)))
  expect_error(quenfold(y ~ x | 1, data = d, na.action = na.fail), "missing values")
})

test_that("a missing response kept by na.pass is refused with an error naming its row", {
  d <- shortcut_data()
  d$y[4] <- NA
  expect_error(quenfold(y ~ x, data = d, na.action = na.pass),
               "response is missing for observation 4")
  d$lo[7] <- d$hi[7] <- NA
  expect_error(quenfold(cbind(lo, hi) ~ x, data = d, na.action = na.pass),
               "response is missing for observation 7")
})

test_that("blocks travel to the workers bit for bit, constant columns as one number", {
  pack <- quenfold:::pack_block
  unpack <- quenfold:::unpack_block
  constant_columns <- quenfold:::constant_columns
  set.seed(29)
  n <- 40
  X <- cbind(one = 1, x = rnorm(n), zero = c(-0, rep(0, n - 1)), half = 0.5, tiny = -1e-300)
  counts <- c(-0, 0, rpois(n - 2, 3))
  datasets <- list(
    complete = list(lower = counts, upper = counts, X = X, Z = cbind(1, runif(n)),
                    offset_x = rnorm(n), offset_z = NULL, weights = NULL),
    interval = list(lower = rep(0, n), upper = c(rep(Inf, n - 1), 4), X = X[, 2:3], Z = NULL,
                    offset_x = NULL, offset_z = NULL, weights = rep(c(0, 1, 2.5), length.out = n)),
    "no columns" = list(lower = as.double(1:n), upper = rep(Inf, n), X = X[, 0],
                        Z = matrix(0, n, 0), offset_x = NULL, offset_z = rep(2, n),
                        weights = NULL))
  bitwise <- function(x, y) identical(x, y, num.eq = FALSE)
  rows_of <- function(M, rows) {
    if (is.null(M)) return(NULL)
    out <- M[rows, , drop = FALSE]
    dimnames(out) <- list(NULL, colnames(M))
    out
  }
  for (name in names(datasets)) {
    data <- datasets[[name]]
    same <- identical(data$lower, data$upper)
    constant <- constant_columns(data)
    for (rows in list(seq_len(n), 1:7, 8:n, 13L)) {
      expected <- list(lower = data$lower[rows], upper = data$upper[rows],
                       X = rows_of(data$X, rows), Z = rows_of(data$Z, rows),
                       offset_x = data$offset_x[rows], offset_z = data$offset_z[rows],
                       weights = data$weights[rows])
      expect_true(bitwise(unpack(pack(data, rows, constant), same), expected), info = name)
    }
  }
  # what travels as one number: non-zero columns that hold it throughout
  constant <- constant_columns(datasets$complete)
  expect_identical(constant$X, c(1, NA, NA, 0.5, -1e-300))
  expect_identical(constant[c("lower", "Z")], list(lower = NA_real_, Z = c(1, NA)))
  expect_identical(constant_columns(datasets$interval)$upper, NA_real_)
  expect_identical(constant_columns(datasets[["no columns"]])[c("upper", "offset_z")],
                   list(upper = Inf, offset_z = 2))
  # complete counts travel once
  packed <- pack(datasets$complete, seq_len(n), constant)
  expect_null(packed$upper)
  expect_equal(lengths(packed$X$pieces), c(8 * n, 8 * n))
})

cl <- tryCatch(parallel::makeCluster(2, type = "PSOCK", timeout = 120), error = function(e) e)
skip_without_cluster <- function() {
  if (inherits(cl, "error"))
    skip(paste("a 2-worker PSOCK cluster cannot start here:", conditionMessage(cl)))
}
held_by <- function(cl) parallel::clusterCall(cl, function() ls(quenfold:::worker_fits))

test_that("several points in one exchange give the bits of one exchange per point", {
  skip_without_cluster()
  d <- shortcut_data()
  # the count part's second coefficient held at 0.3
  data <- list(family = quenfold:::qf_family("negbin", "inflation"), lower = d$lo, upper = d$hi,
               X = cbind(1, d$x, d$g == "b"), Z = cbind(1, d$x), offset_x = log(d$e),
               offset_z = NULL, weights = d$w, threads = 1L,
               fixed = list(index = 2L, value = 0.3))
  points <- list(c(0.2, 0.3, -0.5, 0.1, 0.4), c(0.25, 0.3, -0.5, 0.1, 0.4),
                 c(0.2, 0.3, -0.5, 0.1, 0.5))
  whats <- list("gradient", c("value", "gradient", "hessian"),
                c("value", "gradient", "crossprod", "rows"))
  for (ev in list(quenfold:::local_evaluator(data), quenfold:::cluster_evaluator(cl, data))) {
    one_by_one <- lapply(seq_along(points), function(m) ev$eval(points[[m]], whats[[m]]))
    expect_identical(ev$eval_many(points, whats), one_by_one)
    ev$close()
  }
  expect_identical(held_by(cl), list(character(0), character(0)))
})

test_that("a worker that fails while unpacking ends the fit with an error naming it", {
  skip_without_cluster()
  d <- shortcut_data()
  parallel::clusterCall(cl[2], function() {
    trace("worker_setup", quote(stop("injected unpacking fault")),
          where = asNamespace("quenfold"), print = FALSE)
    NULL
  })
  on.exit(parallel::clusterCall(cl[2], function() {
    untrace("worker_setup", where = asNamespace("quenfold"))
    NULL
  }))
  expect_error(quenfold(y ~ x | x, data = d, dist = "negbin", cluster = cl),
               "cannot ship the data to the cluster: worker 2 .*injected unpacking fault",
               class = "quenfold_cluster_error")
  expect_identical(held_by(cl), list(character(0), character(0)))
  expect_identical(unlist(parallel::clusterCall(cl, function(x) x + 1, 1)), c(2, 2))
})

test_that("a fit with upper ends at Inf on the cluster is the one-process fit", {
  skip_without_cluster()
  d <- shortcut_data()
  f <- cbind(lo, hi) ~ x + offset(log(e)) | x
  one <- quenfold(f, data = d, weights = w, dist = "negbin")
  spread <- quenfold(f, data = d, weights = w, dist = "negbin", cluster = cl)
  expect_lt(abs(spread$loglik - one$loglik) / abs(one$loglik), 1e-10)
  expect_equal(unlist(spread$coefficients), unlist(one$coefficients), tolerance = 1e-6)
})

if (!inherits(cl, "error")) parallel::stopCluster(cl)
