// The engine's four-lane kernels (vector_math.h) against long double
// references, in units in the last place of the correctly rounded double,
// over random arguments and at the edges (tiny, huge, subnormal, the
// thresholds of each kernel's range reduction); and the stretch form of the
// terms (vector_pass.h) against the scalar forms of observation.h that it
// stands in for, row by row, fall-backs included.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine_pass.h"
#include "vector_math.h"

using namespace quenfold;

namespace {

bool same_bits(double a, double b) {
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// |y - ref| in units of the spacing of doubles at ref (the subnormal
// spacing below DBL_MIN); special values must match exactly.
double ulp_error(double y, long double ref) {
  if (std::isnan(ref)) return std::isnan(y) ? 0.0 : HUGE_VAL;
  const double r = static_cast<double>(ref);
  if (std::isinf(r)) return y == r ? 0.0 : HUGE_VAL;
  const double a = std::fabs(r);
  double spacing = std::nextafter(a, HUGE_VAL) - a;
  // below a power of two the spacing is half that above it
  if (std::fabs(ref) < a) spacing = a - std::nextafter(a, 0.0);
  if (a < DBL_MIN) spacing = 4.9406564584124654e-324;
  return static_cast<double>(std::fabs(static_cast<long double>(y) - ref) / spacing);
}

struct Kernel {
  const char *name;
  void (*vector)(const double *, double *, int);
  long double (*reference)(long double);
};

const Kernel kKernels[] = {{"exp", vmath::exp_n, expl},
                           {"log", vmath::log_n, logl},
                           {"log1p", vmath::log1p_n, log1pl}};

// Random arguments of each kernel: uniform on [lo, hi], or log-uniform
// (x = e^u, u uniform on [lo, hi]); for log1p also -1 + e^u.
struct Range {
  int kernel;  // index into kKernels
  double lo, hi;
  int shape;  // 0 uniform, 1 e^u, 2 -1 + e^u
};

const Range kRanges[] = {
    {0, -745.2, 709.79, 0},  // the whole range, subnormal results included
    {0, -1.0, 1.0, 0},       // one reduction step
    {0, -0.35, 0.35, 0},     // no reduction (k = 0)
    {0, -745.2, -708.3, 0},  // subnormal results
    {0, -40.0, 6.5, 1},      // tiny arguments, e^x near 1
    {1, -744.4, 709.78, 1},  // the whole range, subnormals included
    {1, -0.7, 0.7, 1},       // around 1, both sides of sqrt(2)
    {1, -1e-6, 1e-6, 1},     // near 1
    {1, -744.4, -708.4, 1},  // subnormal arguments
    {2, -744.0, 709.0, 1},   // x from the subnormals to the largest
    {2, -1.0, 1.0, 0},       // the reach of the correction c / u
    {2, -40.0, -0.7, 2},     // x near -1
    {2, 30.0, 45.0, 1},      // x around 2^53, where 1 + x stops being exact
};

// Edge arguments, for all three kernels.
const double kEdges[] = {0.0, -0.0, 4.9406564584124654e-324, 1e-310, DBL_MIN, 1e-300, 1e-17,
                         1.1102230246251565e-16, 0.5, 0.6931471805599453, 0.7071067811865476,
                         1.0, 1.4142135623730951, 2.0, 9007199254740992.0, 1e300, DBL_MAX,
                         709.782712893384, 709.7827128933841, -708.3964185322641,
                         -708.3964185322642, -745.1332191019411, -745.1332191019412, -1e-300,
                         -0.5, -1.0 + 1.1102230246251565e-16, -0.9999999999, -1.0, -2.0,
                         HUGE_VAL, -HUGE_VAL, std::nan("")};

}  // namespace

// The accuracy table: every kernel within one unit in the last place of
// the correctly rounded result (the engine asks for two) on 2^18 random
// arguments per range and at every edge argument in its domain.  The worst
// case of each row is printed.
TEST(VectorMath, KernelsAreWithinOneUlp) {
  std::mt19937_64 rng(20270103u);
  const int n = 1 << 18;
  std::vector<double> x(n), y(n);
  for (const Range &range : kRanges) {
    const Kernel &kernel = kKernels[range.kernel];
    std::uniform_real_distribution<double> u(range.lo, range.hi);
    for (double &v : x) {
      const double d = u(rng);
      v = range.shape == 0 ? d : (range.shape == 1 ? std::exp(d) : -1.0 + std::exp(d));
    }
    kernel.vector(x.data(), y.data(), n);
    double worst = 0.0, at = 0.0;
    for (int i = 0; i < n; ++i) {
      const double e = ulp_error(y[i], kernel.reference(static_cast<long double>(x[i])));
      if (e > worst) {
        worst = e;
        at = x[i];
      }
    }
    std::printf("  %-6s %-9s [%g, %g]: worst %.3f ulp at %.17g\n", kernel.name,
                range.shape == 0 ? "uniform" : (range.shape == 1 ? "e^u" : "-1 + e^u"), range.lo,
                range.hi, worst, at);
    EXPECT_LE(worst, 1.0) << kernel.name << " on [" << range.lo << ", " << range.hi
                          << "], worst at " << at;
  }
  const int m = static_cast<int>(sizeof kEdges / sizeof kEdges[0]);
  std::vector<double> out(m);
  for (const Kernel &kernel : kKernels) {
    kernel.vector(kEdges, out.data(), m);
    for (int i = 0; i < m; ++i) {
      const long double ref = kernel.reference(static_cast<long double>(kEdges[i]));
      EXPECT_LE(ulp_error(out[i], ref), 1.0)
          << kernel.name << "(" << kEdges[i] << ") = " << out[i] << ", reference "
          << static_cast<double>(ref);
    }
  }
}

// A lane's result depends on its own argument only: the same argument
// gives the same bits in every lane, in a whole vector or in the padded
// last one, whatever the length of the array and where it starts.
TEST(VectorMath, LanesAreIndependentOfTheirPlace) {
  std::mt19937_64 rng(7u);
  std::uniform_real_distribution<double> u(-20.0, 20.0);
  std::vector<double> x(300);
  for (double &v : x) v = u(rng);
  for (const Kernel &kernel : kKernels) {
    std::vector<double> whole(x.size());
    std::vector<double> in(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) in[i] = kernel.vector == vmath::exp_n ? x[i] : std::fabs(x[i]);
    kernel.vector(in.data(), whole.data(), static_cast<int>(in.size()));
    for (int start : {1, 2, 3, 5}) {
      for (int len : {1, 2, 3, 4, 7, 257}) {
        std::vector<double> part(len);
        kernel.vector(in.data() + start, part.data(), len);
        for (int i = 0; i < len; ++i)
          ASSERT_TRUE(same_bits(part[i], whole[start + i]))
              << kernel.name << ": start " << start << ", length " << len << ", lane " << i;
      }
    }
  }
}

namespace {

struct StretchCase {
  const char *name;
  bool negbin;
  ZeroKind zero;
  Link link;
  bool theta_estimated;
  double theta;  // at which the case is evaluated
};

const StretchCase kStretchCases[] = {
    {"poisson", false, kNone, kLogit, false, kInf},
    {"negbin", true, kNone, kLogit, true, 1.5},
    {"negbin small theta", true, kNone, kLogit, true, 1e-3},
    {"negbin theta 900", true, kNone, kLogit, true, 900.0},
    {"negbin theta 1e5 (scalar forms)", true, kNone, kLogit, true, 1e5},
    {"geometric", true, kNone, kLogit, false, 1.0},
    {"zip logit", false, kInflation, kLogit, false, kInf},
    {"zinb logit", true, kInflation, kLogit, true, 1.5},
    {"zinb probit", true, kInflation, kProbit, true, 0.7},
    {"zinb cloglog", true, kInflation, kCloglog, true, 3.0},
    {"zinb cauchit", true, kInflation, kCauchit, true, 1.5},
    {"zip log link", false, kInflation, kLogLink, false, kInf},
    {"hurdle negbin (scalar forms)", true, kHurdle, kLogit, true, 1.5},
};

}  // namespace

// The stretch form against the scalar forms, observation by observation,
// through the pass that serves R's per-observation terms (run_obs): counts
// the stretch takes (0 to 1023, means from e^-30 to e^25, zero parts from
// -40 to 40) and the ones it leaves to the scalar forms (counts of 1024 and
// more, intervals, right-censored counts, means that overflow, a log link
// outside its range) mixed in one stretch.  Values agree to 1e-13 of their
// size and derivatives to 1e-11 of the scale of the terms they are formed
// from: only the roundings of exp, log and log(1 + x) differ.
TEST(VectorMath, StretchTermsAgreeWithTheScalarForms) {
  std::mt19937_64 rng(11u);
  const std::ptrdiff_t n = 3000;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> eta(n), zeta(n), lower(n), upper(n);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double r = unit(rng);
    eta[i] = r < 0.8 ? -2.0 + 6.0 * unit(rng) : -30.0 + 55.0 * unit(rng);
    zeta[i] = r < 0.9 ? -3.0 + 6.0 * unit(rng) : -40.0 + 80.0 * unit(rng);
    const double mu = std::exp(eta[i]);
    double k = std::floor(unit(rng) * 3.0 * std::min(mu, 300.0));
    if (unit(rng) < 0.3) k = 0.0;
    lower[i] = upper[i] = k;
    const double kind = unit(rng);
    if (kind < 0.03) {
      lower[i] = upper[i] = 1024.0 + std::floor(5000.0 * unit(rng));  // scalar: large count
    } else if (kind < 0.06) {
      upper[i] = k + 3.0;  // scalar: an interval
    } else if (kind < 0.08) {
      upper[i] = HUGE_VAL;  // scalar: right-censored
    } else if (kind < 0.09) {
      eta[i] = 720.0;  // a mean that overflows
    } else if (kind < 0.10) {
      zeta[i] = 0.5;  // outside the log link's range (NaN there)
    }
  }
  for (const StretchCase &c : kStretchCases) {
    Model model;
    model.negbin = c.negbin;
    model.zero = c.zero;
    model.link = c.link;
    model.theta_estimated = c.theta_estimated;
    model.theta_fixed = c.theta;
    const double lt = std::log(c.theta);
    std::vector<double> z = zeta;
    if (c.link == kLogLink)
      for (double &v : z) v = v == 0.5 ? v : -std::fabs(v) - 1e-3;
    std::vector<double> obs(static_cast<std::size_t>(n) * kObsColumns);
    const bool zero_part = c.zero == kInflation || c.zero == kHurdle;
    run_obs(model, eta.data(), zero_part ? z.data() : nullptr, lt, lower.data(), upper.data(), n,
            2, obs.data());
    LawContext context(model.negbin, model.theta(lt));
    int differing = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      int status = kOk;
      const Jet ref = observation(model, context, eta[i], zero_part ? z[i] : 0.0, lower[i],
                                  upper[i], &status);
      double got[10], want[10];
      want[0] = ref.v;
      for (int m = 0; m < 3; ++m) want[1 + m] = ref.g[m];
      for (int m = 0; m < 6; ++m) want[4 + m] = ref.h[m];
      for (int col = 0; col < kObsColumns; ++col) got[col] = obs[i + col * n];
      bool identical = true;
      for (int col = 0; col < kObsColumns; ++col)
        identical = identical && same_bits(got[col], want[col]);
      if (!identical) ++differing;
      // the scale of the pieces the derivatives are formed from
      const double mu = std::exp(eta[i]);
      const double scale = 1.0 + lower[i] + mu + (c.negbin ? c.theta * (1.0 + lower[i]) : 0.0);
      for (int col = 0; col < kObsColumns; ++col) {
        const double a = got[col], b = want[col];
        if (std::isnan(b) || std::isinf(b)) {
          EXPECT_TRUE(same_bits(a, b) || (std::isnan(a) && std::isnan(b)))
              << c.name << ", row " << i << ", column " << col;
          continue;
        }
        // the direct forms' own rounding, a few eps times k |eta|, mu and
        // theta |log theta| (count_laws.h), bounds how far two sets of
        // correctly rounded logarithms may take the value apart
        const double k = lower[i];
        const double direct =
            4.0 * DBL_EPSILON *
            (k * (1.0 + std::fabs(eta[i])) + mu + (c.negbin ? c.theta * (1.0 + std::fabs(lt)) : 0.0));
        const double tol =
            col == 0 ? 1e-13 * (1.0 + std::fabs(b)) + direct : 1e-11 * scale * scale;
        EXPECT_NEAR(a, b, tol) << c.name << ", row " << i << " (eta " << eta[i] << ", zeta "
                               << z[i] << ", [" << lower[i] << ", " << upper[i] << "]), column "
                               << col;
      }
    }
    // where the model has no stretch form, the pass is the scalar forms'
    // bit for bit
    const bool has_form = !(c.zero == kHurdle) && !(c.negbin && c.theta > kDirectTheta);
    if (!has_form) {
      EXPECT_EQ(differing, 0) << c.name;
    }
  }
}
