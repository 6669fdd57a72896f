/*
 * Computes the dipoles induced on polarisable sites and turns them into an energy and a Fock
 * operator. induce drives the work: it adds the field of the QM density and nuclei to that of the
 * external charges, passes the sum to solve_induction, and contracts the resulting dipoles with
 * three-centre integrals over one p shell per site. That site basis must come from the same site
 * list and exponent, because sites, field rows, dipole rows and shells are matched by index alone.
 * No state is kept between calls.
 */
#include "quelix/pcm/polarizable.hpp"

#include <lapacke.h>

#include <cmath>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "polarizable_detail.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/pcm/potential.hpp"

namespace quelix::pcm {

namespace detail {

// The first moment of a unit-normalised p Gaussian falls as zeta^(-5/4), so this factor grows as
// zeta^(5/4) and the represented dipole does not depend on the exponent. At zeta = 10000 the power
// is 1e5 and the factor about 25198.
double dipole_scale(double zeta) {
  return std::pow(zeta, 1.25) * 1.189207115002721 / 4.719460984829394;
}

// Linear scan of the pair list on each call; a pair may be stored in either orientation, and
// duplicates are harmless.
bool excluded(const PolarizableSites& s, std::size_t i, std::size_t j) {
  for (const auto& [a, b] : s.excluded_pairs)
    if ((a == i && b == j) || (a == j && b == i)) return true;
  return false;
}

bool charge_skipped(const PolarizableSites& s, std::size_t j, const Vec3& r) {
  for (std::size_t k = 0; k < s.sites.size(); ++k) {
    const Vec3& p = s.sites[k].position;
    const double dx = p[0] - r[0], dy = p[1] - r[1], dz = p[2] - r[2];
    // The first site found on the charge settles the answer for j, so a later site at the same
    // spot is not consulted. A charge lying on no site is never skipped.
    if (std::sqrt(dx * dx + dy * dy + dz * dz) < 1e-8) return k == j || excluded(s, j, k);
  }
  return false;
}

// Point charges come first, then smeared ones reduced to their centre and charge: the width is
// dropped, so both act on the sites as point charges. A null potential gives an empty list.
std::vector<std::pair<double, Vec3>> charges_of(const core::ExternalPotential* ext) {
  std::vector<std::pair<double, Vec3>> out;
  if (ext == nullptr) return out;
  for (const core::PointCharge& c : ext->point_charges) out.push_back({c.charge, c.position});
  for (const core::SmearedCharge& c : ext->smeared_charges) out.push_back({c.charge, c.position});
  return out;
}

// Even in r, so swapping i and j gives the same tensor up to rounding, which keeps the relay
// matrix symmetric. Coincident sites divide by zero and yield NaN entries, which solve_induction
// reports.
std::array<std::array<double, 3>, 3> damped_tensor(const PolarizableSites& s, std::size_t i,
                                                   std::size_t j, const Vec3& ri,
                                                   const Vec3& rj) {
  const Vec3 r{ri[0] - rj[0], ri[1] - rj[1], ri[2] - rj[2]};
  const double rr = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  double l3 = 1.0, l5 = 1.0;
  if (s.thole) {
    // The sixth root of a product of two volumes is a length, which makes x dimensionless. For two
    // sites with alpha = 8, a = 64^(1/6) = 2 bohr; at 2 bohr apart and thole_a = 2.1304, u =
    // 2.1304, l3 is about 0.881 and l5 about 0.628. Both tend to 1 at long range, restoring the
    // bare tensor.
    const double a = std::pow(s.sites[i].alpha * s.sites[j].alpha, 1.0 / 6.0);
    const double x = rr / a;
    const double u = s.thole_a * x * x * x;
    const double eu = std::exp(-u);
    l3 = 1.0 - eu;
    l5 = 1.0 - (1.0 + u) * eu;
  }
  std::array<std::array<double, 3>, 3> t{};
  const double r3 = rr * rr * rr;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      t[a][b] = (3.0 * l5 * (r[a] / rr) * (r[b] / rr) - (a == b ? l3 : 0.0)) / r3;
  return t;
}

// Gradient with respect to d of mu.d/|d|^3, which is minus the field of a dipole mu at
// displacement d. For mu = (0,0,1) and d = (0,0,2) the z component is 1/8 - 12/32 = -0.25. d must
// not be zero.
Vec3 dipole_kernel(const double* mu, const Vec3& d) {
  const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  const double r = std::sqrt(r2);
  const double r3 = r2 * r, r5 = r3 * r2;
  const double md = mu[0] * d[0] + mu[1] * d[1] + mu[2] * d[2];
  return {mu[0] / r3 - 3.0 * md * d[0] / r5, mu[1] / r3 - 3.0 * md * d[1] / r5,
          mu[2] / r3 - 3.0 * md * d[2] / r5};
}

}  // namespace detail

std::vector<Vec3> electric_field_at_points(const core::Molecule& mol,
                                           const integrals::PreparedBasis& basis,
                                           const Mat& density, const std::vector<Vec3>& points) {
  const auto nbf = static_cast<Eigen::Index>(basis.nbasis);
  if (density.rows() != nbf || density.cols() != nbf)
    throw QuelixError::general(
        fmt::format("electric_field_at_points: density shape [{}, {}] != ({},{})", density.rows(),
                    density.cols(), basis.nbasis, basis.nbasis));
  const std::size_t n = points.size();
  std::vector<Vec3> out(n);
  // Failures are stored per point and thrown after the loop, lowest index first, so the choice
  // among stored errors does not depend on which thread finished first.
  std::vector<std::optional<QuelixError>> errors(n);
  core::with_blas_threads(1, [&] {
    core::pool::parallel_for_range(0, n, 8, [&](std::size_t lo, std::size_t hi) {
      // Each range builds its own engine, since set_single_charge changes the engine's charge list
      // and threads sharing one would overwrite each other's probe.
      std::optional<integrals::Engine> eng;
      try {
        eng.emplace(integrals::Engine::new_1e_deriv(integrals::OneElectronOp::Nuclear, basis, 1e-14));
      } catch (const QuelixError& e) {
        // Without an engine no point of this range can be evaluated, so all of them are marked as
        // failed.
        for (std::size_t i = lo; i < hi; ++i)
          errors[i] = QuelixError::general(
              fmt::format("electric_field_at_points: engine init failed: {}", e.what()));
        return;
      }
      for (std::size_t i = lo; i < hi; ++i) {
        try {
          const Vec3& p = points[i];
          // The probe must be set before electronic_field, which evaluates whatever single charge
          // the engine currently holds.
          const int rc = set_single_charge(*eng, p);
          if (rc < 0)
            throw QuelixError::general(
                fmt::format("electric_field_at_points: set_point_charges failed (rc={})", rc));
          Vec3 e = electronic_field(*eng, basis, density);
          for (const core::Atom& atom : mol.atoms) {
            const double z = z_eff(atom);
            if (atom.ghost || z == 0.0) continue;
            const Vec3 d{p[0] - atom.position[0], p[1] - atom.position[1], p[2] - atom.position[2]};
            const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            if (r < 1e-12)
              throw QuelixError::general(
                  "electric_field_at_points: probe point coincides with a QM nucleus (field "
                  "diverges)");
            // d runs from nucleus to probe, so a positive nucleus pushes the field outward; the
            // electronic part already in e carries its own sign.
            const double f = z / (r * r * r);
            for (int c = 0; c < 3; ++c) e[c] += f * d[c];
          }
          out[i] = e;
        } catch (const QuelixError& e) {
          errors[i] = e;
        }
      }
    });
  });
  for (auto& e : errors)
    if (e) throw *e;
  return out;
}

integrals::SiteBasis make_dipole_site_basis(const PolarizableSites& sites) {
  std::vector<integrals::Site> s;
  for (const PolarizableSite& p : sites.sites) s.push_back({p.position, sites.dipole_exponent});
  // The 1 is the angular momentum, giving p shells; all sites share one exponent, the same one
  // induce passes to dipole_scale.
  return integrals::SiteBasis::create(s, 1);
}

std::vector<Vec3> permanent_field_at_sites(const PolarizableSites& sites,
                                           const core::ExternalPotential* ext) {
  std::vector<Vec3> e(sites.sites.size(), Vec3{0.0, 0.0, 0.0});
  const auto charges = detail::charges_of(ext);
  for (std::size_t j = 0; j < sites.sites.size(); ++j) {
    const Vec3& rj = sites.sites[j].position;
    for (const auto& [q, r] : charges) {
      if (detail::charge_skipped(sites, j, r)) continue;
      const Vec3 d{rj[0] - r[0], rj[1] - r[1], rj[2] - r[2]};
      const double dd = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      // Reached when an earlier site at the same spot decided the skip test and is not excluded
      // with j; the division below would otherwise diverge.
      if (dd < 1e-12) continue;
      const double f = q / (dd * dd * dd);
      for (int c = 0; c < 3; ++c) e[j][c] += f * d[c];
    }
  }
  return e;
}

namespace {

// The refusal of an indefinite relay matrix, naming the closest pair of coupled sites
// (the first such pair in site order on a tie).
QuelixError not_positive_definite(const PolarizableSites& sites) {
  const std::size_t n = sites.sites.size();
  std::size_t bi = 0, bj = 0;
  double best = HUGE_VAL;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      if (detail::excluded(sites, i, j)) continue;
      const Vec3& p = sites.sites[i].position;
      const Vec3& q = sites.sites[j].position;
      const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
      const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
      // The strict comparison keeps the first pair on a tie. Distance alone decides, so the pair
      // named need not be the most strongly coupled one when polarisabilities differ.
      if (r < best) {
        best = r;
        bi = i;
        bj = j;
      }
    }
  return QuelixError::general(fmt::format(
      "polarizable::induce: polarisation catastrophe: the induced-dipole equations have no "
      "stable solution (relay matrix not positive definite); closest coupled sites {} and {} "
      "are {} bohr apart (alpha {} and {} bohr^3) — damp the coupling more strongly (a smaller "
      "positive thole_a), exclude the pair, or move the sites apart",
      bi, bj, core::shortest(best), core::shortest(sites.sites[bi].alpha),
      core::shortest(sites.sites[bj].alpha)));
}

}  // namespace

