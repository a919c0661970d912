# Under-dispersed counts fitted with quenfold's laws for variance below the
# mean (the generalized Poisson and the Conway-Maxwell-Poisson laws), set beside glmmTMB's fits of the same laws and beside the Poisson
# fit they improve on.
#
# Data: prats from VGAM, a toxicological experiment on 32 pregnant rats, 16
# fed a control diet and 16 a treated one.  The response is the litter
# size (the pups alive at 4 days).  Litter sizes are regular counts: a
# rat's litter is bounded by its physiology, so litters vary less than a
# Poisson law of the same mean would let them (mean 9.5, variance 4.5, an
# index of dispersion of 0.48).  The count part has the treatment.
#
#  1. Each law of the table `laws` (below) fitted by quenfold and by
#     glmmTMB: log-likelihoods, estimates, standard errors, the dispersion
#     on glmmTMB's scale and the time of each fit.
#  2. Each law against the Poisson fit: the likelihood-ratio test (the
#     Poisson law is inside each of these laws' parameter spaces), AIC, and
#     the variance the fitted law gives beside the data's.
#  3. Hanging rootograms of the Poisson fit and of each law's, as PNGs.
#
# Every comparison is a check.  Each one is printed as it is made, and the
# script stops with an error at the end if any of them failed.
#
# Usage: Rscript examples/fit-underdispersed.R [--quick] [output-directory]
#   --quick           a single timing run in 10
#   output-directory  where the rootograms go; by default
#                     $QF_BUILD_DIR/examples, or build/examples under the
#                     working directory

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "support.R"))  # the command line, check(), verdict()
library(quenfold)
need("VGAM", "glmmTMB")

# Agreement asked of the fits.
tol <- list(
  loglik = 1e-6,     # |log-likelihood - glmmTMB's|
  coef = 1e-4,       # |estimate - glmmTMB's estimate|, every count coefficient
  se = 0.02,         # relative, standard errors against glmmTMB's
  dispersion = 1e-4  # relative, the dispersion against glmmTMB's sigma()
)

# The laws for variance below the mean: quenfold's dist, glmmTMB's family,
# and the dispersion of a quenfold fit on the scale of glmmTMB's sigma().
# A law is one more entry.
laws <- list(
  genpois = list(label = "generalized Poisson", dist = "genpois",
                 family = function() glmmTMB::genpois(),
                 # Var(Y) = mu phi; glmmTMB's sigma() is phi = 1 / theta
                 sigma = function(fit) 1 / fit$theta),
  compois = list(label = "Conway-Maxwell-Poisson", dist = "compois",
                 family = function() glmmTMB::compois(),
                 # theta is the shape nu; glmmTMB's sigma() is 1 / nu
                 sigma = function(fit) 1 / fit$theta))


## -- Timing -------------------------------------------------------------------

# The median time of reps calls of f (alternating with the other
# contender's, so that the load of the machine falls on both), and the
# value of the last.
timed <- function(contenders, reps) {
  seconds <- matrix(0, reps, length(contenders), dimnames = list(NULL, names(contenders)))
  last <- list()
  for (r in seq_len(reps)) for (who in names(contenders))
    seconds[r, who] <- system.time(last[[who]] <- contenders[[who]]())[["elapsed"]]
  list(seconds = apply(seconds, 2, stats::median), value = last)
}


## -- The data -----------------------------------------------------------------

data("prats", package = "VGAM")
litters <- data.frame(size = prats$litter.size,
                      treatment = factor(prats$treatment, labels = c("control", "treated")))
form <- size ~ treatment
heading(sprintf("prats: %d litters of %d to %d pups", nrow(litters), min(litters$size),
                max(litters$size)))
print_frame(do.call(rbind, lapply(split(litters$size, litters$treatment), function(y)
  data.frame(litters = length(y), mean = fmt(mean(y), 3), variance = fmt(var(y), 3),
             `variance / mean` = fmt(var(y) / mean(y), 3), check.names = FALSE))))
check(var(litters$size) < mean(litters$size),
      sprintf("the litter sizes are under-dispersed: variance %s below the mean %s",
              fmt(var(litters$size), 3), fmt(mean(litters$size), 3)))

poisson <- quenfold(form, data = litters)
reps <- if (quick) 1 else 10
tmb_control <- glmmTMB::glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4,
                                                      rel.tol = 1e-12))


## -- 1: each law beside glmmTMB -----------------------------------------------

