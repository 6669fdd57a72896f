/*
 * Contracts first derivatives of a quartet's Coulomb integrals with given weights, for x, y and z
 * of the four centres. contract screens the primitive quartets into parallel arrays, brings the
 * weights to Cartesian components and to the class order, runs one kernel from an 81-entry table,
 * and gets the fourth centre from the other three. The buffers and the cached precision logarithm
 * are members that contract overwrites, so one object must not serve two threads at once.
 */
#include "eri4_deriv.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "eri4_tables.hpp"
#include "quelix/integrals/ffi.hpp"
#include "quelix/integrals/hermite.hpp"

namespace quelix::integrals::detail {

// Kets with lc < ld (indices 1, 2 and 5) have no part and stay null; contract never reaches them
// since it orders each pair first. Bra 3 with ket 3 lands at 3 * 9 + 3 = 30, the class (1 0|1 0).
// The static table is filled once, on the first call.
const Eri4DerivFn* eri4_deriv_classes_avx2() {
  static const std::array<Eri4DerivFn, 81> table = [] {
    std::array<Eri4DerivFn, 81> t{};
    const std::array<std::pair<int, const Eri4DerivFn* (*)()>, 6> parts = {{
        {0, eri4_deriv_avx2_k00},
        {3, eri4_deriv_avx2_k10},
        {4, eri4_deriv_avx2_k11},
        {6, eri4_deriv_avx2_k20},
        {7, eri4_deriv_avx2_k21},
        {8, eri4_deriv_avx2_k22},
    }};
    for (const auto& [ket, part] : parts) {
      const Eri4DerivFn* fns = part();
      for (int bra = 0; bra < 9; ++bra) t[static_cast<std::size_t>(bra * 9 + ket)] = fns[bra];
    }
    return t;
  }();
  return table.data();
}

namespace {

// One index of a row-major block (outer x np x inner) from solid harmonics of l to
// Cartesian components (outer x nc x inner): the weights of the Cartesian integrals.
void weights_to_cartesian(int l, std::size_t outer, std::size_t inner, const double* src, double* dst) {
  // This is the transpose of the Cartesian-to-pure step: sum_m w_m (sum_k c_mk I_k) = sum_k (sum_m
  // c_mk w_m) I_k, so transformed weights give the same sum over untransformed integrals.
  const std::size_t nc = static_cast<std::size_t>(eri4_ncart(l)), np = static_cast<std::size_t>(2 * l + 1);
  const std::vector<Eri4SphTerm>& terms = eri4_sph_terms(l);
  std::fill(dst, dst + outer * nc * inner, 0.0);
  for (std::size_t o = 0; o < outer; ++o)
    for (const Eri4SphTerm& t : terms) {
      const double* s = src + (o * np + t.pure) * inner;
      double* d = dst + (o * nc + t.cart) * inner;
      for (std::size_t i = 0; i < inner; ++i) d[i] += t.coeff * s[i];
    }
}

}  // namespace

bool Eri4DerivKernel::available() { return hermite::cpu_has_avx2_fma(); }

Eri4DerivKernel::Eri4DerivKernel() : classes_(eri4_deriv_classes_avx2()) {}

bool Eri4DerivKernel::contract(const libint2::Shell& a, const libint2::Shell& b, const libint2::Shell& c,
                               const libint2::Shell& d, const libint2::ShellPair& bra,
                               const libint2::ShellPair& ket, double precision, const double* w,
                               double* acc) {
  std::fill(acc, acc + 12, 0.0);
  const libint2::Shell* sh[4] = {&a, &b, &c, &d};
  int l[4];
  for (int k = 0; k < 4; ++k) l[k] = sh[k]->contr[0].l;
  // The class code wants l_a >= l_b and l_c >= l_d: pos[k] is the asked shell at place k.
  const bool swap_bra = l[0] < l[1], swap_ket = l[2] < l[3];
  const int pos[4] = {swap_bra ? 1 : 0, swap_bra ? 0 : 1, swap_ket ? 3 : 2, swap_ket ? 2 : 3};

  // The kept primitive quartets, screened as the plain kernel screens them.
  const std::size_t most = bra.primpairs.size() * ket.primpairs.size() + 8;
  // The 8 extra entries leave room for rounding n up to whole lane groups, as 9 quartets become
  // 12. Growing may discard the old contents because each call refills the arrays.
  if (most > capacity_) {
    capacity_ = std::max(most, 2 * capacity_);
    prims_.assign(13 * capacity_, 0.0);
  }
  double* arr[13];
  for (std::size_t k = 0; k < 13; ++k) arr[k] = prims_.data() + k * capacity_;
  if (precision != precision_) {
    precision_ = precision;
    ln_prec_ = precision > 0.0 ? std::log(precision) : -HUGE_VAL;
  }
  const double prec2 = precision * precision;
  const double* ca = a.contr[0].coeff.data();
  const double* cb = b.contr[0].coeff.data();
  const double* cc = c.contr[0].coeff.data();
  const double* cd = d.contr[0].coeff.data();
  std::size_t n = 0;
  for (const auto& pb : bra.primpairs) {
    const auto i1 = static_cast<std::size_t>(pb.p1), i2 = static_cast<std::size_t>(pb.p2);
    const double zeta = a.alpha[i1] + b.alpha[i2];
    const double kb = pb.K * ca[i1] * cb[i2];
    const double lim = ln_prec_ - pb.ln_scr;
    for (const auto& pk : ket.primpairs) {
      const auto i3 = static_cast<std::size_t>(pk.p1), i4 = static_cast<std::size_t>(pk.p2);
      const double eta = c.alpha[i3] + d.alpha[i4];
      const double kk = kb * pk.K * cc[i3] * cd[i4];
      const bool keep = (pk.ln_scr > lim) & !(kk * kk < prec2 * (zeta + eta));
      arr[0][n] = zeta;
      arr[1][n] = eta;
      for (int x = 0; x < 3; ++x) {
        arr[2 + x][n] = pb.P[x];
        arr[5 + x][n] = pk.P[x];
      }
      arr[8][n] = kk;
      arr[9][n] = 2.0 * a.alpha[i1];
      arr[10][n] = 2.0 * b.alpha[i2];
      arr[11][n] = 2.0 * c.alpha[i3];
      arr[12][n] = 2.0 * d.alpha[i4];
      n += keep ? 1 : 0;
    }
  }
  if (n == 0) return false;
  Eri4DerivPrims dp;
  Eri4Prims& p = dp.base;
  point_at_padded(p, arr, n, 13);
  // two_alpha follows the class order: with the ket swapped pos[2] is 3, so the third entry takes
  // d's exponents, which is why all four are stored.
  for (int k = 0; k < 3; ++k) dp.two_alpha[k] = arr[9 + pos[k]];
  for (int i = 0; i < 3; ++i) {
    const auto u = static_cast<std::size_t>(i);
    p.A[i] = sh[pos[0]]->O[u];
    p.C[i] = sh[pos[2]]->O[u];
    p.AB[i] = sh[pos[0]]->O[u] - sh[pos[1]]->O[u];
    p.CD[i] = sh[pos[2]]->O[u] - sh[pos[3]]->O[u];
  }

  // The weights in Cartesian components (index after index for the pure shells), then in
  // the class order.
  std::size_t dims[4], ncart[4];
  std::size_t csize = 1;
  for (int k = 0; k < 4; ++k) {
    dims[k] = sh[k]->size();
    ncart[k] = static_cast<std::size_t>(eri4_ncart(l[k]));
    csize *= ncart[k];
  }
  if (wa_.size() < csize) wa_.resize(csize);
  if (wb_.size() < csize) wb_.resize(csize);
  const double* W = w;
  double* bufs[2] = {wa_.data(), wb_.data()};
  int which = 0;
  for (int k = 0; k < 4; ++k) {
    // An s shell has one component either way and Cartesian shells are already in the wanted form,
    // so W may still be the caller's w after this loop.
    if (!(sh[k]->contr[0].pure && l[k] > 0)) continue;
    std::size_t outer = 1, inner = 1;
    for (int q = 0; q < k; ++q) outer *= dims[q];
    for (int q = k + 1; q < 4; ++q) inner *= dims[q];
    weights_to_cartesian(l[k], outer, inner, W, bufs[which]);
    dims[k] = ncart[k];
    W = bufs[which];
    which ^= 1;
  }
  if (swap_bra || swap_ket) {
    double* dst = bufs[which];
    const std::size_t m[4] = {ncart[pos[0]], ncart[pos[1]], ncart[pos[2]], ncart[pos[3]]};
    std::size_t stride[4];
    stride[3] = 1;
    // Strides are those of the asked order: ncart = (1, 3, 6, 3) gives (54, 18, 3, 1). With only
    // the bra swapped pos is (1, 0, 2, 3), so the outermost loop steps by 18, through b.
    for (int k = 2; k >= 0; --k) stride[k] = stride[k + 1] * ncart[k + 1];
    std::size_t o = 0;
    for (std::size_t i = 0; i < m[0]; ++i)
      for (std::size_t j = 0; j < m[1]; ++j)
        for (std::size_t k = 0; k < m[2]; ++k)
          for (std::size_t q = 0; q < m[3]; ++q, ++o)
            dst[o] = W[i * stride[pos[0]] + j * stride[pos[1]] + k * stride[pos[2]] + q * stride[pos[3]]];
    W = dst;
  }

  if (work_.empty()) work_.resize(kEri4DerivWorkSize / 4);
  double part[9];
  const int cls = l[pos[0]] * 27 + l[pos[1]] * 9 + l[pos[2]] * 3 + l[pos[3]];
  classes_[cls](dp, work_.data()->v, W, part);
  for (int k = 0; k < 3; ++k)
    for (int x = 0; x < 3; ++x) {
      acc[3 * pos[k] + x] = part[3 * k + x];
      // Moving all four centres together leaves the integral unchanged, so the fourth derivative
      // is minus the sum of the other three. The subtraction builds on the zero fill at the top.
      acc[3 * pos[3] + x] -= part[3 * k + x];
    }
  return true;
}

}  // namespace quelix::integrals::detail
