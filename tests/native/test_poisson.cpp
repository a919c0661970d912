// Poisson routines: worked examples, IEEE edges, bit identity with the
// literal evaluation, and gradients against finite differences.
#include <random>

#include "support.h"

using namespace qtest;

namespace {

// The second entry of par is only a placeholder: Poisson has no dispersion, and coef drops it
// before a routine sees the vector. For the complete-data routines a and b are the count and its
// exposure, for the interval routines the lower and upper end.
Data one_obs(double a, double b, double x, double beta) {
  Data d;
  d.resize(1, 1, 0);
  d.a = {a};
  d.b = {b};
  d.X = {x};
  d.par = {beta, 0.0};
  return d;
}

// Keeps the first p entries, so par must hold at least p of them; with p = 0 the result is empty.
std::vector<double> coef(const Data &d) { return {d.par.begin(), d.par.begin() + d.p}; }

}  // namespace

// Worked examples; expected values by hand.
TEST(Poisson, WorkedExamples) {
  // The term is lgamma(y + 1) + mu - y log(mu), here log 2 + 1 - 0; its derivative is (mu - y) x =
  // 1 - 2.
  Data d = one_obs(2, 1, 1, 0);  // mu = 1
  EXPECT_DOUBLE_EQ(run(PoisNLL, d, coef(d), 1)[0], 1 + std::log(2.0));
  EXPECT_EQ(run(PoisGrad, d, coef(d), 1)[0], -1.0);

  Data e = one_obs(2, 2, 1, 0.5);  // mu = 2 e^0.5
  const double mu = 2 * std::exp(0.5);
  EXPECT_DOUBLE_EQ(run(PoisNLL, e, coef(e), 1)[0], std::log(2.0) + mu - 2 * std::log(mu));
  EXPECT_DOUBLE_EQ(run(PoisGrad, e, coef(e), 1)[0], mu - 2);

  // column-major: X = [1 0; 1 1] stored as (1, 1, 0, 1)
  Data c;
  // par is not assigned here, and the expected values need beta = 0, hence mu = 1 in both rows.
  // The terms are 1 and 1 + log 6. The residuals mu - y are 1 and -2, so the first column gives 1
  // - 2 = -1 and the second 0 - 2 = -2.
  c.resize(2, 2, 0);
  c.X = {1, 1, 0, 1};
  c.a = {0, 3};
  c.b = {1, 1};
  EXPECT_DOUBLE_EQ(run(PoisNLL, c, coef(c), 1)[0], 2 + std::log(6.0));
  EXPECT_EQ(run(PoisGrad, c, coef(c), 2), (std::vector<double>{-1, -2}));
}

TEST(CensPoisson, WorkedExamples) {
  Data d = one_obs(2, 2, 1, 0);  // one-point interval: the complete-data term
  EXPECT_DOUBLE_EQ(run(CensPois, d, coef(d), 1)[0], 1 + std::log(2.0));
  EXPECT_DOUBLE_EQ(run(CensPoisGrad, d, coef(d), 1)[0], -1.0);

  // P(0) = P(1) = 1/e. The gradient is mu minus the mean over the interval, 1 - 1/2.
  Data e = one_obs(0, 1, 1, 0);  // S = 2/e
  EXPECT_DOUBLE_EQ(run(CensPois, e, coef(e), 1)[0], 1 - std::log(2.0));
  EXPECT_EQ(run(CensPoisGrad, e, coef(e), 1)[0], 0.5);

  Data all = one_obs(0, 1000, 1, 0);  // practically all the probability
  EXPECT_NEAR(run(CensPois, all, coef(all), 1)[0], 0.0, 1e-15);
  EXPECT_NEAR(run(CensPoisGrad, all, coef(all), 1)[0], 0.0, 1e-15);

  // -2..1: lgamma has poles at k = -2, -1, so only 0 and 1 carry probability
  Data neg = one_obs(-2, 1, 1, 0);
  EXPECT_DOUBLE_EQ(run(CensPois, neg, coef(neg), 1)[0], 1 - std::log(2.0));

  // 0.5..3 visits 0.5, 1.5, 2.5 with lgamma at 1.5, 2.5, 3.5
  Data frac = one_obs(0.5, 3, 1, 0);
  // With mu = 1 the k log(mu) part vanishes. The next step, 3.5, would pass the upper end.
  double S = 0;
  for (double k : {0.5, 1.5, 2.5}) S += std::exp(-1 - std::lgamma(k + 1));
  EXPECT_NEAR(run(CensPois, frac, coef(frac), 1)[0], -std::log(S), 1e-14);
}

TEST(CensPoisson, EmptyAndEndlessIntervals) {
  const double two53 = 9007199254740992.0;
  struct Case { double lower, upper; bool endless; };
  // From 2^53 on, k + 1 rounds back to k, so a unit-step walk would stay put forever; -2^60 is
  // stuck in the same way at its lower end. A reversed or NaN interval holds no value, so its
  // probability is 0 and the term +inf.
  const Case cases[] = {{3, 2, false},   {kNaN, 2, false},   {0, kNaN, false},   {two53, kInf, true},
                        {-kInf, 2, true}, {0, two53, true}, {-1152921504606846976.0, 0, true}};
  for (const Case &c : cases) {
    Data d;
    // The first observation, 1..3, is ordinary: one bad interval must decide the whole sum and
    // every gradient entry.
    d.resize(2, 2, 0);
    d.a = {1, c.lower};
    d.b = {3, c.upper};
    const std::vector<double> par = {0.1, 0.2};
    const double nll = run(CensPois, d, par, 1)[0];
    if (c.endless) EXPECT_TRUE(std::isnan(nll)) << c.lower << ".." << c.upper;
    else EXPECT_EQ(nll, kInf) << c.lower << ".." << c.upper;
    for (double g : run(CensPoisGrad, d, par, 2, 7.0)) EXPECT_TRUE(std::isnan(g));
  }
}

