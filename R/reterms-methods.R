# Methods for the fits with random terms of any structure (fit$reterms: the
# terms of both parts, reterms.R and laplace.R).  The generic methods of
# mixed-methods.R hand over to these where the structure matters.


## -- The random effects ----------------------------------------------------------

# The conditional modes by part and grouping factor: one data frame per
# grouping factor of a part, a column per effect (the columns of its terms,
# as lme4 lays them out), rows the levels.  With condVar the attribute
# "condVar" holds the conditional covariances, an array (effects x effects x
# levels) for a term, a list of them for a factor with several terms.
re_ranef <- function(object, condVar = FALSE) {
  out <- list()
  for (term in object$reterms) {
    part <- term$part
    g <- term$group
    if (is.null(out[[part]])) out[[part]] <- list()
    prev <- out[[part]][[g]]
    modes <- as.data.frame(term$modes, check.names = FALSE)
    v <- term$condvar
    if (is.null(prev)) {
      if (condVar) attr(modes, "condVar") <- v
      out[[part]][[g]] <- modes
    } else {
      cv <- attr(prev, "condVar")
      merged <- cbind(prev, modes)
      if (condVar) attr(merged, "condVar") <- c(if (is.list(cv)) cv else list(cv), list(v))
      out[[part]][[g]] <- merged
    }
  }
  structure(out, class = "ranef.quenfold_re")
}

print.ranef.quenfold_re <- function(x, ...) {
  for (part in names(x)) for (g in names(x[[part]])) {
    cat(sprintf("%s part, random effects of %s:\n", if (part == "count") "Count" else "Zero", g))
    m <- x[[part]][[g]]
    attr(m, "condVar") <- NULL
    print(utils::head(m, 10L), ...)
    if (nrow(m) > 10L) cat(sprintf("  ... %d levels in all\n", nrow(m)))
    cat("\n")
  }
  invisible(x)
}

# The covariance of each term by part, as lme4 gives it: a matrix with
# attributes "stddev" and "correlation", listed by part (count, zero) and
# named by the grouping factor; attribute "boundary" marks an SD at 0 or a
# correlation at +-1.
re_varcorr <- function(x) {
  out <- list(count = list(), zero = list())
  for (term in x$reterms) {
    S <- outer(term$sd, term$sd) * ifelse(is.na(term$cor), 0, term$cor)
    dimnames(S) <- list(term$cnms, term$cnms)
    attr(S, "stddev") <- term$sd
    attr(S, "correlation") <- term$cor
    attr(S, "boundary") <- term_at_boundary(term)
    nm <- term$group
    while (nm %in% names(out[[term$part]])) nm <- paste0(nm, ".")
    out[[term$part]][[nm]] <- S
  }
  out <- out[lengths(out) > 0L]
  structure(out, class = "VarCorr.quenfold_re")
}

# An SD at zero (below 1e-6 of the largest of the term, or held at zero) or
# a correlation within 1e-6 of +-1.
term_at_boundary <- function(term) {
  if (isTRUE(term$at_zero)) return(TRUE)
  r <- term$cor[lower.tri(term$cor)]
  any(term$sd <= 1e-6 * max(term$sd, 1e-300)) || any(abs(r) > 1 - 1e-6, na.rm = TRUE)
}

