#pragma once
// The shared water (molecules.hpp) prepared for the SCF, and its converged RHF run.

#include <utility>

#include "quelix/core/bundled.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/jk/screening.hpp"
#include "molecules.hpp"

namespace quelix_test {

inline quelix::core::Molecule water_molecule() { return water(); }

// A molecule with its prepared basis and Schwarz bounds.
struct ScfSystem {
  quelix::core::Molecule mol;
  quelix::integrals::PreparedBasis basis;
  quelix::jk::SchwarzBounds bounds;

  ScfSystem(quelix::core::Molecule m, const char* basis_name)
      : mol(std::move(m)),
        basis(quelix::integrals::PreparedBasis::create(mol, quelix::core::bundled(basis_name))),
        bounds(quelix::jk::SchwarzBounds::compute(quelix::integrals::Operator::coulomb(),
                                                   basis)) {}

  // Tightly converged RHF from the core-Hamiltonian guess.
  quelix::scf::ScfResult rhf(quelix::scf::RhfConfig cfg = {}) const {
    cfg.sad_guess = false;
    cfg.energy_conv = 1e-11;
    cfg.density_conv = 1e-9;
    return quelix::scf::solve_rhf(quelix::core::ParallelContext{}, mol, basis,
                                  quelix::integrals::Operator::coulomb(), bounds, cfg);
  }
};

// Water's converged RHF density in one basis.
struct WaterScf {
  ScfSystem sys;
  quelix::Mat density;
  explicit WaterScf(const char* basis_name)
      : sys(water_molecule(), basis_name), density(sys.rhf().density) {}
};

}  // namespace quelix_test
