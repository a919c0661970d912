# Count regressions of publication counts fitted with quenfold, set beside
# the R tools that statisticians already trust.
#
# Data: bioChemists from pscl, 915 biochemistry PhD students.  The response
# `art` is the number of articles published in the last three years of the
# PhD; the regressors fem, mar, kid5, phd and ment enter the count part and,
# in the zero-inflated models, the zero part as well.
#
#  1. Poisson, negative binomial, zero-inflated Poisson and zero-inflated
#     negative binomial fits beside glm, MASS::glm.nb and pscl::zeroinfl:
#     log-likelihoods, estimates and standard errors.
#  2. The four models fitted again to the counts binned as a survey records
#     them (0, 1-2, 3-5, 6-10, 11-20), and each student's expected count
#     within the bin (predict(type = "interval")).
#  3. Hanging rootograms of both sets of fits through plot(), as PNGs.
#  4. The likelihood over several cores (the cluster section), and the
#     students in shard files that the workers read and fit.
#  5. The time of the ZINB fit against pscl::zeroinfl.
#
# Every comparison is a check.  Each one is printed as it is made, and the
# script stops with an error at the end if any of them failed.
#
# Usage: Rscript examples/fit-biochemists.R [--quick] [output-directory]
#   --quick           a single timing run in 5
#   output-directory  where the rootograms and the expected counts within the
#                     bins go; by default $QF_BUILD_DIR/examples, or
#                     build/examples under the working directory

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "support.R"))  # the command line, check(), verdict()
library(quenfold)
need("MASS", "pscl", "numDeriv")

# Agreement asked of the fits.
tol <- list(
  loglik = 1e-6,     # |log-likelihood - peer's|
  coef = 1e-4,       # |estimate - peer's estimate|, every parameter
  se = 0.01,         # relative, standard errors against the peer's
  reference = 1e-10  # relative, a value against the same value computed in R
)


## -- Printing ----------------------------------------------------------------

# Estimates with log(theta) last, and their standard errors.
estimates <- function(fit) {
  list(par = c(coef(fit), if (!is.null(fit$theta)) c(`log(theta)` = log(fit$theta))),
       se = sqrt(diag(fit$vcov.full)))
}


## -- 1: the four models beside glm, glm.nb and zeroinfl ------------------------

data("bioChemists", package = "pscl")
n <- nrow(bioChemists)
count_formula <- art ~ fem + mar + kid5 + phd + ment
zi_formula <- art ~ fem + mar + kid5 + phd + ment | fem + mar + kid5 + phd + ment
models <- c(poisson = "Poisson", negbin = "negative binomial", zip = "zero-inflated Poisson",
            zinb = "zero-inflated negative binomial")

heading(sprintf("bioChemists: %d students, articles from %d to %d, %d with none",
                n, min(bioChemists$art), max(bioChemists$art), sum(bioChemists$art == 0)))

fits <- list(
  poisson = quenfold(count_formula, data = bioChemists),
  negbin = quenfold(count_formula, data = bioChemists, dist = "negbin"),
  zip = quenfold(zi_formula, data = bioChemists),
  zinb = quenfold(zi_formula, data = bioChemists, dist = "negbin"))

# The peers, each asked for a tight convergence, their estimates named as
# coef() names quenfold's.
glm_control <- glm.control(epsilon = 1e-12, maxit = 100)
zi_control <- pscl::zeroinfl.control(reltol = 1e-12)
g <- glm(count_formula, family = poisson, data = bioChemists, control = glm_control)
gnb <- MASS::glm.nb(count_formula, data = bioChemists, control = glm_control)
zip <- pscl::zeroinfl(zi_formula, data = bioChemists, dist = "poisson", control = zi_control)
zinb <- pscl::zeroinfl(zi_formula, data = bioChemists, dist = "negbin", control = zi_control)
count_names <- function(x) setNames(x, paste0("count_", names(x)))
peers <- list(
  poisson = list(name = "glm", fit = g, par = count_names(coef(g)),
                 se = sqrt(diag(vcov(g)))),
  negbin = list(name = "glm.nb", fit = gnb, par = c(count_names(coef(gnb)),
                                                    `log(theta)` = log(gnb$theta)),
                se = c(sqrt(diag(vcov(gnb))), gnb$SE.theta / gnb$theta)),  # delta method
  zip = list(name = "zeroinfl", fit = zip, par = coef(zip), se = sqrt(diag(vcov(zip)))),
  zinb = list(name = "zeroinfl", fit = zinb, par = c(coef(zinb), `log(theta)` = log(zinb$theta)),
              se = c(sqrt(diag(vcov(zinb))), zinb$SE.logtheta)))