TEST(Poisson, EdgesOfTheFormulas) {
  // zero exposure: +inf for a positive count, NaN for a zero count (0 * -inf)
  Data d = one_obs(3, 0, 1, 0);
  EXPECT_EQ(run(PoisNLL, d, coef(d), 1)[0], kInf);
  // The gradient uses mu - y without a logarithm, so it stays finite at mu = 0.
  EXPECT_EQ(run(PoisGrad, d, coef(d), 1)[0], -3.0);
  d.a = {0};
  EXPECT_TRUE(std::isnan(run(PoisNLL, d, coef(d), 1)[0]));
  // a count of -1 has lgamma(0) = +inf
  Data m = one_obs(-1, 1, 1, 0);
  EXPECT_EQ(run(PoisNLL, m, coef(m), 1)[0], kInf);
  // a NaN count
  Data nan = one_obs(kNaN, 1, 1, 0);
  EXPECT_TRUE(std::isnan(run(PoisNLL, nan, coef(nan), 1)[0]));
}

TEST(Poisson, NoObservationsAndNoCovariates) {
  Data d;
  d.resize(0, 3, 0);
  const std::vector<double> par = {0.1, 0.2, 0.3};
  // A negative n must act like 0. Comparing bits also rules out -0.0, and the 123.0 and 9.0 put in
  // beforehand show that the result is overwritten even without observations.
  for (int n : {0, -5}) {
    d.n = n;
    EXPECT_EQ(bits(run(PoisNLL, d, par, 1, 123.0)[0]), bits(0.0));
    EXPECT_EQ(bits(run(CensPois, d, par, 1, 123.0)[0]), bits(0.0));
    EXPECT_EQ(run(PoisGrad, d, par, 3, 9.0), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(run(CensPoisGrad, d, par, 3, 9.0), (std::vector<double>{0, 0, 0}));
  }

  // p = 0: mu is the exposure (complete data) or 1 (interval data)
  Data z;
  z.resize(2, 0, 0);
  z.a = {2, 0};
  z.b = {1.5, 3};
  // Without covariates the linear predictor is 0, so mu is 1.5 and 3 here.
  const double t0 = std::lgamma(3.0) + (1.5 - 2 * std::log(1.5));
  const double t1 = std::lgamma(1.0) + (3 - 0 * std::log(3.0));
  EXPECT_DOUBLE_EQ(run(PoisNLL, z, {}, 1)[0], t0 + t1);
  Data zi;
  zi.resize(1, 0, 0);
  zi.a = {0};
  zi.b = {1};
  EXPECT_DOUBLE_EQ(run(CensPois, zi, {}, 1)[0], 1 - std::log(2.0));
}

// Bitwise identity with the literal algorithms over random data sets with
// edge values sprinkled in, and independence from what result held.
TEST(Poisson, BitIdenticalToLiteralEvaluation) {
  std::mt19937_64 rng(20261222);
  for (int rep = 0; rep < 300; ++rep) {
    const int n = static_cast<int>(rng() % 40), p = static_cast<int>(rng() % 5);
    const bool interval = rep % 2 == 1;
    Data d = model_data(rng, n, p, 0, interval);
    // Since 2 and 3 share no factor, edge values reach both complete and interval data.
    if (rep % 3 == 0) sprinkle_edges(rng, d, interval);
    const std::vector<double> par = coef(d);
    Seven *lib[] = {interval ? CensPois : PoisNLL, interval ? CensPoisGrad : PoisGrad};
    Seven *lit[] = {interval ? literal::CensPois : literal::PoisNLL,
                    interval ? literal::CensPoisGrad : literal::PoisGrad};
    // With p = 0 the gradient has no entries, and the inner loop compares nothing.
    const int len[] = {1, p};
    for (int r = 0; r < 2; ++r) {
      const auto want = run(lit[r], d, par, len[r]);
      const auto got = run(lib[r], d, par, len[r], rep % 2 ? kNaN : -3.25);
      for (int m = 0; m < len[r]; ++m)
        ASSERT_TRUE(same(got[m], want[m])) << "rep " << rep << " routine " << r << " entry " << m
                                           << ": " << got[m] << " vs " << want[m];
    }
  }
}

TEST(Poisson, GradientsMatchFiniteDifferences) {
  std::mt19937_64 rng(7);
  for (bool interval : {false, true}) {
    Data d = model_data(rng, 60, 4, 0, interval);
    const std::vector<double> par = coef(d);
    const auto g = run(interval ? CensPoisGrad : PoisGrad, d, par, 4);
    const auto fd = numeric_gradient(interval ? CensPois : PoisNLL, d, par);
    // The tolerance is relative for large entries and absolute, about 1e-6, for those near 0.
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(g[j], fd[j], 1e-6 * (1 + std::fabs(fd[j]))) << j;
  }
}
