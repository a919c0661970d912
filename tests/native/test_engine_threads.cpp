// The fitting engine's passes on a team of threads: every block runs once
// on one member at a time, the partial sums are merged in block order, and
// the results are bitwise those of one thread, whatever the number of
// threads.  Run under ThreadSanitizer by the test run, which then also
// reports any race between the members.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_pass.h"
#include "threads.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

using namespace quenfold;

namespace {

bool same_bits(double a, double b) {
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// The first entry where two vectors differ in any bit, or -1.
long first_difference(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return static_cast<long>(i);
  return -1;
}

const int kThreadCounts[] = {1, 2, 3, 8, 15};

}  // namespace

// Each index of a job runs exactly once, on a valid member, and never on
// two members' behalf at once; a team serves job after job (the waves of a
// pass), jobs smaller than the team, and after its last job (when the
// workers have left) runs any further job on the caller alone.
TEST(EngineThreads, TeamRunsEveryIndexOnceOnOneMemberAtATime) {
  for (int threads : kThreadCounts) {
    Team team(threads);
    ASSERT_GE(team.size(), 1);
    ASSERT_LE(team.size(), threads);
    std::vector<std::atomic<int>> inside(team.size());
    for (int count : {0, 1, 2, 7, 100, 1000}) {
      std::vector<std::atomic<int>> runs(count);
      std::atomic<int> bad_member{0}, overlap{0};
      auto task = [&](int member, int index) {
        if (member < 0 || member >= team.size()) {
          bad_member.fetch_add(1);
          return;
        }
        if (inside[member].fetch_add(1) != 0) overlap.fetch_add(1);
        runs[index].fetch_add(1);
        inside[member].fetch_sub(1);
      };
      team.run(count, task, count == 1000);
      for (int i = 0; i < count; ++i)
        EXPECT_EQ(runs[i].load(), 1) << threads << " threads, job of " << count << ", index " << i;
      EXPECT_EQ(bad_member.load(), 0);
      EXPECT_EQ(overlap.load(), 0);
    }
    std::vector<int> members;
    auto after_last = [&](int member, int) { members.push_back(member); };
    team.run(5, after_last);
    EXPECT_EQ(members, std::vector<int>(5, 0)) << threads << " threads";
  }
}

#if !defined(_WIN32)
// The workers take no signals (R's handlers run on R's thread), and the
// caller's own mask is as it was once the workers have started.
TEST(EngineThreads, WorkersBlockEverySignalAndTheCallerKeepsItsMask) {
  auto blocked = [] {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGPROF) == 1 &&
           sigismember(&now, SIGCHLD) == 1;
  };
  ASSERT_FALSE(blocked());
  Team team(4);
  std::atomic<int> worker_tasks{0}, open_workers{0};
  auto task = [&](int member, int) {
    if (member != 0) {
      worker_tasks.fetch_add(1);
      if (!blocked()) open_workers.fetch_add(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  team.run(400, task, true);
  EXPECT_GT(worker_tasks.load(), 0);
  EXPECT_EQ(open_workers.load(), 0);
  EXPECT_FALSE(blocked());
}
#endif

// for_blocks merges on the calling thread in block order, each block after
// its work, whatever the wave.
TEST(EngineThreads, BlocksMergeInBlockOrderAfterTheirWork) {
  const int blocks = 23;
  for (int threads : {1, 3, 8}) {
    Team team(threads);
    for (int wave : {1, 4, blocks, 100}) {
      std::vector<int> slot_of(blocks, -1), merged;
      std::vector<std::atomic<int>> done(blocks);
      bool merged_before_done = false;
      for_blocks(
          team, blocks, wave,
          [&](int, int b, int slot) {
            slot_of[b] = slot;
            done[b].store(1);
          },
          [&](int b, int slot) {
            if (!done[b].load() || slot_of[b] != slot) merged_before_done = true;
            merged.push_back(b);
          });
      ASSERT_EQ(merged.size(), static_cast<std::size_t>(blocks)) << "wave " << wave;
      for (int b = 0; b < blocks; ++b) EXPECT_EQ(merged[b], b) << "wave " << wave;
      EXPECT_FALSE(merged_before_done) << "wave " << wave;
    }
  }
  // the partial sums of small models fit in one wave; of huge ones, waves
  // of at least one block per member
  EXPECT_EQ(wave_size(123, 64, 8), 123);
  EXPECT_EQ(wave_size(123, 4000000, 8), 8);
  EXPECT_EQ(wave_size(0, 64, 8), 1);
}

namespace {

// Data for the engine's passes: an intercept and normal regressors, NB
// counts with extra zeros, intervals of width 0..3 and right-censored
// counts, weights with some zeros, offsets.
struct PassData {
  std::ptrdiff_t n;
  int p = 3, q = 2;
  std::vector<double> X, Z, lower, upper, w, off_x, off_z;
};

PassData pass_data(std::ptrdiff_t n, bool interval, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  PassData d;
  d.n = n;
  d.X.resize(n * d.p);
  d.Z.resize(n * d.q);
  d.lower.resize(n);
  d.upper.resize(n);
  d.w.resize(n);
  d.off_x.resize(n);
  d.off_z.resize(n);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    d.X[i] = d.Z[i] = 1.0;
    for (int j = 1; j < d.p; ++j) d.X[i + j * n] = normal(rng);
    d.Z[i + n] = normal(rng);
    const double mu = std::exp(0.4 + 0.3 * d.X[i + n] - 0.2 * d.X[i + 2 * n]);
    std::gamma_distribution<double> gamma(1.5, mu / 1.5);
    std::poisson_distribution<int> count(gamma(rng));
    const double y = unit(rng) < 0.25 ? 0.0 : count(rng);
    d.lower[i] = y;
    d.upper[i] = y;
    if (interval) {
      const double u = unit(rng);
      d.upper[i] = u < 0.15 ? kInf : y + std::floor(4.0 * u);
    }
    d.w[i] = unit(rng) < 0.05 ? 0.0 : 3.0 * unit(rng);
    d.off_x[i] = 0.1 * normal(rng);
    d.off_z[i] = 0.1 * normal(rng);
  }
  return d;
}

struct ModelCase {
  const char *name;
  bool negbin;
  ZeroKind zero;
  Link link;
  bool theta_estimated;
};

const ModelCase kModels[] = {
    {"poisson", false, kNone, kLogit, false},
    {"negbin", true, kNone, kLogit, true},
    {"zip", false, kInflation, kLogit, false},
    {"zinb", true, kInflation, kLogit, true},
    {"hurdle negbin probit", true, kHurdle, kProbit, true},
    {"truncated poisson", false, kTruncated, kLogit, false},
    {"geometric inflation cloglog", true, kInflation, kCloglog, false},
};

// The pass's view of data pd at par for the model of mc, with the weights
// given (null: none) and nothing requested yet.
FitData fit_data(const ModelCase &mc, const PassData &pd, const std::vector<double> &par,
                 const double *weights) {
  FitData d;
  d.model.negbin = mc.negbin;
  d.model.zero = mc.zero;
  d.model.link = mc.link;
  d.model.theta_estimated = mc.theta_estimated;
  if (mc.negbin && !mc.theta_estimated) d.model.theta_fixed = 1.0;
  const bool zero = has_zero_part(d.model);
  d.p = pd.p;
  d.q = zero ? pd.q : 0;
  d.k = d.p + d.q + (mc.theta_estimated ? 1 : 0);
  d.n = pd.n;
  d.par = par.data();
  d.lower = pd.lower.data();
  d.upper = pd.upper.data();
  d.X = pd.X.data();
  d.Z = zero ? pd.Z.data() : nullptr;
  d.off_x = pd.off_x.data();
  d.off_z = zero ? pd.off_z.data() : nullptr;
  d.w = weights;
  return d;
}

// Every output of one pass, flattened: value, capped, gradient, Hessian,
// cross-product, rows, obs.
std::vector<double> every_output(const ModelCase &mc, const PassData &pd,
                                 const std::vector<double> &par, int threads,
                                 const double *weights, double wave_doubles = kWaveDoubles) {
  FitData d = fit_data(mc, pd, par, weights);
  d.r.value = d.r.gradient = d.r.hessian = d.r.crossprod = d.r.rows = d.r.obs = true;
  const std::size_t k = d.k, n = pd.n;
  std::vector<double> gradient(k, 0.0), hessian(k * k, 0.0), cross(k * k, 0.0), rows(n * k),
      obs(n * kObsColumns);
  d.rows = rows.data();
  d.obs = obs.data();
  const PassResult r =
      run_fit(d, threads, gradient.data(), hessian.data(), cross.data(), wave_doubles);
  EXPECT_TRUE(r.memory);
  EXPECT_EQ(r.bad_weight, 0);
  std::vector<double> all = {r.value, static_cast<double>(r.capped)};
  for (const auto *v : {&gradient, &hessian, &cross, &rows, &obs})
    all.insert(all.end(), v->begin(), v->end());
  return all;
}

}  // namespace

// The bit-identity table: every model, complete and interval data, with
// weights (some zero) and offsets, on 1, 2, 3, 8 and 15 threads, over data
// of several blocks and a partial last one, in one wave and in waves of as
// many blocks as the team has threads.  The one-thread pass is itself
// checked against the literal order of the sums: each block from 0 in
// observation order (fit_block on one context), the blocks added in order.
TEST(EngineThreads, PassesAreBitwiseTheSameForAnyNumberOfThreads) {
  const std::ptrdiff_t n = 5 * kBlockRows + 321;
  for (bool interval : {false, true}) {
    const PassData counts = pass_data(n, interval, interval ? 11 : 7);
    // the same counts shifted by one for the law truncated at zero
    PassData positive = counts;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      positive.lower[i] += 1.0;
      positive.upper[i] += 1.0;
    }
    for (const ModelCase &mc : kModels) {
      const PassData &pd = mc.zero == kTruncated ? positive : counts;
      const bool zero = mc.zero == kInflation || mc.zero == kHurdle;
      std::vector<double> par = {0.35, 0.3, -0.2};
      if (zero) par.insert(par.end(), {-1.0, 0.3});
      if (mc.theta_estimated) par.push_back(std::log(1.5));
      const std::string label = std::string(mc.name) + (interval ? " interval" : " complete");

      const std::vector<double> one = every_output(mc, pd, par, 1, pd.w.data());
      for (int threads : kThreadCounts)
        for (double budget : {kWaveDoubles, 1.0}) {
          if (threads == 1 && budget == kWaveDoubles) continue;
          const long at =
              first_difference(every_output(mc, pd, par, threads, pd.w.data(), budget), one);
          EXPECT_EQ(at, -1) << label << ", " << threads << " threads"
                            << (budget == 1.0 ? " in small waves" : "")
                            << ": first differing entry";
        }

      // the literal order: value and gradient block by block
      FitData d = fit_data(mc, pd, par, pd.w.data());
      d.r.value = d.r.gradient = true;
      MemberScratch scratch(d.model, d.model.theta(mc.theta_estimated ? par.back() : 0.0), d.k);
      std::vector<double> u(d.k + 1), block_gradient(d.k), gradient(d.k, 0.0);
      double value = 0.0;
      for (int b = 0; b < block_count(n); ++b) {
        std::fill(block_gradient.begin(), block_gradient.end(), 0.0);
        Partial out;
        out.gradient = block_gradient.data();
        fit_block(d, scratch.context, scratch.terms, scratch.stretch, block_first(b),
                  block_last(b, n), out, u.data());
        value += out.value;
        for (int c = 0; c < d.k; ++c) gradient[c] += block_gradient[c];
      }
      EXPECT_TRUE(same_bits(one[0], value)) << label << ": value " << one[0] << " vs " << value;
      EXPECT_TRUE(std::isfinite(value)) << label;
      for (int c = 0; c < d.k; ++c)
        EXPECT_TRUE(same_bits(one[2 + c], gradient[c])) << label << ": gradient " << c;
    }
  }
}

// A weight that is negative or not finite is reported by its first
// occurrence in observation order, whichever thread met it first.
TEST(EngineThreads, FirstBadWeightIsReportedWhateverTheThreads) {
  const std::ptrdiff_t n = 4 * kBlockRows;
  const PassData pd = pass_data(n, false, 5);
  std::vector<double> w = pd.w;
  w[3 * kBlockRows + 10] = -1.0;
  w[kBlockRows + 77] = std::nan("");
  w[2 * kBlockRows] = kInf;
  for (int threads : kThreadCounts) {
    FitData d;
    d.model.negbin = true;
    d.model.theta_estimated = true;
    d.p = pd.p;
    d.k = pd.p + 1;
    d.n = n;
    const std::vector<double> par = {0.3, 0.2, -0.1, 0.4};
    d.par = par.data();
    d.lower = d.upper = pd.lower.data();
    d.X = pd.X.data();
    d.w = w.data();
    d.r.value = d.r.gradient = true;
    std::vector<double> gradient(d.k, 0.0);
    const PassResult r = run_fit(d, threads, gradient.data(), nullptr, nullptr);
    EXPECT_EQ(r.bad_weight, kBlockRows + 78) << threads << " threads";
  }
}

// The per-observation pass (qf_obs) gives each observation's jet as the
// kernel does on its own, on any number of threads.
TEST(EngineThreads, ObservationPassMatchesTheKernelOnAnyNumberOfThreads) {
  const std::ptrdiff_t n = 3 * kBlockRows + 5;
  const PassData pd = pass_data(n, true, 3);
  Model m;
  m.negbin = true;
  m.zero = kHurdle;
  m.theta_estimated = true;
  const double lt = std::log(0.8);
  std::vector<double> eta(n), zeta(n);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    eta[i] = 0.5 * pd.X[i + n] + pd.off_x[i];
    zeta[i] = 0.2 + 0.7 * pd.Z[i + n];
  }
  std::vector<double> literal(n * kObsColumns);
  LawContext context(m.negbin, m.theta(lt));
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    int status = kOk;
    store_obs(literal.data(), n, i,
              observation(m, context, eta[i], zeta[i], pd.lower[i], pd.upper[i], &status));
  }
  for (int threads : kThreadCounts) {
    std::vector<double> obs(n * kObsColumns);
    EXPECT_EQ(run_obs(m, eta.data(), zeta.data(), lt, pd.lower.data(), pd.upper.data(), n,
                      threads, obs.data()),
              0);
    EXPECT_EQ(first_difference(obs, literal), -1) << threads << " threads";
  }
}

