#include "quelix/integrals/md3c1e.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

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

// F_0..F_18 on x_i = i/8, i < points: the series below x = series_end, the asymptotic
// form with upward recursion from there.
void fill_boys(int points, double series_end, double* table) {
  for (int i = 0; i < points; ++i) {
    const double x = i / 8.0, e = std::exp(-x);
    double* f = table + static_cast<std::size_t>(i) * kBoysOrders;
    if (x < series_end) {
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
}

struct BoysTable {
  std::array<double, kBoysPoints * kBoysOrders> f{};
};

const BoysTable& boys_table() {
  static const BoysTable table = [] {
    BoysTable t;
    fill_boys(kBoysPoints, 35.0, t.f.data());
    return t;
  }();
  return table;
}

// The vector kernel's table: the same grid on to x = 45.125, so that every argument below
// 45 takes the Taylor series (no e^-x to evaluate) and every one above the asymptotic form,
// where e^-x is below 1e-19 of F_m and dropped.
constexpr int kWideBoysPoints = 362;
constexpr double kWideNearEnd = 45.0;

struct WideBoysTable {
  std::array<double, kWideBoysPoints * kBoysOrders> f{};
};

const WideBoysTable& wide_boys_table() {
  static const WideBoysTable table = [] {
    WideBoysTable t;
    fill_boys(kWideBoysPoints, kWideNearEnd, t.f.data());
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

// Assign: the block's values replace acc's instead of adding to them.
template <bool Fma, bool Assign = false>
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
    if constexpr (Assign) {
      for (std::size_t q = 0; q < kLanes; ++q) out[q] = sum[q];
    } else {
      for (std::size_t q = 0; q < kLanes; ++q) out[q] += sum[q];
    }
  }
}

void tile_kernel_portable(const TileArgs& a) { tile_body<false>(a); }

__attribute__((target("avx2,fma"))) void tile_kernel_avx2(const TileArgs& a) { tile_body<true>(a); }

// The sparse product list of one primitive pair: one row per Cartesian pair (first
// shell's component outer), each row the non-zero pref E^x_t E^y_u E^z_v with the slot of
// Lambda_tuv; row starts index coef (the row end is the next start, pushed by the caller).
void append_product_list(int li, int lj, const std::vector<std::array<int, 3>>& ci,
                         const std::vector<std::array<int, 3>>& cj, double pref,
                         const std::vector<double>& ex, const std::vector<double>& ey,
                         const std::vector<double>& ez, std::vector<double>& coef,
                         std::vector<std::uint32_t>& slot, std::vector<std::uint32_t>& row_start) {
  const int nt = li + lj + 1;
  auto E = [&](const std::vector<double>& e, int i, int j, int t) {
    return e[(static_cast<std::size_t>(i) * (lj + 1) + j) * nt + t];
  };
  for (const auto& [ax, ay, az] : ci)
    for (const auto& [bx, by, bz] : cj) {
      row_start.push_back(static_cast<std::uint32_t>(coef.size()));
      for (int t = 0; t <= ax + bx; ++t) {
        const double c1 = pref * E(ex, ax, bx, t);
        if (c1 == 0.0) continue;
        for (int u = 0; u <= ay + by; ++u) {
          const double c2 = c1 * E(ey, ay, by, u);
          if (c2 == 0.0) continue;
          for (int v = 0; v <= az + bz; ++v) {
            const double c3 = c2 * E(ez, az, bz, v);
            if (c3 == 0.0) continue;
            coef.push_back(c3);
            slot.push_back(hermite_index(t, u, v));
          }
        }
      }
    }
}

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
  const int li = si.l, lj = sj.l;
  hermite::expansion_1d(li, lj, al, be, si.center[0], sj.center[0], s.ex);
  hermite::expansion_1d(li, lj, al, be, si.center[1], sj.center[1], s.ey);
  hermite::expansion_1d(li, lj, al, be, si.center[2], sj.center[2], s.ez);
  s.coef.clear();
  s.slot.clear();
  s.row_start.clear();
  append_product_list(li, lj, ci, cj, pref, s.ex, s.ey, s.ez, s.coef, s.slot, s.row_start);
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
constexpr std::array<double, 10> kInverseFactorial = [] {
  std::array<double, 10> v{};
  double f = 1.0;
  for (int k = 0; k < 10; ++k) {
    if (k > 1) f *= k;
    v[static_cast<std::size_t>(k)] = 1.0 / f;
  }
  return v;
}();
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


// F_0 .. F_L at the eight lanes of one tile (x and out as the tile holds them: out has
// (L + 1) x kLanes values, lane fastest), four lanes per vector, from the wide table:
// below x = 45 every order by its own Taylor series around the nearest table point,
// F_m(x) = sum_k F_(m+k)(x_d) delta^k / k! (ten terms; L + 1 independent chains per half
// and both halves side by side, where a downward recursion would chain every order and
// e^-x behind the last); from x = 45 on the asymptotic form
// F_0 = (sqrt(pi)/2) x^-1/2, F_(m+1) = (m + 1/2) F_m / x (e^-x below 1e-19 of F_m).
__attribute__((target("avx2,fma"))) void boys_lanes_avx2(int L, const double* x, double* out,
                                                         const double* table) {
  const __m256d eight = _mm256_set1_pd(8.0), half = _mm256_set1_pd(0.5);
  const __m256d eighth = _mm256_set1_pd(0.125);
  const __m256d near_end = _mm256_set1_pd(kWideNearEnd), last_near = _mm256_set1_pd(kWideNearEnd - 0.01);
  const __m256d half_sqrt_pi = _mm256_set1_pd(0.5 * std::sqrt(M_PI));
  const __m256d xv[2] = {_mm256_loadu_pd(x), _mm256_loadu_pd(x + 4)};
  const __m256d far[2] = {_mm256_cmp_pd(xv[0], near_end, _CMP_GE_OQ), _mm256_cmp_pd(xv[1], near_end, _CMP_GE_OQ)};
  const int far_lanes[2] = {_mm256_movemask_pd(far[0]), _mm256_movemask_pd(far[1])};
  if (far_lanes[0] != 0xF || far_lanes[1] != 0xF) {
    // Indices from x clamped into the table; far lanes are overwritten below.
    const int groups = (L + 13) / 4;  // orders 0 .. L + 9 of a row, in fours
    __m256d fk[2][20];
    __m256d dk[2][10];  // delta^k / k!
    for (int h = 0; h < 2; ++h) {
      const __m256d xc = _mm256_min_pd(xv[h], last_near);
      const __m128i d = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(eight, xc), half));
      const __m256d delta = _mm256_sub_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(d), eighth), xv[h]);
      // The powers by a shallow tree rather than a chain of nine products.
      __m256d pw[10];
      pw[1] = delta;
      pw[2] = _mm256_mul_pd(delta, delta);
      pw[3] = _mm256_mul_pd(pw[2], delta);
      pw[4] = _mm256_mul_pd(pw[2], pw[2]);
      pw[5] = _mm256_mul_pd(pw[4], delta);
      pw[6] = _mm256_mul_pd(pw[4], pw[2]);
      pw[7] = _mm256_mul_pd(pw[4], pw[3]);
      pw[8] = _mm256_mul_pd(pw[4], pw[4]);
      pw[9] = _mm256_mul_pd(pw[8], delta);
      for (int k = 1; k <= 9; ++k)
        dk[h][k] = _mm256_mul_pd(pw[k], _mm256_set1_pd(kInverseFactorial[static_cast<std::size_t>(k)]));
      // The table values of each lane are contiguous: row loads and a 4 x 4 transpose per
      // four orders cost less than one gather per order.
      alignas(16) std::int32_t di[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(di), d);
      const double* r0 = table + di[0] * kBoysOrders;
      const double* r1 = table + di[1] * kBoysOrders;
      const double* r2 = table + di[2] * kBoysOrders;
      const double* r3 = table + di[3] * kBoysOrders;
      for (int j = 0; j < groups; ++j) {
        const __m256d a = _mm256_loadu_pd(r0 + 4 * j), b = _mm256_loadu_pd(r1 + 4 * j);
        const __m256d c = _mm256_loadu_pd(r2 + 4 * j), e = _mm256_loadu_pd(r3 + 4 * j);
        const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
        const __m256d t2 = _mm256_unpacklo_pd(c, e), t3 = _mm256_unpackhi_pd(c, e);
        fk[h][4 * j] = _mm256_permute2f128_pd(t0, t2, 0x20);
        fk[h][4 * j + 1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        fk[h][4 * j + 2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        fk[h][4 * j + 3] = _mm256_permute2f128_pd(t1, t3, 0x31);
      }
    }
    // The ten terms of every order in pairs, summed smallest first by a tree: a few
    // steps deep instead of a chain of ten.
    for (int m = 0; m <= L; ++m)
      for (int h = 0; h < 2; ++h) {
        const __m256d* f = fk[h] + m;
        const __m256d* c = dk[h];
        const __m256d a0 = _mm256_fmadd_pd(f[1], c[1], f[0]);
        const __m256d a1 = _mm256_fmadd_pd(f[3], c[3], _mm256_mul_pd(f[2], c[2]));
        const __m256d a2 = _mm256_fmadd_pd(f[5], c[5], _mm256_mul_pd(f[4], c[4]));
        const __m256d a3 = _mm256_fmadd_pd(f[7], c[7], _mm256_mul_pd(f[6], c[6]));
        const __m256d a4 = _mm256_fmadd_pd(f[9], c[9], _mm256_mul_pd(f[8], c[8]));
        const __m256d v = _mm256_add_pd(a0, _mm256_add_pd(a1, _mm256_add_pd(a2, _mm256_add_pd(a3, a4))));
        _mm256_storeu_pd(out + static_cast<std::size_t>(m) * kLanes + 4 * static_cast<std::size_t>(h), v);
      }
  }
  if (far_lanes[0] == 0 && far_lanes[1] == 0) return;
  // Both halves at once, so that their divisions and roots overlap; x clamped to 45 so
  // that near lanes (kept by the blend) stay finite.
  // x^-1/2 from the single-precision estimate and three Newton steps
  // y <- y (3/2 - x y^2 / 2) (12, 24, 48 bits, then rounding), cheaper than a division and
  // a root; 1/x = y^2.
  const __m256d xf[2] = {_mm256_max_pd(xv[0], near_end), _mm256_max_pd(xv[1], near_end)};
  const __m256 est = _mm256_rsqrt_ps(
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(xf[0])), _mm256_cvtpd_ps(xf[1]), 1));
  __m256d y[2] = {_mm256_cvtps_pd(_mm256_castps256_ps128(est)), _mm256_cvtps_pd(_mm256_extractf128_ps(est, 1))};
  const __m256d three_halves = _mm256_set1_pd(1.5);
  const __m256d hx[2] = {_mm256_mul_pd(half, xf[0]), _mm256_mul_pd(half, xf[1])};
  for (int it = 0; it < 3; ++it)
    for (int h = 0; h < 2; ++h)
      y[h] = _mm256_mul_pd(y[h], _mm256_fnmadd_pd(hx[h], _mm256_mul_pd(y[h], y[h]), three_halves));
  const __m256d t[2] = {_mm256_mul_pd(y[0], y[0]), _mm256_mul_pd(y[1], y[1])};
  __m256d f[2] = {_mm256_mul_pd(half_sqrt_pi, y[0]), _mm256_mul_pd(half_sqrt_pi, y[1])};
  for (int m = 0; m <= L; ++m) {
    for (int h = 0; h < 2; ++h) {
      if (far_lanes[h] == 0) continue;
      double* dst = out + static_cast<std::size_t>(m) * kLanes + 4 * static_cast<std::size_t>(h);
      _mm256_storeu_pd(dst, far_lanes[h] == 0xF ? f[h] : _mm256_blendv_pd(_mm256_loadu_pd(dst), f[h], far[h]));
      if (m < L) f[h] = _mm256_mul_pd(_mm256_mul_pd(f[h], t[h]), _mm256_set1_pd(m + 0.5));
    }
  }
}

