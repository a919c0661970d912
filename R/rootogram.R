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
# for interval data (interval_classes()) classes that partition the counts
# from 0 to the largest end, each observation's interval within one class.
# An observation's expected contribution to a class is its probability of
# a count in it, from the engine: the cost is a pass over the observations
# per class, whatever the width of the classes.
rootogram_table <- function(x, max_classes = 40L) {
  d <- fit_design(x, response = FALSE)
  lp <- predictors(x, d)
  rootogram_frequencies(x$family, interval_ends(fit_response(x)), x$weights, lp$eta, lp$zeta,
                        lp$lt, x$interval, max_classes)
}

# The same at the level of the predictors: ends the observations' intervals
# (two columns lower, upper), w their weights, eta, zeta and lt their
# predictors as law.R takes them, interval whether the response is
# interval data.
rootogram_frequencies <- function(family, ends, w, eta, zeta, lt, interval, max_classes = 40L) {
  if (!is.numeric(max_classes) || length(max_classes) != 1L || !is.finite(max_classes) ||
      max_classes < 2)
    stop("max.classes must be a number of at least 2", call. = FALSE)
  keep <- w > 0
  if (interval) {
    classes <- interval_classes(ends[keep, , drop = FALSE])
    class_of <- findInterval(ends[, "lower"], classes[, "lower"])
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
  wk <- w[keep]
  eta <- eta[keep]
  if (family$zero_part) zeta <- zeta[keep]
  expected <- vapply(seq_len(m), function(j)
    sum(wk * exp(law_log_prob(family, eta, zeta, lt, classes[j, "lower"], classes[j, "upper"]))),
    0)
  data.frame(lower = classes[, "lower"], upper = classes[, "upper"], observed = observed,
             expected = expected, row.names = class_labels(classes))
}

# The classes of interval data: each set of intervals that overlap one
# another (directly or through others) is one class, from their least lower
# end to their largest upper end, so that every observation lies in exactly
# one class (exact counts [y, y] among intervals [1, 2] join their class);
# counts between such classes, from 0 on, that no interval covers are
# classes of their own, observed never.  The classes partition the counts
# from 0 to the largest end (to Inf for an open interval).
interval_classes <- function(ends) {
  ends <- unique(ends)
  ends <- ends[order(ends[, "lower"], ends[, "upper"]), , drop = FALSE]
  n <- nrow(ends)
  reach <- cummax(ends[, "upper"])
  # a class starts at an interval beyond the reach of all before it
  start <- c(TRUE, ends[-1L, "lower"] > reach[-n])
  lo <- ends[start, "lower"]
  hi <- reach[c(which(start)[-1L] - 1L, n)]
  gap_lo <- c(0, hi[-length(hi)] + 1)
  gap <- lo > gap_lo
  classes <- rbind(cbind(lower = gap_lo[gap], upper = lo[gap] - 1), cbind(lower = lo, upper = hi))
  classes[order(classes[, "lower"]), , drop = FALSE]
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
                  negbin = "negative binomial", geometric = "geometric",
                  negbin1 = "negative binomial (linear variance)",
                  genpois = "generalized Poisson", compois = "Conway-Maxwell-Poisson", "Poisson")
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
