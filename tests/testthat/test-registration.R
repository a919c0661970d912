# How R finds and calls the routines: by name, with the registered counts,
# typed arguments for the seven-argument layout, anything for `reserved`.

test_that("every routine is registered for .C by name with its argument count", {
  routines <- getDLLRegisteredRoutines("quenfold")$.C
  counts <- vapply(routines, function(r) r$numParameters, integer(1))
  names(counts) <- vapply(routines, function(r) r$name, character(1))
  seven <- intersect(names(counts), c("PoisNLL", "PoisGrad", "CensPois", "CensPoisGrad",
                                      "NegbinNLL", "NegbinGrad", "CensNegbin", "CensNegbinGrad"))
  expect_true(all(counts[seven] == 7L))
  expect_true(all(counts[setdiff(names(counts), seven)] == 10L))
})

test_that("a seven-argument routine refuses a double where a size must be an integer", {
  expect_error(.C("PoisNLL", 0, 2, 1, 1, 1, 1L, double(1), PACKAGE = "quenfold"),
               "wrong type")
})

test_that("reserved accepts any type and is ignored", {
  skip_if_not(is.loaded("ZipNLL", PACKAGE = "quenfold"))
  call <- function(reserved)
    .C("ZipNLL", c(0.2, -0.4), c(0, 3), c(1, 2), c(1, 1), 2L, 1L, c(1, 1), reserved, 1L,
       result = double(1), PACKAGE = "quenfold")$result
  ref <- call(0L)
  # .C itself refuses NULL; every vector type gets through
  for (r in list(0, "text", TRUE, list(1, 2), 1:1000, complex(1)))
    expect_identical(call(r), ref)
})
