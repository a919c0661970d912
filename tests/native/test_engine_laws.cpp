// The fitting engine's pieces on their own: the count laws' log-probabilities
// and interval sums (walks and closed forms), the zero links' log pi and
// log(1 - pi), and the jet rules that combine them, against R's own
// distribution functions (nmath_reference.h) at the edges of every branch.
// Derivatives are held against finite differences of the engine's own
// values (the fourth-order central rule, whose truncation error at the steps
// used is some 1e-10 of the derivative's scale), against closed forms where
// one exists, and the closed forms of intervals against the exact walk.  Each row of a table says where its expected value comes
// from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "engine_pass.h"

// The engine is a unit of its own: it shares numeric_core.h with the
// exported routines and nothing else of theirs.
#if defined(QUENFOLD_BLOCKS_H) || defined(QUENFOLD_H) || defined(QUENFOLD_ACCUMULATE_H)
#error "the engine's headers include the exported routines' headers"
#endif

#include "nmath_reference.h"

using namespace quenfold;

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// The count law of mean mu and size theta (+inf: Poisson) at one point.
struct LawAt {
  LawContext context;
  CountLaw law;
  LawAt(double mu, double theta)
      : context(std::isinf(theta) ? false : true, theta), law(context, std::log(mu)) {}
};

Jet count_jet(double mu, double theta, double k) { return LawAt(mu, theta).law.count(k); }

Jet interval_at(double mu, double theta, double a, double b, int *status) {
  LawAt at(mu, theta);
  return interval_jet(at.law, a, b, status);
}

Jet interval_at(double mu, double theta, double a, double b) {
  int status = kOk;
  return interval_at(mu, theta, a, b, &status);
}

// d/dt f(t) at t = 0 by the fourth-order central rule with step h.
double derivative(const std::function<double(double)> &f, double h) {
  return (8.0 * (f(h) - f(-h)) - (f(2.0 * h) - f(-2.0 * h))) / (12.0 * h);
}

// A jet's entries in (eta, lt) against finite differences of its value and
// of its gradient, where `at(d_eta, d_lt)` is the jet moved by that much;
// with_lt false skips the log(theta) entries (the Poisson law).  The
// tolerances are relative to the larger of 1 and the entry: 1e-8 for the
// first derivatives; 1e-5 for the second, which are differences of first
// derivatives whose own rounding (a relative 1e-12 or so at counts of 10^6,
// from the cancellation among the terms of d/dlt at k / theta large) the
// rule divides by its step.
// eta_step is the step in eta: at most 1e-3, and a small part of the scale
// on which the term changes (1 / sqrt(mu) for a Poisson law of large mean).
void expect_derivatives(const std::function<Jet(double, double)> &at, bool with_lt,
                        const std::string &what, double eta_step = 1e-3) {
  const Jet j = at(0.0, 0.0);
  const double h = 1e-3;
  auto near = [&](double got, double want, double tol, const char *entry) {
    EXPECT_NEAR(got, want, tol * std::fmax(1.0, std::fabs(want))) << what << ": " << entry;
  };
  near(j.g[0], derivative([&](double t) { return at(t, 0.0).v; }, eta_step), 1e-8, "d/deta");
  near(j.h[0], derivative([&](double t) { return at(t, 0.0).g[0]; }, eta_step), 1e-5, "d2/deta2");
  if (!with_lt) return;
  near(j.g[2], derivative([&](double t) { return at(0.0, t).v; }, h), 1e-8, "d/dlt");
  near(j.h[2], derivative([&](double t) { return at(0.0, t).g[0]; }, h), 1e-5, "d2/deta dlt");
  near(j.h[5], derivative([&](double t) { return at(0.0, t).g[2]; }, h), 1e-5, "d2/dlt2");
}

// log P(a <= Y <= b) from R's distribution functions: an upper tail, a lower
// one, or the difference of two tails on the side of the median where the
// interval lies (so that the reference itself does not cancel).
double reference_interval(double mu, double theta, double a, double b) {
  const bool pois = std::isinf(theta);
  auto upper = [&](double x) {  // log P(Y > x)
    return pois ? nmath::ppois_upper_log(x, mu) : nmath::pnbinom_upper_log(x, theta, mu);
  };
  auto lower = [&](double x) {  // log P(Y <= x)
    return pois ? nmath::ppois_lower_log(x, mu) : nmath::pnbinom_lower_log(x, theta, mu);
  };
  auto log_diff = [](double p, double q) { return p + std::log1p(-std::exp(q - p)); };
  if (std::isinf(b)) return upper(a - 1.0);
  if (a <= 0.0) return lower(b);
  if (upper(a - 1.0) < std::log(0.5)) return log_diff(upper(a - 1.0), upper(b));
  return log_diff(lower(b), lower(a - 1.0));
}

}  // namespace

