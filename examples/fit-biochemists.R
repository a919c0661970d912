# Count regressions of publication counts fitted with quenfold's compiled
# likelihoods, set beside the R tools that statisticians already trust.
#
# Data: bioChemists from pscl, 915 biochemistry PhD students.  The response
# `art` is the number of articles published in the last three years of the
# PhD; the regressors fem, mar, kid5, phd and ment enter the count part and,
# in the zero-inflated models, the zero part as well.
#
#  1. The Poisson, negative binomial, zero-inflated Poisson and zero-inflated
#     negative binomial models, fitted by optim(method = "BFGS") with the
#     library's negative log-likelihood as `fn` and its gradient as `gr`, and
#     standard errors from optimHess on that gradient.
#  2. Estimates, standard errors, log-likelihoods and AIC beside glm, MASS::glm.nb
#     and pscl::zeroinfl.
#  3. The four models fitted again to the counts binned as a survey records
#     them (0, 1-2, 3-5, 6-10, 11-20), and each student's expected count
#     within the bin under the interval ZINB fit (EZinb).
#  4. A hanging rootogram of the four complete-data fits, written as a PNG.
#  5. ZinbNLL + ZinbGrad on a large synthetic data set, split into blocks of
#     observations over all cores.
#  6. The time of the library-driven ZINB fit against pscl::zeroinfl.
#
# Every comparison is a check.  Each one is printed as it is made, and the
# script stops with an error at the end if any of them failed.
#
# Usage: Rscript examples/fit-biochemists.R [--quick] [output-directory]
#   --quick           a small synthetic set in 5 and a single timing run in 6
#   output-directory  where the rootogram and the expected counts within the
#                     bins go; by default $QF_BUILD_DIR/examples, or
#                     build/examples under the working directory

args <- commandArgs(trailingOnly = TRUE)
options_given <- args[startsWith(args, "--")]
if (length(setdiff(options_given, "--quick")) > 0 || sum(!startsWith(args, "--")) > 1)
  stop("usage: Rscript examples/fit-biochemists.R [--quick] [output-directory]", call. = FALSE)
quick <- "--quick" %in% args
outdir <- args[!startsWith(args, "--")]
if (length(outdir) == 0)
  outdir <- file.path(Sys.getenv("QF_BUILD_DIR", "build"), "examples")

invisible(loadNamespace("quenfold"))  # the package is the shared library and nothing else
for (pkg in c("MASS", "pscl", "numDeriv", "parallel"))
  if (!requireNamespace(pkg, quietly = TRUE)) stop("package ", pkg, " is needed", call. = FALSE)

options(width = 120)

# Agreement asked of the fits and of the parallel sums.
tol <- list(
  loglik = 1e-6,     # |log-likelihood - peer's|
  coef = 1e-3,       # |estimate - peer's estimate|, every parameter
  reference = 1e-10, # relative, library value against the same value computed in R
  parallel = 1e-12   # relative, summed blocks against one call
)
# Relative convergence tolerance of every optim fit, the peers' included.
reltol <- 1e-12


## -- Checks -----------------------------------------------------------------

ledger <- new.env()
ledger$passed <- 0L
ledger$failed <- character()

check <- function(ok, what) {
  ok <- isTRUE(ok)
  cat(if (ok) "  check ok:     " else "  check FAILED: ", what, "\n", sep = "")
  if (ok) ledger$passed <- ledger$passed + 1L else ledger$failed <- c(ledger$failed, what)
  invisible(ok)
}

rel_diff <- function(a, b) max(abs(a - b) / pmax(abs(b), .Machine$double.xmin))

heading <- function(...) cat("\n== ", ..., "\n", sep = "")


## -- The library's entry points ---------------------------------------------

