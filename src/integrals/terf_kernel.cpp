// Tempered error-function kernels: boundary-function tables, series and the
// McMurchie-Davidson blocks built on them.

#include "terf_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "quelix/integrals/ffi.hpp"

namespace quelix::integrals::detail {

namespace {

// Interpolation points per table axis; interp_G sizes its weight arrays by it, and one value of G
// combines up to 10 x 10 table entries.
constexpr int kStencil = 10;
constexpr double kTwoPi52 = 34.986836655249725;  // 2 pi^(5/2)

// a*b unless it overflows 64 bits.
bool mul_u64(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// Reads a header of four 32-bit counts followed by the doubles, both in the machine's own byte
// order. On false, t may be partly filled; load_terfc_tables then drops the whole set.
bool read_table(const std::string& path, const TerfcTableSpec& spec, TerfcTable& t) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 16) return false;
  in.seekg(0);
  std::int32_t header[4];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  t.nT = header[0];
  t.nU = header[1];
  t.nM = header[2];
  t.nK = header[3];
  // Zero and negative counts end here too, before the casts to unsigned below could turn them into
  // huge sizes.
  if (t.nT < 2 || t.nU < 2 || t.nM < 24 || t.nK < 12) return false;
  // The grid must reach Tmax and Umax: interpolation never extrapolates.
  if (t.nT < spec.tmax * spec.ppu + 1 || t.nU < spec.umax * spec.ppu + 1) return false;
  // The value count is multiplied out with overflow checks and compared with the file size before
  // the resize, so a damaged header can neither wrap to a small count nor ask for more memory than
  // the file has data. Bytes after the table are ignored.
  std::uint64_t count = 0, bytes = 0;
  if (!mul_u64(static_cast<std::uint64_t>(t.nT), static_cast<std::uint64_t>(t.nU), count) ||
      !mul_u64(count, static_cast<std::uint64_t>(t.nM), count) ||
      !mul_u64(count, static_cast<std::uint64_t>(t.nK), count) ||
      !mul_u64(count, sizeof(double), bytes) ||
      bytes > static_cast<std::uint64_t>(size) - 16)
    return false;
  t.values.resize(count);
  if (!in.read(reinterpret_cast<char*>(t.values.data()), static_cast<std::streamsize>(bytes)))
    return false;
  // With 16 points per unit, T = 4 falls on grid index 64, which is why a table with tmax 4 needs
  // at least 65 points along T.
  t.t_spacing = 1.0 / spec.ppu;
  t.u_spacing = 1.0 / spec.ppu;
  t.tmax = spec.tmax;
  t.umax = spec.umax;
  return true;
}

// Lagrange weights of the c stencil points s..s+c-1 at x (grid units).
void lagrange_weights(int s, int c, double x, double* w) {
  // Each weight is 1 at its own grid point and 0 at the others. For c = 2, s = 3 and x = 3.25 the
  // weights are 0.75 and 0.25.
  for (int j = 0; j < c; ++j) {
    double v = 1.0;
    for (int l = 0; l < c; ++l)
      if (l != j) v *= (x - (s + l)) / static_cast<double>(j - l);
    w[j] = v;
  }
}

// First index of c consecutive points around x, shifted inwards at the ends of the grid. For c =
// 10, x = 20.3 gives 16, so points 16 to 25 with five on either side; x = 1.5 would give -3 and is
// raised to 0; with n = 65, x = 64 would give 60 and is lowered to 55. It needs c <= n.
int stencil_start(int n, int c, double x) {
  const int f = static_cast<int>(std::floor(x));
  return std::min(n - c, std::max(0, f - c / 2 + 1));
}

// Coefficients that expand a product of two one-dimensional Cartesian Gaussians, of powers i and
// j, in Hermite Gaussians of order t. Every (i, j) has la + lb + 1 slots; those with t > i + j
// stay zero.
struct HermiteE {
  int la = 0, lb = 0;
  std::vector<double> e;  // [i][j][t], t fastest
  double at(int i, int j, int t) const {
    return e[(static_cast<std::size_t>(i) * (lb + 1) + j) * (la + lb + 1) + t];
  }
};

// Fills the table by the McMurchie-Davidson recursion: i is raised from (i - 1, j), and j is
// raised only along i = 0, so the loop order has each source entry ready. A single Gaussian is
// passed as b = 0 with B = A; then p = a, mu = 0 and the starting value is 1. The sum a + b must
// not be zero, since it is divided by.
void build_hermite_E(double a, double b, double A, double B, int la, int lb, HermiteE& out) {
  const int nt = la + lb + 1;
  out.la = la;
  out.lb = lb;
  out.e.assign(static_cast<std::size_t>(la + 1) * (lb + 1) * nt, 0.0);
  const double p = a + b, mu = a * b / p, P = (a * A + b * B) / p;
  auto ref = [&](int i, int j, int t) -> double& {
    return out.e[(static_cast<std::size_t>(i) * (lb + 1) + j) * nt + t];
  };
  // The recursion asks for t - 1 = -1 and for orders above i + j. Those terms are zero by
  // definition, while a direct index of -1 would hit a neighbouring entry or leave the array.
  auto get = [&](int i, int j, int t) -> double {
    if (t < 0 || t > i + j) return 0.0;
    return ref(i, j, t);
  };
  // The factor left over when two Gaussians are merged into one at P; it carries the decay with
  // the distance between the centres.
  ref(0, 0, 0) = std::exp(-mu * (A - B) * (A - B));
  const double inv2p = 1.0 / (2.0 * p);
  for (int i = 0; i <= la; ++i)
    for (int j = 0; j <= lb; ++j) {
      if (i == 0 && j == 0) continue;
      for (int t = 0; t <= i + j; ++t) {
        if (i > 0)
          ref(i, j, t) = inv2p * get(i - 1, j, t - 1) + (P - A) * get(i - 1, j, t) +
                         (t + 1) * get(i - 1, j, t + 1);
        else
          ref(i, j, t) = inv2p * get(i, j - 1, t - 1) + (P - B) * get(i, j - 1, t) +
                         (t + 1) * get(i, j - 1, t + 1);
      }
    }
}

// R[t][u][v] for t+u+v <= L, (L+1)^3 entries, v fastest.
void build_hermite_R(int L, double p, double X, double Y, double Z, const double* F,
                     std::vector<double>& R) {
  // Works on L + 1 layers of auxiliary order n. Layer n starts from (-2p)^n F[n], and an entry of
  // total order N in layer n is built from orders N - 1 and N - 2 in layer n + 1. F must therefore
  // hold L + 1 values, and p must be the exponent that belongs to them, as boundary_values returns
  // it.
  const int n1 = L + 1;
  const std::size_t cube = static_cast<std::size_t>(n1) * n1 * n1;
  std::vector<double> rn(cube * n1, 0.0);
  auto at = [&](int n, int t, int u, int v) -> double& {
    return rn[static_cast<std::size_t>(n) * cube + (static_cast<std::size_t>(t) * n1 + u) * n1 + v];
  };
  double f = 1.0;
  for (int n = 0; n <= L; ++n) {
    at(n, 0, 0, 0) = f * F[n];
    f *= -2.0 * p;
  }
  // Total order N rises outermost because both sources have lower order. Layers stop at L - N,
  // since layer n + 1 is filled only up to order L - n - 1. For N = 1, R[1][0][0] in layer 0 is X
  // times the start of layer 1, that is X * (-2p) * F[1].
  for (int N = 1; N <= L; ++N)
    for (int n = 0; n <= L - N; ++n)
      for (int t = N; t >= 0; --t)
        for (int u = N - t; u >= 0; --u) {
          const int v = N - t - u;
          double val;
          if (t > 0)
            val = X * at(n + 1, t - 1, u, v) + (t > 1 ? (t - 1) * at(n + 1, t - 2, u, v) : 0.0);
          else if (u > 0)
            val = Y * at(n + 1, t, u - 1, v) + (u > 1 ? (u - 1) * at(n + 1, t, u - 2, v) : 0.0);
          else
            val = Z * at(n + 1, t, u, v - 1) + (v > 1 ? (v - 1) * at(n + 1, t, u, v - 2) : 0.0);
          at(n, t, u, v) = val;
        }
  // Layer 0 holds the wanted values; the higher layers were only steps towards it.
  R.assign(rn.begin(), rn.begin() + static_cast<std::ptrdiff_t>(cube));
}

// Boundary values F~_0..F~_L of one primitive combination (reduced exponent rho,
// squared separation r2); returns the exponent of the Hermite recursion.
double boundary_values(const TerfcTableSet* tables, double omega, double r0, bool plain,
                       double rho, double r2, int L, std::vector<double>& F) {
  // F ends with L + 1 values on each path. The plain kernel uses Boys values at rho * r2 and keeps
  // rho as the exponent for build_hermite_R.
  F.assign(static_cast<std::size_t>(L) + 1, 0.0);
  if (plain) {
    boys_upto(L, rho * r2, F.data());
    return rho;
  }
  // The error function lowers the reduced exponent to rho_w, and the values are scaled by
  // sqrt(rho_w / rho). For omega = 1 and rho = 1, rho_w is 0.5 and the factor about 0.707. As
  // omega grows, rho_w approaches rho.
  const double w2 = omega * omega;
  const double rho_w = w2 * rho / (w2 + rho);
  const double T = rho_w * r2, U = rho_w * r0 * r0;
  const double s = std::sqrt(rho_w / rho);
  double g0 = 0.0;
  // The tables hold orders below nM; higher total angular momenta take the series.
  if (tables != nullptr && L < tables->tables[0].nM && interp_G(*tables, T, U, 0, 0, g0)) {
    F[0] = s * g0;
    for (int m = 1; m <= L; ++m) {
      double g = 0.0;
      interp_G(*tables, T, U, m, 0, g);
      F[static_cast<std::size_t>(m)] = s * g;
    }
  } else {
    // Reached without tables, for orders the tables do not hold, or when (T, U) lies outside them
    // all.
    terf_G_series(T, U, L, F.data());
    for (double& v : F) v *= s;
  }
  return rho_w;
}

struct Expansion1 {
  std::array<HermiteE, 3> e;  // per coordinate, single primitive or pair
};

}  // namespace

