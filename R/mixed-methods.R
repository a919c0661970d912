# Methods for fits with random intercepts (class c("quenfold_mixed",
# "quenfold")).  coef(), vcov(), nobs(), fitted(), formula() and terms() are
# those of "quenfold" fits: the coefficients are the fixed effects, fitted()
# the means given the groups' modes.


## -- The random effects ----------------------------------------------------------

# The conditional modes of the random intercepts, one data frame per part
# with a random intercept: column "(Intercept)" the mode, "condsd" its
# conditional standard deviation (from the curvature of the group's
# integrand at the mode), row names the groups.
ranef.quenfold_mixed <- function(object, ...) {
  no_dots(...)
  out <- lapply(setNames(nm = colnames(object$modes)), function(part)
    data.frame(`(Intercept)` = object$modes[, part], condsd = object$condsd[, part],
               row.names = object$group$levels, check.names = FALSE))
  structure(out, group = object$group$name, class = "ranef.quenfold_mixed")
}

print.ranef.quenfold_mixed <- function(x, ...) {
  for (part in names(x)) {
    cat(sprintf("%s part, random intercepts of %s:\n",
                if (part == "count") "Count" else "Zero", attr(x, "group")))
    print(as.data.frame(x[[part]]), ...)
    cat("\n")
  }
  invisible(x)
}

# The variances and standard deviations of the random intercepts.  The
# count models have no residual scale, so `sigma` is not used and must stay 1.
VarCorr.quenfold_mixed <- function(x, sigma = 1, ...) {
  no_dots(...)
  if (!identical(sigma, 1))
    stop("sigma: the count models have no residual scale to set", call. = FALSE)
  parts <- names(x$sd)
  out <- data.frame(part = parts, group = x$group$name, term = "(Intercept)",
                    variance = unname(x$sd^2), sd = unname(x$sd),
                    at_zero = unname(x$at_zero), stringsAsFactors = FALSE)
  class(out) <- c("VarCorr.quenfold_mixed", "data.frame")
  out
}

print.VarCorr.quenfold_mixed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  tab <- data.frame(Part = x$part, Groups = x$group, Name = x$term,
                    Variance = format(x$variance, digits = digits),
                    Std.Dev. = format(x$sd, digits = digits), check.names = FALSE)
  print(tab, row.names = FALSE, right = FALSE)
  if (any(x$at_zero))
    cat("(an SD of 0 was estimated at the boundary: the model without that random",
        "intercept fits as well)\n")
  invisible(x)
}

fixef.quenfold_mixed <- function(object, ...) {
  no_dots(...)
  object$coefficients
}


## -- How well it fits ------------------------------------------------------------------

# df counts the fixed effects, log(theta) when estimated and each random
# intercept's SD (an SD at zero included: it was estimated).
logLik.quenfold_mixed <- function(object, ...) {
  df <- length(object$coefficients$count) + length(object$coefficients$zero) +
    isTRUE(object$family$has_theta) + length(object$sd)
  structure(object$loglik, df = df, nobs = object$n, class = "logLik")
}

# Response and Pearson residuals given the groups' modes.
residuals.quenfold_mixed <- function(object, type = c("pearson", "response"), ...) {
  no_dots(...)
  type <- match.arg(type)
  res <- object$residuals
  if (type == "response") return(res)
  lp <- mixed_predictors(object, NULL, conditional = TRUE)
  law <- law_at(object$family, lp$eta, lp$zeta, lp$lt)
  res / sqrt(object$family$variance(law$mu, law$p0, law$theta))
}


## -- Prediction and simulation -----------------------------------------------------------

