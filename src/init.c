/* Registration of the .C routines with R.  Only R's package build compiles
 * this file.  Each routine is registered with its argument count and types,
 * so that R checks the types of what it passes; the `reserved` argument of
 * the ten-argument layout accepts any type.  Lookup by name stays:
 * .C("PoisNLL", ..., PACKAGE = "quenfold"). */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "quenfold.h"

/* par, y | lower, exposure | upper, X, n, p, result */
static R_NativePrimitiveArgType seven[] = {REALSXP, REALSXP, REALSXP, REALSXP,
                                           INTSXP,  INTSXP,  REALSXP};
/* par, y | lower, exposure | upper, X, n, p, Z, reserved, q, result */
static R_NativePrimitiveArgType ten[] = {REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,
                                         INTSXP,  REALSXP, ANYSXP,  INTSXP,  REALSXP};

#define SEVEN(name) {#name, (DL_FUNC) &name, 7, seven}
#define TEN(name) {#name, (DL_FUNC) &name, 10, ten}

static const R_CMethodDef c_methods[] = {
    SEVEN(PoisNLL),
    SEVEN(PoisGrad),
    SEVEN(CensPois),
    SEVEN(CensPoisGrad),
    /* zero-inflated Poisson */
    /* negative binomial */
    /* zero-inflated negative binomial */
    {NULL, NULL, 0, NULL}};

void attribute_visible R_init_quenfold(DllInfo *dll) {
  R_registerRoutines(dll, c_methods, NULL, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}
