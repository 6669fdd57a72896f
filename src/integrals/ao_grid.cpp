#include "quelix/integrals/ao_grid.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "quelix/core/memory.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/hermite.hpp"
#include "quelix/integrals/lanes.hpp"

namespace quelix::integrals::ao_grid {
namespace {

constexpr int kMaxL = 4;
constexpr int kMaxFunc = 15;

// One monomial coef * x^a y^b z^c of a component polynomial.
struct Term {
  double coef;
  int a, b, c;
};
using Poly = std::vector<Term>;

const double kS3 = std::sqrt(3.0);
const double kS15 = 3.872983346207417;
const double kS5_8 = 0.7905694150420949;
const double kS3_8 = 0.6123724356957945;
const double kS35 = 5.916079783099616;
const double kS70 = 8.366600265340756;
const double kS5 = 2.23606797749979;
const double kS10 = 3.1622776601683795;

// Component polynomials of every (l, pure), in component order.
struct Tables {
  std::array<std::vector<Poly>, kMaxL + 1> cart, pure;
  Tables() {
    for (int l = 0; l <= kMaxL; ++l)
      for (int a = l; a >= 0; --a)
        for (int b = l - a; b >= 0; --b) cart[l].push_back({{1.0, a, b, l - a - b}});
    pure[0] = cart[0];
    pure[1] = cart[1];
    pure[2] = {{{kS3, 1, 1, 0}},
               {{kS3, 0, 1, 1}},
               {{1.0, 0, 0, 2}, {-0.5, 2, 0, 0}, {-0.5, 0, 2, 0}},
               {{kS3, 1, 0, 1}},
               {{kS3 / 2, 2, 0, 0}, {-kS3 / 2, 0, 2, 0}}};
    pure[3] = {{{3 * kS5_8, 2, 1, 0}, {-kS5_8, 0, 3, 0}},
               {{kS15, 1, 1, 1}},
               {{4 * kS3_8, 0, 1, 2}, {-kS3_8, 2, 1, 0}, {-kS3_8, 0, 3, 0}},
               {{1.0, 0, 0, 3}, {-1.5, 2, 0, 1}, {-1.5, 0, 2, 1}},
               {{4 * kS3_8, 1, 0, 2}, {-kS3_8, 3, 0, 0}, {-kS3_8, 1, 2, 0}},
               {{kS15 / 2, 2, 0, 1}, {-kS15 / 2, 0, 2, 1}},
               {{kS5_8, 3, 0, 0}, {-3 * kS5_8, 1, 2, 0}}};
    const double c4m4 = kS35 / 2, c4m3 = kS70 / 4, c4m2 = kS5 / 2, c4m1 = kS10 / 4, c4p2 = kS5 / 4,
                 c4p4 = kS35 / 8;
    pure[4] = {{{c4m4, 3, 1, 0}, {-c4m4, 1, 3, 0}},
               {{3 * c4m3, 2, 1, 1}, {-c4m3, 0, 3, 1}},
               {{6 * c4m2, 1, 1, 2}, {-c4m2, 3, 1, 0}, {-c4m2, 1, 3, 0}},
               {{4 * c4m1, 0, 1, 3}, {-3 * c4m1, 2, 1, 1}, {-3 * c4m1, 0, 3, 1}},
               {{1.0, 0, 0, 4},
                {-3.0, 2, 0, 2},
                {-3.0, 0, 2, 2},
                {0.375, 4, 0, 0},
                {0.375, 0, 4, 0},
                {0.75, 2, 2, 0}},
               {{4 * c4m1, 1, 0, 3}, {-3 * c4m1, 3, 0, 1}, {-3 * c4m1, 1, 2, 1}},
               {{6 * c4p2, 2, 0, 2}, {-6 * c4p2, 0, 2, 2}, {-c4p2, 4, 0, 0}, {c4p2, 0, 4, 0}},
               {{c4m3, 3, 0, 1}, {-3 * c4m3, 1, 2, 1}},
               {{c4p4, 4, 0, 0}, {-6 * c4p4, 2, 2, 0}, {c4p4, 0, 4, 0}}};
  }
  const std::vector<Poly>& of(int l, bool p) const { return p ? pure[l] : cart[l]; }
  // The largest sum of |coefficients| over the components of each (l, pure): every
  // monomial of degree l is at most r^l in magnitude, so each component is at most
  // this times r^l.
  double coef_sum(int l, bool p) const {
    double most = 0.0;
    for (const Poly& poly : of(l, p)) {
      double s = 0.0;
      for (const Term& t : poly) s += std::abs(t.coef);
      most = std::max(most, s);
    }
    return most;
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

double norm_factor(double alpha, int l) {
  static const double f[] = {1.0, 1.0, 1.7320508075688772, 3.872983346207417, 10.246950765959598};
  double p = 1.0;
  for (int i = 0; i < l; ++i) p *= 4.0 * alpha;
  return std::pow(2.0 * alpha / M_PI, 0.75) * std::sqrt(p) / f[l];
}

struct Radial {
  double r0 = 0, r1 = 0, r2 = 0;
};

// exp(-x) is exactly 0.0 in double precision for every x above this.
constexpr double kExpZero = 746.0;
// Beyond this exp(-x) < 2e-35: times the largest normalised coefficient and the
// (4 a^2 r^2) of a second derivative of the tightest primitives (together below 1e13)
// it stays under 1e-21, far below every screening threshold; the second-derivative
// evaluation, which skips most exponentials of tight primitives with it, takes it
// as zero.
constexpr double kExpNegligible = 80.0;

// With `prims` (from normalised_coefficients): the (exponent, normalised
// coefficient) pairs of the primitives whose coefficient is not zero.
// With `ex` as well: exp(-a r^2) of those primitives, already evaluated (zero
// where it underflows).
Radial radial_sums(const LocatedShell& s, double r2, int order,
                   const std::vector<double>* prims = nullptr, const double* ex = nullptr) {
  Radial out;
  const std::size_t np =
      prims != nullptr ? prims->size() / 2 : std::min(s.exponents.size(), s.coefficients.size());
  for (std::size_t k = 0; k < np; ++k) {
    const double a = prims != nullptr ? (*prims)[2 * k] : s.exponents[k];
    const double c = prims != nullptr
                         ? (*prims)[2 * k + 1]
                         : s.coefficients[k] * norm_factor(a, s.l < 0 ? 0 : std::min(s.l, kMaxL));
    double e;
    if (ex != nullptr) {
      e = ex[k];
      if (e == 0.0) continue;
    } else {
      const double ar2 = a * r2;
      // exp underflows to exactly zero beyond this: the primitive adds nothing.
      if (ar2 > kExpZero) continue;
      e = std::exp(-ar2);
    }
    const double cn = c * e;
    out.r0 += cn;
    if (order >= 1) out.r1 += -2.0 * a * cn;
    if (order >= 2) out.r2 += 4.0 * a * a * cn;
  }
  return out;
}

// The (exponent, normalised coefficient) pairs of every shell, computed once per
// evaluation instead of once per point. Primitives with a zero coefficient (the
// general contractions list every exponent in every contraction) add exactly
// zero and are left out.
std::vector<std::vector<double>> normalised_coefficients(std::span<const LocatedShell> shells) {
  std::vector<std::vector<double>> out(shells.size());
  for (std::size_t s = 0; s < shells.size(); ++s) {
    const LocatedShell& sh = shells[s];
    const std::size_t np = std::min(sh.exponents.size(), sh.coefficients.size());
    const int l = sh.l < 0 ? 0 : std::min(sh.l, kMaxL);
    for (std::size_t k = 0; k < np; ++k) {
      const double c = sh.coefficients[k] * norm_factor(sh.exponents[k], l);
      if (c == 0.0) continue;
      out[s].push_back(sh.exponents[k]);
      out[s].push_back(c);
    }
  }
  return out;
}

// Powers d^0 .. d^4 of one coordinate.
struct Pow {
  double p[kMaxL + 1];
  explicit Pow(double d) {
    p[0] = 1.0;
    for (int i = 1; i <= kMaxL; ++i) p[i] = p[i - 1] * d;
  }
  double operator()(int n) const { return n < 0 ? 0.0 : p[n]; }
};

// Polynomial value, gradient and Hessian of one component.
struct PolyEval {
  double v = 0;
  double g[3] = {0, 0, 0};
  double h[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
};

PolyEval eval_poly(const Poly& poly, const Pow& px, const Pow& py, const Pow& pz, int order) {
  PolyEval e;
  for (const Term& t : poly) {
    const int n[3] = {t.a, t.b, t.c};
    const Pow* P[3] = {&px, &py, &pz};
    double f[3], d1[3], d2[3];
    for (int k = 0; k < 3; ++k) {
      f[k] = (*P[k])(n[k]);
      d1[k] = n[k] * (*P[k])(n[k] - 1);
      d2[k] = n[k] * (n[k] - 1) * (*P[k])(n[k] - 2);
    }
    e.v += t.coef * f[0] * f[1] * f[2];
    if (order < 1) continue;
    e.g[0] += t.coef * d1[0] * f[1] * f[2];
    e.g[1] += t.coef * f[0] * d1[1] * f[2];
    e.g[2] += t.coef * f[0] * f[1] * d1[2];
    if (order < 2) continue;
    // Each product takes, axis by axis in x, y, z order, the factor of that axis:
    // d2 on the axis of a diagonal entry, d1 on the two axes of an off-diagonal one.
    const double hxx = d2[0] * f[1] * f[2], hyy = f[0] * d2[1] * f[2], hzz = f[0] * f[1] * d2[2];
    const double hxy = d1[0] * d1[1] * f[2], hxz = d1[0] * f[1] * d1[2], hyz = f[0] * d1[1] * d1[2];
    e.h[0][0] += t.coef * hxx;
    e.h[1][1] += t.coef * hyy;
    e.h[2][2] += t.coef * hzz;
    e.h[0][1] += t.coef * hxy;
    e.h[1][0] += t.coef * hxy;
    e.h[0][2] += t.coef * hxz;
    e.h[2][0] += t.coef * hxz;
    e.h[1][2] += t.coef * hyz;
    e.h[2][1] += t.coef * hyz;
  }
  return e;
}

// The value and gradient of one component: the same sums as eval_poly at order 1,
// without the second-derivative work.
struct PolyEval1 {
  double v = 0;
  double g[3] = {0, 0, 0};
};

inline double pow_or_zero(const Pow& p, int n) { return n < 0 ? 0.0 : p.p[n]; }

PolyEval1 eval_poly1(const Poly& poly, const Pow& px, const Pow& py, const Pow& pz) {
  PolyEval1 e;
  for (const Term& t : poly) {
    const double f0 = px.p[t.a], f1 = py.p[t.b], f2 = pz.p[t.c];
    const double d0 = t.a * pow_or_zero(px, t.a - 1), d1 = t.b * pow_or_zero(py, t.b - 1),
                 d2 = t.c * pow_or_zero(pz, t.c - 1);
    e.v += t.coef * f0 * f1 * f2;
    e.g[0] += t.coef * d0 * f1 * f2;
    e.g[1] += t.coef * f0 * d1 * f2;
    e.g[2] += t.coef * f0 * f1 * d2;
  }
  return e;
}

// Values (and derivatives up to `order`) of one shell at one displacement;
// val[m], grad[c][m], hess[a][b][m].
void eval_shell_deriv(const LocatedShell& s, double dx, double dy, double dz, int order,
                      double* val, double (*grad)[kMaxFunc], double (*hess)[3][kMaxFunc],
                      const std::vector<double>* prims = nullptr, const double* ex = nullptr) {
  const double r2 = dx * dx + dy * dy + dz * dz;
  const Radial R = radial_sums(s, r2, order, prims, ex);
  if (s.l > kMaxL || s.l < 0) throw GtoEvalError::unsupported_l(s.l);
  const double d[3] = {dx, dy, dz};
  // s and p shells, the most frequent, written out: the same products as the
  // polynomial tables give for them.
  if (order == 1 && s.l == 0) {
    val[0] = R.r0;
    for (int a = 0; a < 3; ++a) grad[a][0] = d[a] * R.r1;
    return;
  }
  if (order == 1 && s.l == 1) {
    for (int m = 0; m < 3; ++m) {
      val[m] = d[m] * R.r0;
      for (int a = 0; a < 3; ++a) grad[a][m] = (a == m ? R.r0 : 0.0) + d[m] * d[a] * R.r1;
    }
    return;
  }
  if (order == 1 && s.l == 2 && s.pure) {
    // The pure d components xy, yz, z^2 - (x^2 + y^2) / 2, xz and (x^2 - y^2) sqrt(3) / 2,
    // with their gradients: the same products, in the same order, as the
    // polynomial tables give for them.
    const double x = dx, y = dy, z = dz;
    const double h = kS3 / 2;
    const double v[5] = {(kS3 * x) * y, (kS3 * y) * z, (z * z + -0.5 * (x * x)) + -0.5 * (y * y),
                         (kS3 * x) * z, h * (x * x) + -h * (y * y)};
    const double g[3][5] = {{kS3 * y, 0.0, -0.5 * (2.0 * x), kS3 * z, h * (2.0 * x)},
                            {kS3 * x, kS3 * z, -0.5 * (2.0 * y), 0.0, -h * (2.0 * y)},
                            {0.0, kS3 * y, 2.0 * z, kS3 * x, 0.0}};
    for (int m = 0; m < 5; ++m) {
      val[m] = v[m] * R.r0;
      for (int a = 0; a < 3; ++a) grad[a][m] = g[a][m] * R.r0 + v[m] * d[a] * R.r1;
    }
    return;
  }
  // Second derivatives of s and p shells, written out likewise.
  if (order == 2 && s.l == 0) {
    val[0] = R.r0;
    for (int a = 0; a < 3; ++a) {
      grad[a][0] = d[a] * R.r1;
      for (int b = 0; b < 3; ++b) hess[a][b][0] = d[a] * d[b] * R.r2 + (a == b ? R.r1 : 0.0);
    }
    return;
  }
  if (order == 2 && s.l == 1) {
    for (int m = 0; m < 3; ++m) {
      val[m] = d[m] * R.r0;
      for (int a = 0; a < 3; ++a) {
        grad[a][m] = (a == m ? R.r0 : 0.0) + d[m] * d[a] * R.r1;
        for (int b = 0; b < 3; ++b) {
          const double g = (a == m ? d[b] : 0.0) + (b == m ? d[a] : 0.0);
          hess[a][b][m] = g * R.r1 + d[m] * (d[a] * d[b] * R.r2 + (a == b ? R.r1 : 0.0));
        }
      }
    }
    return;
  }
  const std::vector<Poly>& comps = tables().of(s.l, s.pure && s.l >= 2);
  const Pow px(dx), py(dy), pz(dz);
  if (order == 1) {
    for (std::size_t m = 0; m < comps.size(); ++m) {
      const PolyEval1 P = eval_poly1(comps[m], px, py, pz);
      val[m] = P.v * R.r0;
      for (int a = 0; a < 3; ++a) grad[a][m] = P.g[a] * R.r0 + P.v * d[a] * R.r1;
    }
    return;
  }
  for (std::size_t m = 0; m < comps.size(); ++m) {
    const PolyEval P = eval_poly(comps[m], px, py, pz, order);
    val[m] = P.v * R.r0;
    if (order < 1) continue;
    for (int a = 0; a < 3; ++a) grad[a][m] = P.g[a] * R.r0 + P.v * d[a] * R.r1;
    if (order < 2) continue;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b)
        hess[a][b][m] = P.h[a][b] * R.r0 + (P.g[a] * d[b] + P.g[b] * d[a]) * R.r1 +
                        P.v * (d[a] * d[b] * R.r2 + (a == b ? R.r1 : 0.0));
  }
}

std::vector<std::size_t> first_functions(std::span<const LocatedShell> shells) {
  std::vector<std::size_t> first;
  first.reserve(shells.size());
  std::size_t off = 0;
  for (const LocatedShell& s : shells) {
    first.push_back(off);
    off += shell_nfunc(s.l, s.pure);
  }
  return first;
}

// Runs item(p) for every point, in parallel when `parallel`; the first error
// stops the remaining items and is rethrown.
template <class Item>
void for_points(std::size_t npts, bool parallel, Item&& item) {
  if (!parallel) {
    for (std::size_t p = 0; p < npts; ++p) item(p);
    return;
  }
  std::atomic<bool> stop{false};
  std::once_flag once;
  std::exception_ptr first;
  core::pool::parallel_for(0, npts, 16, [&](std::size_t p) {
    if (stop.load(std::memory_order_relaxed)) return;
    try {
      item(p);
    } catch (...) {
      std::call_once(once, [&] { first = std::current_exception(); });
      stop.store(true);
    }
  });
  if (first) std::rethrow_exception(first);
}

// Values (and derivatives up to `order`) of every function at every point into
// values, gradients (3 planes) and hessians (9 planes) of nbf x npts each.
void eval_points_into(std::span<const LocatedShell> shells, std::size_t nbf,
                      std::span<const Point> points, int order, bool parallel, double* values,
                      double* gradients, double* hessians) {
  const std::size_t npts = points.size();
  const std::vector<std::size_t> first = first_functions(shells);
  const std::size_t plane = nbf * npts;
  const std::vector<std::vector<double>> prims = normalised_coefficients(shells);
  std::vector<std::size_t> nfunc(shells.size());
  for (std::size_t s = 0; s < shells.size(); ++s)
    nfunc[s] = shell_nfunc(shells[s].l, shells[s].pure);
  auto one = [&](std::size_t s, std::size_t p, const double* ex) {
    double val[kMaxFunc];
    double grad[3][kMaxFunc];
    double hess[3][3][kMaxFunc];
    const LocatedShell& sh = shells[s];
    eval_shell_deriv(sh, points[p][0] - sh.center[0], points[p][1] - sh.center[1],
                     points[p][2] - sh.center[2], order, val, grad, hess, &prims[s], ex);
    const std::size_t nf = nfunc[s];
    for (std::size_t m = 0; m < nf; ++m) {
      const std::size_t at = (first[s] + m) * npts + p;
      values[at] = val[m];
      if (order >= 1)
        for (int a = 0; a < 3; ++a) gradients[a * plane + at] = grad[a][m];
      if (order >= 2)
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) hessians[(a * 3 + b) * plane + at] = hess[a][b][m];
    }
  };
  if (!parallel) {
    // Shell by shell, each shell's rows written along the points. The shells of
    // one centre share their exponentials: general contractions repeat the same
    // exponents in several shells.
    thread_local std::vector<double> expo, table;
    thread_local std::vector<std::uint32_t> slot;
    for (std::size_t s0 = 0; s0 < shells.size();) {
      std::size_t s1 = s0 + 1;
      while (s1 < shells.size() && shells[s1].center == shells[s0].center) ++s1;
      expo.clear();
      slot.clear();
      std::size_t most = 0;
      for (std::size_t s = s0; s < s1; ++s) {
        const std::size_t np = prims[s].size() / 2;
        most = std::max(most, np);
        for (std::size_t k = 0; k < np; ++k) {
          const double a = prims[s][2 * k];
          const auto at = std::find(expo.begin(), expo.end(), a);
          slot.push_back(static_cast<std::uint32_t>(at - expo.begin()));
          if (at == expo.end()) expo.push_back(a);
        }
      }
      const auto& c = shells[s0].center;
      table.resize(expo.size() * npts);
      for (std::size_t p = 0; p < npts; ++p) {
        const double dx = points[p][0] - c[0], dy = points[p][1] - c[1], dz = points[p][2] - c[2];
        const double r2 = dx * dx + dy * dy + dz * dz;
        for (std::size_t u = 0; u < expo.size(); ++u) {
          const double ar2 = expo[u] * r2;
          table[p * expo.size() + u] = ar2 > kExpZero ? 0.0 : std::exp(-ar2);
        }
      }
      std::vector<double> ex(most);
      std::size_t off = 0;
      for (std::size_t s = s0; s < s1; ++s) {
        const std::size_t np = prims[s].size() / 2;
        const LocatedShell& sh = shells[s];
        for (std::size_t p = 0; p < npts; ++p) {
          const double* row = table.data() + p * expo.size();
          for (std::size_t k = 0; k < np; ++k) ex[k] = row[slot[off + k]];
          if (order != 1) {
            one(s, p, ex.data());
            continue;
          }
          // Values and gradients only: straight to the four rows of each function.
          double val[kMaxFunc];
          double grad[3][kMaxFunc];
          eval_shell_deriv(sh, points[p][0] - sh.center[0], points[p][1] - sh.center[1],
                           points[p][2] - sh.center[2], 1, val, grad, nullptr, &prims[s],
                           ex.data());
          double* v = values + first[s] * npts + p;
          double* g = gradients + first[s] * npts + p;
          for (std::size_t m = 0; m < nfunc[s]; ++m) {
            v[m * npts] = val[m];
            g[m * npts] = grad[0][m];
            g[plane + m * npts] = grad[1][m];
            g[2 * plane + m * npts] = grad[2][m];
          }
        }
        off += np;
      }
      s0 = s1;
    }
    return;
  }
  for_points(npts, parallel, [&](std::size_t p) {
    for (std::size_t s = 0; s < shells.size(); ++s) one(s, p, nullptr);
  });
}

AoValues eval_points(std::span<const LocatedShell> shells, std::size_t nbf,
                     std::span<const Point> points, int order) {
  AoValues out;
  const std::size_t npts = points.size();
  out.nbf = nbf;
  out.npts = npts;
  out.values.assign(nbf * npts, 0.0);
  if (order >= 1) out.gradients.assign(3 * nbf * npts, 0.0);
  if (order >= 2) out.hessians.assign(9 * nbf * npts, 0.0);
  eval_points_into(shells, nbf, points, order, nbf * npts > 49999, out.values.data(),
                   out.gradients.data(), out.hessians.data());
  return out;
}

using lanes::kLanes;
using lanes::load4;
using lanes::splat4;
using lanes::V4;

// Stores the lanes of points p .. p + 3 that exist (the last block may be short).
[[gnu::always_inline]] inline void store4(double* row, std::size_t p, std::size_t n, V4 v) {
  if (p + kLanes <= n) {
    std::memcpy(row + p, &v, sizeof v);
    return;
  }
  double tmp[kLanes];
  std::memcpy(tmp, &v, sizeof v);
  for (std::size_t j = 0; p + j < n; ++j) row[p + j] = tmp[j];
}

// Output rows of one component: the value, three gradient and six second-derivative
// planes (xx, xy, xz, yy, yz, zz).
struct Component2 {
  double* v;
  double* g[3];
  double* h[6];
};

// The per-point quantities of one shell on a block of four points that every
// component shares: the displacement d, the radial sums R0, R1, and d_a R1 and
// d_a d_b R2 + delta_ab R1 (in the order of the six planes).
struct Radial4 {
  V4 d[3], r0, r1, t[3], q[6];
};

constexpr int kPa[6] = {0, 0, 0, 1, 1, 2}, kPb[6] = {0, 1, 2, 1, 2, 2};

// d_a d_b (P R) = Pab R0 + (Pa d_b + Pb d_a) R1 + P (d_a d_b R2 + delta_ab R1),
// d_a (P R) = Pa R0 + P d_a R1.
[[gnu::always_inline]] inline void put4(const Component2& c, std::size_t p, std::size_t n, V4 P, const V4 Pa[3],
                 const V4 Pab[6], const Radial4& R) {
  store4(c.v, p, n, P * R.r0);
  for (int a = 0; a < 3; ++a) store4(c.g[a], p, n, Pa[a] * R.r0 + P * R.t[a]);
  for (int i = 0; i < 6; ++i) {
    const int a = kPa[i], b = kPb[i];
    store4(c.h[i], p, n, Pab[i] * R.r0 + (Pa[a] * R.d[b] + Pa[b] * R.d[a]) * R.r1 + P * R.q[i]);
  }
}

// Shell by shell over all points: the exponentials of the shells of one centre once
// per point, the radial sums once per shell and point, the components written out
// for s, p and pure d and from the polynomial tables for the rest, four points at a
// time.
[[gnu::always_inline]] inline void hess6_body(std::span<const LocatedShell> shells, std::size_t nbf,
                                              std::span<const Point> points, double* values,
                                              double* gradients, double* hessians) {
  const std::size_t n = points.size(), plane = nbf * n;
  const std::size_t np4 = (n + kLanes - 1) / kLanes * kLanes;  // padded point count
  const std::vector<std::vector<double>> prims = normalised_coefficients(shells);
  thread_local std::vector<double> expo, table, disp, radial;
  thread_local std::vector<std::uint32_t> slot;
  std::size_t row = 0;
  for (std::size_t s0 = 0; s0 < shells.size();) {
    std::size_t s1 = s0 + 1;
    while (s1 < shells.size() && shells[s1].center == shells[s0].center) ++s1;
    expo.clear();
    slot.clear();
    for (std::size_t s = s0; s < s1; ++s)
      for (std::size_t k = 0; k < prims[s].size() / 2; ++k) {
        const double a = prims[s][2 * k];
        const auto at = std::find(expo.begin(), expo.end(), a);
        slot.push_back(static_cast<std::uint32_t>(at - expo.begin()));
        if (at == expo.end()) expo.push_back(a);
      }
    const auto& c = shells[s0].center;
    // Displacements as three padded rows (the padding lanes sit on the centre and
    // are never stored), the exponentials as one padded row per exponent.
    disp.assign(3 * np4, 0.0);
    table.resize(expo.size() * np4);
    for (std::size_t p = 0; p < np4; ++p) {
      double dx = 0.0, dy = 0.0, dz = 0.0;
      if (p < n) {
        dx = points[p][0] - c[0];
        dy = points[p][1] - c[1];
        dz = points[p][2] - c[2];
      }
      disp[p] = dx;
      disp[np4 + p] = dy;
      disp[2 * np4 + p] = dz;
      const double r2 = dx * dx + dy * dy + dz * dz;
      for (std::size_t u = 0; u < expo.size(); ++u) {
        const double ar2 = expo[u] * r2;
        table[u * np4 + p] = ar2 > kExpNegligible ? 0.0 : std::exp(-ar2);
      }
    }
    radial.resize(3 * np4);
    std::size_t off = 0;
    for (std::size_t s = s0; s < s1; ++s) {
      const LocatedShell& sh = shells[s];
      if (sh.l > kMaxL || sh.l < 0) throw GtoEvalError::unsupported_l(sh.l);
      const std::size_t np = prims[s].size() / 2, nf = shell_nfunc(sh.l, sh.pure);
      double* r0 = radial.data();
      double* r1 = r0 + np4;
      double* r2 = r1 + np4;
      for (std::size_t p = 0; p < np4; p += kLanes) {
        V4 s0v = splat4(0.0), s1v = s0v, s2v = s0v;
        for (std::size_t k = 0; k < np; ++k) {
          const double a = prims[s][2 * k], cf = prims[s][2 * k + 1];
          const V4 cn = splat4(cf) * load4(table.data() + slot[off + k] * np4 + p);
          s0v += cn;
          s1v += splat4(-2.0 * a) * cn;
          s2v += splat4(4.0 * a * a) * cn;
        }
        std::memcpy(r0 + p, &s0v, sizeof s0v);
        std::memcpy(r1 + p, &s1v, sizeof s1v);
        std::memcpy(r2 + p, &s2v, sizeof s2v);
      }
      off += np;
      Component2 comp[kMaxFunc];
      for (std::size_t m = 0; m < nf; ++m) {
        const std::size_t at = (row + m) * n;
        comp[m].v = values + at;
        for (std::size_t a = 0; a < 3; ++a) comp[m].g[a] = gradients + a * plane + at;
        for (std::size_t i = 0; i < 6; ++i) comp[m].h[i] = hessians + i * plane + at;
      }
      const std::vector<Poly>& polys = tables().of(sh.l, sh.pure && sh.l >= 2);
      const V4 zero = splat4(0.0), one = splat4(1.0);
      const V4 zero6[6] = {zero, zero, zero, zero, zero, zero};
      for (std::size_t p = 0; p < n; p += kLanes) {
        Radial4 R;
        for (int a = 0; a < 3; ++a) R.d[a] = load4(disp.data() + a * np4 + p);
        R.r0 = load4(r0 + p);
        R.r1 = load4(r1 + p);
        const V4 rr2 = load4(r2 + p);
        for (int a = 0; a < 3; ++a) R.t[a] = R.d[a] * R.r1;
        for (int i = 0; i < 6; ++i) {
          R.q[i] = R.d[kPa[i]] * R.d[kPb[i]] * rr2;
          if (kPa[i] == kPb[i]) R.q[i] += R.r1;
        }
        if (sh.l == 0) {
          const V4 pa[3] = {zero, zero, zero};
          put4(comp[0], p, n, one, pa, zero6, R);
        } else if (sh.l == 1) {
          for (int m = 0; m < 3; ++m) {
            const V4 pa[3] = {m == 0 ? one : zero, m == 1 ? one : zero, m == 2 ? one : zero};
            put4(comp[m], p, n, R.d[m], pa, zero6, R);
          }
        } else if (sh.l == 2 && sh.pure) {
          const V4 x = R.d[0], y = R.d[1], z = R.d[2];
          const V4 s3 = splat4(kS3), h3 = splat4(kS3 / 2), half = splat4(-0.5), two = splat4(2.0);
          const V4 P[5] = {(s3 * x) * y, (s3 * y) * z, (z * z + half * (x * x)) + half * (y * y),
                           (s3 * x) * z, h3 * (x * x) - h3 * (y * y)};
          const V4 Pa[5][3] = {{s3 * y, s3 * x, zero},
                               {zero, s3 * z, s3 * y},
                               {-x, -y, two * z},
                               {s3 * z, zero, s3 * x},
                               {s3 * x, -(s3 * y), zero}};
          static const double kPab[5][6] = {{0, kS3, 0, 0, 0, 0},
                                            {0, 0, 0, 0, kS3, 0},
                                            {-1, 0, 0, -1, 0, 2},
                                            {0, 0, kS3, 0, 0, 0},
                                            {kS3, 0, 0, -kS3, 0, 0}};
          for (int m = 0; m < 5; ++m) {
            V4 pab[6];
            for (int i = 0; i < 6; ++i) pab[i] = splat4(kPab[m][i]);
            put4(comp[m], p, n, P[m], Pa[m], pab, R);
          }
        } else {
          // The polynomials point by point, then the same vector assembly.
          double P[kMaxFunc][kLanes], Pa[kMaxFunc][3][kLanes], Pab[kMaxFunc][6][kLanes];
          for (std::size_t j = 0; j < kLanes; ++j) {
            const std::size_t q = std::min(p + j, n - 1);
            const Pow px(disp[q]), py(disp[np4 + q]), pz(disp[2 * np4 + q]);
            for (std::size_t m = 0; m < nf; ++m) {
              const PolyEval e = eval_poly(polys[m], px, py, pz, 2);
              P[m][j] = e.v;
              for (int a = 0; a < 3; ++a) Pa[m][a][j] = e.g[a];
              for (int i = 0; i < 6; ++i) Pab[m][i][j] = e.h[kPa[i]][kPb[i]];
            }
          }
          for (std::size_t m = 0; m < nf; ++m) {
            V4 pa[3], pab[6];
            for (int a = 0; a < 3; ++a) pa[a] = load4(Pa[m][a]);
            for (int i = 0; i < 6; ++i) pab[i] = load4(Pab[m][i]);
            put4(comp[m], p, n, load4(P[m]), pa, pab, R);
          }
        }
      }
      row += nf;
    }
    s0 = s1;
  }
}

// The same body compiled twice: for processors with 256-bit vector registers (the four
// lanes in one register, without spilling) and for any x86-64. Both do the same
// operations in the same order (no contraction into fused multiply-adds), so the
// numbers do not depend on which one runs.
[[gnu::target("avx2")]] void eval_hess6_avx2(std::span<const LocatedShell> shells, std::size_t nbf,
                                            std::span<const Point> points, double* values,
                                            double* gradients, double* hessians) {
  hess6_body(shells, nbf, points, values, gradients, hessians);
}

void eval_hess6_plain(std::span<const LocatedShell> shells, std::size_t nbf,
                      std::span<const Point> points, double* values, double* gradients,
                      double* hessians) {
  hess6_body(shells, nbf, points, values, gradients, hessians);
}

void eval_hess6_into(std::span<const LocatedShell> shells, std::size_t nbf,
                     std::span<const Point> points, double* values, double* gradients,
                     double* hessians) {
  static const bool avx2 = hermite::cpu_has_avx2_fma();
  (avx2 ? eval_hess6_avx2 : eval_hess6_plain)(shells, nbf, points, values, gradients, hessians);
}

}  // namespace

GtoEvalError GtoEvalError::missing_element(std::int32_t z) {
  return {Kind::MissingElement, fmt::format("no basis shells for Z={} in basis set", z),
          fmt::format("MissingElement {{ z: {} }}", z)};
}
GtoEvalError GtoEvalError::unsupported_l(std::int32_t l) {
  return {Kind::UnsupportedL,
          fmt::format("angular momentum l={} not supported for grid evaluation (only s, p, d, f, g)", l),
          fmt::format("UnsupportedL {{ l: {} }}", l)};
}
GtoEvalError GtoEvalError::out_of_budget(std::string text) {
  std::string debug = fmt::format("OutOfBudget({:?})", text);
  return {Kind::OutOfBudget, std::move(text), std::move(debug)};
}

GridSpec GridSpec::bounding_box(const core::Molecule& mol, double margin, double spacing) {
  constexpr double big = std::numeric_limits<double>::max();
  std::array<double, 3> lo{big, big, big}, hi{-big, -big, -big};
  for (const core::Atom& a : mol.atoms)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], a.position[k]);
      hi[k] = std::max(hi[k], a.position[k]);
    }
  GridSpec g;
  for (int k = 0; k < 3; ++k) {
    g.origin[k] = lo[k] - margin;
    const double n = std::ceil((hi[k] - lo[k] + 2.0 * margin) / spacing);
    if (!(n > 0.0))
      g.counts[k] = 0;
    else if (n >= 18446744073709551615.0)
      g.counts[k] = std::numeric_limits<std::size_t>::max();
    else
      g.counts[k] = static_cast<std::size_t>(n);
    g.axes[k] = {0.0, 0.0, 0.0};
    g.axes[k][k] = spacing;
  }
  return g;
}

