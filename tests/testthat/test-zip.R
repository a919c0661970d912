# Zero-inflated Poisson routines through .C, against a mixture built from
# R's own dpois, numDeriv gradients and a fit by pscl::zeroinfl.

dzip <- function(k, mu, pi0) ifelse(k == 0, pi0 + (1 - pi0) * dpois(0, mu),
                                    (1 - pi0) * dpois(k, mu))

set.seed(3)
n <- 250
X <- cbind(1, rnorm(n), runif(n))
Z <- cbind(1, rnorm(n))
beta <- c(0.5, -0.4, 0.7)
gamma <- c(-0.6, 0.8)
par <- c(beta, gamma)
expo <- runif(n, 0.5, 2)
pi0 <- plogis(drop(Z %*% gamma))
y <- ifelse(runif(n) < pi0, 0, rpois(n, expo * exp(drop(X %*% beta))))

test_that("ZipNLL is minus the sum of log mixture probabilities, ZipGrad its derivative", {
  mu <- expo * exp(drop(X %*% beta))
  expect_equal(qf10("ZipNLL", par, y, expo, X, Z, 1), -sum(log(dzip(y, mu, pi0))),
               tolerance = 1e-13)
  f <- function(b) qf10("ZipNLL", b, y, expo, X, Z, 1)
  expect_equal(qf10("ZipGrad", par, y, expo, X, Z, 5), numDeriv::grad(f, par),
               tolerance = 1e-8)
})

test_that("CensZip sums the mixture over each interval, CensZipGrad is its derivative", {
  lower <- pmax(0, y - 1)
  upper <- y + 2
  mu <- exp(drop(X %*% beta))
  S <- mapply(function(lo, hi, m, p) sum(dzip(lo:hi, m, p)), lower, upper, mu, pi0)
  expect_equal(qf10("CensZip", par, lower, upper, X, Z, 1), -sum(log(S)), tolerance = 1e-12)
  f <- function(b) qf10("CensZip", b, lower, upper, X, Z, 1)
  expect_equal(qf10("CensZipGrad", par, lower, upper, X, Z, 5), numDeriv::grad(f, par),
               tolerance = 1e-8)
})

test_that("IEEE values pass through: empty interval, NaN count", {
  one <- matrix(1)
  expect_equal(qf10("CensZip", c(0, 0), 3, 2, one, one, 1), Inf)
  # one empty interval makes every entry NaN, beside an ordinary observation
  expect_true(all(is.nan(qf10("CensZipGrad", c(0, 0, 0), c(1, 3), c(2, 2),
                              cbind(1, 1:2), cbind(c(1, 1)), 3))))
  # a NaN count: NaN likelihood and count part; the zero part still gets pi = 1/2
  expect_true(is.nan(qf10("ZipNLL", c(0, 0), NaN, 1, one, one, 1)))
  g <- qf10("ZipGrad", c(0, 0), NaN, 1, one, one, 2)
  expect_true(is.nan(g[1]))
  expect_identical(g[2], 0.5)
})

test_that("a ZIP model fitted with optim matches pscl::zeroinfl", {
  data("bioChemists", package = "pscl")
  X <- model.matrix(~ fem + mar + kid5 + phd + ment, data = bioChemists)
  Z <- model.matrix(~ fem + kid5 + ment, data = bioChemists)
  art <- bioChemists$art
  expo <- rep(c(1, 1.5), length.out = nrow(bioChemists))  # an exposure that matters
  m <- ncol(X) + ncol(Z)
  fit <- optim(rep(0, m),
               function(b) qf10("ZipNLL", b, art, expo, X, Z, 1),
               function(b) qf10("ZipGrad", b, art, expo, X, Z, m),
               method = "BFGS", control = list(maxit = 1000, reltol = 1e-14))
  ref <- pscl::zeroinfl(art ~ fem + mar + kid5 + phd + ment + offset(log(expo)) |
                          fem + kid5 + ment,
                        data = bioChemists, dist = "poisson",
                        control = pscl::zeroinfl.control(reltol = 1e-14))
  expect_equal(fit$convergence, 0)
  expect_equal(-fit$value, as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1)
  expect_equal(fit$par, unname(c(coef(ref, "count"), coef(ref, "zero"))), tolerance = 1e-4)
})