// log P(k) of both laws at every branch of the engine's forms: k = 0, the
// direct forms of counts below the cache size 1024 and the saddle-point form
// beyond, the direct negative binomial form up to theta = 1000 and the
// saddle-point form above.  Reference: R's dpois / dnbinom (mu
// parametrisation).  The direct forms round like their largest term, so the
// tolerance is 32 eps of max(1, |log P|, k |log mu|, mu, theta |log theta|).
TEST(EngineLaws, CountLogProbabilitiesAgreeWithR) {
  const double inf = kInf;
  struct Row { double k, mu, theta; const char *note; };
  const Row rows[] = {
      {0, 1e-3, inf, "Poisson zero, small mean"},
      {0, 700, inf, "Poisson zero, -mu"},
      {3, 2.5, inf, "Poisson direct"},
      {1023, 1000, inf, "Poisson, last cached count"},
      {1024, 1000, inf, "Poisson, first saddle-point count"},
      {1e6, 1.003e6, inf, "Poisson saddle point"},
      {1e9, 1e9, inf, "Poisson saddle point at 1e9"},
      {1099511627776.0, 1099511627776.0 * 1.000001, inf, "Poisson at 2^40"},
      {0, 50, 0.05, "NB zero, mu/theta large"},
      {0, 0.1, 20, "NB zero, mu/theta small"},
      {1, 3, 0.5, "NB direct, small theta"},
      {1023, 900, 2.5, "NB direct, last cached count"},
      {1024, 900, 2.5, "NB saddle point, first uncached count"},
      {40, 35, 1000, "NB direct at theta = 1000"},
      {40, 35, 1000.5, "NB saddle point just above theta = 1000"},
      {12, 9, 1e5, "NB near the Poisson limit"},
      {1e6, 1.2e6, 3, "NB saddle point, large count"},
      {5e8, 1e8, 0.3, "NB far tail of a heavy law"},
  };
  for (const Row &r : rows) {
    const bool pois = std::isinf(r.theta);
    const double want = pois ? nmath::dpois_log(r.k, r.mu) : nmath::dnbinom_log(r.k, r.theta, r.mu);
    double scale = std::fmax(1.0, std::fabs(want));
    scale = std::fmax(scale, std::fmax(r.k * std::fabs(std::log(r.mu)), r.mu));
    if (!pois) scale = std::fmax(scale, r.theta * std::fabs(std::log(r.theta)));
    EXPECT_NEAR(count_jet(r.mu, r.theta, r.k).v, want, 32 * kEps * scale) << r.note;
  }
}

// The derivatives of log P(k) in eta and log(theta) on the same branches,
// near the Poisson limit included (theta = 1e8, where d/dlt is of order
// 1/theta and must keep its relative accuracy).
TEST(EngineLaws, CountDerivativesAgreeWithFiniteDifferences) {
  struct Row { double k, mu, theta; };
  const Row rows[] = {{0, 3, kInf},    {7, 3, kInf},     {2000, 1900, kInf}, {0, 3, 0.4},
                      {5, 3, 0.4},     {1500, 1400, 6},  {30, 25, 2000},     {30, 25, 1e8},
                      {1e6, 9e5, 2.0}};
  for (const Row &r : rows) {
    const bool pois = std::isinf(r.theta);
    auto at = [&](double de, double dl) {
      return count_jet(r.mu * std::exp(de), pois ? r.theta : r.theta * std::exp(dl), r.k);
    };
    expect_derivatives(at, !pois,
                       "k " + std::to_string(r.k) + " mu " + std::to_string(r.mu) +
                           " theta " + std::to_string(r.theta));
  }
}

