#pragma once
// A QM/MM partition of one full structure: a quantum region that the SCF solves and a
// molecular-mechanics environment of fixed (optionally Gaussian-smeared, optionally
// polarisable) charges. A system is a value: the operations that change it return a new
// system. Lengths in bohr, charges in e, polarisabilities in bohr^3.
//
// The embedding-charge order is fixed and every consumer relies on it: first the MM atoms
// (ascending index) whose current charge is not zero (NaN counts as not zero), then the
// boundary midpoint charges that are not zero. Polarisable sites are the MM atoms with
// alpha > 0 in ascending index.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quelix/core/external_potential.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/pcm/environment.hpp"

namespace quelix::mm {

using Vec3 = std::array<double, 3>;
using IndexPair = std::pair<std::uint64_t, std::uint64_t>;

struct QmmmAtom {
  std::string symbol;       // becomes the label of a QM atom
  Vec3 position{};          // bohr
  double charge = 0.0;      // MM partial charge, e
  double width = 0.0;       // Gaussian width, bohr; 0 = point charge
  double alpha = 0.0;       // isotropic polarisability, bohr^3; > 0 = polarisable site
  std::int32_t atomic_number = 0;  // 0 when the symbol names no element
};

// How the QM region is chosen.
struct SelectIndices {
  std::vector<std::uint64_t> indices;  // any order, repeats allowed
};
struct SelectWithinRadius {
  std::vector<std::uint64_t> seeds;
  double radius = 0.0;  // bohr
};
struct SelectWithinRadiusWholeResidues {
  std::vector<std::uint64_t> seeds;
  std::vector<std::uint64_t> residue_ids;  // one per atom
  double radius = 0.0;                     // bohr
};
using QmSelection = std::variant<SelectIndices, SelectWithinRadius, SelectWithinRadiusWholeResidues>;

// One link hydrogen capping a cut bond.
struct LinkAtomSpec {
  std::uint64_t qm_slot = 0;  // position of the QM frontier atom within qm_indices
  std::uint64_t mm_host = 0;  // full-structure index of the MM atom of the cut bond
  double scale = 0.0;         // fraction of the bond length from the QM atom
  Vec3 position{};            // placed hydrogen, bohr
};

enum class BoundaryChargeScheme : std::uint8_t {
  Keep = 0,                       // "keep"
  DeleteHost = 1,                 // "delete-host"
  RedistributedCharge = 2,        // "rc"
  RedistributedChargeDipole = 3,  // "rcd"
};

// Exact words "keep", "delete-host", "rc", "rcd"; anything else is a General error.
BoundaryChargeScheme parse_boundary_scheme(std::string_view text);
std::string_view boundary_scheme_word(BoundaryChargeScheme s) noexcept;
std::string_view boundary_scheme_name(BoundaryChargeScheme s) noexcept;  // "Keep", ...

struct BoundaryCharge {
  std::uint64_t host = 0;
  std::uint64_t neighbour = 0;
  double charge = 0.0;
  Vec3 position{};  // midpoint of host and neighbour
};

struct ActiveCharge {
  double charge = 0.0;
  Vec3 position{};
  double width = 0.0;
};

// Which atoms carry an embedding charge: one atom, or the two ends of a midpoint charge.
struct BoundaryTarget {
  bool midpoint = false;
  std::uint64_t atom = 0;       // the atom, or the host of a midpoint charge
  std::uint64_t neighbour = 0;  // midpoint charges only
};

struct QmmmSystem {
  std::vector<std::uint64_t> qm_indices;  // ascending, never empty
  std::vector<std::uint64_t> mm_indices;  // the rest, ascending
  std::vector<LinkAtomSpec> link_atoms;
  std::vector<QmmmAtom> atoms;           // full structure, input order
  std::vector<double> charges;           // current embedding charge per atom
  std::vector<BoundaryCharge> boundary_charges;
  std::optional<std::vector<std::uint64_t>> residue_ids;  // whole-residue selections only
  std::optional<std::pair<std::vector<IndexPair>, double>> link_bonds;
  std::optional<std::pair<std::vector<IndexPair>, BoundaryChargeScheme>> boundary_bonds;
  std::uint64_t multiplicity = 1;
  std::int32_t charge = 0;
  BoundaryChargeScheme boundary_scheme = BoundaryChargeScheme::Keep;

  // Validates the atoms and the selection (General errors "QmmmSystem::new: ...").
  static QmmmSystem create(const std::vector<QmmmAtom>& atoms, QmSelection selection,
                           std::int32_t charge, std::uint64_t multiplicity);

  std::size_t natoms() const noexcept { return atoms.size(); }

  // The QM atoms in qm_indices order, then one hydrogen per link atom.
  core::Molecule to_qm_molecule() const;

  // Caps every bond joining the QM and MM regions with a hydrogen at `scale` of the bond
  // from the QM atom; 0 < scale < 1. The bonds are remembered for with_coordinates.
  QmmmSystem with_link_atoms(const std::vector<IndexPair>& bonds, double scale) const;
  // Applies `scheme` to the MM hosts of the cut bonds; `bonds` is the full bond list.
  // A new scheme replaces the previous one.
  QmmmSystem with_boundary_charges(const std::vector<IndexPair>& bonds,
                                   BoundaryChargeScheme scheme) const;

  std::vector<ActiveCharge> active_charges() const;
  std::vector<BoundaryTarget> boundary_targets() const;  // same order as active_charges
  std::vector<Vec3> mm_charge_positions() const;
  // Absent without an active charge; point charges (width not > 0) and smeared ones,
  // each list in active-charge order.
  std::optional<core::ExternalPotential> to_external_potential() const;
  std::vector<std::uint64_t> polarizable_site_full_indices() const;
  std::vector<pcm::PolarizableSite> to_polarizable_sites() const;
  // Smallest link-hydrogen to embedding-charge distance, bohr.
  std::optional<double> min_link_to_charge_distance() const;
  // The same partition at new positions (natoms x 3, bohr), link atoms and boundary
  // charges applied again from the remembered arguments.
  QmmmSystem with_coordinates(const Mat& coords_full) const;
  // natoms x 3 of the atom positions.
  Mat positions() const;
};

}  // namespace quelix::mm
