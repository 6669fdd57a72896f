#pragma once
// Isolated neutral atoms of the molecule's elements, converged in the molecule's own
// orbital basis and SCF settings: their spherical densities (the proatoms of the
// Hirshfeld partition) and their Hirshfeld free volumes (the denominators of the
// Tkatchenko-Scheffler volume ratios). Every atomic SCF runs on a private pool of
// one worker, dropped when it returns.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/rpa/polarizability.hpp"
#include "quelix/scf/config.hpp"

namespace quelix::cli {

// 3 for C, O, Si, S, Ge, Se; 4 for N, P, As; otherwise 2 for odd and 1 for even Z.
std::uint64_t free_atom_spin_multiplicity(std::int32_t z);

// The neutral atom at the origin in that multiplicity, with the basis set's core
// potential applied; "X" stands for a Z without a symbol (and fails to parse).
core::Molecule free_atom(std::int32_t z, const core::BasisSet& basis_set);

struct FreeAtomEnv {
  const core::BasisSet* basis_set = nullptr;
  integrals::Operator op = integrals::Operator::coulomb();
  const scf::RhfConfig* settings = nullptr;
  core::ParallelContext ctx{0, 1};
};

// The proatom callback: for (Z, 0) with Z >= 1 the spherical average of the converged
// free-atom density on 600 radii 0.05 i bohr; nothing on any failure (no retry).
rpa::ProatomProvider make_proatom_provider(const FreeAtomEnv& env);

// Free volumes of the distinct elements of `mol`. An element whose atom fails on
// the Kohn-Sham settings is retried as Hartree-Fock; an element without a usable
// density has no entry. The atom's own Schwarz bounds are the only ones used: the
// molecule's bounds describe other shells and would screen the atom wrongly, so an
// element whose bounds fail simply has no volume.
std::map<std::int32_t, double> free_atom_volumes(const FreeAtomEnv& env, const core::Molecule& mol);

}  // namespace quelix::cli
