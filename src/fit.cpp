// The fitting engine's R entries, for R's package build only: every model of
// observation.h over a data set, on several threads.
//
//   .Call(qf_fit, model, par, lower, upper, X, Z, offset_x, offset_z, weights, what, threads)
//       the weighted negative log-likelihood at par = c(count coefficients,
//       zero coefficients, log(theta) when estimated) and any of
//         "value"      sum_i w_i (-l_i)
//         "gradient"   its gradient
//         "hessian"    its Hessian (k x k)
//         "crossprod"  sum_i w_i s_i s_i' of the score rows s_i of -l_i
//         "rows"       the s_i themselves, unweighted (n x k)
//         "obs"        each observation's jet of l_i (n x 10, see below)
//       as list(value, gradient, hessian, crossprod, rows, obs, capped).
//   .Call(qf_fitted, model, par, X, Z, offset_x, offset_z, y, names, threads)
//       list(fitted, residuals): each observation's mean E[Y] at par (as for
//       qf_fit) and, when the counts y are given (not NULL), y - E[Y]; both
//       named by names (NULL: unnamed).
//   .Call(qf_scan, v, threads)
//       c(missing, least, largest, fractional) of a double vector: its count
//       of NA and NaN, the least and the largest of its other values, and
//       the count of finite values that are not whole numbers.
//   .Call(qf_crossprod, M, w, threads)
//       M' M of a double matrix, or M' diag(w) M for weights w (not NULL).
//   .Call(qf_columns, columns, intercept, n, threads)
//       the n x p double matrix of a column of ones (when intercept) and the
//       columns, a list of double or integer vectors of length n (an
//       integer NA becomes NA_real_).
//   .Call(qf_bytes, v, column, first, count)
//       the little-endian bytes of the doubles v[first + 0:(count - 1)] of
//       column `column` (1-based; 1 for a vector) of a double vector or
//       matrix, as a raw vector: the data as they travel to a cluster's
//       workers.
//   .Call(qf_unbytes, pieces, constant, n)
//       the n x p double matrix, p = length(constant), whose column j holds
//       constant[j] where that is not NA, and else the next of `pieces`: the
//       little-endian bytes of its n doubles (as qf_bytes makes them), or
//       the doubles themselves.
//   .Call(qf_steady, v, column)
//       the number that column `column` (1-based) of a double vector or
//       matrix holds in every row, or NA where it holds more than one, a
//       missing number, or zero (whose sign may vary: -0 == 0), or has no rows.
//   .Call(qf_same_bits, a, b)
//       TRUE when a and b are double vectors (or matrices) of the same length
//       whose numbers have the same bits, attributes aside.
//   .Call(qf_obs, model, eta, zeta, log_theta, lower, upper, threads)
//       list(obs, capped): for each observation the jet of its log-likelihood
//       term l_i at the given predictors, as the columns
//         l, d_eta, d_zeta, d_lt, d_eta_eta, d_eta_zeta, d_eta_lt,
//         d_zeta_zeta, d_zeta_lt, d_lt_lt.
//
// model is list(dist = "poisson" | "negbin" | "negbin1" | "genpois" | "compois", zero = "none" | "inflation" |
// "hurdle" | "truncated", link = "logit" | "probit" | "cloglog" | "cauchit" |
// "log", theta = NA (estimated) or the fixed theta).  An exact count y is the
// interval [y, y]; upper may be +inf.  `capped` is 0, or the first (1-based)
// observation whose interval needed more terms than the walk allows; its
// term is NaN.
//
// Threads.  The passes themselves are engine_pass.h's, on the fixed blocks
// and the team of threads.h: the results do not depend on the number of
// threads, to the last bit.  The threads touch nothing of R's: every R
// object is read or allocated on the calling thread, before they start and
// after they have joined, and every error is raised after they have joined.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "engine_pass.h"

namespace quenfold {
Model r_model(SEXP model_list);
}

using namespace quenfold;

namespace {

// ---------------------------------------------------------------------------
// Reading R's arguments (calling thread only).

const char *string_field(SEXP list, const char *name) {
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name)) continue;
    const SEXP v = VECTOR_ELT(list, i);
    if (!Rf_isString(v) || XLENGTH(v) != 1 || STRING_ELT(v, 0) == NA_STRING)
      Rf_error("model$%s must be one string", name);
    return CHAR(STRING_ELT(v, 0));
  }
  Rf_error("model has no `%s`", name);
}

