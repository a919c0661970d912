// The per-call tables of special-function values: an entry is the value the
// function itself gives, and every argument outside the whole numbers
// 0 .. kWholeTableSize - 1 takes the direct path.  Through the entry points,
// counts and interval values at the edges of the table must give results
// bitwise equal to the literal evaluation, which has no tables.
#include <cmath>
#include <vector>

#include "blocks.h"
#include "support.h"

using namespace qtest;
using quenfold::kWholeTableSize;
using quenfold::WholeTable;

namespace {

const double kN = kWholeTableSize;

// 1/k tells -0.0 from 0.0; the counter shows which arguments are remembered.
struct Reciprocal {
  int *calls;
  double operator()(double k) const {
    ++*calls;
    return 1.0 / k;
  }
};

}  // namespace

TEST(WholeTable, RemembersWholeNumbersInRangeOnly) {
  int calls = 0;
  WholeTable<Reciprocal> table{Reciprocal{&calls}};

  // every whole number in [0, N): computed once, then looked up
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < kWholeTableSize; ++i)
      ASSERT_TRUE(same(table(i), 1.0 / i)) << "pass " << pass << ", k = " << i;
  EXPECT_EQ(calls, kWholeTableSize);

  // everything else every time: -0.0 must stay -inf although 0.0 is known
  const double outside[] = {-0.0, kN, kN + 1, std::nextafter(kN, 0.0), 2.5, 1e-310, -1.0,
                            -kN, 1e300, kNaN, kInf, -kInf};
  for (double k : outside) {
    const int before = calls;
    EXPECT_TRUE(same(table(k), 1.0 / k)) << k;
    EXPECT_TRUE(same(table(k), 1.0 / k)) << k;
    EXPECT_EQ(calls, before + 2) << k;
  }
}

namespace {

// Counts and intervals around the edges of the table.  The mean of each
// observation sits near its values (X holds log of the centre and the
// coefficient is 1), so that the probabilities are far from underflow and
// the values from the table count.  Every walk is finite: the literal
// evaluation has no guard against endless ones.
Data edge_data(bool interval) {
  const double below = std::nextafter(kN, 0.0);
  struct Obs { double a, b; };
  const std::vector<Obs> complete = {
      {0, 1},    {-0.0, 1}, {1, 1},      {2.5, 1},   {-1, 1},      {-2.5, 1},   {kN - 2, 1},
      {kN - 1, 1}, {kN, 1}, {kN + 1, 1}, {below, 1}, {kN - 0.5, 1}, {4 * kN, 1}, {1e6, 1},
      {kNaN, 1}, {kInf, 1}, {-kInf, 1}, {1e-310, 1}, {3, 0},       {0, 0},      {kN - 1, 1e300}};
  const std::vector<Obs> intervals = {
      {0, 3},          {-0.0, 2},      {-0.0, -0.0},  {-3, 1},        {0.5, 3.5},
      {kN - 4, kN + 3}, {kN - 1, kN - 1}, {kN, kN},    {kN - 0.5, kN + 2}, {below, kN + 1},
      {2 * kN, 2 * kN + 3}, {5, 4},    {kNaN, 3},     {3, kNaN},      {kInf, 3},
      {0, -kInf},      {-1e-310, 2},   {1e-310, 2}};
  const std::vector<Obs> &obs = interval ? intervals : complete;
  Data d;
  d.resize(static_cast<int>(obs.size()), 2, 2);
  for (int i = 0; i < d.n; ++i) {
    d.a[i] = obs[i].a;
    d.b[i] = obs[i].b;
    const double centre = interval ? 0.5 * (obs[i].a + obs[i].b) : obs[i].a;
    d.X[i] = std::isfinite(centre) && centre > 1 ? std::log(centre) : 0.0;
    d.X[i + d.n] = 0.1 * (i % 5);
    d.Z[i + d.n] = (i % 3) - 1.0;
  }
  d.par = {1.0, 0.2, -1.0, 0.5, 0.0};
  return d;
}

bool has_dispersion(const Routine &r) { return r.par == ParLen::P1 || r.par == ParLen::PQ1; }

std::vector<double> call(const Routine &r, bool literal, const Data &d) {
  const std::vector<double> par = params(d, r.par);
  const int len = result_length(r, d.n, d.p, d.q);
  const double fill = literal ? 0.0 : -7.5;
  return r.seven ? run(literal ? r.seven_literal : r.seven, d, par, len, fill)
                 : run(literal ? r.ten_literal : r.ten, d, par, len, fill);
}

}  // namespace

// Every routine against the literal evaluation at the edges of the table, for
// ordinary dispersions and for theta underflowing to 0, overflowing to +inf,
// huge but finite, and NaN.
TEST(WholeTable, EntryPointsAtTheEdgesMatchTheLiteralEvaluation) {
  const std::vector<double> log_thetas = {0.0, std::log(3.7), -2.0, 40.0, 800.0, -800.0, kNaN};
  for (const Routine &r : kRoutines) {
    Data d = edge_data(r.interval);
    for (double log_theta : has_dispersion(r) ? log_thetas : std::vector<double>{0.0}) {
      d.par[d.p + d.q] = log_theta;
      const auto want = call(r, true, d);
      const auto got = call(r, false, d);
      for (std::size_t m = 0; m < want.size(); ++m)
        EXPECT_TRUE(same(got[m], want[m])) << r.name << " log theta " << log_theta << " entry " << m
                                           << ": " << got[m] << " vs " << want[m];
    }
  }
}
