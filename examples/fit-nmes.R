# Demand for medical care by the elderly: the count regressions of physician
# office visits fitted with quenfold, set beside glm, MASS::glm.nb,
# pscl::zeroinfl and pscl::hurdle.
#
# Data: NMES1988 from AER, 4406 people aged 66 and over, covered by Medicare,
# from the US National Medical Expenditure Survey of 1987/88.  The response
# `ofp` is the number of physician office visits; the regressors are the
# number of hospital stays (hosp), self-perceived health (poor, average,
# excellent), the number of chronic conditions (numchron), gender, years of
# education (school) and private insurance (privins).
#
#  1. Poisson, negative binomial, zero-inflated Poisson and negative binomial,
#     and negative binomial hurdle models (with the full zero part and with a
#     restricted one) beside their peers: log-likelihoods, estimates,
#     standard errors, and the fitted means and probabilities of no visit.
#  2. Model selection: AIC and BIC, the zeros each model expects, a
#     likelihood-ratio test of the restricted zero part, and Vuong's test of
#     the zero-inflated against the hurdle model.
#  3. The same models fitted to the visits as a survey with tick boxes
#     records them (0, 1-2, 3-5, 6-10, 11-20, 21 or more), checked against
#     the interval likelihood summed in R from ppois and pnbinom.
#  4. Hanging rootograms of both sets of fits, as PNGs.
#  5. Grouped counts: glmmTMB's Salamanders data with a random intercept per
#     site beside glmmTMB's fits, and fitted again to the counts in boxes,
#     checked against the marginal likelihood integrated in R.
#
# Every comparison is a check.  Each one is printed as it is made, and the
# script stops with an error at the end if any of them failed.
#
# Usage: Rscript examples/fit-nmes.R [--quick] [output-directory]
#   --quick           accepted for the same command line as the other
#                     examples: every part of this script is quick already
#   output-directory  where the rootograms go; by default
#                     $QF_BUILD_DIR/examples, or build/examples under the
#                     working directory

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "support.R"))  # the command line, check(), verdict()
library(quenfold)
need("AER", "MASS", "pscl", "numDeriv", "glmmTMB")

# Agreement asked of the fits.
tol <- list(
  loglik = 1e-6,     # |log-likelihood - peer's|
  coef = 1e-4,       # |estimate - peer's estimate|, every parameter
  se = 0.01,         # relative, standard errors against the peer's
  fitted = 1e-4,     # relative, fitted means and probabilities against the peer's: where the
                     # likelihood is flat the estimates agree to some 1e-6, and a small zero
                     # probability moves relatively by that times the zero regressors (up to 18)
  vuong = 1e-3,      # |Vuong statistic - the peers' statistic|
  reference = 1e-10  # relative, a value against the same value computed in R
)


## -- Printing ----------------------------------------------------------------

has_theta <- function(fit) "log(theta)" %in% colnames(fit$vcov.full)

# Estimates with log(theta) last, and their standard errors.
estimates <- function(fit) {
  list(par = c(coef(fit), if (has_theta(fit)) c(`log(theta)` = log(fit$theta))),
       se = sqrt(diag(fit$vcov.full)))
}

# The fitted law of each person at the parameters par, in R's own
# arithmetic: the count means mu, the zero part's probabilities zp (of a
# structural zero for inflation, of a positive count for a hurdle) and theta.
law_at <- function(fit, par) {
  X <- model.matrix(fit, model = "count")
  p <- ncol(X)
  law <- list(mu = exp(drop(X %*% par[seq_len(p)])), zp = 0,
              theta = if (has_theta(fit)) exp(par[length(par)]), zero = fit$zero)
  if (fit$zero %in% c("inflation", "hurdle")) {
    Z <- model.matrix(fit, model = "zero")
    law$zp <- plogis(drop(Z %*% par[p + seq_len(ncol(Z))]))
  }
  law
}