Model model_of(SEXP model_list) {
  if (TYPEOF(model_list) != VECSXP || Rf_getAttrib(model_list, R_NamesSymbol) == R_NilValue)
    Rf_error("model must be a named list");
  Model m;
  const char *dist = string_field(model_list, "dist");
  if (!std::strcmp(dist, "poisson"))
    m.negbin = false;
  else if (!std::strcmp(dist, "negbin"))
    m.negbin = true;
  else if (!std::strcmp(dist, "negbin1"))
    m.negbin = m.negbin1 = true;
  else if (!std::strcmp(dist, "genpois"))
    m.genpois = true;
  else if (!std::strcmp(dist, "compois"))
    m.negbin = m.compois = true;
  else
    Rf_error("unknown dist \"%s\"", dist);
  const char *zero = string_field(model_list, "zero");
  if (!std::strcmp(zero, "none"))
    m.zero = kNone;
  else if (!std::strcmp(zero, "inflation"))
    m.zero = kInflation;
  else if (!std::strcmp(zero, "hurdle"))
    m.zero = kHurdle;
  else if (!std::strcmp(zero, "truncated"))
    m.zero = kTruncated;
  else
    Rf_error("unknown zero \"%s\"", zero);
  const char *link = string_field(model_list, "link");
  static const char *const links[] = {"logit", "probit", "cloglog", "cauchit", "log"};
  int found = -1;
  for (int l = 0; l < 5; ++l)
    if (!std::strcmp(link, links[l])) found = l;
  if (found < 0) Rf_error("unknown link \"%s\"", link);
  m.link = static_cast<Link>(found);
  const SEXP names = Rf_getAttrib(model_list, R_NamesSymbol);
  SEXP theta = R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(model_list); ++i)
    if (!std::strcmp(CHAR(STRING_ELT(names, i)), "theta")) theta = VECTOR_ELT(model_list, i);
  if (TYPEOF(theta) != REALSXP || XLENGTH(theta) != 1)
    Rf_error("model$theta must be one double (NA when estimated)");
  const double t = REAL(theta)[0];
  m.theta_estimated = (m.negbin || m.genpois) && ISNA(t);
  if ((m.negbin || m.genpois) && !m.theta_estimated) {
    if (!(t > 0.0)) Rf_error("a fixed theta must be positive");
    m.theta_fixed = t;
  }
  return m;
}

int columns_of(SEXP M, R_xlen_t n, const char *name) {
  if (TYPEOF(M) != REALSXP) Rf_error("%s must be a double matrix", name);
  const SEXP dim = Rf_getAttrib(M, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) Rf_error("%s must be a double matrix", name);
  if (INTEGER(dim)[0] != n)
    Rf_error("%s has %d rows for %lld observations", name, INTEGER(dim)[0],
             static_cast<long long>(n));
  return INTEGER(dim)[1];
}

const double *optional_doubles(SEXP v, R_xlen_t n, const char *name) {
  if (v == R_NilValue) return nullptr;
  if (TYPEOF(v) != REALSXP) Rf_error("%s must be a double vector or NULL", name);
  if (XLENGTH(v) != n)
    Rf_error("%s has length %lld for %lld observations", name,
             static_cast<long long>(XLENGTH(v)), static_cast<long long>(n));
  return REAL(v);
}

int threads_of(SEXP threads) {
  if (!Rf_isNumeric(threads) || XLENGTH(threads) != 1) Rf_error("threads must be one number");
  const double t = Rf_asReal(threads);
  if (!(t >= 1.0 && t <= 1024.0)) Rf_error("threads must be between 1 and 1024");
  return static_cast<int>(t);
}

Request request_of(SEXP what) {
  if (!Rf_isString(what) || XLENGTH(what) == 0) Rf_error("what must name at least one output");
  Request r;
  for (R_xlen_t i = 0; i < XLENGTH(what); ++i) {
    const SEXP s = STRING_ELT(what, i);
    const char *name = s == NA_STRING ? "NA" : CHAR(s);
    if (!std::strcmp(name, "value"))
      r.value = true;
    else if (!std::strcmp(name, "gradient"))
      r.gradient = true;
    else if (!std::strcmp(name, "hessian"))
      r.hessian = true;
    else if (!std::strcmp(name, "crossprod"))
      r.crossprod = true;
    else if (!std::strcmp(name, "rows"))
      r.rows = true;
    else if (!std::strcmp(name, "obs"))
      r.obs = true;
    else
      Rf_error("what: unknown output \"%s\"", name);
  }
  return r;
}

