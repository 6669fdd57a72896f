#pragma once
// Geometry optimisation: quasi-Newton steps over the Cartesian coordinates with a BFGS
// inverse-Hessian update and a trust radius on the whole step, one SCF and one
// analytic gradient per geometry (nothing carried over between geometries).

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::scf {

struct OptimizeConfig {
  std::uint64_t max_steps = 100;
  double g_max_thresh = 4.5e-4;  // hartree / bohr
  double g_rms_thresh = 3.0e-4;  // hartree / bohr
  double e_conv = 1.0e-6;        // hartree
  double trust_radius = 0.1;     // bohr
};

// The check the optimiser makes of its settings before the first energy: the three
// convergence thresholds and the trust radius finite and > 0 (a NaN, zero or
// negative threshold can never be met, and a NaN trust radius moves every atom to
// NaN). max_steps 0 asks for the starting point only.
void validate(const OptimizeConfig& settings);

struct ScfOptimizeResult {
  core::Molecule molecule;  // the input with the final positions
  double energy = 0.0;
  std::uint64_t steps = 0;
  bool converged = false;
};

struct CoordinateOptimizeResult {
  std::vector<double> coordinates;
  double energy = 0.0;
  std::uint64_t steps = 0;
  bool converged = false;
};

// Energy and gradient (same length as the coordinates) at a coordinate vector.
using EnergyGradientFn = std::function<std::pair<double, std::vector<double>>(const std::vector<double>&)>;
// Energy and natoms x 3 gradient of a molecule.
using MoleculeEvaluation = std::function<std::pair<double, Mat>(const core::Molecule&)>;

std::vector<double> flatten_molecule_coords(const std::vector<core::Atom>& atoms);
std::vector<double> flatten_gradient(const Mat& gradient);

// The step table an optimiser prints on standard output: its header (both lines), then
// one row per step from (step, energy, energy change, largest and root-mean-square
// gradient component). Each optimiser family has its own layout.
struct StepTable {
  const char* header;
  std::string (*row)(std::uint64_t k, double e, double de, double gmax, double rms);
};
// The SCF optimiser's table: "Step | Energy (Ha) | Delta E | Max Grad | RMS Grad", rows
// "{:4} | {:11.8} | {:7.1e} | {:8.2e} | {:8.2e}".
extern const StepTable kScfStepTable;

// The quasi-Newton loop; prints `table` on standard output. Reaching max_steps is not an
// error.
CoordinateOptimizeResult optimize_coordinates(const std::vector<double>& initial,
                                              const OptimizeConfig& settings,
                                              const EnergyGradientFn& callback,
                                              const StepTable& table = kScfStepTable);

ScfOptimizeResult run_bfgs(const core::Molecule& molecule, const OptimizeConfig& settings,
                           const MoleculeEvaluation& evaluation,
                           const StepTable& table = kScfStepTable);

// Restricted, unrestricted and restricted open-shell; an SCF that does not converge
// at some geometry ends the run with ScfConvergence {its iterations, its energy}.
// Kohn-Sham configurations (a functional in the settings) use the Kohn-Sham gradients.
ScfOptimizeResult optimize_geometry(const core::ParallelContext& ctx, const core::Molecule& mol,
                                    const std::string& basis_name, const integrals::Operator& op,
                                    const RhfConfig& cfg, const OptimizeConfig& settings);
ScfOptimizeResult optimize_geometry_uhf(const core::ParallelContext& ctx, const core::Molecule& mol,
                                        const std::string& basis_name, const integrals::Operator& op,
                                        const RhfConfig& cfg, const OptimizeConfig& settings);
ScfOptimizeResult optimize_geometry_rohf(const core::ParallelContext& ctx, const core::Molecule& mol,
                                         const std::string& basis_name, const integrals::Operator& op,
                                         const RhfConfig& cfg, const OptimizeConfig& settings);

// The same with the basis set itself (one read from a file, say): prepared anew on
// every geometry like a named set.
ScfOptimizeResult optimize_geometry(const core::ParallelContext& ctx, const core::Molecule& mol,
                                    const core::BasisSet& basis_set, const integrals::Operator& op,
                                    const RhfConfig& cfg, const OptimizeConfig& settings);
ScfOptimizeResult optimize_geometry_uhf(const core::ParallelContext& ctx, const core::Molecule& mol,
                                        const core::BasisSet& basis_set, const integrals::Operator& op,
                                        const RhfConfig& cfg, const OptimizeConfig& settings);
ScfOptimizeResult optimize_geometry_rohf(const core::ParallelContext& ctx, const core::Molecule& mol,
                                         const core::BasisSet& basis_set, const integrals::Operator& op,
                                         const RhfConfig& cfg, const OptimizeConfig& settings);

// One SCF of the given reference plus its analytic gradient at the geometry of `mol`:
// the SCF is that of run_rhf, run_uhf (with its retries and stability check) or
// run_rohf (with its starts and retries). An SCF that did not converge is
// ScfConvergence, whatever the reference. A molecule whose gradient the driver refuses
// (ghost atoms) is refused before the SCF.
std::pair<double, Mat> energy_and_gradient(const core::ParallelContext& ctx, const core::Molecule& mol,
                                           const std::string& basis_name, const integrals::Operator& op,
                                           const RhfConfig& cfg, Spin reference);
std::pair<double, Mat> energy_and_gradient(const core::ParallelContext& ctx, const core::Molecule& mol,
                                           const core::BasisSet& basis_set, const integrals::Operator& op,
                                           const RhfConfig& cfg, Spin reference);

}  // namespace quelix::scf