// Row and column 3 * site + axis address one dipole component throughout. Every alpha is checked
// before the coupling loop, because damped_tensor takes a root of their product.
Mat solve_induction(const PolarizableSites& sites, const std::vector<Vec3>& field) {
  const std::size_t n = sites.sites.size();
  const auto m = static_cast<Eigen::Index>(3 * n);
  Mat a = Mat::Zero(m, m);
  for (std::size_t j = 0; j < n; ++j) {
    const double alpha = sites.sites[j].alpha;
    if (!(std::isfinite(alpha) && alpha > 0.0))
      throw QuelixError::general(
          fmt::format("polarizable::induce: site {} has non-positive or non-finite alpha = {}", j,
                      core::shortest(alpha)));
    for (int c = 0; c < 3; ++c) a(static_cast<Eigen::Index>(3 * j + c), static_cast<Eigen::Index>(3 * j + c)) = 1.0 / alpha;
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      // An excluded pair keeps its zero block, so the two dipoles do not act on each other
      // directly but may still couple through a third site.
      if (i == j || detail::excluded(sites, i, j)) continue;
      const auto t = detail::damped_tensor(sites, i, j, sites.sites[i].position, sites.sites[j].position);
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y)
          a(static_cast<Eigen::Index>(3 * i + x), static_cast<Eigen::Index>(3 * j + y)) = -t[x][y];
    }
  std::vector<double> mu(3 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) mu[3 * i + c] = field[i][c];
  if (n == 0) return Mat::Zero(0, 3);
  // Checked ahead of LAPACK so that NaN or infinity, for instance from coincident sites, gets its
  // own message and is not mistaken for a polarisation catastrophe.
  for (Eigen::Index k = 0; k < a.size(); ++k)
    if (!std::isfinite(a.data()[k]))
      throw QuelixError::lapack(
          "polarizable induction dense solve failed: relay matrix has a non-finite entry");
  for (const double v : mu)
    if (!std::isfinite(v))
      throw QuelixError::lapack(
          "polarizable induction dense solve failed: field has a non-finite entry");
  // The dipoles minimise 1/2 mu^T A mu - mu^T E0 only when A is positive definite; an
  // indefinite A (sites so close that the damped coupling outweighs 1/alpha) has a
  // saddle point whose "energy" -1/2 mu.E0 can be positive and whose dipoles grow
  // without bound as the sites approach: a polarisation catastrophe, refused here. The
  // Cholesky factor is both that test and the solve (A is symmetric).
  const auto ln = static_cast<lapack_int>(m);
  const lapack_int info = core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    lapack_int rc = LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', ln, a.data(), ln);
    // Runs only on a successful factorisation and overwrites mu, which held the field, with the
    // dipoles.
    if (rc == 0) rc = LAPACKE_dpotrs(LAPACK_ROW_MAJOR, 'L', ln, 1, a.data(), ln, mu.data(), 1);
    return rc;
  });
  // A positive info comes from dpotrf alone and means a leading minor is not positive. Two
  // undamped sites with alpha = 8 at 2 bohr show it: along their axis 1/alpha - 2/r^3 = 0.125 -
  // 0.25 is negative.
  if (info > 0) throw not_positive_definite(sites);
  if (info < 0)
    throw QuelixError::lapack(fmt::format(
        "polarizable induction dense solve failed: argument {} of the factorisation is invalid",
        -info));
  Mat out(static_cast<Eigen::Index>(n), 3);
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) out(static_cast<Eigen::Index>(i), c) = mu[3 * i + c];
  return out;
}

