// The Conway-Maxwell-Poisson law ("compois") in its mean parametrisation:
//   P(y) = lambda^y / (y!)^nu / Z(lambda, nu),   Z = sum_{j >= 0} lambda^j / (j!)^nu,
// with lambda solved from the mean, E[Y] = mu = exp(eta), for the shape nu =
// exp(lt), the engine's third predictor.  nu = 1 is the Poisson law (an
// interior point, lt = 0), nu < 1 over-dispersion, nu > 1 under-dispersion;
// Var(Y) is close to mu / nu where the law is away from 0.
//
// The law is the exponential family of the statistics (Y, -G), G = log Y!,
// in the natural parameters (l, nu), l = log lambda, with cumulant function
// A(l, nu) = log Z.  Its derivatives are the joint cumulants of Y and G:
//   A_l = E Y = m,  A_nu = -E G,  A_ll = V = Var Y,  A_l nu = -C = -Cov(Y, G),
//   A_nu nu = W = Var G,  A_lll = K3,  A_ll nu = -K21,  A_l nu nu = K12,
// K3 = E[(Y - m)^3], K21 = E[(Y - m)^2 (G - E G)], K12 = E[(Y - m)(G - E G)^2].
// The mean parametrisation holds A_l(l(eta, nu), nu) = exp(eta); implicit
// differentiation gives
//   l_eta = m / V,                     l_nu = C / V,
//   l_eta eta = (m - K3 l_eta^2) / V,  l_eta nu = l_eta (K21 - K3 l_nu) / V,
//   l_nu nu = -(K3 l_nu^2 - 2 K21 l_nu + K12) / V,
// and, with d = y - m and dG = G(y) - E G, log P(y) = y l - nu G(y) - A has
//   d/deta = d l_eta,                  d/dnu = d l_nu - dG,
//   d2/deta2 = -m^2 / V + d l_eta eta,  d2/deta dnu = d l_eta nu,
//   d2/dnu2 = C^2 / V - W + d l_nu nu,
// then d/dlt = nu d/dnu, d2/deta dlt = nu d2/deta dnu, d2/dlt2 = nu^2 d2/dnu2
// + nu d/dnu.  Every formula is unchanged when G is replaced by G - psi Y for
// a constant psi (C, W, K21, K12 and l_nu change together), and the moments
// are formed for G' = G - psi(c + 1) Y about c = mu: G' is nearly constant
// over the law (its variance is of order V^2 / mu^2 where G's is psi^2 V),
// so that W - C^2 / V is formed without the cancellation of its raw form.
//
// The normalising sum and the moments.  The terms t(x) = exp(phi(x)),
// phi(x) = x l - nu lgamma(x + 1), rise to the mode floor(lambda^(1/nu)) and
// fall beyond it, with ratios t(j + 1) / t(j) = lambda / (j + 1)^nu that fall
// in j.  They are summed from the mode outward; after each term the ratio at
// hand bounds every later one (upward and, as j^nu / lambda, downward), so
// the rest of each sum, weighted by the largest factor any moment gives a
// term, (1 + |x - c|)^3 (1 + |psi| + log(max(x, c) + 2))^2, is bounded by a
// geometric series (1 + |x - c| grows by at most 1 a step, whichever side of
// c the walk is on), and the walk stops when that bound is kTailEps of the
// sum.
//
// Where the spread is wide (sd above kCompoisWide) and the mass at 0 is
// negligible (log t(mode) - log t(0) above kCompoisEdge), the sum over the
// counts equals the integral of the continuous t(x) over x > -1 up to
// exp(-kCompoisEdge) (Poisson's summation formula: t is analytic for x > -1
// and its transform at 2 pi k is of the order of t near x = -1), and the
// integral is taken by the trapezoidal rule of step h = sd / 4, whose error
// for an integrand analytic in a strip of half-width a is of the order of
// exp(a^2 / (2 sd^2) - 2 pi a / h): below 1e-30 for a of sd or more, which
// the distance to x = -1 (above 8 sd there) allows.  phi is concave, so
// the ratio of consecutive nodes falls away from the mode and bounds the
// rest as above.  Its cost is some 80 nodes whatever the spread, where the
// sum would take some 20 sd terms.
//
// The inner solve for l is Newton's method on log m(l) = eta (d log m / dl =
// V / m) from the asymptotic lambda^(1/nu) = mu + (nu - 1) / (2 nu), kept
// within a bracket of l that every evaluation narrows, with bisection where
// a step would leave it; at most kCompoisSolves evaluations.
#ifndef QUENFOLD_LAW_COMPOIS_H
#define QUENFOLD_LAW_COMPOIS_H

