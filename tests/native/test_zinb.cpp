// Zero-inflated negative binomial routines and the interval mean:
// hand-computed values and IEEE edges, one-value intervals against the
// complete-data routines, the interval mean against a direct sum and its
// limits, gradients against finite differences, and bit identity with the
// literal evaluation.

#include <random>

#include "support.h"

using namespace qtest;

namespace {

const double kLog2 = std::log(2.0);

// An independent form of the mixture: tgamma and pow instead of lgamma and
// log, for moderate theta and k.
double zinb_pmf(double k, double mu, double pi0, double theta) {
  const double s = theta + mu;
  const double nb = std::tgamma(theta + k) / (std::tgamma(theta) * std::tgamma(k + 1)) *
                    std::pow(theta / s, theta) * std::pow(mu / s, k);
  return k == 0.0 ? pi0 + (1 - pi0) * nb : (1 - pi0) * nb;
}

// One observation, X = Z = 1: mu = exposure * exp(beta) (complete data) or
// exp(beta) (interval data), zeta = gamma.
Data one_obs(double a, double b, double beta, double zeta, double log_theta) {
  Data d;
  d.resize(1, 1, 1);
  d.a = {a};
  d.b = {b};
  d.par = {beta, zeta, log_theta};
  return d;
}

}  // namespace

// theta = mu = 1 is the geometric law 2^-(k + 1), fractional k included
// (the gamma ratio is 1); with zeta = 0, pi = 1/2, so P(0) = 3/4 and
// P(k) = 2^-(k + 2).  Gradient rows by hand from the derivative factors:
// zero count r = g = 2, E = 1, D = 6; digamma(1 + k) = -gamma_E + H_k.
TEST(Zinb, HandComputedValues) {
  const double euler = 0.57721566490153286061;
  // digamma(3.5) = -gamma_E - 2 log 2 + 2 (1 + 1/3 + 1/5)
  const double psi35 = -euler - 2 * kLog2 + 46.0 / 15.0;
  struct Case {
    const char *what;
    double y, exposure, zeta;
    double nll, dcount, dzero, dtheta;
    double tol_theta;  // the numerical digamma's error, where it enters
  };
  const Case cases[] = {
      {"zero count", 0, 1, 0, std::log(4.0 / 3.0), 1.0 / 6, -1.0 / 6, (2 * kLog2 - 1) / 6, 1e-15},
      {"-0.0 is a zero count", -0.0, 1, 0, std::log(4.0 / 3.0), 1.0 / 6, -1.0 / 6,
       (2 * kLog2 - 1) / 6, 1e-15},
      {"count 2", 2, 1, 0, 4 * kLog2, -0.5, 0.5, kLog2 - 1, 1e-9},
      {"count 2.5, not rounded", 2.5, 1, 0, 4.5 * kLog2, -0.75, 0.5,
       (-euler - psi35) + kLog2 + 1.75 - 1, 1e-9},
      // a NaN count takes the non-zero branch; the zero part still gets pi
      {"NaN count", kNaN, 1, 0, kNaN, kNaN, 0.5, kNaN, 0},
      // mu = 0: a zero count is certain and every gradient term vanishes; a
      // positive count is impossible, its gradient finite:
      // digamma(1) - digamma(4) + 0 + 4 - 1 = 3 - 11/6
      {"zero exposure, zero count", 0, 0, 0.3, 0, 0, 0, 0, 1e-15},
      {"zero exposure, count 3", 3, 0, 0, kInf, -3, 0.5, 3 - 11.0 / 6, 1e-9},
      // pi rounds to 1: log(1 - pi) = -inf for a non-zero count, P0 = 1 for zero
      {"pi is 1, count 2", 2, 1, 40, kInf, -0.5, 1, kLog2 - 1, 1e-9},
  };
  for (const Case &c : cases) {
    Data d = one_obs(c.y, c.exposure, 0, c.zeta, 0);
    expect_close(run_fenced(ZinbNLL, d, d.par, 1, 5.0)[0], c.nll, c.what);
    const auto g = run_fenced(ZinbGrad, d, d.par, 3, -7.0);
    expect_close(g[0], c.dcount, std::string(c.what) + ", count part");
    expect_close(g[1], c.dzero, std::string(c.what) + ", zero part");
    expect_close(g[2], c.dtheta, std::string(c.what) + ", log-dispersion part", c.tol_theta);
  }
  // pi is 1 with a zero count: exactly 0 (P0 = f0 * 0 + 1)
  Data one = one_obs(0, 1, 0, 40, 0);
  EXPECT_EQ(bits(run_fenced(ZinbNLL, one, one.par, 1)[0]), bits(0.0));
  // -0.0 takes exactly the path of 0.0, away from the hand-computed point too
  Data m = one_obs(-0.0, 1.3, 0.2, -0.6, 0.7), p = one_obs(0.0, 1.3, 0.2, -0.6, 0.7);
  EXPECT_TRUE(same(run_fenced(ZinbNLL, m, m.par, 1)[0], run_fenced(ZinbNLL, p, p.par, 1)[0]));
  EXPECT_EQ(run_fenced(ZinbGrad, m, m.par, 3), run_fenced(ZinbGrad, p, p.par, 3));
}

