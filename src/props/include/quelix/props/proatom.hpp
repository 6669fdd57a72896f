#pragma once
// Spherically averaged free-atom densities for Hirshfeld partitioning: a radial table
// with linear interpolation, its construction from a free atom's AO density, and the
// free-atom SCF runs that supply those densities and the free-atom volumes.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"

namespace quelix::props {

// rho(r) of a free atom on ascending radii r (bohr), electrons per bohr^3, never
// negative. Both lists have one length; an empty table is 0 everywhere.
struct RadialProatom {
  std::vector<double> r;
  std::vector<double> rho;

  // rho_0 at and inside the first radius, 0 at and beyond the last one, linear in
  // between (bisection for the interval). Pure; O(log n), no allocation.
  double at(double x) const;
};

// The 110-point Lebedev average of the density of `density` (the free atom of atomic
// number z at the origin, basis functions of `basis`) at every radius, negative and NaN
// averages replaced by 0. Error: General "proatom chi eval: {}" when the basis has no
// functions for z.
RadialProatom spherically_averaged_proatom(std::int32_t z, const core::BasisSet& basis,
                                           const Mat& density, const std::vector<double>& radii);

// Free-atom densities by (atomic number, core electrons replaced by an ECP); nothing
// when it has none for that atom, which then takes the Slater model.
using ProatomProvider =
    std::function<std::optional<RadialProatom>(std::int32_t z, std::int32_t n_core)>;

// What the free-atom runs of one molecule share: its orbital basis set (with its
// ECPs), the Coulomb operator and the SCF settings the molecule was converged with,
// and the parallel context. The pointers are borrowed and must outlive every use.
struct FreeAtomEnv {
  const core::BasisSet* basis_set = nullptr;
  integrals::Operator op = integrals::Operator::coulomb();
  const scf::RhfConfig* settings = nullptr;
  core::ParallelContext ctx{0, 1};
};

// The proatom callback backed by free-atom SCF runs (scf::free_atom_proatom_density):
// for (Z, n_core) with Z >= 1 and n_core the core that the basis set's ECP takes from
// the free atom (0 without one), the spherical average of the converged free-atom
// density on 600 radii 0.05 i bohr; nothing on any failure. Each call runs the atom
// anew.
ProatomProvider free_atom_proatom_provider(const FreeAtomEnv& env);

// Hirshfeld free volumes (bohr^3) of the distinct non-ghost elements of `mol`, each
// the one-atom effective volume of scf::free_atom_volume_density's density. An element
// without a usable density or volume has no entry.
std::map<std::int32_t, double> free_atom_volumes(const FreeAtomEnv& env, const core::Molecule& mol);

}  // namespace quelix::props
