#pragma once
// A molecule in cc-pVDZ with the def2-universal-jkfit auxiliary basis and a trial
// density (the core guess with nocc doubly occupied orbitals): what the fitted
// Coulomb and exchange builder tests work on.

#include <cstdint>
#include <utility>

#include "quelix/core/bundled.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "core_density.hpp"

namespace quelix_test {

struct FittedSystem {
  quelix::core::Molecule mol;
  quelix::integrals::PreparedBasis basis;
  quelix::integrals::PreparedBasis aux;
  quelix::Mat d;  // trial density, nbf x nbf
  Eigen::Index n;

  FittedSystem(quelix::core::Molecule m, std::uint64_t nocc)
      : mol(std::move(m)),
        basis(quelix::integrals::PreparedBasis::create(mol, quelix::core::bundled("cc-pvdz"))),
        aux(quelix::integrals::PreparedBasis::create(
            mol, quelix::core::bundled("def2-universal-jkfit"))),
        d(core_density(quelix::integrals::overlap(basis),
                       quelix::integrals::hcore_ecp(basis, mol, basis.basis_set), nocc)),
        n(static_cast<Eigen::Index>(basis.nbasis)) {}
};

inline double max_abs_diff(const quelix::Mat& a, const quelix::Mat& b) {
  return (a - b).cwiseAbs().maxCoeff();
}

}  // namespace quelix_test
