// Zero-inflated Poisson routines: hand-computed values and IEEE edges against
// an independent evaluation of the mixture, one-value intervals against the
// complete-data routines, gradients against finite differences, and bit
// identity with the literal evaluation.

#include <random>

#include "support.h"

using namespace qtest;

namespace {

// An independent form of the mixture: pow and tgamma instead of logs.
double zip_pmf(double c, double mu, double pi0) {
  if (c == 0.0) return pi0 + (1 - pi0) * std::exp(-mu);
  return (1 - pi0) * std::pow(mu, c) * std::exp(-mu) / std::tgamma(c + 1);
}

// Analytic derivatives of -log P(c) with respect to eta and zeta, arranged
// differently from the library: P(0) d/d eta = mu e^-mu (1 - pi), and
// P(0) d/d zeta = -pi (1 - pi) (1 - e^-mu).
struct Factors {
  double count, zero;
};
Factors zip_factors(double c, double mu, double pi0) {
  if (c != 0.0) return {mu - c, pi0};
  const double P0 = zip_pmf(0, mu, pi0);
  return {mu * std::exp(-mu) * (1 - pi0) / P0, -pi0 * (1 - pi0) * (1 - std::exp(-mu)) / P0};
}

std::vector<double> coef(const Data &d) { return {d.par.begin(), d.par.begin() + d.p + d.q}; }

// One observation, X = Z = 1: mu = exposure * exp(beta), zeta = gamma.
Data one_obs(double a, double b, double beta, double zeta) {
  Data d;
  d.resize(1, 1, 1);
  d.a = {a};
  d.b = {b};
  d.par = {beta, zeta, 0.0};
  return d;
}

}  // namespace

// Complete data, one observation each.  Expected values come from zip_pmf
// and zip_factors unless the row says otherwise.
TEST(Zip, CountsAndEdgesAgainstTheMixture) {
  struct Case {
    const char *what;
    double y, exposure, zeta;
    bool by_oracle;       // expected values from the independent mixture
    double nll, dcount, dzero;  // otherwise these, by hand
  };
  const double e = std::exp(1.0);
  const Case cases[] = {
      {"zero count", 0, 1, 0, true, 0, 0, 0},
      {"-0.0 is a zero count", -0.0, 1, 0, true, 0, 0, 0},
      {"count 2, by hand: 1 + 2 log 2", 2, 1, 0, false, 1 + 2 * std::log(2.0), -1, 0.5},
      {"non-integral count, not rounded", 2.5, 1.7, -0.3, true, 0, 0, 0},
      {"tiny non-zero count", 1e-300, 1, 0.4, true, 0, 0, 0},
      {"exposure scales the mean", 3, 2.5, 0.8, true, 0, 0, 0},
      // NaN count: non-zero branch; the zero part still receives pi
      {"NaN count", kNaN, 1, 0, false, kNaN, kNaN, 0.5},
      // exposure 0: a zero count is certain, a positive one impossible
      {"zero exposure, zero count", 0, 0, 0.3, false, 0, 0, 0},
      {"zero exposure, count 3", 3, 0, 0, false, kInf, -3, 0.5},
      // pi rounds to 1: log(1 - pi) = -inf, the gradient stays finite
      {"pi is 1, count 2", 2, 1, 40, false, kInf, -1, 1},
      {"pi is 1, zero count", 0, 1, 40, true, 0, 0, 0},
      // exp(-mu) underflows: -log pi.  exp(mu) overflows too, and the
      // zero-part factor is inf / inf = NaN in the library's arrangement
      {"mu = 800, zero count", 0, 800, 0, false, std::log(2.0), 0, kNaN},
  };
  for (const Case &c : cases) {
    Data d = one_obs(c.y, c.exposure, 0, c.zeta);
    double nll = c.nll, dcount = c.dcount, dzero = c.dzero;
    if (c.by_oracle) {
      const double mu = c.exposure, pi0 = logistic(c.zeta);
      nll = -std::log(zip_pmf(c.y, mu, pi0));
      const Factors f = zip_factors(c.y, mu, pi0);
      dcount = f.count;
      dzero = f.zero;
    }
    expect_close(run_fenced(ZipNLL, d, coef(d), 1, 5.0)[0], nll, c.what);
    const auto g = run_fenced(ZipGrad, d, coef(d), 2, -7.0);
    expect_close(g[0], dcount, std::string(c.what) + ", count part");
    expect_close(g[1], dzero, std::string(c.what) + ", zero part");
  }
  // by hand, for the zero count: D = e + 1
  Data z = one_obs(0, 1, 0, 0);
  expect_close(run_fenced(ZipNLL, z, coef(z), 1, 0)[0], std::log(2.0) - std::log1p(1 / e), "hand");
  const auto g = run_fenced(ZipGrad, z, coef(z), 2, 0);
  expect_close(g[0], 1 / (e + 1), "hand, count part");
  expect_close(g[1], -0.5 * (e - 1) / (e + 1), "hand, zero part");
  // -0.0 takes exactly the path of 0.0
  Data m = one_obs(-0.0, 1.3, 0.2, -0.6), p = one_obs(0.0, 1.3, 0.2, -0.6);
  EXPECT_TRUE(same(run_fenced(ZipNLL, m, coef(m), 1, 0)[0], run_fenced(ZipNLL, p, coef(p), 1, 0)[0]));
  EXPECT_EQ(run_fenced(ZipGrad, m, coef(m), 2, 0), run_fenced(ZipGrad, p, coef(p), 2, 0));
}

