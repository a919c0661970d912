/*
 * Evaluates the zero-inflated Poisson model: negative log-likelihoods and gradients, for observed
 * counts and for intervals. Each row derives a mean from X and a zero-inflation probability from
 * Z, then follows one formula for a count of zero and another for the rest. par and the gradients
 * hold the p count coefficients first and the q zero-part ones after them, with no dispersion
 * entry. No state is kept between calls.
 */
#include <cmath>
#include <vector>

#include "literal.h"

namespace literal {

void ZipNLL(const double *par, const double *y, const double *exposure, const double *X,
            const int *n, const int *p, const double *Z, const void *, const int *q,
            double *result) {
  double total = 0;
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double zeta = 0;
    for (int l = 0; l < *q; l++) zeta = zeta + par[*p + l] * Z[i + (long)l * *n];
    double mu = std::exp(eta) * exposure[i];
    double logmu = std::log(mu);
    double pi = 1 / (std::exp(-zeta) + 1);
    if (y[i] == 0.0) {
      // A zero comes from the inflation part or from the Poisson part, so the two add before the
      // logarithm. With mu = log 2 and pi = 0.5 the sum is 0.75, which adds 0.288.
      total = total - std::log(std::exp(-mu) * (1 - pi) + pi);
    } else {
      total = total + (lgam(y[i] + 1) + ((mu - std::log(1 - pi)) - y[i] * logmu));
    }
  }
  result[0] = total;
}

void ZipGrad(const double *par, const double *y, const double *exposure, const double *X,
             const int *n, const int *p, const double *Z, const void *, const int *q,
             double *result) {
  for (int m = 0; m < *p + *q; m++) result[m] = 0;
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double zeta = 0;
    for (int l = 0; l < *q; l++) zeta = zeta + par[*p + l] * Z[i + (long)l * *n];
    double mu = std::exp(eta) * exposure[i];
    double ez = std::exp(zeta);
    double pi = 1 / (std::exp(-zeta) + 1);
    if (y[i] == 0.0) {
      for (int j = 0; j < *p; j++) {
        // D is the zero probability scaled by exp(mu) * (1 + ez), which clears the fractions from
        // both derivatives. For mu = log 2 and zeta = 0, D = 3 and the weight on Z is -0.5 / 3 =
        // -0.167.
        double D = std::exp(mu) * ez + 1;
        result[j] = result[j] + (mu * X[i + (long)j * *n]) / D;
      }
      for (int l = 0; l < *q; l++) {
        double D = std::exp(mu) * ez + 1;
        result[*p + l] = result[*p + l] + ((std::exp(mu) - 1) * (-pi)) / D * Z[i + (long)l * *n];
      }
    } else {
      // The inflation part drops out of the count slope here, leaving the plain Poisson mu - y.
      for (int j = 0; j < *p; j++) result[j] = result[j] + (mu - y[i]) * X[i + (long)j * *n];
      for (int l = 0; l < *q; l++) result[*p + l] = result[*p + l] + pi * Z[i + (long)l * *n];
    }
  }
}

void CensZip(const double *par, const double *lower, const double *upper, const double *X,
             const int *n, const int *p, const double *Z, const void *, const int *q,
             double *result) {
  double total = 0;
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double zeta = 0;
    for (int l = 0; l < *q; l++) zeta = zeta + par[*p + l] * Z[i + (long)l * *n];
    double mu = std::exp(eta);
    double pi = 1 / (std::exp(-zeta) + 1);
    double S = 0;
    for (double k = lower[i]; k <= upper[i]; k = k + 1) {
      double P;
      // With mu = 1 and pi = 0.5, the interval 0 to 1 gives 0.684 + 0.184 = 0.868. An empty
      // interval leaves S at 0, so the total becomes infinite.
      if (k == 0.0) P = std::exp(-mu) * (1 - pi) + pi;
      else P = std::exp((k * eta + (std::log(1 - pi) - mu)) - lgam(k + 1));
      S = P + S;
    }
    total = total - std::log(S);
  }
  result[0] = total;
}

void CensZipGrad(const double *par, const double *lower, const double *upper, const double *X,
                 const int *n, const int *p, const double *Z, const void *, const int *q,
                 double *result) {
  std::vector<double> scratch(*p + *q > 0 ? *p + *q : 0);
  for (int m = 0; m < *p + *q; m++) result[m] = 0;
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double zeta = 0;
    for (int l = 0; l < *q; l++) zeta = zeta + par[*p + l] * Z[i + (long)l * *n];
    double mu = std::exp(eta);
    double ez = std::exp(zeta);
    double pi = 1 / (std::exp(-zeta) + 1);
    double S = 0;
    // Each row is normalised by its own S, so nothing may carry over from the row before.
    for (int m = 0; m < *p + *q; m++) scratch[m] = 0;
    for (double k = lower[i]; k <= upper[i]; k = k + 1) {
      double P;
      if (k == 0.0) {
        P = std::exp(-mu) * (1 - pi) + pi;
        double D = std::exp(mu) * ez + 1;
        for (int j = 0; j < *p; j++)
          scratch[j] = scratch[j] + ((P * X[i + (long)j * *n]) * mu) / D;
        for (int l = 0; l < *q; l++)
          scratch[*p + l] =
              scratch[*p + l] + ((std::exp(mu) - 1) * (-pi)) / D * (P * Z[i + (long)l * *n]);
      } else {
        // Here 1 - pi multiplies outside the exponential, while CensZip adds its logarithm inside;
        // the values agree mathematically but may round differently.
        P = std::exp((k * eta - mu) - lgam(k + 1)) * (1 - pi);
        for (int j = 0; j < *p; j++)
          scratch[j] = scratch[j] + (P * X[i + (long)j * *n]) * (mu - k);
        for (int l = 0; l < *q; l++)
          scratch[*p + l] = scratch[*p + l] + (P * Z[i + (long)l * *n]) * pi;
      }
      S = S + P;
    }
    // The weighted sums become averages over the interval, which is the gradient of -log(S).
    for (int m = 0; m < *p + *q; m++) result[m] = result[m] + scratch[m] / S;
  }
}

}  // namespace literal
