// The isolated neutral atom of an element, ready for its SCF: multiplicity, one-atom
// molecule and settings.

#include "quelix/scf/free_atom_setup.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quelix/core/elements.hpp"
#include "quelix/core/error.hpp"

namespace quelix::scf {

// Sets up the SCF of one neutral atom: the multiplicity chosen from Z shapes both the molecule,
// placed at the origin with charge 0, and the settings, an adjusted copy of the molecular run's.
// Elements outside the table get the lowest multiplicity their electron parity allows: Z = 26
// gives 1, Z = 21 gives 2.
std::uint64_t free_atom_multiplicity(std::int32_t z) {
  switch (z) {
    case 1: case 3: case 5: case 9: case 11: case 13: case 17: case 19:
    case 29: case 31: case 35: case 37: case 47: case 53:
      return 2;
    case 6: case 8: case 14: case 16: case 32: case 34: case 52:
      return 3;
    case 7: case 15: case 33: case 51:
      return 4;
    default:
      return (z % 2 != 0) ? 2 : 1;
  }
}

core::Molecule free_atom_molecule(std::int32_t z, const core::BasisSet& basis_set) {
  const std::optional<std::string_view> sym = core::z_to_symbol(z);
  // prepare_atom() catches this error and returns an empty result, so an unknown element yields no
  // density.
  if (!sym) throw QuelixError::general(fmt::format("unknown Z={}", z));
  core::Molecule atom = core::Molecule::parse_xyz(fmt::format("1\n{}\n{} 0 0 0\n", *sym, *sym), 0,
                                                  free_atom_multiplicity(z));
  atom.apply_ecp(basis_set);
  return atom;
}

RhfConfig free_atom_settings(const RhfConfig& molecular, std::uint64_t multiplicity) {
  RhfConfig cfg = molecular.clone();
  if (multiplicity > 1) {
    cfg.mom_after_iter = 5;
    // Without a functional the flag keeps its molecular value; the retry in
    // free_atom_volume_density() clears both.
    if (cfg.functional) cfg.fractional_occupation = true;
  }
  return cfg;
}

}  // namespace quelix::scf
