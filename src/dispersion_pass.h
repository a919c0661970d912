// The pass of engine_pass.h for a dispersion that depends on the data:
// log(theta) is itself a linear predictor,
//   lt_i = w_i' delta + offset_w_i,
// so that the third predictor of the jet has a design row of its own, as
// eta and zeta have.  With the jet of l_i in (eta, zeta, lt), the score of
// -l_i in c(beta, gamma, delta) is s_a = -g[class(a)] u_a with the design
// row u_i = [x_i, z_i, w_i], and the Hessian of -l_i is
// -h[class(a), class(b)] u_a u_b.
//
// Each observation has its own theta, and so a count-law context of its
// own.  The sums are formed observation by observation within the fixed
// blocks of threads.h: the results do not depend on the number of threads.
#ifndef QUENFOLD_DISPERSION_PASS_H
#define QUENFOLD_DISPERSION_PASS_H

#include <cmath>
#include <cstddef>

#include "observation.h"

namespace quenfold {

// The dispersion's design: n x r (column-major), its coefficients and its
// offset (null where there is none).
struct DispersionDesign {
  const double *W = nullptr, *off = nullptr, *delta = nullptr;
  int r = 0;

  double predictor(std::ptrdiff_t i, std::ptrdiff_t n) const {
    double lt = 0.0;
    for (int j = 0; j < r; ++j) lt += delta[j] * W[i + j * n];
    if (off) lt += off[i];
    return lt;
  }
};

// One observation's jet at (eta, zeta, lt) on a context of its own theta.
// The law of size theta mu reads only theta from it (and forms a context
// of that size itself), so its context is not given the quadratic law's
// functions of theta.
inline Jet dispersion_observation(const Model &m, double eta, double zeta, double lt, double a,
                                  double b, int *status) {
  LawContext own(m.negbin && !m.negbin1, m.theta(lt));
  return observation(m, own, eta, zeta, a, b, status);
}

// The mean of observation i's law at (eta, zeta, lt).
inline double dispersion_mean(const Model &m, double eta, double zeta, double lt) {
  LawContext own(m.negbin && !m.negbin1, m.theta(lt));
  return model_mean(m, own, eta, zeta);
}

// The block's partial sums over rows [from, to) of the data d (whose k is
// p + q + r), as fit_block forms them for a single theta.  eta and zeta
// come from `predictors`, u is scratch for one design row of k entries.
template <class Data, class Partial, class Predictors>
inline void dispersion_block(const Data &d, const DispersionDesign &disp, std::ptrdiff_t from,
                             std::ptrdiff_t to, Partial &out, double *u, Predictors predictors) {
  const int p = d.p, q = d.q, k = d.k;
  const std::ptrdiff_t n = d.n;
  const bool sums = d.r.gradient || d.r.hessian || d.r.crossprod;
  auto class_of = [&](int a) { return a < p ? 0 : (a < p + q ? 1 : 2); };
  double value = 0.0;
  for (std::ptrdiff_t i = from; i < to; ++i) {
    const double w = d.w ? d.w[i] : 1.0;
    if (w == 0.0 && !d.r.rows && !d.r.obs) continue;
    double eta, zeta;
    predictors(d, i, &eta, &zeta);
    const double lt = disp.predictor(i, n);
    int status = kOk;
    const Jet jet = dispersion_observation(d.model, eta, zeta, lt, d.lower[i], d.upper[i], &status);
    if (status != kOk && out.capped == 0) out.capped = i + 1;
    if (d.r.obs) {
      d.obs[i] = jet.v;
      for (int m = 0; m < 3; ++m) d.obs[i + (1 + m) * n] = jet.g[m];
      for (int m = 0; m < 6; ++m) d.obs[i + (4 + m) * n] = jet.h[m];
    }
    for (int j = 0; j < p; ++j) u[j] = d.X[i + j * n];
    for (int j = 0; j < q; ++j) u[p + j] = d.Z[i + j * n];
    for (int j = 0; j < disp.r; ++j) u[p + q + j] = disp.W[i + j * n];
    if (d.r.rows)
      for (int a = 0; a < k; ++a) d.rows[i + a * n] = -jet.g[class_of(a)] * u[a];
    if (w == 0.0) continue;  // a row of weight 0 adds nothing, whatever its terms
    if (d.r.value) value -= w * jet.v;
    if (!sums) continue;
    for (int b = 0; b < k; ++b) {
      const int cb = class_of(b);
      const double gb = w * jet.g[cb] * u[b];
      if (d.r.gradient) out.gradient[b] -= gb;
      if (!d.r.hessian && !d.r.crossprod) continue;
      for (int a = 0; a <= b; ++a) {
        const int ca = class_of(a);
        const std::ptrdiff_t at = a + static_cast<std::ptrdiff_t>(b) * k;
        if (d.r.hessian) out.hessian[at] -= w * jet.h[kPair[ca][cb]] * u[a] * u[b];
        if (d.r.crossprod) out.cross[at] += gb * jet.g[ca] * u[a];
      }
    }
  }
  out.value = value;
}

}  // namespace quenfold

#endif
