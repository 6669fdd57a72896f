#include "quelix/core/elements.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace quelix::core {

namespace {

// Both maps are built on first use, once, even under concurrent first calls
// (function-local statics), and are read-only afterwards.
const std::unordered_map<std::string_view, std::int32_t>& symbol_map() {
  static const std::unordered_map<std::string_view, std::int32_t> map = [] {
    std::unordered_map<std::string_view, std::int32_t> m;
    for (std::int32_t z = 1; z <= kElementCount; ++z) m.emplace(kElementSymbols[z - 1], z);
    return m;
  }();
  return map;
}

const std::unordered_map<std::int32_t, std::string_view>& z_map() {
  static const std::unordered_map<std::int32_t, std::string_view> map = [] {
    std::unordered_map<std::int32_t, std::string_view> m;
    for (std::int32_t z = 1; z <= kElementCount; ++z) m.emplace(z, kElementSymbols[z - 1]);
    return m;
  }();
  return map;
}

// The symbols of the elements after xenon, Z = 55 to 118.
constexpr std::array<std::string_view, 64> kSymbolsBeyondTable = {
    "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er",
    "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb",
    "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm",
    "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr", "Rf", "Db", "Sg", "Bh", "Hs", "Mt", "Ds",
    "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og"};

// First character upper-cased, later ones lower-cased (ASCII letters only). Absent for
// texts longer than two characters: no element symbol is, and skipping them avoids
// copying arbitrary input.
std::optional<std::string> normalised_symbol(std::string_view symbol) {
  if (symbol.empty() || symbol.size() > 2) return std::nullopt;
  std::string normalised(symbol);
  char& first = normalised[0];
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  for (std::size_t i = 1; i < normalised.size(); ++i) {
    char& c = normalised[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return normalised;
}

}  // namespace

std::optional<std::int32_t> symbol_to_z(std::string_view symbol) {
  const std::optional<std::string> normalised = normalised_symbol(symbol);
  if (!normalised) return std::nullopt;
  const auto& map = symbol_map();
  auto it = map.find(*normalised);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

bool beyond_table(std::string_view symbol) {
  const std::optional<std::string> normalised = normalised_symbol(symbol);
  return normalised && std::find(kSymbolsBeyondTable.begin(), kSymbolsBeyondTable.end(),
                                 *normalised) != kSymbolsBeyondTable.end();
}

std::optional<std::string_view> z_to_symbol(std::int32_t z) {
  const auto& map = z_map();
  auto it = map.find(z);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace quelix::core
