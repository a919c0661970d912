// The generalized Poisson law ("genpois"), mean mu and variance mu phi,
// phi = 1 / theta the dispersion, in the form of the lagged Poisson law
//   P(y) = s (s + l y)^(y - 1) exp(-s - l y) / y!,
//   s = mu / sqrt(phi) = mu sqrt(theta),   l = 1 - 1 / sqrt(phi) = 1 - sqrt(theta),
// whose mean s / (1 - l) is mu and variance s / (1 - l)^3 is mu phi.  The
// engine's third predictor is lt = log(theta) = -log(phi), as for the
// negative binomial laws; here the Poisson law is the interior point lt = 0
// (l = 0), over-dispersion lt < 0 (0 < l < 1) and under-dispersion lt > 0
// (l < 0).
//
// With u = lt / 2, s = exp(eta + u), l = 1 - exp(u) and c = s + l y:
//   log P(y) = eta + u + (y - 1) log c - s - l y - lgamma(y + 1)
//   d/deta   = 1 + (y - 1) s / c - s
//   d/du     = 1 + (y - 1) d / c - d,         d = s - y exp(u)
//   d2/deta2 = (y - 1) s y l / c^2 - s        (c - s = y l)
//   d2/deta du = (y - 1) s y / c^2 - s
//   d2/du2   = (y - 1) d y / c^2 - d          (c - d = y)
// and d/dlt = d/du / 2, d2/dlt2 = d2/du2 / 4.  y = 0 gives -s, whatever l.
//
// Under-dispersion: for l < 0 the terms are those of the counts with
// c > 0 only (P(y) = 0 beyond), and these sum to 1 only approximately.  The
// law is taken as defined where l >= max(-1, -s / 4), the range over which
// that truncation is known to be small; outside it the jets are NaN, so a
// fit that reaches it fails rather than reads a mass that is not a law.
#ifndef QUENFOLD_LAW_GENPOIS_H
#define QUENFOLD_LAW_GENPOIS_H

#include <algorithm>
#include <cmath>

#include "count_laws.h"
#include "jet.h"
#include "numeric_core.h"
#include "zero_links.h"

