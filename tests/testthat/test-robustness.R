# Robustness through .C.  Every routine is called with vectors of exactly
# their documented lengths: the test run sets R_C_BOUNDS_CHECK=yes, so R
# checks that nothing is written past the end of any vector it passes.
# Hostile values (NaN, infinite, huge interval ends) go through NAOK = TRUE
# and must come back as the IEEE results of the formulas, at once.

routine <- function(name, ten, interval, par, res)
  list(name = name, ten = ten, interval = interval, par = par, res = res)
P <- function(p, q) p
PQ <- function(p, q) p + q
P1 <- function(p, q) p + 1
PQ1 <- function(p, q) p + q + 1
one <- function(n, np) 1
grad <- function(n, np) np
per_obs <- function(n, np) max(n, 0)

routines <- list(
  routine("PoisNLL", FALSE, FALSE, P, one),      routine("PoisGrad", FALSE, FALSE, P, grad),
  routine("CensPois", FALSE, TRUE, P, one),      routine("CensPoisGrad", FALSE, TRUE, P, grad),
  routine("ZipNLL", TRUE, FALSE, PQ, one),       routine("ZipGrad", TRUE, FALSE, PQ, grad),
  routine("CensZip", TRUE, TRUE, PQ, one),       routine("CensZipGrad", TRUE, TRUE, PQ, grad),
  routine("NegbinNLL", FALSE, FALSE, P1, one),   routine("NegbinGrad", FALSE, FALSE, P1, grad),
  routine("CensNegbin", FALSE, TRUE, P1, one),   routine("CensNegbinGrad", FALSE, TRUE, P1, grad),
  routine("ZinbNLL", TRUE, FALSE, PQ1, one),     routine("ZinbGrad", TRUE, FALSE, PQ1, grad),
  routine("CensZinb", TRUE, TRUE, PQ1, one),     routine("CensZinbGrad", TRUE, TRUE, PQ1, grad),
  routine("EZinb", TRUE, TRUE, PQ1, per_obs))

# Calls r on a data set with p count and q zero covariates (q is ignored by
# the seven-argument routines), with par and result of their exact lengths.
call_routine <- function(r, d, par = NULL) {
  q <- if (r$ten) ncol(d$Z) else 0
  np <- r$par(ncol(d$X), q)
  if (is.null(par)) par <- head(c(0.3, -0.2, 0.1, rep(0.05, np)), np)
  len <- r$res(nrow(d$X), np)
  if (r$ten) qf10(r$name, par, d$a, d$b, d$X, d$Z, len)
  else qf7(r$name, par, d$a, d$b, d$X, len)
}

make_data <- function(n, p, q, interval) {
  X <- matrix(if (n * p > 0) c(rep(1, n), seq(-1, 1, length.out = n * (p - 1))) else 0, n, p)
  Z <- matrix(if (n * q > 0) c(rep(1, n), seq(1, -1, length.out = n * (q - 1))) else 0, n, q)
  counts <- rep_len(c(0, 2, 1, 5, 3), n)
  if (interval) list(a = counts, b = counts + rep_len(c(0, 3, 1), n), X = X, Z = Z)
  else list(a = counts, b = rep_len(c(1, 0.5, 2), n), X = X, Z = Z)
}

test_that("every routine stays within the vectors it is given, sizes 0 included", {
  shapes <- list(c(0, 2, 1), c(1, 0, 0), c(3, 2, 2), c(4, 0, 2), c(2, 70, 1))
  for (r in routines) for (s in shapes) {
    d <- make_data(s[1], s[2], s[3], r$interval)
    got <- call_routine(r, d)
    label <- sprintf("%s n=%d p=%d q=%d", r$name, s[1], s[2], s[3])
    if (s[1] == 0) {
      # nothing observed: a likelihood is 0, a gradient zeros, EZinb nothing
      expect_identical(got, numeric(length(got)), label = label)
    } else {
      expect_true(all(is.finite(got)), label = label)
    }
  }
})

test_that("an empty interval gives +Inf, an endless one NaN, in that observation only for EZinb", {
  ends <- list(empty = c(3, 2), nan_end = c(0, NaN), na_end = c(NA, 2),
               upper_inf = c(2^53, Inf), lower_inf = c(-Inf, 4), upper_2_53 = c(0, 2^53),
               lower_2_60 = c(-2^60, 1))
  for (r in Filter(function(r) r$interval, routines)) {
    ordinary <- make_data(1, 2, 1, TRUE)
    alone <- call_routine(r, ordinary)
    for (e in names(ends)) {
      d <- make_data(2, 2, 1, TRUE)
      d$a <- c(ordinary$a, ends[[e]][1])
      d$b <- c(ordinary$b, ends[[e]][2])
      d$X <- rbind(ordinary$X, c(1, 0.5))
      d$Z <- rbind(ordinary$Z, 1)
      got <- call_routine(r, d)
      label <- paste(r$name, e)
      empty <- e %in% c("empty", "nan_end", "na_end")
      if (r$name == "EZinb") {
        expect_identical(got[1], alone, label = label)
        expect_true(is.na(got[2]), label = label)
      } else if (identical(r$res, one)) {
        if (empty) expect_identical(got, Inf, label = label)
        else expect_true(is.nan(got), label = label)
      } else {
        expect_true(all(is.na(got)), label = label)
      }
    }
  }
})

test_that("zero exposure gives the IEEE values of each model's formula", {
  # mu = 0: a zero count is 0 * log(0) = NaN in the Poisson and NB terms, while
  # the zero-inflated models' probability of zero is exactly 1 (pi = 1/2 here);
  # a count of 2 has log(mu) = -Inf, so every model gives +Inf.
  X <- matrix(1)
  Z <- matrix(1)
  cases <- list(
    list("PoisNLL", "PoisGrad", c(0), NaN, Inf),
    list("NegbinNLL", "NegbinGrad", c(0, 0), NaN, Inf),
    list("ZipNLL", "ZipGrad", c(0, 0), 0, Inf),
    list("ZinbNLL", "ZinbGrad", c(0, 0, 0), 0, Inf))
  for (cs in cases) {
    ten <- startsWith(cs[[1]], "Zi")
    f <- function(name, y, len)
      if (ten) qf10(name, cs[[3]], y, 0, X, Z, len) else qf7(name, cs[[3]], y, 0, X, len)
    np <- length(cs[[3]])
    expect_identical(f(cs[[1]], 0, 1), cs[[4]], label = paste(cs[[1]], "y = 0"))
    expect_identical(f(cs[[1]], 2, 1), cs[[5]], label = paste(cs[[1]], "y = 2"))
    # the gradients stay finite
    expect_true(all(is.finite(c(f(cs[[2]], 0, np), f(cs[[2]], 2, np)))), label = cs[[2]])
  }
})
