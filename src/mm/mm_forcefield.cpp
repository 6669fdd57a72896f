/*
 * Computes classical force-field energies and their analytic gradients in atomic units, for a
 * whole structure or for the part of a QM/MM system that the SCF does not cover. A topology is
 * checked once on creation, when the excluded and 1-4 pair sets are derived from its bonds; the
 * energy loop then trusts its indices and looks pairs up in those sets. The QM/MM routine builds
 * two reduced topologies, one for bonded terms and one for MM pairs, runs the same energy loop on
 * both and adds the Lennard-Jones terms between the regions. Gradients are dE/dx throughout, not
 * forces.
 */
#include "quelix/mm/mm_forcefield.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/units.hpp"

namespace quelix::mm {

namespace {

// Hartree per kcal/mol: 100 kcal/mol becomes about 0.159 hartree.
constexpr double kKcalToHartree = 0.0015936014378007623;
constexpr double kDegToRad = 3.141592653589793 / 180.0;

void check_index(const char* what, std::uint64_t idx, std::size_t n) {
  if (idx >= n)
    throw QuelixError::general(
        fmt::format("MmTopology::new: {} index {} out of range ({} atoms)", what, idx, n));
}

Vec3 row(const Mat& m, std::uint64_t i) {
  const auto r = static_cast<Eigen::Index>(i);
  return {m(r, 0), m(r, 1), m(r, 2)};
}
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// Adds to the row and never overwrites it, since one atom takes part in many terms. Callers choose
// the sign through f.
void add_row(Mat& g, std::uint64_t i, const Vec3& v, double f) {
  const auto r = static_cast<Eigen::Index>(i);
  for (int c = 0; c < 3; ++c) g(r, c) += f * v[c];
}

// Lennard-Jones pair with Lorentz-Berthelot mixing: energy and dE/dr.
std::pair<double, double> lj_pair(const LjParams& a, const LjParams& b, double r, double scale) {
  // Sigma is the arithmetic mean and epsilon the geometric mean: sigmas 6 and 7 give 6.5, epsilons
  // 1e-4 and 4e-4 give 2e-4. A zero epsilon on either atom therefore switches the pair off.
  const double sigma = (a.sigma + b.sigma) * 0.5;
  const double eps = std::sqrt(a.epsilon * b.epsilon);
  const double s2 = (sigma / r) * (sigma / r);
  const double x = s2 * s2 * s2;
  // At r = sigma, x is 1 and the energy is zero. At the minimum x is 1/2, where 6x - 12x² vanishes
  // and the energy is -eps times the scale. The second value is dE/dr, so callers divide by r
  // before multiplying by the separation vector.
  return {4.0 * scale * eps * (x * x - x), 4.0 * scale * eps * (6.0 * x - 12.0 * x * x) / r};
}

}  // namespace

// Checks sizes and indices first, because the adjacency lists below and the later energy loops
// index without checks. The pair sets follow from the bonds alone; angles and torsions do not
// affect them.
MmTopology MmTopology::create(std::vector<double> charges, std::vector<LjParams> lj,
                              std::vector<Bond> bonds, std::vector<Angle> angles,
                              std::vector<Torsion> torsions) {
  const std::size_t n = charges.size();
  if (lj.size() != n)
    throw QuelixError::general(
        fmt::format("MmTopology::new: {} charges but {} LJ params", n, lj.size()));
  for (const Bond& b : bonds) {
    check_index("bond", b.i, n);
    check_index("bond", b.j, n);
  }
  for (const Angle& a : angles) {
    check_index("angle", a.i, n);
    check_index("angle", a.j, n);
    check_index("angle", a.k, n);
  }
  for (const Torsion& t : torsions) {
    check_index("torsion", t.i, n);
    check_index("torsion", t.j, n);
    check_index("torsion", t.k, n);
    check_index("torsion", t.l, n);
    // A periodicity of zero would make the torsion energy independent of the angle.
    if (t.periodicity == 0)
      throw QuelixError::general("MmTopology::new: torsion periodicity must be >= 1");
  }
  std::vector<std::vector<std::uint64_t>> adj(n);
  for (const Bond& b : bonds) {
    adj[b.i].push_back(b.j);
    adj[b.j].push_back(b.i);
  }
  MmTopology t;
  // Shortest bond distance up to three from every atom, by breadth-first layers.
  std::vector<int> depth(n, -1);
  for (std::uint64_t a = 0; a < n; ++a) {
    // `seen` records the atoms reached from a, so that only their depths need resetting before the
    // next start atom, not the whole array.
    std::vector<std::uint64_t> seen{a}, layer{a};
    depth[a] = 0;
    for (int d = 1; d <= 3; ++d) {
      std::vector<std::uint64_t> next;
      for (std::uint64_t u : layer)
        for (std::uint64_t v : adj[u])
          if (depth[v] < 0) {
            // The first layer to reach an atom fixes its depth, so the shortest path wins. In a
            // five-membered ring, atoms 0 and 2 are two bonds apart one way and three the other;
            // they stay at depth 2 and are excluded.
            depth[v] = d;
            next.push_back(v);
            seen.push_back(v);
          }
      layer = std::move(next);
    }
    for (std::uint64_t b : seen) {
      if (b == a) continue;
      // Keys hold the smaller index first, the form the pair loops look up. In the chain
      // 0-1-2-3-4, atom 0 gives excluded pairs (0,1) and (0,2) and the 1-4 pair (0,3), while (0,4)
      // is in neither set and interacts in full.
      const IndexPair p{std::min(a, b), std::max(a, b)};
      if (depth[b] == 1 || depth[b] == 2) t.excluded.insert(p);
      if (depth[b] == 3) t.one_four.insert(p);
    }
    for (std::uint64_t b : seen) depth[b] = -1;
  }
  // Exclusion takes precedence: a pair one or two bonds apart never counts as 1-4.
  for (const IndexPair& p : t.excluded) t.one_four.erase(p);
  t.charges = std::move(charges);
  t.lj = std::move(lj);
  t.bonds = std::move(bonds);
  t.angles = std::move(angles);
  t.torsions = std::move(torsions);
  return t;
}

// Takes kcal/mol, angstrom and degrees; the charges pass through unchanged. The sigma expected
// here is the distance of zero energy, as lj_pair uses it, not a radius at the minimum.
MmTopology MmTopology::from_amber_units(std::vector<double> charges, std::vector<LjParams> lj,
                                        std::vector<Bond> bonds, std::vector<Angle> angles,
                                        std::vector<Torsion> torsions) {
  for (LjParams& p : lj) {
    p.sigma *= core::kBohrPerAngstrom;
    p.epsilon *= kKcalToHartree;
  }
  for (Bond& b : bonds) {
    // The constant is an energy per squared length, so the length factor divides: 300 kcal/mol/Å²
    // becomes about 0.134 hartree/bohr².
    b.k = b.k * kKcalToHartree / core::kBohrPerAngstrom2;
    b.r0 *= core::kBohrPerAngstrom;
  }
  for (Angle& a : angles) {
    // Only the reference angle is converted from degrees (109.5 becomes about 1.911); the force
    // constant is already per squared radian.
    a.k_theta *= kKcalToHartree;
    a.theta0 *= kDegToRad;
  }
  for (Torsion& t : torsions) {
    t.k_phi *= kKcalToHartree;
    t.phase *= kDegToRad;
  }
  return create(std::move(charges), std::move(lj), std::move(bonds), std::move(angles),
                std::move(torsions));
}

// Sums the bonded terms first, then the pairs i < j without a cutoff or periodic images, so the
// cost grows with the square of the atom count. Coordinates are in bohr, one row per topology
// atom.
MmEnergy mm_energy_gradient(const MmTopology& top, const Mat& coords) {
  const std::size_t n = top.natoms();
  if (coords.rows() != static_cast<Eigen::Index>(n) || coords.cols() != 3)
    throw QuelixError::general(
        fmt::format("coords shape ({}, {}) != ({}, 3) matching the topology's {} atoms",
                    coords.rows(), coords.cols(), n, n));
  MmEnergy e;
  e.gradient = Mat::Zero(static_cast<Eigen::Index>(n), 3);
  Mat& g = e.gradient;
  for (const Bond& b : top.bonds) {
    const Vec3 d = sub(row(coords, b.i), row(coords, b.j));
    const double r = std::sqrt(dot(d, d));
    // The harmonic term has no factor 1/2, hence the 2 in the derivative. With k = 0.1, r0 = 2 and
    // r = 2.5 the energy is 0.025 and dE/dr is 0.1; f is 0.04, which times the vector of length
    // 2.5 gives 0.1 again.
    e.bond += b.k * (r - b.r0) * (r - b.r0);
    const double f = 2.0 * b.k * (r - b.r0) / r;
    add_row(g, b.i, d, f);
    add_row(g, b.j, d, -f);
  }
  for (const Angle& an : top.angles) {
    const Vec3 rj = row(coords, an.j);
    const Vec3 a = sub(row(coords, an.i), rj);
    const Vec3 b = sub(row(coords, an.k), rj);
    const double la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b));
    // Rounding can push the cosine of a nearly straight angle just past 1 in magnitude, where acos
    // would return NaN.
    const double c = std::clamp(dot(a, b) / (la * lb), -1.0, 1.0);
    const double theta = std::acos(c);
    e.angle += an.k_theta * (theta - an.theta0) * (theta - an.theta0);
    // At an exactly straight (or folded) angle the direction of bending is undefined:
    // the term keeps its energy and gives no gradient, as a collinear torsion does.
    const double sin_theta = std::sin(theta);
    if (!(std::abs(sin_theta) > 1e-12)) continue;
    const double u = 2.0 * an.k_theta * (theta - an.theta0);
    // The derivative of acos. di and dk become the derivatives of theta with respect to the two
    // outer atoms, and u is dE/dtheta.
    const double h = -1.0 / sin_theta;
    Vec3 di{}, dk{};
    for (int x = 0; x < 3; ++x) {
      di[x] = h * (b[x] / (la * lb) - c * a[x] / (la * la));
      dk[x] = h * (a[x] / (la * lb) - c * b[x] / (lb * lb));
    }
    add_row(g, an.i, di, u);
    add_row(g, an.k, dk, u);
    // The centre atom takes minus the sum of both outer contributions, so moving the whole angle
    // rigidly changes nothing.
    add_row(g, an.j, di, -u);
    add_row(g, an.j, dk, -u);
  }
  for (const Torsion& t : top.torsions) {
    const Vec3 rj = row(coords, t.j), rk = row(coords, t.k);
    const Vec3 a = sub(row(coords, t.i), rj);
    const Vec3 b = sub(rk, rj);
    const Vec3 c = sub(rk, row(coords, t.l));
    // Normals of the planes i-j-k and j-k-l. Their squared lengths vanish when three consecutive
    // atoms lie on a line, and the dihedral is then undefined.
    const Vec3 m = cross(a, b), w = cross(b, c);
    const double mm = dot(m, m), ww = dot(w, w);
    const double n_f = static_cast<double>(t.periodicity);
    double phi = 0.0;
    // A collinear torsion keeps phi = 0: its energy is still counted, for example 2 k_phi at zero
    // phase, but it adds no gradient.
    const bool collinear = mm <= 1e-20 || ww <= 1e-20;
    if (!collinear) {
      phi = std::acos(std::clamp(dot(m, w) / std::sqrt(mm * ww), -1.0, 1.0));
      // acos only returns values from 0 to pi; the side of the plane on which atom i lies supplies
      // the sign. Without it dE/dphi would point the wrong way for half of all conformations.
      if (dot(a, w) < 0.0) phi = -phi;
    }
    e.torsion += t.k_phi * (1.0 + std::cos(n_f * phi - t.phase));
    const double bb = dot(b, b);
    const double lb = std::sqrt(bb);
    if (collinear || !(lb > 1e-20)) continue;
    const double de = -n_f * t.k_phi * std::sin(n_f * phi - t.phase);
    Vec3 gi{}, gl{};
    for (int x = 0; x < 3; ++x) {
      gi[x] = lb * m[x] / mm;
      gl[x] = -lb * w[x] / ww;
    }
    // p and q are the projections of the outer bonds on the central one, as fractions of its
    // length. They share the end-atom gradients between j and k so that the four contributions
    // cancel: for gi the factors are 1, p - 1 and -p.
    const double p = dot(a, b) / bb, q = dot(c, b) / bb;
    add_row(g, t.i, gi, de);
    add_row(g, t.l, gl, de);
    add_row(g, t.j, gi, de * (p - 1.0));
    add_row(g, t.j, gl, -de * q);
    add_row(g, t.k, gl, de * (q - 1.0));
    add_row(g, t.k, gi, -de * p);
  }
  const bool any_excluded = !top.excluded.empty();
  const bool any_14 = !top.one_four.empty();
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = i + 1; j < n; ++j) {
      const IndexPair p{i, j};
      // An excluded pair loses both its Lennard-Jones and its Coulomb term.
      if (any_excluded && top.excluded.count(p) != 0) continue;
      const bool is14 = any_14 && top.one_four.count(p) != 0;
      const double s_lj = is14 ? top.lj_14_scale : 1.0;
      const double s_c = is14 ? top.coulomb_14_scale : 1.0;
      const Vec3 d = sub(row(coords, i), row(coords, j));
      const double r = std::sqrt(dot(d, d));
      double dedr = 0.0;
      const double epsprod = top.lj[i].epsilon * top.lj[j].epsilon;
      // Pairs without parameters are skipped before any division by r, so atoms with zero charge
      // and zero epsilon cost little and cannot add an infinity, even at equal positions.
      if (s_lj != 0.0 && epsprod != 0.0) {
        const auto [el, dl] = lj_pair(top.lj[i], top.lj[j], r, s_lj);
        e.lj += el;
        dedr += dl;
      }
      const double qq = top.charges[i] * top.charges[j];
      if (s_c != 0.0 && qq != 0.0) {
        e.coulomb += s_c * qq / r;
        dedr += -s_c * qq / (r * r);
      }
      if (dedr != 0.0) {
        add_row(g, i, d, dedr / r);
        add_row(g, j, d, -dedr / r);
      }
    }
  }
  e.total = e.bond + e.angle + e.torsion + e.lj + e.coulomb;
  return e;
}

