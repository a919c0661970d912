// Special functions of the fitting engine, written for accuracy rather than
// for agreement with the exported routines' arithmetic.
//
// The exported .C routines form every negative binomial term from lgamma
// differences and a differenced digamma, and every Poisson term as
// y log(mu) - mu - lgamma(y + 1); both lose digits where the fit needs them
// (theta in the thousands and beyond, counts of 1e9 and beyond).  The engine
// that R's fitting code calls uses the forms below instead:
//
//   log1p_minus(x)   log(1 + x) - x, without the cancellation of the two terms
//   stirling(n)      lgamma(n + 1) - [(n + 1/2) log n - n + log(2 pi) / 2]
//   deviance_part(x, r)   x [r - log(1 + r)], the "deviance" of a count x
//                    against the mean x (1 + r), formed from r itself
//   digamma, trigamma     by recurrence to x >= 10 and the asymptotic series
//   digamma_shift(theta, y)   psi(theta + y) - psi(theta) - y / theta
//   trigamma_shift(theta, y)  psi'(theta + y) - psi'(theta) + y / theta^2
//   log_norm_cdf(x)  log Phi(x), also far into the lower tail
//   log1p_exp(x)     log(1 + e^x);  log1m_exp(x)  log(1 - e^x), x <= 0
//
// The Poisson log-probability is then -stirling(y) - deviance_part(y, (mu -
// y) / y) - log(2 pi y) / 2, which keeps its relative accuracy for counts up
// to 2^53; the negative binomial one takes the same saddle-point form over
// the binomial coefficient.  Nothing here calls R: these run on the engine's
// worker threads.  log(1 + x) is numeric_core.h's log_one_plus, a few
// units in the last place from one log (libm's log1p costs about three).
#ifndef QUENFOLD_ACCURATE_H
#define QUENFOLD_ACCURATE_H

#include <cmath>
#include <limits>

#include "numeric_core.h"

