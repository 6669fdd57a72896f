#pragma once
// Small pieces of message and table text shared by the components; defined in format.cpp
// beside the number forms.

#include <cstddef>
#include <string>

namespace quelix::core {

// `s` right-aligned in a field of `width` characters (unchanged when it is as wide or
// wider), for the columns of the step tables.
std::string pad(const std::string& s, std::size_t width);

// A count with its noun, plural unless the count is 1: (1, "atom") -> "1 atom",
// (0, "ghost") -> "0 ghosts".
std::string count_of(std::size_t n, const char* noun);

}  // namespace quelix::core