# S = P(lower <= Y <= upper) and M = E[Y; lower <= Y <= upper] of each
# person's law: P(Y = 0) from the zero part, and P(Y = k) = c f(k) for k >= 1,
# f from dpois or dnbinom, c = 1, 1 - zp or zp / P(f > 0).  Finite intervals
# are summed count by count; an unbounded one [a, Inf) from the upper tail
# of f, its moment through k f(k) = mu f*(k - 1), where f* is the Poisson law
# itself or NB(theta + 1, mu (theta + 1) / theta).
law_interval <- function(law, lower, upper) {
  mu <- law$mu
  theta <- law$theta
  n <- length(mu)
  lower <- rep_len(lower, n)
  upper <- rep_len(upper, n)
  f <- function(k) if (is.null(theta)) dpois(k, mu) else dnbinom(k, size = theta, mu = mu)
  beyond <- function(k, biased) {   # P(f > k), or P(f* > k)
    if (is.null(theta)) ppois(k, mu, lower.tail = FALSE)
    else if (biased) pnbinom(k, size = theta + 1, mu = mu * (theta + 1) / theta, lower.tail = FALSE)
    else pnbinom(k, size = theta, mu = mu, lower.tail = FALSE)
  }
  zp <- rep_len(law$zp, n)
  p0 <- switch(law$zero, none = f(0), inflation = zp + (1 - zp) * f(0), hurdle = 1 - zp)
  c <- switch(law$zero, none = rep(1, n), inflation = 1 - zp, hurdle = zp / beyond(0, FALSE))
  S <- ifelse(lower == 0, p0, 0)
  M <- numeric(n)
  a <- pmax(lower, 1)
  finite <- is.finite(upper)
  if (any(finite & a <= upper))
    for (k in seq(min(a[finite]), max(upper[finite]))) {
      i <- finite & a <= k & upper >= k
      P <- c[i] * f(k)[i]
      S[i] <- S[i] + P
      M[i] <- M[i] + k * P
    }
  open <- !finite
  S[open] <- S[open] + (c * beyond(a - 1, FALSE))[open]
  M[open] <- M[open] + (c * mu * beyond(a - 2, TRUE))[open]
  list(S = S, M = M)
}

# Vuong's statistic as pscl::vuong() prints it (the raw one): the function
# prints its table and returns nothing.
vuong_statistic <- function(m1, m2) {
  out <- capture.output(pscl::vuong(m1, m2))
  raw <- grep("^Raw", out, value = TRUE)
  as.numeric(strsplit(trimws(raw), "[[:space:]]+")[[1L]][2L])
}


## -- 1: the models beside their peers --------------------------------------------

data("NMES1988", package = "AER")
nmes <- with(NMES1988, data.frame(ofp = visits, hosp = hospital, health, numchron = chronic,
                                  gender, school, privins = insurance))
n <- nrow(nmes)
regressors <- "hosp + health + numchron + gender + school + privins"
count_formula <- as.formula(paste("ofp ~", regressors))
two_part <- as.formula(paste("ofp ~", regressors, "|", regressors))
restricted <- as.formula(paste("ofp ~", regressors,
                              "| hosp + numchron + privins + school + gender"))
models <- c(poisson = "Poisson", negbin = "negative binomial", zip = "zero-inflated Poisson",
            zinb = "zero-inflated negative binomial", hurdle = "negative binomial hurdle",
            hurdle_restricted = "negative binomial hurdle, restricted zero part")

heading(sprintf(paste("NMES1988: %d people, physician office visits from %d to %d (mean %.2f,",
                      "variance %.1f), %d with none"),
                n, min(nmes$ofp), max(nmes$ofp), mean(nmes$ofp), var(nmes$ofp),
                sum(nmes$ofp == 0)))

fits <- list(
  poisson = quenfold(count_formula, data = nmes),
  negbin = quenfold(count_formula, data = nmes, dist = "negbin"),
  zip = quenfold(two_part, data = nmes, zero = "inflation"),
  zinb = quenfold(two_part, data = nmes, dist = "negbin", zero = "inflation"),
  hurdle = quenfold(two_part, data = nmes, dist = "negbin", zero = "hurdle"),
  hurdle_restricted = quenfold(restricted, data = nmes, dist = "negbin", zero = "hurdle"))

