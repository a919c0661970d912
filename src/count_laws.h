// The count laws of the fitting engine, Poisson and negative binomial, as
// jets of log P(k) in eta = log(mu) and lt = log(theta) (entries 0 and 2 of a
// jet; entry 1, the zero part, is untouched), and the log-probability of an
// interval of counts [a, b] with its derivatives.
//
// Poisson, mu = exp(eta):
//   log P(k) = -stirling(k) - k [r - log(1 + r)] - log(2 pi k) / 2,  r = (mu - k) / k
//              (and -mu for k = 0)
//   d/deta = k - mu,   d2/deta2 = -mu
//
// Negative binomial, mean mu, size theta, x = mu / theta (the saddle-point
// form over the binomial coefficient, which tends to the Poisson form above
// as theta grows instead of cancelling lgamma values of size theta log theta):
//   log P(k) = stirling(k + theta) - stirling(k) - stirling(theta)
//              - k [r1 - log(1 + r1)] - theta [r2 - log(1 + r2)]
//              - log(1 + k / theta) / 2 - log(2 pi k) / 2,
//   r1 = (mu - k) / (k (1 + x)),  r2 = (k - mu) / (theta + mu)
//              (and -theta log(1 + x) for k = 0)
//   d/deta        = theta (k - mu) / (theta + mu)
//   d2/deta2      = -theta mu (theta + k) / (theta + mu)^2
//   d/dlt         = theta B,
//   B = psi(k + theta) - psi(theta) - log(1 + x) + (mu - k) / (theta + mu)
//     = digamma_shift(theta, k) - log1p_minus(x) + (k - mu) mu / (theta (theta + mu)),
//       three terms of order 1/theta^2 that are each formed without cancellation
//   d2/deta dlt   = theta mu (k - mu) / (theta + mu)^2
//   d2/dlt2       = theta B + theta^2 trigamma_shift(theta, k)
//                   + theta mu^2 / (theta + mu)^2 - k mu (2 theta + mu) / (theta + mu)^2
// Near the Poisson limit d/dlt -> (k - (k - mu)^2) / (2 theta) and d2/dlt2 ->
// -d/dlt, both of order 1/theta, and both keep their relative accuracy.
// theta = +inf is the Poisson law, with zero derivatives in lt.
//
// For the whole counts below kCountCache the log-probability is also
// formed directly, from values remembered per count:
//   Poisson             k eta - mu - lgamma(k + 1)
//   negative binomial   C(k) - theta log(1 + x) + k (eta - log theta - log(1 + x)),
//                       C(k) = lgamma(k + theta) - lgamma(theta) - lgamma(k + 1),
// the latter only for theta <= kDirectTheta.  These cost one exp and at most
// one log1p per observation, and within their ranges their rounding (a few
// units of eps times k |eta|, mu or theta log theta, at most about 1e-12)
// is far below anything a fit or its log-likelihood can show; beyond them
// (huge counts, theta near the Poisson limit) the saddle-point forms keep
// the relative accuracy that the direct ones would lose.
#ifndef QUENFOLD_COUNT_LAWS_H
#define QUENFOLD_COUNT_LAWS_H

#include <algorithm>
#include <cmath>

#include "accurate.h"
#include "beta_tail.h"
#include "gamma_tail.h"
#include "jet.h"
#include "numeric_core.h"

