// What a model's observation loop does with what it computes.
//
// Each family has one loop per kind of data (complete, interval), written
// once as a template over an accumulator.  Per observation i the loop calls
//   begin(i)        false: the observation is left out altogether
//   value(t)        t = the observation's term of the negative log-likelihood
//   grad(m, v)      v = its contribution to entry m of the gradient; each
//                   entry gets at most one contribution per observation
//   end()
// and after the last observation finish(m, theta), where m is the entry of
// the dispersion, which the loops accumulate as a derivative with respect
// to theta, and -1 when the model has none.  kValue and kGradient say which
// of the two the accumulator wants; a loop computes only what is wanted.
//
// The exported routines use ValueSum and GradientSum, which add the terms
// exactly as those routines always have.  EngineAcc serves R's fitting
// code: weighted sums, per-observation rows and their cross-products, in
// one pass.  Weights multiply each term before it is added, so that with
// every weight 1 (w t == t exactly) its sums are bitwise those of the
// exported routines.
#ifndef QUENFOLD_ACCUMULATE_H
#define QUENFOLD_ACCUMULATE_H

#include <cstddef>

#include "blocks.h"

namespace quenfold {

// The likelihood routines: one local total, stored once by the caller.
struct ValueSum {
  static constexpr bool kValue = true, kGradient = false;
  double total = 0.0;

  bool begin(int) { return true; }
  void value(double t) { total = total + t; }
  void grad(int, double) {}
  void end() {}
  void finish(int, double) {}
};

// The gradient routines: result is cleared first and every contribution is
// added into it as it comes; the dispersion entry is multiplied by theta
// once at the end, which makes it the derivative with respect to log theta.
struct GradientSum {
  static constexpr bool kValue = false, kGradient = true;
  double *result;

  GradientSum(double *result_, int len) : result(result_) { fill(result, len, 0.0); }
  bool begin(int) { return true; }
  void value(double) {}
  void grad(int m, double v) { result[m] = result[m] + v; }
  void end() {}
  void finish(int m, double theta) {
    if (m >= 0) result[m] = result[m] * theta;
  }
};

// R's fitting code.  Every output is optional (a null pointer):
//   total      sum_i w_i t_i
//   gradient   sum_i w_i s_i                         (len entries)
//   cross      sum_i w_i s_i s_i^T                   (len x len, column-major)
//   rows       s_i for every observation, unweighted (n x len, column-major)
// where s_i is observation i's gradient with its dispersion entry taken
// with respect to log theta.  weights null means every weight 1.  An
// observation of weight 0 adds nothing to the sums, so a term that is
// infinite or NaN there does not reach them; it is still computed when
// rows are wanted.  row is a work vector of len entries for the
// cross-products.  All buffers belong to the caller.
template <bool V, bool G>
class EngineAcc {
 public:
  static constexpr bool kValue = V, kGradient = G;

  struct Outputs {
    const double *weights = nullptr;
    double *gradient = nullptr;
    double *cross = nullptr;
    double *rows = nullptr;
    double *row = nullptr;
  };

  // theta_entry: the dispersion entry (-1 if none), theta: its value, the
  // same exp(log theta) that the model loops form.
  EngineAcc(int n, int len, int theta_entry, double theta, const Outputs &out)
      : n_(n), len_(len), theta_entry_(theta_entry), theta_(theta), out_(out) {
    if (out_.gradient) fill(out_.gradient, len_, 0.0);
    if (out_.cross) fill(out_.cross, len_ * len_, 0.0);
  }

  double total() const { return total_; }

  bool begin(int i) {
    i_ = i;
    w_ = out_.weights ? out_.weights[i] : 1.0;
    if (w_ == 0.0 && !out_.rows) return false;
    if (out_.cross) fill(out_.row, len_, 0.0);
    return true;
  }
  void value(double t) {
    if (w_ != 0.0) total_ = total_ + w_ * t;
  }
  void grad(int m, double v) {
    if (w_ != 0.0 && out_.gradient) out_.gradient[m] = out_.gradient[m] + w_ * v;
    if (out_.rows) out_.rows[i_ + static_cast<std::ptrdiff_t>(m) * n_] = v;
    if (out_.cross) out_.row[m] = v;
  }
  void end() {
    if (!out_.cross || w_ == 0.0) return;
    double *s = out_.row;
    if (theta_entry_ >= 0) s[theta_entry_] = s[theta_entry_] * theta_;
    for (int b = 0; b < len_; ++b) {
      const double wsb = w_ * s[b];
      double *column = out_.cross + static_cast<std::ptrdiff_t>(b) * len_;
      for (int a = 0; a < len_; ++a) column[a] = column[a] + s[a] * wsb;
    }
  }
  void finish(int m, double theta) {
    if (m < 0) return;
    if (out_.gradient) out_.gradient[m] = out_.gradient[m] * theta;
    if (out_.rows) {
      double *column = out_.rows + static_cast<std::ptrdiff_t>(m) * n_;
      for (int i = 0; i < n_; ++i) column[i] = column[i] * theta;
    }
  }

 private:
  int n_, len_, theta_entry_;
  double theta_;
  Outputs out_;
  double total_ = 0.0;
  int i_ = 0;
  double w_ = 1.0;
};

// The data of one engine call, in the layout of the exported routines: a, b
// are y and exposure for complete data, lower and upper for interval data.
struct EngineData {
  const double *par, *a, *b, *X, *Z;
  int n, p, q;
  bool interval;
};

// One per family, defined beside its model loops for the three
// accumulators (value, gradient, both).  False when the interval
// gradient's scratch vector could not be had.
template <bool V, bool G>
bool engine_poisson(const EngineData &d, EngineAcc<V, G> &acc);
template <bool V, bool G>
bool engine_zip(const EngineData &d, EngineAcc<V, G> &acc);
template <bool V, bool G>
bool engine_negbin(const EngineData &d, EngineAcc<V, G> &acc);
template <bool V, bool G>
bool engine_zinb(const EngineData &d, EngineAcc<V, G> &acc);

}  // namespace quenfold

#endif
