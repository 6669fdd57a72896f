#pragma once
// Amplitude-threshold LinLCCD and its pair-block pieces: the ladder sources, the
// masked solve and the particle-particle product of one block.

#include <cstdint>
#include <optional>

#include "quelix/cc/cc.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/local/ragged.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::local {

// Settings of the amplitude-threshold LinLCCD.
struct LinlccdAmplitudeOptions {
  std::optional<std::uint64_t> memory_budget;  // bytes; absent or 0: the process budget
  double eps = 1e-4;                           // amplitude threshold of the pair space
  std::uint64_t frozen_core = 0;
  double cg_tol = 1e-11;         // relative residual at which the solve stops
  std::uint64_t cg_max_iter = 600;
};
struct AmplitudeLinlccdResult {
  double e_corr = 0.0;
  double total_energy = 0.0;   // reference energy + e_corr
  double keep_fraction = 0.0;  // retained amplitudes / (no nv)^2
  std::uint64_t cg_iterations = 0;
  double cg_relres = 0.0;
  // Size of the pair space: ordered pair blocks kept, and the elements they store
  // (rows x columns summed over the blocks), which is what the amplitudes, the
  // couplings and every solver vector occupy.
  std::uint64_t pair_blocks = 0;
  std::uint64_t block_elements = 0;
};

// Closed-shell LinLCCD on a thresholded pair space: Boys-localised active occupied
// orbitals, the VV-HV local virtuals, and one pair block per retained ordered
// occupied pair holding the virtuals that survive the amplitude threshold eps (eps =
// 0 keeps everything and reproduces the canonical LinLCCD of the same variant). The
// linear equations (pair Fock operator + ladders) T = -K are solved on the blocks by
// preconditioned conjugate gradients from T = 0; the hole-hole ladder reads the
// whitened (ik|jl) Gram, the particle-particle ladder is assembled block by block
// from the whitened (P|ac) factor and (ac|bd) is never stored. Errors: General
// (occupied count, frozen core, memory plan, "linlccd_amplitude: VV-HV construction
// check failed (orth {}, span {})", "linlccd_amplitude(ragged): CG failed to converge
// (relres {} after {} iters)"), the integral services' errors.
AmplitudeLinlccdResult amplitude_linlccd(const core::Molecule& mol,
                                         const integrals::PreparedBasis& basis,
                                         const integrals::PreparedBasis& aux,
                                         const integrals::Operator& op, const scf::ScfResult& scf,
                                         const LinlccdAmplitudeOptions& opts,
                                         cc::LadderVariant variant);

// The same on a local virtual set (nbf x nv, S-orthonormal, spanning the reference's
// virtual space) built elsewhere; the set is not checked.
AmplitudeLinlccdResult amplitude_linlccd_with_virtuals(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op, const scf::ScfResult& scf,
    const LinlccdAmplitudeOptions& opts, cc::LadderVariant variant, const Mat& virtuals);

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
MaskedSolve linlccd_masked_solve(const Ragged& ragged, const Mat& f_oo,
                                 const std::optional<OoGram>& gram,
                                 const std::optional<PpLadderSource>& pp,
                                 std::uint64_t cg_max_iter, double cg_tol);

// out[r, c] += sum_{r2 < x_rows} sum_{c2 < y_cols} m[r * x_rows + r2, c * y_cols + c2] *
// x[r2, c2] for r < x_rows, c < y_cols; nothing when either extent is 0. `m` is
// (x_rows^2) x (y_cols^2), `out` and `x` are x_rows x y_cols.
void apply_pp_block(Mat& out, const Mat& m, std::uint64_t x_rows, std::uint64_t y_cols,
                    const Mat& x);

}  // namespace quelix::local
