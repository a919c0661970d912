# Grouped counts with random slopes and crossed random effects, fitted with
# quenfold and set beside glmmTMB and lme4's glmer.
#
# Data:
#   Owls (glmmTMB): the begging calls (SiblingNegotiation) of owl chicks in
#     599 visits to 27 nests, with the brood size as exposure; the effect of
#     the food treatment varies from nest to nest, (1 + FoodTreatment | Nest).
#   grouseticks (lme4): ticks counted on 403 red grouse chicks, with three
#     grouping factors (brood, chick, location), crossed and nested.
#
#  1. Owls, negative binomial with a correlated random slope, beside glmmTMB:
#     log-likelihoods, fixed effects, SDs and the correlation, times.
#  2. grouseticks, Poisson with three grouping factors, beside glmmTMB and
#     glmer (whose log-likelihood is the same Laplace approximation).
#  3. The Owls counts as a tick-box form records them (0, 1-2, 3-5, 6-10,
#     11-20, over 20): the censored fit, its log-likelihood against an
#     independent Laplace approximation written here from pnbinom and
#     numDeriv, and its estimates against the exact counts' fit.
#
# Every comparison is a check.  Each one is printed as it is made, and the
# script stops with an error at the end if any of them failed.
#
# Usage: Rscript examples/fit-grouped.R [--quick] [output-directory]
#   --quick           a single timing run in 5
#   output-directory  where the table of the comparisons goes; by default
#                     $QF_BUILD_DIR/examples, or build/examples under the
#                     working directory

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "support.R"))  # the command line, check(), verdict()
library(quenfold)
need("glmmTMB", "lme4", "numDeriv")

# Agreement asked of the fits.
tol <- list(
  loglik = 1e-6,     # |log-likelihood - peer's|
  boundary = 1e-5,   # the same at a boundary, which the peer approaches only
  coef = 1e-4,       # |estimate - peer's estimate|
  sd = 1e-3,         # |SD or correlation - peer's|
  reference = 1e-6   # |log-likelihood - the independent Laplace approximation|
)


## -- Printing and timing --------------------------------------------------------

max_abs <- function(a, b) max(abs(unname(a) - unname(b)))
runs <- function(reps) if (reps == 1) "1 run" else paste(reps, "runs")
reps <- if (quick) 1 else 5

# Median times of the contenders, run in turn so that the load of the
# machine falls on all of them; the last fit of each.
race <- function(contenders) {
  seconds <- matrix(0, reps, length(contenders), dimnames = list(NULL, names(contenders)))
  last <- list()
  for (r in seq_len(reps)) for (who in names(contenders))
    seconds[r, who] <- system.time(last[[who]] <- contenders[[who]]())[["elapsed"]]
  list(seconds = apply(seconds, 2, stats::median), fits = last)
}

# The SDs and correlations of one grouping factor: ours from VarCorr() in
# lme4's layout, glmmTMB's from its conditional part.
sd_cor <- function(vc) {
  r <- attr(vc, "correlation")
  list(sd = attr(vc, "stddev"), cor = if (NROW(r) > 1) r[lower.tri(r)] else numeric(0))
}

rows <- list()
record <- function(model, quantity, ours, peer, who) {
  rows[[length(rows) + 1L]] <<- data.frame(model = model, quantity = quantity, quenfold = ours,
                                           peer = peer, against = who)
}

# The comparison of a quenfold fit with a glmmTMB fit: log-likelihood,
# fixed effects and, for each grouping factor, the SDs and correlations.
compare <- function(model, ours, theirs, t_ours, t_theirs, loglik_tol = tol$loglik) {
  ll <- c(quenfold = ours$loglik, glmmTMB = as.numeric(logLik(theirs)))
  fe <- cbind(quenfold = ours$coefficients$count, glmmTMB = glmmTMB::fixef(theirs)$cond)
  cat("  log-likelihood:\n")
  print(ll, digits = 12)
  cat("  fixed effects:\n")
  print(fe, digits = 7)
  vc <- VarCorr(ours)$count
  vc_peer <- VarCorr(theirs)$cond
  for (g in names(vc)) {
    a <- sd_cor(vc[[g]])
    b <- sd_cor(vc_peer[[g]])
    cat(sprintf("  %s: SD %s (glmmTMB %s)%s\n", g, paste(signif(a$sd, 6), collapse = ", "),
                paste(signif(b$sd, 6), collapse = ", "),
                if (length(a$cor)) sprintf(", correlation %s (glmmTMB %s)",
                                           paste(signif(a$cor, 6), collapse = ", "),
                                           paste(signif(b$cor, 6), collapse = ", ")) else ""))
    check(max_abs(a$sd, b$sd) <= tol$sd, sprintf("%s, %s: the SDs agree with glmmTMB's (%s)",
                                                 model, g, fmt_e(max_abs(a$sd, b$sd))))
    if (length(a$cor))
      check(max_abs(a$cor, b$cor) <= tol$sd,
            sprintf("%s, %s: the correlation agrees with glmmTMB's (%s)", model, g,
                    fmt_e(max_abs(a$cor, b$cor))))
    for (j in seq_along(a$sd)) record(model, paste0("sd ", names(a$sd)[j], " | ", g), a$sd[j],
                                      b$sd[j], "glmmTMB")
  }
  cat(sprintf("  time: quenfold %.3f s, glmmTMB %.3f s: glmmTMB takes %.1f times as long (median of %s)\n",
              t_ours, t_theirs, t_theirs / t_ours, runs(reps)))
  check(ll[[1]] >= ll[[2]] - 1e-8 && ll[[1]] - ll[[2]] <= loglik_tol,
        sprintf("%s: the log-likelihood is glmmTMB's or above it, by %s", model,
                fmt_e(ll[[1]] - ll[[2]])))
  check(max_abs(fe[, 1], fe[, 2]) <= tol$coef,
        sprintf("%s: the fixed effects agree with glmmTMB's (%s)", model,
                fmt_e(max_abs(fe[, 1], fe[, 2]))))
  record(model, "log-likelihood", ll[[1]], ll[[2]], "glmmTMB")
  for (j in seq_len(nrow(fe))) record(model, rownames(fe)[j], fe[j, 1], fe[j, 2], "glmmTMB")
}


