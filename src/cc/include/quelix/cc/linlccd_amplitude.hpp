#pragma once
// The pair-block pieces of amplitude-threshold LinLCCD: the ladder sources, the
// masked solve and the particle-particle product of one block.

#include <cstdint>
#include <optional>

#include "quelix/core/mat.hpp"
#include "quelix/mp2/ragged.hpp"

namespace quelix::cc {

// The particle-particle ladder source: the whitened virtual factor, naux x nv^2,
// bvv_t[Q, a * nv + c] = sum_P W[Q,P] (P|ac) with W^T W = (P|Q)^-1.
struct PpLadderSource {
  std::uint64_t nv = 0;
  Mat bvv_t;
};

struct MaskedSolve {
  double energy = 0.0;
  std::uint64_t iterations = 0;
  double relres = 0.0;
};

// Solves (pair Fock operator + ladders) T = -K on the retained elements of `ragged`
// by preconditioned conjugate gradients from T = 0 and returns the closed-shell pair
// energy sum (ia|jb)(2 t_ij^ab - t_ij^ba) over them. `gram` (pair (i,k) x pair (j,l),
// element (ik|jl)) adds the hole-hole ladder, `pp` the particle-particle ladder
// restricted to each block's own virtual lists. Errors: General "linlccd_amplitude
// (ragged): CG failed to converge (relres {} after {} iters)".
MaskedSolve linlccd_masked_solve(const mp2::Ragged& ragged, const Mat& f_oo,
                                 const std::optional<mp2::OoGram>& gram,
                                 const std::optional<PpLadderSource>& pp,
                                 std::uint64_t cg_max_iter, double cg_tol);

// out[r, c] += sum_{r2 < x_rows} sum_{c2 < y_cols} m[r * x_rows + r2, c * y_cols + c2] *
// x[r2, c2] for r < x_rows, c < y_cols; nothing when either extent is 0. `m` is
// (x_rows^2) x (y_cols^2), `out` and `x` are x_rows x y_cols.
void apply_pp_block(Mat& out, const Mat& m, std::uint64_t x_rows, std::uint64_t y_cols,
                    const Mat& x);

}  // namespace quelix::cc
