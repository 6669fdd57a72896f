#pragma once
// The small molecules the tests share (Angstrom geometries converted with the
// system's factor), so that every reference value is computed on exactly the same
// geometry.

#include "quelix/core/mol.hpp"

namespace quelix_test {

// One atom at (x, y, z) Angstrom, no core electrons removed.
inline quelix::core::Atom atom(const char* label, int z, double x, double y, double zc,
                               bool ghost = false) {
  const double f = quelix::core::kBohrPerAngstrom;
  return quelix::core::Atom{label, {x * f, y * f, zc * f}, z, 0, ghost};
}

// Water: O (0, 0, 0.1173), H (0, +-0.7572, -0.4692) Angstrom.
inline quelix::core::Molecule water() {
  quelix::core::Molecule m;
  m.atoms = {atom("O", 8, 0, 0, 0.1173), atom("H", 1, 0, 0.7572, -0.4692),
             atom("H", 1, 0, -0.7572, -0.4692)};
  return m;
}

// A bent, asymmetric water so that no gradient component vanishes by symmetry.
inline quelix::core::Molecule skew_water() {
  quelix::core::Molecule m;
  m.atoms = {atom("O", 8, 0.02, -0.03, 0.1173), atom("H", 1, 0.05, 0.7572, -0.4692),
             atom("H", 1, -0.04, -0.7372, -0.4892)};
  return m;
}

}  // namespace quelix_test
