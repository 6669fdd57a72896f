/*
 * Turns the text of RPA settings into typed values: the quadrature scheme, the sparsity of the
 * response, and the source and partition of the C6 coefficients. Text is trimmed and lowercased,
 * then compared with the accepted words; the sparsity form is also split at '@' and ':' and its
 * numbers are read from the pieces. Unrecognised text ends in one throwing helper, with the input
 * in the message.
 */
#include "quelix/rpa/options.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::rpa {

namespace {

// Maps A to Z by hand, so the result does not depend on the locale; other bytes pass unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whole-text float in the usual decimal forms, including "inf" and "nan".
std::optional<double> read_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  // std::from_chars takes no leading plus sign, so it is removed first.
  if (body.front() == '+') body.remove_prefix(1);
  double value = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // The end test refuses trailing text such as "1e-4x". A number out of range, such as "1e999",
  // sets ec, matches none of the words below and gives no value.
  if (ec != std::errc() || end != body.data() + body.size()) {
    const std::string word = lower_ascii(body);
    if (word == "inf" || word == "infinity") return std::numeric_limits<double>::infinity();
    if (word == "-inf" || word == "-infinity") return -std::numeric_limits<double>::infinity();
    if (word == "nan" || word == "-nan") return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }
  return value;
}

// Reading into an unsigned type refuses a minus sign and overflow, and the end test refuses
// "30.5".
std::optional<std::uint64_t> read_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  if (body.front() == '+') body.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

// Being noreturn lets the parsers end in a call to it without a return value.
[[noreturn]] void refuse(std::string message) {
  throw QuelixError::general(std::move(message));
}

}  // namespace

QuadratureScheme parse_quadrature_scheme(std::optional<std::string_view> text) {
  // Absent text selects the default, whereas empty text is compared like any other word and
  // refused.
  if (!text) return QuadratureScheme::GaussLegendre;
  const std::string word = lower_ascii(core::trim(*text));
  if (word == "gauss-legendre" || word == "gauss_legendre" || word == "gl") {
    return QuadratureScheme::GaussLegendre;
  }
  if (word == "minimax" || word == "mini-max" || word == "mm") return QuadratureScheme::Minimax;
  if (word == "chebyshev" || word == "chebyshev-tan" || word == "chebyshev_tan" || word == "ct") {
    return QuadratureScheme::ChebyshevTan;
  }
  refuse(fmt::format(
      "unknown quadrature scheme {}; expected one of \"gauss-legendre\" (\"gl\"), \"minimax\" "
      "(\"mm\"), or \"chebyshev-tan\" (\"ct\")",
      core::quoted(word)));
}

std::string_view quadrature_scheme_name(QuadratureScheme scheme) noexcept {
  switch (scheme) {
    case QuadratureScheme::ChebyshevTan:
      return "ChebyshevTan";
    case QuadratureScheme::Minimax:
      return "Minimax";
    case QuadratureScheme::GaussLegendre:
      return "GaussLegendre";
  }
  return "?";
}

// What follows '@' is the radius; the rest is split at ':'. "auto:50:1e-5@12" gives Chi0Auto{1e-5,
// 50, 12}: the text names the cutoff before the threshold, the struct takes them the other way
// round.
Chi0Sparsity parse_chi0_sparsity(std::optional<std::string_view> text) {
  if (!text) return Chi0Dense{};
  const std::string whole = lower_ascii(core::trim(*text));
  std::string_view head = whole;
  double radius = std::numeric_limits<double>::infinity();
  if (const auto at = whole.find('@'); at != std::string::npos) {
    head = std::string_view(whole).substr(0, at);
    const std::string_view tail = core::trim(std::string_view(whole).substr(at + 1));
    const std::optional<double> r = read_float(tail);
    if (!r) {
      refuse(fmt::format("chi0_sparsity: invalid distance cutoff '{}' (expected radius in Bohr)",
                         tail));
    }
    // Written as a negated comparison so that NaN is refused along with zero and negative radii;
    // "inf" passes.
    if (!(*r > 0.0)) {
      refuse(fmt::format(
          "chi0_sparsity: distance cutoff must be a positive radius in Bohr, got '{}'", tail));
    }
    // An infinite radius asks for no cutoff, so "dense@inf" still reads as dense while "dense@10"
    // is refused. "@inf" passes here but fails below, where the empty word matches no form.
    if (std::isfinite(*r) && (head.empty() || head == "dense")) {
      refuse(fmt::format(
          "chi0_sparsity: distance cutoff '@' is only valid on the boys/auto forms, not '{}'",
          head));
    }
    radius = *r;
  }
  // The pieces are views into `whole`, which must outlive them. A trailing colon yields an empty
  // last piece, so "boys:" is refused for its threshold and not taken as plain "boys".
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t colon = head.find(':', start);
    pieces.push_back(
        head.substr(start, colon == std::string_view::npos ? head.npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() == 1) {
    if (pieces[0] == "dense") return Chi0Dense{};
    if (pieces[0] == "boys") return Chi0BoysScreened{1e-4, radius};
    if (pieces[0] == "auto") return Chi0Auto{1e-4, 30, radius};
  } else if (pieces.size() == 2 && pieces[0] == "boys") {
    const auto thresh = read_float(pieces[1]);
    if (!thresh) refuse(fmt::format("chi0_sparsity: invalid boys threshold '{}'", pieces[1]));
    return Chi0BoysScreened{*thresh, radius};
  } else if (pieces.size() == 2 && pieces[0] == "auto") {
    const auto cutoff = read_count(pieces[1]);
    if (!cutoff) refuse(fmt::format("chi0_sparsity: invalid auto cutoff '{}'", pieces[1]));
    return Chi0Auto{1e-4, *cutoff, radius};
  } else if (pieces.size() == 3 && pieces[0] == "auto") {
    // The threshold is read before the cutoff, so if both are bad the message names the threshold.
    const auto thresh = read_float(pieces[2]);
    if (!thresh) refuse(fmt::format("chi0_sparsity: invalid auto threshold '{}'", pieces[2]));
    const auto cutoff = read_count(pieces[1]);
    if (!cutoff) refuse(fmt::format("chi0_sparsity: invalid auto cutoff '{}'", pieces[1]));
    return Chi0Auto{*thresh, *cutoff, radius};
  }
  refuse(fmt::format(
      "chi0_sparsity: unrecognized value '{}' (expected dense | boys[:thresh][@radius] | "
      "auto[:cutoff[:thresh]][@radius])",
      whole));
}

// There is no default here: empty text is refused like any unknown word.
C6Source parse_c6_source(std::string_view text) {
  const std::string word = lower_ascii(core::trim(text));
  if (word == "ts") return C6Source::Ts;
  if (word == "pdep") return C6Source::Pdep;
  if (word == "mbd") return C6Source::Mbd;
  refuse(fmt::format("unknown c6_source {}; expected \"ts\", \"pdep\", or \"mbd\"",
                     core::quoted(word)));
}

C6Partition parse_c6_partition(std::string_view text) {
  const std::string word = lower_ascii(core::trim(text));
  if (word == "becke") return C6Partition::Becke;
  if (word == "hirshfeld") return C6Partition::Hirshfeld;
  refuse(fmt::format("unknown c6_partition {}; expected \"becke\" or \"hirshfeld\"",
                     core::quoted(word)));
}

}  // namespace quelix::rpa
