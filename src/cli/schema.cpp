/*
 * Parses TOML text, converts scalar nodes to C++ values and words what went wrong. parse_document
 * scans the raw text for excessive nesting before toml++ sees it; a parse error leaves as a
 * ReadFailure, reworded first when it reports a repeated key. The scalar readers throw the same
 * type, carrying the span of the node they refuse. render_failure must be given the text that was
 * parsed, because a span holds only numbers and the source line is looked up again. Columns count
 * characters, not bytes, so the helpers split a line into UTF-8 sequences before indexing it.
 */
#include "schema.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "quelix/core/format.hpp"

namespace quelix::cli::schema {

Span span_of(const toml::source_region& region) {
  return Span{region.begin.line, region.begin.column, region.end.line, region.end.column};
}

bool is_datetime(const toml::node& node) noexcept {
  return node.is_date() || node.is_time() || node.is_date_time();
}

namespace {

// A finite value whose text has no point gains ".0", so "2" becomes "2.0" and reads as a float;
// the isfinite test keeps the suffix off NaN and the infinities.
std::string float_text(double x) {
  std::string s = core::shortest(x);
  if (std::isfinite(x) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Naming a date-time "map" agrees with read_record, which treats one as a table with a single
// undeclared key.
std::string describe(const toml::node& node) {
  if (const auto* b = node.as_boolean())
    return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
  if (const auto* i = node.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
  if (const auto* f = node.as_floating_point())
    return "floating point `" + float_text(f->get()) + "`";
  if (const auto* s = node.as_string()) return "string " + core::quoted(s->get());
  if (node.is_array()) return "sequence";
  return "map";  // tables, inline tables and date-times
}

// Must not return: the readers dereference their pointer right after calling it, and read_f64 ends
// on the call without a return statement.
void fail_invalid_type(const toml::node& node, std::string_view expected) {
  throw ReadFailure{"invalid type: " + describe(node) + ", expected " + std::string(expected),
                    span_of(node.source())};
}

// Fields keep their declaration order; only the two names of one field are sorted. The wording
// depends on the number of names, not fields: a single field `b` with alias `a` gives "`a` or
// `b`".
std::string expected_keys(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::vector<std::string_view> names;
  for (const auto& [key, alias] : fields) {
    if (alias.empty()) {
      names.push_back(key);
    } else {
      names.push_back(std::min(key, alias));
      names.push_back(std::max(key, alias));
    }
  }
  auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

// Empty for an unknown position, so callers can append the result without a test.
std::string warn_position(const Span& span) {
  if (!span.known()) return {};
  return " (line " + std::to_string(span.line) + ", column " + std::to_string(span.column) + ")";
}

std::string toml_text(double v) {
  // NaN and the infinities leave early because the ".0" step below would spoil their TOML
  // spelling.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string out = fmt::format("{}", v);
  // "1e-06" -> "1e-6"; a whole number keeps a ".0" so that it reads back as a float.
  if (const auto e = out.find('e'); e != std::string::npos) {
    // d ends on the first exponent digit, past a sign if there is one. The loop below stops while
    // one digit remains, so the exponent is never left empty.
    std::size_t d = e + 1;
    if (d < out.size() && (out[d] == '-' || out[d] == '+')) ++d;
    while (d + 1 < out.size() && out[d] == '0') out.erase(d, 1);
    // Removed last, since d was counted with the sign in place: "1e+20" becomes "1e20". An
    // exponent already marks a TOML float, so this branch adds no ".0".
    if (out[e + 1] == '+') out.erase(e + 1, 1);
  } else if (out.find('.') == std::string::npos) {
    out += ".0";
  }
  return out;
}

std::string shown_value(double v) {
  return core::shortest(v);
}

std::string shown_value(const std::string& v) {
  return core::quoted(v);
}

namespace {

// How a wrong-type or out-of-range text names what an integer or float key takes.
constexpr std::string_view kU64Word = "a non-negative integer";
constexpr std::string_view kU32Word = "an integer from 0 to 4294967295";
constexpr std::string_view kI32Word = "an integer from -2147483648 to 2147483647";
constexpr std::string_view kF64Word = "a number";

}  // namespace

// TOML integers are signed 64-bit, so the sign is the only thing to check before the cast.
std::uint64_t read_u64(const toml::node& node) {
  const auto* i = node.as_integer();
  if (!i) fail_invalid_type(node, kU64Word);
  if (i->get() < 0) {
    throw ReadFailure{"invalid value: integer `" + std::to_string(i->get()) + "`, expected " +
                          std::string(kU64Word),
                      span_of(node.source())};
  }
  return static_cast<std::uint64_t>(i->get());
}

// A negative value is refused inside read_u64 with that function's wording; only one that is too
// large gets the 32-bit text. The comparison is made in 64 bits because the cast would wrap
// 4294967296 to 0.
std::uint32_t read_u32(const toml::node& node) {
  const std::uint64_t v = read_u64(node);
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    throw ReadFailure{"invalid value: integer `" + std::to_string(v) + "`, expected " +
                          std::string(kU32Word),
                      span_of(node.source())};
  }
  return static_cast<std::uint32_t>(v);
}

// Reads the node directly, as read_u64 would refuse the negative half of the range.
std::int32_t read_i32(const toml::node& node) {
  const auto* i = node.as_integer();
  if (!i) fail_invalid_type(node, kI32Word);
  const std::int64_t v = i->get();
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    throw ReadFailure{"invalid value: integer `" + std::to_string(v) + "`, expected " +
                          std::string(kI32Word),
                      span_of(node.source())};
  }
  return static_cast<std::int32_t>(v);
}

// An integer is accepted too, so `x = 2` gives 2.0; magnitudes above 2^53 may be rounded. NaN and
// infinity pass here, and only a domain test on the key can refuse them.
double read_f64(const toml::node& node) {
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
  fail_invalid_type(node, kF64Word);
}

std::string read_string(const toml::node& node) {
  const auto* s = node.as_string();
  if (!s) fail_invalid_type(node, "a string");
  return s->get();
}

// No conversion takes place: 0, 1 and a quoted "true" are all refused.
bool read_bool(const toml::node& node) {
  const auto* b = node.as_boolean();
  if (!b) fail_invalid_type(node, "a boolean");
  return b->get();
}

// ----- UTF-8 and source lines -----

bool valid_utf8(std::string_view bytes) noexcept {
  // Plain char may be signed, which would make bytes from 0x80 up compare as negative.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 only code points past
    // 0x10FFFF. These, and a continuation byte in lead position, fall through to the refusal.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the loop, which would otherwise read past the buffer on a sequence cut short.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Well-shaped sequences can still be invalid. E0 80 AF decodes to 0x2F, an overlong form below
    // 0x800, and ED A0 80 to 0xD800, a surrogate.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

namespace {

// One source line split into characters (each one UTF-8 sequence), so that
// 1-based columns index it directly.
using Chars = std::vector<std::string_view>;

// Takes the length from the lead byte alone and validates nothing. Each byte lands in exactly one
// element, so joining them restores the line.
Chars split_chars(std::string_view line) {
  Chars out;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto c = static_cast<unsigned char>(line[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps a sequence cut off at the end of the line from carrying i past it.
    len = std::min(len, line.size() - i);
    out.push_back(line.substr(i, len));
    i += len;
  }
  return out;
}

// Line `number` (1-based) without its line break; empty past the end.
std::string_view source_line(std::string_view text, std::uint32_t number) {
  // Number 0 would skip the loop and yield the first line, so callers check Span::known()
  // beforehand.
  std::size_t start = 0;
  for (std::uint32_t l = 1; l < number; ++l) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(start, end - start);
  // Drops the carriage return of a CRLF ending, so it is neither printed nor counted as a column.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Bare TOML keys are ASCII only, so a character of several bytes ends the key.
bool bare_key_char(std::string_view ch) {
  if (ch.size() != 1) return false;
  const char c = ch[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string join(const Chars& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < chars.size(); ++i) out += chars[i];
  return out;
}

// A key segment starting at index i: its text (quotes removed) and its length.
std::pair<std::string, std::size_t> segment_at(const Chars& chars, std::size_t i) {
  // The length counts characters with the quotes, so a caller can add it to its index; 0 means no
  // key starts here. For `"a b".c` at index 0 the text is `a b` and the length 5.
  if (i >= chars.size()) return {{}, 0};
  if (chars[i] == "\"" || chars[i] == "'") {
    std::size_t j = i + 1;
    while (j < chars.size() && chars[j] != chars[i]) {
      // A backslash in a basic string hides the next character, so an escaped quote does not end
      // the key. Literal strings have no escapes. The escape is copied as written, not decoded.
      if (chars[i] == "\"" && chars[j] == "\\") ++j;
      ++j;
    }
    return {join(chars, i + 1, j), std::min(j + 1, chars.size()) - i};
  }
  std::size_t j = i;
  while (j < chars.size() && bare_key_char(chars[j])) ++j;
  return {join(chars, i, j), j - i};
}

// The key segment that ends just before index `end` (exclusive), skipping
// blanks and one '=' before it: its start index and text.
std::optional<std::pair<std::size_t, std::string>> segment_before(const Chars& chars,
                                                                  std::size_t end) {
  // Walks backwards from the value. For `max = 5` with end = 6, j passes the blank, the '=' and
  // the next blank to reach 3, and the bare-key loop then takes it to 0, giving `max`.
  std::size_t j = std::min(end, chars.size());
  auto skip_blanks = [&] {
    while (j > 0 && (chars[j - 1] == " " || chars[j - 1] == "\t")) --j;
  };
  skip_blanks();
  if (j > 0 && chars[j - 1] == "=") --j;
  skip_blanks();
  if (j == 0) return std::nullopt;
  const std::size_t stop = j;
  if (chars[j - 1] == "\"" || chars[j - 1] == "'") {
    const std::string_view quote = chars[j - 1];
    std::size_t k = j - 1;
    while (k > 0) {
      --k;
      // Going backwards, a double quote with a backslash before it counts as part of the key, not
      // as its opening quote.
      if (chars[k] == quote && !(quote == "\"" && k > 0 && chars[k - 1] == "\\")) {
        return std::make_pair(k, join(chars, k + 1, stop - 1));
      }
    }
    return std::nullopt;
  }
  while (j > 0 && bare_key_char(chars[j - 1])) --j;
  if (j == stop) return std::nullopt;
  return std::make_pair(j, join(chars, j, stop));
}

// Makes the narrowing explicit, as brace initialisation of a Span rejects an implicit one from
// size_t.
std::uint32_t u32(std::size_t v) {
  return static_cast<std::uint32_t>(v);
}

// toml++ refuses a key or table written twice with its own wording; the
// input rules name it "duplicate key `...`" at the repeated key.
std::optional<ReadFailure> duplicate_key_failure(std::string_view text,
                                                 std::string_view description, const Span& at) {
  // Matches on the wording of toml++ messages. If that wording changes, nothing matches and
  // parse_document falls back to the library's own text.
  const bool redefinition =
      description.find("cannot redefine existing") != std::string_view::npos ||
      description.find("into existing inline table") != std::string_view::npos;
  if (!redefinition || !at.known()) return std::nullopt;

  if (description.find("table header") != std::string_view::npos) {
    // Name the header's key path; the error may sit just after the header.
    for (std::uint32_t l = at.line; l >= 1; --l) {
      const Chars chars = split_chars(source_line(text, l));
      std::size_t i = 0;
      while (i < chars.size() && (chars[i] == " " || chars[i] == "\t")) ++i;
      // Only a line whose first non-blank character is '[' can be the header; otherwise the search
      // moves up one line.
      if (i >= chars.size() || chars[i] != "[") continue;
      const std::size_t open = i;
      while (i < chars.size() && chars[i] == "[") ++i;
      std::string path;
      while (i < chars.size() && chars[i] != "]") {
        if (chars[i] == " " || chars[i] == "\t") {
          ++i;
        } else if (chars[i] == ".") {
          path += '.';
          ++i;
        } else {
          auto [segment, len] = segment_at(chars, i);
          // A character that cannot start a key has length 0; without the break i would stop
          // advancing and the loop would not end.
          if (len == 0) break;
          path += segment;
          i += len;
        }
      }
      while (i < chars.size() && chars[i] == "]") ++i;
      // The end column is exclusive: `[a.b]` at the start of a line spans columns 1 to 6.
      return ReadFailure{"duplicate key `" + path + "`", Span{l, u32(open + 1), l, u32(i + 1)}};
    }
    return std::nullopt;
  }

  const Chars chars = split_chars(source_line(text, at.line));
  if (description.find("as dotted key-value pair") != std::string_view::npos) {
    // Here the position is taken as the start of the repeated segment, so the text is read
    // forwards from it.
    auto [segment, len] = segment_at(chars, at.column - 1);
    if (len == 0) return std::nullopt;
    return ReadFailure{"duplicate key `" + segment + "`",
                       Span{at.line, at.column, at.line, u32(at.column + len)}};
  }
  // The error sits at the value; the repeated key is the segment before '='.
  const auto found = segment_before(chars, at.column - 1);
  if (!found) return std::nullopt;
  const auto& [start, segment] = *found;
  // The segment has lost its quotes, so two columns are added back: `"ab" = 1` is marked from
  // column 1 up to 5. Counting characters keeps non-ASCII keys aligned.
  const auto len =
      split_chars(segment).size() + ((chars[start] == "\"" || chars[start] == "'") ? 2 : 0);
  return ReadFailure{"duplicate key `" + segment + "`",
                     Span{at.line, u32(start + 1), at.line, u32(start + 1 + len)}};
}

}  // namespace

namespace {

// The TOML library builds a table per key segment and recurses over them; a key
// or header of tens of thousands of segments overflows the stack. Documents are
// refused before parsing once the nesting that keys, headers, inline tables and
// arrays build up exceeds the depth the library already allows for nested values.
constexpr std::size_t kMaxKeyDepth = 256;

// One pass that tracks strings and comments, so dots and brackets inside them do not count. It
// does not validate; malformed text is left to the parser. The depth is an estimate on the high
// side: the decimal point in `x = 1.5` counts as a dot too.
void refuse_deep_keys(std::string_view text) {
  enum class State { Normal, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  State state = State::Normal;
  std::uint32_t line = 1, column = 0;  // column in characters, of text[i]
  bool line_start = true;              // only blanks so far on this line
  bool in_header = false;
  std::size_t top = 0;               // depth of the table the last header opened
  std::vector<std::size_t> open;     // depths of the open inline tables and arrays
  std::size_t dots = 0;              // dots in the current run of key segments
  std::size_t key_depth = 0;         // segments of the key before the last '='
  auto here = [&] { return open.empty() ? top : open.back(); };
  auto starts = [&](std::size_t i, std::string_view what) {
    return text.substr(i, what.size()) == what;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // UTF-8 continuation bytes do not start a character, so they leave the column unchanged.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++column;
    if (c == '\n') {
      ++line;
      column = 0;
      line_start = true;
      // Comments and single-line strings end with the line, while multi-line strings keep their
      // state. `open` is left alone, so an array spread over several lines keeps its depth.
      if (state == State::Comment || state == State::Basic || state == State::Literal) {
        state = State::Normal;
      }
      if (state == State::Normal) dots = key_depth = 0;
      continue;
    }
    switch (state) {
      case State::Comment: continue;
      case State::Basic:
        if (c == '\\') ++i;
        else if (c == '"') state = State::Normal;
        continue;
      case State::Literal:
        if (c == '\'') state = State::Normal;
        continue;
      case State::MultiBasic:
        // A line break after the backslash is not skipped, so the branch above still counts the
        // line.
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i;
        else if (starts(i, "\"\"\"")) {
          // Content may end in quotes that touch the closing three. The whole run is consumed, or
          // a leftover quote would open a new string.
          i += 2;
          while (i + 1 < text.size() && text[i + 1] == '"') ++i;
          state = State::Normal;
        }
        continue;
      case State::MultiLiteral:
        if (starts(i, "'''")) {
          i += 2;
          while (i + 1 < text.size() && text[i + 1] == '\'') ++i;
          state = State::Normal;
        }
        continue;
      case State::Normal: break;
    }
    const bool first_on_line = line_start && c != ' ' && c != '\t' && c != '\r';
    if (first_on_line) line_start = false;
    switch (c) {
      case '#': state = State::Comment; break;
      // An empty string `""` is not three quotes, so it enters Basic and closes at its second
      // quote.
      case '"': state = starts(i, "\"\"\"") ? (i += 2, State::MultiBasic) : State::Basic; break;
      case '\'': state = starts(i, "'''") ? (i += 2, State::MultiLiteral) : State::Literal; break;
      case '.': {
        ++dots;
        // n dots join n + 1 segments. A header path starts at the root, whereas a key adds to its
        // container: under `[a.b]`, `c.d` gives 2 + 0 + 1 + 1 = 4.
        const std::size_t depth = in_header ? dots + 1 : here() + key_depth + dots + 1;
        // Tested only at dots, so brackets nested without dotted keys pass here and meet the
        // parser's own limit.
        if (depth > kMaxKeyDepth) {
          throw ReadFailure{"exceeded maximum key depth of " + std::to_string(kMaxKeyDepth) +
                                " (dotted keys, table headers and inline tables together)",
                            Span{line, column, line, column + 1}};
        }
        break;
      }
      // Keeps the key's segments for a container that follows. In `a.b = { c.d = 1 }` the brace
      // pushes 0 + 2 + 1 = 3, and the dot in `c.d` then gives 3 + 0 + 1 + 1 = 5.
      case '=': key_depth = dots + 1; dots = 0; break;
      case ',': dots = key_depth = 0; break;
      case '[':
        // With a container open, a line starting with '[' is a nested array, not a header.
        if (first_on_line && open.empty()) {
          in_header = true;
          if (i + 1 < text.size() && text[i + 1] == '[') ++i, ++column;
        } else {
          open.push_back(here() + key_depth + 1);
        }
        dots = key_depth = 0;
        break;
      case '{':
        open.push_back(here() + key_depth + 1);
        dots = key_depth = 0;
        break;
      case ']':
        if (in_header) {
          in_header = false;
          // Keys below the header build on this depth until the next header replaces it.
          top = dots + 1;
          if (i + 1 < text.size() && text[i + 1] == ']') ++i, ++column;
        } else if (!open.empty()) {
          open.pop_back();
        }
        dots = key_depth = 0;
        break;
      case '}':
        // Unbalanced brackets can occur, as the parser has not checked the text yet.
        if (!open.empty()) open.pop_back();
        dots = key_depth = 0;
        break;
      default: break;
    }
  }
}

}  // namespace

toml::table parse_document(std::string_view text) {
  // Has to come first: a stack overflow inside the parser could not be caught below.
  refuse_deep_keys(text);
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const Span at = span_of(e.source());
    if (auto dup = duplicate_key_failure(text, e.description(), at)) throw *dup;
    // The description is a view into e, so it is copied before e goes away.
    throw ReadFailure{std::string(e.description()), at};
  }
}

std::string render_failure(std::string_view text, const ReadFailure& failure) {
  const Span& s = failure.span;
  if (!s.known()) return failure.message + "\n";
  const std::string_view line = source_line(text, s.line);
  const std::size_t line_chars = split_chars(line).size();
  std::size_t carets = 1;
  // A span of columns 5 to 8 gets three carets. One running onto later lines is marked to the end
  // of its first line: column 4 of a 10-character line gives 11 - 4 = 7.
  if (s.end_line == s.line && s.end_column > s.column) {
    carets = s.end_column - s.column;
  } else if (s.end_line > s.line && line_chars + 1 > s.column) {
    carets = line_chars + 1 - s.column;
  }
  carets = std::max<std::size_t>(carets, 1);
  const std::string number = std::to_string(s.line);
  // One wider than the number, which lines the bars up with the one in "12 | ".
  const std::string gutter(number.size() + 1, ' ');
  std::string out =
      "TOML parse error at line " + number + ", column " + std::to_string(s.column) + "\n";
  out += gutter + "|\n";
  out += number + " | " + std::string(line) + "\n";
  // The padding is the blank after the bar plus column - 1 characters, which puts the first caret
  // under the offending one.
  out += gutter + "|" + std::string(s.column, ' ') + std::string(carets, '^') + "\n";
  out += failure.message + "\n";
  return out;
}

}  // namespace quelix::cli::schema
