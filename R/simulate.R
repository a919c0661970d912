# Draws from the fitted laws: simulated responses, and the randomized
# quantile residuals that compare each observation with its own law.


## -- Randomized quantile residuals ---------------------------------------------------

# For an observation known to lie in [a, b] (an exact count y is [y, y]) a
# uniform draw u between F(a - 1) and F(b) of its fitted law is uniform on
# (0, 1) when the law is the true one, so qnorm(u) is a standard normal
# deviate.  u = F(a - 1) + v (F(b) - F(a - 1)) with v uniform, in logs:
#   log u = log F(b) + log(v + (1 - v) F(a - 1) / F(b)),
# and in the upper half of the law from the upper tails Q = 1 - F, with the
# same v:
#   log(1 - u) = log Q(a - 1) + log((1 - v) + v Q(b) / Q(a - 1)),
# so that no residual is lost to a probability that rounds to 0 or 1.
quantile_residuals <- function(object, seed = NULL) {
  with_seed(seed, {
    d <- fit_design(object, response = TRUE)
    lp <- predictors(object, d)
    r <- law_quantile_residuals(object$family, lp$eta, lp$zeta, lp$lt, d$ends[, "lower"],
                                d$ends[, "upper"], stats::runif(nrow(d$ends)))
    setNames(r, rownames(d$X))
  })$value
}

# The residuals of observations in [a, b] at their predictors, for the
# uniform draws v: from log F(a - 1) and log F(b), or in the upper half of
# the law from log Q(a - 1) and log Q(b), Q(k) = P(Y > k).
law_quantile_residuals <- function(family, eta, zeta, lt, a, b, v) {
  n <- length(a)
  cdf <- function(k) law_values(family, eta, zeta, lt, lower = k + 1, upper = k,
                                what = c("log_below", "log_above"))
  at_a <- cdf(a - 1)
  at_b <- cdf(b)
  below <- at_a$log_below
  r <- numeric(n)
  upper <- below > log(0.5)
  lo <- which(!upper)
  if (length(lo)) {
    Fb <- at_b$log_below[lo]
    r[lo] <- qnorm(Fb + log(v[lo] + (1 - v[lo]) * exp(below[lo] - Fb)), log.p = TRUE)
  }
  hi <- which(upper)
  if (length(hi)) {
    Qa <- at_a$log_above[hi]
    Qb <- at_b$log_above[hi]
    r[hi] <- qnorm(Qa + log((1 - v[hi]) + v[hi] * exp(Qb - Qa)), lower.tail = FALSE,
                   log.p = TRUE)
  }
  r
}

# Evaluates expr with the random number generator seeded by `seed` (the
# global stream is left as it was), or in the global stream when seed is
# NULL, as simulate.lm does; returns list(value, seed) with the seed
# attribute simulate() reports.
with_seed <- function(seed, expr) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = globalenv())
  } else {
    if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))
      stop("seed must be NULL or one number", call. = FALSE)
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  list(value = expr, seed = state)
}


## -- Simulated responses --------------------------------------------------------------

simulate.quenfold <- function(object, nsim = 1, seed = NULL, newdata, intervals = FALSE, ...) {
  no_dots(...)
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim))
    stop("nsim must be a positive whole number", call. = FALSE)
  classes <- simulation_classes(object, intervals)
  d <- if (missing(newdata)) fit_design(object, response = FALSE)
       else new_design(object, newdata, na.pass, response = FALSE)
  if (missing(newdata) && any(object$weights != 1))
    warning("simulate: the case weights are not used; one count is drawn per observation",
            call. = FALSE)
  lp <- predictors(object, d)
  law <- law_at(object$family, lp$eta, lp$zeta, lp$lt)
  n <- length(lp$eta)
  if (anyNA(law$mu) || anyNA(law$p0))
    stop("simulate: newdata has missing regressors", call. = FALSE)
  simulated_frame(function() draw_counts(object$family, law), nsim, seed, classes,
                  rownames(d$X), n)
}

