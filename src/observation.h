// One observation's log-likelihood term as a jet in (eta, zeta, lt), for
// every model of the fitting engine: a count law f (Poisson or negative
// binomial) combined with a zero part pi = F(zeta) in one of four ways.  A
// count is the interval [y, y]; an interval [a, b] may contain 0 and
// positive counts, and then the two parts mix and the term does not split.
//
//   none        P(Y in [a, b]) = f[a, b]
//   inflation   pi the probability of a structural zero:
//               P = pi [a = 0] + (1 - pi) f[a, b]
//   hurdle      pi = P(Y > 0); the positive counts follow f truncated at 0:
//               P = (1 - pi) [a = 0] + pi f[max(a, 1), b] / (1 - f(0))
//   truncated   no zeros by design: P = f[max(a, 1), b] / (1 - f(0))
//
// where f[a, b] = sum_{a <= k <= b} f(k).  In logs, with the jets of
// count_laws.h and zero_links.h: log_sum for the sums of two parts, add for
// products, log1m for 1 - f(0).
#ifndef QUENFOLD_OBSERVATION_H
#define QUENFOLD_OBSERVATION_H

#include <cmath>

#include "count_laws.h"
#include "jet.h"
#include "law_genpois.h"
#include "law_compois.h"
#include "law_negbin1.h"
#include "zero_links.h"

namespace quenfold {

enum ZeroKind { kNone, kInflation, kHurdle, kTruncated };

struct Model {
  bool negbin = false;
  bool negbin1 = false;  // with negbin: the law of size theta mu (law_negbin1.h)
  bool genpois = false;  // the generalized Poisson law (law_genpois.h), Poisson at theta = 1
  bool compois = false;  // with negbin: the Conway-Maxwell-Poisson law, nu = theta (law_compois.h)
  ZeroKind zero = kNone;
  Link link = kLogit;
  bool theta_estimated = false;
  double theta_fixed = kInf;  // theta when it is not estimated

  // theta of an evaluation at log(theta) = lt (+inf: the Poisson law)
  double theta(double lt) const {
    return negbin || genpois ? (theta_estimated ? std::exp(lt) : theta_fixed) : kInf;
  }
};

// log f[max(a, 1), b] - log(1 - f(0)): the law truncated at zero.
inline Jet positive_part(const CountLaw &law, double a, double b, int *status) {
  const double from = a < 1.0 ? 1.0 : a;
  if (!(from <= b)) return jet_log_zero();
  if (from == 1.0 && b == kInf) return Jet();
  return jet_sub(interval_jet(law, from, b, status), jet_log1m(law.count(0.0)));
}

// context: the count law's context for the evaluation, LawContext(m.negbin,
// m.theta(lt)).
inline Jet model_term(const Model &m, LawContext &context, double eta, double zeta, double a,
                      double b, int *status);

// The term with only the derivatives that the model has: none in zeta
// without a zero part, none in log(theta) unless theta is estimated.
inline Jet observation(const Model &m, LawContext &context, double eta, double zeta, double a,
                       double b, int *status) {
  Jet j = m.negbin1 ? with_negbin1_law(context.theta(), eta, [&](LawContext &own) {
    return negbin1_jet(model_term(m, own, eta, zeta, a, b, status));
  }) : model_term(m, context, eta, zeta, a, b, status);
  if (!m.theta_estimated) j.g[2] = j.h[2] = j.h[4] = j.h[5] = 0.0;
  return j;
}

inline Jet model_term(const Model &m, LawContext &context, double eta, double zeta, double a,
                      double b, int *status) {
  if (m.genpois)
    return genpois_term(m.zero, m.link, eta, zeta, std::log(context.theta()), a, b, status);
  if (m.compois) return compois_term(m.zero, m.link, eta, zeta, context.theta(), a, b, status);
  const CountLaw law(context, eta);
  const bool with_zero = a <= 0.0;
  switch (m.zero) {
    case kNone:
      return interval_jet(law, a, b, status);
    case kInflation: {
      const ZeroJets z = zero_jets(m.link, zeta);
      const Jet counts = jet_add(z.log_rest, interval_jet(law, a, b, status));
      return with_zero ? jet_log_sum(z.log_pi, counts) : counts;
    }
    case kHurdle: {
      const ZeroJets z = zero_jets(m.link, zeta);
      if (b < 1.0) return with_zero ? z.log_rest : jet_log_zero();
      const Jet positive = jet_add(z.log_pi, positive_part(law, a, b, status));
      return with_zero ? jet_log_sum(z.log_rest, positive) : positive;
    }
    case kTruncated:
      return positive_part(law, a, b, status);
  }
  return jet_nan();
}

// The mean of the observation's law at (eta, zeta), mu = exp(eta):
//   none mu,  inflation (1 - pi) mu,  hurdle pi mu / (1 - f(0)),
//   truncated mu / (1 - f(0)),
// each as one exp of a sum of logs: the zero part's factor and 1 - f(0)
// from their logs hold where pi or f(0) is close to 1 (mu / (1 - f(0))
// tends to 1 as mu goes to 0).
inline double model_mean(const Model &m, LawContext &context, double eta, double zeta) {
  if (m.compois) return compois_mean(m.zero, m.link, eta, zeta, context.theta());
  if (m.negbin1 && (m.zero == kHurdle || m.zero == kTruncated)) {
    Model quadratic = m;
    quadratic.negbin1 = false;
    return with_negbin1_law(context.theta(), eta, [&](LawContext &own) {
      return model_mean(quadratic, own, eta, zeta);
    });
  }
  if (m.genpois && (m.zero == kHurdle || m.zero == kTruncated))
    return genpois_mean(m.zero == kHurdle, m.link, eta, zeta, std::log(context.theta()));
  switch (m.zero) {
    case kNone:
      return std::exp(eta);
    case kInflation:
      return std::exp(zero_jets(m.link, zeta).log_rest.v + eta);
    case kHurdle: {
      const CountLaw law(context, eta);
      return std::exp(zero_jets(m.link, zeta).log_pi.v + eta - jet_log1m(law.count(0.0)).v);
    }
    case kTruncated: {
      const CountLaw law(context, eta);
      return std::exp(eta - jet_log1m(law.count(0.0)).v);
    }
  }
  return kNaN;
}

}  // namespace quenfold

#endif
