#include "quelix/core/mol.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/elements.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parse.hpp"

namespace quelix::core {

namespace {

// Electron count without 32-bit wrap-around, so the charge/multiplicity check
// judges the true count even for absurd charges.
std::int64_t electron_count(const std::vector<Atom>& atoms, std::int32_t charge) {
  std::int64_t n = 0;
  for (const Atom& a : atoms) {
    if (!a.ghost) n += static_cast<std::int64_t>(a.z) - a.n_core;
  }
  return n - charge;
}

std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string digits;
  while (u > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The number of alpha electrons (n + m - 1) / 2 must be a whole number in 0..n.
// The sum is formed in 128 bits: any 64-bit multiplicity is judged exactly.
void check_charge_multiplicity(std::int64_t n, std::uint64_t m) {
  // Every count downstream is 32-bit; a charge that puts the electron count past that
  // (charge = -2147483648 on any molecule) is none a molecule can have, and would
  // otherwise wrap to a negative count.
  if (n > std::numeric_limits<std::int32_t>::max()) {
    throw QuelixError::general("charge gives " + std::to_string(n) +
                               " electrons, more than any molecule can hold (at most " +
                               std::to_string(std::numeric_limits<std::int32_t>::max()) + ")");
  }
  const __int128 s = static_cast<__int128>(n) + static_cast<__int128>(m) - 1;
  const bool fits = s >= 0 && s % 2 == 0 && s <= 2 * static_cast<__int128>(n);
  if (!fits) {
    const std::string ns = std::to_string(n), ms = std::to_string(m);
    throw QuelixError::general(
        "inconsistent charge/multiplicity: " + ns + " electrons with multiplicity " + ms +
        " implies n_alpha = (" + ns + " + " + ms + " - 1) / 2 = " + int128_text(s) +
        "/2, which is not a non-negative integer no greater than the electron count. An odd "
        "electron count needs an even multiplicity (2, 4, ...) and vice versa; multiplicity - 1 "
        "(unpaired electrons) must also not exceed the electron count.");
  }
  // With an odd count the parity rule alone would let 0 through; no spin state
  // has multiplicity 0.
  if (m == 0) {
    throw QuelixError::general("inconsistent charge/multiplicity: " + std::to_string(n) +
                               " electrons with multiplicity 0: the multiplicity 2S+1 is at "
                               "least 1 (1 for a singlet, 2 for a doublet, ...).");
  }
}

double coordinate(std::string_view field, std::size_t atom, const char* axis) {
  auto parsed = parse_f64(field);
  if (!parsed) {
    throw QuelixError::xyz_parse("atom " + std::to_string(atom) + " " + axis + ": " +
                                 parsed.message());
  }
  // NaN or infinity (also a finite number too large once in bohr) would reach the
  // integrals and give a plausible-looking but meaningless energy.
  const double bohr = parsed.value() * kBohrPerAngstrom;
  if (!std::isfinite(bohr)) {
    throw QuelixError::xyz_parse("atom " + std::to_string(atom) + " " + axis + ": coordinate " +
                                 std::string(field) + " is not a finite number");
  }
  return bohr;
}

// Two nuclei at one point have an infinite repulsion energy. Ghosts carry no
// nucleus and may sit anywhere.
void refuse_coincident_nuclei(const std::vector<Atom>& atoms) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < atoms.size(); ++i)
    if (!atoms[i].ghost) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(atoms[a].position, a) < std::tie(atoms[b].position, b);
  });
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::size_t a = order[k - 1], b = order[k];
    if (atoms[a].position == atoms[b].position) {
      throw QuelixError::xyz_parse("atoms " + std::to_string(a) + " and " + std::to_string(b) +
                                   " are at the same position (the nuclear repulsion would be "
                                   "infinite)");
    }
  }
}

}  // namespace

Molecule Molecule::parse_xyz(std::string_view text, std::int32_t charge,
                             std::uint64_t multiplicity) {
  LineReader lines(text);
  const auto count_line = lines.next();
  if (!count_line) throw QuelixError::xyz_parse("empty file");
  const auto count = parse_u64(trim(*count_line));
  if (!count) throw QuelixError::xyz_parse("bad atom count: " + count.message());
  const std::uint64_t n_atoms = count.value();

  lines.next();  // comment line: never read, may be missing

  Molecule mol;
  mol.charge = charge;
  mol.multiplicity = multiplicity;
  // The count is not trusted for storage; the vector grows with the lines present.
  for (std::uint64_t i = 0; i < n_atoms; ++i) {
    const auto line = lines.next();
    if (!line) {
      throw QuelixError::xyz_parse("expected " + std::to_string(n_atoms) + " atoms, got " +
                                   std::to_string(i));
    }
    const auto fields = split_whitespace(*line);
    if (fields.size() < 4) {
      throw QuelixError::xyz_parse("atom " + std::to_string(i) + ": expected 4 fields, got " +
                                   std::to_string(fields.size()));
    }
    const std::string_view element = fields[0];
    Atom atom;
    atom.ghost = !element.empty() && element.front() == '@';
    const std::string_view symbol = atom.ghost ? element.substr(1) : element;
    const auto z = symbol_to_z(symbol);
    if (!z) {
      throw QuelixError::xyz_parse(
          "unknown element " + quoted(element) + " at atom " + std::to_string(i) +
          (beyond_table(symbol) ? " (elements beyond Xe are not supported)" : ""));
    }
    atom.label = std::string(symbol);
    atom.z = *z;
    atom.position = {coordinate(fields[1], i, "x"), coordinate(fields[2], i, "y"),
                     coordinate(fields[3], i, "z")};
    mol.atoms.push_back(std::move(atom));
  }

  refuse_coincident_nuclei(mol.atoms);
  check_charge_multiplicity(electron_count(mol.atoms, charge), multiplicity);
  return mol;
}

Molecule Molecule::load_xyz_with_charge(const std::string& path, std::int32_t charge,
                                        std::uint64_t multiplicity) {
  auto text = read_utf8_file(path);
  if (!text) {
    throw QuelixError::general("cannot read xyz file " + quoted(path) + ": " + text.message());
  }
  return parse_xyz(text.value(), charge, multiplicity);
}

std::int32_t Molecule::nelec() const {
  // 32-bit result, two's-complement wrap for counts that do not fit.
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(electron_count(atoms, charge))));
}

void Molecule::apply_ecp(const BasisSet& basis) {
  if (basis.ecps.empty()) return;
  for (Atom& atom : atoms) {
    // Ghosts get the core count too; nelec ignores them anyway. Atoms of an
    // element without ECP keep the count they have.
    if (const EcpDef* ecp = basis.ecp_for_element(atom.z)) atom.n_core = ecp->n_core;
  }
}

}  // namespace quelix::core
