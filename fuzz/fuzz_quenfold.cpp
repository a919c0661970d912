// Fuzz target for every model entry point.
//
// The input decodes into a routine, the sizes n, p and q, and one double for
// every element of every array the routine reads.  Each array is a heap block
// of exactly its documented length, so that the sanitizers catch any access
// beyond it; `reserved` points to a page that faults when touched.  After the
// call the harness checks what the library promises:
//   - no input array and no size has changed;
//   - a gradient gives the same output on a zeroed and on a garbage-filled
//     result;
//   - an observation whose interval walk could never end makes the result
//     NaN (the routine must answer at once: a hang shows as a time-out);
//   - a right-censored observation [lower, +inf) (finite lower end below
//     2^53) is ordinary input: its tail is summed in bounded time, and where
//     a long finite walk of the literal evaluation shows the tail (the whole
//     law sums to 1 in its arithmetic, its values above 0 sum to its
//     closed-form P(Y >= 1), and doubling the walk changes nothing), the
//     likelihood or the interval mean agrees with that walk;
//   - otherwise the result is bitwise that of the literal evaluation.
//
// Input layout: routine byte, n byte, p byte, q byte, then tagged values (see
// Decoder).  With QF_FUZZ_ROUTINE=<name> in the environment every input runs
// that routine (the routine byte is still read, so one corpus serves all);
// QF_FUZZ_ROUTINE=list prints the routines' names; QF_FUZZ_PRINT=1 prints
// every decoded input.
//
// The host keeps interval widths finite, so a finite interval wider than
// kMaxWidth steps is folded to a short one.  Infinite, NaN and huge ends
// (magnitude 2^53 and more) stay: those the library must catch itself.  A
// right-censored observation may cost up to three passes of the library's
// step cap (10^6 values each), so at most kMaxTails of them are kept per
// input; the upper ends of any others are folded to lower + 3.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "literal.h"
#include "quenfold.h"
#include "routines.h"

