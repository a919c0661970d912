// Fixed blocks of observations on a team of threads, with sums that do not
// depend on the number of threads.
//
// The observations fall into blocks of kBlockRows rows, fixed by the data.
// Each block's partial sums are formed from 0 in observation order by
// whichever thread takes the block, and the partial sums are added on the
// calling thread in block order.  Every sum is therefore the same sequence
// of additions for 1 thread or for 15, and comes out the same to the last
// bit.
//
// A Team lives for one call of the engine: its threads start with the
// first job (so that they begin work while the later ones are still being
// started), serve every wave of blocks of the call, and leave after the
// last one; they are joined when the team goes out of scope, so that
// nothing outlives the call and no state is kept between calls.  Within a
// wave the blocks are handed out one at a time from a shared counter (a
// thread that is slowed down by the rest of the machine simply takes fewer
// blocks); a wave ends when all of its blocks are done.  Waves exist only
// to bound the memory of the partial sums: when they fit in kWaveDoubles,
// all blocks form one wave.
//
// Nothing here knows about R.  The tasks that run on a team must not throw
// and must not call R.
#ifndef QUENFOLD_THREADS_H
#define QUENFOLD_THREADS_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

namespace quenfold {

constexpr std::ptrdiff_t kBlockRows = 1 << 13;

// Partial sums of one wave may take up to this many doubles; a wave then
// holds at least as many blocks as the team has threads.
constexpr double kWaveDoubles = 4e6;

inline int block_count(std::ptrdiff_t n) {
  return n <= 0 ? 0 : static_cast<int>((n + kBlockRows - 1) / kBlockRows);
}

// Rows [first, last) of block b of n rows.
inline std::ptrdiff_t block_first(int b) { return static_cast<std::ptrdiff_t>(b) * kBlockRows; }
inline std::ptrdiff_t block_last(int b, std::ptrdiff_t n) {
  return std::min(n, block_first(b) + kBlockRows);
}

// Every signal blocked on the calling thread while it lives.  Threads
// started meanwhile inherit the mask, so that the process's signals
// (interrupts, the profiler's timer, the ends of child processes) are all
// taken by the thread that runs the caller's handlers.
class SignalsBlocked {
 public:
#if !defined(_WIN32)
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
#else
  // Windows has no such signals: nothing to block
  SignalsBlocked() {}
  ~SignalsBlocked() {}
#endif
};

class Team {
 public:
  // The calling thread and up to threads - 1 workers, started by the first
  // job; a worker that the system cannot start leaves its share to the
  // others.
  explicit Team(int threads) : members_(std::max(1, threads)) {}

  ~Team() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : workers_) t.join();
  }

  Team(const Team &) = delete;
  Team &operator=(const Team &) = delete;

  // The most threads a job may use, the caller's included; members are
  // numbered 0 (the caller) to size() - 1.
  int size() const { return members_; }

  // task(member, index) for index = 0 .. count - 1, each once, spread over
  // the members; returns when all have run.  A member runs its indices one
  // after the other, so a member's scratch needs no lock.  `last`: no job
  // follows, and the workers leave once this one is done.
  template <class Task>
  void run(int count, Task &task, bool last = false) {
    if (count <= 0) return;
    // (after the last job the workers are gone: any later one is the
    // caller's alone)
    if (members_ == 1 || count == 1 || ended_ || (started_ && workers_.empty())) {
      for (int i = 0; i < count; ++i) task(0, i);
      return;
    }
    ended_ = last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      call_ = &invoke<Task>;
      task_ = &task;
      count_ = count;
      next_.store(0, std::memory_order_relaxed);
      busy_ = static_cast<int>(workers_.size());
      last_ = last;
      ++generation_;
    }
    if (started_) {
      wake_.notify_all();
    } else {
      // each worker is counted busy before it starts, and uncounted if it
      // cannot be had
      started_ = true;
      try {
        workers_.reserve(members_ - 1);
      } catch (...) {
      }
      const SignalsBlocked blocked;
      for (int m = 1; m < members_; ++m) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++busy_;
        }
        try {
          workers_.emplace_back(&Team::serve, this, m);
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex_);
          --busy_;
          break;
        }
      }
    }
    drain(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  template <class Task>
  static void invoke(void *task, int member, int index) {
    (*static_cast<Task *>(task))(member, index);
  }

  // The job's fields are written under the mutex before the generation
  // changes, and read after a worker has seen the change under the same
  // mutex, so every member sees them whole.
  void drain(int member) {
    for (int i = next_.fetch_add(1, std::memory_order_relaxed); i < count_;
         i = next_.fetch_add(1, std::memory_order_relaxed))
      call_(task_, member, i);
  }

  void serve(int member) {
    unsigned long seen = 0;
    for (;;) {
      bool last;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        last = last_;
      }
      drain(member);
      bool done;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done = --busy_ == 0;
      }
      if (done) done_.notify_one();
      if (last) return;
    }
  }

  const int members_;
  // the caller's own: whether the workers were started, and whether the
  // last job has run
  bool started_ = false, ended_ = false;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  unsigned long generation_ = 0;
  bool stop_ = false;
  int busy_ = 0;
  // the current job
  void (*call_)(void *, int, int) = nullptr;
  void *task_ = nullptr;
  int count_ = 0;
  bool last_ = false;
  std::atomic<int> next_{0};
};

// The number of blocks of one wave when each block's partial sums take
// slot_doubles: all blocks if their sums fit in `budget` doubles, otherwise
// as many as fit, but at least one per member of the team.
inline int wave_size(int blocks, std::size_t slot_doubles, int members,
                     double budget = kWaveDoubles) {
  if (blocks <= 0) return 1;
  const double fit = budget / static_cast<double>(std::max<std::size_t>(slot_doubles, 1));
  const int wave = fit >= blocks ? blocks : std::max(members, static_cast<int>(fit));
  return std::max(1, std::min(blocks, wave));
}

// Runs work(member, b, slot) for the blocks b = 0 .. blocks - 1 on the team,
// `wave` blocks at a time, slot = b - (first block of b's wave); after each
// wave, merge(b, slot) for its blocks in block order on the calling thread.
template <class Work, class Merge>
void for_blocks(Team &team, int blocks, int wave, Work &&work, Merge &&merge) {
  wave = std::max(1, wave);
  for (int start = 0; start < blocks; start += wave) {
    const int end = std::min(blocks, start + wave);
    auto task = [&](int member, int i) { work(member, start + i, i); };
    team.run(end - start, task, end == blocks);
    for (int b = start; b < end; ++b) merge(b, b - start);
  }
}

}  // namespace quenfold

#endif
