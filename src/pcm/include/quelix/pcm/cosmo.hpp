#pragma once
// COSMO: the screening charges of a conductor-like continuum on the cavity surface,
// scaled to a finite dielectric, and the one-electron reaction-field operator they
// put into the Fock matrix. Stateless between calls; one cavity per geometry.

#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/pcm/cavity.hpp"
#include "quelix/pcm/environment.hpp"

namespace quelix::pcm {

struct CosmoResult {
  Mat op;                        // nbf x nbf, symmetric: sum_i q_i V^(i)
  std::vector<double> charges;   // one per segment, cavity order
  double energy = 0.0;           // 1/2 sum_i q_i V_i, hartree
};

// Segment-interaction matrix. Gaussian-smeared: S_kk = zeta_k sqrt(2/pi) / f_k,
// S_kl = erf(zeta_kl r) / r. Point charges: S_kk = 3.8 / sqrt(a_k) (the self-energy of a
// uniformly charged surface element of area a_k), S_kl = 1 / r.
Mat build_s_matrix(const std::vector<Segment>& segments, SMatrixKind kind);

// Potential of the density and nuclei at each segment, S q = -(eps - 1)/(eps + 1/2) V,
// the energy and the operator. Errors (General unless noted): "cosmo_reaction_field:
// density shape [r, c] != (n,n)", the settings' own, "cosmo: engine init failed: {}",
// "cosmo_reaction_field: set_point_charges failed (rc={}) for segment {}[ (pass 2)]",
// "cosmo_reaction_field: segment {} coincides with an atom center", Lapack "cosmo:
// segment-interaction-matrix solve failed (singular S — degenerate cavity?): {}".
CosmoResult cosmo_reaction_field(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                 const CosmoCavity& cavity, const CosmoConfig& cfg,
                                 const Mat& density);

}  // namespace quelix::pcm
