#pragma once
// Nuclear gradients of correlated total energies that have no analytic derivative, by
// central differences of complete calculations, and the geometry optimiser built on
// them. The energy is a callable so that any total-energy method can be plugged in;
// each call must start from scratch at the geometry it is given.

#include <functional>
#include <utility>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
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

}  // namespace quelix::rpa
