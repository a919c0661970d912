/*
 * Thin forwards to Rmath that fix the log flag at 1, so results come back as logarithms; the macro
 * must precede the include to select the standalone declarations.
 */
#define MATHLIB_STANDALONE
#include <Rmath.h>

#include "nmath_reference.h"

namespace nmath {

double dpois_log(double x, double lambda) { return dpois(x, lambda, 1); }
// Lower-tail flag 0 excludes x itself: for P(Y >= 3), pass x = 2.
double ppois_upper_log(double x, double lambda) { return ppois(x, lambda, 0, 1); }
double ppois_lower_log(double x, double lambda) { return ppois(x, lambda, 1, 1); }
double dnbinom_log(double x, double size, double mu) { return dnbinom_mu(x, size, mu, 1); }
double pnbinom_upper_log(double x, double size, double mu) { return pnbinom_mu(x, size, mu, 0, 1); }
double pnbinom_lower_log(double x, double size, double mu) { return pnbinom_mu(x, size, mu, 1, 1); }
// The bool converts to R's 1 or 0 lower-tail flag.
double plogis_log(double x, bool lower) { return plogis(x, 0.0, 1.0, lower, 1); }
double pnorm_log(double x, bool lower) { return pnorm(x, 0.0, 1.0, lower, 1); }
double pcauchy_log(double x, bool lower) { return pcauchy(x, 0.0, 1.0, lower, 1); }
double dnorm_log(double x) { return dnorm(x, 0.0, 1.0, 1); }

}  // namespace nmath
