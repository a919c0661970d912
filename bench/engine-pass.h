// One engine pass over plain arrays, compiled twice by engine_bench: from
// the current sources (pass_after) and from the sources of an earlier
// version (pass_before, its namespace renamed), so that the two run side
// by side in one process on the same data.
#ifndef QUENFOLD_BENCH_ENGINE_PASS_H
#define QUENFOLD_BENCH_ENGINE_PASS_H

#include <cstddef>

struct PassInput {
  bool negbin = false, inflated = false;
  std::ptrdiff_t n = 0;
  int p = 0, q = 0;
  const double *par = nullptr, *lower = nullptr, *upper = nullptr, *X = nullptr, *Z = nullptr;
};

// what: 0 value, 1 value + gradient, 2 value + gradient + Hessian.
double pass_before(const PassInput &in, int what, int threads, double *gradient, double *hessian);
double pass_after(const PassInput &in, int what, int threads, double *gradient, double *hessian);

#endif