# Predictions given the groups' modes (re.form = NULL, the default) or at
# the population level, every random intercept 0 (re.form = NA or ~ 0).
# Groups of newdata that the fit did not see get the population level,
# with a message.
predict.quenfold_mixed <- function(object, newdata,
                                   type = c("response", "count", "zero", "prob", "interval",
                                            "link", "zero.link"),
                                   re.form = NULL, at = NULL, se.fit = FALSE,
                                   interval = c("none", "confidence"), level = 0.95,
                                   na.action = na.pass, ...) {
  no_dots(...)
  type <- match.arg(type)
  interval <- match.arg(interval)
  if (!isFALSE(se.fit) || interval != "none")
    stop("standard errors and confidence intervals of predictions are not available for ",
         "fits with random effects", call. = FALSE)
  conditional <- check_re_form(re.form)
  d <- if (missing(newdata)) NULL else new_design(object, newdata, na.action,
                                                   response = type == "interval")
  lp <- mixed_predictors(object, d, conditional, newdata = if (!missing(newdata)) newdata)
  if (is.null(d)) d <- mixed_design(object)
  if (type == "prob") at <- prob_counts(object, at)
  fit <- prediction(object, d, type, at)(lp$eta, lp$zeta, lp$lt)
  rn <- rownames(d$X)
  if (is.matrix(fit)) dimnames(fit) <- list(rn, at) else names(fit) <- rn
  fit
}

# TRUE for predictions given the modes (re.form NULL), FALSE for the
# population level (NA or a formula without random terms, such as ~ 0).
check_re_form <- function(re.form) {
  if (is.null(re.form)) return(TRUE)
  if (length(re.form) == 1L && is.atomic(re.form) && is.na(re.form)) return(FALSE)
  if (inherits(re.form, "formula") && !has_random_terms(re.form)) return(FALSE)
  stop("re.form must be NULL (the groups' modes), NA or ~ 0 (the population level)",
       call. = FALSE)
}

# The design of the fitted observations, from the fit's own matrices.
mixed_design <- function(object) {
  md <- object$mixed_data
  rn <- names(object$fitted.values)
  X <- md$X
  dimnames(X) <- list(rn, md$names$count)
  d <- list(X = X, offx = md$offset_x)
  if (object$family$zero_part) {
    Z <- md$Z
    dimnames(Z) <- list(rn, md$names$zero)
    d$Z <- Z
    d$offz <- md$offset_z
  }
  d$ends <- cbind(lower = md$lower, upper = md$upper)
  d
}

# The predictors of the design d (NULL: the fitted observations), with each
# group's modes added when `conditional`.
mixed_predictors <- function(object, d, conditional, newdata = NULL) {
  if (is.null(d)) d <- mixed_design(object)
  lp <- predictors(object, d)
  if (!conditional) return(lp)
  if (is.null(newdata)) {
    index <- object$group$index
  } else {
    env <- environment(formula(object))
    g <- tryCatch(eval(object$group$expr, as.data.frame(newdata), env), error = function(e)
      stop(sprintf("newdata has no grouping factor %s: give it, or use re.form = NA",
                   object$group$name), call. = FALSE))
    g <- as.character(g)
    rows <- rownames(d$X)
    if (length(g) != length(rows)) g <- g[match(rows, rownames(newdata))]
    index <- match(g, object$group$levels)
    unseen <- is.na(index) & !is.na(g)
    if (any(unseen))
      message(sprintf(paste0("%d row%s of newdata in groups of %s that the fit did not see ",
                             "(%s): population-level predictions"),
                      sum(unseen), if (sum(unseen) > 1L) "s" else "", object$group$name,
                      paste(utils::head(unique(g[unseen]), 3L), collapse = ", ")))
  }
  mode_of <- function(part) {
    m <- object$modes[index, part]
    m[is.na(m) & !is.na(index)] <- NA
    m[is.na(index)] <- 0
    m
  }
  if ("count" %in% colnames(object$modes)) lp$eta <- lp$eta + mode_of("count")
  if ("zero" %in% colnames(object$modes)) lp$zeta <- lp$zeta + mode_of("zero")
  lp
}