// log P(a <= Y <= b) by the walks (cheap ones, far in a tail, the
// complement of a right-censored one) and by the closed forms of negative
// binomial intervals whose walk would be long (the heavy laws of
// beta_tail.h, above and below the bend of the continued fraction, finite
// intervals as differences of tails).  Reference: R's ppois / pnbinom,
// differenced on the side of the median where the interval lies.  The
// tolerance is in eps of max(1, |log S|); the rows above the bend carry the
// documented factor (1 - S) / S of S = 1 - P(Y < L), those with counts
// below 1024 the rounding of the direct forms (k |eta|).
TEST(EngineLaws, IntervalsAgreeWithR) {
  const double inf = kInf;
  struct Row { double mu, theta, a, b, ulps; const char *note; };
  const Row rows[] = {
      {4.5, inf, 3, 7, 64, "Poisson, walk from the mode"},
      {3, inf, 0, 10, 64, "Poisson, left-censored"},
      {2, inf, 500, 600, 64, "Poisson, far in the upper tail (log S = -2266.75)"},
      {900, inf, 1000, inf, 4096, "Poisson, right-censored above the mode (direct form: k |eta| = 6800)"},
      {900, inf, 850, inf, 64, "Poisson, right-censored below the mode (complement)"},
      {40, 0.7, 100, inf, 64, "NB, right-censored upward walk"},
      {40, 3, 20, inf, 64, "NB, right-censored complement walk"},
      {1e5, 2, 2e5, inf, 64, "NB closed form: log S = -2.3905 (was NaN)"},
      {1e6, 2, 1e6, inf, 64, "NB closed form at counts near 1e6"},
      {1e8, 0.3, 1e9, inf, 64, "NB closed form, fraction near q = 1"},
      {1e5, 2, 1e4, inf, 64, "NB closed form above the bend"},
      {1e8, 0.01, 1e8, inf, 4096, "NB closed form above the bend, S = 0.04"},
      {1e5, 2, 1e5, 2e5, 64, "NB closed form, finite interval above the median"},
      {1e5, 2, 1, 5e4, 64, "NB closed form, finite interval below the median"},
      {1e5, 2, 0, 5e4, 64, "NB closed form, left-censored"},
      {1e5, 2, 3e4, 3e5, 64, "NB closed form, interval across the median"},
      {1e8, inf, 1e8 + 2e4, inf, 64, "Poisson closed form above the mean"},
      {1e8, inf, 1e8 - 2e4, inf, 64, "Poisson closed form below the mean"},
      {1e12, inf, 1e12 + 5e7, inf, 64, "Poisson closed form where the tail underflows"},
      {1e13, inf, 1e13, inf, 64, "Poisson closed form at 1e13 (beyond the walk's cap)"},
      {1e8, inf, 1e8 - 5e3, 1e8 + 5e3, 64, "Poisson closed form, interval across the mean"},
  };
  for (const Row &r : rows) {
    int status = kOk;
    const Jet j = interval_at(r.mu, r.theta, r.a, r.b, &status);
    // the engine's mean is exp(log(mu)), which at 1e13 is not mu itself
    const double want = reference_interval(std::exp(std::log(r.mu)), r.theta, r.a, r.b);
    EXPECT_EQ(status, kOk) << r.note;
    EXPECT_NEAR(j.v, want, r.ulps * kEps * std::fmax(1.0, std::fabs(want))) << r.note;
  }
}

// Where the walk is cheap, the closed form and the walk are two ways to the
// same sum: they agree in the value and in every derivative.  This is what
// holds the closed form's derivatives in log(theta) (the fraction's duals)
// to the exact ones, the walk's sums of per-count derivatives.
TEST(EngineLaws, ClosedFormsAgreeWithTheWalk) {
  struct Row { double mu, theta, a, b; };
  const Row rows[] = {
      {40, 0.7, 100, kInf},  {40, 0.7, 10, kInf},   {40, 3, 20, kInf},   {5, 12, 9, kInf},
      {300, 50, 350, kInf},  {300, 50, 250, kInf},  {8, 0.2, 1, kInf},   {40, 3, 10, 60},
      {40, 3, 0, 30},        {40, 3, 45, 90},       {200, 1.5, 1, 150},  {3, 1e4, 2, kInf},
      // the Poisson law's expansion, from L = 1e4 on, against its walk
      {1e4, kInf, 1e4, kInf}, {1.2e4, kInf, 1.19e4, kInf}, {2e4, kInf, 2.03e4, kInf},
      {2e4, kInf, 1.95e4, 2.01e4},
  };
  for (const Row &r : rows) {
    LawAt at(r.mu, r.theta);
    int walk_status = kOk, closed_status = kOk;
    const Jet walk = interval_jet(at.law, r.a, r.b, &walk_status);
    const Jet closed = interval_detail::closed_form(at.law, r.a, r.b, &closed_status);
    const std::string what = "mu " + std::to_string(r.mu) + " theta " + std::to_string(r.theta) +
                             " [" + std::to_string(r.a) + ", " + std::to_string(r.b) + "]";
    ASSERT_EQ(walk_status, kOk) << what;
    ASSERT_EQ(closed_status, kOk) << what;
    auto near = [&](double got, double want, double tol, const char *entry) {
      EXPECT_NEAR(got, want, tol * std::fmax(1.0, std::fabs(want))) << what << ": " << entry;
    };
    // both take their counts from the direct forms, which round like k |eta|
    near(closed.v, walk.v, 1e-12, "log S");
    near(closed.g[0], walk.g[0], 1e-12, "d/deta");
    near(closed.g[2], walk.g[2], 1e-12, "d/dlt");
    near(closed.h[0], walk.h[0], 1e-11, "d2/deta2");
    near(closed.h[2], walk.h[2], 1e-11, "d2/deta dlt");
    near(closed.h[5], walk.h[5], 1e-11, "d2/dlt2");
  }
}

