#pragma once
// The declarative record layer over toml++: a record is a name and an ordered
// list of fields (key, alias, rule when absent, reader). Reading follows the
// input rules of the command line: keys in file order, exact matching,
// undeclared and repeated keys refused (or, for lenient records, skipped with
// a warning), missing keys settled after the whole table, the positional
// array form, and error texts that carry the offending source span.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace quelix::cli::schema {

// A span of source text: 1-based line and column (in characters) of its first
// character and of the character after it. Line 0 means "no position".
struct Span {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;

  bool known() const noexcept { return line > 0; }
};

Span span_of(const toml::source_region& region);

// A reading failure: the message and where it lies. Thrown by the readers and
// turned into text once, by render_failure.
struct ReadFailure {
  std::string message;
  Span span;
};

// State shared by one reading pass.
struct Context {
  std::vector<std::string>* warnings = nullptr;  // sink of skipped-key warnings
  std::vector<std::string>* written = nullptr;   // keys the file writes, "[scf] max_iter"
  std::vector<Span>* written_at = nullptr;       // where each written key's value stands

  void warn(std::string text) const {
    if (warnings) warnings->push_back(std::move(text));
  }
};

// What a field becomes when its key is absent.
enum class Absent {
  Required,  // missing-key error
  Default,   // keeps the record's member initialiser
  Unset,     // stays an empty optional
};

template <class R>
struct Field {
  std::string_view key;
  std::string_view alias;  // empty: none
  Absent absent = Absent::Required;
  std::function<void(const toml::node&, R&, const Context&)> read;
  // How the input reference shows the key: the value's type ("integer >= 0", "float",
  // "array of 3 float", "table", ...) and, for Absent::Default, the member initialiser
  // as TOML would write it. Empty for a field read by a reader of its own.
  std::string type = {};
  std::string shown_default = {};
  // What the key accepts beyond its type, as the input reference shows it; empty: not
  // declared. `checked_on_load` says whether reading refuses a value outside it (else
  // the driver or the method tests it, or every value is taken with the meaning given).
  std::string domain = {};
  bool checked_on_load = false;
};

// A value outside its key's domain, thrown by a field's reader and turned into a
// ReadFailure by read_table, which knows the section and the key.
struct DomainRefusal {
  std::string value;   // the value as the message shows it
  std::string domain;  // the domain text of the key
};

// What a key of type T accepts: the text the input reference shows and, when reading
// tests it, the test. Where the bound is a judgement the text says why, in one clause.
template <class T>
struct Domain {
  std::string text;
  std::function<bool(const T&)> holds = nullptr;  // unset: not tested on load
};

// The value of a refusal as messages write numbers (shortest form, "NaN", "inf").
std::string shown_value(double v);
std::string shown_value(const std::string& v);  // in double quotes, escaped
inline std::string shown_value(std::uint64_t v) { return std::to_string(v); }
inline std::string shown_value(std::uint32_t v) { return std::to_string(v); }
inline std::string shown_value(std::int32_t v) { return std::to_string(v); }

template <class R>
struct Record {
  std::string_view name;         // "MemoryCfg": texts say "struct MemoryCfg"
  std::vector<Field<R>> fields;  // declaration order
  bool lenient = false;          // undeclared keys are skipped with a warning
  bool short_array_ok = false;   // the array form may end before any field
  std::string_view label;        // how warnings name the record, e.g. "[external_potential]"
  std::string_view section;      // how domain refusals name it, e.g. "[scf]"; see in_section

  Record(std::string_view name_, std::vector<Field<R>> fields_, bool lenient_ = false,
         bool short_array_ok_ = false, std::string_view label_ = {})
      : name(name_),
        fields(std::move(fields_)),
        lenient(lenient_),
        short_array_ok(short_array_ok_),
        label(label_) {}

  Record in_section(std::string_view section_) && {
    section = section_;
    return std::move(*this);
  }
};

// ----- messages -----

