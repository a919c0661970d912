// Building blocks shared by every model: linear predictors, means, the
// zero-inflation probability, the dispersion, the zero-count test, the
// interval walk and the numerical digamma.  The constants, the sign-local
// lgamma, log(1 + x) and the ratio bounds of the tail walks are
// numeric_core.h's, which the fitting engine shares.
//
// Each block fixes the order of its floating-point operations; the model
// files rely on that order for results that are identical to the last bit.
#ifndef QUENFOLD_BLOCKS_H
#define QUENFOLD_BLOCKS_H

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "numeric_core.h"

namespace quenfold {

// Element (i, j) of a column-major matrix with n rows.
inline double at(const double *M, int n, int i, int j) {
  return M[i + static_cast<std::ptrdiff_t>(j) * n];
}

// sum_j coef[j] * M(i, j), from 0 in ascending j, coefficient times element.
// With m = 0 it is 0 and M is not touched.
inline double linear_predictor(const double *coef, const double *M, int n, int m, int i) {
  double eta = 0.0;
  for (int j = 0; j < m; ++j) eta = eta + coef[j] * at(M, n, i, j);
  return eta;
}

// Complete data: mu = exp(eta) * exposure, the exponential formed first.
inline double mean_exposed(double eta, double exposure) { return std::exp(eta) * exposure; }

// Interval data: mu = exp(eta), so log(mu) is eta itself.
inline double mean_plain(double eta) { return std::exp(eta); }

// pi = 1 / (exp(-zeta) + 1).  Not exp(zeta) / (1 + exp(zeta)): the two differ
// in the last bit.  pi is exactly 1 above zeta ~ 37 and exactly 0 below
// zeta ~ -710; nothing is clamped.
inline double zero_inflation(double zeta) { return 1.0 / (std::exp(-zeta) + 1.0); }

// theta from its logarithm, once per call.
inline double dispersion(double log_theta) { return std::exp(log_theta); }

// Exact comparison: -0.0 is zero, NaN and every non-zero value are not.
inline bool is_zero_count(double c) { return c == 0.0; }

// Central difference quotient of log_gamma with half-width 1e-6.  Each
// argument is rounded to a double before log_gamma sees it, and the quotient
// divides by 2e-6 (not multiplies by 5e5): the exported digamma and every
// model use exactly this arithmetic.  Its error grows with |x|: ~1e-10 near
// 1, ~1e-3 near 1e6; at 1e11 both arguments round back to x and it is 0.
inline double numeric_digamma(double x) {
  const double a = log_gamma(x + 1e-6);
  const double b = log_gamma(x - 1e-6);
  return (a - b) / 2e-6;
}

// True when the walk k = lower, lower + 1, ... (while k <= upper) could never
// finish because it reaches a k <= upper with k + 1 == k.  That happens for
// an infinite end and for values of magnitude 2^53 or more, where k + 1 may
// round back to k.  Between -2^53 and 2^53 every step advances, so only the
// two outer regions are stepped through, each for a few steps at most: below
// -2^53 a value either sticks or reaches the next even double, which sticks
// unless it is -2^53 itself, and likewise above 2^53.
inline bool walk_is_endless(double lower, double upper) {
  if (!(lower <= upper)) return false;  // empty, or a NaN end
  double k = lower;
  for (int step = 0; step < 4 && k <= -kTwo53; ++step) {
    if (!(k <= upper)) return false;
    const double next = k + 1.0;
    if (next == k) return true;
    k = next;
  }
  if (k <= -kTwo53) return true;
  if (!(k <= upper)) return false;
  if (upper < kTwo53) return false;
  if (k < kTwo53) return true;  // the walk arrives at 2^53 exactly, and 2^53 + 1 == 2^53
  for (int step = 0; step < 4; ++step) {
    if (!(k <= upper)) return false;
    const double next = k + 1.0;
    if (next == k) return true;
    k = next;
  }
  return true;
}

// Interval probability S = sum of visit(k) over k = lower, lower + 1, ...
// while k <= upper, accumulated from 0 in walk order.  k is never rounded;
// an empty walk gives 0.  A walk that could never end is not started, and
// its S is NaN, so that the likelihood, every gradient entry and the interval
// mean of that observation come out NaN instead of hanging the caller.
template <class Visit>
inline double interval_sum(double lower, double upper, Visit &&visit) {
  if (walk_is_endless(lower, upper)) return kNaN;
  double S = 0.0;
  for (double k = lower; k <= upper; k = k + 1.0) S = S + visit(k);
  return S;
}

// ---------------------------------------------------------------------------
// Right-censored intervals [L, +inf): the count is known to be at least L.
//
// For a finite L with |L| < 2^53 and an upper end of +inf the walk k = L,
// L + 1, ... has no end, but its sums converge, and tail_walk computes what
// they approach:
//   S = sum_{k >= L} P(k),   N = sum_{k >= L} k P(k)   (the mean's numerator)
// and, through the caller's visit(k), the gradient sums sum_k P(k) f(k) with
// the same per-value derivative factors f as a finite walk.  Which of three
// ways it takes depends on L and on the law:
//
//   whole L <= 0   the whole distribution: S = 1, N = E[Y], no visit at all,
//                  so the likelihood term and every gradient entry are 0.
//   upward         k = L, L + 1, ... until the rest of the tail is provably
//                  negligible (the stopping rule below).  The only way for a
//                  fractional L, whose grid L, L + 1, ... never meets the
//                  counts below it, so that it has no complement.
//   complement     for whole L >= 1 that lies below the bulk of the law:
//                    S = M - sum_{1 <= k < L} P(k),   M = P(Y >= 1),
//                    N = E[Y] - sum_{1 <= k < L} k P(k),
//                    gradient sums = -sum_{0 <= k < L} P(k) f(k),
//                  the last because the score of the whole law has mean zero
//                  (sum over all k of dP(k) = d 1 = 0).  The count 0 is
//                  visited for its gradient terms (with the zero-inflated
//                  branch, where the model has one) but S takes M, formed in
//                  closed form, rather than 1 - P(0): under heavy zero
//                  inflation 1 - P(0) would cancel.  The walk goes down from
//                  L - 1 and stops as soon as the counts further down are
//                  negligible, so a lower end far below the bulk costs a few
//                  steps, not L.
//
// Choosing.  A whole L >= 1 walks upward first when the stopping rule can
// already hold at L (the terms are falling there), with a budget of L + 64
// steps: an upward walk that needs more than that is beaten by the
// complement, which needs at most L.  Otherwise, or when the budget runs
// out, the complement is formed and kept if it is well conditioned:
// S >= M / 8, so that S = M - B with B <= 7 S magnifies the relative error
// of B at most 7 times.  Failing that the upward walk runs to the step cap.
// Under heavy tails (negative binomial theta << mu, where the terms shrink
// by a factor mu / (theta + mu) close to 1 per step) the complement is what
// keeps the cost at L steps instead of ~10^6.
//
// The stopping rule (upward).  Let rho(k) be an upper bound on P(j + 1)/P(j)
// for every j >= k.  Then P(k + m) <= P(k) rho^m and
//   sum_{j > k} P(j)   <= P(k) rho / (1 - rho),
// and, since (j + 1) P(j + 1) / (j P(j)) <= (1 + 1/k) rho for j >= k > 0,
//   sum_{j > k} j P(j) <= k P(k) rho' / (1 - rho'),   rho' = (1 + 1/k) rho.
// The walk stops after visiting k when rho' < 1 and both bounds are at most
// kTailEps times the partial sums of P and of |k| P.  Both laws have such a
// rho, from the exact ratio of consecutive probabilities (real j >= 0):
//   Poisson             P(j + 1)/P(j) = mu / (j + 1), falling in j,
//                       so rho(k) = mu / (k + 1);
//   negative binomial   P(j + 1)/P(j) = (theta + j)/(j + 1) q, q = mu/(theta + mu);
//                       (theta + j)/(j + 1) rises to 1 when theta <= 1 and
//                       falls from (theta + k)/(k + 1) when theta > 1, so
//                       rho(k) = q max(1, (theta + k)/(k + 1)).
// The zero inflation touches only the count 0, which an upward walk never
// visits (whole L <= 0 is the whole law; a fractional grid misses 0), so the
// same ratios hold for the zero-inflated laws.  Below k = 0 (a negative
// fractional L) no bound is claimed and the walk simply continues.  The
// omitted tail is therefore at most kTailEps (about 1.4e-17) of S, and of
// the mean's numerator; the gradient factors grow at most linearly in k, so
// their omitted part is bounded by the same two sums.
//
// The stopping rule (complement, downward).  With r(k) an upper bound on
// P(j - 1)/P(j) for 2 <= j <= k, the counts 1 .. k - 1 still to come add at
// most P(k) r / (1 - r); the walk stops when that is at most kTailEps times
// what is left of S, M - B - bound.  Poisson: P(j - 1)/P(j) = j / mu <= k / mu.
// Negative binomial: j / ((theta + j - 1) q), rising in j when theta >= 1, so
// r(k) = k / ((theta + k - 1) q); for theta < 1 the law falls from 0 and the
// walk goes down to 1.  The k P(k) still to come are at most k times those
// P(k) while N >= L S > k S, so the mean needs no rule of its own.
//
// The rules are proved for the exact ratios; the computed probabilities
// carry the rounding of their own formula, a relative 1e-13 or less in
// ordinary use, which changes the bounds by that factor.  Every loop is
// capped at kTailSteps visits: a tail that would need more (negative
// binomial theta / mu below about 4e-5 with L above the bulk, or a
// fractional L more than kTailSteps below the mode) gives NaN, as a walk
// without end does; where the ratio bounds show that the cap cannot be
// beaten, at once.
//
// Accuracy.  The sums are compensated, so what remains is the rounding of
// the per-value probabilities themselves (the same values a finite walk
// adds), the kTailEps truncation, and for the complement at most 7 times the
// rounding of B.  A NaN mean, zero-inflation probability or dispersion (or a
// dispersion of 0 or +inf, where the probabilities are NaN) gives NaN.

// The complement is kept when S >= kComplementShare M.
constexpr double kComplementShare = 0.125;
// Extra upward steps allowed beyond L before the complement is tried.
constexpr long kUpwardSlack = 64;

// An interval [lower, +inf) with a finite lower end of magnitude below 2^53.
// Every other interval with an infinite end stays a walk without end.
inline bool is_right_censored(double lower, double upper) {
  return upper == kInf && lower > -kTwo53 && lower < kTwo53;
}

// x is a whole number; |x| < 2^53.  (No floor: the library calls no libm
// function beyond exp, log and lgamma_r.)
inline bool is_whole(double x) {
  return static_cast<double>(static_cast<long long>(x)) == x;
}

// exp(x) - 1 without cancellation near 0, from exp and log alone: the
// rounding of u = exp(x) is divided out by log(u) / (u - 1), which carries
// the same rounding.  A few units in the last place for every x.  (log(1 + x)
// is numeric_core.h's log_one_plus, formed the same way.)
inline double exp_minus_one(double x) {
  const double u = std::exp(x);
  if (u == 1.0) return x;
  const double um1 = u - 1.0;
  if (um1 == -1.0) return -1.0;
  if (u == kInf) return kInf;
  return um1 * x / std::log(u);
}

// Neumaier's compensated sum: the rounding error of every addition is kept
// in `carry` and added back at the end.  Infinities and NaNs come out as a
// plain sum gives them.
class CompensatedSum {
 public:
  void add(double x) {
    const double t = sum_ + x;
    if (std::fabs(sum_) >= std::fabs(x))
      carry_ = carry_ + ((sum_ - t) + x);
    else
      carry_ = carry_ + ((x - t) + sum_);
    sum_ = t;
  }
  double value() const {
    const double v = sum_ + carry_;
    return std::isnan(v) ? sum_ : v;
  }