# The peers, each asked for a tight convergence (pscl's hurdle stops short of
# its maximum at the tolerances that suffice for zeroinfl), their estimates
# named as coef() names quenfold's.
glm_control <- glm.control(epsilon = 1e-12, maxit = 100)
zi_control <- pscl::zeroinfl.control(reltol = 1e-12)
hurdle_control <- pscl::hurdle.control(reltol = 1e-16)
g <- glm(count_formula, family = poisson, data = nmes, control = glm_control)
gnb <- MASS::glm.nb(count_formula, data = nmes, control = glm_control)
zip <- pscl::zeroinfl(two_part, data = nmes, dist = "poisson", control = zi_control)
zinb <- pscl::zeroinfl(two_part, data = nmes, dist = "negbin", control = zi_control)
hnb <- pscl::hurdle(two_part, data = nmes, dist = "negbin", control = hurdle_control)
hnb_restricted <- pscl::hurdle(restricted, data = nmes, dist = "negbin", control = hurdle_control)
count_names <- function(x) setNames(x, paste0("count_", names(x)))
pscl_peer <- function(name, fit) {
  if (is.null(fit$theta))
    return(list(name = name, fit = fit, par = coef(fit), se = sqrt(diag(vcov(fit)))))
  list(name = name, fit = fit, par = c(coef(fit), `log(theta)` = log(fit$theta[[1L]])),
       se = c(sqrt(diag(vcov(fit))), fit$SE.logtheta[[1L]]))
}
peers <- list(
  poisson = list(name = "glm", fit = g, par = count_names(coef(g)), se = sqrt(diag(vcov(g)))),
  negbin = list(name = "glm.nb", fit = gnb,
                par = c(count_names(coef(gnb)), `log(theta)` = log(gnb$theta)),
                se = c(sqrt(diag(vcov(gnb))), gnb$SE.theta / gnb$theta)),  # delta method
  zip = pscl_peer("pscl::zeroinfl", zip),
  zinb = pscl_peer("pscl::zeroinfl", zinb),
  hurdle = pscl_peer("pscl::hurdle", hnb),
  hurdle_restricted = pscl_peer("pscl::hurdle", hnb_restricted))

# Each peer's probability of no visit for every person (pscl's predict()
# needs `at` to start at 0 and hold at least two counts).
peer_prob0 <- list(
  poisson = dpois(0, fitted(g)),
  negbin = dnbinom(0, size = gnb$theta, mu = fitted(gnb)),
  zip = predict(zip, type = "prob", at = 0:1)[, 1],
  zinb = predict(zinb, type = "prob", at = 0:1)[, 1],
  hurdle = predict(hnb, type = "prob", at = 0:1)[, 1],
  hurdle_restricted = predict(hnb_restricted, type = "prob", at = 0:1)[, 1])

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
  ll_diff <- abs(as.numeric(logLik(fit)) - as.numeric(logLik(peer$fit)))
  check(fit$converged, sprintf("%s: converged", model))
  check(ll_diff <= tol$loglik, sprintf("%s: log-likelihood within %g of %s's (difference %s)",
                                       model, tol$loglik, peer$name, fmt_e(ll_diff)))
  check(max(abs(ours$par - peer$par)) <= tol$coef,
        sprintf("%s: every estimate within %g of %s's (largest difference %s)", model, tol$coef,
                peer$name, fmt_e(max(abs(ours$par - peer$par)))))
  se_diff <- abs(ours$se - peer$se) / peer$se
  if (model == "negbin") {
    # glm.nb's standard errors hold theta fixed and come from the expected
    # information; quenfold's, like pscl's, from the observed one.
    cat(sprintf("  standard errors: largest relative difference %s from glm.nb's expected-information ones\n",
                fmt_e(max(se_diff))))
  } else {
    check(max(se_diff) <= tol$se, sprintf("%s: standard errors within %g%% of %s's (largest %s)",
                                          model, 100 * tol$se, peer$name, fmt_e(max(se_diff))))
  }
  mean_diff <- rel_diff(predict(fit, type = "response"), fitted(peer$fit))
  prob0 <- predict(fit, type = "prob", at = 0)[, 1]
  prob0_diff <- rel_diff(prob0, peer_prob0[[model]])
  check(mean_diff <= tol$fitted && prob0_diff <= tol$fitted,
        sprintf("%s: every person's mean and probability of no visit those of %s (relative %s, %s)",
                model, peer$name, fmt_e(mean_diff), fmt_e(prob0_diff)))
}

