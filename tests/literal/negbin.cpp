/*
 * Computes negative binomial negative log-likelihoods and gradients, for observed counts and for
 * counts known only to lie in an interval. Each row turns its covariates into a mean mu, scaled by
 * exposure for observed counts only, and adds its share to result. The log of theta sits in par
 * right after the p coefficients, and its derivative takes the matching last slot.
 */
#include <cmath>
#include <vector>

#include "literal.h"

namespace literal {

void NegbinNLL(const double *par, const double *y, const double *exposure, const double *X,
               const int *n, const int *p, double *result) {
  double theta = std::exp(par[*p]);
  double total = 0;
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    // X is column-major with n rows; the cast widens the index product before it is formed.
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double mu = std::exp(eta) * exposure[i];
    double s = theta + mu;
    double term = lgam(y[i] + 1);
    term = term + lgam(theta);
    term = term - lgam(theta + y[i]);
    term = term - theta * std::log(theta / s);
    // With theta = mu = 1 and y = 1 the term comes to 2 log 2 = 1.386, that is, a probability of
    // 1/4.
    term = term - y[i] * std::log(mu / s);
    total = total + term;
  }
  result[0] = total;
}

void NegbinGrad(const double *par, const double *y, const double *exposure, const double *X,
                const int *n, const int *p, double *result) {
  for (int j = 0; j <= *p; j++) result[j] = 0;
  double theta = std::exp(par[*p]);
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double mu = std::exp(eta) * exposure[i];
    for (int j = 0; j < *p; j++) {
      double a = X[i + (long)j * *n] * theta;
      double b = a * (mu - y[i]);
      result[j] = result[j] + b / (mu + theta);
    }
    // Derivative by theta itself; the chain-rule factor for log(theta) waits until all rows are
    // summed.
    double w = theta + y[i];
    double t = w / (theta + mu) - 1;
    double u = std::log((theta + mu) / theta) + t;
    double v = digam(theta) + u;
    double d = v - digam(w);
    result[*p] = result[*p] + d;
  }
  result[*p] = result[*p] * theta;
}

void CensNegbin(const double *par, const double *lower, const double *upper, const double *X,
                const int *n, const int *p, double *result) {
  double theta = std::exp(par[*p]);
  double total = 0;
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double mu = std::exp(eta);
    double s = theta + mu;
    double S = 0;
    // Both ends count, and upper must be finite for the walk to end. With theta = mu = 1, the
    // interval 0 to 1 gives S = 0.5 + 0.25; an empty one leaves S at 0 and the total at infinity.
    for (double k = lower[i]; k <= upper[i]; k = k + 1) {
      double L = -lgam(k + 1);
      L = L - lgam(theta);
      L = L + lgam(theta + k);
      L = L + theta * std::log(theta / s);
      L = L + k * std::log(mu / s);
      double P = std::exp(L);
      S = S + P;
    }
    total = total - std::log(S);
  }
  result[0] = total;
}

void CensNegbinGrad(const double *par, const double *lower, const double *upper, const double *X,
                    const int *n, const int *p, double *result) {
  std::vector<double> G(*p + 1);
  for (int j = 0; j <= *p; j++) result[j] = 0;
  double theta = std::exp(par[*p]);
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double mu = std::exp(eta);
    double S = 0;
    for (int j = 0; j <= *p; j++) G[j] = 0;
    for (double k = lower[i]; k <= upper[i]; k = k + 1) {
      // The terms are added in another order than in CensNegbin, so the last bits may differ.
      double L = theta * std::log(theta / (theta + mu));
      L = L + lgam(theta + k);
      L = L + k * std::log(mu / (theta + mu));
      L = L - lgam(k + 1);
      L = L - lgam(theta);
      double P = std::exp(L);
      for (int j = 0; j < *p; j++) {
        double a = P * X[i + (long)j * *n];
        a = a * theta;
        a = a * (mu - k);
        G[j] = G[j] + a / (mu + theta);
      }
      double w = theta + k;
      double t = w / (theta + mu) - 1;
      double u = std::log((theta + mu) / theta) + t;
      double v = digam(theta) + u;
      double g = v - digam(w);
      S = S + P;
      G[*p] = G[*p] + g * P;
    }
    // The row's gradient is the mean of the per-count gradients weighted by P, hence the division
    // by S; an empty interval gives 0/0, a NaN.
    for (int j = 0; j <= *p; j++) result[j] = result[j] + G[j] / S;
  }
  result[*p] = result[*p] * theta;
}

}  // namespace literal
