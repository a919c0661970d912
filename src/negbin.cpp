// Negative binomial regression with a log link and one dispersion theta,
// parametrised as log(theta) in the last entry of par.
//
// With s = theta + mu, the probability of a count k (mean mu, variance
// mu + mu^2 / theta) is
//   log P(k; mu, theta) = lgamma(theta + k) - lgamma(k + 1) - lgamma(theta)
//                         + theta log(theta / s) + k log(mu / s).
// The quotients theta/s and mu/s are formed first and each goes to log as it
// is; the log-probability is never assembled from log theta, log mu, log s.
//
// Complete data, mu_i = exp(eta_i) * exposure_i:
//   -log-likelihood = sum_i -log P(y_i; mu_i, theta)
//   d/d par[j]      = sum_i theta (mu_i - y_i) X(i, j) / (mu_i + theta)
//   d/d theta       = sum_i d(y_i),  with
//   d(c)            = digamma(theta) - digamma(theta + c)
//                     + log((theta + mu) / theta) + (theta + c) / (theta + mu) - 1.
//
// Interval data, mu_i = exp(eta_i), count known to lie in [lower, upper]:
//   S_i             = sum over the walk of P(k; mu_i, theta)
//   -log-likelihood = -sum_i log S_i
//   d/d par[j]      = sum_i sum_k P_k theta (mu_i - k) X(i, j) / (mu_i + theta) / S_i
//   d/d theta       = sum_i sum_k d(k) P_k / S_i.
// An upper end of +inf (right censoring) sums the whole tail k >= lower, by
// the walks of interval_walk in the building blocks.
//
// Both gradients accumulate the dispersion entry with respect to theta and
// multiply the sum by theta once, after the last observation, which makes it
// the derivative with respect to log(theta).  digamma is the numerical
// quotient of the building blocks, never an analytic digamma.
//
// The three routines that form log P add its five terms in three different
// orders.  Each order is kept as it is: where theta dwarfs mu and k the
// terms are huge and cancel, so a regrouping changes far more than the last
// bit.  Large theta gets no Poisson limit and the count gets no branch.
//
// lgamma(k + 1), lgamma(theta + k) and digamma(theta + k) of whole counts
// come from per-call tables that hold exactly what the direct call gives.
#include "accumulate.h"
#include "blocks.h"
#include "quenfold.h"

namespace quenfold {
namespace {

// -log P(y; mu, theta), combined strictly from left to right:
//   lgamma(y + 1) + lgamma(theta) - lgamma(theta + y) - theta log(theta/s) - y log(mu/s).
// It is never exponentiated, so it stays finite where P underflows.
inline double negbin_nll_term(double y, double mu, double theta, double lgamma_y1,
                              double lgamma_theta, double lgamma_theta_y) {
  const double s = theta + mu;
  return lgamma_y1 + lgamma_theta - lgamma_theta_y - theta * std::log(theta / s) -
         y * std::log(mu / s);
}

// What log P(k; mu, theta) needs besides k, for one observation of interval
// data.  Each is the same function of the same arguments for every k of the
// walk, so forming it once per observation changes no bit.
struct NegbinObs {
  double theta, mu;
  double s;                // theta + mu
  double theta_log_ratio;  // theta * log(theta / s)
  double log_mu_ratio;     // log(mu / s)
  double lgamma_theta;

