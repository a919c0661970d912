# predprob() for pscl's generic and pscl::vuong() between quenfold fits and
# against glm and zeroinfl fits of the same counts.

skip_if_not_installed("pscl")

vuong_z <- function(m1, m2) {
  out <- utils::capture.output(v <- pscl::vuong(m1, m2))
  # the raw statistic, from the printed table
  line <- grep("^Raw", out, value = TRUE)
  as.numeric(strsplit(trimws(sub("^Raw", "", line)), " +")[[1]][1])
}

test_that("predprob() gives each count's probability, as pscl's methods give it", {
  data("bioChemists", package = "pscl", envir = environment())
  f <- art ~ fem + mar + kid5 + phd + ment
  fit <- quenfold(f, data = bioChemists, dist = "negbin", zero = "hurdle")
  P <- pscl::predprob(fit)
  expect_identical(colnames(P), as.character(0:max(bioChemists$art)))
  expect_equal(dim(P), c(nrow(bioChemists), max(bioChemists$art) + 1))
  ref <- pscl::hurdle(f, data = bioChemists, dist = "negbin",
                      control = pscl::hurdle.control(reltol = 1e-16))
  expect_equal(unname(P), unname(pscl::predprob(ref)), tolerance = 1e-5)
  # `at` and newdata pass through to predict()
  nd <- bioChemists[1:3, ]
  expect_equal(unname(pscl::predprob(fit, newdata = nd, at = c(0, 4))),
               unname(P[1:3, c("0", "4")]), tolerance = 1e-14)
})

test_that("vuong() compares a hurdle with a zero-inflated fit, and quenfold with pscl and glm", {
  data("bioChemists", package = "pscl", envir = environment())
  f <- art ~ fem + mar + kid5 + phd + ment
  hnb <- quenfold(f, data = bioChemists, dist = "negbin", zero = "hurdle")
  zinb <- quenfold(f, data = bioChemists, dist = "negbin", zero = "inflation")
  tight <- pscl::hurdle.control(reltol = 1e-16)
  ref_h <- pscl::hurdle(f, data = bioChemists, dist = "negbin", control = tight)
  ref_z <- pscl::zeroinfl(f, data = bioChemists, dist = "negbin",
                          control = pscl::zeroinfl.control(reltol = 1e-16))
  z <- vuong_z(hnb, zinb)
  expect_true(is.finite(z))
  expect_equal(z, vuong_z(ref_h, ref_z), tolerance = 1e-3)
  # across packages: a quenfold fit against pscl's and glm's
  expect_equal(vuong_z(hnb, ref_z), z, tolerance = 1e-3)
  pois_glm <- glm(f, family = poisson, data = bioChemists)
  pois <- quenfold(f, data = bioChemists)
  expect_equal(vuong_z(zinb, pois_glm), vuong_z(zinb, pois), tolerance = 1e-6)
})

test_that("predprob() of an interval fit asks for `at`: vuong() needs exact counts", {
  d <- binned_biochemists()
  fit <- quenfold(cbind(lower, upper) ~ fem + ment, data = d)
  expect_error(pscl::predprob(fit), "interval-censored counts needs `at`")
  expect_identical(colnames(pscl::predprob(fit, at = 0:2)), c("0", "1", "2"))
})