# What predict(type = "zero") means: for a hurdle, P(Y = 0) itself (pscl's
# zero hurdle models P(Y > 0), and its predict(type = "zero") is a ratio of
# the two parts' probabilities of a positive count); for zero inflation, the
# probability of a structural zero, which is below P(Y = 0).
heading("the zero part: predict(type = \"zero\") for hurdle and zero-inflated fits")
zero_hurdle <- predict(fits$hurdle, type = "zero")
zero_zinb <- predict(fits$zinb, type = "zero")
check(rel_diff(zero_hurdle, peer_prob0$hurdle) <= tol$fitted,
      sprintf("hurdle: predict(type = \"zero\") is P(Y = 0) of pscl's hurdle fit (relative %s)",
              fmt_e(rel_diff(zero_hurdle, peer_prob0$hurdle))))
check(rel_diff(zero_zinb, predict(zinb, type = "zero")) <= tol$fitted,
      sprintf("ZINB: predict(type = \"zero\") is zeroinfl's structural-zero probability (relative %s)",
              fmt_e(rel_diff(zero_zinb, predict(zinb, type = "zero")))))
cat(sprintf(paste0("  mean over the people: hurdle P(Y = 0) %.4f; ZINB structural zeros %.4f and ",
                   "P(Y = 0) %.4f; observed share of no visit %.4f\n"),
            mean(zero_hurdle), mean(zero_zinb), mean(predict(fits$zinb, type = "prob", at = 0)),
            mean(nmes$ofp == 0)))
hz <- coef(fits$hurdle, model = "zero")
zz <- coef(fits$zinb, model = "zero")
print_frame(data.frame(regressor = names(hz), `hurdle: P(Y > 0)` = fmt(hz, 4),
                       `ZINB: P(structural zero)` = fmt(zz, 4), check.names = FALSE))
cat("  (the hurdle's zero part points the other way: positive coefficients raise the chance",
    "of a visit)\n")


## -- 2: model selection --------------------------------------------------------------

heading("log-likelihoods, AIC, BIC and the expected number of people without a visit")
expected_zeros <- function(fit) sum(predict(fit, type = "prob", at = 0))
print_frame(data.frame(
  model = names(models), df = vapply(fits, function(f) attr(logLik(f), "df"), 0),
  `logLik` = fmt(vapply(fits, function(f) as.numeric(logLik(f)), 0), 3),
  `logLik peer` = fmt(vapply(peers, function(p) as.numeric(logLik(p$fit)), 0), 3),
  AIC = fmt(vapply(fits, AIC, 0), 2), BIC = fmt(vapply(fits, BIC, 0), 2),
  `zeros expected` = fmt(vapply(fits, expected_zeros, 0), 1),
  `zeros observed` = sum(nmes$ofp == 0), check.names = FALSE))
check(isTRUE(all.equal(vapply(fits, AIC, 0), vapply(peers, function(p) AIC(p$fit), 0),
                       tolerance = 1e-8)), "AIC(fit) equals the peers' AIC for every model")
check(isTRUE(all.equal(vapply(fits, BIC, 0), vapply(peers, function(p) BIC(p$fit), 0),
                       tolerance = 1e-8)), "BIC(fit) equals the peers' BIC for every model")

