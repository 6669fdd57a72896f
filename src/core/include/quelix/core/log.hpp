#pragma once
// The one place that writes the system's standard-error lines
// ("warning: ", "[timing] ", "[config] ", trace lines). Each call writes one
// whole line atomically with respect to other calls.

#include <string_view>

namespace quelix::core {

// Writes `text` to standard error as is (the caller supplies the line break).
void write_stderr(std::string_view text);

// "warning: <text>\n"
void warn(std::string_view text);

}  // namespace quelix::core