std::size_t shell_nfunc(std::int32_t l, bool pure) noexcept {
  if (l < 0) return 0;
  const auto L = static_cast<std::size_t>(l);
  return pure ? 2 * L + 1 : (L + 1) * (L + 2) / 2;
}

std::vector<LocatedShell> collect_shells(const core::Molecule& mol, const core::BasisSet& basis) {
  std::vector<LocatedShell> out;
  for (const core::Atom& a : mol.atoms) {
    const std::vector<core::Shell>* shells = basis.for_element(a.z);
    if (shells == nullptr) throw GtoEvalError::missing_element(a.z);
    for (const core::Shell& s : *shells)
      out.push_back(LocatedShell{s.exponents, s.coefficients, a.position, s.l, s.pure});
  }
  return out;
}

std::size_t nbasis(std::span<const LocatedShell> shells) {
  std::size_t n = 0;
  for (const LocatedShell& s : shells) n += shell_nfunc(s.l, s.pure);
  return n;
}

std::size_t nbasis(const core::Molecule& mol, const core::BasisSet& basis) {
  return nbasis(collect_shells(mol, basis));
}

double shell_extent(const LocatedShell& shell, double threshold) {
  const int l = shell.l < 0 ? 0 : std::min(shell.l, kMaxL);
  const std::size_t np = std::min(shell.exponents.size(), shell.coefficients.size());
  // A bound of |value| and |gradient| at radius r: the largest pure or Cartesian
  // component coefficient (below 6) times sum_k |c_k N_k| r^l e^{-a r^2}
  // (1 + l / r + 2 a r).
  auto bound = [&](double r) {
    double s = 0.0;
    for (std::size_t k = 0; k < np; ++k) {
      const double a = shell.exponents[k];
      const double c = std::abs(shell.coefficients[k]) * norm_factor(a, l);
      s += c * std::pow(r, l) * std::exp(-a * r * r) * (1.0 + (r > 0 ? l / r : 0.0) + 2.0 * a * r);
    }
    return 6.0 * s;
  };
  // Scan inwards from far outside every primitive's range: the first radius
  // whose bound reaches the threshold is the extent.
  constexpr double kStep = 0.05, kFar = 100.0;
  for (double r = kFar; r > 0.0; r -= kStep)
    if (bound(r) >= threshold) return std::min(kFar, r + kStep);
  return 0.0;
}