heading("likelihood-ratio test: the restricted zero part of the hurdle model against the full one")
lr <- anova(fits$hurdle_restricted, fits$hurdle)
print(lr)
lr_peer <- 2 * (as.numeric(logLik(hnb)) - as.numeric(logLik(hnb_restricted)))
lr_ours <- lr[2L, grep("^(Chisq|LR|Deviance)", names(lr))[1L]]
check(abs(lr_ours - lr_peer) <= 4 * tol$loglik,
      sprintf("anova(): the LR statistic %.4f is that of the pscl fits (difference %s)", lr_ours,
              fmt_e(abs(lr_ours - lr_peer))))

heading("terms of the hurdle model, each dropped in turn")
print(drop1(fits$hurdle, test = "Chisq"))

heading("Vuong's non-nested test: zero-inflated against hurdle negative binomial")
pscl::vuong(fits$zinb, fits$hurdle)
v_ours <- vuong_statistic(fits$zinb, fits$hurdle)
v_peer <- vuong_statistic(zinb, hnb)
check(abs(v_ours - v_peer) <= tol$vuong,
      sprintf("vuong(): statistic %.5f on the quenfold fits, %.5f on the pscl fits", v_ours, v_peer))
v_mixed <- vuong_statistic(fits$negbin, zinb)
v_mixed_peer <- vuong_statistic(gnb, zinb)
check(abs(v_mixed - v_mixed_peer) <= tol$vuong,
      sprintf("vuong(): a quenfold fit against a zeroinfl fit, statistic %.5f (glm.nb against it: %.5f)",
              v_mixed, v_mixed_peer))

heading("summary of the negative binomial hurdle model")
print(summary(fits$hurdle))


## -- 3: the models on the survey's tick boxes --------------------------------------------

bins <- data.frame(lower = c(0, 1, 3, 6, 11, 21), upper = c(0, 2, 5, 10, 20, Inf))
bin <- findInterval(nmes$ofp, bins$lower)
nmes$lower <- bins$lower[bin]
nmes$upper <- bins$upper[bin]
bin_label <- c("0", "1-2", "3-5", "6-10", "11-20", "21+")
heading("visits as a survey records them: ",
        paste(sprintf("%s: %d", bin_label, tabulate(bin, nrow(bins))), collapse = ", "))

# The same models with the tick boxes as the response: update() replaces the
# left-hand side and keeps both parts of the right and the zero argument.
binned <- lapply(fits, update, formula. = cbind(lower, upper) ~ .)

bin_loglik_at <- function(fit, par) {
  sum(log(law_interval(law_at(fit, par), nmes$lower, nmes$upper)$S))
}

for (model in names(models)) {
  fit <- binned[[model]]
  exact <- estimates(fits[[model]])
  ours <- estimates(fit)
  heading(models[[model]], " on the tick boxes alone, beside the fit to the exact counts")
  side_by_side <- data.frame(names(ours$par), fmt(exact$par), fmt(exact$se), fmt(ours$par),
                             fmt(ours$se))
  names(side_by_side) <- c("parameter", "exact counts", "(se)", "boxes only", "(se)")
  print_frame(side_by_side)
  cat(sprintf("  interval log-likelihood %.4f, AIC %.3f\n", as.numeric(logLik(fit)), AIC(fit)))
  check(fit$converged, sprintf("%s, boxes: converged", model))
  ll_r <- bin_loglik_at(fit, unname(ours$par))
  check(rel_diff(as.numeric(logLik(fit)), ll_r) <= tol$reference,
        sprintf("%s, boxes: log-likelihood equals %s summed over the boxes (relative %s)", model,
                if (has_theta(fit)) "pnbinom" else "ppois",
                fmt_e(rel_diff(as.numeric(logLik(fit)), ll_r))))
  # How far the fit lies from the maximum of R's own interval log-likelihood:
  # the Newton step from R's slope there, through the fit's covariance.
  slope <- numDeriv::grad(function(par) bin_loglik_at(fit, par), unname(ours$par))
  step <- drop(fit$vcov.full %*% slope)
  check(max(abs(step)) <= tol$coef,
        sprintf("%s, boxes: within %g of the maximum of that log-likelihood (Newton step %s)",
                model, tol$coef, fmt_e(max(abs(step)))))
  # Each person's expected visits within the box, against E[Y; Y in box] / P(box).
  within <- predict(fit, type = "interval")
  box <- law_interval(law_at(fit, unname(ours$par)), nmes$lower, nmes$upper)
  check(rel_diff(within, box$M / box$S) <= 1e-8 && all(within >= nmes$lower & within <= nmes$upper),
        sprintf("%s, boxes: expected visits within each box lie in it and equal E[Y; box] / P(box) (relative %s)",
                model, fmt_e(rel_diff(within, box$M / box$S))))
}

