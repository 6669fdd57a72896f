#pragma once
// The open-shell molecules of the SCF tests, next to the shared water.

#include "molecules.hpp"

namespace quelix_test {

namespace core = quelix::core;

inline core::Molecule hydroxyl() {
  core::Molecule m;
  m.atoms = {atom("O", 8, 0, 0, 0), atom("H", 1, 0, 0, 0.97)};
  m.multiplicity = 2;
  return m;
}

inline core::Molecule methylene() {
  core::Molecule m;
  m.atoms = {atom("C", 6, 0, 0, 0), atom("H", 1, 0, 0.99, 0.55), atom("H", 1, 0, -0.99, 0.55)};
  m.multiplicity = 3;
  return m;
}

// NH2 bent in the yz plane, N at the origin.
inline core::Molecule amidogen() {
  core::Molecule m;
  m.atoms = {atom("N", 7, 0, 0, 0), atom("H", 1, 0, 0.8, 0.6), atom("H", 1, 0, -0.8, 0.6)};
  m.multiplicity = 2;
  return m;
}

// CN along z with the bond length in Angstrom.
inline core::Molecule cyanide(double bond) {
  core::Molecule m;
  m.atoms = {atom("C", 6, 0, 0, 0), atom("N", 7, 0, 0, bond)};
  m.multiplicity = 2;
  return m;
}

inline core::Molecule oxygen_atom() {
  core::Molecule m;
  m.atoms = {atom("O", 8, 0, 0, 0)};
  m.multiplicity = 3;
  return m;
}

}  // namespace quelix_test
