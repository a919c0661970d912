# The engine's term of each case (eta, zeta, log theta, lower, upper; a row
# of `cases`) under each zero kind, with its gradient and Hessian in
# (eta, zeta, log theta), against log_prob(zero, eta, zeta, lt, lower,
# upper) written in R and numDeriv's differences of it.
expect_law_terms <- function(dist, cases, log_prob,
                             tolerance = c(value = 1e-12, gradient = 1e-7, hessian = 2e-5)) {
  for (zero in c("none", "inflation", "hurdle", "truncated")) {
    family <- quenfold:::qf_family(dist, zero)
    for (i in seq_len(nrow(cases))) {
      x <- cases[i, ]
      if (zero == "truncated" && x[5] == 0) next
      f <- function(p) log_prob(zero, p[1], p[2], p[3], x[4], x[5])
      obs <- quenfold:::obs_derivs(family, x[1], if (family$zero_part) x[2], x[3], x[4], x[5])
      keep <- c(1, if (family$zero_part) 2, 3)
      info <- paste(dist, zero, i)
      expect_equal(unname(obs[1, "loglik"]), unname(f(x[1:3])), tolerance = tolerance[["value"]],
                   info = info)
      expect_equal(unname(obs[1, c("d_eta", "d_zeta", "d_lt")][keep]),
                   numDeriv::grad(f, x[1:3])[keep], tolerance = tolerance[["gradient"]],
                   info = info)
      engine_H <- matrix(obs[1, c("d_eta_eta", "d_eta_zeta", "d_eta_lt", "d_eta_zeta",
                                  "d_zeta_zeta", "d_zeta_lt", "d_eta_lt", "d_zeta_lt",
                                  "d_lt_lt")], 3)[keep, keep]
      expect_equal(unname(engine_H), numDeriv::hessian(f, x[1:3])[keep, keep],
                   tolerance = tolerance[["hessian"]], info = info)
    }
  }
}

# log P(a <= Y <= b) under each zero kind (logit link) from the count law's
# f_ab(a, b) = P_f(a <= Y <= b) and its zero probability f0.
zero_kind_log_prob <- function(zero, zeta, a, b, f_ab, f0) {
  pi <- plogis(zeta)
  p <- switch(zero,
    none = f_ab(a, b),
    inflation = pi * (a == 0) + (1 - pi) * f_ab(a, b),
    hurdle = (1 - pi) * (a == 0) + pi * f_ab(max(a, 1), b) / (1 - f0),
    truncated = f_ab(max(a, 1), b) / (1 - f0))
  log(p)
}
