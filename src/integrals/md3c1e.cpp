#include "quelix/integrals/md3c1e.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <immintrin.h>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/integrals/ffi.hpp"
#include "quelix/integrals/hermite.hpp"

namespace quelix::integrals {

namespace {

constexpr int kMaxL = 4;
static_assert(2 * kMaxL <= hermite::kMaxOrder, "a shell pair's Hermite order exceeds the recursion's");
constexpr std::size_t kLanes = 8;

// ---- process-wide tables ----------------------------------------------------------

constexpr int kBoysPoints = 282;  // x = i/8, up to 35.125
constexpr int kBoysOrders = 19;   // m = 0..18

struct BoysTable {
  std::array<double, kBoysPoints * kBoysOrders> f{};
};

const BoysTable& boys_table() {
  static const BoysTable table = [] {
    BoysTable t;
    for (int i = 0; i < kBoysPoints; ++i) {
      const double x = i / 8.0, e = std::exp(-x);
      double* f = t.f.data() + static_cast<std::size_t>(i) * kBoysOrders;
      if (x < 35.0) {
        double term = 1.0 / 37.0, s = term;
        for (int k = 0; k <= 2000; ++k) {
          term *= 2.0 * x / (39 + 2 * k);
          s += term;
          if (term < 1e-18 * s) break;
        }
        f[18] = e * s;
        for (int m = 17; m >= 0; --m) f[m] = (2.0 * x * f[m + 1] + e) / (2 * m + 1);
      } else {
        f[0] = 0.5 * std::sqrt(M_PI / x);
        for (int m = 0; m < 18; ++m) f[m + 1] = ((2 * m + 1) * f[m] - e) / (2.0 * x);
      }
    }
    return t;
  }();
  return table;
}

using hermite::RProgram;
using hermite::RStep;
using hermite::mul_add;

std::uint32_t hermite_index(int t, int u, int v) { return hermite::index(t, u, v); }

// ncart x (2l + 1), row = Cartesian component, column = m = -l..l: the coefficients of
// the real regular solid harmonics (sqrt(4 pi/(2l+1)) r^l Y_lm) in the monomials.
std::vector<double> quelix_cart2sph(int l) {
  const std::size_t nc = static_cast<std::size_t>((l + 1) * (l + 2) / 2), np = 2 * l + 1;
  std::vector<double> c(nc * np, 0.0);
  const double* sh = solid_harmonic_matrix(l);  // (2l+1) x ncart, same monomial order
  for (std::size_t m = 0; m < np; ++m)
    for (std::size_t k = 0; k < nc; ++k) c[k * np + m] = sh[m * nc + k];
  return c;
}

double double_factorial_odd(int l) {  // (2l - 1)!!
  double v = 1.0;
  for (int k = 2 * l - 1; k > 1; k -= 2) v *= k;
  return v;
}

// ---- one block of 8 points ---------------------------------------------------------

struct TileArgs {
  const RProgram* prog;
  int L;
  double p;
  const double* pc;  // 3 x 8: PC_x, PC_y, PC_z per lane
  const double* boys;  // (L + 1) x 8
  double* r;           // slots x 8
  const double* coef;
  const std::uint32_t* slot;
  const std::uint32_t* row_start;
  std::size_t rows;
  double* acc;  // rows x npad
  std::size_t npad;
  std::size_t col;  // first column of the block
};

template <bool Fma>
[[gnu::always_inline]] inline void tile_body(const TileArgs& a) {
  double* r = a.r;
  double scale = 1.0;
  for (int m = 0; m <= a.L; ++m) {
    double* dst = r + static_cast<std::size_t>(a.prog->base[m]) * kLanes;
    const double* f = a.boys + static_cast<std::size_t>(m) * kLanes;
    for (std::size_t q = 0; q < kLanes; ++q) dst[q] = scale * f[q];
    scale *= -2.0 * a.p;
  }
  for (const RStep& ins : a.prog->steps) {
    double* dst = r + static_cast<std::size_t>(ins.dst) * kLanes;
    const double* s1 = r + static_cast<std::size_t>(ins.src1) * kLanes;
    const double* x = a.pc + static_cast<std::size_t>(ins.axis) * kLanes;
    if (ins.src2 >= 0) {
      const double* s2 = r + static_cast<std::size_t>(ins.src2) * kLanes;
      for (std::size_t q = 0; q < kLanes; ++q) dst[q] = mul_add<Fma>(s1[q], x[q], ins.coefficient * s2[q]);
    } else {
      for (std::size_t q = 0; q < kLanes; ++q) dst[q] = s1[q] * x[q];
    }
  }
  for (std::size_t row = 0; row < a.rows; ++row) {
    double sum[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::uint32_t e = a.row_start[row]; e < a.row_start[row + 1]; ++e) {
      const double c = a.coef[e];
      const double* src = r + static_cast<std::size_t>(a.slot[e]) * kLanes;
      for (std::size_t q = 0; q < kLanes; ++q) sum[q] = mul_add<Fma>(c, src[q], sum[q]);
    }
    double* out = a.acc + row * a.npad + a.col;
    for (std::size_t q = 0; q < kLanes; ++q) out[q] += sum[q];
  }
}

void tile_kernel_portable(const TileArgs& a) { tile_body<false>(a); }

__attribute__((target("avx2,fma"))) void tile_kernel_avx2(const TileArgs& a) { tile_body<true>(a); }

struct PrimPair {
  double p;
  std::array<double, 3> P;
};

// Hermite coefficients of one primitive pair and its sparse product list; false when
// the pair is negligible.
bool prim_pair_setup(const ShellData& si, std::size_t a, const ShellData& sj, std::size_t b,
                     const std::vector<std::array<int, 3>>& ci,
                     const std::vector<std::array<int, 3>>& cj, Md3c1eScratch& s, PrimPair& out) {
  const double al = si.exponents[a], be = sj.exponents[b];
  const double p = al + be, mu = al * be / p;
  double r2 = 0.0;
  for (int x = 0; x < 3; ++x) {
    const double d = si.center[x] - sj.center[x];
    r2 += d * d;
    out.P[x] = (al * si.center[x] + be * sj.center[x]) / p;
  }
  const double K = std::exp(-mu * r2);
  const double pref = (2.0 * M_PI / p) * si.coefficients[a] * sj.coefficients[b];
  if (std::abs(K * pref) < 1e-30) return false;
  out.p = p;
  const int li = si.l, lj = sj.l, nt = li + lj + 1;
  hermite::expansion_1d(li, lj, al, be, si.center[0], sj.center[0], s.ex);
  hermite::expansion_1d(li, lj, al, be, si.center[1], sj.center[1], s.ey);
  hermite::expansion_1d(li, lj, al, be, si.center[2], sj.center[2], s.ez);
  auto E = [&](const std::vector<double>& e, int i, int j, int t) {
    return e[(static_cast<std::size_t>(i) * (lj + 1) + j) * nt + t];
  };
  s.coef.clear();
  s.slot.clear();
  s.row_start.clear();
  for (const auto& [ax, ay, az] : ci)
    for (const auto& [bx, by, bz] : cj) {
      s.row_start.push_back(static_cast<std::uint32_t>(s.coef.size()));
      for (int t = 0; t <= ax + bx; ++t) {
        const double c1 = pref * E(s.ex, ax, bx, t);
        if (c1 == 0.0) continue;
        for (int u = 0; u <= ay + by; ++u) {
          const double c2 = c1 * E(s.ey, ay, by, u);
          if (c2 == 0.0) continue;
          for (int v = 0; v <= az + bz; ++v) {
            const double c3 = c2 * E(s.ez, az, bz, v);
            if (c3 == 0.0) continue;
            s.coef.push_back(c3);
            s.slot.push_back(hermite_index(t, u, v));
          }
        }
      }
    }
  s.row_start.push_back(static_cast<std::uint32_t>(s.coef.size()));
  return true;
}

template <class T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n, T{});
}

}  // namespace

