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
// exactly as those routines always have.  (R's fitting code has an engine
// of its own, observation.h and fit.cpp, with accurate terms and exact
// second derivatives.)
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

}  // namespace quenfold

#endif
