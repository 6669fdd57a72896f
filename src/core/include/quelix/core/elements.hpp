#pragma once
// The element table of the system: hydrogen to xenon (Z = 1 to 54). Every
// symbol or atomic number outside it is unknown.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quelix::core {

// Number of elements known to the system; atomic numbers run 1..kElementCount.
inline constexpr std::int32_t kElementCount = 54;

// Canonical symbols in order of atomic number (index z - 1).
inline constexpr std::array<std::string_view, kElementCount> kElementSymbols = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si",
    "P",  "S",  "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni",
    "Cu", "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo",
    "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe"};

// Atomic number of an element symbol. The first character is upper-cased and
// every later one lower-cased (ASCII letters only; digits and other characters
// stay), so "c", "C" give 6 and "cL", "CL" give 17, while "C1" or "14" are no
// symbols. Absent for anything not in the table.
std::optional<std::int32_t> symbol_to_z(std::string_view symbol);

// Canonical symbol ("H" ... "Xe") of an atomic number 1..54; absent otherwise.
std::optional<std::string_view> z_to_symbol(std::int32_t z);

// True when the symbol, normalised as by symbol_to_z, names a real element past the
// table (Cs to Og), so that a refusal can say why such an element is unknown here.
bool beyond_table(std::string_view symbol);

}  // namespace quelix::core
