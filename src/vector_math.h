// exp, log and log(1 + x) four lanes at a time, for the engine's pass over
// a stretch of rows.  Branch-free polynomial kernels in GCC's vector
// extension (which clang shares): a Vd holds four doubles, and every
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
#ifndef QUENFOLD_VECTOR_MATH_H
#define QUENFOLD_VECTOR_MATH_H

#include <cstdint>
#include <cstring>

// Every function here is inline, so the note that a 32-byte vector is passed
// differently with and without AVX concerns no boundary that exists.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace quenfold {
namespace vmath {

constexpr int kLanes = 4;
typedef double Vd __attribute__((vector_size(8 * kLanes)));
typedef std::uint64_t Vu __attribute__((vector_size(8 * kLanes)));
// the type of a comparison's lanes (all ones or zero): 64-bit signed
// integers, long or long long by platform
typedef decltype(Vd{} < Vd{}) Vi;

__attribute__((always_inline)) inline Vd splat(double x) { return Vd{x, x, x, x}; }
__attribute__((always_inline)) inline Vd load(const double *p) {
  Vd v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
__attribute__((always_inline)) inline void store(double *p, const Vd &v) { std::memcpy(p, &v, sizeof v); }
__attribute__((always_inline)) inline Vu bits(const Vd &v) {
  Vu u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}
__attribute__((always_inline)) inline Vd from_bits(const Vu &u) {
  Vd v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}
// a where the mask is set (all ones), b elsewhere
__attribute__((always_inline)) inline Vd select(const Vi &mask, const Vd &a, const Vd &b) {
  const Vu m = (Vu)mask;
  return from_bits((bits(a) & m) | (bits(b) & ~m));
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

__attribute__((always_inline)) inline Vd exp(const Vd &x) {
  // NaN fails both comparisons and goes through as NaN
  Vd xc = select(x > splat(kExpHigh), splat(kExpHigh), x);
  xc = select(xc < splat(kExpLow), splat(kExpLow), xc);
  const Vd t = xc * splat(kLog2E) + splat(kShifter);
  const Vd kd = t - splat(kShifter);
  const Vd r = (xc - kd * splat(kLn2Hi)) - kd * splat(kLn2Lo);
  // q by Estrin's scheme: pairs, then pairs of pairs in r^2 and r^4, so
  // that the chain of dependent operations is 8 long instead of 22
  const Vd r2 = r * r, r4 = r2 * r2;
  const Vd p0 = splat(kInvFact[2]) + splat(kInvFact[3]) * r;
  const Vd p1 = splat(kInvFact[4]) + splat(kInvFact[5]) * r;
  const Vd p2 = splat(kInvFact[6]) + splat(kInvFact[7]) * r;
  const Vd p3 = splat(kInvFact[8]) + splat(kInvFact[9]) * r;
  const Vd p4 = splat(kInvFact[10]) + splat(kInvFact[11]) * r;
  const Vd p5 = splat(kInvFact[12]) + splat(kInvFact[13]) * r;
  const Vd q0 = p0 + p1 * r2, q1 = p2 + p3 * r2, q2 = p4 + p5 * r2;
  const Vd q = q0 + (q1 + q2 * r4) * r4;
  const Vd p = splat(1.0) + (r + r2 * q);
  // k from the low bits of t: |k| <= 1077, k + 2048 > 0
  const Vu k = bits(t) - bits(splat(kShifter)) + 2048;
  const Vu k1 = (k >> 1) - 1024;  // floor(k / 2) + 1024 - 1024, modulo 2^64
  const Vu k2 = k - 2048 - k1;
  const Vd s1 = from_bits((k1 + 1023) << 52), s2 = from_bits((k2 + 1023) << 52);
  return (p * s1) * s2;
}

// log(2^e m) with the rounding error c of the argument's own sum (c = 0
// for log itself), c / u added with the small parts.
__attribute__((always_inline)) inline Vd log_kernel(const Vd &u, const Vd &c) {
  const Vi tiny = u < splat(0x1p-1022);
  const Vd us = select(tiny, u * splat(0x1p54), u);
  const Vu b = bits(us);
  Vd m = from_bits((b & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
  // the biased exponent as a double: its bits under those of 2^52
  Vd e = from_bits((b >> 52) | 0x4330000000000000ULL) - splat(0x1p52 + 1023.0);
  const Vi big = m > splat(kSqrt2);
  m = select(big, m * splat(0.5), m);
  e = e + select(big, splat(1.0), splat(0.0)) - select(tiny, splat(54.0), splat(0.0));
  const Vd f = m - splat(1.0);
  const Vd s = f / (splat(2.0) + f);
  const Vd z = s * s;
  // R by Estrin's scheme (as q of exp)
  const Vd z2 = z * z, z4 = z2 * z2;
  const Vd a0 = splat(2.0 / 3) + splat(2.0 / 5) * z, a1 = splat(2.0 / 7) + splat(2.0 / 9) * z;
  const Vd a2 = splat(2.0 / 11) + splat(2.0 / 13) * z, a3 = splat(2.0 / 15) + splat(2.0 / 17) * z;
  const Vd a4 = splat(2.0 / 19) + splat(2.0 / 21) * z;
  const Vd R = ((a0 + a1 * z2) + ((a2 + a3 * z2) + a4 * z4) * z4) * z;
  const Vd hfsq = splat(0.5) * f * f;
  const Vd low = e * splat(kLn2Lo) + c / u;
  Vd out = e * splat(kLn2Hi) - ((hfsq - (s * (hfsq + R) + low)) - f);
  // log(0) = -inf, log(inf) = inf, and NaN for x < 0 (and for NaN, which
  // fails every comparison)
  out = select(u == splat(0.0), splat(-__builtin_inf()), out);
  out = select(u == splat(__builtin_inf()), u, out);
  const Vi domain = u >= splat(0.0);
  return select(domain, out, splat(__builtin_nan("")));
}

__attribute__((always_inline)) inline Vd log(const Vd &x) { return log_kernel(x, splat(0.0)); }

__attribute__((always_inline)) inline Vd log1p(const Vd &x) {
  const Vd u = splat(1.0) + x;
  // the two-sum's error of 1 + x, exact
  const Vi x_large = (x > splat(1.0)) | (x < splat(-1.0));
  const Vd c = select(x_large, splat(1.0) - (u - x), x - (u - splat(1.0)));
  // where u is infinite or 0 the correction is 0 (and would be NaN)
  const Vi finite = (u > splat(0.0)) & (u < splat(__builtin_inf()));
  return log_kernel(u, select(finite, c, splat(0.0)));
}

// A function that runs vectors gets two versions where the compiler can
// choose one at load time (GCC on x86-64 Linux): one for the baseline,
// where a vector of four is two SSE2 registers, and one for AVX2, where it
// is one.  Both compute the same bits (the same IEEE operations lane by
// lane; no contraction).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(QUENFOLD_NO_CLONES)
#define QUENFOLD_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUENFOLD_VECTOR_CLONES
#endif

// The kernels over arrays of n values (out may be in): whole vectors of
// four, and the last few lanes through a padded vector.
template <Vd (*F)(const Vd &)>
inline void apply(const double *in, double *out, int n) {
  int i = 0;
  for (; i + kLanes <= n; i += kLanes) store(out + i, F(load(in + i)));
  if (i < n) {
    double pad[kLanes], res[kLanes];
    for (int l = 0; l < kLanes; ++l) pad[l] = i + l < n ? in[i + l] : 1.0;
    store(res, F(load(pad)));
    for (int l = 0; i + l < n; ++l) out[i + l] = res[l];
  }
}

inline void exp_n(const double *in, double *out, int n) { apply<exp>(in, out, n); }
inline void log_n(const double *in, double *out, int n) { apply<log>(in, out, n); }
inline void log1p_n(const double *in, double *out, int n) { apply<log1p>(in, out, n); }

}  // namespace vmath
}  // namespace quenfold


#endif
