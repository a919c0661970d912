# How quenfold() sets a fit up: the model frame, terms and model matrices
# (against the Formula package's own, the reference for y ~ x | z formulas),
# and the starting values (against the maximum reached from another start).

setup_data <- function() {
  data("bioChemists", package = "pscl", envir = environment())
  d <- bioChemists
  set.seed(5)
  d$e <- runif(nrow(d), 0.5, 2)
  # a factor with a level that no row has
  d$g <- factor(sample(c("a", "b", "c"), nrow(d), TRUE), levels = c("a", "b", "c", "d"))
  d$lo <- d$art
  d$hi <- ifelse(d$art > 3, Inf, d$art)
  d$w <- rep(c(1, 2, 0), length.out = nrow(d))
  d
}

# The frame, terms and matrices of a fit as the Formula package makes them,
# with the zero part's terms as pscl forms them (update(terms, ~ .)); the
# arguments in `extra` (unevaluated) go to model.frame() as to quenfold().
formula_reference <- function(f, d, extra = list()) {
  ff <- Formula::as.Formula(f)
  mf <- eval(as.call(c(list(quote(stats::model.frame), ff, data = d, drop.unused.levels = TRUE,
                            na.action = quote(stats::na.pass)), extra)))
  mtX <- terms(ff, data = d, rhs = 1L)
  mtZ <- if (length(ff)[2L] == 2L) terms(update(terms(ff, data = d, rhs = 2L), ~ .), data = d)
         else terms(update(mtX, NULL ~ .), data = d)
  list(model = mf, full = attr(mf, "terms"), count = mtX, zero = mtZ,
       X = model.matrix(mtX, mf), Z = model.matrix(mtZ, mf),
       levels = .getXlevels(attr(mf, "terms"), mf))
}

test_that("model frames, terms and model matrices are the Formula package's", {
  skip_if_not_installed("pscl")
  d <- setup_data()
  cases <- list(
    list(art ~ fem + mar + kid5 + phd + ment | fem + mar + kid5 + phd + ment, dist = "negbin"),
    list(art ~ fem * ment + offset(log(e)) | poly(ment, 2) + offset(log(e))),
    list(art ~ g + I(ment^2) | g, zero = "hurdle"),
    list(art ~ fem + kid5, zero = "inflation"),
    list(art ~ fem + ment, dist = "negbin", extra = list(subset = quote(phd > 2),
                                                         offset = quote(log(e)))),
    list(art ~ fem + ment | ment, extra = list(weights = quote(w))),
    list(cbind(lo, hi) ~ g | ment, dist = "negbin"),
    # numeric and integer variables alone, whose matrices are written
    # without model.matrix(): with and without the intercept, and on a
    # subset (row names that are not 1..n)
    list(art ~ kid5 + log(ment + 1) | ment, dist = "negbin",
         extra = list(subset = quote(phd > 2))),
    list(art ~ 0 + ment + kid5 | 0 + ment),
    # a dot, which each part expands on its own
    list(art ~ . | ment, data = quote(d[, c("art", "fem", "kid5", "ment")])),
    # terms(fit), as step() puts it in place of the formula
    list(quote(terms(quenfold(art ~ kid5 + ment | ment, d))))
  )
  for (case in cases) {
    f <- eval(case[[1]])
    data <- if (is.null(case$data)) d else eval(case$data)
    extra <- if (is.null(case$extra)) list() else case$extra
    ref <- formula_reference(f, data, extra)
    args <- c(list(f, data = data, x = TRUE), case[setdiff(names(case), c("", "data", "extra"))],
              extra)
    fit <- suppressWarnings(do.call(quenfold, args))
    label <- deparse1(f)
    expect_identical(fit$model, ref$model, info = label)
    expect_identical(fit$terms$full, ref$full, info = label)
    expect_identical(fit$terms$count, ref$count, info = label)
    expect_identical(fit$x$count, ref$X, info = label)
    if (fit$family$zero_part) {
      expect_identical(fit$terms$zero, ref$zero, info = label)
      expect_identical(fit$x$zero, ref$Z, info = label)
    }
    expect_identical(fit$levels, ref$levels, info = label)
  }
})

test_that("unused levels are dropped as model.frame() drops them, warning of lost contrasts", {
  skip_if_not_installed("pscl")
  d <- setup_data()
  contrasts(d$g) <- contr.sum(4)
  expect_warning(ref <- model.frame(art ~ g + ment, d, drop.unused.levels = TRUE),
                 "contrasts dropped from factor g")
  expect_warning(fit <- quenfold(art ~ g + ment, d), "contrasts dropped from factor g")
  expect_identical(levels(fit$model$g), levels(ref$g))
  expect_identical(fit$model, ref)
})

test_that("a zero-inflated start leads to the maximum that another start reaches", {
  # Interval data [y - 1, y + 2] hold no count known to be zero; the plain
  # fits then put the zero part at pi = 0, on a ridge 1.9 below the maximum
  # (the zero part's coefficients near -13.8 and 15, for a z in [0, 1]).
  set.seed(12)
  n <- 300
  d <- data.frame(x = rnorm(n), f = factor(sample(c("a", "b", "c"), n, TRUE)),
                  z = runif(n), e = runif(n, 0.5, 2))
  mu <- d$e * exp(0.4 + 0.5 * d$x + c(a = 0, b = 0.3, c = -0.4)[as.character(d$f)])
  d$y <- ifelse(runif(n) < plogis(-1 + 1.5 * d$z), 0, rnbinom(n, size = 2, mu = mu))
  d$lo <- pmax(d$y - 1, 0)
  d$hi <- d$y + 2
  expect_silent(fit <- quenfold(cbind(lo, hi) ~ x | z, data = d, dist = "negbin"))
  exact <- quenfold(y ~ x | z, data = d, dist = "negbin")
  other <- quenfold(cbind(lo, hi) ~ x | z, data = d, dist = "negbin",
                    start = list(count = unname(exact$coefficients$count),
                                 zero = unname(exact$coefficients$zero), theta = exact$theta))
  expect_true(fit$converged && other$converged)
  expect_equal(fit$loglik, other$loglik, tolerance = 1e-10)
  expect_equal(unlist(fit$coefficients), unlist(other$coefficients), tolerance = 1e-4)
})
