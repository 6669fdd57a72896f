/*
 * Applies the symmetrised dielectric operator 1 + B S² Bᵀ to trial vectors, or forms its matrix in
 * a subspace, from three-index factors B and orbital energies. The frequency enters through the
 * scale vector alone, which holds square roots so that a matrix can be formed as a symmetric
 * product of one scaled factor. The matrix routines project B onto the subspace, scale the
 * columns, build the upper triangle, and then add the identity and mirror. Restricted references
 * use one channel with the spin factor included, while unrestricted ones sum two channels.
 */
#include "quelix/rpa/sternheimer.hpp"

#include <cblas.h>

#include <cmath>
#include <limits>

#include "quelix/core/error.hpp"

namespace quelix::rpa {

namespace {

int blas_dim(Eigen::Index n) {
  QUELIX_ASSERT(n < std::numeric_limits<int>::max(), "matrix dimension beyond the BLAS range");
  return static_cast<int>(n);
}

// C = alpha op(A) op(B) + beta C on row-major storage.
void gemm(const Mat& a, bool ta, const Mat& b, bool tb, Mat& c, double alpha, double beta) {
  const Eigen::Index m = ta ? a.cols() : a.rows();
  const Eigen::Index k = ta ? a.rows() : a.cols();
  const Eigen::Index n = tb ? b.rows() : b.cols();
  QUELIX_ASSERT((tb ? b.cols() : b.rows()) == k, "incompatible shapes in a matrix product");
  QUELIX_ASSERT(c.rows() == m && c.cols() == n, "incompatible shapes in a matrix product");
  if (m == 0 || n == 0) return;
  // With no inner dimension the product is zero and C becomes beta · C. A beta of zero assigns
  // zeros instead of multiplying, since C may be uninitialised and 0 · NaN is still NaN.
  if (k == 0) {
    if (beta == 0.0) c.setZero(); else c *= beta;
    return;
  }
  cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
              blas_dim(m), blas_dim(n), blas_dim(k), alpha, a.data(), blas_dim(std::max<Eigen::Index>(a.cols(), 1)),
              b.data(), blas_dim(std::max<Eigen::Index>(b.cols(), 1)), beta, c.data(),
              blas_dim(std::max<Eigen::Index>(c.cols(), 1)));
}

// The squared form serves apply_one, where both scale factors meet in the middle of the product.
// The plain form serves the matrix routines, where the symmetric product squares the factor
// itself.
void scale_columns(Mat& m, std::span<const double> s, bool squared) {
  QUELIX_ASSERT(static_cast<std::size_t>(m.cols()) == s.size(), "scale length");
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    double* row = m.data() + r * m.cols();
    for (Eigen::Index c = 0; c < m.cols(); ++c) row[c] *= squared ? s[c] * s[c] : s[c];
  }
}

// Adds A·Aᵀ to beta · C. The row-major A is handed over as a column-major Aᵀ with leading
// dimension k, so the transposed update gives A·Aᵀ, and the column-major lower triangle is the
// upper triangle of C as Mat sees it. For an empty A, C is left untouched and beta is not applied,
// so callers must clear C themselves.
void syrk(const Mat& a, Mat& c, double beta) {
  const Eigen::Index n = a.rows(), k = a.cols();
  if (n == 0 || k == 0) return;
  cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, blas_dim(n), blas_dim(k), 1.0, a.data(),
              blas_dim(k), beta, c.data(), blas_dim(n));
}

void mirror_upper(Mat& c) {
  for (Eigen::Index r = 1; r < c.rows(); ++r)
    for (Eigen::Index col = 0; col < r; ++col) c(r, col) = c(col, r);
}

void add_identity(Mat& c) {
  for (Eigen::Index r = 0; r < c.rows(); ++r) c(r, r) += 1.0;
}

