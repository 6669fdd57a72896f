/*
 * Turns text into numbers, fields and lines, checks UTF-8, and reads files up to a size limit. The
 * number parsers must consume the whole text and do not trim it; failures come back as messages,
 * not exceptions. Splitting copies nothing: fields and lines are views into the caller's text,
 * which must outlive them. The file readers share one bounded routine that checks and reads
 * through the same descriptor, and the UTF-8 readers validate the bytes afterwards.
 */
#include "quelix/core/parse.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelix::core {

namespace {

constexpr const char* kIntEmpty = "cannot parse integer from empty string";
constexpr const char* kIntInvalid = "invalid digit found in string";
constexpr const char* kIntTooLarge = "number too large to fit in target type";
constexpr const char* kIntTooSmall = "number too small to fit in target type";
constexpr const char* kFloatEmpty = "cannot parse float from empty string";
constexpr const char* kFloatInvalid = "invalid float literal";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Handles ASCII only, so the result does not depend on the locale as std::tolower would.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a is lowered, so b must already be in lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != b[i]) return false;
  }
  return true;
}

// Digits are checked before overflow at each position, so "99999999999999999999x"
// reports the overflow that happens first.
template <class U>
bool accumulate_digits(std::string_view digits, U limit, U& out, const char*& error,
                       const char* overflow_message) {
  U value = 0;
  for (char c : digits) {
    if (!is_digit(c)) {
      error = kIntInvalid;
      return false;
    }
    const U d = static_cast<U>(c - '0');
    // Same test as value * 10 + d > limit, rearranged so that nothing overflows. With limit
    // 2147483647 and value 214748364, digit 7 gives (2147483640) / 10 = 214748364 and passes,
    // while digit 8 gives 214748363 and is refused.
    if (value > (limit - d) / 10) {
      error = overflow_message;
      return false;
    }
    value = value * 10 + d;
  }
  // Written only on success; after a failure out keeps its old value.
  out = value;
  return true;
}

}  // namespace

ValueOrMessage<std::uint64_t> parse_u64(std::string_view text) {
  using R = ValueOrMessage<std::uint64_t>;
  if (text.empty()) return R::failure(kIntEmpty);
  std::string_view digits = text;
  // A lone "+" is left in place so that it fails as an invalid digit; stripped, it would leave no
  // digits and parse as 0. A minus sign is not accepted at all, not even in "-0".
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  const char* error = nullptr;
  if (!accumulate_digits<std::uint64_t>(digits, std::numeric_limits<std::uint64_t>::max(), value,
                                        error, kIntTooLarge)) {
    return R::failure(error);
  }
  return R::success(value);
}