# The library's entry points as R functions of the parameter vector.  The
# data are coerced once and shared by every entry point made from them:
#   call <- ten_arg(y, exposure, X, Z); nll <- call("ZinbNLL", 1)
# so that each evaluation is a single .C call.  `a` and `b` are the counts and
# exposures of complete data, or the lower and upper ends of the count
# intervals.  The library checks no sizes, so the lengths are checked here;
# it answers infinities and NaNs with IEEE values, so NAOK lets them through.
seven_arg <- function(a, b, X) {
  n <- nrow(X); p <- ncol(X)
  stopifnot(length(a) == n, length(b) == n)
  a <- as.double(a); b <- as.double(b); X <- as.double(X)
  n <- as.integer(n); p <- as.integer(p)
  function(name, len) function(par)
    .C(name, as.double(par), a, b, X, n, p, result = double(len),
       NAOK = TRUE, PACKAGE = "quenfold")$result
}

ten_arg <- function(a, b, X, Z) {
  n <- nrow(X); p <- ncol(X); q <- ncol(Z)
  stopifnot(length(a) == n, length(b) == n, nrow(Z) == n)
  a <- as.double(a); b <- as.double(b); X <- as.double(X); Z <- as.double(Z)
  n <- as.integer(n); p <- as.integer(p); q <- as.integer(q)
  function(name, len) function(par)
    .C(name, as.double(par), a, b, X, n, p, Z, 0L, q, result = double(len),
       NAOK = TRUE, PACKAGE = "quenfold")$result
}

models <- list(
  pois   = list(label = "Poisson", stem = "Pois", zero = FALSE, theta = FALSE),
  negbin = list(label = "negative binomial", stem = "Negbin", zero = FALSE, theta = TRUE),
  zip    = list(label = "zero-inflated Poisson", stem = "Zip", zero = TRUE, theta = FALSE),
  zinb   = list(label = "zero-inflated negative binomial", stem = "Zinb", zero = TRUE, theta = TRUE)
)

# Parameter layout of the library: count coefficients, zero coefficients,
# then log(theta).
param_names <- function(model, X, Z) {
  m <- models[[model]]
  c(paste0("count_", colnames(X)), if (m$zero) paste0("zero_", colnames(Z)),
    if (m$theta) "log(theta)")
}

# Negative log-likelihood and gradient of one model on one data set.
objective <- function(model, a, b, X, Z, censored = FALSE) {
  m <- models[[model]]
  labels <- param_names(model, X, Z)
  make <- if (m$zero) ten_arg(a, b, X, Z) else seven_arg(a, b, X)
  nll <- if (censored) paste0("Cens", m$stem) else paste0(m$stem, "NLL")
  grad <- if (censored) paste0("Cens", m$stem, "Grad") else paste0(m$stem, "Grad")
  list(nll = make(nll, 1L), grad = make(grad, length(labels)), names = labels)
}

needed <- c(unlist(lapply(models, function(m)
  c(paste0(m$stem, c("NLL", "Grad")), paste0("Cens", m$stem), paste0("Cens", m$stem, "Grad")))),
  "EZinb")
unregistered <- setdiff(needed, names(getDLLRegisteredRoutines("quenfold")$.C))
if (length(unregistered) > 0)
  stop("the installed quenfold does not register ", paste(unregistered, collapse = ", "),
       call. = FALSE)

# Maximum likelihood by BFGS on the library's value and gradient; standard
# errors from the Hessian that optimHess forms by differencing the gradient.
fit_ml <- function(obj, start) {
  opt <- optim(start, obj$nll, obj$grad, method = "BFGS",
               control = list(maxit = 10000, reltol = reltol))
  vcov <- solve(optimHess(opt$par, obj$nll, obj$grad))
  list(par = setNames(opt$par, obj$names), vcov = vcov,
       se = setNames(sqrt(diag(vcov)), obj$names),
       loglik = -opt$value, npar = length(opt$par),
       convergence = opt$convergence, counts = opt$counts)
}


## -- The same models written in R -------------------------------------------

# Means, zero-inflation probabilities and dispersion of a fit, from R's own
# arithmetic (no exposure: every exposure here is 1).
unpack <- function(model, par, X, Z) {
  m <- models[[model]]
  p <- ncol(X)
  out <- list(mu = exp(drop(X %*% par[seq_len(p)])), pi0 = 0, theta = NULL)
  if (m$zero) out$pi0 <- plogis(drop(Z %*% par[p + seq_len(ncol(Z))]))
  if (m$theta) out$theta <- exp(par[length(par)])
  out
}