// How a found value is named in a wrong-type text ("integer `4`", "map", ...).
std::string describe(const toml::node& node);
[[noreturn]] void fail_invalid_type(const toml::node& node, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the accepted keys of a record,
// a field with an alias giving both names in alphabetical order.
std::string expected_keys(const std::vector<std::pair<std::string_view, std::string_view>>& names);
std::string warn_position(const Span& span);

bool is_datetime(const toml::node& node) noexcept;

// ----- scalar readers -----

// Integers are range-checked against the field's type before they are narrowed: a value
// outside it is refused ("invalid value: integer `-1`, expected a non-negative integer").
std::uint64_t read_u64(const toml::node& node);
std::uint32_t read_u32(const toml::node& node);
std::int32_t read_i32(const toml::node& node);
double read_f64(const toml::node& node);
std::string read_string(const toml::node& node);
bool read_bool(const toml::node& node);

template <class R>
R read_record(const toml::node& node, const Record<R>& record, const Context& ctx);

template <class T>
inline constexpr bool kNoTypeWord = false;

template <class T>
struct IsStdArray : std::false_type {};
template <class U, std::size_t N>
struct IsStdArray<std::array<U, N>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {};

// Reads a value by the type word of T. A table of keys is no type word: a field of one
// names its record (the builders below that take a Record).
template <class T>
T read_value(const toml::node& node, const Context& ctx) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_u64(node);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32(node);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return read_i32(node);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(node);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(node);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(node);
  } else if constexpr (IsStdArray<T>::value) {
    using U = typename T::value_type;
    constexpr std::size_t n = std::tuple_size_v<T>;
    const std::string expected = "an array of length " + std::to_string(n);
    const toml::array* arr = node.as_array();
    if (!arr) fail_invalid_type(node, expected);
    if (arr->size() < n) {
      throw ReadFailure{"invalid length " + std::to_string(arr->size()) + ", expected " + expected,
                        span_of(node.source())};
    }
    T out{};
    for (std::size_t i = 0; i < n; ++i) out[i] = read_value<U>(*arr->get(i), ctx);
    return out;
  } else if constexpr (IsVector<T>::value) {
    using U = typename T::value_type;
    const toml::array* arr = node.as_array();
    if (!arr) fail_invalid_type(node, "a sequence");
    T out;
    out.reserve(arr->size());
    for (const toml::node& element : *arr) out.push_back(read_value<U>(element, ctx));
    return out;
  } else {
    static_assert(kNoTypeWord<T>, "a table is read through the record its field names");
  }
}

// ----- how the input reference shows a field -----

template <class T>
std::string type_word() {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "integer >= 0";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "integer 0..4294967295";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "integer (32-bit)";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (IsStdArray<T>::value) {
    return "array of " + std::to_string(std::tuple_size_v<T>) + " " +
           type_word<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "array of " + type_word<typename T::value_type>();
  } else {
    return "table";
  }
}