ValueOrMessage<std::int32_t> parse_i32(std::string_view text) {
  using R = ValueOrMessage<std::int32_t>;
  if (text.empty()) return R::failure(kIntEmpty);
  std::string_view digits = text;
  bool negative = false;
  // As in parse_u64, a sign with nothing after it stays and is refused as a digit.
  if (digits.size() > 1 && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Magnitudes up to 2^31 are representable for the negative side.
  const std::uint32_t limit = negative ? 2147483648u : 2147483647u;
  std::uint32_t magnitude = 0;
  const char* error = nullptr;
  if (!accumulate_digits<std::uint32_t>(digits, limit, magnitude, error,
                                        negative ? kIntTooSmall : kIntTooLarge)) {
    return R::failure(error);
  }
  // Negated in 64 bits because the magnitude 2147483648 has no positive 32-bit counterpart; the
  // result, -2147483648, does fit.
  const std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : magnitude;
  return R::success(static_cast<std::int32_t>(value));
}

// Accepts inf, infinity and nan in either case as well as decimal numbers, so callers that need a
// finite value must test for it themselves. The sign is taken off first and applied at the end,
// since from_chars does not accept a leading plus.
ValueOrMessage<double> parse_f64(std::string_view text) {
  using R = ValueOrMessage<double>;
  if (text.empty()) return R::failure(kFloatEmpty);
  std::string_view rest = text;
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return R::failure(kFloatInvalid);

  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignore_case(rest, "inf") || equals_ignore_case(rest, "infinity")) {
    return R::success(sign * std::numeric_limits<double>::infinity());
  }
  if (equals_ignore_case(rest, "nan")) {
    // copysign is used because multiplying a NaN by -1 does not reliably set its sign.
    return R::success(std::copysign(std::numeric_limits<double>::quiet_NaN(), sign));
  }

  // Validate the decimal grammar first: the conversion routine alone would
  // accept forms (hexadecimal, partial reads) that are not numbers here.
  std::size_t i = 0;
  const std::size_t n = rest.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(rest[i])) ++i, ++int_digits;
  if (i < n && rest[i] == '.') {
    ++i;
    while (i < n && is_digit(rest[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "e5" do not.
  if (int_digits + frac_digits == 0) return R::failure(kFloatInvalid);
  // Marks where the digits of the number itself end, so the magnitude scan below does not run into
  // the exponent.
  const std::size_t mantissa_end = i;
  long long exp10 = 0;
  if (i < n && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (rest[i] == '+' || rest[i] == '-')) {
      exp_negative = rest[i] == '-';
      ++i;
    }
    // Refuses an exponent without digits, such as "1e" or "1e+".
    if (i >= n) return R::failure(kFloatInvalid);
    while (i < n && is_digit(rest[i])) {
      // Stops accumulating once the exponent reaches 10^9, so it stays below 10^10 and cannot
      // overflow. The remaining digits are still consumed, and such an exponent is far outside the
      // range of a double anyway.
      if (exp10 < 1000000000LL) exp10 = exp10 * 10 + (rest[i] - '0');
      ++i;
    }
    if (exp_negative) exp10 = -exp10;
  }
  // Anything left over, as in "1.5x", makes the whole text invalid.
  if (i != n) return R::failure(kFloatInvalid);

  double value = 0.0;
  const auto res = std::from_chars(rest.data(), rest.data() + n, value, std::chars_format::general);
  // from_chars leaves value untouched in this case, so the result has to be chosen here.
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow gives an infinity and underflow zero; tell them apart by the
    // decimal magnitude of the first significant digit.
    long long lead = 0;
    bool found = false;
    // Power of ten of the first digit, lowered by one for each leading zero. In "0.001e400" it
    // goes 0, -1, -2, -3, so lead is -3 and -3 + 400 = 397 means overflow. In "1e-400" the sum is
    // -400, which means underflow.
    long long position = static_cast<long long>(int_digits) - 1;
    for (std::size_t k = 0; k < mantissa_end; ++k) {
      if (rest[k] == '.') continue;
      if (rest[k] != '0') {
        lead = position;
        found = true;
        break;
      }
      --position;
    }
    value = (found && lead + exp10 > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != rest.data() + n) {
    return R::failure(kFloatInvalid);
  }
  // Negating also keeps the sign of zero, so "-0" gives -0.0.
  return R::success(negative ? -value : value);
}

// Returns the byte length of the white-space character starting at i, or 0 if there is none or i
// is past the end. Callers can therefore use it both as a test and as a step.
std::size_t white_space_length(std::string_view t, std::size_t i) {
  if (i >= t.size()) return 0;
  const unsigned char c = static_cast<unsigned char>(t[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto b = [&](std::size_t k) -> unsigned {
    // Bytes past the end read as 0, which matches none of the patterns, so a sequence cut off at
    // the end is not white space.
    return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u;
  };
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;                  // U+0085, U+00A0
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;                    // U+1680
  if (c == 0xe2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
    return 3;                                                                 // U+2000..200A, 2028, 2029, 202F
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;                    // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;                    // U+3000
  return 0;
}

// Runs of white space act as one separator and those at the ends are skipped, so no field is
// empty. Blank text gives an empty vector.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t w = white_space_length(text, i);
    if (w > 0) {
      i += w;
      continue;
    }
    const std::size_t start = i;
    while (i < n && white_space_length(text, i) == 0) ++i;
    // The scan above moves by single bytes, which is sound for UTF-8: continuation bytes lie in
    // 80..BF and match none of the first bytes that white_space_length looks for.
    fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::optional<std::string_view> LineReader::next() {
  // A final newline does not open another line: "a\nb\n" yields "a" and "b", and an empty text
  // yields nothing. Blank lines in between do come back, as empty views.
  if (pos_ >= text_.size()) return std::nullopt;
  ++line_;
  const std::size_t start = pos_;
  const std::size_t nl = text_.find('\n', start);
  if (nl == std::string_view::npos) {
    pos_ = text_.size();
    // A last line without a newline is returned unchanged, including a trailing '\r'.
    return text_.substr(start);
  }
  pos_ = nl + 1;
  std::size_t end = nl;
  // Drops a single '\r' so that CRLF files read like LF files. The start check keeps it from
  // looking back into the previous line.
  if (end > start && text_[end - 1] == '\r') --end;
  return text_.substr(start, end - start);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  LineReader reader(text);
  while (auto line = reader.next()) lines.push_back(*line);
  return lines;
}

bool is_valid_utf8(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test comes first, so a sequence truncated at the end of the text fails without
  // reading past it.
  auto cont = [&](std::size_t k) { return k < n && (byte(k) & 0xc0) == 0x80; };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      // Two-byte sequences begin at C2, because C0 and C1 could only encode characters that fit in
      // one byte.
      ++i;
    } else if (c >= 0xc2 && c <= 0xdf) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      if (i + 1 >= n) return false;
      const unsigned char c1 = byte(i + 1);
      // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
      if (c == 0xe0 && (c1 < 0xa0 || c1 > 0xbf)) return false;
      if (c == 0xed && (c1 < 0x80 || c1 > 0x9f)) return false;
      if (!cont(i + 1) || !cont(i + 2)) return false;
      i += 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      if (i + 1 >= n) return false;
      const unsigned char c1 = byte(i + 1);
      // No overlong forms (F0 80..8F) and nothing above U+10FFFF (F4 90..).
      if (c == 0xf0 && (c1 < 0x90 || c1 > 0xbf)) return false;
      if (c == 0xf4 && (c1 < 0x80 || c1 > 0x8f)) return false;
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      // Stray continuation bytes, C0, C1 and F5..FF cannot start a character.
      return false;
    }
  }
  return true;
}

namespace {
std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which need not be in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}
}  // namespace

namespace {

// One reader for every input path: the file is opened without blocking (a FIFO
// with no writer, or a device, would otherwise hang the open itself), refused unless
// it is a regular file of at most max_bytes, and reading stops should it grow past
// that meanwhile.
// The general readers keep the system's own text for a directory ("Is a directory (os
// error 21)", what reading one gives); the basis reader calls it not a regular file.
enum class DirectoryText { Os, NotRegular };

ValueOrMessage<std::string> read_bounded(const std::string& path, std::uint64_t max_bytes,
                                         DirectoryText directory = DirectoryText::Os) {
  using R = ValueOrMessage<std::string>;
  // The C path would end at the first NUL and name a different file.
  if (path.find('\0') != std::string::npos) {
    return R::failure("file name contained an unexpected NUL byte");
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return R::failure(os_error_text(errno));

  struct stat st {};
  std::string refused;
  // Queries the open descriptor, not the path, so the checks hold for the file actually read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    refused = os_error_text(errno);
  } else if (S_ISDIR(st.st_mode) && directory == DirectoryText::Os) {
    refused = os_error_text(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    refused = "not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    refused = fmt::format("file of {} bytes is larger than {} bytes", st.st_size, max_bytes);
  }
  if (!refused.empty()) {
    ::close(fd);
    return R::failure(refused);
  }
  std::string bytes;
  // Only a hint to avoid regrowth. The loop reads until end of file, whatever size was reported.
  if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may itself change errno.
      const int code = errno;
      ::close(fd);
      return R::failure(os_error_text(code));
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    // Checked after each chunk, so at most one chunk beyond the limit is held before the read is
    // given up.
    if (bytes.size() > max_bytes) {
      ::close(fd);
      return R::failure(fmt::format("file grew past {} bytes while being read", max_bytes));
    }
  }
  ::close(fd);
  return R::success(std::move(bytes));
}

ValueOrMessage<std::string> read_utf8(const std::string& path, std::uint64_t max_bytes,
                                      DirectoryText directory) {
  ValueOrMessage<std::string> bytes = read_bounded(path, max_bytes, directory);
  // A failed read skips the check and is returned with its own message.
  if (bytes && !is_valid_utf8(bytes.value())) {
    return ValueOrMessage<std::string>::failure("stream did not contain valid UTF-8");
  }
  return bytes;
}

}  // namespace

ValueOrMessage<std::string> read_input_bytes(const std::string& path) {
  return read_bounded(path, kMaxInputFileBytes);
}

ValueOrMessage<std::string> read_utf8_file(const std::string& path) {
  return read_utf8(path, kMaxInputFileBytes, DirectoryText::Os);
}

ValueOrMessage<std::string> read_utf8_regular_file(const std::string& path,
                                                   std::uint64_t max_bytes) {
  // Here a directory is reported as "not a regular file" rather than with the system's text.
  return read_utf8(path, max_bytes, DirectoryText::NotRegular);
}

}  // namespace quelix::core
