# The library through .C against R, each pair timed side by side in one run
# with the bench package; the ratios are what to quote (the machines are
# shared and noisy, the absolute times are printed for context only).
#
#  1. ZinbNLL + ZinbGrad at n = 1e5 against the same negative log-likelihood
#     and score written the way R packages write them: vectorised dnbinom,
#     plogis and an analytic score with digamma.
#  2. A whole ZINB fit of bioChemists: the library's value and gradient
#     driven by optim against pscl::zeroinfl, both from the same kind of
#     starting values and both ending with a Hessian.
#
# Usage: Rscript bench/r-bench.R  (with quenfold installed; tools/bench r does that)

for (pkg in c("bench", "pscl"))
  if (!requireNamespace(pkg, quietly = TRUE)) stop("package ", pkg, " is needed", call. = FALSE)
invisible(loadNamespace("quenfold"))
options(width = 120)

# Median time in ms of calling each function of a named list: each is run
# until it has taken `min_time` seconds in all, garbage collections included
# (a fit pays for them too).  bench::mark runs one function after the other,
# so the whole measurement is repeated `rounds` times and the medians of the
# rounds are kept: a slow spell of the machine then spoils one round only.
medians <- function(fns, rounds = 3, min_time = 1) {
  per_round <- replicate(rounds, {
    marks <- bench::mark(exprs = lapply(fns, function(f) as.call(list(f))), min_time = min_time,
                         min_iterations = 5, check = FALSE, filter_gc = FALSE, time_unit = "ms")
    as.numeric(marks$median)
  })
  setNames(apply(matrix(per_round, nrow = length(fns)), 1, median), names(fns))
}

compare <- function(what, library, r) {
  med <- medians(list(library = library, R = r))
  cat(sprintf("%-58s  library %9.3f ms   R %9.3f ms   R / library %7.2f\n",
              what, med[["library"]], med[["R"]], med[["R"]] / med[["library"]]))
  invisible(med[["R"]] / med[["library"]])
}


## -- 1: ZinbNLL + ZinbGrad at n = 1e5 ----------------------------------------

# Data shaped like the native benchmarks: an intercept and N(0, 1) columns,
# mu about 1 to 6, pi about 0.1 to 0.4, theta = 1, counts from the model.
set.seed(20261222)
n <- 1e5
X <- cbind(1, matrix(rnorm(n * 4), n, 4))
Z <- cbind(1, matrix(rnorm(n * 2), n, 2))
p <- ncol(X); q <- ncol(Z)
par0 <- c(0.9, 0.2, -0.2, 0.2, -0.2, -1.3, 0.3, -0.3, 0)
exposure <- runif(n, 0.5, 1.5)
mu0 <- exposure * exp(drop(X %*% par0[1:p]))
y <- ifelse(runif(n) < plogis(drop(Z %*% par0[p + 1:q])), 0, rnbinom(n, size = 1, mu = mu0))
at <- par0 + 0.05  # away from the truth, where every score entry is of order n

# The library: the data coerced once, one .C call per value or gradient.
# With n_used = 0 the routines return at once, and what remains is the cost
# of .C itself, which copies every argument in and out on each call.
zinb_calls <- function(y, exposure, X, Z, n_used = nrow(X)) {
  a <- as.double(y); b <- as.double(exposure); Xd <- as.double(X); Zd <- as.double(Z)
  n <- as.integer(n_used); p <- as.integer(ncol(X)); q <- as.integer(ncol(Z))
  len <- p + q + 1L
  list(nll = function(par) .C("ZinbNLL", as.double(par), a, b, Xd, n, p, Zd, 0L, q,
                              result = double(1), PACKAGE = "quenfold")$result,
       grad = function(par) .C("ZinbGrad", as.double(par), a, b, Xd, n, p, Zd, 0L, q,
                               result = double(len), PACKAGE = "quenfold")$result)
}

# The same negative log-likelihood and its gradient in vectorised R.
zinb_r <- function(y, exposure, X, Z) {
  p <- ncol(X); q <- ncol(Z)
  zero <- y == 0
  list(
    nll = function(par) {
      mu <- exposure * exp(drop(X %*% par[1:p]))
      pi0 <- plogis(drop(Z %*% par[p + 1:q]))
      theta <- exp(par[p + q + 1])
      ll0 <- log(pi0[zero] + (1 - pi0[zero]) * dnbinom(0, size = theta, mu = mu[zero]))
      ll1 <- log(1 - pi0[!zero]) + dnbinom(y[!zero], size = theta, mu = mu[!zero], log = TRUE)
      -(sum(ll0) + sum(ll1))
    },
    grad = function(par) {
      mu <- exposure * exp(drop(X %*% par[1:p]))
      pi0 <- plogis(drop(Z %*% par[p + 1:q]))
      theta <- exp(par[p + q + 1])
      f0 <- (theta / (theta + mu))^theta
      P0 <- pi0 + (1 - pi0) * f0
      # d log-likelihood / d eta, d zeta and d log(theta), observation by observation
      d_eta <- ifelse(zero, -(1 - pi0) * f0 * theta * mu / (theta + mu) / P0,
                      theta * (y - mu) / (theta + mu))
      d_zeta <- ifelse(zero, pi0 * (1 - pi0) * (1 - f0) / P0, -pi0)
      d_theta <- ifelse(zero,
                        (1 - pi0) * f0 * (log(theta / (theta + mu)) + mu / (theta + mu)) / P0,
                        digamma(y + theta) - digamma(theta) + log(theta / (theta + mu)) + 1 -
                          (y + theta) / (mu + theta))
      -c(colSums(d_eta * X), colSums(d_zeta * Z), theta * sum(d_theta))
    })
}

