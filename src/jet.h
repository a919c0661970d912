// Second-order jets of log-probabilities in the engine's three predictors
//   0: eta   the count part's linear predictor, mu = exp(eta)
//   1: zeta  the zero part's linear predictor
//   2: lt    log(theta)
// A jet holds a value v and its gradient g and Hessian h in these three, the
// Hessian as its six distinct entries (00, 01, 02, 11, 12, 22).  Every model's
// log-likelihood term is assembled from the jets of its pieces (a count
// law's log-probability, log pi and log(1 - pi) of the zero part) with the
// operations below, so that a model is written once and its derivatives
// follow from the rules of the operations:
//   add          log(a b) = log a + log b
//   log_sum      log(a + b), through the weights w = a / (a + b):
//                g = w_a g_a + w_b g_b,
//                h = w_a (h_a + g_a g_a') + w_b (h_b + g_b g_b') - g g'
//   log1m        log(1 - a), a <= 1: g = -u g_a, h = -u h_a - u (1 + u) g_a g_a',
//                u = a / (1 - a)
//   log_diff     log(a - b), a > b: log_sum's rules with the weights
//                a / (a - b) and -b / (a - b)
#ifndef QUENFOLD_JET_H
#define QUENFOLD_JET_H

#include <cmath>

#include "accurate.h"

namespace quenfold {

struct Jet {
  double v = 0.0;
  double g[3] = {0.0, 0.0, 0.0};
  double h[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
};

// Entry of h for the pair (a, b), a <= b.
constexpr int kPair[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};

inline Jet jet_nan() {
  Jet j;
  j.v = kNaN;
  for (double &x : j.g) x = kNaN;
  for (double &x : j.h) x = kNaN;
  return j;
}

// log 0: a probability of exactly zero, whose derivatives are taken as 0.
inline Jet jet_log_zero() {
  Jet j;
  j.v = -kInf;
  return j;
}

inline Jet jet_add(const Jet &a, const Jet &b) {
  Jet j;
  j.v = a.v + b.v;
  for (int m = 0; m < 3; ++m) j.g[m] = a.g[m] + b.g[m];
  for (int m = 0; m < 6; ++m) j.h[m] = a.h[m] + b.h[m];
  return j;
}

inline Jet jet_sub(const Jet &a, const Jet &b) {
  Jet j;
  j.v = a.v - b.v;
  for (int m = 0; m < 3; ++m) j.g[m] = a.g[m] - b.g[m];
  for (int m = 0; m < 6; ++m) j.h[m] = a.h[m] - b.h[m];
  return j;
}

// A term's share p of a sum times one of its derivative products.  A share
// that underflows to 0 takes nothing from the sum, however large the
// product: the zero count of a mean near e^700 has a weight of exp(-mu) = 0
// beside an inflation of a half, and a squared gradient mu^2 = inf, whose
// product would otherwise be NaN.  (Where p is not 0 the bits are p * x.)
inline double weighted(double p, double x) { return p == 0.0 ? 0.0 : p * x; }

inline Jet jet_log_sum(const Jet &a, const Jet &b) {
  if (a.v == -kInf) return b;
  if (b.v == -kInf) return a;
  if (std::isnan(a.v) || std::isnan(b.v)) return jet_nan();
  // the larger term's weight is exp(0) = 1 exactly
  const bool a_top = a.v > b.v;
  const double top = a_top ? a.v : b.v;
  const double wa = a_top ? 1.0 : std::exp(a.v - top), wb = a_top ? std::exp(b.v - top) : 1.0;
  const double total = wa + wb;
  const double pa = wa / total, pb = wb / total;
  Jet j;
  j.v = top + std::log(total);
  for (int m = 0; m < 3; ++m) j.g[m] = weighted(pa, a.g[m]) + weighted(pb, b.g[m]);
  for (int r = 0; r < 3; ++r)
    for (int c = r; c < 3; ++c) {
      const int e = kPair[r][c];
      j.h[e] = weighted(pa, a.h[e] + a.g[r] * a.g[c]) + weighted(pb, b.h[e] + b.g[r] * b.g[c]) -
               j.g[r] * j.g[c];
    }
  return j;
}

inline Jet jet_log_diff(const Jet &a, const Jet &b) {
  if (b.v == -kInf) return a;
  if (std::isnan(a.v) || std::isnan(b.v) || !(b.v < a.v)) return jet_nan();
  const double r = std::exp(b.v - a.v);  // b / a < 1
  const double pa = 1.0 / (1.0 - r), pb = -r / (1.0 - r);
  Jet j;
  j.v = a.v + log_one_plus(-r);
  for (int m = 0; m < 3; ++m) j.g[m] = pa * a.g[m] + weighted(pb, b.g[m]);
  for (int r0 = 0; r0 < 3; ++r0)
    for (int c = r0; c < 3; ++c) {
      const int e = kPair[r0][c];
      j.h[e] = pa * (a.h[e] + a.g[r0] * a.g[c]) + weighted(pb, b.h[e] + b.g[r0] * b.g[c]) -
               j.g[r0] * j.g[c];
    }
  return j;
}

inline Jet jet_log1m(const Jet &a) {
  if (std::isnan(a.v)) return jet_nan();
  Jet j;
  j.v = accurate::log1m_exp(a.v);
  // u = a / (1 - a) = 1 / (e^-v - 1)
  const double u = 1.0 / std::expm1(-a.v);
  for (int m = 0; m < 3; ++m) j.g[m] = -u * a.g[m];
  for (int r = 0; r < 3; ++r)
    for (int c = r; c < 3; ++c) {
      const int e = kPair[r][c];
      j.h[e] = -u * a.h[e] - u * (1.0 + u) * a.g[r] * a.g[c];
    }
  return j;
}

}  // namespace quenfold

#endif