for (model in names(models)) {
  fit <- fits[[model]]
  peer <- peers[[model]]
  ours <- estimates(fit)
  stopifnot(identical(names(ours$par), names(peer$par)))
  heading(models[[model]], ": quenfold beside ", peer$name)
  side_by_side <- data.frame(names(ours$par), fmt(ours$par), fmt(ours$se), fmt(peer$par),
                             fmt(peer$se), fmt_e(abs(ours$par - peer$par)))
  names(side_by_side) <- c("parameter", "quenfold", "(se)", peer$name, "(se)", "|difference|")
  print_frame(side_by_side)
  ll_diff <- abs(fit$loglik - as.numeric(logLik(peer$fit)))
  check(fit$converged, sprintf("%s: converged in %d iterations", model, fit$optim$iterations))
  check(ll_diff <= tol$loglik, sprintf("%s: log-likelihood within %g of %s's (difference %s)",
                                       model, tol$loglik, peer$name, fmt_e(ll_diff)))
  check(max(abs(ours$par - peer$par)) <= tol$coef,
        sprintf("%s: every estimate within %g of %s's (largest difference %s)", model, tol$coef,
                peer$name, fmt_e(max(abs(ours$par - peer$par)))))
  se_diff <- abs(ours$se - peer$se) / peer$se
  if (model == "negbin") {
    # glm.nb's standard errors hold theta fixed and come from the expected
    # information; quenfold's, like zeroinfl's, from the observed one.
    cat(sprintf("  standard errors: largest relative difference %s from glm.nb's expected-information ones\n",
                fmt_e(max(se_diff))))
  } else {
    check(max(se_diff) <= tol$se, sprintf("%s: standard errors within %g%% of %s's (largest %s)",
                                          model, 100 * tol$se, peer$name, fmt_e(max(se_diff))))
  }
}

heading("log-likelihoods and AIC")
print_frame(data.frame(
  model = names(models), df = vapply(fits, function(f) attr(logLik(f), "df"), 0),
  `logLik quenfold` = fmt(vapply(fits, logLik, 0), 4),
  `logLik peer` = fmt(vapply(peers, function(p) as.numeric(logLik(p$fit)), 0), 4),
  `AIC quenfold` = fmt(vapply(fits, AIC, 0), 3),
  `AIC peer` = fmt(vapply(peers, function(p) AIC(p$fit), 0), 3), check.names = FALSE))
check(isTRUE(all.equal(vapply(fits, AIC, 0), vapply(peers, function(p) AIC(p$fit), 0),
                       tolerance = 1e-8)), "AIC(fit) equals the peers' AIC for every model")

heading("summary of the zero-inflated negative binomial fit")
print(summary(fits$zinb))


## -- 2: the four models on the bins alone ----------------------------------------

bins <- data.frame(lower = c(0, 1, 3, 6, 11), upper = c(0, 2, 5, 10, 20))
bin <- findInterval(bioChemists$art, bins$lower)
bioChemists$lower <- bins$lower[bin]
bioChemists$upper <- bins$upper[bin]
bin_label <- c("0", "1-2", "3-5", "6-10", "11-20")
heading("binned as a survey records them: ",
        paste(sprintf("%s: %d", bin_label, tabulate(bin, nrow(bins))), collapse = ", "))

# The same models with the bins as the response: update() replaces the
# left-hand side and keeps both parts of the right.
binned <- lapply(fits, update, formula. = cbind(lower, upper) ~ .)

# Log-likelihood of the bins summed in R: the probability of each student's
# bin from dpois or dnbinom, through predict(type = "prob").
in_bin <- outer(bioChemists$lower, 0:max(bins$upper), "<=") &
  outer(bioChemists$upper, 0:max(bins$upper), ">=")
bin_loglik_r <- function(fit) sum(log(rowSums(predict(fit, type = "prob", at = 0:20) * in_bin)))

# The same as a function of the parameters, for its slope at the estimates.
bin_loglik_at <- function(fit, par) {
  X <- model.matrix(fit, model = "count")
  p <- ncol(X)
  mu <- exp(drop(X %*% par[seq_len(p)]))
  pi0 <- 0
  if (fit$zero.inflated) {
    Z <- model.matrix(fit, model = "zero")
    pi0 <- plogis(drop(Z %*% par[p + seq_len(ncol(Z))]))
  }
  theta <- if (fit$family$has_theta) exp(par[length(par)])
  f <- function(k) if (is.null(theta)) dpois(k, mu) else dnbinom(k, size = theta, mu = mu)
  P <- vapply(0:20, function(k) pi0 * (k == 0) + (1 - pi0) * f(k), mu)
  sum(log(rowSums(P * in_bin)))
}