#include <cmath>

#include "accurate.h"
#include "count_laws.h"
#include "jet.h"
#include "numeric_core.h"
#include "zero_links.h"

namespace quenfold {

// Terms (or nodes) each way of one normalising sum; a law that needs more
// is not evaluated (NaN).
constexpr long kCompoisTerms = 1L << 16;
// Spread beyond which the sum is taken as an integral, and the drop of
// log t from the mode to 0 that lets it.
constexpr double kCompoisWide = 24.0;
constexpr double kCompoisEdge = 40.0;
// Evaluations of the law in the inner solve, and its tolerance on log m.
constexpr int kCompoisSolves = 60;
constexpr double kCompoisSolveTol = 4e-15;
// Laws whose mode is beyond this are not evaluated (NaN).
constexpr double kCompoisLargest = 4503599627370496.0;  // 2^52

// The moments of one (l, nu) about c.
struct CompoisSums {
  double ref = 0.0;   // the reference point: t is taken relative to t(ref)
  double log_s = 0.0; // log of the sum (or integral) of t(x) / t(ref)
  double a = 0.0;     // E[Y] - c
  double V = 0.0, C = 0.0, W = 0.0;  // Var Y, Cov(Y, G'), Var G'
  double K3 = 0.0, K21 = 0.0, K12 = 0.0;
  double eg = 0.0;    // E[G' - G'(c)]
  bool ok = false;
};

namespace compois_detail {

// lgamma(x + 1) - lgamma(x0 + 1) - (x - x0) log(x0), of the order of
// (x - x0)^2 / (2 x0), without the cancellation of the lgamma values (of
// the order of x log x, whose rounding would be some 1e-11 at x = 10^4):
// with r = (x - x0) / x0 and Stirling's formula,
//   x0 [log(1 + r) - r + r log(1 + r)] + log(1 + r) / 2 + stirling(x) - stirling(x0).
inline double log_gamma_gap(double x, double x0) {
  if (!(x >= 1.0 && x0 >= 1.0))
    return (log_gamma(x + 1.0) - log_gamma(x0 + 1.0)) - (x - x0) * std::log(x0);
  const double r = (x - x0) / x0;
  const double l1 = log_one_plus(r);
  return x0 * (accurate::log1p_minus(r) + r * l1) + 0.5 * l1 +
         (accurate::stirling(x) - accurate::stirling(x0));
}

struct Accumulator {
  double S = 0.0, S1 = 0.0, S2 = 0.0, S3 = 0.0;  // t dx^k
  double Sg = 0.0, Sxg = 0.0, Sgg = 0.0, Sxxg = 0.0, Sxgg = 0.0;
  void add(double t, double dx, double dg) {
    const double tx = t * dx, tg = t * dg;
    S += t;
    S1 += tx;
    S2 += tx * dx;
    S3 += tx * dx * dx;
    Sg += tg;
    Sxg += tx * dg;
    Sgg += tg * dg;
    Sxxg += tx * dx * dg;
    Sxgg += tx * dg * dg;
  }
};

// The largest factor a moment gives a term at x: |dx|^i |dg'|^j for i + j
// <= 3, j <= 2, with |dg'| <= |dx| (|psi_c| + 1 + log(max(x, c) + 2)).
inline double weight(double dx, double psi_abs, double top) {
  const double u = 1.0 + std::fabs(dx), v = 1.0 + psi_abs + std::log(top + 2.0);
  return u * u * u * v * v;
}

// The bound on the rest of a walk: every later ratio at most r, and each
// step multiplies the weight by at most `growth`.
inline bool rest_negligible(double term, double r, double growth, double scale) {
  const double rho = r * growth;
  if (!(rho < kRatioLimit)) return false;
  return term * (rho / (1.0 - rho)) <= kTailEps * scale;
}

inline void finish(const Accumulator &acc, CompoisSums *out) {
  const double inv = 1.0 / acc.S;
  const double a = acc.S1 * inv, b = acc.Sg * inv;
  const double E2 = acc.S2 * inv, E3 = acc.S3 * inv, Exg = acc.Sxg * inv, Egg = acc.Sgg * inv;
  const double Exxg = acc.Sxxg * inv, Exgg = acc.Sxgg * inv;
  out->a = a;
  out->eg = b;
  out->V = E2 - a * a;
  out->C = Exg - a * b;
  out->W = Egg - b * b;
  out->K3 = E3 - 3.0 * a * E2 + 2.0 * a * a * a;
  out->K21 = Exxg - 2.0 * a * Exg - b * E2 + 2.0 * a * a * b;
  out->K12 = Exgg - 2.0 * b * Exg - a * Egg + 2.0 * a * b * b;
  out->ok = std::isfinite(out->V) && out->V > 0.0 && std::isfinite(out->K12);
}

// The sum over the counts, from the mode outward.
// The rest is bounded relative to the sum alone (the weight of a term at
// c), not to the moments' own scale, which is not known beforehand
// (sqrt((root + 1/2) / nu) overstates it without bound where lambda < 1 and
// nu is small).
inline void by_terms(double l, double nu, double c, double gc, double psi, double mode,
                     CompoisSums *out) {
  Accumulator acc;
  const double psi_abs = std::fabs(psi);
  const double scale_weight = weight(0.0, psi_abs, c > mode ? c : mode);
  const double g_mode = log_gamma(mode + 1.0) - gc;
  out->ref = mode;
  // upward from the mode: log t relative to t(mode), dg' and dx carried
  // along by their increments
  double lt = 0.0, dg = g_mode - psi * (mode - c);
  long steps = 0;
  for (double j = mode;; j += 1.0) {
    const double dx = j - c;
    const double t = std::exp(lt);
    acc.add(t, dx, dg);
    const double log_next = std::log(j + 1.0);
    const double r = std::exp(l - nu * log_next);  // t(j + 1) / t(j), falling in j
    if (r < 1.0) {
      const double top = j > c ? j : c;
      const double growth_x = 1.0 + 1.0 / (1.0 + std::fabs(dx));
      const double growth_log = 1.0 + 1.0 / (top + 2.0);
      const double growth = growth_x * growth_x * growth_x * growth_log * growth_log;
      if (rest_negligible(t * weight(dx, psi_abs, top), r, growth, acc.S * scale_weight)) break;
    }
    if (++steps > kCompoisTerms) return;
    lt += l - nu * log_next;
    dg += log_next - psi;
  }
  // downward from mode - 1
  lt = 0.0;
  dg = g_mode - psi * (mode - c);
  steps = 0;
  for (double j = mode - 1.0; j >= 0.0; j -= 1.0) {
    const double log_here = std::log(j + 1.0);
    lt -= l - nu * log_here;
    dg -= log_here - psi;
    const double dx = j - c;
    const double t = std::exp(lt);
    acc.add(t, dx, dg);
    if (j >= 1.0) {
      const double r = std::exp(nu * std::log(j) - l);  // t(j - 1) / t(j), falling as j falls
      const double growth_x = 1.0 + 1.0 / (1.0 + std::fabs(dx));
      const double growth = growth_x * growth_x * growth_x;
      if (r < 1.0 && rest_negligible(t * weight(dx, psi_abs, j > c ? j : c), r, growth,
                                     acc.S * scale_weight))
        break;
    }
    if (++steps > kCompoisTerms) return;
  }
  out->log_s = std::log(acc.S);
  finish(acc, out);
}

// The integral of t over x > -1 by the trapezoidal rule of step h from x0;
// false where its nodes reach below 0 before the rest is negligible (the
// sum is then taken by terms).
inline bool by_nodes(double l, double nu, double c, double gc, double psi, double x0,
                     double spread, CompoisSums *out) {
  Accumulator acc;
  const double h = spread / 4.0;
  const double psi_abs = std::fabs(psi);
  // (here the law is far from 0 and its sd is the spread to within a few
  // per cent: half of it is the moments' scale)
  const double scale_weight = weight(0.5 * spread, psi_abs, c > x0 ? c : x0);
  // log t(x) - log t(x0) = (x - x0) (l - nu log x0) - nu log_gamma_gap(x, x0)
  const double slope = l - nu * std::log(x0);
  out->ref = x0;
  for (int way = 0; way < 2; ++way) {
    const double dir = way == 0 ? 1.0 : -1.0;
    double previous = 1.0;  // t at the previous node, relative to t(x0)
    long steps = 0;
    for (double k = way == 0 ? 0.0 : 1.0;; k += 1.0) {
      const double x = x0 + dir * k * h;
      if (x < 0.0) return false;
      const double gx = log_gamma(x + 1.0);
      const double t = std::exp((x - x0) * slope - nu * log_gamma_gap(x, x0));
      const double dx = x - c;
      acc.add(t, dx, (gx - gc) - psi * dx);
      const double r = t / previous;
      previous = t;
      // beyond the mode of the continuous t (where psi(x + 1) = l / nu) the
      // node ratio r falls as the walk goes on
      if (k >= 1.0 && r < 1.0) {
        const double top = x > c ? x : c;
        const double growth_x = 1.0 + h / (1.0 + std::fabs(dx));
        const double growth_log = dir > 0.0 ? 1.0 + h / (top + 2.0) : 1.0;
        const double growth = growth_x * growth_x * growth_x * growth_log * growth_log;
        if (rest_negligible(t * weight(dx, psi_abs, top), r, growth, acc.S * scale_weight))
          break;
      }
      if (++steps > kCompoisTerms) {
        out->ok = false;
        return true;
      }
    }
  }
  out->log_s = std::log(acc.S * h);
  finish(acc, out);
  return true;
}

}  // namespace compois_detail

// The moments at (l, nu) about c (gc = lgamma(c + 1), psi = psi(c + 1)).
inline CompoisSums compois_sums(double l, double nu, double c, double gc, double psi) {
  CompoisSums out;
  const double log_root = l / nu;  // log lambda^(1/nu)
  if (!(log_root < std::log(kCompoisLargest))) return out;
  const double root = std::exp(log_root);
  const double mode = root >= 1.0 ? std::floor(root) : 0.0;
  const double spread = std::sqrt((root + 0.5) / nu);
  if (spread > kCompoisWide) {
    const double x0 = root - 0.5 > 0.0 ? root - 0.5 : 0.0;
    const double drop = (mode * l - nu * log_gamma(mode + 1.0));  // log t(mode) - log t(0)
    if (drop > kCompoisEdge && compois_detail::by_nodes(l, nu, c, gc, psi, x0, spread, &out))
      return out;
  }
  compois_detail::by_terms(l, nu, c, gc, psi, mode, &out);
  return out;
}

// The law at (eta, nu): l solved from the mean, its moments and the
// implicit derivatives of l.
struct CompoisLaw {
  double nu = kNaN, mu = kNaN, l = kNaN;
  double c = kNaN, gc = kNaN, psi = kNaN;  // moments are about c = mu, of G' = G - psi Y
  CompoisSums s;
  double mean = kNaN;  // E[Y] at the solved l (mu to the solve's tolerance)
  double l_eta = kNaN, l_nu = kNaN, l_eta_eta = kNaN, l_eta_nu = kNaN, l_nu_nu = kNaN;
  bool ok = false;