InductionResult induce(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                       const core::ExternalPotential* ext, const PolarizableSites& sites,
                       const integrals::SiteBasis* site_basis, const Mat& density) {
  const std::size_t n = sites.sites.size();
  const auto nbf = static_cast<Eigen::Index>(basis.nbasis);
  InductionResult r;
  r.dipoles = Mat::Zero(static_cast<Eigen::Index>(n), 3);
  r.fock_operator = Mat::Zero(nbf, nbf);
  // Returning here comes before the site-basis assertion, so a null site_basis is accepted when
  // there are no sites.
  if (n == 0) return r;
  // The relay matrix grows with the square of the site count: 4000 sites mean 12000 x 12000
  // doubles, about 1.15 GB.
  if (n > sites.max_sites_dense)
    throw QuelixError::general(fmt::format(
        "polarizable::induce: {} sites exceeds max_sites_dense = {} (dense (3N)x(3N) solve only "
        "in this phase \u2014 see the module doc)",
        n, sites.max_sites_dense));
  QUELIX_ASSERT(site_basis != nullptr && site_basis->site_shell.size() == n,
                "induce: the site basis must hold one p shell per site");
  std::vector<Vec3> pos;
  for (const PolarizableSite& s : sites.sites) pos.push_back(s.position);
  std::vector<Vec3> e0 = electric_field_at_points(mol, basis, density, pos);
  const std::vector<Vec3> ep = permanent_field_at_sites(sites, ext);
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) e0[i][c] += ep[i][c];
  r.dipoles = solve_induction(sites, e0);
  // Uses the same total field that drove the solve, external charges included. One site with alpha
  // = 10 in a field of 0.01 gets a dipole of 0.1 and an energy of -0.0005.
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) r.energy -= 0.5 * r.dipoles(static_cast<Eigen::Index>(i), c) * e0[i][c];

  const double s = detail::dipole_scale(sites.dipole_exponent);
  integrals::Engine eng = integrals::Engine::new_3center(integrals::Operator::coulomb(), basis,
                                                         site_basis->prepared, 1e-14);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = site_basis->site_shell[i];
    // The site shell's functions are p_y, p_z, p_x.
    const double w[3] = {-s * r.dipoles(static_cast<Eigen::Index>(i), 1),
                         -s * r.dipoles(static_cast<Eigen::Index>(i), 2),
                         -s * r.dipoles(static_cast<Eigen::Index>(i), 0)};
    // Both orders of each shell pair are visited, so the operator fills both triangles and needs
    // no mirroring step.
    for (std::size_t a = 0; a < basis.nshells; ++a)
      for (std::size_t b = 0; b < basis.nshells; ++b) {
        const std::size_t na = basis.shell_dims[a], nb = basis.shell_dims[b];
        if (na == 0 || nb == 0) continue;
        std::span<const double> blk = eng.compute_eri3(basis, site_basis->prepared, p, a, b);
        // An empty block means the engine returned no integrals for this triple, which then adds
        // nothing.
        if (blk.empty()) continue;
        const std::size_t oa = basis.shell_offsets[a], ob = basis.shell_offsets[b];
        // The block is stored with the p component slowest, then the function of a, then that of
        // b. With na = 3 and nb = 2, c = 1, m = 2, k = 0 reads element (3 + 2) * 2 = 10. The
        // weights are negative because electrons carry negative charge.
        for (std::size_t c = 0; c < 3; ++c)
          for (std::size_t m = 0; m < na; ++m)
            for (std::size_t k = 0; k < nb; ++k)
              r.fock_operator(static_cast<Eigen::Index>(oa + m), static_cast<Eigen::Index>(ob + k)) +=
                  w[c] * blk[(c * na + m) * nb + k];
      }
  }
  return r;
}

}  // namespace quelix::pcm
