// The negative binomial tail P(Y >= L) in closed form, for the intervals
// whose walk over the counts would be long (a law spread over millions of
// counts, theta small against mu), as a jet in eta = log(mu) and
// lt = log(theta).
//
// With q = mu / (theta + mu) and 1 - q = theta / (theta + mu),
//   P(Y >= L) = I_q(L, theta),          P(Y < L) = I_{1-q}(theta, L),
// the regularised incomplete beta function.  Its continued fraction
//   I_x(a, b) = x^a (1 - x)^b / (a B(a, b)) * 1 / (1 + d1 / (1 + d2 / (1 + ...))),
//   d_{2m+1} = -(a + m)(a + b + m) x / ((a + 2m)(a + 2m + 1)),
//   d_{2m}   = m (b - m) x / ((a + 2m - 1)(a + 2m)),
// converges quickly for x < (a + 1) / (a + b + 2), and its prefactor is a
// probability of the law itself:
//   q^L (1 - q)^theta / (L B(L, theta)) = f(L),
//   (1 - q)^theta q^L / (theta B(theta, L)) = (L / theta) f(L),
// so that
//   log P(Y >= L) = log f(L) + log K(L, theta, q)              (q below the bend)
//   log P(Y <  L) = log f(L) + log L - lt + log K(theta, L, 1 - q)   (above it)
// with K the fraction.  log f(L) is the count law's own jet; the fraction is
// evaluated by the modified Lentz method on dual numbers that carry first
// and second derivatives in (eta, lt) through every operation, so the
// derivatives are those of the truncated fraction, which converge with it
// (its terms are smooth in a, b and x).  The iteration stops when the last
// factor changes neither the value nor any derivative of log K by more than
// a few units of eps of their size.  The eta derivatives have a closed
// form the tests hold this against:  d P(Y >= L) / d eta = L f(L).
//
// The number of steps grows like the square root of the larger of L and
// theta near the bend and is far smaller away from it; it is capped at
// kFractionSteps (NaN beyond, which the caller reports).
#ifndef QUENFOLD_BETA_TAIL_H
#define QUENFOLD_BETA_TAIL_H

#include <cmath>

#include "jet.h"
#include "numeric_core.h"

