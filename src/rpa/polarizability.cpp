/*
 * Computes molecular and per-atom dipole polarizability tensors, static or at imaginary
 * frequencies, from RI-RPA intermediates. The entry points check the orbital set, build the
 * intermediates, check memory and fill one Channel per spin with band, gaps and dipoles;
 * atom-resolved ones add atom dipoles from a Becke or cube-grid Hirshfeld partition.
 * response_kernel then builds the dielectric matrix, solves it for three field directions and
 * contracts the result. Frequency lists go through frequency_map, whose parallel jobs share
 * read-only channels but not scratch. A channel needs its dipoles before the kernel runs.
 */
#include "quelix/rpa/polarizability.hpp"

#include <fmt/format.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/props/properties.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/quadrature/grid.hpp"
#include "quelix/rpa/budget.hpp"
#include "hirshfeld_source.hpp"

namespace quelix::rpa {

namespace {

// Size estimates saturate at this value instead of wrapping, so an enormous problem reaches the
// budget check as a huge request and not as a small wrapped number that would pass.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Tests for overflow by dividing before it multiplies, with a == 0 tested first so there is no
// division by zero. For a = b = 2^40, kMax / a is 2^24 − 1, which is below b, so the result is
// kMax. A saturated value stays saturated through further nonzero factors, which lets callers nest
// these calls.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

using Vec3Set = std::array<std::vector<double>, 3>;

// The length comes from a alone, so b must hold at least as many entries; hadamard below has the
// same precondition.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

std::vector<double> hadamard(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] * b[i];
  return out;
}

// B v for a band of naux rows.
std::vector<double> band_times(const Mat& b, const std::vector<double>& v) {
  // v needs one entry per column of b. A band without pairs returns naux zeros, so a caller can
  // add the result without a special case.
  std::vector<double> out(static_cast<std::size_t>(b.rows()), 0.0);
  if (b.cols() == 0) return out;
  Eigen::Map<const Eigen::VectorXd> x(v.data(), static_cast<Eigen::Index>(v.size()));
  Eigen::Map<Eigen::VectorXd> y(out.data(), static_cast<Eigen::Index>(out.size()));
  y.noalias() = b * x;
  return out;
}

// One spin's response inputs: the band, the gaps, the molecular dipole and the
// atom dipoles in its occupied–virtual space.
struct Channel {
  // Not owned: points at a band held by the caller, which must outlive the channel. Rows are
  // auxiliary functions, columns are occupied–virtual pairs.
  const Mat* b = nullptr;
  // One orbital energy gap per pair, stored at i * n_vir + a. The columns of b and the vectors in
  // d and atoms must use the same pair order.
  std::vector<double> delta;
  // The field side of the response: one pair vector per Cartesian axis. Depending on the path it
  // holds the analytic molecular dipole or the sum of the atom dipoles.
  Vec3Set d;
  // The atom side, indexed [atom][axis][pair]. When empty, response_kernel uses d on both sides
  // and returns a single molecular tensor.
  std::vector<Vec3Set> atoms;
  std::uint64_t n_occ = 0;
  std::uint64_t n_vir = 0;
  std::uint64_t nov() const { return n_occ * n_vir; }
};

// Copies the entries in storage order. Mat has to be row-major here, as the LAPACK calls also
// assume, so that element (i, a) of an occupied-by-virtual block lands at i * n_vir + a, the index
// used for the gaps.
std::vector<double> flatten(const Mat& m) {
  return std::vector<double>(m.data(), m.data() + m.size());
}

// Refuses references that carry fewer MOs than basis functions: every space below
// runs to the last basis function.
void require_full_mo_set(const scf::ScfResult& scf, std::size_t nbf, const char* who) {
  // Both dimensions must equal nbf, because the virtual block is taken to run up to the last basis
  // function. The beta coefficients are checked too when the reference has them.
  const auto check = [&](const Mat& c) {
    if (static_cast<std::size_t>(c.cols()) != nbf || static_cast<std::size_t>(c.rows()) != nbf)
      throw QuelixError::general(fmt::format(
          "{}: the reference carries {} molecular orbitals for {} basis functions; removed linear "
          "dependencies are not supported here",
          who, c.cols(), nbf));
  };
  check(scf.mos);
  if (scf.mos_beta) check(*scf.mos_beta);
}

// Gaps and molecular dipoles of one spin from its intermediates.
Channel make_channel(const ri::RpaIntermediates& ri, const std::vector<double>& eps,
                     const Mat& mos, const std::array<Mat, 3>& dip) {
  Channel ch;
  // Keeps only the address, so the intermediates must be a named object that lives as long as the
  // channel, not a temporary.
  ch.b = &ri.b_ov;
  ch.n_occ = ri.n_active_occ;
  ch.n_vir = ri.nvir;
  ch.delta.resize(ch.nov());
  // Virtuals start at orbital nocc and active occupieds at orbital frozen_core. With nocc = 5,
  // frozen_core = 1 and n_vir = 3, the pair i = 2, a = 1 is stored at 2·3 + 1 = 7 and holds eps[6]
  // − eps[3].
  for (std::uint64_t i = 0; i < ch.n_occ; ++i)
    for (std::uint64_t a = 0; a < ch.n_vir; ++a)
      ch.delta[i * ch.n_vir + a] = eps[ri.nocc + a] - eps[ri.frozen_core + i];
  // The blocks are cut with the same nocc and frozen_core as the gaps above; other values would
  // shift the dipole vectors against delta and the band columns.
  const auto blocks = ri::orbital_blocks(mos, ri.nocc, ri.frozen_core);
  for (int k = 0; k < 3; ++k) {
    if (dip[k].size() == 0) continue;  // the atom partition supplies the dipoles
    // Contracting the occupied side first leaves a small n_occ-by-nbf intermediate for the second
    // product.
    const Mat left = blocks.occ.transpose() * dip[k];
    ch.d[k] = flatten(left * blocks.vir);
  }
  return ch;
}

// The weights of the pair space at iω: 1/Δ for the static forms, Δ/(Δ² + ω²) else.
std::vector<double> pair_weights(const std::vector<double>& delta, std::optional<double> omega) {
  // For a gap of 0.5 the static weight is 2, and at ω = 0.5 it is 0.5 / (0.25 + 0.25) = 1. Passing
  // ω = 0 gives 1/Δ as well, so a dynamic call at zero frequency yields the static response. Gaps
  // must be positive: the kernel takes the square root of the weights.
  std::vector<double> w(delta.size());
  for (std::size_t p = 0; p < delta.size(); ++p)
    w[p] = omega ? delta[p] / (delta[p] * delta[p] + *omega * *omega) : 1.0 / delta[p];
  return w;
}

// Closed shell: one channel with factors (4, 4, −16); open shell: two channels with
// (2, 2, −4). Returns one tensor per atom vector set of the channels (the molecular
// dipole itself when the channels carry no atoms).
struct Factors {
  // Scales each spin's contribution to the dielectric matrix, ε̃ = I + Σ eps · B·w·Bᵀ.
  double eps;
  // Scales the uncoupled term, the direct product of the two dipole vectors with the weights.
  double bare;
  // Scales the term that goes through the solved dielectric matrix. It equals −bare · eps, as the
  // Woodbury identity gives for the inverse of w⁻¹ + eps · BᵀB, so the three factors can't be
  // changed independently.
  double screen;
};
// The closed-shell set has to match the open-shell set applied to two identical spins. One pair
// with gap 0.5, band entry 0.5 and dipole 1 gives ε̃ = 3 in both cases; closed shell yields 8 −
// 16·1·1/3 and open shell 8 − 4·2·2/3, both about 2.667.
constexpr Factors kClosed{4.0, 4.0, -16.0};
constexpr Factors kOpen{2.0, 2.0, -4.0};

// `symmetrised` false leaves each tensor as the two terms give it (its caller
// symmetrises after looking at it).
std::vector<Tensor3> response_kernel(const std::vector<const Channel*>& chans,
                                     std::vector<Mat>& scratch, std::optional<double> omega,
                                     const Factors& f, bool symmetrised = true) {
  // Evaluates bare · a·w·d + screen · (B·w·a)ᵀ ε̃⁻¹ (B·w·d), where a is the atom side and d the
  // field side. Spins add up inside ε̃, the right-hand sides and the left vectors before they are
  // combined, which is how the two spins couple. All channels must have the same number of
  // auxiliary rows, and scratch needs one matrix per channel.
  const Eigen::Index naux = chans.front()->b->rows();
  std::vector<std::vector<double>> w(chans.size());
  Mat e = Mat::Identity(naux, naux);
  for (std::size_t s = 0; s < chans.size(); ++s) {
    const Channel& ch = *chans[s];
    w[s] = pair_weights(ch.delta, omega);
    // A spin without occupied–virtual pairs adds nothing, and its dipole vectors are not touched.
    // If no channel has pairs, ε̃ stays the identity and the tensors come out zero.
    if (ch.nov() == 0) continue;
    Mat& x = scratch[s];
    // Copies the band into caller-owned scratch because the scaling below is done in place. The
    // shared band stays unchanged for other frequencies, and a scratch matrix that already has
    // this size is reused without a new allocation.
    x = *ch.b;
    // Each pair column takes the square root of its weight, so x·xᵀ carries the full weight f.eps
    // · w and is symmetric positive semidefinite. Added to the identity, it keeps ε̃ positive
    // definite, as the Cholesky solve requires.
    for (Eigen::Index p = 0; p < x.cols(); ++p)
      x.col(p) *= std::sqrt(f.eps * w[s][static_cast<std::size_t>(p)]);
    e.noalias() += x * x.transpose();
  }
  // Molecular right-hand sides and the weighted molecular dipoles.
  std::array<std::vector<std::vector<double>>, 3> u;  // u[l][s] = d_l ⊙ w of spin s
  Vec3Set t;
  for (int l = 0; l < 3; ++l) {
    t[l].assign(static_cast<std::size_t>(naux), 0.0);
    u[l].resize(chans.size());
    for (std::size_t s = 0; s < chans.size(); ++s) {
      if (chans[s]->nov() == 0) continue;
      // Kept for reuse: the band product below needs it now, and the bare term needs it again for
      // every atom.
      u[l][s] = hadamard(chans[s]->d[l], w[s]);
      const auto r = band_times(*chans[s]->b, u[l][s]);
      for (std::size_t j = 0; j < r.size(); ++j) t[l][j] += r[j];
    }
  }
  // The field side doesn't depend on the atom, so one factorization and three solves serve all
  // atoms; the loop below only forms products.
  const auto x = solve_dielectric_3(e, t);

  // The atom count is read from the first channel, so every channel must carry the same atoms in
  // the same order, or none at all.
  const std::size_t natoms = chans.front()->atoms.empty() ? 1 : chans.front()->atoms.size();
  std::vector<Tensor3> out(natoms);
  for (std::size_t a = 0; a < natoms; ++a) {
    for (int k = 0; k < 3; ++k) {
      std::vector<double> v(static_cast<std::size_t>(naux), 0.0);
      std::array<double, 3> bare{0.0, 0.0, 0.0};
      for (std::size_t s = 0; s < chans.size(); ++s) {
        const Channel& ch = *chans[s];
        if (ch.nov() == 0) continue;
        // The first tensor index k belongs to the atom side and the second index l to the field
        // side. With atom dipoles the two sides differ, so the raw tensor need not be symmetric.
        const auto& fa = ch.atoms.empty() ? ch.d[k] : ch.atoms[a][k];
        const auto r = band_times(*ch.b, hadamard(fa, w[s]));
        for (std::size_t j = 0; j < r.size(); ++j) v[j] += r[j];
        for (int l = 0; l < 3; ++l) bare[l] += f.bare * dot(fa, u[l][s]);
      }
      // The result is linear in the atom side. If the atom dipoles add up to ch.d, the atom
      // tensors therefore add up to the tensor that ch.d gives on both sides.
      for (int l = 0; l < 3; ++l) out[a][k][l] = bare[l] + f.screen * dot(v, x[l]);
    }
    if (symmetrised) symmetrize(out[a]);
  }
  return out;
}

// Runs kernel(scratch, ω) for every node on the pool with one BLAS thread; every
// node is evaluated and the error of the lowest failing node is rethrown.
template <class Kernel>
std::vector<std::vector<Tensor3>> frequency_map(const std::vector<double>& omegas,
                                                std::size_t n_scratch, Kernel&& kernel) {
  // One slot per frequency for results and for errors, so jobs write to separate elements and need
  // no lock, and the output order follows omegas whatever the scheduling.
  std::vector<std::vector<Tensor3>> results(omegas.size());
  std::vector<std::exception_ptr> errors(omegas.size());
  // The pool already runs the nodes in parallel; letting BLAS start its own threads inside each
  // job would oversubscribe the cores.
  core::with_blas_threads(1, [&] {
    core::pool::parallel_for_range(0, omegas.size(), 1, [&](std::size_t lo, std::size_t hi) {
      // Scratch belongs to one block of nodes, so concurrent blocks never share it while
      // successive nodes within a block reuse the allocation. The kernel may only read whatever
      // else it captures.
      std::vector<Mat> scratch(n_scratch);
      for (std::size_t k = lo; k < hi; ++k) {
        try {
          results[k] = kernel(scratch, omegas[k]);
        } catch (...) {
          // The exception is stored here and not allowed to leave the pool job. The scan after the
          // loop goes in index order, which makes the reported error independent of thread timing.
          errors[k] = std::current_exception();
        }
      }
    });
  });
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  return results;
}

std::uint64_t pool_workers() {
  // At least one worker is counted even if the pool reports none, and the clamp comes before the
  // cast so that a negative count can't turn into a huge unsigned number.
  return static_cast<std::uint64_t>(std::max(core::pool::worker_count(), 1));
}

// Per-node atom lists turned into per-atom node lists.
std::vector<std::vector<Tensor3>> by_atom(const std::vector<std::vector<Tensor3>>& per_node,
                                          std::size_t natoms) {
  // Moves the tensor at [node][atom] to [atom][node]. With no frequencies the result still has
  // natoms entries, each an empty list.
  std::vector<std::vector<Tensor3>> out(natoms, std::vector<Tensor3>(per_node.size()));
  for (std::size_t k = 0; k < per_node.size(); ++k)
    for (std::size_t a = 0; a < natoms; ++a) out[a][k] = per_node[k][a];
  return out;
}

ri::RiMp2Config ri_settings(const PdepRpaOptions& options, std::uint64_t frozen_core) {
  // The frozen core count is a separate argument and is not read from options: the dynamic Becke
  // path passes options.frozen_core, while the other callers pass 0.
  ri::RiMp2Config cfg;
  cfg.memory_budget_bytes = options.memory_budget;
  cfg.frozen_core = frozen_core;
  return cfg;
}

StaticPolarizability finish_static(Tensor3 t) {
  // Symmetrising a tensor that is already symmetric leaves it as it is, so callers may pass either
  // form. It has to come before the eigenvalue step, which expects a symmetric matrix. The
  // isotropic value is a third of the trace, which symmetrising does not change.
  symmetrize(t);
  StaticPolarizability out;
  out.tensor = t;
  out.iso = (t[0][0] + t[1][1] + t[2][2]) / 3.0;
  out.principal = props::eig3_sym(t);
  return out;
}

// With an empty format spec fmt prints the shortest text that reads back as the same double.
std::string shortest(double v) { return fmt::format("{}", v); }

// A quadrature grid as parallel arrays: owner, weights and positions are indexed by point, and
// centres by atom. The entries of owner are indices into centres.
struct Grid {
  std::vector<std::uint32_t> owner;
  std::vector<double> weights;
  std::vector<std::array<double, 3>> positions;
  std::vector<std::array<double, 3>> centres;
};

Grid becke_grid(const core::Molecule& mol) {
  const auto pts = quadrature::build_atomic_grid(mol, {75, 110, quadrature::PruneScheme::None});
  Grid g;
  g.owner.reserve(pts.size());
  for (const auto& p : pts) {
    g.owner.push_back(p.atom);
    g.weights.push_back(p.weight);
    g.positions.push_back(p.xyz);
  }
  for (const auto& a : mol.atoms) g.centres.push_back(a.position);
  return g;
}

// Symmetrised atom dipole matrices expressed in a channel's pair space; the
// channel's molecular dipole becomes their sum (both sides from the same grid).
void attach_atom_dipoles(Channel& ch, const std::vector<std::array<Mat, 3>>& dip_atoms,
                         const Mat& mos, std::uint64_t nocc, std::uint64_t frozen_core,
                         bool replace_molecular) {
  // nocc and frozen_core must be the values the channel was built with, so that the atom vectors
  // have nov() entries in the same pair order as delta and the band.
  const auto blocks = ri::orbital_blocks(mos, nocc, frozen_core);
  ch.atoms.resize(dip_atoms.size());
  Vec3Set total;
  for (int k = 0; k < 3; ++k) total[k].assign(ch.nov(), 0.0);
  for (std::size_t a = 0; a < dip_atoms.size(); ++a)
    for (int k = 0; k < 3; ++k) {
      const Mat m = (blocks.occ.transpose() * dip_atoms[a][k]) * blocks.vir;
      ch.atoms[a][k] = flatten(m);
      for (std::size_t p = 0; p < total[k].size(); ++p) total[k][p] += ch.atoms[a][k][p];
    }
  // With true, both sides of the kernel use the grid dipoles and the atom tensors sum to the
  // tensor built from that total. With false, the field side in ch.d is kept as it was. The atom
  // dipoles are taken about their own centres, so their sum is not the dipole about one common
  // origin.
  if (replace_molecular) ch.d = total;
}

void symmetrize_matrices(std::vector<std::array<Mat, 3>>& dip) {
  // eval() builds the sum in a temporary first. Assigning directly would overwrite entries of m
  // that the transpose still has to read.
  for (auto& atom : dip)
    for (auto& m : atom) m = (0.5 * (m + m.transpose())).eval();
}

std::vector<std::array<Mat, 3>> grid_dipoles(const core::Molecule& mol, const Grid& g,
                                             const core::BasisSet& basis_set, std::size_t nbf,
                                             std::uint64_t budget) {
  // The accumulation drops tiny rows one side at a time, which can leave the matrices very
  // slightly asymmetric; the averaging afterwards restores exact symmetry.
  auto dip = accumulate_atom_centred_dipoles(g.owner, g.weights, g.positions, g.centres, mol,
                                             basis_set, nbf, budget);
  symmetrize_matrices(dip);
  return dip;
}

// The cube grid of the Hirshfeld partition and the atoms' stockholder dipoles in a
// channel's pair space.
struct CubeDipoles {
  std::array<std::size_t, 3> counts{};
  double h = 0.0;
  double margin = 0.0;
};

// Multiplies the three counts with a check before each step. Counts of 2^22 per axis would need
// 2^66 and fail inside the loop. Counts of 2^21 give 2^63, which fits the unsigned type but
// exceeds a 64-bit Eigen::Index by one, so the second check refuses it. A zero count gives zero
// points.
std::uint64_t checked_points(const std::array<std::size_t, 3>& n, const char* who) {
  std::uint64_t p = 1;
  for (const std::size_t c : n) {
    if (c != 0 && p > kMax / c)
      throw QuelixError::general(fmt::format(
          "{}: a cube grid of {}×{}×{} points overflows the point count; raise "
          "QUELIX_HIRSHFELD_SPACING or lower QUELIX_HIRSHFELD_MARGIN",
          who, n[0], n[1], n[2]));
    p *= c;
  }
  if (p > static_cast<std::uint64_t>(std::numeric_limits<Eigen::Index>::max()))
    throw QuelixError::general(
        fmt::format("{}: a cube grid of {} points is too large to index", who, p));
  return p;
}

// Fills ch.atoms with atom-centred dipoles weighted by each atom's stockholder share on a uniform
// cube grid, and returns only the grid parameters. ch.d is left alone, so the field side stays
// what the caller put there.
CubeDipoles hirshfeld_atom_dipoles(Channel& ch, const ri::RpaIntermediates& ri,
                                   const core::Molecule& mol, const core::BasisSet& basis_set,
                                   const Mat& mos, std::size_t nbf, const PdepRpaOptions& options,
                                   const ProatomProvider* proatoms, const char* who,
                                   std::uint64_t n_workers, const std::string& stage_suffix) {
  CubeDipoles out;
  out.h = hirshfeld::spacing();
  out.margin = hirshfeld::margin();
  const auto grid = integrals::ao_grid::GridSpec::bounding_box(mol, out.margin, out.h);
  out.counts = grid.counts;
  const std::uint64_t npts = checked_points(grid.counts, who);
  const std::size_t natoms = mol.atoms.size();
  // Runs before the basis functions are evaluated, because chi, w and share all grow with the
  // number of grid points and can dominate memory.
  preflight_hirshfeld_path(fmt::format("{} (natoms={}, nbf={}, npts={}, naux={}{})", who, natoms,
                                       nbf, npts, ri.naux, stage_suffix),
                           options.memory_budget, ri.naux, ch.nov(), npts, nbf, natoms, n_workers);
  Mat chi;
  try {
    chi = integrals::ao_grid::eval_basis_on_grid(mol, basis_set, grid);
  } catch (const std::exception& e) {
    throw QuelixError::general(fmt::format("{}: chi eval failed: {}", who, e.what()));
  }
  core::ParallelContext{}.check_interrupted();
  const double dv = out.h * out.h * out.h;
  const auto np = static_cast<Eigen::Index>(npts);
  const std::vector<std::array<double, 3>> pts = props::cube_points(grid);
  // The stockholder shares of the electrostatic Hirshfeld partition, in place.
  Mat share = props::proatom_densities(mol, props::resolve_proatoms(mol, proatoms), pts);
  // Turns the proatom densities, one row per atom and one column per point, into weights within
  // the same matrix, so that no second natoms-by-npts buffer is needed.
  props::to_hirshfeld_weights(share);
  const auto blocks = ri::orbital_blocks(mos, ri.nocc, ri.frozen_core);
  ch.atoms.resize(natoms);
  // One buffer with the shape of chi, overwritten for each atom and axis; the memory plan counts
  // it once.
  Mat w(chi.rows(), np);
  for (std::size_t a = 0; a < natoms; ++a) {
    for (int k = 0; k < 3; ++k) {
      // Each product runs over the whole cube grid (seconds on a large one): a Ctrl-C
      // ends the partition between them.
      core::ParallelContext{}.check_interrupted();
      const double centre = mol.atoms[a].position[k];
      for (Eigen::Index mu = 0; mu < chi.rows(); ++mu)
        for (Eigen::Index q = 0; q < np; ++q) {
          const auto uq = static_cast<std::size_t>(q);
          // Folds the distance from the atom's centre, the atom's share and the volume element
          // into one factor of chi, so the integral over the grid becomes the single matrix
          // product below.
          w(mu, q) = ((pts[uq][static_cast<std::size_t>(k)] - centre) *
                      (chi(mu, q) * share(static_cast<Eigen::Index>(a), q))) * dv;
        }
      const Mat p = chi * w.transpose();
      // p is symmetric in exact arithmetic; averaging with the transpose removes the rounding
      // differences.
      const Mat sym = (p + p.transpose()) * 0.5;
      ch.atoms[a][k] = flatten((blocks.occ.transpose() * sym) * blocks.vir);
    }
  }
  return out;
}

}  // namespace

