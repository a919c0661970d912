// The negative binomial law of linear variance ("negbin1"): for an
// observation of mean mu = exp(eta) the negative binomial law of size
//   s = theta mu,   Var = mu + mu^2 / s = mu (1 + 1 / theta) = mu (1 + phi),
// phi = 1 / theta the dispersion.  The engine's third predictor is
// lt = log(theta), whose Poisson limit is lt = +inf as for the quadratic
// law, so that the fit's limit and its score there are those of that law
// (d/dphi at phi = 0 is -theta d/dlt as theta -> inf).
//
// Its log-probabilities are the quadratic law's (count_laws.h) at the size
// s of the observation, log s = eta + lt.  That map from (eta, zeta, lt) to
// (eta, zeta, log s) is linear, so the jet of any term (a count, an
// interval, a zero-part mixture) follows from the quadratic law's jet J in
// (eta, zeta, log s) by the chain rule without second-order terms:
//   g0 = J.g0 + J.g2,   g1 = J.g1,   g2 = J.g2
//   h00 = J.h00 + 2 J.h02 + J.h22,   h01 = J.h01 + J.h12,
//   h02 = J.h02 + J.h22,   h11 = J.h11,   h12 = J.h12,   h22 = J.h22.
// Means, variances and means over intervals need no such map: they are the
// quadratic law's at size s, with its derivatives in eta at fixed size
// where they are read (law.cpp).
//
// The size differs between observations, so each observation has a
// context of its own (the quadratic law shares one between observations of
// one theta).  A size that is +inf (theta = +inf, or theta mu beyond the
// largest double) is the Poisson law.
#ifndef QUENFOLD_LAW_NEGBIN1_H
#define QUENFOLD_LAW_NEGBIN1_H

#include <cmath>

#include "count_laws.h"
#include "jet.h"

namespace quenfold {

// The size s = theta mu of the observation at eta, formed in logs so that
// it is +inf, not NaN, at theta = +inf whatever mu.
inline double negbin1_size(double eta, double theta) {
  if (theta == kInf) return kInf;
  return std::exp(eta + std::log(theta));
}

// The jet in (eta, zeta, lt) of a term whose jet in (eta, zeta, log s) is J.
inline Jet negbin1_jet(const Jet &J) {
  Jet j = J;
  j.g[0] = J.g[0] + J.g[2];
  j.h[0] = J.h[0] + 2.0 * J.h[2] + J.h[5];
  j.h[1] = J.h[1] + J.h[4];
  j.h[2] = J.h[2] + J.h[5];
  return j;
}

// term(context) evaluated on the observation's own context: the quadratic
// law of size s = theta mu.
template <class Term>
inline auto with_negbin1_law(double theta, double eta, Term term) {
  LawContext own(true, negbin1_size(eta, theta));
  return term(own);
}

}  // namespace quenfold

#endif