lib <- zinb_calls(y, exposure, X, Z)
ref <- zinb_r(y, exposure, X, Z)
cat("ZINB negative log-likelihood and gradient, n = 1e5, p = 5, q = 3\n")
agree <- c(abs(lib$nll(at) - ref$nll(at)) / abs(ref$nll(at)),
           max(abs(lib$grad(at) - ref$grad(at)) / pmax(abs(ref$grad(at)), 1)))
cat(sprintf("  agreement: value %.1e relative, gradient %.1e relative\n", agree[1], agree[2]))
if (any(!is.finite(agree)) || agree[1] > 1e-10 || agree[2] > 1e-5)
  stop("the library and the R version disagree", call. = FALSE)
ratio_pair <- compare("ZinbNLL + ZinbGrad through .C against vectorised R",
                      function() { lib$nll(at); lib$grad(at) },
                      function() { ref$nll(at); ref$grad(at) })
empty <- zinb_calls(y, exposure, X, Z, n_used = 0)
med <- medians(list(full = function() { lib$nll(at); lib$grad(at) },
                    empty = function() { empty$nll(at); empty$grad(at) }))
cat(sprintf("  of the library's time, %.0f%% is .C copying the arguments",
            100 * med[["empty"]] / med[["full"]]), "(the same calls with n = 0)\n")


## -- 2: a whole ZINB fit of bioChemists ----------------------------------------

data("bioChemists", package = "pscl", envir = environment())
formula <- art ~ fem + mar + kid5 + phd + ment | fem + mar + kid5 + phd + ment
reltol <- .Machine$double.eps^(1 / 1.6)  # zeroinfl's default

# The same steps as zeroinfl's default fit: model matrices, starting values
# from a Poisson and a binomial glm with theta = 1, BFGS with the analytic
# gradient, and the Hessian at the optimum.
zinb_setup <- function(data) {
  Xb <- model.matrix(~ fem + mar + kid5 + phd + ment, data)
  Zb <- Xb
  yb <- data$art
  list(calls = zinb_calls(yb, rep(1, length(yb)), Xb, Zb),
       start = c(glm.fit(Xb, yb, family = poisson())$coefficients,
                 suppressWarnings(glm.fit(Zb, as.integer(yb == 0), family = binomial()))
                 $coefficients, 0))
}
fit_library <- function(data, setup = zinb_setup(data)) {
  optim(setup$start, setup$calls$nll, setup$calls$grad, method = "BFGS", hessian = TRUE,
        control = list(maxit = 10000, reltol = reltol))
}
fit_pscl <- function(data) pscl::zeroinfl(formula, data = data, dist = "negbin")

mine <- fit_library(bioChemists)
theirs <- fit_pscl(bioChemists)
cat("\nZINB fit of bioChemists (915 students, 12 coefficients and log(theta))\n")
cat(sprintf("  log-likelihood: library %.6f, zeroinfl %.6f; largest coefficient difference %.1e\n",
            -mine$value, as.numeric(logLik(theirs)),
            max(abs(mine$par - c(coef(theirs), log(theirs$theta))))))
if (abs(-mine$value - as.numeric(logLik(theirs))) > 1e-4)
  stop("the two fits do not reach the same maximum", call. = FALSE)
ratio_fit <- compare("ZINB fit: optim on the library against pscl::zeroinfl",
                     function() fit_library(bioChemists), function() fit_pscl(bioChemists))

# Where the library fit's time goes: the setup (model matrix and the two
# glm fits), and the .C calls, counted in one fit and timed one by one.
setup <- zinb_setup(bioChemists)
calls <- c(nll = 0, grad = 0)
counting <- function(name) function(par) {
  calls[[name]] <<- calls[[name]] + 1
  setup$calls[[name]](par)
}
counted <- list(start = setup$start, calls = list(nll = counting("nll"), grad = counting("grad")))
invisible(fit_library(bioChemists, counted))
med <- medians(list(fit = function() fit_library(bioChemists),
                    setup = function() zinb_setup(bioChemists),
                    nll = function() setup$calls$nll(mine$par),
                    grad = function() setup$calls$grad(mine$par)))
in_calls <- sum(calls * med[c("nll", "grad")]) / med[["fit"]]
cat(sprintf("  of the library fit's time: setup %.0f%%, %d ZinbNLL and %d ZinbGrad calls %.0f%%",
            100 * med[["setup"]] / med[["fit"]], calls[["nll"]], calls[["grad"]], 100 * in_calls),
    sprintf("(%.0f and %.0f us each),", 1e3 * med[["nll"]], 1e3 * med[["grad"]]),
    "the rest in R (optim, closures, garbage collection)\n")

cat(sprintf("\nratios (R / library): ZinbNLL + ZinbGrad %.1f, ZINB fit %.1f\n",
            ratio_pair, ratio_fit))
