# The fitted means of laws without a zero part and of zero-inflated laws are
# formed over stretches of rows with the vector kernels: their padding
# lanes, the ends of stretches and blocks, the tails of the zero link and a
# mean that overflows or underflows must come out as the mean written out,
# and the same on any number of threads.

fam <- function(dist, zero = "none", link = "logit") quenfold:::qf_family(dist, zero, link, NULL)

# log E[Y] = eta + log(1 - pi) of each row, from R's own distribution
# functions (plogis and pnorm in logs hold in either tail)
log_mean <- function(eta, zeta, link) {
  if (is.null(zeta)) return(eta)
  eta + switch(link,
               logit = plogis(zeta, lower.tail = FALSE, log.p = TRUE),
               probit = pnorm(zeta, lower.tail = FALSE, log.p = TRUE))
}

# a mean within a few units in the last place of exp(log mean): the
# rounding of log mean itself, |x| eps, is carried into the mean
close_to_mean <- function(fitted, x) {
  ref <- exp(x)
  bound <- 8 * .Machine$double.eps * abs(ref) * pmax(1, abs(x))
  all(fitted == ref | abs(fitted - ref) <= bound)
}

test_that("the means of plain and zero-inflated laws are exp(eta) (1 - pi) at every row", {
  set.seed(30)
  # n around the lanes, the stretch of 256 rows and the block of 8192
  sizes <- c(1, 3, 5, 255, 256, 257, 8191, 8193 + 255)
  for (n in sizes) {
    X <- cbind(1, rnorm(n))
    Z <- cbind(1, rnorm(n))
    off <- rnorm(n, sd = 0.2)
    y <- as.double(rpois(n, 2))
    for (model in list(c("poisson", "none", "logit"), c("negbin", "none", "logit"),
                        c("negbin", "inflation", "logit"), c("poisson", "inflation", "probit"))) {
      family <- fam(model[1], model[2], model[3])
      par <- c(0.3, 0.4, if (family$zero_part) c(-0.5, 1.2), if (family$has_theta) log(2))
      m <- quenfold:::fitted_means(family, par, FALSE, X, Z, off, if (family$zero_part) off, y, 1L)
      eta <- drop(X %*% par[1:2]) + off
      zeta <- if (family$zero_part) drop(Z %*% par[3:4]) + off
      info <- paste(model, n, collapse = " ")
      expect_true(close_to_mean(m$fitted, log_mean(eta, zeta, model[3])), info = info)
      expect_identical(m$residuals, y - m$fitted, info = info)
    }
  }
})

test_that("the means hold in the tails of the zero part and where the mean over- or underflows", {
  # rows of (eta, zeta): pi near 0 and 1 and beyond the range of exp, a
  # mean that overflows to Inf, one that is subnormal or 0
  rows <- rbind(c(0.5, -40), c(0.5, 40), c(0.5, -800), c(0.5, 800), c(0.5, 0),
                c(709, -30), c(710, -30), c(720, 5), c(-700, -3), c(-740, 1), c(-800, 0),
                c(2, 36.7), c(2, -36.7), c(1, 1e-300), c(1, -1e-300))
  n <- nrow(rows)
  X <- cbind(rows[, 1])
  Z <- cbind(rows[, 2])
  y <- rep(1, n)
  for (link in c("logit", "probit")) {
    family <- fam("negbin", "inflation", link)
    m <- quenfold:::fitted_means(family, c(1, 1, 0), FALSE, X, Z, NULL, NULL, y, 1L)
    x <- log_mean(rows[, 1], rows[, 2], link)
    expect_true(close_to_mean(m$fitted, x), info = link)
    expect_identical(m$fitted[rows[, 1] >= 710 & rows[, 2] < 0], Inf)
    expect_true(all(m$fitted[rows[, 1] <= -740] < 1e-300), info = link)
  }
  # a plain law's mean is exp(eta) alone
  m <- quenfold:::fitted_means(fam("poisson"), 1, FALSE, X, NULL, NULL, NULL, y, 1L)
  expect_true(close_to_mean(m$fitted, rows[, 1]))
})

test_that("the fitted means are bitwise the same for any number of threads", {
  set.seed(31)
  n <- 3 * 8192 + 77
  X <- cbind(1, rnorm(n), runif(n))
  Z <- cbind(1, rnorm(n))
  y <- as.double(rpois(n, 3))
  for (family in list(fam("poisson"), fam("negbin", "inflation"),
                      fam("negbin", "inflation", "cloglog"), fam("negbin", "hurdle"))) {
    par <- c(0.3, 0.4, -0.1, if (family$zero_part) c(-1, 0.2), if (family$has_theta) 0.4)
    runs <- lapply(c(1L, 2L, 3L), function(threads)
      quenfold:::fitted_means(family, par, FALSE, X, Z, NULL, NULL, y, threads))
    for (r in runs[-1]) expect_identical(r, runs[[1]], label = family$name)
  }
})
