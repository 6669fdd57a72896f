#include "entry_table.hpp"

#include <deque>
#include <mutex>

#include "quelix/core/format.hpp"

namespace quelix::python {

const char* intern(std::string text) {
  static std::mutex mutex;
  static std::deque<std::string> texts;  // a deque never moves its elements
  std::lock_guard lock(mutex);
  return texts.emplace_back(std::move(text)).c_str();
}

std::string shown_text(std::uint64_t v, char) {
  return std::to_string(v);
}
std::string shown_text(std::int32_t v, char) {
  return std::to_string(v);
}
std::string shown_text(double v, char) {
  std::string out = core::shortest(v);
  if (out.find_first_of(".eEna") == std::string::npos) out += ".0";
  return out;
}
std::string shown_text(bool v, char) {
  return v ? "True" : "False";
}
std::string shown_text(const std::string& v, char quote) {
  return std::string(1, quote) + v + quote;
}

}  // namespace quelix::python