# Probability of count k under the model, from dpois and dnbinom; every
# argument is recycled to the length of k.
dcount <- function(k, u) {
  base <- if (is.null(u$theta)) dpois(k, u$mu) else dnbinom(k, size = u$theta, mu = u$mu)
  (1 - u$pi0) * base + u$pi0 * (k == 0)
}

# Every (observation, count) pair of the intervals, for sums over the bins.
interval_grid <- function(lower, upper) {
  width <- upper - lower + 1
  obs <- rep(seq_along(lower), width)
  list(obs = obs, k = lower[obs] + sequence(width) - 1)
}

# The quantities of unpack repeated for every pair of the grid.
on_grid <- function(u, grid) {
  u$mu <- u$mu[grid$obs]
  if (length(u$pi0) > 1) u$pi0 <- u$pi0[grid$obs]
  u
}

# Interval log-likelihood, and the mean count within the interval, in R.
interval_loglik_r <- function(model, par, X, Z, grid) {
  P <- dcount(grid$k, on_grid(unpack(model, par, X, Z), grid))
  sum(log(rowsum(P, grid$obs)))
}

interval_mean_r <- function(par, X, Z, grid) {
  P <- dcount(grid$k, on_grid(unpack("zinb", par, X, Z), grid))
  drop(rowsum(grid$k * P, grid$obs) / rowsum(P, grid$obs))
}


## -- Printing ---------------------------------------------------------------

fmt <- function(x, digits = 6) formatC(x, digits = digits, format = "f")
fmt_e <- function(x) formatC(x, digits = 1, format = "e")

print_frame <- function(df) print(df, row.names = FALSE)
runs <- function(reps) if (reps == 1) "1 run" else paste(reps, "runs")


## -- 1 and 2: complete-data fits beside glm, glm.nb and zeroinfl ------------

data("bioChemists", package = "pscl", envir = environment())
y <- bioChemists$art
n <- length(y)
X <- model.matrix(~ fem + mar + kid5 + phd + ment, data = bioChemists)
Z <- X
ones <- rep(1, n)
count_formula <- art ~ fem + mar + kid5 + phd + ment
zi_formula <- art ~ fem + mar + kid5 + phd + ment | fem + mar + kid5 + phd + ment
p <- ncol(X)
q <- ncol(Z)

heading(sprintf("bioChemists: %d students, articles from %d to %d, %d with none",
                n, min(y), max(y), sum(y == 0)))

complete <- lapply(setNames(nm = names(models)), function(model) objective(model, y, ones, X, Z))

# Poisson from the log of the mean count, the others from the simpler fits.
fits <- list()
fits$pois <- fit_ml(complete$pois, c(log(mean(y)), rep(0, p - 1)))
fits$negbin <- fit_ml(complete$negbin, c(fits$pois$par, 0))
fits$zip <- fit_ml(complete$zip, c(fits$pois$par, rep(0, q)))
zinb_start <- c(fits$negbin$par[1:p], fits$zip$par[p + 1:q], fits$negbin$par[p + 1])
fits$zinb <- fit_ml(complete$zinb, zinb_start)

# The peers, each asked for the same tight convergence.  Their estimates are
# named as the library lays them out.
glm_control <- glm.control(epsilon = 1e-12, maxit = 100)
zi_control <- pscl::zeroinfl.control(reltol = reltol)
peer_fit <- function(label, short, g, par, se) {
  list(label = label, short = short, par = par, se = se,
       loglik = as.numeric(logLik(g)), aic = AIC(g))
}
peers <- list()
g <- glm(count_formula, family = poisson, data = bioChemists, control = glm_control)
peers$pois <- peer_fit("glm(family = poisson)", "glm", g,
                       setNames(coef(g), paste0("count_", names(coef(g)))), sqrt(diag(vcov(g))))
