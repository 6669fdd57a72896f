// One-electron matrices and the core Hamiltonians.

#include "quelix/integrals/oneelectron.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/site_basis.hpp"

namespace quelix::integrals {
namespace {

// Builds an engine that is known to be buildable for this basis: its failure is a broken
// invariant, not something the caller can cause.
template <class Make>
Engine checked_engine(Make&& make, const char* what) {
  // Only QuelixError is turned into an assertion failure here; any other exception passes through
  // to the caller unchanged.
  try {
    return make();
  } catch (const QuelixError& e) {
    core::assertion_failed("engine creation", std::string(what) + ": " + e.display(), __FILE__,
                           __LINE__);
  }
}

// Fills the symmetric matrix of one one-electron operator from its lower shell triangle.
// Row i writes the blocks (i, j <= i) and their mirrors only, so row tasks never share an
// element and the result does not depend on the number of threads.
template <class Make>
Mat build_symmetric(const PreparedBasis& basis, Make&& make_engine) {
  const std::size_t n = basis.nbasis;
  // The matrix is sized by basis functions while the loops run over shells; shell_offsets maps a
  // shell to its first row or column.
  Mat m = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  auto fill_rows = [&basis, &m](Engine& engine, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t oi = basis.shell_offsets[i], ni = basis.shell_dims[i];
      for (std::size_t j = 0; j <= i; ++j) {
        const std::size_t oj = basis.shell_offsets[j], nj = basis.shell_dims[j];
        const std::span<const double> b = engine.compute_1e_block(basis, i, j);
        // The block is indexed by hand as ni rows of nj values, so a block of another size would
        // be read out of bounds or misplaced.
        QUELIX_ASSERT(b.size() == ni * nj, "one-electron block of the shell pair size");
        for (std::size_t a = 0; a < ni; ++a)
          for (std::size_t c = 0; c < nj; ++c) {
            const double v = b[a * nj + c];
            m(static_cast<Eigen::Index>(oi + a), static_cast<Eigen::Index>(oj + c)) = v;
            // On a diagonal shell pair (i == j) each off-diagonal element is written twice. With a
            // = 0, c = 1 both mirror places get b[0 * nj + 1], then a = 1, c = 0 overwrites both
            // with b[1 * nj + 0]. The lower-triangle value wins, so the matrix is symmetric to the
            // last bit.
            m(static_cast<Eigen::Index>(oj + c), static_cast<Eigen::Index>(oi + a)) = v;
          }
      }
    }
  };
  if (basis.nshells < kParallelShells) {
    Engine engine = make_engine();
    fill_rows(engine, 0, basis.nshells);
  } else {
    core::pool::parallel_for_range(0, basis.nshells, 1,
                                   [&](std::size_t lo, std::size_t hi) {
                                     // Each range makes its own engine, because computing a block
                                     // needs a mutable engine and ranges may run at the same time.
                                     Engine engine = make_engine();
                                     fill_rows(engine, lo, hi);
                                   });
  }
  return m;
}

Mat plain_matrix(const PreparedBasis& basis, OneElectronOp op, const char* what) {
  return build_symmetric(basis, [&basis, op, what] {
    return checked_engine([&] { return Engine::new_1e(op, basis, kDefaultPrecision); }, what);
  });
}

// The attraction of the nuclei comes from the basis itself; `extra` lists charges on top of them
// and may be empty. The span is not copied here, but the matrix is finished before this returns,
// so it need only live through the call.
Mat nuclear_matrix(const PreparedBasis& basis, std::span<const CAtom> extra) {
  return build_symmetric(basis, [&basis, extra] {
    return checked_engine(
        [&] {
          Engine e = Engine::new_1e(OneElectronOp::Nuclear, basis, kDefaultPrecision);
          // The charges are set inside the checked lambda, so a failure to set them is reported as
          // an engine creation failure too, and every engine built for a range carries the same
          // list.
          e.set_point_charges_extra(basis, extra);
          return e;
        },
        "nuclear-attraction engine");
  });
}

// A field counts as a term once it is set, even if all its components are zero; field_hcore_term
// then contributes a zero matrix.
bool has_terms(const core::ExternalPotential& ext) {
  return !ext.point_charges.empty() || !ext.smeared_charges.empty() || ext.field.has_value();
}

// Adds V_ECP to H when the molecule carries an ECP.
void add_ecp(Mat& h, const core::Molecule& mol, const core::BasisSet& basis_set) {
  std::optional<Mat> v = ecp_potential(mol, basis_set);
  if (!v) return;
  // Eigen checks the sizes of += with an assertion that release builds may drop, so a mismatch is
  // turned into an error before the addition.
  if (v->rows() != h.rows() || v->cols() != h.cols())
    throw QuelixError::general(fmt::format("V_ECP dimension ({}, {}) != hcore dimension ({}, {})",
                                           v->rows(), v->cols(), h.rows(), h.cols()));
  h += *v;
}

}  // namespace

Mat overlap(const PreparedBasis& basis) {
  return plain_matrix(basis, OneElectronOp::Overlap, "overlap engine");
}