heading("expected visits within each box under the hurdle model fitted to the boxes")
within <- predict(binned$hurdle, type = "interval")
print_frame(data.frame(
  box = bin_label, people = tabulate(bin, nrow(bins)),
  `mean expected` = fmt(tapply(within, bin, mean), 3),
  lowest = fmt(tapply(within, bin, min), 3), highest = fmt(tapply(within, bin, max), 3),
  `mean of the true counts` = fmt(tapply(nmes$ofp, bin, mean), 3), check.names = FALSE))

heading("model selection on the boxes")
print_frame(data.frame(
  model = names(models), df = vapply(binned, function(f) attr(logLik(f), "df"), 0),
  `logLik` = fmt(vapply(binned, function(f) as.numeric(logLik(f)), 0), 3),
  AIC = fmt(vapply(binned, AIC, 0), 2), BIC = fmt(vapply(binned, BIC, 0), 2), check.names = FALSE))
print(anova(binned$hurdle_restricted, binned$hurdle))
# Vuong's statistic from each person's log-probability of the box, which
# pscl::vuong() cannot read from interval fits.
box_logprob <- function(fit)
  log(law_interval(law_at(fit, unname(estimates(fit)$par)), nmes$lower, nmes$upper)$S)
m <- box_logprob(binned$zinb) - box_logprob(binned$hurdle)
cat(sprintf("  Vuong's statistic, zero-inflated against hurdle on the boxes: %.4f (exact counts: %.4f)\n",
            sum(m) / (sd(m) * sqrt(n)), v_ours))


## -- 4: rootograms ---------------------------------------------------------------------

heading("rootograms")
# One bar per number of visits (max.classes above the 90 counts from 0 to 89),
# one bar per box for the boxes.
rootograms <- function(file, fits, title, xlab) {
  png(file, width = 2400, height = 1500, res = 200)
  on.exit(dev.off())
  par(mfrow = c(2, 3), mar = c(3.8, 4.2, 3, 1), mgp = c(2.4, 0.7, 0), oma = c(0, 0, 2.2, 0),
      las = 1)
  tables <- lapply(names(fits), function(model)
    plot(fits[[model]], cex.main = 0.95, xlab = xlab, max.classes = 100,
         main = sprintf("%s\nlog-likelihood %.1f, AIC %.1f", models[[model]],
                        as.numeric(logLik(fits[[model]])), AIC(fits[[model]]))))
  mtext(title, outer = TRUE, line = 0.6, cex = 1.1, font = 2)
  setNames(tables, names(fits))
}
exact_png <- file.path(outdir, "nmes-rootogram.png")
bins_png <- file.path(outdir, "nmes-rootogram-boxes.png")
exact_tables <- rootograms(exact_png, fits,
                           "NMES1988: hanging rootograms of physician office visits",
                           "physician office visits")
bins_tables <- rootograms(bins_png, binned, "NMES1988, visits in tick boxes: one bar per box",
                          "physician office visits, box")