g <- MASS::glm.nb(count_formula, data = bioChemists, control = glm_control)
peers$negbin <- peer_fit("MASS::glm.nb", "glm.nb", g,
                         setNames(c(coef(g), log(g$theta)),
                                  c(paste0("count_", names(coef(g))), "log(theta)")),
                         c(sqrt(diag(vcov(g))), g$SE.theta / g$theta))  # delta method
g <- pscl::zeroinfl(zi_formula, data = bioChemists, dist = "poisson", control = zi_control)
peers$zip <- peer_fit("pscl::zeroinfl(dist = \"poisson\")", "zeroinfl", g,
                      coef(g), sqrt(diag(vcov(g))))
g <- pscl::zeroinfl(zi_formula, data = bioChemists, dist = "negbin", control = zi_control)
peers$zinb <- peer_fit("pscl::zeroinfl(dist = \"negbin\")", "zeroinfl", g,
                       c(coef(g), `log(theta)` = log(g$theta)),
                       c(sqrt(diag(vcov(g))), g$SE.logtheta))
for (model in names(models))
  stopifnot(identical(names(peers[[model]]$par), names(fits[[model]]$par)))

for (model in names(models)) {
  fit <- fits[[model]]
  peer <- peers[[model]]
  heading(sprintf("%s: quenfold through optim BFGS beside %s", models[[model]]$label, peer$label))
  side_by_side <- data.frame(names(fit$par), fmt(fit$par), fmt(fit$se),
                             fmt(peer$par), fmt(peer$se), fmt_e(abs(fit$par - peer$par)))
  names(side_by_side) <- c("parameter", "quenfold", "(se)", peer$short, "(se)", "|difference|")
  print_frame(side_by_side)
  check(fit$convergence == 0, sprintf("%s: optim converged (%d values, %d gradients)",
                                      model, fit$counts[1], fit$counts[2]))
  check(abs(fit$loglik - peer$loglik) <= tol$loglik,
        sprintf("%s: log-likelihood within %g of the peer's (difference %s)", model, tol$loglik,
                fmt_e(abs(fit$loglik - peer$loglik))))
  check(max(abs(fit$par - peer$par)) <= tol$coef,
        sprintf("%s: every estimate within %g of the peer's (largest difference %s)", model,
                tol$coef, fmt_e(max(abs(fit$par - peer$par)))))
}

aic <- function(loglik, npar) 2 * npar - 2 * loglik
heading("log-likelihoods and AIC")
loglik <- vapply(fits, `[[`, 0, "loglik")
npar <- vapply(fits, `[[`, 0, "npar")
peer_loglik <- vapply(peers, `[[`, 0, "loglik")
print_frame(data.frame(
  model = names(models), peer = vapply(peers, `[[`, "", "short"), df = npar,
  `logLik quenfold` = fmt(loglik, 4), `logLik peer` = fmt(peer_loglik, 4),
  `|difference|` = fmt_e(abs(loglik - peer_loglik)),
  `AIC quenfold` = fmt(aic(loglik, npar), 3),
  `AIC peer` = fmt(vapply(peers, `[[`, 0, "aic"), 3),
  `se vs peer` = fmt_e(vapply(names(models), function(m)
    max(abs(fits[[m]]$se - peers[[m]]$se) / peers[[m]]$se), 0)),
  check.names = FALSE))
cat("  se vs peer: largest relative difference of the standard errors.  glm.nb's hold theta\n",
    "  fixed and come from the expected information, the others from the observed one.\n", sep = "")


## -- 3: interval-censored fits on the bins alone -----------------------------

bins <- data.frame(lower = c(0, 1, 3, 6, 11), upper = c(0, 2, 5, 10, 20))
bin_label <- ifelse(bins$lower == bins$upper, bins$lower, paste0(bins$lower, "-", bins$upper))
stopifnot(all(y >= 0 & y <= max(bins$upper)))
bin <- findInterval(y, bins$lower)
lower <- bins$lower[bin]
upper <- bins$upper[bin]
grid <- interval_grid(lower, upper)

heading("binned as a survey records them: ",
        paste(sprintf("%s: %d", bin_label, tabulate(bin, nrow(bins))), collapse = ", "))