// Adds B S² Bᵀ x to y by way of xᵀB, so the square auxiliary matrix is not formed. The columns of
// b must follow the pair order of scale_vector.
void apply_one(const Mat& x, const Mat& b, std::span<const double> s, Mat& y) {
  QUELIX_ASSERT(static_cast<std::size_t>(b.cols()) == s.size(), "nocc*nvir differs from the factor");
  Mat t(x.cols(), b.cols());
  gemm(x, true, b, false, t, 1.0, 0.0);
  scale_columns(t, s, true);
  gemm(b, false, t, true, y, 1.0, 1.0);
}

}  // namespace

std::size_t gapless_pairs(std::span<const double> eps_occ, std::span<const double> eps_vir) {
  std::size_t n = 0;
  // The negated comparison counts a pair unless its gap clearly exceeds the limit, so a NaN gap is
  // counted too.
  for (const double ei : eps_occ)
    for (const double ea : eps_vir) n += !(ea - ei > kDegenerateGap);
  return n;
}

// Pairs run with the occupied index outside and the virtual inside, which must match the columns
// of B. For a gap of 0.5 and omega = 0.5 the closed-shell entry is √(2 / 0.5) = 2. One spin
// channel gives √(1 / 0.5) ≈ 1.414, and two equal channels add their squares to the same 4. The
// closed-shell form expects positive gaps.
std::vector<double> scale_vector(std::span<const double> eps_occ, std::span<const double> eps_vir,
                                 double omega, bool open_shell) {
  const double w2 = omega * omega;
  std::vector<double> s;
  s.reserve(eps_occ.size() * eps_vir.size());
  for (const double ei : eps_occ) {
    for (const double ea : eps_vir) {
      const double d = ea - ei;
      // One spin of a restricted open-shell reference reads the common orbital energies,
      // which may put a singly occupied level at or below a doubly occupied one: such a
      // pair has no gap to respond with, and its quotient (0/0 at ω = 0, negative
      // otherwise) would put NaN into ε. It is left out, as a degenerate pair is.
      if (open_shell && !(d > kDegenerateGap)) {
        s.push_back(0.0);
        continue;
      }
      const double q = open_shell ? (d + d) / (d * d + w2) : (d * 4.0) / (d * d + w2);
      s.push_back(std::sqrt(q));
    }
  }
  return s;
}

Mat dielectric_apply(const Mat& x, const Mat& b, std::span<const double> eps_occ,
                     std::span<const double> eps_vir, double omega) {
  const auto s = scale_vector(eps_occ, eps_vir, omega, false);
  // Starting from a copy of x supplies the identity term; apply_one then adds the response on top.
  Mat y = x;
  apply_one(x, b, s, y);
  return y;
}

Mat dielectric_apply_unrestricted(const Mat& x, const SpinChannel& alpha, const SpinChannel& beta,
                                  double omega) {
  Mat y = x;
  for (const SpinChannel* ch : {&alpha, &beta}) {
    const auto s = scale_vector(ch->eps_occ, ch->eps_vir, omega, true);
    apply_one(x, ch->b, s, y);
  }
  return y;
}

// Gives Vᵀ ε V with the identity added as such, not as VᵀV, so the columns of v must be
// orthonormal.
Mat dielectric_matrix(const Mat& v, const Mat& b, std::span<const double> eps_occ,
                      std::span<const double> eps_vir, double omega) {
  const auto s = scale_vector(eps_occ, eps_vir, omega, false);
  return dielectric_matrix_with_scale(v, b, s);
}

Mat dielectric_matrix_with_scale(const Mat& v, const Mat& b, std::span<const double> s) {
  QUELIX_ASSERT(static_cast<std::size_t>(b.cols()) == s.size(), "scale length");
  Mat p(v.cols(), b.cols());
  gemm(v, true, b, false, p, 1.0, 0.0);
  return dielectric_matrix_from_projection(p, s);
}

// The projection p = VᵀB does not depend on the frequency, so a caller can compute it once and
// pass a new s for each frequency.
Mat dielectric_matrix_from_projection(const Mat& p, std::span<const double> s) {
  Mat rhs(p.rows(), p.cols());
  Mat out(p.rows(), p.rows());
  dielectric_matrix_from_projection_into(p, s, rhs, out);
  return out;
}

