/*
 * Builds molecular integration grids by placing radial shells of Lebedev points on each atom and
 * scaling each point by the Becke weight of the atom it belongs to. Points are first staged with
 * their radial and angular weight only, then mapped index by index to the result, so the output
 * keeps the order atom, shell, angular point even when the mapping runs in parallel. The pruned
 * builder differs only in choosing an angular order per shell from the radius in Bragg radii. The
 * response builder also returns the derivatives of each weight with respect to the nuclear
 * positions, in the same point order, and checks its memory plan first.
 */
#include "quelix/quadrature/grid.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/quadrature/becke.hpp"
#include "quelix/quadrature/lebedev.hpp"
#include "quelix/quadrature/radial.hpp"

namespace quelix::quadrature {
namespace {

// A point before partitioning: weight holds the radial times angular factor, and home is the index
// in mol.atoms of the atom whose shell produced it.
struct Staged {
  std::uint32_t home = 0;
  std::array<double, 3> xyz{};
  double weight = 0.0;
};

// A negative charge becomes 0 here, because a direct cast would wrap to a huge unsigned value.
std::uint32_t atomic_z(const core::Atom& a) { return a.z < 0 ? 0u : static_cast<std::uint32_t>(a.z); }

// Appends one shell in the rule's own point order. No r^2 or 4 pi factor is applied here, so wr
// and the rule's weights have to carry any such factor between them.
void stage_shell(std::vector<Staged>& out, std::uint32_t home, const core::Atom& atom, double r,
                 double wr, const LebedevRule& rule) {
  const auto& c = atom.position;
  for (std::size_t j = 0; j < rule.points.size(); ++j) {
    const auto& u = rule.points[j];
    out.push_back({home, {c[0] + r * u[0], c[1] + r * u[1], c[2] + r * u[2]}, wr * rule.weights[j]});
  }
}

// Ordered map of the staged points through the Becke partition.
std::vector<GridPoint> map_becke(const core::Molecule& mol, const std::vector<Staged>& staged) {
  // Sized up front so that each index writes only its own slot, which needs no locking and keeps
  // the staged order under any scheduling.
  std::vector<GridPoint> out(staged.size());
  const BeckePartition cells(mol);
  auto one = [&](std::size_t i) {
    const Staged& s = staged[i];
    out[i] = GridPoint{s.xyz, s.weight * cells.weight_of(s.xyz, s.home), s.home};
  };
  if (staged.size() >= kGridParallelMin)
    core::pool::parallel_for(0, staged.size(), 64, one);
  else
    for (std::size_t i = 0; i < staged.size(); ++i) one(i);
  return out;
}

// Threshold rows (in Bragg radii) of the five pruning regions.
std::array<double, 4> prune_thresholds(std::int32_t z) {
  // The thresholds must ascend, since the region is found by counting how many of them a radius
  // exceeds.
  if (z <= 2) return {0.25, 0.5, 1.0, 4.5};
  if (z <= 10) return {0.1667, 0.5, 0.9, 3.5};
  return {0.1, 0.4, 0.8, 2.5};
}

}  // namespace

std::vector<GridPoint> build_atomic_grid(const core::Molecule& mol, const AtomicGridSpec& spec) {
  const LebedevRule rule = lebedev(spec.n_angular);
  std::vector<Staged> staged;
  staged.reserve(core::sat_mul(core::sat_mul(mol.atoms.size(), spec.n_radial), rule.points.size()));
  for (std::size_t k = 0; k < mol.atoms.size(); ++k) {
    const core::Atom& atom = mol.atoms[k];
    const RadialRule rad = treutler_ahlrichs_m4(atomic_z(atom), spec.n_radial);
    for (std::size_t i = 0; i < rad.radii.size(); ++i)
      stage_shell(staged, static_cast<std::uint32_t>(k), atom, rad.radii[i], rad.weights[i], rule);
  }
  return map_becke(mol, staged);
}

std::vector<GridPoint> build_atomic_grid_pruned(const core::Molecule& mol,
                                                const AtomicGridSpec& spec, PruneScheme scheme) {
  if (scheme == PruneScheme::None) return build_atomic_grid(mol, spec);
  std::vector<std::pair<std::uint32_t, LebedevRule>> cache;
  // The returned reference points into cache, and a later call that adds an order may reallocate
  // it. Each reference must therefore be used up before the next call, as the shell loop does.
  auto rule_of = [&](std::uint32_t order) -> const LebedevRule& {
    for (const auto& [o, r] : cache)
      if (o == order) return r;
    cache.emplace_back(order, lebedev(order));
    return cache.back().second;
  };
  std::vector<Staged> staged;
  for (std::size_t k = 0; k < mol.atoms.size(); ++k) {
    const core::Atom& atom = mol.atoms[k];
    const RadialRule rad = treutler_ahlrichs_m4(atomic_z(atom), spec.n_radial);
    // One order per radius, in the order of rad.radii, so the index i serves both arrays.
    const std::vector<std::uint32_t> orders =
        angular_orders_for_atom(atom.z, rad.radii, spec.n_angular);
    for (std::size_t i = 0; i < rad.radii.size(); ++i)
      stage_shell(staged, static_cast<std::uint32_t>(k), atom, rad.radii[i], rad.weights[i],
                  rule_of(orders[i]));
  }
  return map_becke(mol, staged);
}

// Matching ignores case and surrounding blanks; text that is empty after trimming matches no name
// and throws like any unknown one.
PruneScheme parse_prune_config_str(std::string_view text) {
  std::string key(core::trim(text));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key == "off" || key == "none" || key == "flat") return PruneScheme::None;
  if (key == "nwchem" || key == "nwchem-like" || key == "nwchem_like") return PruneScheme::Regions;
  throw QuelixError::general(
      fmt::format("unknown grid prune scheme '{}' (expected 'none' or 'nwchem')", key));
}