cat("  written to ", exact_png, " and ", bins_png, "\n", sep = "")
check(file.size(exact_png) > 0 && file.size(bins_png) > 0, "both rootogram PNGs were written")
# Each class of a rootogram (a count, a range of counts, or a box) against
# the people in it and the sum of their probabilities of it under the law.
class_check <- function(tables, fits, label) {
  for (model in names(fits)) {
    r <- tables[[model]]
    law <- law_at(fits[[model]], unname(estimates(fits[[model]])$par))
    seen <- mapply(function(a, b) sum(nmes$ofp >= a & nmes$ofp <= b), r$lower, r$upper)
    expected <- mapply(function(a, b) sum(law_interval(law, a, b)$S), r$lower, r$upper)
    check(identical(r$observed, as.numeric(seen)) &&
            rel_diff(r$expected, expected) <= 1e-8,
          sprintf("%s, %s: the rootogram's %d classes hold the people in them and the sum of their probabilities of them (relative %s)",
                  model, label, nrow(r), fmt_e(rel_diff(r$expected, expected))))
  }
}
class_check(exact_tables, fits, "exact counts")
class_check(bins_tables, binned, "boxes")
total <- vapply(bins_tables, function(r) sum(r$expected), 0)
check(rel_diff(total, rep(n, length(total))) <= tol$reference,
      sprintf("the boxes' expected frequencies add up to the %d people (the top box is unbounded)", n))


## -- 5: grouped counts ------------------------------------------------------------------

# glmmTMB's Salamanders data: salamanders counted at 23 sites, some affected
# by mining, each visited several times.  A random intercept per site in the
# count part: the negative binomial model and its zero-inflated version beside
# glmmTMB (Laplace approximation, which glmmTMB computes), then the negative
# binomial fitted to the counts in boxes 0, 1-2, 3-5, 6-10 and 11 or more,
# with adaptive Gauss-Hermite quadrature, against the marginal likelihood
# integrated site by site with integrate() over R's pnbinom.
data("Salamanders", package = "glmmTMB")
sal <- Salamanders
heading(sprintf("Salamanders: %d counts at %d sites, from %d to %d, %d zeros", nrow(sal),
                nlevels(sal$site), min(sal$count), max(sal$count), sum(sal$count == 0)))

grouped <- list(
  negbin = list(ours = quenfold(count ~ mined + (1 | site), data = sal, dist = "negbin"),
                peer = glmmTMB::glmmTMB(count ~ mined + (1 | site), family = glmmTMB::nbinom2,
                                        data = sal)),
  zinb = list(ours = quenfold(count ~ mined + (1 | site) | mined, data = sal, dist = "negbin",
                              zero = "inflation"),
              peer = glmmTMB::glmmTMB(count ~ mined + (1 | site), zi = ~ mined,
                                      family = glmmTMB::nbinom2, data = sal)))
for (model in names(grouped)) {
  fit <- grouped[[model]]$ours
  peer <- grouped[[model]]$peer
  # glmmTMB's parameters in the same order: count and zero coefficients, then
  # log(theta) (its dispersion parameter of nbinom2) and the log SD.
  peer_par <- c(unlist(glmmTMB::fixef(peer)[c("cond", "zi")]), log(glmmTMB::sigma(peer)),
                log(attr(glmmTMB::VarCorr(peer)$cond$site, "stddev")))
  peer_se <- sqrt(diag(vcov(peer, full = TRUE)))
  ours_par <- c(coef(fit), `log(theta)` = log(fit$theta), log(fit$sd))
  ours_se <- sqrt(diag(fit$vcov.full))
  heading(model, " with a random intercept per site: quenfold beside glmmTMB")
  side_by_side <- data.frame(names(ours_se), fmt(ours_par), fmt(ours_se), fmt(peer_par),
                             fmt(peer_se), fmt_e(abs(ours_par - peer_par)))
  names(side_by_side) <- c("parameter", "quenfold", "(se)", "glmmTMB", "(se)", "|difference|")
  print_frame(side_by_side)
  k <- length(ours_par)
  ll_diff <- abs(as.numeric(logLik(fit)) - as.numeric(logLik(peer)))
  check(fit$converged && ll_diff <= 1e-5,
        sprintf("Salamanders %s: converged, log-likelihood %.4f within 1e-5 of glmmTMB's (difference %s)",
                model, as.numeric(logLik(fit)), fmt_e(ll_diff)))
  check(max(abs(ours_par - peer_par)[-k]) <= tol$coef &&
          abs(fit$sd - exp(peer_par[[k]])) / exp(peer_par[[k]]) <= 1e-3,
        sprintf("Salamanders %s: estimates within %g and the site SD within 1e-3 relative of glmmTMB's",
                model, tol$coef))
  check(max(abs(ours_se - peer_se) / peer_se) <= 0.02,
        sprintf("Salamanders %s: standard errors within 2%% of glmmTMB's (largest %s)", model,
                fmt_e(max(abs(ours_se - peer_se) / peer_se))))
}
print(VarCorr(grouped$zinb$ours))

