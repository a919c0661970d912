// The terms of a stretch of observations at once, for the common case:
// exact counts below kCountCache of a Poisson law or of a negative binomial
// in its direct form (theta <= kDirectTheta), without a zero part or with
// zero inflation.  The formulas are those of count_laws.h, zero_links.h and
// jet.h, arranged over arrays of the stretch so that the transcendental
// functions run four or two lanes at a time (vector_math.h) instead of one
// call per value:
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
  void set(int t, const Jet &j) {
    v[t] = j.v;
    for (int m = 0; m < 3; ++m) g[m][t] = j.g[m];
    for (int m = 0; m < 6; ++m) h[m][t] = j.h[m];
  }
};

// Whether a model's exact counts can take the stretch form at all.
inline bool stretch_model(const Model &m, const LawContext &context) {
  // (negbin1's size theta mu differs from lane to lane, and compois solves
  // for its lambda observation by observation: the scalar terms)
  if (m.negbin1 || m.compois) return false;
  if (m.zero != kNone && m.zero != kInflation) return false;
  return !context.negbin() || context.direct();
}

namespace stretch_detail {

// Scratch arrays of a stretch, one per quantity, padded to whole vectors.
struct Scratch {
  double eta[kStretch], zeta[kStretch], count[kStretch], lgk[kStretch], dshift[kStretch],
      tshift[kStretch];
  double lp[kStretch], dlp[kStretch], d2lp[kStretch], lq[kStretch], dlq[kStretch], d2lq[kStretch];
  double finite[kStretch];  // 1 where every entry of the lane's jet is finite, else 0
  int lane[kStretch];       // the zero counts' lanes
};

using vmath::at;
using vmath::Vd;
using vmath::Vi;
using vmath::Vu;

// out = accurate::log1p_minus(x) for |x| < 0.1, lane by lane.
__attribute__((always_inline)) inline void log1p_minus(const Vd &x, Vd &out) {
  const Vd r = x / (2.0 + x);
  const Vd r2 = r * r;
  // the series 1/3 + r2/5 + ... + r2^7/17 by Estrin's scheme
  const Vd r4 = r2 * r2, r8 = r4 * r4;
  const Vd s0 = 1.0 / 3 + (1.0 / 5) * r2, s1 = 1.0 / 7 + (1.0 / 9) * r2;
  const Vd s2 = 1.0 / 11 + (1.0 / 13) * r2, s3 = 1.0 / 15 + (1.0 / 17) * r2;
  const Vd series = (s0 + s1 * r4) + (s2 + s3 * r4) * r8;
  out = -r * x + 2.0 * r * r2 * series;
}

// The zero part of the logit link, as zero_jets forms it, for the lanes
// [t0, t0 + kLanes).
__attribute__((always_inline)) inline void logit_lanes(Scratch &s, int t0) {
  const Vd zeta = at(s.zeta + t0);
  Vd e, l;
  vmath::exp((Vd)((Vu)zeta | 0x8000000000000000ULL), e);  // e^-|zeta|
  vmath::log1p(e, l);
  const Vd big = 1.0 / (1.0 + e), small = e * big;
  const Vi pos = zeta >= 0.0;
  const Vd pi = pos ? big : small, rest = pos ? small : big;
  const Vd v = pi * rest;
  at(s.lp + t0) = pos ? -l : zeta - l;
  at(s.lq + t0) = pos ? -zeta - l : -l;
  at(s.dlp + t0) = rest;
  at(s.d2lp + t0) = -v;
  at(s.dlq + t0) = -pi;
  at(s.d2lq + t0) = -v;
}

// The jets of the lanes [t0, t0 + kLanes): the count law's (CountLaw::count),
// then with zero inflation log(1 - pi) + log f(k) and, for a zero,
// log(pi + (1 - pi) f(0)) by jet_log_sum's rules.
__attribute__((always_inline)) inline void jet_lanes(const Scratch &s, int t0, bool negbin,
                                                     bool inflated, bool with_theta,
                                                     double theta, double log_theta,
                                                     StretchTerms &out, Scratch &sf) {
  const Vd nil = {};
  const Vd eta = at(s.eta + t0), k = at(s.count + t0);
  const Vi zero = k == 0.0;
  Vd mu;
  vmath::exp(eta, mu);
  Vd v, g0, g2 = nil, h0, h2 = nil, h5 = nil;
  if (!negbin) {
    v = zero ? -mu : k * eta - mu - at(s.lgk + t0);
    g0 = k - mu;
    h0 = -mu;
  } else {
    // one division, 1 / (theta + mu), for the five quotients of the
    // scalar form (each product then carries one more rounding)
    const Vd x = mu * (1.0 / theta);
    Vd l1;
    vmath::log1p(x, l1);
    const Vd tm = theta + mu;
    const Vd inv_tm = 1.0 / tm;
    // log(1 + x) - x: the series only where some lane needs it
    const Vi near0 = (Vd)((Vu)x & 0x7fffffffffffffffULL) < 0.1;
    Vd lm = l1 - x;
    if (vmath::any(near0)) {
      Vd series;
      log1p_minus(x, series);
      lm = near0 ? series : lm;
    }
    v = zero ? -theta * l1 : at(s.lgk + t0) - theta * l1 + k * ((eta - log_theta) - l1);
    const Vd share = theta * inv_tm, mu_share = mu * inv_tm;
    const Vd dev = (k - mu) * inv_tm;  // (k - mu) / (theta + mu)
    g0 = share * (k - mu);
    h0 = -share * mu_share * (theta + k);
    const Vd B = at(s.dshift + t0) - lm + dev * (mu * (1.0 / theta));
    g2 = theta * B;
    h2 = share * mu * dev;
    h5 = theta * B + theta * theta * at(s.tshift + t0) + theta * mu_share * mu_share -
         k * mu_share * ((2.0 * theta + mu) * inv_tm);
  }
  Vd g1 = nil, h1 = nil, h3 = nil, h4 = nil;
  if (inflated) {
    // the counts' part; a zero count's term follows in zero_lanes
    v = at(s.lq + t0) + v;
    g1 = at(s.dlq + t0);
    h3 = at(s.d2lq + t0);
  }
  // only the derivatives the model has (observation())
  if (!with_theta) g2 = h2 = h4 = h5 = nil;
  // x - x is 0 for finite x and NaN for inf or NaN
  const Vd all = v + g0 + g1 + g2 + h0 + h1 + h2 + h3 + h4 + h5;
  at(sf.finite + t0) = all - all == 0.0 ? nil + 1.0 : nil;
  at(out.v + t0) = v;
  at(out.g[0] + t0) = g0;
  at(out.g[1] + t0) = g1;
  at(out.g[2] + t0) = g2;
  at(out.h[0] + t0) = h0;
  at(out.h[1] + t0) = h1;
  at(out.h[2] + t0) = h2;
  at(out.h[3] + t0) = h3;
  at(out.h[4] + t0) = h4;
  at(out.h[5] + t0) = h5;
}

// The zero counts of an inflated law, lanes lane[j0 .. j0 + kLanes) of the
// stretch (gathered; the last vector repeats its last lane): their terms
// log(pi + (1 - pi) f(0)) by jet_log_sum's rules from a = log pi and b =
// the counts' part that jet_lanes left in out, the larger one's weight 1.
__attribute__((always_inline)) inline void zero_lanes(const Scratch &s, const int *lane,
                                                      bool with_theta, StretchTerms &out,
                                                      Scratch &sf) {
  const Vd nil = {};
  Vd lp, dlp, d2lp, v, g0, dlq, g2, h0, h2, d2lq, h5;
  for (int l = 0; l < vmath::kLanes; ++l) {
    const int t = lane[l];
    lp[l] = s.lp[t];
    dlp[l] = s.dlp[t];
    d2lp[l] = s.d2lp[t];
    v[l] = out.v[t];
    g0[l] = out.g[0][t];
    dlq[l] = out.g[1][t];
    g2[l] = out.g[2][t];
    h0[l] = out.h[0][t];
    h2[l] = out.h[2][t];
    d2lq[l] = out.h[3][t];
    h5[l] = out.h[5][t];
  }
  const Vi a_top = lp > v;
  const Vd top = a_top ? lp : v;
  Vd ed, led;
  vmath::exp(a_top ? v - lp : lp - v, ed);
  vmath::log1p(ed, led);
  const Vd wa = a_top ? nil + 1.0 : ed, wb = a_top ? ed : nil + 1.0;
  const Vd inv_total = 1.0 / (wa + wb);
  const Vd pa = wa * inv_total, pb = wb * inv_total;
  // jet.h's weighted(p, x): a share that is 0 takes nothing, whatever x
  const Vi pa0 = pa == 0.0, pb0 = pb == 0.0;
  const Vd G0 = pb0 ? nil : pb * g0;
  const Vd G1 = (pa0 ? nil : pa * dlp) + (pb0 ? nil : pb * dlq);
  Vd G2 = pb0 ? nil : pb * g2;
  const Vd H0 = (pb0 ? nil : pb * (h0 + g0 * g0)) - G0 * G0;
  const Vd H1 = (pb0 ? nil : pb * (g0 * dlq)) - G0 * G1;
  Vd H2 = (pb0 ? nil : pb * (h2 + g0 * g2)) - G0 * G2;
  const Vd H3 = (pa0 ? nil : pa * (d2lp + dlp * dlp)) + (pb0 ? nil : pb * (d2lq + dlq * dlq)) -
                G1 * G1;
  Vd H4 = (pb0 ? nil : pb * (dlq * g2)) - G1 * G2;
  Vd H5 = (pb0 ? nil : pb * (h5 + g2 * g2)) - G2 * G2;
  if (!with_theta) G2 = H2 = H4 = H5 = nil;
  const Vd V = top + led;
  const Vd all = V + G0 + G1 + G2 + H0 + H1 + H2 + H3 + H4 + H5;
  const Vd finite = all - all == 0.0 ? nil + 1.0 : nil;
  for (int l = 0; l < vmath::kLanes; ++l) {
    const int t = lane[l];
    out.v[t] = V[l];
    out.g[0][t] = G0[l];
    out.g[1][t] = G1[l];
    out.g[2][t] = G2[l];
    out.h[0][t] = H0[l];
    out.h[1][t] = H1[l];
    out.h[2][t] = H2[l];
    out.h[3][t] = H3[l];
    out.h[4][t] = H4[l];
    out.h[5][t] = H5[l];
    sf.finite[t] = finite[l];
  }
}

// The arithmetic of the stretch over whole vectors, lanes [0, lanes).
QUENFOLD_VECTOR_CLONES
inline void stretch_vectors(Scratch &s, int lanes, bool negbin, bool inflated, bool logit,
                            bool with_theta, double theta, double log_theta, StretchTerms &out) {
  if (inflated && logit)
    for (int t0 = 0; t0 < lanes; t0 += vmath::kLanes) logit_lanes(s, t0);
  for (int t0 = 0; t0 < lanes; t0 += vmath::kLanes)
    jet_lanes(s, t0, negbin, inflated, with_theta, theta, log_theta, out, s);
  if (!inflated) return;
  // the zero counts alone take the sum of the two parts
  int zeros = 0;
  for (int t = 0; t < lanes; ++t) {
    s.lane[zeros] = t;
    zeros += s.count[t] == 0.0;
  }
  if (zeros == 0) return;
  const int padded = (zeros + vmath::kLanes - 1) / vmath::kLanes * vmath::kLanes;
  for (int j = zeros; j < padded; ++j) s.lane[j] = s.lane[zeros - 1];
  for (int j0 = 0; j0 < padded; j0 += vmath::kLanes)
    zero_lanes(s, s.lane + j0, with_theta, out, s);
}

// The weighted derivatives of lanes [0, lanes) as the pass sums them
// against the design: cg = w g, ch = w h, cc = w g g' (in that order of
// the products).
QUENFOLD_VECTOR_CLONES
inline void stretch_coefficients(const StretchTerms &terms, const double *w, int lanes,
                                 double (*cg)[kStretch], double (*ch)[kStretch],
                                 double (*cc)[kStretch]) {
  for (int t0 = 0; t0 < lanes; t0 += vmath::kLanes) {
    const Vd W = at(w + t0);
    Vd g[3];
    for (int c = 0; c < 3; ++c) {
      g[c] = at(terms.g[c] + t0);
      at(cg[c] + t0) = W * g[c];
    }
    for (int r = 0; r < 3; ++r)
      for (int c = r; c < 3; ++c) {
        const int m = kPair[r][c];
        at(ch[m] + t0) = W * at(terms.h[m] + t0);
        at(cc[m] + t0) = W * g[r] * g[c];
      }
  }
}

}  // namespace stretch_detail

