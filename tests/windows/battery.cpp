// A fixed battery of calls through the built library, loaded at run time by
// file name (LoadLibrary on Windows, dlopen elsewhere) and every routine
// found by its exported name.  The same source is compiled for Windows and
// for Linux; compare-battery.py then sets the two outputs side by side.
//
//   battery [--x87-53] LIBRARY NAMES [SIGNGAM_RVA LGAMMA_RVA]
//
// NAMES is the list of exported names (tests/exports/expected.txt): the model
// entry points, whose argument layout, parameter length and result length
// follow from their names, and the decorated digamma.  Each value is printed
// as "key bits value", and each is also checked, bit for bit, against the
// literal evaluation compiled into this program with the same math library;
// any difference there is a failure on this platform alone.
//
// The literal entry points are listed in entries.inc, generated from NAMES
// (one QF_ENTRY(name) per model entry point), so the battery covers exactly
// the routines that the library exports.
//
// On Windows the DLL links its own copy of the C runtime's signgam, the
// global that lgamma writes the sign of Gamma to.  Given the relative
// addresses of that copy and of the DLL's own lgamma (from its symbol
// table), the battery first shows that calling that lgamma does move the
// copy, then that no call of the library does.  On Linux the library shares
// the process's signgam, and the same two checks apply to it directly.
//
// MinGW-w64's exp works in the x87 unit, so its last bit depends on the x87
// precision control of the calling thread: 64-bit significands as a MinGW
// program starts up, 53 bits as other Windows programs start.  --x87-53 runs
// the battery at 53 bits.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "literal.h"

namespace {

using Seven = literal::Seven;
using Ten = literal::Ten;
using Digamma = double(double *);

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Written into every result vector before a call, so that what a routine
// leaves alone shows as this value.
constexpr double kSentinel = 1234.5;

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

int literal_differences = 0;

void print(const std::string &key, double value) {
  std::printf("%s %016" PRIx64 " %.17g\n", key.c_str(), bits(value), value);
}

void check(const std::string &key, double library, double oracle) {
  print(key, library);
  if (!same(library, oracle)) {
    ++literal_differences;
    std::fprintf(stderr, "%s: library %016" PRIx64 " (%.17g), literal %016" PRIx64 " (%.17g)\n",
                 key.c_str(), bits(library), library, bits(oracle), oracle);
  }
}

// ---- the library, loaded by name

struct Library {
#if defined(_WIN32)
  HMODULE handle = nullptr;
  explicit Library(const char *name) : handle(LoadLibraryA(name)) {}
  void *symbol(const char *name) const {
    return reinterpret_cast<void *>(GetProcAddress(handle, name));
  }
  char *base() const { return reinterpret_cast<char *>(handle); }
#else
  void *handle = nullptr;
  explicit Library(const char *name) : handle(dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
  void *symbol(const char *name) const { return dlsym(handle, name); }
#endif
};

// ---- what a name says about its routine

enum class Model { Pois, Zip, Negbin, Zinb };

struct Shape {
  Model model;
  bool interval;  // lower/upper instead of y/exposure
  bool gradient;
  bool mean;  // one value per observation
};

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

bool ends_with(const std::string &s, const char *suffix) {
  const std::size_t m = std::strlen(suffix);
  return s.size() >= m && s.compare(s.size() - m, m, suffix) == 0;
}

bool parse_shape(std::string name, Shape &shape) {
  shape = Shape{Model::Pois, false, false, false};
  if (name == "EZinb") {
    shape = Shape{Model::Zinb, true, false, true};
    return true;
  }
  if (starts_with(name, "Cens")) {
    shape.interval = true;
    name = name.substr(4);
  }
  if (ends_with(name, "Grad")) {
    shape.gradient = true;
    name = name.substr(0, name.size() - 4);
  }
  if (!shape.interval && !shape.gradient) {  // PoisNLL, but PoisGrad
    if (!ends_with(name, "NLL")) return false;
    name = name.substr(0, name.size() - 3);
  }
  if (name == "Pois") shape.model = Model::Pois;
  else if (name == "Zip") shape.model = Model::Zip;
  else if (name == "Negbin") shape.model = Model::Negbin;
  else if (name == "Zinb") shape.model = Model::Zinb;
  else return false;
  return true;
}

bool has_zero_part(Model m) { return m == Model::Zip || m == Model::Zinb; }
bool has_dispersion(Model m) { return m == Model::Negbin || m == Model::Zinb; }

// ---- the data sets

struct Data {
  std::string name;
  int n = 0, p = 0, q = 0;
  std::vector<double> beta, gamma;
  double log_theta = 0.0;
  std::vector<double> y, exposure, lower, upper, X, Z;
  bool literal = true;        // false for walks that the literal evaluation would never finish
  bool complete_data = true;  // false: only the interval routines run on it

