// exp, log and log(1 + x) several lanes at a time, for the engine's pass
// over a stretch of rows.  Branch-free polynomial kernels in GCC's vector
// extension (which clang shares): a Vd holds four or two doubles, and every
// operation on it is the IEEE operation lane by lane, so a lane's result
// depends on its own argument alone, never on its neighbours, on the width
// the compiler maps the vector to (two SSE2 registers at the x86-64
// baseline, one AVX register where the target has it) or on where a
// stretch begins.  -ffp-contract=off keeps every product and sum rounded
// as written.
//
//   exp(x)      x = k log 2 + r, |r| <= log(2) / 2, with k the nearest
//               integer to x / log 2 and log 2 split in a head of 32 bits
//               (k log2_hi is exact for |k| < 2^21) and a tail;
//               e^r = 1 + (r + r^2 q(r)), q the Taylor series of
//               (e^r - 1 - r) / r^2 to r^11 (the next term is below 2^-58
//               of the result), evaluated by Estrin's scheme; the scaling 2^k is applied as two factors
//               2^k1 2^k2 with k1 = floor(k / 2), each a normal number, so
//               that results down to the subnormals are rounded once.
//   log(x)      x = 2^e m, sqrt(1/2) < m <= sqrt(2), f = m - 1 (exact),
//               s = f / (2 + f), log(1 + f) = 2 atanh(s)
//                 = f - (f^2/2 - s (f^2/2 + R)),  R = sum_n 2 s^(2n) / (2n + 1),
//               |s| <= 0.1716 so ten terms of R reach the last bit; the
//               small parts are added before the large ones.  Subnormal x
//               are scaled by 2^54 first.
//   log1p(x)    the same kernel on u = 1 + x, with the rounding error of
//               that sum (exact by the two-sum) carried as c / u beside
//               the small parts: log(1 + x) = log(u) + c / u to first
//               order, the second-order term being below 2^-105.
// Each is within one unit in the last place of the correctly rounded
// result over its whole domain (tests/native/test_vector_math.cpp holds
// them to that against long double); the special values are those of the
// C library: exp(+-inf) = inf, 0; log(0) = -inf, log(x < 0) = NaN, NaN
// stays NaN.
//
// No function here takes or returns a vector by value: a 32-byte vector
// is passed differently with and without AVX, which GCC notes wherever
// such a function is compiled for the baseline, inlined or not.  The
// kernels write their results through a reference, and the small steps are
// the vector extension's own operators (a scalar operand stands for a
// vector of copies; a ? b : c with a mask a selects lane by lane).
#ifndef QUENFOLD_VECTOR_MATH_H
#define QUENFOLD_VECTOR_MATH_H

#include <cstdint>

// A function that runs vectors gets two versions where the compiler can
// choose one at load time (GCC on x86-64 Linux, not under the thread
// sanitizer, whose runtime is not yet up when the choice is made): one
// for the baseline and one for AVX2.  There a vector holds four doubles,
// one AVX register (two SSE2 registers in the baseline version); in builds
// without that choice (Windows, other compilers and platforms) it holds
// two, the width of the baseline's registers, where four would only add
// register pressure.  Every version computes the same bits: the same IEEE
// operations lane by lane, no contraction, and nothing that depends on the
// number of lanes.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__) && !defined(QUENFOLD_NO_CLONES)
#define QUENFOLD_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#define QUENFOLD_VECTOR_LANES 4
#else
#define QUENFOLD_VECTOR_CLONES
#define QUENFOLD_VECTOR_LANES 2
#endif