// Complete data at ordinary points against the independent mixture.
TEST(Zinb, LikelihoodAgainstTheMixture) {
  struct Case { double y, exposure, beta, zeta, log_theta; };
  const Case cases[] = {{0, 1, 0.3, -0.5, 0.4}, {0, 2.5, 1.1, 0.8, -1.5}, {1, 1, 0.3, -0.5, 0.4},
                        {7, 1.7, 1.4, 0.2, 2.0},  {3.5, 0.6, 0.1, -1.0, 0.0}, {1e-300, 1, 0.2, 0.4, 1.0},
                        {25, 3, 2.0, -2.0, 3.0}};
  for (const Case &c : cases) {
    Data d = one_obs(c.y, c.exposure, c.beta, c.zeta, c.log_theta);
    const double want =
        -std::log(zinb_pmf(c.y, c.exposure * std::exp(c.beta), logistic(c.zeta), std::exp(c.log_theta)));
    expect_close(run_fenced(ZinbNLL, d, d.par, 1)[0], want, "y = " + std::to_string(c.y), 1e-13);
  }
}

TEST(Zinb, EdgesOfTheFormulas) {
  // theta overflows: NaN likelihood, NaN count and log-dispersion entries
  for (double y : {0.0, 2.0}) {
    for (double log_theta : {710.0, 1e300}) {
      Data d = one_obs(y, 1, 0.1, 0.3, log_theta);
      EXPECT_TRUE(std::isnan(run_fenced(ZinbNLL, d, d.par, 1)[0])) << y;
      const auto g = run_fenced(ZinbGrad, d, d.par, 3);
      EXPECT_TRUE(std::isnan(g[0]) && std::isnan(g[2])) << y;
      Data c = one_obs(y, y + 2, 0.1, 0.3, log_theta);
      EXPECT_TRUE(std::isnan(run_fenced(CensZinb, c, c.par, 1)[0])) << y;
      for (double v : run_fenced(CensZinbGrad, c, c.par, 3)) EXPECT_TRUE(std::isnan(v)) << y;
    }
  }
  // a count so large that P underflows: the complete-data term stays finite
  Data far = one_obs(5000, 1, 0, 0, 0);
  expect_close(run_fenced(ZinbNLL, far, far.par, 1)[0], 5002 * kLog2, "y = 5000", 1e-13);
  // the same count as a one-value interval: S = 0, +inf and a NaN gradient
  Data cf = one_obs(5000, 5000, 0, 0, 0);
  EXPECT_EQ(run_fenced(CensZinb, cf, cf.par, 1)[0], kInf);
  for (double v : run_fenced(CensZinbGrad, cf, cf.par, 3)) EXPECT_TRUE(std::isnan(v));
}

// Interval data, theta = mu = 1, pi = 1/2, so P(0) = 3/4 and P(k) = 2^-(k + 2).
TEST(CensZinb, HandComputedIntervals) {
  struct Case { const char *what; double lower, upper, S; };
  const Case cases[] = {
      {"0..0", 0, 0, 0.75},
      {"0..3", 0, 3, 0.75 + 7.0 / 32},
      {"-0.0..1 starts on the zero branch", -0.0, 1, 0.875},
      {"2..2", 2, 2, 1.0 / 16},
      {"0.5..2.5 visits 0.5, 1.5, 2.5", 0.5, 2.5, 1.75 * std::pow(2.0, -2.5)},
      {"-0.5..1.5: negative values take the non-zero formula", -0.5, 1.5,
       1.75 * std::pow(2.0, -1.5)},
      {"0..2000: all the mass", 0, 2000, 1.0},
      {"empty", 3, 2, 0},
      {"NaN lower end", kNaN, 2, 0},
      {"NaN upper end", 0, kNaN, 0},
  };
  for (const Case &c : cases) {
    Data d = one_obs(c.lower, c.upper, 0, 0, 0);
    expect_close(run_fenced(CensZinb, d, d.par, 1, 5.0)[0], -std::log(c.S), c.what);
    if (c.S == 0) {
      for (double v : run_fenced(CensZinbGrad, d, d.par, 3, 7.0)) EXPECT_TRUE(std::isnan(v)) << c.what;
    }
  }
  // 0..3 by hand: P-weighted means of the factors over k = 0..3,
  // count part (1/6 P0 + sum (1 - k)/2 P_k) / S = (1/8 - 1/32 - 1/32) / (31/32) = 2/31
  Data d = one_obs(0, 3, 0, 0, 0);
  expect_close(run_fenced(CensZinbGrad, d, d.par, 3)[0], 2.0 / 31, "0..3, count part");
  // the whole law: S = 1 whatever the parameters, so every entry vanishes
  Data all = one_obs(0, 3000, 0.4, -0.7, 0.5);
  for (double v : run_fenced(CensZinbGrad, all, all.par, 3)) EXPECT_NEAR(v, 0.0, 1e-9);
}

