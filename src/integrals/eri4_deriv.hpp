#pragma once
// Own first derivatives of Coulomb four-centre integrals over shells up to d, contracted with
// weights as they are made: sum_{abcd} w_abcd d(ab|cd)/dX for the twelve coordinates of the
// four centres, without forming the derivative blocks. The raised and lowered shells'
// integrals come from the plain kernel's recursions (eri4_recursion.inc), one order higher;
// the fourth centre follows by translation invariance.
//
// Primitive quartets are dropped as the plain kernel drops them (the pair data's screening
// logarithms and the prefactor against the precision). Included only by the flat interface.

#include <cstddef>
#include <vector>

#include <libint2/shell.h>

#include "eri4_deriv_classes.hpp"

namespace quelix::integrals::detail {

class Eri4DerivKernel {
 public:
  static constexpr int kMaxL = 2;

  // Whether the processor runs the vector code (without it the library serves every quartet).
  static bool available();
  // Whether a quartet of these angular momenta goes to this code: shells up to d, not all
  // four d.
  static bool takes(int la, int lb, int lc, int ld) {
    return la <= kMaxL && lb <= kMaxL && lc <= kMaxL && ld <= kMaxL && la + lb + lc + ld < 4 * kMaxL;
  }

  Eri4DerivKernel();

  // acc[3 k + x] = sum w d(ab|cd)/dX_{k,x} for the centres k of a, b, c, d (in that order),
  // w laid out as the library's block of (ab|cd) (row-major, a slowest, solid harmonics for
  // pure shells); bra, ket the pair data of the ordered pairs (a, b) and (c, d). false (acc
  // zero) when every primitive quartet was screened out.
  bool contract(const libint2::Shell& a, const libint2::Shell& b, const libint2::Shell& c,
                const libint2::Shell& d, const libint2::ShellPair& bra, const libint2::ShellPair& ket,
                double precision, const double* w, double* acc);

 private:
  const Eri4DerivFn* classes_;
  // Kept primitive quartets: zeta, eta, P, Q, prefactor and 2 alpha of the four shells'
  // primitives, 13 arrays of capacity_ entries.
  std::vector<double> prims_;
  std::size_t capacity_ = 0;
  double precision_ = -1.0, ln_prec_ = 0.0;
  struct alignas(32) Block {
    double v[4];
  };
  std::vector<Block> work_;
  std::vector<double> wa_, wb_;  // the weights on the way to Cartesian components and the class order
};

}  // namespace quelix::integrals::detail