// Walks within their budget are what they always were: interval_jet gives,
// bit for bit, the walk without a budget (cap kIntervalSteps, no closed
// form), over a grid of laws and intervals whose walks are cheap.
TEST(EngineLaws, CheapWalksAreTheExactWalkBitForBit) {
  auto same = [](double x, double y) {
    return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
  };
  for (double mu : {0.3, 4.0, 60.0, 900.0})
    for (double theta : {0.5, 1.0, 3.0, 40.0, 5000.0, kInf})
      for (double a : {0.0, 1.0, 3.0, 20.0, 100.0, 1000.0})
        for (double width : {0.0, 1.0, 7.0, 300.0, kInf}) {
          // (a heavy tail far beyond the mean is long: mu 60, theta 0.5 from
          // 1000 on needs some 5000 terms)
          if (theta < 1.0 && a > 10.0 * mu && width > 300.0) continue;
          const double b = a + width;
          LawAt at(mu, theta);
          int s1 = kOk, s2 = kOk;
          const Jet budgeted = interval_jet(at.law, a, b, &s1);
          const Jet exact = interval_walk(at.law, a, b, kIntervalSteps, &s2);
          const std::string what = "mu " + std::to_string(mu) + " theta " + std::to_string(theta) +
                                   " [" + std::to_string(a) + ", " + std::to_string(b) + "]";
          ASSERT_EQ(s1, s2) << what;
          EXPECT_TRUE(same(budgeted.v, exact.v)) << what;
          for (int m : {0, 2}) EXPECT_TRUE(same(budgeted.g[m], exact.g[m])) << what;
          for (int m : {0, 2, 5}) EXPECT_TRUE(same(budgeted.h[m], exact.h[m])) << what;
        }
}

// The eta derivatives of a right-censored interval have a closed form of
// their own, dP(Y >= L)/deta = L f(L), so that
//   d log S/deta = L f(L) / S,   d2 log S/deta2 = L f(L) / S d log f(L)/deta - g^2,
// d log f(L)/deta being theta (L - mu) / (theta + mu), or L - mu for the
// Poisson law; the negative binomial closed form holds its duals to it, the
// Poisson one is built on it.  Every derivative agrees with finite
// differences of the value.
TEST(EngineLaws, ClosedFormDerivatives) {
  struct Row { double mu, theta, L; };
  const Row rows[] = {{1e5, 2, 2e5},        {1e6, 2, 1e6},      {1e6, 2, 3e5},
                      {1e7, 0.3, 3e7},      {1e7, 500, 1.01e7}, {1e6, 0.05, 5e4},
                      {1e8, kInf, 1.0002e8}, {1e8, kInf, 0.9998e8}};
  for (const Row &r : rows) {
    const std::string what = "mu " + std::to_string(r.mu) + " theta " + std::to_string(r.theta) +
                             " L " + std::to_string(r.L);
    const Jet j = interval_at(r.mu, r.theta, r.L, kInf);
    const double ratio = r.L * std::exp(count_jet(r.mu, r.theta, r.L).v - j.v);
    EXPECT_NEAR(j.g[0], ratio, 1e-12 * std::fmax(1.0, ratio)) << what;
    const bool pois = std::isinf(r.theta);
    const double mu = std::exp(std::log(r.mu));
    const double dlogf = pois ? r.L - mu : r.theta * (r.L - mu) / (r.theta + mu);
    const double h0 = ratio * dlogf - ratio * ratio;
    EXPECT_NEAR(j.h[0], h0, 1e-11 * std::fmax(1.0, std::fabs(h0))) << what;
    auto at = [&](double de, double dl) {
      return interval_at(r.mu * std::exp(de), pois ? r.theta : r.theta * std::exp(dl), r.L, kInf);
    };
    expect_derivatives(at, !pois, what,
                       std::fmin(1e-3, 1e-2 * std::sqrt(1.0 / r.mu + 1.0 / r.theta)));
  }
}

// An interval that neither its walk nor its closed form can reach is
// reported (status kCapped) and NaN, never a number: a negative binomial law
// of mean and size 1e12 spreads over 10^6 counts, and its continued fraction
// near the bend needs more than its 2^16 steps.
TEST(EngineLaws, AnIntervalBeyondBothFormsIsReported) {
  int status = kOk;
  const Jet j = interval_at(1e12, 1e12, 1e12, kInf, &status);
  EXPECT_EQ(status, kCapped);
  EXPECT_TRUE(std::isnan(j.v));
}

