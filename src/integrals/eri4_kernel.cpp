/*
 * Computes Coulomb blocks (ab|cd) for shells up to d, one quartet at a time through compute or up
 * to four of a class together through queue. Both paths screen the primitive quartets into arrays,
 * call a kernel from a table indexed by the angular momenta, turn Cartesian components into solid
 * harmonics and undo any swap that put the higher momentum first. queue mostly collects: a group
 * runs when its fourth quartet arrives or at flush, and the output pointers must stay valid until
 * then. The scratch buffers belong to the object and are reused between calls, so one object
 * serves one thread at a time.
 */
#include "eri4_kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "eri4_tables.hpp"
#include "quelix/core/error.hpp"
#include "quelix/integrals/ffi.hpp"
#include "quelix/integrals/hermite.hpp"
#include "quelix/integrals/md3c1e.hpp"

namespace quelix::integrals::detail {

namespace {

template <class T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// The d transformation when it has the usual pattern (xy; yz; zz, xx, yy; xz; xx, yy in
// the order m = -2 .. 2): its nine coefficients, else null.
const double* d_pattern() {
  static const std::array<double, 9> c = [] {
    const double* s = integrals::solid_harmonic_matrix(2);  // 5 x 6: xx xy xz yy yz zz
    auto at = [&](int m, int k) { return s[m * 6 + k]; };
    std::array<double, 9> v = {at(0, 1), at(1, 4), at(2, 0), at(2, 3), at(2, 5),
                               at(3, 2), at(4, 0), at(4, 3), 0.0};
    int nonzero = 0;
    for (int k = 0; k < 30; ++k) nonzero += s[k] != 0.0;
    // Exactly eight nonzero entries, all at the expected places, prove that the other 22 are zero,
    // so to_pure may leave those terms out. The ninth slot is only the flag for this.
    const bool usual = nonzero == 8 && v[0] != 0.0 && v[1] != 0.0 && v[2] != 0.0 && v[3] != 0.0 &&
                       v[4] != 0.0 && v[5] != 0.0 && v[6] != 0.0 && v[7] != 0.0;
    v[8] = usual ? 1.0 : 0.0;
    return v;
  }();
  return c[8] != 0.0 ? c.data() : nullptr;
}

// Four quartets' values side by side (the lane code's blocks).
typedef double lanes4 __attribute__((vector_size(32)));

// [x][k][z] Cartesian -> [x][m][z] solid harmonics of l; T is double, or lanes4 for four
// quartets at once.
template <class T>
void to_pure(int l, std::size_t nx, std::size_t nz, const T* in, T* out) {
  const std::size_t nc = static_cast<std::size_t>(eri4_ncart(l)), np = static_cast<std::size_t>(2 * l + 1);
  if (l == 2) {
    if (const double* c = d_pattern()) {
      for (std::size_t x = 0; x < nx; ++x) {
        const T* s = in + x * 6 * nz;
        T* d = out + x * 5 * nz;
        for (std::size_t z = 0; z < nz; ++z) {
          const T xx = s[z], xy = s[nz + z], xz = s[2 * nz + z], yy = s[3 * nz + z],
                  yz = s[4 * nz + z], zz = s[5 * nz + z];
          d[z] = c[0] * xy;
          d[nz + z] = c[1] * yz;
          d[2 * nz + z] = c[2] * xx + c[3] * yy + c[4] * zz;
          d[3 * nz + z] = c[5] * xz;
          d[4 * nz + z] = c[6] * xx + c[7] * yy;
        }
      }
      return;
    }
  }
  const std::vector<Eri4SphTerm>& terms = eri4_sph_terms(l);
  if (nz == 1) {
    for (std::size_t x = 0; x < nx; ++x) {
      const T* src = in + x * nc;
      T* dst = out + x * np;
      for (std::size_t m = 0; m < np; ++m) dst[m] = T{};
      for (const Eri4SphTerm& t : terms) dst[t.pure] += t.coeff * src[t.cart];
    }
    return;
  }
  // The terms accumulate, so the output must start at zero. Input and output must not overlap, or
  // this would wipe values still to be read.
  for (std::size_t k = 0; k < nx * np * nz; ++k) out[k] = T{};
  for (std::size_t x = 0; x < nx; ++x)
    for (const Eri4SphTerm& t : terms) {
      const T* src = in + (x * nc + t.cart) * nz;
      T* dst = out + (x * np + t.pure) * nz;
      for (std::size_t z = 0; z < nz; ++z) dst[z] += t.coeff * src[z];
    }
}

}  // namespace

const std::vector<Eri4SphTerm>& eri4_sph_terms(int l) {
  static const std::array<std::vector<Eri4SphTerm>, Eri4Kernel::kMaxL + 1> terms = [] {
    std::array<std::vector<Eri4SphTerm>, Eri4Kernel::kMaxL + 1> t;
    for (int k = 0; k <= Eri4Kernel::kMaxL; ++k) {
      const double* c = integrals::solid_harmonic_matrix(k);
      const auto nc = static_cast<std::size_t>(eri4_ncart(k));
      for (std::size_t m = 0; m < static_cast<std::size_t>(2 * k + 1); ++m)
        for (std::size_t q = 0; q < nc; ++q)
          if (c[m * nc + q] != 0.0) t[static_cast<std::size_t>(k)].push_back({m, q, c[m * nc + q]});
    }
    return t;
  }();
  return terms[static_cast<std::size_t>(l)];
}

const double* eri4_boys_table() {
  static const std::vector<double> table = [] {
    // 40 * 16 + 1 = 641 rows, so the row at x = 40 itself exists. The highest order is 18 - 2 = 16
    // because the last value of a row holds e^-x.
    const std::size_t rows = static_cast<std::size_t>(kEri4BoysEnd * kEri4BoysPerUnit) + 1;
    constexpr int top = static_cast<int>(kEri4BoysRow) - 2;  // highest order kept
    std::vector<double> t(rows * kEri4BoysRow);
    for (std::size_t i = 0; i < rows; ++i) {
      const double x = static_cast<double>(i) / kEri4BoysPerUnit, e = std::exp(-x);
      double* f = t.data() + i * kEri4BoysRow;
      // Series of F_top (terms fall below 1e-18 of the sum), then downward recursion.
      double term = 1.0 / (2 * top + 1), sum = term;
      for (int k = 1; k < 4000; ++k) {
        // The series is e^-x times the sum of (2x)^k / ((2m+1)(2m+3)...(2m+2k+1)) with m = 16. At
        // x = 0 it stops after one zero term and F_16 is 1/33.
        term *= 2.0 * x / (2 * top + 2 * k + 1);
        sum += term;
        if (term < 1e-18 * sum) break;
      }
      f[top] = e * sum;
      // Going down only adds nonnegative terms, so no digits cancel; the upward form subtracts
      // e^-x and loses accuracy at small x.
      for (int m = top - 1; m >= 0; --m) f[m] = (2.0 * x * f[m + 1] + e) / (2 * m + 1);
      f[kEri4BoysRow - 1] = e;
    }
    return t;
  }();
  return table.data();
}

namespace {

// The 81-entry class table (index la * 27 + lb * 9 + lc * 3 + ld) from its nine parts by
// the ket's angular momenta.
template <class Fn>
std::array<Fn, 81> joined(const std::array<const Fn* (*)(), 9>& parts) {
  std::array<Fn, 81> table{};
  // i % 9 is lc * 3 + ld and picks the part, i / 9 is la * 3 + lb and picks the entry in it: i =
  // 34 reads entry 3 of part 7, the class (1 0|2 1). The callers must therefore list their parts
  // in ket order.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = parts[i % 9]()[i / 9];
  return table;
}

}  // namespace

const Eri4ClassFn* eri4_classes_portable() {
  static const std::array<Eri4ClassFn, 81> table = joined<Eri4ClassFn>(
      {eri4_classes_portable_k00, eri4_classes_portable_k01, eri4_classes_portable_k02,
       eri4_classes_portable_k10, eri4_classes_portable_k11, eri4_classes_portable_k12,
       eri4_classes_portable_k20, eri4_classes_portable_k21, eri4_classes_portable_k22});
  return table.data();
}

const Eri4LaneFn* eri4_lane_classes_portable() {
  static const std::array<Eri4LaneFn, 81> table = joined<Eri4LaneFn>(
      {eri4_classes_portable_k00_lanes, eri4_classes_portable_k01_lanes, eri4_classes_portable_k02_lanes,
       eri4_classes_portable_k10_lanes, eri4_classes_portable_k11_lanes, eri4_classes_portable_k12_lanes,
       eri4_classes_portable_k20_lanes, eri4_classes_portable_k21_lanes, eri4_classes_portable_k22_lanes});
  return table.data();
}

const Eri4LaneFn* eri4_lane_classes_avx2() {
  static const std::array<Eri4LaneFn, 81> table = joined<Eri4LaneFn>(
      {eri4_classes_avx2_k00_lanes, eri4_classes_avx2_k01_lanes, eri4_classes_avx2_k02_lanes,
       eri4_classes_avx2_k10_lanes, eri4_classes_avx2_k11_lanes, eri4_classes_avx2_k12_lanes,
       eri4_classes_avx2_k20_lanes, eri4_classes_avx2_k21_lanes, eri4_classes_avx2_k22_lanes});
  return table.data();
}

const Eri4ClassFn* eri4_classes_avx2() {
  static const std::array<Eri4ClassFn, 81> table = joined<Eri4ClassFn>(
      {eri4_classes_avx2_k00, eri4_classes_avx2_k01, eri4_classes_avx2_k02,
       eri4_classes_avx2_k10, eri4_classes_avx2_k11, eri4_classes_avx2_k12,
       eri4_classes_avx2_k20, eri4_classes_avx2_k21, eri4_classes_avx2_k22});
  return table.data();
}

// Both tables hang on the same processor test, because the AVX2 kernels cannot run where those
// instructions are absent.
Eri4Kernel::Eri4Kernel()
    : classes_(hermite::cpu_has_avx2_fma() ? eri4_classes_avx2() : eri4_classes_portable()),
      lane_classes_(hermite::cpu_has_avx2_fma() ? eri4_lane_classes_avx2() : eri4_lane_classes_portable()) {}

Eri4Kernel::Layout Eri4Kernel::layout(const libint2::Shell& a, const libint2::Shell& b,
                                      const libint2::Shell& c, const libint2::Shell& d) {
  // The class code wants l_a >= l_b and l_c >= l_d: a pair in the other order is computed
  // swapped (the pair data are symmetric but for AB) and the block permuted back.
  Layout lay;
  // Equal momenta are not swapped. For l = (0, 1, 2, 1) only the bra is, giving ls = (1, 0, 2, 1).
  lay.swap_bra = a.contr[0].l < b.contr[0].l;
  lay.swap_ket = c.contr[0].l < d.contr[0].l;
  lay.sh[0] = lay.swap_bra ? &b : &a;
  lay.sh[1] = lay.swap_bra ? &a : &b;
  lay.sh[2] = lay.swap_ket ? &d : &c;
  lay.sh[3] = lay.swap_ket ? &c : &d;
  for (int k = 0; k < 4; ++k) {
    lay.ls[k] = lay.sh[k]->contr[0].l;
    lay.pure[k] = lay.sh[k]->contr[0].pure && lay.ls[k] > 0;
    lay.dims[k] = static_cast<std::size_t>(eri4_ncart(lay.ls[k]));
  }
  return lay;
}

// Takes the shells in the asked order, since p1 and p2 of the pair data index the exponents and
// coefficients of that order. Each destination needs room for the full product of the pair counts,
// entries `stride` apart, because a rejected candidate is written too and then overwritten or left
// beyond the returned count.
std::size_t Eri4Kernel::screen(const libint2::Shell& a, const libint2::Shell& b,
                               const libint2::Shell& c, const libint2::Shell& d,
                               const libint2::ShellPair& bra, const libint2::ShellPair& ket,
                               double precision, double* const* dst, std::size_t stride) {
  // The kept primitive quartets, screened as the library screens them (|prefactor| below
  // the precision, tested squared).
  if (precision != precision_) {
    precision_ = precision;
    // Zero precision turns the limit into minus infinity and the squared test into kk * kk < 0, so
    // neither test drops a finite entry.
    ln_prec_ = precision > 0.0 ? std::log(precision) : -HUGE_VAL;
  }
  const double ln_prec = ln_prec_;
  const double prec2 = precision * precision;
  const double* ca = a.contr[0].coeff.data();
  const double* cb = b.contr[0].coeff.data();
  const double* cc = c.contr[0].coeff.data();
  const double* cd = d.contr[0].coeff.data();
  double* zeta_ = dst[0];
  double* eta_ = dst[1];
  double* px_ = dst[2];
  double* py_ = dst[3];
  double* pz_ = dst[4];
  double* qx_ = dst[5];
  double* qy_ = dst[6];
  double* qz_ = dst[7];
  double* pfac_ = dst[8];
  std::size_t n = 0;
  for (const auto& pb : bra.primpairs) {
    const double zeta = a.alpha[static_cast<std::size_t>(pb.p1)] + b.alpha[static_cast<std::size_t>(pb.p2)];
    const double kb = pb.K * ca[static_cast<std::size_t>(pb.p1)] * cb[static_cast<std::size_t>(pb.p2)];
    // The two pair logarithms must add up to more than ln_prec; moving the bra's share over once
    // leaves a single comparison per ket pair.
    const double lim = ln_prec - pb.ln_scr;
    // Every candidate is written; only the kept ones advance n (no branch to mispredict).
    for (const auto& pk : ket.primpairs) {
      const double eta = c.alpha[static_cast<std::size_t>(pk.p1)] + d.alpha[static_cast<std::size_t>(pk.p2)];
      const double kk = kb * pk.K * cc[static_cast<std::size_t>(pk.p1)] * cd[static_cast<std::size_t>(pk.p2)];
      // Drops |kk| / sqrt(zeta + eta) below the precision without taking a root. With precision
      // 1e-10, zeta + eta = 4 and kk = 1e-10 the test reads 1e-20 < 4e-20, so the entry goes. The
      // & evaluates both tests, where && could bring in a branch.
      const bool keep = (pk.ln_scr > lim) & !(kk * kk < prec2 * (zeta + eta));
      const std::size_t at = n * stride;
      zeta_[at] = zeta;
      eta_[at] = eta;
      px_[at] = pb.P[0];
      py_[at] = pb.P[1];
      pz_[at] = pb.P[2];
      qx_[at] = pk.P[0];
      qy_[at] = pk.P[1];
      qz_[at] = pk.P[2];
      pfac_[at] = kk;
      n += keep ? 1 : 0;
    }
  }
  return n;
}

void Eri4Kernel::ensure_buffers(std::size_t ncart4) {
  // Made on first use: engines that never meet a quartet for this code (the Schwarz
  // engines, for one) should not pay for it.
  if (work_.empty()) work_.resize(kEri4WorkSize / 4);
  // Cartesian counts bound every later stage, since a pure index is never longer (5 against 6 for
  // d).
  grow(cart_, ncart4);
  grow(half_, ncart4);
}

// Alternates between the kernel's buffer and half_, so no pass overwrites its own input. Only a
// pure pass or the permutation writes out, so a block that needs neither has to be in out already.
void Eri4Kernel::finish(const Layout& lay, double* src, double* out) {
  std::size_t dims[4] = {lay.dims[0], lay.dims[1], lay.dims[2], lay.dims[3]};
  const bool swapped = lay.swap_bra || lay.swap_ket;
  // Solid harmonics, last index first; each pass reads one buffer and writes the next.
  double* spare = half_.data();
  for (int k = 3; k >= 0; --k) {
    if (!lay.pure[k]) continue;
    std::size_t nx = 1, nz = 1;
    for (int q = 0; q < k; ++q) nx *= dims[q];
    for (int q = k + 1; q < 4; ++q) nz *= dims[q];
    // The final pass is the one with no pure index before it. Without a swap it writes straight to
    // out; a swapped block stays in a buffer, as the permutation needs a separate source.
    bool last = !swapped;
    for (int q = 0; q < k; ++q) last = last && !lay.pure[q];
    double* dst = last ? out : spare;
    to_pure(lay.ls[k], nx, nz, src, dst);
    dims[k] = static_cast<std::size_t>(2 * lay.ls[k] + 1);
    spare = src;
    src = dst;
  }
  if (!swapped) return;

  // src holds the block in the computed order: back to (a b|c d).
  const bool swap_bra = lay.swap_bra, swap_ket = lay.swap_ket;
  const std::size_t n0 = dims[0], n1 = dims[1], n2 = dims[2], n3 = dims[3];
  const std::size_t na = swap_bra ? n1 : n0, nb = swap_bra ? n0 : n1;
  const std::size_t nc = swap_ket ? n3 : n2, nd = swap_ket ? n2 : n3;
  for (std::size_t i = 0; i < na; ++i)
    for (std::size_t j = 0; j < nb; ++j) {
      // The dims are in computed order, so a swapped pair is read with row and column exchanged:
      // with n0 = 3 (b) and n1 = 1 (a), i runs over a, j over b, and the offset is j * 1 + i.
      const std::size_t bra_off = swap_bra ? (j * n1 + i) : (i * n1 + j);
      for (std::size_t k = 0; k < nc; ++k)
        for (std::size_t q = 0; q < nd; ++q) {
          const std::size_t ket_off = swap_ket ? (q * n3 + k) : (k * n3 + q);
          out[((i * nb + j) * nc + k) * nd + q] = src[bra_off * n2 * n3 + ket_off];
        }
    }
}

bool Eri4Kernel::compute(const libint2::Shell& a, const libint2::Shell& b, const libint2::Shell& c,
                         const libint2::Shell& d, const libint2::ShellPair& bra,
                         const libint2::ShellPair& ket, double precision, double* out) {
  const std::size_t most = bra.primpairs.size() * ket.primpairs.size() + 8;
  if (most > capacity_) {
    capacity_ = std::max(most, 2 * capacity_);
    prims_.assign(9 * capacity_, 0.0);
  }
  double* arr[9];
  for (std::size_t k = 0; k < 9; ++k) arr[k] = prims_.data() + k * capacity_;
  const std::size_t n = screen(a, b, c, d, bra, ket, precision, arr, 1);
  if (n == 0) return false;
  const Layout lay = layout(a, b, c, d);
  Eri4Prims p;
  point_at_padded(p, arr, n, 9);
  for (int i = 0; i < 3; ++i) {
    const std::size_t u = static_cast<std::size_t>(i);
    p.A[i] = lay.sh[0]->O[u];
    p.C[i] = lay.sh[2]->O[u];
    // The pair data hold AB for the asked order, so a swap flips its sign; CD is taken from the
    // already ordered centres and needs no such step.
    p.AB[i] = lay.swap_bra ? -bra.AB[i] : bra.AB[i];
    p.CD[i] = lay.sh[2]->O[u] - lay.sh[3]->O[u];
  }
  ensure_buffers(lay.dims[0] * lay.dims[1] * lay.dims[2] * lay.dims[3]);
  double* src = plain(lay) ? out : cart_.data();
  classes_[lay.cls()](p, work_.data()->v, src);
  if (!plain(lay)) finish(lay, src, out);
  return true;
}

// Screens the quartet into the next free lane of its group. If no primitive survives it returns
// false, queues nothing and leaves out alone; on true, out is filled only when the group runs.
bool Eri4Kernel::queue(const libint2::Shell& a, const libint2::Shell& b, const libint2::Shell& c,
                       const libint2::Shell& d, const libint2::ShellPair& bra,
                       const libint2::ShellPair& ket, double precision, double* out) {
  QUELIX_ASSERT(bra.primpairs.size() * ket.primpairs.size() <= kLanePrims,
                "quartet with too many primitive quartets for the lane code");
  const Layout lay = layout(a, b, c, d);
  // One group per class and pure flags as asked (so the swaps too are the group's).
  const libint2::Shell* asked[4] = {&a, &b, &c, &d};
  std::size_t key = 0, mask = 0;
  for (int k = 0; k < 4; ++k) {
    const auto& sh = asked[k]->contr[0];
    key = 3 * key + static_cast<std::size_t>(sh.l);
    mask = 2 * mask + (sh.pure && sh.l > 0 ? 1 : 0);
  }
  // For (1 0|1 0) with pure p shells the base-3 part is 30 and the mask is binary 1010 = 10, so
  // the group is 30 + 810 = 840 of 1296.
  key += 81 * mask;
  if (groups_.empty()) groups_.resize(81 * 16);
  LaneGroup& g = groups_[key];
  if (g.prims.empty()) g.prims.assign(9 * 4 * kLanePrims, 0.0);
  const std::size_t q = g.count;
  double* arr[9];
  // Lane q starts at offset q and steps by 4, so entry k lands at 4 k + q as the lane kernels
  // expect. The count moves on only after screening succeeds, so leftovers of a rejected quartet
  // are overwritten by the next.
  for (std::size_t k = 0; k < 9; ++k) arr[k] = g.prims.data() + k * 4 * kLanePrims + q;
  const std::size_t n = screen(a, b, c, d, bra, ket, precision, arr, 4);
  if (n == 0) return false;
  // A group is listed when its first lane fills, so each group with queued quartets is in
  // pending_, which flush and drop rely on.
  if (q == 0) pending_.push_back(key);
  // Overwritten by each quartet: the key fixes the momenta, pure flags, sizes and swaps that the
  // run uses, while the shell pointers are just the latest quartet's.
  g.lay = lay;
  g.n[q] = n;
  g.out[q] = out;
  for (int i = 0; i < 3; ++i) {
    const std::size_t u = static_cast<std::size_t>(i);
    g.p.A[i][q] = lay.sh[0]->O[u];
    g.p.C[i][q] = lay.sh[2]->O[u];
    g.p.AB[i][q] = lay.swap_bra ? -bra.AB[i] : bra.AB[i];
    g.p.CD[i][q] = lay.sh[2]->O[u] - lay.sh[3]->O[u];
  }
  if (++g.count == 4) {
    run_group(g);
    // Still listed in pending_; flush() skips groups with nothing queued.
  }
  return true;
}

void Eri4Kernel::run_group(LaneGroup& g) {
  std::size_t n = 0;
  for (std::size_t q = 0; q < g.count; ++q) n = std::max(n, g.n[q]);
  // Shorter and unused lanes padded with entries that add nothing.
  for (std::size_t q = 0; q < 4; ++q) {
    const std::size_t from = q < g.count ? g.n[q] : 0;
    // Unit exponents keep the divisions finite and the zero prefactor cancels the entry. With
    // three lanes of 5, 3 and 7 entries n is 7: two entries pad the first, four the second, and
    // the unused fourth lane is padding throughout.
    for (std::size_t k = from; k < n; ++k) {
      const std::size_t at = 4 * k + q;
      g.prims[at] = g.prims[4 * kLanePrims + at] = 1.0;
      for (std::size_t a = 2; a < 9; ++a) g.prims[a * 4 * kLanePrims + at] = 0.0;
    }
    if (q >= g.count)
      for (int i = 0; i < 3; ++i) g.p.A[i][q] = g.p.C[i][q] = g.p.AB[i][q] = g.p.CD[i][q] = 0.0;
  }
  Eri4LanePrims& p = g.p;
  const double* base = g.prims.data();
  const std::size_t s = 4 * kLanePrims;
  p.zeta = base;
  p.eta = base + s;
  for (std::size_t i = 0; i < 3; ++i) {
    p.P[i] = base + (2 + i) * s;
    p.Q[i] = base + (5 + i) * s;
  }
  p.kk = base + 8 * s;
  p.boys_table = eri4_boys_table();
  p.n = n;
  const Layout& lay = g.lay;
  const std::size_t ncart4 = lay.dims[0] * lay.dims[1] * lay.dims[2] * lay.dims[3];
  ensure_buffers(ncart4);
  // Two halves that the pure passes read and write by turns.
  grow(lanes_, 2 * ncart4);
  lanes4* src = reinterpret_cast<lanes4*>(lanes_.data());
  lanes4* spare = src + ncart4;
  lane_classes_[lay.cls()](p, work_.data()->v, lanes_.data()->v);
  // Solid harmonics of all four lanes at once, last index first.
  std::size_t dims[4] = {lay.dims[0], lay.dims[1], lay.dims[2], lay.dims[3]};
  for (int k = 3; k >= 0; --k) {
    if (!lay.pure[k]) continue;
    std::size_t nx = 1, nz = 1;
    for (int q = 0; q < k; ++q) nx *= dims[q];
    for (int q = k + 1; q < 4; ++q) nz *= dims[q];
    to_pure(lay.ls[k], nx, nz, src, spare);
    dims[k] = static_cast<std::size_t>(2 * lay.ls[k] + 1);
    std::swap(src, spare);
  }
  // Each lane to its block, permuted back to (a b|c d) on the way.
  const bool swap_bra = lay.swap_bra, swap_ket = lay.swap_ket;
  const std::size_t n1 = dims[1], n2 = dims[2], n3 = dims[3];
  const std::size_t na = swap_bra ? n1 : dims[0], nb = swap_bra ? dims[0] : n1;
  const std::size_t nc = swap_ket ? n3 : n2, nd = swap_ket ? n2 : n3;
  const std::size_t count = g.count;
  std::size_t o = 0;
  for (std::size_t i = 0; i < na; ++i)
    for (std::size_t j = 0; j < nb; ++j) {
      const std::size_t bra_off = (swap_bra ? (j * n1 + i) : (i * n1 + j)) * n2 * n3;
      for (std::size_t k = 0; k < nc; ++k)
        for (std::size_t q = 0; q < nd; ++q, ++o) {
          // o counts the asked order while src holds the computed one. One vector read serves all
          // lanes, but only the first count lanes have a current output pointer.
          const lanes4 v = src[bra_off + (swap_ket ? (q * n3 + k) : (k * n3 + q))];
          for (std::size_t lane = 0; lane < count; ++lane) g.out[lane][o] = v[lane];
        }
    }
  g.count = 0;
}

void Eri4Kernel::flush() {
  for (const std::size_t key : pending_) {
    LaneGroup& g = groups_[key];
    // A group that filled, ran and was started again is listed twice; the first visit runs it and
    // resets the count, so the second finds nothing.
    if (g.count > 0) run_group(g);
  }
  pending_.clear();
}

// Abandons the queued quartets without computing them, so their output blocks stay unwritten. The
// primitives need no clearing, as the next quartets overwrite them.
void Eri4Kernel::drop() noexcept {
  for (const std::size_t key : pending_) groups_[key].count = 0;
  pending_.clear();
}

}  // namespace quelix::integrals::detail