// The shell pairs of one pair_group_block call, block by block: every distinct primitive
// pair's Cartesian values on the block, then added with each shell pair's coefficient
// product into that pair's accumulator (all targets of a primitive pair have its l's).
struct GroupArgs {
  std::size_t nprim = 0, ntiles = 0, npad = 0;
  const double* points = nullptr;  // x, y, z rows of npad values
  const double* p = nullptr;
  const double* center = nullptr;  // 3 per primitive pair
  const std::uint8_t* L = nullptr;
  const RProgram* const* prog = nullptr;
  const double* coef = nullptr;
  const std::uint32_t* slot = nullptr;
  const std::uint32_t* row_start = nullptr;
  const std::uint32_t* list_start = nullptr;  // first row of each primitive pair
  const std::uint32_t* target = nullptr;      // shell pair of each target
  const double* w = nullptr;                  // coefficient product of each target
  const std::uint32_t* target_start = nullptr;
  // acc holds block after block, each block every shell pair's rows of 8 lanes: pair k's
  // rows start at acc_start[k] within a block of tile_stride values.
  const std::uint32_t* acc_start = nullptr;
  std::size_t tile_stride = 0;
  double* acc = nullptr;
  double* r = nullptr;
  double* boys = nullptr;
  double* tile = nullptr;
};

