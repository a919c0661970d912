# Levels of newdata that a fit with random slopes or several grouping
# factors did not see: simulate() draws their effects afresh from their
# term's distribution, one draw per level shared by its rows.

set.seed(41)
new_levels_data <- local({
  n <- 300
  g <- factor(rep(1:15, each = 20))
  h <- factor(sample(letters[1:5], n, TRUE))
  x <- rnorm(n)
  eta <- 0.5 + 0.4 * x + rnorm(15, sd = 0.6)[g] + rnorm(15, sd = 0.3)[g] * x + rnorm(5, sd = 0.4)[h]
  data.frame(y = rpois(n, exp(eta)), x, g, h)
})

test_that("unseen levels draw effects from their term's distribution", {
  fit <- quenfold(y ~ x + (1 + x | g) + (1 | h), new_levels_data)
  vc <- VarCorr(fit)$count
  sd_g <- attr(vc$g, "stddev")
  m <- 4000
  # rows at x = 1 of m new levels of g, each twice, all in a seen level of h
  nd <- data.frame(x = 1, g = rep(paste0("new", seq_len(m)), each = 2), h = "a")
  seen <- quenfold:::re_new_shift(fit, nd)
  drawn <- quenfold:::re_new_shift(fit, nd, draw_unseen = TRUE)
  expect_equal(seen$unseen, 2 * m)
  b_h <- ranef(fit)$count$h["a", 1]
  expect_equal(unname(seen$x), rep(b_h, 2 * m))
  effect <- unname(drawn$x) - b_h
  expect_identical(effect[c(TRUE, FALSE)], effect[c(FALSE, TRUE)])
  # the SD of intercept + slope at x = 1 is sqrt(s1^2 + s2^2 + 2 r s1 s2)
  r <- attr(vc$g, "correlation")[2, 1]
  s <- sqrt(sd_g[[1]]^2 + sd_g[[2]]^2 + 2 * r * sd_g[[1]] * sd_g[[2]])
  expect_equal(sd(effect[c(TRUE, FALSE)]), s, tolerance = 0.05)
  expect_lt(abs(mean(effect[c(TRUE, FALSE)])), 4 * s / sqrt(m))

  # simulate(): a new level's counts vary with its drawn effect, given the
  # modes as with new effects; the seen levels' counts given the modes are
  # those of the fit's modes
  nd2 <- data.frame(x = 0, g = c("1", "unseen"), h = "a")
  for (re.form in list(NULL, NA)) {
    sims <- simulate(fit, nsim = 3000, seed = 5, newdata = nd2, re.form = re.form)
    counts <- unlist(sims[2, ])
    expect_gt(var(counts), 1.3 * mean(counts))
  }
  given_modes <- unlist(simulate(fit, nsim = 3000, seed = 5, newdata = nd2, re.form = NULL)[1, ])
  mu1 <- exp(fit$coefficients$count[[1]] + ranef(fit)$count$g["1", 1] + b_h)
  expect_equal(mean(given_modes), mu1, tolerance = 0.05)
})
