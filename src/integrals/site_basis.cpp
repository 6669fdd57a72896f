/*
 * Turns a list of sites, each a position with one Gaussian exponent, into a prepared basis by
 * posing them as a molecule of ghost atoms with one single-primitive shell each. Sites sharing an
 * exponent share a pseudo-element, and per-site arrays in input order link back to the prepared
 * shells. The stored site integrals later tighten a requested precision.
 */
#include "quelix/integrals/site_basis.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::integrals {

SiteBasis SiteBasis::create(std::span<const Site> sites, std::int32_t l) {
  if (sites.empty()) throw QuelixError::general("SiteBasis::new: sites must be non-empty");
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const double z = sites[i].zeta;
    if (!(std::isfinite(z) && z > 0.0)) {
      throw QuelixError::general(fmt::format(
          "SiteBasis::new: site {} has non-positive or non-finite zeta = {}", i, core::shortest(z)));
    }
  }

  // One pseudo-element per distinct exponent (bit pattern), numbered in order of first use.
  std::unordered_map<std::uint64_t, std::int32_t> element_of;
  std::vector<std::int32_t> element(sites.size());
  core::BasisSet basis;
  basis.name = "site-basis";
  for (std::size_t i = 0; i < sites.size(); ++i) {
    // The checks above leave only positive finite values, for which equal bits and equal values
    // coincide; exponents differing in the last bit get separate elements.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(sites[i].zeta);
    auto it = element_of.find(bits);
    if (it == element_of.end()) {
      // Exponents 0.5, 2.0, 0.5 yield elements 1000, 1001, 1000.
      const std::int32_t z = 1000 + static_cast<std::int32_t>(element_of.size());
      it = element_of.emplace(bits, z).first;
      core::Shell shell;
      shell.exponents = {sites[i].zeta};
      shell.coefficients = {1.0};
      shell.l = l;
      shell.pure = true;
      basis.shells[z] = {shell};
    }
    element[i] = it->second;
  }

  core::Molecule mol;
  mol.charge = 0;
  mol.multiplicity = 1;
  mol.atoms.reserve(sites.size());
  for (std::size_t i = 0; i < sites.size(); ++i) {
    core::Atom atom;
    atom.label = "X";
    atom.position = sites[i].position;
    atom.z = element[i];
    atom.n_core = 0;
    atom.ghost = true;
    mol.atoms.push_back(atom);
  }

  SiteBasis sb(PreparedBasis::create(mol, basis));
  constexpr std::size_t kUnset = std::numeric_limits<std::size_t>::max();
  sb.site_shell.assign(sites.size(), kUnset);
  // Inverts the shell-to-atom map, so callers need not assume that prepared shells follow site
  // order.
  for (std::size_t s = 0; s < sb.prepared.nshells; ++s) sb.site_shell[sb.prepared.shell_atom[s]] = s;
  for (std::size_t v : sb.site_shell)
    QUELIX_ASSERT(v != kUnset, "SiteBasis::new: internal error, some site has no shell");
  sb.zetas.reserve(sites.size());
  sb.site_integrals.reserve(sites.size());
  for (const Site& site : sites) {
    sb.zetas.push_back(site.zeta);
    // Falls as the exponent grows: zeta 1 gives about 3.97, zeta 16 about 0.496.
    sb.site_integrals.push_back(3.9685778240728022 * std::pow(site.zeta, -0.75));
  }
  return sb;
}

double SiteBasis::relative_precision(double precision) const {
  // Starting at 1.0 means the result never exceeds a positive input precision; with a smallest
  // integral of 0.496, 1e-10 becomes 4.96e-11.
  double smallest = 1.0;
  for (double v : site_integrals) smallest = std::min(smallest, v);
  return precision * smallest;
}

}  // namespace quelix::integrals
