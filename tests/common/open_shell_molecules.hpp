#pragma once
// The small molecules of the open-shell SCF tests (Angstrom geometries converted
// with the system's factor), shared so that every reference value is computed on
// exactly the same geometry.

#include "quelix/core/mol.hpp"

namespace quelix_test {

namespace core = quelix::core;

inline core::Atom atom(const char* label, int z, double x, double y, double zc) {
  const double f = core::kBohrPerAngstrom;
  return core::Atom{label, {x * f, y * f, zc * f}, z, 0, false};
}

inline core::Molecule water() {
  core::Molecule m;
  m.atoms = {atom("O", 8, 0, 0, 0.1173), atom("H", 1, 0, 0.7572, -0.4692),
             atom("H", 1, 0, -0.7572, -0.4692)};
  return m;
}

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

inline core::Molecule oxygen_atom() {
  core::Molecule m;
  m.atoms = {atom("O", 8, 0, 0, 0)};
  m.multiplicity = 3;
  return m;
}

}  // namespace quelix_test