sal_box <- data.frame(lower = c(0, 1, 3, 6, 11), upper = c(0, 2, 5, 10, Inf))
sal_bin <- findInterval(sal$count, sal_box$lower)
sal$lower <- sal_box$lower[sal_bin]
sal$upper <- sal_box$upper[sal_bin]
heading("Salamanders in boxes: ",
        paste(sprintf("%s: %d", c("0", "1-2", "3-5", "6-10", "11+"),
                      tabulate(sal_bin, nrow(sal_box))), collapse = ", "))
boxed <- quenfold(cbind(lower, upper) ~ mined + (1 | site), data = sal, dist = "negbin",
                  nAGQ = 25)
print(summary(boxed))

# The marginal log-likelihood of the boxes at par = c(beta, log theta,
# log SD): for each site the integral over its intercept b ~ N(0, SD^2) of
# the product of its boxes' probabilities, by integrate() around the
# integrand's peak (scaled there, so that nothing underflows).
X_sal <- model.matrix(~ mined, sal)
sites <- split(seq_len(nrow(sal)), sal$site)
box_marginal <- function(par) {
  eta <- drop(X_sal %*% par[1:2])
  theta <- exp(par[3])
  sd <- exp(par[4])
  sum(vapply(sites, function(i) {
    log_integrand <- function(z) vapply(z, function(zj) {
      mu <- exp(eta[i] + sd * zj)
      P <- ifelse(sal$upper[i] == Inf,
                  pnbinom(sal$lower[i] - 1, size = theta, mu = mu, lower.tail = FALSE),
                  pnbinom(sal$upper[i], size = theta, mu = mu) -
                    pnbinom(sal$lower[i] - 1, size = theta, mu = mu))
      sum(log(P)) + dnorm(zj, log = TRUE)
    }, 0)
    peak <- optimize(log_integrand, c(-10, 10), maximum = TRUE)
    top <- peak$objective
    value <- integrate(function(z) exp(log_integrand(z) - top), peak$maximum - 15,
                       peak$maximum + 15, rel.tol = 1e-12, subdivisions = 1000L)$value
    top + log(value)
  }, 0))
}
boxed_par <- unname(c(coef(boxed), log(boxed$theta), log(boxed$sd)))
brute <- box_marginal(boxed_par)
check(boxed$converged && abs(as.numeric(logLik(boxed)) - brute) <= 1e-6,
      sprintf("Salamanders in boxes: the quadrature log-likelihood %.6f equals integrate() over pnbinom (difference %s)",
              as.numeric(logLik(boxed)), fmt_e(abs(as.numeric(logLik(boxed)) - brute))))
step <- drop(boxed$vcov.full %*% numDeriv::grad(box_marginal, boxed_par))
check(max(abs(step)) <= tol$coef,
      sprintf("Salamanders in boxes: within %g of the maximum of that likelihood (Newton step %s)",
              tol$coef, fmt_e(max(abs(step)))))
cat(sprintf("  site SD %.4f from the boxes, %.4f from the exact counts\n", boxed$sd,
            grouped$negbin$ours$sd))


## -- Verdict ------------------------------------------------------------------------

verdict()
