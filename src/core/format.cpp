#include "quelix/core/format.hpp"
#include "quelix/core/text_pieces.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quelix::core {

namespace {

const char* non_finite(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "inf" : "-inf";
}

// Shortest digits and decimal exponent: x = 0.d1d2d3... * 10^(exp10+1), i.e.
// digits "d1d2..." with the first digit at position exp10.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros except for zero itself ("0")
  int exp10 = 0;       // exponent of the first digit
};

Decimal decompose(double x) {
  Decimal d;
  // Shortest digits that read back to x, e.g. "-1.2345e+03". fmt's "{:e}" would
  // cut them to its default precision of six decimals.
  char buffer[64];
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  const std::string s(buffer, res.ptr);
  std::size_t pos = 0;
  if (s[pos] == '-') {
    d.negative = true;
    ++pos;
  }
  std::size_t e = s.find('e');
  for (std::size_t i = pos; i < e; ++i) {
    if (s[i] != '.') d.digits.push_back(s[i]);
  }
  d.exp10 = std::atoi(s.c_str() + e + 1);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string positional(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.digits == "0") return out + "0";
  if (d.exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp10 - 1), '0');
    out += d.digits;
  } else if (d.exp10 + 1 >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exp10 + 1 - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.exp10 + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exp10 + 1));
  }
  return out;
}

}  // namespace

std::string shortest(double x) {
  if (!std::isfinite(x)) return non_finite(x);
  return positional(decompose(x));
}

std::string exp_form(double x) {
  if (!std::isfinite(x)) return non_finite(x);
  Decimal d = decompose(x);
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  if (d.digits == "0") d.exp10 = 0;
  out += 'e';
  out += std::to_string(d.exp10);
  return out;
}

std::string debug_float(double x) {
  if (!std::isfinite(x)) return non_finite(x);
  const double a = std::fabs(x);
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) return exp_form(x);
  std::string s = shortest(x);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string fixed(double x, int decimals) {
  if (!std::isfinite(x)) return non_finite(x);
  std::string s = fmt::format("{:.{}f}", x, decimals);
  // A value that rounds to zero prints as zero: a table's "-0.000000" reads as a sign the
  // number does not carry at the shown precision.
  if (s.front() == '-' && s.find_first_not_of("0.", 1) == std::string::npos) s.erase(0, 1);
  return s;
}

std::string exp_fixed(double x, int decimals) {
  if (!std::isfinite(x)) return non_finite(x);
  std::string s = fmt::format("{:.{}e}", x, decimals);  // "1.234e+03"
  std::size_t e = s.find('e');
  int exp10 = std::atoi(s.c_str() + e + 1);
  return s.substr(0, e) + "e" + std::to_string(exp10);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {
// Length of a UTF-8 white-space sequence starting at text[i] (0 if none).
std::size_t space_at(std::string_view t, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(t[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto b = [&](std::size_t k) -> unsigned {
    return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u;
  };
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 ||
                                    b(2) == 0xa9 || b(2) == 0xaf))
    return 3;
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}
// Length of a UTF-8 white-space sequence ending at text[end-1] (0 if none).
std::size_t space_before(std::string_view t, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(t, end - len) == len) return len;
  }
  return 0;
}
}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string count_of(std::size_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace quelix::core
