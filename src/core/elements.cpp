#include "quelix/core/elements.hpp"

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

}  // namespace

std::optional<std::int32_t> symbol_to_z(std::string_view symbol) {
  // No symbol of the table is longer than two characters; a longer text can
  // never match, and skipping it avoids copying arbitrary input.
  if (symbol.empty() || symbol.size() > 2) return std::nullopt;
  std::string normalised(symbol);
  char& first = normalised[0];
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  for (std::size_t i = 1; i < normalised.size(); ++i) {
    char& c = normalised[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto& map = symbol_map();
  auto it = map.find(normalised);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> z_to_symbol(std::int32_t z) {
  const auto& map = z_map();
  auto it = map.find(z);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace quelix::core
