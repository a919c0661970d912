// The Conway-Maxwell-Poisson law in its mean parametrisation: its
// log-probabilities against the series summed term by term in long double
// to convergence (lambda solved there by its own Newton steps), its masses
// as a law of mean mu, its derivatives against fourth-order central
// differences of the engine's own values, its Poisson point, its intervals
// against direct sums, and its zero kinds against their definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <math.h>

#include "law_compois.h"

using namespace quenfold;

namespace {

// The series at log lambda = l, summed over every count whose term is
// above 1e-40 of the largest, in long double.
struct Series {
  long double log_z, mean, var;
};

Series series(long double l, long double nu) {
  const long double root = expl(l / nu);
  const long double mode = root >= 1 ? floorl(root) : 0;
  const long double top = mode * l - nu * lgammal(mode + 1);
  long double S = 0, S1 = 0, S2 = 0;
  for (long double j = 0;; j += 1) {
    const long double t = expl(j * l - nu * lgammal(j + 1) - top);
    S += t;
    S1 += t * j;
    S2 += t * j * j;
    if (j > mode && t < 1e-40L) break;
  }
  return {top + logl(S), S1 / S, S2 / S - (S1 / S) * (S1 / S)};
}

// log lambda of mean mu, by Newton's method on the long double series.
long double solve(long double mu, long double nu) {
  long double l = nu * logl(mu + 1);
  for (int it = 0; it < 200; ++it) {
    const Series s = series(l, nu);
    long double step = (s.mean - mu) / s.var;
    if (step > 1) step = 1;
    if (step < -1) step = -1;
    l -= step;
    if (fabsl(step) < 1e-18L * (1 + fabsl(l))) break;
  }
  return l;
}

double derivative(const std::function<double(double)> &f, double h) {
  return (8.0 * (f(h) - f(-h)) - (f(2.0 * h) - f(-2.0 * h))) / (12.0 * h);
}

// (mu, nu): strong over-dispersion to strong under-dispersion, means from
// 1e-3 to 1e4; the counts are taken around each mean.  Both ways of forming
// the sum appear: term by term, and as an integral where the law is wide
// and far from 0 (nu = 0.05 at mu = 1e4, nu = 1 from mu = 1e3).
const double kLaws[][2] = {{1e-3, 0.05}, {0.5, 0.05}, {20.0, 0.05},  {300.0, 0.05},
                           {1e3, 0.05},  {1e4, 0.05},  {1e-3, 1.0}, {3.7, 0.3},    {1e3, 1.0},
                           {1e4, 1.0},   {2.0, 2.5},  {150.0, 2.5},  {1e4, 2.5},
                           {1e-3, 20.0}, {1.0, 20.0}, {2.5, 20.0},   {1e4, 20.0}};

TEST(CompoisLaw, LogProbabilitiesAreTheSeries) {
  for (const auto &c : kLaws) {
    const double mu = c[0], nu = c[1];
    const long double l = solve(mu, nu);
    const Series s = series(l, nu);
    const CompoisLaw law = compois_law(std::log(mu), nu);
    ASSERT_TRUE(law.ok) << mu << " " << nu;
    const double sd = std::sqrt(static_cast<double>(s.var));
    for (double z : {-3.0, -1.0, 0.0, 1.0, 4.0}) {
      const double y = std::max(0.0, std::floor(mu + z * sd));
      const long double expected = y * l - nu * lgammal(y + 1) - s.log_z;
      const double v = compois_count(law, y).v;
      // a few units of rounding in the terms of size y |log lambda|
      EXPECT_NEAR(v, static_cast<double>(expected),
                  1e-14 * (1.0 + std::fabs(static_cast<double>(expected)) + y * std::fabs(law.l)))
          << "mu " << mu << " nu " << nu << " y " << y;
    }
    EXPECT_NEAR(law.s.V, static_cast<double>(s.var), 1e-12 * static_cast<double>(s.var))
        << mu << " " << nu;
  }
}

TEST(CompoisLaw, MassesAreALawOfMeanMu) {
  for (const auto &c : kLaws) {
    const double mu = c[0], nu = c[1];
    const CompoisLaw law = compois_law(std::log(mu), nu);
    long double total = 0, mean = 0;
    for (double y = 0.0; y < 4.0 * mu + 400.0 + 40.0 * std::sqrt(mu / nu); y += 1.0) {
      const long double p = expl(compois_count(law, y).v);
      total += p;
      mean += p * y;
    }
    EXPECT_NEAR(static_cast<double>(total), 1.0, 1e-12) << mu << " " << nu;
    EXPECT_NEAR(static_cast<double>(mean), mu, 1e-12 * (mu + 1e-3)) << mu << " " << nu;
  }
}

TEST(CompoisLaw, DerivativesAreDifferences) {
  for (const auto &c : kLaws) {
    const double eta = std::log(c[0]), lt = std::log(c[1]);
    const double sd = std::sqrt(c[0] / c[1]);
    for (double y : {0.0, std::floor(c[0] + 2.0 * sd + 1.0)}) {
      const Jet j = compois_count(eta, lt, y);
      auto at = [&](double de, double dl) { return compois_count(eta + de, lt + dl, y); };
      // the law changes over steps in eta of about Var / mu (2e-3 at mu = 1,
      // nu = 20, nearly all of whose mass is at 1)
      const CompoisLaw law = compois_law(eta, c[1]);
      const double h = 1e-3 * std::min(1.0, law.s.V / c[0]);
      const double scale = 1.0 + std::fabs(j.g[0]) + std::fabs(j.g[2]) + std::fabs(j.h[0]) +
                           std::fabs(j.h[5]);
      EXPECT_NEAR(j.g[0], derivative([&](double t) { return at(t, 0.0).v; }, h), 1e-7 * scale)
          << c[0] << " " << c[1] << " " << y;
      EXPECT_NEAR(j.g[2], derivative([&](double t) { return at(0.0, t).v; }, h), 1e-7 * scale)
          << c[0] << " " << c[1] << " " << y;
      EXPECT_NEAR(j.h[0], derivative([&](double t) { return at(t, 0.0).g[0]; }, h), 1e-7 * scale)
          << c[0] << " " << c[1] << " " << y;
      EXPECT_NEAR(j.h[2], derivative([&](double t) { return at(0.0, t).g[0]; }, h), 1e-7 * scale)
          << c[0] << " " << c[1] << " " << y;
      EXPECT_NEAR(j.h[2], derivative([&](double t) { return at(t, 0.0).g[2]; }, h), 1e-7 * scale)
          << c[0] << " " << c[1] << " " << y;
      EXPECT_NEAR(j.h[5], derivative([&](double t) { return at(0.0, t).g[2]; }, h), 1e-7 * scale)
          << c[0] << " " << c[1] << " " << y;
      EXPECT_EQ(j.g[1], 0.0);
    }
  }
}

TEST(CompoisLaw, NuOneIsPoisson) {
  for (double mu : {1e-3, 3.7, 250.0, 1e4}) {
    for (double y : {0.0, 1.0, 6.0, std::floor(mu * 1.2)}) {
      int sign = 0;
      const double poisson = y * std::log(mu) - mu - lgamma_r(y + 1.0, &sign);
      const Jet j = compois_count(std::log(mu), 0.0, y);
      EXPECT_NEAR(j.v, poisson, 1e-13 * (1.0 + std::fabs(poisson) + y * std::fabs(std::log(mu))))
          << mu << " " << y;
      EXPECT_NEAR(j.g[0], y - mu, 1e-10 * (1.0 + y + mu));
      EXPECT_NEAR(j.h[0], -mu, 1e-10 * (1.0 + mu));
    }
  }
}

// As nu falls to 0 the law tends to the geometric law of mean mu, P(y) =
// (1 - q) q^y with q = mu / (1 + mu), lambda = q.  (Its sums once stopped
// where the rest was small against a spread sqrt(mu / nu) that is not the
// law's: 4e-4 in log lambda at nu = 1e-10, mu = 0.05.)
TEST(CompoisLaw, SmallNuIsTheGeometricLaw) {
  for (double mu : {0.05, 0.5, 5.0, 30.0}) {
    const double q = mu / (1.0 + mu);
    const CompoisLaw law = compois_law(std::log(mu), 1e-10);
    ASSERT_TRUE(law.ok);
    EXPECT_NEAR(law.l, std::log(q), 1e-8);
    EXPECT_NEAR(law.s.V, mu * (1.0 + mu), 1e-8 * mu * (1.0 + mu));
    for (double y : {0.0, 1.0, 3.0, 10.0, 40.0})
      EXPECT_NEAR(compois_count(law, y).v, std::log1p(-q) + y * std::log(q), 1e-8 * (1.0 + y))
          << mu << " " << y;
  }
}

TEST(CompoisLaw, OutsideItsRangeIsNaN) {
  EXPECT_TRUE(std::isnan(compois_count(compois_law(1.0, 0.0), 1.0).v));
  EXPECT_TRUE(std::isnan(compois_count(compois_law(1.0, -1.0), 1.0).v));
  EXPECT_TRUE(std::isnan(compois_count(compois_law(1.0, kNaN), 1.0).v));
  EXPECT_TRUE(std::isnan(compois_count(compois_law(kNaN, 1.0), 1.0).v));
  EXPECT_TRUE(std::isnan(compois_count(compois_law(1.0, kInf), 1.0).v));
  EXPECT_TRUE(std::isnan(compois_count(compois_law(800.0, 1.0), 1.0).v));
}

// log sum_{a <= k <= b} P(k) and its first derivatives, every count summed.
struct DirectSum {
  double v, g0, g2;
};

DirectSum direct_interval(const CompoisLaw &law, double a, double b, double last) {
  long double S = 0, G0 = 0, G2 = 0;
  for (double k = a; k <= b && k <= last; k += 1.0) {
    const Jet t = compois_count(law, k);
    const long double w = expl(t.v);
    S += w;
    G0 += w * t.g[0];
    G2 += w * t.g[2];
  }
  return {static_cast<double>(logl(S)), static_cast<double>(G0 / S),
          static_cast<double>(G2 / S)};
}

// (mu, nu, a, b): inner intervals, open tails above and below the mode, a
// far tail, a wide law
const double kIntervals[][4] = {{2.0, 0.5, 0.0, 3.0},    {2.0, 0.5, 2.0, kInf},
                                {8.0, 3.0, 12.0, kInf},  {0.4, 4.0, 1.0, kInf},
                                {15.0, 0.2, 3.0, 40.0},  {0.1, 0.1, 1.0, kInf},
                                {30.0, 8.0, 0.0, 28.0},  {5.0, 1.0, 25.0, kInf},
                                {400.0, 0.1, 100.0, 900.0}, {3.0, 12.0, 6.0, kInf}};

TEST(CompoisLaw, IntervalsAreDirectSumsWithTheirDerivatives) {
  for (const auto &c : kIntervals) {
    const double eta = std::log(c[0]), lt = std::log(c[1]), a = c[2], b = c[3];
    const CompoisLaw law = compois_law(eta, c[1]);
    int status = kOk;
    const Jet j = compois_interval(law, a, b, &status);
    EXPECT_EQ(status, kOk);
    const DirectSum d = direct_interval(law, a, b, 60000.0);
    EXPECT_NEAR(j.v, d.v, 1e-12 * (1.0 + std::fabs(d.v))) << c[0] << " " << c[1] << " " << a;
    EXPECT_NEAR(j.g[0], d.g0, 1e-10 * (1.0 + std::fabs(d.g0))) << c[0] << " " << c[1] << " " << a;
    EXPECT_NEAR(j.g[2], d.g2, 1e-10 * (1.0 + std::fabs(d.g2))) << c[0] << " " << c[1] << " " << a;
    auto at = [&](double de, double dl) {
      int s = kOk;
      return compois_interval(compois_law(eta + de, std::exp(lt + dl)), a, b, &s);
    };
    const double scale = 1.0 + std::fabs(j.h[0]) + std::fabs(j.h[5]);
    EXPECT_NEAR(j.h[0], derivative([&](double t) { return at(t, 0.0).g[0]; }, 1e-3), 1e-7 * scale)
        << c[0] << " " << c[1] << " " << a;
    EXPECT_NEAR(j.h[2], derivative([&](double t) { return at(0.0, t).g[0]; }, 1e-3), 1e-7 * scale)
        << c[0] << " " << c[1] << " " << a;
    EXPECT_NEAR(j.h[5], derivative([&](double t) { return at(0.0, t).g[2]; }, 1e-3), 1e-7 * scale)
        << c[0] << " " << c[1] << " " << a;
  }
}

TEST(CompoisLaw, ZeroKindsMixTheLawAsTheirDefinitions) {
  const double eta = 0.7, nu = 0.6, zeta = 0.4;
  const double pi = 1.0 / (1.0 + std::exp(-zeta));
  const CompoisLaw law = compois_law(eta, nu);
  const double f0 = std::exp(compois_count(law, 0.0).v);
  auto f = [&](double a, double b) { return std::exp(direct_interval(law, a, b, 1e4).v); };
  const double cases[][2] = {{0.0, 0.0}, {0.0, 4.0}, {2.0, 2.0}, {1.0, kInf}, {3.0, kInf}};
  for (const auto &c : cases) {
    const double a = c[0], b = c[1];
    const double zero = a == 0.0 ? 1.0 : 0.0;
    const double pos = b >= 1.0 ? f(a < 1.0 ? 1.0 : a, b) / (1.0 - f0) : 0.0;
    const double expected[4] = {f(a, b), pi * zero + (1.0 - pi) * f(a, b),
                                (1.0 - pi) * zero + pi * pos, pos};
    for (int kind = 0; kind < 4; ++kind) {
      if (kind == 3 && b < 1.0) continue;
      int status = kOk;
      const double v = compois_term(kind, kLogit, eta, zeta, nu, a, b, &status).v;
      EXPECT_NEAR(v, std::log(expected[kind]), 1e-12) << kind << " " << a << " " << b;
    }
  }
  // the truncated law's variance against its sum
  long double S = 0, S1 = 0, S2 = 0;
  for (double k = 1.0; k < 2000.0; k += 1.0) {
    const long double p = expl(compois_count(law, k).v);
    S += p;
    S1 += p * k;
    S2 += p * k * k;
  }
  int status = kOk;
  EXPECT_NEAR(compois_truncated_variance(law, &status),
              static_cast<double>(S2 / S - (S1 / S) * (S1 / S)), 1e-12);
}

}  // namespace