std::array<std::uint32_t, 5> region_orders(std::uint32_t n) {
  if (!lebedev_supported(n))
    throw QuelixError::general(fmt::format(
        "grid pruning: unsupported angular order {} (supported: [6, 14, 26, 50, 110, 302])", n));
  switch (n) {
    case 50:
      throw QuelixError::general(
          "grid pruning: n_angular = 50 has no useful pruned table on quelix's Lebedev set "
          "(NWChem's middle regions want order 74, which quelix would have to snap up to 110, "
          "enlarging the grid). Use n_angular = 110 or 302, or disable pruning.");
    case 110:
      return {26, 110, 110, 110, 110};
    case 302:
      return {26, 110, 302, 302, 302};
    // Smaller supported orders keep the same order in all five regions, so pruning leaves their
    // grids unchanged.
    default:
      return {n, n, n, n, n};
  }
}

std::vector<std::uint32_t> angular_orders_for_atom(std::int32_t z, const std::vector<double>& radii,
                                                   std::uint32_t n_angular) {
  const std::array<std::uint32_t, 5> regions = region_orders(n_angular);
  const std::array<double, 4> t = prune_thresholds(z);
  const double bragg = bragg_radius_bohr(z);
  std::vector<std::uint32_t> out;
  out.reserve(radii.size());
  for (double r : radii) {
    const double m = r / bragg;
    // Counts the thresholds passed, giving 0 to 4; a radius exactly on a threshold stays in the
    // inner region. For z = 8 and m = 0.3 only 0.1667 is passed, so region 1 is chosen and
    // n_angular = 302 drops to 110 there; m = 0.7 gives region 2 and keeps 302.
    const int region = (m > t[0]) + (m > t[1]) + (m > t[2]) + (m > t[3]);
    out.push_back(regions[static_cast<std::size_t>(region)]);
  }
  return out;
}

