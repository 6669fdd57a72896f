/*
 * Turns option text into typed MP2 settings: the text is trimmed and lower-cased first, then
 * matched exactly by the two lookups, which return an empty optional for an unknown word.
 */
#include "quelix/mp2/options.hpp"

#include "quelix/core/format.hpp"

namespace quelix::mp2 {

std::string normalized_mp2v_word(std::string_view text) {
  std::string word(core::trim(text));
  for (char& c : word) {
    // Only ASCII letters change, independent of locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

std::optional<Mp2vAttenuator> mp2v_attenuator_from_word(std::string_view normalized) {
  if (normalized == "terfc") return Mp2vAttenuator::Terfc;
  if (normalized == "erfc") return Mp2vAttenuator::Erfc;
  return std::nullopt;
}

std::optional<Vv10Damping> vv10_damping_from_word(std::string_view normalized, double r0_bohr) {
  if (normalized == "terfc") return Vv10DampingTerfc{r0_bohr, std::nullopt};
  if (normalized == "none") return Vv10DampingNone{};
  return std::nullopt;
}

}  // namespace quelix::mp2
