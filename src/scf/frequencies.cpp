// Finite-difference harmonic frequencies.

#include "quelix/scf/frequencies.hpp"

#include <cmath>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/scf/optimize.hpp"

#include "geometry_point.hpp"

namespace quelix::scf {

namespace {

// Hessians come in Eh/bohr^2, so masses in electron masses make the eigenvalues of the
// mass-weighted Hessian squared frequencies in atomic units.
constexpr double kAmuToElectronMass = 1822.8884862086923;
constexpr double kHartreeToWavenumber = 219474.6313632;

// The asymmetry of a Hessian of central gradient differences whose points lie on one
// potential surface. H[i][k] carries the truncation error (delta^2 / 6) E_ikkk and
// H[k][i] the error (delta^2 / 6) E_kiii; each also carries the convergence noise of
// the two gradients over 2 delta. Quartic force constants of bonds are up to about
// 7 a^2 times the quadratic ones (Morse, range a up to 1.2 / bohr), so the truncation
// part stays below 2 delta^2 max|H| per bohr^2; a gradient converged to the default
// density_conv is good to about 1e-5 Eh/bohr. Ten times their sum (2e-2 Eh/bohr^2 for
// delta = 0.005 on a Hessian of 1 Eh/bohr^2) is where the points cannot all be on one
// state: two states' gradients at one geometry differ by 1e-2 Eh/bohr and more, which
// puts 1 Eh/bohr^2 and more into the columns of the points on the other state.
constexpr double kQuarticPerQuadratic = 2.0;  // bohr^-2
constexpr double kGradientNoise = 1e-5;       // Eh/bohr
constexpr double kAsymmetrySafety = 10.0;

// Atomic mass units, indexed by Z - 1: hydrogen is entry 0 and Z = 54 the last entry. The range
// test in atom_masses has to change together with the length of this table.
constexpr double kMasses[54] = {
    1.008,     4.002602,  6.94,       9.0121831,  10.81,       12.011,     14.007,    15.999,
    18.998403163, 20.1797, 22.98976928, 24.305,   26.9815385,  28.085,     30.973761998, 32.06,
    35.45,     39.948,    39.0983,    40.078,     44.955908,   47.867,     50.9415,   51.9961,
    54.938044, 55.845,    58.933194,  58.6934,    63.546,      65.38,      69.723,    72.63,
    74.921595, 78.971,    79.904,     83.798,     85.4678,     87.62,      88.90584,  91.224,
    92.90637,  95.95,     97.90721,   101.07,     102.9055,    106.42,     107.8682,  112.414,
    114.818,   118.71,    121.76,     127.6,      126.90447,   131.293};

// lambda is an eigenvalue of the mass-weighted Hessian. Negative curvature, an imaginary
// frequency, is reported as a negative number: lambda = -1e-4 has the root 0.01 and gives about
// -2194.7 cm^-1.
double wavenumber(double lambda) {
  const double nu = std::sqrt(std::abs(lambda)) * kHartreeToWavenumber;
  return lambda < 0.0 ? -nu : nu;
}

}  // namespace

std::vector<double> atom_masses(const core::Molecule& mol) {
  std::vector<double> m;
  for (const auto& a : mol.atoms) {
    if (a.z < 1 || a.z > 54)
      throw QuelixError::general(fmt::format(
          "no atomic mass available for {} (Z={}); the mass table covers Z=1..=54", a.label, a.z));
    m.push_back(kMasses[a.z - 1]);
  }
  return m;
}

// Works from the inertia tensor about the centre of mass: for atoms on one line the smallest
// principal moment vanishes while the other two do not. Only a ratio of moments is tested, so the
// masses may be in any common unit; the Hessian analysis passes electron masses.
bool detect_linear(const core::Molecule& mol, const std::vector<double>& masses) {
  // Two atoms count as linear even if they coincide; the rank check in
  // frequencies_from_cartesian_hessian then rejects that geometry.
  if (mol.atoms.size() < 3) return true;
  const std::size_t n = std::min(masses.size(), mol.atoms.size());
  double total = 0.0;
  for (double m : masses) total += m;
  double c[3] = {0, 0, 0};
  for (std::size_t a = 0; a < n; ++a)
    for (int x = 0; x < 3; ++x) c[x] += masses[a] * mol.atoms[a].position[static_cast<std::size_t>(x)];
  for (double& v : c) v /= total;
  Mat inertia = Mat::Zero(3, 3);
  for (std::size_t a = 0; a < n; ++a) {
    double d[3], d2 = 0.0;
    for (int x = 0; x < 3; ++x) {
      d[x] = mol.atoms[a].position[static_cast<std::size_t>(x)] - c[x];
      d2 += d[x] * d[x];
    }
    // Adds m (|d|^2 delta_ij - d_i d_j). An atom of mass 2 at d = (0, 0, 3) adds 18 to xx and to
    // yy and nothing to zz.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) inertia(i, j) += masses[a] * ((i == j ? d2 : 0.0) - d[i] * d[j]);
  }
  std::vector<double> ev;
  try {
    ev = core::eigh_dc(inertia, true).values;
  } catch (const QuelixError&) {
    return false;
  }
  double lmax = 0.0;
  for (double l : ev)
    if (std::abs(l) > lmax) lmax = std::abs(l);
  // Three or more atoms at one point have only zero moments, and the ratio below would be 0/0.
  if (!(lmax > 0.0)) return false;
  // Relies on eigh_dc returning its values in ascending order, so that ev[0] is the smallest
  // moment. The absolute value admits a zero moment that rounding has pushed slightly below zero.
  return std::abs(ev[0]) / lmax < 1e-6;
}

// Mass-weights the Hessian, projects out translations and rotations, diagonalises the rest and
// sorts the eigenvectors by their overlap with the removed directions. The Hessian must be
// symmetric, because the projection uses f v in place of v^T f; frequencies_with averages it with
// its transpose first. Coordinates are numbered 3 * atom + axis throughout.
FrequencyResult frequencies_from_cartesian_hessian(const core::Molecule& mol, const Mat& hessian,
                                                   const std::vector<double>& masses) {
  const std::size_t na = mol.atoms.size();
  const auto n = static_cast<Eigen::Index>(3 * na);
  if (hessian.rows() != n || hessian.cols() != n)
    throw QuelixError::general(fmt::format("cartesian Hessian must be {}x{} for {} atoms, got ({}, {})",
                                           n, n, na, hessian.rows(), hessian.cols()));
  if (masses.size() != na)
    throw QuelixError::general(fmt::format("expected {} masses, got {}", na, masses.size()));
  std::vector<double> me(na);
  for (std::size_t a = 0; a < na; ++a) me[a] = masses[a] * kAmuToElectronMass;
  // The negated condition also rejects a NaN mass, which a plain test for me <= 0 would let
  // through.
  for (std::size_t a = 0; a < na; ++a)
    if (!(std::isfinite(me[a]) && me[a] > 0.0))
      throw QuelixError::general(fmt::format("atom {} has non-positive mass {}", a, core::shortest(me[a])));
  std::vector<double> w(static_cast<std::size_t>(n));
  // Coordinate k belongs to atom k / 3. These factors are needed a second time at the end, to turn
  // eigenvectors back into Cartesian displacements.
  for (Eigen::Index k = 0; k < n; ++k) w[static_cast<std::size_t>(k)] = 1.0 / std::sqrt(me[static_cast<std::size_t>(k / 3)]);
  Mat hmw(n, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j)
      hmw(i, j) = (hessian(i, j) * w[static_cast<std::size_t>(i)]) * w[static_cast<std::size_t>(j)];
  FrequencyResult res;
  res.is_linear = detect_linear(mol, me);

  double mt = 0.0, com[3] = {0, 0, 0};
  for (std::size_t a = 0; a < na; ++a) mt += me[a];
  for (std::size_t a = 0; a < na; ++a)
    for (int x = 0; x < 3; ++x) com[x] += me[a] * mol.atoms[a].position[static_cast<std::size_t>(x)];
  for (double& v : com) v /= mt;
  // Candidates 0 to 2 shift the molecule along x, y and z; 3 to 5 turn it about those axes, as the
  // cross product of the axis with d. The factor sqrt(m) expresses them in mass-weighted
  // coordinates. Taking d from the centre of mass makes the rotations orthogonal to the
  // translations.
  std::vector<Eigen::VectorXd> cand(6, Eigen::VectorXd::Zero(n));
  for (std::size_t a = 0; a < na; ++a) {
    const double s = std::sqrt(me[a]);
    double d[3];
    for (int x = 0; x < 3; ++x) d[x] = mol.atoms[a].position[static_cast<std::size_t>(x)] - com[x];
    const auto b = static_cast<Eigen::Index>(3 * a);
    for (int x = 0; x < 3; ++x) cand[static_cast<std::size_t>(x)][b + x] = s;
    cand[3][b + 1] = -d[2] * s; cand[3][b + 2] = d[1] * s;
    cand[4][b + 0] = d[2] * s;  cand[4][b + 2] = -d[0] * s;
    cand[5][b + 0] = -d[1] * s; cand[5][b + 1] = d[0] * s;
  }
  std::vector<Eigen::VectorXd> q;
  // Gram-Schmidt on copies of the candidates. A linear molecule along z has a zero candidate 5,
  // which is skipped before its norm is used as a divisor.
  for (Eigen::VectorXd v : cand) {
    const double n0 = v.squaredNorm();
    if (n0 == 0.0) continue;
    for (const auto& u : q) v -= u.dot(v) * u;
    const double nr = v.norm();
    // The threshold is relative to the candidate's own length. A linear molecule at a slant has
    // three nonzero rotations of which two are independent; the third shrinks to rounding noise
    // here and must not be normalised into a spurious direction.
    if (nr / std::sqrt(n0) > 1e-6) q.push_back(v / nr);
  }
  // Cross-checks the rank against the inertia test. A diatomic removes 5 of 6 coordinates and
  // keeps one vibration; a bent triatomic removes 6 of 9 and keeps three.
  const std::size_t expected = res.is_linear ? 5 : 6;
  if (q.size() != expected)
    throw QuelixError::general(fmt::format(
        "translation/rotation subspace has rank {}, expected {} for a {} molecule -- geometry may be "
        "degenerate (coincident atoms?)",
        q.size(), expected, res.is_linear ? "linear" : "nonlinear"));
  Mat f = hmw;
  for (const auto& v : q) {
    // u and s must be taken before f changes. The update is (1 - v v^T) f (1 - v v^T) multiplied
    // out, and because the vectors in q are orthonormal, applying them one by one equals
    // projecting the whole subspace at once.
    const Eigen::VectorXd u = f * v;
    const double s = v.dot(u);
    for (Eigen::Index i = 0; i < n; ++i)
      for (Eigen::Index j = 0; j < n; ++j) f(i, j) -= (u[i] * v[j] + u[j] * v[i]) - v[i] * v[j] * s;
  }
  // The update above is symmetric only up to rounding, so the two triangles are averaged before
  // the symmetric eigensolver sees them.
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = i + 1; j < n; ++j) f(i, j) = f(j, i) = (f(i, j) + f(j, i)) * 0.5;
  res.projected_hessian = f;
  const core::Eigh eig = core::eigh_dc(f, true);
  std::vector<Eigen::Index> modes;
  std::size_t ntr = 0;
  for (Eigen::Index j = 0; j < n; ++j) {
    const Eigen::VectorXd vj = eig.vectors.col(j);
    double weight = 0.0;
    // Squared length of the eigenvector's part inside the removed subspace: near 1 for a
    // translation or rotation, near 0 for a vibration. The size of the frequency could not decide
    // this, since a soft vibration may lie near zero too.
    for (const auto& v : q) weight += v.dot(vj) * v.dot(vj);
    const double nu = wavenumber(eig.values[static_cast<std::size_t>(j)]);
    if (weight > 0.5) {
      res.trans_rot_frequencies.push_back(nu);
      ++ntr;
    } else {
      res.frequencies.push_back(nu);
      modes.push_back(j);
    }
  }
  // A vibration of almost zero curvature can mix with the removed directions and blur the weights;
  // a wrong count stops the analysis instead of mislabelling modes.
  if (ntr != q.size())
    throw QuelixError::general(fmt::format(
        "projection produced {} translation/rotation eigenvectors but the subspace has rank {} -- "
        "projection is inconsistent",
        ntr, q.size()));
  res.normal_modes = Mat(static_cast<Eigen::Index>(modes.size()), n);
  // Row r belongs to res.frequencies[r]. The factor w turns the mass-weighted eigenvector into a
  // Cartesian displacement, and the row is not normalised again afterwards.
  for (std::size_t r = 0; r < modes.size(); ++r)
    for (Eigen::Index k = 0; k < n; ++k)
      res.normal_modes(static_cast<Eigen::Index>(r), k) = eig.vectors(k, modes[r]) * w[static_cast<std::size_t>(k)];
  res.hessian = hessian;
  return res;
}

