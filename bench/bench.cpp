// Speed of every entry point against the literal evaluation of the same
// algorithm, side by side in one run, on data shaped like real use:
//   X: n x 5, an intercept column and N(0, 1) columns;  Z: n x 3, likewise;
//   mu between about 1 and 6, pi between about 0.1 and 0.4, theta = 1;
//   counts drawn from each family's own model, exposures between 0.5 and 1.5;
//   interval data: whole-number intervals of width 0..6 around the drawn
//   count ("narrow"), or of width 45..55 ("wide").
//
// Each benchmark reports per_obs (time per observation) and, for interval
// data, per_value (time per value visited by the interval walks).  After the
// run a table gives the library / literal ratio of every pair, from the
// median of the repetitions, and whether the two results agree bit for bit.
//
// Right-censored data: the narrow lower ends with an upper end of +inf
// ("censored"), beside the finite intervals that cover the same tails
// ("bulk": from the lower end to the count beyond which the law holds less
// than 1e-16 of the tail's probability, found with the library itself).  A
// second table gives censored / bulk, with per_value counted over the bulk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "literal.h"
#include "quenfold.h"
#include "routines.h"

namespace {

using Seven = literal::Seven;
using Ten = literal::Ten;

enum class Family { Pois, Zip, Negbin, Zinb };
enum class Shape { Complete, Narrow, Wide, Censored, Bulk };
using qtest::kRoutines;
using qtest::ParLen;
using qtest::ResultLen;
using Entry = qtest::Routine;

// The family's data: the parameter layout names it.
Family family_of(const Entry &e) {
  switch (e.par) {
    case ParLen::P: return Family::Pois;
    case ParLen::PQ: return Family::Zip;
    case ParLen::P1: return Family::Negbin;
    case ParLen::PQ1: return Family::Zinb;
  }
  return Family::Pois;
}

// One data set in the layout of its family: a and b are y and exposure, or
// lower and upper.
struct DataSet {
  int n = 0, p = 5, q = 3;
  std::vector<double> par, a, b, X, Z;
  double walk_values = 0;  // values visited by all the interval walks together
};

bool has_zero_part(Family f) { return f == Family::Zip || f == Family::Zinb; }
bool has_dispersion(Family f) { return f == Family::Negbin || f == Family::Zinb; }

DataSet make_data(Family family, Shape shape, int n) {
  const double beta[] = {0.9, 0.2, -0.2, 0.2, -0.2};  // eta ~ 0.9 +- 0.4: mu ~ 1..6
  const double gamma[] = {-1.3, 0.3, -0.3};           // zeta ~ -1.3 +- 0.4: pi ~ 0.1..0.4
  const double theta = 1.0;
  std::mt19937_64 rng(20261222u + 7u * static_cast<unsigned>(family) +
                      131u * static_cast<unsigned>(shape) + static_cast<unsigned>(n));
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  DataSet d;
  d.n = n;
  d.X.resize(static_cast<std::size_t>(n) * d.p);
  d.Z.resize(static_cast<std::size_t>(n) * d.q);
  for (int j = 0; j < d.p; ++j)
    for (int i = 0; i < n; ++i) d.X[i + static_cast<std::size_t>(j) * n] = j ? normal(rng) : 1.0;
  for (int l = 0; l < d.q; ++l)
    for (int i = 0; i < n; ++i) d.Z[i + static_cast<std::size_t>(l) * n] = l ? normal(rng) : 1.0;
  if (!has_zero_part(family)) d.Z.clear();

  d.par.assign(beta, beta + d.p);
  if (has_zero_part(family)) d.par.insert(d.par.end(), gamma, gamma + d.q);
  if (has_dispersion(family)) d.par.push_back(std::log(theta));

  d.a.resize(n);
  d.b.resize(n);
  for (int i = 0; i < n; ++i) {
    double eta = 0, zeta = 0;
    for (int j = 0; j < d.p; ++j) eta += beta[j] * d.X[i + static_cast<std::size_t>(j) * n];
    for (int l = 0; l < d.q; ++l) zeta += gamma[l] * d.Z[i + static_cast<std::size_t>(l) * n];
    const double exposure = shape == Shape::Complete ? 0.5 + unit(rng) : 1.0;
    const double mu = std::exp(eta) * exposure;
    const double pi0 = has_zero_part(family) ? 1.0 / (1.0 + std::exp(-zeta)) : 0.0;

    // a count from the family's model: a structural zero with probability pi,
    // else Poisson, or Poisson with a gamma(theta, mu / theta) mean
    double rate = mu;
    if (has_dispersion(family)) rate = std::gamma_distribution<double>(theta, mu / theta)(rng);
    double y = rate > 0 ? static_cast<double>(std::poisson_distribution<long>(rate)(rng)) : 0.0;
    if (unit(rng) < pi0) y = 0.0;

    if (shape == Shape::Complete) {
      d.a[i] = y;
      d.b[i] = exposure;
    } else {
      const int width = shape != Shape::Wide ? std::uniform_int_distribution<int>(0, 6)(rng)
                                             : std::uniform_int_distribution<int>(45, 55)(rng);
      const int below = std::uniform_int_distribution<int>(0, width)(rng);
      d.a[i] = std::max(0.0, y - below);
      d.b[i] = shape == Shape::Censored ? HUGE_VAL : y + (width - below);
      d.walk_values += d.b[i] - d.a[i] + 1.0;
    }
  }
  return d;
}

struct SetKind {
  Shape shape;
  int n;
  const char *label;
};

const SetKind kCompleteSets[] = {{Shape::Complete, 10000, "complete-1e4"},
                                 {Shape::Complete, 100000, "complete-1e5"}};
const SetKind kIntervalSets[] = {{Shape::Narrow, 10000, "narrow-1e4"},
                                 {Shape::Narrow, 100000, "narrow-1e5"},
                                 {Shape::Wide, 10000, "wide-1e4"}};
const SetKind kCensoredSet = {Shape::Censored, 10000, "censored-1e4"};
const SetKind kBulkSet = {Shape::Bulk, 10000, "bulk-1e4"};

const Entry &entry_named(const char *name) {
  for (const Entry &e : kRoutines)
    if (std::strcmp(e.name, name) == 0) return e;
  std::abort();
}

// The interval likelihood of a family.
const Entry &family_likelihood(Family family) {
  switch (family) {
    case Family::Pois: return entry_named("CensPois");
    case Family::Zip: return entry_named("CensZip");
    case Family::Negbin: return entry_named("CensNegbin");
    case Family::Zinb: return entry_named("CensZinb");
  }
  std::abort();
}

// The finite intervals that cover the tails of a right-censored set: upper
// is the least count U >= lower with P(Y > U) <= 1e-16 P(Y >= lower), by
// bisection on the library's own right-censored likelihood.
DataSet bulk_of(Family family, const DataSet &censored) {
  const Entry &f = family_likelihood(family);
  DataSet d = censored;
  d.walk_values = 0;
  std::vector<double> x(d.p), z(d.q);
  const int one = 1;
  for (int i = 0; i < d.n; ++i) {
    for (int j = 0; j < d.p; ++j) x[j] = d.X[i + static_cast<std::size_t>(j) * d.n];
    for (int l = 0; l < d.q && !d.Z.empty(); ++l) z[l] = d.Z[i + static_cast<std::size_t>(l) * d.n];
    const int q = d.Z.empty() ? 0 : d.q;
    const auto tail = [&](double lower) {
      double upper = HUGE_VAL, out = 0;
      if (f.seven) f.seven(d.par.data(), &lower, &upper, x.data(), &one, &d.p, &out);
      else f.ten(d.par.data(), &lower, &upper, x.data(), &one, &d.p, z.data(), nullptr, &q, &out);
      return std::exp(-out);
    };
    const double L = d.a[i], S = tail(L);
    double lo = L, hi = L + 4096;  // P(Y > hi) is negligible at these means
    while (hi - lo > 1) {
      const double mid = std::floor((lo + hi) / 2);
      (tail(mid + 1) <= 1e-16 * S ? hi : lo) = mid;
    }
    d.b[i] = tail(lo + 1) <= 1e-16 * S ? lo : hi;
    d.walk_values += d.b[i] - L + 1.0;
  }
  return d;
}

// The data sets are made once and shared by every entry point of a family.
const DataSet &data_set(Family family, const SetKind &kind) {
  static std::map<std::string, std::unique_ptr<DataSet>> sets;
  const std::string key = std::to_string(static_cast<int>(family)) + kind.label;
  auto &slot = sets[key];
  if (slot) return *slot;
  if (kind.shape == Shape::Bulk) {
    slot = std::make_unique<DataSet>(bulk_of(family, data_set(family, kCensoredSet)));
  } else if (kind.shape == Shape::Censored) {
    // per value of the bulk that the tails replace
    slot = std::make_unique<DataSet>(make_data(family, Shape::Censored, kind.n));
    slot->walk_values = data_set(family, kBulkSet).walk_values;
  } else {
    slot = std::make_unique<DataSet>(make_data(family, kind.shape, kind.n));
  }
  return *slot;
}

std::size_t result_length(const Entry &e, const DataSet &d) {
  switch (e.result) {
    case ResultLen::One: return 1;
    case ResultLen::Par: return d.par.size();
    default: return static_cast<std::size_t>(d.n);
  }
}

void call(const Entry &e, bool literal, const DataSet &d, double *out) {
  if (e.seven)
    (literal ? e.seven_literal : e.seven)(d.par.data(), d.a.data(), d.b.data(), d.X.data(), &d.n, &d.p, out);
  else
    (literal ? e.ten_literal : e.ten)(d.par.data(), d.a.data(), d.b.data(), d.X.data(), &d.n, &d.p,
                                  d.Z.data(), nullptr, &d.q, out);
}

void run_benchmark(benchmark::State &state, const Entry *e, const SetKind *kind, bool literal) {
  const DataSet &d = data_set(family_of(*e), *kind);
  std::vector<double> out(result_length(*e, d));
  for (auto _ : state) {
    call(*e, literal, d, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  using benchmark::Counter;
  state.counters["per_obs"] = Counter(d.n, Counter::kIsIterationInvariantRate | Counter::kInvert);
  if (e->interval)
    state.counters["per_value"] =
        Counter(d.walk_values, Counter::kIsIterationInvariantRate | Counter::kInvert);
}

// The same double, bit for bit; any two NaNs count as the same.
bool same_bits(double x, double y) {
  std::uint64_t bx, by;
  std::memcpy(&bx, &x, sizeof x);
  std::memcpy(&by, &y, sizeof y);
  return (std::isnan(x) && std::isnan(y)) || bx == by;
}

bool results_identical(const Entry &e, const SetKind &kind) {
  const DataSet &d = data_set(family_of(e), kind);
  std::vector<double> lib(result_length(e, d), -1.0), lit(result_length(e, d), 7.0);
  call(e, false, d, lib.data());
  call(e, true, d, lit.data());
  for (std::size_t m = 0; m < lib.size(); ++m)
    if (!same_bits(lib[m], lit[m])) return false;
  return true;
}

struct Pair {
  const Entry *entry;
  const SetKind *kind;
  double seconds[2] = {-1, -1};  // library, literal: median time per call
};

// A right-censored set and the finite one over its bulk, both through the
// library.
struct TailPair {
  const Entry *entry;
  double seconds[2] = {-1, -1};  // censored, bulk
};

// The console report, followed by the table of ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::vector<Pair> *pairs, std::vector<TailPair> *tails, OutputOptions options)
      : ConsoleReporter(options), pairs_(pairs), tails_(tails) {}

  // Shows the median and the coefficient of variation of the repetitions (or
  // the one run), and keeps the median for the table.
  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> shown;
    for (const Run &run : runs) {
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate ? run.aggregate_name == "median" || run.aggregate_name == "cv"
                    : run.repetitions <= 1)
        shown.push_back(run);
    }
    ConsoleReporter::ReportRuns(shown);
    for (const Run &run : shown) {
      if (run.error_occurred || run.aggregate_name == "cv") continue;
      const std::string &name = run.run_name.function_name;
      for (Pair &pair : *pairs_) {
        const std::string stem = std::string(pair.entry->name) + "/" + pair.kind->label + "/";
        if (name == stem + "library") pair.seconds[0] = seconds(run);
        if (name == stem + "literal") pair.seconds[1] = seconds(run);
      }
      for (TailPair &pair : *tails_) {
        const std::string stem = std::string(pair.entry->name) + "/";
        if (name == stem + kCensoredSet.label + "/library") pair.seconds[0] = seconds(run);
        if (name == stem + kBulkSet.label + "/library") pair.seconds[1] = seconds(run);
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-15s %-13s %12s %12s %12s %12s %9s  %s\n", "entry point", "data", "lib ns/obs",
                "lit ns/obs", "lib ns/value", "lit ns/value", "speed-up", "bits");
    for (const Pair &pair : *pairs_) {
      if (pair.seconds[0] < 0 || pair.seconds[1] < 0) continue;
      const DataSet &d = data_set(family_of(*pair.entry), *pair.kind);
      const double lib = pair.seconds[0] * 1e9, lit = pair.seconds[1] * 1e9;
      char per_value[2][16] = {"-", "-"};
      if (pair.entry->interval) {
        std::snprintf(per_value[0], sizeof per_value[0], "%.2f", lib / d.walk_values);
        std::snprintf(per_value[1], sizeof per_value[1], "%.2f", lit / d.walk_values);
      }
      std::printf("%-15s %-13s %12.2f %12.2f %12s %12s %8.2fx  %s\n", pair.entry->name,
                  pair.kind->label, lib / d.n, lit / d.n, per_value[0], per_value[1], lit / lib,
                  results_identical(*pair.entry, *pair.kind) ? "same" : "DIFFER");
    }
    std::printf("\n%-15s %-13s %14s %14s %14s %14s %9s\n", "entry point", "data",
                "cens ns/obs", "bulk ns/obs", "cens ns/value", "bulk ns/value", "cens/bulk");
    for (const TailPair &pair : *tails_) {
      if (pair.seconds[0] < 0 || pair.seconds[1] < 0) continue;
      const DataSet &d = data_set(family_of(*pair.entry), kBulkSet);
      const double cens = pair.seconds[0] * 1e9, bulk = pair.seconds[1] * 1e9;
      std::printf("%-15s %-13s %14.2f %14.2f %14.2f %14.2f %8.2fx\n", pair.entry->name,
                  kCensoredSet.label, cens / d.n, bulk / d.n, cens / d.walk_values,
                  bulk / d.walk_values, cens / bulk);
    }
    std::fflush(stdout);
  }

 private:
  static double seconds(const Run &run) {
    return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
  }
  std::vector<Pair> *pairs_;
  std::vector<TailPair> *tails_;
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<Pair> pairs;
  std::vector<TailPair> tails;
  for (const Entry &e : kRoutines) {
    if (e.interval) {
      tails.push_back({&e});
      for (const SetKind *kind : {&kCensoredSet, &kBulkSet}) {
        const std::string name = std::string(e.name) + "/" + kind->label + "/library";
        benchmark::RegisterBenchmark(name.c_str(), run_benchmark, &e, kind, false)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
      }
    }
    const SetKind *begin = e.interval ? std::begin(kIntervalSets) : std::begin(kCompleteSets);
    const SetKind *end = e.interval ? std::end(kIntervalSets) : std::end(kCompleteSets);
    for (const SetKind *kind = begin; kind != end; ++kind) {
      pairs.push_back({&e, kind});
      for (bool literal : {false, true}) {
        const std::string name =
            std::string(e.name) + "/" + kind->label + (literal ? "/literal" : "/library");
        benchmark::RegisterBenchmark(name.c_str(), run_benchmark, &e, kind, literal)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // colours for a terminal only, so that the output can go to a file
  RatioReporter reporter(&pairs, &tails, isatty(STDOUT_FILENO) ? RatioReporter::OO_ColorTabular
                                                       : RatioReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