namespace quenfold {

// The parameters of the lagged form at (eta, lt).
struct GenpoisParams {
  double s, l, root_theta;  // root_theta = exp(u) = sqrt(theta)
};

inline GenpoisParams genpois_params(double eta, double lt) {
  const double u = 0.5 * lt;
  const double root_theta = std::exp(u);
  // l = 1 - exp(u) without cancellation near the Poisson point u = 0
  return {std::exp(eta + u), -std::expm1(u), root_theta};
}

// True where the lagged form is a law (see above).
inline bool genpois_in_range(const GenpoisParams &p) {
  if (!(p.s > 0.0) || !std::isfinite(p.s) || !(p.l < 1.0)) return false;
  return p.l >= 0.0 || (p.l >= -1.0 && p.l >= -0.25 * p.s);
}

// Jet of log P(y) in (eta, zeta, lt) for a whole y >= 0; entry 1, the zero
// part, is untouched.
inline Jet genpois_count(double eta, double lt, double y) {
  const GenpoisParams p = genpois_params(eta, lt);
  if (std::isnan(eta) || std::isnan(lt) || std::isnan(y) || !genpois_in_range(p))
    return jet_nan();
  const double s = p.s, l = p.l;
  Jet j;
  if (y == 0.0) {
    j.v = -s;
    j.g[0] = j.h[0] = -s;
    j.g[2] = -0.5 * s;
    j.h[2] = -0.5 * s;
    j.h[5] = -0.25 * s;
    return j;
  }
  const double c = s + l * y;
  if (!(c > 0.0)) return jet_log_zero();
  const double d = s - y * p.root_theta;
  const double y1 = y - 1.0;
  const double c2 = c * c;
  j.v = (eta + 0.5 * lt) + y1 * std::log(c) - s - l * y - log_gamma(y + 1.0);
  j.g[0] = 1.0 + y1 * (s / c) - s;
  j.g[2] = 0.5 * (1.0 + y1 * (d / c) - d);
  j.h[0] = y1 * s * y * l / c2 - s;
  j.h[2] = 0.5 * (y1 * s * y / c2 - s);
  j.h[5] = 0.25 * (y1 * d * y / c2 - d);
  return j;
}

// The largest count of the support: +inf for l >= 0, else the largest y
// with s + l y > 0.
inline double genpois_support_end(const GenpoisParams &p) {
  if (p.l >= 0.0) return kInf;
  const double m = std::ceil(p.s / -p.l) - 1.0;
  return p.s + p.l * m > 0.0 ? m : m - 1.0;
}

// The exact ratio P(y + 1) / P(y) of two counts inside the support.
inline double genpois_ratio(double eta, double lt, double y) {
  return std::exp(genpois_count(eta, lt, y + 1.0).v - genpois_count(eta, lt, y).v);
}

// log P(a <= Y <= b) for whole a <= b (b may be +inf), as a jet in
// (eta, zeta, lt).
//
// The law is unimodal: the walk starts at its mode clamped into [a, b]
// (found by climbing from mu with the exact ratios, at most |mode - mu|
// steps) and goes up while k <= b and down while k >= a.  Upward, beyond
// the mode, every later ratio P(j + 1) / P(j) is at most
// rho = max(r(k), l exp(1 - l)), the larger of the ratio at hand and the
// ratios' limit (0 for l <= 0, whose support is finite), so the rest is at
// most w rho2 / (1 - rho2) with the derivative terms' quadratic growth
// absorbed as in the other laws.  Downward, below the mode, each earlier
// term is at most the current one, so k terms of at most w are left.  For
// [a, +inf) with a at or below the mode and l >= 0 (where the masses sum to
// exactly 1), 1 - P(Y < a) is summed instead.  Each way visits at most
// kIntervalSteps terms; beyond them the term is NaN with status kCapped.
//
// With moments true the same walk sums, in place of the derivatives, the
// first two moments of the counts about the first count visited k0 (near
// the mode, so that the variance does not cancel), and the result holds
// v = log P(a <= Y <= b), g[0] = E[Y | a <= Y <= b] and
// h[0] = Var[Y | a <= Y <= b]; the complement is not used for them.
template <bool moments>
inline Jet genpois_walk(double eta, double lt, double a, double b, int *status) {
  using namespace interval_detail;
  if (std::isnan(a) || std::isnan(b) || std::isnan(eta) || std::isnan(lt)) return jet_nan();
  const GenpoisParams p = genpois_params(eta, lt);
  if (!genpois_in_range(p)) return jet_nan();
  if (a < 0.0) a = 0.0;
  const double end = genpois_support_end(p);
  if (b > end) b = end;
  if (!(a <= b)) return jet_log_zero();
  if (!moments && a == b) return genpois_count(eta, lt, a);
  if (!moments && a == 0.0 && b == kInf) return Jet();  // the whole law
  const double mu = std::exp(eta);
  if (!(mu < kTwo53) || !(a < kTwo53) || (b != kInf && !(b < kTwo53))) return jet_nan();
  const double cap = static_cast<double>(kIntervalSteps);
  const double r_limit = p.l > 0.0 ? p.l * std::exp(1.0 - p.l) : 0.0;

  double mode = std::floor(mu);
  if (mode > end) mode = end;
  for (double steps = 0.0; steps <= cap; steps += 1.0) {
    if (mode + 1.0 <= end && genpois_ratio(eta, lt, mode) > 1.0) mode += 1.0;
    else if (mode >= 1.0 && genpois_ratio(eta, lt, mode - 1.0) < 1.0) mode -= 1.0;
    else break;
  }
  auto capped = [&]() {
    *status = kCapped;
    return jet_nan();
  };
  // the derivative terms grow at most quadratically in the count
  const double spread = growth(mode, mu);

  if (!moments && b == kInf && a <= mode && p.l >= 0.0) {
    Sums below(0.0);
    double steps = 0.0;
    for (double k = a - 1.0; k >= 0.0; k -= 1.0) {
      const double w = below.add(genpois_count(eta, lt, k));
      if (++steps > cap) return capped();
      if (w * k * spread <= kTailEps * (1.0 - below.S)) break;
    }
    const double B = below.total();
    const double S = 1.0 - B;
    if (S >= 0.125) return log_of(below, log_one_plus(-B), S, -1.0);
  }

  double k0 = mode;
  if (k0 < a) k0 = a;
  if (k0 > b) k0 = b;
  // the term of count k: the law's jet, or its log-probability with the
  // count about k0 in the place of the first derivative
  auto term = [&](double k) {
    Jet t = genpois_count(eta, lt, k);
    if (moments) {
      const double v = t.v;
      t = Jet();
      t.v = v;
      t.g[0] = k - k0;
    }
    return t;
  };
  const Jet first = term(k0);
  if (!std::isfinite(first.v)) return first.v == -kInf ? jet_log_zero() : jet_nan();
  Sums sums(first.v);
  sums.add(first);
  double steps = 1.0;
  for (double k = k0 + 1.0; k <= b; k += 1.0) {
    const double w = sums.add(term(k));
    if (++steps > cap) return capped();
    if (k > mode && k < end) {
      const double r = genpois_ratio(eta, lt, k);
      if (negligible_beyond(w, r > r_limit ? r : r_limit, k, mu, sums.S)) break;
    }
  }
  for (double k = k0 - 1.0; k >= a; k -= 1.0) {
    const double w = sums.add(term(k));
    if (++steps > cap) return capped();
    if (w * (k - a + 1.0) * spread <= kTailEps * sums.S) break;
  }
  const double S = sums.total();
  if (moments) {
    Jet out;
    out.v = sums.ref + std::log(S);
    const double shift = sums.g0 / S;
    out.g[0] = k0 + shift;
    out.h[0] = std::max(sums.h00 / S - shift * shift, 0.0);
    return out;
  }
  return log_of(sums, sums.ref + std::log(S), S, 1.0);
}

inline Jet genpois_interval(double eta, double lt, double a, double b, int *status) {
  return genpois_walk<false>(eta, lt, a, b, status);
}

// E[Y | a <= Y <= b] and Var[Y | a <= Y <= b] (NaN for an interval of no
// probability), with log P(a <= Y <= b) in v: see genpois_walk.
inline Jet genpois_interval_moments(double eta, double lt, double a, double b, int *status) {
  return genpois_walk<true>(eta, lt, a, b, status);
}

// One observation's term under a zero part of kind zero_kind (0 none,
// 1 inflation, 2 hurdle, 3 truncated; the order of observation.h's
// ZeroKind), pi = F(zeta), as model_term() forms it for the other laws.
inline Jet genpois_term(int zero_kind, Link link, double eta, double zeta, double lt, double a,
                        double b, int *status) {
  const bool with_zero = a <= 0.0;
  auto positive = [&]() {
    const double from = a < 1.0 ? 1.0 : a;
    if (!(from <= b)) return jet_log_zero();
    return jet_sub(genpois_interval(eta, lt, from, b, status),
                   jet_log1m(genpois_count(eta, lt, 0.0)));
  };
  switch (zero_kind) {
    case 0:
      return genpois_interval(eta, lt, a, b, status);
    case 1: {
      const ZeroJets z = zero_jets(link, zeta);
      const Jet counts = jet_add(z.log_rest, genpois_interval(eta, lt, a, b, status));
      return with_zero ? jet_log_sum(z.log_pi, counts) : counts;
    }
    case 2: {
      const ZeroJets z = zero_jets(link, zeta);
      if (b < 1.0) return with_zero ? z.log_rest : jet_log_zero();
      const Jet pos = jet_add(z.log_pi, positive());
      return with_zero ? jet_log_sum(z.log_rest, pos) : pos;
    }
    case 3:
      return positive();
  }
  return jet_nan();
}

// The mean of the law truncated at zero, mu / (1 - f(0)), times pi for a
// hurdle, as one exp of a sum of logs (model_mean() of observation.h).
inline double genpois_mean(bool hurdle, Link link, double eta, double zeta, double lt) {
  const double log_positive = jet_log1m(genpois_count(eta, lt, 0.0)).v;
  const double log_pi = hurdle ? zero_jets(link, zeta).log_pi.v : 0.0;
  return std::exp(log_pi + eta - log_positive);
}

// log(1 - f(0)) of the law alone.
inline double genpois_log_positive(double eta, double lt) {
  return jet_log1m(genpois_count(eta, lt, 0.0)).v;
}

// Var[Y] under a zero part of kind zero_kind (as genpois_term) whose
// probability of a zero is pi0 = exp(log_pi0), q0 = exp(log_q0) = 1 - pi0:
//   none        mu / theta
//   inflation   q0 mu (1 / theta + pi0 mu)
//   truncated   V_T, the variance of the law truncated at zero
//   hurdle      q0 V_T + q0 pi0 E_T^2,   E_T = mu / (1 - f(0))
// V_T by the walk of the counts from 1 (no difference of second moments,
// which would cancel for a small mean).
inline double genpois_variance(int zero_kind, double eta, double lt, double log_pi0,
                               double log_q0, int *status) {
  const double mu = std::exp(eta);
  switch (zero_kind) {
    case 0:
      return std::exp(eta - lt);
    case 1:
      return std::exp(log_q0) * mu * (std::exp(-lt) + std::exp(log_pi0) * mu);
    case 2:
    case 3: {
      const double V_T = genpois_interval_moments(eta, lt, 1.0, kInf, status).h[0];
      if (zero_kind == 3) return V_T;
      const double log_ET = eta - genpois_log_positive(eta, lt);
      return std::exp(log_q0) * V_T + std::exp(log_q0 + log_pi0 + 2.0 * log_ET);
    }
  }
  return kNaN;
}

// E[Y | a <= Y <= b] under a zero part of kind zero_kind, as the interval
// means of the other laws (law.cpp): the count law's mean over the
// interval, and with the count 0 in it and a zero part the two parts
// combined in logs.  An interval beyond the support (under-dispersion) has
// the mean clamped into it.
inline double genpois_interval_mean(int zero_kind, double eta, double lt, double log_pi0,
                                    double log_q0, double a, double b, int *status) {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  if (a < 0.0) a = 0.0;
  if (!(a <= b)) return kNaN;  // an empty interval has no mean
  if (a == b) return a;
  const bool positive = zero_kind == 2 || zero_kind == 3;
  const bool zero_part = zero_kind == 1 || zero_kind == 2;
  const double from = positive ? std::max(a, 1.0) : a;
  const Jet M = genpois_interval_moments(eta, lt, from, b, status);
  double mean_f = M.g[0];
  if (M.v == -kInf) mean_f = std::exp(eta);
  mean_f = std::min(std::max(mean_f, from), b);
  if (!(a == 0.0 && zero_part) || std::isnan(M.v)) return std::isnan(M.v) ? kNaN : mean_f;
  double factor = log_q0;  // the zero part's factor of the counts' probabilities
  if (positive) factor -= genpois_log_positive(eta, lt);
  Jet zero, counts;
  zero.v = log_pi0;
  counts.v = factor + M.v;
  const double log_S = jet_log_sum(zero, counts).v;
  const double log_M = counts.v + std::log(mean_f);
  return std::min(std::max(std::exp(log_M - log_S), a), b);
}

}  // namespace quenfold

#endif
