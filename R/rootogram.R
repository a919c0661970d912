# Hanging rootogram: for each class of counts (a count, a range of counts,
# or for interval data each distinct interval) a bar of height
# sqrt(observed frequency) hangs from the curve of sqrt(expected frequency).
# A bar ending above the zero line marks a class the model expects more
# often than it was seen; below the line, less often.  The square roots
# even out the sampling variation of small and large frequencies, so that
# deviations at every count are seen on one scale.

# Where exact counts are grouped into ranges of growing width, the bars show
# the frequencies per count of each range (frequency / width): summed
# frequencies would make the curve jump wherever the width grows, which
# reads as a feature of the data.
plot.quenfold <- function(x, main = NULL, xlab = NULL, ylab = NULL,
                          col = "grey75", border = "grey35", col.expected = "firebrick",
                          max.classes = 40L, ...) {
  r <- rootogram_table(x, max.classes)
  single <- !x$interval && all(r$lower == r$upper)
  width <- if (x$interval || single) 1 else r$upper - r$lower + 1
  if (is.null(ylab)) ylab <- if (all(width == 1)) "sqrt(Frequency)" else "sqrt(Frequency per count)"
  top <- sqrt(r$expected / width)
  bottom <- top - sqrt(r$observed / width)
  at <- if (single) r$lower else seq_len(nrow(r)) - 1L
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

# Observed and expected frequencies, weighted by the case weights, of each
# class: for complete data the counts from 0 to the largest, one class per
# count when there are at most `max_classes` of them, otherwise classes
# [e_j, e_(j+1) - 1] whose ends e_j grow geometrically from 1 to the largest
# count plus one (so that the small counts stay classes of their own and the
# number of classes stays at most max_classes whatever the largest count);
# for interval data each distinct interval [lower, upper].  An observation's
# expected contribution to a class is its probability of a count in it,
# from the distribution function: the cost is a few passes over the
# observations per class, whatever the width of the classes.
rootogram_table <- function(x, max_classes = 40L) {
  if (!is.numeric(max_classes) || length(max_classes) != 1L || !is.finite(max_classes) ||
      max_classes < 2)
    stop("max.classes must be a number of at least 2", call. = FALSE)
  w <- x$weights
  ends <- interval_ends(fit_response(x))
  keep <- w > 0
  if (x$interval) {
    classes <- unique(ends[keep, , drop = FALSE])
    classes <- classes[order(classes[, "lower"], classes[, "upper"]), , drop = FALSE]
    class_of <- match(paste(ends[, "lower"], ends[, "upper"]),
                      paste(classes[, "lower"], classes[, "upper"]))
  } else {
    top <- max(0, ends[keep, "lower"])
    e <- if (top + 1 <= max_classes) seq(0, top + 1)
         else unique(c(0, floor(exp(seq(0, log(top + 1), length.out = max_classes)))[-max_classes],
                       top + 1))
    classes <- cbind(lower = e[-length(e)], upper = e[-1L] - 1)
    class_of <- findInterval(ends[, "lower"], e[-length(e)])
  }
  m <- nrow(classes)
  observed <- numeric(m)
  seen <- tapply(w[keep], factor(class_of[keep], levels = seq_len(m)), sum)
  observed[!is.na(seen)] <- seen[!is.na(seen)]
  mu <- fitted_rows(x, predict(x, type = "count"))[keep]
  p0 <- if (isTRUE(x$family$zero_part)) fitted_rows(x, predict(x, type = "zero"))[keep] else 0
  wk <- w[keep]
  expected <- vapply(seq_len(m), function(j)
    sum(wk * class_prob(x$family, classes[j, "lower"], classes[j, "upper"], mu, p0, x$theta)),
    0)
  data.frame(lower = classes[, "lower"], upper = classes[, "upper"], observed = observed,
             expected = expected, row.names = class_labels(classes))
}

# P(lower <= Y <= upper) of each observation: F(upper) - F(lower - 1), or
# the difference of the upper tails where the lower tail passes one half
# (where F's difference would lose the digits of a small probability).
class_prob <- function(family, lower, upper, mu, p0, theta) {
  below <- family$cdf(lower - 1, mu, p0, theta)
  P <- family$cdf(upper, mu, p0, theta) - below
  upper_tail <- below > 0.5
  if (any(upper_tail)) {
    i <- which(upper_tail)
    mi <- mu[i]
    pz <- if (length(p0) > 1L) p0[i] else p0
    P[i] <- family$cdf(lower - 1, mi, pz, theta, lower.tail = FALSE) -
      family$cdf(upper, mi, pz, theta, lower.tail = FALSE)
  }
  pmax(P, 0)
}

class_labels <- function(classes) {
  lower <- classes[, "lower"]
  upper <- classes[, "upper"]
  fmt <- function(v) format(v, trim = TRUE, scientific = FALSE)
  ifelse(lower == upper, fmt(lower),
         ifelse(upper == Inf, paste0(fmt(lower), "+"), paste0(fmt(lower), "-", fmt(upper))))
}

model_label <- function(x) {
  count <- switch(if (is.null(x$dist)) "poisson" else x$dist,
                  negbin = "negative binomial", geometric = "geometric", "Poisson")
  zero <- if (is.null(x$zero)) if (isTRUE(x$zero.inflated)) "inflation" else "none" else x$zero
  paste0(switch(zero, inflation = paste("zero-inflated", count),
                hurdle = paste(count, "hurdle"),
                truncated = paste("zero-truncated", count), count),
         if (x$interval) ", interval data")
}

# The response as the formula names it: "art", or "[lower, upper]" for
# cbind(lower, upper) and Surv(lower, upper, type = "interval2").
response_name <- function(x) {
  f <- x$formula
  if (is.null(f)) return(if (x$interval) "[lower, upper]" else "count")
  lhs <- formula(x)[[2L]]
  if (x$interval && is.call(lhs) && length(lhs) >= 3L)
    paste0("[", deparse1(lhs[[2L]]), ", ", deparse1(lhs[[3L]]), "]")
  else deparse1(lhs)
}