## -- 1: Owls, a correlated random slope ------------------------------------------

heading("Owls: negative binomial, (1 + FoodTreatment | Nest), the brood size as exposure")
data("Owls", package = "glmmTMB", envir = environment())
owls_formula <- SiblingNegotiation ~ FoodTreatment * SexParent + offset(log(BroodSize)) +
  (1 + FoodTreatment | Nest)
owls_race <- race(list(
  ours = function() quenfold(owls_formula, Owls, dist = "negbin", threads = 1),
  # (glmmTMB warns that its Hessian is not positive definite: the maximum
  # lies at a correlation of 1)
  theirs = function() suppressWarnings(glmmTMB::glmmTMB(owls_formula, Owls,
                                                        family = glmmTMB::nbinom2))))
owls <- owls_race$fits$ours
print(VarCorr(owls))
check(owls$converged, "Owls: the fit converged")
compare("Owls", owls, owls_race$fits$theirs, owls_race$seconds[["ours"]],
        owls_race$seconds[["theirs"]], loglik_tol = tol$boundary)


## -- 2: grouseticks, three grouping factors ------------------------------------

heading("grouseticks: Poisson, (1 | BROOD) + (1 | INDEX) + (1 | LOCATION)")
data("grouseticks", package = "lme4", envir = environment())
ticks_formula <- TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) + (1 | INDEX) + (1 | LOCATION)
ticks_race <- race(list(
  ours = function() quenfold(ticks_formula, grouseticks, threads = 1),
  theirs = function() glmmTMB::glmmTMB(ticks_formula, grouseticks, family = poisson),
  glmer = function() lme4::glmer(ticks_formula, grouseticks, family = poisson)))
ticks <- ticks_race$fits$ours
print(VarCorr(ticks))
check(ticks$converged, "grouseticks: the fit converged")
compare("grouseticks", ticks, ticks_race$fits$theirs, ticks_race$seconds[["ours"]],
        ticks_race$seconds[["theirs"]])
ll_glmer <- as.numeric(logLik(ticks_race$fits$glmer))
cat(sprintf("  glmer: log-likelihood %.10f, %.3f s (%.1f times quenfold's)\n", ll_glmer,
            ticks_race$seconds[["glmer"]], ticks_race$seconds[["glmer"]] /
              ticks_race$seconds[["ours"]]))
# (glmer's optimiser stops a little short of the maximum of the same
# Laplace approximation: its estimates are within 1e-4 of ours, its
# log-likelihood some 1e-5 below)
check(ticks$loglik >= ll_glmer - 1e-8 && ticks$loglik - ll_glmer <= tol$boundary * 10,
      sprintf("grouseticks: the log-likelihood is glmer's or above it, by %s",
              fmt_e(ticks$loglik - ll_glmer)))
check(max_abs(ticks$coefficients$count, lme4::fixef(ticks_race$fits$glmer)) <= tol$coef,
      sprintf("grouseticks: the fixed effects agree with glmer's (%s)",
              fmt_e(max_abs(ticks$coefficients$count, lme4::fixef(ticks_race$fits$glmer)))))
record("grouseticks", "log-likelihood", ticks$loglik, ll_glmer, "glmer")


## -- 3: the Owls counts in tick boxes ------------------------------------------