double shell_bound(const LocatedShell& shell, double rmin, double rmax, int order) {
  if (shell.l > kMaxL || shell.l < 0) throw GtoEvalError::unsupported_l(shell.l);
  const int l = shell.l;
  const double s = tables().coef_sum(l, shell.pure && l >= 2);
  // With P a component polynomial (|P| <= s r^l, |d_a P| <= s l r^(l-1),
  // |d_a d_b P| <= s l (l-1) r^(l-2)) and the radial sums R0, R1, R2 bounded by
  // A0 = sum |c| e^(-a r^2), A1 = sum 2 a |c| e^(-a r^2), A2 = sum 4 a^2 |c| e^(-a r^2):
  //   |value|  <= s r^l A0
  //   |d_a|    <= s (l r^(l-1) A0 + r^(l+1) A1)
  //   |d_a d_b| <= s (l (l-1) r^(l-2) A0 + (2 l + 1) r^l A1 + r^(l+2) A2).
  // The exponentials fall with r and the powers grow: the first are taken at rmin,
  // the second at rmax, so the bound holds over the whole range.
  const std::size_t np = std::min(shell.exponents.size(), shell.coefficients.size());
  double a0 = 0.0, a1 = 0.0, a2 = 0.0;
  for (std::size_t k = 0; k < np; ++k) {
    const double a = shell.exponents[k];
    const double c = std::abs(shell.coefficients[k] * norm_factor(a, l)) * std::exp(-a * rmin * rmin);
    a0 += c;
    a1 += 2.0 * a * c;
    a2 += 4.0 * a * a * c;
  }
  auto pw = [&](int n) { return n <= 0 ? 1.0 : std::pow(rmax, n); };
  double bound = pw(l) * a0;
  if (order >= 1) bound = std::max(bound, (l > 0 ? l * pw(l - 1) * a0 : 0.0) + pw(l + 1) * a1);
  if (order >= 2)
    bound = std::max(bound, (l > 1 ? l * (l - 1) * pw(l - 2) * a0 : 0.0) + (2 * l + 1) * pw(l) * a1 +
                                pw(l + 2) * a2);
  return s * bound;
}