// Lennard-Jones between two separate atom lists, each with its own gradient in its own order.
// `pair_scale` has one row per QM atom and one column per MM atom; null means full strength for
// every pair. There is no Coulomb term here.
QmMmLj qm_mm_lj_energy_gradient(const std::vector<LjParams>& qm_lj, const Mat& qm_coords,
                                const std::vector<LjParams>& mm_lj, const Mat& mm_coords,
                                const Mat* pair_scale) {
  QmMmLj out;
  out.qm_gradient = Mat::Zero(static_cast<Eigen::Index>(qm_lj.size()), 3);
  out.mm_gradient = Mat::Zero(static_cast<Eigen::Index>(mm_lj.size()), 3);
  for (std::size_t a = 0; a < qm_lj.size(); ++a) {
    if (qm_lj[a].epsilon == 0.0) continue;
    for (std::size_t b = 0; b < mm_lj.size(); ++b) {
      if (mm_lj[b].epsilon == 0.0) continue;
      const double scale = pair_scale != nullptr
                               ? (*pair_scale)(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b))
                               : 1.0;
      if (scale == 0.0) continue;
      const Vec3 d = sub(row(qm_coords, a), row(mm_coords, b));
      const double r = std::sqrt(dot(d, d));
      const auto [el, dl] = lj_pair(qm_lj[a], mm_lj[b], r, scale);
      out.energy += el;
      add_row(out.qm_gradient, a, d, dl / r);
      add_row(out.mm_gradient, b, d, -dl / r);
    }
  }
  return out;
}