namespace quenfold {
namespace accurate {

constexpr double kLog2Pi = 1.8378770664093454835606594728112;  // log(2 pi)
constexpr double kHalfLog2Pi = 0.91893853320467274178032973640562;
constexpr double kPi = 3.1415926535897932384626433832795;

// log(1 + x) - x for x > -1.  Near 0 through r = x / (2 + x), for which
// log(1 + x) = 2 atanh(r) and x - 2 r = r x:
//   log(1 + x) - x = -r x + 2 r^3 (1/3 + r^2/5 + r^4/7 + ...),
// two terms of the order of x^2 that do not cancel; for |x| < 0.1, r^2 <
// 0.0028 and eight terms of the series reach the last bit.  From 0.1 on the
// direct difference loses at most about 20 units in the last place.
inline double log1p_minus(double x) {
  if (!(std::fabs(x) < 0.1)) return log_one_plus(x) - x;
  const double r = x / (2.0 + x);
  const double r2 = r * r;
  double series = 0.0;
  for (int k = 17; k >= 3; k -= 2) series = series * r2 + 1.0 / k;
  return -r * x + 2.0 * r * r2 * series;
}

// Error of Stirling's formula for log n!.  Beyond 15 the asymptotic series
// (the Bernoulli terms up to 1/n^9) is exact to the last bit; whole n up to
// 15 come from a table (computed in extended precision); other n below 15
// from the direct difference, which loses at most a few units in the 14th
// digit, small against the log-probabilities it enters.
constexpr double kStirlingWhole[16] = {
    0.0,
    0.081061466795327258197,
    0.0413406959554092940539,
    0.0276779256849983389534,
    0.0207906721037650928769,
    0.0166446911898211924344,
    0.0138761288230707472975,
    0.0118967099458917701239,
    0.0104112652619720950638,
    0.0092554621827127343185,
    0.00833056343336287225638,
    0.00757367548795184292133,
    0.0069428401072095287795,
    0.00640899418800420773946,
    0.00595137011275884895934,
    0.00555473355196279991409};

inline double stirling(double n) {
  if (n > 15.0) {
    const double n2 = 1.0 / (n * n);
    constexpr double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680,
                     s4 = 1.0 / 1188;
    return (s0 - (s1 - (s2 - (s3 - s4 * n2) * n2) * n2) * n2) / n;
  }
  if (n >= 0.0 && n == std::floor(n)) return kStirlingWhole[static_cast<int>(n)];
  return log_gamma(n + 1.0) - (n + 0.5) * std::log(n) + n - kHalfLog2Pi;
}

// x [r - log(1 + r)] >= 0: the deviance term x log(x / m) + m - x of a count
// x against a mean m = x (1 + r), with r passed directly so that it need not
// be recovered from m by cancellation.
inline double deviance_part(double x, double r) { return -x * log1p_minus(r); }

// The asymptotic series of psi and psi' hold to the last bit from 10 on.
constexpr double kAsymptotic = 10.0;

// psi(x) - log(x) + 1 / (2x) for x >= 10: the Bernoulli terms.
inline double digamma_tail(double x) {
  const double z = 1.0 / (x * x);
  return -z * (1.0 / 12 - z * (1.0 / 120 - z * (1.0 / 252 - z * (1.0 / 240 -
               z * (1.0 / 132 - z * (691.0 / 32760 - z * (1.0 / 12)))))));
}

// psi'(x) - 1/x - 1/(2 x^2) for x >= 10.
inline double trigamma_tail(double x) {
  const double z = 1.0 / (x * x);
  return z / x * (1.0 / 6 - z * (1.0 / 30 - z * (1.0 / 42 - z * (1.0 / 30 -
                  z * (5.0 / 66 - z * (691.0 / 2730 - z * (7.0 / 6)))))));
}

inline double digamma(double x) {
  if (!(x > 0.0)) return kNaN;
  double shift = 0.0;
  while (x < kAsymptotic) {
    shift -= 1.0 / x;
    x += 1.0;
  }
  return shift + std::log(x) - 0.5 / x + digamma_tail(x);
}

inline double trigamma(double x) {
  if (!(x > 0.0)) return kNaN;
  double shift = 0.0;
  while (x < kAsymptotic) {
    shift += 1.0 / (x * x);
    x += 1.0;
  }
  return shift + 1.0 / x + 0.5 / (x * x) + trigamma_tail(x);
}

// Whole counts up to this size are summed term by term in the shifted
// polygamma differences; beyond it (or for fractional y) the series or the
// functions themselves are used.
constexpr double kShiftSum = 8.0;

// psi(theta + y) - psi(theta) - y / theta, given psi(theta) (psi_theta; used
// for theta < 10 only).  For theta large against y this is
// -y (y - 1) / (2 theta^2) + ..., far below either psi: it is formed as
//   - sum_{j < y} j / (theta (theta + j))                  (small whole y)
//   log1p_minus(y / theta) + y / (2 theta (theta + y))
//     - sum_k c_k [(theta + y)^-2k - theta^-2k]            (theta >= 10)
// and only for small theta, where nothing cancels, from psi itself.
inline double digamma_shift(double theta, double y, double psi_theta) {
  if (y == 0.0) return 0.0;
  if (y <= kShiftSum && y == std::floor(y)) {
    double s = 0.0;
    for (double j = 1.0; j < y; j += 1.0) s += j / (theta * (theta + j));
    return -s;
  }
  if (theta >= kAsymptotic) {
    return log1p_minus(y / theta) + y / (2.0 * theta * (theta + y)) +
           (digamma_tail(theta + y) - digamma_tail(theta));
  }
  return digamma(theta + y) - psi_theta - y / theta;
}

// psi'(theta + y) - psi'(theta) + y / theta^2, of the order of y^2 / theta^3
// for large theta; in the same three ways (psi1_theta = psi'(theta)).
inline double trigamma_shift(double theta, double y, double psi1_theta) {
  if (y == 0.0) return 0.0;
  if (y <= kShiftSum && y == std::floor(y)) {
    double s = 0.0;
    for (double j = 1.0; j < y; j += 1.0) {
      const double tj = theta + j;
      s += j * (2.0 * theta + j) / (theta * theta * tj * tj);
    }
    return s;
  }
  if (theta >= kAsymptotic) {
    const double ty = theta + y;
    return y * y / (theta * theta * ty) - y * (2.0 * theta + y) / (2.0 * theta * theta * ty * ty) +
           (trigamma_tail(ty) - trigamma_tail(theta));
  }
  return trigamma(theta + y) - psi1_theta + y / (theta * theta);
}

// log(1 + e^x) without overflow and without losing e^x against 1.
inline double log1p_exp(double x) {
  if (x <= -37.0) return std::exp(x);
  if (x <= 18.0) return log_one_plus(std::exp(x));
  if (x <= 33.3) return x + std::exp(-x);
  return x;
}

// log(1 - e^x) for x <= 0: log(-expm1(x)) near 0, log1p(-e^x) below -log 2.
inline double log1m_exp(double x) {
  if (x > -0.6931471805599453) return std::log(-std::expm1(x));
  return log_one_plus(-std::exp(x));
}

// log Phi(x).  Phi(x) = erfc(-x / sqrt 2) / 2 holds to a few units in the
// last place while erfc is representable (x > -37.5); further down the
// asymptotic series of the Mills ratio,
//   Phi(x) = phi(x) / |x| (1 - 1/x^2 + 3/x^4 - 15/x^6 + ...),
// whose terms at |x| >= 37.5 fall below 1e-17 by the eighth.
inline double log_norm_cdf(double x) {
  if (std::isnan(x)) return x;
  if (x > 5.0) return std::log1p(-0.5 * std::erfc(x / std::sqrt(2.0)));
  if (x > -37.5) return std::log(0.5 * std::erfc(-x / std::sqrt(2.0)));
  if (x == -kInf) return -kInf;
  const double z = 1.0 / (x * x);
  double term = 1.0, series = 1.0;
  for (int k = 1; k <= 8; ++k) {
    term *= -(2.0 * k - 1.0) * z;
    series += term;
  }
  return -0.5 * x * x - std::log(-x) - kHalfLog2Pi + std::log(series);
}

inline double log_norm_density(double x) { return -0.5 * x * x - kHalfLog2Pi; }

}  // namespace accurate
}  // namespace quenfold

#endif