 private:
  double sum_ = 0.0, carry_ = 0.0;
};

// What a right-censored walk needs to know of the law of one observation:
// the ratio bounds of the stopping rules, M = P(Y >= 1) and E[Y].  keep is
// 1 - pi for the zero-inflated laws and 1 otherwise.
class TailLaw {
 public:
  static TailLaw poisson(double mu, double keep) {
    // P(Y >= 1) = keep (1 - exp(-mu))
    return TailLaw(false, mu, 0.0, keep * -exp_minus_one(-mu), keep * mu);
  }
  static TailLaw negbin(double mu, double theta, double keep) {
    // P_count(0) = (theta / (theta + mu))^theta: as exp(-theta log(1 + mu/theta))
    // while mu/theta < 1, where theta/(theta + mu) is close to 1; beyond, as
    // the interval routines form it, exp(theta log(theta/(theta + mu))), which
    // also holds where mu/theta overflows (a subnormal theta)
    const double ratio = mu / theta;
    const double log_p0 = ratio < 1.0 ? -(theta * log_one_plus(ratio))
                                      : theta * std::log(theta / (theta + mu));
    return TailLaw(true, mu, theta, keep * -exp_minus_one(log_p0), keep * mu);
  }

  double above_zero() const { return above_zero_; }  // M = P(Y >= 1)
  double mean() const { return mean_; }              // E[Y]