void symmetrize(Tensor3& t) noexcept {
  // Visits only the three pairs above the diagonal and writes the mean to both places: entries 1.0
  // and 1.2 both become 1.1. The diagonal is not touched.
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j) {
      const double m = (t[j][i] + t[i][j]) * 0.5;
      t[i][j] = m;
      t[j][i] = m;
    }
}

std::array<std::vector<double>, 3> solve_dielectric_3(const Mat& eps,
                                                      const std::array<std::vector<double>, 3>& rhs) {
  const Eigen::Index n = eps.rows();
  // dpotrf overwrites its input, so it works on a copy. Only the upper triangle is replaced by the
  // factor; the lower one keeps the entries of ε̃.
  Mat u = eps;
  const lapack_int ln = static_cast<lapack_int>(n);
  if (n > 0) {
    // The matrix is factored once and the factor is reused for the three right-hand sides. The
    // row-major flag and 'U' must match the dpotrs call below.
    const lapack_int info = LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'U', ln, u.data(), ln);
    // LAPACK passes NaNs through silently in some builds; an unusable factor is a failure too.
    const bool finite = info != 0 || u.allFinite();
    if (info != 0 || !finite)
      throw QuelixError::lapack(fmt::format(
          "dielectric Cholesky factorization failed (ε̃ = I + B·g·Bᵀ is SPD by construction, so "
          "this should be mathematically impossible — a NaN/Inf or otherwise corrupted entry "
          "likely reached ε̃ upstream): {}",
          info > 0    ? fmt::format("the leading minor of order {} is not positive definite", info)
          : info < 0  ? fmt::format("argument {} of dpotrf is invalid", -info)
                      : std::string("the factor holds non-finite entries")));
  }
  std::array<std::vector<double>, 3> out;
  for (int k = 0; k < 3; ++k) {
    // The solve happens in place, so the right-hand side is copied first. For an empty matrix the
    // copies are returned and LAPACK is not called.
    out[k] = rhs[k];
    if (n == 0) continue;
    // In row-major layout the leading dimension of the right-hand side is its number of columns,
    // hence the final 1 for a single contiguous vector.
    const lapack_int info =
        LAPACKE_dpotrs(LAPACK_ROW_MAJOR, 'U', ln, 1, u.data(), ln, out[k].data(), 1);
    if (info != 0)
      throw QuelixError::lapack(fmt::format(
          "dielectric solve failed against the Cholesky factor of ε̃ (should be mathematically "
          "impossible for a valid SPD ε̃): argument {} of dpotrs is invalid",
          -info));
  }
  return out;
}

