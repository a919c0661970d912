/*
 * quenfold: likelihoods of count-data regression models, called from R
 * through .C.
 *
 * Every model entry point takes pointers only, returns nothing and writes
 * its output through its last argument.  Two argument layouts:
 *
 *   seven:  par, y | lower, exposure | upper, X, n, p, result
 *   ten:    par, y | lower, exposure | upper, X, n, p, Z, reserved, q, result
 *
 * X (n x p) and Z (n x q) are column-major; element (i, j) is at i + j*n.
 * par holds the count-part coefficients, then the zero-part coefficients
 * (zero-inflated models), then log(theta) (negative binomial models).
 * Likelihoods store one value; gradients store as many values as par has;
 * EZinb stores one value per observation.  `reserved` is never read.
 *
 * This header is valid C as well as C++.
 */
#ifndef QUENFOLD_H
#define QUENFOLD_H

#if defined(_WIN32)
#define QUENFOLD_API __declspec(dllexport)
#else
#define QUENFOLD_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Poisson */
QUENFOLD_API void PoisNLL(const double *par, const double *y, const double *exposure,
                          const double *X, const int *n, const int *p, double *result);
QUENFOLD_API void PoisGrad(const double *par, const double *y, const double *exposure,
                           const double *X, const int *n, const int *p, double *result);
QUENFOLD_API void CensPois(const double *par, const double *lower, const double *upper,
                           const double *X, const int *n, const int *p, double *result);
QUENFOLD_API void CensPoisGrad(const double *par, const double *lower, const double *upper,
                               const double *X, const int *n, const int *p, double *result);

/* zero-inflated Poisson */
QUENFOLD_API void ZipNLL(const double *par, const double *y, const double *exposure,
                         const double *X, const int *n, const int *p, const double *Z,
                         const void *reserved, const int *q, double *result);
QUENFOLD_API void ZipGrad(const double *par, const double *y, const double *exposure,
                          const double *X, const int *n, const int *p, const double *Z,
                          const void *reserved, const int *q, double *result);
QUENFOLD_API void CensZip(const double *par, const double *lower, const double *upper,
                          const double *X, const int *n, const int *p, const double *Z,
                          const void *reserved, const int *q, double *result);
QUENFOLD_API void CensZipGrad(const double *par, const double *lower, const double *upper,
                              const double *X, const int *n, const int *p, const double *Z,
                              const void *reserved, const int *q, double *result);

/* negative binomial */
QUENFOLD_API void NegbinNLL(const double *par, const double *y, const double *exposure,
                            const double *X, const int *n, const int *p, double *result);
QUENFOLD_API void NegbinGrad(const double *par, const double *y, const double *exposure,
                             const double *X, const int *n, const int *p, double *result);
QUENFOLD_API void CensNegbin(const double *par, const double *lower, const double *upper,
                             const double *X, const int *n, const int *p, double *result);
QUENFOLD_API void CensNegbinGrad(const double *par, const double *lower, const double *upper,
                                 const double *X, const int *n, const int *p, double *result);

/* zero-inflated negative binomial */
QUENFOLD_API void ZinbNLL(const double *par, const double *y, const double *exposure,
                          const double *X, const int *n, const int *p, const double *Z,
                          const void *reserved, const int *q, double *result);
QUENFOLD_API void ZinbGrad(const double *par, const double *y, const double *exposure,
                           const double *X, const int *n, const int *p, const double *Z,
                           const void *reserved, const int *q, double *result);
QUENFOLD_API void CensZinb(const double *par, const double *lower, const double *upper,
                           const double *X, const int *n, const int *p, const double *Z,
                           const void *reserved, const int *q, double *result);
QUENFOLD_API void CensZinbGrad(const double *par, const double *lower, const double *upper,
                               const double *X, const int *n, const int *p, const double *Z,
                               const void *reserved, const int *q, double *result);
QUENFOLD_API void EZinb(const double *par, const double *lower, const double *upper,
                        const double *X, const int *n, const int *p, const double *Z,
                        const void *reserved, const int *q, double *result);

#ifdef __cplusplus
}

/* Central difference quotient of lgamma with half-width 1e-6:
 * (lgamma(x + 1e-6) - lgamma(x - 1e-6)) / 2e-6.  C++ linkage. */
QUENFOLD_API double digamma(double *x);
#endif

#endif
