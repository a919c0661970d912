/*
 * Computes Poisson negative log-likelihoods and their gradients, for observed counts and for
 * interval-bounded ones. Each row forms a linear predictor eta and a mean exp(eta), which only the
 * observed-count routines multiply by exposure. The interval routines add up probabilities from
 * lower to upper.
 */
#include <cmath>
#include <vector>

#include "literal.h"

namespace literal {

void PoisNLL(const double *par, const double *y, const double *exposure, const double *X,
             const int *n, const int *p, double *result) {
  double s = 0;
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double mu = std::exp(eta) * exposure[i];
    double L = std::log(mu);
    double prod = y[i] * L;
    double diff = mu - prod;
    double t = lgam(y[i] + 1) + diff;
    s = t + s;
  }
  result[0] = s;
}

void PoisGrad(const double *par, const double *y, const double *exposure, const double *X,
              const int *n, const int *p, double *result) {
  // Rows accumulate into result, so whatever the caller left there must be cleared first.
  for (int j = 0; j < *p; j++) result[j] = 0;
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double mu = std::exp(eta) * exposure[i];
    // The derivative of mu - y log(mu) by eta is mu - y; lgam(y + 1) does not depend on par.
    for (int j = 0; j < *p; j++) result[j] = result[j] + (mu - y[i]) * X[i + (long)j * *n];
  }
}

void CensPois(const double *par, const double *lower, const double *upper, const double *X,
              const int *n, const int *p, double *result) {
  double s = 0;
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double mu = std::exp(eta);
    double S = 0;
    for (double k = lower[i]; k <= upper[i]; k = k + 1) {
      // Without exposure eta is log(mu) itself, so no logarithm is needed. For mu = 1 and the
      // interval 0 to 1, S = 2 exp(-1) = 0.736.
      double P = std::exp((k * eta - mu) - lgam(k + 1));
      S = P + S;
    }
    s = s - std::log(S);
  }
  result[0] = s;
}

void CensPoisGrad(const double *par, const double *lower, const double *upper, const double *X,
                  const int *n, const int *p, double *result) {
  // A negative p would otherwise convert to a huge unsigned size.
  std::vector<double> D(*p > 0 ? *p : 0);
  for (int j = 0; j < *p; j++) result[j] = 0;
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double mu = std::exp(eta);
    double S = 0;
    for (int j = 0; j < *p; j++) D[j] = 0;
    for (double k = lower[i]; k <= upper[i]; k = k + 1) {
      double P = std::exp((k * eta - mu) - lgam(k + 1));
      for (int j = 0; j < *p; j++) D[j] = (X[i + (long)j * *n] * P) * (mu - k) + D[j];
      S = P + S;
    }
    // Dividing by S turns the P-weighted sum into the gradient of -log(S).
    for (int j = 0; j < *p; j++) result[j] = result[j] + D[j] / S;
  }
}

}  // namespace literal