std::uint64_t preflight_molecular_path(std::string_view stage, std::optional<std::uint64_t> budget,
                                       std::uint64_t naux, std::uint64_t n_ov,
                                       std::uint64_t n_spin, std::uint64_t n_workers) {
  // Returns the resolved byte budget, so a caller can hold later allocations to the same limit.
  const std::uint64_t bytes = core::resolve_budget_bytes(budget);
  auto plan = core::MemoryPlan::with_budget_bytes(bytes, stage);
  // The amounts passed to the plan are element counts, not bytes. For naux = 1000, n_ov = 20000
  // and one spin, the band is 2·10^7 elements and the dielectric matrix 10^6.
  const std::uint64_t band = mul(mul(naux, n_ov), n_spin);
  plan.reserve("b_ov (naux,nov) per spin", band, core::ReservationKind::Resident)
      .reserve("b_scaled (naux,nov) per spin", band, core::ReservationKind::Resident)
      .reserve("eps_mat (naux,naux)", mul(naux, naux), core::ReservationKind::Resident);
  // The resident entries already cover the first job, so only the other n_workers − 1 are added.
  // With the numbers above and three workers, that is two further shares of 2.1·10^7 elements.
  if (n_workers > 1)
    plan.reserve_per_worker("per-omega b_scaled + eps_mat of the other jobs",
                            add(band, mul(naux, naux)), n_workers - 1);
  plan.check();
  return bytes;
}

