# predprob() for pscl's generic: the fitted probability of each count in
# `at` (by default 0 to the largest count observed) for each observation,
# one column per count named by it.  pscl's vuong() reads these columns at
# each observation's own count, so that quenfold fits compare with each
# other (a hurdle against a zero-inflated model) and with glm, glm.nb,
# zeroinfl and hurdle fits to the same counts.
predprob.quenfold <- function(obj, newdata = NULL, at = NULL, ...) {
  if (is.null(at)) {
    if (isTRUE(obj$interval))
      stop("predprob() of a fit to interval-censored counts needs `at`, the counts whose ",
           "probabilities to give: the fit has no observed counts (and vuong() compares ",
           "fits to exact counts only)", call. = FALSE)
    y <- if (!is.null(obj$y)) obj$y else stats::model.response(model.frame(obj))
    at <- 0:max(0, y)
  }
  P <- if (is.null(newdata)) predict(obj, type = "prob", at = at, ...)
       else predict(obj, newdata = newdata, type = "prob", at = at, ...)
  colnames(P) <- at
  P
}
