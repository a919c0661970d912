# A reference for the per-observation log-likelihood terms and their first
# and second derivatives in the linear predictors, written in R from R's own
# densities so that it can be read against the mathematics line by line.
#
# For observation i the count is known to lie in [lower_i, upper_i] (an
# exact count has lower == upper; upper = Inf is "at least lower").  Its
# probability is a sum of components, each a product of factors whose logs
# are simple:
#
#   none        f(k)                           for k in [lower, upper]
#   inflation   (1 - pi) f(k)                  for k in [lower, upper]
#               pi                             once, if lower == 0
#   hurdle      p f(k) / (1 - f(0))            for k in [max(lower, 1), upper]
#               1 - p                          once, if lower == 0
#   truncated   f(k) / (1 - f(0))              for k in [max(lower, 1), upper]
#
# with f(k) = dpois(k, mu) or dnbinom(k, size = theta, mu = mu), mu = exp(eta),
# theta = exp(log_theta), and pi = p = plogis(zeta) (the hurdle's zero part
# models P(Y > 0) = p).  Each component c_j has an analytic gradient g_j and
# Hessian H_j in x = (eta, zeta, log theta).  With S = sum_j exp(c_j) and
# w_j = exp(c_j) / S,
#
#   d log S     = sum_j w_j g_j                            (= S' / S)
#   d2 log S    = sum_j w_j H_j + sum_j w_j (g_j - gbar)(g_j - gbar)'
#                                                       (= S'' / S - (S' / S)^2)
#
# the second written as a weighted covariance, which has no cancellation.
#
# The count law's own derivatives, with th = theta:
#   Poisson   log f = k eta - mu - lgamma(k + 1)
#             d_eta = k - mu,  d_eta_eta = -mu
#   NB        d_eta     = th (k - mu) / (mu + th)
#             d_eta_eta = -th mu (th + k) / (mu + th)^2
#             d_th      = digamma(k + th) - digamma(th) - log1p(mu / th) + (mu - k) / (mu + th)
#             d_th_th   = trigamma(k + th) - trigamma(th) + 1 / th - 1 / (mu + th)
#                         - (mu - k) / (mu + th)^2
#             d_eta_th  = (k - mu) mu / (mu + th)^2
#             and on the log scale d_lt = th d_th, d_lt_lt = th^2 d_th_th + th d_th,
#             d_eta_lt = th d_eta_th.
#   log(1 - f(0)) with L0 = log f(0), r = f(0) / (1 - f(0)):
#             d = -r L0',  d2 = -r L0'' - r (1 + r) L0' L0'^T
#
# A right-censored interval is summed up to a count K beyond which the
# remaining probability is below 1e-20 of the interval's, so that the sum
# is the infinite one to the last bit.
#
# Returns the n x 10 matrix of the engine's obs_derivs(); the columns that
# do not apply to the model are 0.  Only the logit link of the zero part.

obs_columns <- c("loglik", "d_eta", "d_zeta", "d_lt", "d_eta_eta", "d_eta_zeta", "d_eta_lt",
                 "d_zeta_zeta", "d_zeta_lt", "d_lt_lt")

