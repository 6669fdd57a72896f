/*
 * Reads settings from environment variables and turns their text into typed values. A value passes
 * from env_lookup through the parser and then the validator of a ConfigVar, and the default stands
 * in when the variable is unset or its text is refused. The refusal is written to stderr by toggle
 * and report_rejected, while exact_toggle falls back silently.
 */
#include "quelix/core/config.hpp"

#include <cmath>
#include <cstdlib>

#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"

namespace quelix::core {

// The name is copied because getenv needs a terminating NUL, which a string_view does not promise.
// A value that is not valid UTF-8 reads as unset, so callers take their default without a message.
std::optional<std::string> env_lookup(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Set but blank means off, not an error. Case and outer spaces are ignored, so " Yes " becomes
// "yes" and gives true.
Outcome<bool> parse_toggle(std::string_view text) {
  std::string t(trim(text));
  if (t.empty()) return Outcome<bool>::success(false);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t == "1" || t == "true" || t == "on" || t == "yes") return Outcome<bool>::success(true);
  if (t == "0" || t == "false" || t == "off" || t == "no") return Outcome<bool>::success(false);
  return Outcome<bool>::failure("invalid boolean toggle " + quoted(t) +
                                " (expected one of 1/true/on/yes or 0/false/off/no)");
}

// Matches whole words without trimming or folding case and never fails: "Off", " 0" and the empty
// string all count as on.
Outcome<bool> parse_on_unless_off_word(std::string_view text) {
  const bool off = text == "0" || text == "off" || text == "OFF" || text == "false" || text == "FALSE";
  return Outcome<bool>::success(!off);
}

Outcome<bool> parse_off_unless_on_word(std::string_view text) {
  const bool on = text == "1" || text == "on" || text == "ON" || text == "true" || text == "TRUE";
  return Outcome<bool>::success(on);
}

Outcome<bool> parse_presence(std::string_view) {
  return Outcome<bool>::success(true);
}

// Text that does not parse becomes 1 instead of an error, while a parsed 0 is passed on as 0.
Outcome<std::uint64_t> parse_blas_threads(std::string_view text) {
  Outcome<std::uint64_t> parsed = parse_u64(trim(text));
  return Outcome<std::uint64_t>::success(parsed ? parsed.value() : 1);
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
  // The parser gets trimmed text here, whereas exact_toggle hands it the raw value, so surrounding
  // spaces can change the result only there.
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

bool exact_toggle(const ConfigVar<bool>& var) {
  std::optional<std::string> text = env_lookup(var.name);
  if (!text) return var.default_value;
  Outcome<bool> parsed = var.parser(*text);
  if (!parsed || var.validator(parsed.value())) return var.default_value;
  return parsed.value();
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
  // A value set in the environment wins as given and is not capped by the budget. Otherwise the
  // result is the smaller of the budget share and the default.
  if (r.value().source == ConfigSource::Env) return r.value().value;
  const std::uint64_t quarter = transient_share(budget_bytes, 0);
  return quarter < BAND_BYTES.default_value ? quarter : BAND_BYTES.default_value;
}

}  // namespace quelix::core
