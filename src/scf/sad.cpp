/*
 * Builds a starting density for a molecule by placing atomic densities on the diagonal of an
 * otherwise zero matrix. Each distinct element is computed once, either by a small SCF of the free
 * atom or by one diagonalisation of an approximate one-electron matrix, and the result is copied
 * to its atoms. Element tasks may run in parallel; each stores its density or its error in its own
 * record, and the records are read after all have finished. An element that fails with a library
 * error contributes a zero block instead of ending the guess.
 */
#include "sad.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/elements.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "orthogonalizer.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/setup.hpp"
#include "restricted.hpp"
#include "unrestricted.hpp"

namespace quelix::scf {

namespace {

// Orbitals within this many hartree of the first open-shell orbital share the
// unpaired electrons of the non-iterative density.
constexpr double kOpenShellDegeneracy = 1e-4;

std::string symbol_of(std::int32_t z) {
  const std::optional<std::string_view> sym = core::z_to_symbol(z);
  if (!sym) throw QuelixError::general(fmt::format("unknown Z={}", z));
  return std::string(*sym);
}

// True when the element's shells in the set reach g functions; the free-atom
// SCF is not run for them.
bool has_g_or_higher(const core::BasisSet& basis_set, std::int32_t z) {
  const std::vector<core::Shell>* shells = basis_set.for_element(z);
  // An element the set does not list counts as having no g functions.
  if (!shells) return false;
  return std::any_of(shells->begin(), shells->end(),
                     [](const core::Shell& s) { return s.l >= 4; });
}

// The SCF of the free atom, on whatever pool the caller runs in: the loops from their
// own start (the core Hamiltonian), never from atomic densities.
Mat run_free_atom_scf(const core::Molecule& atom, const integrals::PreparedBasis& basis,
                      const jk::SchwarzBounds& bounds) {
  const core::ParallelContext ctx{0, 1};
  const RhfConfig cfg = free_atom_config(atom.multiplicity);
  // Singlets use the closed-shell loop, whose convergence flag is not looked at; other
  // multiplicities use the unrestricted one, which must converge.
  if (atom.multiplicity == 1) {
    // A closed-shell atom that stops short of convergence still gives a usable
    // starting density.
    return run_closed_shell(ctx, atom, basis, integrals::Operator::coulomb(), bounds, cfg,
                            given_or_core_density)
        .density;
  }
  ScfResult r =
      solve_unrestricted(ctx, atom, basis, bounds, cfg, std::nullopt, FockModifier{}, nullptr);
  // free_atom_density wraps this error with the element's name, and compute_element then records
  // it.
  if (!r.converged) throw QuelixError::scf_convergence(r.iterations, r.energy);
  return std::move(r.density);
}

// Per-atom first function and function count, from the shells in shell order.
struct AtomFunctions {
  std::vector<std::size_t> first;
  std::vector<std::size_t> count;
};

// The pair (first, count) describes an atom's functions only if its shells are contiguous in the
// basis. Shells of 1, 1 and 3 functions at offsets 5, 6 and 7 give first = 5 and count = 5. An
// atom without shells keeps 0 in both, so count must be tested before first is used.
AtomFunctions atom_functions(const integrals::PreparedBasis& basis, std::size_t natoms) {
  AtomFunctions out;
  out.first.assign(natoms, 0);
  out.count.assign(natoms, 0);
  std::vector<bool> seen(natoms, false);
  for (std::size_t s = 0; s < basis.nshells; ++s) {
    const std::size_t a = basis.shell_atom[s];
    QUELIX_ASSERT(a < natoms, "prepared basis shells belong to the molecule's atoms");
    if (!seen[a]) {
      seen[a] = true;
      out.first[a] = basis.shell_offsets[s];
    }
    out.count[a] += basis.shell_dims[s];
  }
  return out;
}

// One distinct element of the superposition and the outcome of its atomic density.
struct ElementBlock {
  std::int32_t z = 0;
  std::size_t nbf = 0;          // function count of the element's first atom
  bool free_atom = false;       // free-atom SCF, else the non-iterative density
  std::optional<Mat> block;     // nbf x nbf (leading part) on success
  // After compute_element returns, exactly one of block and error is set.
  std::optional<QuelixError> error;
};

// Library errors are stored rather than thrown, so one element's failure does not stop the others;
// exceptions of other types still pass through.
void compute_element(ElementBlock& e, const core::BasisSet& basis_set) {
  try {
    Mat d = e.free_atom ? free_atom_density(e.z, basis_set) : atomic_hcore_density(e.z, basis_set);
    const auto n = static_cast<Eigen::Index>(e.nbf);
    // Limits the corner to what the density holds. A density smaller than nbf thus yields a
    // smaller block, which the shape check in minao_projection_guess rejects.
    const Eigen::Index rows = std::min(n, d.rows());
    const Eigen::Index cols = std::min(n, d.cols());
    e.block = Mat(d.topLeftCorner(rows, cols));
  } catch (const QuelixError& err) {
    e.error = err;
  }
}

}  // namespace

// Fixed settings, independent of the molecule's own run. The thresholds are loose because the
// density only has to start another SCF, and the functional, shifts and second-order steps are
// off.
RhfConfig free_atom_config(std::uint64_t multiplicity) {
  RhfConfig cfg;
  cfg.max_iter = 200;
  cfg.energy_conv = 1e-3;
  cfg.density_conv = 1e-6;
  cfg.diis_size = 8;
  cfg.diis = DiisKind::Pulay;
  cfg.diis_switch_thresh = 0.1;
  cfg.integral_thresh = 1e-12;
  cfg.df_j_aux = kFreeAtomJkFit;
  cfg.df_k_aux = kFreeAtomJkFit;
  cfg.functional.reset();
  cfg.level_shift = 0.0;
  cfg.soscf_threshold = 0.0;
  cfg.ah_threshold = 0.0;
  // Open-shell atoms get a setting of 5 here and singlets 0.
  cfg.mom_after_iter = multiplicity == 1 ? 0 : 5;
  cfg.fractional_occupation = false;
  cfg.budget_bytes = 0;
  cfg.initial_density.reset();
  cfg.sad_guess = false;  // the atom itself starts from the core Hamiltonian
  cfg.smearing_sigma.reset();
  cfg.stall_window.reset();
  cfg.divergence_tol.reset();
  cfg.k_builder.reset();
  cfg.verbose = false;
  return cfg;
}

Mat free_atom_density(std::int32_t z, const core::BasisSet& basis_set) {
  // Looked up first, so an unknown Z fails before any integrals are computed.
  const std::string sym = symbol_of(z);
  const core::Molecule atom = free_atom_molecule(z, basis_set);
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(atom, basis_set);
  const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  try {
    // Only the SCF lies inside the try block; errors from preparing the basis or the bounds leave
    // without the added element name.
    return on_one_worker([&] { return run_free_atom_scf(atom, basis, bounds); });
  } catch (const QuelixError& inner) {
    throw QuelixError::general(
        fmt::format("SAD free-atom SCF failed for {} (Z={}): {}", sym, z, inner.debug()));
  }
}

// The density without iterations: fill the lowest orbitals of an approximate Hamiltonian made from
// the overlap and the diagonal of the core Hamiltonian.
Mat atomic_hcore_density(std::int32_t z, const core::BasisSet& basis_set) {
  const core::Molecule atom = free_atom_molecule(z, basis_set);
  const std::string sym = symbol_of(z);
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(atom, basis_set);

  const Mat s = integrals::overlap(basis);
  const Mat h = integrals::hcore_ecp(basis, atom, basis_set);

  const std::int32_t nelec = atom.nelec();
  if (nelec < 0)
    throw QuelixError::general(
        fmt::format("atomic_hcore_density: negative nelec for Z={}", z));

  const Eigen::Index nbf = s.rows();
  Mat g(nbf, nbf);
  for (Eigen::Index i = 0; i < nbf; ++i) {
    // The diagonal is set apart because the off-diagonal formula would give 1.75 h(i, i) for a
    // normalised function.
    g(i, i) = h(i, i);
    for (Eigen::Index j = 0; j < i; ++j) {
      // The Wolfsberg-Helmholz estimate with constant 1.75, halved to average the two diagonal
      // elements. An overlap of 0.5 between levels -2 and -1 gives 0.875 * 0.5 * (-3) = -1.3125.
      const double v = 0.875 * s(i, j) * (h(i, i) + h(j, j));
      g(i, j) = v;
      g(j, i) = v;
    }
  }

  const Mat x = canonical_orthogonalizer(s);
  // m can be smaller than nbf when near-dependent directions are dropped, so occupations are
  // counted against m.
  const Eigen::Index m = x.cols();

  const auto mult = static_cast<std::int64_t>(atom.multiplicity);
  // Six electrons with multiplicity 3 give 2 unpaired, 2 doubly occupied and 4 occupied orbitals.
  // The minimum keeps the unpaired count within the electrons present.
  const std::int64_t n_unp = std::min<std::int64_t>(nelec, mult - 1);
  const std::int64_t n_docc = (nelec - n_unp) / 2;
  const std::int64_t n_occ = n_docc + n_unp;
  // Besides reporting a basis that is too small, this keeps the occupation indices below within m.
  if (m < n_occ)
    throw QuelixError::general(fmt::format(
        "atomic_hcore_density: {} (Z={}) needs {} occupied orbitals but orthogonalized atomic "
        "basis has only {}",
        sym, z, n_occ, m));

  return core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    const core::Eigh eig =
        detail::eigh_in_basis(g, x, fmt::format("atomic H' diag for Z={}", z));
    Mat c;
    // The eigenvectors refer to the orthogonalised basis; multiplying by X returns them to the
    // atom's functions.
    detail::gemm(x, false, eig.vectors, false, c);

    std::vector<double> occ(static_cast<std::size_t>(m), 0.0);
    for (std::int64_t k = 0; k < n_docc; ++k) occ[static_cast<std::size_t>(k)] = 2.0;
    if (n_unp > 0) {
      // The unpaired electrons are spread evenly over the levels degenerate with the first open
      // one, so no direction of a p or d shell is favoured. In the six-electron case with three
      // degenerate p orbitals, end = 5 and each gets 2/3, for a total of 2 * 2 + 3 * 2/3 = 6.
      const double e0 = eig.values[static_cast<std::size_t>(n_docc)];
      std::int64_t end = n_docc;
      while (end < m && std::abs(eig.values[static_cast<std::size_t>(end)] - e0) <=
                            kOpenShellDegeneracy)
        ++end;
      const double share = static_cast<double>(n_unp) / static_cast<double>(end - n_docc);
      for (std::int64_t k = n_docc; k < end; ++k) occ[static_cast<std::size_t>(k)] = share;
    }

    // D = sum_k o_k c_k c_k^T = (C o^(1/2)) (C o^(1/2))^T over the occupied columns.
    std::int64_t n_used = 0;
    while (n_used < m && occ[static_cast<std::size_t>(n_used)] != 0.0) ++n_used;
    // Occupied columns come first without gaps, so the leading n_used suffice. Scaling by the
    // square root makes the product below carry the full occupation.
    Mat c_w = c.leftCols(n_used);
    for (Eigen::Index k = 0; k < n_used; ++k)
      c_w.col(k) *= std::sqrt(occ[static_cast<std::size_t>(k)]);
    Mat d;
    detail::gemm(c_w, false, c_w, true, d);
    if (!d.allFinite())
      throw QuelixError::general(
          fmt::format("atomic_hcore_density: non-finite atomic density for Z={}", z));
    return d;
  });
}