// All or nothing: one unusable table makes the result null. boundary_values accepts a null set and
// sums the series instead.
std::shared_ptr<const TerfcTableSet> load_terfc_tables(const std::string& dir) {
  auto set = std::make_shared<TerfcTableSet>();
  for (std::size_t i = 0; i < kTerfcTableSpecs.size(); ++i) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += kTerfcTableSpecs[i].file;
    if (!read_table(path, kTerfcTableSpecs[i], set->tables[i])) return nullptr;
  }
  return set;
}

// Tables are tried in the order of kTerfcTableSpecs, where the finest grid with the smallest range
// comes first. T = 6, U = 3 is outside the first (4, 2) but inside the second (10, 5), whose
// spacing of 1/8 puts the point at grid position (48, 24). On false, out is left untouched.
bool interp_G(const TerfcTableSet& tables, double T, double U, int m, int k, double& out) {
  if (std::isnan(T) || std::isnan(U)) return false;
  const TerfcTable* t = nullptr;
  for (const TerfcTable& cand : tables.tables)
    if (T <= cand.tmax && U <= cand.umax) {
      t = &cand;
      break;
    }
  if (t == nullptr || m < 0 || m >= t->nM || k < 0 || k >= t->nK) return false;
  const double x = T / t->t_spacing, y = U / t->u_spacing;
  const int ct = std::min(t->nT, kStencil), cu = std::min(t->nU, kStencil);
  const int st = stencil_start(t->nT, ct, x), su = stencil_start(t->nU, cu, y);
  double wt[kStencil], wu[kStencil];
  lagrange_weights(st, ct, x, wt);
  lagrange_weights(su, cu, y, wu);
  // Two-dimensional interpolation as a product of one-dimensional ones: the inner loop combines
  // the U points of one T line, the outer one combines those lines.
  double sum = 0.0;
  for (int a = 0; a < ct; ++a) {
    double row = 0.0;
    const std::size_t i = static_cast<std::size_t>(st + a);
    for (int b = 0; b < cu; ++b) {
      const std::size_t j = static_cast<std::size_t>(su + b);
      row += t->values[((i * t->nU + j) * t->nM + m) * t->nK + k] * wu[b];
    }
    sum += row * wt[a];
  }
  out = sum;
  return true;
}

