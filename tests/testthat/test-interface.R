# The interface: quenfold.fit() on matrices is the fit that quenfold()
# makes of its frame, the arguments are checked as R checks its own, the
# control settings and the number of threads, and the families' laws.

interface_data <- function(n = 250, seed = 5) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), g = factor(sample(c("a", "b", "c"), n, TRUE)),
                  z = runif(n), e = runif(n, 0.5, 2), w = sample(c(0, 1, 2), n, TRUE))
  mu <- d$e * exp(0.3 + 0.4 * d$x)
  d$y <- ifelse(runif(n) < plogis(-0.8 + d$z), 0, rnbinom(n, size = 1.5, mu = mu))
  d$lo <- ifelse(d$y > 3, d$y - 2, d$y)
  d$hi <- ifelse(d$y > 6, Inf, ifelse(d$y > 3, d$y + 1, d$y))
  d
}

test_that("quenfold.fit() on the model matrices gives quenfold()'s fit, bit for bit", {
  d <- interface_data()
  X <- model.matrix(~ x + g, d)
  Z <- model.matrix(~ z, d)
  cases <- list(
    list(f = y ~ x + g + offset(log(e)), dist = "poisson", zero = "none", interval = FALSE),
    list(f = y ~ x + g | z, dist = "negbin", zero = "inflation", interval = FALSE),
    list(f = cbind(lo, hi) ~ x + g + offset(log(e)) | z, dist = "negbin", zero = "inflation",
         interval = TRUE),
    list(f = y ~ x + g | z, dist = "geometric", zero = "inflation", interval = FALSE))
  same <- c("coefficients", "theta", "SE.logtheta", "loglik", "vcov", "vcov.full", "hessian",
            "converged", "n", "df.residual", "fitted.values", "residuals", "weights", "offset",
            "dist", "zero", "interval")
  for (case in cases) {
    info <- deparse(case$f)
    frame_fit <- quenfold(case$f, data = d, weights = w, dist = case$dist, zero = case$zero)
    y <- if (case$interval) cbind(d$lo, d$hi) else d$y
    offset <- if (grepl("offset", info)) log(d$e)
    matrix_fit <- quenfold.fit(X, y, if (case$zero != "none") Z, weights = d$w, offset = offset,
                               dist = case$dist, zero = case$zero)
    expect_s3_class(matrix_fit, "quenfold")
    expect_identical(matrix_fit[same], frame_fit[same], info = info)
    # no formula, no frame
    expect_null(matrix_fit$call)
    expect_null(matrix_fit$model)
  }
})

