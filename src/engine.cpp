// The fitting engine: R's `.Call` entry to the model loops, for R's package
// build only.  It reads R's vectors in place (nothing is copied in or out)
// and runs the same observation loops as the exported routines, with
// weights, per-observation gradient rows and their weighted cross-products:
//
//   .Call(qf_engine, model, interval, par, a, b, X, Z, weights, what)
//
// model "poisson", "zip", "negbin" or "zinb"; interval FALSE (a = counts,
// b = exposures) or TRUE (a = lower, b = upper ends); X and Z double
// matrices with n rows (Z only for the zero-inflated models); weights NULL
// or n non-negative finite doubles; what any of "value", "gradient",
// "crossprod", "rows".  The result is list(value, gradient, crossprod,
// rows), NULL where not asked for.
//
// Every check is made before the first C++ object is built: an R error
// unwinds with longjmp, which would skip destructors.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "accumulate.h"

using namespace quenfold;

namespace {

enum Model { kPoisson, kZip, kNegbin, kZinb };

struct Request {
  bool value = false, gradient = false, crossprod = false, rows = false;
};

Model model_of(SEXP model) {
  if (!Rf_isString(model) || XLENGTH(model) != 1 || STRING_ELT(model, 0) == NA_STRING)
    Rf_error("model must be one of \"poisson\", \"zip\", \"negbin\", \"zinb\"");
  const char *name = CHAR(STRING_ELT(model, 0));
  if (!std::strcmp(name, "poisson")) return kPoisson;
  if (!std::strcmp(name, "zip")) return kZip;
  if (!std::strcmp(name, "negbin")) return kNegbin;
  if (!std::strcmp(name, "zinb")) return kZinb;
  Rf_error("unknown model \"%s\": must be one of \"poisson\", \"zip\", \"negbin\", \"zinb\"", name);
}

Request request_of(SEXP what) {
  if (!Rf_isString(what) || XLENGTH(what) == 0)
    Rf_error("what must name at least one of \"value\", \"gradient\", \"crossprod\", \"rows\"");
  Request r;
  for (R_xlen_t i = 0; i < XLENGTH(what); ++i) {
    const SEXP s = STRING_ELT(what, i);
    const char *name = s == NA_STRING ? "NA" : CHAR(s);
    if (!std::strcmp(name, "value"))
      r.value = true;
    else if (!std::strcmp(name, "gradient"))
      r.gradient = true;
    else if (!std::strcmp(name, "crossprod"))
      r.crossprod = true;
    else if (!std::strcmp(name, "rows"))
      r.rows = true;
    else
      Rf_error("what: unknown output \"%s\"", name);
  }
  return r;
}

// Rows of a double matrix with n rows, or an error naming the argument.
int columns_of(SEXP M, R_xlen_t n, const char *name) {
  if (TYPEOF(M) != REALSXP) Rf_error("%s must be a double matrix", name);
  const SEXP dim = Rf_getAttrib(M, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) Rf_error("%s must be a double matrix", name);
  if (INTEGER(dim)[0] != n)
    Rf_error("%s has %d rows for %lld observations", name, INTEGER(dim)[0],
             static_cast<long long>(n));
  return INTEGER(dim)[1];
}

const double *doubles_of(SEXP v, R_xlen_t n, const char *name) {
  if (TYPEOF(v) != REALSXP) Rf_error("%s must be a double vector", name);
  if (XLENGTH(v) != n)
    Rf_error("%s has length %lld for %lld observations", name,
             static_cast<long long>(XLENGTH(v)), static_cast<long long>(n));
  return REAL(v);
}

template <bool V, bool G>
bool run(Model model, const EngineData &d, EngineAcc<V, G> &acc) {
  switch (model) {
    case kPoisson: return engine_poisson(d, acc);
    case kZip: return engine_zip(d, acc);
    case kNegbin: return engine_negbin(d, acc);
    case kZinb: return engine_zinb(d, acc);
  }
  return false;
}

// Runs the loops with the accumulator that computes just what is asked for;
// false when an interval gradient's scratch vector could not be had.
bool evaluate(Model model, const EngineData &d, const Request &r, int len, int theta_entry,
              double theta, const EngineAcc<true, true>::Outputs &out, double *value) {
  const bool want_grad = r.gradient || r.crossprod || r.rows;
  bool ok;
  if (r.value && want_grad) {
    EngineAcc<true, true> acc(d.n, len, theta_entry, theta, out);
    ok = run(model, d, acc);
    *value = acc.total();
  } else if (r.value) {
    EngineAcc<true, false> acc(d.n, len, theta_entry, theta, {out.weights});
    ok = run(model, d, acc);
    *value = acc.total();
  } else {
    EngineAcc<false, true> acc(d.n, len, theta_entry, theta,
                               {out.weights, out.gradient, out.cross, out.rows, out.row});
    ok = run(model, d, acc);
  }
  return ok;
}

}  // namespace