void dielectric_matrix_from_projection_into(const Mat& p, std::span<const double> s,
                                            Mat& rhs_scaled, Mat& out) {
  QUELIX_ASSERT(static_cast<std::size_t>(p.cols()) == s.size(), "scale length");
  QUELIX_ASSERT(rhs_scaled.rows() == p.rows() && rhs_scaled.cols() == p.cols(),
                "rhs_scaled scratch shape");
  QUELIX_ASSERT(out.rows() == p.rows() && out.cols() == p.rows(), "out shape");
  rhs_scaled = p;
  scale_columns(rhs_scaled, s, false);
  // Clearing matters when there are no pairs: syrk then writes nothing, and the result must still
  // be the identity.
  out.setZero();
  syrk(rhs_scaled, out, 0.0);
  add_identity(out);
  mirror_upper(out);
}

// Gives the same matrix as the unpanelled version, but the scaled copy takes m × w elements
// instead of m × nov. This works because P S² Pᵀ is a sum over columns and can be accumulated in
// slices. With nov = 10 and w = 4 the slices hold 4, 4 and 2 columns.
void dielectric_matrix_from_projection_into_panelled(const Mat& p, std::span<const double> s,
                                                     Mat& panel, Mat& out) {
  const Eigen::Index m = p.rows(), nov = p.cols();
  QUELIX_ASSERT(static_cast<std::size_t>(nov) == s.size(), "scale length");
  QUELIX_ASSERT(panel.rows() == m, "rhs_scaled_panel row count must be m");
  QUELIX_ASSERT(out.rows() == m && out.cols() == m, "out shape");
  out.setZero();
  const Eigen::Index w = panel.cols();
  QUELIX_ASSERT(nov == 0 || w >= 1, "panel width must be at least one");
  for (Eigen::Index start = 0; start < nov; start += w) {
    const Eigen::Index len = std::min(w, nov - start);
    for (Eigen::Index r = 0; r < m; ++r)
      for (Eigen::Index c = 0; c < len; ++c) panel(r, c) = p(r, start + c) * s[start + c];
    if (len == w) {
      syrk(panel, out, 1.0);
    } else {
      // syrk takes the width from the matrix itself, so a short last slice is copied out;
      // otherwise columns left from the previous slice would be added again.
      const Mat last = panel.leftCols(len);
      syrk(last, out, 1.0);
    }
  }
  add_identity(out);
  mirror_upper(out);
}

Mat dielectric_matrix_unrestricted(const Mat& v, const SpinChannel& alpha, const SpinChannel& beta,
                                   double omega) {
  // Both spins add to one identity. Setting up the identity per channel would count it twice.
  Mat c = Mat::Identity(v.cols(), v.cols());
  for (const SpinChannel* ch : {&alpha, &beta}) {
    const auto s = scale_vector(ch->eps_occ, ch->eps_vir, omega, true);
    Mat p(v.cols(), ch->b.cols());
    gemm(v, true, ch->b, false, p, 1.0, 0.0);
    scale_columns(p, s, false);
    c += syrk_aat(p);
  }
  return c;
}

Mat syrk_aat(const Mat& a) {
  Mat c = Mat::Zero(a.rows(), a.rows());
  syrk(a, c, 0.0);
  mirror_upper(c);
  return c;
}

// Updates the upper triangle and the diagonal only. Entries below the diagonal keep their old
// values, so c is not symmetric until the caller mirrors it after the last accumulation.
void syrk_aat_accumulate_into(const Mat& a, Mat& c) {
  QUELIX_ASSERT(c.rows() == a.rows() && c.cols() == a.rows(),
                "syrk_aat_accumulate_into: output buffer shape mismatch");
  syrk(a, c, 1.0);
}

void syrk_aat_into(const Mat& a, Mat& c) {
  QUELIX_ASSERT(c.rows() == a.rows() && c.cols() == a.rows(),
                "syrk_aat_into: output buffer shape mismatch");
  c.setZero();
  syrk(a, c, 0.0);
  mirror_upper(c);
}

}  // namespace quelix::rpa
