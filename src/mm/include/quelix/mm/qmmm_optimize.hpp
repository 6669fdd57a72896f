#pragma once
// Geometry optimisation of a QM/MM system: the real QM atoms always move, MM atoms as
// MoveMm says, link hydrogens are re-placed from their partners at every geometry. Every
// evaluation rebuilds the embedded problem at the new coordinates (nothing carried over)
// and the quasi-Newton loop is the generic Cartesian optimiser.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quelix/core/parallel.hpp"
#include "quelix/mm/mm_forcefield.hpp"
#include "quelix/mm/qmmm_gradient.hpp"
#include "quelix/mm/qmmm_system.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/optimize.hpp"

namespace quelix::mm {

struct MoveMmNone {};
struct MoveMmWithinRadius {
  double radius = 0.0;  // bohr, measured once at the starting geometry
};
struct MoveMmResidues {
  std::vector<std::uint64_t> ids;
};
struct MoveMmAll {};
using MoveMm = std::variant<MoveMmNone, MoveMmWithinRadius, MoveMmResidues, MoveMmAll>;

struct QmmmOptimizeConfig {
  scf::RhfConfig scf;  // polarisable record refused; potential and sites rebuilt per step
  QmmmMethod method = QmmmMethod::Rhf;
  std::string xc;      // Kohn-Sham methods only
  std::optional<MmTopology> mm_topology;
  MoveMm move_mm = MoveMmNone{};
  scf::OptimizeConfig optimizer;
  std::optional<double> thole_a;  // damping of the system's polarisable sites, as run_qmmm
};

struct QmmmOptimizeOutcome {
  QmmmSystem system;             // at the final geometry
  std::vector<double> energies;  // every evaluation, the start first
  double energy = 0.0;           // the last entry of energies
  std::uint64_t steps = 0;
  bool converged = false;
};

// An SCF that does not converge at a step ends the run with ScfConvergence, whatever the
// reference: a gradient of an unconverged density would steer the optimiser wrongly.
// The MM atoms of the system with a polarisability are polarisable sites at every step,
// placed at the step's coordinates, so the energies and gradients are those of run_qmmm
// on the same system (induced dipoles, their energy and their forces included).
QmmmOptimizeOutcome optimize_qmmm(const core::ParallelContext& ctx, const QmmmSystem& system,
                                  const std::string& basis_name, const QmmmOptimizeConfig& cfg);

}  // namespace quelix::mm
