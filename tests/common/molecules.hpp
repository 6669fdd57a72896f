#pragma once
// The small molecules the tests share (Angstrom geometries converted with the
// system's factor), so that every reference value is computed on exactly the same
// geometry.

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "quelix/core/mol.hpp"

namespace quelix_test {

// One atom at (x, y, z) Angstrom, no core electrons removed.
inline quelix::core::Atom atom(const char* label, int z, double x, double y, double zc,
                               bool ghost = false) {
  const double f = quelix::core::kBohrPerAngstrom;
  return quelix::core::Atom{label, {x * f, y * f, zc * f}, z, 0, ghost};
}

// Water: O (0, 0, 0.1173), H (0, +-0.7572, -0.4692) Angstrom, the geometry every
// peer reference on water in the suite was computed on. The one place these numbers
// are written: the XYZ texts, the copies and the skewed water below derive from it.
struct WaterAtom {
  const char* label;
  int z;
  double x, y, zc;
};
inline constexpr WaterAtom kWater[3] = {
    {"O", 8, 0.0, 0.0, 0.1173}, {"H", 1, 0.0, 0.7572, -0.4692}, {"H", 1, 0.0, -0.7572, -0.4692}};

inline quelix::core::Molecule water() {
  quelix::core::Molecule m;
  for (const WaterAtom& a : kWater) m.atoms.push_back(atom(a.label, a.z, a.x, a.y, a.zc));
  return m;
}

// The same nuclei with another total charge (multiplicity left at 1).
inline quelix::core::Molecule charged_water(std::int32_t charge) {
  quelix::core::Molecule m = water();
  m.charge = charge;
  return m;
}

// A displacement of one copy of the water, Angstrom.
struct Shift {
  double x = 0.0, y = 0.0, z = 0.0;
};

// Copies of the water, one per shift, as an XYZ text (Angstrom, six decimals, so
// that a shifted coordinate reads back as the decimal number it stands for).
inline std::string waters_xyz(std::initializer_list<Shift> shifts, const char* comment = "water") {
  std::string text = std::to_string(3 * shifts.size()) + "\n" + comment + "\n";
  char line[96];
  for (const Shift& d : shifts) {
    for (const WaterAtom& a : kWater) {
      std::snprintf(line, sizeof line, "%s %.6f %.6f %.6f\n", a.label, a.x + d.x, a.y + d.y,
                    a.zc + d.z);
      text += line;
    }
  }
  return text;
}
inline std::string water_xyz(const char* comment = "water") {
  return waters_xyz({Shift{}}, comment);
}

// The copies as one neutral singlet molecule, read the way an input file is.
inline quelix::core::Molecule waters(std::initializer_list<Shift> shifts) {
  return quelix::core::Molecule::parse_xyz(waters_xyz(shifts), 0, 1);
}

// A bent, asymmetric water so that no gradient component vanishes by symmetry.
inline quelix::core::Molecule skew_water() {
  quelix::core::Molecule m;
  m.atoms = {atom("O", 8, 0.02, -0.03, 0.1173), atom("H", 1, 0.05, 0.7572, -0.4692),
             atom("H", 1, -0.04, -0.7372, -0.4892)};
  return m;
}

}  // namespace quelix_test
