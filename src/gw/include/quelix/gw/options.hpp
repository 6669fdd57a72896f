#pragma once
// The GW flavour.

#include <optional>
#include <string>
#include <string_view>

namespace quelix::gw {

// GW flavour; the configuration words name the first four.
enum class GwMethod {
  G0W0,
  Cohsex,
  EvGw0,
  EvGw,
  ScCohsex,
};

// Reads a flavour word: Unicode white space is stripped from both ends and
// ASCII letters are compared without regard to case ("g0w0", "cohsex",
// "evgw0", "evgw"). nullopt for any other text, the empty text included.
std::optional<GwMethod> gw_method_from_text(std::string_view text);

// The stripped, ASCII-lower-cased form in which gw_method_from_text compares a word.
std::string normalized_gw_word(std::string_view text);

// Variant name ("G0W0", "Cohsex", ...).
std::string_view gw_method_name(GwMethod method) noexcept;

}  // namespace quelix::gw
