// Zero-inflated negative binomial regression: a structural zero with
// probability pi_i, otherwise a negative binomial count with mean mu_i and
// size theta (variance mu + mu^2 / theta), theta = exp(par[p + q]).
//
//   eta_i = X(i, .) beta,  zeta_i = Z(i, .) gamma,  pi_i = 1 / (exp(-zeta_i) + 1)
//   complete data: mu_i = exp(eta_i) * exposure_i;  interval data: mu_i = exp(eta_i)
//
// Probability of a count k, with s = theta + mu (k == 0.0 exactly, -0.0
// included, is the zero branch; every other value, NaN included, is not):
//   f0   = exp(theta log(theta / s))
//   P(0) = f0 (1 - pi) + pi
//   P(k) = exp(A) (1 - pi),
//   A    = theta log(theta/s) + lgamma(theta + k) + k log(mu/s) - lgamma(k + 1) - lgamma(theta)
// The quotients theta/s and mu/s go to log as they are, f0 is exp of a log
// (no power function), and A is summed left to right in the order written.
//
// Derivative factors of -log P(k), with r = (mu + theta) / theta, E = exp(zeta),
// g = exp(theta log r) = 1 / f0 and D = (g E + 1)(mu + theta):
//   zero      d/d eta    mu theta / D
//             d/d zeta   1 / (g E + 1) - 1 / (E + 1)
//             d/d theta  (log(r) (mu + theta) - mu) / D
//   non-zero  d/d eta    (1 - (k + theta) / (mu + theta)) theta
//             d/d zeta   pi
//             d/d theta  digamma(theta) - digamma(k + theta) + log r + (k + theta)/(mu + theta) - 1
// A gradient entry is the factor times the observation's element of X or Z.
// exp(zeta) is its own exponential, not pi / (1 - pi), and the zero branch
// uses it in place of pi.  digamma is the numerical quotient of the building
// blocks.  Both gradients accumulate the last entry with respect to theta
// and multiply the sum by theta once, after the last observation, which makes
// it the derivative with respect to log(theta).
//
// Interval data, count known to lie in [lower, upper]:
//   S_i        = sum over the walk of P(k)
//   -log-lik   = -sum_i log S_i
//   gradient   = sum_i sum_k P(k) (factors of k) (row of X or Z) / S_i
//   mean       = sum_k k P(k) / S_i, the count 0 adding to S_i only
// An upper end of +inf (right censoring) sums the whole tail k >= lower, by
// the walks of interval_walk in the building blocks.
//
// Every sum, product and quotient below keeps the order it is written in:
// for large theta the terms of A are huge and cancel, so a regrouping changes
// far more than the last bit.  Large theta gets no Poisson limit.
//
// lgamma(k + 1), lgamma(theta + k) and digamma(k + theta) of whole counts
// come from per-call tables that hold exactly what the direct call gives.
#include "accumulate.h"
#include "blocks.h"
#include "quenfold.h"

namespace quenfold {
namespace {

// What P(k) needs besides k, for one observation.  Each member is the same
// function of the same arguments for every k of a walk, so forming it once
// per observation (lgamma(theta) once per call) changes no bit.
struct ZinbObs {
  double theta, mu, pi0;
  double keep;             // 1 - pi
  double theta_log_ratio;  // theta log(theta / s), s = theta + mu
  double log_mu_ratio;     // log(mu / s)
  double lgamma_theta;