std::uint64_t preflight_grid_path(std::string_view stage, std::optional<std::uint64_t> budget,
                                  std::uint64_t naux, std::uint64_t n_occ, std::uint64_t n_vir,
                                  std::uint64_t n_points, std::uint64_t nbf,
                                  std::uint64_t n_atoms) {
  const std::uint64_t bytes = core::resolve_budget_bytes(budget);
  // This chunk, partial and batch arithmetic repeats the one in accumulate_atom_centred_dipoles,
  // so that the estimate describes what that function will allocate. The two must be changed
  // together.
  const std::uint64_t chunk = std::max<std::uint64_t>((n_points + 1023) / 1024, 1);
  const std::uint64_t n_chunks = std::max<std::uint64_t>((n_points + chunk - 1) / chunk, 1);
  // Bytes of one chunk's partial result: three matrices of 8-byte doubles per atom, hence 24 ·
  // nbf² · n_atoms. For nbf = 100 and 3 atoms that is 720000 bytes, so a budget of 28.8 million
  // bytes, of which a quarter goes to partials, allows 10 chunks at once.
  const std::uint64_t partial =
      mul(mul(24, mul(std::max<std::uint64_t>(nbf, 1), std::max<std::uint64_t>(nbf, 1))),
          std::max<std::uint64_t>(n_atoms, 1));
  const std::uint64_t cap = std::max<std::uint64_t>((bytes / 4) / std::max<std::uint64_t>(partial, 1), 1);
  const std::uint64_t batch = std::min(n_chunks, cap);
  const std::uint64_t workers = pool_workers();
  PeakEstimateInput in;
  in.grid = PeakGridTerm{n_points, nbf, n_atoms, batch, workers};
  in.naux = naux;
  in.n_occ = n_occ;
  in.n_vir = n_vir;
  in.n_quad = 1;
  in.n_workers = workers;
  in.n_eig = naux;
  in.nbf = 0;
  in.keep_inverse_dielectric = false;
  core::check_alloc(stage, estimate_peak_bytes(in), bytes);
  return bytes;
}

