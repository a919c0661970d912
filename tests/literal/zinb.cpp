/*
 * Evaluates the zero-inflated negative binomial model: negative log-likelihoods, gradients and the
 * expected count within an interval. Each row builds a mean mu from X and a zero-inflation
 * probability pi from Z, then treats a count of zero apart from the others, because a zero can
 * come from either part of the mixture. par holds p count coefficients, q zero-part coefficients
 * and log(theta), and the gradients use the same order. The unnamed pointer argument is never
 * read.
 */
#include <cmath>
#include <vector>

#include "literal.h"

namespace literal {

// P(k; mu, pi, theta), formed from scratch at every call.
static double zinb_p(double k, double mu, double pi, double theta) {
  double s = theta + mu;
  // Only an exact zero, of either sign, receives the extra mass pi. With theta = mu = 1 and pi =
  // 0.5 this gives 0.5 * 0.5 + 0.5 = 0.75.
  if (k == 0.0) {
    double f0 = std::exp(theta * std::log(theta / s));
    return f0 * (1 - pi) + pi;
  }
  // Summed as logarithms, since the gamma functions themselves would overflow for large counts.
  double A = theta * std::log(theta / s);
  A = A + lgam(theta + k);
  A = A + k * std::log(mu / s);
  A = A - lgam(k + 1);
  A = A - lgam(theta);
  return std::exp(A) * (1 - pi);
}

void ZinbNLL(const double *par, const double *y, const double *exposure, const double *X,
             const int *n, const int *p, const double *Z, const void *, const int *q,
             double *result) {
  double theta = std::exp(par[*p + *q]);
  double total = 0;
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double zeta = 0;
    for (int l = 0; l < *q; l++) zeta = zeta + par[*p + l] * Z[i + (long)l * *n];
    double mu = std::exp(eta) * exposure[i];
    // Logistic function of zeta: 0 gives 0.5. At zeta = 40 it rounds to exactly 1, and a nonzero
    // count then costs infinity through log(1 - pi).
    double pi = 1 / (std::exp(-zeta) + 1);
    if (y[i] == 0.0) {
      double s = theta + mu;
      double f0 = std::exp(theta * std::log(theta / s));
      double P0 = f0 * (1 - pi) + pi;
      total = total - std::log(P0);
    } else {
      double s = theta + mu;
      double term = lgam(y[i] + 1);
      term = term - std::log(1 - pi);
      term = term + lgam(theta);
      term = term - lgam(theta + y[i]);
      term = term - theta * std::log(theta / s);
      term = term - y[i] * std::log(mu / s);
      total = total + term;
    }
  }
  result[0] = total;
}

void ZinbGrad(const double *par, const double *y, const double *exposure, const double *X,
              const int *n, const int *p, const double *Z, const void *, const int *q,
              double *result) {
  // There are p + q + 1 slots, so the bound is inclusive.
  for (int m = 0; m <= *p + *q; m++) result[m] = 0;
  double theta = std::exp(par[*p + *q]);
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double zeta = 0;
    for (int l = 0; l < *q; l++) zeta = zeta + par[*p + l] * Z[i + (long)l * *n];
    double mu = std::exp(eta) * exposure[i];
    double E = std::exp(zeta);
    double pi = 1 / (std::exp(-zeta) + 1);
    if (y[i] == 0.0) {
      double r = (mu + theta) / theta;
      // g is the reciprocal of the negative binomial probability of zero. Multiplying through by
      // it leaves g * E + 1 as the common denominator of all three zero-count derivatives.
      double g = std::exp(theta * std::log(r));
      // For theta = mu = 1 and zeta = 0: r = 2, g = 2, E = 1 and D = 6, so the weight on X is 1/6
      // and the one on Z is 1/3 - 1/2 = -1/6.
      double D = (g * E + 1) * (mu + theta);
      for (int j = 0; j < *p; j++)
        result[j] = result[j] + ((mu * theta) * X[i + (long)j * *n]) / D;
      for (int l = 0; l < *q; l++)
        result[*p + l] = result[*p + l] + (1 / (g * E + 1) - 1 / (E + 1)) * Z[i + (long)l * *n];
      result[*p + *q] = result[*p + *q] + (std::log(r) * (mu + theta) - mu) / D;
    } else {
      // The bracket equals (mu - y) / (mu + theta), so the slope vanishes where the count meets
      // its mean.
      for (int j = 0; j < *p; j++)
        result[j] = result[j] + ((1 - (y[i] + theta) / (mu + theta)) * X[i + (long)j * *n]) * theta;
      // A nonzero count depends on zeta only through -log(1 - pi), whose derivative is pi.
      for (int l = 0; l < *q; l++) result[*p + l] = result[*p + l] + Z[i + (long)l * *n] * pi;
      double w = y[i] + theta;
      double t = w / (mu + theta) - 1;
      double u = std::log((mu + theta) / theta) + t;
      double v = digam(theta) + u;
      double d = v - digam(w);
      result[*p + *q] = result[*p + *q] + d;
    }
  }
  // Both branches summed derivatives by theta; par holds its logarithm, so the chain rule adds one
  // factor of theta, applied once here.
  result[*p + *q] = result[*p + *q] * theta;
}