namespace quenfold {

// The most terms one interval's walk visits in one evaluation where no
// closed form takes over; an interval that needs more is reported (status
// kCapped) and its term is NaN, as is one whose closed form fails.
constexpr long kIntervalSteps = 1L << 20;

enum Status { kOk = 0, kCapped = 1 };

// What the count law shares between the observations of one evaluation:
// theta and its functions, and the functions of the whole counts k below
// kCountCache, remembered as they are first asked for (each entry is
// computed by the same expression as a direct call, so a remembered value
// is bitwise the value it stands for).  One context serves one thread.
constexpr int kCountCache = 1024;
constexpr double kDirectTheta = 1e3;

class LawContext {
 public:
  // negbin false, or theta = +inf: the Poisson law.
  LawContext(bool negbin, double theta) : negbin_(negbin && theta != kInf), theta_(theta) {
    if (negbin_) {
      direct_ = theta <= kDirectTheta;
      log_theta_ = std::log(theta);
      lgamma_theta_ = log_gamma(theta);
      stirling_theta_ = accurate::stirling(theta);
      psi_theta_ = theta < accurate::kAsymptotic ? accurate::digamma(theta) : kNaN;
      psi1_theta_ = theta < accurate::kAsymptotic ? accurate::trigamma(theta) : kNaN;
    }
  }
  LawContext(const LawContext &) = delete;
  LawContext &operator=(const LawContext &) = delete;

  bool negbin() const { return negbin_; }
  bool direct() const { return direct_; }  // the direct negative binomial form applies
  double theta() const { return theta_; }
  double log_theta() const { return log_theta_; }
  double stirling_theta() const { return stirling_theta_; }

  // The functions of a whole count k >= 0 that the law needs:
  //   [0] stirling(k)  [1] log(k)  [2] stirling(k + theta)
  //   [3] digamma_shift(theta, k)  [4] trigamma_shift(theta, k)
  //   [5] lgamma(k + 1) (Poisson) or C(k) (negative binomial, direct form)
  // Only counts below kCountCache are asked for [5].
  const double *of(double k) {
    if (k < kCountCache) {
      const int i = static_cast<int>(k);
      for (; cleared_ <= i; cleared_ += 64)
        std::fill(known_ + cleared_, known_ + cleared_ + 64, false);
      double *e = entries_ + kEntries * i;
      if (!known_[i]) {
        compute(k, e);
        known_[i] = true;
      }
      return e;
    }
    compute(k, scratch_);
    return scratch_;
  }
  // of(i) for a whole count 0 <= i < kCountCache, the remembered entries
  // without of()'s bookkeeping once they are known
  const double *of_whole(int i) {
    if (i < cleared_ && known_[i]) return entries_ + kEntries * i;
    return of(static_cast<double>(i));
  }

  // The entries of the whole counts from <= i < to (< kCountCache) made
  // known; the table of all counts' entries, kEntries per count, the
  // entries of count i at kEntries i.
  static constexpr int kEntries = 6;
  const double *know(int from, int to) {
    if (to > prefix_) {
      for (int i = from; i < to; ++i) of_whole(i);
      while (prefix_ < cleared_ && known_[prefix_]) ++prefix_;
    }
    return entries_;
  }

 private:

  void compute(double k, double *e) const {
    e[0] = accurate::stirling(k);
    e[1] = std::log(k);
    const double log_factorial = log_gamma(k + 1.0);
    e[5] = log_factorial;
    if (negbin_) {
      e[2] = accurate::stirling(k + theta_);
      e[3] = accurate::digamma_shift(theta_, k, psi_theta_);
      e[4] = accurate::trigamma_shift(theta_, k, psi1_theta_);
      if (direct_) e[5] = (log_gamma(k + theta_) - lgamma_theta_) - log_factorial;
    }
  }

  bool negbin_;
  bool direct_ = false;
  double theta_;
  double log_theta_ = 0.0, lgamma_theta_ = 0.0;
  double stirling_theta_ = 0.0, psi_theta_ = 0.0, psi1_theta_ = 0.0;
  int cleared_ = 0;  // known_[0 .. cleared_ - 1] are valid
  int prefix_ = 0;   // the counts below prefix_ are all known
  bool known_[kCountCache];
  double entries_[kEntries * kCountCache];
  double scratch_[kEntries];
};

class CountLaw {
 public:
  // The functions of x = mu / theta that every count of the observation
  // shares, log(1 + x) and log(1 + x) - x, are formed once, with one log1p.
  CountLaw(LawContext &context, double eta)
      : context_(context), negbin_(context.negbin()), eta_(eta), mu_(std::exp(eta)),
        theta_(context.theta()) {
    if (negbin_) {
      x_ = mu_ / theta_;
      log1p_x_ = log_one_plus(x_);
      log1p_minus_x_ = std::fabs(x_) < 0.1 ? accurate::log1p_minus(x_) : log1p_x_ - x_;
    }
  }

