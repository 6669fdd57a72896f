#pragma once
// Pattern search over captured output. <regex> is one of the heaviest standard
// headers to compile; keeping it in one source of the test support library spares
// every test file that checks printed lines.

#include <string>

namespace quelix_test {

// True when the ECMAScript regular expression `pattern` matches somewhere in
// `text` (std::regex_search with the default flags: ^ and $ anchor at the ends
// of the whole text).
bool regex_search(const std::string& text, const std::string& pattern);

}  // namespace quelix_test
