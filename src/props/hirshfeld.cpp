/*
 * Splits a molecular electron density among atoms in proportion to their free-atom densities,
 * giving atomic charges and r^3-weighted volumes. Both integrations follow one path: the
 * provider's answers are resolved once, tabulated at the grid points, normalised into weights, and
 * multiplied by the density rebuilt from the basis function values. In all these tables a row is
 * an atom or basis function and a column is a point, so the column order must agree throughout.
 * Charges are summed in parallel batches over an atom-centred grid, while volumes evaluate a whole
 * uniform cube at once after a memory check.
 */
#include "quelix/props/hirshfeld.hpp"

#include <cmath>
#include <span>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/core/units.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/quadrature/grid.hpp"

namespace quelix::props {

namespace {

// Slater radii in angstrom for Z = 1..18.
constexpr double kRadiusAngstrom[18] = {0.25, 0.30, 1.45, 1.05, 0.85, 0.70, 0.65, 0.60, 0.50,
                                        0.45, 1.80, 1.50, 1.25, 1.10, 1.00, 1.00, 1.00, 0.71};
// Keeps the division finite where every proatom density is 0: the weights there become 0 instead
// of NaN. Where the densities sum to just 1e-12, the weights add up to 0.5 rather than 1.
constexpr double kWeightGuard = 1e-12;
constexpr std::size_t kBatchPoints = 4096;

std::string shape(const Mat& m) {
  return "(" + std::to_string(m.rows()) + ", " + std::to_string(m.cols()) + ")";
}

}  // namespace

double slater_proatom_radius(std::int32_t z) {
  if (z >= 1 && z <= 18) return kRadiusAngstrom[z - 1] * core::kSettingBohrPerAngstrom;
  return core::kSettingBohrPerAngstrom;
}

// The list is sized up front so that its indices match the atom indices even when ghosts are
// skipped. A null pointer and an empty function are treated alike, sending every non-ghost atom to
// the fallback list.
Proatoms resolve_proatoms(const core::Molecule& mol, const ProatomProvider* provider) {
  Proatoms p;
  p.density.resize(mol.atoms.size());
  for (std::size_t a = 0; a < mol.atoms.size(); ++a) {
    const core::Atom& atom = mol.atoms[a];
    if (atom.ghost) continue;  // no electrons of its own
    if (provider && *provider) p.density[a] = (*provider)(atom.z, atom.n_core);
    if (!p.density[a]) p.fallback.push_back(a);
  }
  return p;
}

Mat proatom_densities(const core::Molecule& mol, const Proatoms& proatoms,
                      const std::vector<std::array<double, 3>>& points) {
  const auto na = static_cast<Eigen::Index>(mol.atoms.size());
  const auto np = static_cast<Eigen::Index>(points.size());
  Mat rho = Mat::Zero(na, np);
  for (Eigen::Index a = 0; a < na; ++a) {
    const core::Atom& atom = mol.atoms[static_cast<std::size_t>(a)];
    // The row stays zero, so a ghost adds nothing to the column sums and gets weight 0 everywhere.
    if (atom.ghost) continue;
    const std::optional<RadialProatom>& pro = proatoms.density[static_cast<std::size_t>(a)];
    const double zeta = 1.0 / slater_proatom_radius(atom.z);
    const double electrons = static_cast<double>(atom.z - atom.n_core);
    // Normalises the Slater density: zeta^3/pi exp(-2 zeta r) integrates to 1 over all space, so
    // the atom's row describes z - n_core electrons.
    const double pre = zeta * zeta * zeta * electrons / M_PI;
    for (Eigen::Index j = 0; j < np; ++j) {
      const auto& p = points[static_cast<std::size_t>(j)];
      const double dx = p[0] - atom.position[0], dy = p[1] - atom.position[1],
                   dz = p[2] - atom.position[2];
      const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
      rho(a, j) = pro ? pro->at(r) : pre * std::exp((-2.0 * zeta) * r);
    }
  }
  return rho;
}

void to_hirshfeld_weights(Mat& proatom_rho) {
  // The sums must be stored in a real vector before the table is overwritten; a lazy expression
  // would read entries already divided. Densities 0.3 and 0.1 at a point give weights of about
  // 0.75 and 0.25.
  const Eigen::RowVectorXd total = proatom_rho.colwise().sum().array() + kWeightGuard;
  proatom_rho.array().rowwise() /= total.array();
}

Mat hirshfeld_weights(const Mat& proatom_rho) {
  Mat w = proatom_rho;
  to_hirshfeld_weights(w);
  return w;
}

std::vector<double> hirshfeld_charges(const core::Molecule& mol, const core::BasisSet& basis,
                                      const Mat& density, const ProatomProvider* provider) {
  const std::vector<quadrature::GridPoint> grid =
      quadrature::build_atomic_grid(mol, {75, 110, quadrature::PruneScheme::None});
  std::size_t nbf = 0;
  try {
    nbf = integrals::ao_grid::nbasis(mol, basis);
  } catch (const QuelixError& e) {
    throw QuelixError::general("hirshfeld_charges: chi eval failed: " + e.message());
  }
  // The product density * chi needs matching dimensions, which Eigen checks only by assertion, so
  // a mismatch is turned into an error here.
  if (static_cast<std::size_t>(density.rows()) != nbf || static_cast<std::size_t>(density.cols()) != nbf)
    throw QuelixError::general("hirshfeld_charges: density " + shape(density) + " != nbf " +
                               std::to_string(nbf));
  const std::size_t na = mol.atoms.size();
  // Rounds up so the last partial batch is kept: 10000 points give 14095 / 4096 = 3 batches. An
  // empty grid gives none, and the populations stay zero.
  const std::size_t nb = (grid.size() + kBatchPoints - 1) / kBatchPoints;
  // Resolved ahead of the parallel loop, so the provider runs on the calling thread and once per
  // atom instead of once per batch; the workers only read the result.
  const Proatoms proatoms = resolve_proatoms(mol, provider);
  // Each batch writes only its own slot in these two vectors, so no lock is needed, and adding the
  // parts in index order keeps the sum independent of scheduling.
  std::vector<Eigen::VectorXd> parts(nb);
  std::vector<std::string> errors(nb);
  core::pool::parallel_for(0, nb, 1, [&](std::size_t b) {
    if (core::INTERRUPT.load(std::memory_order_relaxed)) return;
    const std::size_t begin = b * kBatchPoints, end = std::min(grid.size(), begin + kBatchPoints);
    std::vector<std::array<double, 3>> pts;
    for (std::size_t i = begin; i < end; ++i) pts.push_back(grid[i].xyz);
    Mat chi;
    try {
      chi = integrals::ao_grid::eval_basis_on_points(mol, basis, pts);
    } catch (const QuelixError& e) {
      // The message is stored and thrown again after the loop, so this exception does not have to
      // leave a worker.
      errors[b] = e.message();
      return;
    }
    const Mat dchi = density * chi;
    // Takes the diagonal of chi^T * density * chi column by column, without forming the full
    // points-by-points matrix.
    const Eigen::VectorXd rho = (chi.array() * dchi.array()).colwise().sum().transpose();
    const Mat w = hirshfeld_weights(proatom_densities(mol, proatoms, pts));
    Eigen::VectorXd n = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(na));
    for (std::size_t i = begin; i < end; ++i) {
      // The batch tables count columns from 0 while the grid index is global: point 4100 lies in
      // batch 1 at column 4.
      const auto j = static_cast<Eigen::Index>(i - begin);
      const double rw = rho[j] * grid[i].weight;
      for (Eigen::Index a = 0; a < n.size(); ++a) n[a] += w(a, j) * rw;
    }
    parts[b] = n;
  });
  // A batch that was interrupted or failed leaves a vector of length 0 in its slot, so both checks
  // come before the sum, which needs every part to have length na.
  core::ParallelContext{}.check_interrupted();
  for (const std::string& e : errors)
    if (!e.empty()) throw QuelixError::general("hirshfeld_charges: chi eval failed: " + e);
  Eigen::VectorXd pop = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(na));
  for (const Eigen::VectorXd& p : parts) pop += p;

  // Every atom that took the crude model is named, so charges never mix or replace
  // free-atom densities unannounced.
  const std::vector<std::size_t>& fb = proatoms.fallback;
  if (!fb.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < fb.size(); ++i) list += (i ? ", " : "") + std::to_string(fb[i]);
    list += "]";
    core::write_stderr("[hirshfeld] WARNING: " + std::to_string(fb.size()) + " of " +
                       std::to_string(na) + " atoms (indices " + list +
                       ") had no free-atom SCF proatom density and fell back to a crude "
                       "single-Slater model. The other atoms used the SCF density, so these "
                       "charges mix two different proatom sources and the partitioning is NOT "
                       "uniformly converged.\n");
  }
  double s = 0.0;
  for (Eigen::Index a = 0; a < pop.size(); ++a) s += pop[a];
  // Removes the quadrature error from the total: with 10 electrons and s = 9.98, every population
  // is multiplied by about 1.002, so the charges add up to the summed z - n_core minus the
  // electron count. A vanishing s leaves the populations unscaled instead of dividing by zero.
  const double scale = std::abs(s) > 1e-12 ? static_cast<double>(mol.nelec()) / s : 1.0;
  std::vector<double> q(na, 0.0);
  for (std::size_t a = 0; a < na; ++a) {
    const core::Atom& atom = mol.atoms[a];
    // A ghost's population is already 0, but its z need not be, so without this skip it would show
    // a nuclear charge.
    if (atom.ghost) continue;
    q[a] = static_cast<double>(atom.z - atom.n_core) - scale * pop[static_cast<Eigen::Index>(a)];
  }
  return q;
}

