// The zero part's links: pi = F(zeta) for a distribution function F, as the
// jets of log pi and log(1 - pi) in zeta (entry 1 of a jet).  Each is formed
// so that it keeps its relative accuracy far into both tails: log pi near
// zeta -> -inf is never log of a rounded pi, and log(1 - pi) never
// log(1 - pi) of a pi that has rounded to 1.
//
//   logit    pi = 1 / (1 + e^-zeta)
//            log pi = -log(1 + e^-zeta),        d = 1 - pi,   d2 = -pi (1 - pi)
//            log(1 - pi) = -log(1 + e^zeta),    d = -pi,      d2 = -pi (1 - pi)
//   probit   pi = Phi(zeta); with the inverse Mills ratio m(z) = phi(z) / Phi(z)
//            log pi: d = m(zeta), d2 = -m(zeta) (zeta + m(zeta));
//            log(1 - pi) = log Phi(-zeta): d = -m(-zeta), d2 = -m(-zeta) (m(-zeta) - zeta)
//   cloglog  pi = 1 - exp(-u), u = e^zeta
//            log(1 - pi) = -u:  d = d2 = -u
//            log pi = log(-expm1(-u)): d = w = u / expm1(u), d2 = w (1 - w e^u)
//   cauchit  pi = 1/2 + atan(zeta) / pi_; density c = 1 / (pi_ (1 + zeta^2))
//            the smaller of pi and 1 - pi is atan(1 / |zeta|) / pi_
//   log      pi = e^zeta (zeta <= 0): log pi = zeta; log(1 - pi) = log(-expm1(zeta)),
//            d = -1 / expm1(-zeta), d2 = -e^-zeta / expm1(-zeta)^2
#ifndef QUENFOLD_ZERO_LINKS_H
#define QUENFOLD_ZERO_LINKS_H

#include <cmath>

#include "accurate.h"
#include "jet.h"

namespace quenfold {

enum Link { kLogit, kProbit, kCloglog, kCauchit, kLogLink };

struct ZeroJets {
  Jet log_pi, log_rest;  // log pi and log(1 - pi)
};

namespace link_detail {

inline ZeroJets make(double lp, double dlp, double d2lp, double lq, double dlq, double d2lq) {
  ZeroJets z;
  z.log_pi.v = lp;
  z.log_pi.g[1] = dlp;
  z.log_pi.h[3] = d2lp;
  z.log_rest.v = lq;
  z.log_rest.g[1] = dlq;
  z.log_rest.h[3] = d2lq;
  return z;
}

// phi(z) / Phi(z), from logs so that it holds where both underflow.
inline double mills(double z) {
  return std::exp(accurate::log_norm_density(z) - accurate::log_norm_cdf(z));
}

// u / expm1(u) and its derivative in log u, for u = e^zeta >= 0.
inline void cloglog_share(double u, double *w, double *dw) {
  if (u < 1e-3) {
    // u / expm1(u) = 1 - u/2 + u^2/12 - u^4/720 + ..., whose derivative
    // in log u, u w'(u), the closed form would lose to cancellation
    *w = 1.0 - u * (0.5 - u * (1.0 / 12 - u * u / 720));
    *dw = u * (-0.5 + u * (1.0 / 6 - u * u / 180));
    return;
  }
  const double e = std::expm1(u);
  if (e == kInf) {
    *w = 0.0;
    *dw = 0.0;
    return;
  }
  *w = u / e;
  *dw = *w * (1.0 - *w * (e + 1.0));
}

}  // namespace link_detail

inline ZeroJets zero_jets(Link link, double zeta) {
  using namespace link_detail;
  if (std::isnan(zeta)) return {jet_nan(), jet_nan()};
  switch (link) {
    case kLogit: {
      // with e = exp(-|zeta|) <= 1: log(1 + e^-zeta) = log1p(e) + max(-zeta, 0)
      const double e = std::exp(-std::fabs(zeta));
      const double l = log_one_plus(e);
      const double big = 1.0 / (1.0 + e), small = e / (1.0 + e);
      const double pi = zeta >= 0.0 ? big : small, rest = zeta >= 0.0 ? small : big;
      const double lp = zeta >= 0.0 ? -l : zeta - l;
      const double lq = zeta >= 0.0 ? -zeta - l : -l;
      const double v = pi * rest;
      return make(lp, rest, -v, lq, -pi, -v);
    }
    case kProbit: {
      const double m = mills(zeta), m_rest = mills(-zeta);
      return make(accurate::log_norm_cdf(zeta), m, -m * (zeta + m), accurate::log_norm_cdf(-zeta),
                  -m_rest, -m_rest * (m_rest - zeta));
    }
    case kCloglog: {
      const double u = std::exp(zeta);
      double w, dw;
      cloglog_share(u, &w, &dw);
      const double lp = u < 1e-10 ? zeta - 0.5 * u : std::log(-std::expm1(-u));
      return make(lp, w, dw, -u, -u, -u);
    }
    case kCauchit: {
      const double small = std::atan(1.0 / std::fabs(zeta)) / accurate::kPi;
      const double pi = zeta < 0.0 ? small : 1.0 - small;
      const double rest = zeta < 0.0 ? 1.0 - small : small;
      const double lp = zeta < 0.0 ? std::log(small) : log_one_plus(-small);
      const double lq = zeta < 0.0 ? log_one_plus(-small) : std::log(small);
      const double z2 = 1.0 + zeta * zeta;
      const double c = 1.0 / (accurate::kPi * z2);
      const double dc = -2.0 * zeta * c / z2;
      const double a = c / pi, b = c / rest;
      return make(lp, a, dc / pi - a * a, lq, -b, -dc / rest - b * b);
    }
    case kLogLink: {
      if (zeta > 0.0) return {jet_nan(), jet_nan()};
      const double e = std::expm1(-zeta);  // e^-zeta - 1 >= 0
      const double lq = std::log(-std::expm1(zeta));
      return make(zeta, 1.0, 0.0, lq, -1.0 / e, -(e + 1.0) / (e * e));
    }
  }
  return {jet_nan(), jet_nan()};
}

}  // namespace quenfold

#endif