// A fresh vector's pages are backed one at a time as they are first
// written, a fault each, and on large data those faults are most of the
// cost of writing the vector (several times the writing itself under a
// virtual machine).  One request asks the kernel to back the whole range
// at once.  It is advice: where the kernel does not know it (Linux before
// 5.14) or refuses it, the pages are backed as they are written, as
// elsewhere.  Vectors of less than kBackedBytes are left to the faults, and
// so are the vectors that several threads write: their faults are shared
// by the threads, which a single request would undo.
constexpr std::size_t kBackedBytes = std::size_t(1) << 20;

void back_pages(SEXP v, int threads) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (threads > 1) return;
  const std::size_t bytes = static_cast<std::size_t>(XLENGTH(v)) * sizeof(double);
  if (TYPEOF(v) != REALSXP || bytes < kBackedBytes) return;
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(page_size);
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(REAL(v));
  // the whole pages within the vector (the advice takes whole pages)
  const std::uintptr_t from = (first + page - 1) / page * page;
  const std::uintptr_t to = (first + bytes) / page * page;
  if (to > from) (void)madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)v;
  (void)threads;
#endif
}

SEXP result_list(const char *const *names, int len) {
  const SEXP result = PROTECT(Rf_allocVector(VECSXP, len));
  const SEXP result_names = PROTECT(Rf_allocVector(STRSXP, len));
  for (int m = 0; m < len; ++m) SET_STRING_ELT(result_names, m, Rf_mkChar(names[m]));
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  UNPROTECT(2);
  return result;
}

SEXP obs_matrix(R_xlen_t n) {
  const SEXP obs = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), kObsColumns));
  const char *cols[] = {"loglik", "d_eta", "d_zeta", "d_lt", "d_eta_eta", "d_eta_zeta",
                        "d_eta_lt", "d_zeta_zeta", "d_zeta_lt", "d_lt_lt"};
  const SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
  const SEXP colnames = PROTECT(Rf_allocVector(STRSXP, kObsColumns));
  for (int m = 0; m < kObsColumns; ++m) SET_STRING_ELT(colnames, m, Rf_mkChar(cols[m]));
  SET_VECTOR_ELT(dimnames, 1, colnames);
  Rf_setAttrib(obs, R_DimNamesSymbol, dimnames);
  UNPROTECT(3);
  return obs;
}

R_xlen_t ends_of(SEXP lower, SEXP upper) {
  if (TYPEOF(lower) != REALSXP || TYPEOF(upper) != REALSXP)
    Rf_error("lower and upper must be double vectors");
  const R_xlen_t n = XLENGTH(lower);
  if (XLENGTH(upper) != n) Rf_error("lower and upper differ in length");
  if (n > INT_MAX) Rf_error("too many observations: %lld", static_cast<long long>(n));
  return n;
}

}  // namespace

// The model of R's model list, for the other entries of the package (law.cpp).
Model quenfold::r_model(SEXP model_list) { return model_of(model_list); }

