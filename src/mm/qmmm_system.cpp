/*
 * Splits a structure into a QM and an MM region and derives from that split what a QM/MM
 * calculation needs. Creation validates the input, marks QM atoms in a mask and turns the mask
 * into two index lists. The remaining methods read those lists to produce the QM molecule, the
 * embedding charges, the polarisable sites and distances. Moving the atoms yields a new system
 * with the same partition, with link atoms and boundary charges rebuilt from their stored bonds.
 * Indices refer to the full atom list throughout.
 */
#include "quelix/mm/qmmm_system.hpp"

#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::mm {

namespace {

// Left squared so that cutoff tests can compare with a squared radius and avoid the square root.
double dist2(const Vec3& a, const Vec3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// Has to run before apply_within_radius, which indexes the mask and the atom list by seed with no
// range check of its own.
void validate_radius_selection(const std::vector<std::uint64_t>& seeds, std::size_t natoms,
                               double radius) {
  if (seeds.empty())
    throw QuelixError::general(
        "QmmmSystem::new: WithinRadius selection needs at least one seed atom");
  if (!std::isfinite(radius) || radius < 0.0)
    throw QuelixError::general(fmt::format(
        "QmmmSystem::new: radius must be finite and >= 0, got {}", core::shortest(radius)));
  for (std::uint64_t s : seeds)
    if (s >= natoms)
      throw QuelixError::general(fmt::format(
          "QmmmSystem::new: seed index {} out of range (structure has {} atoms)", s, natoms));
}

// Seeds first; then every other atom within `radius` of a seed (distance from the seeds
// only, a boundary distance counting as inside).
void apply_within_radius(const std::vector<QmmmAtom>& atoms, std::vector<bool>& mask,
                         const std::vector<std::uint64_t>& seeds, double radius) {
  // Marking the seeds up front keeps them selected even at radius 0, and lets the loop below skip
  // them.
  for (std::uint64_t s : seeds) mask[s] = true;
  // With radius 3 the limit is 9, so an atom exactly 3 away gives 9 >= 9 and is inside. Atoms
  // added in the loop do not act as seeds, so the region does not grow in a chain.
  const double r2 = radius * radius;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (mask[i]) continue;
    for (std::uint64_t s : seeds) {
      if (r2 >= dist2(atoms[i].position, atoms[s].position)) {
        mask[i] = true;
        break;
      }
    }
  }
}

}  // namespace

