// Entry points called from many threads at once give bitwise the results of
// serial calls: they keep no state and share nothing but their inputs.  Run
// under ThreadSanitizer by the test run, which then also reports any race.
#include <thread>

#include "support.h"

using namespace qtest;

namespace {

enum class ParLen { P, PQ, P1, PQ1 };

struct Routine {
  const char *name;
  Seven *seven;
  Ten *ten;
  bool interval;
  ParLen par;
  bool per_observation;  // EZinb: one value per observation, else as long as par or 1
  bool gradient;
};

#define LIK7(f, interval, par) {#f, f, nullptr, interval, ParLen::par, false, false}
#define GRAD7(f, interval, par) {#f, f, nullptr, interval, ParLen::par, false, true}
#define LIK10(f, interval, par) {#f, nullptr, f, interval, ParLen::par, false, false}
#define GRAD10(f, interval, par) {#f, nullptr, f, interval, ParLen::par, false, true}

const Routine kRoutines[] = {
    LIK7(PoisNLL, false, P),       GRAD7(PoisGrad, false, P),
    LIK7(CensPois, true, P),       GRAD7(CensPoisGrad, true, P),
    LIK10(ZipNLL, false, PQ),      GRAD10(ZipGrad, false, PQ),
    LIK10(CensZip, true, PQ),      GRAD10(CensZipGrad, true, PQ),
    LIK7(NegbinNLL, false, P1),    GRAD7(NegbinGrad, false, P1),
    LIK7(CensNegbin, true, P1),    GRAD7(CensNegbinGrad, true, P1),
    LIK10(ZinbNLL, false, PQ1),    GRAD10(ZinbGrad, false, PQ1),
    LIK10(CensZinb, true, PQ1),    GRAD10(CensZinbGrad, true, PQ1),
    {"EZinb", nullptr, EZinb, true, ParLen::PQ1, true, false},
};

#undef LIK7
#undef GRAD7
#undef LIK10
#undef GRAD10

std::vector<double> params(const Data &d, ParLen kind) {
  const auto first = [&](int m) { return std::vector<double>(d.par.begin(), d.par.begin() + m); };
  switch (kind) {
    case ParLen::P: return first(d.p);
    case ParLen::PQ: return first(d.p + d.q);
    case ParLen::P1: return d.par_nb();
    case ParLen::PQ1: return d.par;
  }
  return {};
}

std::vector<double> call(const Routine &r, const Data &d) {
  const std::vector<double> par = params(d, r.par);
  const int len = r.per_observation ? d.n : r.gradient ? static_cast<int>(par.size()) : 1;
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
