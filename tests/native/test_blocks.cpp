// Building blocks: digamma's documented values, the interval walk and its
// guard, the zero-count test and the logistic link.
#include <vector>

#include "blocks.h"
#include "support.h"

using namespace qtest;
using quenfold::interval_sum;
using quenfold::walk_is_endless;

TEST(Digamma, DocumentedValues) {
  // minus the Euler-Mascheroni constant
  const double gamma_e = 0.57721566490153286061;
  double one = 1.0;
  EXPECT_NEAR(digamma(&one), -gamma_e, 1e-9);
  EXPECT_EQ(one, 1.0);  // read, never written

  // 0 and -1: the two evaluation points straddle a pole, the quotient is finite
  double zero = 0.0, minus_one = -1.0;
  EXPECT_TRUE(std::isfinite(digamma(&zero)));
  EXPECT_NEAR(digamma(&zero), digamma(&one), 1e-6);
  EXPECT_TRUE(std::isfinite(digamma(&minus_one)));

  // x - 1e-6 lands exactly on the pole at 0
  double tiny = 1e-6, minus_tiny = -1e-6;
  EXPECT_EQ(digamma(&tiny), -kInf);
  EXPECT_EQ(digamma(&minus_tiny), kInf);

  double inf = kInf, nan = kNaN, huge = 1e11;
  EXPECT_TRUE(std::isnan(digamma(&inf)));  // inf - inf
  EXPECT_TRUE(std::isnan(digamma(&nan)));
  EXPECT_EQ(bits(digamma(&huge)), bits(0.0));  // both arguments round back to 1e11
}

TEST(Digamma, IsTheLiteralQuotient) {
  for (double x : {0.3, 1.0, 2.5, 7.0, 123.456, 1e4, 1e6, -0.5, -3.7}) {
    double arg = x;
    EXPECT_TRUE(same(digamma(&arg), literal::digam(x))) << x;
  }
}

namespace {
std::vector<double> visited(double lower, double upper) {
  std::vector<double> ks;
  interval_sum(lower, upper, [&](double k) { ks.push_back(k); return 0.0; });
  return ks;
}
}  // namespace

TEST(Walk, VisitsFromLowerInStepsOfOne) {
  EXPECT_EQ(visited(2, 4), (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(visited(2.5, 4), (std::vector<double>{2.5, 3.5}));
  EXPECT_EQ(visited(4, 4), (std::vector<double>{4}));
  EXPECT_EQ(visited(-2, 0.5), (std::vector<double>{-2, -1, 0}));
  EXPECT_TRUE(visited(5, 4).empty());
  EXPECT_TRUE(visited(kNaN, 4).empty());
  EXPECT_TRUE(visited(0, kNaN).empty());
  EXPECT_EQ(interval_sum(5, 4, [](double) { return 1.0; }), 0.0);
  EXPECT_EQ(interval_sum(1, 3, [](double k) { return k; }), 6.0);
}

TEST(Walk, EndlessWalksAreNaNAndNotStarted) {
  const double two53 = 9007199254740992.0;
  const double cases[][2] = {
      {0, kInf}, {-kInf, 3}, {-kInf, kInf}, {kInf, kInf}, {0, two53},
      {two53, two53}, {-1152921504606846976.0 /* -2^60 */, 0}, {-2 * two53, -2 * two53}};
  for (const auto &c : cases) {
    int visits = 0;
    const double S = interval_sum(c[0], c[1], [&](double) { ++visits; return 1.0; });
    EXPECT_TRUE(std::isnan(S)) << c[0] << ".." << c[1];
    EXPECT_EQ(visits, 0) << c[0] << ".." << c[1];
  }
  // ordinary finite walks, however wide, are not endless
  EXPECT_FALSE(walk_is_endless(0, 1e9));
  EXPECT_FALSE(walk_is_endless(-1e15, two53 - 1));
  EXPECT_FALSE(walk_is_endless(kInf, 0));  // empty
  EXPECT_FALSE(walk_is_endless(kNaN, kInf));
}

// Near +-2^53 and +-2^54 the guard must agree exactly with stepping the walk:
// there a walk either sticks or leaves the region within a few steps.
TEST(Walk, GuardMatchesSteppingAtTheEdgesOfExactIntegers) {
  std::vector<double> points;
  for (double base : {9007199254740992.0, 18014398509481984.0}) {
    for (double sign : {1.0, -1.0}) {
      double v = sign * base;
      for (int s = 0; s < 6; ++s) v = std::nextafter(v, -kInf);
      for (int s = 0; s < 12; ++s, v = std::nextafter(v, kInf)) points.push_back(v);
    }
  }
  for (double lower : points) {
    for (double upper : points) {
      if (!(lower <= upper)) continue;
      // stepped: sticks, or passes upper, within 64 steps; or keeps going
      // through ordinary values (only when upper is far above lower)
      bool stuck = false, ended = false;
      double k = lower;
      for (int s = 0; s < 64 && !stuck && !ended; ++s) {
        if (!(k <= upper)) ended = true;
        else if (k + 1.0 == k) stuck = true;
        else k = k + 1.0;
      }
      if (!stuck && !ended) continue;  // a long but ordinary stretch of the walk
      EXPECT_EQ(walk_is_endless(lower, upper), stuck) << lower << ".." << upper;
    }
  }
}

TEST(ZeroCount, ExactComparison) {
  EXPECT_TRUE(quenfold::is_zero_count(0.0));
  EXPECT_TRUE(quenfold::is_zero_count(-0.0));
  EXPECT_FALSE(quenfold::is_zero_count(kNaN));
  EXPECT_FALSE(quenfold::is_zero_count(4.9e-324));
  EXPECT_FALSE(quenfold::is_zero_count(-1e-300));
}

TEST(ZeroInflation, LogisticFromExpOfMinusZeta) {
  EXPECT_EQ(quenfold::zero_inflation(0.0), 0.5);
  EXPECT_EQ(quenfold::zero_inflation(40.0), 1.0);
  EXPECT_EQ(quenfold::zero_inflation(-800.0), 0.0);
  for (double z : {-3.0, -0.7, 0.2, 1.9, 12.0})
    EXPECT_TRUE(same(quenfold::zero_inflation(z), 1.0 / (std::exp(-z) + 1.0)));
}