heading("Owls in tick boxes: 0, 1-2, 3-5, 6-10, 11-20, over 20")
boxes <- c(0, 1, 3, 6, 11, 21)
box <- findInterval(Owls$SiblingNegotiation, boxes)
Owls$lower <- boxes[box]
Owls$upper <- c(boxes[-1] - 1, Inf)[box]
print(table(box = paste0(Owls$lower, "-", ifelse(is.finite(Owls$upper), Owls$upper, "")),
            useNA = "no"))
boxed_formula <- cbind(lower, upper) ~ FoodTreatment * SexParent + offset(log(BroodSize)) +
  (1 + FoodTreatment | Nest)
t_boxed <- system.time(boxed <- quenfold(boxed_formula, Owls, dist = "negbin",
                                         threads = 1))[["elapsed"]]
print(VarCorr(boxed))
cat(sprintf("  the censored fit: log-likelihood %.8f, %d iterations, %.3f s\n", boxed$loglik,
            boxed$optim$iterations, t_boxed))
check(boxed$converged, "Owls in boxes: the fit converged")

# An independent Laplace approximation at the censored fit's estimates.
# Each nest's effects are b = Lambda u with u ~ N(0, I) (Lambda the
# fit's lower-triangular factor), and the nests are independent: log L is
# the sum over the nests of h(u^) - log det(-h''(u^)) / 2, with
# h(u) = sum log P(lower <= Y <= upper | u) - |u|^2 / 2, the probability of a
# box the sum of its dnbinom terms, that of the open top box pnbinom's upper
# tail; the mode by Newton steps on numDeriv's gradient and Hessian.
laplace_by_hand <- function(fit, data) {
  X <- stats::model.matrix(~ FoodTreatment * SexParent, data)
  eta0 <- drop(X %*% fit$coefficients$count) + log(data$BroodSize)
  th <- unname(fit$covpar)
  L <- matrix(c(exp(th[1]), th[2], 0, exp(th[3])), 2)
  theta <- fit$theta
  steps <- list(eps = 1e-2, zero.tol = 1e3, r = 3, d = 0.1)
  total <- 0
  for (nest in levels(data$Nest)) {
    at <- which(data$Nest == nest)
    Zn <- cbind(1, data$FoodTreatment[at] == "Satiated")
    lo <- data$lower[at]
    up <- data$upper[at]
    h <- function(u) {
      mu <- exp(eta0[at] + drop(Zn %*% (L %*% u)))
      sum(vapply(seq_along(at), function(i) {
        if (is.finite(up[i])) log(sum(stats::dnbinom(lo[i]:up[i], size = theta, mu = mu[i])))
        else stats::pnbinom(lo[i] - 1, size = theta, mu = mu[i], lower.tail = FALSE,
                            log.p = TRUE)
      }, 0)) - sum(u^2) / 2
    }
    hess <- function(u) numDeriv::hessian(h, u, method.args = steps)
    u <- c(0, 0)
    for (it in 1:8) u <- u - solve(hess(u), numDeriv::grad(h, u, method.args = steps))
    total <- total + h(u) - as.numeric(determinant(-hess(u))$modulus) / 2
  }
  total
}
by_hand <- laplace_by_hand(boxed, Owls)
cat(sprintf("  the independent Laplace approximation: %.8f\n", by_hand))
check(abs(boxed$loglik - by_hand) <= tol$reference,
      sprintf("Owls in boxes: the log-likelihood is the independent evaluation's (%s)",
              fmt_e(boxed$loglik - by_hand)))
check(max(abs(boxed$gradient)) < 1e-4,
      sprintf("Owls in boxes: the score vanishes at the estimate (largest %s)",
              fmt_e(max(abs(boxed$gradient)))))
record("Owls in boxes", "log-likelihood", boxed$loglik, by_hand, "Laplace by hand")

# The boxes keep most of what the exact counts tell: each fixed effect
# within two of its standard errors of the exact counts' estimate.
se_boxed <- sqrt(diag(vcov(boxed)))[seq_along(boxed$coefficients$count)]
shift <- (boxed$coefficients$count - owls$coefficients$count) / se_boxed
print(cbind(exact = owls$coefficients$count, boxes = boxed$coefficients$count, se = se_boxed,
            `shift in SEs` = shift), digits = 4)
check(all(is.finite(se_boxed)) && max(abs(shift)) < 2,
      sprintf("Owls in boxes: the fixed effects are within 2 SEs of the exact counts' (largest %.2f)",
              max(abs(shift))))
for (j in seq_along(shift)) record("Owls in boxes", names(shift)[j], boxed$coefficients$count[j],
                                   owls$coefficients$count[j], "exact counts")

table_file <- file.path(outdir, "grouped-comparison.csv")
utils::write.csv(do.call(rbind, rows), table_file, row.names = FALSE)
cat(sprintf("\n  the comparisons are in %s\n", table_file))


## -- Verdict ------------------------------------------------------------------------

verdict()