# Counts drawn from the fitted model: with new random intercepts for every
# group in each draw (re.form = NA, the default) or with the groups' modes
# (re.form = NULL).  Interval fits give counts, not intervals.
simulate.quenfold_mixed <- function(object, nsim = 1, seed = NULL, re.form = NA, ...) {
  no_dots(...)
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim))
    stop("nsim must be a positive whole number", call. = FALSE)
  if (!is.null(seed)) {
    if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
  }
  # the state the draws start from, as stats' simulate() methods record it
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  rng_state <- if (is.null(seed)) get(".Random.seed", envir = globalenv())
               else structure(seed, kind = as.list(RNGkind()))
  conditional <- check_re_form(re.form)
  family <- object$family
  base <- predictors(object, mixed_design(object))
  index <- object$group$index
  G <- length(object$group$levels)
  draws <- vapply(seq_len(nsim), function(s) {
    eta <- base$eta
    zeta <- base$zeta
    for (part in colnames(object$modes)) {
      u <- if (conditional) object$modes[, part] else stats::rnorm(G, 0, object$sd[[part]])
      if (part == "count") eta <- eta + u[index] else zeta <- zeta + u[index]
    }
    law <- law_at(family, eta, zeta, base$lt)
    random_counts(family, law)
  }, numeric(length(index)))
  out <- as.data.frame(matrix(draws, ncol = nsim))
  names(out) <- paste0("sim_", seq_len(nsim))
  rownames(out) <- names(object$fitted.values)
  attr(out, "seed") <- rng_state
  out
}

# One count per observation from its law (law_at()): a zero with
# probability p0 and otherwise a count of f (inflation), or of f truncated
# at zero (hurdle and truncated), drawn by inversion above f(0).
random_counts <- function(family, law) {
  n <- length(law$mu)
  nb <- is.finite(law$theta)
  draw_f <- function(u) if (nb) stats::qnbinom(u, size = law$theta, mu = law$mu)
                        else stats::qpois(u, law$mu)
  f0 <- if (nb) stats::dnbinom(0, size = law$theta, mu = law$mu) else stats::dpois(0, law$mu)
  switch(family$zero,
    none = draw_f(stats::runif(n)),
    inflation = ifelse(stats::runif(n) < law$p0, 0, draw_f(stats::runif(n))),
    truncated = pmax(1, draw_f(f0 + (1 - f0) * stats::runif(n))),
    hurdle = ifelse(stats::runif(n) < law$p0, 0,
                    pmax(1, draw_f(f0 + (1 - f0) * stats::runif(n)))))
}


## -- How it was specified ---------------------------------------------------------------

model.frame.quenfold_mixed <- function(formula, ...) {
  if (is.null(formula$model))
    stop("the fit keeps no model frame: fit it again with model = TRUE", call. = FALSE)
  formula$model
}

model.matrix.quenfold_mixed <- function(object, model = c("count", "zero"), ...) {
  model <- match.arg(model)
  d <- mixed_design(object)
  if (model == "count") d$X else d$Z
}

# The formula is updated part by part (Formula's update), random terms
# included, so that `. ~ . + x` keeps `(1 | g)`; a formula may come as
# text, and the fit's formula as terms, as step() gives them.
update.quenfold_mixed <- function(object, formula., ..., evaluate = TRUE) {
  call <- getCall(object)
  if (!missing(formula.)) {
    if (is.character(formula.)) formula. <- stats::as.formula(formula.)
    call$formula <- formula(update(full_formula(object), formula.))
  } else if (inherits(call$formula, "terms")) {
    call$formula <- formula(full_formula(object))
  }
  extras <- match.call(expand.dots = FALSE)$...
  for (a in names(extras)) call[[a]] <- extras[[a]]
  if (evaluate) eval(call, parent.frame()) else call
}

estfun.quenfold_mixed <- function(x, ...)
  stop("estfun(): the observations of a fit with random effects are not independent; ",
       "its standard errors are those of the marginal likelihood", call. = FALSE)

bread.quenfold_mixed <- function(x, ...)
  stop("bread(): not available for fits with random effects", call. = FALSE)

recover_data.quenfold_mixed <- function(object, ...)
  stop("emmeans: not available for fits with random effects", call. = FALSE)