StaticPolarizability pdep_polarizability_static(const core::Molecule& mol,
                                                const integrals::PreparedBasis& basis,
                                                const integrals::PreparedBasis& aux,
                                                const scf::ScfResult& scf,
                                                const integrals::Operator& op,
                                                const PdepRpaOptions& options) {
  // Other spin kinds are handed over before any work is done; everything below assumes one doubly
  // occupied channel.
  if (scf.spin != scf::Spin::Restricted)
    return pdep_polarizability_static_unrestricted(mol, basis, aux, scf, op, options);
  require_full_mo_set(scf, basis.nbasis, "pdep_polarizability_static");
  const auto ri = ri::compute_rpa_intermediates(mol, basis, aux, op, scf, ri_settings(options, 0));
  preflight_molecular_path(fmt::format("pdep_polarizability_static (naux={}, nocc={}, nvir={})",
                                       ri.naux, ri.n_active_occ, ri.nvir),
                           options.memory_budget, ri.naux, ri.n_active_occ * ri.nvir, 1);
  // The choice of origin does not matter: occupied and virtual orbitals are orthogonal, so a shift
  // adds nothing to the occupied–virtual block.
  const auto dip = integrals::dipole(basis, {0.0, 0.0, 0.0});
  Channel ch = make_channel(ri, scf.eps_r(), scf.mos_r(), dip);
  std::vector<Mat> scratch(1);
  // The debug lines show the tensor before it is symmetrised (finish_static does that).
  Tensor3 t = response_kernel({&ch}, scratch, std::nullopt, kClosed, false)[0];
  if (core::debug_toggle("QUELIX_DEBUG_ALPHA")) {
    const auto q = pair_weights(ch.delta, std::nullopt);
    double bare = 0.0;
    // Recomputes just the uncoupled diagonal for the log, with the same factor 4 as kClosed.bare,
    // so the effect of screening can be read off against the tensor.
    for (int k = 0; k < 3; ++k) bare += 4.0 * dot(ch.d[k], hadamard(ch.d[k], q));
    std::string body = "[";
    for (int k = 0; k < 3; ++k) {
      body += k ? ", [" : "[";
      for (int l = 0; l < 3; ++l) body += (l ? ", " : "") + shortest(t[k][l]);
      body += "]";
    }
    body += "]";
    std::fputs(fmt::format("[alpha-debug] tensor=\n{}\n[alpha-debug] bare α_iso = {:.6f}\n", body,
                           bare / 3.0)
                   .c_str(),
               stderr);
  }
  return finish_static(t);
}

StaticPolarizability pdep_polarizability_static_unrestricted(const core::Molecule& mol,
                                                             const integrals::PreparedBasis& basis,
                                                             const integrals::PreparedBasis& aux,
                                                             const scf::ScfResult& scf,
                                                             const integrals::Operator& op,
                                                             const PdepRpaOptions& options) {
  require_full_mo_set(scf, basis.nbasis, "pdep_polarizability_static_unrestricted");
  const auto cfg = ri_settings(options, 0);
  const auto ra = ri::compute_rpa_intermediates_spin(mol, basis, aux, op, scf, cfg, true);
  const auto rb = ri::compute_rpa_intermediates_spin(mol, basis, aux, op, scf, cfg, false);
  const std::uint64_t nova = ra.n_active_occ * ra.nvir;
  const std::uint64_t novb = rb.n_active_occ * rb.nvir;
  // The larger of the two pair counts is charged for both spins, which is an upper bound on the
  // sum of the two bands.
  preflight_molecular_path(
      fmt::format("pdep_polarizability_static_unrestricted (naux={}, nov_a={}, nov_b={})", ra.naux,
                  nova, novb),
      options.memory_budget, ra.naux, std::max(nova, novb), 2);
  const auto dip = integrals::dipole(basis, {0.0, 0.0, 0.0});
  // Any reference that is not Unrestricted supplies one set of energies and coefficients for both
  // channels; the spins then differ only through the occupations held in ra and rb.
  const bool uhf = scf.spin == scf::Spin::Unrestricted;
  Channel ca = make_channel(ra, scf.eps, scf.mos, dip);
  Channel cb = make_channel(rb, uhf ? scf.eps_b() : scf.eps, uhf ? scf.mos_b() : scf.mos, dip);
  std::vector<Mat> scratch(2);
  Tensor3 t = response_kernel({&ca, &cb}, scratch, std::nullopt, kOpen)[0];
  return finish_static(t);
}

