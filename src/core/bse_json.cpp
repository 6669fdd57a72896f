/*
 * Turns the JSON text of a basis set document into a BasisSet. The parser's events first build a
 * tree of nodes with byte offsets, the tree is then read into raw records, and the records finally
 * become normalised shells and ECP channels. Problems found in the tree travel as JsonProblem and
 * gain a line and column in parse_bse_json; problems with the values throw QuelixError without a
 * position. Some raw records point at strings inside the tree, so the tree must outlive them.
 */
#include "quelix/core/bse_json.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quelix/core/basis_util.hpp"
#include "quelix/core/elements.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parse.hpp"

namespace quelix::core {

namespace {

// ---------------------------------------------------------------------------
// Stage 1: the JSON text as a tree that keeps every member (repeated keys
// included) and the byte offset of every token, so that the typed reading
// below can report repeated keys and positions. nlohmann's SAX events carry
// no position; the input iterator counts the bytes the lexer has consumed.

struct Node {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  std::size_t pos = 0;  // offset of the token's last byte (containers: the opening bracket)
  std::size_t end = 0;  // containers: offset of the closing bracket
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  std::string text;  // string value, or the raw text of a floating-point number
  // For an object, items[m] is the value of keys[m]: the key event appends to keys and the value
  // event after it appends to items, so the two stay in step.
  std::vector<Node> items;
  std::vector<std::pair<std::string, std::size_t>> keys;  // object: key and its offset
};

std::string line_column(std::string_view text, std::size_t pos) {
  if (pos > text.size()) pos = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {} column {}", line, pos - line_start + 1);
}

// Copies share one counter through the pointer, so copying the iterator does not disturb the
// count. It equals the offset of the next byte to read as long as a single copy is advanced
// through the text.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  std::size_t* consumed_;
};

// Receives nlohmann's SAX events in document order; an event that returns false stops the parse.
// open_ is the path of containers not yet closed, and a new value lands in the last of them, or in
// root_ when none is open.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  static constexpr std::size_t kMaxDepth = 128;
  TreeBuilder(std::string_view text, const std::size_t* consumed)
      : text_(text), consumed_(consumed) {}

