# Model selection: AIC for step() and MASS::stepAIC(), single-term deletions
# and additions in either part of the formula, and likelihood-ratio tests
# of nested fits.
#
# A term of a two-part formula is named by its part, "count:x" or "zero:x";
# a term given without a part is a count-part term, which is what step()
# and stepAIC() give (they read the terms of terms(object), the count
# part's, and so select count-part terms, keeping the zero part as it is).
#
# Random intercepts are part of the model being selected, never a term to
# select: every candidate keeps them, and a scope that names them (step()'s
# upper scope, say) has them left out of the candidates.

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
  if (is.null(object$terms)) no_formula()
  terms <- if (missing(scope)) droppable_terms(object) else scope_terms(object, scope, "drop")
  single_term_table(object, terms, "drop", test, k, trace, ...)
}

add1.quenfold <- function(object, scope, scale = 0, test = c("Chisq", "none"), k = 2,
                          trace = FALSE, ...) {
  test <- match.arg(test)
  if (is.null(object$terms)) no_formula()
  if (missing(scope) || is.null(scope)) stop("no terms in scope", call. = FALSE)
  terms <- scope_terms(object, scope, "add")
  if (nrow(terms) == 0L && !isTRUE(attr(terms, "random")))
    stop("no terms in scope for adding to object", call. = FALSE)
  single_term_table(object, terms, "add", test, k, trace, ...)
}

# MASS's dropterm() and addterm(), which stepAIC() calls: drop1() and
# add1() with MASS's default test ("none") and its `sorted` (the rows of
# the terms by AIC).
dropterm.quenfold <- function(object, scope, scale = 0, test = c("none", "Chisq"), k = 2,
                              sorted = FALSE, trace = FALSE, ...) {
  test <- match.arg(test)
  aod <- drop1.quenfold(object, scope, scale = scale, test = test, k = k, trace = trace, ...)
  if (sorted) sort_by_aic(aod) else aod
}

addterm.quenfold <- function(object, scope, scale = 0, test = c("none", "Chisq"), k = 2,
                             sorted = FALSE, trace = FALSE, ...) {
  test <- match.arg(test)
  aod <- add1.quenfold(object, scope, scale = scale, test = test, k = k, trace = trace, ...)
  if (sorted) sort_by_aic(aod) else aod
}

sort_by_aic <- function(aod) {
  o <- c(1L, 1L + order(aod$AIC[-1L]))
  out <- aod[o, , drop = FALSE]
  attr(out, "heading") <- attr(aod, "heading")
  out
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
  terms <- fixed_scope_terms(object, scope, what)
  random <- vapply(terms$term, is_random_label, NA)
  terms <- terms[!random, , drop = FALSE]
  rownames(terms) <- NULL
  attr(terms, "random") <- any(random)
  terms
}

# A term label of a random term, "1 | g" as terms() writes `(1 | g)`, or of
# an interaction with one ("x:1 | g", which `.^2` of a formula with a random
# term gives): a bar outside any function call.
is_random_label <- function(label) {
  e <- tryCatch(str2lang(label), error = function(e) NULL)
  bar <- function(e) {
    if (!is.call(e)) return(FALSE)
    f <- e[[1L]]
    if (identical(f, as.name("|")) || identical(f, as.name("||"))) return(TRUE)
    if (identical(f, as.name(":")) || identical(f, as.name("(")))
      return(any(vapply(as.list(e)[-1L], bar, NA)))
    FALSE
  }
  bar(e)
}

fixed_scope_terms <- function(object, scope, what) {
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
      if (is_random_label(term[i])) next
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
      found <- found[!vapply(found, is_random_label, NA)]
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

# The call of the fit with its formula changed by `change` (a formula such
# as ~ . - x or . ~ . | . + z), every other argument as the fit had it.
candidate_call <- function(object, change) {
  call <- getCall(object)
  if (is.null(call)) stop("the fit has no call to refit", call. = FALSE)
  call$formula <- formula(update(full_formula(object), change))
  call
}

# The fit's whole formula as a Formula object: both parts written out where
# the fit has two (fit_formula()), and the random terms of each part added
# back to the fixed terms when fit_formula() had to rebuild them from the
# fixed terms alone, so that editing the fixed terms keeps them.
full_formula <- function(object) {
  f <- fit_formula(object)
  group <- object$group
  if (is.null(group) || has_random_terms(formula(f))) return(f)
  bar <- call("(", call("|", 1, group$expr))
  env <- environment(formula(f))
  whole <- formula(f)
  rhs <- whole[[3L]]
  add_bar <- function(e) call("+", e, bar)
  two <- is.call(rhs) && identical(rhs[[1L]], as.name("|"))
  if (two) {
    if ("count" %in% group$parts) rhs[[2L]] <- add_bar(rhs[[2L]])
    if ("zero" %in% group$parts) rhs[[3L]] <- add_bar(rhs[[3L]])
  } else {
    rhs <- add_bar(rhs)
  }
  whole[[3L]] <- rhs
  Formula::as.Formula(structure(whole, class = "formula", .Environment = env))
}

# The terms of one part.  Those of the count part carry the whole formula,
# random terms included, as their formula (their attributes are the count
# part's fixed terms): step() and MASS::stepAIC() put terms(fit) in the
# place of the call's formula and refit by update(), which then keeps the
# random terms in every candidate and in the fit it returns.
terms.quenfold_mixed <- function(x, model = c("count", "zero"), ...) {
  model <- match.arg(model)
  tt <- x$terms[[model]]
  if (model == "count" && !is.null(tt)) {
    f <- formula(full_formula(x))
    attributes(f) <- attributes(tt)
    tt <- f
  }
  tt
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
    call <- candidate_call(object, stats::as.formula(change))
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
                             "\nModel:", deparse(formula(full_formula(object)))),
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
      paste("Model:", deparse1(formula(full_formula(object))))),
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
    if (npar[i] == npar[i - 1L])
      stop(sprintf(paste0("%s and %s have the same number of parameters: nested, they are ",
                          "one model, and a likelihood-ratio test needs one with more"),
                   names[i - 1L], names[i]), call. = FALSE)
    at <- boundary_parameters(fits[[i - 1L]], fits[[i]])
    if (length(at))
      notes <- c(notes, sprintf(paste0("%s has %s, on the boundary of %s: the p value of ",
                                       "their test is conservative%s"),
                                names[i - 1L], paste(at, collapse = " and "), names[i],
                                if (length(at) == 1L) " (halve it)" else ""))
  }
  agq <- vapply(fits, function(f) if (is.null(f$nAGQ)) NA_integer_ else as.integer(f$nAGQ), 0L)
  if (length(unique(agq[!is.na(agq)])) > 1L)
    notes <- c(notes, paste0("the fits' marginal likelihoods are approximated differently ",
                             "(nAGQ ", paste(agq[!is.na(agq)], collapse = ", "),
                             "): their differences include the approximations'"))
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
    sprintf("%s: %s, %s", names[i], deparse1(formula(full_formula(fits[[i]]))),
            model_label(fits[[i]])), "")
  structure(out, heading = c("Likelihood-ratio tests of nested models\n", models,
                             if (length(notes)) c("", notes)),
            class = c("anova", "data.frame"))
}

