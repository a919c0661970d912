// The numerical core that the exported routines and the fitting engine
// share: the constants of both, the sign-local lgamma, log(1 + x) from one
// log, and the bounds on the ratio of consecutive probabilities of the two
// count laws that stop a walk over a tail.
//
// Both sides compile these very expressions, so that a value either side
// forms from them is the same double.  Nothing here may depend on anything
// else of either side; the routines reach it through blocks.h, the engine
// directly.  Only exp, log and lgamma_r are called: the library that holds
// the routines links no other function of the math library.
#ifndef QUENFOLD_NUMERIC_CORE_H
#define QUENFOLD_NUMERIC_CORE_H

#include <cmath>
#include <limits>

namespace quenfold {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Doubles of magnitude 2^53 and more are spaced 2 or wider apart.
constexpr double kTwo53 = 9007199254740992.0;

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

// log(1 + x) without cancellation near 0, from log alone: the rounding of
// u = 1 + x is divided out by log(u) / (u - 1), which carries the same
// rounding.  A few units in the last place for every x.
inline double log_one_plus(double x) {
  const double u = 1.0 + x;
  if (u == 1.0) return x;
  return std::log(u) * x / (u - 1.0);
}

// Relative size of the omitted tail of a walk (2^-56, an eighth of the unit
// roundoff).
constexpr double kTailEps = 1.0 / 72057594037927936.0;
// The most values one right-censored observation visits in one pass.
constexpr long kTailSteps = 1L << 20;
// Ratios at or above 1 - 1/kTailSteps bound no tail: a bound rho/(1 - rho)
// of kTailSteps or more cannot fall to kTailEps within kTailSteps steps
// (rho^kTailSteps is still e^-1), so such a walk would only run into the
// cap; and below it 1 - rho is exact to 2^-33.  The cap covers the upward
// walk of theta = 0.05, mu = 700 (about 5 10^5 values).
constexpr double kRatioLimit = 1.0 - 1.0 / static_cast<double>(kTailSteps);

// The ratio bounds of the stopping rules, for the Poisson law (negbin false)
// and the negative binomial of size theta, mean mu:
//   Poisson             P(j + 1)/P(j) = mu / (j + 1), falling in j;
//   negative binomial   P(j + 1)/P(j) = (theta + j)/(j + 1) q, q = mu/(theta + mu),
//                       where (theta + j)/(j + 1) rises to 1 when theta <= 1
//                       and falls from (theta + k)/(k + 1) when theta > 1.
// An upper bound on P(j + 1)/P(j) for every j >= k >= 0.
inline double law_up_ratio(bool negbin, double mu, double theta, double k) {
  if (!negbin) return mu / (k + 1.0);
  const double q = mu / (theta + mu);
  return theta > 1.0 ? q * ((theta + k) / (k + 1.0)) : q;
}
// An upper bound on P(j - 1)/P(j) for every 2 <= j <= k; +inf for none.
inline double law_down_ratio(bool negbin, double mu, double theta, double k) {
  if (!negbin) return k / mu;
  if (!(theta >= 1.0)) return kInf;
  const double q = mu / (theta + mu);
  return k / ((theta + k - 1.0) * q);
}

}  // namespace quenfold

#endif
