# Methods for the insight package, registered when it is loaded.  insight
# reads models for the packages built on it (performance, parameters,
# ggeffects and others); its vocabulary for a two-part count model is that
# of pscl's fits: the count part is the "conditional" component, the zero
# part (inflation or hurdle) the "zero_inflated" one, and the parameters
# carry the count_/zero_ names of coef().  The random intercepts of a mixed
# fit are the "random" and "zero_inflated_random" components.

## -- The formula, written out -----------------------------------------------------

# The fit's formula with `.` and a one-part formula for a two-part model
# written out from the terms of each part, as pscl keeps its formulas: the
# response, the count part's fixed terms and random terms, and the zero
# part's.  What the user typed stays in fit$formula for printing.
expanded_formula <- function(object) {
  if (!is.null(object$formula_expanded)) return(object$formula_expanded)
  tt <- object$terms
  if (is.null(tt)) return(NULL)
  rhs <- function(t, bars) {
    offsets <- as.list(attr(t, "variables"))[-1L][attr(t, "offset")]
    labels <- c(attr(t, "term.labels"), vapply(offsets, deparse1, ""))
    if (attr(t, "intercept") == 0) labels <- c("-1", labels)
    labels <- c(labels, vapply(bars, function(b) paste0("(", deparse1(b), ")"), ""))
    if (length(labels) == 0L) "1" else paste(labels, collapse = " + ")
  }
  bars <- random_bars(object)
  lhs <- deparse1(formula(tt$full)[[2L]])
  text <- paste(lhs, "~", rhs(tt$count, bars$count))
  if (!is.null(tt$zero)) text <- paste(text, "|", rhs(tt$zero, bars$zero))
  stats::as.formula(text, env = environment(tt$full))
}

# The random terms of each part as written, a list of bar calls `lhs | g`
# (empty for plain fits).
random_bars <- function(object) {
  bars <- function(r) {
    if (is.null(r)) return(list())
    if (is.call(r)) r <- list(r)
    lapply(r, function(b) {
      while (is.call(b) && identical(b[[1L]], as.name("("))) b <- b[[2L]]
      b
    })
  }
  if (is.list(object$random))
    return(list(count = bars(object$random$count), zero = bars(object$random$zero)))
  g <- object$group
  if (is.null(g)) return(list(count = list(), zero = list()))
  parts <- if (!is.null(object$sd)) names(object$sd) else g$parts
  one <- list(call("|", 1, g$expr))
  list(count = if ("count" %in% parts) one else list(),
       zero = if ("zero" %in% parts) one else list())
}

# The random terms of a fit, one entry per term: its part, grouping factor
# (by name), the names of its columns, its covariance matrix (with the
# correlations as attribute) and the number of levels of its factor.  A
# one-intercept fit has one term per part with a random intercept.
random_term_list <- function(object) {
  if (!is.null(object$reterms))
    return(lapply(object$reterms, function(t) {
      S <- outer(t$sd, t$sd) * ifelse(is.na(t$cor), 0, t$cor)
      dimnames(S) <- list(t$cnms, t$cnms)
      attr(S, "correlation") <- t$cor
      list(part = t$part, group = t$group, cnms = t$cnms, cov = S,
           nlevels = length(t$levels), term = t)
    }))
  g <- object$group
  if (is.null(g) || is.null(object$sd)) return(list())
  lapply(names(object$sd), function(p)
    list(part = p, group = g$name, cnms = "(Intercept)",
         cov = matrix(object$sd[[p]]^2, 1L, 1L, dimnames = list("(Intercept)", "(Intercept)")),
         nlevels = length(g$levels), term = NULL))
}

# The names of the grouping factors of each part (NULL where the part has
# no random terms).
random_groups_by_part <- function(object) {
  terms <- random_term_list(object)
  groups <- function(part) {
    g <- unique(unlist(lapply(terms, function(t) if (t$part == part) t$group)))
    if (length(g)) g
  }
  list(count = groups("count"), zero = groups("zero"))
}

# The formula of one part as a plain formula: the count part with the
# response, the zero part without it.
part_formula <- function(object, part) {
  f <- Formula::as.Formula(expanded_formula(object))
  if (part == "count") return(formula(f, rhs = 1L))
  if (length(f)[2L] < 2L) return(NULL)
  formula(f, lhs = 0L, rhs = 2L)
}

