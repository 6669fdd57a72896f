#pragma once
// Atoms and molecules, and the single-frame XYZ reader.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quelix/core/units.hpp"

namespace quelix::core {

struct BasisSet;

struct Atom {
  std::string label;                      // element symbol as written, without '@'
  std::array<double, 3> position{};       // bohr
  std::int32_t z = 0;                     // atomic number 1..54
  std::int32_t n_core = 0;                // core electrons replaced by an ECP
  bool ghost = false;                     // basis functions only: no charge, no electrons
};

struct Molecule {
  std::vector<Atom> atoms;      // input order = atom index everywhere
  std::int32_t charge = 0;      // total charge
  std::uint64_t multiplicity = 1;  // 2S+1

  // Reads one XYZ frame (Angstrom) and checks the charge/multiplicity rule
  // (multiplicity 0 is refused). Throws XyzParse or General errors.
  static Molecule parse_xyz(std::string_view text, std::int32_t charge,
                            std::uint64_t multiplicity);
  // Reads the file as UTF-8 text and hands it to parse_xyz.
  static Molecule load_xyz_with_charge(const std::string& path, std::int32_t charge,
                                       std::uint64_t multiplicity);

  // Electrons of non-ghost atoms less ECP cores less the charge.
  std::int32_t nelec() const;
  // Copies the basis set's ECP core counts onto the atoms (ghosts included).
  void apply_ecp(const BasisSet& basis);
};

}  // namespace quelix::core
