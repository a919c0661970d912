// Entries of the inverse of a sparse positive definite matrix from its
// Cholesky factor, and sums by groups, for R's package build only (the
// Laplace approximation's helpers, R/laplace.R).
//
//   .Call(qf_sparse_inverse, p, i, x)
//       with L = (p, i, x) lower triangular in compressed columns (0-based
//       row indices, increasing within each column, the diagonal first) and
//       A = L L', the entries of A^-1 on the pattern of L (as x), or NULL
//       when L is not of that form.
//
// The inverse Z = A^-1 on the pattern of L follows from Z L = L^-T, whose
// lower triangle is diagonal with 1 / L_jj, column by column from the last:
// with S_j the rows below the diagonal of L's column j,
//
//   Z_ij = -(1 / L_jj) sum_{k in S_j} Z_ik L_kj          (i in S_j)
//   Z_jj = 1 / L_jj^2 - (1 / L_jj) sum_{k in S_j} Z_kj L_kj.
//
// Every Z_ik these read (i, k in S_j, both after j) lies in the pattern of
// L, because the rows S_j of a Cholesky factor's column are a clique of the
// factor's own graph; a factor whose pattern has lost such an entry is
// refused rather than read as a zero.  The cost is sum_j |S_j|^2 lookups,
// against the q^2 entries of the whole inverse.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>

namespace {

// The position of row r in column c of the pattern (r >= c), or -1.
long long find_entry(const int *p, const int *i, int r, int c) {
  const int *begin = i + p[c], *end = i + p[c + 1];
  const int *at = std::lower_bound(begin, end, r);
  return (at != end && *at == r) ? at - i : -1;
}

}  // namespace

extern "C" SEXP qf_sparse_inverse(SEXP p_, SEXP i_, SEXP x_) {
  if (TYPEOF(p_) != INTSXP || TYPEOF(i_) != INTSXP || TYPEOF(x_) != REALSXP || XLENGTH(p_) < 1 ||
      XLENGTH(i_) != XLENGTH(x_))
    Rf_error("qf_sparse_inverse: p and i must be integer and x double, i and x of one length");
  const int q = static_cast<int>(XLENGTH(p_)) - 1;
  const int *p = INTEGER(p_), *i = INTEGER(i_);
  const double *x = REAL(x_);
  const R_xlen_t nnz = XLENGTH(i_);
  // the form: columns in order, rows increasing from the diagonal, in range
  if (p[0] != 0 || p[q] != nnz) return R_NilValue;
  for (int j = 0; j < q; ++j) {
    if (p[j + 1] <= p[j] || p[j + 1] > nnz || i[p[j]] != j || !(x[p[j]] > 0.0)) return R_NilValue;
    for (int a = p[j] + 1; a < p[j + 1]; ++a)
      if (i[a] <= i[a - 1] || i[a] >= q) return R_NilValue;
  }
  const SEXP out = PROTECT(Rf_allocVector(REALSXP, nnz));
  double *z = REAL(out);
  std::fill(z, z + nnz, 0.0);
  for (int j = q - 1; j >= 0; --j) {
    const int first = p[j], last = p[j + 1];
    const double d = x[first];
    for (int a = first + 1; a < last; ++a) {
      const int r = i[a];
      double s = 0.0;
      for (int b = first + 1; b < last; ++b) {
        const int k = i[b];
        const long long at = r >= k ? find_entry(p, i, r, k) : find_entry(p, i, k, r);
        if (at < 0) {
          UNPROTECT(1);
          return R_NilValue;
        }
        s += z[at] * x[b];
      }
      z[a] = -s / d;
    }
    double s = 0.0;
    for (int a = first + 1; a < last; ++a) s += z[a] * x[a];
    z[first] = 1.0 / (d * d) - s / d;
  }
  UNPROTECT(1);
  return out;
}

// Sums of v by the groups code (1..m), each group's terms added in the
// order of v: .Call(qf_group_sums, v, code, m), v double (a matrix is taken
// column by column), code integer of v's length.
extern "C" SEXP qf_group_sums(SEXP v_, SEXP code_, SEXP m_) {
  if (TYPEOF(v_) != REALSXP || TYPEOF(code_) != INTSXP || XLENGTH(v_) != XLENGTH(code_))
    Rf_error("qf_group_sums: v must be double and code integer, of one length");
  if (TYPEOF(m_) != INTSXP || XLENGTH(m_) != 1 || INTEGER(m_)[0] < 0)
    Rf_error("qf_group_sums: m must be one count");
  const int m = INTEGER(m_)[0];
  const R_xlen_t len = XLENGTH(v_);
  const double *v = REAL(v_);
  const int *code = INTEGER(code_);
  for (R_xlen_t e = 0; e < len; ++e)
    if (code[e] < 1 || code[e] > m) Rf_error("qf_group_sums: a code outside 1..m");
  const SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
  double *s = REAL(out);
  std::fill(s, s + m, 0.0);
  for (R_xlen_t e = 0; e < len; ++e) s[code[e] - 1] += v[e];
  UNPROTECT(1);
  return out;
}