fixed_only <- function(f) {
  rhs <- split_part(f[[length(f)]])$fixed
  f[[length(f)]] <- rhs
  f
}


## -- What the model is ----------------------------------------------------------

# insight's description of a model: every flag it knows, FALSE unless the
# model is of that kind.  The zero part of a hurdle is reported as insight
# reports pscl's hurdle fits: zero-inflated (a part for the zeros) and a
# hurdle.  Interval-censored counts are "censored".
model_info.quenfold <- function(x, ...) {
  flags <- c("is_binomial", "is_bernoulli", "is_count", "is_poisson", "is_negbin", "is_beta",
             "is_betabinomial", "is_dirichlet", "is_exponential", "is_logit", "is_probit",
             "is_censored", "is_truncated", "is_survival", "is_linear", "is_tweedie",
             "is_zeroinf", "is_zero_inflated", "is_dispersion", "is_hurdle", "is_ordinal",
             "is_cumulative", "is_multinomial", "is_categorical", "is_mixed",
             "is_multivariate", "is_trial", "is_bayesian", "is_gam", "is_anova",
             "is_timeseries", "is_ttest", "is_correlation", "is_onewaytest", "is_chi2test",
             "is_ranktest", "is_levenetest", "is_variancetest", "is_xtab", "is_proptest",
             "is_binomtest", "is_ftest", "is_meta")
  info <- as.list(setNames(rep(FALSE, length(flags)), flags))
  family <- x$family
  info$is_count <- TRUE
  info$is_poisson <- family$dist == "poisson"
  info$is_negbin <- family$dist %in% c("negbin", "negbin1")
  info$is_zeroinf <- info$is_zero_inflated <- family$zero_part
  info$is_hurdle <- family$zero == "hurdle"
  info$is_truncated <- family$zero %in% c("hurdle", "truncated")
  info$is_censored <- isTRUE(x$interval)
  info$is_mixed <- is_mixed_fit(x)
  info$link_function <- "log"
  info$family <- switch(family$dist, poisson = "poisson", genpois = "genpois", compois = "compois",
                        "negative binomial")
  info$n_obs <- nobs(x)
  if (info$is_mixed) {
    terms <- random_term_list(x)
    groups <- vapply(terms, `[[`, "", "group")
    info$n_grouplevels <- vapply(terms, `[[`, 1L, "nlevels")[!duplicated(groups)]
    names(info$n_grouplevels) <- unique(groups)
  }
  info
}

link_inverse.quenfold <- function(x, ...) make.link("log")$linkinv

link_function.quenfold <- function(x, ...) make.link("log")$linkfun

# The components of the formula, in insight's names: a random component is
# one formula `~ lhs | g` per random term as written (a list of them where
# there are several), as insight gives glmmTMB's.
find_formula.quenfold <- function(x, verbose = TRUE, ...) {
  if (is.null(x$terms)) no_formula()
  bars <- random_bars(x)
  count <- fixed_only(part_formula(x, "count"))
  zero <- part_formula(x, "zero")
  bar <- function(b) {
    if (!length(b)) return(NULL)
    f <- lapply(b, function(e) stats::as.formula(call("~", e), env = environment(count)))
    if (length(f) == 1L) f[[1L]] else f
  }
  dispersion <- x$terms$dispersion
  out <- list(conditional = count, random = bar(bars$count),
              zero_inflated = if (!is.null(zero)) fixed_only(zero),
              zero_inflated_random = bar(bars$zero),
              dispersion = if (!is.null(dispersion))
                stats::as.formula(call("~", formula(dispersion)[[length(formula(dispersion))]]),
                                  env = environment(count)))
  structure(out[!vapply(out, is.null, NA)], class = c("insight_formula", "list"))
}

# The grouping factors of each part; split_nested gives the factors of a
# nesting a:b one by one.
find_random.quenfold <- function(x, split_nested = FALSE, flatten = FALSE) {
  random <- random_groups_by_part(x)
  split <- function(g) if (isTRUE(split_nested) && !is.null(g))
    unique(unlist(strsplit(g, ":", fixed = TRUE))) else g
  out <- list(random = split(random$count), zero_inflated_random = split(random$zero))
  out <- out[!vapply(out, is.null, NA)]
  if (length(out) == 0L) return(NULL)
  if (flatten) unique(unlist(out, use.names = FALSE)) else out
}

