// Entry points called from many threads at once give bitwise the results of
// serial calls: they keep no state and share nothing but their inputs.  Run
// under ThreadSanitizer by the test run, which then also reports any race.
#include <thread>

#include "support.h"

using namespace qtest;

namespace {

std::vector<double> call(const Routine &r, const Data &d) {
  const std::vector<double> par = params(d, r.par);
  const int len = result_length(r, d.n, d.p, d.q);
  if (r.seven) return run(r.seven, d, par, len);
  return run(r.ten, d, par, len);
}

}  // namespace

// Every routine on ordinary data and on data whose interval gradients need
// more scratch than the automatic buffer holds (p = 70), from 16 threads at
// once, each thread starting at a different routine.
TEST(Concurrency, ThreadsMatchSerialCallsBitwise) {
  std::mt19937_64 rng(99);
  const Data complete = model_data(rng, 2000, 4, 3, false);
  const Data interval = model_data(rng, 2000, 4, 3, true);
  const Data wide_complete = model_data(rng, 40, 70, 3, false);
  const Data wide_interval = model_data(rng, 40, 70, 3, true);
  struct Job {
    const Routine *routine;
    const Data *data;
  };
  std::vector<Job> jobs;
  for (const Routine &r : kRoutines) {
    jobs.push_back({&r, r.interval ? &interval : &complete});
    jobs.push_back({&r, r.interval ? &wide_interval : &wide_complete});
  }
  const int kThreads = 16, kRepeats = 4;

  std::vector<std::vector<double>> serial;
  for (const Job &job : jobs) serial.push_back(call(*job.routine, *job.data));

  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < kRepeats; ++rep) {
        for (std::size_t k = 0; k < jobs.size(); ++k) {
          const std::size_t idx = (k + 3 * t) % jobs.size();  // different routines at once
          const auto got = call(*jobs[idx].routine, *jobs[idx].data);
          for (std::size_t m = 0; m < got.size(); ++m)
            if (!same(got[m], serial[idx][m]))
              mismatches[t].push_back(std::string(jobs[idx].routine->name) + " entry " +
                                      std::to_string(m));
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(mismatches[t].empty()) << "thread " << t << ": " << mismatches[t].size()
                                       << " mismatches, first " << mismatches[t].front();
}
