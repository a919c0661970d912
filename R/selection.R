# Model selection: AIC for step() and MASS::stepAIC(), single-term deletions
# and additions in either part of the formula, and likelihood-ratio tests
# of nested fits.
#
# A term of a two-part formula is named by its part, "count:x" or "zero:x";
# a term given without a part is a count-part term, which is what step()
# and stepAIC() give (they read the terms of terms(object), the count
# part's, and so select count-part terms, keeping the zero part as it is).

# The equivalent degrees of freedom (every estimated parameter, theta
# included) and the AIC with penalty k per parameter; `scale` has no
# meaning for these likelihoods and is ignored, as for glm.
extractAIC.quenfold <- function(fit, scale = 0, k = 2, ...) {
  ll <- logLik(fit)
  edf <- attr(ll, "df")
  c(edf, -2 * as.numeric(ll) + k * edf)
}

drop1.quenfold <- function(object, scope, scale = 0, test = c("Chisq", "none"), k = 2,
                           trace = FALSE, ...) {
  test <- match.arg(test)
  terms <- if (missing(scope)) droppable_terms(object) else scope_terms(object, scope, "drop")
  single_term_table(object, terms, "drop", test, k, trace, ...)
}

add1.quenfold <- function(object, scope, scale = 0, test = c("Chisq", "none"), k = 2,
                          trace = FALSE, ...) {
  test <- match.arg(test)
  if (missing(scope) || is.null(scope)) stop("no terms in scope", call. = FALSE)
  terms <- scope_terms(object, scope, "add")
  if (nrow(terms) == 0L) stop("no terms in scope for adding to object", call. = FALSE)
  single_term_table(object, terms, "add", test, k, trace, ...)
}

# The terms that can be dropped from each part, marginality respected (a
# main effect stays while an interaction holds it), as data frame (part,
# term, label).
droppable_terms <- function(object) {
  tt <- object$terms
  two <- !is.null(tt$zero)
  count <- if (length(attr(tt$count, "term.labels"))) drop.scope(tt$count) else character(0)
  zero <- if (two && length(attr(tt$zero, "term.labels"))) drop.scope(tt$zero) else character(0)
  part_terms(c(rep("count", length(count)), rep("zero", length(zero))), c(count, zero), two)
}

part_terms <- function(part, term, prefixed, label = NULL) {
  if (is.null(label)) label <- if (prefixed) paste0(part, ":", term) else term
  data.frame(part = part, term = term, label = label, stringsAsFactors = FALSE)
}

# The terms a scope names.  Text: term labels, "count:x" or "zero:x" for a
# part's term, a bare label for a count term (each row keeps the label as
# given, so that step() can pass it back to update()).  A formula: of the
# count part, or with `|` of both parts, read as drop1() and add1() read
# scopes of one-part formulas.
scope_terms <- function(object, scope, what) {
  tt <- object$terms
  two <- !is.null(tt$zero)
  labels <- list(count = attr(tt$count, "term.labels"),
                 zero = if (two) attr(tt$zero, "term.labels") else character(0))
  if (is.character(scope)) {
    part <- term <- character(length(scope))
    for (i in seq_along(scope)) {
      s <- scope[i]
      zero <- two && startsWith(s, "zero:") && !(s %in% labels$count)
      count <- !zero && startsWith(s, "count:") && !(s %in% labels$count)
      part[i] <- if (zero) "zero" else "count"
      term[i] <- if (zero) substring(s, 6L) else if (count) substring(s, 7L) else s
      known <- term[i] %in% labels[[part[i]]]
      if (what == "drop" && !known)
        stop(sprintf("scope is not a subset of term labels: %s is not a term of the %s part",
                     sQuote(s), part[i]), call. = FALSE)
      if (what == "add" && known)
        stop(sprintf("%s is already a term of the %s part", sQuote(s), part[i]), call. = FALSE)
    }
    return(part_terms(part, term, two, label = scope))
  }
  if (!inherits(scope, "formula"))
    stop("scope must be a formula or a character vector of term labels", call. = FALSE)
  sf <- Formula::as.Formula(scope)
  if (length(sf)[2L] > 1L && !two)
    stop("the scope has a zero part, and the model has none", call. = FALSE)
  part_scope <- function(part, j) {
    old <- if (part == "count") formula(tt$count) else formula(tt$zero)
    new <- update.formula(old, formula(sf, lhs = 0, rhs = j))
    if (what == "drop") {
      found <- attr(terms(new), "term.labels")
      if (!all(found %in% labels[[part]]))
        stop("scope is not a subset of term labels", call. = FALSE)
      found
    } else {
      add.scope(terms(old), terms(new))
    }
  }
  count <- part_scope("count", 1L)
  zero <- if (length(sf)[2L] > 1L) part_scope("zero", 2L) else character(0)
  part_terms(c(rep("count", length(count)), rep("zero", length(zero))), c(count, zero), two)
}

