# quenfold() against the fits that statisticians already trust: glm for the
# Poisson model, MASS::glm.nb for the negative binomial model (quine) and
# pscl::zeroinfl for the zero-inflated models (bioChemists), each plain, with
# an offset and with case weights.  Asked: log-likelihood within 1e-6,
# coefficients within 1e-4, standard errors within 1 %.
#
# The peers are run with tight tolerances, so that they are references
# rather than approximations.  Standard errors: glm's and zeroinfl's own; for
# glm.nb, whose covariance holds theta fixed and uses the expected
# information, the observed information of R's own dnbinom log-likelihood at
# glm.nb's estimates (numDeriv).  zeroinfl's weighted negative binomial
# gradient leaves the weights out of its log(theta) entry, so its weighted
# fits stop short of the maximum: the weighted ZINB reference is zeroinfl on
# the rows repeated as often as their weights say.

agreement_data <- function() {
  data("bioChemists", package = "pscl", envir = environment())
  data("quine", package = "MASS", envir = environment())
  exposure <- function(n) 1 + (seq_len(n) %% 4) / 4
  bioChemists$e <- exposure(nrow(bioChemists))
  quine$e <- exposure(nrow(quine))
  bioChemists$w <- seq_len(nrow(bioChemists)) %% 3   # 0, 1, 2: some rows drop out
  quine$w <- seq_len(nrow(quine)) %% 3
  list(bio = bioChemists, quine = quine)
}

# Estimates, standard errors and log-likelihood of a peer, in quenfold's
# order: count, zero, log(theta).
peer_glm <- function(formula, data, weights) {
  g <- glm(formula, family = poisson, data = data, weights = weights,
           control = glm.control(epsilon = 1e-14, maxit = 100))
  list(coef = coef(g), se = sqrt(diag(vcov(g))), loglik = as.numeric(logLik(g)))
}

peer_glm_nb <- function(formula, data, weights) {
  g <- MASS::glm.nb(formula, data = data, weights = weights,
                    control = glm.control(epsilon = 1e-14, maxit = 100))
  X <- model.matrix(g)
  off <- if (is.null(model.offset(model.frame(g)))) 0 else model.offset(model.frame(g))
  y <- model.response(model.frame(g))
  w <- if (is.null(weights)) rep(1, length(y)) else weights
  loglik <- function(par) {
    mu <- exp(drop(X %*% par[-length(par)]) + off)
    sum(w * dnbinom(y, size = exp(par[length(par)]), mu = mu, log = TRUE))
  }
  est <- c(coef(g), log(g$theta))
  list(coef = est, se = sqrt(diag(solve(-numDeriv::hessian(loglik, est)))),
       loglik = as.numeric(logLik(g)))
}

peer_zeroinfl <- function(dist) function(formula, data, weights) {
  if (dist == "negbin" && !is.null(weights)) {
    data <- data[rep(seq_len(nrow(data)), weights), ]
    weights <- NULL
  }
  z <- if (is.null(weights)) {
    pscl::zeroinfl(formula, data = data, dist = dist,
                   control = pscl::zeroinfl.control(reltol = 1e-15, maxit = 10000))
  } else {
    pscl::zeroinfl(formula, data = data, dist = dist, weights = weights,
                   control = pscl::zeroinfl.control(reltol = 1e-15, maxit = 10000))
  }
  list(coef = c(coef(z), if (dist == "negbin") log(z$theta)),
       se = c(sqrt(diag(vcov(z))), z$SE.logtheta), loglik = as.numeric(logLik(z)))
}

test_that("fits agree with glm, glm.nb and zeroinfl, plain, with an offset and weighted", {
  skip_if_not_installed("pscl")
  skip_if_not_installed("MASS")
  skip_if_not_installed("numDeriv")
  data <- agreement_data()
  bio_count <- "fem + mar + kid5 + phd + ment"
  models <- list(
    list(name = "Poisson / glm", data = "quine", lhs = "Days", count = "Eth + Sex + Age + Lrn",
         zero = NULL, dist = "poisson", peer = peer_glm),
    list(name = "NB / glm.nb", data = "quine", lhs = "Days", count = "Eth + Sex + Age + Lrn",
         zero = NULL, dist = "negbin", peer = peer_glm_nb),
    list(name = "ZIP / zeroinfl", data = "bio", lhs = "art", count = bio_count,
         zero = bio_count, dist = "poisson", peer = peer_zeroinfl("poisson")),
    list(name = "ZINB / zeroinfl", data = "bio", lhs = "art", count = bio_count,
         zero = "kid5 + ment", dist = "negbin", peer = peer_zeroinfl("negbin")))
  variants <- c("plain", "offset", "weights")
  for (m in models) for (v in variants) {
    info <- paste(m$name, v)
    d <- data[[m$data]]
    count <- if (v == "offset") paste(m$count, "+ offset(log(e))") else m$count
    rhs <- if (is.null(m$zero)) count else paste(count, "|", m$zero)
    formula <- as.formula(paste(m$lhs, "~", rhs))
    weights <- if (v == "weights") d$w else NULL
    ours <- if (is.null(weights)) quenfold(formula, data = d, dist = m$dist)
            else quenfold(formula, data = d, dist = m$dist, weights = w)
    peer <- m$peer(formula, d, weights)
    est <- c(ours$coefficients$count, ours$coefficients$zero,
             if (!is.null(ours$theta)) log(ours$theta))
    expect_true(ours$converged, info = info)
    expect_lt(abs(ours$loglik - peer$loglik), 1e-6, label = paste(info, "log-likelihood"))
    expect_lt(max(abs(unname(est) - unname(peer$coef))), 1e-4,
              label = paste(info, "coefficients"))
    expect_lt(max(abs(sqrt(diag(ours$vcov.full)) / unname(peer$se) - 1)), 0.01,
              label = paste(info, "standard errors"))
  }
})
