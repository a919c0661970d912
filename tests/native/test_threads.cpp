// Entry points called from many threads at once give bitwise the results of
// serial calls: they keep no state and share nothing but their inputs.
#include <thread>

#include "support.h"

using namespace qtest;

namespace {

struct Routine {
  const char *name;
  Seven *seven;
  Ten *ten;
  bool interval;
  int (*length)(const Data &);
};

int one(const Data &) { return 1; }
int coefs(const Data &d) { return d.p; }

const Routine kRoutines[] = {
    {"PoisNLL", PoisNLL, nullptr, false, one},
    {"PoisGrad", PoisGrad, nullptr, false, coefs},
    {"CensPois", CensPois, nullptr, true, one},
    {"CensPoisGrad", CensPoisGrad, nullptr, true, coefs},
};

std::vector<double> call(const Routine &r, const Data &d) {
  if (r.seven) return run(r.seven, d, {d.par.begin(), d.par.begin() + d.p}, r.length(d));
  return run(r.ten, d, d.par, r.length(d));
}

}  // namespace

TEST(Concurrency, ThreadsMatchSerialCallsBitwise) {
  std::mt19937_64 rng(99);
  const Data complete = model_data(rng, 2000, 4, 3, false);
  const Data interval = model_data(rng, 2000, 4, 3, true);
  const int kThreads = 16, kRepeats = 5;

  std::vector<std::vector<double>> serial;
  for (const Routine &r : kRoutines) serial.push_back(call(r, r.interval ? interval : complete));

  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < kRepeats; ++rep) {
        for (std::size_t k = 0; k < std::size(kRoutines); ++k) {
          const std::size_t idx = (k + t) % std::size(kRoutines);  // different routines at once
          const Routine &r = kRoutines[idx];
          const auto got = call(r, r.interval ? interval : complete);
          for (std::size_t m = 0; m < got.size(); ++m)
            if (!same(got[m], serial[idx][m])) ++mismatches[t];
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