for (model in names(models)) {
  fit <- binned[[model]]
  exact <- estimates(fits[[model]])
  ours <- estimates(fit)
  heading(models[[model]], " on the bins alone, beside the fit to the exact counts")
  side_by_side <- data.frame(names(ours$par), fmt(exact$par), fmt(exact$se), fmt(ours$par),
                             fmt(ours$se))
  names(side_by_side) <- c("parameter", "exact counts", "(se)", "bins only", "(se)")
  print_frame(side_by_side)
  cat(sprintf("  interval log-likelihood %.4f, AIC %.3f\n", fit$loglik, AIC(fit)))
  check(fit$converged, sprintf("%s, bins: converged in %d iterations", model,
                               fit$optim$iterations))
  ll_r <- bin_loglik_r(fit)
  check(rel_diff(fit$loglik, ll_r) <= tol$reference,
        sprintf("%s, bins: log-likelihood equals %s summed over the bins (relative %s)", model,
                if (is.null(fit$theta)) "dpois" else "dnbinom", fmt_e(rel_diff(fit$loglik, ll_r))))
  # How far the fit lies from the maximum of R's own interval log-likelihood:
  # the Newton step from R's slope there, through the fit's covariance.
  slope <- numDeriv::grad(function(par) bin_loglik_at(fit, par), unname(ours$par))
  step <- drop(fit$vcov.full %*% slope)
  check(max(abs(step)) <= tol$coef,
        sprintf("%s, bins: within %g of the maximum of that log-likelihood (Newton step %s)",
                model, tol$coef, fmt_e(max(abs(step)))))
}

heading("expected articles within each bin under the interval ZINB fit")
expected_in_bin <- predict(binned$zinb, type = "interval")
print_frame(data.frame(
  bin = bin_label, students = tabulate(bin, nrow(bins)),
  `mean expected` = fmt(tapply(expected_in_bin, bin, mean), 3),
  lowest = fmt(tapply(expected_in_bin, bin, min), 3),
  highest = fmt(tapply(expected_in_bin, bin, max), 3),
  `mean of the true counts` = fmt(tapply(bioChemists$art, bin, mean), 3), check.names = FALSE))
cat(sprintf("  articles in all: %.1f expected from the bins, %d recorded\n",
            sum(expected_in_bin), sum(bioChemists$art)))
per_student <- data.frame(student = seq_len(n), lower = bioChemists$lower,
                          upper = bioChemists$upper, expected = round(expected_in_bin, 6),
                          recorded = bioChemists$art)
csv_file <- file.path(outdir, "biochemists-expected-in-bin.csv")
write.csv(per_student, csv_file, row.names = FALSE)
cat("  every student's expected count written to ", csv_file, "\n", sep = "")
P <- predict(binned$zinb, type = "prob", at = 0:20) * in_bin
by_sum <- drop(P %*% 0:20) / rowSums(P)
check(rel_diff(expected_in_bin, by_sum) <= tol$reference,
      sprintf("the interval means (EZinb) equal sum(k P(k)) / sum(P(k)) over the bin from dnbinom (relative %s)",
              fmt_e(rel_diff(expected_in_bin, by_sum))))
check(all(expected_in_bin >= bioChemists$lower & expected_in_bin <= bioChemists$upper),
      "every interval mean lies within its bin")


## -- 3: rootograms ----------------------------------------------------------------------

heading("rootograms")
rootograms <- function(file, fits, title) {
  png(file, width = 2000, height = 1600, res = 200)
  on.exit(dev.off())
  par(mfrow = c(2, 2), mar = c(3.8, 4.2, 3, 1), mgp = c(2.4, 0.7, 0), oma = c(0, 0, 2.2, 0),
      las = 1)
  tables <- lapply(names(fits), function(model)
    plot(fits[[model]], cex.main = 1,
         main = sprintf("%s\nlog-likelihood %.2f, AIC %.1f", models[[model]],
                        fits[[model]]$loglik, AIC(fits[[model]]))))
  mtext(title, outer = TRUE, line = 0.6, cex = 1.1, font = 2)
  setNames(tables, names(fits))
}
exact_png <- file.path(outdir, "biochemists-rootogram.png")
bins_png <- file.path(outdir, "biochemists-rootogram-bins.png")
exact_tables <- rootograms(exact_png, fits, "bioChemists: hanging rootograms of the four models")
bins_tables <- rootograms(bins_png, binned,
                          "bioChemists, articles in bins: one bar per bin")