std::vector<Tensor3> molecular_dynamic_polarizability(const core::Molecule& mol,
                                                      const integrals::PreparedBasis& basis,
                                                      const integrals::PreparedBasis& aux,
                                                      const scf::ScfResult& scf,
                                                      const integrals::Operator& op,
                                                      const PdepRpaOptions& options,
                                                      const std::vector<double>& omegas) {
  require_full_mo_set(scf, basis.nbasis, "molecular_dynamic_polarizability");
  const auto cfg = ri_settings(options, 0);
  const auto dipole_about_origin = [&] { return integrals::dipole(basis, {0.0, 0.0, 0.0}); };
  std::vector<std::vector<Tensor3>> per_node;
  // Frequency jobs that can run at once, each with its own scratch.
  const std::uint64_t jobs = std::min<std::uint64_t>(
      pool_workers(), std::max<std::uint64_t>(omegas.size(), 1));
  if (scf.spin == scf::Spin::Restricted) {
    const auto ri = ri::compute_rpa_intermediates(mol, basis, aux, op, scf, cfg);
    preflight_molecular_path(
        fmt::format("molecular_dynamic_polarizability (naux={}, nocc={}, nvir={})", ri.naux,
                    ri.n_active_occ, ri.nvir),
        options.memory_budget, ri.naux, ri.n_active_occ * ri.nvir, 1, jobs);
    // Built once and captured by reference: frequency_map returns only after its nodes are
    // finished, so the channel and ri stay alive while the jobs read them.
    const Channel ch = make_channel(ri, scf.eps_r(), scf.mos_r(), dipole_about_origin());
    per_node = frequency_map(omegas, 1, [&](std::vector<Mat>& s, double w) {
      return response_kernel({&ch}, s, w, kClosed);
    });
  } else {
    const auto ra = ri::compute_rpa_intermediates_spin(mol, basis, aux, op, scf, cfg, true);
    const auto rb = ri::compute_rpa_intermediates_spin(mol, basis, aux, op, scf, cfg, false);
    const std::uint64_t nova = mul(ra.n_active_occ, ra.nvir);
    const std::uint64_t novb = mul(rb.n_active_occ, rb.nvir);
    const std::uint64_t budget = preflight_molecular_path(
        fmt::format("molecular_dynamic_polarizability (U) (naux={}, nov_a={}, nov_b={})", ra.naux,
                    nova, novb),
        options.memory_budget, ra.naux, std::max(nova, novb), 2, jobs);
    core::check_alloc(
        fmt::format("molecular_dynamic_polarizability (U) second naux² dielectric buffer (naux={})",
                    ra.naux),
        mul(mul(ra.naux, ra.naux), 8), budget);
    const bool uhf = scf.spin == scf::Spin::Unrestricted;
    const auto dip = dipole_about_origin();
    const Channel ca = make_channel(ra, scf.eps, scf.mos, dip);
    const Channel cb = make_channel(rb, uhf ? scf.eps_b() : scf.eps, uhf ? scf.mos_b() : scf.mos, dip);
    per_node = frequency_map(omegas, 2, [&](std::vector<Mat>& s, double w) {
      return response_kernel({&ca, &cb}, s, w, kOpen);
    });
  }
  std::vector<Tensor3> out;
  out.reserve(per_node.size());
  // These channels carry no atom dipoles, so the kernel returned exactly one tensor per frequency.
  for (auto& v : per_node) out.push_back(v[0]);
  return out;
}

std::vector<Tensor3> partitioned_alpha_at_frequency(const PartitionedInputs& in, Mat& scratch,
                                                    double omega) {
  // Runs the closed-shell kernel on inputs prepared by the caller. The gaps and dipoles are copied
  // into a temporary channel on each call, while the band is only pointed to.
  Channel ch;
  ch.b = in.b;
  ch.delta = *in.delta;
  ch.d = *in.d;
  ch.atoms = *in.atom_d;
  // The kernel uses the two counts only through their product, so treating the pairs as a single
  // list of delta.size() by 1 gives the right nov() without knowing the real split.
  ch.n_occ = ch.delta.size();
  ch.n_vir = 1;
  std::vector<Mat> s(1);
  // Lends the caller's buffer to the kernel without copying, and the second swap hands it back,
  // grown if necessary, so repeated calls avoid reallocating. If the kernel throws, the caller is
  // left with an empty matrix.
  s[0].swap(scratch);
  auto out = response_kernel({&ch}, s, omega, kClosed);
  s[0].swap(scratch);
  return out;
}

std::vector<std::array<Mat, 3>> accumulate_atom_centred_dipoles(
    const std::vector<std::uint32_t>& owner, const std::vector<double>& weights,
    const std::vector<std::array<double, 3>>& positions,
    const std::vector<std::array<double, 3>>& centres, const core::Molecule& mol,
    const core::BasisSet& basis_set, std::size_t nbf, std::uint64_t budget_bytes) {
  const std::size_t npts = owner.size();
  const std::size_t natoms = centres.size();
  const Eigen::Index n = static_cast<Eigen::Index>(nbf);
  const auto zeros = [&] {
    std::vector<std::array<Mat, 3>> acc(natoms);
    for (auto& a : acc)
      for (auto& m : a) m = Mat::Zero(n, n);
    return acc;
  };
  // Splits the points into at most 1024 chunks whose size depends only on npts. For 3000 points
  // the length is 4023 / 1024 = 3, which gives 1000 chunks. With no points there are no chunks,
  // and zero matrices are returned.
  const std::size_t len = std::max<std::size_t>(1, (npts + 1023) / 1024);
  const std::size_t n_chunks = (npts + len - 1) / len;
  const std::uint64_t per_chunk =
      mul(mul(24, std::max<std::uint64_t>(natoms, 1)),
          mul(std::max<std::uint64_t>(nbf, 1), std::max<std::uint64_t>(nbf, 1)));
  // Each chunk in flight holds a full set of atom matrices, so a batch is limited to a quarter of
  // the budget. The lower limit of one keeps the batch loop advancing even when a single chunk
  // exceeds that share.
  const std::size_t batch = static_cast<std::size_t>(
      std::max<std::uint64_t>(1, (budget_bytes / 4) / per_chunk));
  auto total = zeros();
  for (std::size_t c0 = 0; c0 < n_chunks; c0 += batch) {
    const std::size_t c1 = std::min(n_chunks, c0 + batch);
    std::vector<std::vector<std::array<Mat, 3>>> partial(c1 - c0);
    std::vector<std::exception_ptr> errors(c1 - c0);
    core::pool::parallel_for(c0, c1, 1, [&](std::size_t c) {
      try {
        const std::size_t s = c * len;
        const std::size_t e = std::min(npts, s + len);
        Mat chi;
        try {
          std::vector<integrals::ao_grid::Point> pts(positions.begin() + static_cast<std::ptrdiff_t>(s),
                                            positions.begin() + static_cast<std::ptrdiff_t>(e));
          chi = integrals::ao_grid::eval_basis_on_points(mol, basis_set, pts);
        } catch (const std::exception& err) {
          throw QuelixError::general(
              fmt::format("accumulate_atom_centred_dipoles: chi eval failed: {}", err.what()));
        }
        // A private accumulator per chunk lets the chunks run in parallel without locking; the
        // merge happens later on the calling thread.
        auto acc = zeros();
        for (std::size_t p = s; p < e; ++p) {
          const std::size_t col = p - s;
          // Each point contributes only to the atom that owns it, with the distance measured from
          // that atom's centre. The owner index must therefore be smaller than the number of
          // centres.
          const std::uint32_t a = owner[p];
          for (int k = 0; k < 3; ++k) {
            const double t = (positions[p][k] - centres[a][k]) * weights[p];
            Mat& m = acc[a][k];
            for (Eigen::Index mu = 0; mu < n; ++mu) {
              const double j = chi(mu, static_cast<Eigen::Index>(col)) * t;
              // Skips a whole row when its factor is negligible, which is common far from a basis
              // function's centre. The test looks at mu only, so an entry can be dropped while its
              // mirror image is kept.
              if (std::abs(j) < 1e-30) continue;
              for (Eigen::Index nu = 0; nu < n; ++nu)
                m(mu, nu) += chi(nu, static_cast<Eigen::Index>(col)) * j;
            }
          }
        }
        partial[c - c0] = std::move(acc);
      } catch (...) {
        errors[c - c0] = std::current_exception();
      }
    });
    for (const auto& e : errors)
      if (e) std::rethrow_exception(e);
    // Adds the partial results in chunk order after the batch is done. Neither the thread timing
    // nor the batch size changes the order of the additions, so floating-point rounding does not
    // vary with them.
    for (const auto& acc : partial)
      for (std::size_t a = 0; a < natoms; ++a)
        for (int k = 0; k < 3; ++k) total[a][k] += acc[a][k];
  }
  return total;
}