TEST(CensZinb, EndlessWalksAreNotStarted) {
  const double two53 = 9007199254740992.0;
  const double bounds[][2] = {{two53, kInf}, {-kInf, 2}, {0, two53}, {1e300, 1e300}};
  for (const auto &b : bounds) {
    Data d;
    d.resize(2, 1, 1);
    d.a = {1, b[0]};
    d.b = {3, b[1]};
    const std::vector<double> par = {0.1, -0.2, 0.4};
    EXPECT_TRUE(std::isnan(run_fenced(CensZinb, d, par, 1)[0])) << b[0] << ".." << b[1];
    for (double v : run_fenced(CensZinbGrad, d, par, 3, 7.0)) EXPECT_TRUE(std::isnan(v));
    const auto e = run_fenced(EZinb, d, par, 2, 7.0);
    EXPECT_TRUE(std::isfinite(e[0]));
    EXPECT_TRUE(std::isnan(e[1])) << b[0] << ".." << b[1];
  }
}

// A one-value interval is the complete-data term with exposure 1, up to the
// rounding of log(exp(A)) against A.
TEST(CensZinb, OneValueIntervalsAreTheCompleteDataTerms) {
  std::mt19937_64 rng(31);
  for (int q : {2, 0}) {
    Data d = model_data(rng, 50, 3, q, false);
    d.b.assign(d.n, 1.0);
    Data iv = d;
    iv.b = iv.a;  // lower = upper = y
    const int len = d.p + d.q + 1;
    expect_close(run_fenced(CensZinb, iv, d.par, 1)[0], run_fenced(ZinbNLL, d, d.par, 1)[0], "NLL", 1e-13);
    const auto want = run_fenced(ZinbGrad, d, d.par, len);
    const auto got = run_fenced(CensZinbGrad, iv, d.par, len);
    for (int m = 0; m < len; ++m) expect_close(got[m], want[m], "entry " + std::to_string(m), 1e-12);
  }
}

// The log-dispersion entry of a non-zero count carries the numerical
// digamma's error; everything else is exact up to rounding.
TEST(Zinb, GradientsMatchFiniteDifferences) {
  std::mt19937_64 rng(11);
  for (bool interval : {false, true}) {
    for (int q : {3, 0}) {
      for (double log_theta : {-1.0, 0.6, 2.5}) {
        Data d = model_data(rng, 60, 3, q, interval);
        d.par[d.p + d.q] = log_theta;
        const int len = d.p + d.q + 1;
        const auto g = run_fenced(interval ? CensZinbGrad : ZinbGrad, d, d.par, len);
        const auto fd = numeric_gradient(interval ? CensZinb : ZinbNLL, d, d.par);
        for (int m = 0; m < len; ++m)
          EXPECT_NEAR(g[m], fd[m], 1e-6 * (1 + std::fabs(fd[m])))
              << (interval ? "interval" : "complete") << " q = " << q << " log theta "
              << log_theta << " entry " << m;
      }
    }
  }
}

