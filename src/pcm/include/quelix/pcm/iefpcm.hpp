#pragma once
// IEF-PCM: the cavity matrices of K q = R v, the per-geometry context and the
// per-iteration step that turns a density into surface charges, a polarisation energy
// and the reaction-field operator.

#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/pcm/cavity.hpp"
#include "quelix/pcm/environment.hpp"

namespace quelix::pcm {

// S (symmetric) and D over the tesserae. D_ij uses the normal of the column tessera j and
// the vector s_i - s_j. Gaussian-smeared: S_ii = zeta_i sqrt(2/pi)/f_i,
// D_ii = -zeta_i sqrt(2/pi)/(2 R_i); point charges: S_ii = 1.0694 sqrt(4 pi/a_i),
// D_ii = -S_ii/(2 R_i).
std::pair<Mat, Mat> build_s_d_kind(const std::vector<Tessera>& tesserae, SMatrixKind kind);

struct KrMatrices {
  Mat k;             // S - f/(2 pi) D A S
  Mat r;             // -f (I - D A/(2 pi))
  double f_eps = 0;  // (eps - 1)/(eps + 1)
};

// Error: General "build_k_r: invalid dielectric constant eps={} (must be finite and > 1.0)".
KrMatrices build_k_r(const Mat& s, const Mat& d, const std::vector<Tessera>& tesserae,
                     double epsilon);

// What one geometry needs for every iteration.
struct PcmContext {
  std::vector<Tessera> tesserae;
  Mat k;
  Mat r;
  // Cavity (ghosts excluded), S and D, K and R; each step's error unchanged.
  static PcmContext build(const core::Molecule& mol, const PcmConfig& cfg);
};

// Full solute potential at every tessera (electrons and non-ghost nuclei).
std::vector<double> solute_potential_at_tesserae(const core::Molecule& mol,
                                                 const integrals::PreparedBasis& basis,
                                                 const Mat& density,
                                                 const std::vector<Tessera>& tesserae);

// q = (M + M^T) v / 2 with the response matrix M = K^-1 R: the mean of K^-1 R v and
// R^T K^-T v. Errors: General "solve_pcm_charges: shape mismatch — ...", Lapack for a
// singular K (plain or transposed solve).
struct PcmCharges {
  std::vector<double> q;  // symmetrised charges, tessera order
  double energy = 0.0;    // 1/2 q . v
};
PcmCharges solve_pcm_charges(const Mat& k, const Mat& r, const std::vector<double>& v);

// sum_i q_i V^(i), nbf x nbf, in one sweep with every tessera charge on the engine.
Mat build_reaction_field_operator(const integrals::PreparedBasis& basis,
                                  const std::vector<Tessera>& tesserae,
                                  const std::vector<double>& charges);

struct PcmStep {
  Mat op;
  double energy = 0.0;
};
PcmStep pcm_step(const PcmContext& ctx, const core::Molecule& mol,
                 const integrals::PreparedBasis& basis, const Mat& density);

}  // namespace quelix::pcm
