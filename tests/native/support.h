// Shared test support: data sets, calls through either argument layout,
// bitwise comparison and finite-difference gradients.
#ifndef QUENFOLD_TEST_SUPPORT_H
#define QUENFOLD_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "literal.h"
#include "quenfold.h"
#include "routines.h"

namespace qtest {

using Seven = literal::Seven;
using Ten = literal::Ten;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// The same double, bit for bit; any two NaNs count as the same.
inline bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

// One data set for either layout.  `a` and `b` are y and exposure for the
// complete-data routines, lower and upper for the interval routines.
struct Data {
  int n = 0, p = 0, q = 0;
  std::vector<double> par, a, b, X, Z;

  // Layout of par: p count coefficients, q zero coefficients, one log(theta);
  // a routine reads only the entries its model has.
  void resize(int n_, int p_, int q_) {
    n = n_; p = p_; q = q_;
    const int rows = n > 0 ? n : 0;
    par.assign(p + q + 1, 0.0);
    a.assign(rows, 0.0);
    b.assign(rows, 1.0);
    X.assign(static_cast<std::size_t>(rows) * p, 1.0);
    Z.assign(static_cast<std::size_t>(rows) * q, 1.0);
  }

  // For the seven-argument negative binomial routines log(theta) follows the
  // p count coefficients directly.
  std::vector<double> par_nb() const {
    std::vector<double> v(par.begin(), par.begin() + p);
    v.push_back(par[p + q]);
    return v;
  }
};

// Runs a routine on a result vector pre-filled with `fill`, returns `len` entries.
inline std::vector<double> run(Seven *f, const Data &d, const std::vector<double> &par, int len,
                               double fill = 0.0) {
  std::vector<double> out(len > 0 ? len : 1, fill);
  f(par.data(), d.a.data(), d.b.data(), d.X.data(), &d.n, &d.p, out.data());
  out.resize(len > 0 ? len : 0);
  return out;
}

inline std::vector<double> run(Ten *f, const Data &d, const std::vector<double> &par, int len,
                               double fill = 0.0) {
  std::vector<double> out(len > 0 ? len : 1, fill);
  f(par.data(), d.a.data(), d.b.data(), d.X.data(), &d.n, &d.p, d.Z.data(), nullptr, &d.q,
    out.data());
  out.resize(len > 0 ? len : 0);
  return out;
}

// Like run, on a result one entry longer than `len` whose extra entry must
// stay untouched, and with a chosen `reserved`.
inline std::vector<double> run_fenced(Ten *f, const Data &d, const std::vector<double> &par,
                                      int len, double fill = 0.0, const void *reserved = nullptr) {
  const std::size_t size = len > 0 ? static_cast<std::size_t>(len) : 0;
  std::vector<double> out(size + 1, fill);
  f(par.data(), d.a.data(), d.b.data(), d.X.data(), &d.n, &d.p, d.Z.data(), reserved, &d.q,
    out.data());
  EXPECT_TRUE(same(out[size], fill)) << "wrote past entry " << len;
  out.resize(size);
  return out;
}

// Close to `want` in relative terms, or the same infinity or NaN.
inline void expect_close(double got, double want, const std::string &what, double tol = 1e-14) {
  if (!std::isfinite(want)) {
    EXPECT_TRUE(same(got, want)) << what << ": " << got << " vs " << want;
    return;
  }
  EXPECT_NEAR(got, want, tol * (1 + std::fabs(want))) << what;
}

// The logistic function written the textbook way, for independent oracles.
inline double logistic(double zeta) { return 1 / (1 + std::exp(-zeta)); }

// The parameter vector of a routine's model, taken from a data set's par.
inline std::vector<double> params(const Data &d, ParLen kind) {
  const auto first = [&](int m) { return std::vector<double>(d.par.begin(), d.par.begin() + m); };
  switch (kind) {
    case ParLen::P: return first(d.p);
    case ParLen::PQ: return first(d.p + d.q);
    case ParLen::P1: return d.par_nb();
    case ParLen::PQ1: return d.par;
  }
  return {};
}

// Central finite difference of a likelihood at par, entry by entry.
template <class F>
std::vector<double> numeric_gradient(F f, const Data &d, std::vector<double> par, double h = 1e-6) {
  std::vector<double> g(par.size());
  for (std::size_t m = 0; m < par.size(); ++m) {
    const double x = par[m];
    par[m] = x + h;
    const double up = run(f, d, par, 1)[0];
    par[m] = x - h;
    const double down = run(f, d, par, 1)[0];
    par[m] = x;
    g[m] = (up - down) / (2 * h);
  }
  return g;
}

// Random regression data of the shape the host sends: an intercept column
// and N(0, 1) columns, coefficients giving moderate means, counts or
// intervals of width 0..6 drawn around model-like values.
inline Data model_data(std::mt19937_64 &rng, int n, int p, int q, bool interval) {
  Data d;
  d.resize(n, p, q);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> width(0, 6);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) d.X[i + j * n] = j == 0 ? 1.0 : normal(rng);
  for (int l = 0; l < q; ++l)
    for (int i = 0; i < n; ++i) d.Z[i + l * n] = l == 0 ? 1.0 : normal(rng);
  for (int j = 0; j < p; ++j) d.par[j] = j == 0 ? 0.8 : 0.3 * normal(rng);
  for (int l = 0; l < q; ++l) d.par[p + l] = l == 0 ? -1.0 : 0.4 * normal(rng);
  d.par[p + q] = 0.5 * normal(rng);
  for (int i = 0; i < n; ++i) {
    const double count = std::floor(-4.0 * std::log(1.0 - unit(rng)));
    if (interval) {
      const double lo = std::max(0.0, count - width(rng) / 2);
      d.a[i] = lo;
      d.b[i] = lo + width(rng);
    } else {
      d.a[i] = count;
      d.b[i] = 0.5 + 1.5 * unit(rng);
    }
  }
  return d;
}

