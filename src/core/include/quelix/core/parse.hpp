#pragma once
// Text readers shared by every input format of the system: number parsers
// with the system's fixed failure messages, Unicode white-space splitting,
// line splitting and whole-file UTF-8 reading. None of them throws; each
// returns a value or the message that the caller embeds in its own error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelix::core {

// A value, or the message saying why there is none.
template <class T>
class ValueOrMessage {
 public:
  static ValueOrMessage success(T value) {
    ValueOrMessage r;
    r.value_ = std::move(value);
    return r;
  }
  static ValueOrMessage failure(std::string message) {
    ValueOrMessage r;
    r.message_ = std::move(message);
    return r;
  }

  bool ok() const noexcept { return value_.has_value(); }
  bool has_value() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  // The value; only when ok().
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  // The failure message; empty when ok().
  const std::string& message() const noexcept { return message_; }
  const std::string& error() const noexcept { return message_; }

 private:
  ValueOrMessage() = default;
  std::optional<T> value_;
  std::string message_;
};

// Unsigned decimal: an optional leading '+', then ASCII digits only, at most
// 2^64 - 1. No blanks are skipped. Messages: "cannot parse integer from empty
// string", "invalid digit found in string" (also for a lone sign or any '-'),
// "number too large to fit in target type".
ValueOrMessage<std::uint64_t> parse_u64(std::string_view text);

// Signed 32-bit decimal: an optional '+' or '-', then ASCII digits only.
// Messages as parse_u64, plus "number too small to fit in target type".
ValueOrMessage<std::int32_t> parse_i32(std::string_view text);

// Decimal floating point: optional sign, digits with an optional '.', optional
// exponent introduced by 'e' or 'E' (never 'D'); "inf", "infinity" and "nan" in
// any letter case, optionally signed. No blanks are skipped. The value is the
// correctly rounded double (overflow gives an infinity, underflow zero).
// Messages: "cannot parse float from empty string", "invalid float literal".
ValueOrMessage<double> parse_f64(std::string_view text);

// Byte length of the Unicode white-space character (UTF-8) starting at
// text[i]; 0 when none starts there.
std::size_t white_space_length(std::string_view text, std::size_t i);

// Fields of `text` separated by runs of Unicode white space; empty and
// all-blank texts give no field.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Lines of a text, one at a time: split at "\n", one "\r" right before each
// "\n" dropped; a last line without "\n" counts; a text ending in "\n" has no
// empty line after it; the empty text has no line. The views point into the
// text, which must outlive the reader.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  // The next line, or nothing at the end of the text.
  std::optional<std::string_view> next();
  // 1-based number of the line `next` returned last (0 before the first).
  std::size_t line_number() const noexcept { return line_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 0;
};

// All lines of `text`, as LineReader gives them.
std::vector<std::string_view> split_lines(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The input files (TOML inputs, XYZ files, basis files) are read by one reader: the
// path is opened without blocking and must name a regular file of at most a size
// bound; anything else is refused before a byte is read ("not a regular file", "file
// of N bytes is larger than M bytes"), so a device or a FIFO cannot make a reader
// run without end or hang (a directory gives the system's "Is a directory (os error
// 21)", except to the basis reader). Other failures give the operating system's description
// followed by " (os error N)" ("No such file or directory (os error 2)"); a path
// holding a NUL byte gives "file name contained an unexpected NUL byte".

// The bound of every input file: no molecule, ensemble or input comes near 1 GiB.
inline constexpr std::uint64_t kMaxInputFileBytes = 1ull << 30;

// The whole input file as bytes, under the rules above.
ValueOrMessage<std::string> read_input_bytes(const std::string& path);

// The whole input file as UTF-8 text, under the rules above, or "stream did not
// contain valid UTF-8".
ValueOrMessage<std::string> read_utf8_file(const std::string& path);

// As read_utf8_file with a tighter bound (basis sets: max_bytes).
ValueOrMessage<std::string> read_utf8_regular_file(const std::string& path,
                                                   std::uint64_t max_bytes);

}  // namespace quelix::core
