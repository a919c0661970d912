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
//   .Call(qf_obs, model, eta, zeta, log_theta, lower, upper, threads)
//       list(obs, capped): for each observation the jet of its log-likelihood
//       term l_i at the given predictors, as the columns
//         l, d_eta, d_zeta, d_lt, d_eta_eta, d_eta_zeta, d_eta_lt,
//         d_zeta_zeta, d_zeta_lt, d_lt_lt.
//
// model is list(dist = "poisson" | "negbin", zero = "none" | "inflation" |
// "hurdle" | "truncated", link = "logit" | "probit" | "cloglog" | "cauchit" |
// "log", theta = NA (estimated) or the fixed theta).  An exact count y is the
// interval [y, y]; upper may be +inf.  `capped` is 0, or the first (1-based)
// observation whose interval needed more terms than the walk allows; its
// term is NaN.
//
// Threads.  The observations fall into fixed blocks of kBlockRows rows.  Each
// block's sums are formed from 0 in observation order by whichever thread
// takes it, and the blocks' sums are added in block order, so the results
// do not depend on the number of threads, to the last bit.  Blocks are taken
// in waves (a bounded number at a time) so that the per-block partial sums
// of large Hessians need little memory.  The threads touch nothing of R's:
// every R object is read or allocated on the calling thread, before they
// start and after they have joined.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "observation.h"

using namespace quenfold;

namespace {

constexpr int kBlockRows = 1 << 13;
constexpr int kObsColumns = 10;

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

Model model_of(SEXP spec) {
  if (TYPEOF(spec) != VECSXP || Rf_getAttrib(spec, R_NamesSymbol) == R_NilValue)
    Rf_error("model must be a named list");
  Model m;
  const char *dist = string_field(spec, "dist");
  if (!std::strcmp(dist, "poisson"))
    m.negbin = false;
  else if (!std::strcmp(dist, "negbin"))
    m.negbin = true;
  else
    Rf_error("unknown dist \"%s\"", dist);
  const char *zero = string_field(spec, "zero");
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
  const char *link = string_field(spec, "link");
  static const char *const links[] = {"logit", "probit", "cloglog", "cauchit", "log"};
  int found = -1;
  for (int l = 0; l < 5; ++l)
    if (!std::strcmp(link, links[l])) found = l;
  if (found < 0) Rf_error("unknown link \"%s\"", link);
  m.link = static_cast<Link>(found);
  const SEXP names = Rf_getAttrib(spec, R_NamesSymbol);
  SEXP theta = R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(spec); ++i)
    if (!std::strcmp(CHAR(STRING_ELT(names, i)), "theta")) theta = VECTOR_ELT(spec, i);
  if (TYPEOF(theta) != REALSXP || XLENGTH(theta) != 1)
    Rf_error("model$theta must be one double (NA when estimated)");
  const double t = REAL(theta)[0];
  m.theta_estimated = m.negbin && ISNA(t);
  if (m.negbin && !m.theta_estimated) {
    if (!(t > 0.0)) Rf_error("a fixed theta must be positive");
    m.theta_fixed = t;
  }
  return m;
}

bool has_zero_part(const Model &m) { return m.zero == kInflation || m.zero == kHurdle; }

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

struct Request {
  bool value = false, gradient = false, hessian = false, crossprod = false, rows = false,
       obs = false;
};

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

// ---------------------------------------------------------------------------
// Blocks on threads.

// Runs work(b, slot) for the blocks b = 0 .. blocks - 1, slot = b mod wave,
// wave at a time on up to `threads` threads, and after each wave
// merge(b, slot) for its blocks in block order on the calling thread.
template <class Work, class Merge>
void for_blocks(int blocks, int wave, int threads, Work &&work, Merge &&merge) {
  for (int start = 0; start < blocks; start += wave) {
    const int end = std::min(blocks, start + wave);
    const int count = end - start;
    const int used = std::min(threads, count);
    if (used <= 1) {
      for (int b = start; b < end; ++b) work(b, b - start);
    } else {
      std::atomic<int> next(start);
      auto run = [&]() {
        for (int b = next.fetch_add(1); b < end; b = next.fetch_add(1)) work(b, b - start);
      };
      std::vector<std::thread> pool;
      pool.reserve(used - 1);
      // a thread that cannot be had leaves its share to the others
      for (int t = 1; t < used; ++t) {
        try {
          pool.emplace_back(run);
        } catch (...) {
          break;
        }
      }
      run();
      for (std::thread &t : pool) t.join();
    }
    for (int b = start; b < end; ++b) merge(b, b - start);
  }
}