// Values that the arithmetic must carry through as IEEE results.
inline const std::vector<double> &edge_values() {
  static const std::vector<double> v = {0.0,  -0.0,   1.0,    2.0,     -1.0,   -2.0,  0.5,
                                        2.5,  kNaN,   kInf,   -kInf,   1e-310, 1e300, -1e300,
                                        40.0, -40.0,  710.0,  -745.0,  1e-6,   3.0,   1e6};
  return v;
}

// Overwrites a few entries of a data set with edge values; interval widths
// stay finite and short so that the literal walk (which has no guard) ends.
inline void sprinkle_edges(std::mt19937_64 &rng, Data &d, bool interval) {
  const auto &edges = edge_values();
  std::uniform_int_distribution<std::size_t> pick(0, edges.size() - 1);
  std::uniform_int_distribution<int> coin(0, 3);
  for (int i = 0; i < d.n; ++i) {
    if (coin(rng) != 0) continue;
    const double e = edges[pick(rng)];
    switch (coin(rng)) {
      case 0:
        if (interval) {
          if (std::isfinite(e) && std::fabs(e) < 1e6) { d.a[i] = e; d.b[i] = e + coin(rng); }
          else if (std::isnan(e)) d.a[i] = e;
        } else {
          d.a[i] = e;
        }
        break;
      case 1:
        if (interval) { if (std::isnan(e) || (std::isfinite(e) && e < d.a[i] + 8)) d.b[i] = e; }
        else d.b[i] = e;
        break;
      case 2:
        if (d.p > 0) d.X[i + static_cast<std::size_t>(coin(rng) % d.p) * d.n] = e;
        break;
      default:
        if (d.q > 0) d.Z[i + static_cast<std::size_t>(coin(rng) % d.q) * d.n] = e;
        break;
    }
  }
  if (coin(rng) == 0) d.par[pick(rng) % d.par.size()] = edges[pick(rng)];
}

}  // namespace qtest

#endif