// Interval data.  Observation 0 is ordinary (0..3); observation 1 is the
// row.  X = 1 with beta = 0.3, so mu = exp(0.3); Z holds zeta, gamma = 1.
// Expected values: the sum of zip_pmf over the values the row lists, and the
// P-weighted zip_factors.
TEST(CensZip, IntervalsAgainstTheMixture) {
  struct Case {
    const char *what;
    double lower, upper, zeta;
    std::vector<double> visits;
    bool endless;
  };
  const Case cases[] = {
      {"0..2: zero and two non-zero values", 0, 2, -0.4, {0, 1, 2}, false},
      {"0..2.5 walks 0, 1, 2", 0, 2.5, -0.4, {0, 1, 2}, false},
      {"0.5..3: no zero branch, lgamma at 1.5, 2.5, 3.5", 0.5, 3, -0.4, {0.5, 1.5, 2.5}, false},
      {"-2..1: poles of lgamma at -2 and -1 add nothing", -2, 1, 0.7, {0, 1}, false},
      {"-0.0..1 starts on the zero branch", -0.0, 1, 0.7, {0, 1}, false},
      {"one value", 4, 4, 0.2, {4}, false},
      {"pi is 1: only 0 carries probability", 0, 3, 40, {0}, false},
      {"pi is 1 and no zero: S = 0", 1, 3, 40, {}, false},
      {"empty", 3, 2, 0, {}, false},
      {"NaN lower end", kNaN, 2, 0, {}, false},
      {"NaN upper end", 0, kNaN, 0, {}, false},
      {"endless: not walked", -kInf, kInf, 0, {}, true},
  };
  const double mu = std::exp(0.3);
  for (const Case &c : cases) {
    Data d;
    d.resize(2, 1, 1);
    d.a = {0, c.lower};
    d.b = {3, c.upper};
    d.Z = {-0.4, c.zeta};
    d.par = {0.3, 1.0, 0.0};
    double nll = 0, dbeta = 0, dgamma = 0;
    for (int i = 0; i < 2; ++i) {
      const std::vector<double> ks = i == 0 ? std::vector<double>{0, 1, 2, 3} : c.visits;
      const double pi0 = logistic(d.Z[i]);
      double S = 0, count = 0, zero = 0;
      for (double k : ks) {
        const double P = zip_pmf(k, mu, pi0);
        const Factors f = zip_factors(k, mu, pi0);
        S += P;
        count += P * f.count;
        zero += P * f.zero;
      }
      nll -= std::log(S);
      dbeta += count / S;
      dgamma += zero / S * d.Z[i];
    }
    if (c.endless) nll = kNaN;
    expect_close(run_fenced(CensZip, d, coef(d), 1, 5.0)[0], nll, c.what);
    const auto g = run_fenced(CensZipGrad, d, coef(d), 2, -7.0);
    expect_close(g[0], dbeta, std::string(c.what) + ", count part", 1e-13);
    expect_close(g[1], dgamma, std::string(c.what) + ", zero part", 1e-13);
  }
}