# The variables of the model (response, regressors of both parts, the
# grouping factor, weights) from the data the fit was given, in the rows
# it used; the model frame where the data cannot be found again.
get_data.quenfold <- function(x, ...) {
  mf <- model.frame(x)
  f <- expanded_formula(x)
  vars <- unique(c(all.vars(f), all.vars(x$terms$dispersion), all.vars(x$call$weights)))
  data <- tryCatch(eval(x$call$data, environment(f)), error = function(e) NULL)
  if (is.data.frame(data) && all(vars %in% names(data))) {
    data <- data[, vars, drop = FALSE]
    rows <- rownames(mf)
    if (all(rows %in% rownames(data))) return(data[rows, , drop = FALSE])
  }
  mf
}

# The parameters of each component, with coef()'s names.
find_parameters.quenfold <- function(x, effects = c("all", "fixed", "random"),
                                     component = c("all", "conditional", "zi",
                                                   "zero_inflated"),
                                     flatten = FALSE, ...) {
  effects <- match.arg(effects)
  component <- insight_component(match.arg(component))
  out <- list(conditional = names(with_prefix("count", coef(x, model = "count"))),
              zero_inflated = names(with_prefix("zero", coef(x, model = "zero"))))
  # the columns of the random terms of each part, by grouping factor
  by_group <- function(part) {
    terms <- Filter(function(t) t$part == part, random_term_list(x))
    groups <- unique(vapply(terms, `[[`, "", "group"))
    lapply(setNames(nm = groups), function(g)
      unlist(lapply(terms, function(t) if (t$group == g) t$cnms), use.names = FALSE))
  }
  if (length(random <- by_group("count"))) out$random <- random
  if (length(random <- by_group("zero"))) out$zero_inflated_random <- random
  keep <- switch(effects, all = names(out), fixed = c("conditional", "zero_inflated"),
                 random = c("random", "zero_inflated_random"))
  if (component == "conditional") keep <- intersect(keep, c("conditional", "random"))
  if (component == "zero_inflated")
    keep <- intersect(keep, c("zero_inflated", "zero_inflated_random"))
  out <- out[intersect(names(out), keep)]
  out <- out[lengths(out) > 0L]
  if (flatten) unique(unlist(out, use.names = FALSE)) else out
}

insight_component <- function(component) if (component == "zi") "zero_inflated" else component

# A table of one column per parameter of the fixed effects with the
# component of each (the count part "conditional", the zero part
# "zero_inflated"); aliased coefficients are left out, as their estimates
# are.
component_table <- function(x, value, name, component) {
  component <- insight_component(component)
  s <- coefficient_tables(x)
  rows <- function(tab, prefix, comp) {
    if (is.null(tab)) return(NULL)
    tab <- tab[rownames(tab) != "Log(theta)", , drop = FALSE]
    if (nrow(tab) == 0L) return(NULL)
    data.frame(Parameter = paste(prefix, rownames(tab), sep = "_"), value = value(tab),
               Component = comp, stringsAsFactors = FALSE, row.names = NULL)
  }
  out <- rbind(rows(s$count, "count", "conditional"), rows(s$zero, "zero", "zero_inflated"))
  if (component != "all") out <- out[out$Component == component, , drop = FALSE]
  rownames(out) <- NULL
  names(out)[2L] <- name
  out
}

get_parameters.quenfold <- function(x, component = c("all", "conditional", "zi",
                                                     "zero_inflated"), ...) {
  component_table(x, function(tab) tab[, 1L], "Estimate", match.arg(component))
}

get_statistic.quenfold <- function(x, component = c("all", "conditional", "zi",
                                                    "zero_inflated"), ...) {
  out <- component_table(x, function(tab) tab[, 3L], "Statistic", match.arg(component))
  attr(out, "statistic") <- "z-statistic"
  out
}