// The interval mean against sum k P(k) / sum P(k) from the independent
// mixture, and its limits.  mu = exp(0.8), pi = logistic(-0.5), theta = 1.5.
TEST(EZinb, MeanOfTheIntervalAgainstADirectSum) {
  const double beta = 0.8, zeta = -0.5, log_theta = std::log(1.5);
  const double mu = std::exp(beta), pi0 = logistic(zeta), theta = 1.5;
  struct Case { const char *what; double lower, upper; };
  const Case cases[] = {
      {"0..5", 0, 5},          {"1..4", 1, 4},   {"0.5..3.5, no zero branch", 0.5, 3.5},
      {"-0.0..2", -0.0, 2},    {"2..9", 2, 9},   {"0..1", 0, 1},
  };
  for (const Case &c : cases) {
    Data d = one_obs(c.lower, c.upper, beta, zeta, log_theta);
    double N = 0, S = 0;
    for (double k = c.lower; k <= c.upper; k += 1) {
      N += k * zinb_pmf(k, mu, pi0, theta);
      S += zinb_pmf(k, mu, pi0, theta);
    }
    expect_close(run_fenced(EZinb, d, d.par, 1, 5.0)[0], N / S, c.what, 1e-13);
  }

  struct Limit { const char *what; double lower, upper, want, tol; };
  const Limit limits[] = {
      {"0..0 is exactly 0", 0, 0, 0, 0},
      {"-0.0..-0.0 is exactly 0", -0.0, -0.0, 0, 0},
      {"3..3 is 3", 3, 3, 3, 1e-15},
      {"2.5..2.5 is 2.5", 2.5, 2.5, 2.5, 1e-15},
      {"0..far: the unconditional mean", 0, 2000, (1 - pi0) * mu, 1e-13},
      {"empty", 3, 2, kNaN, 0},
      {"NaN lower end", kNaN, 2, kNaN, 0},
      {"all of P underflows", 5000, 5001, kNaN, 0},
  };
  for (const Limit &c : limits) {
    Data d = one_obs(c.lower, c.upper, beta, zeta, log_theta);
    const double got = run_fenced(EZinb, d, d.par, 1, 5.0)[0];
    if (c.tol == 0) EXPECT_TRUE(same(got, c.want)) << c.what << ": " << got;
    else expect_close(got, c.want, c.what, c.tol);
  }

  // q = 0 gives pi = 1/2: the mean over 0..far is mu / 2
  Data q0;
  q0.resize(1, 1, 0);
  q0.a = {0};
  q0.b = {3000};
  q0.par = {beta, log_theta};
  expect_close(run_fenced(EZinb, q0, q0.par, 1)[0], mu / 2, "q = 0", 1e-13);
}

TEST(Zinb, NoObservationsAndNoCovariates) {
  for (int n : {0, -3}) {
    Data d;
    d.resize(0, 2, 3);
    d.n = n;
    const std::vector<double> par = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    for (Ten *f : {ZinbNLL, CensZinb}) EXPECT_EQ(bits(run_fenced(f, d, par, 1, 123.0)[0]), bits(0.0));
    for (Ten *f : {ZinbGrad, CensZinbGrad})
      EXPECT_EQ(run_fenced(f, d, par, 6, 9.0), std::vector<double>(6, 0.0));
    // EZinb writes nothing at all
    const auto e = run_fenced(EZinb, d, par, 4, -2.75);
    for (double v : e) EXPECT_EQ(bits(v), bits(-2.75));
  }

  // p = 0: mu is the exposure (complete) or 1 (interval); q = 0: pi = 1/2.
  // With log theta = 0 and p = 0, q = 0 the law is the geometric one above.
  Data c;
  c.resize(2, 0, 0);
  c.a = {0, 2};
  c.b = {1, 1};
  expect_close(run_fenced(ZinbNLL, c, {0.0}, 1)[0], std::log(4.0 / 3.0) + 4 * kLog2, "p = q = 0");
  const auto g = run_fenced(ZinbGrad, c, {0.0}, 1);
  expect_close(g[0], (2 * kLog2 - 1) / 6 + kLog2 - 1, "p = q = 0, log-dispersion", 1e-9);
  c.a = {0, 2};
  c.b = {0, 3};
  expect_close(run_fenced(CensZinb, c, {0.0}, 1)[0], -std::log(0.75) - std::log(3.0 / 32), "interval");
  // p = 0, q = 1 with zeta = 0: the zero-part entry first, then log theta
  Data z;
  z.resize(2, 0, 1);
  z.a = {0, 2};
  z.b = {1, 1};
  const auto gz = run_fenced(ZinbGrad, z, {0.0, 0.0}, 2);
  expect_close(gz[0], -1.0 / 6 + 0.5, "p = 0, zero part");
  expect_close(gz[1], g[0], "p = 0, log-dispersion");
}

