// The generalized Poisson law's log-probabilities and their derivatives:
// against the lagged form evaluated from mu and theta directly, against
// fourth-order central differences of the engine's own values, and as a law
// (its masses sum to 1 with mean mu and variance mu / theta) where it is one.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <math.h>

#include "law_genpois.h"

using namespace quenfold;

namespace {

// The mass is s (s + l y)^(y-1) exp(-s - l y) / y! with s = mu sqrt(theta) and l = 1 -
// sqrt(theta). It needs s + l y > 0, or the second logarithm has no finite value. At y = 0 the two
// logarithms of s cancel and leave -s; at theta = 1, l is 0 and the Poisson law remains.
double direct_log_prob(double mu, double theta, double y) {
  const double s = mu * std::sqrt(theta), l = 1.0 - std::sqrt(theta);
  int sign = 0;
  return std::log(s) + (y - 1.0) * std::log(s + l * y) - s - l * y - lgamma_r(y + 1.0, &sign);
}

// The five-point rule at 0: f takes a displacement from the point of interest, not the point
// itself. The cubic term cancels (8 * 2h^3 - 16h^3 = 0), so the error is of order h^4.
double derivative(const std::function<double(double)> &f, double h) {
  return (8.0 * (f(h) - f(-h)) - (f(2.0 * h) - f(-2.0 * h))) / (12.0 * h);
}

// (eta, lt, y): over-dispersion, the Poisson point, under-dispersion inside
// its range, large counts and means
const double kCases[][3] = {{0.3, -1.0, 0.0}, {0.3, -1.0, 4.0}, {1.5, -0.2, 7.0},
                            {1.5, 0.0, 3.0},  {2.0, 0.6, 5.0},  {3.0, 1.2, 25.0},
                            {-1.0, -2.5, 1.0}, {5.0, -0.5, 400.0}, {0.5, 0.3, 1.0}};

TEST(GenpoisLaw, ValuesAreTheLaggedForm) {
  for (const auto &c : kCases) {
    const double mu = std::exp(c[0]), theta = std::exp(c[1]);
    EXPECT_NEAR(genpois_count(c[0], c[1], c[2]).v, direct_log_prob(mu, theta, c[2]),
                1e-12 * (1.0 + std::fabs(direct_log_prob(mu, theta, c[2]))))
        << c[0] << " " << c[1] << " " << c[2];
  }
}

// Index 0 is eta and index 2 is lt, so h[0], h[2] and h[5] are the eta-eta, eta-lt and lt-lt
// entries. First derivatives are checked against differences of values, second ones against
// differences of the first.
TEST(GenpoisLaw, DerivativesAreDifferences) {
  for (const auto &c : kCases) {
    const double eta = c[0], lt = c[1], y = c[2];
    const Jet j = genpois_count(eta, lt, y);
    // The rule's error is of order h^4 = 1e-12, while rounding in the values is magnified by about
    // 1/h; both stay well below the 1e-8 tolerance.
    const double h = 1e-3;
    auto v = [&](double de, double dl) { return genpois_count(eta + de, lt + dl, y).v; };
    auto g0 = [&](double de, double dl) { return genpois_count(eta + de, lt + dl, y).g[0]; };
    auto g2 = [&](double de, double dl) { return genpois_count(eta + de, lt + dl, y).g[2]; };
    const double scale = 1.0 + std::fabs(j.g[0]) + std::fabs(j.g[2]) + std::fabs(j.h[0]);
    EXPECT_NEAR(j.g[0], derivative([&](double t) { return v(t, 0.0); }, h), 1e-8 * scale);
    EXPECT_NEAR(j.g[2], derivative([&](double t) { return v(0.0, t); }, h), 1e-8 * scale);
    EXPECT_NEAR(j.h[0], derivative([&](double t) { return g0(t, 0.0); }, h), 1e-8 * scale);
    EXPECT_NEAR(j.h[2], derivative([&](double t) { return g0(0.0, t); }, h), 1e-8 * scale);
    // The mixed entry is reached from the other side too, as the slope of g[2] in eta, so the two
    // gradient entries must agree with each other.
    EXPECT_NEAR(j.h[2], derivative([&](double t) { return g2(t, 0.0); }, h), 1e-8 * scale);
    EXPECT_NEAR(j.h[5], derivative([&](double t) { return g2(0.0, t); }, h), 1e-8 * scale);
    EXPECT_EQ(j.g[1], 0.0);
  }
}

// lt = 0 means theta = 1, hence l = 0 and s = mu, and the derivative in eta becomes y - mu.
TEST(GenpoisLaw, PoissonPointIsPoisson) {
  for (double y : {0.0, 1.0, 6.0, 40.0}) {
    const double mu = 3.7;
    int sign = 0;
    const double poisson = y * std::log(mu) - mu - lgamma_r(y + 1.0, &sign);
    EXPECT_NEAR(genpois_count(std::log(mu), 0.0, y).v, poisson, 1e-13 * (1.0 + std::fabs(poisson)));
    EXPECT_NEAR(genpois_count(std::log(mu), 0.0, y).g[0], y - mu, 1e-12 * (1.0 + y));
  }
}

// lt is negative in these cases, so l lies between 0 and 1 and the support has no upper end. The
// variance expected is mu exp(-lt): for mu = 2, lt = -1 it is about 5.44.
TEST(GenpoisLaw, OverDispersedMassesAreALawOfMeanMuAndVarianceMuPhi) {
  for (const auto &c : {std::pair<double, double>{2.0, -1.0}, {0.4, -2.0}, {20.0, -0.3}}) {
    const double mu = c.first, lt = c.second;
    double total = 0.0, mean = 0.0, second = 0.0;
    for (double y = 0.0; y < 20000.0; y += 1.0) {
      const double p = std::exp(genpois_count(std::log(mu), lt, y).v);
      total += p;
      mean += p * y;
      second += p * y * y;
    }
    EXPECT_NEAR(total, 1.0, 1e-12);
    EXPECT_NEAR(mean, mu, 1e-9 * mu);
    EXPECT_NEAR(second - mean * mean, mu * std::exp(-lt), 1e-8 * mu * std::exp(-lt));
  }
}

TEST(GenpoisLaw, UnderDispersionBeyondItsRangeIsNaNAndBeyondItsSupportZero) {
  // theta = 4: l = -1, the edge of the range when s = 2 mu >= 4
  EXPECT_TRUE(std::isfinite(genpois_count(std::log(2.0), std::log(4.0), 2.0).v));
  // Here l = 1 - sqrt(4.5) = -1.12, past the edge at -1.
  EXPECT_TRUE(std::isnan(genpois_count(std::log(2.0), std::log(4.5), 2.0).v));
  // l = -1/2 needs s >= 2: mu = 0.5, theta = 2.25 gives s = 0.75
  EXPECT_TRUE(std::isnan(genpois_count(std::log(0.5), std::log(2.25), 0.0).v));
  // mu = 5, theta = 2.25: s = 7.5, l = -0.5, support y < 15
  EXPECT_TRUE(std::isfinite(genpois_count(std::log(5.0), std::log(2.25), 14.0).v));
  // s + l y = 7.5 - 7.5 = 0: the parameters are valid but the count has no mass, which gives
  // -kInf, as opposed to the NaN of parameters outside the range. The direct sums below stop on
  // this value.
  EXPECT_EQ(genpois_count(std::log(5.0), std::log(2.25), 15.0).v, -kInf);
  EXPECT_TRUE(std::isnan(genpois_count(kNaN, 0.0, 1.0).v));
}

}  // namespace

