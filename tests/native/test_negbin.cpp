// Negative binomial routines: hand-computed values, the one-point interval
// against the complete-data routines, IEEE edges, gradients against finite
// differences, and bit identity with the literal evaluation.
#include <random>

#include "support.h"

using namespace qtest;

namespace {

// One observation, p = 1 with X = (x), par = (beta, log theta).
Data one_obs(double a, double b, double x, double beta, double log_theta) {
  Data d;
  d.resize(1, 1, 0);
  d.a = {a};
  d.b = {b};
  d.X = {x};
  d.par = {beta, log_theta};
  return d;
}

const double kLog2 = std::log(2.0);

}  // namespace

// theta = 1 and mu = 1 is the geometric law P(k) = 2^-(k + 1), for fractional
// k too (the gamma ratio is 1); the other rows by hand from the pmf.
TEST(Negbin, HandComputedValues) {
  struct Case { double y, exposure, log_theta, nll; };
  const Case cases[] = {
      {0, 1, 0, kLog2},                                  // geometric: 1/2
      {1, 1, 0, 2 * kLog2},                              // geometric: 1/4
      {2.5, 1, 0, 3.5 * kLog2},                          // geometric, fractional count
      {2, 3, std::log(2.0), std::log(625.0 / 108.0)},    // 3 (2/5)^2 (3/5)^2, mu from exposure
  };
  for (const Case &c : cases) {
    Data d = one_obs(c.y, c.exposure, 1, 0, c.log_theta);
    EXPECT_NEAR(run(NegbinNLL, d, d.par, 1)[0], c.nll, 4e-16 * c.nll) << c.y;
  }

  // theta = 2, mu = 3, y = 2: count part theta (mu - y)/(mu + theta) = 0.4;
  // log-dispersion part theta (psi(2) - psi(4) + log(5/2) + 4/5 - 1)
  Data d = one_obs(2, 3, 1, 0, std::log(2.0));
  const auto g = run(NegbinGrad, d, d.par, 2);
  EXPECT_DOUBLE_EQ(g[0], 0.4);
  EXPECT_NEAR(g[1], 2 * std::log(2.5) - 31.0 / 15.0, 1e-9);  // numerical digamma, ~1e-10

  // y = 0 with theta = mu = 1: the digamma values cancel, log 2 + 1/2 - 1 remains
  Data z = one_obs(0, 1, 1, 0, 0);
  const auto gz = run(NegbinGrad, z, z.par, 2);
  EXPECT_DOUBLE_EQ(gz[0], 0.5);
  EXPECT_NEAR(gz[1], kLog2 - 0.5, 1e-15);
}

TEST(CensNegbin, HandComputedValues) {
  // geometric law, theta = mu = 1: S is a sum of powers of 1/2
  struct Case { double lower, upper, S; };
  const Case cases[] = {
      {0, 0, 0.5},                                           // starts and ends at 0
      {0, 3, 15.0 / 16.0},
      {2, 2, 0.125},
      {0.5, 2.5, 1.75 * std::pow(2.0, -1.5)},                // visits 0.5, 1.5, 2.5
      {0, 2000, 1.0},                                        // practically all the mass
  };
  for (const Case &c : cases) {
    Data d = one_obs(c.lower, c.upper, 1, 0, 0);
    EXPECT_NEAR(run(CensNegbin, d, d.par, 1)[0], -std::log(c.S), 1e-15) << c.lower << ".." << c.upper;
  }
  // 0..3: the count part is the P-weighted mean of (1 - k)/2, E[k] = 11/15
  Data d = one_obs(0, 3, 1, 0, 0);
  EXPECT_NEAR(run(CensNegbinGrad, d, d.par, 2)[0], 2.0 / 15.0, 1e-15);
  // 0..2000: the whole law, so both entries vanish
  Data all = one_obs(0, 2000, 1, 0, 0);
  for (double g : run(CensNegbinGrad, all, all.par, 2)) EXPECT_NEAR(g, 0.0, 1e-9);
}

// An exactly known count gives the complete-data term with exposure 1, and
// its gradient the complete-data gradient, up to rounding.
TEST(CensNegbin, OnePointIntervalIsTheCompleteDataTerm) {
  struct Case { double y, beta, log_theta; };
  const Case cases[] = {{0, 0.3, 0.0}, {0, -1.0, 2.5}, {1, 0.0, -2.0}, {4, 1.2, 0.7},
                        {17, 2.0, 3.0}, {2.5, 0.4, -0.5}};
  for (const Case &c : cases) {
    Data cens = one_obs(c.y, c.y, 1.5, c.beta, c.log_theta);
    Data full = one_obs(c.y, 1, 1.5, c.beta, c.log_theta);
    const double want = run(NegbinNLL, full, full.par, 1)[0];
    EXPECT_NEAR(run(CensNegbin, cens, cens.par, 1)[0], want, 1e-13 * (1 + want)) << c.y;
    const auto gw = run(NegbinGrad, full, full.par, 2);
    const auto gc = run(CensNegbinGrad, cens, cens.par, 2);
    for (int m = 0; m < 2; ++m) EXPECT_NEAR(gc[m], gw[m], 1e-12 * (1 + std::fabs(gw[m]))) << c.y;
  }
}