namespace {

struct Routine {
  Ten *lib, *lit;
  bool interval;
  int (*length)(const Data &);
};
int one(const Data &) { return 1; }
int coefs(const Data &d) { return d.p + d.q + 1; }
int rows(const Data &d) { return d.n; }

const Routine kRoutines[] = {
    {ZinbNLL, literal::ZinbNLL, false, one},
    {ZinbGrad, literal::ZinbGrad, false, coefs},
    {CensZinb, literal::CensZinb, true, one},
    {CensZinbGrad, literal::CensZinbGrad, true, coefs},
    {EZinb, literal::EZinb, true, rows},
};

// The routines for this kind of data against the literal evaluation, bit
// for bit.  Both start from the same garbage-filled result (EZinb must leave
// it alone where it writes nothing); the library gets a `reserved` that
// faults when touched.
void expect_literal(const Data &d, bool interval, double garbage, const void *reserved,
                    const std::string &what) {
  for (const Routine &r : kRoutines) {
    if (r.interval != interval) continue;
    const int len = r.length(d);
    const auto want = run_fenced(r.lit, d, d.par, len, garbage);
    const auto got = run_fenced(r.lib, d, d.par, len, garbage, reserved);
    for (int m = 0; m < len; ++m)
      ASSERT_TRUE(same(got[m], want[m])) << what << " routine " << (&r - kRoutines) << " entry "
                                         << m << ": " << got[m] << " vs " << want[m];
  }
}

}  // namespace

// Random model data, a third with edge values sprinkled in, some with a
// theta so large that the terms of the exponent cancel (where any change in
// their order shows) or overflow; q = 0, p = 0, and a gradient too long for
// the scratch vector's automatic buffer.
TEST(Zinb, BitIdenticalToLiteralEvaluation) {
  FaultingPage page;
  ASSERT_NE(page.get(), nullptr);
  std::mt19937_64 rng(20261224);
  const double big_log_theta[] = {20.0, 36.0, 40.0, 60.0, 710.0, -30.0};
  const double garbage[] = {kNaN, -3.25, 1e308, -kInf, -0.0};
  for (int rep = 0; rep < 500; ++rep) {
    int n = static_cast<int>(rng() % 40), p = static_cast<int>(rng() % 5),
        q = static_cast<int>(rng() % 4);
    if (rep % 10 == 0) q = 0;
    if (rep % 10 == 1) p = 0;
    if (rep % 50 == 2) { n = 6; p = 40; q = 30; }
    const bool interval = rep % 2 == 1;
    Data d = model_data(rng, n, p, q, interval);
    if (rep % 3 == 0) sprinkle_edges(rng, d, interval);
    if (rep % 7 == 0) d.par[p + q] = big_log_theta[(rep / 7) % std::size(big_log_theta)];
    expect_literal(d, interval, garbage[rep % 5], page.get(), "rep " + std::to_string(rep));
  }
}

// Every edge at once: signed zero, NaN, fractional and negative counts and
// bounds, empty intervals, zero and huge means, pi of 0 and 1, across small
// to infinite theta; then an infinite mean, and no observations.
TEST(Zinb, BitIdenticalOnEdgeCases) {
  FaultingPage page;
  ASSERT_NE(page.get(), nullptr);
  const double counts[] = {0, -0.0, kNaN, 2.5, -1, -2.5, 1e-310, 1e6, 3, 40, 0, 7};
  const double exposures[] = {1, 0, 2, 1e-300, 1, -1, 0.5, 1, 1e300, 3, kInf, kNaN};
  const double lowers[] = {0, 3, kNaN, 0.5, -2, -2.5, -0.0, 1e6, 2, 0, -1, 0};
  const double uppers[] = {3, 2, 2, 2.5, 1, 0.5, 0, 1e6 + 2, kNaN, 60, -0.0, 0};
  const double zetas[] = {0, 40, -800, 1, -1, kNaN, 0.3, kInf, -kInf, 2, -40, 0.5};
  const int n = 12;
  for (double log_theta : {-7.0, 0.0, 1e-300, 18.4, 39.0, 709.0, 710.0, -kInf, kNaN}) {
    for (bool interval : {false, true}) {
      Data d;
      d.resize(n, 2, 2);
      for (int i = 0; i < n; ++i) {
        d.a[i] = interval ? lowers[i] : counts[i];
        d.b[i] = interval ? uppers[i] : exposures[i];
        d.X[i + n] = (i - 5.5) / 2.5;  // means from e^-2 to e^2.4, beside the intercept
        d.Z[i + n] = zetas[i];
      }
      d.par = {0.2, 0.5, -0.3, 1.0, log_theta};
      const std::string what = "log theta " + std::to_string(log_theta);
      expect_literal(d, interval, kNaN, page.get(), what);
      d.X[3 + n] = 2000;  // mu overflows to +inf for one observation
      expect_literal(d, interval, 1.5, page.get(), "mu = inf, " + what);
      d.n = 0;  // theta still multiplies the empty log-dispersion sum
      expect_literal(d, interval, 1.5, page.get(), "n = 0, " + what);
    }
  }
}