std::vector<std::vector<Tensor3>> pdep_polarizability_becke_dynamic(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const core::BasisSet& basis_set, const integrals::PreparedBasis& aux,
    const scf::ScfResult& scf, const integrals::Operator& op, const PdepRpaOptions& options,
    const std::vector<double>& omegas) {
  require_full_mo_set(scf, basis.nbasis, "pdep_polarizability_becke_dynamic");
  const auto cfg = ri_settings(options, options.frozen_core);
  const std::size_t natoms = mol.atoms.size();
  const std::size_t nbf = basis.nbasis;
  // Empty matrices make make_channel leave ch.d unset. attach_atom_dipoles has to fill it, with
  // its last argument true, before the kernel can use the channel.
  const std::array<Mat, 3> no_dipole{};
  std::vector<std::vector<Tensor3>> per_node;
  if (scf.spin == scf::Spin::Restricted) {
    const auto ri = ri::compute_rpa_intermediates(mol, basis, aux, op, scf, cfg);
    Channel ch = make_channel(ri, scf.eps_r(), scf.mos_r(), no_dipole);
    const Grid g = becke_grid(mol);
    const std::uint64_t budget = preflight_grid_path(
        fmt::format("pdep_polarizability_becke_dynamic (natoms={}, nbf={}, npts={}, naux={})",
                    natoms, nbf, g.owner.size(), ri.naux),
        options.memory_budget, ri.naux, ri.n_active_occ, ri.nvir, g.owner.size(), nbf, natoms);
    const auto dip = grid_dipoles(mol, g, basis_set, nbf, budget);
    attach_atom_dipoles(ch, dip, scf.mos_r(), ri.nocc, ri.frozen_core, true);
    per_node = frequency_map(omegas, 1, [&](std::vector<Mat>& s, double w) {
      return response_kernel({&ch}, s, w, kClosed);
    });
  } else {
    const auto ra = ri::compute_rpa_intermediates_spin(mol, basis, aux, op, scf, cfg, true);
    const auto rb = ri::compute_rpa_intermediates_spin(mol, basis, aux, op, scf, cfg, false);
    const bool uhf = scf.spin == scf::Spin::Unrestricted;
    Channel ca = make_channel(ra, scf.eps, scf.mos, no_dipole);
    Channel cb = make_channel(rb, uhf ? scf.eps_b() : scf.eps, uhf ? scf.mos_b() : scf.mos,
                              no_dipole);
    const Grid g = becke_grid(mol);
    const std::uint64_t nova = mul(ra.n_active_occ, ra.nvir);
    const std::uint64_t novb = mul(rb.n_active_occ, rb.nvir);
    const std::uint64_t workers = pool_workers();
    const std::uint64_t budget = preflight_grid_path(
        fmt::format("pdep_polarizability_becke_dynamic (U) (natoms={}, nbf={}, npts={}, naux={})",
                    natoms, nbf, g.owner.size(), ra.naux),
        options.memory_budget, ra.naux, std::max(ra.n_active_occ, rb.n_active_occ),
        std::max(ra.nvir, rb.nvir), g.owner.size(), nbf, natoms);
    // The grid preflight above sizes one channel from the larger counts; this adds the smaller
    // spin's band and, per worker, a scaled copy plus one naux² matrix. For naux = 100, m = 50 and
    // 4 workers: 4 · 8 · (10000 + 5000) + 8 · 5000 = 520000 bytes.
    const std::uint64_t m = std::min(nova, novb);
    const std::uint64_t per_worker = mul(8, add(mul(ra.naux, ra.naux), mul(ra.naux, m)));
    core::check_alloc(
        fmt::format("pdep_polarizability_becke_dynamic (U) second-spin frequency scratch "
                    "(naux={}, nov_a={}, nov_b={}, n_workers={})",
                    ra.naux, nova, novb, workers),
        add(mul(workers, per_worker), mul(8, mul(ra.naux, m))), budget);
    // The AO dipole matrices don't depend on spin, so one grid pass serves both channels; only the
    // transformation with each spin's orbitals differs.
    const auto dip = grid_dipoles(mol, g, basis_set, nbf, budget);
    attach_atom_dipoles(ca, dip, scf.mos, ra.nocc, ra.frozen_core, true);
    attach_atom_dipoles(cb, dip, uhf ? scf.mos_b() : scf.mos, rb.nocc, rb.frozen_core, true);
    per_node = frequency_map(omegas, 2, [&](std::vector<Mat>& s, double w) {
      return response_kernel({&ca, &cb}, s, w, kOpen);
    });
  }
  return by_atom(per_node, natoms);
}