as.data.frame.VarCorr.quenfold_re <- function(x, row.names = NULL, optional = FALSE, ...) {
  rows <- list()
  for (part in names(x)) for (g in names(x[[part]])) {
    S <- x[[part]][[g]]
    sd <- attr(S, "stddev")
    cr <- attr(S, "correlation")
    nm <- names(sd)
    for (a in seq_along(nm))
      rows[[length(rows) + 1L]] <- data.frame(part = part, grp = g, var1 = nm[a], var2 = NA,
                                              vcov = sd[a]^2, sdcor = sd[a],
                                              stringsAsFactors = FALSE)
    for (b in seq_along(nm)) for (a in seq_along(nm)) if (a > b)
      rows[[length(rows) + 1L]] <- data.frame(part = part, grp = g, var1 = nm[b],
                                              var2 = nm[a], vcov = S[a, b],
                                              sdcor = cr[a, b], stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

print.VarCorr.quenfold_re <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  boundary <- FALSE
  for (part in names(x)) {
    cat(sprintf("%s part:\n", if (part == "count") "Count" else "Zero"))
    rows <- NULL
    for (g in names(x[[part]])) {
      S <- x[[part]][[g]]
      sd <- attr(S, "stddev")
      cr <- attr(S, "correlation")
      boundary <- boundary || isTRUE(attr(S, "boundary"))
      nc <- length(sd)
      corr <- vapply(seq_len(nc), function(a)
        if (a == 1L) "" else paste(format(round(cr[a, seq_len(a - 1L)], 3L), nsmall = 3L),
                                   collapse = " "), "")
      rows <- rbind(rows, data.frame(Groups = c(g, rep("", nc - 1L)), Name = names(sd),
                                     Std.Dev. = format(sd, digits = digits), Corr = corr,
                                     check.names = FALSE))
    }
    if (all(rows$Corr == "")) rows$Corr <- NULL
    print(rows, row.names = FALSE, right = FALSE)
  }
  if (boundary)
    cat("(a fit on the boundary: an SD at 0 or a correlation at +-1; the likelihood is at its",
        "maximum there)\n")
  invisible(x)
}


## -- Intervals of the SDs and correlations ---------------------------------------------

# Wald intervals of every SD and correlation of the random terms, by the
# delta method from the covariance of the covariance parameters: on the
# log scale for an SD, Fisher's z for a correlation, mapped back.  A term
# on the boundary has NA bounds where the estimate is at it.
re_ranpar_confint <- function(object, level) {
  layout <- object$layout
  idx <- layout$index$sd
  theta <- object$covpar
  V <- object$vcov.full[idx, idx, drop = FALSE]
  # (a parameter held at its bound is fixed there: no variance of its own)
  held <- object$at_zero & is.finite(theta)
  V[held, ] <- 0
  V[, held] <- 0
  z <- stats::qnorm(1 - (1 - level) / 2)
  rows <- list()
  for (term in object$reterms) {
    th <- theta[term$theta]
    if (!all(is.finite(th))) {
      for (a in term$cnms)
        rows[[length(rows) + 1L]] <- c(est = 0, lo = NA, hi = NA,
                                       name = sprintf("%s: sd_%s|%s", term$part, a, term$group))
      next
    }
    tr <- term_original(term)
    nc <- term$nc
    f <- function(t) {
      cv <- term_covariance(tr, t)
      r <- cv$cor[lower.tri(cv$cor)]
      unname(c(log(cv$sd), atanh(pmin(pmax(r, -1), 1))))
    }
    val <- unname(f(th))
    J <- matrix(0, length(val), length(th))
    for (m in seq_along(th)) {
      e <- 1e-6 * max(1, abs(th[m]))
      up <- dn <- th
      up[m] <- th[m] + e
      dn[m] <- th[m] - e
      J[, m] <- (f(up) - f(dn)) / (2 * e)
    }
    se <- sqrt(pmax(diag(J %*% V[term$theta, term$theta, drop = FALSE] %*% t(J)), 0))
    lo <- val - z * se
    hi <- val + z * se
    k <- nc
    names_sd <- sprintf("%s: sd_%s|%s", term$part, term$cnms, term$group)
    lt <- which(lower.tri(diag(nc)), arr.ind = TRUE)
    names_cor <- sprintf("%s: cor_%s.%s|%s", term$part, term$cnms[lt[, 1L]], term$cnms[lt[, 2L]],
                         term$group)
    back <- c(rep("exp", nc), rep("tanh", nrow(lt)))
    for (m in seq_along(val)) {
      g <- match.fun(back[m])
      bad <- !is.finite(se[m]) || !is.finite(val[m])
      rows[[length(rows) + 1L]] <- c(est = g(val[m]), lo = if (bad) NA else g(lo[m]),
                                     hi = if (bad) NA else g(hi[m]),
                                     name = c(names_sd, names_cor)[m])
    }
  }
  ci <- matrix(as.numeric(vapply(rows, function(r) r[c("lo", "hi")], c("", ""))), ncol = 2L,
               byrow = TRUE)
  a <- (1 - level) / 2
  dimnames(ci) <- list(vapply(rows, `[[`, "", "name"),
                       paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE,
                                    digits = 3), "%"))
  ci
}


## -- Prediction and simulation -----------------------------------------------------------

# Z b for the rows of newdata (NULL: the fitted rows), per part, with the
# fit's modes b (re.form = NULL) or the effects `b` given; levels that the
# fit did not see contribute 0, or with `draw_unseen` effects drawn from
# their term's distribution, one draw per level shared by its rows.
# Returns list(x, z, unseen) with unseen the number of rows with a level
# the fit did not see.
re_new_shift <- function(object, newdata = NULL, b = object$modes, draw_unseen = FALSE) {
  md <- object$mixed_data
  if (is.null(newdata)) {
    s <- conditional_offsets(md, b)
    return(list(x = s$x - md$offset_x, z = if (!is.null(md$offset_z)) s$z - md$offset_z,
                unseen = 0L))
  }
  newdata <- as.data.frame(newdata)
  n <- nrow(newdata)
  x <- numeric(n)
  z <- numeric(n)
  unseen <- rep(FALSE, n)
  env <- environment(formula(object))
  for (term in object$reterms) {
    g <- tryCatch(eval(term$expr, newdata, env), error = function(e)
      stop(sprintf("newdata has no grouping factor %s for %s: give it, or use re.form = NA",
                   term$group, term$text), call. = FALSE))
    level <- match(as.character(g), term$levels)
    tt <- stats::terms(stats::as.formula(call("~", term$lhs), env = env))
    X <- tryCatch(stats::model.matrix(tt, stats::model.frame(tt, newdata, na.action = na.pass,
                                                             xlev = term$xlev)),
                  error = function(e)
                    stop(sprintf("newdata: the columns of %s cannot be formed (%s)", term$text,
                                 conditionMessage(e)), call. = FALSE))
    X <- X[, term$cnms, drop = FALSE]
    B <- matrix(b[term$cols], ncol = term$nc, byrow = TRUE)[level, , drop = FALSE]
    contrib <- rowSums(X * B)
    new_rows <- is.na(level) & !is.na(g)
    unseen <- unseen | new_rows
    contrib[new_rows] <- 0
    if (draw_unseen && any(new_rows)) {
      th <- object$covpar[term$theta]
      if (length(term$theta) && all(is.finite(th))) {
        new_levels <- unique(as.character(g[new_rows]))
        L <- term_factor(term_original(term), th)
        Bn <- t(L %*% matrix(stats::rnorm(term$nc * length(new_levels)), term$nc))
        at <- match(as.character(g[new_rows]), new_levels)
        contrib[new_rows] <- rowSums(X[new_rows, , drop = FALSE] * Bn[at, , drop = FALSE])
      }
    }
    if (term$part == "count") x <- x + contrib else z <- z + contrib
  }
  list(x = x, z = z, unseen = sum(unseen))
}