// The nesting fixes the index: with counts 2, 3, 4, point (1, 2, 3) lands at (1 * 3 + 2) * 4 + 3 =
// 23. The volume integration pairs these points by index with the columns of the basis evaluation,
// so the loops cannot be reordered on their own.
std::vector<std::array<double, 3>> cube_points(const integrals::ao_grid::GridSpec& grid) {
  std::vector<std::array<double, 3>> pts;
  pts.reserve(grid.counts[0] * grid.counts[1] * grid.counts[2]);
  for (std::size_t i = 0; i < grid.counts[0]; ++i)
    for (std::size_t j = 0; j < grid.counts[1]; ++j)
      for (std::size_t k = 0; k < grid.counts[2]; ++k)
        pts.push_back({grid.origin[0] + static_cast<double>(i) * grid.axes[0][0],
                       grid.origin[1] + static_cast<double>(j) * grid.axes[1][1],
                       grid.origin[2] + static_cast<double>(k) * grid.axes[2][2]});
  return pts;
}

std::vector<double> atomic_effective_volumes_hirshfeld(const core::Molecule& mol,
                                                       const core::BasisSet& basis,
                                                       const Mat& density,
                                                       const ProatomProvider* provider) {
  const double h = core::positive_f64("QUELIX_HIRSHFELD_SPACING", 0.2);
  const double margin = core::positive_f64("QUELIX_HIRSHFELD_MARGIN", 6.0);
  const auto grid = integrals::ao_grid::GridSpec::bounding_box(mol, margin, h);
  // Saturating arithmetic keeps an enormous grid from wrapping round to a small size that would
  // pass the budget check.
  const std::uint64_t npts =
      core::sat_mul(core::sat_mul(grid.counts[0], grid.counts[1]), grid.counts[2]);
  std::size_t nbf = 0;
  try {
    nbf = integrals::ao_grid::nbasis(mol, basis);
  } catch (const QuelixError& e) {
    throw QuelixError::general(e.message());
  }
  const std::uint64_t na = mol.atoms.size();
  // The factor 16 covers chi and dchi, two tables of 8-byte doubles. With nbf = 100, 3 atoms and a
  // million points the estimate is 1.6e9 + 2.4e7 + 4e7 = 1.664e9 bytes. It has to be checked
  // before the evaluation below allocates anything that large.
  const std::uint64_t bytes = core::sat_add(
      core::sat_add(core::sat_mul(16, core::sat_mul(nbf, npts)), core::sat_mul(8, core::sat_mul(na, npts))),
      core::sat_mul(40, npts));
  core::check_alloc("atomic_effective_volumes_hirshfeld (nbf=" + std::to_string(nbf) +
                        ", npts=" + std::to_string(npts) + ", natoms=" + std::to_string(na) + ")",
                    bytes, core::resolve_budget_bytes(std::nullopt));
  core::ParallelContext{}.check_interrupted();
  Mat chi;
  try {
    chi = integrals::ao_grid::eval_basis_on_grid(mol, basis, grid);
  } catch (const QuelixError& e) {
    throw QuelixError::general("atomic_effective_volumes_hirshfeld: chi failed: " + e.message());
  }
  core::ParallelContext{}.check_interrupted();
  const Mat dchi = density * chi;
  const Eigen::VectorXd rho = (chi.array() * dchi.array()).colwise().sum().transpose();
  const std::vector<std::array<double, 3>> pts = cube_points(grid);
  const Mat w = hirshfeld_weights(proatom_densities(mol, resolve_proatoms(mol, provider), pts));
  // One cell volume serves every point, which relies on the grid having step h along each axis.
  const double h3 = h * h * h;
  std::vector<double> v(mol.atoms.size(), 0.0);
  for (std::size_t a = 0; a < mol.atoms.size(); ++a) {
    core::ParallelContext{}.check_interrupted();
    const auto& c = mol.atoms[a].position;
    double sum = 0.0;
    for (std::size_t j = 0; j < pts.size(); ++j) {
      const double dx = pts[j][0] - c[0], dy = pts[j][1] - c[1], dz = pts[j][2] - c[2];
      const auto jj = static_cast<Eigen::Index>(j);
      // The power 1.5 acts on the squared distance and so yields r^3: at 2 bohr, 4^1.5 = 8. Unlike
      // the charges, these sums are not rescaled to the electron count.
      sum += w(static_cast<Eigen::Index>(a), jj) * rho[jj] * std::pow(dx * dx + dy * dy + dz * dz, 1.5) * h3;
    }
    v[a] = sum;
  }
  return v;
}

}  // namespace quelix::props
