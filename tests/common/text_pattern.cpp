/*
 * Searches text for a pattern compiled anew per call.
 */
#include "text_pattern.hpp"

#include <regex>

namespace quelix_test {

bool regex_search(const std::string& text, const std::string& pattern) {
  // A malformed pattern throws std::regex_error.
  return std::regex_search(text, std::regex(pattern));
}

}  // namespace quelix_test
