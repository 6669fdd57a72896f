#pragma once
// Converged references shared by the MP2-family tests: water (cc-pVDZ, RHF with
// four-index integrals and with density-fitted J/K) and the hydroxyl radical (UHF),
// each with the cc-pVDZ-RI auxiliary basis. Built once per test binary.

#include <functional>
#include <memory>

#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/scf/uhf.hpp"
#include "molecules.hpp"

namespace quelix_test {

struct Mp2System {
  quelix::core::Molecule mol;
  quelix::integrals::PreparedBasis basis;
  quelix::integrals::PreparedBasis aux;
  quelix::jk::SchwarzBounds bounds;
  quelix::scf::ScfResult scf;

  Mp2System(quelix::core::Molecule m, const char* orbital, const char* auxiliary)
      : mol(std::move(m)),
        basis(quelix::integrals::PreparedBasis::create(mol, quelix::core::bundled(orbital))),
        aux(quelix::integrals::PreparedBasis::create(mol, quelix::core::bundled(auxiliary))),
        bounds(quelix::jk::SchwarzBounds::compute(quelix::integrals::Operator::coulomb(),
                                                   basis)) {}
};

inline quelix::scf::RhfConfig tight_scf() {
  quelix::scf::RhfConfig cfg;
  cfg.sad_guess = false;
  cfg.energy_conv = 1e-11;
  cfg.density_conv = 1e-9;
  return cfg;
}

inline quelix::core::Molecule mp2_water() {
  return quelix_test::water();
}

// Water, RHF with four-index integrals.
inline const Mp2System& water_rhf() {
  static const std::unique_ptr<Mp2System> s = [] {
    auto p = std::make_unique<Mp2System>(mp2_water(), "cc-pvdz", "cc-pvdz-ri");
    p->scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, p->mol, p->basis,
                                    quelix::integrals::Operator::coulomb(), p->bounds,
                                    tight_scf());
    return p;
  }();
  return *s;
}

// Water with a ghost copy of its first hydrogen: the orbital basis (cc-pVDZ on all
// four centres) repeats that atom's functions exactly, so the SCF keeps the span of
// plain water and returns five zero columns with the placeholder energy. The fitting
// basis (cc-pVDZ-RI) stays on the three atoms, since a repeated fitting function
// would make the metric singular. Every correlated result on the orbitals this
// reference keeps is the plain water's one.
struct GhostWater {
  quelix::core::Molecule mol;
  quelix::integrals::PreparedBasis basis, aux;
  quelix::scf::ScfResult scf;

  GhostWater()
      : mol(with_ghost(mp2_water(), 1)),
        basis(quelix::integrals::PreparedBasis::create(mol, quelix::core::bundled("cc-pvdz"))),
        aux(quelix::integrals::PreparedBasis::create(mp2_water(),
                                                     quelix::core::bundled("cc-pvdz-ri"))),
        scf(quelix::scf::solve_rhf(
            quelix::core::ParallelContext{}, mol, basis, quelix::integrals::Operator::coulomb(),
            quelix::jk::SchwarzBounds::compute(quelix::integrals::Operator::coulomb(), basis),
            tight_scf())) {}

  static quelix::core::Molecule with_ghost(quelix::core::Molecule m, std::size_t of) {
    quelix::core::Atom ghost = m.atoms.at(of);
    ghost.ghost = true;
    m.atoms.push_back(ghost);
    return m;
  }
};

inline const GhostWater& ghost_water_rhf() {
  static const std::unique_ptr<GhostWater> s = std::make_unique<GhostWater>();
  return *s;
}

// A reference as the correlated drivers take it.
struct ReferenceView {
  const quelix::core::Molecule& mol;
  const quelix::integrals::PreparedBasis& basis;
  const quelix::integrals::PreparedBasis& aux;
  const quelix::scf::ScfResult& scf;
};

// One correlated energy of a reference, under the name a failure prints.
struct EnergyRoute {
  const char* name;
  std::function<double(const ReferenceView&)> energy;
};

// Plain water, and the orbitals the ghost water's SCF kept (the columns and energies
// the fronts hand to every correlated method).
inline ReferenceView plain_water_view() {
  const Mp2System& w = water_rhf();
  return {w.mol, w.basis, w.aux, w.scf};
}
inline ReferenceView kept_ghost_water_view() {
  static const quelix::scf::ScfResult kept = quelix::ri::kept_orbitals(ghost_water_rhf().scf);
  const GhostWater& g = ghost_water_rhf();
  return {g.mol, g.basis, g.aux, kept};
}

// Water in the minimal basis, RHF with four-index integrals.
inline const Mp2System& water_sto3g_rhf() {
  static const std::unique_ptr<Mp2System> s = [] {
    auto p = std::make_unique<Mp2System>(mp2_water(), "sto-3g", "cc-pvdz-ri");
    p->scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, p->mol, p->basis,
                                    quelix::integrals::Operator::coulomb(), p->bounds,
                                    tight_scf());
    return p;
  }();
  return *s;
}

// Water, RHF with J and K fitted in def2-universal-jkfit.
inline const Mp2System& water_df_rhf() {
  static const std::unique_ptr<Mp2System> s = [] {
    auto p = std::make_unique<Mp2System>(mp2_water(), "cc-pvdz", "cc-pvdz-ri");
    quelix::scf::RhfConfig cfg = tight_scf();
    cfg.df_j_aux = "def2-universal-jkfit";
    cfg.df_k_aux = "def2-universal-jkfit";
    p->scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, p->mol, p->basis,
                                    quelix::integrals::Operator::coulomb(), p->bounds, cfg);
    return p;
  }();
  return *s;
}

// OH doublet, O at the origin and H at (0, 0, 1.832) bohr.
inline quelix::core::Molecule mp2_hydroxyl() {
  quelix::core::Molecule m;
  m.atoms = {quelix::core::Atom{"O", {0.0, 0.0, 0.0}, 8, 0, false},
             quelix::core::Atom{"H", {0.0, 0.0, 1.832}, 1, 0, false}};
  m.multiplicity = 2;
  return m;
}

inline const Mp2System& hydroxyl_uhf() {
  static const std::unique_ptr<Mp2System> s = [] {
    auto p = std::make_unique<Mp2System>(mp2_hydroxyl(), "cc-pvdz", "cc-pvdz-ri");
    p->scf = quelix::scf::solve_uhf(quelix::core::ParallelContext{}, p->mol, p->basis,
                                    p->bounds, tight_scf());
    return p;
  }();
  return *s;
}

inline const Mp2System& hydroxyl_rohf() {
  static const std::unique_ptr<Mp2System> s = [] {
    auto p = std::make_unique<Mp2System>(mp2_hydroxyl(), "cc-pvdz", "cc-pvdz-ri");
    p->scf = quelix::scf::solve_rohf(quelix::core::ParallelContext{}, p->mol, p->basis,
                                     quelix::integrals::Operator::coulomb(), p->bounds,
                                     tight_scf());
    return p;
  }();
  return *s;
}

}  // namespace quelix_test
