// See engine-pass.h.  QF_BEFORE: the earlier version's headers are first
// on the include path, and their namespace is renamed so that both
// versions' inline functions can live in one program.
#include <cmath>

#include "engine-pass.h"
#ifdef QF_BEFORE
#define quenfold quenfold_before
#define QF_PASS pass_before
#else
#define QF_PASS pass_after
#endif
#include "engine_pass.h"

double QF_PASS(const PassInput &in, int what, int threads, double *gradient, double *hessian) {
  using namespace quenfold;
  FitData d;
  d.model.negbin = in.negbin;
  d.model.zero = in.inflated ? kInflation : kNone;
  d.model.link = kLogit;
  d.model.theta_estimated = in.negbin;
  d.par = in.par;
  d.lower = in.lower;
  d.upper = in.upper;
  d.X = in.X;
  d.Z = in.inflated ? in.Z : nullptr;
  d.n = in.n;
  d.p = in.p;
  d.q = in.inflated ? in.q : 0;
  d.k = d.p + d.q + (in.negbin ? 1 : 0);
  d.r.value = true;
  d.r.gradient = what >= 1;
  d.r.hessian = what >= 2;
  for (int a = 0; a < d.k; ++a) gradient[a] = 0.0;
  for (int a = 0; a < d.k * d.k; ++a) hessian[a] = 0.0;
  const PassResult r =
      run_fit(d, threads, d.r.gradient ? gradient : nullptr, d.r.hessian ? hessian : nullptr, nullptr);
  return r.value;
}
