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

#include <algorithm>
#include <cmath>

#include "observation.h"
#include "vector_math.h"

namespace quenfold {

// Rows of a block whose per-observation coefficients are formed before
// they are summed against the design (a stretch's coefficients, 15 x 256
// doubles, stay in the first-level cache).
constexpr int kStretch = 256;

// The most counts an interval of the stretch form sums: [a, b] with
// b - a < kIntervalTerms, [a, +inf) with a <= kIntervalTerms (as 1 -
// P(Y < a)).
constexpr int kIntervalTerms = 16;

// [a, +inf) is formed as 1 - P(Y < a) where that is at least
// kComplementFloor: the rounding of P(Y < a), a few units of eps, is then
// at most 2^6 times that relative to the tail.  Smaller tails go to the
// scalar forms' walk from the mode.
constexpr double kComplementFloor = 0x1p-6;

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
  // (negbin1's size theta mu differs from lane to lane, the generalized
  // Poisson law has no stretch form, and compois solves for its lambda
  // observation by observation: the scalar terms)
  if (m.negbin1 || m.genpois || m.compois) return false;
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
  // intervals: the upper end (the count itself for an exact count), 1 for
  // an interval's lane, its count law's jet (v, g0, g2, h0, h2, h5, or NaN
  // where the stretch form does not hold it), and the intervals' lanes
  double upper[kStretch], interval[kStretch], iv[6][kStretch];
  int ilane[kStretch];
  // the intervals' first counts and numbers of counts, slot by slot
  int first[kStretch], terms[kStretch];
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

// What the count law of a lane's mean shares between its counts.
struct LawLanes {
  Vd eta, mu, x, l1, lm, tm, inv_tm, share, mu_share;
};

__attribute__((always_inline)) inline void law_lanes(const Vd &eta, bool negbin, double theta,
                                                     LawLanes &L) {
  L.eta = eta;
  vmath::exp(eta, L.mu);
  if (!negbin) return;
  const Vd mu = L.mu;
  L.x = mu * (1.0 / theta);
  vmath::log1p(L.x, L.l1);
  L.tm = theta + mu;
  L.inv_tm = 1.0 / L.tm;
  // log(1 + x) - x: the series only where some lane needs it
  const Vi near0 = (Vd)((Vu)L.x & 0x7fffffffffffffffULL) < 0.1;
  L.lm = L.l1 - L.x;
  if (vmath::any(near0)) {
    Vd series;
    log1p_minus(L.x, series);
    L.lm = near0 ? series : L.lm;
  }
  L.share = theta * L.inv_tm;
  L.mu_share = mu * L.inv_tm;
}

// The count law's jet of log P(k) (CountLaw::count's direct forms), with
// one division, 1 / (theta + mu), for the five quotients of the scalar
// form (each product then carries one more rounding); g2, h2 and h5 only
// for the negative binomial.
__attribute__((always_inline)) inline void count_lanes(const LawLanes &L, const Vd &k,
                                                       const Vd &lgk, const Vd &dshift,
                                                       const Vd &tshift, bool negbin,
                                                       double theta, double log_theta, Vd &v,
                                                       Vd &g0, Vd &g2, Vd &h0, Vd &h2, Vd &h5) {
  const Vd nil = {};
  const Vi zero = k == 0.0;
  const Vd mu = L.mu;
  if (!negbin) {
    v = zero ? -mu : k * L.eta - mu - lgk;
    g0 = k - mu;
    h0 = -mu;
    g2 = h2 = h5 = nil;
    return;
  }
  v = zero ? -theta * L.l1 : lgk - theta * L.l1 + k * ((L.eta - log_theta) - L.l1);
  const Vd dev = (k - mu) * L.inv_tm;  // (k - mu) / (theta + mu)
  g0 = L.share * (k - mu);
  h0 = -L.share * L.mu_share * (theta + k);
  const Vd B = dshift - L.lm + dev * (mu * (1.0 / theta));
  g2 = theta * B;
  h2 = L.share * mu * dev;
  h5 = theta * B + theta * theta * tshift + theta * L.mu_share * L.mu_share -
       k * L.mu_share * ((2.0 * theta + mu) * L.inv_tm);
}

// The count law's jets of the intervals in slots [j0, j0 + kLanes) of the
// list (the last vector repeats its last slot), as interval_jet forms
// them but over all their counts at once: for [a, b] the sum of P(k),
// a <= k <= b, each relative to the largest; for [a, +inf) 1 - P(Y < a),
// whose derivative sums are the negatives of those of P(Y < a) (the
// derivatives of the law's total 1 vanish), where that tail is at least
// kComplementFloor.  The log of the sum and its derivatives are
//   g = S' / S,  h = S'' / S - g g'.
// A slot the form does not hold gets NaN.
// entries: the law's remembered entries (LawContext::know), known for every
// count of the slots.
__attribute__((always_inline)) inline void interval_lanes(Scratch &s, int j0, bool negbin,
                                                          double theta, double log_theta,
                                                          const double *entries) {
  const Vd nil = {};
  constexpr int kEntries = LawContext::kEntries;
  Vd eta, upper;
  int most = 0;
  for (int l = 0; l < vmath::kLanes; ++l) {
    const int t = s.ilane[j0 + l];
    eta[l] = s.eta[t];
    upper[l] = s.upper[t];
    most = s.terms[j0 + l] > most ? s.terms[j0 + l] : most;
  }
  // the j-th count of each slot, its last one beyond its end (of weight 0)
  Vd k[kIntervalTerms], lgk[kIntervalTerms], dshift[kIntervalTerms], tshift[kIntervalTerms];
  for (int j = 0; j < most; ++j)
    for (int l = 0; l < vmath::kLanes; ++l) {
      const int last = s.terms[j0 + l] - 1;
      const int count = s.first[j0 + l] + (j < last ? j : last);
      const double *e = entries + kEntries * count;
      k[j][l] = count;
      lgk[j][l] = e[5];
      dshift[j][l] = negbin ? e[3] : 0.0;
      tshift[j][l] = negbin ? e[4] : 0.0;
    }
  Vd count_of = {};
  for (int l = 0; l < vmath::kLanes; ++l) count_of[l] = s.terms[j0 + l];
  const Vi open = upper == __builtin_inf();
  LawLanes L;
  law_lanes(eta, negbin, theta, L);
  // Each count's weight P(k) / P(first) follows from the one before by the
  // law's ratio P(k + 1) / P(k), mu / (k + 1) or (theta + k) / (k + 1)
  // mu / (theta + mu): one rounding or three per step instead of an exp of
  // each value, so that the sums' weights are relative to the first count
  // of a closed interval (within its at most kIntervalTerms counts of a
  // unimodal law they neither overflow nor matter where they underflow,
  // but for means beyond some 1e20, whose lanes come out other than
  // finite and go to the scalar forms), and are the probabilities
  // themselves for an open one's complement.
  Vd v0, g0, g2, h0, h2, h5;
  count_lanes(L, k[0], lgk[0], dshift[0], tshift[0], negbin, theta, log_theta, v0, g0, g2, h0, h2,
              h5);
  const Vd ref = open ? nil : v0;
  Vd w;
  vmath::exp(v0, w);
  w = open ? w : nil + 1.0;
  // the sums, S compensated by the two-sum
  Vd S = nil, carry = nil, sg0 = nil, sg2 = nil, s00 = nil, s02 = nil, s22 = nil;
  for (int j = 0; j < most; ++j) {
    Vd v;
    if (j > 0) {
      count_lanes(L, k[j], lgk[j], dshift[j], tshift[j], negbin, theta, log_theta, v, g0, g2, h0,
                  h2, h5);
      const Vd before = k[j - 1];
      const Vd ratio = negbin ? (theta + before) / (before + 1.0) * L.mu_share : L.mu / (before + 1.0);
      w = w * ratio;
    }
    const Vi in = count_of > static_cast<double>(j);
    const Vd wj = in ? w : nil;
    const Vd next = S + wj;
    const Vd back = next - S;
    carry += (S - (next - back)) + (wj - back);
    S = next;
    sg0 += wj * g0;
    sg2 += wj * g2;
    s00 += wj * (h0 + g0 * g0);
    s02 += wj * (h2 + g0 * g2);
    s22 += wj * (h5 + g2 * g2);
  }
  const Vd total = S + carry;
  // the open intervals' tail and its log, log(1 - P(Y < a))
  const Vd tail = (1.0 - S) - carry;
  Vd log_total, log_tail;
  vmath::log(total, log_total);
  vmath::log1p(-total, log_tail);
  const Vd V = open ? log_tail : ref + log_total;
  const Vd inv = open ? -1.0 / tail : 1.0 / total;
  const Vd G0 = sg0 * inv, G2 = sg2 * inv;
  const Vd H0 = s00 * inv - G0 * G0, H2 = s02 * inv - G0 * G2, H5 = s22 * inv - G2 * G2;
  // an open interval of a small tail is the scalar forms'
  const Vi held = open ? tail >= kComplementFloor : total > 0.0;
  const Vd bad = nil + __builtin_nan("");
  for (int l = 0; l < vmath::kLanes; ++l) {
    const int t = s.ilane[j0 + l];
    s.iv[0][t] = held[l] ? V[l] : bad[l];
    s.iv[1][t] = G0[l];
    s.iv[2][t] = G2[l];
    s.iv[3][t] = H0[l];
    s.iv[4][t] = H2[l];
    s.iv[5][t] = H5[l];
  }
}

// The jets of the lanes [t0, t0 + kLanes): the count law's (CountLaw::count,
// or an interval's from interval_lanes), then with zero inflation
// log(1 - pi) + log f(k) and, for a zero, log(pi + (1 - pi) f(0)) by
// jet_log_sum's rules.
__attribute__((always_inline)) inline void jet_lanes(const Scratch &s, int t0, bool negbin,
                                                     bool inflated, bool with_theta,
                                                     bool intervals, double theta,
                                                     double log_theta, StretchTerms &out,
                                                     Scratch &sf) {
  const Vd nil = {};
  LawLanes L;
  const Vd eta = at(s.eta + t0), k = at(s.count + t0), lgk = at(s.lgk + t0),
           dshift = at(s.dshift + t0), tshift = at(s.tshift + t0);
  law_lanes(eta, negbin, theta, L);
  Vd v, g0, g2, h0, h2, h5;
  count_lanes(L, k, lgk, dshift, tshift, negbin, theta, log_theta, v, g0, g2, h0, h2, h5);
  if (intervals) {
    const Vi iv = at(s.interval + t0) != 0.0;
    v = iv ? at(s.iv[0] + t0) : v;
    g0 = iv ? at(s.iv[1] + t0) : g0;
    g2 = iv ? at(s.iv[2] + t0) : g2;
    h0 = iv ? at(s.iv[3] + t0) : h0;
    h2 = iv ? at(s.iv[4] + t0) : h2;
    h5 = iv ? at(s.iv[5] + t0) : h5;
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
inline void stretch_vectors(Scratch &s, int lanes, int intervals, const double *entries,
                            bool negbin, bool inflated, bool logit, bool with_theta, double theta,
                            double log_theta, StretchTerms &out) {
  if (inflated && logit)
    for (int t0 = 0; t0 < lanes; t0 += vmath::kLanes) logit_lanes(s, t0);
  for (int j0 = 0; j0 < intervals; j0 += vmath::kLanes)
    interval_lanes(s, j0, negbin, theta, log_theta, entries);
  for (int t0 = 0; t0 < lanes; t0 += vmath::kLanes)
    jet_lanes(s, t0, negbin, inflated, with_theta, intervals > 0, theta, log_theta, out, s);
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
// the products), for the classes the model has (zero: a zero part, theta:
// log theta) and cc only when `cross`.  A row of weight 0 adds exact
// zeros, whatever its terms.
QUENFOLD_VECTOR_CLONES
inline void stretch_coefficients(const StretchTerms &terms, const double *w, int lanes,
                                 bool zero, bool theta, bool cross, double (*cg)[kStretch],
                                 double (*ch)[kStretch], double (*cc)[kStretch]) {
  const Vd nil = {};
  const bool present[3] = {true, zero, theta};
  // one sweep of the stretch per coefficient, so that each is a plain loop
  for (int r = 0; r < 3; ++r) {
    if (!present[r]) continue;
    const double *gr = terms.g[r];
    for (int t0 = 0; t0 < lanes; t0 += vmath::kLanes) {
      const Vd W = at(w + t0);
      at(cg[r] + t0) = W == 0.0 ? nil : W * at(gr + t0);
    }
    for (int c = r; c < 3; ++c) {
      if (!present[c]) continue;
      const int m = kPair[r][c];
      const double *hm = terms.h[m], *gc = terms.g[c];
      for (int t0 = 0; t0 < lanes; t0 += vmath::kLanes) {
        const Vd W = at(w + t0);
        at(ch[m] + t0) = W == 0.0 ? nil : W * at(hm + t0);
      }
      if (cross)
        for (int t0 = 0; t0 < lanes; t0 += vmath::kLanes) {
          const Vd W = at(w + t0);
          at(cc[m] + t0) = W == 0.0 ? nil : W * at(gr + t0) * at(gc + t0);
        }
    }
  }
}

// sum_t w[t] v[t] over t < len, rows of weight 0 left out whatever their
// v, in four interleaved partial sums (those of t = j mod 4) added
// pairwise at the end.
QUENFOLD_VECTOR_CLONES
inline double stretch_value(const double *v, const double *w, int len) {
  constexpr int kParts = 4 / vmath::kLanes;
  const Vd nil = {};
  Vd acc[kParts] = {};
  int t = 0;
  for (; t + 4 <= len; t += 4)
    for (int u = 0; u < kParts; ++u) {
      const int i = t + u * vmath::kLanes;
      const Vd W = at(w + i);
      acc[u] += W == 0.0 ? nil : W * at(v + i);
    }
  double s0 = acc[0][0], s1 = acc[0][1];
  double s2 = acc[2 / vmath::kLanes][2 % vmath::kLanes];
  double s3 = acc[3 / vmath::kLanes][3 % vmath::kLanes];
  for (; t < len; ++t)
    if (w[t] != 0.0) s0 += w[t] * v[t];
  return (s0 + s1) + (s2 + s3);
}

// The lanes' inputs for [0, len), padded with lanes not formed here to a
// whole vector: fast[t] for a finite eta and zeta and an exact whole count
// 0 <= k < kCountCache whose row is not skipped (a weight 0 in w_skip,
// when that is not null); such a lane's eta, zeta and count, 0 for the
// others.
QUENFOLD_VECTOR_CLONES
inline bool stretch_inputs(const double *eta, const double *zeta, const double *lower,
                           const double *upper, const double *w_skip, int len, Scratch &s,
                           bool *fast) {
  const Vd nil = {};
  Vi intervals = {};
  for (int t0 = 0; t0 < len; t0 += vmath::kLanes) {
    Vd e, z, lo, up, w;
    if (t0 + vmath::kLanes <= len) {
      e = at(eta + t0);
      z = at(zeta + t0);
      lo = at(lower + t0);
      up = at(upper + t0);
      w = w_skip ? at(w_skip + t0) : nil + 1.0;
    } else {
      for (int l = 0; l < vmath::kLanes; ++l) {
        const bool in = t0 + l < len;
        e[l] = in ? eta[t0 + l] : 0.0;
        z[l] = in ? zeta[t0 + l] : 0.0;
        lo[l] = in ? lower[t0 + l] : -1.0;  // (not a count of the form)
        up[l] = in ? upper[t0 + l] : -1.0;
        w[l] = in && w_skip ? w_skip[t0 + l] : 1.0;
      }
    }
    const Vi in_range = (lo >= 0.0) & (lo < kCountCache);
    const Vd kc = in_range ? lo : nil;
    // kc + 2^52 rounds kc to a whole number, which it is when it comes back
    const Vi whole = (kc + 0x1p52) - 0x1p52 == kc;
    // x - x == 0 for finite x only
    const Vi usable = in_range & whole & (e - e == 0.0) & (z - z == 0.0) & (w != 0.0);
    // the intervals of at most kIntervalTerms counts, [a, b] with a < b
    // below kCountCache, and [a, +inf) with 1 <= a <= kIntervalTerms
    const Vi closed = (up > lo) & (up < kCountCache) & (up - kc < kIntervalTerms) &
                      ((up + 0x1p52) - 0x1p52 == up);
    const Vi open = (up == __builtin_inf()) & (lo >= 1.0) & (lo <= kIntervalTerms);
    const Vi interval = usable & (closed | open);
    const Vi ok = (usable & (lo == up)) | interval;
    at(s.count + t0) = ok ? kc : nil;
    at(s.upper + t0) = ok ? up : nil;
    at(s.interval + t0) = interval ? nil + 1.0 : nil;
    at(s.eta + t0) = ok ? e : nil;
    at(s.zeta + t0) = ok ? z : nil;
    for (int l = 0; l < vmath::kLanes; ++l) fast[t0 + l] = ok[l] != 0;
    intervals |= interval;
  }
  return vmath::any(intervals);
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
// row; rows of weight 0 in w_skip, when that is not null, are not wanted)
// into out, fast[t] set for each lane formed here.  context serves the
// evaluation (stretch_model must hold for any lane to be formed).
inline void stretch_terms(const Model &m, LawContext &context, const double *eta,
                          const double *zeta, const double *lower, const double *upper,
                          const double *w_skip, int len, StretchTerms &out,
                          stretch_detail::Scratch &s) {
  const bool usable = stretch_model(m, context);
  if (!usable) {
    for (int t = 0; t < len; ++t) out.fast[t] = false;
    return;
  }
  const bool inflated = m.zero == kInflation, negbin = context.negbin();
  // the lanes' inputs (the lanes that are not formed here, and the
  // padding, take eta = zeta = 0 and the count 0), then what the law
  // remembers per count, gathered
  const int lanes = (len + vmath::kLanes - 1) / vmath::kLanes * vmath::kLanes;
  const bool any_interval =
      stretch_detail::stretch_inputs(eta, zeta, lower, upper, w_skip, len, s, out.fast);
  if (negbin) {
    for (int t = 0; t < lanes; ++t) {
      const double *e = context.of_whole(static_cast<int>(s.count[t]));
      s.lgk[t] = e[5];
      s.dshift[t] = e[3];
      s.tshift[t] = e[4];
    }
  } else {
    // (dshift and tshift are not formed for the Poisson law)
    for (int t = 0; t < lanes; ++t) s.lgk[t] = context.of_whole(static_cast<int>(s.count[t]))[5];
  }
  // the intervals' counts, slot by slot, padded to whole vectors by
  // repeating the last slot (and to the longest interval of each vector by
  // counts of weight 0, which add exact zeros, in interval_lanes).  The slots are ordered by
  // their number of counts, so that a vector's intervals are mostly of one
  // length; a lane's jet depends on its own counts alone, whatever its
  // neighbours.
  int intervals = 0;
  int of_length[kIntervalTerms + 2] = {};
  for (int t = 0; t < (any_interval ? len : 0); ++t) {
    const bool interval = s.interval[t] != 0.0;
    const double a = s.count[t], b = s.upper[t];
    const int terms = !interval ? 0 : (b == kInf ? static_cast<int>(a) : static_cast<int>(b - a) + 1);
    s.lane[intervals] = t;  // (the zero counts' list is formed later)
    s.terms[intervals] = terms;
    intervals += interval;
    of_length[terms + 1] += interval;
  }
  for (int m = 1; m <= kIntervalTerms + 1; ++m) of_length[m] += of_length[m - 1];
  for (int j = 0; j < intervals; ++j) s.ilane[of_length[s.terms[j]]++] = s.lane[j];
  const double *entries = nullptr;
  for (int slot = 0; slot < intervals; ++slot) {
    const int t = s.ilane[slot];
    const double a = s.count[t], b = s.upper[t];
    const bool open = b == kInf;
    const int terms = open ? static_cast<int>(a) : static_cast<int>(b - a) + 1;
    const int first = open ? 0 : static_cast<int>(a);
    s.terms[slot] = terms;
    s.first[slot] = first;
    entries = context.know(first, first + terms);
  }
  const int slots = (intervals + vmath::kLanes - 1) / vmath::kLanes * vmath::kLanes;
  for (int slot = intervals; slot < slots; ++slot) {
    s.ilane[slot] = s.ilane[intervals - 1];
    s.terms[slot] = s.terms[intervals - 1];
    s.first[slot] = s.first[intervals - 1];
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
  stretch_detail::stretch_vectors(s, lanes, slots, entries, negbin, inflated, m.link == kLogit,
                                  m.theta_estimated, context.theta(),
                                  negbin ? context.log_theta() : 0.0, out);
  // a lane whose jet is not finite goes to the scalar forms, which know
  // the special cases
  for (int t = 0; t < len; ++t) out.fast[t] = out.fast[t] && s.finite[t] != 0.0;
}

}  // namespace quenfold


#endif
