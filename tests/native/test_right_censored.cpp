// Right-censored intervals [L, +inf) in every interval routine and EZinb:
// the limit of a long finite walk through the library itself, closed forms
// of the geometric law, the whole law for L <= 0, zero inflation as a factor
// 1 - pi, gradients against finite differences, mixed calls, the cost of the
// walks, and the bounds that still give NaN.  Accuracy against R's upper
// tails is in tests/testthat/test-right-censored.R.
#include <random>

#include "blocks.h"
#include "support.h"

using namespace qtest;
using quenfold::is_whole;

namespace {

constexpr double kTwo53 = 9007199254740992.0;

// One observation, X = Z = 1: mu = exp(beta), zeta = gamma; par holds
// beta, gamma, log theta (each routine reads the entries its model has).
Data one_obs(double lower, double upper, double beta, double zeta, double log_theta) {
  Data d;
  d.resize(1, 1, 1);
  d.a = {lower};
  d.b = {upper};
  d.par = {beta, zeta, log_theta};
  return d;
}

// The four interval likelihoods with their gradients.
struct Family {
  const char *name;
  Seven *value7, *grad7;
  Ten *value10, *grad10;
  ParLen par;
};
const Family kFamilies[] = {
    {"Poisson", CensPois, CensPoisGrad, nullptr, nullptr, ParLen::P},
    {"ZIP", nullptr, nullptr, CensZip, CensZipGrad, ParLen::PQ},
    {"NB", CensNegbin, CensNegbinGrad, nullptr, nullptr, ParLen::P1},
    {"ZINB", nullptr, nullptr, CensZinb, CensZinbGrad, ParLen::PQ1},
};

double value(const Family &f, const Data &d) {
  const auto par = params(d, f.par);
  return f.value7 ? run(f.value7, d, par, 1)[0] : run_fenced(f.value10, d, par, 1)[0];
}
std::vector<double> gradient(const Family &f, const Data &d) {
  const auto par = params(d, f.par);
  const int len = static_cast<int>(par.size());
  return f.grad7 ? run(f.grad7, d, par, len, 3.0) : run_fenced(f.grad10, d, par, len, 3.0);
}

// S of one observation from the library's likelihood.
double tail_prob(const Family &f, double lower, double upper, double beta, double zeta,
                 double log_theta) {
  return std::exp(-value(f, one_obs(lower, upper, beta, zeta, log_theta)));
}

// Parameter points: (beta, zeta, log theta).  Light and heavy tails, small
// and large zero inflation, means from 0.05 to 900.
struct Point { double beta, zeta, log_theta; };
const Point kPoints[] = {
    {std::log(0.05), -2.0, std::log(2.0)},  {std::log(3.5), -0.5, 0.0},
    {std::log(40.0), 1.5, std::log(0.7)},   {std::log(900.0), -4.0, std::log(50.0)},
    {std::log(12.0), 6.0, std::log(5000.0)}, {std::log(700.0), -1.0, std::log(0.05)},
};

// How far a finite walk must go for the tail beyond it to be negligible at a
// point: the heavy negative binomial tail (theta = 0.05, mu = 700) needs
// about 6 10^5 values.
bool heavy(const Point &pt) { return pt.log_theta < -2; }
double far_end(const Point &pt) { return heavy(pt) ? 1e6 : 4000; }

}  // namespace

// [L, +inf) is what the finite walk [L, L + far] approaches.  The complement
// form M - sum_{k<L} P(k) differs from that walk by T - 1, where T is the
// library's own sum over the whole law (1 up to the rounding of its
// per-value probabilities); nothing else separates them.
TEST(RightCensored, LimitOfALongFiniteWalk) {
  const double lowers[] = {1, 2, 3, 7, 20, 40, 300, 1000, 0.5, 2.25, 39.5, -2.5};
  for (const Family &f : kFamilies) {
    for (const Point &pt : kPoints) {
      const bool nb = f.par == ParLen::P1 || f.par == ParLen::PQ1;
      if (!nb && heavy(pt)) continue;  // the heavy tail is the NB's
      const double far = far_end(pt);
      const double T = tail_prob(f, 0, far, pt.beta, pt.zeta, pt.log_theta);
      for (double L : lowers) {
        // each finite walk of the heavy tail is 10^6 steps: a few lower ends do
        if (heavy(pt) && !(L == 1 || L == 40 || L == 300 || L == 2.25)) continue;
        const double got = tail_prob(f, L, kInf, pt.beta, pt.zeta, pt.log_theta);
        const double walk = tail_prob(f, L, L + far, pt.beta, pt.zeta, pt.log_theta);
        const std::string what = std::string(f.name) + " L = " + std::to_string(L) + " mu = " +
                                 std::to_string(std::exp(pt.beta)) + " theta = " +
                                 std::to_string(std::exp(pt.log_theta));
        if (walk == 0) {  // the tail underflows: +inf for the likelihood, as the walk gives
          EXPECT_EQ(got, 0.0) << what;
          continue;
        }
        EXPECT_NEAR(got, walk, 1e-13 * walk + 1.01 * std::fabs(T - 1)) << what;
      }
    }
  }
}

