#include "quelix/core/g94.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "quelix/core/elements.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parse.hpp"

namespace quelix::core {

namespace {

bool is_comment(std::string_view trimmed) { return trimmed.empty() || trimmed.front() == '!'; }

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct ShellKind {
  std::int32_t l = 0;
  bool pure = false;
};

// The shells a header type stands for, in storage order; empty when unknown.
std::vector<ShellKind> shell_kinds(const std::string& type) {
  if (type == "S") return {{0, false}};
  if (type == "P") return {{1, false}};
  if (type == "D") return {{2, true}};
  if (type == "F") return {{3, true}};
  if (type == "G") return {{4, true}};
  if (type == "SP") return {{0, false}, {1, false}};
  return {};
}

// Reads the primitive lines of one shell and appends its shells to `out`.
// `element` and `index` (1-based, in the element's block) name the shell in errors.
void read_shell(LineReader& lines, const std::vector<std::string_view>& header,
                std::int32_t element, std::size_t index, std::vector<Shell>& out) {
  const std::string type = upper_ascii(header[0]);
  const auto nprim = parse_u64(header[1]);
  if (!nprim) throw QuelixError::basis("bad nprim: " + nprim.message());
  // The scale factor (header[2]) is deliberately not applied.

  const std::size_t columns = type == "SP" ? 2 : 1;
  std::vector<double> exponents;
  std::vector<std::vector<double>> coefficients(columns);
  // The declared count is not trusted for storage: vectors grow line by line.
  for (std::uint64_t k = 0; k < nprim.value(); ++k) {
    const auto line = lines.next();
    if (!line) throw QuelixError::basis("unexpected EOF in shell");
    const auto fields = split_whitespace(*line);
    if (fields.size() < columns + 1) {
      throw QuelixError::basis("primitive line has " + std::to_string(fields.size()) +
                               " fields, want " + std::to_string(columns + 1));
    }
    const auto exponent = parse_f64(fields[0]);
    if (!exponent) throw QuelixError::basis("bad exponent: " + exponent.message());
    // A zero, negative or non-finite exponent is no Gaussian at all: the integrals
    // of such a shell are undefined and would fail far from here, or not at all.
    if (!(std::isfinite(exponent.value()) && exponent.value() > 0.0)) {
      throw QuelixError::basis("exponent " + shortest(exponent.value()) + " on line " +
                               std::to_string(lines.line_number()) +
                               " is not a positive finite number");
    }
    exponents.push_back(exponent.value());
    for (std::size_t c = 0; c < columns; ++c) {
      const auto coefficient = parse_f64(fields[1 + c]);
      if (!coefficient) throw QuelixError::basis("bad coefficient: " + coefficient.message());
      if (!std::isfinite(coefficient.value())) {
        throw QuelixError::basis("coefficient " + shortest(coefficient.value()) + " on line " +
                                 std::to_string(lines.line_number()) + " is not finite");
      }
      coefficients[c].push_back(coefficient.value());
    }
  }

  const auto kinds = shell_kinds(type);
  if (kinds.empty()) throw QuelixError::basis("unknown shell type " + quoted(type));
  // A shell without primitives is no function at all; it would only fail
  // later, far from its cause.
  if (exponents.empty()) throw QuelixError::basis("shell " + quoted(type) + " has no primitives");

  for (std::size_t c = 0; c < kinds.size(); ++c) {
    if (auto why = shell_problem(exponents, coefficients[c], kinds[c].l)) {
      throw QuelixError::basis(fmt::format("{} shell {} ({}): {}",
                                           z_to_symbol(element).value_or("?"), index, type, *why));
    }
  }
  for (std::size_t c = 0; c < kinds.size(); ++c) {
    Shell shell;
    shell.exponents = exponents;
    shell.coefficients = std::move(coefficients[c]);
    shell.l = kinds[c].l;
    shell.pure = kinds[c].pure;
    normalise_contraction(shell.exponents, shell.coefficients, shell.l);
    out.push_back(std::move(shell));
  }
}

}  // namespace

BasisSet parse_g94(std::string_view text, std::string name) {
  BasisSet set;
  set.name = std::move(name);
  std::optional<std::int32_t> element;  // the open element block, if any
  std::vector<Shell> pending;           // shells read for the open element
  std::size_t blocks = 0;               // shell blocks read for the open element

  auto close_element = [&] {
    if (element && !pending.empty()) {
      auto& list = set.shells[*element];
      for (Shell& s : pending) list.push_back(std::move(s));
    }
    pending.clear();
    element.reset();
    blocks = 0;
  };

  LineReader lines(text);
  while (const auto raw = lines.next()) {
    const std::string_view line = trim(*raw);
    if (is_comment(line)) continue;
    if (!element) {
      if (line == "****") continue;
      const auto fields = split_whitespace(line);
      if (fields.size() >= 2) {
        if (const auto z = symbol_to_z(fields[0])) element = *z;
      }
      continue;
    }
    if (line == "****") {
      close_element();
      continue;
    }
    const auto fields = split_whitespace(line);
    if (fields.size() < 3) continue;
    read_shell(lines, fields, *element, ++blocks, pending);
  }
  close_element();
  return set;
}

BasisSet load_g94(const std::string& path) {
  // The largest basis documents are a few MiB; anything past this is not a basis file.
  constexpr std::uint64_t kMaxBasisFileBytes = 256ull << 20;
  auto text = read_utf8_regular_file(path, kMaxBasisFileBytes);
  if (!text) {
    throw QuelixError::general("cannot read basis file " + quoted(path) + ": " + text.message());
  }
  return parse_g94(text.value(), path);
}

}  // namespace quelix::core
