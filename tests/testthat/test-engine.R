# The fitting engine (.Call) runs the same observation loops as the exported
# routines: with no weights, or all weights 1, its sums are those routines'
# results bit for bit, whatever it is asked for in the same pass.

engine <- function(...) .Call(quenfold:::qf_engine, ...)

set.seed(11)
n <- 80
X <- cbind(1, rnorm(n), runif(n))
Z <- cbind(1, rnorm(n))
mu <- exp(drop(X %*% c(0.5, -0.3, 0.6)))
y <- ifelse(runif(n) < 0.25, 0, rnbinom(n, size = 1.5, mu = mu))
expo <- runif(n, 0.5, 2)
lower <- pmax(0, y - sample(0:2, n, replace = TRUE))
upper <- y + sample(0:3, n, replace = TRUE)

# model, data, exported likelihood and gradient, layout, parameters
cases <- list(
  list("poisson", FALSE, "PoisNLL", "PoisGrad", 7, c(0.4, -0.2, 0.5)),
  list("poisson", TRUE, "CensPois", "CensPoisGrad", 7, c(0.4, -0.2, 0.5)),
  list("zip", FALSE, "ZipNLL", "ZipGrad", 10, c(0.4, -0.2, 0.5, -1, 0.3)),
  list("zip", TRUE, "CensZip", "CensZipGrad", 10, c(0.4, -0.2, 0.5, -1, 0.3)),
  list("negbin", FALSE, "NegbinNLL", "NegbinGrad", 7, c(0.4, -0.2, 0.5, 0.3)),
  list("negbin", TRUE, "CensNegbin", "CensNegbinGrad", 7, c(0.4, -0.2, 0.5, 0.3)),
  list("zinb", FALSE, "ZinbNLL", "ZinbGrad", 10, c(0.4, -0.2, 0.5, -1, 0.3, 0.3)),
  list("zinb", TRUE, "CensZinb", "CensZinbGrad", 10, c(0.4, -0.2, 0.5, -1, 0.3, 0.3))
)

for (case in cases) {
  model <- case[[1]]; interval <- case[[2]]; par <- case[[6]]
  a <- if (interval) lower else y
  b <- if (interval) upper else expo
  Zm <- if (case[[5]] == 10) Z else NULL
  exported <- function(name, len)
    if (case[[5]] == 7) qf7(name, par, a, b, X, len) else qf10(name, par, a, b, X, Z, len)

  test_that(sprintf("%s %s: the engine's sums are the exported routines' bit for bit", model,
                    if (interval) "interval" else "complete"), {
    nll <- exported(case[[3]], 1)
    grad <- exported(case[[4]], length(par))
    for (w in list(NULL, rep(1, n))) {
      expect_identical(engine(model, interval, par, a, b, X, Zm, w, "value")$value, nll)
      expect_identical(engine(model, interval, par, a, b, X, Zm, w, "gradient")$gradient, grad)
      both <- engine(model, interval, par, a, b, X, Zm, w,
                     c("value", "gradient", "crossprod", "rows"))
      expect_identical(both$value, nll)
      expect_identical(both$gradient, grad)
    }
  })

  test_that(sprintf("%s %s: rows, cross-products and weights", model,
                    if (interval) "interval" else "complete"), {
    w <- sample(0:3, n, replace = TRUE)
    out <- engine(model, interval, par, a, b, X, Zm, as.double(w),
                  c("value", "gradient", "crossprod", "rows"))
    rows <- out$rows
    expect_equal(dim(rows), c(n, length(par)))
    expect_equal(out$gradient, colSums(rows * w), tolerance = 1e-12)
    expect_equal(out$crossprod, crossprod(rows, rows * w), tolerance = 1e-12)
    # unweighted rows add up to the exported gradient
    expect_equal(colSums(engine(model, interval, par, a, b, X, Zm, NULL, "rows")$rows),
                 exported(case[[4]], length(par)), tolerance = 1e-12)
    # integer weights are repeated observations
    rep_i <- rep(seq_len(n), w)
    Zr <- if (is.null(Zm)) NULL else Zm[rep_i, , drop = FALSE]
    repeated <- engine(model, interval, par, a[rep_i], b[rep_i], X[rep_i, , drop = FALSE], Zr,
                       NULL, c("value", "gradient"))
    expect_equal(out$value, repeated$value, tolerance = 1e-12)
    expect_equal(out$gradient, repeated$gradient, tolerance = 1e-12)
  })
}

test_that("an observation of weight 0 leaves the sums untouched, even where its term is not finite", {
  lo <- c(lower[1:5], 4)
  up <- c(upper[1:5], 2)  # the last interval is empty: its term is +Inf, its gradient NaN
  Xs <- X[c(1:5, 6), ]
  par <- c(0.4, -0.2, 0.5, 0.3)
  all <- engine("negbin", TRUE, par, lo, up, Xs, NULL, NULL, c("value", "gradient"))
  expect_identical(all$value, Inf)
  skip6 <- engine("negbin", TRUE, par, lo, up, Xs, NULL, c(1, 1, 1, 1, 1, 0),
                  c("value", "gradient", "crossprod", "rows"))
  first5 <- engine("negbin", TRUE, par, lo[1:5], up[1:5], Xs[1:5, ], NULL, NULL,
                   c("value", "gradient"))
  expect_identical(skip6$value, first5$value)
  expect_identical(skip6$gradient, first5$gradient)
  expect_true(all(is.finite(skip6$crossprod)))
  expect_true(all(is.nan(skip6$rows[6, ])))
})

test_that("malformed engine calls are R errors", {
  par <- c(0.4, -0.2, 0.5)
  expect_error(engine("poison", FALSE, par, y, expo, X, NULL, NULL, "value"), "unknown model")
  expect_error(engine("poisson", FALSE, par[-1], y, expo, X, NULL, NULL, "value"),
               "par has length 2")
  expect_error(engine("poisson", FALSE, par, y, expo[-1], X, NULL, NULL, "value"), "exposure")
  expect_error(engine("poisson", FALSE, par, y, expo, X[-1, ], NULL, NULL, "value"), "rows")
  expect_error(engine("zip", FALSE, c(par, 0), y, expo, X, NULL, NULL, "value"), "Z must be")
  expect_error(engine("poisson", FALSE, par, y, expo, X, NULL, -expo, "value"), "non-negative")
  expect_error(engine("poisson", FALSE, par, y, expo, X, NULL, NULL, "hessian"), "unknown output")
  expect_error(engine("poisson", NA, par, y, expo, X, NULL, NULL, "value"), "TRUE or FALSE")
  expect_error(engine("poisson", FALSE, par, as.integer(y), expo, X, NULL, NULL, "value"),
               "double vector")
})
