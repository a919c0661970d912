// Memory discipline of every entry point: it reads only its arguments'
// documented elements, writes nothing but `result`, and writes all of that.
//
// Each input array (and n, p, q) is copied into read-only pages that end
// exactly where the array ends, followed by an inaccessible page, so that a
// write into an input or a read past its end faults; `reserved` points to an
// inaccessible page.  A fault is caught and reported as a test failure.
// `result` sits between guard regions that must keep their bit pattern.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "support.h"

using namespace qtest;

namespace {

long page_size() { return sysconf(_SC_PAGESIZE); }

// A read-only copy of an array whose last element ends at an inaccessible page.
template <class T>
class Fenced {
 public:
  explicit Fenced(const std::vector<T> &v) {
    const std::size_t page = static_cast<std::size_t>(page_size());
    const std::size_t bytes = v.size() * sizeof(T);
    data_bytes_ = (bytes + page - 1) / page * page;
    total_ = data_bytes_ + page;
    base_ = static_cast<char *>(
        mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) std::abort();
    ptr_ = reinterpret_cast<T *>(base_ + data_bytes_ - bytes);
    if (bytes) std::memcpy(ptr_, v.data(), bytes);
    if (mprotect(base_ + data_bytes_, page, PROT_NONE) != 0) std::abort();
    if (data_bytes_ && mprotect(base_, data_bytes_, PROT_READ) != 0) std::abort();
  }
  ~Fenced() { munmap(base_, total_); }
  Fenced(const Fenced &) = delete;
  Fenced &operator=(const Fenced &) = delete;
  const T *get() const { return ptr_; }

 private:
  char *base_;
  std::size_t data_bytes_, total_;
  T *ptr_;
};

sigjmp_buf *fault_jump = nullptr;
void on_fault(int) { siglongjmp(*fault_jump, 1); }

// Runs f; false if it touched memory it may not (a segmentation or bus fault).
bool without_fault(const std::function<void()> &f) {
  sigjmp_buf jump;
  struct sigaction sa = {}, old_segv, old_bus;
  sa.sa_handler = on_fault;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &old_segv);
  sigaction(SIGBUS, &sa, &old_bus);
  fault_jump = &jump;
  bool ok = false;
  if (sigsetjmp(jump, 1) == 0) {
    f();
    ok = true;
  }
  sigaction(SIGSEGV, &old_segv, nullptr);
  sigaction(SIGBUS, &old_bus, nullptr);
  fault_jump = nullptr;
  return ok;
}

constexpr int kGuard = 16;
constexpr std::uint64_t kCanary = 0x7ff4deadbeef1234;  // a signalling-NaN pattern

double canary() {
  double c;
  std::memcpy(&c, &kCanary, sizeof c);
  return c;
}

// What one call left behind: its result, and whether it stayed in bounds.
struct Outcome {
  bool no_fault = false, guards_kept = false;
  std::vector<double> result;
};

// Calls r on fenced copies of d, with `result` pre-filled by `before` and
// surrounded by guard regions.
Outcome call(const Routine &r, const Data &d, const std::vector<double> &before,
             const void *reserved) {
  const std::vector<double> par = params(d, r.par);
  const int len = static_cast<int>(before.size());
  Fenced<double> fpar(par), fa(d.a), fb(d.b), fX(d.X), fZ(d.Z);
  Fenced<int> fn({d.n}), fp({d.p}), fq({d.q});
  std::vector<double> buffer(kGuard + len + kGuard, canary());
  std::copy(before.begin(), before.end(), buffer.begin() + kGuard);
  double *result = buffer.data() + kGuard;

  Outcome out;
  out.no_fault = without_fault([&] {
    if (r.seven) r.seven(fpar.get(), fa.get(), fb.get(), fX.get(), fn.get(), fp.get(), result);
    else r.ten(fpar.get(), fa.get(), fb.get(), fX.get(), fn.get(), fp.get(), fZ.get(), reserved,
               fq.get(), result);
  });
  out.guards_kept = true;
  for (int m = 0; m < kGuard; ++m)
    if (bits(buffer[m]) != kCanary || bits(buffer[kGuard + len + m]) != kCanary)
      out.guards_kept = false;
  out.result.assign(result, result + len);
  return out;
}

struct Shape {
  int n, p, q;
};