void eval_shell(const LocatedShell& shell, std::span<double> out, double dx, double dy, double dz) {
  double val[kMaxFunc];
  eval_shell_deriv(shell, dx, dy, dz, 0, val, nullptr, nullptr);
  const std::size_t nf = shell_nfunc(shell.l, shell.pure);
  QUELIX_ASSERT(out.size() >= nf, "eval_shell output slice shorter than the shell");
  for (std::size_t m = 0; m < nf; ++m) out[m] = val[m];
}

Mat eval_basis_on_points(const core::Molecule& mol, const core::BasisSet& basis,
                         std::span<const Point> points) {
  const std::vector<LocatedShell> shells = collect_shells(mol, basis);
  const std::size_t nbf = nbasis(shells);
  const AoValues v = eval_points(shells, nbf, points, 0);
  Mat out(nbf, points.size());
  std::copy(v.values.begin(), v.values.end(), out.data());
  return out;
}

std::uint64_t ao_grid_bytes(AoGridKind kind, std::size_t nbf, std::size_t npts) noexcept {
  const std::uint64_t arrays = kind == AoGridKind::ValueAndGrad ? 4 : 13;
  return core::sat_mul(core::sat_mul(core::sat_mul(nbf, arrays), npts), 8);
}

void check_ao_grid_budget(AoGridKind kind, std::size_t nbf, std::size_t npts) {
  const std::uint64_t needed = ao_grid_bytes(kind, nbf, npts);
  const std::uint64_t budget = core::resolve_budget_bytes(std::nullopt);
  if (budget < needed)
    throw GtoEvalError::out_of_budget(fmt::format(
        "DFT AO-grid buffer ({}) needs {:.2f} GB (nbf={}, npts={}) but the budget is {:.2f} GB — "
        "raise [memory] budget_gb / QUELIX_MEM_BUDGET_GB, use a smaller grid, or a smaller basis",
        kind == AoGridKind::ValueAndGrad ? "ValueAndGrad" : "ValueGradHess",
        static_cast<double>(needed) / 1e9, nbf, npts, static_cast<double>(budget) / 1e9));
}