# An error unless the fits have the same response (counts or intervals)
# and the same weights, observation by observation.
same_data <- function(fits, names) {
  if (any(vapply(fits, inherits, NA, what = "quenfold_sharded")))
    return(shards_same_data(fits, names))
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
  # (fits with random slopes or several grouping factors are compared with
  # the same random terms)
  if ((!is.null(a$reterms) || !is.null(b$reterms)) && !identical(re_signature(a), re_signature(b)))
    return("their random terms differ")
  if (fa$zero != fb$zero) {
    kinds <- c(none = "no zero part", inflation = "zero inflation", hurdle = "a hurdle",
               truncated = "a truncated count law")
    return(sprintf(paste0("one model has %s, the other %s (compare non-nested models with ",
                          "AIC or a Vuong test)"), kinds[[fa$zero]], kinds[[fb$zero]]))
  }
  if (fa$zero_part && !identical(fa$link, fb$link))
    return("the zero parts have different links")
  law_ok <- (fa$dist == fb$dist && identical(fa$theta, fb$theta)) ||
    (fb$dist == "negbin" && isTRUE(fb$has_theta) && (fa$dist == "poisson" || !fa$has_theta)) ||
    # the Poisson law is the generalized Poisson and the Conway-Maxwell-Poisson
    # law at theta = 1, inside their spaces
    (isTRUE(fb$interior_theta) && isTRUE(fb$has_theta) &&
       (fa$dist == "poisson" || (fa$dist == fb$dist && !fa$has_theta)))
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
  ra <- random_parts(a)
  rb <- random_parts(b)
  extra <- setdiff(ra, rb)
  if (length(extra))
    return(sprintf("it has a random intercept in the %s part, the other has none there",
                   extra[1L]))
  if (length(ra) && !same_grouping(a$group$index, b$group$index))
    return("their random intercepts group the observations differently")
  if (inherits(a, "quenfold_sharded") || inherits(b, "quenfold_sharded"))
    return(shards_not_nested(a, b))
  if (!spanned(model.matrix(a, "count"), a$offset$count, model.matrix(b, "count"),
               b$offset$count))
    return("its count part is not within the other's (columns or offset)")
  if (fa$zero_part && !spanned(model.matrix(a, "zero"), a$offset$zero,
                               model.matrix(b, "zero"), b$offset$zero))
    return("its zero part is not within the other's (columns or offset)")
  NULL
}

# The parameters of the larger fit `b` at the boundary of its space in the
# smaller fit `a`: theta at its Poisson limit (a Poisson law inside a
# negative binomial with estimated theta) and the SD of each random
# intercept that `a` does not have.  The likelihood-ratio statistic of one
# such parameter is an equal mixture of 0 and chi-squared with one degree of
# freedom, so the chi-squared p value is twice the boundary test's.
boundary_parameters <- function(a, b) {
  at <- character(0)
  if (isTRUE(b$family$has_theta) && !isTRUE(b$family$interior_theta) &&
      (a$family$dist == "poisson" || isTRUE(is.infinite(a$theta))))
    at <- "theta = Inf"
  missing_sd <- setdiff(random_parts(b), random_parts(a))
  c(at, if (length(missing_sd)) sprintf("no random intercept in the %s part (SD 0)", missing_sd))
}

# The parts with a random intercept, "count" and "zero" (an SD estimated
# at zero included: it was estimated).
random_parts <- function(fit) {
  if (is.null(fit$group)) character(0) else fit$group$parts
}

# Whether two groupings of the same observations are one partition,
# whatever the groups' labels.
same_grouping <- function(ga, gb) {
  length(ga) == length(gb) &&
    nlevels(interaction(ga, gb, drop = TRUE)) == length(unique(ga)) &&
    length(unique(ga)) == length(unique(gb))
}

# The random terms of a fit of the general structure, as text, part by part.
re_signature <- function(fit)
  if (!is.null(fit$reterms)) vapply(fit$reterms, function(t)
    paste(t$part, t$group, paste(t$cnms, collapse = ","), length(t$levels)), "")