// The selection is taken by value so that its residue ids can be moved into the result.
// residue_ids is filled only by the whole-residue selection; after the other two it stays empty,
// and code that needs residues has to check for that.
QmmmSystem QmmmSystem::create(const std::vector<QmmmAtom>& atoms, QmSelection selection,
                              std::int32_t charge, std::uint64_t multiplicity) {
  if (atoms.empty()) throw QuelixError::general("QmmmSystem::new: empty atom list");
  if (multiplicity == 0)
    throw QuelixError::general("QmmmSystem::new: multiplicity must be >= 1 (2S+1)");
  const std::size_t n = atoms.size();
  // Going through a mask makes repeated indices harmless and the order of the input irrelevant:
  // indices {4, 1, 4} give the QM list {1, 4}.
  std::vector<bool> mask(n, false);
  std::optional<std::vector<std::uint64_t>> residues;
  if (auto* sel = std::get_if<SelectIndices>(&selection)) {
    for (std::uint64_t i : sel->indices) {
      if (i >= n)
        throw QuelixError::general(fmt::format(
            "QmmmSystem::new: QM index {} out of range (structure has {} atoms)", i, n));
      mask[i] = true;
    }
  } else if (auto* sel = std::get_if<SelectWithinRadius>(&selection)) {
    validate_radius_selection(sel->seeds, n, sel->radius);
    apply_within_radius(atoms, mask, sel->seeds, sel->radius);
  } else {
    auto& w = std::get<SelectWithinRadiusWholeResidues>(selection);
    validate_radius_selection(w.seeds, n, w.radius);
    if (w.residue_ids.size() != n)
      throw QuelixError::general(
          fmt::format("QmmmSystem::new: residue_ids has {} entries, expected {} (one per atom)",
                      w.residue_ids.size(), n));
    apply_within_radius(atoms, mask, w.seeds, w.radius);
    // Two passes are needed because a residue's atoms may lie on both sides of the one that was
    // hit. With residue ids {7, 7, 9, 9} and only atoms 0 and 2 in range, the picked set is {7, 9}
    // and all four atoms become QM.
    std::set<std::uint64_t> picked;
    for (std::size_t i = 0; i < n; ++i)
      if (mask[i]) picked.insert(w.residue_ids[i]);
    for (std::size_t i = 0; i < n; ++i)
      if (picked.count(w.residue_ids[i]) != 0) mask[i] = true;
    // The ids are moved out here, so w.residue_ids must not be read after this line.
    residues = std::move(w.residue_ids);
  }
  QmmmSystem s;
  // Each atom lands in exactly one list, and both lists come out in ascending order.
  for (std::size_t i = 0; i < n; ++i) (mask[i] ? s.qm_indices : s.mm_indices).push_back(i);
  // Only an empty index selection gets this far with no QM atom, since the radius selections
  // require at least one seed.
  if (s.qm_indices.empty())
    throw QuelixError::general("QmmmSystem::new: QM region is empty \u2014 nothing to solve");
  // Only sites with alpha > 0 are polarisable; a NaN or negative alpha would be
  // dropped from the induction without a word, so it is refused instead.
  for (std::size_t i = 0; i < n; ++i) {
    const double alpha = atoms[i].alpha;
    if (!(std::isfinite(alpha) && alpha >= 0.0))
      throw QuelixError::general(fmt::format(
          "QmmmSystem::new: atom {} has polarizability alpha = {}; it must be finite and >= 0 "
          "(0: not polarizable)",
          i, core::shortest(alpha)));
  }
  s.atoms = atoms;
  // A per-atom copy indexed like atoms. The embedding methods read charges from this vector and
  // not from the atoms.
  s.charges.reserve(n);
  for (const QmmmAtom& a : atoms) s.charges.push_back(a.charge);
  s.residue_ids = std::move(residues);
  s.multiplicity = multiplicity;
  s.charge = charge;
  return s;
}

// QM atoms come first in qm_indices order, followed by one hydrogen per link atom. Atom k of the
// molecule is therefore full atom qm_indices[k] while k is below the number of QM atoms, and a
// link atom after that.
core::Molecule QmmmSystem::to_qm_molecule() const {
  core::Molecule m;
  for (std::uint64_t i : qm_indices) {
    const QmmmAtom& a = atoms[i];
    m.atoms.push_back(core::Atom{a.symbol, a.position, a.atomic_number, 0, false});
  }
  for (const LinkAtomSpec& l : link_atoms) m.atoms.push_back(core::Atom{"H", l.position, 1, 0, false});
  m.charge = charge;
  m.multiplicity = multiplicity;
  return m;
}

// Lists the nonzero MM charges and then the nonzero boundary charges. Boundary charges get width
// 0, which to_external_potential treats as a point charge.
std::vector<ActiveCharge> QmmmSystem::active_charges() const {
  std::vector<ActiveCharge> out;
  for (std::uint64_t i : mm_indices)
    if (charges[i] != 0.0) out.push_back({charges[i], atoms[i].position, atoms[i].width});
  for (const BoundaryCharge& b : boundary_charges)
    if (b.charge != 0.0) out.push_back({b.charge, b.position, 0.0});
  return out;
}

// Uses the same filters and order as active_charges, so entry k here tells where charge k came
// from: an MM atom index, or the host and neighbour of a boundary charge. Change the two methods
// together or the entries no longer match.
std::vector<BoundaryTarget> QmmmSystem::boundary_targets() const {
  std::vector<BoundaryTarget> out;
  for (std::uint64_t i : mm_indices)
    if (charges[i] != 0.0) out.push_back({false, i, 0});
  for (const BoundaryCharge& b : boundary_charges)
    if (b.charge != 0.0) out.push_back({true, b.host, b.neighbour});
  return out;
}