std::vector<Tensor3> pdep_polarizability_becke(const core::Molecule& mol,
                                               const integrals::PreparedBasis& basis,
                                               const core::BasisSet& basis_set,
                                               const integrals::PreparedBasis& aux,
                                               const scf::ScfResult& scf,
                                               const integrals::Operator& op,
                                               const PdepRpaOptions& options) {
  // Open shells use the dynamic routine with the single frequency 0, where Δ/(Δ² + ω²) becomes
  // 1/Δ, and then take the only node of each atom.
  if (scf.spin != scf::Spin::Restricted) {
    const auto dyn =
        pdep_polarizability_becke_dynamic(mol, basis, basis_set, aux, scf, op, options, {0.0});
    std::vector<Tensor3> out;
    for (const auto& a : dyn) out.push_back(a[0]);
    return out;
  }
  require_full_mo_set(scf, basis.nbasis, "pdep_polarizability_becke");
  const auto ri = ri::compute_rpa_intermediates(mol, basis, aux, op, scf, ri_settings(options, 0));
  const std::size_t natoms = mol.atoms.size();
  const std::size_t nbf = basis.nbasis;
  const Grid g = becke_grid(mol);
  const std::uint64_t budget = preflight_grid_path(
      fmt::format("pdep_polarizability_becke (natoms={}, nbf={}, npts={}, naux={})", natoms, nbf,
                  g.owner.size(), ri.naux),
      options.memory_budget, ri.naux, ri.n_active_occ, ri.nvir, g.owner.size(), nbf, natoms);
  const auto dip = grid_dipoles(mol, g, basis_set, nbf, budget);
  // The field side is the analytic molecular dipole here.
  Channel ch = make_channel(ri, scf.eps_r(), scf.mos_r(), integrals::dipole(basis, {0.0, 0.0, 0.0}));
  // The last argument false keeps the analytic dipole on the field side, so only the atom side
  // comes from the grid. The resulting atom tensors are made symmetric inside the kernel.
  attach_atom_dipoles(ch, dip, scf.mos_r(), ri.nocc, ri.frozen_core, false);
  std::vector<Mat> scratch(1);
  return response_kernel({&ch}, scratch, std::nullopt, kClosed);
}

std::uint64_t preflight_hirshfeld_path(std::string_view stage, std::optional<std::uint64_t> budget,
                                       std::uint64_t naux, std::uint64_t n_ov,
                                       std::uint64_t n_points, std::uint64_t nbf,
                                       std::uint64_t n_atoms, std::uint64_t n_workers) {
  const std::uint64_t bytes = core::resolve_budget_bytes(budget);
  auto plan = core::MemoryPlan::with_budget_bytes(bytes, stage);
  using core::ReservationKind;
  // Element counts again. The nbf-by-npts entries correspond to chi and the weighted copy in
  // hirshfeld_atom_dipoles, and the natoms-by-npts entry to the share matrix there.
  plan.reserve("b_ov (naux,nov)", mul(naux, n_ov), ReservationKind::Resident)
      .reserve("b_scaled (naux,nov)", mul(naux, n_ov), ReservationKind::Resident)
      .reserve("eps_mat (naux,naux)", mul(naux, naux), ReservationKind::Resident)
      .reserve("chi (nbf,npts)", mul(nbf, n_points), ReservationKind::Resident)
      .reserve("combined (nbf,npts)", mul(nbf, n_points), ReservationKind::Resident)
      .reserve("rho_free (natoms,npts)", mul(n_atoms, n_points), ReservationKind::Resident)
      .reserve("rho_sum + ri_grid (4,npts)", mul(4, n_points), ReservationKind::Resident);
  if (n_workers > 1)
    plan.reserve_per_worker("per-omega b_scaled + eps_mat", add(mul(naux, n_ov), mul(naux, naux)),
                            n_workers);
  plan.check();
  return bytes;
}

std::vector<Tensor3> pdep_polarizability_hirshfeld(const core::Molecule& mol,
                                                   const integrals::PreparedBasis& basis,
                                                   const core::BasisSet& basis_set,
                                                   const integrals::PreparedBasis& aux,
                                                   const scf::ScfResult& scf,
                                                   const integrals::Operator& op,
                                                   const PdepRpaOptions& options,
                                                   const ProatomProvider* proatoms) {
  if (scf.spin != scf::Spin::Restricted)
    throw QuelixError::general(
        "pdep_polarizability_hirshfeld: only closed-shell (Restricted) supported");
  require_full_mo_set(scf, basis.nbasis, "pdep_polarizability_hirshfeld");
  const auto ri = ri::compute_rpa_intermediates(mol, basis, aux, op, scf, ri_settings(options, 0));
  // Supplies the gaps and the analytic field side; the next call adds the atom side and must come
  // before the kernel, which would otherwise return one molecular tensor.
  Channel ch = make_channel(ri, scf.eps_r(), scf.mos_r(), integrals::dipole(basis, {0.0, 0.0, 0.0}));
  const CubeDipoles cube = hirshfeld_atom_dipoles(ch, ri, mol, basis_set, scf.mos_r(), basis.nbasis,
                                                  options, proatoms, "pdep_polarizability_hirshfeld",
                                                  1, "");
  std::vector<Mat> scratch(1);
  const auto out = response_kernel({&ch}, scratch, std::nullopt, kClosed);
  // Tests only whether the variable exists, so setting it to 0 also turns the output on.
  if (std::getenv("QUELIX_DEBUG_HIRSHFELD") != nullptr) {
    std::string text =
        fmt::format("[hirshfeld] grid {}×{}×{} (spacing={}, margin={})\n", cube.counts[0],
                    cube.counts[1], cube.counts[2], shortest(cube.h), shortest(cube.margin));
    for (std::size_t a = 0; a < out.size(); ++a)
      text += fmt::format("[hirshfeld] atom {} (Z={}) α_iso = {:.4f}\n", a, mol.atoms[a].z,
                          (out[a][0][0] + out[a][1][1] + out[a][2][2]) / 3.0);
    std::fputs(text.c_str(), stderr);
  }
  return out;
}

std::vector<std::vector<Tensor3>> pdep_polarizability_hirshfeld_dynamic(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const core::BasisSet& basis_set, const integrals::PreparedBasis& aux,
    const scf::ScfResult& scf, const integrals::Operator& op, const PdepRpaOptions& options,
    const std::vector<double>& omegas, const ProatomProvider* proatoms) {
  if (scf.spin != scf::Spin::Restricted)
    throw QuelixError::general(
        "pdep_polarizability_hirshfeld_dynamic: only closed-shell (Restricted) supported");
  require_full_mo_set(scf, basis.nbasis, "pdep_polarizability_hirshfeld_dynamic");
  const auto ri = ri::compute_rpa_intermediates(mol, basis, aux, op, scf, ri_settings(options, 0));
  Channel ch = make_channel(ri, scf.eps_r(), scf.mos_r(), integrals::dipole(basis, {0.0, 0.0, 0.0}));
  const std::uint64_t workers = pool_workers();
  // Called for what it puts into ch.atoms; the returned grid parameters are not needed here. The
  // worker count goes in so that the memory check, made before the grid work, also covers the
  // frequency jobs started below.
  hirshfeld_atom_dipoles(ch, ri, mol, basis_set, scf.mos_r(), basis.nbasis, options, proatoms,
                         "pdep_polarizability_hirshfeld_dynamic", workers,
                         fmt::format(", nfreq={}", omegas.size()));
  // The partition does not depend on frequency, so the costly cube-grid step runs once and the
  // nodes share its result read-only.
  const auto per_node = frequency_map(omegas, 1, [&](std::vector<Mat>& s, double w) {
    return response_kernel({&ch}, s, w, kClosed);
  });
  return by_atom(per_node, mol.atoms.size());
}

}  // namespace quelix::rpa