cat("  written to ", exact_png, " and ", bins_png, "\n", sep = "")
check(file.size(exact_png) > 0 && file.size(bins_png) > 0, "both rootogram PNGs were written")
check(all(vapply(exact_tables, function(r)
  identical(r$observed, as.numeric(tabulate(bioChemists$art + 1))), TRUE)),
  "the rootograms' observed frequencies are the counts of each number of articles")
check(all(vapply(bins_tables, function(r)
  identical(r$observed, as.numeric(tabulate(bin, nrow(bins)))), TRUE)),
  "the binned rootograms' observed frequencies are the students in each bin")
above_bins <- vapply(binned, function(fit) sum(1 - rowSums(predict(fit, type = "prob", at = 0:20))),
                     0)
total <- vapply(bins_tables, function(r) sum(r$expected), 0) + above_bins
check(rel_diff(total, rep(n, length(total))) <= tol$reference,
      sprintf("the binned rootograms' expected frequencies and those above 20 add up to the %d students",
              n))


## -- 4: the likelihood over several cores ---------------------------------------------

# The likelihood is a sum over students, so a fit spreads over the workers of
# a parallel cluster: each worker receives its block of the data once and
# then, at every step of the optimiser, only the parameters.  The same fits
# as above on two workers, and a synthetic ZINB fit large enough for the
# workers to pay off, on every core.
cores <- max(1L, parallel::detectCores(), na.rm = TRUE)
workers <- if (quick) 2L else cores
heading(sprintf("fits over a PSOCK cluster of %d workers on this host", workers))
cluster <- parallel::makeCluster(workers)
spread <- lapply(fits, function(fit) update(fit, cluster = cluster))
for (model in names(models))
  check(rel_diff(spread[[model]]$loglik, fits[[model]]$loglik) <= 1e-10 &&
          max(abs(coef(spread[[model]]) - coef(fits[[model]]))) <= 1e-6,
        sprintf("%s on the cluster: log-likelihood and estimates those of the one-process fit", model))

n_big <- if (quick) 2e4 else 1e6
set.seed(2024)
synthetic <- data.frame(x1 = rnorm(n_big), x2 = rnorm(n_big), x3 = rnorm(n_big), z = runif(n_big))
synthetic$y <- ifelse(runif(n_big) < plogis(-1 + 0.5 * synthetic$z), 0,
                      rnbinom(n_big, size = 1.5, mu = exp(0.5 + 0.3 * synthetic$x1 -
                                                          0.2 * synthetic$x2 + 0.1 * synthetic$x3)))
big_formula <- y ~ x1 + x2 + x3 | z
reps <- if (quick) 1 else 3
big <- list()
seconds <- matrix(0, reps, 2, dimnames = list(NULL, c("one", "spread")))
for (r in seq_len(reps)) {
  seconds[r, "one"] <- system.time(
    big$one <- quenfold(big_formula, data = synthetic, dist = "negbin"))[["elapsed"]]
  seconds[r, "spread"] <- system.time(
    big$spread <- quenfold(big_formula, data = synthetic, dist = "negbin",
                           cluster = cluster))[["elapsed"]]
}

# Data that stay on the workers: the students in four shard files, which
# the workers read and keep; the master sends parameters and receives each
# shard's sums, added in shard order, so that one worker or two give the
# same fit to the last bit, and the one-process fit's up to the order of
# summation.
heading("the students in 4 shard files, read and fitted on the workers")
shard_dir <- tempfile("biochemists-shards")
dir.create(shard_dir)
shard_files <- file.path(shard_dir, sprintf("students-%d.rds", 1:4))
shard_ends <- floor(seq_along(shard_files) * n / length(shard_files))
shard_starts <- c(0, shard_ends[-length(shard_ends)]) + 1
for (j in seq_along(shard_files))
  saveRDS(bioChemists[shard_starts[j]:shard_ends[j], ], shard_files[j])
on_shards <- lapply(list(one = cluster[1], two = cluster[1:2]), function(cl) {
  sh <- quenfold.shards(cl, shard_files)
  fit <- quenfold(zi_formula, data = sh, dist = "negbin")
  out <- list(fit = fit, fitted = fitted(fit))
  close(sh)
  out
})
sharded <- on_shards$two$fit
cat(sprintf("  ZINB on shards: log-likelihood %s (one process %s), %d evaluations\n",
            fmt(sharded$loglik), fmt(fits$zinb$loglik), sharded$optim$counts[[1]]))