core::MemoryPlan grid_response_plan(std::uint64_t n_points, std::uint64_t n_atoms) {
  core::MemoryPlan plan =
      core::MemoryPlan::resolve(std::nullopt, std::string_view("DFT grid + Becke weight response"));
  using core::ReservationKind;
  // 40 bytes are a 4-byte index padded to 8, three doubles and one more double. The derivative
  // array usually dominates: 100000 points and 10 atoms need 100000 * 10 * 3 * 8 bytes = 24 MB.
  plan.reserve_sized("grid staging (home, xyz, w)", n_points, 40, ReservationKind::Resident, 1);
  plan.reserve_sized("grid points", n_points, 40, ReservationKind::Resident, 1);
  plan.reserve_sized("weight1 dw/dR [point][atom][xyz]",
                     core::sat_mul(core::sat_mul(n_points, n_atoms), 3), 8,
                     ReservationKind::Resident, 1);
  plan.reserve_sized("weight1 per-point Vec headers", n_points, 24, ReservationKind::Resident, 1);
  return plan;
}

std::pair<std::vector<GridPoint>, std::vector<std::vector<std::array<double, 3>>>>
build_atomic_grid_with_response(const core::Molecule& mol, const AtomicGridSpec& spec) {
  if (spec.prune == PruneScheme::Regions)
    throw QuelixError::general(
        "DFT grid pruning is not supported on the gradient (grid-response) path: the XC "
        "gradient's weight-response term is built on the unpruned grid, so a pruned energy and "
        "this gradient would be inconsistent. Set the grid's prune = None for gradient / "
        "optimize / frequency runs.");
  const LebedevRule rule = lebedev(spec.n_angular);
  const std::uint64_t n_points =
      core::sat_mul(core::sat_mul(mol.atoms.size(), spec.n_radial), rule.points.size());
  // Checked before the staging reserve, so that a refused plan stops the build ahead of the large
  // allocations.
  grid_response_plan(n_points, mol.atoms.size()).check();
  std::vector<Staged> staged;
  staged.reserve(n_points);
  for (std::size_t k = 0; k < mol.atoms.size(); ++k) {
    const RadialRule rad = treutler_ahlrichs_m4(atomic_z(mol.atoms[k]), spec.n_radial);
    for (std::size_t i = 0; i < rad.radii.size(); ++i)
      stage_shell(staged, static_cast<std::uint32_t>(k), mol.atoms[k], rad.radii[i],
                  rad.weights[i], rule);
  }
  const std::size_t na = mol.atoms.size();
  std::vector<GridPoint> points(staged.size());
  std::vector<std::vector<std::array<double, 3>>> weight1(staged.size());
  const BeckeResponse partition(mol);
  auto one = [&](std::size_t p) {
    const Staged& s = staged[p];
    const std::size_t a = s.home;
    // The row must have exactly one entry per atom, which weight_and_grad asserts; it receives
    // derivatives taken with the point held fixed in space.
    std::vector<std::array<double, 3>> row(na);
    const double w = partition.weight_and_grad(s.xyz, a, row);
    points[p] = GridPoint{s.xyz, w * s.weight, s.home};
    std::array<double, 3> total{0.0, 0.0, 0.0};
    for (std::size_t c = 0; c < na; ++c)
      for (int x = 0; x < 3; ++x) total[x] += row[c][x];
    // Saved before the scaling loop overwrites row[a]; reading it afterwards would apply s.weight
    // twice.
    const std::array<double, 3> own = row[a];
    for (std::size_t b = 0; b < na; ++b)
      for (int x = 0; x < 3; ++x) row[b][x] = s.weight * row[b][x];
    // The point moves with its home atom, so that atom's row also needs the derivative with
    // respect to the point. A common shift of point and nuclei leaves the weight unchanged, which
    // makes that derivative minus the sum over all atoms. With s.weight = 1 and x entries 0.2
    // (home), -0.5 and 0.1, total is -0.2 and the home entry becomes 0.4, so the finished row sums
    // to zero.
    for (int x = 0; x < 3; ++x) row[a][x] = s.weight * own[x] + s.weight * (-total[x]);
    weight1[p] = std::move(row);
  };
  if (staged.size() >= kGridParallelMin)
    core::pool::parallel_for(0, staged.size(), 64, one);
  else
    for (std::size_t p = 0; p < staged.size(); ++p) one(p);
  return {std::move(points), std::move(weight1)};
}

}  // namespace quelix::quadrature
