# What every main-job script shares: its command line, the ledger of checks,
# a few printing helpers and the verdict.  Sourced by examples/fit-*.R as
#   here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
#   source(file.path(here, "support.R"))
# after which `quick` and `outdir` are set from the command line.

script_path <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file) != 1) stop("run this script with Rscript", call. = FALSE)
  normalizePath(file)
}

# Usage: Rscript examples/<script>.R [--quick] [output-directory]
example_args <- function(script) {
  args <- commandArgs(trailingOnly = TRUE)
  options_given <- args[startsWith(args, "--")]
  if (length(setdiff(options_given, "--quick")) > 0 || sum(!startsWith(args, "--")) > 1)
    stop("usage: Rscript examples/", basename(script), " [--quick] [output-directory]",
         call. = FALSE)
  outdir <- args[!startsWith(args, "--")]
  if (length(outdir) == 0)
    outdir <- file.path(Sys.getenv("QF_BUILD_DIR", "build"), "examples")
  dir.create(outdir, recursive = TRUE, showWarnings = FALSE)
  list(quick = "--quick" %in% args, outdir = normalizePath(outdir))
}

need <- function(...) {
  for (pkg in c(...))
    if (!requireNamespace(pkg, quietly = TRUE)) stop("package ", pkg, " is needed", call. = FALSE)
}

ledger <- new.env()
ledger$passed <- 0L
ledger$failed <- character()

check <- function(ok, what) {
  ok <- isTRUE(ok)
  cat(if (ok) "  check ok:     " else "  check FAILED: ", what, "\n", sep = "")
  if (ok) ledger$passed <- ledger$passed + 1L else ledger$failed <- c(ledger$failed, what)
  invisible(ok)
}

# The last line, which tools/stages/30-examples.sh counts; stops when a check failed.
verdict <- function() {
  cat(sprintf("\nchecks: %d passed, %d failed\n", ledger$passed, length(ledger$failed)))
  if (length(ledger$failed) > 0)
    stop("failed checks:\n  ", paste(ledger$failed, collapse = "\n  "), call. = FALSE)
}

rel_diff <- function(a, b) max(abs(a - b) / pmax(abs(b), .Machine$double.xmin))
heading <- function(...) cat("\n== ", ..., "\n", sep = "")
fmt <- function(x, digits = 6) formatC(x, digits = digits, format = "f")
fmt_e <- function(x) formatC(x, digits = 1, format = "e")
print_frame <- function(df) print(df, row.names = FALSE)

options(width = 120)
local({
  given <- example_args(script_path())
  quick <<- given$quick
  outdir <<- given$outdir
})