// By hand: theta = mu = 1 is the geometric law P(k) = 2^-(k + 1), so
// S(L) = 2^-L for whole L >= 0; zero inflation multiplies S by 1 - pi for
// L >= 1; Poisson with mu = 1 has S(1) = 1 - 1/e and S(2) = 1 - 2/e.
TEST(RightCensored, ClosedForms) {
  struct Case { const char *what; const Family &f; double L, zeta, want; };
  const double keep = 1 - logistic(1.3);
  const Case cases[] = {
      {"NB geometric, L = 1", kFamilies[2], 1, 0, 0.5},
      {"NB geometric, L = 5", kFamilies[2], 5, 0, 1.0 / 32},
      {"NB geometric, L = 60", kFamilies[2], 60, 0, std::ldexp(1.0, -60)},
      {"ZINB geometric, L = 1", kFamilies[3], 1, 1.3, keep * 0.5},
      {"ZINB geometric, L = 9", kFamilies[3], 9, 1.3, keep / 512},
      {"Poisson mu = 1, L = 1", kFamilies[0], 1, 0, 1 - std::exp(-1.0)},
      {"Poisson mu = 1, L = 2", kFamilies[0], 2, 0, 1 - 2 * std::exp(-1.0)},
      {"ZIP mu = 1, L = 2", kFamilies[1], 2, 1.3, keep * (1 - 2 * std::exp(-1.0))},
  };
  for (const Case &c : cases) {
    const double got = tail_prob(c.f, c.L, kInf, 0.0, c.zeta, 0.0);
    EXPECT_NEAR(got, c.want, 4e-15 * c.want) << c.what;  // the per-value exp of lgamma sums
  }
}

// A whole L <= 0 is the whole law: term exactly 0, gradient exactly 0, mean
// exactly E[Y] = (1 - pi) mu, whatever the parameters, unless one of them is
// NaN (or theta leaves (0, inf)), where the probabilities are NaN too.
TEST(RightCensored, WholeLowerEndAtMostZeroIsTheWholeLaw) {
  for (const Family &f : kFamilies) {
    for (double L : {0.0, -0.0, -1.0, -7.0, -1e15}) {
      for (const Point &pt : kPoints) {
        Data d = one_obs(L, kInf, pt.beta, pt.zeta, pt.log_theta);
        EXPECT_EQ(bits(value(f, d)), bits(0.0)) << f.name << " L = " << L;
        for (double g : gradient(f, d)) EXPECT_EQ(bits(g), bits(0.0)) << f.name << " L = " << L;
      }
    }
    for (double bad : {kNaN}) {
      Data d = one_obs(0, kInf, bad, 0.1, 0.2);
      EXPECT_TRUE(std::isnan(value(f, d))) << f.name;
      for (double g : gradient(f, d)) EXPECT_TRUE(std::isnan(g)) << f.name;
    }
  }
  for (const Point &pt : kPoints) {
    Data d = one_obs(0, kInf, pt.beta, pt.zeta, pt.log_theta);
    const double want = (1 - logistic(pt.zeta)) * std::exp(pt.beta);
    EXPECT_NEAR(run_fenced(EZinb, d, d.par, 1)[0], want, 2e-16 * want);
  }
  // theta of +inf or 0 makes every probability NaN; so is the whole law
  for (double log_theta : {710.0, -800.0}) {
    Data d = one_obs(0, kInf, 0.3, 0.1, log_theta);
    EXPECT_TRUE(std::isnan(value(kFamilies[2], d)));
    EXPECT_TRUE(std::isnan(value(kFamilies[3], d)));
    EXPECT_TRUE(std::isnan(run_fenced(EZinb, d, d.par, 1)[0]));
  }
}