namespace {

// The field `name` of R's model list, or R_NilValue.
SEXP optional_field(SEXP list, const char *name) {
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
    if (!std::strcmp(CHAR(STRING_ELT(names, i)), name)) return VECTOR_ELT(list, i);
  return R_NilValue;
}

// The dispersion's design of a model whose log(theta) is a linear
// predictor: model$dispersion, an n x r double matrix, and
// model$offset_dispersion (NULL or n doubles); both absent for one theta.
void read_dispersion(FitData &d, SEXP model_) {
  const SEXP W = optional_field(model_, "dispersion");
  if (W == R_NilValue) return;
  if (!d.model.theta_estimated)
    Rf_error("a dispersion design needs a model whose theta is estimated");
  d.disp.r = columns_of(W, d.n, "model$dispersion");
  if (d.disp.r < 1) Rf_error("model$dispersion has no columns");
  d.disp.W = REAL(W);
  d.disp.off = optional_doubles(optional_field(model_, "offset_dispersion"), d.n,
                                "model$offset_dispersion");
}

// The model, the design and the parameters of d (all but the response,
// the weights and the request), read from R's arguments for n observations.
void read_design(FitData &d, SEXP model_, SEXP par_, SEXP X_, SEXP Z_, SEXP off_x_,
                 SEXP off_z_) {
  d.model = model_of(model_);
  d.p = columns_of(X_, d.n, "X");
  d.X = REAL(X_);
  d.q = 0;
  d.Z = nullptr;
  if (has_zero_part(d.model)) {
    d.q = columns_of(Z_, d.n, "Z");
    d.Z = REAL(Z_);
  }
  d.off_x = optional_doubles(off_x_, d.n, "offset_x");
  d.off_z = has_zero_part(d.model) ? optional_doubles(off_z_, d.n, "offset_z") : nullptr;
  read_dispersion(d, model_);
  const long long k_wide = static_cast<long long>(d.p) + d.q +
                           (d.disp.W ? d.disp.r : (d.model.theta_estimated ? 1 : 0));
  if (TYPEOF(par_) != REALSXP) Rf_error("par must be a double vector");
  if (XLENGTH(par_) != k_wide)
    Rf_error("par has length %lld; the model has %lld parameters",
             static_cast<long long>(XLENGTH(par_)), k_wide);
  if (k_wide > 100000) Rf_error("too many parameters: %lld", k_wide);
  d.k = static_cast<int>(k_wide);
  d.par = REAL(par_);
  if (d.disp.W) d.disp.delta = d.par + d.p + d.q;
}

}  // namespace

extern "C" SEXP qf_fit(SEXP model_, SEXP par_, SEXP lower_, SEXP upper_, SEXP X_, SEXP Z_,
                       SEXP off_x_, SEXP off_z_, SEXP weights_, SEXP what_, SEXP threads_) {
  R_CheckUserInterrupt();
  FitData d;
  d.r = request_of(what_);
  const int threads = threads_of(threads_);
  d.n = ends_of(lower_, upper_);
  d.lower = REAL(lower_);
  d.upper = REAL(upper_);
  read_design(d, model_, par_, X_, Z_, off_x_, off_z_);
  // (the weights are checked block by block within the pass)
  d.w = optional_doubles(weights_, d.n, "weights");
  const int k = d.k;
  if ((d.r.rows && static_cast<double>(d.n) * k > static_cast<double>(R_XLEN_T_MAX)))
    Rf_error("rows: an n x %d matrix is too large", k);

  const char *names[] = {"value", "gradient", "hessian", "crossprod", "rows", "obs", "capped"};
  const SEXP result = PROTECT(result_list(names, 7));
  double *gradient = nullptr, *hessian = nullptr, *cross = nullptr;
  if (d.r.gradient) {
    SET_VECTOR_ELT(result, 1, Rf_allocVector(REALSXP, k));
    gradient = REAL(VECTOR_ELT(result, 1));
    std::fill(gradient, gradient + k, 0.0);
  }
  const std::size_t kk = static_cast<std::size_t>(k) * k;
  if (d.r.hessian) {
    SET_VECTOR_ELT(result, 2, Rf_allocMatrix(REALSXP, k, k));
    hessian = REAL(VECTOR_ELT(result, 2));
    std::fill(hessian, hessian + kk, 0.0);
  }
  if (d.r.crossprod) {
    SET_VECTOR_ELT(result, 3, Rf_allocMatrix(REALSXP, k, k));
    cross = REAL(VECTOR_ELT(result, 3));
    std::fill(cross, cross + kk, 0.0);
  }
  d.rows = nullptr;
  if (d.r.rows) {
    SET_VECTOR_ELT(result, 4, Rf_allocMatrix(REALSXP, static_cast<int>(d.n), k));
    d.rows = REAL(VECTOR_ELT(result, 4));  // every entry is written by the pass
  }
  d.obs = nullptr;
  if (d.r.obs) {
    SET_VECTOR_ELT(result, 5, obs_matrix(d.n));
    d.obs = REAL(VECTOR_ELT(result, 5));
  }

  const PassResult pass = run_fit(d, threads, gradient, hessian, cross);
  if (!pass.memory) {
    UNPROTECT(1);
    Rf_error("out of memory for the engine's threads and partial sums (%d parameters)", k);
  }
  if (pass.bad_weight) {
    UNPROTECT(1);
    Rf_error("weights must be finite and non-negative (weight %lld is %g)", pass.bad_weight,
             d.w[pass.bad_weight - 1]);
  }
  const double value = pass.value;
  const long long capped = pass.capped;
  if (d.r.value) SET_VECTOR_ELT(result, 0, Rf_ScalarReal(value));
  SET_VECTOR_ELT(result, 6, Rf_ScalarReal(static_cast<double>(capped)));
  UNPROTECT(1);
  return result;
}