AoValues eval_basis_and_grad_on_points(const core::Molecule& mol, const core::BasisSet& basis,
                                       std::span<const Point> points) {
  const std::vector<LocatedShell> shells = collect_shells(mol, basis);
  const std::size_t nbf = nbasis(shells);
  check_ao_grid_budget(AoGridKind::ValueAndGrad, nbf, points.size());
  return eval_points(shells, nbf, points, 1);
}

AoValues eval_basis_and_grad_on_points_unchecked(std::span<const LocatedShell> shells,
                                                 std::size_t nbf, std::span<const Point> points) {
  return eval_points(shells, nbf, points, 1);
}

void eval_basis_and_grad_into(std::span<const LocatedShell> shells, std::size_t nbf,
                              std::span<const Point> points, double* values, double* gradients) {
  QUELIX_ASSERT(nbasis(shells) == nbf, "the function count must be the shells' own");
  eval_points_into(shells, nbf, points, 1, false, values, gradients, nullptr);
}

void eval_basis_grad_hess6_into(std::span<const LocatedShell> shells, std::size_t nbf,
                                std::span<const Point> points, double* values, double* gradients,
                                double* hessians) {
  QUELIX_ASSERT(nbasis(shells) == nbf, "the function count must be the shells' own");
  eval_hess6_into(shells, nbf, points, values, gradients, hessians);
}