void terf_G_series(double T, double U, int mmax, double* out) {
  // Far outside r0 the kernel is plain Coulomb; inside (or near) r0 it is not, however
  // large T is, so the Boys shortcut needs both conditions.
  if (T > 600.0 && std::sqrt(T) - std::sqrt(U) > 6.0) {
    boys_upto(mmax, T, out);
    return;
  }
  // The terms follow a Poisson distribution with mean T and standard deviation sqrt(T), so the sum
  // runs 12 deviations past the mean, plus 60 for small T. T = 100 gives 280 terms.
  const double nd = 12.0 * std::sqrt(T) + T + 60.0;
  // Written as a negated range test so that a NaN, for which both comparisons are false, also
  // throws before the cast.
  if (!(nd >= 1.0 && nd < 1e8)) throw std::length_error("terf series length");
  const std::size_t n = static_cast<std::size_t>(nd);
  // Extended precision: the m-th backward difference cancels by about 2^m. Poisson
  // terms are formed in log space so that large T or U do not underflow the start.
  using ld = long double;
  // d holds the Poisson terms of T. wq holds the factors 1, 2/3, 8/15, ... times the cumulative
  // Poisson sum of U, which is 1 throughout for U = 0; the result is then the Boys function.
  std::vector<ld> d(n), wq(n), next(n);
  const ld lt = T > 0 ? std::log(static_cast<ld>(T)) : 0.0L;
  const ld lu = U > 0 ? std::log(static_cast<ld>(U)) : 0.0L;
  ld w = 1.0L, qsum = 0.0L;
  for (std::size_t k = 0; k < n; ++k) {
    const ld kk = static_cast<ld>(k);
    const ld lg = std::lgamma(kk + 1.0L);
    // For T = 0 the whole weight sits at k = 0. The logarithm is replaced by 0 above, so the other
    // terms must be set to zero by hand; the next line does the same for U.
    d[k] = (T > 0 || k == 0) ? std::exp(kk * lt - static_cast<ld>(T) - lg) : 0.0L;
    qsum += (U > 0 || k == 0) ? std::exp(kk * lu - static_cast<ld>(U) - lg) : 0.0L;
    if (k > 0) w *= (2.0L * kk) / (2.0L * kk + 1.0L);
    // Rounding can push the cumulative sum slightly above 1, its mathematical limit.
    wq[k] = w * std::min(1.0L, qsum);
  }
  for (int m = 0; m <= mmax; ++m) {
    // Minus the derivative of a Poisson term by T is that term less the one before it, so each
    // backward difference of d raises m by one. wq does not depend on T and is reused for all
    // orders. The entry before index 0 counts as zero, hence next[0] = d[0].
    if (m > 0) {
      next[0] = d[0];
      for (std::size_t k = 1; k < n; ++k) next[k] = d[k] - d[k - 1];
      d.swap(next);
    }
    ld g = 0.0L;
    for (std::size_t k = 0; k < n; ++k) g += wq[k] * d[k];
    out[m] = static_cast<double>(g);
  }
}