// The portable kernel (separate multiplies and adds, scalar Boys values).
void group_tiles_portable(const GroupArgs& g) {
  const double* btab = boys_table().f.data();
  const double* etab = exp_table().data();
  double pc[3 * kLanes];
  double arg[kLanes];
  for (std::size_t k = 0; k < g.ntiles; ++k) {
    const double* gx = g.points + k * kLanes;
    const double* gy = gx + g.npad;
    const double* gz = gy + g.npad;
    for (std::size_t u = 0; u < g.nprim; ++u) {
      const double p = g.p[u];
      const double* P = g.center + 3 * u;
      for (std::size_t q = 0; q < kLanes; ++q) {
        const double x = P[0] - gx[q], y = P[1] - gy[q], z = P[2] - gz[q];
        pc[q] = x;
        pc[kLanes + q] = y;
        pc[2 * kLanes + q] = z;
        arg[q] = p * (x * x + y * y + z * z);
      }
      const int L = g.L[u];
      for (std::size_t q = 0; q < kLanes; ++q) boys_eval(L, arg[q], g.boys + q, kLanes, btab, etab);
      const std::size_t rows = g.list_start[u + 1] - g.list_start[u] - 1;
      const TileArgs ta{g.prog[u], L, p, pc, g.boys, g.r, g.coef, g.slot, g.row_start + g.list_start[u],
                        rows, g.tile, kLanes, 0};
      tile_body<false, true>(ta);
      for (std::uint32_t t = g.target_start[u]; t < g.target_start[u + 1]; ++t) {
        const double w = g.w[t];
        double* dst = g.acc + k * g.tile_stride + g.acc_start[g.target[t]];
        for (std::size_t row = 0; row < rows; ++row) {
          const double* src = g.tile + row * kLanes;
          double* d = dst + row * kLanes;
          for (std::size_t q = 0; q < kLanes; ++q) d[q] = mul_add<false>(w, src[q], d[q]);
        }
      }
    }
  }
}

