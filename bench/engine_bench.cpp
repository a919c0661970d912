// One pass of the fitting engine (value; value + gradient; value +
// gradient + Hessian) per observation, the current sources against an
// earlier version's, side by side in one run on the same data: synthetic
// ZINB with p = 4 count and q = 2 zero coefficients, mu about 1 to 4, pi
// about 0.3, theta 1.5, and Poisson counts of the same means, n = 10^6, on
// one thread unless --threads=N is given; and the ZINB counts censored
// (intervals and a top code) with the Hessian.  Built by bench/CMakeLists.txt
// when QUENFOLD_BEFORE_SRC names the earlier src/ directory
// (tools/bench engine does that from a git revision).  After the run a
// table gives the medians and the before / after ratio, and whether the
// two values agree to 1e-12 relative.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine-pass.h"

namespace {

struct Data {
  int p = 4, q = 2;
  std::ptrdiff_t n = 0;
  std::vector<double> X, Z, y, par_zinb, par_pois;
  // the same counts censored: 8 and more top-coded as [8, Inf), half of
  // the others in bins of four, [4 j, 4 j + 3]
  std::vector<double> lower, upper;
};

const Data &data() {
  static const Data d = [] {
    Data d;
    d.n = 1000000;
    std::mt19937_64 rng(20270103u);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double beta[] = {0.7, 0.3, -0.2, 0.1}, gamma[] = {-0.85, 0.3};
    const double theta = 1.5;
    d.X.resize(d.n * d.p);
    d.Z.resize(d.n * d.q);
    d.y.resize(d.n);
    for (std::ptrdiff_t i = 0; i < d.n; ++i) {
      double eta = 0, zeta = 0;
      for (int j = 0; j < d.p; ++j) {
        const double x = j ? 0.5 * normal(rng) : 1.0;
        d.X[i + j * d.n] = x;
        eta += beta[j] * x;
      }
      for (int j = 0; j < d.q; ++j) {
        const double z = j ? normal(rng) : 1.0;
        d.Z[i + j * d.n] = z;
        zeta += gamma[j] * z;
      }
      const double mu = std::exp(eta), pi0 = 1.0 / (1.0 + std::exp(-zeta));
      const double rate = std::gamma_distribution<double>(theta, mu / theta)(rng);
      double y = static_cast<double>(std::poisson_distribution<long>(rate)(rng));
      if (unit(rng) < pi0) y = 0.0;
      d.y[i] = y;
    }
    d.lower = d.upper = d.y;
    for (std::ptrdiff_t i = 0; i < d.n; ++i) {
      const double y = d.y[i];
      if (y >= 8.0) {
        d.lower[i] = 8.0;
        d.upper[i] = HUGE_VAL;
      } else if (unit(rng) < 0.5) {
        d.lower[i] = 4.0 * std::floor(y / 4.0);
        d.upper[i] = d.lower[i] + 3.0;
      }
    }
    d.par_zinb.assign(beta, beta + 4);
    d.par_zinb.insert(d.par_zinb.end(), gamma, gamma + 2);
    d.par_zinb.push_back(std::log(theta));
    d.par_pois.assign(beta, beta + 4);
    return d;
  }();
  return d;
}

int g_threads = 1;
std::map<std::string, double> g_values[2];

void Pass(benchmark::State &state, bool after, bool zinb, bool interval, int what,
          std::string base) {
  const Data &d = data();
  PassInput in;
  in.negbin = in.inflated = zinb;
  in.n = d.n;
  in.p = d.p;
  in.q = d.q;
  in.par = zinb ? d.par_zinb.data() : d.par_pois.data();
  in.lower = interval ? d.lower.data() : d.y.data();
  in.upper = interval ? d.upper.data() : d.y.data();
  in.X = d.X.data();
  in.Z = d.Z.data();
  std::vector<double> g(8), H(64);
  double value = 0;
  for (auto _ : state) {
    value = (after ? pass_after : pass_before)(in, what, g_threads, g.data(), H.data());
    benchmark::DoNotOptimize(value);
  }
  state.counters["ns_per_obs"] = benchmark::Counter(
      static_cast<double>(d.n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                           benchmark::Counter::kInvert);
  g_values[after][base] = value;
}

const char *kWhat[] = {"value", "gradient", "hessian"};

// The console's report, with each benchmark's median (or only) time per
// observation kept for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> per_obs;
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = run.run_name.function_name;
      auto it = run.counters.find("ns_per_obs");
      if (it == run.counters.end()) continue;
      if (median || !per_obs.count(name)) per_obs[name] = it->second.value;
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--threads=", 10) == 0) {
      g_threads = std::atoi(argv[i] + 10);
      continue;
    }
    rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());
  data();
  // (censored counts: ZINB with the Hessian only)
  for (int kind = 0; kind < 3; ++kind)
    for (int what = kind == 2 ? 2 : 0; what < 3; ++what)
      for (int after = 0; after < 2; ++after) {
        const char *law[] = {"Zinb/", "Pois/", "ZinbInterval/"};
        const std::string base = std::string(law[kind]) + kWhat[what];
        const std::string name = base + (after ? "/after" : "/before");
        benchmark::RegisterBenchmark(name.c_str(), Pass, after != 0, kind != 1, kind == 2, what,
                                     base)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
  benchmark::Initialize(&rest_argc, rest.data());
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n%-22s %12s %12s %8s  %s\n", "pass", "before ns/obs", "after ns/obs", "ratio",
              "value agrees (1e-12)");
  for (const auto &entry : g_values[1]) {
    const std::string &base = entry.first;
    if (!reporter.per_obs.count(base + "/before") || !reporter.per_obs.count(base + "/after"))
      continue;
    const double before = reporter.per_obs[base + "/before"];
    const double after = reporter.per_obs[base + "/after"];
    const double v0 = g_values[0][base], v1 = entry.second;
    const bool agrees = std::fabs(v0 - v1) <= 1e-12 * std::fabs(v0);
    std::printf("%-22s %12.1f %12.1f %8.2f  %s\n", base.c_str(), before, after, before / after,
                agrees ? "yes" : "NO");
  }
  return 0;
}
