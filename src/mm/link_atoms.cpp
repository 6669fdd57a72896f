// The two treatments of bonds cut by the QM/MM partition: link hydrogens placed on the
// bond, and boundary schemes that move the MM host's charge away from the QM region.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/mm/qmmm_system.hpp"

namespace quelix::mm {

namespace {

// Marks the QM atoms in a mask as long as the structure, so the functions below can tell in
// constant time which side of the partition an atom is on. Each entry of qm_indices has to be
// below natoms(), because the write is unchecked.
std::vector<bool> qm_flags(const QmmmSystem& s) {
  std::vector<bool> f(s.natoms(), false);
  for (std::uint64_t i : s.qm_indices) f[i] = true;
  return f;
}

}  // namespace

// The match is case-sensitive and trims nothing, so "RC" is refused. The accepted words are those
// boundary_scheme_word returns, so a scheme survives a round trip through text.
BoundaryChargeScheme parse_boundary_scheme(std::string_view text) {
  if (text == "keep") return BoundaryChargeScheme::Keep;
  if (text == "delete-host") return BoundaryChargeScheme::DeleteHost;
  if (text == "rc") return BoundaryChargeScheme::RedistributedCharge;
  if (text == "rcd") return BoundaryChargeScheme::RedistributedChargeDipole;
  throw QuelixError::general(fmt::format(
      "unknown boundary charge scheme {}; expected one of \"keep\", \"delete-host\", \"rc\", "
      "\"rcd\"",
      core::quoted(text)));
}

std::string_view boundary_scheme_word(BoundaryChargeScheme s) noexcept {
  switch (s) {
    case BoundaryChargeScheme::Keep: return "keep";
    case BoundaryChargeScheme::DeleteHost: return "delete-host";
    case BoundaryChargeScheme::RedistributedCharge: return "rc";
    case BoundaryChargeScheme::RedistributedChargeDipole: return "rcd";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "keep";
}

std::string_view boundary_scheme_name(BoundaryChargeScheme s) noexcept {
  switch (s) {
    case BoundaryChargeScheme::Keep: return "Keep";
    case BoundaryChargeScheme::DeleteHost: return "DeleteHost";
    case BoundaryChargeScheme::RedistributedCharge: return "RedistributedCharge";
    case BoundaryChargeScheme::RedistributedChargeDipole: return "RedistributedChargeDipole";
  }
  return "Keep";
}

QmmmSystem QmmmSystem::with_link_atoms(const std::vector<IndexPair>& bonds, double scale) const {
  // The negated range test also refuses NaN, which fails both comparisons.
  if (!(scale > 0.0 && scale < 1.0))
    throw QuelixError::general(fmt::format(
        "with_link_atoms: scale must be in (0,1) \u2014 it is a fraction of the original bond "
        "length measured from the QM frontier atom; got {}",
        core::shortest(scale)));
  const std::vector<bool> qm = qm_flags(*this);
  const std::size_t n = natoms();
  std::vector<LinkAtomSpec> links;
  for (const auto& [i, j] : bonds) {
    if (i >= n || j >= n)
      throw QuelixError::general(fmt::format(
          "with_link_atoms: bond ({},{}) out of range (structure has {} atoms)", i, j, n));
    if (qm[i] == qm[j]) continue;
    const std::uint64_t q = qm[i] ? i : j;
    const std::uint64_t m = qm[i] ? j : i;
    // A link atom stores the slot, not the atom index: with qm_indices {2, 5}, QM atom 5 gives
    // slot 1. full_gradient later goes back through qm_indices[qm_slot].
    const auto it = std::find(qm_indices.begin(), qm_indices.end(), q);
    if (it == qm_indices.end())
      throw QuelixError::general(fmt::format(
          "with_link_atoms: internal inconsistency \u2014 QM atom {} not found in qm_indices", q));
    const Vec3& rq = atoms[q].position;
    const Vec3& rm = atoms[m].position;
    const Vec3 d{rm[0] - rq[0], rm[1] - rq[1], rm[2] - rq[2]};
    // The squared length is compared, so the limit is a separation of 1e-10 bohr.
    if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < 1e-20)
      throw QuelixError::general(fmt::format(
          "with_link_atoms: bonded atoms {} and {} coincide \u2014 cannot define a bond vector", q,
          m));
    // Links keep the order of the cut bonds in `bonds`, which is also the order of the hydrogens
    // after the QM atoms. With scale 0.7 and a bond of 3.0 bohr the hydrogen sits 2.1 bohr from
    // the QM atom.
    links.push_back({static_cast<std::uint64_t>(it - qm_indices.begin()), m, scale,
                     {rq[0] + scale * d[0], rq[1] + scale * d[1], rq[2] + scale * d[2]}});
  }
  QmmmSystem s = *this;
  // The new list replaces any earlier link atoms, so repeated calls do not pile up hydrogens.
  s.link_atoms = std::move(links);
  s.link_bonds = std::make_pair(bonds, scale);
  return s;
}

QmmmSystem QmmmSystem::with_boundary_charges(const std::vector<IndexPair>& bonds,
                                             BoundaryChargeScheme scheme) const {
  QmmmSystem s = *this;
  // Starts again from the atoms' own charges, so a second scheme acts on the original values and
  // not on what the first one left behind.
  for (std::size_t i = 0; i < s.natoms(); ++i) s.charges[i] = s.atoms[i].charge;
  s.boundary_charges.clear();
  s.boundary_scheme = scheme;
  const std::vector<bool> qm = qm_flags(s);
  const std::size_t n = s.natoms();
  for (const auto& [i, j] : bonds)
    if (i >= n || j >= n)
      throw QuelixError::general(fmt::format(
          "with_boundary_charges: bond ({},{}) out of range (structure has {} atoms)", i, j, n));
  s.boundary_bonds = std::make_pair(bonds, scheme);

  // Each MM host is listed once even when several of its bonds are cut, so its charge is handed
  // out only once.
  std::vector<std::uint64_t> hosts;
  for (const auto& [i, j] : bonds) {
    if (qm[i] == qm[j]) continue;
    const std::uint64_t m = qm[i] ? j : i;
    if (std::find(hosts.begin(), hosts.end(), m) == hosts.end()) hosts.push_back(m);
  }
  if (scheme == BoundaryChargeScheme::Keep) return s;
  if (scheme == BoundaryChargeScheme::DeleteHost) {
    for (std::uint64_t h : hosts) s.charges[h] = 0.0;
    return s;
  }
  const bool dipole = scheme == BoundaryChargeScheme::RedistributedChargeDipole;
  for (std::uint64_t h : hosts) {
    const double q = s.atoms[h].charge;
    std::vector<std::uint64_t> nbrs;
    for (const auto& [i, j] : bonds) {
      if (i != h && j != h) continue;
      const std::uint64_t u = i == h ? j : i;
      // Receivers are distinct MM atoms: QM partners, a bond from the host to itself and repeated
      // bonds are passed over, so a bond listed in both directions still counts as one share.
      if (qm[u] || u == h || std::find(nbrs.begin(), nbrs.end(), u) != nbrs.end()) continue;
      if (std::find(hosts.begin(), hosts.end(), u) != hosts.end())
        throw QuelixError::general(fmt::format(
            "with_boundary_charges: MM atoms {} and {} are both hosts of cut bonds and bonded to "
            "each other \u2014 the redistributions would interfere; move one cut further out",
            h, u));
      nbrs.push_back(u);
    }
    if (nbrs.empty())
      throw QuelixError::general(fmt::format(
          "with_boundary_charges: host MM atom {} has no MM neighbour in `bonds` to receive its "
          "charge ({}); pass the full bond list, or use DeleteHost if losing q = {} is acceptable",
          h, boundary_scheme_name(scheme), core::shortest(q)));
    s.charges[h] = 0.0;
    // For q = 0.3 and three neighbours, per is 0.1. RedistributedCharge puts 0.1 on each midpoint.
    // RedistributedChargeDipole puts 0.2 there and takes 0.1 from each neighbour, so the total is
    // still 0.6 - 0.3 = 0.3. Along each bond vector b the added dipole about the host is 0.2 b/2 -
    // 0.1 b = 0, so the dipole is kept too.
    const double per = q / static_cast<double>(nbrs.size());
    for (std::uint64_t u : nbrs) {
      const Vec3& a = s.atoms[h].position;
      const Vec3& b = s.atoms[u].position;
      s.boundary_charges.push_back(
          {h, u, dipole ? 2.0 * per : per,
           {(a[0] + b[0]) / 2.0, (a[1] + b[1]) / 2.0, (a[2] + b[2]) / 2.0}});
      // Subtracts from the current value, because a neighbour shared by two hosts gives up a share
      // for each of them.
      if (dipole) s.charges[u] -= per;
    }
  }
  return s;
}

}  // namespace quelix::mm
