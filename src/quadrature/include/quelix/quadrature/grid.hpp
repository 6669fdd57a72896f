#pragma once
// Molecular integration grids: the union of atom-centred grids (Treutler-Ahlrichs
// M4 radial quadrature times a Lebedev sphere), every weight multiplied by the
// Becke partition weight of the atom that owns the point. Kohn-Sham, VV10, the
// seminumerical exchange and the atom-partitioned properties share them.
//
// Order of a grid: atom by atom in molecule order (ghost atoms included), radial
// shells from the smallest radius outwards, Lebedev points in rule order. No point
// is ever dropped (weight 0 where the partition vanishes), so the order is
// reproducible and parallel sums over fixed blocks of it are deterministic.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "quelix/core/memory_plan.hpp"
#include "quelix/core/mol.hpp"

namespace quelix::quadrature {

struct GridPoint {
  std::array<double, 3> xyz{};  // bohr
  double weight = 0.0;          // radial x angular x Becke weight of the home atom
  std::uint32_t atom = 0;       // home atom
};

// Pruning of an atomic integration grid.
enum class PruneScheme : std::uint8_t {
  None = 0,     // every radial shell uses n_angular
  Regions = 1,  // five-region pruning ("nwchem")
};

// Settings of one atom-centred integration grid.
struct AtomicGridSpec {
  std::uint32_t n_radial = 0;             // radial points per atom
  std::uint32_t n_angular = 0;            // Lebedev order of the full sphere
  PruneScheme prune = PruneScheme::None;  // pruning scheme

  friend bool operator==(const AtomicGridSpec&, const AtomicGridSpec&) = default;
};

// Staged points from this count on are mapped to grid points in parallel.
inline constexpr std::size_t kGridParallelMin = 2000;

// The unpruned grid (spec.prune is not read). General error for an angular
// order without a Lebedev rule.
std::vector<GridPoint> build_atomic_grid(const core::Molecule& mol, const AtomicGridSpec& spec);

// With None the unpruned grid; with Regions the pruned one.
std::vector<GridPoint> build_atomic_grid_pruned(const core::Molecule& mol,
                                                const AtomicGridSpec& spec, PruneScheme scheme);

// The [dft] grid_prune keyword: "off" / "none" / "flat" or "nwchem" /
// "nwchem-like" / "nwchem_like", trimmed and case-insensitive; General otherwise.
PruneScheme parse_prune_config_str(std::string_view text);

// Lebedev orders of the five pruning regions for a full-sphere order.
std::array<std::uint32_t, 5> region_orders(std::uint32_t n_angular);

// Lebedev order of every radial shell of an atom of number z.
std::vector<std::uint32_t> angular_orders_for_atom(std::int32_t z, const std::vector<double>& radii,
                                                   std::uint32_t n_angular);

// Memory plan of a grid with Becke weight response (checked by the builder).
core::MemoryPlan grid_response_plan(std::uint64_t n_points, std::uint64_t n_atoms);

// The unpruned grid and, per point, d(weight)/dR_B for every atom B with the
// point moving with its home atom. Refuses a pruned spec.
std::pair<std::vector<GridPoint>, std::vector<std::vector<std::array<double, 3>>>>
build_atomic_grid_with_response(const core::Molecule& mol, const AtomicGridSpec& spec);

}  // namespace quelix::quadrature