extern "C" SEXP qf_engine(SEXP model_, SEXP interval_, SEXP par_, SEXP a_, SEXP b_, SEXP X_,
                          SEXP Z_, SEXP weights_, SEXP what_) {
  const Model model = model_of(model_);
  if (TYPEOF(interval_) != LGLSXP || XLENGTH(interval_) != 1 || LOGICAL(interval_)[0] == NA_LOGICAL)
    Rf_error("interval must be TRUE or FALSE");
  const bool interval = LOGICAL(interval_)[0];
  const Request r = request_of(what_);

  if (TYPEOF(a_) != REALSXP)
    Rf_error("%s must be a double vector", interval ? "lower" : "y");
  const R_xlen_t nx = XLENGTH(a_);
  if (nx > INT_MAX) Rf_error("too many observations: %lld", static_cast<long long>(nx));
  const int n = static_cast<int>(nx);
  const double *a = REAL(a_);
  const double *b = doubles_of(b_, n, interval ? "upper" : "exposure");
  const int p = columns_of(X_, n, "X");
  const bool zero_inflated = model == kZip || model == kZinb;
  const bool has_theta = model == kNegbin || model == kZinb;
  int q = 0;
  const double *Z = nullptr;
  if (zero_inflated) {
    q = columns_of(Z_, n, "Z");
    Z = REAL(Z_);
  }
  const long long len_wide = static_cast<long long>(p) + q + (has_theta ? 1 : 0);
  if (TYPEOF(par_) != REALSXP) Rf_error("par must be a double vector");
  if (XLENGTH(par_) != len_wide)
    Rf_error("par has length %lld; the model has %lld parameters",
             static_cast<long long>(XLENGTH(par_)), len_wide);
  const int len = static_cast<int>(len_wide);
  const double *par = REAL(par_);
  const double *weights = nullptr;
  if (weights_ != R_NilValue) {
    weights = doubles_of(weights_, n, "weights");
    for (int i = 0; i < n; ++i)
      if (!(std::isfinite(weights[i]) && weights[i] >= 0.0))
        Rf_error("weights must be finite and non-negative (weight %d is %g)", i + 1, weights[i]);
  }
  if (r.rows && static_cast<double>(n) * len > static_cast<double>(R_XLEN_T_MAX))
    Rf_error("rows: an n x %d matrix is too large", len);

  const SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
  const char *names[] = {"value", "gradient", "crossprod", "rows"};
  const SEXP result_names = PROTECT(Rf_allocVector(STRSXP, 4));
  for (int m = 0; m < 4; ++m) SET_STRING_ELT(result_names, m, Rf_mkChar(names[m]));
  Rf_setAttrib(result, R_NamesSymbol, result_names);

  EngineAcc<true, true>::Outputs out;
  out.weights = weights;
  if (r.gradient) {
    SET_VECTOR_ELT(result, 1, Rf_allocVector(REALSXP, len));
    out.gradient = REAL(VECTOR_ELT(result, 1));
  }
  if (r.crossprod) {
    SET_VECTOR_ELT(result, 2, Rf_allocMatrix(REALSXP, len, len));
    out.cross = REAL(VECTOR_ELT(result, 2));
    out.row = reinterpret_cast<double *>(R_alloc(len > 0 ? len : 1, sizeof(double)));
  }
  if (r.rows) {
    SET_VECTOR_ELT(result, 3, Rf_allocMatrix(REALSXP, n, len));
    out.rows = REAL(VECTOR_ELT(result, 3));
  }
  // gradient entries that an observation loop never reaches (n = 0) are 0
  if (out.rows) std::memset(out.rows, 0, sizeof(double) * static_cast<size_t>(n) * len);

  const int theta_entry = has_theta ? len - 1 : -1;
  const double theta = has_theta ? dispersion(par[len - 1]) : 1.0;
  const EngineData d{par, a, b, REAL(X_), Z, n, p, q, interval};
  double value = 0.0;
  const bool ok = evaluate(model, d, r, len, theta_entry, theta, out, &value);
  if (!ok) {
    UNPROTECT(2);
    Rf_error("out of memory for the interval gradient's work vector (%d entries)", len);
  }
  if (r.value) SET_VECTOR_ELT(result, 0, Rf_ScalarReal(value));
  UNPROTECT(2);
  return result;
}
