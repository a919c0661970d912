# Censored counts of every length in one fit: short intervals and low
# censoring points (which the engine sums over their counts several rows at
# a time), long intervals, high censoring points and right-censored tails
# too small for the complement (which it walks from the mode), intervals
# containing 0 under zero inflation.  The oracle is R's own interval
# likelihood from ppois / pnbinom at the estimates, and its score there.

censored_data <- function(n = 20000, seed = 30) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = runif(n))
  mu <- exp(0.6 + 0.6 * d$x)
  zero <- runif(n) < plogis(-1 + 1.5 * d$z)
  y <- ifelse(zero, 0, rnbinom(n, size = 1.5, mu = mu))
  kind <- sample(c("exact", "bin", "long", "top", "high"), n, TRUE,
                 prob = c(0.3, 0.3, 0.1, 0.2, 0.1))
  d$lo <- d$hi <- y
  bin <- kind == "bin"
  d$lo[bin] <- 3 * (y[bin] %/% 3)
  d$hi[bin] <- d$lo[bin] + 2
  long <- kind == "long"
  d$lo[long] <- pmax(0, y[long] - 10)
  d$hi[long] <- y[long] + 30
  # "at least 6": a tail that is mostly large enough for the complement,
  # small where mu is small; "at least 20": beyond the counts summed at once
  top <- kind == "top" & y >= 6
  d$lo[top] <- 6
  d$hi[top] <- Inf
  high <- kind == "high" & y >= 20
  d$lo[high] <- 20
  d$hi[high] <- Inf
  d
}

# log P(lo <= Y <= hi) from R's ppois / pnbinom: the difference of the two
# upper tails or of the two lower ones, on the side of the median where the
# interval lies, so that the reference itself does not cancel.
interval_loglik <- function(par, X, Z, d, dist, zero) {
  p <- ncol(X)
  mu <- exp(drop(X %*% par[seq_len(p)]))
  pi0 <- if (zero) plogis(drop(Z %*% par[p + seq_len(ncol(Z))])) else 0
  theta <- if (dist == "negbin") exp(par[length(par)]) else NULL
  tail <- function(k, lower) {
    if (is.null(theta)) ppois(k, mu, lower.tail = lower) else
      pnbinom(k, size = theta, mu = mu, lower.tail = lower)
  }
  upper_from <- tail(d$lo - 1, FALSE)  # P(Y >= lo)
  upper_beyond <- ifelse(is.finite(d$hi), tail(d$hi, FALSE), 0)  # P(Y > hi)
  lower_to <- ifelse(is.finite(d$hi), tail(d$hi, TRUE), 1)  # P(Y <= hi)
  lower_below <- ifelse(d$lo > 0, tail(d$lo - 1, TRUE), 0)  # P(Y < lo)
  counts <- ifelse(upper_from <= 0.5, upper_from - upper_beyond, lower_to - lower_below)
  sum(log(ifelse(d$lo == 0, pi0, 0) + (1 - pi0) * counts))
}

test_that("censored fits of every interval length: R's ppois / pnbinom likelihood at its maximum", {
  skip_if_not_installed("numDeriv")
  d <- censored_data()
  X <- model.matrix(~ x, d)
  Z <- model.matrix(~ z, d)
  cases <- list(poisson = list(dist = "poisson", zero = FALSE),
                negbin = list(dist = "negbin", zero = FALSE),
                zip = list(dist = "poisson", zero = TRUE),
                zinb = list(dist = "negbin", zero = TRUE))
  for (m in names(cases)) {
    cs <- cases[[m]]
    f <- if (cs$zero) cbind(lo, hi) ~ x | z else cbind(lo, hi) ~ x
    fit <- quenfold(f, data = d, dist = cs$dist)
    expect_true(fit$converged, info = m)
    est <- c(fit$coefficients$count, fit$coefficients$zero,
             if (!is.null(fit$theta)) log(fit$theta))
    ll <- function(par) interval_loglik(par, X, Z, d, cs$dist, cs$zero)
    expect_equal(ll(est), fit$loglik, tolerance = 1e-10, info = m)
    # a maximum of R's likelihood: the Newton step from the estimates is
    # negligible against the standard errors
    step <- drop(fit$vcov.full %*% numDeriv::grad(ll, est))
    expect_lt(max(abs(step) / sqrt(diag(fit$vcov.full))), 1e-4, label = m)
    # the same bits on any number of threads (n spans three blocks of rows)
    three <- quenfold(f, data = d, dist = cs$dist, control = quenfold.control(threads = 3))
    expect_identical(three$loglik, fit$loglik, info = m)
    expect_identical(three$vcov.full, fit$vcov.full, info = m)
  }
})
