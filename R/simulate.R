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
    family <- object$family
    law <- law_at(family, lp$eta, lp$zeta, lp$lt)
    a <- d$ends[, "lower"]
    b <- d$ends[, "upper"]
    n <- length(a)
    v <- stats::runif(n)
    log_F <- function(k) law_log_sums(family, rep(0, n), k, law)$S
    log_Q <- function(k) law_log_sums(family, k + 1, rep(Inf, n), law)$S
    below <- log_F(a - 1)
    r <- numeric(n)
    upper <- below > log(0.5)
    lo <- which(!upper)
    if (length(lo)) {
      Fb <- log_F(b)[lo]
      r[lo] <- qnorm(Fb + log(v[lo] + (1 - v[lo]) * exp(below[lo] - Fb)), log.p = TRUE)
    }
    hi <- which(upper)
    if (length(hi)) {
      Qa <- log_Q(a - 1)[hi]
      Qb <- log_Q(b)[hi]
      r[hi] <- qnorm(Qa + log((1 - v[hi]) + v[hi] * exp(Qb - Qa)), lower.tail = FALSE,
                     log.p = TRUE)
    }
    setNames(r, rownames(d$X))
  })$value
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
  drawn <- with_seed(seed, lapply(seq_len(nsim), function(i) draw_counts(object$family, law)))
  rn <- rownames(d$X)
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

# One count per observation from its law, by the structure of the family:
# the count distribution f; with zero inflation a structural zero with
# probability p0, else f; for the hurdle a zero with probability p0, else a
# draw of f truncated at zero, which for the truncated model is the whole
# law.  The truncated draws invert the upper tail: with v uniform on
# (0, 1 - f0), the count k with Q(k) <= v < Q(k - 1) has probability
# f(k) / (1 - f0); in the upper tail no 1 - f0 is lost for small means.
draw_counts <- function(family, law) {
  n <- length(law$mu)
  theta <- rep_len(law$theta, n)
  pois <- is.infinite(theta) | family$dist == "poisson"
  base <- function() {
    y <- numeric(n)
    y[pois] <- stats::rpois(sum(pois), law$mu[pois])
    if (any(!pois))
      y[!pois] <- stats::rnbinom(sum(!pois), size = theta[!pois], mu = law$mu[!pois])
    y
  }
  positive <- function() {
    log_f0 <- log_base_prob(family$dist, 0, law$mu, theta)
    v <- stats::runif(n) * -expm1(log_f0)
    y <- numeric(n)
    y[pois] <- stats::qpois(v[pois], law$mu[pois], lower.tail = FALSE)
    if (any(!pois))
      y[!pois] <- stats::qnbinom(v[!pois], size = theta[!pois], mu = law$mu[!pois],
                                 lower.tail = FALSE)
    pmax(y, 1)
  }
  switch(family$zero,
    none = base(),
    inflation = {
      structural <- stats::runif(n) < law$p0
      y <- base()
      y[structural] <- 0
      y
    },
    hurdle = {
      zero <- stats::runif(n) < law$p0
      y <- positive()
      y[zero] <- 0
      y
    },
    truncated = positive())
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
