/*
 * Builds the molecular surface for the continuum solvent models as a list of weighted points on
 * atom-centred spheres. make_sphere derives a smooth switching zone from the radius and the number
 * of Lebedev points, and sweep_surface walks the points and fades out those that lie inside
 * neighbouring spheres. CosmoCavity::build and build_cavity share this sweep but differ in their
 * radii, ghost handling and stored data. Points come out ordered by atom and then by Lebedev
 * index.
 */
#include "quelix/pcm/cavity.hpp"

#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/pcm/options.hpp"
#include "quelix/pcm/radii.hpp"
#include "quelix/quadrature/lebedev.hpp"

namespace quelix::pcm {

namespace {

constexpr double kPi = 3.141592653589793;

// One sphere of a surface: its atom, centre, radius, switching width and inner radius.
struct Sphere {
  // Index into mol.atoms, kept unchanged when ghosts are left out, so it can still look up the
  // atom afterwards.
  std::size_t atom = 0;
  std::array<double, 3> centre{};
  double r = 0.0;
  double r_sw = 0.0;
  double r_in = 0.0;
};

// The switching zone narrows as the rule gets finer. For r = 2 and 14 points r_sw is 2, ratio is
// 1, alpha is about 0.518 and r_in about 0.964.
Sphere make_sphere(std::size_t atom, const core::Atom& a, double r, std::size_t npts) {
  Sphere s{atom, a.position, r, 0.0, 0.0};
  s.r_sw = r * std::sqrt(14.0 / static_cast<double>(npts));
  // The square of ratio is npts / 14, whatever the radius, so for one point or more the root below
  // has a positive argument.
  const double ratio = r / s.r_sw;
  const double alpha = 0.5 + ratio - std::sqrt(ratio * ratio - 1.0 / 28.0);
  s.r_in = r - alpha * s.r_sw;
  return s;
}

// Product of the switching steps of every partner sphere (other than `self`) at p; it
// stops once exactly 0.
double switching_value(const std::array<double, 3>& p, const std::vector<Sphere>& partners,
                       std::size_t self_atom) {
  double f = 1.0;
  for (const Sphere& j : partners) {
    // A sphere must not switch off its own points. The test compares atom indices rather than
    // positions.
    if (j.atom == self_atom) continue;
    const double dx = p[0] - j.centre[0], dy = p[1] - j.centre[1], dz = p[2] - j.centre[2];
    // x is 0 at the inner radius of the partner and 1 a distance r_sw further out; nearer points
    // are fully buried, farther ones fully exposed.
    const double x = (std::sqrt(dx * dx + dy * dy + dz * dz) - j.r_in) / j.r_sw;
    f *= switching_step(x);
    if (f == 0.0) break;
  }
  return f;
}

// Walks the sphere points in order and hands every kept one to `keep`
// (sphere, Lebedev direction, weight, switching value).
template <class Keep>
void sweep_surface(const std::vector<Sphere>& spheres, const std::vector<Sphere>& partners,
                   const quadrature::LebedevRule& rule, Keep&& keep) {
  const std::size_t n = std::min(rule.points.size(), rule.weights.size());
  for (const Sphere& s : spheres) {
    for (std::size_t l = 0; l < n; ++l) {
      const auto& u = rule.points[l];
      const std::array<double, 3> p{s.centre[0] + s.r * u[0], s.centre[1] + s.r * u[1],
                                    s.centre[2] + s.r * u[2]};
      const double f = switching_value(p, partners, s.atom);
      const double w = rule.weights[l];
      // Dropping vanishing products also protects the callers, which divide by sqrt(w), and the
      // smeared S diagonal, which divides by f.
      if (w * f <= 1e-16) continue;  // a NaN product is kept
      keep(s, p, u, w, f);
    }
  }
}

}  // namespace

// Smooth step from 0 to 1 whose first and second derivatives vanish at both ends, so surface areas
// change smoothly as atoms move. At x = 0.5 it gives 0.125 * (10 - 7.5 + 1.5) = 0.5.
double switching_step(double x) {
  if (std::abs(x) < 1e-8) x = 0.0;
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return x * x * x * (10.0 - 15.0 * x + 6.0 * x * x);
}

// Factor that sets the Gaussian width of a surface charge, looked up by Lebedev rule. Callers
// divide it by the square root of the unswitched patch area to get zeta.
double gaussian_xi(std::uint64_t lebedev_order) {
  switch (lebedev_order) {
    case 6: return 4.84566077868;
    case 14: return 4.86458714334;
    case 26: return 4.85478226219;
    case 50: return 4.89250673295;
    case 110: return 4.90101060987;
    case 302: return 4.90498088169;
    default:
      QUELIX_ASSERT(false, fmt::format("gaussian_xi_table: lebedev_order {} not in the validated "
                                       "set {{6,14,26,50,110,302}} -- CosmoConfig::validate should "
                                       "have rejected this earlier",
                                       lebedev_order));
  }
  // Reached only if the assertion in the default case lets control continue.
  return 0.0;
}

CosmoCavity CosmoCavity::build(const core::Molecule& mol, const CosmoConfig& cfg) {
  validate(cfg);
  const quadrature::LebedevRule rule = quadrature::lebedev(cfg.lebedev_order);
  std::vector<Sphere> spheres;
  for (std::size_t a = 0; a < mol.atoms.size(); ++a) {
    const core::Atom& atom = mol.atoms[a];
    // A ghost atom neither carries points nor buries those of its neighbours.
    if (atom.ghost) continue;
    spheres.push_back(make_sphere(a, atom, cosmo_radius_bohr(atom.z) * cfg.radius_scale,
                                  rule.points.size()));
  }
  if (spheres.empty())
    throw QuelixError::general("cosmo: no real (non-ghost) atoms to build a cavity around");
  const double xi = gaussian_xi(cfg.lebedev_order);
  CosmoCavity cav;
  sweep_surface(spheres, spheres, rule,
                [&](const Sphere& s, const std::array<double, 3>& p, const std::array<double, 3>&,
                    double w, double f) {
                  // The area carries the switching value f, while zeta uses the patch area without
                  // it. If the weights sum to one, a lone sphere of radius r adds up to 4 pi r^2.
                  cav.segments_.push_back({p, w * 4.0 * kPi * s.r * s.r * f,
                                           xi / (std::sqrt(4.0 * kPi * w) * s.r), f});
                });
  if (cav.segments_.empty())
    throw QuelixError::general(
        "cosmo: cavity construction produced zero exposed surface segments (fully buried "
        "geometry?)");
  return cav;
}

// Like CosmoCavity::build, but it keeps the outward normal, sphere radius and atom index that the
// D matrix and later lookups need, and ghosts are optional.
std::vector<Tessera> build_cavity(const core::Molecule& mol, const CavityOptions& opt) {
  if (mol.atoms.empty()) throw QuelixError::general("build_cavity: molecule has no atoms");
  if (!quadrature::lebedev_supported(opt.lebedev_order))
    throw QuelixError::general(
        fmt::format("build_cavity: unsupported lebedev_order {}", opt.lebedev_order));
  const quadrature::LebedevRule rule = quadrature::lebedev(opt.lebedev_order);
  const std::size_t npts = rule.points.size();
  std::vector<Sphere> all;
  for (std::size_t a = 0; a < mol.atoms.size(); ++a)
    all.push_back(
        make_sphere(a, mol.atoms[a], pcm_radius_bohr(mol.atoms[a].z) * opt.radius_scale, npts));
  std::vector<Sphere> partners;
  for (const Sphere& s : all) {
    // The filtered list serves twice, as the spheres to sweep and as the ones that bury points, so
    // an excluded ghost has no influence at all.
    if (!(opt.exclude_ghosts && mol.atoms[s.atom].ghost)) partners.push_back(s);
  }
  const double xi = gaussian_xi(opt.lebedev_order);
  std::vector<Tessera> out;
  // Spheres are checked as they are reached, so walk them one at a time.
  for (const Sphere& s : partners) {
    if (!(std::isfinite(s.r) && s.r > 0.0))
      throw QuelixError::general(fmt::format("build_cavity: non-positive/finite radius {} for atom {} (Z={})",
                                             core::shortest(s.r), s.atom, mol.atoms[s.atom].z));
    // One sphere is swept per call, but it is still switched against the whole partners list.
    sweep_surface({s}, partners, rule,
                  [&](const Sphere& sp, const std::array<double, 3>& p,
                      const std::array<double, 3>& u, double w, double f) {
                    out.push_back({p, u, w * 4.0 * kPi * sp.r * sp.r * f, sp.r, sp.atom,
                                   xi / (std::sqrt(4.0 * kPi * w) * sp.r), f});
                  });
  }
  if (out.empty())
    throw QuelixError::general(
        "build_cavity: zero surviving tesserae (every point on every sphere's switching weight "
        "underflowed — degenerate/overlapping geometry, or a single-atom molecule with no "
        "exposed surface)");
  return out;
}

}  // namespace quelix::pcm