TEST(Zip, NoObservationsAndNoCovariates) {
  for (int n : {0, -3}) {
    Data d;
    d.resize(0, 2, 3);
    d.n = n;
    const std::vector<double> par = {0.1, 0.2, 0.3, 0.4, 0.5};
    for (Ten *f : {ZipNLL, CensZip}) EXPECT_EQ(bits(run_fenced(f, d, par, 1, 123.0)[0]), bits(0.0));
    for (Ten *f : {ZipGrad, CensZipGrad})
      EXPECT_EQ(run_fenced(f, d, par, 5, 9.0), std::vector<double>(5, 0.0));
  }

  // p = 0: mu is the exposure (complete data) or 1 (interval data).
  // q = 0: pi is exactly 1/2, and the gradient has only its p entries.
  Data c;
  c.resize(2, 0, 0);
  c.a = {0, 2};
  c.b = {2, 1.5};
  expect_close(run_fenced(ZipNLL, c, {}, 1, 0)[0],
               -std::log(zip_pmf(0, 2, 0.5)) - std::log(zip_pmf(2, 1.5, 0.5)), "p = q = 0");
  Data zq;  // p = 0, q = 1, zeta = 0.6
  zq.resize(2, 0, 1);
  zq.a = {0, 2};
  zq.b = {2, 1.5};
  zq.par = {0.6, 0.0};
  const double pi0 = logistic(0.6);
  const auto g = run_fenced(ZipGrad, zq, {0.6}, 1, 0);
  expect_close(g[0], zip_factors(0, 2, pi0).zero + pi0, "p = 0, zero part");
  Data ci;  // interval data, p = 0 and q = 0: mu = 1, pi = 1/2
  ci.resize(1, 0, 0);
  ci.a = {0};
  ci.b = {1};
  expect_close(run_fenced(CensZip, ci, {}, 1, 0)[0],
               -std::log(zip_pmf(0, 1, 0.5) + zip_pmf(1, 1, 0.5)), "interval, p = q = 0");
  Data cp;  // q = 0 with p = 1: the zero branch has D = exp(mu) + 1
  cp.resize(1, 1, 0);
  cp.a = {0};
  cp.b = {1};
  const double e = std::exp(1.0);
  expect_close(run_fenced(ZipGrad, cp, {0.0}, 1, 0)[0], 1 / (e + 1), "q = 0, count part");
}

// A one-value interval is the complete-data term with exposure 1, up to the
// rounding of log(exp(eta)) against eta.
TEST(CensZip, OneValueIntervalsAreTheCompleteDataTerms) {
  std::mt19937_64 rng(31);
  for (int q : {2, 0}) {
    Data d = model_data(rng, 50, 3, q, false);
    d.b.assign(d.n, 1.0);
    Data iv = d;
    iv.b = iv.a;  // lower = upper = y
    const auto par = coef(d);
    const int len = d.p + d.q;
    expect_close(run_fenced(CensZip, iv, par, 1, 0)[0], run_fenced(ZipNLL, d, par, 1, 0)[0], "NLL", 1e-13);
    const auto want = run_fenced(ZipGrad, d, par, len, 0);
    const auto got = run_fenced(CensZipGrad, iv, par, len, 0);
    for (int m = 0; m < len; ++m) expect_close(got[m], want[m], "entry " + std::to_string(m), 1e-12);
  }
}

TEST(Zip, GradientsMatchFiniteDifferences) {
  std::mt19937_64 rng(11);
  for (bool interval : {false, true}) {
    for (int q : {3, 0}) {
      Data d = model_data(rng, 80, 3, q, interval);
      const auto par = coef(d);
      const auto g = run(interval ? CensZipGrad : ZipGrad, d, par, d.p + d.q);
      const auto fd = numeric_gradient(interval ? CensZip : ZipNLL, d, par);
      for (int m = 0; m < d.p + d.q; ++m)
        EXPECT_NEAR(g[m], fd[m], 1e-6 * (1 + std::fabs(fd[m])))
            << (interval ? "interval" : "complete") << " q = " << q << " entry " << m;
    }
  }
}

// Bitwise identity with the literal algorithms over random data sets (edge
// values sprinkled into a third of them), for q > 0 and q = 0, p = 0, and a
// gradient too long for the scratch vector's automatic buffer.  The library
// gets a `reserved` that faults when touched and a result full of garbage.
TEST(Zip, BitIdenticalToLiteralEvaluation) {
  FaultingPage page;
  ASSERT_NE(page.get(), nullptr);
  std::mt19937_64 rng(20261223);
  const double garbage[] = {kNaN, -3.25, 1e300, -0.0};
  for (int rep = 0; rep < 400; ++rep) {
    int n = static_cast<int>(rng() % 40), p = static_cast<int>(rng() % 5),
        q = static_cast<int>(rng() % 4);
    if (rep % 10 == 0) q = 0;
    if (rep % 10 == 1) p = 0;
    if (rep % 50 == 2) { n = 6; p = 40; q = 30; }
    const bool interval = rep % 2 == 1;
    Data d = model_data(rng, n, p, q, interval);
    if (rep % 3 == 0) sprinkle_edges(rng, d, interval);
    const auto par = coef(d);
    Ten *lib[] = {interval ? CensZip : ZipNLL, interval ? CensZipGrad : ZipGrad};
    Ten *lit[] = {interval ? literal::CensZip : literal::ZipNLL,
                  interval ? literal::CensZipGrad : literal::ZipGrad};
    const int len[] = {1, p + q};
    for (int r = 0; r < 2; ++r) {
      const auto want = run_fenced(lit[r], d, par, len[r], 0.0);
      const auto got = run_fenced(lib[r], d, par, len[r], garbage[rep % 4], page.get());
      for (int m = 0; m < len[r]; ++m)
        ASSERT_TRUE(same(got[m], want[m])) << "rep " << rep << " routine " << r << " entry " << m
                                           << ": " << got[m] << " vs " << want[m];
    }
  }
}