  std::vector<double> par(Model m) const {
    std::vector<double> v(beta);
    if (has_zero_part(m)) v.insert(v.end(), gamma.begin(), gamma.end());
    if (has_dispersion(m)) v.push_back(log_theta);
    return v;
  }
};

// Integer generator: every data value is a small dyadic rational, the same
// double on every platform (no math library is involved in making it).
struct Lcg {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(s >> 33);
  }
  int below(int m) { return static_cast<int>(next() % static_cast<std::uint32_t>(m)); }
};

Data regular() {
  Data d;
  d.name = "regular";
  d.n = 30;
  d.p = 3;
  d.q = 2;
  d.beta = {0.75, 0.25, -0.375};
  d.gamma = {-1.0, 0.5};
  d.log_theta = 0.5;
  Lcg rng{20240611};
  d.X.assign(d.n * d.p, 1.0);
  d.Z.assign(d.n * d.q, 1.0);
  for (int i = 0; i < d.n; ++i) {
    for (int j = 1; j < d.p; ++j) d.X[i + j * d.n] = (rng.below(129) - 64) / 64.0;
    for (int l = 1; l < d.q; ++l) d.Z[i + l * d.n] = (rng.below(129) - 64) / 64.0;
    const double count = rng.below(4) == 0 ? 0.0 : rng.below(10);
    d.y.push_back(count);
    d.exposure.push_back(0.5 + rng.below(49) / 32.0);
    const double lo = std::max(0.0, count - rng.below(3));
    d.lower.push_back(lo);
    d.upper.push_back(lo + rng.below(6));
  }
  return d;
}

// One observation per set, each at an edge of the arithmetic.
struct Row {
  const char *name;
  double y, exposure, lower, upper, x1, z1;
};

const Row kEdgeRows[] = {
    {"zero", 0.0, 1.0, 0.0, 0.0, 0.0, 0.0},
    {"negzero", -0.0, 1.0, -0.0, 2.0, 0.5, 0.5},
    {"nan-count", kNaN, 1.0, kNaN, 3.0, 0.25, 0.0},
    {"fractional", 2.5, 1.5, 2.5, 4.0, -0.5, 0.0},
    {"empty", 3.0, 0.0, 5.0, 4.0, 0.0, 0.0},
    {"nan-upper", 1.0, kInf, 0.0, kNaN, 0.0, 0.0},
    {"mean-overflow", 4.0, 1.0, -2.0, 1.0, 800.0, 0.0},
    {"mean-underflow", 0.0, 1.0, 0.0, 3.0, -800.0, 0.0},
    {"pi-one", 0.0, 1.0, 0.0, 2.0, 0.0, 40.0},
    {"pi-zero", 2.0, 1.0, 1.0, 3.0, 0.0, -800.0},
    {"large", 1e6, 1.0, 0.0, 150.0, 1.0, 0.0},
    {"negative", -1.0, 1.0, -1.5, 2.0, 0.0, 0.0},
    {"one-point", 7.0, 2.0, 7.0, 7.0, 1.5, -1.0},
    {"subnormal", 1e-310, 1.0, 1e-310, 2.0, 0.0, 0.0},
};

// Walks that could never end; the library must refuse them (NaN), on every
// platform alike.  Not given to the literal evaluation.  (An upper end of
// +inf with a finite lower end below 2^53 is a right-censored count, not
// among them.)
const Row kEndlessRows[] = {
    {"upper-inf-from-2^53", 0.0, 1.0, 9007199254740992.0, kInf, 0.0, 0.0},
    {"lower-inf", 0.0, 1.0, -kInf, 2.0, 0.0, 0.0},
    {"upper-2^53", 0.0, 1.0, 0.0, 9007199254740992.0, 0.0, 0.0},
    {"lower-2^60", 0.0, 1.0, -1152921504606846976.0, 0.0, 0.0, 0.0},
};

Data one_row(const Row &r, bool literal) {
  Data d;
  d.name = r.name;
  d.n = 1;
  d.p = 2;
  d.q = 2;
  d.beta = {0.5, 1.0};
  d.gamma = {-0.5, 1.0};
  d.log_theta = 0.25;
  d.y = {r.y};
  d.exposure = {r.exposure};
  d.lower = {r.lower};
  d.upper = {r.upper};
  d.X = {1.0, r.x1};
  d.Z = {1.0, r.z1};
  d.literal = literal;
  d.complete_data = literal;
  return d;
}

// No observations: likelihoods store 0, gradients zeros, EZinb nothing.
Data empty() {
  Data d;
  d.name = "n0";
  d.p = 2;
  d.q = 1;
  d.beta = {0.5, -0.25};
  d.gamma = {0.75};
  d.log_theta = -0.5;
  d.y = d.exposure = d.lower = d.upper = d.X = d.Z = {0.0};
  return d;
}

// No covariates: eta = zeta = 0, so mu is the exposure (or 1) and pi is 1/2.
Data bare() {
  Data d;
  d.name = "p0q0";
  d.n = 6;
  d.log_theta = 1.25;
  d.y = {0, 1, 2, 3, 0, 5};
  d.exposure = {1, 0.5, 2, 1.25, 3, 0.75};
  d.lower = {0, 0, 1, 2, 0, 3};
  d.upper = {0, 2, 4, 2, 3, 8};
  d.X = d.Z = {0.0};
  return d;
}

// ---- running the routines

struct Entry {
  const char *name;
  Seven *literal_seven;
  Ten *literal_ten;
};

Entry entry(const char *name, Seven *f) { return {name, f, nullptr}; }
Entry entry(const char *name, Ten *f) { return {name, nullptr, f}; }

#define QF_ENTRY(f) entry(#f, &literal::f),
const Entry kEntries[] = {
#include "entries.inc"
};
#undef QF_ENTRY

const double kReserved = kNaN;  // whatever `reserved` points to must not matter

std::vector<double> call(void *fn, bool ten, const Data &d, const Shape &s, std::size_t len) {
  const std::vector<double> par = d.par(s.model);
  const double *a = s.interval ? d.lower.data() : d.y.data();
  const double *b = s.interval ? d.upper.data() : d.exposure.data();
  std::vector<double> out(len > 0 ? len : 1, kSentinel);
  const double none = kNaN;
  const double *coef = par.empty() ? &none : par.data();  // never a null pointer
  if (ten)
    reinterpret_cast<Ten *>(fn)(coef, a, b, d.X.data(), &d.n, &d.p, d.Z.data(), &kReserved,
                                &d.q, out.data());
  else
    reinterpret_cast<Seven *>(fn)(coef, a, b, d.X.data(), &d.n, &d.p, out.data());
  return out;
}

bool run_entry(const Library &lib, const Entry &e, const std::vector<Data> &sets) {
  Shape s;
  if (!parse_shape(e.name, s)) {
    std::fprintf(stderr, "%s: not a model entry point name\n", e.name);
    return false;
  }
  const bool ten = e.literal_ten != nullptr;
  if (ten != has_zero_part(s.model)) {
    std::fprintf(stderr, "%s: layout does not match its name\n", e.name);
    return false;
  }
  void *fn = lib.symbol(e.name);
  if (fn == nullptr) {
    std::fprintf(stderr, "%s: not found in the library\n", e.name);
    return false;
  }
  void *oracle = ten ? reinterpret_cast<void *>(e.literal_ten)
                     : reinterpret_cast<void *>(e.literal_seven);
  for (const Data &d : sets) {
    if (!s.interval && !d.complete_data) continue;
    const std::size_t len = s.mean ? static_cast<std::size_t>(d.n)
                            : s.gradient ? d.par(s.model).size()
                                         : 1;
    const std::vector<double> got = call(fn, ten, d, s, len);
    const std::vector<double> want = d.literal ? call(oracle, ten, d, s, len) : got;
    for (std::size_t m = 0; m < got.size(); ++m)
      check(std::string(e.name) + "/" + d.name + "[" + std::to_string(m) + "]", got[m], want[m]);
  }
  return true;
}

const double kDigammaArgs[] = {1.0,   0.0,    -1.0, 1e-6, -1e-6, kInf,  -kInf,
                               kNaN,  1e11,   0.5,  2.5,  10.0,  100.0, 1000.0,
                               1e6,   -0.5,   -2.5, 3.75, 1.6487212707001282, 7.25};

void hexkey(char *buf, std::size_t size, const char *prefix, double x) {
  std::snprintf(buf, size, "%s/%016" PRIx64, prefix, bits(x));
}

// Math library primitives on a fixed sample, for the comparison across
// platforms (which of them agree explains which results agree).  lgamma and
// its reentrant form must agree bit for bit: the library uses the latter.
int primitives() {
  int mismatches = 0;
  Lcg rng{7};
  char key[64];
  for (int i = 0; i < 2000; ++i) {
    const double wide = (rng.next() - 2147483648.0) * 0x1p-25;  // [-64, 64)
    const double pos = rng.next() * 0x1p-24;                    // [0, 256)
    int sign;
    for (const double x : {wide, pos}) {
      const double r = lgamma_r(x, &sign);
      if (!same(r, std::lgamma(x))) {
        ++mismatches;
        std::fprintf(stderr, "lgamma(%.17g) differs from its reentrant form\n", x);
      }
      hexkey(key, sizeof key, "lgamma", x);
      print(key, r);
    }
    hexkey(key, sizeof key, "exp", wide);
    print(key, std::exp(wide));
    hexkey(key, sizeof key, "log", pos);
    print(key, std::log(pos));
  }
  return mismatches;
}

#if defined(_WIN32) && defined(__x86_64__)
unsigned short x87_control() {
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}
void set_x87_control(unsigned short cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }
#endif
}  // namespace

