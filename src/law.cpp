// The law of each observation as R's methods need it, from the engine's own
// law code (observation.h, count_laws.h, zero_links.h): the probabilities
// of intervals and tails, the zero part's probabilities, the mean, the
// variance and the mean given an interval.  For R's package build only.
//
//   .Call(qf_law, model, eta, zeta, log_theta, lower, upper, what, threads)
//       a list of the outputs named in `what`, each one double per
//       observation:
//         log_prob        log P(lower <= Y <= upper)
//         log_below       log P(Y <= upper)
//         log_above       log P(Y >= lower)
//         log_pi0         log pi0, the zero part's probability of a zero
//                         (-inf without a zero part)
//         log_1m_pi0      log(1 - pi0)
//         log_positive    log(1 - f(0)) of the count law f alone
//         mean            E[Y]
//         variance        Var[Y]
//         interval_mean   E[Y | lower <= Y <= upper]
//       and `capped`, 0 or the first (1-based) observation whose interval
//       needed more terms than the engine's walk allows (its outputs NaN).
//
// model is the list of fit.cpp's entries (engine_model() in R); eta and
// zeta (NULL without a zero part) one value per observation, offsets
// included; log_theta one value, or one per observation (used when theta
// is estimated; +inf is the Poisson limit); lower and upper whole numbers
// (upper may be +inf), NULL when no output asked for needs them.  An
// observation with a missing predictor gets NA in every output.
//
// With f the count law, pi0 and q0 = 1 - pi0 from the zero part (pi0 = pi
// for inflation, 1 - pi for the hurdle, whose zero part models P(Y > 0)):
//
//   none        E = mu                    Var = V_f = mu (1 + mu / theta)
//   inflation   E = q0 mu                 Var = q0 mu (1 + mu / theta + pi0 mu)
//   truncated   E = E_T = mu / (1 - f0)   Var = V_T
//   hurdle      E = q0 E_T                Var = q0 V_T + q0 pi0 E_T^2
//
// where T is f truncated at zero.  V_T = E[T^2] - E_T^2 would cancel for a
// small mean (both terms near 1); with f(1) = f0 mu / (1 + mu / theta) it is
//   V_T = mu (1 + mu / theta) P_f(Y >= 2) / (1 - f0)^2,
// a product of positive factors, P_f(Y >= 2) from the interval sum.
//
// The mean over an interval is M / S with S = P(lower <= Y <= upper) and
// M = sum k P(k) over the interval.  The count law's part comes from the
// derivative of its interval sum S_f in eta, which the walk forms with the
// same weights as S_f itself: d log f(k) / d eta = (k - mu) / (1 + mu /
// theta), so that
//   E_f[Y | a <= Y <= b] = mu + (1 + mu / theta) d log S_f[a, b] / d eta,
// free of the rounding of the log-probability at the walk's first count
// (which a ratio of two separately formed sums would keep, some 1e-9 in
// logs at counts of thousands above the mean).  With the count 0 in the
// interval and a zero part, S and M = (zero part's factor) S_f E_f are
// combined in logs; without it the zero part's factor cancels from M / S
// and is left out, so that the ratio stays defined where that factor is 0.

// Every output of an observation depends on that observation alone: the
// results are the same to the last bit for any number of threads.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "observation.h"
#include "threads.h"

namespace quenfold {
// fit.cpp: the model of R's model list.
Model r_model(SEXP model_list);
}  // namespace quenfold

using namespace quenfold;