  bool null() { return leaf(Node::Kind::Null); }
  bool boolean(bool v) {
    Node& n = add(Node::Kind::Bool);
    n.boolean = v;
    return true;
  }
  // nlohmann sends negative integers here and the others to number_unsigned; an integer too large
  // for 64 bits arrives as a float.
  bool number_integer(json::number_integer_t v) {
    Node& n = add(Node::Kind::Integer);
    n.integer = v;
    n.pos = number_pos();
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node& n = add(Node::Kind::Unsigned);
    n.unsigned_integer = v;
    // Replaces the offset that add stored, which is one byte too far for a number. In "[12]" the
    // lexer has consumed 4 bytes by now, so add stored 3, the bracket, and number_pos gives 2, the
    // last digit.
    n.pos = number_pos();
    return true;
  }
  // The raw text is kept in place of the converted value, so an error message shows the number as
  // the document wrote it.
  bool number_float(json::number_float_t, const json::string_t& raw) {
    Node& n = add(Node::Kind::Float);
    n.text = raw;
    n.pos = number_pos();
    return true;
  }
  bool string(json::string_t& v) {
    Node& n = add(Node::Kind::String);
    n.text = std::move(v);
    return true;
  }
  // The SAX interface asks for this event, but JSON text has no binary values, so it does not
  // occur here.
  bool binary(json::binary_t&) { return leaf(Node::Kind::Null); }
  bool start_object(std::size_t) {
    if (too_deep()) return false;
    add(Node::Kind::Object);
    open_.push_back(current_);
    return true;
  }
  bool key(json::string_t& k) {
    open_.back()->keys.emplace_back(std::move(k), here());
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (too_deep()) return false;
    add(Node::Kind::Array);
    open_.push_back(current_);
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    error_ = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; its own text
    // carries the line and column.
    if (!error_.empty() && error_.front() == '[') {
      const std::size_t close_bracket = error_.find("] ");
      if (close_bracket != std::string::npos) error_.erase(0, close_bracket + 2);
    }
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Offset of the last byte consumed: the closing quote, bracket or letter of
  // the token just read.
  std::size_t here() const { return *consumed_ == 0 ? 0 : *consumed_ - 1; }
  // A number is recognised only after the lexer has read the byte behind it.
  std::size_t number_pos() const { return *consumed_ < 2 ? 0 : *consumed_ - 2; }

  // The records nest five levels deep; a limit far above that keeps the tree
  // (and its recursive destruction) bounded for any input.
  bool too_deep() {
    // With 128 containers open, the next opening bracket is refused, and that bracket is the
    // position reported. The parser then stops without calling parse_error, so the message set
    // here is the one that remains.
    if (open_.size() < kMaxDepth) return false;
    error_ = "recursion limit exceeded at " + line_column(text_, here());
    return true;
  }

  // Growing items may move the nodes in it, but those are closed siblings: open_ holds the
  // container being appended to and its ancestors, which sit in other vectors. Appending to a
  // container other than the innermost could leave dangling pointers in open_.
  Node& add(Node::Kind kind) {
    Node* n;
    if (open_.empty()) {
      n = &root_;
    } else {
      open_.back()->items.emplace_back();
      n = &open_.back()->items.back();
    }
    n->kind = kind;
    n->pos = here();
    // start_object and start_array push this pointer at once, before a later append can move the
    // node.
    current_ = n;
    return *n;
  }
  bool leaf(Node::Kind kind) {
    add(kind);
    return true;
  }
  bool close() {
    open_.back()->end = here();
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  Node root_;
  Node* current_ = nullptr;
  std::vector<Node*> open_;
  std::string error_;
};

// ---------------------------------------------------------------------------
// Stage 2: typed reading of the records. Keys that the records do not list are
// accepted with any value; a listed key given twice is an error.

struct JsonProblem {
  // Thrown by the typed reading and caught in parse_bse_json, which has the text needed to turn
  // pos into a line and column.
  std::string message;
  std::size_t pos;
};

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Kind::Integer: return fmt::format("integer `{}`", n.integer);
    case Node::Kind::Unsigned: return fmt::format("integer `{}`", n.unsigned_integer);
    case Node::Kind::Float: return fmt::format("floating point `{}`", n.text);
    case Node::Kind::String: return fmt::format("string {}", core::quoted(n.text));
    case Node::Kind::Array: return "array";
    case Node::Kind::Object: return "object";
  }
  return "value";
}

[[noreturn]] void wrong_type(const Node& n, const char* expected) {
  throw JsonProblem{fmt::format("invalid type: {}, expected {}", describe(n), expected), n.pos};
}

// The pointer refers to the string inside the tree, so the result is valid only while the
// builder's root node lives.
const std::string* as_string(const Node& n) {
  if (n.kind != Node::Kind::String) wrong_type(n, "a string");
  return &n.text;
}

// Both integer kinds have to be accepted, as 1 arrives as Unsigned and -1 as Integer. A float such
// as 1.0 is refused as a wrong type, and so is a quoted number.
std::int32_t as_i32(const Node& n) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  if (n.kind == Node::Kind::Integer) {
    if (n.integer < lo || n.integer > hi) {
      throw JsonProblem{
          fmt::format("invalid value: integer `{}`, expected a 32-bit signed integer", n.integer),
          n.pos};
    }
    return static_cast<std::int32_t>(n.integer);
  }
  if (n.kind == Node::Kind::Unsigned) {
    // An unsigned value can only break the upper bound: 2147483647 passes and 2147483648 is
    // refused.
    if (n.unsigned_integer > static_cast<std::uint64_t>(hi)) {
      throw JsonProblem{fmt::format("invalid value: integer `{}`, expected a 32-bit signed integer",
                                    n.unsigned_integer),
                        n.pos};
    }
    return static_cast<std::int32_t>(n.unsigned_integer);
  }
  wrong_type(n, "a 32-bit signed integer");
}

const std::vector<Node>& as_array(const Node& n) {
  if (n.kind != Node::Kind::Array) wrong_type(n, "an array");
  return n.items;
}

std::vector<std::int32_t> int_list(const Node& n) {
  std::vector<std::int32_t> out;
  for (const Node& item : as_array(n)) out.push_back(as_i32(item));
  return out;
}

using StringList = std::vector<std::string>;