// log pi and log(1 - pi) of every link far into both tails and at the
// thresholds of its branches.  Reference: R's plogis, pnorm and pcauchy
// (both tails, in logs); for the complementary log-log and the log link, the
// definitions in long double.  Tolerance 8 eps of max(1, |value|); the
// cauchit's branch near 0 loses up to 2^6 more through atan and log1p.
TEST(EngineLaws, ZeroLinksAgreeWithR) {
  const double zetas[] = {-1e3, -40, -37.6, -37.4, -18, -5.1, -4.9, -1, -1e-9,
                          0,    1e-9, 1,   4.9,   5.1,  18,  37.4, 37.6, 40, 1e3};
  struct Ref {
    Link link;
    const char *name;
    double ulps;
    std::function<double(double, bool)> log_p;  // log F(zeta) (lower) or log(1 - F)
  };
  const Ref refs[] = {
      {kLogit, "logit", 8, nmath::plogis_log},
      {kProbit, "probit", 8, nmath::pnorm_log},
      {kCauchit, "cauchit", 512, nmath::pcauchy_log},
  };
  for (const Ref &r : refs)
    for (double z : zetas) {
      const ZeroJets zj = zero_jets(r.link, z);
      const double lp = r.log_p(z, true), lq = r.log_p(z, false);
      EXPECT_NEAR(zj.log_pi.v, lp, r.ulps * kEps * std::fmax(1.0, std::fabs(lp)))
          << r.name << " log pi at " << z;
      EXPECT_NEAR(zj.log_rest.v, lq, r.ulps * kEps * std::fmax(1.0, std::fabs(lq)))
          << r.name << " log(1 - pi) at " << z;
    }
  // complementary log-log: pi = 1 - exp(-e^zeta), across its branches at
  // e^zeta = 1e-10 and 1e-3 and the overflow of expm1(e^zeta)
  for (double z : {-800.0, -30.0, -23.1, -22.9, -7.0, -6.9, -1.0, 0.0, 2.0, 6.5, 7.0, 50.0}) {
    const long double u = std::exp(static_cast<long double>(z));
    const double lp = static_cast<double>(std::log(-std::expm1(-u)));
    const ZeroJets zj = zero_jets(kCloglog, z);
    EXPECT_NEAR(zj.log_pi.v, lp, 8 * kEps * std::fmax(1.0, std::fabs(lp))) << "cloglog at " << z;
    EXPECT_NEAR(zj.log_rest.v, static_cast<double>(-u), 8 * kEps * std::fmax(1.0, double(u)))
        << "cloglog log(1 - pi) at " << z;
  }
  // log link: pi = e^zeta for zeta <= 0, and NaN above
  for (double z : {-800.0, -40.0, -1.0, -1e-10}) {
    const double lq = static_cast<double>(std::log(-std::expm1(static_cast<long double>(z))));
    const ZeroJets zj = zero_jets(kLogLink, z);
    EXPECT_EQ(zj.log_pi.v, z);
    EXPECT_NEAR(zj.log_rest.v, lq, 8 * kEps * std::fmax(1.0, std::fabs(lq))) << "log at " << z;
  }
  EXPECT_TRUE(std::isnan(zero_jets(kLogLink, 0.5).log_pi.v));
}

// The links' first and second derivatives in zeta against finite
// differences, on each side of every branch threshold.
TEST(EngineLaws, ZeroLinkDerivativesAgreeWithFiniteDifferences) {
  struct Row { Link link; const char *name; std::vector<double> zetas; };
  const Row rows[] = {
      {kLogit, "logit", {-40, -5, 0, 3, 36}},
      {kProbit, "probit", {-40, -37.4, -6, -1, 0, 4.9, 5.1, 8}},
      {kCloglog, "cloglog", {-30, -8, -6.5, -1, 0, 2, 5}},
      {kCauchit, "cauchit", {-1e3, -3, -0.2, 0.3, 4, 50}},
      {kLogLink, "log", {-40, -3, -0.5, -0.01}},
  };
  for (const Row &r : rows)
    for (double z : r.zetas)
      for (int part = 0; part < 2; ++part) {
        auto jet = [&](double t) {
          const ZeroJets zj = zero_jets(r.link, z + t);
          return part == 0 ? zj.log_pi : zj.log_rest;
        };
        const Jet j = jet(0.0);
        const double h = 1e-4 * std::fmax(1.0, std::fabs(z) * 1e-2);
        const double d1 = derivative([&](double t) { return jet(t).v; }, h);
        const double d2 = derivative([&](double t) { return jet(t).g[1]; }, h);
        const std::string what = std::string(r.name) + (part == 0 ? " log pi" : " log(1 - pi)") +
                                 " at " + std::to_string(z);
        EXPECT_NEAR(j.g[1], d1, 1e-7 * std::fmax(1.0, std::fabs(d1))) << what;
        EXPECT_NEAR(j.h[3], d2, 1e-7 * std::fmax(1.0, std::fabs(d2))) << what;
      }
}

