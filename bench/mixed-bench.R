# Mixed fits against glmmTMB, side by side in one run:
#   Salamanders, NB with a zero part (count ~ mined + (1 | site) | mined),
#   Owls, NB (and ZINB by quadrature) with a random intercept per nest, and
#   with a random slope per nest, a synthetic ZINB with n = 1e5 and crossed
#   factors of 1000 and 50 levels, and one with 1000 groups.
# Run from the repository with the package installed:
#   Rscript bench/mixed-bench.R            (add "quick" to skip the large case)
# Prints the median times, their ratios and the log-likelihoods of both.
suppressMessages({
  library(quenfold)
  library(glmmTMB)
  library(bench)
})
args <- commandArgs(trailingOnly = TRUE)
threads <- 1L   # one thread each, as glmmTMB runs by default

data("Salamanders", package = "glmmTMB")
ours <- function() quenfold(count ~ mined + (1 | site) | mined, Salamanders, dist = "negbin",
                            threads = threads)
theirs <- function() glmmTMB(count ~ mined + (1 | site), ziformula = ~ mined,
                             family = nbinom2, data = Salamanders)
# (memory = FALSE: the allocation profiler would slow the R code of both)
b <- bench::mark(quenfold = ours(), glmmTMB = theirs(), iterations = 10, check = FALSE,
                 memory = FALSE)
t <- as.numeric(b$median)
cat(sprintf("Salamanders NB: quenfold %.3f s, glmmTMB %.3f s, ratio %.1f; logLik %.7f vs %.7f\n",
            t[1], t[2], t[2] / t[1], ours()$loglik, as.numeric(logLik(theirs()))))

# Owls (glmmTMB's data), NB with a random intercept per nest and the brood
# size as exposure; and the same counts zero-inflated with a random intercept
# in each part by adaptive quadrature (no glmmTMB counterpart: it has none).
data("Owls", package = "glmmTMB")
owls_nb <- SiblingNegotiation ~ FoodTreatment + ArrivalTime + offset(log(BroodSize)) + (1 | Nest)
ours <- function() quenfold(owls_nb, Owls, dist = "negbin", threads = threads)
theirs <- function() glmmTMB(owls_nb, family = nbinom2, data = Owls)
b <- bench::mark(quenfold = ours(), glmmTMB = theirs(), iterations = 10, check = FALSE,
                 memory = FALSE)
t <- as.numeric(b$median)
cat(sprintf("Owls NB: quenfold %.4f s, glmmTMB %.4f s, ratio %.1f; logLik %.7f vs %.7f\n",
            t[1], t[2], t[2] / t[1], ours()$loglik, as.numeric(logLik(theirs()))))
owls_zi <- SiblingNegotiation ~ FoodTreatment + ArrivalTime + offset(log(BroodSize)) +
  (1 | Nest) | 1 + (1 | Nest)
for (nAGQ in c(3L, 7L)) {
  t <- as.numeric(bench::mark(quenfold(owls_zi, Owls, dist = "negbin", nAGQ = nAGQ),
                              iterations = 10, memory = FALSE)$median)
  cat(sprintf("Owls ZINB, an intercept in each part, nAGQ = %d: quenfold %.4f s\n", nAGQ, t))
}

# Owls with a random slope for the food treatment per nest (its maximum
# has the correlation at 1), NB with the brood size as exposure.
owls_slope <- SiblingNegotiation ~ FoodTreatment * SexParent + offset(log(BroodSize)) +
  (1 + FoodTreatment | Nest)
ours <- function() quenfold(owls_slope, Owls, dist = "negbin", threads = threads)
theirs <- function() suppressWarnings(glmmTMB(owls_slope, family = nbinom2, data = Owls))
b <- bench::mark(quenfold = ours(), glmmTMB = theirs(), iterations = 10, check = FALSE,
                 memory = FALSE)
t <- as.numeric(b$median)
cat(sprintf("Owls NB, random slope: quenfold %.4f s, glmmTMB %.4f s, ratio %.1f; logLik %.7f vs %.7f\n",
            t[1], t[2], t[2] / t[1], ours()$loglik, as.numeric(logLik(theirs()))))

if (!"quick" %in% args) {
  # crossed factors of 1000 and 50 levels, ZINB, n = 1e5
  set.seed(7)
  n <- 1e5
  d <- data.frame(x = rnorm(n), z = rnorm(n), a = factor(sample(1000, n, TRUE)),
                  b = factor(sample(50, n, TRUE)))
  mu <- exp(0.5 + 0.3 * d$x + rnorm(1000, sd = 0.5)[d$a] + rnorm(50, sd = 0.3)[d$b])
  d$y <- ifelse(runif(n) < plogis(-1 + 0.5 * d$z), 0, rnbinom(n, size = 1.5, mu = mu))
  t_ours <- system.time(f <- quenfold(y ~ x + (1 | a) + (1 | b) | z, d, dist = "negbin",
                                      threads = threads))[["elapsed"]]
  t_theirs <- system.time(m <- glmmTMB(y ~ x + (1 | a) + (1 | b), ziformula = ~ z,
                                       family = nbinom2, data = d))[["elapsed"]]
  cat(sprintf(paste0("ZINB n = 1e5, crossed 1000 x 50: quenfold %.2f s, glmmTMB %.2f s, ",
                     "ratio %.1f; logLik %.6f vs %.6f (difference %.2e)\n"),
              t_ours, t_theirs, t_theirs / t_ours, f$loglik, as.numeric(logLik(m)),
              f$loglik - as.numeric(logLik(m))))
}

if (!"quick" %in% args) {
  set.seed(2024)
  n <- 1e5
  G <- 1000
  g <- factor(sample(G, n, replace = TRUE))
  d <- data.frame(x1 = rnorm(n), x2 = runif(n), z1 = rnorm(n), g = g)
  mu <- exp(0.5 + 0.3 * d$x1 - 0.4 * d$x2 + rnorm(G, sd = 0.5)[g])
  d$y <- ifelse(runif(n) < plogis(-1 + 0.5 * d$z1), 0, rnbinom(n, size = 1.5, mu = mu))
  t_ours <- system.time(f <- quenfold(y ~ x1 + x2 + (1 | g) | z1, d, dist = "negbin",
                                      threads = threads))[["elapsed"]]
  t_theirs <- system.time(m <- glmmTMB(y ~ x1 + x2 + (1 | g), ziformula = ~ z1,
                                       family = nbinom2, data = d))[["elapsed"]]
  cat(sprintf(paste0("ZINB n = 1e5, 1000 groups: quenfold %.2f s, glmmTMB %.2f s, ratio %.1f; ",
                     "logLik %.6f vs %.6f (difference %.2e)\n"),
              t_ours, t_theirs, t_theirs / t_ours, f$loglik, as.numeric(logLik(m)),
              f$loglik - as.numeric(logLik(m))))
}
