// Forced into every source of the Windows battery (-include): MinGW-w64
// declares no lgamma_r, but its math library defines the reentrant form as
// __lgamma_r, which its lgamma calls with the global signgam.  The literal
// evaluation and the battery call lgamma_r by that name on both platforms.
#ifndef QUENFOLD_MINGW_LGAMMA_R_H
#define QUENFOLD_MINGW_LGAMMA_R_H
extern "C" double __lgamma_r(double x, int *sign);
inline double lgamma_r(double x, int *sign) { return __lgamma_r(x, sign); }
#endif