namespace {

using Seven = literal::Seven;
using Ten = literal::Ten;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwo53 = 9007199254740992.0;
constexpr double kMaxWidth = 1e4;
constexpr int kMaxTails = 1;
// The long finite walk that stands for a tail in the literal evaluation.
constexpr double kLongWalk = 4096;

using qtest::kRoutineCount;
using qtest::kRoutines;
using qtest::ParLen;
using qtest::par_length;
using qtest::ResultLen;
using qtest::Routine;

// Values that the arithmetic must carry through; the walk-guard boundaries
// sit around +-2^53.
const double kSpecials[32] = {
    0.0, -0.0, kNaN, kInf, -kInf,
    4.9406564584124654e-324, 2.2250738585072014e-308, -4.9406564584124654e-324,
    1.7976931348623157e308, -1.7976931348623157e308,
    kTwo53, kTwo53 - 1, kTwo53 + 2, -kTwo53, -kTwo53 - 2, -kTwo53 - 4,
    1152921504606846976.0, -1152921504606846976.0,  // +-2^60
    1e300, -1e300, 1e-6, -1e-6, 0.5, 1e6, 1e11,
    37.0, 40.0, -710.0, 710.0, -745.0, 709.8,  // where exp and the logistic saturate
    -kNaN};

// Reads the fuzz input front to back; past its end every byte is 0.
class Decoder {
 public:
  Decoder(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // One tagged value:
  //   tag   0..63   the integer tag - 16
  //   tag  64..95   kSpecials[tag - 64]
  //   tag  96..111  the next byte as a signed integer, divided by 16
  //   tag 112..127  the next two bytes as a signed 16-bit integer (counts
  //                 around the ends of per-call tables of whole numbers)
  //   tag 128..255  the next eight bytes as the bits of a double
  double value() {
    const std::uint8_t tag = byte();
    if (tag < 64) return static_cast<double>(tag) - 16.0;
    if (tag < 96) return kSpecials[tag - 64];
    if (tag < 112) return static_cast<double>(static_cast<std::int8_t>(byte())) / 16.0;
    if (tag < 128) {
      const std::uint16_t low = byte(), high = byte();
      return static_cast<double>(static_cast<std::int16_t>(low | high << 8));
    }
    std::uint64_t bits = 0;
    for (int b = 0; b < 8; ++b) bits |= static_cast<std::uint64_t>(byte()) << (8 * b);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A heap block of exactly `len` doubles (len 0 gives a block of no bytes, any
// access to which the address sanitizer reports).
struct Block {
  explicit Block(int len) : size(len > 0 ? len : 0), data(new double[size]) {}
  std::size_t size;
  std::unique_ptr<double[]> data;
  double *get() { return data.get(); }
  std::vector<double> copy() const { return {data.get(), data.get() + size}; }
};

bool same(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

bool same_bits(const Block &b, const std::vector<double> &v) {
  return b.size == 0 || std::memcmp(b.data.get(), v.data(), b.size * sizeof(double)) == 0;
}

[[noreturn]] void finding(const Routine &r, const char *what, int n, int p, int q) {
  std::fprintf(stderr, "quenfold-fuzz: %s: %s (n=%d p=%d q=%d)\n", r.name, what, n, p, q);
  std::abort();
}

// The walk the library takes, stepped independently of it: true when it has
// not finished after more steps than any folded finite interval needs.
bool walk_unfinished(double lower, double upper) {
  double k = lower;
  for (int step = 0; step < static_cast<int>(kMaxWidth) + 8 && k <= upper; ++step) k = k + 1.0;
  return k <= upper;
}

// [lower, +inf) with a finite lower end below 2^53: a right-censored count.
bool right_censored(double lower, double upper) {
  return upper == kInf && lower > -kTwo53 && lower < kTwo53;
}

// A finite interval that the walk would cross step by step (its upper end
// below 2^53, its lower end not stuck below -2^53) keeps at most kMaxWidth
// steps: a wider one is folded to a width below 32.
void fold_interval(double lower, double &upper) {
  if (!(std::isfinite(lower) && std::isfinite(upper))) return;
  if (!(lower <= upper) || upper >= kTwo53 || lower < -kTwo53 - 2.0) return;
  const double width = upper - lower;
  if (width > kMaxWidth) upper = lower + std::fmod(width, 32.0);
}

const Routine *pinned = nullptr;
bool print_inputs = false;  // QF_FUZZ_PRINT=1: each decoded input to stderr

void print_block(const char *name, const Block &b) {
  std::fprintf(stderr, "%s:", name);
  for (std::size_t m = 0; m < b.size; ++m) std::fprintf(stderr, " %.17g", b.data[m]);
  std::fprintf(stderr, "\n");
}
void *fault_page = nullptr;

void call(const Routine &r, bool lib, const double *par, const double *a, const double *b,
          const double *X, const int *n, const int *p, const double *Z, const int *q,
          double *result) {
  if (r.seven) (lib ? r.seven : r.seven_literal)(par, a, b, X, n, p, result);
  else (lib ? r.ten : r.ten_literal)(par, a, b, X, n, p, Z, fault_page, q, result);
}

const Routine &routine_named(const char *name) {
  for (const Routine &r : kRoutines)
    if (std::strcmp(r.name, name) == 0) return r;
  std::abort();
}

// The interval likelihood of a routine's family, and that of its count law
// without zero inflation.
const Routine &family_likelihood(const Routine &r, bool count_law) {
  switch (r.par) {
    case ParLen::P: return routine_named("CensPois");
    case ParLen::PQ: return routine_named(count_law ? "CensPois" : "CensZip");
    case ParLen::P1: return routine_named("CensNegbin");
    case ParLen::PQ1: return routine_named(count_law ? "CensNegbin" : "CensZinb");
  }
  std::abort();
}

// The literal evaluation's interval probability of observation i alone,
// over [lower, upper], in the family of r (or its count law).
double literal_prob(const Routine &r, bool count_law, const double *par, const double *X,
                    const double *Z, int n, int p, int q, int i, double lower, double upper) {
  const Routine &f = family_likelihood(r, count_law);
  std::vector<double> x(p > 0 ? p : 1), z(q > 0 ? q : 1), fpar;
  for (int j = 0; j < p; ++j) x[j] = X[i + static_cast<std::size_t>(j) * n];
  for (int l = 0; l < q; ++l) z[l] = Z[i + static_cast<std::size_t>(l) * n];
  // par of the family: count coefficients, zero coefficients, log theta
  const bool zero_part = r.par == ParLen::PQ || r.par == ParLen::PQ1;
  const bool dispersion = r.par == ParLen::P1 || r.par == ParLen::PQ1;
  fpar.assign(par, par + p);
  const int fq = zero_part && !count_law ? q : 0;
  if (fq) fpar.insert(fpar.end(), par + p, par + p + q);
  if (dispersion) fpar.push_back(par[p + (zero_part ? q : 0)]);
  const int one = 1;
  double out = 0.0;
  call(f, false, fpar.data(), &lower, &upper, x.data(), &one, &p, z.data(), &fq, &out);
  return std::exp(-out);
}

// The literal interval mean of observation i alone over [lower, upper].
double literal_mean(const double *par, const double *X, const double *Z, int n, int p, int q,
                    int i, double lower, double upper) {
  std::vector<double> x(p > 0 ? p : 1), z(q > 0 ? q : 1);
  for (int j = 0; j < p; ++j) x[j] = X[i + static_cast<std::size_t>(j) * n];
  for (int l = 0; l < q; ++l) z[l] = Z[i + static_cast<std::size_t>(l) * n];
  const int one = 1;
  double out = 0.0;
  literal::EZinb(par, &lower, &upper, x.data(), &one, &p, z.data(), nullptr, &q, &out);
  return out;
}

// P(Y >= 1) of observation i's law in the family of r (or of its count
// law), in closed form: keep (1 - exp(-mu)) for the Poisson laws and
// keep (1 - (theta / (theta + mu))^theta) for the negative binomial ones,
// with keep = 1 - pi as the literal evaluation forms it.
double law_above_zero(const Routine &r, bool count_law, const double *par, const double *X,
                      const double *Z, int n, int p, int q, int i) {
  const bool zero_part = r.par == ParLen::PQ || r.par == ParLen::PQ1;
  const bool dispersion = r.par == ParLen::P1 || r.par == ParLen::PQ1;
  double eta = 0.0, zeta = 0.0;
  for (int j = 0; j < p; ++j) eta = eta + par[j] * X[i + static_cast<std::size_t>(j) * n];
  for (int l = 0; l < q; ++l) zeta = zeta + par[p + l] * Z[i + static_cast<std::size_t>(l) * n];
  const double mu = std::exp(eta);
  const double keep = zero_part && !count_law ? 1.0 - 1.0 / (std::exp(-zeta) + 1.0) : 1.0;
  if (!dispersion) return keep * -std::expm1(-mu);
  // P_count(0) = (theta / (theta + mu))^theta through log1p while mu / theta
  // < 1; beyond, through the quotient itself, which stays finite where
  // mu / theta overflows (a subnormal theta)
  const double theta = std::exp(par[p + (zero_part ? q : 0)]);
  const double ratio = mu / theta;
  const double log_p0 =
      ratio < 1.0 ? -theta * std::log1p(ratio) : theta * std::log(theta / (theta + mu));
  return keep * -std::expm1(log_p0);
}

// Whether the literal evaluation shows observation i's tail: its law and its
// count law each sum to 1 within 1e-12 over a long walk from 0 (so that its
// per-value probabilities are sound: with theta = e^45, say, the terms of
// the exponent cancel to nothing and every value is about 1), its values
// above 0 sum to its P(Y >= 1) (where the whole tail lies below what the
// sum to 1 can see), and doubling the walk from lower leaves the sum
// (and for EZinb the mean, also that of the whole law) unchanged and the sum
// above underflow.
bool tail_is_shown(const Routine &r, const double *par, const double *X, const double *Z, int n,
                   int p, int q, int i, double lower) {
  if (!(lower + 2 * kLongWalk < kTwo53)) return false;  // the literal walk would stick
  for (bool count_law : {true, false}) {
    const double T = literal_prob(r, count_law, par, X, Z, n, p, q, i, 0.0, kLongWalk);
    if (!(std::fabs(T - 1.0) <= 1e-12)) return false;
  }
  // The sum to 1 sees no error in probabilities far below 1e-12, and a small
  // mean puts the whole tail there: with theta = e^38 and mu = e^-96 the
  // exponent A of the negative binomial probability cancels lgamma(theta + k)
  // against lgamma(theta), both near 1.2e18 with a unit in the last place of
  // 256, so that P(1) and P(2) both come out as e^-256 (against e^-96 and
  // e^-192.7), while P(0) is 1.  The library's stopping rule, proved for the
  // exact ratio P(2)/P(1) < e^-96, ends the walk after k = 1, and the long
  // walk doubles the sum.  So the values above 0 must also add up to the
  // law's own M = P(Y >= 1) in closed form: within a relative 5e-10 for a
  // whole lower end, where a complement S = M - B kept at S >= M / 8 then
  // moves S by at most 4e-9 of itself, the comparison's tolerance; within
  // 1e-6 for a fractional one, which is only walked upwards: both sides add
  // the same values there, and a relative error e in them moves the rule's
  // bound by a factor (1 + e)^2 at most.  The rounding of A is set by theta
  // and mu, not by the grid, so the whole counts stand witness for the
  // fractional ones.  A whole lower end <= 0 is the whole law, S = 1 with
  // no value visited, which the sum to 1 covers; a law wholly at 0 (M = 0)
  // needs every value above 0 to vanish.
  const bool whole = lower == std::floor(lower);
  if (!(whole && lower <= 0.0)) {
    const double tolerance = whole ? 5e-10 : 1e-6;
    for (bool count_law : {true, false}) {
      const double M = law_above_zero(r, count_law, par, X, Z, n, p, q, i);
      const double B = literal_prob(r, count_law, par, X, Z, n, p, q, i, 1.0, kLongWalk);
      if (!(std::fabs(B - M) <= tolerance * M)) return false;
    }
  }
  const double S1 = literal_prob(r, false, par, X, Z, n, p, q, i, lower, lower + kLongWalk);
  const double S2 = literal_prob(r, false, par, X, Z, n, p, q, i, lower, lower + 2 * kLongWalk);
  if (!(S1 > 1e-290 && S1 < kInf && std::fabs(S2 - S1) <= 1e-16 * S1)) return false;
  // A tail from a fractional lower end is summed upwards only, and only
  // where the negative binomial ratio bound q max(1, (theta + k)/(k + 1))
  // (1 + 1/k), q = mu / (theta + mu), is below 1 - 2^-20 at the last value
  // of a walk of 2^20 visits; where it is not (theta / mu so small that q
  // rounds to 1), the library gives NaN by its own rule, whatever the
  // literal walk shows.
  const bool dispersion = r.par == ParLen::P1 || r.par == ParLen::PQ1;
  if (dispersion && lower != std::floor(lower)) {
    const bool zero_part = r.par == ParLen::PQ1;
    double eta_i = 0.0;
    for (int j = 0; j < p; ++j) eta_i = eta_i + par[j] * X[i + static_cast<std::size_t>(j) * n];
    const double mu = std::exp(eta_i), theta = std::exp(par[p + (zero_part ? q : 0)]);
    const double last = lower + static_cast<double>((1L << 20) - 1);
    const double ratio = mu / (theta + mu);
    const double rho = theta > 1.0 ? ratio * ((theta + last) / (last + 1.0)) : ratio;
    if (!(last > 0.0 && rho * (1.0 + 1.0 / last) < 1.0 - 1.0 / static_cast<double>(1L << 20)))
      return false;
  }
  if (r.result != ResultLen::N) return true;
  // the mean: the whole law's mean (1 - pi) mu is shown too (a law whose
  // mean sits in probabilities that underflow, theta subnormal, is not),
  // and the mean from lower has converged
  double eta = 0.0, zeta = 0.0;
  for (int j = 0; j < p; ++j) eta = eta + par[j] * X[i + static_cast<std::size_t>(j) * n];
  for (int l = 0; l < q; ++l) zeta = zeta + par[p + l] * Z[i + static_cast<std::size_t>(l) * n];
  const double mean = (1.0 - 1.0 / (std::exp(-zeta) + 1.0)) * std::exp(eta);
  const double E0 = literal_mean(par, X, Z, n, p, q, i, 0.0, kLongWalk);
  if (!(std::fabs(E0 - mean) <= 1e-12 * mean)) return false;
  const double E1 = literal_mean(par, X, Z, n, p, q, i, lower, lower + kLongWalk);
  const double E2 = literal_mean(par, X, Z, n, p, q, i, lower, lower + 2 * kLongWalk);
  return std::isfinite(E1) && std::fabs(E2 - E1) <= 1e-15 * std::fabs(E1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fault_page = mmap(nullptr, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fault_page == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  print_inputs = std::getenv("QF_FUZZ_PRINT") != nullptr;
  if (const char *name = std::getenv("QF_FUZZ_ROUTINE")) {
    if (std::strcmp(name, "list") == 0) {
      for (const Routine &r : kRoutines) std::printf("%s\n", r.name);
      std::exit(0);
    }
    for (const Routine &r : kRoutines)
      if (std::strcmp(r.name, name) == 0) pinned = &r;
    if (!pinned) {
      std::fprintf(stderr, "quenfold-fuzz: no routine %s; routines:", name);
      for (const Routine &r : kRoutines) std::fprintf(stderr, " %s", r.name);
      std::fprintf(stderr, "\n");
      std::exit(1);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Decoder in(data, size);
  const std::uint8_t pick = in.byte();
  const Routine &r = pinned ? *pinned : kRoutines[pick % kRoutineCount];

  // n from -3 to 66, or one of the extreme negatives; p and q from 0 to 8.
  const std::uint8_t nb = in.byte();
  const int n_value = nb == 255 ? INT_MIN : nb == 254 ? -1 : nb % 70 - 3;
  const int p_value = in.byte() % 9, q_value = in.byte() % 9;
  const int rows = n_value > 0 ? n_value : 0;
  const bool ten = r.ten != nullptr;
  const int qz = ten ? q_value : 0;  // Z exists in the ten-argument layout only

  std::unique_ptr<int> n(new int(n_value)), p(new int(p_value)), q(new int(q_value));
  const int par_len = par_length(r.par, p_value, qz);
  Block par(par_len), a(rows), b(rows), X(rows * p_value), Z(rows * qz);
  for (std::size_t m = 0; m < par.size; ++m) par.get()[m] = in.value();
  int tails = 0;
  for (int i = 0; i < rows; ++i) {
    a.get()[i] = in.value();
    b.get()[i] = in.value();
    if (!r.interval) continue;
    fold_interval(a.get()[i], b.get()[i]);
    if (right_censored(a.get()[i], b.get()[i]) && ++tails > kMaxTails)
      b.get()[i] = a.get()[i] + 3.0;
  }
  for (std::size_t m = 0; m < X.size; ++m) X.get()[m] = in.value();
  for (std::size_t m = 0; m < Z.size; ++m) Z.get()[m] = in.value();

  if (print_inputs) {
    std::fprintf(stderr, "%s n=%d p=%d q=%d\n", r.name, n_value, p_value, q_value);
    print_block("par", par), print_block("a", a), print_block("b", b);
    print_block("X", X), print_block("Z", Z);
  }

  const int result_len =
      r.result == ResultLen::One ? 1 : r.result == ResultLen::Par ? par_len : rows;
  const bool gradient = r.result == ResultLen::Par;

  const auto par0 = par.copy(), a0 = a.copy(), b0 = b.copy(), X0 = X.copy(), Z0 = Z.copy();

  // The first call sees garbage in result; a gradient is called again on zeros.
  Block got(result_len);
  for (std::size_t m = 0; m < got.size; ++m)
    got.get()[m] = m % 2 ? 1e300 * static_cast<double>(m) : -kNaN;
  call(r, true, par.get(), a.get(), b.get(), X.get(), n.get(), p.get(), Z.get(), q.get(),
       got.get());

  if (!same_bits(par, par0) || !same_bits(a, a0) || !same_bits(b, b0) || !same_bits(X, X0) ||
      !same_bits(Z, Z0) || *n != n_value || *p != p_value || *q != q_value)
    finding(r, "an input changed", n_value, p_value, q_value);

  if (gradient) {
    Block zeroed(result_len);
    for (std::size_t m = 0; m < zeroed.size; ++m) zeroed.get()[m] = 0.0;
    call(r, true, par.get(), a.get(), b.get(), X.get(), n.get(), p.get(), Z.get(), q.get(),
         zeroed.get());
    for (std::size_t m = 0; m < got.size; ++m)
      if (!same(got.get()[m], zeroed.get()[m]))
        finding(r, "the gradient depends on what result held", n_value, p_value, q_value);
  }

  bool endless = false, censored = false;
  if (r.interval) {
    for (int i = 0; i < rows; ++i) {
      if (right_censored(a.get()[i], b.get()[i])) {
        censored = true;
        continue;
      }
      if (!walk_unfinished(a.get()[i], b.get()[i])) continue;
      endless = true;
      // EZinb answers per observation; every other routine in every entry.
      if (r.result == ResultLen::N) {
        if (!std::isnan(got.get()[i]))
          finding(r, "an endless walk did not give NaN", n_value, p_value, q_value);
      } else {
        for (std::size_t m = 0; m < got.size; ++m)
          if (!std::isnan(got.get()[m]))
            finding(r, "an endless walk did not give NaN", n_value, p_value, q_value);
      }
    }
  }

  // Right-censored observations: against the literal evaluation with each
  // tail cut at lower + 2 kLongWalk, where every such tail is shown by it.
  // Finite observations add exactly the same terms on both sides.  The
  // gradients are left to the native tests' finite differences: a tail
  // summed by its complement differs from the walk in the log theta entry
  // by the numerical digamma's error.
  if (!endless && censored) {
    bool shown = true;
    std::vector<double> cut(b.copy());
    for (int i = 0; i < rows && shown; ++i) {
      if (!right_censored(a.get()[i], b.get()[i])) continue;
      shown = tail_is_shown(r, par.get(), X.get(), Z.get(), rows, p_value, qz, i, a.get()[i]);
      cut[i] = a.get()[i] + 2 * kLongWalk;
    }
    if (shown && !gradient) {
      Block want(result_len);
      for (std::size_t m = 0; m < want.size; ++m) want.get()[m] = 0.0;
      call(r, false, par.get(), a.get(), cut.data(), X.get(), n.get(), p.get(), Z.get(), q.get(),
           want.get());
      for (std::size_t m = 0; m < got.size; ++m) {
        const double g = got.get()[m], w = want.get()[m];
        if (r.result == ResultLen::N && !right_censored(a.get()[m], b.get()[m])) {
          if (!same(g, w)) finding(r, "differs from the literal evaluation", n_value, p_value, q_value);
        } else if (!(std::isfinite(w) ? std::fabs(g - w) <= 1e-9 * (4 + std::fabs(w)) : same(g, w))) {
          std::fprintf(stderr, "quenfold-fuzz: entry %zu: %.17g, the long walk %.17g\n", m, g, w);
          finding(r, "a right-censored tail differs from a long finite walk", n_value, p_value,
                  q_value);
        }
      }
    }
  }

  // The literal evaluation has no walk guard: only finite walks go to it.
  if (!endless && !censored) {
    Block want(result_len);
    for (std::size_t m = 0; m < want.size; ++m) want.get()[m] = 0.0;
    call(r, false, par.get(), a.get(), b.get(), X.get(), n.get(), p.get(), Z.get(), q.get(),
         want.get());
    for (std::size_t m = 0; m < got.size; ++m)
      if (!same(got.get()[m], want.get()[m]))
        finding(r, "differs from the literal evaluation", n_value, p_value, q_value);
  }
  return 0;
}