  ZinbObs(double theta_, double mu_, double pi0_, double lgamma_theta_)
      : theta(theta_),
        mu(mu_),
        pi0(pi0_),
        keep(1.0 - pi0_),
        theta_log_ratio(theta_ * std::log(theta_ / (theta_ + mu_))),
        log_mu_ratio(std::log(mu_ / (theta_ + mu_))),
        lgamma_theta(lgamma_theta_) {}
};

// P(0) = f0 (1 - pi) + pi, the product first.
inline double zinb_zero_prob(double theta_log_ratio, double pi0) {
  return std::exp(theta_log_ratio) * (1.0 - pi0) + pi0;
}

// P(k; mu, pi, theta) for any k, the exponent in its left-to-right order;
// lgamma(k + 1) and lgamma(theta + k) from the call's tables.
inline double zinb_prob(double k, const ZinbObs &o, LogFactorialTable &lgamma_k1,
                        LogGammaThetaTable &lgamma_theta_k) {
  if (is_zero_count(k)) return zinb_zero_prob(o.theta_log_ratio, o.pi0);
  return std::exp(o.theta_log_ratio + lgamma_theta_k(k) + k * o.log_mu_ratio - lgamma_k1(k) -
                  o.lgamma_theta) *
         o.keep;
}

// -log P(y) for a non-zero count with exposure, left to right:
//   lgamma(y + 1) - log(1 - pi) + lgamma(theta) - lgamma(theta + y)
//     - theta log(theta/s) - y log(mu/s).
// Never exponentiated, so it stays finite where P underflows.
inline double zinb_nll_nonzero(double y, double mu, double pi0, double theta, double lgamma_y1,
                               double lgamma_theta, double lgamma_theta_y) {
  const double s = theta + mu;
  return lgamma_y1 - std::log(1.0 - pi0) + lgamma_theta - lgamma_theta_y -
         theta * std::log(theta / s) - y * std::log(mu / s);
}

// Zero-branch factors of one observation.  g is formed from log r through
// exp, like f0.  The count and dispersion factors are returned without their
// division by D: the callers multiply the element (and P) in first and divide
// last, as in ((mu theta) x) / D and ((log(r) (mu + theta) - mu) P) / D.
struct ZeroFactors {
  double D;
  double zero_part;    // 1 / (g E + 1) - 1 / (E + 1)
  double theta_numer;  // log(r) (mu + theta) - mu
};

inline ZeroFactors zinb_zero_factors(double mu, double theta, double log_r, double E) {
  const double g = std::exp(theta * log_r);
  const double gE1 = g * E + 1.0;
  const double D = gE1 * (mu + theta);
  return {D, 1.0 / gE1 - 1.0 / (E + 1.0), log_r * (mu + theta) - mu};
}

// d/d theta of -log P(k) for k != 0, in the steps
//   t = w/(mu + theta) - 1,  u = log r + t,  v = digamma(theta) + u,  d = v - digamma(w)
// with w = k + theta and digamma(w) passed in.
inline double zinb_dispersion_term(double k, double mu, double theta, double log_r,
                                   double digamma_theta, double digamma_w) {
  const double w = k + theta;
  const double t = w / (mu + theta) - 1.0;
  const double u = log_r + t;
  const double v = digamma_theta + u;
  return v - digamma_w;
}

// digamma(k + theta) for the tables, k first as the dispersion term adds them
// (with two NaNs the order decides which one comes out).
struct DigammaCountPlusTheta {
  double theta;
  double operator()(double k) const { return numeric_digamma(k + theta); }
};
using DigammaWTable = WholeTable<DigammaCountPlusTheta>;

// Complete data.  The value and the gradient share the mean and zeta;
// lgamma(theta) and digamma(theta) are formed once, and only when their
// part is wanted.
template <class Acc>
void zinb_complete(const double *par, const double *y, const double *exposure, const double *X,
                   int n, int p, const double *Z, int q, Acc &acc) {
  const double *gamma = par + p;
  const double theta = dispersion(par[p + q]);
  const double lgamma_theta = Acc::kValue ? log_gamma(theta) : 0.0;
  const double digamma_theta = Acc::kGradient ? numeric_digamma(theta) : 0.0;
  LogFactorialTable lgamma_k1{LogFactorial{}};
  LogGammaThetaTable lgamma_theta_k{LogGammaShifted{theta}};
  DigammaWTable digamma_w{DigammaCountPlusTheta{theta}};
  for (int i = 0; i < n; ++i) {
    if (!acc.begin(i)) continue;
    const double mu = mean_exposed(linear_predictor(par, X, n, p, i), exposure[i]);
    const double zeta = linear_predictor(gamma, Z, n, q, i);
    if constexpr (Acc::kValue) {
      const double pi0 = zero_inflation(zeta);
      if (is_zero_count(y[i]))
        acc.value(-std::log(zinb_zero_prob(theta * std::log(theta / (theta + mu)), pi0)));
      else
        acc.value(zinb_nll_nonzero(y[i], mu, pi0, theta, lgamma_k1(y[i]), lgamma_theta,
                                   lgamma_theta_k(y[i])));
    }
    if constexpr (Acc::kGradient) {
      const double log_r = std::log((mu + theta) / theta);
      // Each branch forms only the exponential of zeta that it uses: E for a
      // zero count, pi for any other.
      if (is_zero_count(y[i])) {
        const ZeroFactors f = zinb_zero_factors(mu, theta, log_r, std::exp(zeta));
        const double mu_theta = mu * theta;
        // ((mu theta) x) / D, not (mu theta / D) x
        for (int j = 0; j < p; ++j) acc.grad(j, (mu_theta * at(X, n, i, j)) / f.D);
        for (int l = 0; l < q; ++l) acc.grad(p + l, f.zero_part * at(Z, n, i, l));
        acc.grad(p + q, f.theta_numer / f.D);
      } else {
        const double pi0 = zero_inflation(zeta);
        const double count_factor = 1.0 - (y[i] + theta) / (mu + theta);
        // (factor x) theta, not factor (x theta)
        for (int j = 0; j < p; ++j) acc.grad(j, (count_factor * at(X, n, i, j)) * theta);
        for (int l = 0; l < q; ++l) acc.grad(p + l, at(Z, n, i, l) * pi0);
        acc.grad(p + q, zinb_dispersion_term(y[i], mu, theta, log_r, digamma_theta,
                                             digamma_w(y[i])));
      }
    }
    acc.end();
  }
  // chain rule to log(theta), once, also when there are no observations
  acc.finish(p + q, theta);
}

// Interval data.  The likelihood and the gradient walk the same P(k), so
// when both are wanted one walk gives both.  False when the scratch vector
// could not be had.
template <class Acc>
bool zinb_interval(const double *par, const double *lower, const double *upper, const double *X,
                   int n, int p, const double *Z, int q, Acc &acc) {
  const double *gamma = par + p;
  const int len = p + q + 1;
  Scratch G(Acc::kGradient ? len : 0);
  if (!G.ok()) return false;
  const double theta = dispersion(par[p + q]);
  const double lgamma_theta = log_gamma(theta);
  const double digamma_theta = Acc::kGradient ? numeric_digamma(theta) : 0.0;
  LogFactorialTable lgamma_k1{LogFactorial{}};
  LogGammaThetaTable lgamma_theta_k{LogGammaShifted{theta}};
  DigammaWTable digamma_w{DigammaCountPlusTheta{theta}};
  for (int i = 0; i < n; ++i) {
    if (!acc.begin(i)) continue;
    const double mu = mean_plain(linear_predictor(par, X, n, p, i));
    const double zeta = linear_predictor(gamma, Z, n, q, i);
    const ZinbObs o(theta, mu, zero_inflation(zeta), lgamma_theta);
    const auto law = [&] { return TailLaw::negbin(mu, theta, o.keep); };
    if constexpr (Acc::kGradient) {
      const double log_r = std::log((mu + theta) / theta);
      G.clear();
      // A walk meets k == 0 at most once, so the zero branch's exponentials
      // are formed where they are used.
      const auto visit = [&](double k) {
        const double P = zinb_prob(k, o, lgamma_k1, lgamma_theta_k);
        if (is_zero_count(k)) {
          const ZeroFactors f = zinb_zero_factors(mu, theta, log_r, std::exp(zeta));
          const double mu_theta = mu * theta;
          for (int j = 0; j < p; ++j) G[j] = G[j] + ((P * at(X, n, i, j)) * mu_theta) / f.D;
          for (int l = 0; l < q; ++l) G[p + l] = G[p + l] + f.zero_part * (P * at(Z, n, i, l));
          G[p + q] = G[p + q] + (f.theta_numer * P) / f.D;
        } else {
          const double count_factor = 1.0 - (k + theta) / (mu + theta);
          for (int j = 0; j < p; ++j) G[j] = G[j] + ((P * at(X, n, i, j)) * count_factor) * theta;
          for (int l = 0; l < q; ++l) G[p + l] = G[p + l] + (P * at(Z, n, i, l)) * o.pi0;
          const double d = zinb_dispersion_term(k, mu, theta, log_r, digamma_theta, digamma_w(k));
          G[p + q] = G[p + q] + d * P;
        }
        return P;
      };
      const Walk w = interval_walk(lower[i], upper[i], visit, [&] { G.clear(); }, law);
      if constexpr (Acc::kValue) acc.value(-std::log(w.S));
      // one division per entry, after the whole walk; an empty walk gives 0 / 0
      for (int m = 0; m < len; ++m) acc.grad(m, G[m] / w.divisor);
    } else {
      const Walk w = interval_walk(
          lower[i], upper[i], [&](double k) { return zinb_prob(k, o, lgamma_k1, lgamma_theta_k); },
          [] {}, law);
      acc.value(-std::log(w.S));
    }
    acc.end();
  }
  // chain rule to log(theta), once, also when there are no observations
  acc.finish(p + q, theta);
  return true;
}

}  // namespace


}  // namespace quenfold