fits <- list()
for (name in names(laws)) {
  law <- laws[[name]]
  heading(law$label, ": quenfold beside glmmTMB's ", name, "()")
  t <- timed(list(
    quenfold = function() quenfold(form, data = litters, dist = law$dist),
    # (at rel.tol = 1e-12 glmmTMB reports a "singular convergence" at its
    # maximum: the warning is about its optimiser's stopping test)
    glmmTMB = function() suppressWarnings(
      glmmTMB::glmmTMB(form, data = litters, family = law$family(), control = tmb_control))),
    reps)
  ours <- t$value$quenfold
  ref <- t$value$glmmTMB
  fits[[name]] <- ours
  est <- coef(ours)
  se <- sqrt(diag(vcov(ours)))
  ref_est <- glmmTMB::fixef(ref)$cond
  ref_se <- sqrt(diag(vcov(ref)$cond))
  print_frame(data.frame(parameter = c(names(est), "dispersion (sigma)", "log-likelihood",
                                       "seconds"),
                         quenfold = c(fmt(est), fmt(law$sigma(ours)), fmt(ours$loglik),
                                      fmt(t$seconds[["quenfold"]], 4)),
                         `(se)` = c(fmt(se), "", "", ""),
                         glmmTMB = c(fmt(ref_est), fmt(glmmTMB::sigma(ref)),
                                     fmt(as.numeric(logLik(ref))), fmt(t$seconds[["glmmTMB"]], 4)),
                         `(se) ` = c(fmt(ref_se), "", "", ""), check.names = FALSE))
  cat(sprintf("  glmmTMB takes %.1f times as long as quenfold (median of %d run%s)\n",
              t$seconds[["glmmTMB"]] / t$seconds[["quenfold"]], reps, if (reps > 1) "s" else ""))
  ll_diff <- abs(ours$loglik - as.numeric(logLik(ref)))
  check(ours$converged, sprintf("%s: converged in %d iterations", name, ours$optim$iterations))
  check(ll_diff <= tol$loglik, sprintf("%s: log-likelihood within %g of glmmTMB's (difference %s)",
                                       name, tol$loglik, fmt_e(ll_diff)))
  check(max(abs(est - ref_est)) <= tol$coef,
        sprintf("%s: every count coefficient within %g of glmmTMB's (largest difference %s)",
                name, tol$coef, fmt_e(max(abs(est - ref_est)))))
  check(max(abs(se / ref_se - 1)) <= tol$se,
        sprintf("%s: standard errors within %g%% of glmmTMB's (largest %s)", name, 100 * tol$se,
                fmt_e(max(abs(se / ref_se - 1)))))
  check(abs(law$sigma(ours) / glmmTMB::sigma(ref) - 1) <= tol$dispersion,
        sprintf("%s: dispersion within %g of glmmTMB's sigma(), relative", name, tol$dispersion))
}


## -- 2: against the Poisson fit -----------------------------------------------

heading("each law against the Poisson fit")
observed <- tapply(litters$size, litters$treatment, var)
groups <- data.frame(treatment = levels(litters$treatment))
# the variance of each group's fitted law, from its probabilities of counts
fitted_variance <- function(fit) {
  k <- 0:80
  p <- predict(fit, newdata = groups, type = "prob", at = k)
  drop(p %*% k^2) - drop(p %*% k)^2
}
rows <- lapply(names(fits), function(name) {
  fit <- fits[[name]]
  a <- anova(poisson, fit)
  v <- fitted_variance(fit)
  data.frame(model = name, logLik = fmt(fit$loglik, 4), AIC = fmt(AIC(fit), 3),
             `LR statistic` = fmt(a$Chisq[2], 3), p = format.pval(a$`Pr(>Chisq)`[2]),
             `fitted variance, control / treated` = paste(fmt(v, 2), collapse = " / "),
             check.names = FALSE)
})
print_frame(rbind(data.frame(model = "poisson", logLik = fmt(poisson$loglik, 4),
                             AIC = fmt(AIC(poisson), 3), `LR statistic` = "", p = "",
                             `fitted variance, control / treated` =
                               paste(fmt(fitted_variance(poisson), 2), collapse = " / "),
                             check.names = FALSE), do.call(rbind, rows)))
cat(sprintf("  the data's variances, control / treated: %s\n", paste(fmt(observed, 2),
                                                                   collapse = " / ")))
for (name in names(fits)) {
  fit <- fits[[name]]
  a <- anova(poisson, fit)
  check(fit$loglik > poisson$loglik && AIC(fit) < AIC(poisson),
        sprintf("%s: above the Poisson fit by %s in log-likelihood, AIC lower by %s", name,
                fmt(fit$loglik - poisson$loglik, 3), fmt(AIC(poisson) - AIC(fit), 3)))
  check(a$`Pr(>Chisq)`[2] < 0.01,
        sprintf("%s: the likelihood-ratio test rejects the Poisson law (p = %s)", name,
                format.pval(a$`Pr(>Chisq)`[2])))
}


## -- 3: rootograms ------------------------------------------------------------------

heading("hanging rootograms")
for (name in c("poisson", names(fits))) {
  fit <- if (name == "poisson") poisson else fits[[name]]
  file <- file.path(outdir, sprintf("prats-rootogram-%s.png", name))
  grDevices::png(file, width = 800, height = 500)
  r <- plot(fit)
  grDevices::dev.off()
  cat(sprintf("  %s: %s\n", name, file))
  check(abs(sum(r$observed) - nrow(litters)) < 1e-9 && file.exists(file),
        sprintf("%s: the rootogram holds every litter", name))
}


## -- Verdict ------------------------------------------------------------------------

verdict()
