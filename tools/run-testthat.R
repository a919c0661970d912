# Runs a testthat directory against the installed package and prints one
# closing line; exits non-zero when any expectation fails or errors.
args <- commandArgs(trailingOnly = TRUE)
# the full run, not R CMD check's: tests that CRAN's machines skip run here
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
suppressPackageStartupMessages({
  library(testthat)
  library(quenfold)
})
res <- as.data.frame(test_dir(args[1], reporter = "summary", stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error)
passed <- sum(res$nb) - sum(res$failed)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, sum(res$skipped)))
quit(status = if (failed > 0) 1 else 0)