namespace quenfold {

// The most steps (pairs of partial numerators) of one continued fraction.
constexpr long kFractionSteps = 1L << 16;

namespace beta_detail {

// A value with its gradient and Hessian in (eta, lt): d[0] d/deta, d[1]
// d/dlt; dd[0] d2/deta2, dd[1] d2/deta dlt, dd[2] d2/dlt2.
struct Dual {
  double v = 0.0;
  double d[2] = {0.0, 0.0};
  double dd[3] = {0.0, 0.0, 0.0};
};

inline Dual constant(double c) {
  Dual x;
  x.v = c;
  return x;
}

inline Dual operator+(const Dual &a, const Dual &b) {
  Dual x;
  x.v = a.v + b.v;
  for (int i = 0; i < 2; ++i) x.d[i] = a.d[i] + b.d[i];
  for (int i = 0; i < 3; ++i) x.dd[i] = a.dd[i] + b.dd[i];
  return x;
}

inline Dual operator+(const Dual &a, double c) {
  Dual x = a;
  x.v = a.v + c;
  return x;
}

inline Dual operator*(const Dual &a, double c) {
  Dual x;
  x.v = a.v * c;
  for (int i = 0; i < 2; ++i) x.d[i] = a.d[i] * c;
  for (int i = 0; i < 3; ++i) x.dd[i] = a.dd[i] * c;
  return x;
}

// (ab)'' = a'' b + a' b' + b' a' + a b''; the pairs are (0,0), (0,1), (1,1).
inline Dual operator*(const Dual &a, const Dual &b) {
  Dual x;
  x.v = a.v * b.v;
  for (int i = 0; i < 2; ++i) x.d[i] = a.d[i] * b.v + a.v * b.d[i];
  x.dd[0] = a.dd[0] * b.v + 2.0 * a.d[0] * b.d[0] + a.v * b.dd[0];
  x.dd[1] = a.dd[1] * b.v + a.d[0] * b.d[1] + a.d[1] * b.d[0] + a.v * b.dd[1];
  x.dd[2] = a.dd[2] * b.v + 2.0 * a.d[1] * b.d[1] + a.v * b.dd[2];
  return x;
}

// 1 / a: (1/a)' = -a' / a^2, (1/a)'' = -a'' / a^2 + 2 a' a'' / a^3.
inline Dual reciprocal(const Dual &a) {
  Dual x;
  const double r = 1.0 / a.v;
  const double r2 = r * r;
  x.v = r;
  for (int i = 0; i < 2; ++i) x.d[i] = -a.d[i] * r2;
  x.dd[0] = -a.dd[0] * r2 + 2.0 * a.d[0] * a.d[0] * r2 * r;
  x.dd[1] = -a.dd[1] * r2 + 2.0 * a.d[0] * a.d[1] * r2 * r;
  x.dd[2] = -a.dd[2] * r2 + 2.0 * a.d[1] * a.d[1] * r2 * r;
  return x;
}

// The jet of log a (entries 0 and 2 of a jet: eta and lt).
inline Jet log_jet(const Dual &a) {
  Jet j;
  j.v = std::log(a.v);
  const double g0 = a.d[0] / a.v, g1 = a.d[1] / a.v;
  j.g[0] = g0;
  j.g[2] = g1;
  j.h[0] = a.dd[0] / a.v - g0 * g0;
  j.h[2] = a.dd[1] / a.v - g0 * g1;
  j.h[5] = a.dd[2] / a.v - g1 * g1;
  return j;
}

// Lentz's guard against a vanishing denominator.
constexpr double kTiny = 1e-300;

inline Dual guarded(const Dual &a) { return std::fabs(a.v) < kTiny ? constant(kTiny) : a; }

// Adds the jet of log a to `sum`; returns the largest change it makes,
// relative to the size of the entry it changes.
inline double accumulate_log(Jet &sum, const Dual &a) {
  const Jet l = log_jet(a);
  double change = std::fabs(l.v);
  const int entries[5] = {0, 2, 0, 2, 5};
  for (int e = 0; e < 5; ++e) {
    double &s = e < 2 ? sum.g[entries[e]] : sum.h[entries[e]];
    const double t = e < 2 ? l.g[entries[e]] : l.h[entries[e]];
    s += t;
    const double rel = std::fabs(t) / (std::fabs(s) + 1.0);
    if (rel > change) change = rel;
  }
  sum.v += l.v;
  return change;
}

// The jet of log K(a, b, x), the continued fraction above (K itself being
// 1 / (1 + d1 / (1 + d2 / (1 + ...)))), given y = 1 - x as well, NaN when
// it has not converged within kFractionSteps.
//
// The fraction is evaluated in its even contraction,
//   K = 1 / (beta_0 + alpha_1 / (beta_1 + alpha_2 / (beta_2 + ...))),
//   beta_0 = 1 + d1,  beta_m = 1 + d_{2m} + d_{2m+1},  alpha_m = -d_{2m-1} d_{2m},
// because its partial denominators have closed forms in y without the
// cancellation of 1 against d_{2m} + d_{2m+1} near x = 1 (large a, where the
// terms are 1 - O(1/a) and the plain recursion loses a factor a):
//   beta_0 = (1 - b + (a + b) y) / (a + 1),
//   beta_m = [a (2m + 1 - b) + b + 2m^2 - 1 + y (a (a + b + 2m - 1) - b + 2m^2)]
//            / ((a + 2m - 1)(a + 2m + 1)),
// which follow from multiplying out 1 + d_{2m} + d_{2m+1} over the common
// denominator (a + 2m - 1)(a + 2m)(a + 2m + 1); the same sum is
//   beta_m = 1 - x (a (a + b + 2m - 1) - b + 2m^2) / ((a + 2m - 1)(a + 2m + 1)),
// the form taken for x <= 1/2, where the closed form in y would cancel
// instead.  It is evaluated by the modified Lentz method.
inline Jet log_fraction(const Dual &a, const Dual &b, const Dual &x, const Dual &y) {
  constexpr double kStop = 4.0 * 2.220446049250313e-16;
  const Dual ab = a + b;
  Jet sum;
  // the closed forms in y where x is near 1, the plain 1 - x (...) where it is not
  const bool near_one = x.v > 0.5;
  const Dual beta0 = near_one ? (constant(1.0) + b * -1.0 + ab * y) * reciprocal(a + 1.0)
                              : constant(1.0) + ab * x * reciprocal(a + 1.0) * -1.0;
  Dual f = guarded(beta0);
  Dual c = f, d = constant(0.0);
  accumulate_log(sum, f);
  for (long m = 1; m <= kFractionSteps; ++m) {
    const double md = static_cast<double>(m), m2 = 2.0 * md;
    // alpha_m = O_{m-1} E_m with
    //   O_{m-1} = (a + m - 1)(a + b + m - 1) x / ((a + 2m - 2)(a + 2m - 1))
    //   E_m     = m (b - m) x / ((a + 2m - 1)(a + 2m))
    const Dual am1 = a + (m2 - 1.0);
    const Dual odd = (a + (md - 1.0)) * (ab + (md - 1.0)) * x * reciprocal((a + (m2 - 2.0)) * am1);
    const Dual even = (b + -md) * x * reciprocal(am1 * (a + m2)) * md;
    const Dual alpha = odd * even;
    const Dual p2 = a * (ab + (m2 - 1.0)) + b * -1.0 + 2.0 * md * md;
    const Dual span = reciprocal(am1 * (a + (m2 + 1.0)));
    Dual beta;
    if (near_one) {
      const Dual p1 = a * (m2 + 1.0) + a * b * -1.0 + b + (2.0 * md * md - 1.0);
      beta = (p1 + y * p2) * span;
    } else {
      beta = constant(1.0) + x * p2 * span * -1.0;
    }
    d = reciprocal(guarded(beta + alpha * d));
    c = guarded(beta + alpha * reciprocal(c));
    if (accumulate_log(sum, c * d) <= kStop) {
      // K = 1 / F
      sum.v = -sum.v;
      for (double &g : sum.g) g = -g;
      for (double &h : sum.h) h = -h;
      return sum;
    }
    if (std::isnan(sum.v)) break;
  }
  return jet_nan();
}

}  // namespace beta_detail

// The jets of log P(Y >= L) and log P(Y < L) for a whole L >= 1 of the
// negative binomial law of mean mu = exp(eta) and size theta = exp(lt),
// given the jet of log f(L).  One of the two comes from its continued
// fraction, the other as log(1 - ...) of it; the fraction taken is the one
// that converges quickly, unless that would leave P(Y >= L) as a difference
// 1 - P(Y < L) below 1/8, which the other fraction then forms directly.
struct TailPair {
  Jet upper, lower;  // log P(Y >= L), log P(Y < L)
};

inline TailPair negbin_tails(double L, double mu, double theta, const Jet &log_f) {
  using namespace beta_detail;
  const double tm = theta + mu;
  const double q = mu / tm, p = theta / tm;  // p = 1 - q, formed directly
  // q and 1 - q as functions of (eta, lt): q = 1 / (1 + exp(lt - eta)),
  // dq/deta = q p = -dq/dlt, d2q/deta2 = q p (p - q) = -d2q/deta dlt = d2q/dlt2
  const double s = q * p, s2 = s * (p - q);
  Dual xq, xp;
  xq.v = q;
  xq.d[0] = s;
  xq.d[1] = -s;
  xq.dd[0] = s2;
  xq.dd[1] = -s2;
  xq.dd[2] = s2;
  xp = xq * -1.0;
  xp.v = p;
  Dual dl = constant(L);
  Dual dt;  // theta = exp(lt)
  dt.v = theta;
  dt.d[1] = theta;
  dt.dd[2] = theta;

  TailPair out;
  if (!(q * (L + theta + 2.0) < L + 1.0)) {
    // above the bend: only the fraction of the complement converges quickly
    // (and keeps its terms away from cancellation)
    out.lower = jet_add(log_f, log_fraction(dt, dl, xp, xq));
    out.lower.v += std::log(L) - std::log(theta);
    out.lower.g[2] -= 1.0;
    out.upper = jet_log1m(out.lower);
    return out;
  }
  out.upper = jet_add(log_f, log_fraction(dl, dt, xq, xp));
  out.lower = jet_log1m(out.upper);
  return out;
}

}  // namespace quenfold

#endif
