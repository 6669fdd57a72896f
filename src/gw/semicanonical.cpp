/*
 * Turns a restricted open-shell result into an unrestricted one whose orbitals diagonalise each
 * spin's Fock matrix block by block. The Fock matrices are built from the stored spin densities;
 * then each spin starts from the same reference columns and rotates its occupied and its virtual
 * block separately. Since no rotation mixes the two blocks, the densities stay valid and are
 * carried over.
 */
#include "quelix/gw/semicanonical.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/dft/ks.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::gw {

using core::QuelixError;

namespace {

// J[D] and K[D] of one spin density with four-index integrals.
std::pair<Mat, Mat> coulomb_exchange(const integrals::PreparedBasis& basis,
                                     const jk::SchwarzBounds& bounds, const Mat& d) {
  Mat j = Mat::Zero(d.rows(), d.cols());
  Mat k = j;
  jk::build_jk(core::ParallelContext{}, basis, bounds, d, j, 1e-12, k);
  return {std::move(j), std::move(k)};
}

// Rotates the columns [lo, hi) of `c` into the eigenvectors of C^T F C over them and
// writes their eigenvalues (ascending) into eps[lo, hi).
void diagonalise_block(const Mat& f, Mat& c, std::vector<double>& eps, std::size_t lo,
                       std::size_t hi) {
  // An empty block is normal, for example the beta occupied block of a one-electron doublet.
  if (hi <= lo) return;
  const auto l = static_cast<Eigen::Index>(lo);
  const auto n = static_cast<Eigen::Index>(hi - lo);
  const Mat block = c.middleCols(l, n);
  const Mat fb = block.transpose() * f * block;
  const core::Eigh e = core::eigh_dc(fb, false);
  // `block` is a copy, so c can be overwritten. The rotation is orthogonal and keeps the columns
  // orthonormal in the overlap metric.
  c.middleCols(l, n) = block * e.vectors;
  for (Eigen::Index k = 0; k < n; ++k)
    eps[lo + static_cast<std::size_t>(k)] = e.values[static_cast<std::size_t>(k)];
}

// The spin's semicanonical orbitals: the reference columns with the first `nocc`
// occupied; padding columns (all zero) are left where they are, after the rest.
void semicanonicalise(const Mat& f, const Mat& c_ref, const std::vector<double>& eps_ref,
                      std::size_t nocc, Mat& c, std::vector<double>& eps) {
  c = c_ref;
  eps = eps_ref;
  std::size_t ncols = static_cast<std::size_t>(c.cols());
  // Zero columns would add zero eigenvalues that sort in among the virtuals. With 50 columns, the
  // last two zero, ncols is 48 and columns 48 and 49 keep their reference energies. The scan stops
  // at nocc.
  while (ncols > nocc && c.col(static_cast<Eigen::Index>(ncols - 1)).squaredNorm() == 0.0)
    --ncols;
  diagonalise_block(f, c, eps, 0, nocc);
  diagonalise_block(f, c, eps, nocc, ncols);
}

}  // namespace

std::pair<Mat, Mat> spin_fock_matrices(const core::Molecule& mol, const core::BasisSet& basis_set,
                                       const integrals::PreparedBasis& basis,
                                       const std::optional<std::string>& xc,
                                       const scf::ScfResult& scf) {
  if (!scf.density_beta)
    throw QuelixError::general("spin_fock_matrices: the reference carries no beta density");
  const Mat& da = scf.density_alpha;
  const Mat& db = *scf.density_beta;
  double cx = 1.0;
  std::optional<dft::XcDef> def;
  if (xc) {
    def = dft::xc_def_from_name(*xc);
    if (def->cam)
      throw QuelixError::general(fmt::format(
          "spin_fock_matrices: '{}' is range-separated; its long- and short-range exchange "
          "is not built here",
          *xc));
    // A functional without exact exchange gives 0 and removes the K term; without a functional cx
    // stays 1.
    cx = def->exx_fraction.value_or(0.0);
  }
  const auto bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  const auto [ja, ka] = coulomb_exchange(basis, bounds, da);
  const auto [jb, kb] = coulomb_exchange(basis, bounds, db);
  const Mat h = integrals::hcore_ecp(basis, mol, basis_set);
  // Both spins feel the Coulomb term of the total density, but exchange only with their own spin.
  Mat fa = h + ja + jb - cx * ka;
  Mat fb = h + ja + jb - cx * kb;
  if (xc) {
    try {
      const dft::KsXcUks ks(mol, basis_set, *xc);
      ks.add_xc_uks(da, db, fa, fb);
    } catch (const QuelixError& e) {
      // An interruption keeps its kind so that callers can still recognise it; other errors are
      // wrapped as General.
      if (e.kind() == core::ErrorKind::Interrupted) throw;
      throw QuelixError::general("KsXcUks::new: " + e.message());
    }
  }
  return {std::move(fa), std::move(fb)};
}

scf::ScfResult semicanonical_reference(const core::Molecule& mol, const core::BasisSet& basis_set,
                                       const integrals::PreparedBasis& basis,
                                       const std::optional<std::string>& xc,
                                       const scf::ScfResult& scf) {
  if (scf.spin != scf::Spin::RestrictedOpen) return scf;
  const std::int64_t nelec = mol.nelec(), m = static_cast<std::int64_t>(mol.multiplicity);
  // Nine electrons with multiplicity 2 give na = (9 + 1) / 2 = 5 and nb = (9 - 1) / 2 = 4.
  const auto na = static_cast<std::size_t>((nelec + m - 1) / 2);
  const auto nb = static_cast<std::size_t>((nelec - m + 1) / 2);
  auto [fa, fb] = spin_fock_matrices(mol, basis_set, basis, xc, scf);
  scf::ScfResult out = scf;
  Mat ca, cb;
  std::vector<double> ea, eb;
  // With na = 5 and nb = 4, reference column 4 belongs to the alpha occupied block and to the beta
  // virtual block. The Fock matrices are used here before they are moved into the result.
  semicanonicalise(fa, scf.mos, scf.eps, na, ca, ea);
  semicanonicalise(fb, scf.mos, scf.eps, nb, cb, eb);
  out.spin = scf::Spin::Unrestricted;
  out.mos = std::move(ca);
  out.eps = std::move(ea);
  out.mos_beta = std::move(cb);
  out.eps_beta = std::move(eb);
  out.fock = std::move(fa);
  out.fock_beta = std::move(fb);
  return out;
}

}  // namespace quelix::gw
