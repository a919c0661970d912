// The terms of a stretch of observations at once, for the common case:
// exact counts below kCountCache of a Poisson law or of a negative binomial
// in its direct form (theta <= kDirectTheta), without a zero part or with
// zero inflation.  The formulas are those of count_laws.h, zero_links.h and
// jet.h, arranged over arrays of the stretch so that the transcendental
// functions run four lanes at a time (vector_math.h) instead of one call
// per value:
//
//   mu = exp(eta), x = mu / theta, log(1 + x)          (count law)
//   e = exp(-|zeta|), log(1 + e)                        (logit zero part)
//   exp(b - a), log(1 + exp(b - a)) for log(pi + (1 - pi) f(0)), the zero
//                counts of an inflated law only, gathered into a list
//
// Every other observation is left to the scalar forms (observation.h):
// intervals and right-censored counts, counts of kCountCache and more,
// theta beyond kDirectTheta (the saddle-point forms that hold near the
// Poisson limit), hurdles and truncated laws, and any lane whose term or
// derivatives come out other than finite here (a mean that overflows, a
// zero part at the end of its range), so that the special cases keep the
// rules of jet.h.  The other links' zero parts are taken from zero_links.h
// lane by lane.  Whether a lane is taken here depends on its own row only.
#ifndef QUENFOLD_VECTOR_PASS_H
#define QUENFOLD_VECTOR_PASS_H

#include <cmath>

#include "observation.h"
#include "vector_math.h"

namespace quenfold {

// Rows of a block whose per-observation coefficients are formed before
// they are summed against the design (a stretch's coefficients, 15 x 256
// doubles, stay in the first-level cache).
constexpr int kStretch = 256;

// The jets of a stretch, entry by entry (g and h as in jet.h); fast[t] says
// whether lane t was formed here.
struct StretchTerms {
  double v[kStretch], g[3][kStretch], h[6][kStretch];
  bool fast[kStretch];