// Zero inflation touches only the count 0: for L >= 1 the zero-inflated S is
// (1 - pi) times the count law's, also where pi is so close to 1 that
// 1 - P(0) would have cancelled (the walks use P(Y >= 1) in closed form,
// where a difference 1 - P(0) would lose 1 / (1 - pi) = 10^8 in accuracy).
// The families arrange their per-value probabilities differently (log(1 - pi)
// in or out of the exponent, the terms of the exponent in other orders),
// which at mu = 900 or theta = 5000 alone differs by some 10^-12.
TEST(RightCensored, ZeroInflationIsAFactorAboveZero) {
  for (double zeta : {-3.0, 0.0, 4.0, 20.0}) {
    const double log_keep = std::log(1 - logistic(zeta));
    for (const Point &pt : kPoints) {
      for (double L : {1.0, 2.0, 5.0, 30.0, 0.5, 6.5}) {
        if (heavy(pt) && !is_whole(L)) continue;  // 10^6 steps each
        const std::string what = "zeta " + std::to_string(zeta) + " L " + std::to_string(L);
        const double pois = value(kFamilies[0], one_obs(L, kInf, pt.beta, zeta, pt.log_theta));
        const double zip = value(kFamilies[1], one_obs(L, kInf, pt.beta, zeta, pt.log_theta));
        const double nb = value(kFamilies[2], one_obs(L, kInf, pt.beta, zeta, pt.log_theta));
        const double zinb = value(kFamilies[3], one_obs(L, kInf, pt.beta, zeta, pt.log_theta));
        if (std::isfinite(pois)) expect_close(zip, pois - log_keep, "ZIP " + what, 2e-11);
        if (std::isfinite(nb)) expect_close(zinb, nb - log_keep, "ZINB " + what, 2e-11);
      }
    }
  }
}

// The gradients of data that mix finite, right-censored (every way of
// summing a tail) and whole-law observations against finite differences of
// the likelihood.  The log theta entry carries the numerical digamma's error,
// about ulp(lgamma(x)) / 2e-6 near x = theta + k for each observation, times
// theta; finite walks show the same.
TEST(RightCensored, GradientsMatchFiniteDifferences) {
  std::mt19937_64 rng(1313);
  const double lowers[] = {0, 1, 2, 4, 9, 15, 40, 0.5, 3.5, -1.5, -3};
  for (const Family &f : kFamilies) {
    for (double log_theta : {std::log(0.3), 0.4, std::log(80.0)}) {
      for (int q : {2, 0}) {
        Data d = model_data(rng, 40, 3, q, true);
        d.par[d.p + d.q] = log_theta;
        for (int i = 0; i < d.n; i += 2) {
          d.a[i] = lowers[(i / 2) % std::size(lowers)];
          d.b[i] = kInf;
        }
        const auto par = params(d, f.par);
        const auto g = gradient(f, d);
        const auto fd = f.value7 ? numeric_gradient(f.value7, d, par)
                                 : numeric_gradient(f.value10, d, par);
        const bool nb = f.par == ParLen::P1 || f.par == ParLen::PQ1;
        const double theta = std::exp(log_theta);
        const double digamma_error =
            theta * d.n * 4 * std::fabs(literal::lgam(theta + 60)) * 0x1p-52 / 2e-6;
        for (std::size_t m = 0; m < g.size(); ++m)
          EXPECT_NEAR(g[m], fd[m],
                      2e-6 * (1 + std::fabs(fd[m])) + (nb && m + 1 == g.size() ? digamma_error : 0))
              << f.name << " log theta " << log_theta << " q " << q << " entry " << m;
      }
    }
  }
}

