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
// An upper end of +inf (right censoring) sums the whole tail k >= lower, by
// the walks of interval_walk in the building blocks.
//
// lgamma(k + 1) of whole counts comes from a per-call table that holds
// exactly what the direct call gives.
#include "accumulate.h"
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

// Complete data.  The value and the gradient share only the mean.
template <class Acc>
void pois_complete(const double *par, const double *y, const double *exposure, const double *X,
                   int n, int p, Acc &acc) {
  LogFactorialTable lgamma_k1{LogFactorial{}};
  for (int i = 0; i < n; ++i) {
    if (!acc.begin(i)) continue;
    const double mu = mean_exposed(linear_predictor(par, X, n, p, i), exposure[i]);
    if constexpr (Acc::kValue) acc.value(pois_nll_term(y[i], mu, lgamma_k1(y[i])));
    if constexpr (Acc::kGradient) {
      const double residual = mu - y[i];
      for (int j = 0; j < p; ++j) acc.grad(j, residual * at(X, n, i, j));
    }
    acc.end();
  }
}

// Interval data.  The likelihood and the gradient walk the same P_k, so
// when both are wanted one walk gives both.  False when the scratch vector
// could not be had.
template <class Acc>
bool pois_interval(const double *par, const double *lower, const double *upper, const double *X,
                   int n, int p, Acc &acc) {
  Scratch D(Acc::kGradient ? p : 0);
  if (!D.ok()) return false;
  LogFactorialTable lgamma_k1{LogFactorial{}};
  for (int i = 0; i < n; ++i) {
    if (!acc.begin(i)) continue;
    const double eta = linear_predictor(par, X, n, p, i);
    const double mu = mean_plain(eta);
    const auto law = [&] { return TailLaw::poisson(mu, 1.0); };
    if constexpr (Acc::kGradient) {
      D.clear();
      const Walk w = interval_walk(
          lower[i], upper[i],
          [&](double k) {
            const double P = pois_prob(k, eta, mu, lgamma_k1(k));
            const double residual = mu - k;
            for (int j = 0; j < p; ++j) D[j] = (at(X, n, i, j) * P) * residual + D[j];
            return P;
          },
          [&] { D.clear(); }, law);
      if constexpr (Acc::kValue) acc.value(-std::log(w.S));
      // one division per entry, after the whole walk
      for (int j = 0; j < p; ++j) acc.grad(j, D[j] / w.divisor);
    } else {
      const Walk w = interval_walk(
          lower[i], upper[i], [&](double k) { return pois_prob(k, eta, mu, lgamma_k1(k)); },
          [] {}, law);
      acc.value(-std::log(w.S));
    }
    acc.end();
  }
  return true;
}

}  // namespace


}  // namespace quenfold

using namespace quenfold;

extern "C" {

void PoisNLL(const double *par, const double *y, const double *exposure, const double *X,
             const int *n_, const int *p_, double *result) {
  ValueSum acc;
  pois_complete(par, y, exposure, X, *n_, *p_, acc);
  result[0] = acc.total;
}

void PoisGrad(const double *par, const double *y, const double *exposure, const double *X,
              const int *n_, const int *p_, double *result) {
  const int p = *p_;
  GradientSum acc(result, p);
  pois_complete(par, y, exposure, X, *n_, p, acc);
}

void CensPois(const double *par, const double *lower, const double *upper, const double *X,
              const int *n_, const int *p_, double *result) {
  ValueSum acc;
  pois_interval(par, lower, upper, X, *n_, *p_, acc);
  result[0] = acc.total;
}

void CensPoisGrad(const double *par, const double *lower, const double *upper, const double *X,
                  const int *n_, const int *p_, double *result) {
  const int p = *p_;
  GradientSum acc(result, p);
  if (!pois_interval(par, lower, upper, X, *n_, p, acc)) fill(result, p, kNaN);
}

}  // extern "C"