  double mu() const { return mu_; }
  bool negbin() const { return negbin_; }
  double theta() const { return theta_; }  // +inf for the Poisson law

  // Jet of log P(k) for a whole k >= 0.
  Jet count(double k) const {
    Jet j;
    const double mu = mu_;
    if (!negbin_) {
      if (k == 0.0) {
        j.v = -mu;
      } else if (k < kCountCache) {
        j.v = k * eta_ - mu - context_.of(k)[5];
      } else {
        const double *e = context_.of(k);
        j.v = -e[0] - accurate::deviance_part(k, (mu - k) / k) - 0.5 * (accurate::kLog2Pi + e[1]);
      }
      j.g[0] = k - mu;
      j.h[0] = -mu;
      return j;
    }
    const double theta = theta_;
    const double x = x_;
    const double tm = theta + mu;
    double dshift = 0.0, tshift = 0.0;
    if (k == 0.0) {
      j.v = x < 1.0 ? -theta * log1p_x_ : theta * std::log(theta / tm);
    } else if (k < kCountCache && context_.direct()) {
      const double *e = context_.of(k);
      const double l1 = log1p_x_;
      j.v = e[5] - theta * l1 + k * ((eta_ - context_.log_theta()) - l1);
      dshift = e[3];
      tshift = e[4];
    } else {
      const double *e = context_.of(k);
      const double r1 = ((mu - k) / k) / (1.0 + x);
      const double r2 = (k - mu) / tm;
      j.v = e[2] - e[0] - context_.stirling_theta() - accurate::deviance_part(k, r1) -
            accurate::deviance_part(theta, r2) - 0.5 * log_one_plus(k / theta) -
            0.5 * (accurate::kLog2Pi + e[1]);
      dshift = e[3];
      tshift = e[4];
    }
    const double share = theta / tm;  // theta / (theta + mu)
    j.g[0] = share * (k - mu);
    j.h[0] = -share * (mu / tm) * (theta + k);
    const double B = dshift - log1p_minus_x_ + (k - mu) * (mu / (theta * tm));
    j.g[2] = theta * B;
    j.h[2] = share * mu * ((k - mu) / tm);
    const double mu_share = mu / tm;
    j.h[5] = theta * B + theta * theta * tshift + theta * mu_share * mu_share -
             k * mu_share * ((2.0 * theta + mu) / tm);
    return j;
  }

  // The mode, a whole number (it may be 2^53 or more).
  double mode() const {
    const double m = negbin_ ? (theta_ > 1.0 ? mu_ * (1.0 - 1.0 / theta_) : 0.0) : mu_;
    return m >= 1.0 ? std::floor(m) : 0.0;
  }

  // The ratio bounds of numeric_core.h: of P(j + 1) / P(j) for every j >= k, and
  // of P(j - 1) / P(j) for every 2 <= j <= k.
  double up_ratio(double k) const { return law_up_ratio(negbin_, mu_, theta_, k); }
  double down_ratio(double k) const { return law_down_ratio(negbin_, mu_, theta_, k); }

 private:
  LawContext &context_;
  bool negbin_;
  double eta_, mu_, theta_;
  double x_ = 0.0, log1p_x_ = 0.0, log1p_minus_x_ = 0.0;
};

namespace interval_detail {

// Sums of P(k), P(k) g(k) and P(k) [h(k) + g(k) g(k)'] over visited counts,
// with every P(k) taken relative to exp(ref), so that an interval far in a
// tail neither underflows nor loses its derivatives.
struct Sums {
  double ref;
  double S = 0.0;  // compensated: S + carry is the sum
  double carry = 0.0;
  double g0 = 0.0, g2 = 0.0;
  double h00 = 0.0, h02 = 0.0, h22 = 0.0;