// The passes that serve the R layer's checks and fitted object: the means
// (and residuals) are the kernel's model_mean observation by observation,
// the scan and the cross-product are the literal ones, and the copy of
// columns into a matrix is exact (an integer NA becomes the NA given); all
// the same bits on any number of threads.
TEST(EngineThreads, MeansScansCrossProductsAndColumnsOnAnyNumberOfThreads) {
  const std::ptrdiff_t n = 3 * kBlockRows + 17;
  const PassData pd = pass_data(n, false, 9);
  FitData d;
  d.model.negbin = true;
  d.model.zero = kHurdle;
  d.model.link = kCloglog;
  d.model.theta_estimated = true;
  d.p = pd.p;
  d.q = pd.q;
  d.k = d.p + d.q + 1;
  d.n = n;
  const std::vector<double> par = {0.3, 0.2, -0.1, 0.4, -0.3, 0.2};
  d.par = par.data();
  d.X = pd.X.data();
  d.Z = pd.Z.data();
  d.off_x = pd.off_x.data();
  std::vector<double> literal(n);
  LawContext context(true, std::exp(par.back()));
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    double eta, zeta;
    predictors(d, i, &eta, &zeta);
    literal[i] = model_mean(d.model, context, eta, zeta);
  }

  std::vector<double> v = pd.X;  // every column, with NaN, infinities and fractions
  v[5] = std::nan("");
  v[kBlockRows + 3] = std::nan("");
  v[2 * kBlockRows] = kInf;
  v[7] = 2.0;
  double least = kInf, largest = -kInf;
  long long fractional = 0;
  for (double x : v) {
    if (std::isnan(x)) continue;
    least = std::min(least, x);
    largest = std::max(largest, x);
    if (x != std::floor(x)) ++fractional;
  }

  std::vector<double> G_literal(d.p * d.p, 0.0);
  for (int a = 0; a < d.p; ++a)
    for (int c = 0; c < d.p; ++c) {
      double s = 0.0;
      for (std::ptrdiff_t i = 0; i < n; ++i) s += pd.X[i + a * n] * pd.X[i + c * n];
      G_literal[a + c * d.p] = s;
    }

  std::vector<int> counts(n);
  for (std::ptrdiff_t i = 0; i < n; ++i) counts[i] = static_cast<int>(i % 7) - 3;
  counts[kBlockRows + 1] = INT_MIN;
  const std::vector<Column> columns = {{pd.lower.data(), nullptr}, {nullptr, counts.data()}};

  for (int threads : kThreadCounts) {
    std::vector<double> fitted(n), resid(n);
    ASSERT_TRUE(run_means(d, threads, pd.lower.data(), fitted.data(), resid.data()));
    EXPECT_EQ(first_difference(fitted, literal), -1) << threads << " threads";
    for (std::ptrdiff_t i = 0; i < n; ++i)
      ASSERT_TRUE(same_bits(resid[i], pd.lower[i] - literal[i])) << threads << " threads, " << i;

    VectorScan scan;
    ASSERT_TRUE(run_scan(v.data(), static_cast<std::ptrdiff_t>(v.size()), threads, &scan));
    EXPECT_EQ(scan.missing, 2);
    EXPECT_EQ(scan.least, least);
    EXPECT_EQ(scan.largest, kInf);
    EXPECT_EQ(scan.fractional, fractional);

    std::vector<double> G(d.p * d.p);
    ASSERT_TRUE(run_crossprod(pd.X.data(), nullptr, n, d.p, threads, G.data()));
    for (int e = 0; e < d.p * d.p; ++e)
      EXPECT_NEAR(G[e], G_literal[e], 1e-12 * std::fabs(G_literal[e]) + 1e-9) << e;
    std::vector<double> G_one(d.p * d.p);
    run_crossprod(pd.X.data(), nullptr, n, d.p, 1, G_one.data());
    EXPECT_EQ(first_difference(G, G_one), -1) << threads << " threads";

    // weighted: M' diag(w) M
    std::vector<double> Gw(d.p * d.p);
    ASSERT_TRUE(run_crossprod(pd.X.data(), pd.w.data(), n, d.p, threads, Gw.data()));
    for (int a = 0; a < d.p; ++a) {
      double s = 0.0;
      for (std::ptrdiff_t i = 0; i < n; ++i) s += pd.w[i] * pd.X[i + a * n] * pd.X[i + (d.p - 1) * n];
      EXPECT_NEAR(Gw[a + (d.p - 1) * d.p], s, 1e-12 * std::fabs(s) + 1e-9) << a;
    }

    std::vector<double> M(n * 3);
    ASSERT_TRUE(run_columns(columns, true, n, -99.5, threads, M.data()));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      ASSERT_EQ(M[i], 1.0);
      ASSERT_TRUE(same_bits(M[i + n], pd.lower[i]));
      ASSERT_EQ(M[i + 2 * n], counts[i] == INT_MIN ? -99.5 : counts[i]) << i;
    }
  }
}