TEST(CensNegbin, EmptyAndEndlessIntervals) {
  const double two53 = 9007199254740992.0;
  struct Case { double lower, upper; bool endless; };
  const Case cases[] = {{3, 2, false}, {kNaN, 2, false}, {0, kNaN, false},
                        {two53, kInf, true}, {-kInf, 2, true}, {0, two53, true}};
  for (const Case &c : cases) {
    Data d;
    d.resize(2, 2, 0);
    d.a = {1, c.lower};
    d.b = {3, c.upper};
    const std::vector<double> par = {0.1, 0.2, 0.4};
    const double nll = run(CensNegbin, d, par, 1)[0];
    if (c.endless) EXPECT_TRUE(std::isnan(nll)) << c.lower << ".." << c.upper;
    else EXPECT_EQ(nll, kInf) << c.lower << ".." << c.upper;
    for (double g : run(CensNegbinGrad, d, par, 3, 7.0)) EXPECT_TRUE(std::isnan(g));
  }
}

TEST(Negbin, EdgesOfTheFormulas) {
  // theta overflows to +inf: every entry of all four routines is NaN
  for (double log_theta : {710.0, 1e300}) {
    Data d = one_obs(2, 1, 1, 0.1, log_theta);
    Data c = one_obs(0, 3, 1, 0.1, log_theta);
    EXPECT_TRUE(std::isnan(run(NegbinNLL, d, d.par, 1)[0]));
    EXPECT_TRUE(std::isnan(run(CensNegbin, c, c.par, 1)[0]));
    for (double g : run(NegbinGrad, d, d.par, 2)) EXPECT_TRUE(std::isnan(g));
    for (double g : run(CensNegbinGrad, c, c.par, 2)) EXPECT_TRUE(std::isnan(g));
  }

  // mu = 0 through a zero exposure: NaN for y = 0 (0 log 0), +inf for y > 0,
  // a finite gradient either way
  for (double y : {0.0, 3.0}) {
    Data d = one_obs(y, 0, 1, 0, 0.5);
    const double nll = run(NegbinNLL, d, d.par, 1)[0];
    if (y == 0) EXPECT_TRUE(std::isnan(nll));
    else EXPECT_EQ(nll, kInf);
    for (double g : run(NegbinGrad, d, d.par, 2)) EXPECT_TRUE(std::isfinite(g)) << y;
  }

  // a NaN count spoils the likelihood and every gradient entry
  Data nan = one_obs(kNaN, 1, 1, 0, 0);
  EXPECT_TRUE(std::isnan(run(NegbinNLL, nan, nan.par, 1)[0]));
  for (double g : run(NegbinGrad, nan, nan.par, 2)) EXPECT_TRUE(std::isnan(g));
}

