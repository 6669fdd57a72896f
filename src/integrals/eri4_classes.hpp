#pragma once
// The per-class part of the own four-centre Coulomb kernel (see eri4_kernel.hpp): vertical
// recursion over batches of primitive quartets, contraction and horizontal recursion, with
// the angular momenta known at compile time. Compiled twice, portable and for AVX2 with
// FMA (eri4_classes_portable_k*.cpp, eri4_classes_avx2_k*.cpp); the kernel picks one at run time.

#include <cstddef>
#include <vector>

namespace quelix::integrals::detail {

// The kept primitive quartets of one shell quartet, one entry per quartet, padded to a
// multiple of kEri4Lanes with entries of zero prefactor (and valid exponents).
inline constexpr std::size_t kEri4Lanes = 4;
inline constexpr std::size_t kEri4WorkSize = std::size_t{1} << 16;

struct Eri4Prims {
  const double* zeta;  // bra exponent sums
  const double* eta;   // ket exponent sums
  const double* P[3];  // bra Gaussian product centres
  const double* Q[3];  // ket Gaussian product centres
  const double* kk;    // K_bra K_ket c_a c_b c_c c_d
  const double* boys_table;  // eri4_boys_table()
  std::size_t n;       // entries, a multiple of kEri4Lanes
  double A[3], C[3];   // first centres of the bra and the ket
  double AB[3], CD[3];
};

// Contracted Cartesian (ab|cd), row-major a slowest, into `out`; `work` holds at least
// kEri4WorkSize doubles, 32-byte aligned.
using Eri4ClassFn = void (*)(const Eri4Prims& prims, double* work, double* out);

// Four shell quartets of one class side by side, lane q the q-th: entry k of lane q at
// [4 k + q] of every array, n entries per lane (the longest lane's count; shorter lanes
// and unused lanes padded with entries of zero prefactor and valid exponents), and each
// lane's centres in [i][q].
struct Eri4LanePrims {
  const double* zeta;
  const double* eta;
  const double* P[3];
  const double* Q[3];
  const double* kk;
  const double* boys_table;
  std::size_t n;
  alignas(32) double A[3][4];
  alignas(32) double C[3][4];
  alignas(32) double AB[3][4];
  alignas(32) double CD[3][4];
};

// Contracted Cartesian (ab|cd) of the four lanes, [function][lane] (row-major a slowest
// over the functions), into `out`; `work` as for Eri4ClassFn.
using Eri4LaneFn = void (*)(const Eri4LanePrims& prims, double* work, double* out);

// Boys function table: rows at x = i / kEri4BoysPerUnit below kEri4BoysEnd, each
// F_0 .. F_16 there and e^-x last (kEri4BoysRow values).
inline constexpr double kEri4BoysPerUnit = 16.0;
inline constexpr double kEri4BoysEnd = 40.0;
inline constexpr std::size_t kEri4BoysRow = 18;
const double* eri4_boys_table();

// Nonzero coefficients of the library's solid-harmonic transformation of l <= 2, the
// highest of the four-centre kernels: (pure, Cartesian, coefficient).
struct Eri4SphTerm {
  std::size_t pure, cart;
  double coeff;
};
const std::vector<Eri4SphTerm>& eri4_sph_terms(int l);

// Points p at the primitive arrays arr[0..8] (zeta, eta, P, Q, kk) of n entries after
// padding every array up to `fields` to whole lane groups with entries that add nothing
// (unit exponents, zero prefactor).
inline void point_at_padded(Eri4Prims& p, double* const* arr, std::size_t n, std::size_t fields) {
  const std::size_t n4 = (n + kEri4Lanes - 1) / kEri4Lanes * kEri4Lanes;
  for (std::size_t k = n; k < n4; ++k) {
    arr[0][k] = arr[1][k] = 1.0;
    for (std::size_t q = 2; q < fields; ++q) arr[q][k] = 0.0;
  }
  p.zeta = arr[0];
  p.eta = arr[1];
  for (int i = 0; i < 3; ++i) {
    p.P[i] = arr[2 + i];
    p.Q[i] = arr[5 + i];
  }
  p.kk = arr[8];
  p.boys_table = eri4_boys_table();
  p.n = n4;
}

// Index la * 27 + lb * 9 + lc * 3 + ld, each l <= 2.
const Eri4ClassFn* eri4_classes_portable();
const Eri4ClassFn* eri4_classes_avx2();

// The parts of those tables by the ket's angular momenta (lc, ld), index la * 3 + lb (one
// source each, so that they compile side by side).
const Eri4ClassFn* eri4_classes_portable_k00();
const Eri4ClassFn* eri4_classes_portable_k01();
const Eri4ClassFn* eri4_classes_portable_k02();
const Eri4ClassFn* eri4_classes_portable_k10();
const Eri4ClassFn* eri4_classes_portable_k11();
const Eri4ClassFn* eri4_classes_portable_k12();
const Eri4ClassFn* eri4_classes_portable_k20();
const Eri4ClassFn* eri4_classes_portable_k21();
const Eri4ClassFn* eri4_classes_portable_k22();
const Eri4ClassFn* eri4_classes_avx2_k00();
const Eri4ClassFn* eri4_classes_avx2_k01();
const Eri4ClassFn* eri4_classes_avx2_k02();
const Eri4ClassFn* eri4_classes_avx2_k10();
const Eri4ClassFn* eri4_classes_avx2_k11();
const Eri4ClassFn* eri4_classes_avx2_k12();
const Eri4ClassFn* eri4_classes_avx2_k20();
const Eri4ClassFn* eri4_classes_avx2_k21();
const Eri4ClassFn* eri4_classes_avx2_k22();
// The lane kernels of the same classes, in the same sources.
const Eri4LaneFn* eri4_classes_portable_k00_lanes();
const Eri4LaneFn* eri4_classes_portable_k01_lanes();
const Eri4LaneFn* eri4_classes_portable_k02_lanes();
const Eri4LaneFn* eri4_classes_portable_k10_lanes();
const Eri4LaneFn* eri4_classes_portable_k11_lanes();
const Eri4LaneFn* eri4_classes_portable_k12_lanes();
const Eri4LaneFn* eri4_classes_portable_k20_lanes();
const Eri4LaneFn* eri4_classes_portable_k21_lanes();
const Eri4LaneFn* eri4_classes_portable_k22_lanes();
const Eri4LaneFn* eri4_classes_avx2_k00_lanes();
const Eri4LaneFn* eri4_classes_avx2_k01_lanes();
const Eri4LaneFn* eri4_classes_avx2_k02_lanes();
const Eri4LaneFn* eri4_classes_avx2_k10_lanes();
const Eri4LaneFn* eri4_classes_avx2_k11_lanes();
const Eri4LaneFn* eri4_classes_avx2_k12_lanes();
const Eri4LaneFn* eri4_classes_avx2_k20_lanes();
const Eri4LaneFn* eri4_classes_avx2_k21_lanes();
const Eri4LaneFn* eri4_classes_avx2_k22_lanes();
const Eri4LaneFn* eri4_lane_classes_portable();
const Eri4LaneFn* eri4_lane_classes_avx2();

}  // namespace quelix::integrals::detail
