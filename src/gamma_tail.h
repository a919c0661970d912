// The Poisson tail P(Y >= L) in closed form, for the intervals whose walk
// over the counts would be long (means of some 10^5 and beyond, where the
// law spreads over sqrt(mu) counts), as a jet in eta = log(mu).
//
// P(Y >= L) = P(L, mu) and P(Y < L) = Q(L, mu), the regularised incomplete
// gamma functions, and for large L their uniform asymptotic expansion
//   Q(L, mu) = erfc(z) / 2 + R,   P(L, mu) = erfc(-z) / 2 - R,
//   R = exp(-z^2) / sqrt(2 pi L) sum_k C_k(eta_s) / L^k,
//   z = eta_s sqrt(L / 2),  eta_s = sign(r) sqrt(2 (r - log(1 + r))),  r = mu / L - 1,
// holds uniformly in mu: its terms fall like L^-k whatever mu is.  The C_k
// are regular at eta_s = 0; their Taylor coefficients below follow from
//   C_0 = 1 / r - 1 / eta_s,   C_k = C_{k-1}' / eta_s + (-1)^k g_k / r,
// with g_k the coefficients of Stirling's series of Gamma(L) (1, 1/12,
// 1/288, -139/51840, -571/2488320), expanded in exact rational arithmetic
// (the poles at eta_s = 0 cancel in every C_k, which checks the recursion).
// With L >= kUniformMinL and |eta_s| <= kUniformMaxEta, five terms and
// these coefficients reach a relative 1e-16 of R, itself at most
// 1/sqrt(2 pi L) of the tail.  Outside that range the walk is never long
// (the law falls by a factor e^|eta_s| per count or faster there), and the
// closed form gives NaN.
//
// The derivatives in eta have a closed form: dP(Y >= L)/deta = L f(L), so
//   d log S/deta = L f(L) / S,   d2 log S/deta2 = (L - mu) g - g^2,
// and likewise for P(Y < L) with the opposite sign.  f(L) is the count law's
// own jet.  In logs throughout: where exp(-z^2) underflows, the scaled
// erfcx(|z|) = exp(z^2) erfc(|z|) takes over, from its asymptotic series.
#ifndef QUENFOLD_GAMMA_TAIL_H
#define QUENFOLD_GAMMA_TAIL_H

#include <cmath>

#include "accurate.h"
#include "beta_tail.h"
#include "jet.h"
#include "numeric_core.h"