extern "C" SEXP qf_obs(SEXP model_, SEXP eta_, SEXP zeta_, SEXP log_theta_, SEXP lower_,
                       SEXP upper_, SEXP threads_) {
  R_CheckUserInterrupt();
  const Model model = model_of(model_);
  const int threads = threads_of(threads_);
  const R_xlen_t n = ends_of(lower_, upper_);
  const double *lower = REAL(lower_), *upper = REAL(upper_);
  if (TYPEOF(eta_) != REALSXP || XLENGTH(eta_) != n)
    Rf_error("eta must be a double vector of one value per observation");
  const double *eta = REAL(eta_);
  const double *zeta = nullptr;
  if (has_zero_part(model)) {
    if (TYPEOF(zeta_) != REALSXP || XLENGTH(zeta_) != n)
      Rf_error("zeta must be a double vector of one value per observation");
    zeta = REAL(zeta_);
  }
  double lt = 0.0;
  const double *lt_each = nullptr;  // one log(theta) per observation
  if (model.theta_estimated) {
    if (TYPEOF(log_theta_) != REALSXP || (XLENGTH(log_theta_) != 1 && XLENGTH(log_theta_) != n))
      Rf_error("log_theta must be one double or one per observation");
    if (XLENGTH(log_theta_) == 1)
      lt = REAL(log_theta_)[0];
    else
      lt_each = REAL(log_theta_);
  }
  const char *names[] = {"obs", "capped"};
  const SEXP result = PROTECT(result_list(names, 2));
  SET_VECTOR_ELT(result, 0, obs_matrix(n));
  double *obs = REAL(VECTOR_ELT(result, 0));
  const long long capped =
      run_obs(model, eta, zeta, lt, lower, upper, n, threads, obs, lt_each);
  if (capped < 0) {
    UNPROTECT(1);
    Rf_error("out of memory for the engine's threads");
  }
  SET_VECTOR_ELT(result, 1, Rf_ScalarReal(static_cast<double>(capped)));
  UNPROTECT(1);
  return result;
}

extern "C" SEXP qf_fitted(SEXP model_, SEXP par_, SEXP X_, SEXP Z_, SEXP off_x_, SEXP off_z_,
                          SEXP y_, SEXP names_, SEXP threads_) {
  R_CheckUserInterrupt();
  FitData d;
  const int threads = threads_of(threads_);
  if (TYPEOF(X_) != REALSXP || !Rf_isMatrix(X_)) Rf_error("X must be a double matrix");
  d.n = Rf_nrows(X_);
  read_design(d, model_, par_, X_, Z_, off_x_, off_z_);
  const double *y = optional_doubles(y_, d.n, "y");
  if (names_ != R_NilValue && (TYPEOF(names_) != STRSXP || XLENGTH(names_) != d.n))
    Rf_error("names must be NULL or one string per observation");
  const char *names[] = {"fitted", "residuals"};
  const SEXP result = PROTECT(result_list(names, 2));
  SET_VECTOR_ELT(result, 0, Rf_allocVector(REALSXP, d.n));
  back_pages(VECTOR_ELT(result, 0), threads);
  double *resid = nullptr;
  if (y) {
    SET_VECTOR_ELT(result, 1, Rf_allocVector(REALSXP, d.n));
    back_pages(VECTOR_ELT(result, 1), threads);
    resid = REAL(VECTOR_ELT(result, 1));
  }
  if (!run_means(d, threads, y, REAL(VECTOR_ELT(result, 0)), resid)) {
    UNPROTECT(1);
    Rf_error("out of memory for the engine's threads");
  }
  if (names_ != R_NilValue) {
    Rf_setAttrib(VECTOR_ELT(result, 0), R_NamesSymbol, names_);
    if (y) Rf_setAttrib(VECTOR_ELT(result, 1), R_NamesSymbol, names_);
  }
  UNPROTECT(1);
  return result;
}