// The interval mean: the limit of a long finite walk, with the mean's
// numerator E[Y] - sum_{k<L} k P(k) for the complement; and observations
// without an upper end do not change the others' results in the same call.
TEST(RightCensored, IntervalMeanAndMixedCalls) {
  for (const Point &pt : kPoints) {
    const double far = far_end(pt);
    for (double L : {1.0, 3.0, 12.0, 40.0, 0.5, 7.5}) {
      if (heavy(pt) && !(L == 3 || L == 7.5)) continue;  // 10^6 steps each
      Data d = one_obs(L, kInf, pt.beta, pt.zeta, pt.log_theta);
      Data w = one_obs(L, L + far, pt.beta, pt.zeta, pt.log_theta);
      const double got = run_fenced(EZinb, d, d.par, 1)[0];
      const double want = run_fenced(EZinb, w, w.par, 1)[0];
      if (std::isnan(want)) {  // all of P underflows
        EXPECT_TRUE(std::isnan(got));
        continue;
      }
      // the mean is at least L: it cannot lose its leading digits to the
      // complement, and the whole law's T - 1 enters the numerator as well
      const double T = tail_prob(kFamilies[3], 0, far, pt.beta, pt.zeta, pt.log_theta);
      const double S = tail_prob(kFamilies[3], L, L + far, pt.beta, pt.zeta, pt.log_theta);
      EXPECT_NEAR(got, want, 1e-13 * want + 4 * std::fabs(T - 1) / S * want)
          << "L " << L << " mu " << std::exp(pt.beta);
      EXPECT_GE(got, L * (1 - 1e-15));
    }
  }

  // mixed: every finite observation of EZinb is bitwise the literal
  // evaluation; the likelihoods are the sum of the two parts
  std::mt19937_64 rng(77);
  Data d = model_data(rng, 30, 2, 2, true);
  Data finite = d;
  std::vector<int> rc;
  for (int i = 0; i < d.n; i += 3) {
    d.b[i] = kInf;
    rc.push_back(i);
  }
  const auto mean = run_fenced(EZinb, d, d.par, d.n);
  const auto lit = run_fenced(literal::EZinb, finite, finite.par, finite.n);
  for (int i = 0; i < d.n; ++i) {
    if (i % 3 == 0) EXPECT_TRUE(std::isfinite(mean[i]) && mean[i] >= d.a[i]) << i;
    else EXPECT_TRUE(same(mean[i], lit[i])) << i;
  }
  for (const Family &f : kFamilies) {
    // the finite observations alone, and the censored ones alone (others emptied of weight
    // by giving them the whole law [0, +inf), whose term is exactly 0)
    Data only_finite = d, only_censored = d;
    for (int i = 0; i < d.n; ++i) {
      if (i % 3 == 0) { only_finite.a[i] = 0; only_finite.b[i] = kInf; }
      else { only_censored.a[i] = 0; only_censored.b[i] = kInf; }
    }
    expect_close(value(f, d), value(f, only_finite) + value(f, only_censored), f.name, 1e-14);
    const auto g = gradient(f, d), g1 = gradient(f, only_finite), g2 = gradient(f, only_censored);
    for (std::size_t m = 0; m < g.size(); ++m)
      expect_close(g[m], g1[m] + g2[m], std::string(f.name) + " gradient", 1e-13);
  }
}

// What still cannot be walked gives NaN at once, as before; an empty or NaN
// end is still probability 0.
TEST(RightCensored, BoundsThatStayEndless) {
  struct Case { double lower, upper; bool empty; };
  const Case cases[] = {
      {-kInf, kInf, false}, {kInf, kInf, false}, {kTwo53, kInf, false}, {-kTwo53, kInf, false},
      {1e300, kInf, false}, {-1e300, kInf, false}, {kNaN, kInf, true},  {5, kNaN, true},
  };
  for (const Family &f : kFamilies) {
    for (const Case &c : cases) {
      Data d;
      d.resize(2, 1, 1);
      d.a = {1, c.lower};
      d.b = {3, c.upper};
      d.par = {0.1, -0.2, 0.4};
      const double v = value(f, d);
      if (c.empty) EXPECT_EQ(v, kInf) << f.name << " " << c.lower << ".." << c.upper;
      else EXPECT_TRUE(std::isnan(v)) << f.name << " " << c.lower << ".." << c.upper;
      for (double g : gradient(f, d)) EXPECT_TRUE(std::isnan(g)) << f.name;
    }
  }
  // just inside the bounds: the tail above 2^53 - 1 underflows (S = 0)
  Data d = one_obs(kTwo53 - 1, kInf, 0.1, 0.0, 0.0);
  for (const Family &f : kFamilies) EXPECT_EQ(value(f, d), kInf) << f.name;
}

namespace {

// The Poisson and negative binomial laws written directly, for counting the
// values a walk visits.
struct CountingVisit {
  double mu, theta;  // theta 0: Poisson
  long visits = 0;
  double operator()(double k) {
    ++visits;
    if (theta == 0) return std::exp(k * std::log(mu) - mu - literal::lgam(k + 1));
    const double s = theta + mu;
    return std::exp(literal::lgam(theta + k) - literal::lgam(theta) - literal::lgam(k + 1) +
                    theta * std::log(theta / s) + k * std::log(mu / s));
  }
};

quenfold::Walk walk(CountingVisit &v, double lower) {
  const auto law = v.theta == 0 ? quenfold::TailLaw::poisson(v.mu, 1.0)
                                : quenfold::TailLaw::negbin(v.mu, v.theta, 1.0);
  int clears = 0;
  auto clear = [&] { ++clears; };
  return quenfold::tail_walk(lower, law, v, clear);
}

}  // namespace