namespace {

// log sum_{a <= k <= b} P(k) and its derivatives, summing every count of
// the support directly (up to `last`).
struct DirectSum {
  double v, g0, g2;
};

// The gradient of log S is the mean of the counts' own gradients weighted by their masses, hence
// G0 / S and G2 / S. The interval must hold some mass: with S = 0 these quotients would be 0 / 0.
DirectSum direct_interval(double eta, double lt, double a, double b, double last) {
  double S = 0.0, G0 = 0.0, G2 = 0.0;
  for (double k = a; k <= b && k <= last; k += 1.0) {
    const Jet t = genpois_count(eta, lt, k);
    // Under-dispersed laws have a last count, and beyond it no mass remains to add. For eta = 2.5,
    // lt = 1 the support ends before b = 40.
    if (t.v == -kInf) break;
    const double w = std::exp(t.v);
    S += w;
    G0 += w * t.g[0];
    G2 += w * t.g[2];
  }
  return {std::log(S), G0 / S, G2 / S};
}

// (eta, lt, a, b): inner intervals, open tails above and below the mode,
// under-dispersion whose support ends inside the interval, a far tail
const double kIntervals[][4] = {{1.0, -1.0, 0.0, 3.0},  {1.0, -1.0, 2.0, kInf},
                                {2.0, -0.5, 12.0, kInf}, {0.5, 0.6, 1.0, kInf},
                                {2.5, 1.0, 3.0, 40.0},   {-2.0, -3.0, 1.0, kInf},
                                {3.0, -2.0, 0.0, 60.0},  {1.5, 0.0, 25.0, kInf},
                                {4.0, -0.2, 10.0, 30.0},  {-3.0, -6.0, 1.0, kInf}};

TEST(GenpoisLaw, IntervalsAreDirectSumsWithTheirDerivatives) {
  for (const auto &c : kIntervals) {
    const double eta = c[0], lt = c[1], a = c[2], b = c[3];
    int status = kOk;
    const Jet j = genpois_interval(eta, lt, a, b, &status);
    EXPECT_EQ(status, kOk);
    // The cap stands in for an open upper end. It has to be this large for the slowest tail, lt =
    // -6, where l = 0.95 and the masses shrink by only about 0.13% per count.
    const DirectSum d = direct_interval(eta, lt, a, b, 200000.0);
    EXPECT_NEAR(j.v, d.v, 1e-11 * (1.0 + std::fabs(d.v))) << eta << " " << lt << " " << a;
    EXPECT_NEAR(j.g[0], d.g0, 1e-9 * (1.0 + std::fabs(d.g0))) << eta << " " << lt << " " << a;
    EXPECT_NEAR(j.g[2], d.g2, 1e-9 * (1.0 + std::fabs(d.g2))) << eta << " " << lt << " " << a;
    // The second derivatives are differences of the interval's own gradient, which was compared
    // with the direct sums just above.
    auto g0 = [&](double de, double dl) {
      int s = kOk;
      return genpois_interval(eta + de, lt + dl, a, b, &s).g[0];
    };
    auto g2 = [&](double de, double dl) {
      int s = kOk;
      return genpois_interval(eta + de, lt + dl, a, b, &s).g[2];
    };
    const double scale = 1.0 + std::fabs(j.h[0]) + std::fabs(j.h[5]);
    EXPECT_NEAR(j.h[0], derivative([&](double t) { return g0(t, 0.0); }, 1e-3), 1e-7 * scale) << eta << " " << lt << " " << a;
    EXPECT_NEAR(j.h[2], derivative([&](double t) { return g0(0.0, t); }, 1e-3), 1e-7 * scale);
    EXPECT_NEAR(j.h[5], derivative([&](double t) { return g2(0.0, t); }, 1e-3), 1e-7 * scale);
  }
}

TEST(GenpoisLaw, ZeroKindsMixTheLawAsTheirDefinitions) {
  const double eta = 0.7, lt = -0.8, zeta = 0.4;
  const double pi = 1.0 / (1.0 + std::exp(-zeta));
  const double f0 = std::exp(genpois_count(eta, lt, 0.0).v);
  auto f = [&](double a, double b) { return std::exp(direct_interval(eta, lt, a, b, 1e5).v); };
  const double cases[][2] = {{0.0, 0.0}, {0.0, 4.0}, {2.0, 2.0}, {1.0, kInf}, {3.0, kInf}};
  for (const auto &c : cases) {
    const double a = c[0], b = c[1];
    const double zero = a == 0.0 ? 1.0 : 0.0;
    // An interval reaching 0 is cut to start at 1, and the mass is rescaled by 1 - f0. For {0, 4}
    // this is f(1, 4) / (1 - f0); for {0, 0} no positive count is left and it is 0.
    const double pos = b >= 1.0 ? f(a < 1.0 ? 1.0 : a, b) / (1.0 - f0) : 0.0;
    // In order of kind: the plain law, the inflated one (an extra zero with probability pi), the
    // hurdle (zero has probability pi exactly) and the law truncated at zero.
    const double expected[4] = {f(a, b), pi * zero + (1.0 - pi) * f(a, b),
                                (1.0 - pi) * zero + pi * pos, pos};
    for (int kind = 0; kind < 4; ++kind) {
      // The truncated law gives {0, 0} probability 0, so there is no finite logarithm to compare.
      if (kind == 3 && b < 1.0) continue;
      int status = kOk;
      const double v = genpois_term(kind, kLogit, eta, zeta, lt, a, b, &status).v;
      EXPECT_NEAR(v, std::log(expected[kind]), 1e-11) << kind << " " << a << " " << b;
    }
  }
}

TEST(GenpoisLaw, IntervalMomentsAreDirectSums) {
  for (const auto &c : kIntervals) {
    const double eta = c[0], lt = c[1], a = c[2], b = c[3];
    double S = 0.0, M1 = 0.0;
    for (double k = a; k <= b && k <= 200000.0; k += 1.0) {
      const double v = genpois_count(eta, lt, k).v;
      if (v == -kInf) break;
      S += std::exp(v);
      M1 += k * std::exp(v);
    }
    const double mean = M1 / S;
    // A second pass about the mean found by the first avoids the cancellation in a raw second
    // moment less the squared mean.
    double M2 = 0.0;
    for (double k = a; k <= b && k <= 200000.0; k += 1.0) {
      const double v = genpois_count(eta, lt, k).v;
      if (v == -kInf) break;
      M2 += (k - mean) * (k - mean) * std::exp(v);
    }
    int status = kOk;
    // This Jet holds moments rather than derivatives: v is the log mass of the interval, g[0] the
    // mean and h[0] the variance of the count given that it lies in the interval.
    const Jet m = genpois_interval_moments(eta, lt, a, b, &status);
    EXPECT_EQ(status, kOk);
    EXPECT_NEAR(m.v, std::log(S), 1e-11 * (1.0 + std::fabs(std::log(S)))) << eta << " " << a;
    EXPECT_NEAR(m.g[0], mean, 1e-11 * (1.0 + mean)) << eta << " " << lt << " " << a;
    EXPECT_NEAR(m.h[0], M2 / S, 1e-9 * (1e-3 + M2 / S)) << eta << " " << lt << " " << a;
  }
  // the whole over-dispersed law: mean mu, variance mu / theta
  int status = kOk;
  const Jet m = genpois_interval_moments(std::log(6.0), -1.2, 0.0, kInf, &status);
  EXPECT_NEAR(m.g[0], 6.0, 1e-10);
  EXPECT_NEAR(m.h[0], 6.0 * std::exp(1.2), 1e-8);
}

}  // namespace