extern "C" SEXP qf_scan(SEXP v_, SEXP threads_) {
  if (TYPEOF(v_) != REALSXP) Rf_error("v must be a double vector");
  const int threads = threads_of(threads_);
  VectorScan scan;
  if (!run_scan(REAL(v_), XLENGTH(v_), threads, &scan)) Rf_error("out of memory for the threads");
  const SEXP result = PROTECT(Rf_allocVector(REALSXP, 4));
  REAL(result)[0] = static_cast<double>(scan.missing);
  REAL(result)[1] = scan.least;
  REAL(result)[2] = scan.largest;
  REAL(result)[3] = static_cast<double>(scan.fractional);
  UNPROTECT(1);
  return result;
}

extern "C" SEXP qf_crossprod(SEXP M_, SEXP w_, SEXP threads_) {
  if (TYPEOF(M_) != REALSXP || !Rf_isMatrix(M_)) Rf_error("M must be a double matrix");
  const int threads = threads_of(threads_);
  const int p = Rf_ncols(M_);
  const double *w = optional_doubles(w_, Rf_nrows(M_), "w");
  const SEXP G = PROTECT(Rf_allocMatrix(REALSXP, p, p));
  if (!run_crossprod(REAL(M_), w, Rf_nrows(M_), p, threads, REAL(G))) {
    UNPROTECT(1);
    Rf_error("out of memory for the threads' partial sums");
  }
  UNPROTECT(1);
  return G;
}

extern "C" SEXP qf_columns(SEXP columns_, SEXP intercept_, SEXP n_, SEXP threads_) {
  if (TYPEOF(columns_) != VECSXP) Rf_error("columns must be a list");
  const int threads = threads_of(threads_);
  const bool intercept = Rf_asLogical(intercept_) == TRUE;
  const double n_wide = Rf_asReal(n_);
  if (!(n_wide >= 0.0 && n_wide <= INT_MAX)) Rf_error("n must be a number of rows");
  const R_xlen_t n = static_cast<R_xlen_t>(n_wide);
  const int given = static_cast<int>(XLENGTH(columns_));
  std::vector<Column> columns;
  for (int c = 0; c < given; ++c) {
    const SEXP v = VECTOR_ELT(columns_, c);
    if ((TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP) || XLENGTH(v) != n)
      Rf_error("column %d must be a double or integer vector of length %lld", c + 1,
               static_cast<long long>(n));
    columns.push_back(TYPEOF(v) == REALSXP ? Column{REAL(v), nullptr} : Column{nullptr, INTEGER(v)});
  }
  const int p = given + (intercept ? 1 : 0);
  const SEXP M = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), p));
  back_pages(M, threads);
  if (!run_columns(columns, intercept, n, NA_REAL, threads, REAL(M))) {
    UNPROTECT(1);
    Rf_error("out of memory for the threads");
  }
  UNPROTECT(1);
  return M;
}

// One copy from the column into the raw vector; on a host of the other byte
// order each double's bytes are reversed on the way.
extern "C" SEXP qf_bytes(SEXP v_, SEXP column_, SEXP first_, SEXP count_) {
  if (TYPEOF(v_) != REALSXP) Rf_error("v must be a double vector or matrix");
  const R_xlen_t rows = Rf_isMatrix(v_) ? Rf_nrows(v_) : XLENGTH(v_);
  const R_xlen_t columns = rows == 0 ? 0 : XLENGTH(v_) / rows;
  const double column = Rf_asReal(column_), first = Rf_asReal(first_), count = Rf_asReal(count_);
  if (!(column >= 1.0 && column <= static_cast<double>(columns) && first >= 1.0 &&
        count >= 0.0 && first - 1.0 + count <= static_cast<double>(rows) &&
        8.0 * count <= static_cast<double>(R_XLEN_T_MAX)))
    Rf_error("the column and rows must lie within v");
  const R_xlen_t n = static_cast<R_xlen_t>(count);
  const double *from = REAL(v_) + (static_cast<R_xlen_t>(column) - 1) * rows +
                       (static_cast<R_xlen_t>(first) - 1);
  const SEXP out = PROTECT(Rf_allocVector(RAWSXP, 8 * n));
  unsigned char *to = RAW(out);
  const double one = 1.0;
  unsigned char probe[sizeof(double)];
  std::memcpy(probe, &one, sizeof(double));
  const bool little = probe[7] == 0x3f;
  if (little) {
    if (n > 0) std::memcpy(to, from, static_cast<size_t>(n) * sizeof(double));
  } else {
    for (R_xlen_t i = 0; i < n; ++i) {
      unsigned char b[sizeof(double)];
      std::memcpy(b, from + i, sizeof(double));
      for (int k = 0; k < 8; ++k) to[8 * i + k] = b[7 - k];
    }
  }
  UNPROTECT(1);
  return out;
}