// Adds what the SCF leaves out: bonded terms that touch at least one MM atom, MM-MM pairs, and
// Lennard-Jones between the regions. Electrostatics between the regions are not counted here,
// since the SCF sees the embedding charges.
MmEnergy qmmm_mm_terms(const QmmmSystem& system, const MmTopology& top, const Mat& coords_full) {
  const std::size_t n = system.natoms();
  if (top.natoms() != n)
    throw QuelixError::general(fmt::format(
        "qmmm_mm_terms: topology has {} atoms but the QM/MM system has {}", top.natoms(), n));
  if (coords_full.rows() != static_cast<Eigen::Index>(n) || coords_full.cols() != 3)
    throw QuelixError::general(fmt::format("qmmm_mm_terms: coords_full shape ({}, {}) != ({}, 3)",
                                           coords_full.rows(), coords_full.cols(), n));
  std::vector<bool> qm(n, false);
  for (std::uint64_t i : system.qm_indices) qm[i] = true;
  MmEnergy bonded, pairs;
  MmTopology nb;  // the pair sets of the complete bond graph, QM atoms included
  try {
    // A term goes only when all its atoms are QM, because the SCF already describes it. With QM
    // atoms 0 and 1, bond (0,1) is dropped and the cut bond (1,2) stays.
    std::vector<Bond> bonds;
    for (const Bond& b : top.bonds)
      if (!(qm[b.i] && qm[b.j])) bonds.push_back(b);
    std::vector<Angle> angles;
    for (const Angle& a : top.angles)
      if (!(qm[a.i] && qm[a.j] && qm[a.k])) angles.push_back(a);
    std::vector<Torsion> torsions;
    for (const Torsion& t : top.torsions)
      if (!(qm[t.i] && qm[t.j] && qm[t.k] && qm[t.l])) torsions.push_back(t);
    bonded = mm_energy_gradient(
        MmTopology::create(std::vector<double>(n, 0.0), std::vector<LjParams>(n), std::move(bonds),
                           std::move(angles), std::move(torsions)),
        coords_full);
    // QM atoms keep zero charge in this run, so its Coulomb sum covers MM-MM pairs only.
    std::vector<double> q(n, 0.0);
    std::vector<LjParams> lj(n);
    for (std::size_t i = 0; i < n; ++i)
      if (!qm[i]) {
        q[i] = top.charges[i];
        lj[i] = top.lj[i];
      }
    std::vector<Bond> graph = top.bonds;
    // The bonds stay in the graph but carry no energy, since `bonded` has counted them. They are
    // needed for the pair sets: two MM atoms bonded to the same QM atom are two bonds apart and
    // must be excluded.
    for (Bond& b : graph) b.k = 0.0;
    nb = MmTopology::create(std::move(q), std::move(lj), std::move(graph), {}, {});
    // create() takes no 1-4 factors, so they have to be copied before the energy call; the cross
    // terms below read lj_14_scale from here too.
    nb.lj_14_scale = top.lj_14_scale;
    nb.coulomb_14_scale = top.coulomb_14_scale;
    pairs = mm_energy_gradient(nb, coords_full);
  } catch (const QuelixError& e) {
    throw QuelixError::general(fmt::format("qmmm_mm_terms: {}", e.what()));
  }
  MmEnergy out;
  out.gradient = bonded.gradient + pairs.gradient;
  double e_qmmm = 0.0;
  if (!system.qm_indices.empty() && !system.mm_indices.empty()) {
    std::vector<LjParams> qlj, mlj;
    // Rows follow qm_indices and mm_indices, and the same two lists scatter the gradients back to
    // full-structure rows afterwards.
    Mat qc(static_cast<Eigen::Index>(system.qm_indices.size()), 3);
    Mat mc(static_cast<Eigen::Index>(system.mm_indices.size()), 3);
    for (std::size_t a = 0; a < system.qm_indices.size(); ++a) {
      qlj.push_back(top.lj[system.qm_indices[a]]);
      qc.row(static_cast<Eigen::Index>(a)) =
          coords_full.row(static_cast<Eigen::Index>(system.qm_indices[a]));
    }
    for (std::size_t b = 0; b < system.mm_indices.size(); ++b) {
      mlj.push_back(top.lj[system.mm_indices[b]]);
      mc.row(static_cast<Eigen::Index>(b)) =
          coords_full.row(static_cast<Eigen::Index>(system.mm_indices[b]));
    }
    // A QM atom and an MM atom are bonded neighbours like any other pair of the
    // structure: one or two bonds apart they do not interact (the bond and angle terms
    // stand for them), three bonds apart at the 1-4 factor. Unexcluded, the C-C pair of
    // a cut bond alone sits far up the repulsive wall of its Lennard-Jones curve.
    Mat scale = Mat::Ones(qc.rows(), mc.rows());
    if (!nb.excluded.empty() || !nb.one_four.empty())
      for (std::size_t a = 0; a < system.qm_indices.size(); ++a)
        for (std::size_t b = 0; b < system.mm_indices.size(); ++b) {
          const std::uint64_t i = system.qm_indices[a], j = system.mm_indices[b];
          // A QM atom may have the larger index of the two, so the key must be ordered before the
          // lookup.
          const IndexPair p{std::min(i, j), std::max(i, j)};
          double& f = scale(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b));
          if (nb.excluded.count(p) != 0) f = 0.0;
          else if (nb.one_four.count(p) != 0) f = nb.lj_14_scale;
        }
    const QmMmLj x = qm_mm_lj_energy_gradient(qlj, qc, mlj, mc, &scale);
    for (std::size_t a = 0; a < system.qm_indices.size(); ++a)
      out.gradient.row(static_cast<Eigen::Index>(system.qm_indices[a])) +=
          x.qm_gradient.row(static_cast<Eigen::Index>(a));
    for (std::size_t b = 0; b < system.mm_indices.size(); ++b)
      out.gradient.row(static_cast<Eigen::Index>(system.mm_indices[b])) +=
          x.mm_gradient.row(static_cast<Eigen::Index>(b));
    e_qmmm = x.energy;
  }
  out.bond = bonded.bond;
  out.angle = bonded.angle;
  out.torsion = bonded.torsion;
  out.lj = pairs.lj + e_qmmm;
  out.coulomb = pairs.coulomb;
  out.total = out.bond + out.angle + out.torsion + out.lj + out.coulomb;
  return out;
}

}  // namespace quelix::mm
