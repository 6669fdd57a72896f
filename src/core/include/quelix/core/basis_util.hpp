#pragma once
// Helpers shared by the basis-set readers.

#include <span>
#include <string>
#include <vector>

namespace quelix::core::basis_util {

// Reads every string of `texts`, in order, as a decimal floating-point number
// (parse_f64: optional sign, optional '.', optional e/E exponent; no blanks,
// no 'D' exponent). The first string that is not a number fails the whole list
// with a Basis error "bad float {text:?}: {reason}".
std::vector<double> parse_float_list(std::span<const std::string> texts);

}  // namespace quelix::core::basis_util
