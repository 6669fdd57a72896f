#include "quelix/core/config.hpp"

#include <locale.h>
#include <cmath>
#include <cstdlib>

#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"

namespace quelix::core {

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c == 0xe0) {
      len = 3, lo = 0xa0;
    } else if (c >= 0xe1 && c <= 0xec) {
      len = 3;
    } else if (c == 0xed) {
      len = 3, hi = 0x9f;  // no UTF-16 surrogates
    } else if (c >= 0xee && c <= 0xef) {
      len = 3;
    } else if (c == 0xf0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xf1 && c <= 0xf3) {
      len = 4;
    } else if (c == 0xf4) {
      len = 4, hi = 0x8f;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xbf) return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> env_lookup(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

Outcome<bool> parse_toggle(std::string_view text) {
  std::string t(trim(text));
  if (t.empty()) return Outcome<bool>::ok(false);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t == "1" || t == "true" || t == "on" || t == "yes") return Outcome<bool>::ok(true);
  if (t == "0" || t == "false" || t == "off" || t == "no") return Outcome<bool>::ok(false);
  return Outcome<bool>::fail("invalid boolean toggle " + quoted(t) +
                             " (expected one of 1/true/on/yes or 0/false/off/no)");
}

Outcome<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return Outcome<std::uint64_t>::fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Outcome<std::uint64_t>::fail("invalid digit found in string");
  std::uint64_t value = 0;
  // Digits are taken in order; the first fault met (a bad character or the
  // overflow) is the one reported.
  for (char c : digits) {
    if (c < '0' || c > '9') return Outcome<std::uint64_t>::fail("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) {
      return Outcome<std::uint64_t>::fail("number too large to fit in target type");
    }
    value = value * 10 + d;
  }
  return Outcome<std::uint64_t>::ok(value);
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal number grammar: digits [ '.' digits ] [ ('e'|'E') [sign] digits ], with at
// least one digit in the mantissa.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

Outcome<double> parse_f64(std::string_view text) {
  if (text.empty()) return Outcome<double>::fail("cannot parse float from empty string");
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return Outcome<double>::ok(sign * HUGE_VAL);
  }
  if (iequals(body, "nan")) return Outcome<double>::ok(std::nan(""));
  if (!is_decimal_number(body)) return Outcome<double>::fail("invalid float literal");
  // The grammar is checked above; strtod in the C locale gives the correctly
  // rounded value, infinity on overflow and zero (or a subnormal) on underflow.
  const std::string digits(body);
  const double magnitude = strtod_l(digits.c_str(), nullptr, c_locale());
  return Outcome<double>::ok(sign * magnitude);
}

Outcome<std::uint64_t> parse_blas_threads(std::string_view text) {
  Outcome<std::uint64_t> parsed = parse_u64(trim(text));
  return Outcome<std::uint64_t>::ok(parsed ? parsed.value() : 1);
}

Validation finite_positive(const double& value) {
  if (std::isfinite(value) && value > 0.0) return std::nullopt;
  return std::string("must be finite > 0");
}

Validation nonzero_u64(const std::uint64_t& value) {
  if (value > 0) return std::nullopt;
  return std::string("must be > 0");
}

bool toggle(const ConfigVar<bool>& var) {
  std::optional<std::string> text = env_lookup(var.name);
  if (!text) return var.default_value;
  Outcome<bool> parsed = var.parser(trim(*text));
  std::string message;
  if (!parsed) {
    message = parsed.error();
  } else if (Validation v = var.validator(parsed.value())) {
    message = *v;
  } else {
    return parsed.value();
  }
  write_stderr(fmt::format("[config] {}: {}; treating as off\n", var.name, message));
  return var.default_value;
}

namespace detail {
void report_rejected(std::string_view name, const std::string& message,
                     const std::string& default_text) {
  write_stderr(fmt::format("[config] {}: {}; using default {}\n", name, message, default_text));
}
}  // namespace detail

bool debug_toggle(std::string_view name) {
  const ConfigVar<bool> var{name, &parse_toggle, &accept_any<bool>, false};
  return toggle(var);
}

double positive_f64(std::string_view name, double default_value) {
  const ConfigVar<double> var{name, &parse_f64, &finite_positive, default_value};
  return resolve_or_default(var);
}

std::uint64_t reduce_band_bytes(std::uint64_t budget_bytes) {
  Outcome<ResolvedVar<std::uint64_t>> r = resolve(BAND_BYTES);
  if (!r) {
    detail::report_rejected(BAND_BYTES.name, r.error(),
                            detail::default_text(BAND_BYTES.default_value));
    return BAND_BYTES.default_value;
  }
  if (r.value().source == ConfigSource::Env) return r.value().value;
  const std::uint64_t quarter = transient_share(budget_bytes, 0);
  return quarter < BAND_BYTES.default_value ? quarter : BAND_BYTES.default_value;
}

}  // namespace quelix::core