// Small shapes with every size at 0 somewhere, negative n, and one gradient
// longer than the scratch vector's automatic buffer.
const Shape kShapes[] = {{-2, 2, 1}, {0, 3, 2}, {1, 0, 0}, {1, 1, 1}, {3, 2, 0},
                         {3, 0, 2},  {7, 3, 2}, {4, 70, 2}};

// Ordinary data with edge values sprinkled in; the hostile variant adds an
// empty and an endless interval walk (or a NaN count and an infinite exposure).
Data make_data(std::mt19937_64 &rng, const Shape &s, bool interval, bool hostile) {
  Data d = model_data(rng, s.n, s.p, s.q, interval);
  sprinkle_edges(rng, d, interval);
  if (hostile && d.n >= 3) {
    if (interval) {
      d.a[1] = 4; d.b[1] = 2;
      d.a[2] = 0; d.b[2] = kInf;
    } else {
      d.a[1] = kNaN;
      d.b[2] = kInf;
    }
  }
  return d;
}

// Garbage for `result`, with a signalling NaN that no arithmetic produces: it
// survives in an entry only if the routine never stored that entry.
constexpr std::uint64_t kUnwritten = 0x7ff4000000000badULL;

std::vector<double> garbage(int len) {
  double unwritten;
  std::memcpy(&unwritten, &kUnwritten, sizeof unwritten);
  std::vector<double> v(len);
  for (int m = 0; m < len; ++m) v[m] = m % 3 == 0 ? unwritten : m % 3 == 1 ? -kInf : 1e300 * m;
  return v;
}

}  // namespace

// Every routine over the shapes, ordinary and hostile data: no fault, guard
// regions intact, the same result on a zeroed and on a garbage-filled
// `result`, and the same result whatever `reserved` points to.
TEST(Memory, StaysWithinItsArraysAndWritesAllOfResult) {
  const FaultingPage fault;
  ASSERT_NE(fault.get(), nullptr);
  std::mt19937_64 rng(8);
  for (const Routine &r : kRoutines) {
    for (const Shape &s : kShapes) {
      for (bool hostile : {false, true}) {
        const Data d = make_data(rng, s, r.interval, hostile);
        const int len = result_length(r, d.n, d.p, d.q);
        SCOPED_TRACE(std::string(r.name) + " n=" + std::to_string(s.n) + " p=" +
                     std::to_string(s.p) + " q=" + std::to_string(s.q) +
                     (hostile ? " hostile" : ""));
        const Outcome zeroed = call(r, d, std::vector<double>(len, 0.0), fault.get());
        const Outcome filled = call(r, d, garbage(len), fault.get());
        ASSERT_TRUE(zeroed.no_fault && filled.no_fault) << "touched memory outside its arguments";
        EXPECT_TRUE(zeroed.guards_kept && filled.guards_kept) << "wrote outside result";
        for (int m = 0; m < len; ++m) {
          EXPECT_TRUE(same(zeroed.result[m], filled.result[m])) << "entry " << m;
          EXPECT_NE(bits(filled.result[m]), kUnwritten) << "entry " << m << " not stored";
        }
        if (r.ten) {
          const Outcome null_reserved = call(r, d, std::vector<double>(len, 0.0), nullptr);
          for (int m = 0; m < len; ++m)
            EXPECT_TRUE(same(zeroed.result[m], null_reserved.result[m])) << "entry " << m;
        }
      }
    }
  }
}

// With no observations a likelihood stores +0, a gradient zeros, and EZinb
// leaves result as it was.
TEST(Memory, NoObservations) {
  for (const Routine &r : kRoutines) {
    for (int n : {0, -1, std::numeric_limits<int>::min()}) {
      Data d;
      d.resize(0, 3, 2);
      d.n = n;
      // EZinb's documented length is 0 here; four entries show it stores nothing
      const int len = r.result == ResultLen::N ? 4 : result_length(r, d.n, d.p, d.q);
      const std::vector<double> before = garbage(len);
      const std::vector<double> want =
          r.result == ResultLen::N ? before : std::vector<double>(len, 0.0);
      const Outcome out = call(r, d, before, nullptr);
      ASSERT_TRUE(out.no_fault && out.guards_kept) << r.name << " n=" << n;
      for (std::size_t m = 0; m < want.size(); ++m)
        EXPECT_EQ(bits(out.result[m]), bits(want[m])) << r.name << " n=" << n << " entry " << m;
    }
  }
}
