// Gradients of the induced-dipole energy at fixed dipoles and density: on the QM atoms,
// on the sites and on the embedding charges.

#include <cmath>
#include <span>

#include "polarizable_detail.hpp"
#include "quelix/core/error.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/pcm/polarizable.hpp"
#include "quelix/pcm/potential.hpp"

namespace quelix::pcm {

namespace {

// Component-wise a - b. Callers below pass the site first and the charge or atom second, and the
// sign of each gradient term depends on that order.
Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Per site i and shell pair (A, B): the contraction sum_c w_c sum D dI(p_c|mu nu)/dX_k
// for the centres A (gA) and B (gB), w = dipole components in the p_y, p_z, p_x order.
template <class Body>
void for_each_deriv_contraction(const integrals::PreparedBasis& basis,
                                const integrals::SiteBasis& sb, const PolarizableSites& sites,
                                const Mat& dipoles, const Mat& density, Body&& body) {
  integrals::Engine eng = integrals::Engine::new_3center_deriv(integrals::Operator::coulomb(),
                                                               basis, sb.prepared, 1e-14);
  for (std::size_t i = 0; i < sites.sites.size(); ++i) {
    const auto ii = static_cast<Eigen::Index>(i);
    // The dipole columns are x, y, z while the p shell runs y, z, x, so a dipole (1, 2, 3) becomes
    // w = {2, 3, 1}.
    const double w[3] = {dipoles(ii, 1), dipoles(ii, 2), dipoles(ii, 0)};
    const std::size_t p = sb.site_shell[i];
    // Both orders of each shell pair are visited, so no factor of two is applied for off-diagonal
    // pairs and the density is read at every (m, n) as it stands.
    for (std::size_t a = 0; a < basis.nshells; ++a)
      for (std::size_t b = 0; b < basis.nshells; ++b) {
        const std::size_t na = basis.shell_dims[a], nb = basis.shell_dims[b];
        if (na == 0 || nb == 0) continue;
        std::span<const double> blk = eng.compute_eri3_deriv(basis, sb.prepared, p, a, b);
        // An empty block adds nothing, so body is not called for that pair.
        if (blk.empty()) continue;
        const std::size_t count = 3 * na * nb;
        const std::size_t oa = basis.shell_offsets[a], ob = basis.shell_offsets[b];
        Vec3 ga{0, 0, 0}, gb{0, 0, 0};
        for (int k = 0; k < 3; ++k)
          for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t m = 0; m < na; ++m)
              for (std::size_t n = 0; n < nb; ++n) {
                const double d = density(static_cast<Eigen::Index>(oa + m), static_cast<Eigen::Index>(ob + n));
                // Offset inside one derivative block, with the p component slowest and n fastest.
                // For na = 2 and nb = 3 a block has 18 entries, and c = 1, m = 1, n = 2 lands on
                // (1 * 2 + 1) * 3 + 2 = 11.
                const std::size_t at = (c * na + m) * nb + n;
                // Blocks 3 to 5 hold the x, y, z derivatives for centre A and blocks 6 to 8 those
                // for B. The first three are not read; site_gradient gets the derivative on the
                // site from A and B instead.
                ga[k] += w[c] * d * blk[(3 + k) * count + at];
                gb[k] += w[c] * d * blk[(6 + k) * count + at];
              }
        body(i, a, b, ga, gb);
      }
  }
}

}  // namespace

// Sums a classical nucleus-dipole term and an electronic term into one row per atom. The dipoles
// are taken as given and are not solved again here. site_basis must be built from the same sites,
// because site i looks up its shell there by index.
Mat qm_gradient_contribution(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                             const PolarizableSites& sites, const Mat& dipoles,
                             const Mat& density, const integrals::SiteBasis& site_basis) {
  const auto natoms = static_cast<Eigen::Index>(mol.atoms.size());
  Mat g = Mat::Zero(natoms, 3);
  if (sites.sites.empty()) return g;
  for (std::size_t a = 0; a < mol.atoms.size(); ++a) {
    const core::Atom& atom = mol.atoms[a];
    const double z = z_eff(atom);
    // Ghosts and atoms with no effective charge skip the nuclear term but keep their row in g,
    // which the shell loop below may still fill.
    if (atom.ghost || z == 0.0) continue;
    for (std::size_t i = 0; i < sites.sites.size(); ++i) {
      const Vec3 k = detail::dipole_kernel(&dipoles(static_cast<Eigen::Index>(i), 0),
                                           minus(sites.sites[i].position, atom.position));
      // The energy of charge z and dipole mu is -z mu.d / |d|^3 with d = site - atom, so moving
      // the atom gives +z times the kernel. For mu = (0, 0, 1) and d = (0, 0, 2) the kernel's z
      // component is 1/8 - 3 * 2 * 2 / 32 = -0.25.
      for (int c = 0; c < 3; ++c) g(static_cast<Eigen::Index>(a), c) += z * k[c];
    }
  }
  const double s = detail::dipole_scale(sites.dipole_exponent);
  for_each_deriv_contraction(basis, site_basis, sites, dipoles, density,
                             [&](std::size_t, std::size_t a, std::size_t b, const Vec3& ga,
                                 const Vec3& gb) {
                               const auto ra = static_cast<Eigen::Index>(basis.shell_atom[a]);
                               const auto rb = static_cast<Eigen::Index>(basis.shell_atom[b]);
                               for (int k = 0; k < 3; ++k) {
                                 // Both centres are added separately, so a pair with both shells
                                 // on one atom puts both parts in the same row. The scale s turns
                                 // the unit-normalised p functions into unit dipoles.
                                 g(ra, k) -= s * ga[k];
                                 g(rb, k) -= s * gb[k];
                               }
                             });
  return g;
}