TEST(Negbin, NoObservationsAndNoCovariates) {
  Data d;
  d.resize(0, 3, 0);
  const std::vector<double> par = {0.1, 0.2, 0.3, 0.8};
  for (int n : {0, -5}) {
    d.n = n;
    EXPECT_EQ(bits(run(NegbinNLL, d, par, 1, 123.0)[0]), bits(0.0));
    EXPECT_EQ(bits(run(CensNegbin, d, par, 1, 123.0)[0]), bits(0.0));
    EXPECT_EQ(run(NegbinGrad, d, par, 4, 9.0), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(run(CensNegbinGrad, d, par, 4, 9.0), (std::vector<double>{0, 0, 0, 0}));
  }

  // p = 0: par is log(theta) alone, mu the exposure (complete) or 1
  // (interval); the gradients write result[0] only
  Data z;
  z.resize(2, 0, 0);
  z.a = {0, 2};
  z.b = {1, 1};
  EXPECT_NEAR(run(NegbinNLL, z, {0.0}, 1)[0], kLog2 + 3 * kLog2, 1e-15);  // geometric
  const auto g = run(NegbinGrad, z, {0.0}, 2, 5.5);
  EXPECT_TRUE(std::isfinite(g[0]));
  EXPECT_EQ(g[1], 5.5);
  z.a = {0, 0};
  z.b = {0, 3};
  EXPECT_NEAR(run(CensNegbin, z, {0.0}, 1)[0], -std::log(0.5) - std::log(15.0 / 16.0), 1e-15);
  const auto gc = run(CensNegbinGrad, z, {0.0}, 2, 5.5);
  EXPECT_TRUE(std::isfinite(gc[0]));
  EXPECT_EQ(gc[1], 5.5);
}

// The log-dispersion entry carries the numerical digamma's error, about 1e-7
// relative at these theta; the count entries are exact up to rounding.
TEST(Negbin, GradientsMatchFiniteDifferences) {
  std::mt19937_64 rng(11);
  for (bool interval : {false, true}) {
    for (double log_theta : {-1.0, 0.4, 2.5}) {
      Data d = model_data(rng, 60, 4, 0, interval);
      d.par[4] = log_theta;
      const std::vector<double> par = d.par_nb();
      const auto g = run(interval ? CensNegbinGrad : NegbinGrad, d, par, 5);
      const auto fd = numeric_gradient(interval ? CensNegbin : NegbinNLL, d, par);
      for (int m = 0; m < 5; ++m)
        EXPECT_NEAR(g[m], fd[m], 1e-6 * (1 + std::fabs(fd[m]))) << interval << " " << m;
    }
  }
}

namespace {

struct Family {
  Seven *lib[2];
  Seven *lit[2];
};
const Family kComplete = {{NegbinNLL, NegbinGrad}, {literal::NegbinNLL, literal::NegbinGrad}};
const Family kInterval = {{CensNegbin, CensNegbinGrad},
                          {literal::CensNegbin, literal::CensNegbinGrad}};

// Both routines of a family against the literal evaluation, bit for bit,
// with `result` pre-filled with garbage.
void expect_literal(const Data &d, bool interval, double garbage, const std::string &what) {
  const Family &f = interval ? kInterval : kComplete;
  const std::vector<double> par = d.par_nb();
  const int len[] = {1, d.p + 1};
  for (int r = 0; r < 2; ++r) {
    const auto want = run(f.lit[r], d, par, len[r]);
    const auto got = run(f.lib[r], d, par, len[r], garbage);
    for (int m = 0; m < len[r]; ++m)
      ASSERT_TRUE(same(got[m], want[m])) << what << " routine " << r << " entry " << m << ": "
                                         << got[m] << " vs " << want[m];
  }
}

}  // namespace

// Random model data, some with edge values sprinkled in and some with a
// theta so large that the terms cancel catastrophically (where any change in
// the order of the five terms shows) or overflow.
TEST(Negbin, BitIdenticalToLiteralEvaluation) {
  std::mt19937_64 rng(20261223);
  const double big_log_theta[] = {20.0, 36.0, 40.0, 60.0, 710.0, -30.0};
  const double garbage[] = {kNaN, -3.25, 1e308, -kInf};
  for (int rep = 0; rep < 400; ++rep) {
    const int n = static_cast<int>(rng() % 40), p = static_cast<int>(rng() % 5);
    const bool interval = rep % 2 == 1;
    Data d = model_data(rng, n, p, 0, interval);
    if (rep % 3 == 0) sprinkle_edges(rng, d, interval);
    if (rep % 5 == 0) d.par[p] = big_log_theta[(rep / 5) % std::size(big_log_theta)];
    expect_literal(d, interval, garbage[rep % 4], "rep " + std::to_string(rep));
  }
}

// Every edge at once: signed zero, NaN, fractional and negative counts and
// bounds, empty intervals, tiny and huge means, across small to infinite theta.
TEST(Negbin, BitIdenticalOnEdgeCases) {
  const double counts[] = {0, -0.0, kNaN, 2.5, -1, -2.5, 1e-310, 1e6, 3, 40};
  const double exposures[] = {1, 0, 2, 1e-300, 1, -1, 0.5, 1, 1e300, 3};
  const double lowers[] = {0, 3, kNaN, 0.5, -2, -2.5, -0.0, 1e6, 2, 0};
  const double uppers[] = {3, 2, 2, 2.5, 1, 0.5, 0, 1e6 + 2, kNaN, 60};
  const int n = 10;
  for (double log_theta : {-7.0, 0.0, 1e-300, 18.4, 39.0, 709.0, 710.0, kNaN}) {
    for (bool interval : {false, true}) {
      Data d;
      d.resize(n, 2, 0);
      for (int i = 0; i < n; ++i) {
        d.a[i] = interval ? lowers[i] : counts[i];
        d.b[i] = interval ? uppers[i] : exposures[i];
        d.X[i + n] = (i - 4.5) / 2;  // means from e^-1.1 to e^1.1, beside the intercept
      }
      d.par = {0.2, 0.5, log_theta};
      expect_literal(d, interval, kNaN, "log theta " + std::to_string(log_theta));
      d.X[3 + n] = 2000;  // mu overflows to +inf for one observation
      expect_literal(d, interval, 1.5, "mu = inf, log theta " + std::to_string(log_theta));
      d.n = 0;  // theta still multiplies the empty log-dispersion sum: 0, or NaN for theta = inf
      expect_literal(d, interval, 1.5, "n = 0, log theta " + std::to_string(log_theta));
    }
  }
}