namespace {

// e^-x_i on the table grid, for e^-x = e^-x_i e^(x_i - x) with |x_i - x| <= 1/16.
const std::array<double, kBoysPoints>& exp_table() {
  static const std::array<double, kBoysPoints> t = [] {
    std::array<double, kBoysPoints> v{};
    for (int i = 0; i < kBoysPoints; ++i) v[static_cast<std::size_t>(i)] = std::exp(-i / 8.0);
    return v;
  }();
  return t;
}

// 1/k and 1/(2m+1): the series below run once per point and primitive pair, where a
// division in every term cost more than the rest of the evaluation.
constexpr std::array<double, 11> kInverse = {0.0,       1.0,       1.0 / 2.0, 1.0 / 3.0,
                                             1.0 / 4.0, 1.0 / 5.0, 1.0 / 6.0, 1.0 / 7.0,
                                             1.0 / 8.0, 1.0 / 9.0, 1.0 / 10.0};
constexpr std::array<double, kBoysOrders> kInverseOdd = [] {
  std::array<double, kBoysOrders> v{};
  for (int m = 0; m < kBoysOrders; ++m) v[static_cast<std::size_t>(m)] = 1.0 / (2 * m + 1);
  return v;
}();

[[gnu::always_inline]] inline void boys_eval(int L, double x, double* out, std::size_t stride,
                                             const double* table, const double* etab) {
  if (x < 35.0) {
    const int d = static_cast<int>(8.0 * x + 0.5);  // x >= 0: truncation rounds
    const double delta = d / 8.0 - x;
    const double* f = table + static_cast<std::size_t>(d) * kBoysOrders;
    // Taylor series around the nearest grid point: F_L(x) = sum_k F_{L+k}(x_d) delta^k / k!.
    double v = f[L + 9];
    for (int k = 9; k >= 1; --k) v = f[L + k - 1] + v * delta * kInverse[static_cast<std::size_t>(k)];
    out[static_cast<std::size_t>(L) * stride] = v;
    if (L == 0) return;
    // e^-x = e^-x_d e^delta, the second factor by its series (|delta| <= 1/16).
    double ed = 1.0;
    for (int k = 10; k >= 1; --k) ed = 1.0 + ed * delta * kInverse[static_cast<std::size_t>(k)];
    const double e = etab[d] * ed;
    for (int m = L - 1; m >= 0; --m)
      out[static_cast<std::size_t>(m) * stride] =
          (2.0 * x * out[static_cast<std::size_t>(m + 1) * stride] + e) * kInverseOdd[static_cast<std::size_t>(m)];
    return;
  }
  // Far: e^-x is below 1e-19 of F_m beyond x = 45 and is dropped there.
  const double e = (L == 0 || x > 45.0) ? 0.0 : std::exp(-x);
  double f = 0.5 * std::sqrt(M_PI / x);
  out[0] = f;
  for (int m = 0; m < L; ++m) {
    f = ((2 * m + 1) * f - e) / (2.0 * x);
    out[static_cast<std::size_t>(m + 1) * stride] = f;
  }
}

__attribute__((target("avx2,fma"))) inline __m256d gather4(const double* base, __m128i index) {
  // The masked form with a zero source: the plain one reads an undefined register.
  return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, index,
                                  _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
}

// boys_eval for the eight lanes of one tile (x and out as the tile holds them: out has
// (L + 1) x kLanes values, lane fastest), four lanes per vector: the table's Taylor
// series where x < 35, the asymptotic form with upward recursion beyond.
__attribute__((target("avx2,fma"))) void boys_lanes_avx2(int L, const double* x, double* out,
                                                         const double* table, const double* etab) {
  const __m256d eight = _mm256_set1_pd(8.0), half = _mm256_set1_pd(0.5);
  const __m256d eighth = _mm256_set1_pd(0.125), two = _mm256_set1_pd(2.0);
  const __m256d one = _mm256_set1_pd(1.0), near_end = _mm256_set1_pd(35.0);
  const __m256d last_near = _mm256_set1_pd(34.99);
  const __m128i orders = _mm_set1_epi32(kBoysOrders);
  for (std::size_t g = 0; g < kLanes; g += 4) {
    const __m256d xv = _mm256_loadu_pd(x + g);
    const __m256d far = _mm256_cmp_pd(xv, near_end, _CMP_GE_OQ);
    const int far_lanes = _mm256_movemask_pd(far);
    if (far_lanes != 0xF) {
      // Indices from x clamped into the table; far lanes are overwritten below.
      const __m256d xc = _mm256_min_pd(xv, last_near);
      const __m128i d = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(eight, xc), half));
      const __m256d delta = _mm256_sub_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(d), eighth), xv);
      const __m128i row = _mm_mullo_epi32(d, orders);
      __m256d v = gather4(table, _mm_add_epi32(row, _mm_set1_epi32(L + 9)));
      for (int k = 9; k >= 1; --k) {
        const __m256d f = gather4(table, _mm_add_epi32(row, _mm_set1_epi32(L + k - 1)));
        v = _mm256_add_pd(f, _mm256_mul_pd(_mm256_mul_pd(v, delta),
                                           _mm256_set1_pd(kInverse[static_cast<std::size_t>(k)])));
      }
      _mm256_storeu_pd(out + static_cast<std::size_t>(L) * kLanes + g, v);
      if (L > 0) {
        __m256d ed = one;
        for (int k = 10; k >= 1; --k)
          ed = _mm256_add_pd(one, _mm256_mul_pd(_mm256_mul_pd(ed, delta),
                                                _mm256_set1_pd(kInverse[static_cast<std::size_t>(k)])));
        const __m256d e = _mm256_mul_pd(gather4(etab, d), ed);
        const __m256d x2 = _mm256_mul_pd(two, xv);
        for (int m = L - 1; m >= 0; --m) {
          const __m256d up = _mm256_loadu_pd(out + static_cast<std::size_t>(m + 1) * kLanes + g);
          _mm256_storeu_pd(out + static_cast<std::size_t>(m) * kLanes + g,
                           _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(x2, up), e),
                                         _mm256_set1_pd(kInverseOdd[static_cast<std::size_t>(m)])));
        }
      }
    }
    if (far_lanes == 0) continue;
    // Far: F_0 = sqrt(pi / x) / 2 and F_{m+1} = ((2m + 1) F_m - e^-x) / (2x); e^-x is
    // below 1e-19 of F_m beyond x = 45 and dropped there.
    const __m256d xs = _mm256_max_pd(xv, near_end);
    alignas(32) double ev[4] = {0.0, 0.0, 0.0, 0.0};
    if (L > 0)
      for (std::size_t q = 0; q < 4; ++q)
        if (x[g + q] >= 35.0 && x[g + q] <= 45.0) ev[q] = std::exp(-x[g + q]);
    const __m256d e = _mm256_load_pd(ev);
    const __m256d inv2x = _mm256_div_pd(half, xs);
    __m256d f = _mm256_mul_pd(half, _mm256_sqrt_pd(_mm256_div_pd(_mm256_set1_pd(M_PI), xs)));
    for (int m = 0; m <= L; ++m) {
      double* dst = out + static_cast<std::size_t>(m) * kLanes + g;
      _mm256_storeu_pd(dst, far_lanes == 0xF ? f : _mm256_blendv_pd(_mm256_loadu_pd(dst), f, far));
      if (m < L)
        f = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(2 * m + 1), f), e), inv2x);
    }
  }
}

}  // namespace