// The components of P - r for the eight points of a block into pc (x, y, z rows of
// eight) and p |P - r|^2 into arg.
__attribute__((target("avx2,fma"), always_inline)) inline void block_distances(
    const double* P, double p, const double* gx, const double* gy, const double* gz, double* pc, double* arg) {
  const __m256d x0 = _mm256_loadu_pd(gx), x1 = _mm256_loadu_pd(gx + 4);
  const __m256d y0 = _mm256_loadu_pd(gy), y1 = _mm256_loadu_pd(gy + 4);
  const __m256d z0 = _mm256_loadu_pd(gz), z1 = _mm256_loadu_pd(gz + 4);
  const __m256d Px = _mm256_set1_pd(P[0]), Py = _mm256_set1_pd(P[1]), Pz = _mm256_set1_pd(P[2]);
  const __m256d pv = _mm256_set1_pd(p);
  const __m256d dx0 = _mm256_sub_pd(Px, x0), dx1 = _mm256_sub_pd(Px, x1);
  const __m256d dy0 = _mm256_sub_pd(Py, y0), dy1 = _mm256_sub_pd(Py, y1);
  const __m256d dz0 = _mm256_sub_pd(Pz, z0), dz1 = _mm256_sub_pd(Pz, z1);
  _mm256_storeu_pd(pc, dx0);
  _mm256_storeu_pd(pc + 4, dx1);
  _mm256_storeu_pd(pc + 8, dy0);
  _mm256_storeu_pd(pc + 12, dy1);
  _mm256_storeu_pd(pc + 16, dz0);
  _mm256_storeu_pd(pc + 20, dz1);
  // Same operations as the scalar x x + y y + z z (no fused steps), so the Boys arguments
  // match pair_block's.
  const __m256d s0 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx0, dx0), _mm256_mul_pd(dy0, dy0)),
                                   _mm256_mul_pd(dz0, dz0));
  const __m256d s1 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx1, dx1), _mm256_mul_pd(dy1, dy1)),
                                   _mm256_mul_pd(dz1, dz1));
  _mm256_storeu_pd(arg, _mm256_mul_pd(pv, s0));
  _mm256_storeu_pd(arg + 4, _mm256_mul_pd(pv, s1));
}