int main(int argc, char **argv) {
  const char *program = argv[0];
  if (argc > 1 && std::strcmp(argv[1], "--x87-53") == 0) {
#if defined(_WIN32) && defined(__x86_64__)
    set_x87_control(static_cast<unsigned short>(x87_control() & ~0x0300u) | 0x0200u);
#else
    std::fprintf(stderr, "--x87-53: only for the Windows build\n");
    return 2;
#endif
    --argc;
    ++argv;
  }
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s [--x87-53] LIBRARY NAMES [SIGNGAM_RVA LGAMMA_RVA]\n", program);
    return 2;
  }
  const Library lib(argv[1]);
  if (lib.handle == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }

  std::vector<std::string> names;
  if (FILE *f = std::fopen(argv[2], "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
      if (!s.empty() && s[0] != '#') names.push_back(s);
    }
    std::fclose(f);
  } else {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }

  // The sign variable that lgamma writes: the DLL's own copy on Windows.
  int *sign_global = nullptr;
  double (*library_lgamma)(double) = nullptr;
#if defined(_WIN32)
  if (argc == 5) {
    sign_global = reinterpret_cast<int *>(lib.base() + std::strtoull(argv[3], nullptr, 16));
    library_lgamma =
        reinterpret_cast<double (*)(double)>(lib.base() + std::strtoull(argv[4], nullptr, 16));
  }
