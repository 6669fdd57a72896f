#pragma once
// The per-class part of the own four-centre first-derivative contraction (see
// eri4_deriv.hpp): one vertical recursion per batch of primitive quartets reaching one
// angular momentum beyond the class, four contractions of it (plain, and weighted by 2 alpha
// of the first, second and third shell), horizontal recursions to the blocks of shells of
// l + 1 and l - 1, each contracted with the weights as it is made. Compiled for AVX2 with FMA
// only (eri4_deriv_avx2_k*.cpp); without those instructions the library serves every quartet.

#include <cstddef>

#include "eri4_classes.hpp"

namespace quelix::integrals::detail {

struct Eri4DerivPrims {
  Eri4Prims base;              // the plain kernel's primitive data (padding: zero prefactor)
  const double* two_alpha[3];  // 2 alpha of the primitives of the first three shells
};

// acc[3 k + x] = sum_{abcd} w[a][b][c][d] d(ab|cd)/dX_{k,x} for the centres k = A, B, C of
// the class (l_a >= l_b, l_c >= l_d; the fourth follows by translation invariance), w the
// Cartesian weights, row-major a slowest; `work` holds kEri4DerivWorkSize doubles, 32-byte
// aligned.
using Eri4DerivFn = void (*)(const Eri4DerivPrims& prims, double* work, const double* w, double* acc);
inline constexpr std::size_t kEri4DerivWorkSize = std::size_t{1} << 17;

// Index la * 27 + lb * 9 + lc * 3 + ld, each l <= 2; null for the classes not served
// (l_a < l_b, l_c < l_d, or all four d: beyond the Boys table's orders).
const Eri4DerivFn* eri4_deriv_classes_avx2();

// The parts by the ket's angular momenta (lc >= ld), index la * 3 + lb.
const Eri4DerivFn* eri4_deriv_avx2_k00();
const Eri4DerivFn* eri4_deriv_avx2_k10();
const Eri4DerivFn* eri4_deriv_avx2_k11();
const Eri4DerivFn* eri4_deriv_avx2_k20();
const Eri4DerivFn* eri4_deriv_avx2_k21();
const Eri4DerivFn* eri4_deriv_avx2_k22();

}  // namespace quelix::integrals::detail