// Exponents and coefficients are read through here, so they must be JSON strings: a bare number is
// refused as a wrong type. Whether a string holds a valid number is checked only in stage 3.
StringList string_list(const Node& n) {
  StringList out;
  for (const Node& item : as_array(n)) out.push_back(*as_string(item));
  return out;
}

std::vector<StringList> string_columns(const Node& n) {
  std::vector<StringList> out;
  for (const Node& item : as_array(n)) out.push_back(string_list(item));
  return out;
}

// Walks the members of an object; for every listed key calls `on(index, value)`
// once, failing on a repeat. Returns which listed keys were seen.
template <std::size_t N, typename F>
std::array<bool, N> read_members(const Node& n, const char* expected,
                                 const std::array<const char*, N>& listed, F&& on) {
  if (n.kind != Node::Kind::Object) wrong_type(n, expected);
  std::array<bool, N> seen{};
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    const auto& [key, key_pos] = n.keys[m];
    for (std::size_t k = 0; k < N; ++k) {
      if (key != listed[k]) continue;
      // The error points at the second occurrence, since the first has already been handed on.
      if (seen[k]) throw JsonProblem{fmt::format("duplicate field `{}`", key), key_pos};
      seen[k] = true;
      on(k, n.items[m]);
      break;
    }
  }
  return seen;
}

// An absent key has no position of its own, so the error points at the closing bracket of the
// object that lacks it.
void require(const Node& object, bool seen, const char* key) {
  if (!seen) throw JsonProblem{fmt::format("missing field `{}`", key), object.end};
}

struct RawShell {
  // Points into the tree; null when the field is missing or JSON null, which add_shells takes as
  // not spherical.
  const std::string* function_type = nullptr;
  std::vector<std::int32_t> angular_momentum;
  StringList exponents;
  // The outer index is the column and the inner one the exponent.
  std::vector<StringList> coefficients;
};

struct RawEcpPotential {
  std::vector<std::int32_t> angular_momentum;
  std::vector<std::int32_t> r_exponents;
  StringList gaussian_exponents;
  std::vector<StringList> coefficients;
};

struct RawElement {
  std::vector<RawShell> electron_shells;
  // Unset for a missing key and for JSON null alike. An ECP is built only when both optionals are
  // set, and an empty list of potentials counts as set.
  std::optional<std::int32_t> ecp_electrons;
  std::optional<std::vector<RawEcpPotential>> ecp_potentials;
};

struct RawFile {
  const std::string* name = nullptr;
  // Element keys in order of first appearance; a repeated key replaces the entry.
  std::vector<std::pair<const std::string*, RawElement>> elements;
};

RawShell read_shell(const Node& n) {
  RawShell s;
  static constexpr std::array<const char*, 4> keys = {"function_type", "angular_momentum",
                                                      "exponents", "coefficients"};
  auto seen = read_members(n, "a shell object", keys, [&](std::size_t k, const Node& v) {
    switch (k) {
      case 0: s.function_type = v.kind == Node::Kind::Null ? nullptr : as_string(v); break;
      case 1: s.angular_momentum = int_list(v); break;
      case 2: s.exponents = string_list(v); break;
      case 3: s.coefficients = string_columns(v); break;
    }
  });
  // function_type, index 0, may be absent and is left out of these checks.
  require(n, seen[1], keys[1]);
  require(n, seen[2], keys[2]);
  require(n, seen[3], keys[3]);
  return s;
}

RawEcpPotential read_potential(const Node& n) {
  RawEcpPotential p;
  static constexpr std::array<const char*, 4> keys = {"angular_momentum", "r_exponents",
                                                      "gaussian_exponents", "coefficients"};
  auto seen = read_members(n, "an ECP potential object", keys, [&](std::size_t k, const Node& v) {
    switch (k) {
      case 0: p.angular_momentum = int_list(v); break;
      case 1: p.r_exponents = int_list(v); break;
      case 2: p.gaussian_exponents = string_list(v); break;
      case 3: p.coefficients = string_columns(v); break;
    }
  });
  for (std::size_t k = 0; k < keys.size(); ++k) require(n, seen[k], keys[k]);
  return p;
}