  NegbinObs(double theta_, double mu_, double lgamma_theta_)
      : theta(theta_),
        mu(mu_),
        s(theta_ + mu_),
        theta_log_ratio(theta_ * std::log(theta_ / s)),
        log_mu_ratio(std::log(mu_ / s)),
        lgamma_theta(lgamma_theta_) {}
};

// P(k) for the interval likelihood, its exponent combined left to right as
//   -lgamma(k + 1) - lgamma(theta) + lgamma(theta + k) + theta log(theta/s) + k log(mu/s).
inline double cens_prob(double k, const NegbinObs &o, double lgamma_k1, double lgamma_theta_k) {
  return std::exp(-lgamma_k1 - o.lgamma_theta + lgamma_theta_k + o.theta_log_ratio +
                  k * o.log_mu_ratio);
}

// P(k) for the interval gradient, in its own left-to-right order:
//   theta log(theta/s) + lgamma(theta + k) + k log(mu/s) - lgamma(k + 1) - lgamma(theta).
inline double cens_grad_prob(double k, const NegbinObs &o, double lgamma_k1,
                             double lgamma_theta_k) {
  return std::exp(o.theta_log_ratio + lgamma_theta_k + k * o.log_mu_ratio - lgamma_k1 -
                  o.lgamma_theta);
}

// d/d par[j] of -log P(y) for complete data: (x theta)(mu - y) / (mu + theta),
// multiplied in that order and divided last.
inline double count_term(double x, double theta, double mu, double y) {
  return (x * theta) * (mu - y) / (mu + theta);
}

// The same term weighted by P for interval data: P x theta (mu - k) / (mu + theta),
// multiplied from left to right and divided last.
inline double cens_count_term(double P, double x, double theta, double mu, double k) {
  return P * x * theta * (mu - k) / (mu + theta);
}

// d/d theta of -log P(c; mu, theta), formed in the steps
//   t = (theta + c)/s - 1,  u = log(s/theta) + t,  v = digamma(theta) + u,
//   d = v - digamma(theta + c),
// with s = theta + mu and log(s/theta), digamma(theta), digamma(theta + c)
// passed in.  For c = 0 the two digamma values are equal and d is
// log(s/theta) + theta/s - 1 up to rounding.
inline double dispersion_term(double c, double theta, double s, double log_s_ratio,
                              double digamma_theta, double digamma_theta_c) {
  const double w = theta + c;
  const double t = w / s - 1.0;
  const double u = log_s_ratio + t;
  const double v = digamma_theta + u;
  return v - digamma_theta_c;
}

// Complete data.  The value and the gradient share the mean; lgamma(theta)
// and digamma(theta) are formed once, and only when their part is wanted.
template <class Acc>
void negbin_complete(const double *par, const double *y, const double *exposure, const double *X,
                     int n, int p, Acc &acc) {
  const double theta = dispersion(par[p]);
  const double lgamma_theta = Acc::kValue ? log_gamma(theta) : 0.0;
  const double digamma_theta = Acc::kGradient ? numeric_digamma(theta) : 0.0;
  LogFactorialTable lgamma_k1{LogFactorial{}};
  LogGammaThetaTable lgamma_theta_k{LogGammaShifted{theta}};
  DigammaThetaTable digamma_theta_k{DigammaShifted{theta}};
  for (int i = 0; i < n; ++i) {
    if (!acc.begin(i)) continue;
    const double mu = mean_exposed(linear_predictor(par, X, n, p, i), exposure[i]);
    if constexpr (Acc::kValue)
      acc.value(negbin_nll_term(y[i], mu, theta, lgamma_k1(y[i]), lgamma_theta,
                                lgamma_theta_k(y[i])));
    if constexpr (Acc::kGradient) {
      const double s = theta + mu;
      for (int j = 0; j < p; ++j) acc.grad(j, count_term(at(X, n, i, j), theta, mu, y[i]));
      acc.grad(p, dispersion_term(y[i], theta, s, std::log(s / theta), digamma_theta,
                                  digamma_theta_k(y[i])));
    }
    acc.end();
  }
  // chain rule to log(theta), once, also when there are no observations
  acc.finish(p, theta);
}

// Interval data.  The likelihood and the gradient add the terms of log P in
// different orders, so each keeps its own walk.  False when the scratch
// vector could not be had.
template <class Acc>
bool negbin_interval(const double *par, const double *lower, const double *upper, const double *X,
                     int n, int p, Acc &acc) {
  Scratch G(Acc::kGradient ? p + 1 : 0);
  if (!G.ok()) return false;
  const double theta = dispersion(par[p]);
  const double lgamma_theta = log_gamma(theta);
  const double digamma_theta = Acc::kGradient ? numeric_digamma(theta) : 0.0;
  LogFactorialTable lgamma_k1{LogFactorial{}};
  LogGammaThetaTable lgamma_theta_k{LogGammaShifted{theta}};
  DigammaThetaTable digamma_theta_k{DigammaShifted{theta}};
  for (int i = 0; i < n; ++i) {
    if (!acc.begin(i)) continue;
    const NegbinObs o(theta, mean_plain(linear_predictor(par, X, n, p, i)), lgamma_theta);
    const auto law = [&] { return TailLaw::negbin(o.mu, theta, 1.0); };
    if constexpr (Acc::kValue) {
      const Walk w = interval_walk(
          lower[i], upper[i],
          [&](double k) { return cens_prob(k, o, lgamma_k1(k), lgamma_theta_k(k)); }, [] {},
          law);
      acc.value(-std::log(w.S));
    }
    if constexpr (Acc::kGradient) {
      const double log_s_ratio = std::log(o.s / theta);
      G.clear();
      const Walk w = interval_walk(
          lower[i], upper[i],
          [&](double k) {
            const double P = cens_grad_prob(k, o, lgamma_k1(k), lgamma_theta_k(k));
            for (int j = 0; j < p; ++j)
              G[j] = G[j] + cens_count_term(P, at(X, n, i, j), theta, o.mu, k);
            const double d =
                dispersion_term(k, theta, o.s, log_s_ratio, digamma_theta, digamma_theta_k(k));
            G[p] = G[p] + d * P;
            return P;
          },
          [&] { G.clear(); }, law);
      // one division per entry, after the whole walk
      for (int m = 0; m <= p; ++m) acc.grad(m, G[m] / w.divisor);
    }
    acc.end();
  }
  // chain rule to log(theta), once, also when there are no observations
  acc.finish(p, theta);
  return true;
}

}  // namespace


}  // namespace quenfold

using namespace quenfold;

extern "C" {

void NegbinNLL(const double *par, const double *y, const double *exposure, const double *X,
               const int *n_, const int *p_, double *result) {
  ValueSum acc;
  negbin_complete(par, y, exposure, X, *n_, *p_, acc);
  result[0] = acc.total;
}

void NegbinGrad(const double *par, const double *y, const double *exposure, const double *X,
                const int *n_, const int *p_, double *result) {
  const int p = *p_;
  GradientSum acc(result, p + 1);
  negbin_complete(par, y, exposure, X, *n_, p, acc);
}

void CensNegbin(const double *par, const double *lower, const double *upper, const double *X,
                const int *n_, const int *p_, double *result) {
  ValueSum acc;
  negbin_interval(par, lower, upper, X, *n_, *p_, acc);
  result[0] = acc.total;
}

void CensNegbinGrad(const double *par, const double *lower, const double *upper, const double *X,
                    const int *n_, const int *p_, double *result) {
  const int p = *p_;
  GradientSum acc(result, p + 1);
  if (!negbin_interval(par, lower, upper, X, *n_, p, acc)) fill(result, p + 1, kNaN);
}

}  // extern "C"