namespace quenfold {
namespace vmath {

constexpr int kLanes = QUENFOLD_VECTOR_LANES;
typedef double Vd __attribute__((vector_size(8 * kLanes)));
typedef std::uint64_t Vu __attribute__((vector_size(8 * kLanes)));
// the type of a comparison's lanes (all ones or zero): 64-bit signed
// integers, long or long long by platform
typedef decltype(Vd{} < Vd{}) Vi;
// a vector of doubles at any address of a double (loads and stores of
// stretches that start anywhere); it aliases double, its element type
typedef double VdUnaligned __attribute__((vector_size(8 * kLanes), aligned(8)));

__attribute__((always_inline)) inline const VdUnaligned &at(const double *p) {
  return *reinterpret_cast<const VdUnaligned *>(p);
}
__attribute__((always_inline)) inline VdUnaligned &at(double *p) {
  return *reinterpret_cast<VdUnaligned *>(p);
}

// whether any lane of a mask is set
__attribute__((always_inline)) inline bool any(const Vi &mask) {
  bool set = false;
  for (int l = 0; l < kLanes; ++l) set = set || mask[l] != 0;
  return set;
}

constexpr double kLn2Hi = 0x1.62e42feep-1;          // log 2 to 32 bits
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;    // log 2 - kLn2Hi
constexpr double kLog2E = 0x1.71547652b82fep+0;     // 1 / log 2
constexpr double kSqrt2 = 0x1.6a09e667f3bcdp+0;
constexpr double kShifter = 0x1.8p52;               // x + 1.5 2^52 rounds x to an integer
constexpr double kExpHigh = 710.0;                  // beyond, e^x = inf
constexpr double kExpLow = -746.0;                  // below, e^x rounds to 0

// 1/n! (n! is exact in a double for n <= 22, so each quotient is rounded once)
constexpr double kInvFact[14] = {1.0,
                                 1.0,
                                 1.0 / 2,
                                 1.0 / 6,
                                 1.0 / 24,
                                 1.0 / 120,
                                 1.0 / 720,
                                 1.0 / 5040,
                                 1.0 / 40320,
                                 1.0 / 362880,
                                 1.0 / 3628800,
                                 1.0 / 39916800,
                                 1.0 / 479001600,
                                 1.0 / 6227020800.0};

// out = e^x
__attribute__((always_inline)) inline void exp(const Vd &x, Vd &out) {
  const Vd zero = {};
  // NaN fails both comparisons and goes through as NaN
  Vd xc = x > kExpHigh ? zero + kExpHigh : x;
  xc = xc < kExpLow ? zero + kExpLow : xc;
  const Vd t = xc * kLog2E + kShifter;
  const Vd kd = t - kShifter;
  const Vd r = (xc - kd * kLn2Hi) - kd * kLn2Lo;
  // q by Estrin's scheme: pairs, then pairs of pairs in r^2 and r^4, so
  // that the chain of dependent operations is 8 long instead of 22
  const Vd r2 = r * r, r4 = r2 * r2;
  const Vd p0 = kInvFact[2] + kInvFact[3] * r;
  const Vd p1 = kInvFact[4] + kInvFact[5] * r;
  const Vd p2 = kInvFact[6] + kInvFact[7] * r;
  const Vd p3 = kInvFact[8] + kInvFact[9] * r;
  const Vd p4 = kInvFact[10] + kInvFact[11] * r;
  const Vd p5 = kInvFact[12] + kInvFact[13] * r;
  const Vd q0 = p0 + p1 * r2, q1 = p2 + p3 * r2, q2 = p4 + p5 * r2;
  const Vd q = q0 + (q1 + q2 * r4) * r4;
  const Vd p = 1.0 + (r + r2 * q);
  // k from the low bits of t: |k| <= 1077, k + 2048 > 0
  const Vu k = (Vu)t - (Vu)(zero + kShifter) + 2048;
  const Vu k1 = (k >> 1) - 1024;  // floor(k / 2) + 1024 - 1024, modulo 2^64
  const Vu k2 = k - 2048 - k1;
  out = (p * (Vd)((k1 + 1023) << 52)) * (Vd)((k2 + 1023) << 52);
}

// out = log(2^e m) with the rounding error c of the argument's own sum (c
// = 0 for log itself), c / u added with the small parts.
__attribute__((always_inline)) inline void log_kernel(const Vd &u, const Vd &c, Vd &out) {
  const Vd zero = {};
  const Vi tiny = u < 0x1p-1022;
  const Vd us = tiny ? u * 0x1p54 : u;
  const Vu b = (Vu)us;
  Vd m = (Vd)((b & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
  // the biased exponent as a double: its bits under those of 2^52
  Vd e = (Vd)((b >> 52) | 0x4330000000000000ULL) - (0x1p52 + 1023.0);
  const Vi big = m > kSqrt2;
  m = big ? m * 0.5 : m;
  e = e + (big ? zero + 1.0 : zero) - (tiny ? zero + 54.0 : zero);
  const Vd f = m - 1.0;
  const Vd s = f / (2.0 + f);
  const Vd z = s * s;
  // R by Estrin's scheme (as q of exp)
  const Vd z2 = z * z, z4 = z2 * z2;
  const Vd a0 = 2.0 / 3 + (2.0 / 5) * z, a1 = 2.0 / 7 + (2.0 / 9) * z;
  const Vd a2 = 2.0 / 11 + (2.0 / 13) * z, a3 = 2.0 / 15 + (2.0 / 17) * z;
  const Vd a4 = 2.0 / 19 + (2.0 / 21) * z;
  const Vd R = ((a0 + a1 * z2) + ((a2 + a3 * z2) + a4 * z4) * z4) * z;
  const Vd hfsq = 0.5 * f * f;
  const Vd low = e * kLn2Lo + c / u;
  Vd v = e * kLn2Hi - ((hfsq - (s * (hfsq + R) + low)) - f);
  // log(0) = -inf, log(inf) = inf, and NaN for x < 0 (and for NaN, which
  // fails every comparison)
  v = u == 0.0 ? zero - __builtin_inf() : v;
  v = u == __builtin_inf() ? u : v;
  out = u >= 0.0 ? v : zero + __builtin_nan("");
}

// out = log(x)
__attribute__((always_inline)) inline void log(const Vd &x, Vd &out) {
  const Vd zero = {};
  log_kernel(x, zero, out);
}

// out = log(1 + x)
__attribute__((always_inline)) inline void log1p(const Vd &x, Vd &out) {
  const Vd zero = {};
  const Vd u = 1.0 + x;
  // the two-sum's error of 1 + x, exact
  const Vi x_large = (x > 1.0) | (x < -1.0);
  const Vd c = x_large ? 1.0 - (u - x) : x - (u - 1.0);
  // where u is infinite or 0 the correction is 0 (and would be NaN)
  const Vi finite = (u > 0.0) & (u < __builtin_inf());
  log_kernel(u, finite ? c : zero, out);
}

// The kernels over arrays of n values (out may be in): whole vectors of
// four, and the last few lanes through a padded vector.
template <void (*F)(const Vd &, Vd &)>
inline void apply(const double *in, double *out, int n) {
  int i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    // (a copy: a reference to the unaligned vector would be taken as aligned)
    const Vd x = at(in + i);
    Vd r;
    F(x, r);
    at(out + i) = r;
  }
  if (i < n) {
    Vd pad, r;
    for (int l = 0; l < kLanes; ++l) pad[l] = i + l < n ? in[i + l] : 1.0;
    F(pad, r);
    for (int l = 0; i + l < n; ++l) out[i + l] = r[l];
  }
}

QUENFOLD_VECTOR_CLONES inline void exp_n(const double *in, double *out, int n) {
  apply<exp>(in, out, n);
}
QUENFOLD_VECTOR_CLONES inline void log_n(const double *in, double *out, int n) {
  apply<log>(in, out, n);
}
QUENFOLD_VECTOR_CLONES inline void log1p_n(const double *in, double *out, int n) {
  apply<log1p>(in, out, n);
}

}  // namespace vmath
}  // namespace quenfold

#endif