plot.quenfold_mixed <- function(x, ...)
  stop("plot(): the rootogram of a fit with random effects is not available", call. = FALSE)


## -- What it looks like ------------------------------------------------------------------

print.quenfold_mixed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:", deparse(x$call, width.cutoff = floor(getOption("width") * 0.85)), "",
      sep = "\n")
  if (!isTRUE(x$converged)) cat("Warning: the optimiser did not converge.\n\n")
  cat("Count model coefficients (fixed effects, log link):\n")
  print.default(format(x$coefficients$count, digits = digits), print.gap = 2L, quote = FALSE)
  if (isTRUE(x$family$has_theta)) cat("Theta =", format(x$theta, digits = digits), "\n")
  if (x$family$zero_part) {
    cat(sprintf("\nZero model coefficients (fixed effects, %s link):\n", x$link))
    print.default(format(x$coefficients$zero, digits = digits), print.gap = 2L, quote = FALSE)
  }
  cat("\nRandom intercepts:\n")
  print(VarCorr(x), digits = digits)
  cat(sprintf("Groups: %d levels of %s;  %d observations;  log-likelihood %s (%s)\n\n",
              length(x$group$levels), x$group$name, x$n, format(x$loglik, digits = digits + 3L),
              if (x$nAGQ == 1L) "Laplace" else sprintf("adaptive quadrature, nAGQ = %d", x$nAGQ)))
  invisible(x)
}

summary.quenfold_mixed <- function(object, ...) {
  no_dots(...)
  tables <- coefficient_tables(object)
  count <- tables$count
  zero <- tables$zero
  random <- cbind(`Std.Dev.` = object$sd, `log(SD)` = log(object$sd),
                  `Std. Error` = object$SE.logsd)
  rownames(random) <- paste0(names(object$sd), ": ", object$group$name)
  structure(list(call = object$call, family = object$family, link = object$link,
                 coefficients = list(count = count, zero = zero), random = random,
                 at_zero = object$at_zero, ngroups = length(object$group$levels),
                 loglik = logLik(object), aic = AIC(object), n = object$n,
                 nAGQ = object$nAGQ, converged = object$converged,
                 interval = object$interval),
            class = "summary.quenfold_mixed")
}

print.summary.quenfold_mixed <- function(x, digits = max(3L, getOption("digits") - 3L),
                                         signif.stars = getOption("show.signif.stars"), ...) {
  cat("\nCall:", deparse(x$call, width.cutoff = floor(getOption("width") * 0.85)), "",
      sep = "\n")
  if (!isTRUE(x$converged))
    cat("Warning: the optimiser did not converge; the estimates below are where it stopped.\n\n")
  if (x$interval) cat("Interval-censored counts: the likelihood of each observation's interval\n\n")
  cat(sprintf("Marginal likelihood: %s\n\n",
              if (x$nAGQ == 1L) "Laplace approximation"
              else sprintf("adaptive Gauss-Hermite quadrature, %d points per dimension", x$nAGQ)))
  cat(sprintf("Count model coefficients (%s with log link):\n", x$family$dist))
  printCoefmat(x$coefficients$count, digits = digits, signif.stars = signif.stars,
               signif.legend = FALSE)
  if (!is.null(x$coefficients$zero)) {
    cat(sprintf("\nZero model coefficients (binomial with %s link):\n", x$link))
    printCoefmat(x$coefficients$zero, digits = digits, signif.stars = signif.stars,
                 signif.legend = FALSE)
  }
  cat(sprintf("\nRandom intercepts (%d groups):\n", x$ngroups))
  print(x$random, digits = digits)
  if (any(x$at_zero))
    cat("An SD of 0 lies on the boundary: the model without that random intercept fits as well.\n")
  cat("\nLog-likelihood:", formatC(as.numeric(x$loglik), digits = digits + 3L, format = "f"),
      "on", attr(x$loglik, "df"), "Df;  AIC:", format(round(x$aic, 2L), nsmall = 2L), "\n")
  invisible(x)
}