Mat kinetic(const PreparedBasis& basis) {
  return plain_matrix(basis, OneElectronOp::Kinetic, "kinetic engine");
}

Mat nuclear(const PreparedBasis& basis) { return nuclear_matrix(basis, {}); }

// Returns the nuclei and the external point charges in one matrix. It replaces nuclear() in a sum;
// adding both would count the nuclei twice. Smeared charges and the field are not included.
Mat nuclear_with_external(const PreparedBasis& basis, const core::ExternalPotential& ext) {
  std::vector<CAtom> extra;
  extra.reserve(ext.point_charges.size());
  for (const auto& q : ext.point_charges)
    extra.push_back(CAtom{q.charge, q.position[0], q.position[1], q.position[2]});
  return nuclear_matrix(basis, extra);
}

Mat field_hcore_term(const PreparedBasis& basis, const std::array<double, 3>& field) {
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  // A zero field skips the dipole integrals. A NaN component compares unequal to zero and goes on
  // into the result.
  if (field[0] == 0.0 && field[1] == 0.0 && field[2] == 0.0) return Mat::Zero(n, n);
  // The dipole is taken about the coordinate origin, so the zero of the field energy lies there;
  // moving the molecule shifts this term by a multiple of the overlap.
  const std::array<Mat, 3> d = dipole(basis, {0.0, 0.0, 0.0});
  Mat fx = field[0] * d[0];
  Mat fy = field[1] * d[1];
  Mat fz = field[2] * d[2];
  Mat r = fx + fy;
  r += fz;
  return r;
}

// Each smeared charge becomes an s-type site shell, and its attraction is a 3-centre Coulomb
// integral with the orbital pair. The result is subtracted because electrons are attracted by a
// positive charge.
Mat smeared_attraction(const PreparedBasis& basis, std::span<const core::SmearedCharge> charges) {
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  Mat m = Mat::Zero(n, n);
  if (charges.empty()) return m;
  std::vector<Site> sites;
  sites.reserve(charges.size());
  for (const auto& c : charges)
    sites.push_back(Site{c.position, core::smeared_site_exponent(c.width)});
  const SiteBasis site = SiteBasis::create(sites, 0);
  // This engine is built without checked_engine, so a failure reaches the caller as an ordinary
  // error.
  Engine engine = Engine::new_3center(Operator::coulomb(), basis, site.prepared,
                                      site.relative_precision(kDefaultPrecision));
  for (std::size_t k = 0; k < charges.size(); ++k) {
    const std::size_t s = site.site_shell[k];
    // Dividing by the integral of the site function makes the distribution carry exactly the given
    // charge. With charge 0.5 and site integral 2 the scale is 0.25, so a block value of 4 lowers
    // the element by 1.
    const double scale = charges[k].charge / site.site_integrals[k];
    for (std::size_t i = 0; i < basis.nshells; ++i) {
      const std::size_t oi = basis.shell_offsets[i], ni = basis.shell_dims[i];
      for (std::size_t j = 0; j < basis.nshells; ++j) {
        const std::size_t oj = basis.shell_offsets[j], nj = basis.shell_dims[j];
        const std::span<const double> b = engine.compute_eri3(basis, site.prepared, s, i, j);
        // An empty block means there is nothing to add for this shell pair, and its elements keep
        // what earlier charges gave.
        if (b.empty()) continue;
        for (std::size_t a = 0; a < ni; ++a)
          for (std::size_t c = 0; c < nj; ++c)
            m(static_cast<Eigen::Index>(oi + a), static_cast<Eigen::Index>(oj + c)) -=
                b[a * nj + c] * scale;
      }
    }
  }
  return m;
}

// Starts from the kinetic matrix and adds the terms that are present. A null `ext` and one without
// terms take the same short path and give the plain T + V.
Mat hcore_with_external(const PreparedBasis& basis, const core::ExternalPotential* ext) {
  Mat h = kinetic(basis);
  if (ext == nullptr || !has_terms(*ext)) {
    h += nuclear(basis);
    return h;
  }
  if (!ext->point_charges.empty()) {
    h += nuclear_with_external(basis, *ext);
  } else {
    h += nuclear(basis);
  }
  if (!ext->smeared_charges.empty()) h += smeared_attraction(basis, ext->smeared_charges);
  if (ext->field) h += field_hcore_term(basis, *ext->field);
  return h;
}

Mat hcore_ecp(const PreparedBasis& basis, const core::Molecule& mol,
              const core::BasisSet& basis_set) {
  Mat h = kinetic(basis);
  h += nuclear(basis);
  add_ecp(h, mol, basis_set);
  return h;
}

Mat hcore_ecp_with_external(const PreparedBasis& basis, const core::Molecule& mol,
                            const core::BasisSet& basis_set, const core::ExternalPotential* ext) {
  // The ECP is added last, on top of the external terms; with a null `ext` this gives the same
  // terms as hcore_ecp.
  Mat h = hcore_with_external(basis, ext);
  add_ecp(h, mol, basis_set);
  return h;
}

}  // namespace quelix::integrals
