#pragma once
// A molecule prepared for the SCF tests (the basis on it, its Schwarz bounds and
// its overlap, built once per fixture), the convergence settings the reference
// values of those tests were computed with, and the checks of refused settings.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "fitted_system.hpp"  // max_abs_diff
#include "quelix/jk/screening.hpp"

namespace quelix_test {

struct ScfSystem {
  quelix::core::Molecule mol;
  quelix::integrals::PreparedBasis basis;
  quelix::jk::SchwarzBounds bounds;
  quelix::Mat s;  // overlap

  ScfSystem(quelix::core::Molecule m, const char* basis_name)
      : mol(std::move(m)),
        basis(quelix::integrals::PreparedBasis::create(mol, quelix::core::bundled(basis_name))),
        bounds(quelix::jk::SchwarzBounds::compute(quelix::integrals::Operator::coulomb(), basis)),
        s(quelix::integrals::overlap(basis)) {}
};

// Energy to 1e-10, density to 1e-8: the settings of the reference runs.
inline quelix::scf::RhfConfig tight() {
  quelix::scf::RhfConfig cfg;
  cfg.energy_conv = 1e-10;
  cfg.density_conv = 1e-8;
  return cfg;
}

// The same with density-fitted Coulomb and exchange (no fitting set: four-index).
inline quelix::scf::RhfConfig df_hf(std::optional<std::string> j_aux,
                                    std::optional<std::string> k_aux) {
  quelix::scf::RhfConfig cfg = tight();
  cfg.df_j_aux = std::move(j_aux);
  cfg.df_k_aux = std::move(k_aux);
  return cfg;
}


// The error a run of `sys` with `cfg` throws; a run that returns is a test failure.
template <class System>
quelix::QuelixError error_of(const System& sys, const quelix::scf::RhfConfig& cfg) {
  try {
    sys.run(cfg);
  } catch (const quelix::QuelixError& e) {
    return e;
  }
  ADD_FAILURE() << "the run was expected to fail";
  return quelix::QuelixError::general("");
}

// A setting a loop refuses: how to set it, and a fragment of the refusal's text.
struct RefusalCase {
  const char* name;
  void (*apply)(quelix::scf::RhfConfig&);
  const char* fragment;
};

}  // namespace quelix_test