  double up_ratio(double k) const { return law_up_ratio(negbin_, mu_, theta_, k); }
  double down_ratio(double k) const { return law_down_ratio(negbin_, mu_, theta_, k); }

 private:
  TailLaw(bool negbin, double mu, double theta, double above_zero, double mean)
      : negbin_(negbin), mu_(mu), theta_(theta), above_zero_(above_zero), mean_(mean) {}
  bool negbin_;
  double mu_, theta_, above_zero_, mean_;
};

// The outcome of an observation's interval walk.  Gradient sums are divided
// by `divisor`: S for a direct walk, -S for a complement (whose sums run
// over the counts below L).  N is the mean's numerator of a right-censored
// walk; a finite walk leaves it to the caller (NaN here).
struct Walk {
  double S, divisor, N;
  bool right_censored;
};

namespace tail_detail {

inline Walk direct(double S, double N) { return {S, S, N, true}; }
inline Walk undefined() { return {kNaN, kNaN, kNaN, true}; }

// k = lower, lower + 1, ... for at most `budget` visits.  True with the
// result in `out` when the stopping rule held (or the sum became infinite or
// NaN, which no later term can undo), false when the budget ran out.
template <class Visit>
bool walk_up(double lower, const TailLaw &law, Visit &visit, long budget, Walk &out) {
  // Both ratio bounds fall as k grows: if even the last value within the
  // budget has none below kRatioLimit, the rule cannot hold in time.
  const double last = lower + static_cast<double>(budget - 1);
  if (!(last > 0.0 && law.up_ratio(last) * (1.0 + 1.0 / last) < kRatioLimit)) return false;
  CompensatedSum S, N;
  double moment = 0.0;  // sum of |k| P(k), for the stopping rule
  double k = lower;
  for (long step = 0; step < budget; ++step, k = k + 1.0) {
    if (k >= kTwo53) return false;  // k + 1 would no longer advance
    const double P = visit(k);
    S.add(P);
    N.add(P * k);
    moment = moment + std::fabs(k) * P;
    const double s = S.value();
    if (!(s < kInf)) {
      out = direct(s, N.value());
      return true;
    }
    if (k > 0.0) {
      const double rho = law.up_ratio(k);
      const double rho1 = rho * (1.0 + 1.0 / k);
      if (rho1 < kRatioLimit) {
        const double rest = P * (rho / (1.0 - rho));
        const double rest_moment = (k * P) * (rho1 / (1.0 - rho1));
        if (rest <= kTailEps * s && rest_moment <= kTailEps * moment) {
          out = direct(s, N.value());
          return true;
        }
      }
    }
  }
  return false;
}

// The complement for a whole lower >= 1: k = lower - 1 down to 1, then the
// count 0 for its gradient terms.  False when the cap is reached first.
template <class Visit>
bool walk_down(double lower, const TailLaw &law, Visit &visit, Walk &out) {
  const double M = law.above_zero();
  // r(k) falls as k falls: a walk that cannot reach 1 within the cap must
  // stop early, which it cannot if r is at the limit even where it ends.
  const double last = lower - static_cast<double>(kTailSteps);
  if (last >= 1.0 && !(law.down_ratio(last) < kRatioLimit)) return false;
  CompensatedSum B, N;
  long step = 0;
  for (double k = lower - 1.0; k >= 1.0; k = k - 1.0) {
    if (++step > kTailSteps) return false;
    const double P = visit(k);
    B.add(P);
    N.add(P * k);
    if (k >= 2.0) {
      const double r = law.down_ratio(k);
      if (r < kRatioLimit) {
        const double rest = P * (r / (1.0 - r));
        if (rest <= kTailEps * ((M - B.value()) - rest)) break;
      }
    }
  }
  visit(0.0);
  const double S = M - B.value();
  out = {S, -S, law.mean() - N.value(), true};
  return true;
}

}  // namespace tail_detail

// The sums of a right-censored observation [lower, +inf) (see above).
// visit(k) returns P(k) and adds P(k)'s gradient terms to the caller's
// scratch; clear() empties that scratch when a way is abandoned.
template <class Visit, class Clear>
Walk tail_walk(double lower, const TailLaw &law, Visit &visit, Clear &clear) {
  using namespace tail_detail;
  const double M = law.above_zero();
  if (std::isnan(M)) return undefined();
  const bool whole = is_whole(lower);
  if (whole && lower <= 0.0) return direct(1.0, law.mean());
  Walk out;
  if (!whole) return walk_up(lower, law, visit, kTailSteps, out) ? out : undefined();

  if (law.up_ratio(lower) * (1.0 + 1.0 / lower) < kRatioLimit) {
    const double steps = lower + static_cast<double>(kUpwardSlack);
    const long budget = steps < static_cast<double>(kTailSteps) ? static_cast<long>(steps) : kTailSteps;
    if (walk_up(lower, law, visit, budget, out)) return out;
    clear();
  }
  if (walk_down(lower, law, visit, out)) {
    if (std::isnan(out.S)) return out;
    if (out.S >= kComplementShare * M) return out;
  }
  clear();
  return walk_up(lower, law, visit, kTailSteps, out) ? out : undefined();
}

// One observation's interval: a finite walk exactly as interval_sum takes
// it, or the sums of a right-censored one.  law() builds the TailLaw; it is
// called for right-censored observations only.
template <class Visit, class Clear, class Law>
Walk interval_walk(double lower, double upper, Visit &&visit, Clear &&clear, Law &&law) {
  if (is_right_censored(lower, upper)) return tail_walk(lower, law(), visit, clear);
  const double S = interval_sum(lower, upper, visit);
  return {S, S, kNaN, false};
}

inline void fill(double *v, int m, double value) {
  for (int j = 0; j < m; ++j) v[j] = value;
}

// Working vector of an interval-censored gradient: obtained once per call,
// as long as the gradient.  Gradients of regression size fit the automatic
// buffer; longer ones come from the heap and are released on return.
class Scratch {
 public:
  explicit Scratch(int m)
      : size_(m > 0 ? m : 0),
        data_(size_ <= kInline ? inline_
                               : static_cast<double *>(std::malloc(sizeof(double) *
                                                                   static_cast<std::size_t>(size_)))) {}
  ~Scratch() {
    if (data_ != inline_) std::free(data_);
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

  bool ok() const { return data_ != nullptr; }
  void clear() { fill(data_, size_, 0.0); }
  double &operator[](int m) { return data_[m]; }

 private:
  static constexpr int kInline = 64;
  int size_;
  double inline_[kInline];
  double *data_;
};

// Whole numbers k = 0, 1, ..., kWholeTableSize - 1 are looked up in a table;
// counts and interval values of count data are almost all among them.
constexpr int kWholeTableSize = 1024;

// f(k) for one call, remembered for whole numbers k in [0, N).
//
// lgamma(k + 1), lgamma(theta + k) and digamma(theta + k) are the same
// function of the same argument in every observation of a call.  An entry is
// filled the first time its k is asked for, by f itself with that very k, so
// a value from the table is bitwise the value f would give.  Everything else
// goes to f directly: fractions, negative numbers, NaN, infinities, k >= N,
// and -0.0 (it equals 0 but f may tell the two apart).  The table lives in
// the caller's frame and holds nothing from one call to the next.
//
// The flags that say which entries are filled are cleared lazily, 64 at a
// time up to the largest k asked for: constructing a table costs one store,
// so that calls with a handful of observations do not pay for a table they
// hardly use.
template <class F, int N = kWholeTableSize>
class WholeTable {
  static_assert(N % 64 == 0, "flags are cleared 64 at a time");

