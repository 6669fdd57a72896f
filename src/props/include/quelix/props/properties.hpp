#pragma once
// Electrostatic properties of an AO density on its molecule: Mulliken and Loewdin
// populations, the dipole moment, the potential at the nuclei and at points, the field
// at the nuclei and at points, and the eigenvalues of a symmetric 3 x 3 tensor.
//
// Atomic units throughout (e, bohr, hartree/e, hartree/(e bohr)). The density is the
// total (spin-summed) nbf x nbf matrix in the basis' function order, assumed
// symmetric. Nuclear terms use Z less the atom's ECP core electrons; ghost atoms carry
// no nucleus. Per-atom results are in atom order, ghost atoms included.

#include <array>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"

namespace quelix::props {

using Point = std::array<double, 3>;

// Z_eff(A) - sum over A's functions of (D S)_mu,mu.
// Error: General "mulliken_charges: density (r, c) != nbf n".
std::vector<double> mulliken_charges(const core::Molecule& mol,
                                     const integrals::PreparedBasis& basis, const Mat& density);

// Z_eff(A) - sum over A's functions of (S^1/2 D S^1/2)_mu,mu. Errors: General
// "lowdin_charges: density (r, c) != nbf n", "lowdin_charges: S eigh failed: {}",
// "lowdin_charges: overlap eigenvalue {} <= 0 (linear dependence)".
std::vector<double> lowdin_charges(const core::Molecule& mol,
                                   const integrals::PreparedBasis& basis, const Mat& density);

// sum_A Z_eff(A) R_A - sum D_mu,nu <mu|r|nu>, about the coordinate origin (e bohr).
// Error: General "dipole_moment: density shape [r, c] != (n,n)".
Point dipole_moment(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                    const Mat& density);

// The potential at every atom's position without that atom's own nucleus. Errors:
// General "esp_at_atoms: density shape [r, c] != (n,n)", "esp_at_atoms: atoms {} and {}
// coincide" (non-ghost atoms closer than 1e-12 bohr), engine and charge-setting errors.
std::vector<double> esp_at_atoms(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                 const Mat& density);

// The potential at each point (bohr); a point on a nucleus gives an infinite value.
std::vector<double> esp_at_points(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                  const Mat& density, const std::vector<Point>& points);

// The field at every atom's position without that atom's own nucleus.
std::vector<Point> electric_field_at_atoms(const core::Molecule& mol,
                                           const integrals::PreparedBasis& basis,
                                           const Mat& density);

// The field of the electrons and nuclei at each point (bohr). A point within 1e-12 bohr of
// a charged non-ghost nucleus is a General error ("... probe point coincides with a QM
// nucleus (field diverges)"). The density is checked before anything else, also for an
// empty point list.
std::vector<Point> electric_field_at_points(const core::Molecule& mol,
                                            const integrals::PreparedBasis& basis,
                                            const Mat& density, const std::vector<Point>& points);

// Eigenvalues of a symmetric 3 x 3 matrix (upper triangle read), ascending.
// Error: Lapack "principal-axis eigh: {}".
std::array<double, 3> eig3_sym(const std::array<std::array<double, 3>, 3>& m);

}  // namespace quelix::props