censored <- lapply(setNames(nm = names(models)), function(model)
  objective(model, lower, upper, X, Z, censored = TRUE))
interval_fits <- lapply(setNames(nm = names(models)), function(model)
  fit_ml(censored[[model]], unname(fits[[model]]$par)))

for (model in names(models)) {
  fit <- interval_fits[[model]]
  heading(models[[model]]$label, " on the bins alone, beside the fit to the exact counts")
  side_by_side <- data.frame(names(fit$par), fmt(fits[[model]]$par), fmt(fits[[model]]$se),
                             fmt(fit$par), fmt(fit$se))
  names(side_by_side) <- c("parameter", "exact counts", "(se)", "bins only", "(se)")
  print_frame(side_by_side)
  cat(sprintf("  interval log-likelihood %.4f, AIC %.3f\n", fit$loglik, aic(fit$loglik, fit$npar)))
  check(fit$convergence == 0,
        sprintf("%s, bins: optim converged (%d values, %d gradients)", model, fit$counts[1],
                fit$counts[2]))
  ll_r <- interval_loglik_r(model, fit$par, X, Z, grid)
  check(rel_diff(fit$loglik, ll_r) <= tol$reference,
        sprintf("%s, bins: log-likelihood equals %s summed over the bins (relative %s)",
                model, if (models[[model]]$theta) "dnbinom" else "dpois",
                fmt_e(rel_diff(fit$loglik, ll_r))))
  # How far the fit lies from the maximum of R's own interval log-likelihood:
  # the Newton step from R's slope there, through the fit's covariance.
  slope <- numDeriv::grad(function(par) interval_loglik_r(model, par, X, Z, grid), fit$par)
  step <- drop(fit$vcov %*% slope)
  check(max(abs(step)) <= tol$coef,
        sprintf("%s, bins: the fit is within %g of that log-likelihood's maximum (Newton step %s)",
                model, tol$coef, fmt_e(max(abs(step)))))
}

heading("expected articles within each bin under the interval ZINB fit (EZinb)")
expected_in_bin <- ten_arg(lower, upper, X, Z)("EZinb", n)(interval_fits$zinb$par)
print_frame(data.frame(
  bin = bin_label,
  students = tabulate(bin, nrow(bins)),
  `mean EZinb` = fmt(tapply(expected_in_bin, bin, mean), 3),
  `lowest` = fmt(tapply(expected_in_bin, bin, min), 3),
  `highest` = fmt(tapply(expected_in_bin, bin, max), 3),
  `mean of the true counts` = fmt(tapply(y, bin, mean), 3), check.names = FALSE))
cat(sprintf("  articles in all: %.1f expected from the bins, %d recorded\n",
            sum(expected_in_bin), sum(y)))
per_student <- data.frame(student = seq_len(n), lower = lower, upper = upper,
                          expected = round(expected_in_bin, 6), recorded = y)
cat("  the first two students of each bin:\n")
print(per_student[unlist(lapply(split(seq_len(n), bin), head, 2)), ], row.names = FALSE)
dir.create(outdir, recursive = TRUE, showWarnings = FALSE)
csv_file <- file.path(normalizePath(outdir), "biochemists-expected-in-bin.csv")
write.csv(per_student, csv_file, row.names = FALSE)
cat("  every student's expected count written to ", csv_file, "\n", sep = "")
deviation <- rel_diff(expected_in_bin, interval_mean_r(interval_fits$zinb$par, X, Z, grid))
check(deviation <= tol$reference,
      sprintf("EZinb equals sum(k P(k)) / sum(P(k)) over the bin from dnbinom (relative %s)",
              fmt_e(deviation)))
check(all(expected_in_bin >= lower & expected_in_bin <= upper),
      "every EZinb value lies within its bin")


## -- 4: rootogram -------------------------------------------------------------

