#pragma once
// Typed settings read from environment variables.
//
// Every tuning switch or numeric knob that is not a keyword of the Python API or a
// key of the input file is a `ConfigVar<T>` record (T = bool, std::uint64_t or
// double), declared as a constant next to the code that reads it. A value is
// resolved as: the caller's explicit value, then the environment variable, then the
// record's default. Bad text never stops a run: the readers print one "[config]"
// line on standard error and carry on with the default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quelix/core/format.hpp"
#include "quelix/core/parse.hpp"

namespace quelix::core {

// A value of type T, or the message text explaining why there is none.
template <class T>
using Outcome = ValueOrMessage<T>;

// Result of a validator: empty when the value is accepted, otherwise the rejection message.
using Validation = std::optional<std::string>;

// One typed setting. Records are constants; the parser and validator are plain
// functions so that records can be `constexpr`.
template <class T>
struct ConfigVar {
  std::string_view name;                        // environment variable, also used in messages
  Outcome<T> (*parser)(std::string_view text);  // receives the trimmed environment text
  Validation (*validator)(const T& value);      // accepts or rejects a value
  T default_value;                              // used when nothing else applies
};

// Where a resolved value came from.
enum class ConfigSource : int {
  Explicit = 0,  // the caller's value
  Env = 1,       // the environment variable
  Default = 2,   // the record's default
};

template <class T>
struct ResolvedVar {
  std::string_view name;  // the record's name
  T value{};
  ConfigSource source = ConfigSource::Default;
};

// The process environment's value of `name`; nothing when the variable is absent
// or its value is not valid UTF-8.
std::optional<std::string> env_lookup(std::string_view name);

// --- standard parsers ---------------------------------------------------------

// Boolean switch: empty -> false; 1/true/on/yes -> true; 0/false/off/no -> false
// (ASCII case ignored, surrounding white space trimmed); anything else is an error.
Outcome<bool> parse_toggle(std::string_view text);

// Exact-word switches, compared case-sensitively and untrimmed; they never fail.
// On unless the text is one of "0", "off", "OFF", "false", "FALSE".
Outcome<bool> parse_on_unless_off_word(std::string_view text);
// Off unless the text is one of "1", "on", "ON", "true", "TRUE".
Outcome<bool> parse_off_unless_on_word(std::string_view text);
// On whenever the variable is present, whatever its text.
Outcome<bool> parse_presence(std::string_view text);

// Parser of the BLAS thread setting: trimmed unsigned decimal; anything unparsable
// gives 1, so it never fails. "0" gives 0 (its reader raises it to 1).
Outcome<std::uint64_t> parse_blas_threads(std::string_view text);

// --- standard validators ------------------------------------------------------

template <class T>
Validation accept_any(const T&) {
  return std::nullopt;
}

// Rejects zero, negatives, infinities and NaN: "must be finite > 0".
Validation finite_positive(const double& value);

// Rejects zero: "must be > 0".
Validation nonzero_u64(const std::uint64_t& value);

// --- resolution ---------------------------------------------------------------

// Explicit value (validated, not parsed), else the environment (trimmed, parsed,
// validated), else the default (not validated). Returns the message of the parser or
// validator that rejected the value.
template <class T>
Outcome<ResolvedVar<T>> resolve(
    const ConfigVar<T>& var, std::optional<std::type_identity_t<T>> explicit_value = std::nullopt) {
  if (explicit_value.has_value()) {
    if (Validation v = var.validator(*explicit_value)) return Outcome<ResolvedVar<T>>::failure(*v);
    return Outcome<ResolvedVar<T>>::success({var.name, *explicit_value, ConfigSource::Explicit});
  }
  std::optional<std::string> text = env_lookup(var.name);
  if (!text)
    return Outcome<ResolvedVar<T>>::success({var.name, var.default_value, ConfigSource::Default});
  Outcome<T> parsed = var.parser(trim(*text));
  if (!parsed) return Outcome<ResolvedVar<T>>::failure(parsed.error());
  if (Validation v = var.validator(parsed.value())) return Outcome<ResolvedVar<T>>::failure(*v);
  return Outcome<ResolvedVar<T>>::success({var.name, parsed.value(), ConfigSource::Env});
}

// A boolean switch; never fails. A bad value writes
// "[config] <NAME>: <message>; treating as off" and gives the default.
bool toggle(const ConfigVar<bool>& var);

namespace detail {
void report_rejected(std::string_view name, const std::string& message,
                     const std::string& default_text);
inline std::string default_text(double x) {
  return shortest(x);
}
inline std::string default_text(std::uint64_t x) {
  return std::to_string(x);
}
}  // namespace detail

// The reader of every numeric setting: resolves with no explicit value; a rejected
// value writes "[config] <NAME>: <message>; using default <default>" (doubles in
// shortest plain decimal form) and gives the default. `rejected`, when given, is set
// to whether that happened.
template <class T>
T resolve_or_default(const ConfigVar<T>& var, bool* rejected = nullptr) {
  Outcome<ResolvedVar<T>> r = resolve(var);
  if (rejected) *rejected = !r.has_value();
  if (r) return r.value().value;
  detail::report_rejected(var.name, r.error(), detail::default_text(var.default_value));
  return var.default_value;
}

// A switch of exact words: the environment text goes to the parser untrimmed (the
// exact-word parsers above never fail); the default when the variable is absent.
bool exact_toggle(const ConfigVar<bool>& var);

// A debug switch built on the spot for `name` (default off).
bool debug_toggle(std::string_view name);

// A positive finite f64 setting built on the spot for `name` with `default_value`;
// a bad value is reported as by resolve_or_default.
double positive_f64(std::string_view name, double default_value);

// --- the settings of the system -----------------------------------------------

// BLAS threads a dense step may use off the pool (see opt_in_blas_threads).
inline constexpr ConfigVar<std::uint64_t> BLAS_THREADS{"QUELIX_BLAS_THREADS", &parse_blas_threads,
                                                       &accept_any<std::uint64_t>, 1};
// RPA timing lines; read once per process by its reader.
inline constexpr ConfigVar<bool> TIMING{"QUELIX_TIMING", &parse_toggle, &accept_any<bool>, false};
// Trace of the streamed MO transformation.
inline constexpr ConfigVar<bool> MO_STREAM_TRACE{"QUELIX_MO_STREAM_TRACE", &parse_toggle,
                                                 &accept_any<bool>, false};
// Trace of the Z-vector solver.
inline constexpr ConfigVar<bool> ZVEC_TRACE{"QUELIX_ZVEC_TRACE", &parse_toggle, &accept_any<bool>,
                                            false};
// Trace of the closed-shell and unrestricted SCF loops and the MINAO guess.
inline constexpr ConfigVar<bool> SCF_TRACE{"QUELIX_SCF_TRACE", &parse_toggle, &accept_any<bool>,
                                           false};
// Debug output of the LinK exchange builder and the closed-shell SCF loop.
inline constexpr ConfigVar<bool> LINK_DEBUG{"QUELIX_LINK_DEBUG", &parse_toggle, &accept_any<bool>,
                                            false};
// Trace of the restricted open-shell SCF loop.
inline constexpr ConfigVar<bool> ROHF_TRACE{"QUELIX_ROHF_TRACE", &parse_toggle, &accept_any<bool>,
                                            false};
// Trace of the three-index store builds.
inline constexpr ConfigVar<bool> OOC_TRACE{"QUELIX_OOC_TRACE", &parse_toggle, &accept_any<bool>,
                                           false};
// Linear-dependence threshold of the canonical orthogonaliser.
inline constexpr ConfigVar<double> LINDEP{"QUELIX_LINDEP_THRESH", &parse_f64, &finite_positive,
                                          1e-6};
// Byte budget of banded deterministic reductions.
inline constexpr ConfigVar<std::uint64_t> BAND_BYTES{"QUELIX_REDUCE_BAND_BYTES", &parse_u64,
                                                     &nonzero_u64, 536870912};

// The band of deterministic reductions: the environment value when it is valid, the
// record's default when it is rejected (with its "[config]" line), and the smaller of
// the default and a quarter of `budget_bytes` when the variable is absent.
std::uint64_t reduce_band_bytes(std::uint64_t budget_bytes);

}  // namespace quelix::core
