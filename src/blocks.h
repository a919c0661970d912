// Building blocks shared by every model: linear predictors, means, the
// zero-inflation probability, the dispersion, the zero-count test, the
// interval walk, the sign-local lgamma and the numerical digamma.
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

namespace quenfold {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// log|Gamma(x)|.  The reentrant form keeps the sign of Gamma(x) in a local
// instead of the process-wide signgam, so concurrent calls share nothing.
#if defined(_WIN32)
// MinGW-w64's lgamma(x) is __lgamma_r(x, &signgam), which writes the global
// signgam, and its headers declare no lgamma_r.  Its math library defines the
// reentrant form under that name: the same values as lgamma, bit for bit,
// with the sign written to our local.
extern "C" double __lgamma_r(double x, int *sign);
#endif
inline double log_gamma(double x) {
  int sign;
#if defined(_WIN32)
  return __lgamma_r(x, &sign);
#else
  return lgamma_r(x, &sign);
#endif
}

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

// Doubles of magnitude 2^53 and more are spaced 2 or wider apart.
constexpr double kTwo53 = 9007199254740992.0;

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