Mat polarizable_gradient_term(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                              const PolarizableSites& sites, const Mat& dipoles,
                              const Mat& density) {
  // With no sites the result is zeros of the usual shape, and no site basis is built.
  if (sites.sites.empty()) return Mat::Zero(static_cast<Eigen::Index>(mol.atoms.size()), 3);
  const integrals::SiteBasis sb = make_dipole_site_basis(sites);
  return qm_gradient_contribution(mol, basis, sites, dipoles, density, sb);
}

// One row per site, summed from four sources: the electrons, the nuclei, the embedding charges and
// the other induced dipoles. Signs are opposite to those in the atom and charge gradients, since
// each of these interactions depends only on relative positions.
Mat site_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                  const Mat& density, const core::ExternalPotential* ext,
                  const PolarizableSites& sites, const Mat& dipoles) {
  const std::size_t n = sites.sites.size();
  Mat g = Mat::Zero(static_cast<Eigen::Index>(n), 3);
  if (n == 0) return g;
  const integrals::SiteBasis sb = make_dipole_site_basis(sites);
  const double s = detail::dipole_scale(sites.dipole_exponent);
  for_each_deriv_contraction(basis, sb, sites, dipoles, density,
                             [&](std::size_t i, std::size_t, std::size_t, const Vec3& ga,
                                 const Vec3& gb) {
                               for (int k = 0; k < 3; ++k)
                                 g(static_cast<Eigen::Index>(i), k) += s * (ga[k] + gb[k]);
                             });
  const auto charges = detail::charges_of(ext);
  constexpr double h = 1e-6;
  for (std::size_t i = 0; i < n; ++i) {
    const auto ii = static_cast<Eigen::Index>(i);
    // Points at the row's first entry and is read as mu[0] to mu[2], which needs the three
    // components of a row to lie next to each other in memory.
    const double* mu = &dipoles(ii, 0);
    const Vec3& ri = sites.sites[i].position;
    for (const core::Atom& atom : mol.atoms) {
      const double z = z_eff(atom);
      if (atom.ghost || z == 0.0) continue;
      const Vec3 k = detail::dipole_kernel(mu, minus(ri, atom.position));
      for (int c = 0; c < 3; ++c) g(ii, c) -= z * k[c];
    }
    for (const auto& [q, r] : charges) {
      // Must agree with the skip rule in charge_gradient_contribution, or the forces on sites and
      // charges would no longer cancel.
      if (detail::charge_skipped(sites, i, r)) continue;
      const Vec3 k = detail::dipole_kernel(mu, minus(ri, r));
      for (int c = 0; c < 3; ++c) g(ii, c) -= q * k[c];
    }
    // Dipole-dipole coupling by central differences of the damped pair energy.
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || detail::excluded(sites, i, j)) continue;
      const double* muj = &dipoles(static_cast<Eigen::Index>(j), 0);
      // Energy -mu_i T mu_j with site i moved to x and site j held still. Row i takes the full
      // derivative of the pair, not half; row j gets its own share when the outer loop reaches j.
      auto pair_energy = [&](const Vec3& x) {
        const auto t = detail::damped_tensor(sites, i, j, x, sites.sites[j].position);
        double e = 0.0;
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) e -= mu[a] * t[a][b] * muj[b];
        return e;
      };
      for (int k = 0; k < 3; ++k) {
        Vec3 xp = ri, xm = ri;
        xp[k] += h;
        xm[k] -= h;
        // Only values of the damped tensor are needed here, so a change to the damping carries
        // over without a hand-written derivative. The error of the central difference falls with
        // the square of h.
        g(ii, k) += (pair_energy(xp) - pair_energy(xm)) / (2.0 * h);
      }
    }
  }
  return g;
}

// Gradient on each embedding charge from the induced dipoles alone, returned in the order of the
// input lists. Smeared charges enter through their position and total charge only, exactly like
// point charges.
ChargeGradients charge_gradient_contribution(const core::ExternalPotential& ext,
                                             const PolarizableSites& sites, const Mat& dipoles) {
  auto one = [&](const Vec3& r, double q) {
    std::optional<std::size_t> j;
    for (std::size_t k = 0; k < sites.sites.size(); ++k) {
      const Vec3 d = minus(sites.sites[k].position, r);
      // The first site within the threshold wins, so site order matters if several coincide with
      // the charge.
      if (std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) < 1e-8) {
        j = k;
        break;
      }
    }
    Vec3 g{0, 0, 0};
    for (std::size_t k = 0; k < sites.sites.size(); ++k) {
      // Leaving out the coincident site also keeps the kernel from dividing by a distance of zero.
      // Without a coincident site j stays empty and every site acts on the charge.
      if (j && (k == *j || detail::excluded(sites, k, *j))) continue;
      const Vec3 kk = detail::dipole_kernel(&dipoles(static_cast<Eigen::Index>(k), 0),
                                            minus(sites.sites[k].position, r));
      for (int c = 0; c < 3; ++c) g[c] += q * kk[c];
    }
    return g;
  };
  ChargeGradients out;
  for (const core::PointCharge& c : ext.point_charges) out.point.push_back(one(c.position, c.charge));
  for (const core::SmearedCharge& c : ext.smeared_charges)
    out.smeared.push_back(one(c.position, c.charge));
  return out;
}

}  // namespace quelix::pcm
