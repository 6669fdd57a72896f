#pragma once
// Polarisable embedding: isotropic point polarisabilities on selected environment sites,
// each carrying an induced dipole that answers to the field of the embedding charges, of
// the QM nuclei and electrons, and of the other sites' dipoles (Thole exponential
// damping of the dipole-dipole coupling). The dipoles act on the electrons through one
// unit-normalised p Gaussian of exponent `dipole_exponent` per site.
//
// The induced dipoles solve A mu = E0 with A_ii = 1/alpha_i and A_ij = -T_ij (the damped
// dipole field tensor), i.e. they make 1/2 mu^T A mu - mu^T E0 stationary; the energy is
// -1/2 mu . E0. The gradients below are the explicit derivatives at fixed dipoles, which is
// exact at the stationary point. Atomic units; dipoles n_sites x 3 in site order.

#include <array>
#include <optional>
#include <vector>

#include "quelix/core/external_potential.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/site_basis.hpp"
#include "quelix/pcm/environment.hpp"

namespace quelix::pcm {

using Vec3 = std::array<double, 3>;

struct InductionResult {
  Mat dipoles;        // n_sites x 3
  Mat fock_operator;  // nbf x nbf, added to every Fock matrix
  double energy = 0.0;
};

// The field of the QM electrons and nuclei at each point (bohr), in parallel over the
// points. Errors: General "electric_field_at_points: density shape [r, c] != (n,n)" (also
// for an empty point list), "... probe point coincides with a QM nucleus (field
// diverges)", engine errors.
std::vector<Vec3> electric_field_at_points(const core::Molecule& mol,
                                           const integrals::PreparedBasis& basis,
                                           const Mat& density, const std::vector<Vec3>& points);

// The p shell of every site (exponent dipole_exponent); its construction errors unchanged.
integrals::SiteBasis make_dipole_site_basis(const PolarizableSites& sites);

// Field of the external charges at every site. A charge on a site (within 1e-8 bohr of
// the first such site) does not polarise that site nor a site excluded with it.
std::vector<Vec3> permanent_field_at_sites(const PolarizableSites& sites,
                                           const core::ExternalPotential* ext);

// The n x 3 dipoles, by a Cholesky factorisation of the relay matrix. Errors: General
// "polarizable::induce: site {} has non-positive or non-finite alpha = {}"; General
// "polarizable::induce: polarisation catastrophe: ..." naming the closest coupled site
// pair when the relay matrix is not positive definite (the dipole equations then have
// no energy-lowering solution); Lapack "polarizable induction dense solve failed: {}"
// for non-finite entries.
Mat solve_induction(const PolarizableSites& sites, const std::vector<Vec3>& field);

// Dipoles, operator and energy at `density` (total). No site: empty dipoles, zero
// operator, energy 0, nothing evaluated. Error: General "polarizable::induce: {} sites
// exceeds max_sites_dense = {} ..." before any work.
InductionResult induce(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                       const core::ExternalPotential* ext, const PolarizableSites& sites,
                       const integrals::SiteBasis* site_basis, const Mat& density);

// --- gradients at fixed dipoles and density ------------------------------------------

// natoms x 3 over the QM atoms: nuclei in the dipole field and the electrons' share.
Mat qm_gradient_contribution(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                             const PolarizableSites& sites, const Mat& dipoles,
                             const Mat& density, const integrals::SiteBasis& site_basis);
// The same, building the site basis itself; zeros without sites.
Mat polarizable_gradient_term(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                              const PolarizableSites& sites, const Mat& dipoles,
                              const Mat& density);
// n_sites x 3: gradient with respect to each site's position.
Mat site_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                  const Mat& density, const core::ExternalPotential* ext,
                  const PolarizableSites& sites, const Mat& dipoles);
// Gradient with respect to each point charge and each smeared charge, in list order.
struct ChargeGradients {
  std::vector<Vec3> point;
  std::vector<Vec3> smeared;
};
ChargeGradients charge_gradient_contribution(const core::ExternalPotential& ext,
                                             const PolarizableSites& sites, const Mat& dipoles);

}  // namespace quelix::pcm