# The covariance of one part's coefficients (the count part's by default,
# as insight gives pscl's fits), or of both with coef()'s names; insight's
# `vcov` argument (a function or the name of a sandwich estimator) goes to
# the sandwich package.
get_varcov.quenfold <- function(x, component = c("conditional", "zero_inflated", "zi", "all"),
                                vcov = NULL, vcov_args = NULL, verbose = TRUE, ...) {
  component <- insight_component(match.arg(component))
  if (is.null(vcov)) {
    V <- switch(component, conditional = vcov(x, model = "count", complete = FALSE),
                zero_inflated = vcov(x, model = "zero", complete = FALSE),
                vcov(x, complete = FALSE))
    if (is.null(V)) stop("the model has no zero part", call. = FALSE)
    return(V)
  }
  if (is.character(vcov)) {
    if (!requireNamespace("sandwich", quietly = TRUE))
      stop("vcov = \"", vcov, "\" needs the sandwich package", call. = FALSE)
    vcov <- getExportedValue("sandwich", vcov)
  }
  if (!is.function(vcov)) stop("vcov must be a function or the name of one", call. = FALSE)
  V <- tryCatch(do.call(vcov, c(list(x), vcov_args)), error = function(e)
    stop("get_varcov(): the covariance estimator failed on this fit: ", conditionMessage(e),
         call. = FALSE))
  keep <- switch(component, conditional = startsWith(colnames(V), "count_"),
                 zero_inflated = startsWith(colnames(V), "zero_"), rep(TRUE, ncol(V)))
  V[keep, keep, drop = FALSE]
}

# The model matrix of one part: of the fit's rows, or of `data`.
get_modelmatrix.quenfold <- function(x, data = NULL, component = c("conditional", "zi",
                                                                   "zero_inflated"), ...) {
  part <- if (insight_component(match.arg(component)) == "conditional") "count" else "zero"
  if (is.null(data)) return(model.matrix(x, model = part))
  tt <- x$terms[[part]]
  if (is.null(tt)) stop("the model has no zero part", call. = FALSE)
  tt <- delete.response(with_predvars(tt, x$terms$full))
  mf <- model.frame(tt, as.data.frame(data), na.action = na.pass, xlev = x$levels)
  model.matrix(tt, mf, contrasts.arg = x$contrasts[[part]])
}

# Predictions as insight describes them: "expectation" the mean E[Y]
# (predict(type = "response")), "link" the count part's linear predictor,
# "zero" the zero part's probability of a zero, with Wald intervals at
# level `ci` (NULL: none), from predict()'s delta-method intervals (on the
# scale of the linear predictor for "link").  Fits with random effects
# predict at the population level, every random effect 0, as ggeffects'
# fixed-effect predictions of glmmTMB fits are (include_random = TRUE:
# given the groups' modes); their intervals are those of the fixed
# effects' uncertainty.
get_predicted.quenfold <- function(x, data = NULL, predict = "expectation", ci = 0.95,
                                   include_random = FALSE, verbose = TRUE, ...) {
  if (!is.character(predict) || length(predict) != 1L ||
      !predict %in% c("expectation", "link", "zero", "prediction", "classification"))
    stop("predict must be \"expectation\", \"link\" or \"zero\"", call. = FALSE)
  if (!isTRUE(include_random) && !isFALSE(include_random))
    stop("include_random must be TRUE or FALSE", call. = FALSE)
  type <- switch(predict, link = "link", zero = "zero", "response")
  mixed <- is_mixed_fit(x)
  args <- list(x, type = type)
  if (!is.null(data)) args$newdata <- data
  if (mixed && !include_random) args$re.form <- NA
  fit <- unname(do.call(stats::predict, args))
  out <- fit
  if (!is.null(ci)) {
    if (!is.numeric(ci) || length(ci) != 1L || !(ci > 0 && ci < 1))
      stop("ci must be a probability between 0 and 1, or NULL", call. = FALSE)
    args$interval <- "confidence"
    args$level <- ci
    args$se.fit <- TRUE
    p <- do.call(stats::predict, args)
    bounds <- as.matrix(p$fit)
    attr(out, "ci_data") <- data.frame(SE = unname(p$se.fit),
                                       CI_low = unname(bounds[, "lwr"]),
                                       CI_high = unname(bounds[, "upr"]))
  }
  attr(out, "data") <- data
  attr(out, "ci") <- ci
  attr(out, "predict") <- predict
  class(out) <- c("get_predicted", class(fit))
  out
}