// group_tiles_portable in explicit vector instructions: the eight lanes of a block in two 4-wide
// registers through the seeding, the recursion and the contraction, and each row's sum
// added from the registers into every target's accumulator.
__attribute__((target("avx2,fma"))) void group_tiles_avx2(const GroupArgs& g) {
  const double* btab = wide_boys_table().f.data();
  alignas(32) double pc[3 * kLanes];
  alignas(32) double arg[kLanes];
  double* r = g.r;
  for (std::size_t k = 0; k < g.ntiles; ++k) {
    const double* gx = g.points + k * kLanes;
    const double* gy = gx + g.npad;
    const double* gz = gy + g.npad;
    for (std::size_t u = 0; u < g.nprim; ++u) {
      const double p = g.p[u];
      block_distances(g.center + 3 * u, p, gx, gy, gz, pc, arg);
      const int L = g.L[u];
      const double* boys = g.boys;
      boys_lanes_avx2(L, arg, g.boys, btab);
      const RProgram& prog = *g.prog[u];
      double scale = 1.0;
      for (int m = 0; m <= L; ++m) {
        double* dst = r + static_cast<std::size_t>(prog.base[m]) * kLanes;
        const double* f = boys + static_cast<std::size_t>(m) * kLanes;
        const __m256d sc = _mm256_set1_pd(scale);
        _mm256_storeu_pd(dst, _mm256_mul_pd(sc, _mm256_loadu_pd(f)));
        _mm256_storeu_pd(dst + 4, _mm256_mul_pd(sc, _mm256_loadu_pd(f + 4)));
        scale *= -2.0 * p;
      }
      for (const RStep& ins : prog.steps) {
        double* dst = r + static_cast<std::size_t>(ins.dst) * kLanes;
        const double* s1 = r + static_cast<std::size_t>(ins.src1) * kLanes;
        const double* x = pc + static_cast<std::size_t>(ins.axis) * kLanes;
        const __m256d a0 = _mm256_loadu_pd(s1), a1 = _mm256_loadu_pd(s1 + 4);
        const __m256d b0 = _mm256_loadu_pd(x), b1 = _mm256_loadu_pd(x + 4);
        if (ins.src2 >= 0) {
          const double* s2 = r + static_cast<std::size_t>(ins.src2) * kLanes;
          const __m256d c = _mm256_set1_pd(ins.coefficient);
          _mm256_storeu_pd(dst, _mm256_fmadd_pd(a0, b0, _mm256_mul_pd(c, _mm256_loadu_pd(s2))));
          _mm256_storeu_pd(dst + 4, _mm256_fmadd_pd(a1, b1, _mm256_mul_pd(c, _mm256_loadu_pd(s2 + 4))));
        } else {
          _mm256_storeu_pd(dst, _mm256_mul_pd(a0, b0));
          _mm256_storeu_pd(dst + 4, _mm256_mul_pd(a1, b1));
        }
      }
      const std::uint32_t* rs = g.row_start + g.list_start[u];
      const std::size_t rows = g.list_start[u + 1] - g.list_start[u] - 1;
      const std::uint32_t t0 = g.target_start[u], t1 = g.target_start[u + 1];
      for (std::size_t row = 0; row < rows; ++row) {
        __m256d sum0 = _mm256_setzero_pd(), sum1 = _mm256_setzero_pd();
        for (std::uint32_t e = rs[row]; e < rs[row + 1]; ++e) {
          const __m256d c = _mm256_set1_pd(g.coef[e]);
          const double* src = r + static_cast<std::size_t>(g.slot[e]) * kLanes;
          sum0 = _mm256_fmadd_pd(c, _mm256_loadu_pd(src), sum0);
          sum1 = _mm256_fmadd_pd(c, _mm256_loadu_pd(src + 4), sum1);
        }
        for (std::uint32_t t = t0; t < t1; ++t) {
          const __m256d w = _mm256_set1_pd(g.w[t]);
          double* d = g.acc + k * g.tile_stride + g.acc_start[g.target[t]] + row * kLanes;
          _mm256_storeu_pd(d, _mm256_fmadd_pd(w, sum0, _mm256_loadu_pd(d)));
          _mm256_storeu_pd(d + 4, _mm256_fmadd_pd(w, sum1, _mm256_loadu_pd(d + 4)));
        }
      }
    }
  }
}

