# The negative binomial of linear variance and the dispersion formula
# against glmmTMB, side by side in one run, on synthetic data of n = 1e5
# (and Salamanders for the small case):
#   dist = "negbin1"                      vs family = nbinom1
#   dist = "negbin", dispersion = ~ g     vs family = nbinom2, dispformula = ~ g
#   dist = "negbin1", zero part, ~ g      vs nbinom1 with ziformula and dispformula
#   dist = "genpois", over- and under-dispersed counts   vs family = genpois
#   dist = "compois" (n = 2000)           vs family = compois
# Run from the repository with the package installed:
#   Rscript bench/laws-bench.R            (add "quick" for n = 1e4)
# Prints the median times, their ratios and the log-likelihoods of both.
suppressMessages({
  library(quenfold)
  library(glmmTMB)
  library(bench)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if ("quick" %in% args) 1e4 else 1e5
threads <- 1L   # one thread each, as glmmTMB runs by default

set.seed(1)
x1 <- rnorm(n)
x2 <- runif(n)
g <- factor(sample(c("a", "b", "c"), n, TRUE))
mu <- exp(0.5 + 0.4 * x1 - 0.3 * x2)
theta <- c(a = 0.7, b = 2, c = 6)[as.character(g)]
d <- data.frame(x1, x2, g,
                y1 = rnbinom(n, size = mu / 1.5, mu = mu),
                y2 = rnbinom(n, size = theta, mu = mu),
                y3 = ifelse(runif(n) < 0.2, 0, rnbinom(n, size = theta * mu, mu = mu)),
                # binomial counts of means 2 to 14: variance below the mean
                y4 = rbinom(n, 20, exp(1.8 + 0.2 * x1 - 0.2 * x2) / 20))

side_by_side <- function(label, ours, theirs, iterations = 3L) {
  b <- bench::mark(quenfold = ours(), glmmTMB = theirs(), iterations = iterations,
                   check = FALSE, memory = FALSE)
  t <- as.numeric(b$median)
  cat(sprintf("%s (n = %d): quenfold %.3f s, glmmTMB %.3f s, ratio %.1f; logLik %.6f vs %.6f\n",
              label, nrow(d), t[1], t[2], t[2] / t[1], ours()$loglik,
              as.numeric(logLik(theirs()))))
}

control <- quenfold.control(threads = threads)
side_by_side("negbin1",
             function() quenfold(y1 ~ x1 + x2, d, dist = "negbin1", control = control),
             function() glmmTMB(y1 ~ x1 + x2, d, family = nbinom1))
side_by_side("negbin, dispersion = ~ g",
             function() quenfold(y2 ~ x1 + x2, d, dist = "negbin", dispersion = ~ g,
                                 control = control),
             function() glmmTMB(y2 ~ x1 + x2, d, family = nbinom2, dispformula = ~ g))
side_by_side("zero-inflated negbin1, dispersion = ~ g",
             function() quenfold(y3 ~ x1 + x2 | 1, d, dist = "negbin1", dispersion = ~ g,
                                 control = control),
             function() glmmTMB(y3 ~ x1 + x2, d, ziformula = ~ 1, family = nbinom1,
                                dispformula = ~ g))
side_by_side("genpois, over-dispersed",
             function() quenfold(y1 ~ x1 + x2, d, dist = "genpois", control = control),
             function() glmmTMB(y1 ~ x1 + x2, d, family = genpois))
side_by_side("genpois, under-dispersed",
             function() quenfold(y4 ~ x1 + x2, d, dist = "genpois", control = control),
             function() glmmTMB(y4 ~ x1 + x2, d, family = genpois))
data("Salamanders", package = "glmmTMB")
d <- Salamanders
side_by_side("Salamanders negbin1",
             function() quenfold(count ~ mined + spp, d, dist = "negbin1", control = control),
             function() glmmTMB(count ~ mined + spp, d, family = nbinom1), iterations = 10L)

# The Conway-Maxwell-Poisson law at n = 2000 (glmmTMB's compois is slow: a
# larger n would take minutes for it), under- and over-dispersed counts
# drawn from the law itself, nu = 2.5 and nu = 0.4.
set.seed(2)
n_cmp <- 2000
x1 <- rnorm(n_cmp)
x2 <- runif(n_cmp)
mu <- exp(1 + 0.4 * x1 - 0.3 * x2)
draw <- quenfold:::qf_family("compois")$draw
d <- data.frame(x1, x2, under = draw(n_cmp, mu, 2.5), over = draw(n_cmp, mu, 0.4))
side_by_side("compois, under-dispersed (nu = 2.5)",
             function() quenfold(under ~ x1 + x2, d, dist = "compois", control = control),
             function() glmmTMB(under ~ x1 + x2, d, family = compois()))
side_by_side("compois, over-dispersed (nu = 0.4)",
             function() quenfold(over ~ x1 + x2, d, dist = "compois", control = control),
             function() glmmTMB(over ~ x1 + x2, d, family = compois()))
