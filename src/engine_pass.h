// One pass of the fitting engine over a data set, on a team of threads:
// the weighted negative log-likelihood of a model of observation.h, its
// gradient, Hessian and score cross-product, the score rows, or each
// observation's jet.  No R here: fit.cpp reads R's arguments, allocates the
// results and calls these on the calling thread.
//
// With eta_i = x_i' beta + offset_x_i, zeta_i = z_i' gamma + offset_z_i and
// the jet of l_i in (eta, zeta, lt), the score of -l_i in the parameters
// c(beta, gamma, log theta) is s_a = -g[class(a)] u_a, where u_i = [x_i, z_i, 1]
// is the observation's design row and class(a) is 0 for a count
// coefficient, 1 for a zero coefficient and 2 for log theta; the Hessian of
// -l_i is -h[class(a), class(b)] u_a u_b.
//
// Sums run over fixed blocks of rows (threads.h): the results are the same
// to the last bit for any number of threads.
#ifndef QUENFOLD_ENGINE_PASS_H
#define QUENFOLD_ENGINE_PASS_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dispersion_pass.h"
#include "observation.h"
#include "threads.h"
#include "vector_pass.h"

namespace quenfold {

constexpr int kObsColumns = 10;

inline bool has_zero_part(const Model &m) { return m.zero == kInflation || m.zero == kHurdle; }

struct Request {
  bool value = false, gradient = false, hessian = false, crossprod = false, rows = false,
       obs = false;
};

// A data set and a point, as the pass sees them (column-major matrices of n
// rows; null for an absent offset or weights, and for Z without a zero
// part).  rows (n x k) and obs (n x kObsColumns) are written when asked for:
// every entry of every observation.
struct FitData {
  Model model;
  const double *par = nullptr, *lower = nullptr, *upper = nullptr, *X = nullptr, *Z = nullptr,
               *off_x = nullptr, *off_z = nullptr, *w = nullptr;
  std::ptrdiff_t n = 0;
  int p = 0, q = 0, k = 0;
  Request r;
  double *rows = nullptr, *obs = nullptr;
  DispersionDesign disp;  // W null: one theta, the last parameter (dispersion_pass.h)
};

inline void store_obs(double *obs, std::ptrdiff_t n, std::ptrdiff_t i, const Jet &j) {
  obs[i] = j.v;
  for (int m = 0; m < 3; ++m) obs[i + (1 + m) * n] = j.g[m];
  for (int m = 0; m < 6; ++m) obs[i + (4 + m) * n] = j.h[m];
}

// One block's partial sums: value, gradient, the upper triangle of the
// Hessian and of the cross-product (column-major, k x k).  The value and
// `capped` are written once per block; the arrays lie in a slot of whole
// cache lines of the block's own.
struct Partial {
  double value = 0.0;
  long long capped = 0;  // first capped observation of the block, 1-based
  double *gradient = nullptr, *hessian = nullptr, *cross = nullptr;
};

// One member's scratch: its count law's context, and a design row on a
// cache line of its own.
struct MemberScratch {
  MemberScratch(const Model &m, double theta, int k)
      : context(m.negbin, theta), row(static_cast<std::size_t>(k) + 16, 0.0) {}
  LawContext context;
  StretchTerms terms;
  stretch_detail::Scratch stretch;
  std::vector<double> row;
  double *u() {
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(row.data());
    return reinterpret_cast<double *>((a + 63) / 64 * 64);
  }
};

// The linear predictors of observation i at d.par, offsets included (zeta
// is 0 without a zero part).
inline void predictors(const FitData &d, std::ptrdiff_t i, double *eta_out, double *zeta_out) {
  const std::ptrdiff_t n = d.n;
  const double *beta = d.par, *gamma = d.par + d.p;
  double eta = 0.0;
  for (int j = 0; j < d.p; ++j) eta += beta[j] * d.X[i + j * n];
  if (d.off_x) eta += d.off_x[i];
  double zeta = 0.0;
  if (has_zero_part(d.model)) {
    for (int j = 0; j < d.q; ++j) zeta += gamma[j] * d.Z[i + j * n];
    if (d.off_z) zeta += d.off_z[i];
  }
  *eta_out = eta;
  *zeta_out = zeta;
}

// sum_t c[t] x[t] y[t] over t < len, where a null x or y stands for a
// column of ones; in four interleaved partial sums (s_j of the t = j mod
// 4, the lanes of one vector of four or of two of two), added pairwise at
// the end, so that the additions do not wait on each other.
QUENFOLD_VECTOR_CLONES
inline double design_sum(const double *c, const double *x, const double *y, int len) {
  using vmath::at;
  constexpr int kParts = 4 / vmath::kLanes;  // vectors that hold the four partial sums
  vmath::Vd acc[kParts] = {};
  int t = 0;
  if (x && y) {
    for (; t + 4 <= len; t += 4)
      for (int u = 0; u < kParts; ++u) {
        const int i = t + u * vmath::kLanes;
        acc[u] += at(c + i) * at(x + i) * at(y + i);
      }
  } else if (x || y) {
    const double *v = x ? x : y;
    for (; t + 4 <= len; t += 4)
      for (int u = 0; u < kParts; ++u) {
        const int i = t + u * vmath::kLanes;
        acc[u] += at(c + i) * at(v + i);
      }
  } else {
    for (; t + 4 <= len; t += 4)
      for (int u = 0; u < kParts; ++u) acc[u] += at(c + t + u * vmath::kLanes);
  }
  double s0 = acc[0][0], s1 = acc[0][1];
  double s2 = acc[2 / vmath::kLanes][2 % vmath::kLanes], s3 = acc[3 / vmath::kLanes][3 % vmath::kLanes];
  if (x && y) {
    for (; t < len; ++t) s0 += c[t] * x[t] * y[t];
  } else if (x || y) {
    const double *v = x ? x : y;
    for (; t < len; ++t) s0 += c[t] * v[t];
  } else {
    for (; t < len; ++t) s0 += c[t];
  }
  return (s0 + s1) + (s2 + s3);
}

// The block's partial sums over rows [from, to), stretch by stretch: each
// observation's weighted derivatives in (eta, zeta, log theta) are stored
// as coefficients, and the stretch's sums over the design columns are
// formed from them in registers, the gradient's entry a as
//   sum_i w_i g_c(a),i u_a,i
// and the Hessian's and cross-product's (a, b) as
//   sum_i w_i h_c(a)c(b),i u_a,i u_b,i,   sum_i w_i g_c(a),i g_c(b),i u_a,i u_b,i,
// where c(a) is the class of parameter a (count, zero, log theta) and
// u_a,i its design entry (1 for log theta).  The value is summed
// observation by observation.
inline void fit_block(const FitData &d, LawContext &context, StretchTerms &terms,
                      stretch_detail::Scratch &scratch, std::ptrdiff_t from, std::ptrdiff_t to,
                      Partial &out, double *u) {
  const int p = d.p, q = d.q, k = d.k;
  const std::ptrdiff_t n = d.n;
  const bool sums = d.r.gradient || d.r.hessian || d.r.crossprod;
  // the value is summed in a local and stored once: a store per observation
  // into the block's partial sums would keep their cache line busy
  double value = 0.0;
  double cg[3][kStretch], ch[6][kStretch], cc[6][kStretch];
  auto column = [&](int a, std::ptrdiff_t s) -> const double * {
    if (a < p) return d.X + static_cast<std::ptrdiff_t>(a) * n + s;
    if (a < p + q) return d.Z + static_cast<std::ptrdiff_t>(a - p) * n + s;
    return nullptr;
  };
  auto class_of = [&](int a) { return a < p ? 0 : (a < p + q ? 1 : 2); };
  for (std::ptrdiff_t s = from; s < to; s += kStretch) {
    const std::ptrdiff_t e = std::min(to, s + kStretch);
    const int len = static_cast<int>(e - s);
    // the stretch's predictors, then the jets of the lanes that the
    // stretch form takes (vector_pass.h), then the others one by one into
    // the same arrays
    double eta_s[kStretch], zeta_s[kStretch], w_s[kStretch];
    const int lanes = (len + vmath::kLanes - 1) / vmath::kLanes * vmath::kLanes;
    if (d.w)
      std::copy(d.w + s, d.w + e, w_s);
    else
      std::fill(w_s, w_s + len, 1.0);
    std::fill(w_s + len, w_s + lanes, 0.0);
    // rows of weight 0 are not evaluated unless their terms are asked for
    const bool skip_unweighted = d.w && !d.r.rows && !d.r.obs;
    stretch_predictor(d.par, p, d.X, n, d.off_x, s, len, eta_s);
    if (has_zero_part(d.model))
      stretch_predictor(d.par + p, q, d.Z, n, d.off_z, s, len, zeta_s);
    else
      std::fill(zeta_s, zeta_s + len, 0.0);
    stretch_terms(d.model, context, eta_s, zeta_s, d.lower + s, d.upper + s,
                  skip_unweighted ? w_s : nullptr, len, terms, scratch);
    for (int t = 0; t < len; ++t) {
      if (terms.fast[t] || (skip_unweighted && w_s[t] == 0.0)) continue;
      const std::ptrdiff_t i = s + t;
      int status = kOk;
      terms.set(t, observation(d.model, context, eta_s[t], zeta_s[t], d.lower[i], d.upper[i],
                               &status));
      if (status != kOk && out.capped == 0) out.capped = i + 1;
    }
    if (d.r.obs)
      for (int t = 0; t < len; ++t) store_obs(d.obs, n, s + t, terms.jet(t));
    if (d.r.rows)
      for (int t = 0; t < len; ++t) {
        const std::ptrdiff_t i = s + t;
        for (int j = 0; j < p; ++j) u[j] = d.X[i + j * n];
        for (int j = 0; j < q; ++j) u[p + j] = d.Z[i + j * n];
        if (d.model.theta_estimated) u[p + q] = 1.0;
        for (int a = 0; a < k; ++a) d.rows[i + a * n] = -terms.g[class_of(a)][t] * u[a];
      }
    // the value stretch by stretch, each in partial sums of fixed lanes
    if (d.r.value) value -= stretch_detail::stretch_value(terms.v, w_s, len);
    if (!sums) continue;
    // (a row of weight 0 adds nothing, whatever its terms)
    stretch_detail::stretch_coefficients(terms, w_s, lanes, has_zero_part(d.model),
                                         d.model.theta_estimated, d.r.crossprod, cg, ch, cc);
    for (int b = 0; b < k; ++b) {
      const int cb = class_of(b);
      const double *ub = column(b, s);
      if (d.r.gradient) out.gradient[b] -= design_sum(cg[cb], ub, nullptr, len);
      if (!d.r.hessian && !d.r.crossprod) continue;
      for (int a = 0; a <= b; ++a) {
        const int m = kPair[class_of(a)][cb];
        const double *ua = column(a, s);
        const std::ptrdiff_t at = a + static_cast<std::ptrdiff_t>(b) * k;
        if (d.r.hessian) out.hessian[at] -= design_sum(ch[m], ua, ub, len);
        if (d.r.crossprod) out.cross[at] += design_sum(cc[m], ua, ub, len);
      }
    }
  }
  out.value = value;
}

// The lower triangle of a k x k matrix from its upper one.
inline void mirror(double *M, int k) {
  for (int b = 0; b < k; ++b)
    for (int a = b + 1; a < k; ++a)
      M[a + static_cast<std::ptrdiff_t>(b) * k] = M[b + static_cast<std::ptrdiff_t>(a) * k];
}

struct PassResult {
  bool memory = true;        // false: the partial sums' memory could not be had
  double value = 0.0;
  long long capped = 0;      // first capped observation, 1-based, or 0
  long long bad_weight = 0;  // first weight that is negative or not finite, or 0
};

// The first observation of rows [from, to) whose weight is negative or not
// finite, 1-based; 0 if none.
inline long long first_bad_weight(const double *w, std::ptrdiff_t from, std::ptrdiff_t to) {
  for (std::ptrdiff_t i = from; i < to; ++i)
    if (!(std::isfinite(w[i]) && w[i] >= 0.0)) return i + 1;
  return 0;
}

// The pass for d on `threads` threads, its sums added into gradient,
// hessian and cross (k, k x k, k x k, zeroed by the caller; null when not
// asked for), the Hessian and cross-product complete (both triangles).
// With a bad weight the sums are not complete.  wave_doubles bounds the
// memory of the partial sums of one wave (threads.h).
inline PassResult run_fit(const FitData &d, int threads, double *gradient, double *hessian,
                          double *cross, double wave_doubles = kWaveDoubles) {
  PassResult result;
  const int k = d.k;
  const std::size_t kk = static_cast<std::size_t>(k) * k;
  const int blocks = block_count(d.n);
  // the value slot, the gradient and the triangles' squares, padded to
  // whole cache lines (8 doubles) with one line to spare between slots
  const std::size_t used =
      1 + static_cast<std::size_t>(k) + (d.r.hessian ? kk : 0) + (d.r.crossprod ? kk : 0);
  const std::size_t slot_size = (used + 7) / 8 * 8 + 8;
  const double theta = d.model.theta(d.model.theta_estimated ? d.par[d.p + d.q] : 0.0);
  std::vector<double> slots;
  std::vector<Partial> partial;
  std::vector<long long> bad;
  std::vector<std::unique_ptr<MemberScratch>> scratch;
  std::unique_ptr<Team> team;
  int wave = 1;
  try {
    team.reset(new Team(std::max(1, std::min(threads, blocks))));
    wave = wave_size(blocks, slot_size, team->size(), wave_doubles);
    slots.assign(static_cast<std::size_t>(wave) * slot_size + 8, 0.0);
    partial.resize(wave);
    bad.assign(wave, 0);
    for (int m = 0; m < team->size(); ++m)
      scratch.emplace_back(new MemberScratch(d.model, theta, k));
  } catch (...) {
    result.memory = false;
    return result;
  }
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(slots.data());
  double *const base = reinterpret_cast<double *>((a + 63) / 64 * 64);

  auto work = [&](int member, int b, int slot) {
    const std::ptrdiff_t from = block_first(b), to = block_last(b, d.n);
    Partial &out = partial[slot];
    out = Partial();
    bad[slot] = d.w ? first_bad_weight(d.w, from, to) : 0;
    if (bad[slot]) return;
    double *s = base + static_cast<std::size_t>(slot) * slot_size;
    std::fill(s, s + slot_size, 0.0);
    out.gradient = s + 1;
    double *next = s + 1 + k;
    if (d.r.hessian) {
      out.hessian = next;
      next += kk;
    }
    if (d.r.crossprod) out.cross = next;
    MemberScratch &mine = *scratch[member];
    if (d.disp.W)
      dispersion_block(d, d.disp, from, to, out, mine.u(), predictors);
    else
      fit_block(d, mine.context, mine.terms, mine.stretch, from, to, out, mine.u());
  };
  auto merge = [&](int, int slot) {
    if (result.bad_weight == 0 && bad[slot]) result.bad_weight = bad[slot];
    if (result.bad_weight) return;
    const Partial &out = partial[slot];
    result.value += out.value;
    if (result.capped == 0) result.capped = out.capped;
    if (gradient)
      for (int c = 0; c < k; ++c) gradient[c] += out.gradient[c];
    if (hessian)
      for (std::size_t e = 0; e < kk; ++e) hessian[e] += out.hessian[e];
    if (cross)
      for (std::size_t e = 0; e < kk; ++e) cross[e] += out.cross[e];
  };
  for_blocks(*team, blocks, wave, work, merge);
  if (hessian) mirror(hessian, k);
  if (cross) mirror(cross, k);
  return result;
}

namespace means_detail {

// exp(log_rest + eta) of lanes [0, lanes): the mean of a law without a zero
// part (log_rest null: exp(eta)) or with zero inflation, log_rest being
// log(1 - pi).
QUENFOLD_VECTOR_CLONES
inline void inflated_means(const double *eta, const double *log_rest, int lanes, double *out) {
  using vmath::at;
  for (int t0 = 0; t0 < lanes; t0 += vmath::kLanes) {
    const vmath::Vd x = log_rest ? at(log_rest + t0) + at(eta + t0) : at(eta + t0);
    vmath::Vd mean;
    vmath::exp(x, mean);
    at(out + t0) = mean;
  }
}

// log(1 - pi) of the logit link at lanes [0, lanes) of zeta, as zero_jets
// forms it: with e = exp(-|zeta|), -log(1 + e) - max(zeta, 0).
QUENFOLD_VECTOR_CLONES
inline void logit_log_rest(const double *zeta, int lanes, double *out) {
  using vmath::at;
  using vmath::Vd;
  for (int t0 = 0; t0 < lanes; t0 += vmath::kLanes) {
    const Vd z = at(zeta + t0);
    Vd e, l;
    vmath::exp((Vd)((vmath::Vu)z | 0x8000000000000000ULL), e);  // e^-|zeta|
    vmath::log1p(e, l);
    at(out + t0) = z >= 0.0 ? -z - l : -l;
  }
}

}  // namespace means_detail

// Each observation's mean E[Y] at d.par into fitted, and y - E[Y] into
// resid when y is given.  False when the memory for the threads' scratch
// could not be had.  Laws without a zero part and zero-inflated laws
// (whatever the count law: E[Y] = exp(log(1 - pi) + eta)) take the vector
// kernels over stretches of rows; hurdles, truncated laws and dispersion
// formulas the scalar forms of model_mean().
inline bool run_means(const FitData &d, int threads, const double *y, double *fitted,
                      double *resid) {
  const int blocks = block_count(d.n);
  const double theta = d.model.theta(d.model.theta_estimated ? d.par[d.p + d.q] : 0.0);
  const bool stretches = !d.disp.W && (d.model.zero == kNone || d.model.zero == kInflation);
  std::vector<std::unique_ptr<LawContext>> contexts;
  std::unique_ptr<Team> team;
  try {
    team.reset(new Team(std::max(1, std::min(threads, blocks))));
    if (!stretches)
      for (int m = 0; m < team->size(); ++m)
        contexts.emplace_back(new LawContext(d.model.negbin, theta));
  } catch (...) {
    return false;
  }
  auto scalar = [&](int member, int b) {
    for (std::ptrdiff_t i = block_first(b), to = block_last(b, d.n); i < to; ++i) {
      double eta, zeta;
      predictors(d, i, &eta, &zeta);
      fitted[i] = d.disp.W ? dispersion_mean(d.model, eta, zeta, d.disp.predictor(i, d.n))
                           : model_mean(d.model, *contexts[member], eta, zeta);
      if (resid) resid[i] = y[i] - fitted[i];
    }
  };
  const bool inflated = d.model.zero == kInflation;
  auto by_stretch = [&](int b) {
    const std::ptrdiff_t n = d.n;
    for (std::ptrdiff_t s = block_first(b), to = block_last(b, n); s < to; s += kStretch) {
      const int len = static_cast<int>(std::min(to, s + kStretch) - s);
      const int lanes = (len + vmath::kLanes - 1) / vmath::kLanes * vmath::kLanes;
      double eta_s[kStretch], zeta_s[kStretch], mean_s[kStretch];
      // (the padding lanes compute exp(0))
      std::fill(eta_s + len, eta_s + lanes, 0.0);
      stretch_predictor(d.par, d.p, d.X, n, d.off_x, s, len, eta_s);
      if (inflated) {
        std::fill(zeta_s + len, zeta_s + lanes, 0.0);
        stretch_predictor(d.par + d.p, d.q, d.Z, n, d.off_z, s, len, zeta_s);
        if (d.model.link == kLogit) {
          means_detail::logit_log_rest(zeta_s, lanes, zeta_s);
        } else {
          for (int t = 0; t < len; ++t) zeta_s[t] = zero_jets(d.model.link, zeta_s[t]).log_rest.v;
        }
      }
      means_detail::inflated_means(eta_s, inflated ? zeta_s : nullptr, lanes, mean_s);
      std::copy(mean_s, mean_s + len, fitted + s);
      if (resid)
        for (int t = 0; t < len; ++t) resid[s + t] = y[s + t] - mean_s[t];
    }
  };
  auto work = [&](int member, int b, int) {
    if (stretches)
      by_stretch(b);
    else
      scalar(member, b);
  };
  auto merge = [](int, int) {};
  for_blocks(*team, blocks, std::max(blocks, 1), work, merge);
  return true;
}

// The facts about a vector of data that the R layer checks: its missing
// values (NaN), the least and the largest of the others, and how many
// finite values are not whole numbers.
struct VectorScan {
  long long missing = 0, fractional = 0;
  double least = kInf, largest = -kInf;
};

inline bool run_scan(const double *v, std::ptrdiff_t n, int threads, VectorScan *out) {
  const int blocks = block_count(n);
  std::vector<VectorScan> part;
  std::unique_ptr<Team> team;
  try {
    team.reset(new Team(std::max(1, std::min(threads, blocks))));
    part.resize(std::max(blocks, 1));
  } catch (...) {
    return false;
  }
  auto work = [&](int, int b, int) {
    VectorScan s;
    for (std::ptrdiff_t i = block_first(b), to = block_last(b, n); i < to; ++i) {
      const double x = v[i];
      if (std::isnan(x)) {
        ++s.missing;
        continue;
      }
      if (x < s.least) s.least = x;
      if (x > s.largest) s.largest = x;
      if (x != std::floor(x)) ++s.fractional;
    }
    part[b] = s;
  };
  VectorScan all;
  auto merge = [&](int b, int) {
    const VectorScan &s = part[b];
    all.missing += s.missing;
    all.fractional += s.fractional;
    if (s.least < all.least) all.least = s.least;
    if (s.largest > all.largest) all.largest = s.largest;
  };
  for_blocks(*team, blocks, std::max(blocks, 1), work, merge);
  *out = all;
  return true;
}

// M' M, or M' diag(w) M when w is not null, for an n x p matrix M
// (column-major) into G (p x p, both triangles), its blocks' partial sums
// added in block order.
inline bool run_crossprod(const double *M, const double *w, std::ptrdiff_t n, int p, int threads,
                          double *G) {
  const std::size_t pp = static_cast<std::size_t>(p) * p;
  const std::size_t slot_size = (pp + 7) / 8 * 8 + 8;
  const int blocks = block_count(n);
  std::fill(G, G + pp, 0.0);
  std::vector<double> slots;
  std::unique_ptr<Team> team;
  int wave = 1;
  try {
    team.reset(new Team(std::max(1, std::min(threads, blocks))));
    wave = wave_size(blocks, slot_size, team->size());
    slots.assign(static_cast<std::size_t>(wave) * slot_size, 0.0);
  } catch (...) {
    return false;
  }
  auto work = [&](int, int b, int slot) {
    double *s = slots.data() + static_cast<std::size_t>(slot) * slot_size;
    std::fill(s, s + pp, 0.0);
    const std::ptrdiff_t from = block_first(b), to = block_last(b, n);
    for (int c = 0; c < p; ++c)
      for (int a = 0; a <= c; ++a) {
        const double *x = M + static_cast<std::ptrdiff_t>(a) * n + from;
        const double *y = M + static_cast<std::ptrdiff_t>(c) * n + from;
        const int len = static_cast<int>(to - from);
        s[a + static_cast<std::size_t>(c) * p] =
            w ? design_sum(w + from, x, y, len) : design_sum(x, y, nullptr, len);
      }
  };
  auto merge = [&](int, int slot) {
    const double *s = slots.data() + static_cast<std::size_t>(slot) * slot_size;
    for (int c = 0; c < p; ++c)
      for (int a = 0; a <= c; ++a) G[a + static_cast<std::size_t>(c) * p] += s[a + c * p];
  };
  for_blocks(*team, blocks, wave, work, merge);
  mirror(G, p);
  return true;
}

// A column of data for a model matrix: doubles, or integers (NA_integer_
// is INT_MIN) when `doubles` is null.
struct Column {
  const double *doubles;
  const int *integers;
};

// The n x p matrix of a column of ones (when intercept) and the columns
// (an integer NA becomes na, R's NA_real_),
// written block by block on the threads: at large n the cost of a fresh
// matrix is that of its first touch, which the threads share.
inline bool run_columns(const std::vector<Column> &columns, bool intercept, std::ptrdiff_t n,
                        double na, int threads, double *M) {
  const int blocks = block_count(n);
  std::unique_ptr<Team> team;
  try {
    team.reset(new Team(std::max(1, std::min(threads, blocks))));
  } catch (...) {
    return false;
  }
  const int first = intercept ? 1 : 0;
  auto work = [&](int, int b, int) {
    const std::ptrdiff_t from = block_first(b), to = block_last(b, n);
    if (intercept) std::fill(M + from, M + to, 1.0);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      double *out = M + (static_cast<std::ptrdiff_t>(c) + first) * n;
      const Column &col = columns[c];
      if (col.doubles) {
        std::copy(col.doubles + from, col.doubles + to, out + from);
      } else {
        for (std::ptrdiff_t i = from; i < to; ++i)
          out[i] = col.integers[i] == INT_MIN ? na : static_cast<double>(col.integers[i]);
      }
    }
  };
  auto merge = [](int, int) {};
  for_blocks(*team, blocks, std::max(blocks, 1), work, merge);
  return true;
}

