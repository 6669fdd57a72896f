/*
 * Contracts an AO density with one-electron integrals to get atomic charges, the dipole, and
 * potentials and fields at nuclei or free points. Each density property checks the matrix shape
 * before it computes integrals or builds an engine. The two population analyses differ in the
 * matrix whose diagonal they hand to a shared per-atom sum. Potentials and the field at atoms run
 * through the parallel probe map, where each split owns an engine that is pointed at one probe
 * position at a time, and the nuclear part is then added to the electronic one.
 */
#include "quelix/props/properties.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <string>

#include <fmt/format.h>

#include "probe_map.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/pcm/polarizable.hpp"
#include "quelix/pcm/potential.hpp"

namespace quelix::props {

namespace {

using integrals::Engine;
using integrals::OneElectronOp;
using integrals::PreparedBasis;

// The basis size is converted to Eigen's signed index type, so that both comparisons are made
// between equal types.
bool square_nbf(const PreparedBasis& basis, const Mat& d) {
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  return d.rows() == n && d.cols() == n;
}

// "[r, c] != (n,n)", the shape texts of the potential and field operations.
void check_shape_list(const char* what, const PreparedBasis& basis, const Mat& d) {
  if (square_nbf(basis, d)) return;
  throw QuelixError::general(fmt::format("{}: density shape [{}, {}] != ({},{})", what, d.rows(),
                                         d.cols(), basis.nbasis, basis.nbasis));
}

// "(r, c) != nbf n", the shape texts of the population analyses.
void check_shape_pair(const char* what, const PreparedBasis& basis, const Mat& d) {
  if (square_nbf(basis, d)) return;
  throw QuelixError::general(
      fmt::format("{}: density ({}, {}) != nbf {}", what, d.rows(), d.cols(), basis.nbasis));
}

// Z_eff(A) less the diagonal of `p` summed over A's functions.
std::vector<double> charges_from_diagonal(const core::Molecule& mol, const PreparedBasis& basis,
                                          const Mat& p) {
  // Atoms without any shell keep a population of zero, so their charge is the bare effective
  // nuclear charge.
  std::vector<double> pop(mol.atoms.size(), 0.0);
  for (std::size_t s = 0; s < basis.nshells; ++s) {
    const std::size_t a = basis.shell_atom[s];
    QUELIX_ASSERT(a < pop.size(), "shell atom index outside the molecule");
    QUELIX_ASSERT(basis.shell_offsets[s] + basis.shell_dims[s] <= basis.nbasis,
                  "shell offsets outside nbf");
    // A shell at offset 2 with 3 functions adds p(2,2), p(3,3) and p(4,4) to its atom.
    // Off-diagonal elements are never read.
    for (std::size_t k = 0; k < basis.shell_dims[s]; ++k) {
      const std::size_t mu = basis.shell_offsets[s] + k;
      pop[a] += p(mu, mu);
    }
  }
  std::vector<double> q(pop.size());
  for (std::size_t a = 0; a < pop.size(); ++a) q[a] = pcm::z_eff(mol.atoms[a]) - pop[a];
  return q;
}

// Runs once inside each split, since an engine holds the current probe charge and cannot be shared
// between threads working on different probes. Fields need the derivative engine, potentials the
// plain one. A failure is rethrown with the calling operation's name in front.
Engine make_engine(const char* what, const PreparedBasis& basis, bool deriv) {
  try {
    return deriv ? Engine::new_1e_deriv(OneElectronOp::Nuclear, basis, 1e-14)
                 : Engine::new_1e(OneElectronOp::Nuclear, basis, 1e-14);
  } catch (const QuelixError& e) {
    throw QuelixError::general(fmt::format("{}: engine init failed: {}", what, e.what()));
  }
}

Point position(const core::Atom& a) {
  return {a.position[0], a.position[1], a.position[2]};
}

double distance(const Point& a, const Point& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

std::vector<double> mulliken_charges(const core::Molecule& mol, const PreparedBasis& basis,
                                     const Mat& density) {
  check_shape_pair("mulliken_charges", basis, density);
  const Mat s = integrals::overlap(basis);
  // The diagonal element mu is the sum over nu of D(mu,nu) S(nu,mu), which gives half of each
  // overlap population to either atom. Summed over all functions it is the trace of D S, the
  // electron count, so the charges add up to the molecular charge when the density holds the right
  // number of electrons.
  const Mat p = density * s;
  return charges_from_diagonal(mol, basis, p);
}

std::vector<double> lowdin_charges(const core::Molecule& mol, const PreparedBasis& basis,
                                   const Mat& density) {
  check_shape_pair("lowdin_charges", basis, density);
  const Mat s = integrals::overlap(basis);
  core::Eigh eig;
  try {
    eig = core::eigh_dc(s, true);
  } catch (const QuelixError& e) {
    throw QuelixError::general(fmt::format("lowdin_charges: S eigh failed: {}", e.what()));
  }
  for (double lam : eig.values) {
    // Written as a negated comparison so that a NaN eigenvalue is refused along with zero and
    // negative ones, before any square root is taken.
    if (!(lam > 0.0))
      throw QuelixError::general(fmt::format(
          "lowdin_charges: overlap eigenvalue {} <= 0 (linear dependence)", core::shortest(lam)));
  }
  // Scaling column j of U by the root of its eigenvalue and multiplying by U^T gives S^1/2 = U
  // diag(sqrt(lambda)) U^T. An eigenvalue of 4 scales its column by 2.
  Mat us = eig.vectors;
  for (Eigen::Index j = 0; j < us.cols(); ++j)
    us.col(j) *= std::sqrt(eig.values[static_cast<std::size_t>(j)]);
  const Mat half = us * eig.vectors.transpose();
  // The trace of S^1/2 D S^1/2 equals that of D S, so these charges have the same sum as the
  // Mulliken ones; just the split between atoms differs.
  const Mat m = (half * density) * half;
  return charges_from_diagonal(mol, basis, m);
}

Point dipole_moment(const core::Molecule& mol, const PreparedBasis& basis, const Mat& density) {
  check_shape_list("dipole_moment", basis, density);
  // The electronic integrals and the nuclear sum below must share this origin. For a neutral
  // molecule the total does not depend on the choice, but for an ion it does.
  const std::array<Mat, 3> d = integrals::dipole(basis, {0.0, 0.0, 0.0});
  Point mu{};
  for (int c = 0; c < 3; ++c) {
    double nuc = 0.0;
    for (const core::Atom& a : mol.atoms) nuc += pcm::z_eff(a) * a.position[c];
    // The elementwise product summed over all entries equals the trace of D times the dipole
    // matrix because both are symmetric. It is subtracted since electrons carry negative charge.
    mu[c] = nuc - density.cwiseProduct(d[c]).sum();
  }
  return mu;
}

std::vector<double> esp_at_atoms(const core::Molecule& mol, const PreparedBasis& basis,
                                 const Mat& density) {
  check_shape_list("esp_at_atoms", basis, density);
  const std::size_t n = mol.atoms.size();
  return detail::probe_map<double>(
      n, 1, [&] { return make_engine("esp_at_atoms", basis, false); },
      [&](Engine& eng, std::size_t a) {
        const Point ra = position(mol.atoms[a]);
        // The engine is reused for the next atom of the split, so the probe has to be set before
        // the electronic part is evaluated; otherwise that part would belong to the previous
        // position.
        const int rc = pcm::set_single_charge(eng, ra);
        if (rc < 0)
          throw QuelixError::general(
              fmt::format("esp_at_atoms: set_point_charges failed (rc={}) for atom {}", rc, a));
        double v = pcm::electronic_potential(eng, basis, density);
        for (std::size_t b = 0; b < n; ++b) {
          const core::Atom& atom_b = mol.atoms[b];
          // Leaving out the atom itself avoids a division by its zero distance. Ghosts are skipped
          // before the distance is used, so a ghost placed on this atom does no harm.
          if (b == a || atom_b.ghost) continue;
          const double r = distance(ra, position(atom_b));
          // A ghost has no nucleus of its own to coincide with: its entry is the plain
          // potential at its position, as at any other point.
          if (r < 1e-12 && !mol.atoms[a].ghost)
            throw QuelixError::general(fmt::format("esp_at_atoms: atoms {} and {} coincide", a, b));
          v += pcm::z_eff(atom_b) / r;
        }
        return v;
      });
}

std::vector<double> esp_at_points(const core::Molecule& mol, const PreparedBasis& basis,
                                  const Mat& density, const std::vector<Point>& points) {
  check_shape_list("esp_at_points", basis, density);
  // Points are handed out with a grain of 8, where the atom loops use 1, so that one engine serves
  // several points.
  return detail::probe_map<double>(
      points.size(), 8, [&] { return make_engine("esp_at_points", basis, false); },
      [&](Engine& eng, std::size_t i) {
        const int rc = pcm::set_single_charge(eng, points[i]);
        if (rc < 0)
          throw QuelixError::general(
              fmt::format("esp_at_points: set_point_charges failed (rc={})", rc));
        // Here no nucleus is left out, unlike in the potential at atoms, since a free point has no
        // atom of its own.
        return pcm::electronic_potential(eng, basis, density) +
               pcm::nuclear_potential(mol, points[i], nullptr);
      });
}

std::vector<Point> electric_field_at_atoms(const core::Molecule& mol, const PreparedBasis& basis,
                                           const Mat& density) {
  check_shape_list("electric_field_at_atoms", basis, density);
  const std::size_t n = mol.atoms.size();
  return detail::probe_map<Point>(
      n, 1, [&] { return make_engine("electric_field_at_atoms", basis, true); },
      [&](Engine& eng, std::size_t a) {
        const Point ra = position(mol.atoms[a]);
        const int rc = pcm::set_single_charge(eng, ra);
        if (rc < 0)
          throw QuelixError::general(fmt::format(
              "electric_field_at_atoms: set_point_charges failed (rc={}) for atom {}", rc, a));
        Point e = pcm::electronic_field(eng, basis, density);
        for (std::size_t b = 0; b < n; ++b) {
          const core::Atom& atom_b = mol.atoms[b];
          if (b == a || atom_b.ghost) continue;
          const Point rb = position(atom_b);
          const double r = distance(ra, rb);
          if (r < 1e-12 && !mol.atoms[a].ghost)
            throw QuelixError::general(
                fmt::format("electric_field_at_atoms: atoms {} and {} coincide", a, b));
          // The vector below has length r, so dividing by r cubed leaves the inverse-square field.
          // With a charge of 8 at distance 2 along x, f is 1 and the x component is 2, which is 8
          // / 4, pointing away from the nucleus.
          const double f = pcm::z_eff(atom_b) / (r * r * r);
          for (int c = 0; c < 3; ++c) e[c] += f * (ra[c] - rb[c]);
        }
        return e;
      });
}

std::vector<Point> electric_field_at_points(const core::Molecule& mol,
                                            const PreparedBasis& basis, const Mat& density,
                                            const std::vector<Point>& points) {
  // The polarisable embedding needs the same field below this component; one code.
  return pcm::electric_field_at_points(mol, basis, density, points);
}

std::array<double, 3> eig3_sym(const std::array<std::array<double, 3>, 3>& m) {
  Mat a(3, 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a(i, j) = m[i][j];
  std::vector<double> w;
  try {
    w = core::eigvalsh_dc(a, true);
  } catch (const QuelixError& e) {
    throw QuelixError::lapack(fmt::format("principal-axis eigh: {}", e.what()));
  }
  // The strong order ranks every double, NaN included, and so gives std::sort the consistent
  // ordering it requires; a plain less-than would not if a NaN appeared. It also puts -0.0 before
  // +0.0.
  std::sort(w.begin(), w.end(), [](double x, double y) { return std::strong_order(x, y) < 0; });
  return {w[0], w[1], w[2]};
}

}  // namespace quelix::props
