// Poisson regression with a log link.
//
// Complete data, mean mu_i = exp(eta_i) * exposure_i:
//   -log P(y; mu)      = lgamma(y + 1) + (mu - y log mu)
//   d/d par[j]         = (mu_i - y_i) X(i, j)
//
// Interval data, mean mu_i = exp(eta_i), count known to lie in [lower, upper]:
//   P_k                = exp((k eta - mu) - lgamma(k + 1))
//   S_i                = sum over the walk of P_k
//   -log-likelihood    = -sum_i log S_i
//   d/d par[j]         = sum_k X(i, j) P_k (mu_i - k) / S_i
//
// lgamma(k + 1) of whole counts comes from a per-call table that holds
// exactly what the direct call gives.
#include "blocks.h"
#include "quenfold.h"

namespace quenfold {
namespace {

// -log P(y; mu), with log mu taken of the mean itself (not eta + log exposure);
// lgamma_y1 = lgamma(y + 1).
inline double pois_nll_term(double y, double mu, double lgamma_y1) {
  const double L = std::log(mu);
  return lgamma_y1 + (mu - y * L);
}

// P(k; mu) with eta standing for log mu; the mean carries no exposure.
// lgamma_k1 = lgamma(k + 1).
inline double pois_prob(double k, double eta, double mu, double lgamma_k1) {
  return std::exp((k * eta - mu) - lgamma_k1);
}

}  // namespace
}  // namespace quenfold

using namespace quenfold;

extern "C" {

void PoisNLL(const double *par, const double *y, const double *exposure, const double *X,
             const int *n_, const int *p_, double *result) {
  const int n = *n_, p = *p_;
  LogFactorialTable lgamma_k1{LogFactorial{}};
  double s = 0.0;
  for (int i = 0; i < n; ++i) {
    const double mu = mean_exposed(linear_predictor(par, X, n, p, i), exposure[i]);
    s = pois_nll_term(y[i], mu, lgamma_k1(y[i])) + s;
  }
  result[0] = s;
}

void PoisGrad(const double *par, const double *y, const double *exposure, const double *X,
              const int *n_, const int *p_, double *result) {
  const int n = *n_, p = *p_;
  fill(result, p, 0.0);
  for (int i = 0; i < n; ++i) {
    const double mu = mean_exposed(linear_predictor(par, X, n, p, i), exposure[i]);
    const double residual = mu - y[i];
    for (int j = 0; j < p; ++j) result[j] = result[j] + residual * at(X, n, i, j);
  }
}

void CensPois(const double *par, const double *lower, const double *upper, const double *X,
              const int *n_, const int *p_, double *result) {
  const int n = *n_, p = *p_;
  LogFactorialTable lgamma_k1{LogFactorial{}};
  double s = 0.0;
  for (int i = 0; i < n; ++i) {
    const double eta = linear_predictor(par, X, n, p, i);
    const double mu = mean_plain(eta);
    const double S = interval_sum(lower[i], upper[i], [&](double k) {
      return pois_prob(k, eta, mu, lgamma_k1(k));
    });
    s = s - std::log(S);
  }
  result[0] = s;
}

void CensPoisGrad(const double *par, const double *lower, const double *upper, const double *X,
                  const int *n_, const int *p_, double *result) {
  const int n = *n_, p = *p_;
  Scratch D(p);
  if (!D.ok()) {
    fill(result, p, kNaN);
    return;
  }
  fill(result, p, 0.0);
  LogFactorialTable lgamma_k1{LogFactorial{}};
  for (int i = 0; i < n; ++i) {
    const double eta = linear_predictor(par, X, n, p, i);
    const double mu = mean_plain(eta);
    D.clear();
    const double S = interval_sum(lower[i], upper[i], [&](double k) {
      const double P = pois_prob(k, eta, mu, lgamma_k1(k));
      const double residual = mu - k;
      for (int j = 0; j < p; ++j) D[j] = (at(X, n, i, j) * P) * residual + D[j];
      return P;
    });
    // one division per entry, after the whole walk
    for (int j = 0; j < p; ++j) result[j] = result[j] + D[j] / S;
  }
}

}  // extern "C"
