#pragma once
// Harmonic vibrational wavenumbers from a Cartesian Hessian of central differences of
// analytic gradients: mass weighting, projection of translations and rotations,
// diagonalisation, wavenumbers in cm^-1 (negative = imaginary).

#include <cstdint>
#include <string>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::scf {

struct FrequencyOptions {
  double delta = 0.005;  // bohr
  Spin reference = Spin::Restricted;
};

struct FrequencyResult {
  std::vector<double> frequencies;            // vibrational, cm^-1, ascending
  std::vector<double> trans_rot_frequencies;  // translations and rotations, cm^-1, ascending
  Mat normal_modes;                           // one row per frequency, 3N columns (Cartesian)
  Mat projected_hessian;                      // mass-weighted, projected, symmetrised
  Mat hessian;                                // Cartesian Hessian analysed, hartree/bohr^2
  double asymmetry = 0.0;                     // largest |H_ij - H_ji| before symmetrisation
  std::uint64_t n_gradient_evaluations = 0;   // 6N displaced evaluations
  double energy = 0.0;                        // SCF energy at the reference geometry
  bool is_linear = false;
};

// Standard atomic weights (amu) for Z = 1..54; General error naming the first atom outside.
std::vector<double> atom_masses(const core::Molecule& mol);

bool detect_linear(const core::Molecule& mol, const std::vector<double>& masses);

FrequencyResult frequencies_from_cartesian_hessian(const core::Molecule& mol, const Mat& hessian,
                                                   const std::vector<double>& masses);

// The largest asymmetry |H[i][j] - H[j][i]| that a Hessian of central differences with
// step `delta` (bohr) shows when its displaced points lie on one potential surface:
// ten times the sum of the truncation error (2 delta^2 max|H| per bohr^2) and the
// gradients' convergence noise over the step (1e-5 Eh/bohr / delta).
double hessian_asymmetry_tolerance(const Mat& hessian, double delta);
// General error "harmonic frequencies: the Hessian is not symmetric (largest asymmetry
// ... Eh/bohr^2, ...): the displaced points did not stay on one electronic state" when
// `asymmetry` exceeds hessian_asymmetry_tolerance(hessian, delta).
void check_hessian_symmetry(const Mat& hessian, double asymmetry, double delta);

// 1 + 6N SCF-plus-gradient evaluations, one after another. An unrestricted or
// restricted open-shell displaced point starts from the reference geometry's converged
// orbitals and must pass its entry's stability check (General error naming the point
// otherwise); a Hessian that fails check_hessian_symmetry is that error, not a result.
FrequencyResult harmonic_frequencies(const core::ParallelContext& ctx, const core::Molecule& mol,
                                     const std::string& basis_name, const integrals::Operator& op,
                                     const RhfConfig& cfg, const FrequencyOptions& options);
// The same with the basis set itself (one read from a file, say).
FrequencyResult harmonic_frequencies(const core::ParallelContext& ctx, const core::Molecule& mol,
                                     const core::BasisSet& basis_set, const integrals::Operator& op,
                                     const RhfConfig& cfg, const FrequencyOptions& options);

}  // namespace quelix::scf