# The table of single-term deletions or additions: for each term the
# model without (with) it, refitted from the fit's call, its AIC, and the
# likelihood-ratio statistic against the fit with its chi-squared p value.
single_term_table <- function(object, terms, what, test, k, trace, ...) {
  ans <- matrix(NA_real_, nrow(terms) + 1L, 3L)
  ans[1L, ] <- c(extractAIC(object, k = k), object$loglik)
  n0 <- nobs(object)
  env <- environment(formula(object))
  sign <- if (what == "drop") "-" else "+"
  for (i in seq_len(nrow(terms))) {
    if (trace > 1) cat("trying", sign, terms$label[i], "\n")
    change <- if (terms$part[i] == "count") paste("~ .", sign, terms$term[i])
              else paste(". ~ . | .", sign, terms$term[i])
    call <- update(object, stats::as.formula(change), evaluate = FALSE)
    fit <- eval(call, envir = env)
    if (nobs(fit) != n0)
      stop("number of rows in use has changed: remove missing values?", call. = FALSE)
    ans[i + 1L, ] <- c(extractAIC(fit, k = k), fit$loglik)
  }
  df <- if (what == "drop") ans[1L, 1L] - ans[, 1L] else ans[, 1L] - ans[1L, 1L]
  df[1L] <- NA
  aod <- data.frame(Df = df, AIC = ans[, 2L], row.names = c("<none>", terms$label),
                    check.names = FALSE)
  if (test == "Chisq") {
    lr <- 2 * (if (what == "drop") ans[1L, 3L] - ans[, 3L] else ans[, 3L] - ans[1L, 3L])
    lr[1L] <- NA
    p <- lr
    p[-1L] <- stats::pchisq(pmax(lr[-1L], 0), df[-1L], lower.tail = FALSE)
    aod$LRT <- lr
    aod$`Pr(>Chi)` <- p
  }
  structure(aod, heading = c(if (what == "drop") "Single term deletions" else
                               "Single term additions",
                             "\nModel:", deparse(formula(fit_formula(object)))),
            class = c("anova", "data.frame"))
}


## -- Likelihood-ratio tests --------------------------------------------------------------

# anova(fit): a likelihood-ratio test of each term of either part against
# the whole model, the term dropped from its part alone with marginality
# respected (so the order of the terms does not matter).  anova(fit1, fit2,
# ...): likelihood-ratio tests of nested fits to the same data, the fits
# ordered by their number of parameters.
anova.quenfold <- function(object, ...) {
  others <- list(...)
  # test = "Chisq" (or "LRT"), as anova() of glm fits takes it, is what
  # these tests are
  test <- others$test
  others$test <- NULL
  if (!is.null(test) && !(identical(test, "Chisq") || identical(test, "LRT")))
    stop("the tests of anova() of quenfold fits are likelihood-ratio tests: test = \"Chisq\"",
         call. = FALSE)
  if (length(others) == 0L) {
    aod <- drop1(object, test = "Chisq")
    out <- data.frame(Df = aod$Df[-1L], Chisq = aod$LRT[-1L],
                      `Pr(>Chisq)` = aod$`Pr(>Chi)`[-1L], row.names = rownames(aod)[-1L],
                      check.names = FALSE)
    return(structure(out, heading = c(
      "Likelihood-ratio tests of each term (the term dropped from its part, the rest kept)\n",
      paste("Model:", deparse1(formula(fit_formula(object))))),
      class = c("anova", "data.frame")))
  }
  fits <- c(list(object), others)
  args <- as.list(match.call(expand.dots = TRUE))[-1L]
  given <- names(args)
  if (!is.null(given)) args <- args[given != "test"]
  names <- vapply(args, deparse1, "")
  ok <- vapply(fits, inherits, NA, what = "quenfold")
  if (!all(ok))
    stop(sprintf("anova compares quenfold fits: %s is of class %s", names[!ok][1L],
                 class(fits[!ok][[1L]])[1L]), call. = FALSE)
  same_data(fits, names)
  npar <- vapply(fits, function(f) attr(logLik(f), "df"), 0)
  o <- order(npar)
  fits <- fits[o]
  names <- names[o]
  npar <- npar[o]
  notes <- character(0)
  for (i in seq_along(fits)[-1L]) {
    why <- not_nested(fits[[i - 1L]], fits[[i]])
    if (!is.null(why))
      stop(sprintf("%s is not nested in %s: %s", names[i - 1L], names[i], why), call. = FALSE)
    if (boundary_pair(fits[[i - 1L]], fits[[i]]))
      notes <- c(notes, sprintf(paste0("%s has theta = Inf, the boundary of %s: the p value ",
                                       "of their test is conservative (halve it)"),
                                names[i - 1L], names[i]))
  }
  ll <- vapply(fits, function(f) f$loglik, 0)
  n <- vapply(fits, nobs, 0)
  chisq <- c(NA, 2 * diff(ll))
  df <- c(NA, diff(npar))
  p <- c(NA, ifelse(df[-1L] > 0, stats::pchisq(pmax(chisq[-1L], 0), df[-1L], lower.tail = FALSE),
                    NA))
  out <- data.frame(npar = npar, AIC = -2 * ll + 2 * npar, BIC = -2 * ll + log(n) * npar,
                    logLik = ll, deviance = -2 * ll, Chisq = chisq, Df = df,
                    `Pr(>Chisq)` = p, row.names = names, check.names = FALSE)
  models <- vapply(seq_along(fits), function(i)
    sprintf("%s: %s, %s", names[i], deparse1(formula(fit_formula(fits[[i]]))),
            model_label(fits[[i]])), "")
  structure(out, heading = c("Likelihood-ratio tests of nested models\n", models,
                             if (length(notes)) c("", notes)),
            class = c("anova", "data.frame"))
}

