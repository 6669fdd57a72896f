#pragma once
// Own evaluation of plain Coulomb four-centre blocks (ab|cd) over shells up to d, pure or
// Cartesian: Obara-Saika vertical recursion over primitive quartets, four at a time, with
// the angular momenta fixed at compile time, contraction, then the horizontal recursion
// on the contracted integrals and the solid-harmonic transformation last.
//
// It works from the same shell-pair data as the integral library (primitive pairs of the
// pair table, their Gaussian product centres, prefactors and screening logarithms) and
// drops the same primitive quartets: a primitive quartet counts when the sum of the two
// pairs' screening logarithms exceeds ln(precision) and its prefactor is not below the
// precision. A block whose primitive quartets are all dropped is reported as screened out,
// as the library reports it. Block layout, function order and normalisation are the
// library's (the shells' coefficients already carry the normalisation).
//
// Included only by the flat interface (it needs the integral library's headers).

#include <cstddef>
#include <cstdint>
#include <vector>

#include <libint2/shell.h>

#include "eri4_classes.hpp"

namespace quelix::integrals::detail {

class Eri4Kernel {
 public:
  // Highest angular momentum of a shell served.
  static constexpr int kMaxL = 2;

  Eri4Kernel();

  // Whether a quartet of the class (la lb|lc ld) with these numbers of primitive pairs in
  // bra and ket goes to this kernel: shells up to d, and at least two primitive quartets
  // (measured on the bench molecules: with two or more this code is faster than the
  // library's for every class, with a single one slower).
  static bool takes(int la, int lb, int lc, int ld, std::size_t bra_pairs, std::size_t ket_pairs) {
    return la <= kMaxL && lb <= kMaxL && lc <= kMaxL && ld <= kMaxL && bra_pairs * ket_pairs >= 2;
  }

  // (ab|cd) of shells of one contraction each (as the basis handles make them) into `out`
  // (row-major, a slowest); false when every primitive quartet was screened out (nothing
  // written). The pair data are those of the ordered pairs (a, b) and (c, d): p1 indexes
  // the first shell's primitives, AB is A - B.
  bool compute(const libint2::Shell& a, const libint2::Shell& b, const libint2::Shell& c,
               const libint2::Shell& d, const libint2::ShellPair& bra,
               const libint2::ShellPair& ket, double precision, double* out);

  // For tests: run the portable code even where the vector code is available.
  void force_portable() { classes_ = eri4_classes_portable(); }

 private:
  const Eri4ClassFn* classes_;
  // Kept primitive quartets: exponent sums, product centres, prefactors without the
  // exponent factor, nine arrays of `capacity_` entries.
  std::vector<double> prims_;
  std::size_t capacity_ = 0;
  double precision_ = -1.0, ln_prec_ = 0.0;  // the target of the last block and its logarithm
  struct alignas(32) Block {
    double v[4];
  };
  std::vector<Block> work_;    // kEri4WorkSize doubles for the class code, made on first use
  std::vector<double> cart_;   // Cartesian block before the solid-harmonic transformation
  std::vector<double> half_;   // between two transformation passes
};

}  // namespace quelix::integrals::detail