// A term whose weight underflows to 0 leaves the other term's jet as it is,
// however large its own derivatives: the zero count of a zero-inflated
// Poisson law at mu = e^650 (log f0 = -mu, gradient -mu, whose square
// overflows) beside an inflation of a half once gave a NaN Hessian.
TEST(EngineLaws, JetRulesIgnoreTermsOfZeroWeight) {
  const double mu = std::exp(650.0);
  Jet inflation;
  inflation.v = std::log(0.5);
  inflation.g[1] = 0.5;
  inflation.h[kPair[1][1]] = -0.25;
  Jet zero_count;
  zero_count.v = -mu;
  zero_count.g[0] = -mu;
  zero_count.h[kPair[0][0]] = -mu;
  for (const Jet &j : {jet_log_sum(inflation, zero_count), jet_log_sum(zero_count, inflation),
                       jet_log_diff(inflation, zero_count)}) {
    EXPECT_EQ(j.v, inflation.v);
    for (int m = 0; m < 3; ++m) EXPECT_EQ(j.g[m], inflation.g[m]) << "g" << m;
    for (int m = 0; m < 6; ++m) EXPECT_EQ(j.h[m], inflation.h[m]) << "h" << m;
  }
}

// The rules that combine jets (jet.h) against finite differences of the
// combination itself: for log a(t) = v + g't + t'Ht/2, a quadratic in the
// three predictors whose jet at t = 0 is (v, g, H), log(a + b), log(a - b)
// and log(1 - a) are evaluated directly at t and differenced.  Rows include
// a term whose weight underflows (v = -700 against -1) and a difference of
// two nearly equal terms.
TEST(EngineLaws, JetRulesAgreeWithFiniteDifferences) {
  auto quadratic = [](double v, double g0, double g1, double g2, double hs) {
    Jet j;
    j.v = v;
    j.g[0] = g0;
    j.g[1] = g1;
    j.g[2] = g2;
    for (int m = 0; m < 6; ++m) j.h[m] = hs * (1.0 + 0.25 * m);
    return j;
  };
  // the value of a jet's quadratic at t
  auto value_at = [](const Jet &j, const double *t) {
    double v = j.v;
    for (int r = 0; r < 3; ++r) {
      v += j.g[r] * t[r];
      for (int c = 0; c < 3; ++c) v += 0.5 * j.h[kPair[r][c]] * t[r] * t[c];
    }
    return v;
  };
  struct Case {
    const char *rule;
    Jet a, b;
  };
  const Case cases[] = {
      {"log_sum", quadratic(-1.0, 0.5, -2.0, 1.0, -0.3), quadratic(-2.5, -1.0, 0.7, 0.2, 0.1)},
      {"log_sum", quadratic(-700.0, 3.0, 1.0, -1.0, 0.5), quadratic(-1.0, 0.2, -0.4, 0.3, -0.2)},
      {"log_diff", quadratic(-1.0, 0.5, -2.0, 1.0, -0.3), quadratic(-2.5, -1.0, 0.7, 0.2, 0.1)},
      {"log_diff", quadratic(-3.0, 1.0, 0.5, -0.5, -0.1), quadratic(-3.001, 0.9, 0.6, -0.4, -0.2)},
      {"log1m", quadratic(-0.01, 0.3, -0.2, 0.1, -0.05), Jet()},
      {"log1m", quadratic(-40.0, 2.0, -1.0, 0.5, 0.3), Jet()},
  };
  for (const Case &c : cases) {
    const std::string rule = c.rule;
    auto combine = [&](const Jet &a, const Jet &b) {
      return rule == "log_sum" ? jet_log_sum(a, b) : rule == "log_diff" ? jet_log_diff(a, b)
                                                                        : jet_log1m(a);
    };
    auto direct = [&](const double *t) {
      const double va = value_at(c.a, t), vb = value_at(c.b, t);
      if (rule == "log_sum") return std::log(std::exp(va) + std::exp(vb));
      if (rule == "log_diff") return va + std::log1p(-std::exp(vb - va));
      return va > -0.5 ? std::log(-std::expm1(va)) : std::log1p(-std::exp(va));
    };
    const Jet j = combine(c.a, c.b);
    const double t0[3] = {0, 0, 0};
    EXPECT_NEAR(j.v, direct(t0), 4 * kEps * std::fmax(1.0, std::fabs(j.v))) << rule;
    const double h = 1e-5;  // log1m's and log_diff's rows lie near their singularity
    for (int r = 0; r < 3; ++r) {
      auto along = [&](int e, double s) {
        double t[3] = {0, 0, 0};
        t[e] = s;
        return direct(t);
      };
      const double d = derivative([&](double s) { return along(r, s); }, h);
      EXPECT_NEAR(j.g[r], d, 1e-7 * std::fmax(1.0, std::fabs(d))) << rule << " g" << r;
      for (int k = r; k < 3; ++k) {
        // d2/dt_r dt_k by differencing the combination's own gradient
        auto grad_k = [&](double s) {
          Jet a = c.a, b = c.b;
          // the quadratics moved to t_r = s: their jets there
          auto move = [&](Jet &x) {
            double t[3] = {0, 0, 0};
            t[r] = s;
            Jet y;
            y.v = value_at(x, t);
            for (int m = 0; m < 3; ++m) {
              y.g[m] = x.g[m];
              for (int n = 0; n < 3; ++n) y.g[m] += x.h[kPair[m][n]] * t[n];
            }
            for (int m = 0; m < 6; ++m) y.h[m] = x.h[m];
            x = y;
          };
          move(a);
          move(b);
          return combine(a, b).g[k];
        };
        const double d2 = derivative(grad_k, h);
        EXPECT_NEAR(j.h[kPair[r][k]], d2, 1e-7 * std::fmax(1.0, std::fabs(d2)))
            << rule << " h" << r << k;
      }
    }
  }
}