RawElement read_element(const Node& n) {
  RawElement e;
  static constexpr std::array<const char*, 3> keys = {"electron_shells", "ecp_electrons",
                                                      "ecp_potentials"};
  // The seen flags are dropped because all three members may be absent. A null electron_shells is
  // still refused, unlike a null in the two ECP members.
  read_members(n, "an element object", keys, [&](std::size_t k, const Node& v) {
    switch (k) {
      case 0:
        for (const Node& item : as_array(v)) e.electron_shells.push_back(read_shell(item));
        break;
      case 1:
        if (v.kind != Node::Kind::Null) e.ecp_electrons = as_i32(v);
        break;
      case 2:
        if (v.kind != Node::Kind::Null) {
          std::vector<RawEcpPotential> potentials;
          for (const Node& item : as_array(v)) potentials.push_back(read_potential(item));
          e.ecp_potentials = std::move(potentials);
        }
        break;
    }
  });
  return e;
}

RawFile read_file(const Node& n) {
  RawFile f;
  static constexpr std::array<const char*, 2> keys = {"name", "elements"};
  auto seen = read_members(n, "a basis set document object", keys,
                           [&](std::size_t k, const Node& v) {
    if (k == 0) {
      f.name = v.kind == Node::Kind::Null ? nullptr : as_string(v);
      return;
    }
    if (v.kind != Node::Kind::Object) wrong_type(v, "an object of elements");
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t m = 0; m < v.keys.size(); ++m) {
      const std::string* key = &v.keys[m].first;
      // The element is read before the repeat test, so an error in an entry that a later repeat
      // would replace still stops the parse.
      RawElement element = read_element(v.items[m]);
      auto [it, fresh] = index.emplace(*key, f.elements.size());
      if (fresh) {
        f.elements.emplace_back(key, std::move(element));
      } else {
        // The entry keeps the place of its first appearance but takes the last value: keys "1",
        // "8", "1" give the second "1" record, then "8".
        f.elements[it->second].second = std::move(element);
      }
    }
  });
  require(n, seen[1], keys[1]);
  return f;
}

// ---------------------------------------------------------------------------
// Stage 3: the values.

std::int32_t parse_element_key(const std::string& key) {
  auto parsed = parse_i32(key);
  if (!parsed) {
    throw QuelixError::basis(
        fmt::format("bad element key {}: {}", core::quoted(key), parsed.message()));
  }
  return parsed.value();
}

std::vector<double> parse_numbers(const StringList& texts) {
  return basis_util::parse_float_list(texts);
}

// Each potential becomes one channel, in document order. Its three lists run in parallel, one
// entry per term, so their lengths are compared before the loop indexes them.
EcpDef build_ecp(std::int32_t z, std::int32_t n_core,
                 const std::vector<RawEcpPotential>& potentials) {
  EcpDef def;
  def.n_core = n_core;
  for (const RawEcpPotential& p : potentials) {
    if (p.angular_momentum.size() != 1) {
      throw QuelixError::basis(fmt::format("ECP channel for Z={} has {} angular momenta, expected 1",
                                           z, p.angular_momentum.size()));
    }
    const std::int32_t l = p.angular_momentum[0];
    std::vector<double> exponents = parse_numbers(p.gaussian_exponents);
    if (p.coefficients.size() != 1) {
      throw QuelixError::basis(
          fmt::format("ECP channel l={} for Z={} has {} coefficient columns, expected 1", l, z,
                      p.coefficients.size()));
    }
    std::vector<double> coefficients = parse_numbers(p.coefficients[0]);
    if (p.r_exponents.size() != exponents.size() || coefficients.size() != exponents.size()) {
      throw QuelixError::basis(
          fmt::format("ECP channel l={} for Z={}: ragged term lists", l, z));
    }
    EcpShell channel;
    channel.l = l;
    channel.terms.reserve(exponents.size());
    for (std::size_t k = 0; k < exponents.size(); ++k) {
      channel.terms.push_back(EcpTerm{coefficients[k], exponents[k], p.r_exponents[k]});
    }
    def.shells.push_back(std::move(channel));
  }
  return def;
}