  Jet jet(int t) const {
    Jet j;
    j.v = v[t];
    for (int m = 0; m < 3; ++m) j.g[m] = g[m][t];
    for (int m = 0; m < 6; ++m) j.h[m] = h[m][t];
    return j;
  }
};

// Whether a model's exact counts can take the stretch form at all.
inline bool stretch_model(const Model &m, const LawContext &context) {
  if (m.zero != kNone && m.zero != kInflation) return false;
  return !context.negbin() || context.direct();
}

namespace stretch_detail {

// Scratch arrays of a stretch, one per quantity.
struct Scratch {
  double mu[kStretch], count[kStretch], lgk[kStretch], dshift[kStretch], tshift[kStretch];
  double x[kStretch], l1[kStretch], e[kStretch], le[kStretch];
  int lane[kStretch];
  double arg[kStretch], ex[kStretch], lx[kStretch];
};

}  // namespace stretch_detail

// The jets of lanes t < len (eta, zeta, lower, upper at the stretch's first
// row; skip[t] marks lanes not wanted) into out, fast[t] set for each lane
// formed here.  context serves the evaluation (stretch_model must hold for
// any lane to be formed).
inline void stretch_terms(const Model &m, LawContext &context, const double *eta,
                          const double *zeta, const double *lower, const double *upper,
                          const bool *skip, int len, StretchTerms &out,
                          stretch_detail::Scratch &s) {
  namespace vm = vmath;
  const bool usable = stretch_model(m, context);
  for (int t = 0; t < len; ++t) {
    const double k = lower[t];
    out.fast[t] = usable && !skip[t] && k == upper[t] && k >= 0.0 && k < kCountCache &&
                  k == std::floor(k) && std::isfinite(eta[t]) && std::isfinite(zeta[t]);
  }
  if (!usable) return;
  const bool negbin = context.negbin();
  const bool inflated = m.zero == kInflation;
  const double theta = context.theta();

  // what the law remembers per count, gathered; the lanes that are not
  // formed here take the harmless count 0
  for (int t = 0; t < len; ++t) {
    const double k = out.fast[t] ? lower[t] : 0.0;
    s.count[t] = k;
    if (k == 0.0) {
      s.lgk[t] = s.dshift[t] = s.tshift[t] = 0.0;
      continue;
    }
    const double *e = context.of(k);
    s.lgk[t] = e[5];
    s.dshift[t] = e[3];
    s.tshift[t] = e[4];
  }
  for (int t = 0; t < len; ++t) s.arg[t] = out.fast[t] ? eta[t] : 0.0;
  vm::exp_n(s.arg, s.mu, len);

  // the count law's jet, as CountLaw::count forms it
  if (!negbin) {
    for (int t = 0; t < len; ++t) {
      const double k = s.count[t], mu = s.mu[t];
      out.v[t] = k == 0.0 ? -mu : k * eta[t] - mu - s.lgk[t];
      out.g[0][t] = k - mu;
      out.g[1][t] = out.g[2][t] = 0.0;
      out.h[0][t] = -mu;
      for (int e = 1; e < 6; ++e) out.h[e][t] = 0.0;
    }
  } else {
    for (int t = 0; t < len; ++t) s.x[t] = s.mu[t] / theta;
    vm::log1p_n(s.x, s.l1, len);
    const double log_theta = context.log_theta();
    for (int t = 0; t < len; ++t) {
      const double k = s.count[t], mu = s.mu[t], x = s.x[t], l1 = s.l1[t];
      const double tm = theta + mu;
      // log(1 + x) - x without cancellation near 0 (accurate.h)
      const double lm = std::fabs(x) < 0.1 ? accurate::log1p_minus(x) : l1 - x;
      out.v[t] = k == 0.0 ? -theta * l1 : s.lgk[t] - theta * l1 + k * ((eta[t] - log_theta) - l1);
      const double share = theta / tm;
      out.g[0][t] = share * (k - mu);
      out.g[1][t] = 0.0;
      out.h[0][t] = -share * (mu / tm) * (theta + k);
      const double B = s.dshift[t] - lm + (k - mu) * (mu / (theta * tm));
      out.g[2][t] = theta * B;
      out.h[1][t] = out.h[3][t] = out.h[4][t] = 0.0;
      out.h[2][t] = share * mu * ((k - mu) / tm);
      const double mu_share = mu / tm;
      out.h[5][t] = theta * B + theta * theta * s.tshift[t] + theta * mu_share * mu_share -
                    k * mu_share * ((2.0 * theta + mu) / tm);
    }
  }

  if (inflated) {
    // log pi and log(1 - pi) in zeta: lp, dlp, d2lp and lq, dlq, d2lq
    double *lp = s.e, *lq = s.le;  // reused once their inputs are consumed
    double dlp[kStretch], d2lp[kStretch], dlq[kStretch], d2lq[kStretch];
    if (m.link == kLogit) {
      for (int t = 0; t < len; ++t) s.arg[t] = out.fast[t] ? -std::fabs(zeta[t]) : 0.0;
      vm::exp_n(s.arg, s.e, len);
      vm::log1p_n(s.e, s.le, len);
      for (int t = 0; t < len; ++t) {
        const double e = s.e[t], l = s.le[t], z = zeta[t];
        const double big = 1.0 / (1.0 + e), small = e / (1.0 + e);
        const double pi = z >= 0.0 ? big : small, rest = z >= 0.0 ? small : big;
        const double v = pi * rest;
        lp[t] = z >= 0.0 ? -l : z - l;
        lq[t] = z >= 0.0 ? -z - l : -l;
        dlp[t] = rest;
        d2lp[t] = -v;
        dlq[t] = -pi;
        d2lq[t] = -v;
      }
    } else {
      for (int t = 0; t < len; ++t) {
        if (!out.fast[t]) continue;
        const ZeroJets z = zero_jets(m.link, zeta[t]);
        lp[t] = z.log_pi.v;
        dlp[t] = z.log_pi.g[1];
        d2lp[t] = z.log_pi.h[3];
        lq[t] = z.log_rest.v;
        dlq[t] = z.log_rest.g[1];
        d2lq[t] = z.log_rest.h[3];
      }
    }
    // the counts' part: log(1 - pi) + log f(k)
    int zeros = 0;
    for (int t = 0; t < len; ++t) {
      if (!out.fast[t]) continue;
      out.v[t] = lq[t] + out.v[t];
      out.g[1][t] = dlq[t];
      out.h[3][t] = d2lq[t];
      if (s.count[t] == 0.0) s.lane[zeros++] = t;
    }
    // a zero: log(pi + (1 - pi) f(0)) by jet_log_sum's rules, the larger
    // term's weight exactly 1
    for (int j = 0; j < zeros; ++j) {
      const int t = s.lane[j];
      const double a = lp[t], b = out.v[t];
      s.arg[j] = a > b ? b - a : a - b;
    }
    vm::exp_n(s.arg, s.ex, zeros);
    vm::log1p_n(s.ex, s.lx, zeros);
    for (int j = 0; j < zeros; ++j) {
      const int t = s.lane[j];
      const bool a_top = lp[t] > out.v[t];
      const double top = a_top ? lp[t] : out.v[t];
      const double wa = a_top ? 1.0 : s.ex[j], wb = a_top ? s.ex[j] : 1.0;
      const double total = wa + wb;
      const double pa = wa / total, pb = wb / total;
      // a: log pi (zeta only); b: the counts' part
      const double ag[3] = {0.0, dlp[t], 0.0};
      const double ah[6] = {0.0, 0.0, 0.0, d2lp[t], 0.0, 0.0};
      double bg[3], bh[6];
      for (int c = 0; c < 3; ++c) bg[c] = out.g[c][t];
      for (int e = 0; e < 6; ++e) bh[e] = out.h[e][t];
      out.v[t] = top + s.lx[j];
      double g[3];
      for (int c = 0; c < 3; ++c) g[c] = weighted(pa, ag[c]) + weighted(pb, bg[c]);
      for (int r = 0; r < 3; ++r)
        for (int c = r; c < 3; ++c) {
          const int e = kPair[r][c];
          out.h[e][t] = weighted(pa, ah[e] + ag[r] * ag[c]) + weighted(pb, bh[e] + bg[r] * bg[c]) -
                        g[r] * g[c];
        }
      for (int c = 0; c < 3; ++c) out.g[c][t] = g[c];
    }
  }

  // only the derivatives the model has (observation()); a lane whose jet
  // is not finite goes to the scalar forms, which know the special cases
  for (int t = 0; t < len; ++t) {
    if (!out.fast[t]) continue;
    if (!m.theta_estimated) out.g[2][t] = out.h[2][t] = out.h[4][t] = out.h[5][t] = 0.0;
    double all = out.v[t];
    for (int c = 0; c < 3; ++c) all += out.g[c][t] * 0.0;
    for (int e = 0; e < 6; ++e) all += out.h[e][t] * 0.0;
    if (!std::isfinite(all)) out.fast[t] = false;
  }
}

}  // namespace quenfold

#endif