std::vector<Vec3> QmmmSystem::mm_charge_positions() const {
  std::vector<Vec3> out;
  for (const ActiveCharge& c : active_charges()) out.push_back(c.position);
  return out;
}

// Returns nothing rather than an empty potential when no charge is active. Splitting by width
// breaks the common numbering: for widths {0, 0.5, 0} the third active charge is entry 1 of the
// point list.
std::optional<core::ExternalPotential> QmmmSystem::to_external_potential() const {
  const std::vector<ActiveCharge> act = active_charges();
  if (act.empty()) return std::nullopt;
  core::ExternalPotential pot;
  for (const ActiveCharge& c : act) {
    if (c.width > 0.0)
      pot.smeared_charges.push_back({c.charge, c.position, c.width});
    else
      pot.point_charges.push_back({c.charge, c.position});
  }
  return pot;
}

// Independent of the charge filter: an MM atom with zero charge but positive alpha is still a
// site. The indices allow results per site to be mapped back to full atoms.
std::vector<std::uint64_t> QmmmSystem::polarizable_site_full_indices() const {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i : mm_indices)
    if (atoms[i].alpha > 0.0) out.push_back(i);
  return out;
}

// Site k belongs to entry k of polarizable_site_full_indices.
std::vector<pcm::PolarizableSite> QmmmSystem::to_polarizable_sites() const {
  std::vector<pcm::PolarizableSite> out;
  for (std::uint64_t i : polarizable_site_full_indices())
    out.push_back({atoms[i].position, atoms[i].alpha});
  return out;
}

// Empty when there are no link atoms or no active charges. Past that check both loops run at least
// once, so the infinite starting value is only a seed for the minimum.
std::optional<double> QmmmSystem::min_link_to_charge_distance() const {
  const std::vector<Vec3> pos = mm_charge_positions();
  if (link_atoms.empty() || pos.empty()) return std::nullopt;
  double best = INFINITY;
  for (const LinkAtomSpec& l : link_atoms)
    for (const Vec3& p : pos) best = std::min(best, std::sqrt(dist2(l.position, p)));
  return best;
}

Mat QmmmSystem::positions() const {
  Mat out(static_cast<Eigen::Index>(atoms.size()), 3);
  for (std::size_t i = 0; i < atoms.size(); ++i)
    for (int c = 0; c < 3; ++c) out(static_cast<Eigen::Index>(i), c) = atoms[i].position[c];
  return out;
}

// Leaves this system unchanged. The partition is copied, not selected again, so an atom that moves
// into or out of the original radius keeps its region.
QmmmSystem QmmmSystem::with_coordinates(const Mat& coords_full) const {
  const std::size_t n = atoms.size();
  if (coords_full.rows() != static_cast<Eigen::Index>(n) || coords_full.cols() != 3)
    throw QuelixError::general(fmt::format("with_coordinates: coords_full shape ({}, {}) != ({}, 3)",
                                           coords_full.rows(), coords_full.cols(), n));
  QmmmSystem s;
  s.qm_indices = qm_indices;
  s.mm_indices = mm_indices;
  s.atoms = atoms;
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) s.atoms[i].position[c] = coords_full(static_cast<Eigen::Index>(i), c);
  // Read afresh from the atoms instead of copied from this system's charges, so the rebuild below
  // starts from the plain atomic values.
  for (const QmmmAtom& a : s.atoms) s.charges.push_back(a.charge);
  s.residue_ids = residue_ids;
  s.multiplicity = multiplicity;
  s.charge = charge;
  // Runs after the new positions are in place, because link atoms and boundary charges carry
  // positions of their own that would otherwise stay at the old geometry.
  if (link_bonds) s = s.with_link_atoms(link_bonds->first, link_bonds->second);
  if (boundary_bonds) s = s.with_boundary_charges(boundary_bonds->first, boundary_bonds->second);
  return s;
}

}  // namespace quelix::mm
