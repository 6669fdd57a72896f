#pragma once
// Text forms of numbers and strings used by every message of the system.
// {fmt} covers most; these helpers add the forms it lacks.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quelix::core {

// Shortest round-trip digits in plain positional notation, never an exponent:
// 1.0 -> "1", 1e-7 -> "0.0000001", 6.02e23 -> "602000000000000000000000".
// Non-finite values print as "NaN", "inf", "-inf".
std::string shortest(double x);

// Shortest round-trip digits in exponent form without padding or '+':
// 1234.5 -> "1.2345e3", 1e-7 -> "1e-7", 0.0 -> "0e0".
std::string exp_form(double x);

// Debug form: like shortest() but integral values keep ".0", and very small or
// large magnitudes (below 1e-4 or from 1e16 on) use exp_form: 1.0 -> "1.0", 1e-5 -> "1e-5".
std::string debug_float(double x);

// Fixed notation with exactly `decimals` digits after the point; NaN and
// infinities print as "NaN", "inf", "-inf". A value that rounds to zero (negative zero
// included) prints without a sign: -1e-12, 6 -> "0.000000". Every table of numbers
// prints through it.
std::string fixed(double x, int decimals);

// Fixed notation with `decimals` digits after the point, or exp_form style with
// `decimals` fraction digits for precision-style exponent output: 1234.5, 3 -> "1.234e3".
std::string exp_fixed(double x, int decimals);

// A string in double quotes with escapes: \" \\ \n \r \t \0 and \u{..} for other
// control characters.
std::string quoted(std::string_view text);

// Trim Unicode white space (ASCII blanks, tab, CR, LF, VT, FF and the common
// Unicode spaces encoded in UTF-8) from both ends.
std::string_view trim(std::string_view text);

}  // namespace quelix::core
