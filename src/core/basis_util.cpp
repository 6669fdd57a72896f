/*
 * Turns number texts into doubles in the same order; the first text that parse_f64 rejects throws
 * a basis error quoting it, so a caller never gets a partial list.
 */
#include "quelix/core/basis_util.hpp"

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parse.hpp"

namespace quelix::core::basis_util {

std::vector<double> parse_float_list(std::span<const std::string> texts) {
  std::vector<double> values;
  values.reserve(texts.size());
  for (const std::string& text : texts) {
    auto parsed = parse_f64(text);
    if (!parsed) {
      throw QuelixError::basis("bad float " + quoted(text) + ": " + parsed.message());
    }
    values.push_back(parsed.value());
  }
  return values;
}

}  // namespace quelix::core::basis_util