# The data frame of simulate(): nsim calls of draw(), each a vector of n
# counts (one law, or a new draw of the random effects and then the
# counts), under `seed` as simulate.lm takes it and with its "seed"
# attribute; each column the counts, or with classes (simulation_classes())
# a matrix of the classes they fall in; rows named rn.
simulated_frame <- function(draw, nsim, seed, classes, rn, n) {
  drawn <- with_seed(seed, lapply(seq_len(nsim), function(i) draw()))
  sims <- lapply(drawn$value, function(y) {
    if (is.null(classes)) return(setNames(y, rn))
    m <- bin_counts(y, classes)
    rownames(m) <- rn
    m
  })
  names(sims) <- paste0("sim_", seq_len(nsim))
  out <- structure(sims, class = "data.frame", row.names = if (is.null(rn)) seq_len(n) else rn)
  attr(out, "seed") <- drawn$seed
  out
}

# One count per observation from its law (law_at()), for plain and mixed
# fits alike: a zero with the zero part's probability pi0 (none without a
# zero part), else a draw of the count law f, or for the hurdle and the
# truncated model of f truncated at zero.  The truncated draws invert the
# upper tail: with v uniform on (0, 1 - f0), the count k with Q(k) <= v <
# Q(k - 1) has probability f(k) / (1 - f0); in the upper tail no 1 - f0 is
# lost for small means, and 1 - f0 itself comes from the engine in logs.
draw_counts <- function(family, law) {
  n <- length(law$mu)
  base <- function() family$draw(n, law$mu, law$theta)
  positive <- function() {
    log_positive <- law_values(family, law$eta, law$zeta, law$lt, what = "log_positive")[[1L]]
    v <- stats::runif(n) * exp(log_positive)
    pmax(family$upper_quantile(v, law$mu, law$theta), 1)
  }
  y <- if (family$zero_part) stats::runif(n) < law$p0
  counts <- if (family$positive) positive() else base()
  if (family$zero_part) counts[y] <- 0
  counts
}

# The classes that intervals = TRUE or a matrix asks simulated counts to be
# binned into: a two-column matrix (lower, upper) of disjoint intervals in
# increasing order, or NULL for the counts themselves.
simulation_classes <- function(object, intervals) {
  if (isFALSE(intervals)) return(NULL)
  if (isTRUE(intervals)) {
    if (!object$interval)
      stop("intervals = TRUE bins counts into the fit's intervals, and the fit is to exact ",
           "counts: give the classes as a two-column matrix (lower, upper)", call. = FALSE)
    classes <- unique(interval_ends(fit_response(object))[object$weights > 0, , drop = FALSE])
  } else {
    if (!is.matrix(intervals) || ncol(intervals) != 2L || !is.numeric(intervals) ||
        nrow(intervals) == 0L)
      stop("intervals must be TRUE, FALSE or a two-column matrix of classes (lower, upper)",
           call. = FALSE)
    classes <- interval_ends(intervals)
  }
  classes <- classes[order(classes[, 1L], classes[, 2L]), , drop = FALSE]
  dimnames(classes) <- list(NULL, c("lower", "upper"))
  m <- nrow(classes)
  if (m > 1L && any(classes[-1L, 1L] <= classes[-m, 2L])) {
    j <- which(classes[-1L, 1L] <= classes[-m, 2L])[1L]
    stop(sprintf(paste0("the intervals [%s, %s] and [%s, %s] overlap, so a count does not ",
                        "fall in one of them: give disjoint classes as a two-column matrix ",
                        "(intervals = )"),
                 classes[j, 1L], classes[j, 2L], classes[j + 1L, 1L], classes[j + 1L, 2L]),
         call. = FALSE)
  }
  classes
}

# The class [lower, upper] of each count, or [y, y] for a count in none.
bin_counts <- function(y, classes) {
  j <- findInterval(y, classes[, "lower"])
  inside <- j > 0
  inside[inside] <- y[inside] <= classes[j[inside], "upper"]
  lower <- upper <- y
  lower[inside] <- classes[j[inside], "lower"]
  upper[inside] <- classes[j[inside], "upper"]
  cbind(lower = lower, upper = upper)
}
