# Hanging rootogram: for each count (or, for interval data, each class of
# intervals) a bar of height sqrt(observed frequency) hangs from the curve of
# sqrt(expected frequency).  A bar ending above the zero line marks a count
# the model expects more often than it was seen; below the line, less often.
# The square roots even out the sampling variation of small and large
# frequencies, so that deviations at every count are seen on one scale.

plot.quenfold <- function(x, main = NULL, xlab = NULL, ylab = "sqrt(Frequency)",
                          col = "grey75", border = "grey35", col.expected = "firebrick",
                          ...) {
  r <- rootogram_table(x)
  top <- sqrt(r$expected)
  bottom <- top - sqrt(r$observed)
  at <- if (x$interval) seq_len(nrow(r)) else r$lower
  if (is.null(main)) main <- paste("Hanging rootogram:", model_label(x))
  if (is.null(xlab))
    xlab <- response_name(x)
  plot(NA, xlim = range(at) + c(-0.6, 0.6), ylim = range(0, bottom, top), xaxt = "n",
       xlab = xlab, ylab = ylab, main = main, ...)
  axis(1, at = at, labels = rownames(r))
  rect(at - 0.4, bottom, at + 0.4, top, col = col, border = border)
  abline(h = 0, lwd = 1.5)
  lines(at, top, col = col.expected, lwd = 2)
  points(at, top, col = col.expected, pch = 19)
  invisible(r)
}

# Observed and expected frequencies, weighted by the case weights: of each
# count from 0 to the largest for complete data, and of each distinct
# interval [lower, upper] for interval data, where an observation's expected
# contribution to a class is its probability of a count in that interval.
rootogram_table <- function(x) {
  w <- x$weights
  ends <- interval_ends(fit_response(x))
  keep <- w > 0
  if (x$interval) {
    classes <- unique(ends[keep, , drop = FALSE])
    classes <- classes[order(classes[, "lower"], classes[, "upper"]), , drop = FALSE]
  } else {
    k <- seq(0, max(0, ends[keep, "lower"]))
    classes <- cbind(lower = k, upper = k)
  }
  class_of <- match(paste(ends[, "lower"], ends[, "upper"]),
                    paste(classes[, "lower"], classes[, "upper"]))
  observed <- vapply(seq_len(nrow(classes)), function(j) sum(w[keep & class_of %in% j]), 0)
  mu <- predict(x, type = "count")[keep]
  pi0 <- if (x$zero.inflated) predict(x, type = "zero")[keep] else 0
  n <- sum(keep)
  expected <- vapply(seq_len(nrow(classes)), function(j) {
    s <- interval_sums(x$family, rep(classes[j, "lower"], n), rep(classes[j, "upper"], n),
                       mu, pi0, x$theta)
    sum(w[keep] * s$S)
  }, 0)
  data.frame(lower = classes[, "lower"], upper = classes[, "upper"], observed = observed,
             expected = expected, row.names = class_labels(classes))
}

class_labels <- function(classes) {
  lower <- classes[, "lower"]
  upper <- classes[, "upper"]
  ifelse(lower == upper, format(lower, trim = TRUE),
         ifelse(upper == Inf, paste0(lower, "+"), paste0(lower, "-", upper)))
}

model_label <- function(x) {
  base <- if (x$dist == "negbin") "negative binomial" else "Poisson"
  paste0(if (x$zero.inflated) "zero-inflated ", base, if (x$interval) ", interval data")
}

# The response as the formula names it: "art", or "[lower, upper]" for
# cbind(lower, upper) and Surv(lower, upper, type = "interval2").
response_name <- function(x) {
  lhs <- formula(x)[[2L]]
  if (x$interval && is.call(lhs) && length(lhs) >= 3L)
    paste0("[", deparse1(lhs[[2L]]), ", ", deparse1(lhs[[3L]]), "]")
  else deparse1(lhs)
}