// The order of the checks matters: shell_problem indexes the coefficients by exponent and so needs
// equal lengths, and normalise_contraction scales the column only because shell_problem has
// confirmed a positive, finite norm.
Shell build_shell(const std::vector<double>& exponents, const StringList& column, std::int32_t l,
                  bool spherical, const std::string& where) {
  std::vector<double> coefficients = parse_numbers(column);
  if (coefficients.size() != exponents.size()) {
    throw QuelixError::basis(
        fmt::format("{} coeffs vs {} exps", coefficients.size(), exponents.size()));
  }
  if (auto why = shell_problem(exponents, coefficients, l))
    throw QuelixError::basis(fmt::format("{} (l={}): {}", where, l, *why));
  normalise_contraction(exponents, coefficients, l);
  Shell shell;
  shell.exponents = exponents;
  shell.coefficients = std::move(coefficients);
  shell.l = l;
  // s and p shells have as many Cartesian as spherical functions (1 and 3), so the choice matters
  // only from l = 2 on, where 6 Cartesian d functions stand against 5 spherical ones.
  shell.pure = spherical && l >= 2;
  return shell;
}

// `where` names the element and the shell block (1-based) in errors.
void add_shells(const RawShell& block, const std::string& where, std::vector<Shell>& out) {
  const std::vector<double> exponents = parse_numbers(block.exponents);
  const bool spherical = block.function_type != nullptr && *block.function_type == "gto_spherical";
  const auto& am = block.angular_momentum;
  if (am.size() == 1) {
    // The columns share the exponents and the angular momentum, so a block with 3 columns gives 3
    // shells of the same l.
    for (const StringList& column : block.coefficients) {
      out.push_back(build_shell(exponents, column, am[0], spherical, where));
    }
    return;
  }
  // A combined block (SP and the like): column k belongs to angular momentum k.
  for (std::size_t k = 0; k < am.size(); ++k) {
    // With angular momenta 0 and 1, column 0 gives the s shell and column 1 the p shell, both on
    // the same exponents. A block that lists no angular momentum never enters this loop and adds
    // no shell.
    if (k >= block.coefficients.size()) {
      throw QuelixError::basis(fmt::format("shell missing coefficient column {}", k));
    }
    out.push_back(build_shell(exponents, block.coefficients[k], am[k], spherical, where));
  }
}

}  // namespace

BasisSet parse_bse_json(std::string_view text, std::string_view name) {
  // Declared ahead of the builder and the iterators, which hold pointers to it: the iterators
  // advance the count and the builder reads it when an event arrives.
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed);
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), &consumed);
  // The last argument turns on strict mode, so anything but whitespace after the document is an
  // error too.
  const bool ok = nlohmann::json::sax_parse(first, last, &builder,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) throw QuelixError::basis("BSE JSON: " + builder.error());

  RawFile file;
  try {
    // file keeps pointers into the builder's tree, so the builder has to live until the loop over
    // the elements is done.
    file = read_file(builder.root());
  } catch (const JsonProblem& p) {
    throw QuelixError::basis(
        fmt::format("BSE JSON: {} at {}", p.message, line_column(text, p.pos)));
  }

  BasisSet set;
  // The document's own name wins; the argument serves only when the name is missing or null.
  set.name = file.name != nullptr ? *file.name : std::string(name);
  for (const auto& [key, element] : file.elements) {
    const std::int32_t z = parse_element_key(*key);
    if (element.ecp_electrons && element.ecp_potentials) {
      set.ecps[z] = build_ecp(z, *element.ecp_electrons, *element.ecp_potentials);
    }
    if (!element.electron_shells.empty()) {
      std::vector<Shell> shells;
      for (std::size_t k = 0; k < element.electron_shells.size(); ++k) {
        const std::string where =
            fmt::format("{} shell {}", z_to_symbol(z).value_or("?"), k + 1);
        add_shells(element.electron_shells[k], where, shells);
      }
      // The element's list is created with its first shell: a document whose
      // blocks give no shell leaves the element without an entry.
      if (!shells.empty()) {
        auto& list = set.shells[z];
        // Shells are appended, not assigned: should two keys with different texts parse to the
        // same z, their shells join in one list, while a later ECP replaces the earlier one.
        list.insert(list.end(), std::make_move_iterator(shells.begin()),
                    std::make_move_iterator(shells.end()));
      }
    }
  }
  return set;
}

}  // namespace quelix::core
