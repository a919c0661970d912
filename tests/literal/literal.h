// A deliberately literal evaluation of every model routine: each step in the
// order the algorithm states it, with no hoisting, no shared helpers and no
// caches.  The native tests compare the library against it bit for bit, and
// the benchmarks measure the library's speed-up over it.
#ifndef QUENFOLD_LITERAL_H
#define QUENFOLD_LITERAL_H

namespace literal {

using Seven = void(const double *par, const double *a, const double *b, const double *X,
                   const int *n, const int *p, double *result);
using Ten = void(const double *par, const double *a, const double *b, const double *X,
                 const int *n, const int *p, const double *Z, const void *reserved,
                 const int *q, double *result);

Seven PoisNLL, PoisGrad, CensPois, CensPoisGrad;
Ten ZipNLL, ZipGrad, CensZip, CensZipGrad;
Seven NegbinNLL, NegbinGrad, CensNegbin, CensNegbinGrad;
Ten ZinbNLL, ZinbGrad, CensZinb, CensZinbGrad, EZinb;

// lgamma with the sign kept in a local, and the central difference digamma.
double lgam(double x);
double digam(double x);

}  // namespace literal

#endif