// The cost of a tail is about the part of the law that matters: a lower end
// far below the bulk costs a few values (the complement stops where the
// counts below are negligible), one above it a few values more than it
// takes to reach negligibility, a heavy tail its L values by the
// complement; and no walk goes past the cap.
TEST(RightCensored, CostOfTheWalks) {
  struct Case {
    const char *what;
    double mu, theta, lower;
    long most;  // visits at most
    bool complement;
  };
  const Case cases[] = {
      {"Poisson, L far below the bulk", 1e6, 0, 10, 20, true},
      {"Poisson, L in the bulk", 1e6, 0, 1e6 - 2000, 14000, true},
      {"Poisson, L above the bulk", 1e6, 0, 1e6 + 9000, 4000, false},
      {"Poisson, L far above the bulk", 5, 0, 1e9, 3, false},
      {"NB heavy tail, L = 40", 700, 0.05, 40, 40, true},
      {"NB heavy tail, L = 2000", 700, 0.05, 2000, 2000, true},
      {"NB light tail, L = 30", 5, 50, 30, 90, false},
      {"geometric, L = 1: only the count 0 below", 1, 1, 1, 1, true},
  };
  for (const Case &c : cases) {
    CountingVisit v{c.mu, c.theta};
    const quenfold::Walk w = walk(v, c.lower);
    EXPECT_LE(v.visits, c.most) << c.what;
    EXPECT_EQ(w.divisor < 0, c.complement) << c.what;
    EXPECT_TRUE(w.S >= 0 && w.S <= 1) << c.what << ": " << w.S;
  }
  // a fractional lower end below the bulk walks up through it
  CountingVisit frac{1e4, 0};
  EXPECT_NEAR(walk(frac, 0.5).S, 1.0, 0.01);  // the half-integer grid holds about all
  EXPECT_LT(frac.visits, 12000);

  // A tail whose terms do not fall stops at the cap with NaN; one whose
  // ratio bound cannot fall below 1 - 1/cap within the cap (a ratio of
  // 1 - 10^-12, or a Poisson mode 10^9 values up) gives NaN without a visit.
  long calls = 0;
  auto flat = [&](double) { ++calls; return 1e-3; };
  auto none = [] {};
  struct Slow { const char *what; quenfold::TailLaw law; double lower; long visits; };
  const Slow slow[] = {
      {"ratio 1 - 2^-18", quenfold::TailLaw::negbin(262144.0, 1.0, 1.0), 2.5, quenfold::kTailSteps},
      {"ratio 1 - 1e-12", quenfold::TailLaw::negbin(1e6, 1e-6, 1.0), 2.5, 0},
      {"mode 1e9 values up", quenfold::TailLaw::poisson(1e9, 1.0), 0.5, 0},
  };
  for (const Slow &c : slow) {
    calls = 0;
    EXPECT_TRUE(std::isnan(quenfold::tail_walk(c.lower, c.law, flat, none).S)) << c.what;
    EXPECT_EQ(calls, c.visits) << c.what;
  }
}

// P(Y >= 1) needs exp(x) - 1 and log(1 + x) near 0 without cancellation; the
// library forms them from exp and log alone.  Against the math library's
// expm1 and log1p, to a few units in the last place.
TEST(RightCensored, ExpMinusOneAndLogOnePlus) {
  for (double x : {1e-300, -1e-300, 1e-17, -1e-17, 1e-10, -3e-8, 1e-4, -0.3, 0.5, 1.0, -5.0, -40.0,
                   -800.0, 20.0, 700.0}) {
    EXPECT_NEAR(quenfold::exp_minus_one(x), std::expm1(x), 4e-16 * std::fabs(std::expm1(x))) << x;
    if (x > -1) {
      EXPECT_NEAR(quenfold::log_one_plus(x), std::log1p(x), 4e-16 * std::fabs(std::log1p(x))) << x;
    }
  }
  EXPECT_EQ(quenfold::exp_minus_one(-kInf), -1.0);
  EXPECT_EQ(quenfold::exp_minus_one(800.0), kInf);
  EXPECT_TRUE(std::isnan(quenfold::exp_minus_one(kNaN)));
  EXPECT_EQ(quenfold::log_one_plus(-1.0), -kInf);
}
