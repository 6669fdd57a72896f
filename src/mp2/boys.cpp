// Jacobi-sweep Boys localisation and orbital domains.

#include "quelix/mp2/boys.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>

#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"

namespace quelix::mp2 {

namespace {

// x <- c x - s y, y <- s x + c y (old values on the right), for two rows or columns.
template <class V>
void rotate_pair(V x, V y, double c, double s) {
  for (Eigen::Index k = 0; k < x.size(); ++k) {
    // Both old values are read before either write, since the second update needs the unrotated
    // x(k). V is a row or column view, so passing it by value still writes into the matrix.
    const double a = x(k);
    const double b = y(k);
    x(k) = c * a - s * b;
    y(k) = s * a + c * b;
  }
}

void rotate_rows(Mat& m, Eigen::Index i, Eigen::Index j, double c, double s) {
  rotate_pair(m.row(i), m.row(j), c, s);
}

void rotate_cols(Mat& m, Eigen::Index i, Eigen::Index j, double c, double s) {
  rotate_pair(m.col(i), m.col(j), c, s);
}

}  // namespace

// Carries the dipoles into the orbital basis once, then applies each pair rotation to both c and
// r, so r[k] stays c^T dipoles[k] c and its diagonal holds the current centres.
BoysResult boys_localize(const Mat& c_orbs, const std::array<Mat, 3>& dipoles,
                         std::uint64_t max_iter) {
  QUELIX_ASSERT(dipoles[0].rows() == c_orbs.rows() && dipoles[0].cols() == c_orbs.rows(),
                "boys_localize: dipole matrices must be nbf x nbf");
  if (!c_orbs.allFinite())
    throw QuelixError::general("boys_localize: the orbital coefficients hold a non-finite value");
  for (const Mat& d : dipoles)
    if (!d.allFinite())
      throw QuelixError::general("boys_localize: the dipole matrices hold a non-finite value");
  Mat c = c_orbs;
  std::array<Mat, 3> r;
  for (int k = 0; k < 3; ++k) {
    const Mat dc = dipoles[k] * c;
    r[k] = c.transpose() * dc;
  }
  const Eigen::Index n = c.cols();
  BoysResult out;
  std::uint64_t sweep = 0;
  for (;;) {
    core::ParallelContext{}.check_interrupted();
    // Tested before a sweep starts, so max_iter = 0 returns the input orbitals unrotated and
    // unconverged, while a last permitted sweep that meets the threshold still counts as
    // converged.
    if (sweep >= max_iter) {
      out.converged = false;
      out.iterations = max_iter;
      break;
    }
    double largest = 0.0;
    for (Eigen::Index i = 0; i + 1 < n; ++i) {
      for (Eigen::Index j = i + 1; j < n; ++j) {
        double num = 0.0;
        double den = 0.0;
        for (int k = 0; k < 3; ++k) {
          // A rotation by theta changes the sum of r_ii^2 + r_jj^2 by a term proportional to den
          // cos(4 theta) - num sin(4 theta), up to a constant. Only one off-diagonal element is
          // read, so the dipole matrices must be symmetric.
          const double d = r[k](i, i) - r[k](j, j);
          const double o = r[k](j, i);
          num += o * d;
          den += 0.25 * d * d - o * o;
        }
        // The two-argument arctangent picks the maximum rather than the minimum and keeps |theta|
        // within pi/4. With d = 0 and o = 1 along one axis, den = -1 and theta = -pi/4, which
        // turns equal diagonal elements r, r into r + 1, r - 1.
        const double theta = 0.25 * std::atan2(-num, den);
        if (std::abs(theta) >= 1e-12) {
          const double cs = std::cos(theta);
          const double sn = std::sin(theta);
          rotate_cols(c, i, j, cs, sn);
          for (int k = 0; k < 3; ++k) {
            // Rows and columns both turn, a similarity transform; the next pair reads these
            // updated elements.
            rotate_rows(r[k], i, j, cs, sn);
            rotate_cols(r[k], i, j, cs, sn);
          }
        }
        // std::max keeps its first argument when the second is NaN, which is why non-finite input
        // has to be stopped before the loop.
        largest = std::max(largest, std::abs(theta));
      }
    }
    // With fewer than two orbitals no pair exists, largest stays 0 and the first sweep converges.
    if (largest < 1e-8) {
      out.converged = true;
      out.iterations = sweep + 1;
      break;
    }
    ++sweep;
  }
  out.centers = Mat(n, 3);
  for (Eigen::Index m = 0; m < n; ++m)
    for (int k = 0; k < 3; ++k) out.centers(m, k) = r[k](m, m);
  out.c_loc = std::move(c);
  return out;
}

LmpDomains build_domains(const Mat& centers,
                         const std::vector<std::array<double, 3>>& shell_centres,
                         const std::vector<std::size_t>& offsets, double cutoff) {
  QUELIX_ASSERT(!offsets.empty(), "build_domains: empty offsets");
  QUELIX_ASSERT(centers.rows() == 0 || centers.cols() >= 3, "build_domains: centres need x, y, z");
  QUELIX_ASSERT(offsets.size() == shell_centres.size() + 1,
                "build_domains: one offset per shell plus one");
  const std::size_t nbf = offsets.back();
  LmpDomains d;
  d.orbital_domains.resize(static_cast<std::size_t>(centers.rows()));
  d.ao_mask.assign(nbf, 0);
  const double cut2 = cutoff * cutoff;
  for (Eigen::Index f = 0; f < centers.rows(); ++f) {
    auto& dom = d.orbital_domains[static_cast<std::size_t>(f)];
    for (std::size_t s = 0; s < shell_centres.size(); ++s) {
      const double dx = shell_centres[s][0] - centers(f, 0);
      const double dy = shell_centres[s][1] - centers(f, 1);
      const double dz = shell_centres[s][2] - centers(f, 2);
      // Comparing squares avoids a root. With offsets {0, 1, 4}, shell 1 in range adds functions
      // 1, 2 and 3.
      if (dx * dx + dy * dy + dz * dz <= cut2)
        for (std::size_t mu = offsets[s]; mu < offsets[s + 1]; ++mu) dom.push_back(mu);
    }
    std::sort(dom.begin(), dom.end());
    dom.erase(std::unique(dom.begin(), dom.end()), dom.end());
    for (std::uint64_t mu : dom) d.ao_mask[mu] = 1;
  }
  // Scanning the mask gives the union in ascending order without duplicates, however much the
  // domains overlap.
  for (std::size_t mu = 0; mu < nbf; ++mu)
    if (d.ao_mask[mu] != 0) d.ao_union.push_back(mu);
  return d;
}

Mat build_pseudo_density_occ_sparse(const Mat& c_loc, const Mat& f_loc, const LmpDomains& domains,
                                    double t) {
  // Localised orbitals generally leave f_loc non-diagonal, so exp(t F) is built as U exp(t lambda)
  // U^T instead of one factor per orbital. The solver reads just the lower triangle.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(f_loc);
  QUELIX_ASSERT(es.info() == Eigen::Success,
                "occupied-block Fock must be symmetric and diagonalizable");
  const Mat u = es.eigenvectors();
  Mat w = u;
  for (Eigen::Index k = 0; k < w.cols(); ++k) w.col(k) *= std::exp(t * es.eigenvalues()(k));
  const Mat e = w * u.transpose();
  const Mat g = c_loc * e;
  const Eigen::Index nbf = c_loc.rows();
  std::vector<std::uint8_t> flag(static_cast<std::size_t>(nbf * nbf), 0);
  for (const auto& dom : domains.orbital_domains)
    for (std::uint64_t mu : dom) {
      QUELIX_ASSERT(mu < static_cast<std::uint64_t>(nbf), "domain AO index beyond nbf");
      // Row-major pair index: nbf = 4, mu = 2, nu = 1 sets flag 9. A pair shared by several
      // domains is merely flagged again, so its element is computed once.
      for (std::uint64_t nu : dom) flag[mu * static_cast<std::uint64_t>(nbf) + nu] = 1;
    }
  Mat x = Mat::Zero(nbf, nbf);
  // Each flagged element is the full sum over the orbitals, not just those whose domain holds the
  // pair.
  for (Eigen::Index mu = 0; mu < nbf; ++mu)
    for (Eigen::Index nu = 0; nu < nbf; ++nu)
      if (flag[static_cast<std::size_t>(mu * nbf + nu)] != 0)
        x(mu, nu) = g.row(mu).dot(c_loc.row(nu));
  return x;
}

Mat build_pseudo_density_vir_sparse(const Mat& c_vir, const std::vector<double>& eps,
                                    std::size_t offset, const LmpDomains& domains, double t) {
  const Eigen::Index nbf = c_vir.rows();
  Mat y = Mat::Zero(nbf, nbf);
  const auto& u = domains.ao_union;
  for (Eigen::Index c = 0; c < c_vir.cols(); ++c) {
    // Columns of c_vir count from 0 but eps covers more orbitals: offset 5 and column 2 read
    // eps[7].
    const std::size_t k = offset + static_cast<std::size_t>(c);
    QUELIX_ASSERT(k < eps.size(), "orbital energy index beyond the orbitals");
    const double f = std::exp(eps[k] * (-t));
    for (std::uint64_t mu : u)
      for (std::uint64_t nu : u)
        y(static_cast<Eigen::Index>(mu), static_cast<Eigen::Index>(nu)) +=
            c_vir(static_cast<Eigen::Index>(mu), c) * f * c_vir(static_cast<Eigen::Index>(nu), c);
  }
  return y;
}

}  // namespace quelix::mp2