#else
  sign_global = &signgam;
  library_lgamma = [](double x) { return std::lgamma(x); };
#endif
  bool ok = true;
  if (sign_global != nullptr) {
    *sign_global = 7;
    library_lgamma(-0.5);  // Gamma(-0.5) < 0
    if (*sign_global != -1) {
      std::fprintf(stderr, "the signgam probe does not see lgamma's writes (%d)\n", *sign_global);
      ok = false;
    }
    *sign_global = 7;
  }

  std::vector<Data> sets = {regular(), empty(), bare()};
  for (const Row &r : kEdgeRows) sets.push_back(one_row(r, true));
  for (const Row &r : kEndlessRows) sets.push_back(one_row(r, false));

  int entries = 0;
  for (const std::string &name : names) {
    if (starts_with(name, "_Z")) continue;  // the decorated digamma, below
    const Entry *e = nullptr;
    for (const Entry &c : kEntries)
      if (name == c.name) e = &c;
    if (e == nullptr) {
      std::fprintf(stderr, "%s: no literal evaluation in entries.inc\n", name.c_str());
      ok = false;
      continue;
    }
    ok = run_entry(lib, *e, sets) && ok;
    ++entries;
  }

  int digammas = 0;
  for (const std::string &name : names) {
    if (!starts_with(name, "_Z")) continue;
    Digamma *dg = reinterpret_cast<Digamma *>(lib.symbol(name.c_str()));
    if (dg == nullptr) {
      std::fprintf(stderr, "%s: not found in the library\n", name.c_str());
      ok = false;
      continue;
    }
    char key[64];
    for (double x : kDigammaArgs) {
      double arg = x;
      hexkey(key, sizeof key, "digamma", x);
      check(key, dg(&arg), literal::digam(x));
      // the two lgamma values of the quotient
      hexkey(key, sizeof key, "digamma-a", x);
      print(key, literal::lgam(x + 1e-6));
      hexkey(key, sizeof key, "digamma-b", x);
      print(key, literal::lgam(x - 1e-6));
    }
    ++digammas;
  }
  if (digammas == 0) {
    std::fprintf(stderr, "no decorated digamma among the names\n");
    ok = false;
  }

  if (sign_global != nullptr) {
    if (*sign_global != 7) {
      std::fprintf(stderr, "the library wrote signgam (%d)\n", *sign_global);
      ok = false;
    } else {
      std::fprintf(stderr, "signgam untouched by the library\n");
    }
  } else {
    std::fprintf(stderr, "signgam: no symbol addresses given, not checked\n");
  }

  const int prim = primitives();
#if defined(_WIN32) && defined(__x86_64__)
  std::fprintf(stderr, "x87 control word %04x; ", x87_control());
#endif
  std::fprintf(stderr, "%d entry points, digamma, and the primitives: %d differ from the literal "
               "evaluation, %d lgamma values from its reentrant form\n",
               entries, literal_differences, prim);
  return ok && literal_differences == 0 && prim == 0 ? 0 : 1;
}