namespace quenfold {

constexpr double kUniformMinL = 1e4;
constexpr double kUniformMaxEta = 0.5;

namespace gamma_detail {

// Taylor coefficients of C_0 .. C_4 in eta_s.
constexpr double kUniform0[17] = {
    -0.33333333333333331, 0.083333333333333329, -0.014814814814814815,
    0.0011574074074074073, 0.00035273368606701942, -0.0001787551440329218,
    3.9192631785224377e-05, -2.185448510679992e-06, -1.85406221071516e-06,
    8.2967113409530865e-07, -1.7665952736826078e-07, 6.7078535434014984e-09,
    1.0261809784240309e-08, -4.3820360184533529e-09, 9.1476995822367902e-10,
    -2.5514193994946248e-11, -5.8307721325504256e-11};
constexpr double kUniform1[15] = {
    -0.0018518518518518519, -0.003472222222222222, 0.0026455026455026454,
    -0.00099022633744855963, 0.00020576131687242798, -4.018775720164609e-07,
    -1.8098550334489977e-05, 7.6491609160811098e-06, -1.6120900894563446e-06,
    4.647127802807434e-09, 1.3786334469157209e-07, -5.7525456035177047e-08,
    1.1951628599778148e-08, -1.7543241719747647e-11, -1.0091543710600413e-09};
constexpr double kUniform2[13] = {
    0.0041335978835978834, -0.0026813271604938273, 0.0007716049382716049,
    2.0093878600823047e-06, -0.0001073665322636516, 5.2923448829120125e-05,
    -1.2760635188618728e-05, 3.4235787340961378e-08, 1.3721957309062934e-06,
    -6.2989921383800548e-07, 1.4280614206064242e-07, -2.0477098421990866e-10,
    -1.409252991086752e-08};
constexpr double kUniform3[11] = {
    0.00064943415637860077, 0.00022947209362139917, -0.0004691894943952557,
    0.00026772063206283885, -7.5618016718839766e-05, -2.3965051138672968e-07,
    1.1082654115347302e-05, -5.6749528269915965e-06, 1.4230900732435883e-06,
    -2.7861080291528143e-11, -1.6958404091930278e-07};
constexpr double kUniform4[9] = {
    -0.00086188829091671173, 0.00078403922172006662, -0.00029907248030319018,
    -1.4638452578843418e-06, 6.6414982154651219e-05, -3.9683650471794347e-05,
    1.1375726970678419e-05, 2.5074972262375329e-10, -1.6954149536558305e-06};

template <int N>
double horner(const double (&c)[N], double x) {
  double s = 0.0;
  for (int i = N - 1; i >= 0; --i) s = s * x + c[i];
  return s;
}

// sum_k C_k(eta_s) / L^k
inline double uniform_sum(double eta_s, double L) {
  const double w = 1.0 / L;
  return horner(kUniform0, eta_s) +
         w * (horner(kUniform1, eta_s) +
              w * (horner(kUniform2, eta_s) +
                   w * (horner(kUniform3, eta_s) + w * horner(kUniform4, eta_s))));
}

// log(erfc(x) / 2 + c exp(-x^2)) for x >= 0 and a correction c with
// |c exp(-x^2)| well below erfc(x) / 2: directly while exp(-x^2) is a
// normal number, beyond from erfcx(x) = (1 / (x sqrt(pi))) sum_n (-1)^n
// (2n - 1)!! / (2 x^2)^n, whose terms at x >= 26 fall below 1e-17 by the
// sixth.
inline double log_half_erfc_plus(double x, double c) {
  if (x * x < 700.0) return std::log(0.5 * std::erfc(x) + c * std::exp(-x * x));
  const double t = 1.0 / (2.0 * x * x);
  double term = 1.0, series = 1.0;
  for (int n = 1; n <= 8; ++n) {
    term *= -(2.0 * n - 1.0) * t;
    series += term;
  }
  constexpr double kInvSqrtPi = 0.56418958354775628695;
  return -x * x + std::log(0.5 * kInvSqrtPi / x * series + c);
}

}  // namespace gamma_detail

// The jets of log P(Y >= L) and log P(Y < L) for a whole L of the Poisson
// law of mean mu, given the jet of log f(L); NaN outside the range of the
// expansion.
inline TailPair poisson_tails(double L, double mu, const Jet &log_f) {
  using namespace gamma_detail;
  TailPair out;
  const double r = (mu - L) / L;
  const double eta_s = std::copysign(std::sqrt(-2.0 * accurate::log1p_minus(r)), r);
  if (!(L >= kUniformMinL && std::fabs(eta_s) <= kUniformMaxEta) || std::isnan(log_f.v)) {
    out.upper = out.lower = jet_nan();
    return out;
  }
  const double z = eta_s * std::sqrt(0.5 * L);
  constexpr double kInvSqrt2Pi = 0.39894228040143267794;
  const double T = kInvSqrt2Pi / std::sqrt(L) * uniform_sum(eta_s, L);
  // the smaller tail directly, the other as log(1 - ...)
  Jet small;
  const bool upper_small = z < 0.0;  // mu < L
  small.v = upper_small ? log_half_erfc_plus(-z, -T) : log_half_erfc_plus(z, T);
  // dP(Y >= L)/deta = L f(L) = -dP(Y < L)/deta
  const double g = (upper_small ? 1.0 : -1.0) * L * std::exp(log_f.v - small.v);
  small.g[0] = g;
  small.h[0] = (L - mu) * g - g * g;
  const Jet large = jet_log1m(small);
  out.upper = upper_small ? small : large;
  out.lower = upper_small ? large : small;
  return out;
}

}  // namespace quenfold

#endif