  // log P(y) = log t(y) - log t(ref) - log_s
  double log_prob(double y) const {
    if (!(s.ref >= 1.0)) return (y - s.ref) * l - nu * (log_gamma(y + 1.0) - log_gamma(s.ref + 1.0)) - s.log_s;
    return (y - s.ref) * (l - nu * std::log(s.ref)) - nu * compois_detail::log_gamma_gap(y, s.ref) -
           s.log_s;
  }
};

inline CompoisLaw compois_law(double eta, double nu) {
  CompoisLaw law;
  if (!(std::isfinite(eta) && nu > 0.0 && std::isfinite(nu))) return law;
  const double mu = std::exp(eta);
  if (!(mu > 0.0) || !(mu < kCompoisLargest)) return law;
  law.nu = nu;
  law.mu = mu;
  law.c = mu;
  law.gc = log_gamma(mu + 1.0);
  law.psi = accurate::digamma(mu + 1.0);
  const double shifted = mu + (nu - 1.0) / (2.0 * nu);
  double l = shifted > 1.0 ? nu * std::log(shifted)
                           : eta - (nu < 1.0 ? 1.0 - nu : 0.0) * log_one_plus(mu);
  double lo = -kInf, hi = kInf;
  for (int it = 0; it < kCompoisSolves; ++it) {
    const CompoisSums s = compois_sums(l, nu, law.c, law.gc, law.psi);
    double next;
    if (!s.ok) {
      // a mode beyond the laws that are evaluated: lambda is too large
      if (!(l / nu >= std::log(kCompoisLargest))) return law;
      hi = l;
      next = std::isfinite(lo) ? 0.5 * (lo + hi) : l - nu;
    } else {
      const double gap = log_one_plus(s.a / mu);  // log m - eta
      if (std::fabs(gap) <= kCompoisSolveTol) {
        law.s = s;
        law.l = l;
        law.ok = true;
        break;
      }
      if (gap < 0.0) lo = l;
      else hi = l;
      const double m = mu + s.a;
      next = l - gap * (m / s.V);
      if (!(next > lo && next < hi)) {
        if (std::isfinite(lo) && std::isfinite(hi)) next = 0.5 * (lo + hi);
        else next = gap < 0.0 ? l + 2.0 * nu : l - 2.0 * nu;
      }
    }
    if (next == l) {
      // the bracket has closed to adjacent doubles: take what is at hand
      if (s.ok) {
        law.s = s;
        law.l = l;
        law.ok = true;
      }
      break;
    }
    l = next;
  }
  if (!law.ok) return law;
  const CompoisSums &s = law.s;
  const double V = s.V, m = mu + s.a;
  law.mean = m;
  law.l_eta = m / V;
  law.l_nu = s.C / V;
  law.l_eta_eta = (m - s.K3 * law.l_eta * law.l_eta) / V;
  law.l_eta_nu = law.l_eta * (s.K21 - s.K3 * law.l_nu) / V;
  law.l_nu_nu = -(s.K3 * law.l_nu * law.l_nu - 2.0 * s.K21 * law.l_nu + s.K12) / V;
  return law;
}

// Jet of log P(y) in (eta, zeta, lt) for a whole y >= 0 under the solved law.
inline Jet compois_count(const CompoisLaw &law, double y) {
  if (!law.ok || std::isnan(y)) return jet_nan();
  const double gy = log_gamma(y + 1.0);
  const double nu = law.nu;
  Jet j;
  j.v = law.log_prob(y);
  const double d = y - law.mean;
  // G'(y) - E G' for G' = G - psi Y
  const double dg = ((gy - law.gc) - law.psi * (y - law.c)) - law.s.eg;
  const double f_nu = d * law.l_nu - dg;
  const double f_nu_nu = law.s.C * (law.s.C / law.s.V) - law.s.W + d * law.l_nu_nu;
  j.g[0] = d * law.l_eta;
  j.g[2] = nu * f_nu;
  j.h[0] = -law.mean * law.l_eta + d * law.l_eta_eta;
  j.h[2] = nu * d * law.l_eta_nu;
  j.h[5] = nu * nu * f_nu_nu + nu * f_nu;
  return j;
}

inline Jet compois_count(double eta, double lt, double y) {
  return compois_count(compois_law(eta, std::exp(lt)), y);
}

// The mode of the solved law, floor(lambda^(1/nu)).
inline double compois_mode(const CompoisLaw &law) {
  const double root = std::exp(law.l / law.nu);
  return root >= 1.0 ? std::floor(root) : 0.0;
}

// log P(a <= Y <= b) for whole a <= b (b may be +inf), as a jet.
//
// The walk starts at the mode clamped into [a, b] and goes up while k <= b
// and down while k >= a; upward beyond the mode every later ratio
// P(j + 1) / P(j) is at most the one at hand (lambda / (k + 1)^nu falls in
// k), downward below it P(j - 1) / P(j) = j^nu / lambda falls as j does, and
// each walk stops when the geometric bound on its rest, with the growth of
// the derivative factors (linear in the count and in log k!) absorbed, is
// kTailEps of the sum.  For [a, +inf) with a at or below the mode, 1 - P(Y <
// a) is summed instead where it is well conditioned.  Each way visits at
// most kIntervalSteps terms; beyond them the term is NaN with status kCapped.
inline Jet compois_interval(const CompoisLaw &law, double a, double b, int *status) {
  using namespace interval_detail;
  if (std::isnan(a) || std::isnan(b) || !law.ok) return jet_nan();
  if (a < 0.0) a = 0.0;
  if (!(a <= b)) return jet_log_zero();
  if (a == b) return compois_count(law, a);
  if (a == 0.0 && b == kInf) return Jet();  // the whole law
  if (!(a < kTwo53) || (b != kInf && !(b < kTwo53))) return jet_nan();
  const double cap = static_cast<double>(kIntervalSteps);
  const double mode = compois_mode(law);
  const double l = law.l, nu = law.nu, m = law.mean;
  const double psi_abs = std::fabs(law.psi);
  auto capped = [&]() {
    *status = kCapped;
    return jet_nan();
  };
  // the derivative factors of a term at k are at most linear in |k - m| and
  // in log k!'s deviation; their products in the sums at most the square
  auto factor = [&](double k) {
    const double u = 1.0 + std::fabs(k - m), v = 1.0 + psi_abs + std::log((k > m ? k : m) + 2.0);
    return u * u * v * v;
  };
  auto growth_up = [&](double k) {
    const double gx = 1.0 + 1.0 / (1.0 + std::fabs(k - m)), gl = 1.0 + 1.0 / (k + 2.0);
    return gx * gx * gl * gl;
  };
  auto growth_down = [&](double k) {
    const double gx = 1.0 + 1.0 / (1.0 + std::fabs(k - m));
    return gx * gx;
  };
  auto up_ratio = [&](double k) { return std::exp(l - nu * std::log(k + 1.0)); };
  auto down_ratio = [&](double k) { return std::exp(nu * std::log(k) - l); };

  if (b == kInf && a <= mode) {
    Sums below(0.0);
    double steps = 0.0;
    const double scale = factor(a - 1.0);
    for (double k = a - 1.0; k >= 0.0; k -= 1.0) {
      const double w = below.add(compois_count(law, k));
      if (++steps > cap) return capped();
      if (k >= 1.0) {
        const double r = down_ratio(k);
        if (r < 1.0 && compois_detail::rest_negligible(w * factor(k), r, growth_down(k),
                                                       (1.0 - below.S) * scale))
          break;
      }
    }
    const double B = below.total();
    const double S = 1.0 - B;
    if (S >= 0.125) return log_of(below, log_one_plus(-B), S, -1.0);
  }

  double k0 = mode;
  if (k0 < a) k0 = a;
  if (k0 > b) k0 = b;
  const Jet first = compois_count(law, k0);
  if (!std::isfinite(first.v)) return first.v == -kInf ? jet_log_zero() : jet_nan();
  Sums sums(first.v);
  sums.add(first);
  const double scale = factor(k0);
  double steps = 1.0;
  for (double k = k0 + 1.0; k <= b; k += 1.0) {
    const double w = sums.add(compois_count(law, k));
    if (++steps > cap) return capped();
    if (k > mode) {
      const double r = up_ratio(k);
      if (r < 1.0 &&
          compois_detail::rest_negligible(w * factor(k), r, growth_up(k), sums.S * scale))
        break;
    }
  }
  for (double k = k0 - 1.0; k >= a; k -= 1.0) {
    const double w = sums.add(compois_count(law, k));
    if (++steps > cap) return capped();
    if (k >= 1.0 && k < mode) {
      const double r = down_ratio(k);
      if (r < 1.0 &&
          compois_detail::rest_negligible(w * factor(k), r, growth_down(k), sums.S * scale))
        break;
    }
  }
  const double S = sums.total();
  return log_of(sums, sums.ref + std::log(S), S, 1.0);
}

// log(1 - P(0)) of the count law.
inline Jet compois_positive(const CompoisLaw &law) { return jet_log1m(compois_count(law, 0.0)); }

// One observation's term under a zero part of kind zero_kind (0 none,
// 1 inflation, 2 hurdle, 3 truncated; the order of observation.h's
// ZeroKind), pi = F(zeta), as model_term() forms it for the other laws.
inline Jet compois_term(int zero_kind, Link link, double eta, double zeta, double nu, double a,
                        double b, int *status) {
  const bool with_zero = a <= 0.0;
  if (zero_kind == 2 && b < 1.0) return with_zero ? zero_jets(link, zeta).log_rest : jet_log_zero();
  const CompoisLaw law = compois_law(eta, nu);
  auto positive = [&]() {
    const double from = a < 1.0 ? 1.0 : a;
    if (!(from <= b)) return jet_log_zero();
    if (from == 1.0 && b == kInf) return Jet();
    return jet_sub(compois_interval(law, from, b, status), compois_positive(law));
  };
  switch (zero_kind) {
    case 0:
      return compois_interval(law, a, b, status);
    case 1: {
      const ZeroJets z = zero_jets(link, zeta);
      const Jet counts = jet_add(z.log_rest, compois_interval(law, a, b, status));
      return with_zero ? jet_log_sum(z.log_pi, counts) : counts;
    }
    case 2: {
      const ZeroJets z = zero_jets(link, zeta);
      const Jet pos = jet_add(z.log_pi, positive());
      return with_zero ? jet_log_sum(z.log_rest, pos) : pos;
    }
    case 3:
      return positive();
  }
  return jet_nan();
}

// Var(Y | Y >= 1) of the solved law, with E_T = m / (1 - P(0)): from
// V (1 - P0) - m^2 P0 over (1 - P0)^2 where P(0) is small, by the sum of
// (k - E_T)^2 P(k) over the positive counts otherwise (where the law is
// near 0 and that difference would cancel).
inline double compois_truncated_variance(const CompoisLaw &law, int *status) {
  if (!law.ok) return kNaN;
  const double log_p0 = compois_count(law, 0.0).v;
  const double log_q = accurate::log1m_exp(log_p0);
  const double m = law.mean;
  if (log_p0 < std::log(1e-3)) {
    const double p0 = std::exp(log_p0), q = std::exp(log_q);
    return (law.s.V * q - m * m * p0) / (q * q);
  }
  const double e_t = m / std::exp(log_q);
  const double mode = compois_mode(law);
  double S = 0.0, M2 = 0.0;
  const double cap = static_cast<double>(kIntervalSteps);
  double steps = 0.0;
  for (double k = 1.0;; k += 1.0) {
    const double p = std::exp(law.log_prob(k));
    const double d = k - e_t;
    S += p;
    M2 += p * d * d;
    if (++steps > cap) {
      *status = kCapped;
      return kNaN;
    }
    if (k > mode && k > e_t) {
      const double r = std::exp(law.l - law.nu * std::log(k + 1.0));
      const double g = 1.0 + 1.0 / (1.0 + std::fabs(d));
      if (r < 1.0 && compois_detail::rest_negligible(p * (1.0 + d * d), r, g * g, M2 + S))
        break;
    }
  }
  return M2 / S;
}

// The mean of the observation's law at (eta, zeta) (observation.h's
// model_mean() for this law).
inline double compois_mean(int zero_kind, Link link, double eta, double zeta, double nu) {
  switch (zero_kind) {
    case 0:
      return std::exp(eta);
    case 1:
      return std::exp(zero_jets(link, zeta).log_rest.v + eta);
    case 2:
    case 3: {
      const CompoisLaw law = compois_law(eta, nu);
      const double lq = compois_positive(law).v;
      return std::exp((zero_kind == 2 ? zero_jets(link, zeta).log_pi.v : 0.0) + eta - lq);
    }
  }
  return kNaN;
}

}  // namespace quenfold

#endif