// A default value as TOML writes it; "" where it is a table or a list of tables.
std::string toml_text(double v);
template <class T>
std::string default_word(const T& v) {
  if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t> ||
                std::is_same_v<T, std::int32_t>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return toml_text(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "\"" + v + "\"";
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (IsVector<T>::value) {
    return v.empty() ? "[]" : "";
  } else {
    return "";
  }
}

// ----- field builders -----

template <class R, class T>
Field<R> required(std::string_view key, T R::*member) {
  return {key, {}, Absent::Required,
          [member](const toml::node& n, R& r, const Context& c) { r.*member = read_value<T>(n, c); },
          type_word<T>()};
}

template <class R, class T>
Field<R> defaulted(std::string_view key, T R::*member) {
  return {key,
          {},
          Absent::Default,
          [member](const toml::node& n, R& r, const Context& c) { r.*member = read_value<T>(n, c); },
          type_word<T>(),
          default_word(R{}.*member)};
}

template <class R, class T>
Field<R> opt(std::string_view key, std::optional<T> R::*member, std::string_view alias = {}) {
  return {key, alias, Absent::Unset,
          [member](const toml::node& n, R& r, const Context& c) { r.*member = read_value<T>(n, c); },
          type_word<T>()};
}

// Fields whose value is a table read by `record` (T the record's own type), or an array
// of such tables (T a vector of it). The record must outlive the field: the records of
// the input are built once and kept.
template <class T, class Rec>
T read_tables(const toml::node& node, const Record<Rec>& record, const Context& ctx) {
  if constexpr (IsVector<T>::value) {
    static_assert(std::is_same_v<typename T::value_type, Rec>, "a list of the record's tables");
    const toml::array* arr = node.as_array();
    if (!arr) fail_invalid_type(node, "a sequence");
    T out;
    out.reserve(arr->size());
    for (const toml::node& element : *arr) out.push_back(read_record(element, record, ctx));
    return out;
  } else {
    static_assert(std::is_same_v<T, Rec>, "a table of the record");
    return read_record(node, record, ctx);
  }
}

// The reader of a field that puts the tables of `record` (of type T) into `member` (a T
// or an optional T).
template <class T, class R, class M, class Rec>
std::function<void(const toml::node&, R&, const Context&)> tables_into(M R::*member,
                                                                        const Record<Rec>& record) {
  return [member, rec = &record](const toml::node& n, R& r, const Context& c) {
    r.*member = read_tables<T>(n, *rec, c);
  };
}

template <class R, class T, class Rec>
Field<R> required(std::string_view key, T R::*member, const Record<Rec>& record) {
  return {key, {}, Absent::Required, tables_into<T>(member, record), type_word<T>()};
}

template <class R, class T, class Rec>
Field<R> defaulted(std::string_view key, T R::*member, const Record<Rec>& record) {
  return {key, {}, Absent::Default, tables_into<T>(member, record), type_word<T>(),
          default_word(R{}.*member)};
}

template <class R, class T, class Rec>
Field<R> opt(std::string_view key, std::optional<T> R::*member, const Record<Rec>& record) {
  return {key, {}, Absent::Unset, tables_into<T>(member, record), type_word<T>()};
}

// A value of a key with a domain: read by its type, then refused when outside it.
template <class T>
T read_in_domain(const toml::node& node, const Context& ctx, const Domain<T>& domain) {
  T v = read_value<T>(node, ctx);
  if (domain.holds && !domain.holds(v)) throw DomainRefusal{shown_value(v), domain.text};
  return v;
}

template <class R>
Field<R> with_domain(Field<R> f, std::string text, bool checked) {
  f.domain = std::move(text);
  f.checked_on_load = checked;
  return f;
}

// `f` reading its value of type T into `member` (a T or an optional T) through `domain`.
template <class R, class M, class T>
Field<R> in_domain(Field<R> f, M R::*member, Domain<T> domain) {
  const bool checked = static_cast<bool>(domain.holds);
  std::string text = domain.text;
  f.read = [member, d = std::move(domain)](const toml::node& n, R& r, const Context& c) {
    r.*member = read_in_domain<T>(n, c, d);
  };
  return with_domain(std::move(f), std::move(text), checked);
}

template <class R, class T>
Field<R> defaulted(std::string_view key, T R::*member, Domain<T> domain) {
  return in_domain(defaulted(key, member), member, std::move(domain));
}

template <class R, class T>
Field<R> opt(std::string_view key, std::optional<T> R::*member, Domain<T> domain,
             std::string_view alias = {}) {
  return in_domain(opt(key, member, alias), member, std::move(domain));
}

// ----- record reading -----

template <class R>
std::string unknown_field_message(std::string_view key, const Record<R>& record) {
  std::vector<std::pair<std::string_view, std::string_view>> names;
  names.reserve(record.fields.size());
  for (const Field<R>& f : record.fields) names.emplace_back(f.key, f.alias);
  return "unknown field `" + std::string(key) + "`, expected " + expected_keys(names);
}

template <class R>
void settle_missing(const Record<R>& record, const std::vector<bool>& filled, const Span& where) {
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (!filled[i] && record.fields[i].absent == Absent::Required) {
      throw ReadFailure{"missing field `" + std::string(record.fields[i].key) + "`", where};
    }
  }
}