// The bits, not the values: 0 and -0 differ here, and two NaN of the same
// payload are the same.  Numbers of the same bits give the same sums.
extern "C" SEXP qf_same_bits(SEXP a_, SEXP b_) {
  if (TYPEOF(a_) != REALSXP || TYPEOF(b_) != REALSXP || XLENGTH(a_) != XLENGTH(b_))
    return Rf_ScalarLogical(FALSE);
  const R_xlen_t n = XLENGTH(a_);
  const bool same = n == 0 || REAL(a_) == REAL(b_) ||
                    std::memcmp(REAL(a_), REAL(b_), static_cast<size_t>(n) * sizeof(double)) == 0;
  return Rf_ScalarLogical(same ? TRUE : FALSE);
}

extern "C" SEXP qf_steady(SEXP v_, SEXP column_) {
  if (TYPEOF(v_) != REALSXP) Rf_error("v must be a double vector or matrix");
  const R_xlen_t rows = Rf_isMatrix(v_) ? Rf_nrows(v_) : XLENGTH(v_);
  const R_xlen_t columns = rows == 0 ? 0 : XLENGTH(v_) / rows;
  const double column = Rf_asReal(column_);
  if (rows == 0) return Rf_ScalarReal(NA_REAL);
  if (!(column >= 1.0 && column <= static_cast<double>(columns)))
    Rf_error("the column must lie within v");
  const double *x = REAL(v_) + (static_cast<R_xlen_t>(column) - 1) * rows;
  const double first = x[0];
  if (std::isnan(first) || first == 0.0) return Rf_ScalarReal(NA_REAL);
  for (R_xlen_t i = 1; i < rows; ++i)
    if (!(x[i] == first)) return Rf_ScalarReal(NA_REAL);
  return Rf_ScalarReal(first);
}

extern "C" SEXP qf_unbytes(SEXP pieces_, SEXP constant_, SEXP n_) {
  if (TYPEOF(pieces_) != VECSXP || TYPEOF(constant_) != REALSXP)
    Rf_error("pieces must be a list and constant a double vector");
  const double n_wide = Rf_asReal(n_);
  if (!(n_wide >= 0.0 && n_wide <= INT_MAX)) Rf_error("n must be a number of rows");
  const R_xlen_t n = static_cast<R_xlen_t>(n_wide);
  const int p = static_cast<int>(XLENGTH(constant_));
  const double *constant = REAL(constant_);
  int varying = 0;
  for (int j = 0; j < p; ++j) varying += ISNAN(constant[j]) ? 1 : 0;
  if (varying != XLENGTH(pieces_)) Rf_error("one piece is needed for each column that varies");
  for (int m = 0; m < varying; ++m) {
    const SEXP piece = VECTOR_ELT(pieces_, m);
    const bool ok = (TYPEOF(piece) == RAWSXP && XLENGTH(piece) == 8 * n) ||
                    (TYPEOF(piece) == REALSXP && XLENGTH(piece) == n);
    if (!ok) Rf_error("piece %d does not hold %lld doubles", m + 1, static_cast<long long>(n));
  }
  const SEXP M = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), p));
  double *out = REAL(M);
  const double one = 1.0;
  unsigned char probe[sizeof(double)];
  std::memcpy(probe, &one, sizeof(double));
  const bool little = probe[7] == 0x3f;
  int m = 0;
  for (int j = 0; j < p; ++j) {
    double *to = out + static_cast<R_xlen_t>(j) * n;
    if (!ISNAN(constant[j])) {
      std::fill(to, to + n, constant[j]);
      continue;
    }
    const SEXP piece = VECTOR_ELT(pieces_, m++);
    if (TYPEOF(piece) == REALSXP) {
      if (n > 0) std::memcpy(to, REAL(piece), static_cast<size_t>(n) * sizeof(double));
    } else if (little) {
      if (n > 0) std::memcpy(to, RAW(piece), static_cast<size_t>(n) * sizeof(double));
    } else {
      const unsigned char *from = RAW(piece);
      for (R_xlen_t i = 0; i < n; ++i) {
        unsigned char b[sizeof(double)];
        for (int k = 0; k < 8; ++k) b[k] = from[8 * i + 7 - k];
        std::memcpy(to + i, b, sizeof(double));
      }
    }
  }
  UNPROTECT(1);
  return M;
}