AoValues eval_basis_grad_hess_on_points(const core::Molecule& mol, const core::BasisSet& basis,
                                        std::span<const Point> points) {
  const std::vector<LocatedShell> shells = collect_shells(mol, basis);
  const std::size_t nbf = nbasis(shells);
  check_ao_grid_budget(AoGridKind::ValueGradHess, nbf, points.size());
  return eval_points(shells, nbf, points, 2);
}

AoValues eval_basis_grad_hess_on_points_unchecked(std::span<const LocatedShell> shells,
                                                  std::size_t nbf, std::span<const Point> points) {
  return eval_points(shells, nbf, points, 2);
}

Mat eval_basis_on_grid(const core::Molecule& mol, const core::BasisSet& basis, const GridSpec& grid) {
  const std::vector<LocatedShell> shells = collect_shells(mol, basis);
  const std::size_t nbf = nbasis(shells);
  const std::size_t nx = grid.counts[0], ny = grid.counts[1], nz = grid.counts[2];
  const std::uint64_t npts = core::sat_mul(core::sat_mul(nx, ny), nz);
  try {
    core::check_alloc(fmt::format("cube AO-on-grid (nbf={}, npts={} = {}\u00d7{}\u00d7{})", nbf, npts,
                                  nx, ny, nz),
                      core::sat_mul(core::sat_mul(nbf, npts), 8),
                      core::resolve_budget_bytes(std::nullopt));
  } catch (const QuelixError& e) {
    throw GtoEvalError::out_of_budget(e.display());
  }
  Mat out = Mat::Zero(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(npts));
  const std::vector<std::size_t> first = first_functions(shells);
  auto item = [&](std::size_t p) {
    const std::size_t i = p / (ny * nz), j = (p % (ny * nz)) / nz, k = p % nz;
    // A fine grid takes seconds: a stop is seen within one row of points.
    if (k == 0) core::poll_interrupt();
    const double x = grid.origin[0] + static_cast<double>(i) * grid.axes[0][0];
    const double y = grid.origin[1] + static_cast<double>(j) * grid.axes[1][1];
    const double z = grid.origin[2] + static_cast<double>(k) * grid.axes[2][2];
    double val[kMaxFunc];
    for (std::size_t s = 0; s < shells.size(); ++s) {
      const LocatedShell& sh = shells[s];
      eval_shell_deriv(sh, x - sh.center[0], y - sh.center[1], z - sh.center[2], 0, val, nullptr,
                       nullptr);
      for (std::size_t m = 0; m < shell_nfunc(sh.l, sh.pure); ++m)
        out(static_cast<Eigen::Index>(first[s] + m), static_cast<Eigen::Index>(p)) = val[m];
    }
  };
  for_points(npts, npts >= 512, item);
  return out;
}

}  // namespace quelix::integrals::ao_grid
