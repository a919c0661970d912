// R's own distribution functions (its standalone math library), the
// reference the engine's laws and links are held against.  Declared here in
// a namespace of their own and defined in nmath_reference.cpp, the only file
// that includes Rmath.h: its macros (log1p, digamma, ...) would otherwise
// rename the engine's functions of the same names.
#ifndef QUENFOLD_NMATH_REFERENCE_H
#define QUENFOLD_NMATH_REFERENCE_H

namespace nmath {

double dpois_log(double x, double lambda);
double ppois_upper_log(double x, double lambda);  // log P(Y > x)
double ppois_lower_log(double x, double lambda);  // log P(Y <= x)
double dnbinom_log(double x, double size, double mu);
double pnbinom_upper_log(double x, double size, double mu);  // log P(Y > x)
double pnbinom_lower_log(double x, double size, double mu);  // log P(Y <= x)
double plogis_log(double x, bool lower);
double pnorm_log(double x, bool lower);
double pcauchy_log(double x, bool lower);
double dnorm_log(double x);

}  // namespace nmath

#endif