void CensZinb(const double *par, const double *lower, const double *upper, const double *X,
              const int *n, const int *p, const double *Z, const void *, const int *q,
              double *result) {
  double theta = std::exp(par[*p + *q]);
  double total = 0;
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double zeta = 0;
    for (int l = 0; l < *q; l++) zeta = zeta + par[*p + l] * Z[i + (long)l * *n];
    double mu = std::exp(eta);
    double pi = 1 / (std::exp(-zeta) + 1);
    double S = 0;
    // Continuing with theta = mu = 1 and pi = 0.5, the interval 0 to 1 gives S = 0.75 + 0.125 =
    // 0.875.
    for (double k = lower[i]; k <= upper[i]; k = k + 1) {
      double P = zinb_p(k, mu, pi, theta);
      S = P + S;
    }
    total = total - std::log(S);
  }
  result[0] = total;
}

void CensZinbGrad(const double *par, const double *lower, const double *upper, const double *X,
                  const int *n, const int *p, const double *Z, const void *, const int *q,
                  double *result) {
  std::vector<double> G(*p + *q + 1);
  for (int m = 0; m <= *p + *q; m++) result[m] = 0;
  double theta = std::exp(par[*p + *q]);
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double zeta = 0;
    for (int l = 0; l < *q; l++) zeta = zeta + par[*p + l] * Z[i + (long)l * *n];
    double mu = std::exp(eta);
    double E = std::exp(zeta);
    double pi = 1 / (std::exp(-zeta) + 1);
    double S = 0;
    // G belongs to one row and must start from zero, because it is divided by that row's own S.
    for (int m = 0; m <= *p + *q; m++) G[m] = 0;
    for (double k = lower[i]; k <= upper[i]; k = k + 1) {
      double r = (mu + theta) / theta;
      double P;
      // k steps by 1 from lower, so this branch runs only if the walk lands on zero: a lower bound
      // of 0.5 goes to 1.5 and misses it.
      if (k == 0.0) {
        double f0 = std::exp(theta * std::log(theta / (mu + theta)));
        P = f0 * (1 - pi) + pi;
        double g = std::exp(theta * std::log(r));
        double D = (g * E + 1) * (mu + theta);
        // These are the zero-count terms of ZinbGrad, each weighted by P.
        for (int j = 0; j < *p; j++)
          G[j] = G[j] + ((P * X[i + (long)j * *n]) * (mu * theta)) / D;
        for (int l = 0; l < *q; l++)
          G[*p + l] = G[*p + l] + (1 / (g * E + 1) - 1 / (1 + E)) * (P * Z[i + (long)l * *n]);
        G[*p + *q] = G[*p + *q] + ((std::log(r) * (mu + theta) - mu) * P) / D;
      } else {
        double A = theta * std::log(theta / (theta + mu));
        A = A + lgam(theta + k);
        A = A + k * std::log(mu / (theta + mu));
        A = A - lgam(k + 1);
        A = A - lgam(theta);
        P = std::exp(A) * (1 - pi);
        for (int j = 0; j < *p; j++)
          G[j] = G[j] + ((P * X[i + (long)j * *n]) * (1 - (k + theta) / (mu + theta))) * theta;
        for (int l = 0; l < *q; l++) G[*p + l] = G[*p + l] + (P * Z[i + (long)l * *n]) * pi;
        double w = k + theta;
        double t = w / (mu + theta) - 1;
        double u = std::log(r) + t;
        double v = digam(theta) + u;
        double d = v - digam(w);
        // d is still a derivative by theta; the factor theta follows after the last row.
        G[*p + *q] = G[*p + *q] + d * P;
      }
      S = S + P;
    }
    // An empty interval has S = 0 and turns these sums into NaN.
    for (int m = 0; m <= *p + *q; m++) result[m] = result[m] + G[m] / S;
  }
  result[*p + *q] = result[*p + *q] * theta;
}

void EZinb(const double *par, const double *lower, const double *upper, const double *X,
           const int *n, const int *p, const double *Z, const void *, const int *q,
           double *result) {
  double theta = std::exp(par[*p + *q]);
  for (int i = 0; i < *n; i++) {
    double eta = 0;
    for (int j = 0; j < *p; j++) eta = eta + par[j] * X[i + (long)j * *n];
    double zeta = 0;
    for (int l = 0; l < *q; l++) zeta = zeta + par[*p + l] * Z[i + (long)l * *n];
    double mu = std::exp(eta);
    double pi = 1 / (std::exp(-zeta) + 1);
    double N = 0;
    double S = 0;
    // N gathers count times probability and S the probability, so N / S is the mean count given
    // the interval. With P(0) = 0.75 and P(1) = 0.125 that is 0.125 / 0.875 = 0.143.
    for (double k = lower[i]; k <= upper[i]; k = k + 1) {
      double P = zinb_p(k, mu, pi, theta);
      S = S + P;
      if (k != 0.0) N = P * k + N;
    }
    // One value per row, so result needs n entries here, not one per parameter.
    result[i] = N / S;
  }
}

}  // namespace literal