void store_obs(double *obs, R_xlen_t n, R_xlen_t i, const Jet &j) {
  obs[i] = j.v;
  for (int m = 0; m < 3; ++m) obs[i + (1 + m) * n] = j.g[m];
  for (int m = 0; m < 6; ++m) obs[i + (4 + m) * n] = j.h[m];
}

// One block's partial sums of the fit: value, gradient, the upper triangle
// of the Hessian and of the cross-product (column-major, k x k).
struct Partial {
  double value = 0.0;
  long long capped = 0;  // first capped observation of the block, 1-based
  double *gradient = nullptr, *hessian = nullptr, *cross = nullptr;
};

struct FitData {
  Model model;
  const double *par, *lower, *upper, *X, *Z, *off_x, *off_z, *w;
  R_xlen_t n;
  int p, q, k;
  Request r;
  double *rows, *obs;
};

void fit_block(const FitData &d, LawContext &context, R_xlen_t from, R_xlen_t to, Partial &out,
               double *u) {
  const int p = d.p, q = d.q, k = d.k;
  const double *beta = d.par, *gamma = d.par + p;
  const bool zero = has_zero_part(d.model);
  // column class of each parameter: 0 count coefficient, 1 zero, 2 log theta
  const bool want_sums = d.r.value || d.r.gradient || d.r.hessian || d.r.crossprod;
  // the value is summed in a local and stored once: the blocks' partial sums
  // lie side by side, and a store per observation would bounce their cache
  // lines between the threads
  double value = 0.0;
  for (R_xlen_t i = from; i < to; ++i) {
    const double w = d.w ? d.w[i] : 1.0;
    if (w == 0.0 && !d.r.rows && !d.r.obs) continue;
    double eta = 0.0;
    for (int j = 0; j < p; ++j) eta += beta[j] * d.X[i + j * d.n];
    if (d.off_x) eta += d.off_x[i];
    double zeta = 0.0;
    if (zero) {
      for (int j = 0; j < q; ++j) zeta += gamma[j] * d.Z[i + j * d.n];
      if (d.off_z) zeta += d.off_z[i];
    }
    int status = kOk;
    const Jet jet = observation(d.model, context, eta, zeta, d.lower[i], d.upper[i], &status);
    if (status != kOk && out.capped == 0) out.capped = i + 1;
    if (d.r.obs) store_obs(d.obs, d.n, i, jet);
    if (!d.r.rows && !d.r.gradient && !d.r.hessian && !d.r.crossprod) {
      if (d.r.value && w != 0.0) value -= w * jet.v;
      continue;
    }
    // u: the observation's design row [x_i, z_i, 1]; the score of -l_i is
    // s_a = -g[class(a)] u_a
    for (int j = 0; j < p; ++j) u[j] = d.X[i + j * d.n];
    for (int j = 0; j < q; ++j) u[p + j] = d.Z[i + j * d.n];
    if (d.model.theta_estimated) u[p + q] = 1.0;
    if (d.r.rows)
      for (int a = 0; a < k; ++a) {
        const int c = a < p ? 0 : (a < p + q ? 1 : 2);
        d.rows[i + a * d.n] = -jet.g[c] * u[a];
      }
    if (w == 0.0 || !want_sums) continue;
    if (d.r.value) value -= w * jet.v;
    if (d.r.gradient)
      for (int a = 0; a < k; ++a) {
        const int c = a < p ? 0 : (a < p + q ? 1 : 2);
        out.gradient[a] -= w * jet.g[c] * u[a];
      }
    if (d.r.hessian)
      for (int b = 0; b < k; ++b) {
        const int cb = b < p ? 0 : (b < p + q ? 1 : 2);
        const double wub = w * u[b];
        double *column = out.hessian + static_cast<std::ptrdiff_t>(b) * k;
        for (int a = 0; a <= b; ++a) {
          const int ca = a < p ? 0 : (a < p + q ? 1 : 2);
          column[a] -= jet.h[kPair[ca][cb]] * u[a] * wub;
        }
      }
    if (d.r.crossprod)
      for (int b = 0; b < k; ++b) {
        const int cb = b < p ? 0 : (b < p + q ? 1 : 2);
        const double wsb = w * jet.g[cb] * u[b];
        double *column = out.cross + static_cast<std::ptrdiff_t>(b) * k;
        for (int a = 0; a <= b; ++a) {
          const int ca = a < p ? 0 : (a < p + q ? 1 : 2);
          column[a] += jet.g[ca] * u[a] * wsb;
        }
      }
  }
  out.value = value;
}

