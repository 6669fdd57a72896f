/*
 * Precomputes, for each shell pair, upper bounds on its potential integral with a unit charge at
 * an arbitrary point. Shells are first reduced to absolute normalised coefficients; each primitive
 * pair then becomes one term with a centre, two weights and two ranges. The terms of a pair are
 * sorted and summed into a coarse bound that can be tested first.
 */
#include "quelix/integrals/cosx_screen.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/integrals/ffi.hpp"

namespace quelix::integrals {

namespace {

// Two shells of l=4 reach power 8, which is what acc[9] and the loop up to n=8 in build allow for;
// raising this limit means enlarging both.
constexpr int kMaxL = 4;

struct Sh {
  std::vector<double> exponents;
  std::vector<double> norm_coefs;
  int l = 0;
  std::array<double, 3> center{};
  double ang_factor = 1.0;
};

// Largest sum of absolute monomial coefficients over the solid harmonics of l.
double solid_harmonic_factor(int l) {
  const double* c = solid_harmonic_matrix(l);
  const std::size_t nc = static_cast<std::size_t>((l + 1) * (l + 2) / 2);
  double best = 0.0;
  for (int m = 0; m < 2 * l + 1; ++m) {
    double s = 0.0;
    for (std::size_t k = 0; k < nc; ++k) s += std::abs(c[static_cast<std::size_t>(m) * nc + k]);
    best = std::max(best, s);
  }
  return best;
}

// Multiplying before dividing keeps each step a whole number: C(4,2) goes 1, 3, 6.
double binomial(int n, int k) {
  double v = 1.0;
  for (int i = 1; i <= k; ++i) v = v * (n - k + i) / i;
  return v;
}

}  // namespace

PairBounds PairBounds::build(const PreparedBasis& basis) {
  const std::vector<LocatedShell> located = basis.located_shells();
  std::vector<Sh> sh;
  sh.reserve(located.size());
  for (std::size_t s = 0; s < located.size(); ++s) {
    const LocatedShell& ls = located[s];
    if (ls.l > kMaxL)
      throw QuelixError::basis(
          fmt::format("cosx_screen: shell {} has l={} (supported 0..={})", s, ls.l, kMaxL));
    if (ls.exponents.size() != ls.coefficients.size())
      throw QuelixError::basis(fmt::format("cosx_screen: shell {} exponent/coefficient length mismatch", s));
    Sh x;
    x.l = ls.l;
    x.center = ls.center;
    // Double factorial (2l-1)!!: 15 for l=3, and 1 for l=0 and l=1, where the loop does not run.
    double df = 1.0;
    for (int k = 2 * ls.l - 1; k > 1; k -= 2) df *= k;
    for (std::size_t k = 0; k < ls.exponents.size(); ++k) {
      const double a = ls.exponents[k];
      x.exponents.push_back(a);
      // Absolute values are kept so that terms of opposite sign cannot cancel and push the bound
      // too low.
      x.norm_coefs.push_back(std::abs(ls.coefficients[k] * std::pow(2.0 * a / M_PI, 0.75) *
                                      std::sqrt(std::pow(4.0 * a, ls.l)) / std::sqrt(df)));
    }
    x.ang_factor = (ls.pure && ls.l >= 2) ? solid_harmonic_factor(ls.l) : 1.0;
    sh.push_back(std::move(x));
  }

  PairBounds out;
  const std::size_t ns = sh.size();
  out.offsets.reserve(ns * (ns + 1) / 2 + 1);
  out.coarse.reserve(ns * (ns + 1) / 2);
  constexpr double e = 2.718281828459045;
  // This order gives pair (i, j) the position i(i+1)/2 + j in offsets and coarse.
  for (std::size_t i = 0; i < ns; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const Sh& a = sh[i];
      const Sh& b = sh[j];
      double r2 = 0.0;
      for (int x = 0; x < 3; ++x) r2 += (a.center[x] - b.center[x]) * (a.center[x] - b.center[x]);
      const double R = std::sqrt(r2);
      const std::size_t start = out.terms.size();
      out.offsets.push_back(static_cast<std::uint32_t>(start));
      double s0 = 0.0, s1 = 0.0;
      for (std::size_t pa = 0; pa < a.exponents.size(); ++pa)
        for (std::size_t pb = 0; pb < b.exponents.size(); ++pb) {
          const double al = a.exponents[pa], be = b.exponents[pb], p = al + be;
          const double K = std::exp(-(al * be / p) * r2);
          const double w = a.norm_coefs[pa] * b.norm_coefs[pb] * K * a.ang_factor * b.ang_factor;
          // The exponential underflows to zero for distant shells. A pair that loses all its terms
          // gets near = 0, so a positive threshold rejects it.
          if (w == 0.0) continue;
          PrimTerm t;
          for (int x = 0; x < 3; ++x) t.center[x] = (al * a.center[x] + be * b.center[x]) / p;
          const double pa_len = (be / p) * R, pb_len = (al / p) * R;
          // acc[n] is the coefficient of r^n in (r + pa_len)^la (r + pb_len)^lb, which bounds the
          // angular part at distance r from the product centre. For la=1, lb=0 it is
          // acc[0]=pa_len, acc[1]=1.
          double acc[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
          for (int s = 0; s <= a.l; ++s)
            for (int k = 0; k <= b.l; ++k)
              acc[s + k] += binomial(a.l, s) * std::pow(pa_len, a.l - s) * binomial(b.l, k) *
                            std::pow(pb_len, b.l - k);
          // The maximum of r^n exp(-p r^2 / 2) is (n/(e p))^(n/2), reached at r^2 = n/p. Half the
          // exponent is spent on this, so t1 and r1 use p/2 where t0 and r0 use p.
          double Y = 0.0;
          for (int n = 1; n <= 8; ++n)
            if (acc[n] != 0.0) Y += acc[n] * std::pow(n / (e * p), n / 2.0);
          const double t0 = w * (2.0 * M_PI / p) * acc[0];
          const double t1 = w * (4.0 * M_PI / p) * Y;
          // The tiny upward scaling leaves room for rounding, so the stored weight stays on the
          // high side.
          t.w0 = t0 * 1.0000000001;
          t.w1 = t1 * 1.0000000001;
          t.r0 = 0.5 * std::sqrt(M_PI / p);
          t.r1 = 0.5 * std::sqrt(2.0 * M_PI / p);
          out.terms.push_back(t);
          s0 += t0 + t1;
          s1 += t.r0 * t0 + t.r1 * t1;
        }
      std::stable_sort(out.terms.begin() + static_cast<std::ptrdiff_t>(start), out.terms.end(),
                       [](const PrimTerm& x, const PrimTerm& y) { return x.w0 + x.w1 > y.w0 + y.w1; });
      // Product centres lie on the line between the two shells, hence inside this sphere, and dist
      // - radius never exceeds the distance to one of them.
      Coarse c;
      for (int x = 0; x < 3; ++x) c.center[x] = 0.5 * (a.center[x] + b.center[x]);
      c.radius = 0.5 * R;
      c.near = s0 * 1.0000000001 * 1.000000001;
      c.far = s1 * 1.0000000001 * 1.000000001;
      out.coarse.push_back(c);
    }
  // The closing entry lets the last pair read its end from offsets[f + 1] like the others.
  out.offsets.push_back(static_cast<std::uint32_t>(out.terms.size()));
  return out;
}

}  // namespace quelix::integrals