// Each observation's jet at the predictors eta, zeta (null without a zero
// part) and log theta lt (or lt_each[i], one per observation, where that
// is not null), stored into obs (n x kObsColumns).  Returns the
// first capped observation (1-based) or 0; -1 when the memory for the
// threads' scratch could not be had.
inline long long run_obs(const Model &model, const double *eta, const double *zeta, double lt,
                         const double *lower, const double *upper, std::ptrdiff_t n,
                         int threads, double *obs, const double *lt_each = nullptr) {
  const int blocks = block_count(n);
  std::vector<long long> capped_in;
  std::vector<std::unique_ptr<MemberScratch>> scratch;
  std::unique_ptr<Team> team;
  try {
    team.reset(new Team(std::max(1, std::min(threads, blocks))));
    capped_in.assign(std::max(blocks, 1), 0);
    for (int m = 0; m < team->size(); ++m)
      scratch.emplace_back(new MemberScratch(model, model.theta(lt), 0));
  } catch (...) {
    return -1;
  }
  // the same forms as the fit's pass, stretch by stretch
  auto work = [&](int member, int b, int) {
    long long first = 0;
    if (lt_each) {
      // a log theta per observation: the dispersion formula's scalar terms
      for (std::ptrdiff_t i = block_first(b), to = block_last(b, n); i < to; ++i) {
        int status = kOk;
        const Jet jet = dispersion_observation(model, eta[i], zeta ? zeta[i] : 0.0, lt_each[i],
                                               lower[i], upper[i], &status);
        if (status != kOk && first == 0) first = i + 1;
        store_obs(obs, n, i, jet);
      }
      capped_in[b] = first;
      return;
    }
    MemberScratch &mine = *scratch[member];
    double zeta_s[kStretch];
    for (std::ptrdiff_t s = block_first(b), to = block_last(b, n); s < to; s += kStretch) {
      const int len = static_cast<int>(std::min(to, s + kStretch) - s);
      for (int t = 0; t < len; ++t) zeta_s[t] = zeta ? zeta[s + t] : 0.0;
      stretch_terms(model, mine.context, eta + s, zeta_s, lower + s, upper + s, nullptr, len,
                    mine.terms, mine.stretch);
      for (int t = 0; t < len; ++t) {
        const std::ptrdiff_t i = s + t;
        int status = kOk;
        const Jet jet = mine.terms.fast[t] ? mine.terms.jet(t)
                                           : observation(model, mine.context, eta[i], zeta_s[t],
                                                         lower[i], upper[i], &status);
        if (status != kOk && first == 0) first = i + 1;
        store_obs(obs, n, i, jet);
      }
    }
    capped_in[b] = first;
  };
  long long capped = 0;
  auto merge = [&](int b, int) {
    if (capped == 0) capped = capped_in[b];
  };
  for_blocks(*team, blocks, std::max(blocks, 1), work, merge);
  return capped;
}

}  // namespace quenfold

#endif