# An error unless the fits have the same response (counts or intervals)
# and the same weights, observation by observation.
same_data <- function(fits, names) {
  response <- function(f) unname(interval_ends(fit_response(f)))
  r1 <- response(fits[[1L]])
  w1 <- unname(fits[[1L]]$weights)
  for (i in seq_along(fits)[-1L]) {
    ri <- response(fits[[i]])
    if (!identical(dim(ri), dim(r1)) || !isTRUE(all(ri == r1)))
      stop(sprintf(paste0("%s and %s are not fits to the same data: their responses differ ",
                          "(a likelihood-ratio test needs the same observations)"),
                   names[1L], names[i]), call. = FALSE)
    if (!isTRUE(all.equal(unname(fits[[i]]$weights), w1)))
      stop(sprintf("%s and %s are not fits to the same data: their weights differ",
                   names[1L], names[i]), call. = FALSE)
  }
}

# NULL when the model of fit `a` is a special case of that of fit `b` (on
# the same observations), otherwise why not.  The count law of `a` must be
# that of `b` or one of its limits or special cases (Poisson as theta ->
# Inf, a fixed theta, the geometric); the zero parts of the same kind with
# the same link; and each linear predictor of `a`, whatever its
# coefficients, one of `b`: its columns and the difference of the offsets
# in the span of the columns of `b`.
not_nested <- function(a, b) {
  fa <- a$family
  fb <- b$family
  if (fa$zero != fb$zero) {
    kinds <- c(none = "no zero part", inflation = "zero inflation", hurdle = "a hurdle",
               truncated = "a truncated count law")
    return(sprintf(paste0("one model has %s, the other %s (compare non-nested models with ",
                          "AIC or a Vuong test)"), kinds[[fa$zero]], kinds[[fb$zero]]))
  }
  if (fa$zero_part && !identical(fa$link, fb$link))
    return("the zero parts have different links")
  law_ok <- (fa$dist == fb$dist && identical(fa$theta, fb$theta)) ||
    (fb$dist == "negbin" && isTRUE(fb$has_theta) && (fa$dist == "poisson" || !fa$has_theta))
  if (!law_ok) return("the count law of the first is not a special case of the second's")
  spanned <- function(Ma, oa, Mb, ob) {
    n <- NROW(Mb)
    off <- function(o) if (is.null(o)) rep(0, n) else o
    A <- cbind(Ma, off(oa) - off(ob))
    A <- A[, colSums(abs(A)) > 0, drop = FALSE]
    if (ncol(A) == 0L) return(TRUE)
    if (NCOL(Mb) == 0L) return(FALSE)
    r <- qr.resid(qr(Mb), A)
    all(sqrt(colSums(r^2)) <= 1e-7 * pmax(sqrt(colSums(A^2)), 1))
  }
  if (!spanned(model.matrix(a, "count"), a$offset$count, model.matrix(b, "count"),
               b$offset$count))
    return("its count part is not within the other's (columns or offset)")
  if (fa$zero_part && !spanned(model.matrix(a, "zero"), a$offset$zero,
                               model.matrix(b, "zero"), b$offset$zero))
    return("its zero part is not within the other's (columns or offset)")
  NULL
}

# Whether the smaller fit lies on the boundary of the larger's parameter
# space: a Poisson law (or theta at its Poisson limit) inside a negative
# binomial with estimated theta.
boundary_pair <- function(a, b) {
  isTRUE(b$family$has_theta) && (a$family$dist == "poisson" || isTRUE(is.infinite(a$theta)))
}