void mirror(double *M, int k) {
  for (int b = 0; b < k; ++b)
    for (int a = b + 1; a < k; ++a) M[a + static_cast<std::ptrdiff_t>(b) * k] = M[b + a * static_cast<std::ptrdiff_t>(k)];
}

// The first address in v that starts a cache line (64 bytes); v has 8
// doubles to spare.
double *aligned(double *v) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(v);
  return reinterpret_cast<double *>((a + 63) / 64 * 64);
}

// The blocks of a fit, their partial sums merged into the outputs; false
// when the memory for the partial sums could not be had.
bool run_fit(const FitData &d, int threads, double *gradient, double *hessian, double *cross,
             double *value_out, long long *capped_out) {
  const int k = d.k;
  const std::size_t kk = static_cast<std::size_t>(k) * k;
  // Per-slot partial sums of one wave: the larger the Hessian, the fewer
  // blocks at a time.
  const int blocks = static_cast<int>((d.n + kBlockRows - 1) / kBlockRows);
  // each slot padded to whole cache lines of its own (8 doubles), so that
  // the threads' gradient sums never share one
  const std::size_t used = 1 + static_cast<std::size_t>(k) + (d.r.hessian ? kk : 0) +
                           (d.r.crossprod ? kk : 0);
  const std::size_t slot_size = (used + 7) / 8 * 8 + 8;
  const std::size_t stride = (static_cast<std::size_t>(k) + 7) / 8 * 8 + 8;  // design rows
  int wave = std::max(1, std::min(blocks, 4 * threads));
  while (wave > threads && static_cast<double>(wave) * slot_size > 4e6) --wave;
  std::vector<double> slots, design;
  std::vector<Partial> partial;
  std::vector<std::unique_ptr<LawContext>> contexts;
  const double theta = d.model.theta(d.model.theta_estimated ? d.par[d.p + d.q] : 0.0);
  try {
    slots.assign(static_cast<std::size_t>(wave) * slot_size + 8, 0.0);
    design.assign(static_cast<std::size_t>(wave) * stride + 8, 0.0);
    partial.resize(wave);
    for (int s = 0; s < wave; ++s) contexts.emplace_back(new LawContext(d.model.negbin, theta));
  } catch (...) {
    return false;
  }
  double value = 0.0;
  long long capped = 0;
  auto work = [&](int b, int slot) {
    double *base = aligned(slots.data()) + static_cast<std::size_t>(slot) * slot_size;
    std::fill(base, base + slot_size, 0.0);
    Partial &out = partial[slot];
    out = Partial();
    out.gradient = base + 1;
    double *next = base + 1 + k;
    if (d.r.hessian) {
      out.hessian = next;
      next += kk;
    }
    if (d.r.crossprod) out.cross = next;
    const R_xlen_t from = static_cast<R_xlen_t>(b) * kBlockRows;
    const R_xlen_t to = std::min<R_xlen_t>(d.n, from + kBlockRows);
    fit_block(d, *contexts[slot], from, to, out,
              aligned(design.data()) + static_cast<std::size_t>(slot) * stride);
  };
  auto merge = [&](int, int slot) {
    const Partial &out = partial[slot];
    value += out.value;
    if (capped == 0) capped = out.capped;
    if (gradient)
      for (int a = 0; a < k; ++a) gradient[a] += out.gradient[a];
    if (hessian)
      for (std::size_t e = 0; e < kk; ++e) hessian[e] += out.hessian[e];
    if (cross)
      for (std::size_t e = 0; e < kk; ++e) cross[e] += out.cross[e];
  };
  for_blocks(blocks, wave, threads, work, merge);
  *value_out = value;
  *capped_out = capped;
  return true;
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

extern "C" SEXP qf_fit(SEXP model_, SEXP par_, SEXP lower_, SEXP upper_, SEXP X_, SEXP Z_,
                       SEXP off_x_, SEXP off_z_, SEXP weights_, SEXP what_, SEXP threads_) {
  R_CheckUserInterrupt();
  FitData d;
  d.model = model_of(model_);
  d.r = request_of(what_);
  const int threads = threads_of(threads_);
  d.n = ends_of(lower_, upper_);
  d.lower = REAL(lower_);
  d.upper = REAL(upper_);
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
  d.w = optional_doubles(weights_, d.n, "weights");
  if (d.w)
    for (R_xlen_t i = 0; i < d.n; ++i)
      if (!(std::isfinite(d.w[i]) && d.w[i] >= 0.0))
        Rf_error("weights must be finite and non-negative (weight %lld is %g)",
                 static_cast<long long>(i + 1), d.w[i]);
  const long long k_wide = static_cast<long long>(d.p) + d.q + (d.model.theta_estimated ? 1 : 0);
  if (TYPEOF(par_) != REALSXP) Rf_error("par must be a double vector");
  if (XLENGTH(par_) != k_wide)
    Rf_error("par has length %lld; the model has %lld parameters",
             static_cast<long long>(XLENGTH(par_)), k_wide);
  if (k_wide > 100000) Rf_error("too many parameters: %lld", k_wide);
  d.k = static_cast<int>(k_wide);
  const int k = d.k;
  d.par = REAL(par_);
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
    d.rows = REAL(VECTOR_ELT(result, 4));
    std::fill(d.rows, d.rows + static_cast<std::size_t>(d.n) * k, 0.0);
  }
  d.obs = nullptr;
  if (d.r.obs) {
    SET_VECTOR_ELT(result, 5, obs_matrix(d.n));
    d.obs = REAL(VECTOR_ELT(result, 5));
  }

  double value = 0.0;
  long long capped = 0;
  if (!run_fit(d, threads, gradient, hessian, cross, &value, &capped)) {
    UNPROTECT(1);
    Rf_error("out of memory for the engine's partial sums (%d parameters)", k);
  }
  if (hessian) mirror(hessian, k);
  if (cross) mirror(cross, k);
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
  if (model.theta_estimated) {
    if (TYPEOF(log_theta_) != REALSXP || XLENGTH(log_theta_) != 1)
      Rf_error("log_theta must be one double");
    lt = REAL(log_theta_)[0];
  }
  const char *names[] = {"obs", "capped"};
  const SEXP result = PROTECT(result_list(names, 2));
  SET_VECTOR_ELT(result, 0, obs_matrix(n));
  double *obs = REAL(VECTOR_ELT(result, 0));
  const int blocks = static_cast<int>((n + kBlockRows - 1) / kBlockRows);
  const int wave = std::max(1, std::min(blocks, 4 * threads));
  std::vector<long long> capped_in(wave, 0);
  std::vector<std::unique_ptr<LawContext>> contexts;
  for (int s = 0; s < wave; ++s) contexts.emplace_back(new LawContext(model.negbin, model.theta(lt)));
  long long capped = 0;
  auto work = [&](int b, int slot) {
    const R_xlen_t from = static_cast<R_xlen_t>(b) * kBlockRows;
    const R_xlen_t to = std::min<R_xlen_t>(n, from + kBlockRows);
    long long first = 0;
    for (R_xlen_t i = from; i < to; ++i) {
      int status = kOk;
      const Jet jet = observation(model, *contexts[slot], eta[i], zeta ? zeta[i] : 0.0, lower[i],
                                  upper[i], &status);
      if (status != kOk && first == 0) first = i + 1;
      store_obs(obs, n, i, jet);
    }
    capped_in[slot] = first;
  };
  auto merge = [&](int, int slot) {
    if (capped == 0) capped = capped_in[slot];
  };
  for_blocks(blocks, wave, threads, work, merge);
  SET_VECTOR_ELT(result, 1, Rf_ScalarReal(static_cast<double>(capped)));
  UNPROTECT(1);
  return result;
}