// Three ranges: the limit 1 / (2m + 1) near x = 0, upward recursion for x > mmax, and otherwise a
// series at a higher order followed by downward recursion.
void boys_upto(int mmax, double x, double* out) {
  if (x < 1e-13) {
    for (int m = 0; m <= mmax; ++m) out[m] = 1.0 / (2 * m + 1);
    return;
  }
  const double e = std::exp(-x);
  // Going up multiplies an earlier error by (2m + 1) / (2x), which stays below 1 here because m <
  // mmax < x. For smaller x the same recursion would magnify rounding errors.
  if (x > mmax) {
    out[0] = std::sqrt(M_PI / (4.0 * x)) * std::erf(std::sqrt(x));
    for (int m = 0; m < mmax; ++m) out[m + 1] = ((2 * m + 1) * out[m] - e) / (2.0 * x);
    return;
  }
  // The series starts 20 orders above the highest one wanted. Since x <= mmax < M, each factor 2x
  // / i is below 1 and the terms shrink from the first one on.
  const int M = mmax + 20;
  double term = 1.0 / (2 * M + 1), sum = term;
  for (int i = 2 * M + 3; i < 2 * M + 401; i += 2) {
    term *= 2.0 * x / i;
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  double f = e * sum;
  // Downward recursion passes through the extra orders first; only those up to mmax have a place
  // in out.
  for (int m = M - 1; m >= 0; --m) {
    f = (2.0 * x * f + e) / (2 * m + 1);
    if (m <= mmax) out[m] = f;
  }
}

// Lists the (l + 1)(l + 2) / 2 exponent triples with lx falling first, then ly: x, y, z for l = 1
// and xx, xy, xz, yy, yz, zz for l = 2. This order fixes the rows and columns of the Cartesian
// blocks, and transform_index pairs it with the columns of the solid harmonic matrix.
std::vector<std::array<int, 3>> cart_components(int l) {
  std::vector<std::array<int, 3>> c;
  for (int lx = l; lx >= 0; --lx)
    for (int ly = l - lx; ly >= 0; --ly) c.push_back({lx, ly, l - lx - ly});
  return c;
}

// Sums over primitive pairs: an expansion for each centre, boundary values for their distance, the
// R table, then the contraction of the three. out is row-major with b fastest. Coefficients enter
// as given, with no normalization added. False means that one shell has no primitives, and out is
// then all zeros.
bool compute_cart_eri2(const PlainShell& a, const PlainShell& b, const TerfcTableSet* tables,
                       double omega, double r0, bool plain, std::vector<double>& out) {
  const auto ca = cart_components(a.l), cb = cart_components(b.l);
  const std::size_t na = ca.size(), nb = cb.size();
  out.assign(na * nb, 0.0);
  const int L = a.l + b.l, n1 = L + 1;
  const double R[3] = {a.origin[0] - b.origin[0], a.origin[1] - b.origin[1],
                       a.origin[2] - b.origin[2]};
  const double r2 = R[0] * R[0] + R[1] * R[1] + R[2] * R[2];
  std::vector<double> F, Rt;
  Expansion1 ea, eb;
  bool done = false;
  for (std::size_t ia = 0; ia < a.alpha.size(); ++ia) {
    const double al = a.alpha[ia];
    for (int x = 0; x < 3; ++x) build_hermite_E(al, 0.0, a.origin[x], a.origin[x], a.l, 0, ea.e[x]);
    for (std::size_t ib = 0; ib < b.alpha.size(); ++ib) {
      const double be = b.alpha[ib];
      for (int x = 0; x < 3; ++x) build_hermite_E(be, 0.0, b.origin[x], b.origin[x], b.l, 0, eb.e[x]);
      const double rho = al * be / (al + be);
      const double hp = boundary_values(tables, omega, r0, plain, rho, r2, L, F);
      build_hermite_R(L, hp, R[0], R[1], R[2], F.data(), Rt);
      const double pref = a.coeff[ia] * b.coeff[ib] * kTwoPi52 / (al * be * std::sqrt(al + be));
      for (std::size_t i = 0; i < na; ++i) {
        const auto& [ax, ay, az] = ca[i];
        for (std::size_t j = 0; j < nb; ++j) {
          const auto& [bx, by, bz] = cb[j];
          double sum = 0.0;
          for (int t = 0; t <= ax; ++t) {
            // A zero coefficient ends its branch early. On a single centre half of them vanish by
            // parity, so this saves much of the six-fold loop.
            const double e1 = ea.e[0].at(ax, 0, t);
            if (e1 == 0.0) continue;
            for (int u = 0; u <= ay; ++u) {
              const double e2 = e1 * ea.e[1].at(ay, 0, u);
              if (e2 == 0.0) continue;
              for (int v = 0; v <= az; ++v) {
                const double e3 = e2 * ea.e[2].at(az, 0, v);
                if (e3 == 0.0) continue;
                for (int tau = 0; tau <= bx; ++tau) {
                  const double f1 = e3 * eb.e[0].at(bx, 0, tau);
                  if (f1 == 0.0) continue;
                  for (int nu = 0; nu <= by; ++nu) {
                    const double f2 = f1 * eb.e[1].at(by, 0, nu);
                    if (f2 == 0.0) continue;
                    for (int phi = 0; phi <= bz; ++phi) {
                      const double f3 = f2 * eb.e[2].at(bz, 0, phi);
                      if (f3 == 0.0) continue;
                      // R is taken from b to a, so derivatives with respect to b's centre carry
                      // the opposite sign: the odd Hermite orders of b enter negatively.
                      const double sign = ((tau + nu + phi) & 1) ? -1.0 : 1.0;
                      sum += sign * f3 *
                             Rt[(static_cast<std::size_t>(t + tau) * n1 + (u + nu)) * n1 + (v + phi)];
                    }
                  }
                }
              }
            }
          }
          out[i * nb + j] += pref * sum;
        }
      }
      done = true;
    }
  }
  return done;
}

// Works like compute_cart_eri2, with the product of a and b, merged into one Gaussian per
// primitive pair, as the second centre. out is ordered P, a, b with b fastest. L counts all three
// angular momenta and so sets the number of boundary values and the size of the R table.
bool compute_cart_eri3(const PlainShell& P, const PlainShell& a, const PlainShell& b,
                       const TerfcTableSet* tables, double omega, double r0, bool plain,
                       std::vector<double>& out) {
  const auto cp = cart_components(P.l), ca = cart_components(a.l), cb = cart_components(b.l);
  const std::size_t np = cp.size(), na = ca.size(), nb = cb.size();
  out.assign(np * na * nb, 0.0);
  const int L = P.l + a.l + b.l, n1 = L + 1;
  std::vector<double> F, Rt;
  Expansion1 eab, ep;
  bool done = false;
  for (std::size_t ia = 0; ia < a.alpha.size(); ++ia) {
    const double al = a.alpha[ia];
    for (std::size_t ib = 0; ib < b.alpha.size(); ++ib) {
      const double be = b.alpha[ib];
      const double p = al + be;
      double Pab[3];
      for (int x = 0; x < 3; ++x) {
        // The merged Gaussian sits at the exponent-weighted mean of the two centres. Its decay
        // factor is already inside the coefficients built next, so pref does not repeat it.
        Pab[x] = (al * a.origin[x] + be * b.origin[x]) / p;
        build_hermite_E(al, be, a.origin[x], b.origin[x], a.l, b.l, eab.e[x]);
      }
      for (std::size_t ig = 0; ig < P.alpha.size(); ++ig) {
        const double ga = P.alpha[ig];
        for (int x = 0; x < 3; ++x) build_hermite_E(ga, 0.0, P.origin[x], P.origin[x], P.l, 0, ep.e[x]);
        const double rho = p * ga / (p + ga);
        const double R[3] = {P.origin[0] - Pab[0], P.origin[1] - Pab[1], P.origin[2] - Pab[2]};
        const double r2 = R[0] * R[0] + R[1] * R[1] + R[2] * R[2];
        const double hp = boundary_values(tables, omega, r0, plain, rho, r2, L, F);
        build_hermite_R(L, hp, R[0], R[1], R[2], F.data(), Rt);
        const double pref =
            P.coeff[ig] * a.coeff[ia] * b.coeff[ib] * kTwoPi52 / (p * ga * std::sqrt(p + ga));
        for (std::size_t ip = 0; ip < np; ++ip) {
          const auto& [px, py, pz] = cp[ip];
          for (std::size_t i = 0; i < na; ++i) {
            const auto& [ax, ay, az] = ca[i];
            for (std::size_t j = 0; j < nb; ++j) {
              const auto& [bx, by, bz] = cb[j];
              double sum = 0.0;
              for (int t = 0; t <= px; ++t) {
                const double e1 = ep.e[0].at(px, 0, t);
                if (e1 == 0.0) continue;
                for (int u = 0; u <= py; ++u) {
                  const double e2 = e1 * ep.e[1].at(py, 0, u);
                  if (e2 == 0.0) continue;
                  for (int v = 0; v <= pz; ++v) {
                    const double e3 = e2 * ep.e[2].at(pz, 0, v);
                    if (e3 == 0.0) continue;
                    // A product of powers ax and bx expands up to Hermite order ax + bx, unlike
                    // the single centre P, which stops at px.
                    for (int tau = 0; tau <= ax + bx; ++tau) {
                      const double f1 = e3 * eab.e[0].at(ax, bx, tau);
                      if (f1 == 0.0) continue;
                      for (int nu = 0; nu <= ay + by; ++nu) {
                        const double f2 = f1 * eab.e[1].at(ay, by, nu);
                        if (f2 == 0.0) continue;
                        for (int phi = 0; phi <= az + bz; ++phi) {
                          const double f3 = f2 * eab.e[2].at(az, bz, phi);
                          if (f3 == 0.0) continue;
                          // R points from the pair to P, so here the pair's orders carry the sign.
                          const double sign = ((tau + nu + phi) & 1) ? -1.0 : 1.0;
                          sum += sign * f3 *
                                 Rt[(static_cast<std::size_t>(t + tau) * n1 + (u + nu)) * n1 +
                                    (v + phi)];
                        }
                      }
                    }
                  }
                }
              }
              out[(ip * na + i) * nb + j] += pref * sum;
            }
          }
        }
        done = true;
      }
    }
  }
  return done;
}

namespace {

// Replaces index `axis` of a block of dims `dims` (Cartesian counts) by solid harmonics
// when the shell is pure and l > 0.
void transform_index(std::vector<std::size_t>& dims, std::size_t axis, const PlainShell& s,
                     std::vector<double>& block) {
  // Spherical s functions and shells kept Cartesian need no change; dims and block stay as they
  // are.
  if (!s.pure || s.l == 0) return;
  const std::size_t nc = dims[axis], np = static_cast<std::size_t>(2 * s.l + 1);
  const double* C = solid_harmonic_matrix(s.l);
  if (C == nullptr) throw std::out_of_range("solid harmonics");
  // The block is seen as outer x axis x inner. Transforming axis 0 of a 6 x 3 block for l = 2 has
  // outer = 1 and inner = 3 and gives 5 x 3.
  std::size_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= dims[i];
  for (std::size_t i = axis + 1; i < dims.size(); ++i) inner *= dims[i];
  std::vector<double> res(outer * np * inner, 0.0);
  for (std::size_t o = 0; o < outer; ++o)
    for (std::size_t m = 0; m < np; ++m)
      for (std::size_t c = 0; c < nc; ++c) {
        const double coef = C[m * nc + c];
        if (coef == 0.0) continue;
        const double* src = block.data() + (o * nc + c) * inner;
        double* dst = res.data() + (o * np + m) * inner;
        for (std::size_t i = 0; i < inner; ++i) dst[i] += coef * src[i];
      }
  // The next call computes its strides from dims, so the new length must be stored along with the
  // new data.
  dims[axis] = np;
  block.swap(res);
}

}  // namespace

// Transforms one index after the other. transform_index reads the current lengths from dims, so
// the second call already works on the shortened first index.
void transform_cart_to_pure2(const PlainShell& a, const PlainShell& b,
                             const std::vector<double>& cart, std::vector<double>& out) {
  std::vector<std::size_t> dims{static_cast<std::size_t>(ncart(a.l)),
                                static_cast<std::size_t>(ncart(b.l))};
  out = cart;
  transform_index(dims, 0, a, out);
  transform_index(dims, 1, b, out);
}

void transform_cart_to_pure3(const PlainShell& P, const PlainShell& a, const PlainShell& b,
                             const std::vector<double>& cart, std::vector<double>& out) {
  std::vector<std::size_t> dims{static_cast<std::size_t>(ncart(P.l)),
                                static_cast<std::size_t>(ncart(a.l)),
                                static_cast<std::size_t>(ncart(b.l))};
  out = cart;
  transform_index(dims, 0, P, out);
  transform_index(dims, 1, a, out);
  transform_index(dims, 2, b, out);
}

}  // namespace quelix::integrals::detail
