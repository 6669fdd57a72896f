/*
 * Fits atomic charges to the molecule's electrostatic potential on a regular grid around it.
 * chelpg_grid_esp builds the grid and evaluates the potential, and the solvers then do a
 * least-squares fit with the total charge as an exact constraint. The plain fit takes one linear
 * solve; the restrained one repeats it with a charge-dependent diagonal until the charges settle.
 * Settings are read from the environment on each request.
 */
#include "quelix/props/charge_fit.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/lu.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/props/properties.hpp"
#include "quelix/pcm/radii.hpp"

namespace quelix::props {

namespace {

constexpr std::uint64_t kRespMaxIter = 50;
// Largest change of any single charge between two iterations that still counts as converged.
constexpr double kRespTol = 1e-8;

// Caps at the largest 64-bit value instead of wrapping, so an enormous grid cannot look small to
// the memory check. Dividing first detects the overflow without causing it.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Half point count of one axis: ceil(((max - min)/2 + margin) / h), at least 1.
std::uint64_t half_count(double lo, double hi, double margin, double h) {
  // For an axis from 0 to 2 with margin 2.8 and h = 0.3 this is ceil(3.8 / 0.3) = 13.
  const double m = std::ceil(((hi - lo) / 2.0 + margin) / h);
  // Written as a negation so that NaN also ends up here, as does the minus infinity of an axis
  // without usable coordinates.
  if (!(m >= 1.0)) return 1;
  // Converting a double beyond the integer range is undefined, so huge values are capped before
  // the cast.
  if (m >= 9.2e18) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(m);
}

// The bordered normal equations [A 1; 1^T 0] [q; lambda] = [c; Q].
struct NormalEquations {
  Mat a;
  std::vector<double> c;
};

// With s_k = 1 / distance to atom k, A sums s_k s_l and c sums s_k times the potential over the
// grid. The last row and column carry the constraint that the charges add up to q_total.
NormalEquations build_normal_equations(const std::vector<std::array<double, 3>>& atoms,
                                       const std::vector<EspGridPoint>& grid, double q_total) {
  const std::size_t n = atoms.size();
  NormalEquations ne{Mat::Zero(static_cast<Eigen::Index>(n + 1), static_cast<Eigen::Index>(n + 1)),
                     std::vector<double>(n + 1, 0.0)};
  std::vector<double> s(n);
  std::size_t seen = 0;
  for (const EspGridPoint& g : grid) {
    if (++seen % 4096 == 0) core::ParallelContext{}.check_interrupted();
    for (std::size_t k = 0; k < n; ++k) {
      const double dx = g.position[0] - atoms[k][0], dy = g.position[1] - atoms[k][1],
                   dz = g.position[2] - atoms[k][2];
      // A grid point on top of an atom would put an infinity into the sums; chelpg_grid_esp drops
      // points inside the atomic radii.
      s[k] = 1.0 / std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    for (std::size_t k = 0; k < n; ++k) {
      ne.c[k] += s[k] * g.potential;
      // Only the lower triangle is summed, and the loop after the grid mirrors it.
      for (std::size_t l = 0; l <= k; ++l) ne.a(k, l) += s[k] * s[l];
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t l = 0; l < k; ++l) ne.a(l, k) = ne.a(k, l);
    // The borders are ones and the corner (n, n) stays zero, so the last equation reads: sum of
    // charges = q_total.
    ne.a(n, k) = 1.0;
    ne.a(k, n) = 1.0;
  }
  ne.c[n] = q_total;
  return ne;
}

std::vector<std::array<double, 3>> atom_positions(const core::Molecule& mol) {
  std::vector<std::array<double, 3>> out;
  out.reserve(mol.atoms.size());
  for (const core::Atom& a : mol.atoms) out.push_back({a.position[0], a.position[1], a.position[2]});
  return out;
}

// True for every atom except hydrogen, which the fit leaves unrestrained.
std::vector<bool> restraint_mask(const core::Molecule& mol) {
  std::vector<bool> m;
  m.reserve(mol.atoms.size());
  for (const core::Atom& a : mol.atoms) m.push_back(a.z != 1);
  return m;
}

RespFit resp_on_grid(const core::Molecule& mol, const std::vector<EspGridPoint>& grid) {
  const RespSettings rs = RespSettings::from_env();
  RespFit fit = solve_resp_restrained(atom_positions(mol), grid, restraint_mask(mol),
                                      static_cast<double>(mol.charge), rs.a, rs.b);
  // Missing convergence is only a warning here; callers can still see it in fit.converged.
  if (!fit.converged)
    core::warn(fmt::format(
        "RESP restrained fit did not converge in {} iterations; the charges of the last "
        "iteration are returned",
        fit.iterations));
  return fit;
}

}  // namespace

// The lengths are in bohr, as they are combined with atom positions and bohr radii. vdw_scale is a
// plain factor on the radii.
ChelpgSettings ChelpgSettings::from_env() {
  ChelpgSettings s;
  s.spacing = core::positive_f64("QUELIX_CHELPG_SPACING", 0.3);
  s.margin = core::positive_f64("QUELIX_CHELPG_MARGIN", 2.8);
  s.vdw_scale = core::positive_f64("QUELIX_CHELPG_VDW_SCALE", 1.0);
  s.outer_cutoff = core::positive_f64("QUELIX_CHELPG_OUTER_CUTOFF", 2.8);
  return s;
}

RespSettings RespSettings::from_env() {
  RespSettings s;
  s.a = core::positive_f64("QUELIX_RESP_RESTRAINT_WEIGHT", 0.0005);
  s.b = core::positive_f64("QUELIX_RESP_RESTRAINT_B", 0.1);
  return s;
}

// Lays a grid over the box around the atoms, keeps the shell of points outside every scaled radius
// but near some atom, and evaluates the potential there. Bad shapes, spacings and empty molecules
// are refused before any grid work.
std::vector<EspGridPoint> chelpg_grid_esp(const core::Molecule& mol,
                                          const integrals::PreparedBasis& basis,
                                          const Mat& density, const ChelpgSettings& settings) {
  const auto nbf = static_cast<Eigen::Index>(basis.nbasis);
  if (density.rows() != nbf || density.cols() != nbf)
    throw QuelixError::general(fmt::format("chelpg_grid_esp: density shape [{}, {}] != ({},{})",
                                           density.rows(), density.cols(), nbf, nbf));
  const double h = settings.spacing;
  if (!(std::isfinite(h) && h > 0.0))
    throw QuelixError::general(
        fmt::format("chelpg_grid_esp: spacing must be finite > 0, got {}", core::shortest(h)));
  if (mol.atoms.empty()) throw QuelixError::general("chelpg_grid_esp: empty molecule");

  const std::size_t n = mol.atoms.size();
  std::vector<double> radius(n);
  for (std::size_t a = 0; a < n; ++a)
    radius[a] = pcm::pcm_radius_bohr(mol.atoms[a].z) * settings.vdw_scale;

  std::array<double, 3> lo{}, hi{};
  for (int c = 0; c < 3; ++c) {
    lo[c] = std::numeric_limits<double>::infinity();
    hi[c] = -std::numeric_limits<double>::infinity();
    for (const core::Atom& a : mol.atoms) {
      if (std::isnan(a.position[c])) continue;
      lo[c] = std::min(lo[c], a.position[c]);
      hi[c] = std::max(hi[c], a.position[c]);
    }
  }
  std::array<std::uint64_t, 3> m{}, count{};
  for (int c = 0; c < 3; ++c) {
    m[c] = half_count(lo[c], hi[c], settings.margin, h);
    // 2 * m + 1 would wrap for very large m, so the count is capped first. A half count of 13
    // gives 27 points.
    count[c] = m[c] >= (std::numeric_limits<std::uint64_t>::max() - 1) / 2
                   ? std::numeric_limits<std::uint64_t>::max()
                   : 2 * m[c] + 1;
  }
  const std::uint64_t total = saturating_mul(saturating_mul(count[0], count[1]), count[2]);
  // Runs before the loops and assumes 24 bytes, three doubles, for every candidate, although only
  // the points that pass the filter are stored.
  core::check_alloc(fmt::format("chelpg candidate grid ({}×{}×{} = {} pts before vdW filtering)",
                                count[0], count[1], count[2], total),
                    saturating_mul(total, 24), core::resolve_budget_bytes(std::nullopt));

  std::array<double, 3> origin{};
  // Centres the grid on the box, with index m at the middle. For the axis from 0 to 2 with h = 0.3
  // and m = 13, the points run from 1 - 3.9 = -2.9 to 4.9.
  for (int c = 0; c < 3; ++c)
    origin[c] = (lo[c] + hi[c]) / 2.0 - static_cast<double>(m[c]) * h;

  std::vector<std::array<double, 3>> kept;
  for (std::uint64_t i = 0; i < count[0]; ++i) {
    core::ParallelContext{}.check_interrupted();
    for (std::uint64_t j = 0; j < count[1]; ++j) {
      for (std::uint64_t k = 0; k < count[2]; ++k) {
        // Computed from the index each time, so rounding errors do not pile up along an axis.
        const std::array<double, 3> p{origin[0] + static_cast<double>(i) * h,
                                      origin[1] + static_cast<double>(j) * h,
                                      origin[2] + static_cast<double>(k) * h};
        bool inside = false, near = false;
        for (std::size_t a = 0; a < n; ++a) {
          const auto& r = mol.atoms[a].position;
          const double dx = p[0] - r[0], dy = p[1] - r[1], dz = p[2] - r[2];
          const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
          // One atom containing the point settles the matter, whereas a near hit must not end the
          // loop, since a later atom may still contain the point. With a radius of 3.0 and a
          // cutoff of 2.8, a lone atom keeps points with 3.0 <= d <= 5.8.
          if (d < radius[a]) {
            inside = true;
            break;
          }
          if (d <= radius[a] + settings.outer_cutoff) near = true;
        }
        if (!inside && near) kept.push_back(p);
      }
    }
  }
  if (kept.empty())
    throw QuelixError::general(
        "chelpg_grid_esp: no grid points survived the vdW-exclusion/outer-cutoff filter "
        "(spacing too coarse, or vdw_scale/outer_cutoff too tight)");

  const std::vector<double> v = esp_at_points(mol, basis, density, kept);
  std::vector<EspGridPoint> grid(kept.size());
  // Relies on the potentials coming back in the order of the kept points.
  for (std::size_t i = 0; i < kept.size(); ++i) grid[i] = {kept[i], v[i]};
  return grid;
}

// The zero corner makes the bordered matrix indefinite, so it is solved by LU and would not suit a
// Cholesky factorisation.
std::vector<double> solve_chelpg_normal_equations(
    const std::vector<std::array<double, 3>>& atoms, const std::vector<EspGridPoint>& grid,
    double total_charge) {
  const NormalEquations ne = build_normal_equations(atoms, grid, total_charge);
  std::vector<double> x;
  try {
    x = core::lu_solve(ne.a, ne.c);
  } catch (const QuelixError& e) {
    throw QuelixError::lapack(fmt::format(
        "solve_chelpg_normal_equations: bordered normal-equations solve failed (grid too "
        "small/degenerate, or atoms nearly coincident): {}",
        e.message()));
  }
  // Drops the last unknown, the Lagrange multiplier of the charge constraint.
  x.resize(atoms.size());
  return x;
}

// Restrained charges are pulled towards zero by a hyperbolic penalty whose slope is a q / sqrt(q^2
// + b^2). Each pass freezes the factor in front of q at the previous charges, which leaves a
// linear system to solve. Without restrained atoms the second solve repeats the first, and the
// loop ends there at the latest.
RespFit solve_resp_restrained(const std::vector<std::array<double, 3>>& atoms,
                              const std::vector<EspGridPoint>& grid,
                              const std::vector<bool>& restrained, double total_charge, double a,
                              double b) {
  const std::size_t n = atoms.size();
  QUELIX_ASSERT(restrained.size() == n, "RESP restraint mask length differs from the atom count");
  const NormalEquations ne = build_normal_equations(atoms, grid, total_charge);
  RespFit fit;
  fit.charges.assign(n, 0.0);
  for (std::uint64_t t = 0; t < kRespMaxIter; ++t) {
    core::ParallelContext{}.check_interrupted();
    // A fresh copy per pass, so the diagonal terms of earlier passes do not add up.
    Mat ap = ne.a;
    for (std::size_t k = 0; k < n; ++k) {
      if (restrained[k]) {
        const double q = fit.charges[k];
        // With a = 0.0005 and b = 0.1 the first pass, from q = 0, adds 0.005; at q = 0.5 it adds
        // only about 0.00098, so large charges are held more loosely.
        ap(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k)) += a / std::sqrt(q * q + b * b);
      }
    }
    std::vector<double> x;
    try {
      x = core::lu_solve(ap, ne.c);
    } catch (const QuelixError& e) {
      throw QuelixError::lapack(fmt::format(
          "solve_resp_restrained: restrained normal-equations solve failed at iteration {}: {}", t,
          e.message()));
    }
    double change = 0.0;
    // Only the n charges are compared; the multiplier in x[n] plays no part in convergence.
    for (std::size_t k = 0; k < n; ++k) {
      const double d = std::abs(x[k] - fit.charges[k]);
      if (d > change) change = d;  // a NaN difference never wins
    }
    x.resize(n);
    fit.charges = std::move(x);
    fit.iterations = t + 1;
    if (change < kRespTol) {
      fit.converged = true;
      break;
    }
  }
  return fit;
}

std::vector<double> chelpg_charges(const core::Molecule& mol,
                                   const integrals::PreparedBasis& basis, const Mat& density) {
  const ChelpgSettings s = ChelpgSettings::from_env();
  const std::vector<EspGridPoint> grid = chelpg_grid_esp(mol, basis, density, s);
  return solve_chelpg_normal_equations(atom_positions(mol), grid, static_cast<double>(mol.charge));
}

RespFit resp_charges(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                     const Mat& density) {
  const ChelpgSettings s = ChelpgSettings::from_env();
  const std::vector<EspGridPoint> grid = chelpg_grid_esp(mol, basis, density, s);
  return resp_on_grid(mol, grid);
}

// Both fits share one grid, so the costly potential evaluation runs once instead of once per
// scheme.
std::pair<std::vector<double>, RespFit> chelpg_and_resp_charges(
    const core::Molecule& mol, const integrals::PreparedBasis& basis, const Mat& density) {
  const ChelpgSettings s = ChelpgSettings::from_env();
  const std::vector<EspGridPoint> grid = chelpg_grid_esp(mol, basis, density, s);
  std::vector<double> chelpg =
      solve_chelpg_normal_equations(atom_positions(mol), grid, static_cast<double>(mol.charge));
  RespFit resp = resp_on_grid(mol, grid);
  return {std::move(chelpg), std::move(resp)};
}

}  // namespace quelix::props
