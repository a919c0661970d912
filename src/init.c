/* Registration of the .C routines and of the fitting engine with R.  Only
 * R's package build compiles this file.  Lookup by name stays:
 * .C("PoisNLL", ..., PACKAGE = "quenfold").
 *
 * The seven-argument routines are registered with their argument count and
 * types, so that R refuses, say, a double where a size must be an integer.
 * The ten-argument routines take `reserved`, which accepts anything; R's .C
 * cannot declare such an argument (it tries to coerce the value to ANYSXP
 * and fails), so those are registered with their argument count alone and
 * the caller coerces the other nine arguments itself. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "quenfold.h"

/* src/sockets.c: TCP_NODELAY on a worker's connection to its master. */
SEXP qf_nodelay(SEXP port);

/* src/fit.cpp: the fitting engine of every model, on threads. */
SEXP qf_fit(SEXP model, SEXP par, SEXP lower, SEXP upper, SEXP X, SEXP Z, SEXP offset_x,
            SEXP offset_z, SEXP weights, SEXP what, SEXP threads);
SEXP qf_obs(SEXP model, SEXP eta, SEXP zeta, SEXP log_theta, SEXP lower, SEXP upper,
            SEXP threads);
SEXP qf_fitted(SEXP model, SEXP par, SEXP X, SEXP Z, SEXP offset_x, SEXP offset_z, SEXP y,
               SEXP names, SEXP threads);
SEXP qf_scan(SEXP v, SEXP threads);
SEXP qf_crossprod(SEXP M, SEXP w, SEXP threads);
SEXP qf_columns(SEXP columns, SEXP intercept, SEXP n, SEXP threads);
SEXP qf_bytes(SEXP v, SEXP column, SEXP first, SEXP count);
SEXP qf_same_bits(SEXP a, SEXP b);
SEXP qf_steady(SEXP v, SEXP column);
SEXP qf_unbytes(SEXP pieces, SEXP constant, SEXP n);
/* src/sparse_inverse.cpp: entries of the inverse from a sparse Cholesky factor. */
SEXP qf_sparse_inverse(SEXP p, SEXP i, SEXP x);
SEXP qf_group_sums(SEXP v, SEXP code, SEXP m);
SEXP qf_row_dots(SEXP V, SEXP u, SEXP index, SEXP n);
SEXP qf_chol_dense(SEXP H);
SEXP qf_chol_solve(SEXP R, SEXP b);
/* src/law.cpp: the laws of the observations for R's methods. */
SEXP qf_law(SEXP model, SEXP eta, SEXP zeta, SEXP log_theta, SEXP lower, SEXP upper, SEXP what,
            SEXP threads);

/* par, y | lower, exposure | upper, X, n, p, result */
static R_NativePrimitiveArgType seven[] = {REALSXP, REALSXP, REALSXP, REALSXP,
                                           INTSXP,  INTSXP,  REALSXP};

#define SEVEN(name) {#name, (DL_FUNC) &name, 7, seven}
/* par, y | lower, exposure | upper, X, n, p, Z, reserved, q, result */
#define TEN(name) {#name, (DL_FUNC) &name, 10, NULL}

static const R_CMethodDef c_methods[] = {
    SEVEN(PoisNLL),
    SEVEN(PoisGrad),
    SEVEN(CensPois),
    SEVEN(CensPoisGrad),
    /* zero-inflated Poisson */
    TEN(ZipNLL),
    TEN(ZipGrad),
    TEN(CensZip),
    TEN(CensZipGrad),
    /* negative binomial */
    SEVEN(NegbinNLL),
    SEVEN(NegbinGrad),
    SEVEN(CensNegbin),
    SEVEN(CensNegbinGrad),
    /* zero-inflated negative binomial */
    TEN(ZinbNLL),
    TEN(ZinbGrad),
    TEN(CensZinb),
    TEN(CensZinbGrad),
    TEN(EZinb),
    {NULL, NULL, 0, NULL}};

static const R_CallMethodDef call_methods[] = {
    {"qf_fit", (DL_FUNC) &qf_fit, 11},
    {"qf_obs", (DL_FUNC) &qf_obs, 7},
    {"qf_fitted", (DL_FUNC) &qf_fitted, 9},
    {"qf_scan", (DL_FUNC) &qf_scan, 2},
    {"qf_crossprod", (DL_FUNC) &qf_crossprod, 3},
    {"qf_columns", (DL_FUNC) &qf_columns, 4},
    {"qf_bytes", (DL_FUNC) &qf_bytes, 4},
    {"qf_same_bits", (DL_FUNC) &qf_same_bits, 2},
    {"qf_steady", (DL_FUNC) &qf_steady, 2},
    {"qf_unbytes", (DL_FUNC) &qf_unbytes, 3},
    {"qf_law", (DL_FUNC) &qf_law, 8},
    {"qf_sparse_inverse", (DL_FUNC) &qf_sparse_inverse, 3},
    {"qf_group_sums", (DL_FUNC) &qf_group_sums, 3},
    {"qf_row_dots", (DL_FUNC) &qf_row_dots, 4},
    {"qf_chol_dense", (DL_FUNC) &qf_chol_dense, 1},
    {"qf_chol_solve", (DL_FUNC) &qf_chol_solve, 2},
    {"qf_nodelay", (DL_FUNC) &qf_nodelay, 1},
    {NULL, NULL, 0}};

void attribute_visible R_init_quenfold(DllInfo *dll) {
  R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}