  explicit Sums(double reference) : ref(reference) {}

  double total() const { return S + carry; }

  // Adds the term and returns its relative size P(k) / exp(ref).
  double add(const Jet &t) {
    const double w = std::exp(t.v - ref);
    const double next = S + w;
    carry += std::fabs(S) >= std::fabs(w) ? (S - next) + w : (w - next) + S;
    S = next;
    g0 += w * t.g[0];
    g2 += w * t.g[2];
    h00 += w * (t.h[0] + t.g[0] * t.g[0]);
    h02 += w * (t.h[2] + t.g[0] * t.g[2]);
    h22 += w * (t.h[5] + t.g[2] * t.g[2]);
    return w;
  }
};

// log S with its derivatives from the sums: g = S'/S, h = S''/S - g g'.
// sign -1: the sums are those of the complement (the counts outside the
// interval), whose derivative sums are the negatives of the interval's
// because the derivatives of the whole law's total 1 vanish.
inline Jet log_of(const Sums &s, double log_S, double S, double sign) {
  // (S is the compensated total, of the interval or of its complement)
  Jet j;
  j.v = log_S;
  const double inv = sign / S;
  j.g[0] = s.g0 * inv;
  j.g[2] = s.g2 * inv;
  j.h[0] = s.h00 * inv - j.g[0] * j.g[0];
  j.h[2] = s.h02 * inv - j.g[0] * j.g[2];
  j.h[5] = s.h22 * inv - j.g[2] * j.g[2];
  return j;
}

// The factor by which the derivative terms beyond count k may exceed those
// at the mean: they grow at most quadratically in the count.
inline double growth(double k, double mu) {
  const double f = (1.0 + k + mu) / (1.0 + mu);
  return f * f;
}

// True when the terms beyond k (upward, ratio bound rho for every later
// step) add at most kTailEps of the sums, derivative terms included: with
// rho2 = rho (1 + 1/k)^2 the quadratic growth of the derivative factors is
// absorbed into the geometric bound sum_{m >= 1} rho2^m = rho2 / (1 - rho2).
inline bool negligible_beyond(double w, double rho, double k, double mu, double S) {
  if (!(k >= 1.0)) return false;
  const double step = 1.0 + 1.0 / k;
  const double rho2 = rho * step * step;
  if (!(rho2 < kRatioLimit)) return false;
  return w * (rho2 / (1.0 - rho2)) * growth(k, mu) <= kTailEps * S;
}

}  // namespace interval_detail

// The most terms an interval visits by walking, in each of its two ways (the
// complement of a right-censored one, the walk from the mode); one that
// would need more is formed in closed form (beta_tail.h, gamma_tail.h)
// instead.  The walk stays where it is cheap: its results are those of the
// exact sum, bit for bit the same from one version to the next.
constexpr long kWalkBudget = 1L << 12;

namespace interval_detail {

// log P(a <= Y <= b) from the law's tails in closed form, for whole
// 0 <= a < b (b may be +inf, and then a >= 1):
//   [a, +inf)   P(Y >= a)
//   [0, b]      P(Y < b + 1)
//   [a, b]      P(Y >= a) - P(Y >= b + 1) where P(Y >= a) <= 1/2,
//               P(Y < b + 1) - P(Y < a) where P(Y < b + 1) <= 1/2,
//               1 - P(Y < a) - P(Y >= b + 1) otherwise,
// each difference between two probabilities on the same side of the
// median, so that it loses only what the interval's narrowness against the
// spread of the law forces.  NaN with status kCapped when a fraction has
// not converged.
inline Jet closed_form(const CountLaw &law, double a, double b, int *status) {
  const double mu = law.mu(), theta = law.theta();
  auto tails = [&](double L) {
    return law.negbin() ? negbin_tails(L, mu, theta, law.count(L))
                        : poisson_tails(L, mu, law.count(L));
  };
  constexpr double kLogHalf = -0.69314718055994531;
  Jet out;
  if (b == kInf) {
    out = tails(a).upper;
  } else if (a == 0.0) {
    out = tails(b + 1.0).lower;
  } else {
    const TailPair from = tails(a), beyond = tails(b + 1.0);
    if (from.upper.v <= kLogHalf)
      out = jet_log_diff(from.upper, beyond.upper);
    else if (beyond.lower.v <= kLogHalf)
      out = jet_log_diff(beyond.lower, from.lower);
    else
      out = jet_log1m(jet_log_sum(from.lower, beyond.upper));
  }
  if (std::isnan(out.v)) *status = kCapped;
  return out;
}

// True when the upward walk of an interval from k0 (at or above the mode,
// with first term exp(first)) cannot stop within `budget`
// terms, so that walking them first would only be wasted: the term at
// k0 + budget is still above 2 kTailEps (budget + 2) of the first, every
// term before it is larger (the law falls beyond its mode), the partial
// sum is at most budget + 1 firsts, and the ratio bound of every step up to
// there is at least 1/2, so that negligible_beyond fails at each.
inline bool upward_is_long(const CountLaw &law, double k0, double b, double first, long budget) {
  const double end = k0 + static_cast<double>(budget);
  if (!(end <= b)) return false;
  const double mu = law.mu(), theta = law.theta();
  // the exact ratio P(j + 1) / P(j), mu / (j + 1) for the Poisson law and
  // q (theta + j) / (j + 1), q = mu / (theta + mu), for the negative
  // binomial, falls in j (theta > 1) or rises (theta <= 1): its least value
  // up to `end`
  double least;
  if (law.negbin()) {
    const double q = mu / (theta + mu);
    const double j = theta > 1.0 ? end : k0;
    least = q * ((theta + j) / (j + 1.0));
  } else {
    least = mu / (end + 1.0);
  }
  if (!(least >= 0.5)) return false;
  const double w_end = std::exp(law.count(end).v - first);
  return w_end > 2.0 * kTailEps * (static_cast<double>(budget) + 2.0);
}

// True when the complement's downward walk from a - 1 (at or below the mode)
// cannot stop within `budget` terms: the count a - 1 - budget is still at
// least 2, its probability is above kTailEps / 2, every count visited before
// it is more probable (the law rises up to its mode), and the ratio bound
// r(k) of the stopping rule, which falls as k falls, is at least 1/2 there,
// so that P(k) r / (1 - r) 4 never falls to kTailEps (1 - B) <= kTailEps.
inline bool downward_is_long(const CountLaw &law, double a, long budget) {
  const double end = a - 1.0 - static_cast<double>(budget);
  if (!(end >= 2.0)) return false;
  if (!(law.down_ratio(end) >= 0.5)) return false;
  return law.count(end).v > std::log(0.5 * kTailEps);
}

}  // namespace interval_detail

// log P(a <= Y <= b) for whole a <= b (b may be +inf), as a jet.
//
// The law is unimodal, so within [a, b] its largest term is at k0, the mode
// clamped into the interval: the walk starts there, goes up while k <= b and
// down while k >= a, and stops in each direction once the rest is
// negligible by the ratio bounds of CountLaw.  Its cost is therefore the
// spread of the law around k0, whatever the width of the interval.  For
// [a, +inf) with a below the mode, or above it where the law falls slowly
// (a negative binomial of small theta), the complement 1 - P(Y < a) is
// summed instead, downward from a - 1, and kept when it is well conditioned
// (P(Y >= a) >= 1/8).
//
// Each of the two ways is given kWalkBudget terms; beyond them, or where
// upward_is_long shows at once that they cannot suffice, the interval is
// formed from the tails in closed form, whose cost does not grow with the
// spread of the law (mu / sqrt(theta) for the negative binomial, unbounded
// at any mu when theta is small; sqrt(mu) for the Poisson law).  Where the
// Poisson law's expansion does not apply (it always does where its walk is
// long, in practice) the walk goes on to kIntervalSteps terms; beyond
// those the term is NaN with status kCapped.
inline Jet interval_walk(const CountLaw &law, double a, double b, long cap, int *status);

inline Jet interval_jet(const CountLaw &law, double a, double b, int *status) {
  if (law.negbin()) return interval_walk(law, a, b, kWalkBudget, status);
  int closed = kOk;
  const Jet j = interval_walk(law, a, b, kWalkBudget, &closed);
  if (closed == kOk) return j;
  return interval_walk(law, a, b, kIntervalSteps, status);
}

// The walk of interval_jet with `cap` terms in each way: beyond them (when the
// cap is below kIntervalSteps) the closed form, at the cap itself NaN with
// status kCapped.
inline Jet interval_walk(const CountLaw &law, double a, double b, long cap, int *status) {
  using namespace interval_detail;
  if (std::isnan(a) || std::isnan(b) || std::isnan(law.mu())) return jet_nan();
  if (a < 0.0) a = 0.0;
  if (!(a <= b)) return jet_log_zero();
  if (a == b) return law.count(a);
  if (a == 0.0 && b == kInf) return Jet();  // the whole law
  const double mu = law.mu();
  const double mode = law.mode();
  if (!(mode < kTwo53) || !(a < kTwo53) || (b != kInf && !(b < kTwo53))) return jet_nan();
  const bool budget = cap < kIntervalSteps;  // a closed form takes over beyond the cap
  const double steps_cap = static_cast<double>(cap);

  if (b == kInf) {
    const bool slow = !(law.up_ratio(a) < 0.5);
    // the downward walk stops only at or below the mode, or at 0
    const bool hopeless = budget && ((a - mode > steps_cap + 2.0 && a > steps_cap + 2.0) ||
                                     (a - 1.0 <= mode && downward_is_long(law, a, cap)));
    if ((a <= mode || slow) && a <= static_cast<double>(kIntervalSteps) && !hopeless) {
      // P(Y >= a) = 1 - sum_{k < a} P(k), from a - 1 down.
      Sums below(0.0);
      long steps = 0;
      for (double k = a - 1.0; k >= 0.0; k -= 1.0) {
        const double w = below.add(law.count(k));
        if (++steps > cap) break;
        if (k >= 2.0 && k <= mode) {
          const double r = law.down_ratio(k);
          if (r < kRatioLimit && w * (r / (1.0 - r)) * 4.0 <= kTailEps * (1.0 - below.S))
            break;
        }
      }
      const double B = below.total();
      const double S = 1.0 - B;
      if (steps <= cap && S >= 0.125) return log_of(below, log_one_plus(-B), S, -1.0);
    }
  }

  double k0 = mode;
  if (k0 < a) k0 = a;
  if (k0 > b) k0 = b;
  const Jet first = law.count(k0);
  if (!std::isfinite(first.v)) return first.v == -kInf ? jet_log_zero() : jet_nan();
  auto too_long = [&]() {
    if (budget) return closed_form(law, a, b, status);
    *status = kCapped;
    return jet_nan();
  };
  if (budget && upward_is_long(law, k0, b, first.v, cap)) return closed_form(law, a, b, status);
  Sums sums(first.v);
  sums.add(first);
  long steps = 1;
  for (double k = k0 + 1.0; k <= b; k += 1.0) {
    const double w = sums.add(law.count(k));
    if (++steps > cap) return too_long();
    if (k > mode && negligible_beyond(w, law.up_ratio(k), k, mu, sums.S)) break;
  }
  for (double k = k0 - 1.0; k >= a; k -= 1.0) {
    const double w = sums.add(law.count(k));
    if (++steps > cap) return too_long();
    if (k >= 2.0) {
      const double r = law.down_ratio(k);
      if (r < kRatioLimit && w * (r / (1.0 - r)) * 4.0 <= kTailEps * sums.S) break;
    }
  }
  const double S = sums.total();
  return log_of(sums, sums.ref + std::log(S), S, 1.0);
}

}  // namespace quenfold

#endif