obs_derivs_reference <- function(family, eta, zeta = NULL, log_theta = NULL, lower, upper) {
  n <- length(eta)
  zero <- family$zero
  zero_part <- zero %in% c("inflation", "hurdle")
  if (zero_part && !identical(family$link, "logit"))
    stop("the reference has the logit link only")
  nb <- family$dist == "negbin"
  estimated <- isTRUE(family$has_theta)
  theta <- if (!nb) Inf else if (estimated) exp(log_theta) else family$theta
  poisson_law <- is.infinite(theta)
  lower <- rep_len(as.double(lower), n)
  upper <- rep_len(as.double(upper), n)
  if (is.null(zeta)) zeta <- rep(0, n)
  zeta <- rep_len(zeta, n)
  mu <- exp(eta)

  # The counts of each interval, one row per (observation, count).
  first <- if (zero %in% c("hurdle", "truncated")) pmax(lower, 1) else lower
  last <- upper
  open <- is.infinite(upper)
  if (any(open)) {
    tail_log <- if (poisson_law) ppois(first[open] - 1, mu[open], lower.tail = FALSE, log.p = TRUE)
                else pnbinom(first[open] - 1, size = theta, mu = mu[open], lower.tail = FALSE,
                             log.p = TRUE)
    q <- tail_log + log(1e-20)
    K <- if (poisson_law) qpois(q, mu[open], lower.tail = FALSE, log.p = TRUE)
         else qnbinom(q, size = theta, mu = mu[open], lower.tail = FALSE, log.p = TRUE)
    last[open] <- pmax(first[open], K) + 10
  }
  width <- pmax(last - first + 1, 0)
  i <- rep(seq_len(n), width)
  k <- first[i] + sequence(width) - 1

  # The count law at each (observation, count): log f and derivatives in
  # (eta, log theta).
  law <- function(k, mu) {
    if (poisson_law) {
      return(list(v = dpois(k, mu, log = TRUE), e = k - mu, t = 0, ee = -mu, et = 0, tt = 0))
    }
    th <- theta
    d_th <- digamma(k + th) - digamma(th) - log1p(mu / th) + (mu - k) / (mu + th)
    d_th_th <- trigamma(k + th) - trigamma(th) + 1 / th - 1 / (mu + th) - (mu - k) / (mu + th)^2
    list(v = dnbinom(k, size = th, mu = mu, log = TRUE),
         e = th * (k - mu) / (mu + th),
         ee = -th * mu * (th + k) / (mu + th)^2,
         t = if (estimated) th * d_th else 0,
         tt = if (estimated) th^2 * d_th_th + th * d_th else 0,
         et = if (estimated) th * (k - mu) * mu / (mu + th)^2 else 0)
  }
  # A component: value and derivatives in (eta, zeta, lt); the Hessian's
  # entries in the order ee, ez, et, zz, zt, tt.
  component <- function(obs, v, e = 0, z = 0, t = 0, ee = 0, ez = 0, et = 0, zz = 0, zt = 0,
                        tt = 0) {
    m <- length(obs)
    cbind(obs = obs, v = v, e = rep_len(e, m), z = rep_len(z, m), t = rep_len(t, m),
          ee = rep_len(ee, m), ez = rep_len(ez, m), et = rep_len(et, m), zz = rep_len(zz, m),
          zt = rep_len(zt, m), tt = rep_len(tt, m))
  }
  f <- law(k, mu[i])
  p <- plogis(zeta)
  comps <- switch(zero,
    none = component(i, f$v, f$e, 0, f$t, f$ee, 0, f$et, 0, 0, f$tt),
    inflation = {
      z0 <- which(lower == 0)
      rbind(component(i, plogis(-zeta[i], log.p = TRUE) + f$v, f$e, -p[i], f$t, f$ee, 0, f$et,
                      -p[i] * (1 - p[i]), 0, f$tt),
            component(z0, plogis(zeta[z0], log.p = TRUE), 0, 1 - p[z0], 0, 0, 0, 0,
                      -p[z0] * (1 - p[z0]), 0, 0))
    },
    hurdle = , truncated = {
      f0 <- law(0, mu[i])
      log1mf0 <- log(-expm1(f0$v))
      r <- exp(f0$v - log1mf0)
      trunc <- list(v = f$v - log1mf0, e = f$e + r * f0$e, t = f$t + r * f0$t,
                    ee = f$ee + r * f0$ee + r * (1 + r) * f0$e^2,
                    et = f$et + r * f0$et + r * (1 + r) * f0$e * f0$t,
                    tt = f$tt + r * f0$tt + r * (1 + r) * f0$t^2)
      if (zero == "truncated") {
        component(i, trunc$v, trunc$e, 0, trunc$t, trunc$ee, 0, trunc$et, 0, 0, trunc$tt)
      } else {
        z0 <- which(lower == 0)
        rbind(component(i, plogis(zeta[i], log.p = TRUE) + trunc$v, trunc$e, 1 - p[i], trunc$t,
                        trunc$ee, 0, trunc$et, -p[i] * (1 - p[i]), 0, trunc$tt),
              component(z0, plogis(-zeta[z0], log.p = TRUE), 0, -p[z0], 0, 0, 0, 0,
                        -p[z0] * (1 - p[z0]), 0, 0))
      }
    })

  # log S by the largest component, then the weighted means.
  obs <- comps[, "obs"]
  top <- rep(-Inf, n)
  best <- tapply(comps[, "v"], obs, max)
  top[as.integer(names(best))] <- best
  w <- exp(comps[, "v"] - top[obs])
  S <- numeric(n)
  sums <- rowsum(cbind(w, w * comps[, c("e", "z", "t"), drop = FALSE]), obs)
  rows <- as.integer(rownames(sums))
  S[rows] <- sums[, 1L]
  out <- matrix(0, n, 10L, dimnames = list(NULL, obs_columns))
  out[, "loglik"] <- top + log(S)
  g <- matrix(0, n, 3L)
  g[rows, ] <- sums[, 2:4, drop = FALSE] / sums[, 1L]
  out[, c("d_eta", "d_zeta", "d_lt")] <- g
  dev <- comps[, c("e", "z", "t"), drop = FALSE] - g[obs, , drop = FALSE]
  pairs <- list(ee = c(1, 1), ez = c(1, 2), et = c(1, 3), zz = c(2, 2), zt = c(2, 3),
                tt = c(3, 3))
  second <- vapply(names(pairs), function(h) {
    ab <- pairs[[h]]
    comps[, h] + dev[, ab[1L]] * dev[, ab[2L]]
  }, numeric(nrow(comps)))
  if (!is.matrix(second)) second <- matrix(second, nrow = nrow(comps))
  H <- matrix(0, n, 6L)
  H[rows, ] <- rowsum(w * second, obs)[, , drop = FALSE] / sums[, 1L]
  out[, c("d_eta_eta", "d_eta_zeta", "d_eta_lt", "d_zeta_zeta", "d_zeta_lt", "d_lt_lt")] <- H
  if (!zero_part) out[, c("d_zeta", "d_eta_zeta", "d_zeta_zeta", "d_zeta_lt")] <- 0
  if (!estimated) out[, c("d_lt", "d_eta_lt", "d_zeta_lt", "d_lt_lt")] <- 0
  # an empty interval (a zero under the truncated law) has probability 0
  out[S == 0, -1L] <- NaN
  out
}