void boys_tabulated(int L, double x, double* out, std::size_t stride) {
  boys_eval(L, x, out, stride, boys_table().f.data(), exp_table().data());
}

void boys_tabulated_lanes(int L, const double* x, double* out) {
  static const bool vector = hermite::cpu_has_avx2_fma();
  if (vector) {
    boys_lanes_avx2(L, x, out, boys_table().f.data(), exp_table().data());
    return;
  }
  for (std::size_t q = 0; q < kLanes; ++q) boys_eval(L, x[q], out + q, kLanes, boys_table().f.data(), exp_table().data());
}

Md3c1e Md3c1e::create(const PreparedBasis& basis) {
  Md3c1e k;
  const std::vector<LocatedShell> shells = basis.located_shells();
  for (std::size_t s = 0; s < shells.size(); ++s) {
    const LocatedShell& sh = shells[s];
    const int l = sh.l;
    if (l > kMaxL)
      throw QuelixError::basis(fmt::format("md3c1e: shell {} has l={} (supported 0..={})", s, l, kMaxL));
    if (l == 1 && sh.pure)
      throw QuelixError::basis(fmt::format(
          "md3c1e: shell {} is a pure p shell; unsupported (libint2 orders pure p as y,z,x and "
          "quelix never constructs one)",
          s));
    ShellData d;
    d.pure = sh.pure && l > 1;
    d.ncart = static_cast<std::size_t>((l + 1) * (l + 2) / 2);
    d.nfunc = d.pure ? static_cast<std::size_t>(2 * l + 1) : d.ncart;
    if (d.nfunc != basis.shell_dims[s])
      throw QuelixError::basis(fmt::format("md3c1e: shell {} (l={}, pure={}) has {} functions but libint2 reports {}",
                                           s, l, d.pure, d.nfunc, basis.shell_dims[s]));
    if (sh.exponents.size() != sh.coefficients.size())
      throw QuelixError::basis(fmt::format("md3c1e: shell {} exponent/coefficient length mismatch", s));
    d.center = sh.center;
    d.l = l;
    d.first = basis.shell_offsets[s];
    const double df = std::sqrt(double_factorial_odd(l));
    for (std::size_t k = 0; k < sh.exponents.size(); ++k) {
      const double a = sh.exponents[k];
      d.exponents.push_back(a);
      d.coefficients.push_back(sh.coefficients[k] * std::pow(2.0 * a / M_PI, 0.75) *
                               std::sqrt(std::pow(4.0 * a, l)) / df);
    }
    k.shells_.push_back(std::move(d));
  }
  for (int l = 0; l <= kMaxL; ++l) k.cart2sph_[static_cast<std::size_t>(l)] = quelix_cart2sph(l);
  k.nbf_ = basis.nbasis;
  k.avx2_ = hermite::cpu_has_avx2_fma();
  return k;
}