// The functions of shell pair (si, sj) from its Cartesian accumulator acc (rows of npad
// values): the second shell's spherical transformation first, then the first's; npts
// values per row into out.
void write_functions(const ShellData& si, const ShellData& sj, const std::vector<double>& ci_sph,
                     const std::vector<double>& cj_sph, const double* acc, std::size_t npad,
                     std::size_t npts, std::vector<double>& half_buffer, double* out) {
  const double* half = acc;
  if (sj.pure) {
    const std::vector<double>& C = cj_sph;
    grow(half_buffer, si.ncart * sj.nfunc * npad);
    std::fill(half_buffer.begin(), half_buffer.begin() + static_cast<std::ptrdiff_t>(si.ncart * sj.nfunc * npad), 0.0);
    for (std::size_t a = 0; a < si.ncart; ++a)
      for (std::size_t m = 0; m < sj.nfunc; ++m) {
        double* dst = half_buffer.data() + (a * sj.nfunc + m) * npad;
        for (std::size_t c = 0; c < sj.ncart; ++c) {
          const double w = C[c * sj.nfunc + m];
          if (w == 0.0) continue;
          const double* src = acc + (a * sj.ncart + c) * npad;
          for (std::size_t g = 0; g < npad; ++g) dst[g] += w * src[g];
        }
      }
    half = half_buffer.data();
  }
  for (std::size_t fi = 0; fi < si.nfunc; ++fi)
    for (std::size_t fj = 0; fj < sj.nfunc; ++fj) {
      double* dst = out + (fi * sj.nfunc + fj) * npts;
      if (!si.pure) {
        const double* src = half + (fi * sj.nfunc + fj) * npad;
        std::copy(src, src + npts, dst);
        continue;
      }
      const std::vector<double>& C = ci_sph;
      std::fill(dst, dst + npts, 0.0);
      for (std::size_t c = 0; c < si.ncart; ++c) {
        const double w = C[c * si.nfunc + fi];
        if (w == 0.0) continue;
        const double* src = half + (c * sj.nfunc + fj) * npad;
        for (std::size_t g = 0; g < npts; ++g) dst[g] += w * src[g];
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
    boys_lanes_avx2(L, x, out, wide_boys_table().f.data());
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
  // Distinct primitives: shells on one centre with the same l and exponent share one.
  std::map<std::tuple<double, double, double, int, double>, std::uint32_t> distinct;
  for (const ShellData& d : k.shells_) {
    std::vector<PrimRef> refs;
    for (std::size_t p = 0; p < d.exponents.size(); ++p) {
      if (d.coefficients[p] == 0.0) continue;  // adds nothing to the shell
      const auto key = std::make_tuple(d.center[0], d.center[1], d.center[2], d.l, d.exponents[p]);
      auto [it, fresh] = distinct.try_emplace(key, static_cast<std::uint32_t>(k.prim_exponent_.size()));
      if (fresh) k.prim_exponent_.push_back(d.exponents[p]);
      refs.push_back(PrimRef{it->second, d.coefficients[p]});
    }
    k.shell_prims_.push_back(std::move(refs));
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
  const double* wtab = wide_boys_table().f.data();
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
          boys_lanes_avx2(L, arg, s.boys.data(), wtab);
        } else {
          for (std::size_t q = 0; q < kLanes; ++q) boys_eval(L, arg[q], s.boys.data() + q, kLanes, btab, etab);
        }
        args.col = k * kLanes;
        kernel(args);
      }
    }

  write_functions(si, sj, cart2sph_[static_cast<std::size_t>(si.l)], cart2sph_[static_cast<std::size_t>(sj.l)],
                  s.acc.data(), npad, npts, s.half, out.data());
}