// sum_j beta_j X[., j] (+ offset) of the rows [first, first + len), as the
// scalar pass forms each: from 0, the columns in order, the offset last.
QUENFOLD_VECTOR_CLONES
inline void stretch_predictor(const double *beta, int p, const double *X, std::ptrdiff_t n,
                              const double *offset, std::ptrdiff_t first, int len, double *out) {
  int t = 0;
  for (; t + vmath::kLanes <= len; t += vmath::kLanes) {
    vmath::Vd sum = {};
    for (int j = 0; j < p; ++j)
      sum += beta[j] * vmath::at(X + first + static_cast<std::ptrdiff_t>(j) * n + t);
    if (offset) sum += vmath::at(offset + first + t);
    vmath::at(out + t) = sum;
  }
  for (; t < len; ++t) {
    double sum = 0.0;
    for (int j = 0; j < p; ++j) sum += beta[j] * X[first + static_cast<std::ptrdiff_t>(j) * n + t];
    if (offset) sum += offset[first + t];
    out[t] = sum;
  }
}

// The jets of lanes t < len (eta, zeta, lower, upper at the stretch's first
// row; skip[t] marks lanes not wanted) into out, fast[t] set for each lane
// formed here.  context serves the evaluation (stretch_model must hold for
// any lane to be formed).
inline void stretch_terms(const Model &m, LawContext &context, const double *eta,
                          const double *zeta, const double *lower, const double *upper,
                          const bool *skip, int len, StretchTerms &out,
                          stretch_detail::Scratch &s) {
  const bool usable = stretch_model(m, context);
  if (!usable) {
    for (int t = 0; t < len; ++t) out.fast[t] = false;
    return;
  }
  const bool inflated = m.zero == kInflation, negbin = context.negbin();
  // the lanes' inputs, and what the law remembers per count, gathered; the
  // lanes that are not formed here, and the padding, take eta = zeta = 0
  // and the count 0
  const int lanes = (len + vmath::kLanes - 1) / vmath::kLanes * vmath::kLanes;
  // (branch-free: & rather than &&; the entries of the count 0 are those
  // of every lane not formed here, exact zeros but for stirling and log)
  for (int t = 0; t < len; ++t) {
    const double k = lower[t];
    const bool in_range = (k >= 0.0) & (k < kCountCache);
    const double kc = in_range ? k : 0.0;
    // x - x == 0 for finite x; a whole k from its truncation, once in range
    const bool fast = in_range & !skip[t] & (k == upper[t]) &
                      (static_cast<double>(static_cast<int>(kc)) == kc) &
                      (eta[t] - eta[t] == 0.0) & (zeta[t] - zeta[t] == 0.0);
    out.fast[t] = fast;
    const double count = fast ? kc : 0.0;
    s.eta[t] = fast ? eta[t] : 0.0;
    s.zeta[t] = fast ? zeta[t] : 0.0;
    s.count[t] = count;
    const double *e = context.of(count);
    s.lgk[t] = e[5];
    s.dshift[t] = negbin ? e[3] : 0.0;  // (not formed for the Poisson law)
    s.tshift[t] = negbin ? e[4] : 0.0;
  }
  for (int t = len; t < lanes; ++t) {
    s.eta[t] = s.zeta[t] = s.count[t] = s.lgk[t] = s.dshift[t] = s.tshift[t] = 0.0;
  }
  if (inflated && m.link != kLogit) {
    for (int t = 0; t < lanes; ++t) {
      const ZeroJets z = zero_jets(m.link, s.zeta[t]);
      s.lp[t] = z.log_pi.v;
      s.dlp[t] = z.log_pi.g[1];
      s.d2lp[t] = z.log_pi.h[3];
      s.lq[t] = z.log_rest.v;
      s.dlq[t] = z.log_rest.g[1];
      s.d2lq[t] = z.log_rest.h[3];
    }
  }
  stretch_detail::stretch_vectors(s, lanes, negbin, inflated, m.link == kLogit,
                                  m.theta_estimated, context.theta(),
                                  negbin ? context.log_theta() : 0.0, out);
  // a lane whose jet is not finite goes to the scalar forms, which know
  // the special cases
  for (int t = 0; t < len; ++t) out.fast[t] = out.fast[t] && s.finite[t] != 0.0;
}

}  // namespace quenfold


#endif