// For a largest element of 1 and delta = 0.005 the terms are 5e-5 and 2e-3, giving 2.05e-2. The
// noise term grows as delta shrinks: at delta = 0.0005 the tolerance is about 0.2.
double hessian_asymmetry_tolerance(const Mat& hessian, double delta) {
  double scale = 0.0;
  for (Eigen::Index i = 0; i < hessian.size(); ++i) {
    const double v = std::abs(hessian.data()[i]);
    if (v > scale) scale = v;
  }
  return kAsymmetrySafety * (kQuarticPerQuadratic * delta * delta * scale +
                             kGradientNoise / delta);
}

void check_hessian_symmetry(const Mat& hessian, double asymmetry, double delta) {
  const double tolerance = hessian_asymmetry_tolerance(hessian, delta);
  // A NaN asymmetry is no measure of anything; the analysis reports NaN entries itself.
  if (!(asymmetry > tolerance)) return;
  throw QuelixError::general(fmt::format(
      "harmonic frequencies: the Hessian is not symmetric (largest asymmetry {} Eh/bohr^2, "
      "where central differences with delta = {} bohr stay below {}): the displaced points "
      "did not stay on one electronic state",
      core::exp_fixed(asymmetry, 3), core::shortest(delta), core::exp_fixed(tolerance, 3)));
}

