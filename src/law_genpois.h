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

#include <cmath>

#include "jet.h"
#include "numeric_core.h"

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

}  // namespace quenfold

#endif
