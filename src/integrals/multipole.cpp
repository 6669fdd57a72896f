// Dipole and second-moment matrices from the flat interface and the orbital and density
// moments derived from them.

#include "quelix/integrals/multipole.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/integrals/ffi.hpp"

namespace quelix::integrals {
namespace {

// K consecutive row-major n x n matrices from one flat call.
template <std::size_t K, class Call>
std::array<Mat, K> moment_blocks(const PreparedBasis& basis, Call&& call, const char* name) {
  // The buffer starts zeroed and holds K matrices back to back, so block k begins at element k * n
  // * n. With n = 10 and K = 3, block 2 covers elements 200 to 299.
  const std::size_t n = basis.nbasis;
  std::vector<double> buffer(K * n * n, 0.0);
  const int status = call(static_cast<int>(n), buffer.data());
  // Negative statuses are the failures here; zero and positive values pass, and the copies below
  // then run.
  if (status < 0) throw QuelixError::libint(fmt::format("{} failed: {}", name, status));
  std::array<Mat, K> out;
  const auto ni = static_cast<Eigen::Index>(n);
  for (std::size_t k = 0; k < K; ++k) {
    out[k].resize(ni, ni);
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(k * n * n),
              buffer.begin() + static_cast<std::ptrdiff_t>((k + 1) * n * n), out[k].data());
  }
  return out;
}

}  // namespace

std::array<Mat, 3> dipole(const PreparedBasis& basis, const std::array<double, 3>& origin) {
  return moment_blocks<3>(
      basis,
      [&](int n, double* out) { return scf_compute_dipole(basis.handle, origin.data(), n, out); },
      "scf_compute_dipole");
}

std::array<Mat, 6> second_moment(const PreparedBasis& basis, const std::array<double, 3>& origin) {
  return moment_blocks<6>(
      basis,
      [&](int n, double* out) {
        return scf_compute_second_moment(basis.handle, origin.data(), n, out);
      },
      "scf_compute_second_moment");
}

Mat r2_moment(const PreparedBasis& basis, const std::array<double, 3>& origin) {
  // The six blocks run xx, xy, xz, yy, yz, zz, so 0, 3 and 5 are the diagonal ones whose sum is
  // the matrix of r^2.
  const std::array<Mat, 6> m = second_moment(basis, origin);
  Mat r = m[0] + m[3];
  r += m[5];
  return r;
}

// For each column c, the centroid is c^T d c and the spread is sqrt(<r^2> - |<r>|^2). Nothing
// divides by the norm, so the columns must be normalised in the basis overlap for these to be
// expectation values.
OrbitalMoments orbital_moments(const PreparedBasis& basis, const Mat& coefficients) {
  if (static_cast<std::size_t>(coefficients.rows()) != basis.nbasis)
    throw QuelixError::general(
        fmt::format("orbital_moments: coefficient matrix has {} rows, the basis {} functions",
                    coefficients.rows(), basis.nbasis));
  // Both operators must use the same origin, because the spread subtracts the squared centroid
  // from <r^2>.
  const std::array<Mat, 3> d = dipole(basis, {0.0, 0.0, 0.0});
  const Mat r2 = r2_moment(basis, {0.0, 0.0, 0.0});
  OrbitalMoments out;
  const Eigen::Index norb = coefficients.cols();
  out.centroids = Mat::Zero(norb, 3);
  out.spreads.reserve(static_cast<std::size_t>(norb));
  for (Eigen::Index k = 0; k < norb; ++k) {
    const Vec c = coefficients.col(k);
    double centre[3];
    for (int i = 0; i < 3; ++i) {
      const Vec dc = d[static_cast<std::size_t>(i)] * c;
      centre[i] = c.dot(dc);
      out.centroids(k, i) = centre[i];
    }
    const Vec rc = r2 * c;
    const double q = c.dot(rc);
    // A centroid of (1, 0, 0) with q = 1.25 gives var = 0.25 and a spread of 0.5. Rounding can
    // push var slightly below zero for a very compact orbital far from the origin.
    const double var = q - (centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2]);
    // max(var, 0) that also maps NaN to 0.
    out.spreads.push_back(var > 0.0 ? std::sqrt(var) : 0.0);
  }
  return out;
}

Mat density_second_moment(const PreparedBasis& basis, const Mat& density,
                          const std::array<double, 3>& origin) {
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  if (density.rows() != n || density.cols() != n)
    throw QuelixError::general(fmt::format(
        "density_second_moment: density is {}x{}, the basis has {} functions", density.rows(),
        density.cols(), basis.nbasis));
  const std::array<Mat, 6> m = second_moment(basis, origin);
  double s[6];
  // The element-wise product summed equals trace(density * m[k]), since the moment matrices are
  // symmetric.
  for (std::size_t k = 0; k < 6; ++k) s[k] = density.cwiseProduct(m[k]).sum();
  Mat t(3, 3);
  // The stream fills row by row, so each off-diagonal moment is entered twice: s[4], the yz value,
  // lands at (1, 2) and (2, 1).
  t << s[0], s[1], s[2], s[1], s[3], s[4], s[2], s[4], s[5];
  return t;
}

}  // namespace quelix::integrals
