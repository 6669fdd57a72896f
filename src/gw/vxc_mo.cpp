/*
 * Builds the exchange-correlation potential in the atomic-orbital basis from an SCF result and
 * reduces it to one diagonal element per molecular orbital and spin. The functional's own
 * contribution is accumulated into a zeroed matrix, then a hybrid's share of exact exchange is
 * subtracted. Only after both steps is the matrix contracted with the orbital coefficients.
 * Range-separated functionals are rejected before any of this work.
 */
#include "quelix/gw/vxc_mo.hpp"

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/dft/ks.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::gw {

using core::QuelixError;

// Forms v * c once and dots matching columns, avoiding the full c^T v c. With v = [[2, 1], [1, 2]]
// and a column (1, 1), t holds (3, 3) and the element is 6.
std::vector<double> mo_diagonal(const Mat& v, const Mat& c) {
  std::vector<double> d(static_cast<std::size_t>(c.cols()), 0.0);
  if (v.rows() == 0) return d;
  const Mat t = v * c;
  for (Eigen::Index n = 0; n < c.cols(); ++n) d[static_cast<std::size_t>(n)] = c.col(n).dot(t.col(n));
  return d;
}

namespace {

// Exact exchange K[D] of one spin density with four-index integrals.
Mat exact_exchange(const integrals::PreparedBasis& basis, const Mat& d) {
  const auto op = integrals::Operator::coulomb();
  const auto bounds = jk::SchwarzBounds::compute(op, basis);
  Mat j = Mat::Zero(d.rows(), d.cols());
  Mat k = j;
  jk::build_jk(core::ParallelContext{}, basis, bounds, d, j, 1e-12, k);
  return k;
}

}  // namespace

std::pair<std::vector<double>, std::vector<double>> vxc_diagonal_mo(
    const core::Molecule& mol, const core::BasisSet& basis_set,
    const integrals::PreparedBasis& basis, const std::string& xc, const scf::ScfResult& scf) {
  const dft::XcDef def = dft::xc_def_from_name(xc);
  if (def.cam) {
    throw QuelixError::general(fmt::format(
        "vxc_diagonal_mo: '{}' is range-separated; its long- and short-range exchange "
        "diagonal is not available in this build, so GW on this reference would count "
        "exchange twice",
        xc));
  }
  const double cx = def.exx_fraction.value_or(0.0);
  if (scf.spin == scf::Spin::Restricted) {
    Mat v = Mat::Zero(scf.density.rows(), scf.density.cols());
    try {
      const dft::KsXc ks(mol, basis_set, xc);
      ks.add_xc(scf.density, v);
    } catch (const QuelixError& e) {
      if (e.kind() == core::ErrorKind::Interrupted) throw;
      throw QuelixError::general("KsXc::new: " + e.message());
    }
    // Exchange acts within one spin, hence density_alpha here although add_xc took scf.density.
    // For cx = 0.25 each diagonal element drops by a quarter of its K element.
    if (cx != 0.0) v -= cx * exact_exchange(basis, scf.density_alpha);
    std::vector<double> d = mo_diagonal(v, scf.mos);
    return {d, d};
  }
  if (!scf.density_beta) throw QuelixError::general("vxc_diagonal_mo: missing density_beta");
  Mat va = Mat::Zero(scf.density_alpha.rows(), scf.density_alpha.cols());
  Mat vb = va;
  try {
    const dft::KsXcUks ks(mol, basis_set, xc);
    ks.add_xc_uks(scf.density_alpha, *scf.density_beta, va, vb);
  } catch (const QuelixError& e) {
    // An interrupt keeps its kind so callers can still recognise it; other errors become general
    // ones with a prefix.
    if (e.kind() == core::ErrorKind::Interrupted) throw;
    throw QuelixError::general("KsXcUks::new: " + e.message());
  }
  if (cx != 0.0) {
    va -= cx * exact_exchange(basis, scf.density_alpha);
    vb -= cx * exact_exchange(basis, *scf.density_beta);
  }
  // Without separate beta orbitals both spins share scf.mos, yet the diagonals can differ because
  // va and vb do.
  const Mat& cb = scf.spin == scf::Spin::Unrestricted ? scf.mos_b() : scf.mos;
  return {mo_diagonal(va, scf.mos), mo_diagonal(vb, cb)};
}

}  // namespace quelix::gw