 public:
  explicit WholeTable(F f) : f_(f) {}
  WholeTable(const WholeTable &) = delete;
  WholeTable &operator=(const WholeTable &) = delete;

  double operator()(double k) {
    if (!(k >= 0.0 && k < N)) return f_(k);  // NaN fails the test too
    const int i = static_cast<int>(k);
    if (static_cast<double>(i) != k || std::signbit(k)) return f_(k);
    for (; cleared_ <= i; cleared_ += 64) std::memset(known_ + cleared_, 0, 64);
    if (!known_[i]) {
      value_[i] = f_(k);
      known_[i] = true;
    }
    return value_[i];
  }

 private:
  F f_;
  int cleared_ = 0;  // known_[0 .. cleared_ - 1] are valid
  bool known_[N];
  double value_[N];
};

// The functions that the tables remember.  Each is written exactly as the
// models write it, so that a table entry and a direct call agree bitwise.
struct LogFactorial {  // lgamma(k + 1)
  double operator()(double k) const { return log_gamma(k + 1.0); }
};
struct LogGammaShifted {  // lgamma(theta + k)
  double theta;
  double operator()(double k) const { return log_gamma(theta + k); }
};
struct DigammaShifted {  // digamma(theta + k)
  double theta;
  double operator()(double k) const { return numeric_digamma(theta + k); }
};

using LogFactorialTable = WholeTable<LogFactorial>;
using LogGammaThetaTable = WholeTable<LogGammaShifted>;
using DigammaThetaTable = WholeTable<DigammaShifted>;

}  // namespace quenfold

#endif