void Md3c1e::pair_block(std::size_t i_shell, std::size_t j_shell,
                        std::span<const std::array<double, 3>> points, Md3c1eScratch& s,
                        std::span<double> out) const {
  if (i_shell >= shells_.size() || j_shell >= shells_.size())
    throw QuelixError::general(fmt::format(
        "md3c1e::pair_block: shell index out of range ({}, {}) for {} shells", i_shell, j_shell,
        shells_.size()));
  const std::size_t npts = points.size();
  if (npts == 0) return;
  const ShellData& si = shells_[i_shell];
  const ShellData& sj = shells_[j_shell];
  const std::size_t need = npts * si.nfunc * sj.nfunc;
  if (out.size() < need)
    throw QuelixError::general(
        fmt::format("md3c1e::pair_block: out has {} elements, need {}", out.size(), need));

  const int L = si.l + sj.l;
  const RProgram& prog = hermite::r_program(L);
  const std::size_t ntiles = (npts + kLanes - 1) / kLanes, npad = ntiles * kLanes;
  const std::size_t rows = si.ncart * sj.ncart;
  const auto ci = hermite::cartesian_components(si.l), cj = hermite::cartesian_components(sj.l);
  grow(s.acc, rows * npad);
  std::fill(s.acc.begin(), s.acc.begin() + static_cast<std::ptrdiff_t>(rows * npad), 0.0);
  grow(s.r, static_cast<std::size_t>(prog.slots) * kLanes);
  grow(s.boys, static_cast<std::size_t>(L + 1) * kLanes);
  void (*kernel)(const TileArgs&) = avx2_ ? tile_kernel_avx2 : tile_kernel_portable;

  double pc[3 * kLanes];
  const double* btab = boys_table().f.data();
  const double* etab = exp_table().data();
  for (std::size_t a = 0; a < si.exponents.size(); ++a)
    for (std::size_t b = 0; b < sj.exponents.size(); ++b) {
      PrimPair pp;
      if (!prim_pair_setup(si, a, sj, b, ci, cj, s, pp)) continue;
      TileArgs args{&prog, L, pp.p, pc, s.boys.data(), s.r.data(), s.coef.data(), s.slot.data(),
                    s.row_start.data(), rows, s.acc.data(), npad, 0};
      for (std::size_t k = 0; k < ntiles; ++k) {
        double arg[kLanes];
        for (std::size_t q = 0; q < kLanes; ++q) {
          const auto& r = points[std::min(k * kLanes + q, npts - 1)];
          const double x = pp.P[0] - r[0], y = pp.P[1] - r[1], z = pp.P[2] - r[2];
          pc[q] = x;
          pc[kLanes + q] = y;
          pc[2 * kLanes + q] = z;
          arg[q] = pp.p * (x * x + y * y + z * z);
        }
        if (avx2_) {
          boys_lanes_avx2(L, arg, s.boys.data(), btab, etab);
        } else {
          for (std::size_t q = 0; q < kLanes; ++q) boys_eval(L, arg[q], s.boys.data() + q, kLanes, btab, etab);
        }
        args.col = k * kLanes;
        kernel(args);
      }
    }

  // Spherical transformation, second shell first.
  const double* acc = s.acc.data();
  const double* half = acc;
  if (sj.pure) {
    const std::vector<double>& C = cart2sph_[static_cast<std::size_t>(sj.l)];
    grow(s.half, si.ncart * sj.nfunc * npad);
    std::fill(s.half.begin(), s.half.begin() + static_cast<std::ptrdiff_t>(si.ncart * sj.nfunc * npad), 0.0);
    for (std::size_t a = 0; a < si.ncart; ++a)
      for (std::size_t m = 0; m < sj.nfunc; ++m) {
        double* dst = s.half.data() + (a * sj.nfunc + m) * npad;
        for (std::size_t c = 0; c < sj.ncart; ++c) {
          const double w = C[c * sj.nfunc + m];
          if (w == 0.0) continue;
          const double* src = acc + (a * sj.ncart + c) * npad;
          for (std::size_t g = 0; g < npad; ++g) dst[g] += w * src[g];
        }
      }
    half = s.half.data();
  }
  for (std::size_t fi = 0; fi < si.nfunc; ++fi)
    for (std::size_t fj = 0; fj < sj.nfunc; ++fj) {
      double* dst = out.data() + (fi * sj.nfunc + fj) * npts;
      if (!si.pure) {
        const double* src = half + (fi * sj.nfunc + fj) * npad;
        std::copy(src, src + npts, dst);
        continue;
      }
      const std::vector<double>& C = cart2sph_[static_cast<std::size_t>(si.l)];
      std::fill(dst, dst + npts, 0.0);
      for (std::size_t c = 0; c < si.ncart; ++c) {
        const double w = C[c * si.nfunc + fi];
        if (w == 0.0) continue;
        const double* src = half + (c * sj.nfunc + fj) * npad;
        for (std::size_t g = 0; g < npts; ++g) dst[g] += w * src[g];
      }
    }
}

}  // namespace quelix::integrals