// Random intervals over the whole range of both laws (means 1e-3 to 1e13,
// sizes 1e-6 to 1e12, ends around the bulk and far from it, right-censored,
// single counts, finite intervals of any width): each ends, with a log
// probability of at most 0 and finite derivatives, or with NaN reported as
// kCapped; and where R's own value is a reliable reference (a probability
// above 1e-300, a size from 1e-3 to 1e6, counts below 1e10; a sum of dpois
// or dnbinom for intervals of up to 1000 counts, where a difference of
// tails would cancel), it agrees with it.  (At sizes below 1e-3 the tail
// above the bend, 1 - P(Y < L), magnifies the 1e-12 rounding of the direct
// form of f(L) by 1 / P(Y >= L).)
TEST(EngineLaws, RandomIntervalsEndWithAProbabilityOrAReport) {
  std::mt19937_64 rng(20270103);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  auto log_uniform = [&](double lo, double hi) { return std::pow(10.0, lo + (hi - lo) * unit(rng)); };
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    const double mu = log_uniform(-3, 13);
    const double theta = unit(rng) < 0.2 ? kInf : log_uniform(-6, 12);
    const double sd = std::sqrt(mu + (std::isinf(theta) ? 0.0 : mu * mu / theta));
    double a = std::round(mu + sd * 6.0 * normal(rng));
    if (unit(rng) < 0.2) a = std::round(unit(rng) * 20.0);
    a = std::fmin(std::fmax(a, 0.0), 4e15);
    const double pick = unit(rng);
    const double b = pick < 0.4 ? kInf : pick < 0.5 ? a : std::fmin(a + std::round(log_uniform(0, 9)), 4e15);
    int status = kOk;
    const Jet j = interval_at(mu, theta, a, b, &status);
    const std::string what = "mu " + std::to_string(mu) + " theta " + std::to_string(theta) + " [" +
                             std::to_string(a) + ", " + std::to_string(b) + "]";
    if (std::isnan(j.v)) {
      EXPECT_EQ(status, kCapped) << what;
      continue;
    }
    EXPECT_LE(j.v, 1e-12) << what;
    if (j.v == -kInf) continue;
    for (int m : {0, 2}) EXPECT_TRUE(std::isfinite(j.g[m])) << what;
    for (int m : {0, 2, 5}) EXPECT_TRUE(std::isfinite(j.h[m])) << what;
    if ((theta > 1e6 || theta < 1e-3) && !std::isinf(theta)) continue;
    if (b > 1e10 && !std::isinf(b)) continue;
    if (a > 1e10) continue;
    const double m = std::exp(std::log(mu));
    double want;
    if (b - a <= 1000.0) {
      // log-sum of the densities, from the largest
      std::vector<double> d;
      for (double k = a; k <= b; k += 1.0)
        d.push_back(std::isinf(theta) ? nmath::dpois_log(k, m) : nmath::dnbinom_log(k, theta, m));
      double top = -kInf;
      for (double x : d) top = std::fmax(top, x);
      double sum = 0.0;
      for (double x : d) sum += std::exp(x - top);
      want = top + std::log(sum);
    } else {
      want = reference_interval(m, theta, a, b);
    }
    if (!(want > -690.0)) continue;
    ++compared;
    EXPECT_NEAR(j.v, want, 1e-9 * std::fmax(1.0, std::fabs(want))) << what;
  }
  EXPECT_GT(compared, 1000);
}