# Draws of all effects b = Lambda u, u ~ N(0, I), for a simulation.
re_draw_effects <- function(object) {
  b <- numeric(length(object$modes))
  for (term in object$reterms) {
    if (isTRUE(term$at_zero) && !length(term$theta)) next
    th <- object$covpar[term$theta]
    if (!all(is.finite(th))) next
    L <- term_factor(term_original(term), th)
    u <- matrix(stats::rnorm(term$nc * length(term$levels)), term$nc)
    b[term$cols] <- as.vector(L %*% u)
  }
  b
}

# Counts drawn as simulate.quenfold_mixed() draws them, with all effects of
# the structure: new ones for every level in each draw (re.form = NA) or the
# modes (NULL).  Levels of newdata that the fit did not see draw new effects
# in each simulation either way, as the one-intercept fits' do.
re_simulate <- function(object, view, nsim, seed, newdata, classes, conditional) {
  fitted_rows <- missing(newdata)
  d <- if (fitted_rows) mixed_design(object) else new_design(view, newdata, na.pass, FALSE)
  if (fitted_rows && any(object$weights != 1))
    warning("simulate: the case weights are not used; one count is drawn per observation",
            call. = FALSE)
  lp <- predictors(view, d)
  if (anyNA(lp$eta) || anyNA(lp$zeta))
    stop("simulate: newdata has missing regressors", call. = FALSE)
  nd <- if (!fitted_rows) newdata
  family <- object$family
  simulated_frame(function() {
    b <- if (conditional) object$modes else re_draw_effects(object)
    shift <- re_new_shift(object, nd, b, draw_unseen = TRUE)
    if (anyNA(shift$x) || family$zero_part && anyNA(shift$z))
      stop("simulate: a grouping factor of newdata is missing", call. = FALSE)
    draw_counts(family, law_at(family, lp$eta + shift$x,
                               if (family$zero_part) lp$zeta + shift$z, lp$lt))
  }, nsim, seed, classes, rownames(d$X), length(lp$eta))
}

# "118 levels of BROOD, 403 of INDEX" for the grouping factors of a fit.
re_levels_text <- function(object) {
  seen <- character(0)
  parts <- character(0)
  for (term in object$reterms) {
    if (term$group %in% seen) next
    seen <- c(seen, term$group)
    parts <- c(parts, sprintf("%d levels of %s", length(term$levels), term$group))
  }
  paste(parts, collapse = ", ")
}

# The terms of a fit of the general structure that re.form names, when it
# is a formula of random terms: every term of the grouping factors it
# names, in either part (NULL when re.form is not such a formula).
re_form_terms <- function(object, re.form) {
  if (!inherits(re.form, "formula") || !has_random_terms(re.form)) return(NULL)
  if (is.null(object$reterms))
    stop(paste0("re.form: a formula of random terms is for fits with several grouping factors ",
                "or random slopes; use NULL, NA or ~ 0"), call. = FALSE)
  bars <- split_part(re.form[[length(re.form)]])$random
  groups <- unique(vapply(expand_bars(bars, "count"), function(t) deparse1(t$group), ""))
  fitted <- vapply(object$reterms, `[[`, "", "group")
  unknown <- setdiff(groups, fitted)
  if (length(unknown))
    stop(sprintf("re.form: the fit has no random terms of %s (it has %s)",
                 paste(unknown, collapse = ", "), paste(unique(fitted), collapse = ", ")),
         call. = FALSE)
  which(fitted %in% groups)
}

# The modes b with the effects of the terms not in `keep` set to 0.
re_kept_modes <- function(object, keep) {
  b <- object$modes
  if (is.null(keep)) return(b)
  for (k in setdiff(seq_along(object$reterms), keep)) b[object$reterms[[k]]$cols] <- 0
  b
}