// Reads the value of field `i`; a value outside the field's domain fails at the value,
// naming the section and the key ("[gw] pade_npts = 1: outside the key's domain: ...").
template <class R>
void read_field(const Record<R>& record, std::size_t i, const toml::node& value, R& out,
                const Context& ctx) {
  try {
    record.fields[i].read(value, out, ctx);
  } catch (const DomainRefusal& refusal) {
    throw ReadFailure{std::string(record.section) + " " + std::string(record.fields[i].key) +
                          " = " + refusal.value + ": outside the key's domain: " + refusal.domain,
                      span_of(value.source())};
  }
}

// Reads a table by the record rules; `where` is the span a missing key is reported at.
template <class R>
void read_table(const toml::table& table, const Record<R>& record, R& out, const Context& ctx,
                const Span& where) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  // toml++ keeps keys sorted by name; the rules read them in file order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });

  std::vector<bool> filled(record.fields.size(), false);
  for (const auto& [key, value] : entries) {
    const std::string_view name = key->str();
    std::size_t index = record.fields.size();
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      const Field<R>& f = record.fields[i];
      if (name == f.key || (!f.alias.empty() && name == f.alias)) {
        index = i;
        break;
      }
    }
    const Span key_span = span_of(key->source());
    if (index == record.fields.size()) {
      if (!record.lenient) throw ReadFailure{unknown_field_message(name, record), key_span};
      ctx.warn(std::string(record.label) + ": unknown key `" + std::string(name) + "` ignored" +
               warn_position(key_span));
      continue;
    }
    if (filled[index]) {
      throw ReadFailure{"duplicate field `" + std::string(record.fields[index].key) + "`",
                        key_span};
    }
    read_field(record, index, *value, out, ctx);
    filled[index] = true;
    if (ctx.written && !record.section.empty()) {
      ctx.written->push_back(std::string(record.section) + " " +
                             std::string(record.fields[index].key));
      if (ctx.written_at) ctx.written_at->push_back(span_of(value->source()));
    }
  }
  settle_missing(record, filled, where);
}

template <class R>
void read_array_form(const toml::array& array, const Record<R>& record, R& out,
                     const Context& ctx) {
  const std::size_t n = record.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i < array.size()) {
      read_field(record, i, *array.get(i), out, ctx);
    } else if (record.fields[i].absent != Absent::Default && !record.short_array_ok) {
      throw ReadFailure{"invalid length " + std::to_string(i) + ", expected struct " +
                            std::string(record.name) + " with " + std::to_string(n) +
                            (n == 1 ? " element" : " elements"),
                        span_of(array.source())};
    }
  }
}

template <class R>
R read_record(const toml::node& node, const Record<R>& record, const Context& ctx) {
  R out{};
  if (const toml::table* table = node.as_table()) {
    read_table(*table, record, out, ctx, span_of(table->source()));
  } else if (const toml::array* array = node.as_array()) {
    read_array_form(*array, record, out, ctx);
  } else if (is_datetime(node)) {
    // A date-time stands for a table whose only key is the reader's private
    // date-time key, which no record declares.
    constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";
    const Span span = span_of(node.source());
    if (!record.lenient) throw ReadFailure{unknown_field_message(kDatetimeKey, record), span};
    ctx.warn(std::string(record.label) + ": date-time value in place of a table ignored" +
             warn_position(span));
    settle_missing(record, std::vector<bool>(record.fields.size(), false), span);
  } else {
    fail_invalid_type(node, "struct " + std::string(record.name));
  }
  return out;
}

// ----- documents -----

// Parses TOML text; a syntax error becomes a ReadFailure (a key or table
// written twice reads "duplicate key `...`").
toml::table parse_document(std::string_view text);

// The reader's error layout: position header, the source line with a marker
// under the offending text, then the message; or the bare message when the
// failure has no position. Every line ends with a line break.
std::string render_failure(std::string_view text, const ReadFailure& failure);

// Whether `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes) noexcept;

}  // namespace quelix::cli::schema