// The short intervals and low right-censoring points that the pass sums
// over their counts several rows at a time (vector_pass.h: [a, b] of at
// most 16 counts below 1024, [a, +inf) with a <= 16 as 1 - P(Y < a) where
// that tail is at least 2^-6), through the per-observation pass, against R's
// ppois / pnbinom; their derivatives against the scalar forms' walk (held
// against finite differences above).  The value's tolerance is 64 eps of
// max(1, |log S|) plus the direct forms' rounding (a few eps times k |eta|,
// mu and theta |log theta|), with the factor 1 / S of a right-censored
// complement.  Each row is then evaluated again after the rows reversed:
// a lane's jet depends on its own row alone, bit for bit.
TEST(EngineLaws, StretchIntervalsAgreeWithR) {
  struct Law { double theta; bool zinb; };
  const Law laws[] = {{kInf, false}, {0.3, false}, {1.5, true}, {50.0, false}, {900.0, true}};
  std::vector<double> eta, lower, upper;
  for (double log_mu = -6.0; log_mu <= 5.0; log_mu += 0.55) {
    for (double a : {0.0, 1.0, 3.0, 10.0, 40.0, 1008.0})
      for (double width : {1.0, 3.0, 15.0}) {
        eta.push_back(log_mu);
        lower.push_back(a);
        upper.push_back(a + width);
      }
    for (double a : {1.0, 2.0, 4.0, 8.0, 16.0}) {
      eta.push_back(log_mu);
      lower.push_back(a);
      upper.push_back(kInf);
    }
  }
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(eta.size());
  const std::vector<double> zeta(n, -0.4);
  // the largest errors of the values, in eps of max(1, |log S|), of closed
  // and open intervals: of the stretch form and of the scalar walk against
  // R, and between the two
  double worst[2][3] = {};
  for (const Law &law : laws) {
    Model model;
    model.negbin = !std::isinf(law.theta);
    model.theta_estimated = model.negbin;
    model.zero = law.zinb ? kInflation : kNone;
    const double lt = std::log(law.theta);
    std::vector<double> obs(static_cast<std::size_t>(n) * kObsColumns);
    run_obs(model, eta.data(), law.zinb ? zeta.data() : nullptr, lt, lower.data(), upper.data(),
            n, 1, obs.data());
    LawContext context(model.negbin, model.theta(lt));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const std::string what = "theta " + std::to_string(law.theta) + " eta " +
                               std::to_string(eta[i]) + " [" + std::to_string(lower[i]) + ", " +
                               std::to_string(upper[i]) + "]";
      const double mu = std::exp(eta[i]);
      double want = reference_interval(mu, law.theta, lower[i], upper[i]);
      if (law.zinb) {
        // log(pi [a = 0] + (1 - pi) S), pi = plogis(zeta)
        const double log_pi = nmath::plogis_log(zeta[i], true);
        const double log_rest = nmath::plogis_log(zeta[i], false);
        want = log_rest + want;
        if (lower[i] == 0.0)
          want = std::fmax(log_pi, want) + std::log1p(std::exp(-std::fabs(log_pi - want)));
      }
      const double k = std::isinf(upper[i]) ? lower[i] : upper[i];
      const double direct =
          4.0 * kEps *
          (k * (1.0 + std::fabs(eta[i])) + mu + (model.negbin ? law.theta * (1.0 + std::fabs(lt)) : 0.0));
      const double complement = std::isinf(upper[i]) ? 1.0 / std::exp(want) : 1.0;
      EXPECT_NEAR(obs[i], want, (64.0 * kEps * std::fmax(1.0, std::fabs(want)) + direct) * complement)
          << what;
      int status = kOk;
      const Jet ref = observation(model, context, eta[i], law.zinb ? zeta[i] : 0.0, lower[i],
                                  upper[i], &status);
      const double unit = kEps * std::fmax(1.0, std::fabs(want));
      const int open = std::isinf(upper[i]) ? 1 : 0;
      worst[open][0] = std::fmax(worst[open][0], std::fabs(obs[i] - want) / unit);
      worst[open][1] = std::fmax(worst[open][1], std::fabs(ref.v - want) / unit);
      worst[open][2] = std::fmax(worst[open][2], std::fabs(obs[i] - ref.v) / unit);
      const double scale = 1.0 + k + mu + (model.negbin ? law.theta * (1.0 + k) : 0.0);
      for (int m = 0; m < 3; ++m)
        EXPECT_NEAR(obs[i + (1 + m) * n], ref.g[m], 1e-11 * scale * scale) << what << ", g" << m;
      for (int m = 0; m < 6; ++m)
        EXPECT_NEAR(obs[i + (4 + m) * n], ref.h[m], 1e-11 * scale * scale) << what << ", h" << m;
    }
    // the same rows in the opposite order: the same bits, row by row
    std::vector<double> e2(eta.rbegin(), eta.rend()), l2(lower.rbegin(), lower.rend()),
        u2(upper.rbegin(), upper.rend());
    std::vector<double> obs2(obs.size());
    run_obs(model, e2.data(), law.zinb ? zeta.data() : nullptr, lt, l2.data(), u2.data(), n, 1,
            obs2.data());
    for (std::ptrdiff_t i = 0; i < n; ++i)
      for (int c = 0; c < kObsColumns; ++c) {
        const double x = obs[i + c * n], y = obs2[(n - 1 - i) + c * n];
        ASSERT_TRUE(std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y)))
            << "theta " << law.theta << ", row " << i << ", column " << c;
      }
  }
  std::printf("intervals, worst in eps of max(1, |log S|): closed %.1f against R (the walk %.1f), "
              "%.1f against the walk; open %.1f (the walk %.1f), %.1f\n",
              worst[0][0], worst[0][1], worst[0][2], worst[1][0], worst[1][1], worst[1][2]);
}