# Hanging rootogram: for each count, a bar of height sqrt(observed frequency)
# hangs from sqrt(expected frequency); where a bar ends above the zero line
# the model expects more than was seen, below it fewer.
rootogram <- function(file, fits, y, X, Z) {
  counts <- 0:max(y)
  observed <- tabulate(y + 1, length(counts))
  png(file, width = 2000, height = 1600, res = 200)
  on.exit(dev.off())
  par(mfrow = c(2, 2), mar = c(3.8, 4.2, 3, 1), mgp = c(2.4, 0.7, 0), oma = c(0, 0, 2.2, 0),
      las = 1)
  expected <- lapply(names(fits), function(model) {
    u <- unpack(model, fits[[model]]$par, X, Z)
    vapply(counts, function(k) sum(dcount(k, u)), 0)
  })
  names(expected) <- names(fits)
  bottoms <- unlist(lapply(expected, function(e) sqrt(e) - sqrt(observed)))
  ylim <- range(0, bottoms, sqrt(unlist(expected)))
  for (model in names(fits)) {
    top <- sqrt(expected[[model]])
    bottom <- top - sqrt(observed)
    plot(NA, xlim = c(-0.6, max(counts) + 0.6), ylim = ylim, xaxt = "n",
         xlab = "articles in the last three years of the PhD", ylab = "sqrt(frequency)",
         main = sprintf("%s\nlog-likelihood %.2f, AIC %.1f", models[[model]]$label,
                        fits[[model]]$loglik, aic(fits[[model]]$loglik, fits[[model]]$npar)),
         cex.main = 1)
    axis(1, at = counts)
    abline(h = seq(-2, 20, 2), col = "grey92")
    rect(counts - 0.4, bottom, counts + 0.4, top, col = "grey75", border = "grey35")
    abline(h = 0, col = "black", lwd = 1.5)
    lines(counts, top, col = "firebrick", lwd = 2)
    points(counts, top, col = "firebrick", pch = 19, cex = 0.9)
  }
  mtext("bioChemists: hanging rootograms of the four count models fitted with quenfold",
        outer = TRUE, line = 0.6, cex = 1.1, font = 2)
  legend("topright", bty = "n", inset = 0.02,
         legend = c("sqrt(expected frequency)", "sqrt(observed frequency), hanging"),
         col = c("firebrick", "grey35"), pt.bg = c(NA, "grey75"), lwd = c(2, NA),
         pch = c(19, 22), pt.cex = c(0.9, 2))
}

png_file <- file.path(normalizePath(outdir), "biochemists-rootogram.png")
heading("rootogram")
rootogram(png_file, fits, y, X, Z)
cat("  written to ", png_file, "\n", sep = "")
check(file.exists(png_file) && file.size(png_file) > 0, "the rootogram PNG was written")


## -- 5: the likelihood split over all cores -----------------------------------

synthetic_zinb <- function(n) {
  set.seed(2024)
  X <- cbind(1, matrix(rnorm(n * 4), n, 4))
  Z <- cbind(1, X[, 2], runif(n))
  par <- c(0.5, 0.3, -0.2, 0.1, 0.25, -1, 0.5, -0.4, log(1.5))
  u <- unpack("zinb", par, X, Z)
  y <- ifelse(runif(n) < u$pi0, 0, rnbinom(n, size = u$theta, mu = u$mu))
  list(y = y, X = X, Z = Z, par = par)
}

# Median elapsed time of `reps` calls of f, and the value of the last call.
timed <- function(f, reps) {
  seconds <- numeric(reps)
  for (r in seq_len(reps)) seconds[r] <- system.time(value <- f())[["elapsed"]]
  list(seconds = median(seconds), value = value)
}

n_big <- if (quick) 2e4 else 1e6
cores <- max(1L, parallel::detectCores(), na.rm = TRUE)
heading(sprintf("ZinbNLL + ZinbGrad on %d synthetic observations, in %d blocks on %d cores",
                n_big, cores, cores))