using namespace quenfold;

extern "C" {

void ZinbNLL(const double *par, const double *y, const double *exposure, const double *X,
             const int *n_, const int *p_, const double *Z, const void * /*reserved*/,
             const int *q_, double *result) {
  ValueSum acc;
  zinb_complete(par, y, exposure, X, *n_, *p_, Z, *q_, acc);
  result[0] = acc.total;
}

void ZinbGrad(const double *par, const double *y, const double *exposure, const double *X,
              const int *n_, const int *p_, const double *Z, const void * /*reserved*/,
              const int *q_, double *result) {
  const int p = *p_, q = *q_;
  GradientSum acc(result, p + q + 1);
  zinb_complete(par, y, exposure, X, *n_, p, Z, q, acc);
}

void CensZinb(const double *par, const double *lower, const double *upper, const double *X,
              const int *n_, const int *p_, const double *Z, const void * /*reserved*/,
              const int *q_, double *result) {
  ValueSum acc;
  zinb_interval(par, lower, upper, X, *n_, *p_, Z, *q_, acc);
  result[0] = acc.total;
}

void CensZinbGrad(const double *par, const double *lower, const double *upper, const double *X,
                  const int *n_, const int *p_, const double *Z, const void * /*reserved*/,
                  const int *q_, double *result) {
  const int p = *p_, q = *q_;
  GradientSum acc(result, p + q + 1);
  if (!zinb_interval(par, lower, upper, X, *n_, p, Z, q, acc)) fill(result, p + q + 1, kNaN);
}

void EZinb(const double *par, const double *lower, const double *upper, const double *X,
           const int *n_, const int *p_, const double *Z, const void * /*reserved*/,
           const int *q_, double *result) {
  const int n = *n_, p = *p_, q = *q_;
  const double *gamma = par + p;
  const double theta = dispersion(par[p + q]);
  const double lgamma_theta = log_gamma(theta);
  LogFactorialTable lgamma_k1{LogFactorial{}};
  LogGammaThetaTable lgamma_theta_k{LogGammaShifted{theta}};
  for (int i = 0; i < n; ++i) {
    const ZinbObs o(theta, mean_plain(linear_predictor(par, X, n, p, i)),
                    zero_inflation(linear_predictor(gamma, Z, n, q, i)), lgamma_theta);
    double N = 0.0;
    const Walk w = interval_walk(
        lower[i], upper[i],
        [&](double k) {
          const double P = zinb_prob(k, o, lgamma_k1, lgamma_theta_k);
          if (!is_zero_count(k)) N = P * k + N;  // the count 0 adds to S only: no 0 * P
          return P;
        },
        [] {}, [&] { return TailLaw::negbin(o.mu, theta, o.keep); });
    // an empty walk gives 0 / 0, an endless one 0 / NaN; a right-censored
    // one takes its numerator from the tail walk
    result[i] = (w.right_censored ? w.N : N) / w.S;
  }
}

}  // extern "C"
