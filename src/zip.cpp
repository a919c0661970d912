// Zero-inflated Poisson regression: a structural zero with probability pi_i,
// otherwise a Poisson count with mean mu_i.
//
//   eta_i = X(i, .) beta,  zeta_i = Z(i, .) gamma,  pi_i = 1 / (exp(-zeta_i) + 1)
//   complete data: mu_i = exp(eta_i) * exposure_i;  interval data: mu_i = exp(eta_i)
//
// Probability of a count c (c == 0.0 exactly, -0.0 included, is the zero
// branch; every other value, NaN included, is not):
//   P(0) = exp(-mu) (1 - pi) + pi
//   P(c) = (1 - pi) exp(c log mu - mu - lgamma(c + 1))
//
// Derivative factors of -log P(c) with respect to eta and zeta, with
// D = exp(mu) exp(zeta) + 1:
//   zero:      count part  mu / D,    zero part  -pi (exp(mu) - 1) / D
//   non-zero:  count part  mu - c,    zero part  pi
// A gradient entry is the factor times the observation's element of X or Z.
//
// Interval data, count known to lie in [lower, upper]:
//   S_i = sum over the walk of P(k),  -log-likelihood = -sum_i log S_i,
//   gradient = sum_k P(k) (factors of k) (row of X or Z) / S_i.
// An upper end of +inf (right censoring) sums the whole tail k >= lower, by
// the walks of interval_walk in the building blocks.
//
// The routines arrange these formulas in slightly different ways (log(1 - pi)
// inside or outside the exponential, log mu or eta); each arrangement is kept
// as it is, since changing one changes the last bit of the result.
//
// lgamma(k + 1) of whole counts comes from a per-call table that holds
// exactly what the direct call gives.
#include "accumulate.h"
#include "blocks.h"
#include "quenfold.h"