syn <- synthetic_zinb(n_big)
# A point away from the truth, where every entry of the gradient is of the
# order of n, so that a relative comparison is meaningful.
at_par <- syn$par + 0.1
zinb_pair <- function(call) list(nll = call("ZinbNLL", 1L), grad = call("ZinbGrad", length(at_par)))
whole <- zinb_pair(ten_arg(syn$y, rep(1, n_big), syn$X, syn$Z))
blocks <- lapply(split(seq_len(n_big), cut(seq_len(n_big), cores, labels = FALSE)), function(rows)
  zinb_pair(ten_arg(syn$y[rows], rep(1, length(rows)), syn$X[rows, , drop = FALSE],
                    syn$Z[rows, , drop = FALSE])))

# The entry points keep no state, so the blocks can be evaluated anywhere.
# Each worker keeps its block for the whole run and receives only the
# parameter vector, as it would inside an optimiser; forking afresh for every
# evaluation (mclapply) would cost more than the evaluation itself once the
# data are large.  The parts are added in block order.
cluster <- parallel::makeCluster(cores, type = if (.Platform$OS.type == "unix") "FORK" else "PSOCK")
invisible(parallel::clusterEvalQ(cluster, loadNamespace("quenfold")))
invisible(parallel::clusterApply(cluster, blocks, function(b) {
  assign("block", b, envir = globalenv())
  NULL
}))
evaluate_block <- function(par) c(block$nll(par), block$grad(par))
one_call <- function() c(whole$nll(at_par), whole$grad(at_par))
split_call <- function() Reduce(`+`, parallel::clusterCall(cluster, evaluate_block, at_par))

single <- one_call()
summed <- split_call()
check(all(is.finite(single)) && rel_diff(summed, single) <= tol$parallel,
      sprintf("the summed blocks equal the single call to %g relative (largest %s)",
              tol$parallel, fmt_e(rel_diff(summed, single))))
reps <- if (quick) 3 else 10
t_one <- timed(one_call, reps)$seconds
t_split <- timed(split_call, reps)$seconds
parallel::stopCluster(cluster)
cat(sprintf("  one call: %.4f s; %d blocks on %d cores: %.4f s; speed-up %.2f (median of %s)\n",
            t_one, cores, cores, t_split, t_one / t_split, runs(reps)))


## -- 6: the ZINB fit against pscl::zeroinfl ------------------------------------

heading("time of the ZINB fit, quenfold through optim against pscl::zeroinfl")
# The same start, the same tolerance, the Hessian in both; zeroinfl also
# builds its model frame and design matrices, which is part of what a user
# waits for.
zinb_zi_start <- list(count = unname(zinb_start[1:p]), zero = unname(zinb_start[p + 1:q]),
                      theta = exp(unname(zinb_start[p + q + 1])))
ours <- function() fit_ml(objective("zinb", y, ones, X, Z), zinb_start)
theirs <- function() pscl::zeroinfl(zi_formula, data = bioChemists, dist = "negbin",
                                    control = pscl::zeroinfl.control(reltol = reltol,
                                                                     start = zinb_zi_start))
reps <- if (quick) 1 else 10
t_ours <- timed(ours, reps)
t_theirs <- timed(theirs, reps)
cat(sprintf("  quenfold: %.3f s (%d values, %d gradients)\n", t_ours$seconds,
            t_ours$value$counts[1], t_ours$value$counts[2]))
cat(sprintf("  zeroinfl: %.3f s (%d values, %d gradients)\n", t_theirs$seconds,
            t_theirs$value$optim$counts[1], t_theirs$value$optim$counts[2]))
cat(sprintf("  zeroinfl takes %.2f times as long as quenfold (median of %s)\n",
            t_theirs$seconds / t_ours$seconds, runs(reps)))
check(abs(t_ours$value$loglik - t_theirs$value$loglik) <= tol$loglik,
      sprintf("the timed fits reach the same log-likelihood (difference %s)",
              fmt_e(abs(t_ours$value$loglik - t_theirs$value$loglik))))


## -- Verdict ----------------------------------------------------------------

cat(sprintf("\nchecks: %d passed, %d failed\n", ledger$passed, length(ledger$failed)))
if (length(ledger$failed) > 0)
  stop("failed checks:\n  ", paste(ledger$failed, collapse = "\n  "), call. = FALSE)
