// The seventeen entry points in one table, each beside its literal
// evaluation, with the lengths of its parameter vector and of its result.
// Shared by the native tests and the fuzzer (no test framework here).
#ifndef QUENFOLD_TEST_ROUTINES_H
#define QUENFOLD_TEST_ROUTINES_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

#include "literal.h"
#include "quenfold.h"

namespace qtest {

// par: p count coefficients, then the q zero-part ones, then log(theta)
enum class ParLen { P, PQ, P1, PQ1 };
// result: one value, one per parameter, or one per observation
enum class ResultLen { One, Par, N };

struct Routine {
  const char *name;
  literal::Seven *seven, *seven_literal;  // seven-argument layout, or null
  literal::Ten *ten, *ten_literal;        // ten-argument layout, or null
  bool interval;
  ParLen par;
  ResultLen result;
};

inline int par_length(ParLen kind, int p, int q) {
  switch (kind) {
    case ParLen::P: return p;
    case ParLen::PQ: return p + q;
    case ParLen::P1: return p + 1;
    case ParLen::PQ1: return p + q + 1;
  }
  return 0;
}

inline int result_length(const Routine &r, int n, int p, int q) {
  switch (r.result) {
    case ResultLen::One: return 1;
    case ResultLen::Par: return par_length(r.par, p, q);
    case ResultLen::N: return n > 0 ? n : 0;
  }
  return 0;
}

#define QF_SEVEN(f, interval, par, res) \
  { #f, f, literal::f, nullptr, nullptr, interval, ParLen::par, ResultLen::res }
#define QF_TEN(f, interval, par, res) \
  { #f, nullptr, nullptr, f, literal::f, interval, ParLen::par, ResultLen::res }

inline constexpr Routine kRoutines[] = {
    QF_SEVEN(PoisNLL, false, P, One),      QF_SEVEN(PoisGrad, false, P, Par),
    QF_SEVEN(CensPois, true, P, One),      QF_SEVEN(CensPoisGrad, true, P, Par),
    QF_TEN(ZipNLL, false, PQ, One),        QF_TEN(ZipGrad, false, PQ, Par),
    QF_TEN(CensZip, true, PQ, One),        QF_TEN(CensZipGrad, true, PQ, Par),
    QF_SEVEN(NegbinNLL, false, P1, One),   QF_SEVEN(NegbinGrad, false, P1, Par),
    QF_SEVEN(CensNegbin, true, P1, One),   QF_SEVEN(CensNegbinGrad, true, P1, Par),
    QF_TEN(ZinbNLL, false, PQ1, One),      QF_TEN(ZinbGrad, false, PQ1, Par),
    QF_TEN(CensZinb, true, PQ1, One),      QF_TEN(CensZinbGrad, true, PQ1, Par),
    QF_TEN(EZinb, true, PQ1, N),
};

#undef QF_SEVEN
#undef QF_TEN

inline constexpr int kRoutineCount = static_cast<int>(sizeof kRoutines / sizeof kRoutines[0]);

// A page that faults when touched: passed as `reserved`, which the routines
// must never read.
class FaultingPage {
 public:
  FaultingPage()
      : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
        page_(mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~FaultingPage() {
    if (page_ != MAP_FAILED) munmap(page_, size_);
  }
  FaultingPage(const FaultingPage &) = delete;
  FaultingPage &operator=(const FaultingPage &) = delete;
  const void *get() const { return page_ == MAP_FAILED ? nullptr : page_; }

 private:
  std::size_t size_;
  void *page_;
};

}  // namespace qtest

#endif
