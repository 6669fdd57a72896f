/*
 * Tabulates the spherically averaged electron density of free atoms and computes Hirshfeld
 * effective volumes per element. A free-atom density matrix from the SCF layer is averaged over a
 * Lebedev sphere at each radius of a fixed grid, and the resulting table is read back by linear
 * interpolation. Elements without a usable free-atom result come back as an empty optional or a
 * missing map entry, while an interrupt is passed on to the caller.
 */
#include "quelix/props/proatom.hpp"

#include <fmt/format.h>

#include "quelix/core/elements.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/props/hirshfeld.hpp"
#include "quelix/quadrature/lebedev.hpp"
#include "quelix/scf/free_atom.hpp"

namespace quelix::props {

namespace {

// The radii of a free-atom proatom: 0.05 i bohr, i = 1 ... 600 (out to 30 bohr).
std::vector<double> proatom_radii() {
  std::vector<double> r(600);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = 0.05 * static_cast<double>(i + 1);
  return r;
}

}  // namespace

double RadialProatom::at(double x) const {
  const std::size_t n = r.size();
  // Inside the first radius the density is held constant, so with a 0.05 bohr start x = 0.01 gives
  // rho[0]. An empty table reads as zero everywhere.
  if (n == 0 || x <= r[0]) return rho.empty() ? 0.0 : rho[0];
  if (x >= r[n - 1]) return 0.0;
  // Bisection keeps r[lo] <= x < r[hi], which needs ascending radii. For x = 0.12 between 0.10 and
  // 0.15, t is 0.4 and the result is 0.4 of the outer value plus 0.6 of the inner.
  std::size_t lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (x >= r[mid]) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const double t = (x - r[lo]) / (r[hi] - r[lo]);
  return t * rho[hi] + (1.0 - t) * rho[lo];
}

RadialProatom spherically_averaged_proatom(std::int32_t z, const core::BasisSet& basis,
                                           const Mat& density, const std::vector<double>& radii) {
  core::Molecule atom;
  const std::optional<std::string_view> sym = core::z_to_symbol(z);
  atom.atoms.push_back({sym ? std::string(*sym) : std::string("X"), {0.0, 0.0, 0.0}, z, 0, false});
  const quadrature::LebedevRule rule = quadrature::lebedev(110);
  RadialProatom out;
  if (radii.empty()) return out;
  out.r = radii;
  out.rho.reserve(radii.size());
  std::vector<integrals::ao_grid::Point> pts(rule.points.size());
  for (double ri : radii) {
    core::ParallelContext{}.check_interrupted();
    for (std::size_t l = 0; l < pts.size(); ++l)
      pts[l] = {ri * rule.points[l][0], ri * rule.points[l][1], ri * rule.points[l][2]};
    Mat chi;
    try {
      chi = integrals::ao_grid::eval_basis_on_points(atom, basis, pts);
    } catch (const QuelixError& e) {
      throw QuelixError::general(fmt::format("proatom chi eval: {}", e.message()));
    }
    // The density at point l is chi_l^T D chi_l. Forming D chi for the whole sphere at once leaves
    // one column dot product per point. No 4 pi divisor follows, so the average relies on weights
    // that add up to one.
    const Mat m = density * chi;
    double avg = 0.0;
    for (std::size_t l = 0; l < pts.size(); ++l) {
      const auto il = static_cast<Eigen::Index>(l);
      avg += rule.weights[l] * chi.col(il).dot(m.col(il));
    }
    // A negative average is stored as zero, and so is a NaN, because the comparison is false for
    // it.
    out.rho.push_back(avg > 0.0 ? avg : 0.0);
  }
  return out;
}

ProatomProvider free_atom_proatom_provider(const FreeAtomEnv& env) {
  // The environment is captured by value, so the provider does not refer back to the caller's
  // FreeAtomEnv object.
  return [env](std::int32_t z, std::int32_t n_core) -> std::optional<RadialProatom> {
    if (z < 1) return std::nullopt;
    try {
      // The proatom must hold the electrons the molecule's atom keeps: its ECP is
      // the free atom's own.
      if (scf::free_atom_molecule(z, *env.basis_set).atoms.at(0).n_core != n_core)
        return std::nullopt;
      const std::optional<Mat> d =
          scf::free_atom_proatom_density(env.ctx, z, *env.basis_set, env.op, *env.settings);
      if (!d) return std::nullopt;
      return spherically_averaged_proatom(z, *env.basis_set, *d, proatom_radii());
    } catch (const QuelixError& e) {
      // An interrupt is no missing free atom: it ends the whole calculation.
      if (e.kind() == ErrorKind::Interrupted) throw;
      return std::nullopt;
    }
  };
}

std::map<std::int32_t, double> free_atom_volumes(const FreeAtomEnv& env, const core::Molecule& mol) {
  std::map<std::int32_t, double> volumes;
  for (const core::Atom& a : mol.atoms) {
    // Each element with a stored volume is computed once: water needs one run for O and one for H.
    // A failed element leaves no entry and is tried again at its next atom.
    if (a.ghost || volumes.count(a.z)) continue;
    try {
      const std::optional<Mat> d =
          scf::free_atom_volume_density(env.ctx, a.z, *env.basis_set, env.op, *env.settings);
      if (!d) continue;
      const core::Molecule atom = scf::free_atom_molecule(a.z, *env.basis_set);
      volumes[a.z] = atomic_effective_volumes_hirshfeld(atom, *env.basis_set, *d, nullptr).at(0);
    } catch (const QuelixError& e) {
      if (e.kind() == ErrorKind::Interrupted) throw;
      // no volume for this element; the caller names it
    }
  }
  return volumes;
}

}  // namespace quelix::props