check(rel_diff(sharded$loglik, fits$zinb$loglik) <= tol$reference &&
        rel_diff(estimates(sharded)$par, estimates(fits$zinb)$par) <= 1e-8 &&
        rel_diff(estimates(sharded)$se, estimates(fits$zinb)$se) <= 1e-6,
      sprintf(paste0("ZINB on shards: log-likelihood within 1e-10 relative, estimates within ",
                     "1e-8 and standard errors within 1e-6 of the one-process fit (%s, %s, %s)"),
              fmt_e(rel_diff(sharded$loglik, fits$zinb$loglik)),
              fmt_e(rel_diff(estimates(sharded)$par, estimates(fits$zinb)$par)),
              fmt_e(rel_diff(estimates(sharded)$se, estimates(fits$zinb)$se))))
check(identical(on_shards$one$fit$loglik, sharded$loglik) &&
        identical(coef(on_shards$one$fit), coef(sharded)) &&
        identical(vcov(on_shards$one$fit), vcov(sharded)),
      "ZINB on shards: the same bits on one worker and on two")
check(rel_diff(on_shards$two$fitted, fitted(fits$zinb)) <= 1e-8 &&
        identical(names(on_shards$two$fitted), names(fitted(fits$zinb))),
      "ZINB on shards: the fitted means, computed on the workers, those of the one-process fit")
unlink(shard_dir, recursive = TRUE)

parallel::stopCluster(cluster)
# The fit's time past the model frame and its checks: starting values,
# optimiser and standard errors.
optimiser <- vapply(big, function(fit) {
  t <- fit$optim$time
  sum(t[!names(t) %in% c("frame", "checks")])
}, 0)
cat(sprintf("  ZINB, %d observations: one process %.3f s, %d workers %.3f s (median of %d run%s)\n",
            n_big, median(seconds[, "one"]), workers, median(seconds[, "spread"]), reps,
            if (reps == 1) "" else "s"))
cat(sprintf("  of which starting values, optimiser and standard errors: %.3f s and %.3f s (the\n",
            optimiser[["one"]], optimiser[["spread"]]),
    "  cluster's includes shipping the data); the model frame stays on this process\n", sep = "")
check(rel_diff(big$spread$loglik, big$one$loglik) <= 1e-10 &&
        max(abs(coef(big$spread) - coef(big$one))) <= 1e-6,
      sprintf("synthetic ZINB on %d workers: log-likelihood within 1e-10 relative and estimates within 1e-6 of the one-process fit (%s, %s)",
              workers, fmt_e(rel_diff(big$spread$loglik, big$one$loglik)),
              fmt_e(max(abs(coef(big$spread) - coef(big$one))))))


## -- 5: the ZINB fit against pscl::zeroinfl -----------------------------------------------

heading("time of the ZINB fit with standard errors, quenfold against pscl::zeroinfl")
# Each package with its own defaults, as a user would call it; both build
# their model frame and design matrices, which is part of what a user waits
# for.  The runs alternate, so that the load of the machine falls on both.
runs <- function(reps) if (reps == 1) "1 run" else paste(reps, "runs")
reps <- if (quick) 1 else 20
contenders <- list(
  ours = function() quenfold(zi_formula, data = bioChemists, dist = "negbin"),
  theirs = function() pscl::zeroinfl(zi_formula, data = bioChemists, dist = "negbin"))
seconds <- matrix(0, reps, 2, dimnames = list(NULL, names(contenders)))
last <- list()
for (r in seq_len(reps)) for (who in names(contenders))
  seconds[r, who] <- system.time(last[[who]] <- contenders[[who]]())[["elapsed"]]
t_ours <- list(seconds = median(seconds[, "ours"]), value = last$ours)
t_theirs <- list(seconds = median(seconds[, "theirs"]), value = last$theirs)
where <- t_ours$value$optim$time
cat(sprintf("  quenfold: %.4f s (%d values, %d gradients); the last fit spent %s\n",
            t_ours$seconds, t_ours$value$optim$counts[[1]], t_ours$value$optim$counts[[2]],
            paste(sprintf("%.4f s in %s", where, names(where)), collapse = ", ")))
cat(sprintf("  zeroinfl: %.4f s (%d values, %d gradients)\n", t_theirs$seconds,
            t_theirs$value$optim$counts[[1]], t_theirs$value$optim$counts[[2]]))
cat(sprintf("  zeroinfl takes %.1f times as long as quenfold (median of %s)\n",
            t_theirs$seconds / t_ours$seconds, runs(reps)))
check(t_ours$value$loglik >= t_theirs$value$loglik - tol$loglik,
      sprintf("the timed quenfold fit reaches zeroinfl's log-likelihood (difference %s)",
              fmt_e(t_ours$value$loglik - t_theirs$value$loglik)))


## -- Verdict ------------------------------------------------------------------------

verdict()