namespace quenfold {
namespace {

// P(0) from exp(-mu); the mixture is formed as exp(-mu) (1 - pi) + pi.
inline double zip_zero_prob(double mu, double pi0) { return std::exp(-mu) * (1.0 - pi0) + pi0; }

// -log P(y) for a non-zero count with exposure: log mu is taken of the mean
// itself (not eta + log exposure), log(1 - pi) is subtracted from mu first.
// lgamma_y1 = lgamma(y + 1).
inline double zip_nll_nonzero(double y, double mu, double pi0, double lgamma_y1) {
  return lgamma_y1 + ((mu - std::log(1.0 - pi0)) - y * std::log(mu));
}

// Interval likelihood, non-zero k: log(1 - pi) folded into the exponent,
// eta standing for log mu.  log_keep_less_mu = log(1 - pi) - mu, the same
// for every k of an observation.
inline double zip_prob_folded(double k, double eta, double log_keep_less_mu, double lgamma_k1) {
  return std::exp((k * eta + log_keep_less_mu) - lgamma_k1);
}

// Interval gradient, non-zero k: the Poisson probability times 1 - pi.
inline double zip_prob_scaled(double k, double eta, double mu, double keep, double lgamma_k1) {
  return std::exp((k * eta - mu) - lgamma_k1) * keep;
}

// Zero-branch derivative factors.  exp(zeta) is its own exponential, not
// pi / (1 - pi): the two differ in the last bit.  exp(mu) overflowing makes
// the zero-part factor inf / inf = NaN; that is left as it is.  The
// count-part factor is mu / D, but the callers form (mu * x) / D, so only D
// is returned for it.
struct ZeroFactors {
  double D;
  double zero_part;
};

inline ZeroFactors zip_zero_factors(double mu, double zeta, double pi0) {
  const double exp_mu = std::exp(mu);
  const double D = exp_mu * std::exp(zeta) + 1.0;
  return {D, ((exp_mu - 1.0) * (-pi0)) / D};
}

// Complete data.  The value and the gradient share the mean and pi.
template <class Acc>
void zip_complete(const double *par, const double *y, const double *exposure, const double *X,
                  int n, int p, const double *Z, int q, Acc &acc) {
  const double *gamma = par + p;
  LogFactorialTable lgamma_k1{LogFactorial{}};
  for (int i = 0; i < n; ++i) {
    if (!acc.begin(i)) continue;
    const double mu = mean_exposed(linear_predictor(par, X, n, p, i), exposure[i]);
    const double zeta = linear_predictor(gamma, Z, n, q, i);
    const double pi0 = zero_inflation(zeta);
    if constexpr (Acc::kValue) {
      if (is_zero_count(y[i]))
        acc.value(-std::log(zip_zero_prob(mu, pi0)));
      else
        acc.value(zip_nll_nonzero(y[i], mu, pi0, lgamma_k1(y[i])));
    }
    if constexpr (Acc::kGradient) {
      if (is_zero_count(y[i])) {
        const ZeroFactors f = zip_zero_factors(mu, zeta, pi0);
        // (mu * x) / D, not (mu / D) * x
        for (int j = 0; j < p; ++j) acc.grad(j, (mu * at(X, n, i, j)) / f.D);
        for (int l = 0; l < q; ++l) acc.grad(p + l, f.zero_part * at(Z, n, i, l));
      } else {
        const double residual = mu - y[i];
        for (int j = 0; j < p; ++j) acc.grad(j, residual * at(X, n, i, j));
        for (int l = 0; l < q; ++l) acc.grad(p + l, pi0 * at(Z, n, i, l));
      }
    }
    acc.end();
  }
}

// Interval data.  The likelihood folds log(1 - pi) into the exponent and
// the gradient multiplies by 1 - pi, so their interval probabilities may
// differ in the last bit: each keeps its own walk.  False when the scratch
// vector could not be had.
template <class Acc>
bool zip_interval(const double *par, const double *lower, const double *upper, const double *X,
                  int n, int p, const double *Z, int q, Acc &acc) {
  const double *gamma = par + p;
  Scratch scratch(Acc::kGradient ? p + q : 0);
  if (!scratch.ok()) return false;
  LogFactorialTable lgamma_k1{LogFactorial{}};
  for (int i = 0; i < n; ++i) {
    if (!acc.begin(i)) continue;
    const double eta = linear_predictor(par, X, n, p, i);
    const double mu = mean_plain(eta);
    const double zeta = linear_predictor(gamma, Z, n, q, i);
    const double pi0 = zero_inflation(zeta);
    const auto law = [&] { return TailLaw::poisson(mu, 1.0 - pi0); };
    if constexpr (Acc::kValue) {
      const double log_keep_less_mu = std::log(1.0 - pi0) - mu;
      const Walk w = interval_walk(
          lower[i], upper[i],
          [&](double k) {
            return is_zero_count(k) ? zip_zero_prob(mu, pi0)
                                    : zip_prob_folded(k, eta, log_keep_less_mu, lgamma_k1(k));
          },
          [] {}, law);
      acc.value(-std::log(w.S));
    }
    if constexpr (Acc::kGradient) {
      const double keep = 1.0 - pi0;
      scratch.clear();
      // A walk meets k == 0 at most once, so the zero branch's exponentials
      // are formed where they are used.
      const auto visit = [&](double k) {
        if (is_zero_count(k)) {
          const double P = zip_zero_prob(mu, pi0);
          const ZeroFactors f = zip_zero_factors(mu, zeta, pi0);
          for (int j = 0; j < p; ++j) scratch[j] = scratch[j] + ((P * at(X, n, i, j)) * mu) / f.D;
          for (int l = 0; l < q; ++l)
            scratch[p + l] = scratch[p + l] + f.zero_part * (P * at(Z, n, i, l));
          return P;
        }
        const double P = zip_prob_scaled(k, eta, mu, keep, lgamma_k1(k));
        const double residual = mu - k;
        for (int j = 0; j < p; ++j) scratch[j] = scratch[j] + (P * at(X, n, i, j)) * residual;
        for (int l = 0; l < q; ++l) scratch[p + l] = scratch[p + l] + (P * at(Z, n, i, l)) * pi0;
        return P;
      };
      const Walk w = interval_walk(lower[i], upper[i], visit, [&] { scratch.clear(); }, law);
      // one division per entry, after the whole walk; an empty walk gives 0 / 0
      for (int m = 0; m < p + q; ++m) acc.grad(m, scratch[m] / w.divisor);
    }
    acc.end();
  }
  return true;
}

}  // namespace


}  // namespace quenfold

using namespace quenfold;

extern "C" {

void ZipNLL(const double *par, const double *y, const double *exposure, const double *X,
            const int *n_, const int *p_, const double *Z, const void * /*reserved*/,
            const int *q_, double *result) {
  ValueSum acc;
  zip_complete(par, y, exposure, X, *n_, *p_, Z, *q_, acc);
  result[0] = acc.total;
}

void ZipGrad(const double *par, const double *y, const double *exposure, const double *X,
             const int *n_, const int *p_, const double *Z, const void * /*reserved*/,
             const int *q_, double *result) {
  const int p = *p_, q = *q_;
  GradientSum acc(result, p + q);
  zip_complete(par, y, exposure, X, *n_, p, Z, q, acc);
}

void CensZip(const double *par, const double *lower, const double *upper, const double *X,
             const int *n_, const int *p_, const double *Z, const void * /*reserved*/,
             const int *q_, double *result) {
  ValueSum acc;
  zip_interval(par, lower, upper, X, *n_, *p_, Z, *q_, acc);
  result[0] = acc.total;
}

void CensZipGrad(const double *par, const double *lower, const double *upper, const double *X,
                 const int *n_, const int *p_, const double *Z, const void * /*reserved*/,
                 const int *q_, double *result) {
  const int p = *p_, q = *q_;
  GradientSum acc(result, p + q);
  if (!zip_interval(par, lower, upper, X, *n_, p, Z, q, acc)) fill(result, p + q, kNaN);
}

}  // extern "C"