test_that("quenfold.fit(): defaults, names and its own argument errors", {
  d <- interface_data()
  X <- model.matrix(~ x, d)
  # a zero part without z has the count regressors, as in pscl
  a <- quenfold.fit(X, d$y, zero = "inflation")
  b <- quenfold(y ~ x, data = d, zero = "inflation")
  expect_identical(a$coefficients, b$coefficients)
  expect_identical(names(a$coefficients$zero), c("(Intercept)", "x"))
  # unnamed columns are named
  fit <- quenfold.fit(unname(X), d$y)
  expect_identical(names(fit$coefficients$count), c("x1", "x2"))
  # a hand-made control list is completed by quenfold.control()
  bfgs <- quenfold.fit(X, d$y, control = list(method = "BFGS"))
  expect_identical(bfgs$control$maxit, 10000L)
  expect_equal(bfgs$loglik, fit$loglik, tolerance = 1e-8)
  cases <- list(
    list(quote(quenfold.fit(X, d$y[-1])), "y has 249 observations and x 250 rows"),
    list(quote(quenfold.fit(X, d$y, z = X)), "z is given for a model without a zero part"),
    list(quote(quenfold.fit(X, d$y, offset.zero = d$x)), "offset.zero is given"),
    list(quote(quenfold.fit(X, d$y, zero = "inflation", z = X[-1, ])), "z has 249 rows"),
    list(quote(quenfold.fit(as.data.frame(d$g), d$y)), "x must be a numeric model matrix"),
    list(quote(quenfold.fit(X, d$y, offset = d$x[-1])), "count offset has length 249"),
    list(quote(quenfold.fit(X, d$y, weights = -d$w)), "non-negative"),
    list(quote(quenfold.fit(X, d$y, link = "probit")), "link is the link of the zero part"),
    list(quote(quenfold.fit(X, d$y, dist = "negbin", theta = -1)), "theta must be one positive"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("arguments that quenfold() does not take are errors naming the closest real one", {
  d <- interface_data()
  cases <- list(
    list(quote(quenfold(y ~ x, data = d, weigths = w)),
         "unused argument (weigths = w): did you mean `weights`?"),
    list(quote(quenfold(y ~ x, data = d, zero.dist = "negbin")),
         "unused argument (zero.dist = \"negbin\"): did you mean `dist` or `zero`?"),
    list(quote(quenfold(y ~ x, data = d, maxiter = 5)), "did you mean `maxit`?"),
    list(quote(quenfold(y ~ x, data = d, reltoll = 1e-8)), "did you mean `reltol`?"),
    list(quote(quenfold(y ~ x, data = d, qqqqq = 1)), "unused argument (qqqqq = 1)"),
    list(quote(quenfold(y ~ x, d, NULL, na.omit, NULL, NULL, "poisson", NULL, "logit", NULL,
                        quenfold.control(), TRUE, TRUE, FALSE, NULL, 42)),
         "unused argument (42)"),
    list(quote(quenfold(y ~ x, data = d, control = list(method = "newton", maxitt = 3))),
         paste("control has an entry `maxitt` that quenfold.control() does not take:",
               "did you mean `maxit`?")),
    list(quote(quenfold(y ~ x, data = d, control = list("newton"))),
         "every entry of control must be named"),
    list(quote(quenfold(y ~ x, data = d, control = "newton")), "control must be a list"),
    list(quote(quenfold(y ~ x, data = d, start = list(99))),
         "start has an unnamed entry (entry 1)"),
    list(quote(quenfold(y ~ x, data = d, start = list(count = c(0, 0), 99))),
         "start has an unnamed entry (entry 2)"),
    list(quote(quenfold(y ~ x, data = d, start = list(counts = c(0, 0)))),
         paste("start has a part `counts`: its parts may only be count, zero and theta:",
               "did you mean `count`?")),
    list(quote(quenfold(y ~ x, data = d, start = list(theta = 2), dist = "geometric")),
         "theta is fixed"),
    list(quote(quenfold.control(optim.control = list(maxit = 5))),
         "give maxit as quenfold.control(maxit = )"),
    list(quote(quenfold.control(optim.control = list(parscal = 1))),
         paste("optim.control has an entry `parscal` that optim() does not take:",
               "did you mean `parscale`?")),
    list(quote(quenfold.control(threads = 0)), "threads must be a whole number of at least 1"),
    list(quote(quenfold.control(threads = 1.5)), "threads must be a whole number"),
    list(quote(quenfold.control(threads = NA)), "threads must be a whole number"),
    list(quote(quenfold.control(trace = "yes")), "trace must be TRUE or FALSE"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse1(case[[1]]))
  # the control settings themselves go through `...`
  fit <- quenfold(y ~ x, data = d, method = "BFGS", maxit = 500, optim.control = list(REPORT = 5))
  expect_identical(fit$control$method, "BFGS")
  expect_identical(fit$control$maxit, 500L)
  expect_warning(quenfold(y ~ x, data = d, control = quenfold.control(), maxit = 5),
                 "ignored when control is given")
})

test_that("the number of threads: the option, the fallback and R CMD check's limit", {
  withr_option <- function(value, code) {
    old <- options(quenfold.threads = value)
    on.exit(options(old))
    code
  }
  expect_identical(withr_option(3, quenfold.control()$threads), 3L)
  expect_error(withr_option("four", quenfold.control()), "threads must be a whole number")
  cores <- parallel::detectCores(logical = FALSE)
  fallback <- if (is.na(cores)) 1L else max(1L, as.integer(cores) %/% 2L)
  old <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
          else Sys.setenv("_R_CHECK_LIMIT_CORES_" = old))
  Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
  expect_identical(withr_option(NULL, quenfold.control()$threads), fallback)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_identical(withr_option(NULL, quenfold.control()$threads), min(fallback, 2L))
  # and the fit gives the same numbers with any number of threads
  d <- interface_data()
  one <- quenfold(y ~ x | z, data = d, dist = "negbin", threads = 1)
  two <- quenfold(y ~ x | z, data = d, dist = "negbin", threads = 2)
  expect_identical(one$coefficients, two$coefficients)
  expect_identical(one$loglik, two$loglik)
})

test_that("each family's law: probabilities adding to one, distribution function, moments", {
  family <- quenfold:::qf_family
  law <- function(fam, what, lower = NULL, upper = NULL)
    quenfold:::law_values(fam, log(mu), zeta(fam), log(theta), lower, upper, what)[[1L]]
  mu <- c(0.02, 1.3, 9)
  p0 <- c(0.05, 0.4, 0.97)
  # the logit zero part's predictor of pi0: pi for inflation, 1 - pi for the hurdle
  zeta <- function(fam) if (fam$zero == "hurdle") -qlogis(p0) else qlogis(p0)
  theta <- 1.7
  k <- 0:600
  for (dist in c("poisson", "negbin", "geometric")) for (zero in c("none", "inflation",
                                                                    "hurdle", "truncated")) {
    fam <- family(dist, zero)
    info <- paste(dist, zero)
    P <- vapply(k, function(j) exp(law(fam, "log_prob", j, j)), mu)
    expect_equal(rowSums(P), rep(1, 3), tolerance = 1e-13, info = info)
    expect_equal(law(fam, "mean"), drop(P %*% k), tolerance = 1e-12, info = info)
    expect_equal(law(fam, "variance"), drop(P %*% k^2) - drop(P %*% k)^2,
                 tolerance = 1e-10, info = info)
    cum <- t(apply(P[, 1:30], 1, cumsum))
    F <- vapply(0:29, function(j) exp(law(fam, "log_below", upper = rep(j, 3))), mu)
    S <- vapply(0:29, function(j) exp(law(fam, "log_above", lower = rep(j + 1, 3))), mu)
    expect_equal(F, cum, tolerance = 1e-13, info = info)
    expect_equal(S, 1 - cum, tolerance = 1e-12, info = info)
    # P(Y = 0) is p0 itself for the hurdle, p0 + (1 - p0) f(0) for inflation
    f0 <- if (dist == "poisson") dpois(0, mu)
          else dnbinom(0, size = if (dist == "geometric") 1 else theta, mu = mu)
    expected0 <- switch(zero, none = f0, inflation = p0 + (1 - p0) * f0, hurdle = p0,
                        truncated = c(0, 0, 0))
    expect_equal(P[, 1], expected0, tolerance = 1e-15, info = info)
  }
  # theta = Inf is the Poisson law; a fixed theta is the family's own
  prob <- function(fam, k, mu, lt) exp(quenfold:::law_log_prob(fam, log(mu), NULL, lt, k))
  expect_equal(prob(family("negbin"), 3, 2, Inf), dpois(3, 2))
  expect_equal(prob(family("negbin", theta = 4), 3, 2, log(99)), dnbinom(3, size = 4, mu = 2))
  # the hurdle's P(Y = 0) = 1 - linkinv(zeta) without cancellation, far in the tails
  zeta <- c(-30, -3, 0, 5, 30)
  for (link in c("logit", "probit", "cloglog", "cauchit")) {
    fam <- family("poisson", "hurdle", link)
    exact <- switch(link, logit = plogis(-zeta), probit = pnorm(-zeta),
                    cloglog = exp(-exp(zeta)), cauchit = pcauchy(-zeta))
    expect_equal(fam$zero_prob(zeta), exact, tolerance = 1e-14, info = link)
    expect_equal(family("poisson", "inflation", link)$zero_prob(zeta),
                 make.link(link)$linkinv(zeta), info = link)
  }
  expect_equal(family("poisson", "hurdle", "log")$zero_prob(c(-40, -1)), -expm1(c(-40, -1)))
})

test_that("Ctrl-C stops a threaded fit between its passes, and R carries on", {
  skip_on_os("windows")
  skip_on_cran()
  # A forked R process fits large data again and again, each fit's passes on
  # two threads; SIGINT is sent to it while it works.  The threads block
  # every signal, so R's own handler takes it on R's thread, and the
  # interrupt reaches the R code between two passes: the child catches it
  # and reports back well before its fits would have ended.
  set.seed(1)
  n <- 2e5
  d <- data.frame(x = rnorm(n))
  d$y <- rnbinom(n, size = 2, mu = exp(1 + 0.3 * d$x))
  ready <- tempfile()
  job <- parallel::mcparallel({
    tryCatch({
      for (i in 1:2000) {
        quenfold(y ~ x, data = d, dist = "negbin", threads = 2)
        if (i == 1L) writeLines("fitting", ready)
      }
      "finished"
    }, interrupt = function(e) "interrupted")
  }, silent = TRUE)
  on.exit({
    tools::pskill(job$pid, tools::SIGKILL)
    parallel::mccollect(job, wait = FALSE)
    unlink(ready)
  }, add = TRUE)
  waited <- 0
  while (!file.exists(ready) && waited < 60) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  expect_true(file.exists(ready))
  Sys.sleep(0.2)
  tools::pskill(job$pid, tools::SIGINT)
  result <- parallel::mccollect(job, wait = FALSE, timeout = 30)
  expect_identical(unname(unlist(result)), "interrupted")
})
