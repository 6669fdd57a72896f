#pragma once
// Three-centre one-electron integrals A_mu,nu(r_g) = <mu| 1/|r - r_g| |nu> of one shell
// pair at many points at once (the potential of a unit charge at every point), by
// McMurchie-Davidson with a tabulated Boys function, a precompiled Hermite recursion
// and blocks of 8 points. The seminumerical exchange builder calls it per significant
// shell pair and chunk of grid points.
//
// Shells up to l = 4; pure p shells are refused. Cartesian components: lx from l down,
// then lz up (xx xy xz yy yz zz); pure shells m = -l..l.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quelix/integrals/basis_bridge.hpp"

namespace quelix::integrals {

struct ShellData {
  std::array<double, 3> center{};
  std::vector<double> exponents;
  std::vector<double> coefficients;  // c_k N(alpha_k, l)
  std::int32_t l = 0;
  bool pure = false;
  std::size_t ncart = 1;
  std::size_t nfunc = 1;
  std::size_t first = 0;  // first function in the prepared basis
};

// Working buffers of one evaluation; they grow and are never shrunk. One per thread.
struct Md3c1eScratch {
  std::vector<double> r;        // R slots x 8 lanes
  std::vector<double> boys;     // (L + 1) x 8
  std::vector<double> ex, ey, ez;   // Hermite coefficients of one primitive pair
  std::vector<double> coef;     // sparse products of one primitive pair
  std::vector<std::uint32_t> slot, row_start;
  std::vector<double> acc;      // Cartesian accumulator
  std::vector<double> half;     // half-transformed accumulator
  std::vector<double> pair_values;  // caller's pair buffer (seminumerical exchange)
  // Shell pairs evaluated together (pair_group_block): the distinct primitive pairs with
  // their product lists and the shell pairs each one adds into.
  std::vector<double> group_p, group_center, group_coef, group_w;
  std::vector<std::uint32_t> group_slot, group_row_start, group_list_start, group_target,
      group_target_start, group_acc_start;
  std::vector<std::uint8_t> group_l;
  std::vector<double> group_points;  // x, y, z of the points, padded to whole blocks
  std::vector<double> group_tile;    // one primitive pair's Cartesian values on one block
};

class Md3c1e {
 public:
  // Errors (Basis): "md3c1e: shell {} has l={} (supported 0..={})", the pure p shell
  // message, a function count other than the basis reports, and an exponent/coefficient
  // length mismatch.
  static Md3c1e create(const PreparedBasis& basis);

  // out[(f_i nfunc_j + f_j) npts + g] = A_{f_i f_j}(points[g]); the rest of out is left.
  // Errors (General): a shell index out of range; out shorter than npts nfunc_i nfunc_j.
  void pair_block(std::size_t i_shell, std::size_t j_shell,
                  std::span<const std::array<double, 3>> points, Md3c1eScratch& scratch,
                  std::span<double> out) const;

  // The blocks of several shell pairs (pairs[k] = {i, j}) whose first shells sit on one
  // centre and whose second shells sit on one centre, at the same points, written one
  // after the other into out (pair k's block starts after those of the pairs before it,
  // each laid out as pair_block's). Shells on one centre that share a primitive (same
  // exponent and l) evaluate its Hermite integrals once for all of them, so a generally
  // contracted basis costs little more than its distinct primitives. The values equal
  // pair_block's up to rounding.
  // Errors (General): a shell index out of range; pairs whose shells do not share the two
  // centres; out shorter than the sum of the blocks.
  void pair_group_block(std::span<const std::array<std::size_t, 2>> pairs,
                        std::span<const std::array<double, 3>> points, Md3c1eScratch& scratch,
                        std::span<double> out) const;

  const std::vector<ShellData>& shells() const { return shells_; }
  std::size_t nbasis() const { return nbf_; }
  bool vector_kernel() const { return avx2_; }
  // For tests: run the portable kernel even where the vector one is available.
  void force_portable_kernel() { avx2_ = false; }

 private:
  Md3c1e() = default;
  // A primitive of a shell: the index of its distinct (centre, l, exponent) primitive and
  // its normalised coefficient in the shell.
  struct PrimRef {
    std::uint32_t prim;
    double coefficient;
  };
  std::vector<ShellData> shells_;
  std::vector<double> prim_exponent_;               // per distinct primitive
  std::vector<std::vector<PrimRef>> shell_prims_;  // per shell, non-zero coefficients only
  std::array<std::vector<double>, 5> cart2sph_;  // ncart x (2l + 1) per l
  std::size_t nbf_ = 0;
  bool avx2_ = false;
};

// F_0(x) .. F_L(x) (L <= 9) from the process-wide table, written with `stride`.
void boys_tabulated(int L, double x, double* out, std::size_t stride = 1);

// F_0 .. F_L (L <= 9) at eight arguments x[0..7] from the same table: out[m * 8 + lane],
// four lanes per vector where the processor has AVX2 and FMA.
void boys_tabulated_lanes(int L, const double* x, double* out);

}  // namespace quelix::integrals
