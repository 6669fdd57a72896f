/*
 * Converts GW flavours from configuration words and to variant names; parsing compares only the
 * normalized form.
 */
#include "quelix/gw/options.hpp"

#include "quelix/core/format.hpp"

namespace quelix::gw {

std::string normalized_gw_word(std::string_view text) {
  std::string word(core::trim(text));
  for (char& c : word) {
    // Only A to Z change, independent of locale, so " EvGW0 " becomes "evgw0" and other bytes
    // stay.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

std::optional<GwMethod> gw_method_from_text(std::string_view text) {
  const std::string word = normalized_gw_word(text);
  if (word == "g0w0") return GwMethod::G0W0;
  if (word == "cohsex") return GwMethod::Cohsex;
  if (word == "evgw0") return GwMethod::EvGw0;
  if (word == "evgw") return GwMethod::EvGw;
  // "sccohsex" also ends here: no word selects ScCohsex.
  return std::nullopt;
}

std::string_view gw_method_name(GwMethod method) noexcept {
  switch (method) {
    case GwMethod::G0W0:
      return "G0W0";
    case GwMethod::Cohsex:
      return "Cohsex";
    case GwMethod::EvGw0:
      return "EvGw0";
    case GwMethod::EvGw:
      return "EvGw";
    case GwMethod::ScCohsex:
      return "ScCohsex";
  }
  return "?";
}

}  // namespace quelix::gw