namespace {

enum Output {
  kLogProb,
  kLogBelow,
  kLogAbove,
  kLogPi0,
  kLog1mPi0,
  kLogPositive,
  kMean,
  kVariance,
  kIntervalMean,
  kOutputs
};

const char *const kOutputNames[kOutputs] = {"log_prob",     "log_below", "log_above",
                                             "log_pi0",      "log_1m_pi0", "log_positive",
                                             "mean",         "variance",  "interval_mean"};

// The counts the outputs read: lower, upper, or both.
bool needs_lower(int o) { return o == kLogProb || o == kLogAbove || o == kIntervalMean; }
bool needs_upper(int o) { return o == kLogProb || o == kLogBelow || o == kIntervalMean; }

struct Law {
  Model model;
  double theta;
  bool zero_part;
};

// log pi0 and log(1 - pi0) of the zero part at zeta.
void zero_logs(const Law &law, double zeta, double *log_pi0, double *log_q0) {
  if (!law.zero_part) {
    *log_pi0 = -kInf;
    *log_q0 = 0.0;
    return;
  }
  const ZeroJets z = zero_jets(law.model.link, zeta);
  const bool hurdle = law.model.zero == kHurdle;
  *log_pi0 = hurdle ? z.log_rest.v : z.log_pi.v;
  *log_q0 = hurdle ? z.log_pi.v : z.log_rest.v;
}

// log P(a <= Y <= b) of the whole model; an empty interval has log 0.
double log_interval(const Law &law, LawContext &context, double eta, double zeta, double a,
                    double b, int *status) {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  if (a < 0.0) a = 0.0;
  if (!(a <= b) || a == kInf) return -kInf;
  if (a == 0.0 && b == kInf) return 0.0;
  return model_term(law.model, context, eta, zeta, a, b, status).v;
}

// log(exp(x) + exp(y)).
double log_add(double x, double y) {
  if (x == -kInf) return y;
  if (y == -kInf) return x;
  const double top = std::max(x, y);
  return top + log_one_plus(std::exp(-std::fabs(x - y)));
}

// The Conway-Maxwell-Poisson law (law_compois.h), solved once for the
// observation: its variance V, with the zero kinds' as above (V_T from the
// truncated law's own sum where P(0) is not small), and its mean over an
// interval from d log f(k) / d eta = (k - m) m / V:
//   E_f[Y | a <= Y <= b] = m + (V / m) d log S_f[a, b] / d eta.
double compois_variance(const Law &law, LawContext &context, double eta, double log_pi0,
                        double log_q0, int *status) {
  const CompoisLaw f = compois_law(eta, context.theta());
  if (!f.ok) return kNaN;
  const double mu = f.mean;
  switch (law.model.zero) {
    case kNone:
      return f.s.V;
    case kInflation:
      return std::exp(log_q0) * (f.s.V + std::exp(log_pi0) * mu * mu);
    case kHurdle:
    case kTruncated: {
      const double VT = compois_truncated_variance(f, status);
      if (law.model.zero == kTruncated) return VT;
      const double log_ET = std::log(mu) - compois_positive(f).v;
      return std::exp(log_q0) * VT + std::exp(log_q0 + log_pi0 + 2.0 * log_ET);
    }
  }
  return kNaN;
}

double compois_interval_mean(const Law &law, LawContext &context, double eta, double log_pi0,
                             double log_q0, double a, double b, int *status) {
  const bool positive = law.model.zero == kHurdle || law.model.zero == kTruncated;
  const double from = positive ? std::max(a, 1.0) : a;
  const CompoisLaw f = compois_law(eta, context.theta());
  if (!f.ok) return kNaN;
  const Jet S_f = compois_interval(f, from, b, status);
  double mean_f = f.mean + (f.s.V / f.mean) * S_f.g[0];
  if (std::isnan(mean_f) && !std::isnan(S_f.v)) mean_f = compois_mode(f);
  mean_f = std::min(std::max(mean_f, from), b);
  if (!(a == 0.0 && law.zero_part)) return mean_f;
  double factor = log_q0;
  if (positive) factor -= compois_positive(f).v;
  const double log_S = log_add(log_pi0, factor + S_f.v);
  const double log_M = factor + S_f.v + std::log(mean_f);
  return std::min(std::max(std::exp(log_M - log_S), a), b);
}

double variance(const Law &law, LawContext &context, double eta, double log_pi0, double log_q0,
                int *status) {
  if (law.model.genpois)
    return genpois_variance(law.model.zero, eta, std::log(context.theta()), log_pi0, log_q0, status);
  if (law.model.compois) return compois_variance(law, context, eta, log_pi0, log_q0, status);
  const double mu = std::exp(eta);
  const double x = context.negbin() ? mu / context.theta() : 0.0;
  switch (law.model.zero) {
    case kNone:
      return mu * (1.0 + x);
    case kInflation:
      return std::exp(log_q0) * mu * (1.0 + x + std::exp(log_pi0) * mu);
    case kHurdle:
    case kTruncated: {
      const CountLaw f(context, eta);
      const double log_positive = jet_log1m(f.count(0.0)).v;
      const double log_two_up = interval_jet(f, 2.0, kInf, status).v;
      const double log_ET = eta - log_positive;
      const double log_VT = eta + log_one_plus(x) + log_two_up - 2.0 * log_positive;
      if (law.model.zero == kTruncated) return std::exp(log_VT);
      return std::exp(log_q0 + log_VT) + std::exp(log_q0 + log_pi0 + 2.0 * log_ET);
    }
  }
  return kNaN;
}

double interval_mean(const Law &law, LawContext &context, double eta, double log_pi0,
                     double log_q0, double a, double b, int *status) {
  if (law.model.genpois)
    return genpois_interval_mean(law.model.zero, eta, std::log(context.theta()), log_pi0, log_q0,
                                 a, b, status);
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  if (a < 0.0) a = 0.0;
  if (!(a <= b)) return kNaN;  // an empty interval has no mean
  if (a == b) return a;
  if (law.model.compois)
    return compois_interval_mean(law, context, eta, log_pi0, log_q0, a, b, status);
  const bool positive = law.model.zero == kHurdle || law.model.zero == kTruncated;
  const double from = positive ? std::max(a, 1.0) : a;
  const CountLaw f(context, eta);
  const double mu = f.mu();
  const double x = context.negbin() ? mu / context.theta() : 0.0;
  const Jet S_f = interval_jet(f, from, b, status);
  double mean_f = mu + (1.0 + x) * S_f.g[0];
  // Where the interval has no probability even in logs (a mean of 0 or
  // +inf), the law given the interval is a point mass at the mode clamped
  // into it.
  if (std::isnan(mean_f) && !std::isnan(S_f.v)) mean_f = f.mode();
  mean_f = std::min(std::max(mean_f, from), b);
  if (!(a == 0.0 && law.zero_part)) return mean_f;
  double factor = log_q0;  // the zero part's factor of the counts' probabilities
  if (positive) factor -= jet_log1m(f.count(0.0)).v;
  const double log_S = log_add(log_pi0, factor + S_f.v);
  const double log_M = factor + S_f.v + std::log(mean_f);
  return std::min(std::max(std::exp(log_M - log_S), a), b);
}

struct Inputs {
  const double *eta, *zeta, *lower, *upper;
  double lt;
  const double *lt_each;  // one log(theta) per observation, or null for lt
  double na;  // R's NA_real_, read on the calling thread
};

void evaluate_at(const Law &law, LawContext &context, const Inputs &in, std::ptrdiff_t i,
                 const bool *want, double *const *out, int *status);

// The law of size theta mu (law_negbin1.h) is the quadratic law's at that
// size, on a context of the observation's own.
void evaluate(const Law &law, LawContext &context, const Inputs &in, std::ptrdiff_t i,
              const bool *want, double *const *out, int *status) {
  if (in.lt_each && std::isnan(in.lt_each[i])) {
    // a missing log(theta) is a missing predictor
    for (int o = 0; o < kOutputs; ++o)
      if (want[o]) out[o][i] = in.na;
    return;
  }
  if (in.lt_each && !std::isnan(in.eta[i])) {
    // a theta of the observation's own, on a context of its own
    Law own_law = law;
    own_law.theta = law.model.theta(in.lt_each[i]);
    LawContext own(law.model.negbin && !law.model.negbin1, own_law.theta);
    Inputs one = in;
    one.lt_each = nullptr;
    evaluate(own_law, own, one, i, want, out, status);
    return;
  }
  if (!law.model.negbin1 || std::isnan(in.eta[i])) {
    evaluate_at(law, context, in, i, want, out, status);
    return;
  }
  Law quadratic = law;
  quadratic.model.negbin1 = false;
  with_negbin1_law(law.theta, in.eta[i], [&](LawContext &own) {
    evaluate_at(quadratic, own, in, i, want, out, status);
    return 0;
  });
}

void evaluate_at(const Law &law, LawContext &context, const Inputs &in, std::ptrdiff_t i,
                 const bool *want, double *const *out, int *status) {
  const double eta = in.eta[i];
  const double zeta = in.zeta ? in.zeta[i] : 0.0;
  if (std::isnan(eta) || (law.zero_part && std::isnan(zeta))) {
    for (int o = 0; o < kOutputs; ++o)
      if (want[o]) out[o][i] = in.na;
    return;
  }
  const double a = in.lower ? in.lower[i] : kNaN;
  const double b = in.upper ? in.upper[i] : kNaN;
  double log_pi0, log_q0;
  zero_logs(law, zeta, &log_pi0, &log_q0);
  if (want[kLogProb]) out[kLogProb][i] = log_interval(law, context, eta, zeta, a, b, status);
  if (want[kLogBelow])
    out[kLogBelow][i] = log_interval(law, context, eta, zeta, 0.0, b, status);
  if (want[kLogAbove])
    out[kLogAbove][i] = log_interval(law, context, eta, zeta, a, kInf, status);
  if (want[kLogPi0]) out[kLogPi0][i] = log_pi0;
  if (want[kLog1mPi0]) out[kLog1mPi0][i] = log_q0;
  if (want[kLogPositive]) {
    const CountLaw f(context, eta);
    out[kLogPositive][i] =
        law.model.genpois   ? genpois_log_positive(eta, std::log(context.theta()))
        : law.model.compois ? compois_positive(compois_law(eta, context.theta())).v
                            : jet_log1m(f.count(0.0)).v;
  }
  if (want[kMean]) out[kMean][i] = model_mean(law.model, context, eta, zeta);
  if (want[kVariance]) out[kVariance][i] = variance(law, context, eta, log_pi0, log_q0, status);
  if (want[kIntervalMean])
    out[kIntervalMean][i] = interval_mean(law, context, eta, log_pi0, log_q0, a, b, status);
}

// The observations' outputs on a team of threads; the first capped
// observation (1-based) or 0, or -1 when the memory for the threads'
// scratch could not be had.
long long run_law(const Law &law, const Inputs &in, std::ptrdiff_t n, int threads,
                  const bool *want, double *const *out) {
  const int blocks = block_count(n);
  std::vector<long long> capped_in;
  std::vector<std::unique_ptr<LawContext>> contexts;
  std::unique_ptr<Team> team;
  try {
    team.reset(new Team(std::max(1, std::min(threads, blocks))));
    capped_in.assign(std::max(blocks, 1), 0);
    for (int m = 0; m < team->size(); ++m)
      contexts.emplace_back(new LawContext(law.model.negbin, law.theta));
  } catch (...) {
    return -1;
  }
  auto work = [&](int member, int b, int) {
    long long first = 0;
    for (std::ptrdiff_t i = block_first(b), to = block_last(b, n); i < to; ++i) {
      int status = kOk;
      evaluate(law, *contexts[member], in, i, want, out, &status);
      if (status != kOk && first == 0) first = i + 1;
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

const double *doubles_of(SEXP v, R_xlen_t n, const char *name, bool required) {
  if (v == R_NilValue) {
    if (required) Rf_error("%s is needed for the outputs asked for", name);
    return nullptr;
  }
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
    Rf_error("%s must be a double vector of one value per observation", name);
  return REAL(v);
}

}  // namespace

extern "C" SEXP qf_law(SEXP model_, SEXP eta_, SEXP zeta_, SEXP log_theta_, SEXP lower_,
                       SEXP upper_, SEXP what_, SEXP threads_) {
  R_CheckUserInterrupt();
  Law law;
  law.model = r_model(model_);
  law.zero_part = law.model.zero == kInflation || law.model.zero == kHurdle;
  if (TYPEOF(eta_) != REALSXP) Rf_error("eta must be a double vector");
  const R_xlen_t n = XLENGTH(eta_);
  if (n > INT_MAX) Rf_error("too many observations: %lld", static_cast<long long>(n));
  if (!Rf_isString(what_) || XLENGTH(what_) == 0) Rf_error("what must name at least one output");
  bool want[kOutputs] = {};
  for (R_xlen_t j = 0; j < XLENGTH(what_); ++j) {
    const SEXP s = STRING_ELT(what_, j);
    const char *name = s == NA_STRING ? "NA" : CHAR(s);
    int found = -1;
    for (int o = 0; o < kOutputs; ++o)
      if (!std::strcmp(name, kOutputNames[o])) found = o;
    if (found < 0) Rf_error("what: unknown output \"%s\"", name);
    want[found] = true;
  }
  bool lower_needed = false, upper_needed = false;
  for (int o = 0; o < kOutputs; ++o) {
    lower_needed = lower_needed || (want[o] && needs_lower(o));
    upper_needed = upper_needed || (want[o] && needs_upper(o));
  }
  Inputs in;
  in.eta = REAL(eta_);
  in.zeta = law.zero_part ? doubles_of(zeta_, n, "zeta", true) : nullptr;
  in.lower = doubles_of(lower_, n, "lower", lower_needed);
  in.upper = doubles_of(upper_, n, "upper", upper_needed);
  in.lt = 0.0;
  in.lt_each = nullptr;
  in.na = NA_REAL;
  if (law.model.theta_estimated) {
    // one log(theta), or one per observation (a dispersion that depends on
    // the data, where a missing one is a missing predictor of its
    // observation)
    if (TYPEOF(log_theta_) != REALSXP || (XLENGTH(log_theta_) != 1 && XLENGTH(log_theta_) != n))
      Rf_error("log_theta must be one double or one per observation");
    const double *lt = REAL(log_theta_);
    if (XLENGTH(log_theta_) == 1) {
      if (ISNAN(lt[0])) Rf_error("log_theta must be one double");
      in.lt = lt[0];
    } else {
      in.lt_each = lt;
    }
  }
  law.theta = law.model.theta(in.lt);
  if (!Rf_isNumeric(threads_) || XLENGTH(threads_) != 1) Rf_error("threads must be one number");
  const double t = Rf_asReal(threads_);
  if (!(t >= 1.0 && t <= 1024.0)) Rf_error("threads must be between 1 and 1024");

  int count = 0;
  for (int o = 0; o < kOutputs; ++o) count += want[o];
  const SEXP result = PROTECT(Rf_allocVector(VECSXP, count + 1));
  const SEXP names = PROTECT(Rf_allocVector(STRSXP, count + 1));
  double *out[kOutputs] = {};
  int slot = 0;
  for (int o = 0; o < kOutputs; ++o) {
    if (!want[o]) continue;
    SET_VECTOR_ELT(result, slot, Rf_allocVector(REALSXP, n));
    SET_STRING_ELT(names, slot, Rf_mkChar(kOutputNames[o]));
    out[o] = REAL(VECTOR_ELT(result, slot));
    ++slot;
  }
  SET_STRING_ELT(names, count, Rf_mkChar("capped"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  const long long capped = run_law(law, in, n, static_cast<int>(t), want, out);
  if (capped < 0) {
    UNPROTECT(2);
    Rf_error("out of memory for the engine's threads");
  }
  SET_VECTOR_ELT(result, count, Rf_ScalarReal(static_cast<double>(capped)));
  UNPROTECT(2);
  return result;
}