void Md3c1e::pair_group_block(std::span<const std::array<std::size_t, 2>> pairs,
                              std::span<const std::array<double, 3>> points, Md3c1eScratch& s,
                              std::span<double> out) const {
  for (const auto& [i, j] : pairs)
    if (i >= shells_.size() || j >= shells_.size())
      throw QuelixError::general(fmt::format(
          "md3c1e::pair_group_block: shell index out of range ({}, {}) for {} shells", i, j, shells_.size()));
  const std::size_t npts = points.size();
  if (npts == 0 || pairs.empty()) return;
  const std::array<double, 3>& ca = shells_[pairs[0][0]].center;
  const std::array<double, 3>& cb = shells_[pairs[0][1]].center;
  const std::size_t ntiles = (npts + kLanes - 1) / kLanes, npad = ntiles * kLanes;
  std::size_t need = 0, acc_size = 0;
  s.group_acc_start.clear();
  for (const auto& [i, j] : pairs) {
    const ShellData& si = shells_[i];
    const ShellData& sj = shells_[j];
    if (si.center != ca || sj.center != cb)
      throw QuelixError::general(fmt::format(
          "md3c1e::pair_group_block: shell pair ({}, {}) does not sit on the centres of the group's first pair", i, j));
    need += npts * si.nfunc * sj.nfunc;
    s.group_acc_start.push_back(static_cast<std::uint32_t>(acc_size));
    acc_size += si.ncart * sj.ncart * kLanes;
  }
  const std::size_t tile_stride = acc_size;
  acc_size *= ntiles;
  if (out.size() < need)
    throw QuelixError::general(
        fmt::format("md3c1e::pair_group_block: out has {} elements, need {}", out.size(), need));
  grow(s.acc, acc_size);
  std::fill(s.acc.begin(), s.acc.begin() + static_cast<std::ptrdiff_t>(acc_size), 0.0);

  // Every (first primitive, second primitive, shell pair) of the group, by primitive pair.
  struct Use {
    std::uint32_t a, b, pair;
    double w;
  };
  std::vector<Use> uses;
  for (std::size_t k = 0; k < pairs.size(); ++k)
    for (const PrimRef& ra : shell_prims_[pairs[k][0]])
      for (const PrimRef& rb : shell_prims_[pairs[k][1]])
        uses.push_back(Use{ra.prim, rb.prim, static_cast<std::uint32_t>(k), ra.coefficient * rb.coefficient});
  std::stable_sort(uses.begin(), uses.end(), [](const Use& x, const Use& y) {
    return x.a != y.a ? x.a < y.a : x.b < y.b;
  });

  s.group_p.clear();
  s.group_center.clear();
  s.group_l.clear();
  s.group_coef.clear();
  s.group_slot.clear();
  s.group_row_start.clear();
  s.group_list_start.clear();
  s.group_target.clear();
  s.group_w.clear();
  s.group_target_start.clear();
  std::vector<const RProgram*> progs;
  static const std::array<std::vector<std::array<int, 3>>, kMaxL + 1> components = [] {
    std::array<std::vector<std::array<int, 3>>, kMaxL + 1> c;
    for (int l = 0; l <= kMaxL; ++l) c[static_cast<std::size_t>(l)] = hermite::cartesian_components(l);
    return c;
  }();
  int max_l = 0;
  double r2 = 0.0;
  for (int x = 0; x < 3; ++x) r2 += (ca[x] - cb[x]) * (ca[x] - cb[x]);
  for (std::size_t u0 = 0; u0 < uses.size();) {
    std::size_t u1 = u0;
    while (u1 < uses.size() && uses[u1].a == uses[u0].a && uses[u1].b == uses[u0].b) ++u1;
    const ShellData& si = shells_[pairs[uses[u0].pair][0]];
    const ShellData& sj = shells_[pairs[uses[u0].pair][1]];
    const double al = prim_exponent_[uses[u0].a], be = prim_exponent_[uses[u0].b];
    const double p = al + be, K = std::exp(-(al * be / p) * r2), pref = 2.0 * M_PI / p;
    const std::size_t first_target = s.group_target.size();
    for (std::size_t u = u0; u < u1; ++u) {
      if (std::abs(K * (pref * uses[u].w)) < 1e-30) continue;  // negligible, as in pair_block
      s.group_target.push_back(uses[u].pair);
      s.group_w.push_back(uses[u].w);
    }
    if (s.group_target.size() > first_target) {
      s.group_target_start.push_back(static_cast<std::uint32_t>(first_target));
      s.group_p.push_back(p);
      for (int x = 0; x < 3; ++x) s.group_center.push_back((al * ca[x] + be * cb[x]) / p);
      const int L = si.l + sj.l;
      max_l = std::max(max_l, L);
      s.group_l.push_back(static_cast<std::uint8_t>(L));
      progs.push_back(&hermite::r_program(L));
      hermite::expansion_1d(si.l, sj.l, al, be, ca[0], cb[0], s.ex);
      hermite::expansion_1d(si.l, sj.l, al, be, ca[1], cb[1], s.ey);
      hermite::expansion_1d(si.l, sj.l, al, be, ca[2], cb[2], s.ez);
      s.group_list_start.push_back(static_cast<std::uint32_t>(s.group_row_start.size()));
      append_product_list(si.l, sj.l, components[static_cast<std::size_t>(si.l)],
                          components[static_cast<std::size_t>(sj.l)], pref, s.ex, s.ey, s.ez, s.group_coef,
                          s.group_slot, s.group_row_start);
      s.group_row_start.push_back(static_cast<std::uint32_t>(s.group_coef.size()));
    }
    u0 = u1;
  }
  s.group_target_start.push_back(static_cast<std::uint32_t>(s.group_target.size()));
  s.group_list_start.push_back(static_cast<std::uint32_t>(s.group_row_start.size()));

  if (!s.group_p.empty()) {
    grow(s.group_points, 3 * npad);
    for (std::size_t g = 0; g < npad; ++g) {
      const auto& r = points[std::min(g, npts - 1)];  // the last point fills the padding
      for (std::size_t x = 0; x < 3; ++x) s.group_points[x * npad + g] = r[x];
    }
    grow(s.r, static_cast<std::size_t>(hermite::r_program(max_l).slots) * kLanes);
    grow(s.boys, static_cast<std::size_t>(max_l + 1) * kLanes);
    std::size_t max_rows = 0;
    for (std::size_t u = 0; u + 1 < s.group_list_start.size(); ++u)
      max_rows = std::max<std::size_t>(max_rows, s.group_list_start[u + 1] - s.group_list_start[u] - 1);
    grow(s.group_tile, max_rows * kLanes);
    GroupArgs g;
    g.nprim = s.group_p.size();
    g.ntiles = ntiles;
    g.npad = npad;
    g.points = s.group_points.data();
    g.p = s.group_p.data();
    g.center = s.group_center.data();
    g.L = s.group_l.data();
    g.prog = progs.data();
    g.coef = s.group_coef.data();
    g.slot = s.group_slot.data();
    g.row_start = s.group_row_start.data();
    g.list_start = s.group_list_start.data();
    g.target = s.group_target.data();
    g.w = s.group_w.data();
    g.target_start = s.group_target_start.data();
    g.acc_start = s.group_acc_start.data();
    g.tile_stride = tile_stride;
    g.acc = s.acc.data();
    g.r = s.r.data();
    g.boys = s.boys.data();
    g.tile = s.group_tile.data();
    if (avx2_)
      group_tiles_avx2(g);
    else
      group_tiles_portable(g);
  }

  std::size_t offset = 0;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const ShellData& si = shells_[pairs[k][0]];
    const ShellData& sj = shells_[pairs[k][1]];
    const std::size_t rows = si.ncart * sj.ncart;
    if (!si.pure && !sj.pure) {  // functions = Cartesian rows: straight into out
      for (std::size_t t = 0; t < ntiles; ++t) {
        const std::size_t lanes = std::min(kLanes, npts - t * kLanes);
        for (std::size_t row = 0; row < rows; ++row) {
          const double* src = s.acc.data() + t * tile_stride + s.group_acc_start[k] + row * kLanes;
          std::copy(src, src + lanes, out.data() + offset + row * npts + t * kLanes);
        }
      }
      offset += npts * rows;
      continue;
    }
    // The pair's rows block by block into rows of npad values.
    grow(s.group_tile, rows * npad);
    for (std::size_t t = 0; t < ntiles; ++t)
      for (std::size_t row = 0; row < rows; ++row) {
        const double* src = s.acc.data() + t * tile_stride + s.group_acc_start[k] + row * kLanes;
        std::copy(src, src + kLanes, s.group_tile.data() + row * npad + t * kLanes);
      }
    write_functions(si, sj, cart2sph_[static_cast<std::size_t>(si.l)], cart2sph_[static_cast<std::size_t>(sj.l)],
                    s.group_tile.data(), npad, npts, s.half, out.data() + offset);
    offset += npts * si.nfunc * sj.nfunc;
  }
}

}  // namespace quelix::integrals