namespace {

// The atom number in the text is the zero-based index, and c = 0, 1, 2 selects the letter x, y or
// z.
std::string displacement_text(const core::Molecule& mol, std::size_t a, std::size_t c, char sign,
                              double delta) {
  return fmt::format("atom {} ({}) {} {} {} bohr", a, mol.atoms[a].label, "xyz"[c], sign,
                     core::shortest(delta));
}

// Serves both public overloads. Two displaced gradients give one column of the Hessian; the
// finished matrix is checked for symmetry, averaged and handed to
// frequencies_from_cartesian_hessian.
template <class Basis>
FrequencyResult frequencies_with(const core::ParallelContext& ctx, const core::Molecule& mol,
                                 const Basis& basis, const integrals::Operator& op,
                                 const RhfConfig& cfg, const FrequencyOptions& options) {
  const std::size_t na = mol.atoms.size();
  if (na < 2)
    throw QuelixError::general(fmt::format("harmonic frequencies require at least 2 atoms, got {}", na));
  if (!(std::isfinite(options.delta) && options.delta > 0.0))
    throw QuelixError::general("frequency displacement delta must be finite and positive, got " +
                               core::debug_float(options.delta));
  // Looked up before the first SCF, so that an element outside the table fails before any
  // expensive work.
  const std::vector<double> masses = atom_masses(mol);
  const GeometryPoint reference =
      evaluate_geometry(ctx, mol, basis_of(basis), op, cfg, options.reference, std::nullopt);
  const auto n = static_cast<Eigen::Index>(3 * na);
  Mat h = Mat::Zero(n, n);
  for (Eigen::Index k = 0; k < n; ++k) {
    core::Molecule plus = mol, minus = mol;
    const auto a = static_cast<std::size_t>(k / 3);
    const auto c = static_cast<std::size_t>(k % 3);
    plus.atoms[a].position[c] += options.delta;
    minus.atoms[a].position[c] -= options.delta;
    // Every displaced point starts from the reference geometry's state, so that all
    // of them are points of one potential surface.
    const Mat gp = evaluate_geometry(ctx, plus, basis_of(basis), op, cfg, options.reference,
                                     NeighbourState{reference.scf,
                                                    displacement_text(mol, a, c, '+', options.delta)})
                       .gradient;
    const Mat gm = evaluate_geometry(ctx, minus, basis_of(basis), op, cfg, options.reference,
                                     NeighbourState{reference.scf,
                                                    displacement_text(mol, a, c, '-', options.delta)})
                       .gradient;
    // Reads the natoms x 3 gradients flat, so entry i must be atom i / 3, axis i % 3, matching the
    // numbering of k. Gradients of 0.003 and -0.002 at delta = 0.005 give 0.005 / 0.01 = 0.5
    // Eh/bohr^2.
    for (Eigen::Index i = 0; i < n; ++i)
      h(i, k) = (gp.data()[i] - gm.data()[i]) / (options.delta + options.delta);
  }
  // Has to be measured on h itself: the average hs is symmetric by construction and would hide
  // points that landed on another state.
  double asym = 0.0;
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = i + 1; j < n; ++j) {
      const double d = std::abs(h(i, j) - h(j, i));
      if (d > asym) asym = d;
    }
  check_hessian_symmetry(h, asym, options.delta);
  const Mat hs = (h + h.transpose()) * 0.5;
  FrequencyResult r = frequencies_from_cartesian_hessian(mol, hs, masses);
  r.asymmetry = asym;
  // Two displaced points for each of the 3 * na coordinates, 18 for three atoms; the reference
  // evaluation is not in this count.
  r.n_gradient_evaluations = 6 * na;
  r.energy = reference.energy;
  return r;
}

}  // namespace

FrequencyResult harmonic_frequencies(const core::ParallelContext& ctx, const core::Molecule& mol,
                                     const std::string& basis_name, const integrals::Operator& op,
                                     const RhfConfig& cfg, const FrequencyOptions& options) {
  return frequencies_with(ctx, mol, basis_name, op, cfg, options);
}

FrequencyResult harmonic_frequencies(const core::ParallelContext& ctx, const core::Molecule& mol,
                                     const core::BasisSet& basis_set, const integrals::Operator& op,
                                     const RhfConfig& cfg, const FrequencyOptions& options) {
  return frequencies_with(ctx, mol, basis_set, op, cfg, options);
}

}  // namespace quelix::scf
