/*
 * Evaluates the closed-shell dielectric operator, applied to vectors or as a subspace matrix, from
 * per-orbital screened blocks instead of one dense factor. For each occupied orbital the input
 * rows in its auxiliary domain are gathered, multiplied by its block and scaled by the frequency
 * factor; the apply path also scatters the result back to full rows. The orbital terms are
 * independent and read shared input without changing it, and a deterministic reduction sums them
 * with BLAS limited to one thread.
 */
#include "quelix/rpa/sternheimer_sparse.hpp"

#include <cmath>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/jk/reduce.hpp"

namespace quelix::rpa {

namespace {

std::vector<double> orbital_scale(double e_i, std::span<const double> eps_vir, double omega) {
  const double w2 = omega * omega;
  std::vector<double> s;
  s.reserve(eps_vir.size());
  for (const double ea : eps_vir) {
    const double d = ea - e_i;
    // The gap to e_i should be positive: a negative one gives NaN, and a zero one does so when
    // omega is 0. A gap of 0.5 at omega = 0.5 gives 2.
    s.push_back(std::sqrt((4.0 * d) / (d * d + w2)));
  }
  return s;
}

// Row j of the result is row rows[j] of x, so the list {4, 5, 9} packs those rows into 0, 1 and 2,
// matching the row order of the orbital's block.
Mat gather_rows(const Mat& x, const std::vector<std::uint64_t>& rows) {
  Mat g(static_cast<Eigen::Index>(rows.size()), x.cols());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    QUELIX_ASSERT(rows[j] < static_cast<std::uint64_t>(x.rows()), "auxiliary index out of range");
    g.row(static_cast<Eigen::Index>(j)) = x.row(static_cast<Eigen::Index>(rows[j]));
  }
  return g;
}

void check_block(const ScreenedBov& f, std::size_t i, std::span<const double> eps_vir) {
  QUELIX_ASSERT(i < f.aux_lists.size() && i < f.blocks.size() && i < f.orbital_energies.size(),
                "orbital index outside the screened factors");
  QUELIX_ASSERT(f.blocks[i].rows() == static_cast<Eigen::Index>(f.aux_lists[i].size()) &&
                    f.blocks[i].cols() == static_cast<Eigen::Index>(eps_vir.size()),
                "screened block shape");
}

Mat apply_partial(std::size_t i, const Mat& x, const ScreenedBov& f, std::span<const double> eps_vir,
                  double omega) {
  Mat r = Mat::Zero(x.rows(), x.cols());
  check_block(f, i, eps_vir);
  const auto& list = f.aux_lists[i];
  // An orbital with an empty domain contributes zero, but the result keeps its full shape so that
  // it can still be summed.
  if (list.empty()) return r;
  const Mat g = gather_rows(x, list);
  Mat t = g.transpose() * f.blocks[i];
  const auto s = orbital_scale(f.orbital_energies[i], eps_vir, omega);
  // The square appears here because the block is applied on both sides; matrix_partial scales once
  // and lets t · tᵀ square it.
  for (Eigen::Index a = 0; a < t.cols(); ++a) t.col(a) *= s[a] * s[a];
  const Mat h = f.blocks[i] * t.transpose();
  for (std::size_t j = 0; j < list.size(); ++j) r.row(static_cast<Eigen::Index>(list[j])) += h.row(static_cast<Eigen::Index>(j));
  return r;
}

Mat matrix_partial(std::size_t i, const Mat& v, const ScreenedBov& f, std::span<const double> eps_vir,
                   double omega) {
  check_block(f, i, eps_vir);
  const auto& list = f.aux_lists[i];
  if (list.empty()) return Mat::Zero(v.cols(), v.cols());
  const Mat g = gather_rows(v, list);
  Mat t = g.transpose() * f.blocks[i];
  const auto s = orbital_scale(f.orbital_energies[i], eps_vir, omega);
  for (Eigen::Index a = 0; a < t.cols(); ++a) t.col(a) *= s[a];
  return t * t.transpose();
}

}  // namespace

Mat dielectric_apply_screened(const Mat& x, const ScreenedBov& f, std::span<const double> eps_vir,
                              double omega) {
  Mat y = x;
  core::with_blas_threads(1, [&] {
    // The reduction takes the order of a square matrix, so x is described by the square with about
    // as many elements: 1000 × 20 has 20000, which gives 142.
    const double side = std::ceil(std::sqrt(static_cast<double>(x.rows()) * static_cast<double>(x.cols())));
    const std::uint64_t n_eq = side > 0 ? static_cast<std::uint64_t>(side) : 0;
    jk::grouped_deterministic_sum(y, f.n_occ, n_eq, jk::default_band_bytes(), [&](std::uint64_t i) {
      return apply_partial(static_cast<std::size_t>(i), x, f, eps_vir, omega);
    });
  });
  return y;
}

Mat dielectric_matrix_screened(const Mat& v, const ScreenedBov& f, std::span<const double> eps_vir,
                               double omega) {
  Mat a = Mat::Zero(v.cols(), v.cols());
  core::with_blas_threads(1, [&] {
    jk::grouped_deterministic_sum(a, f.n_occ, static_cast<std::uint64_t>(v.cols()),
                                  jk::default_band_bytes(), [&](std::uint64_t i) {
                                    return matrix_partial(static_cast<std::size_t>(i), v, f, eps_vir, omega);
                                  });
  });
  // Averaging with the transpose removes rounding asymmetry left by the general products. The
  // identity is added once afterwards, which again presumes orthonormal columns in v.
  Mat out = 0.5 * (a + a.transpose());
  for (Eigen::Index r = 0; r < out.rows(); ++r) out(r, r) += 1.0;
  return out;
}

}  // namespace quelix::rpa
