#pragma once
// Nuclear gradients of correlated total energies that have no analytic derivative, by
// central differences of complete calculations, and the geometry optimiser built on
// them. The energy is a callable so that any total-energy method can be plugged in;
// each call must start from scratch at the geometry it is given.

#include <functional>
#include <utility>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/scf/optimize.hpp"

namespace quelix::rpa {

// Total energy (hartree) of a molecule at its positions (bohr); errors are QuelixError.
using TotalEnergyFn = std::function<double(const core::Molecule&)>;

// natoms x 3, row A = (E(x+h) - E(x-h)) / 2h for each Cartesian component of atom A
// in molecule order (ghost atoms included), x then y then z; 6 natoms calls. The
// first failing energy ends the loop with its error. Errors: General
// "finite-difference gradient: step h must be finite and > 0 (got {})".
Mat central_difference_gradient(const core::Molecule& mol, double h, const TotalEnergyFn& energy);

// (E at the given geometry, its central-difference gradient): 6 natoms + 1 calls.
std::pair<double, Mat> total_fd_gradient(const core::Molecule& mol, double h,
                                         const TotalEnergyFn& energy);

// The quasi-Newton loop (step table on standard output) over total_fd_gradient.
scf::ScfOptimizeResult optimize_geometry_fd(const core::Molecule& mol, double h,
                                            const scf::OptimizeConfig& settings,
                                            const TotalEnergyFn& energy);

// The closed-shell RHF + RPA total energy at the positions of `mol`, from scratch:
// both bases prepared, a fresh RHF (200 iterations, energy 1e-3, density 1e-9, DIIS 8
// from 0.1, integral threshold 1e-12, no shift, functional or external potential),
// then run_pdep_rpa on the orbitals it kept. An unconverged SCF is ScfConvergence.
double rpa_correlation_energy(const core::Molecule& mol, const core::BasisSet& basis_set,
                              const core::BasisSet& aux_set, const integrals::Operator& op,
                              const PdepRpaOptions& options);

// natoms x 3 central-difference gradient of that total energy (6 natoms energies).
// Only the dense χ0 is differentiable this way; refused first, in this order:
// General "rpa_correlation_gradient: only Chi0Backend::Dense is supported (Laplace
// path is energy-only)" and "rpa_correlation_gradient: only Chi0Sparsity::Dense is
// supported (BoysScreened gradient requires re-derivation of the Z-vector in the
// sparse representation; deferred)" (the automatic sparsity included).
Mat rpa_correlation_gradient(const core::Molecule& mol, const core::BasisSet& basis_set,
                             const core::BasisSet& aux_set, const integrals::Operator& op,
                             const PdepRpaOptions& options, double h);

// (energy at the given geometry, its gradient): 6 natoms + 1 complete calculations.
std::pair<double, Mat> total_rpa_gradient(const core::Molecule& mol, const core::BasisSet& basis_set,
                                          const core::BasisSet& aux_set, const integrals::Operator& op,
                                          const PdepRpaOptions& options, double h);

// The quasi-Newton optimiser of the RI-MP2 twin over total_rpa_gradient.
scf::ScfOptimizeResult optimize_geometry_rpa(const core::Molecule& mol, const core::BasisSet& basis_set,
                                             const core::BasisSet& aux_set, const integrals::Operator& op,
                                             const PdepRpaOptions& rpa_options, double h,
                                             const scf::OptimizeConfig& settings);

}  // namespace quelix::rpa