// Returns an nbasis x nbasis density in the molecule's function order. The molecular charge plays
// no part, so the electron count of the guess is that of the atoms placed.
Mat minao_projection_guess(const core::Molecule& molecule, const integrals::PreparedBasis& basis,
                           const core::BasisSet& basis_set) {
  const std::size_t natoms = molecule.atoms.size();
  const auto nbf = static_cast<Eigen::Index>(basis.nbasis);
  Mat d = Mat::Zero(nbf, nbf);
  const AtomFunctions fn = atom_functions(basis, natoms);

  // Distinct elements of the real atoms with functions, in order of first appearance.
  std::vector<ElementBlock> elements;
  for (std::size_t a = 0; a < natoms; ++a) {
    const core::Atom& atom = molecule.atoms[a];
    // Ghost atoms carry functions but no electrons, so their part of the density stays zero.
    if (atom.ghost || fn.count[a] == 0) continue;
    const bool known = std::any_of(elements.begin(), elements.end(),
                                   [&](const ElementBlock& e) { return e.z == atom.z; });
    if (known) continue;
    ElementBlock e;
    e.z = atom.z;
    e.nbf = fn.count[a];
    // The free-atom SCF is kept for elements up to Z = 20 without g functions; the rest take the
    // non-iterative density.
    e.free_atom = !has_g_or_higher(basis_set, atom.z) && atom.z <= 20;
    elements.push_back(std::move(e));
  }

  // Each task writes only its own element's record.
  if (elements.size() >= 2) {
    // The vector is complete by now and does not grow, so the references handed to the tasks stay
    // valid.
    core::pool::parallel_for(0, elements.size(), 1,
                             [&](std::size_t i) { compute_element(elements[i], basis_set); });
  } else {
    for (ElementBlock& e : elements) compute_element(e, basis_set);
  }

  std::map<std::int32_t, Mat> blocks;
  const bool trace = core::toggle(core::SCF_TRACE);
  for (ElementBlock& e : elements) {
    // The failure is reported only when tracing is on. The zero block has the full nbf size, so it
    // passes the shape check below.
    if (e.error) {
      if (trace) {
        const std::optional<std::string_view> sym = core::z_to_symbol(e.z);
        core::write_stderr(fmt::format(
            "MINAO: {} atomic density failed for {} (Z={}): {}; block left zero\n",
            e.free_atom ? "free-atom SCF" : "GWH no-SCF", sym ? *sym : std::string_view("?"),
            e.z, e.error->debug()));
      }
      const auto n = static_cast<Eigen::Index>(e.nbf);
      blocks.emplace(e.z, Mat::Zero(n, n));
    } else {
      blocks.emplace(e.z, std::move(*e.block));
    }
  }

  for (std::size_t a = 0; a < natoms; ++a) {
    const core::Atom& atom = molecule.atoms[a];
    const std::size_t n = fn.count[a];
    if (atom.ghost || n == 0) continue;
    // at() finds an entry because the loop above registered the elements under the same ghost and
    // count conditions.
    const Mat& block = blocks.at(atom.z);
    const auto ni = static_cast<Eigen::Index>(n);
    // The block was sized for the element's first atom; another atom of that element with a
    // different function count is an error, not a partial copy.
    if (block.rows() != ni || block.cols() != ni)
      throw QuelixError::general(fmt::format(
          "minao_projection_guess: atom {} (Z={}) block shape ({}, {}) \u2260 expected ({},{})", a,
          atom.z, block.rows(), block.cols(), n, n));
    const auto first = static_cast<Eigen::Index>(fn.first[a]);
    // Only diagonal blocks are written, so density between atoms stays zero. For water the
    // hydrogen block is computed once and copied to two places.
    d.block(first, first, ni, ni) = block;
  }
  return d;
}

}  // namespace quelix::scf