// The products of an n x m matrix's rows with entries of u picked by an
// n x m matrix of positions: out_i = sum_j V[i, j] u[index[i, j]] (1-based),
// the terms added in the order of j: .Call(qf_row_dots, V, u, index, n).
extern "C" SEXP qf_row_dots(SEXP V_, SEXP u_, SEXP index_, SEXP n_) {
  if (TYPEOF(V_) != REALSXP || TYPEOF(u_) != REALSXP || TYPEOF(index_) != INTSXP ||
      XLENGTH(V_) != XLENGTH(index_))
    Rf_error("qf_row_dots: V and u must be double and index integer, index of V's length");
  if (TYPEOF(n_) != INTSXP || XLENGTH(n_) != 1 || INTEGER(n_)[0] < 0 ||
      (INTEGER(n_)[0] == 0 ? XLENGTH(V_) != 0 : XLENGTH(V_) % INTEGER(n_)[0] != 0))
    Rf_error("qf_row_dots: n must be one count that divides the length of V");
  const R_xlen_t n = INTEGER(n_)[0];
  const R_xlen_t m = n == 0 ? 0 : XLENGTH(V_) / n;
  const R_xlen_t nu = XLENGTH(u_);
  const double *V = REAL(V_), *u = REAL(u_);
  const int *index = INTEGER(index_);
  for (R_xlen_t e = 0; e < n * m; ++e)
    if (index[e] < 1 || index[e] > nu) Rf_error("qf_row_dots: a position outside u");
  const SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double *s = REAL(out);
  std::fill(s, s + n, 0.0);
  for (R_xlen_t j = 0; j < m; ++j)
    for (R_xlen_t i = 0; i < n; ++i) s[i] += V[j * n + i] * u[index[j * n + i] - 1];
  UNPROTECT(1);
  return out;
}

// The Cholesky factor of a small dense symmetric positive definite matrix,
// for the Laplace approximation's dense path (without the wrappers of R's
// chol() and backsolve(), which cost more than the arithmetic there):
//   .Call(qf_chol_dense, H)    the upper triangular R with R'R = H (q x q)
//       and attribute "logdet" = log det H, or NULL when H is not positive
//       definite or its factor is not finite (H's upper triangle is read)
//   .Call(qf_chol_solve, R, b) H^-1 b for a vector or a q-row matrix b.
extern "C" SEXP qf_chol_dense(SEXP H_) {
  const SEXP dim = Rf_getAttrib(H_, R_DimSymbol);
  if (TYPEOF(H_) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
      INTEGER(dim)[0] != INTEGER(dim)[1])
    Rf_error("qf_chol_dense: H must be a square double matrix");
  const int q = INTEGER(dim)[0];
  const double *H = REAL(H_);
  const SEXP R_ = PROTECT(Rf_allocMatrix(REALSXP, q, q));
  double *R = REAL(R_);
  std::fill(R, R + static_cast<R_xlen_t>(q) * q, 0.0);
  double logdet = 0.0;
  for (int j = 0; j < q; ++j) {
    const R_xlen_t cj = static_cast<R_xlen_t>(j) * q;
    double d = H[cj + j];
    for (int k = 0; k < j; ++k) d -= R[cj + k] * R[cj + k];
    if (!(d > 0.0) || !std::isfinite(d)) {
      UNPROTECT(1);
      return R_NilValue;
    }
    const double rjj = std::sqrt(d);
    R[cj + j] = rjj;
    logdet += 2.0 * std::log(rjj);
    for (int i = j + 1; i < q; ++i) {
      const R_xlen_t ci = static_cast<R_xlen_t>(i) * q;
      double s = H[ci + j];
      for (int k = 0; k < j; ++k) s -= R[cj + k] * R[ci + k];
      R[ci + j] = s / rjj;
    }
  }
  const SEXP ld = PROTECT(Rf_ScalarReal(logdet));
  Rf_setAttrib(R_, Rf_install("logdet"), ld);
  UNPROTECT(2);
  return R_;
}

extern "C" SEXP qf_chol_solve(SEXP R_, SEXP b_) {
  const SEXP dim = Rf_getAttrib(R_, R_DimSymbol);
  if (TYPEOF(R_) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
      INTEGER(dim)[0] != INTEGER(dim)[1])
    Rf_error("qf_chol_solve: R must be a square double matrix");
  const int q = INTEGER(dim)[0];
  if (TYPEOF(b_) != REALSXP || (q == 0 ? XLENGTH(b_) != 0 : XLENGTH(b_) % q != 0))
    Rf_error("qf_chol_solve: b must be double with a multiple of q entries");
  const R_xlen_t m = q == 0 ? 0 : XLENGTH(b_) / q;
  const double *R = REAL(R_);
  const SEXP x_ = PROTECT(Rf_duplicate(b_));
  double *x = REAL(x_);
  for (R_xlen_t c = 0; c < m; ++c) {
    double *y = x + c * q;
    // R'z = b, then R x = z
    for (int i = 0; i < q; ++i) {
      const R_xlen_t ci = static_cast<R_xlen_t>(i) * q;
      double s = y[i];
      for (int k = 0; k < i; ++k) s -= R[ci + k] * y[k];
      y[i] = s / R[ci + i];
    }
    for (int i = q - 1; i >= 0; --i) {
      double s = y[i];
      for (int k = i + 1; k < q; ++k) s -= R[static_cast<R_xlen_t>(k) * q + i] * y[k];
      y[i] = s / R[static_cast<R_xlen_t>(i) * q + i];
    }
  }
  UNPROTECT(1);
  return x_;
}
