// The restricted open-shell Newton step on the virtual-closed, virtual-open and
// open-closed rotations of the common orbitals.

#include "quelix/core/linalg.hpp"
#include "second_order.hpp"

namespace quelix::scf {

namespace {

using Index = Eigen::Index;

// The orbitals are ordered closed [0, nc), open [nc, na), virtual [na, n), so na also counts the
// alpha-occupied orbitals and nc the beta-occupied ones. With n = 5, two closed and one open, na =
// 3 and the blocks are vc 2 x 2, vo 2 x 1 and oc 1 x 2.
struct Ranges {
  Index n, nc, na;
};

Ranges ranges_of(const RohfNewtonInputs& in) {
  return {in.mo_coeffs.cols(), static_cast<Index>(in.n_closed),
          static_cast<Index>(in.n_closed + in.n_open)};
}

// The order vc, vo, oc is shared with as_blocks, pack_three and unpack_three; changing it in one
// place would feed a block to the wrong rotation.
std::vector<Mat> as_vector(RohfBlocks b) {
  return {std::move(b.vc), std::move(b.vo), std::move(b.oc)};
}
// Needs exactly the three matrices as_vector produces, since v[0] to v[2] are read without a size
// check.
RohfBlocks as_blocks(std::vector<Mat> v) {
  return {std::move(v[0]), std::move(v[1]), std::move(v[2])};
}

// A symmetric n x n matrix holding block b at rows [r0, ...), columns [c0, ...) and its
// transpose.
void place_symmetric(Mat& t, const Mat& b, Index r0, Index c0) {
  for (Index i = 0; i < b.rows(); ++i)
    for (Index j = 0; j < b.cols(); ++j) {
      t(r0 + i, c0 + j) = b(i, j);
      t(c0 + j, r0 + i) = b(i, j);
    }
}

// F K - K F.
Mat commutator(const Mat& f, const Mat& k) {
  Mat fk, kf;
  core::gemm(f, false, k, false, fk);
  core::gemm(k, false, f, false, kf);
  return fk - kf;
}

// C T C^T: carries a density change from the orbital basis to the basis functions, where the
// two-electron builders work.
Mat ao_density(const Mat& c, const Mat& t) {
  Mat ct, d;
  core::gemm(c, false, t, false, ct);
  core::gemm(ct, false, c, true, d);
  return d;
}

}  // namespace

// A rotation changes the energy only through the spins whose occupation differs between its two
// spaces. Closed to virtual moves both spins and takes F_alpha + F_beta; open to virtual moves
// alpha alone; closed to open moves beta alone, as both spaces hold an alpha electron. The Fock
// matrices must be in the basis of in.mo_coeffs.
RohfBlocks rohf_gradient_blocks(const RohfNewtonInputs& in) {
  const Ranges r = ranges_of(in);
  const Mat& fa = in.fock_mo_alpha;
  const Mat& fb = in.fock_mo_beta;
  RohfBlocks g;
  g.vc = fa.block(r.na, 0, r.n - r.na, r.nc) + fb.block(r.na, 0, r.n - r.na, r.nc);
  g.vo = fa.block(r.na, r.nc, r.n - r.na, r.na - r.nc);
  g.oc = fb.block(r.nc, 0, r.na - r.nc, r.nc);
  return g;
}

// Each block goes in at (higher space, lower space) and its negative transpose opposite, so K is
// antisymmetric and its Cayley transform is orthogonal. Rotations within the closed, open or
// virtual space stay zero, because they leave the energy unchanged.
Mat rohf_generator(const RohfBlocks& x, std::size_t n, std::size_t n_closed, std::size_t n_open) {
  const auto ni = static_cast<Index>(n);
  const auto nc = static_cast<Index>(n_closed);
  const auto na = static_cast<Index>(n_closed + n_open);
  Mat k = Mat::Zero(ni, ni);
  auto place = [&](const Mat& b, Index r0, Index c0) {
    for (Index i = 0; i < b.rows(); ++i)
      for (Index j = 0; j < b.cols(); ++j) {
        k(r0 + i, c0 + j) = b(i, j);
        k(c0 + j, r0 + i) = -b(i, j);
      }
  };
  place(x.vc, na, 0);
  place(x.vo, na, nc);
  place(x.oc, nc, 0);
  return k;
}

RohfBlocks rohf_hessian_matvec(const core::ParallelContext& ctx, const RohfNewtonInputs& in,
                               const RohfBlocks& x, integrals::EnginePool& pool, bool symmetric) {
  const SpinJk pooled = [&](const Mat& da, const Mat& db) {
    // Coulomb repulsion does not depend on spin, so one build from the summed density serves both
    // responses.
    const Mat j = trial_jk(ctx, in.basis, in.schwarz, da + db, in.integral_threshold, pool,
                           in.budget_bytes, false)
                      .j;
    Mat ra = j, rb = j;
    // Exchange acts within one spin and needs a build for each; a zero fraction saves both.
    if (in.exchange_fraction != 0.0) {
      ra -= in.exchange_fraction * trial_jk(ctx, in.basis, in.schwarz, da, in.integral_threshold,
                                            pool, in.budget_bytes, true)
                                       .k;
      rb -= in.exchange_fraction * trial_jk(ctx, in.basis, in.schwarz, db, in.integral_threshold,
                                            pool, in.budget_bytes, true)
                                       .k;
    }
    return std::pair<Mat, Mat>{std::move(ra), std::move(rb)};
  };
  return rohf_hessian_product(in, x, pooled, symmetric);
}

// The first-order change of each spin density for the rotation x. With unit occupations it is x
// itself and its transpose, without a factor of two. The oc block is absent from alpha and vo from
// beta, since there the rotation mixes two occupied or two empty spaces.
std::pair<Mat, Mat> rohf_trial_densities(const RohfNewtonInputs& in, const RohfBlocks& x) {
  const Ranges r = ranges_of(in);
  Mat ta = Mat::Zero(r.n, r.n);
  Mat tb = Mat::Zero(r.n, r.n);
  place_symmetric(ta, x.vc, r.na, 0);
  place_symmetric(ta, x.vo, r.na, r.nc);
  place_symmetric(tb, x.vc, r.na, 0);
  place_symmetric(tb, x.oc, r.nc, 0);
  return {ao_density(in.mo_coeffs, ta), ao_density(in.mo_coeffs, tb)};
}

RohfBlocks rohf_hessian_product(const RohfNewtonInputs& in, const RohfBlocks& x,
                                const SpinJk& two_electron, bool symmetric) {
  std::pair<Mat, Mat> densities = rohf_trial_densities(in, x);
  std::pair<Mat, Mat> responses = two_electron(densities.first, densities.second);
  return rohf_hessian_product(in, x, densities, std::move(responses), symmetric);
}

// Takes densities and responses already formed, so a caller can build the two-electron part its
// own way; the densities are used here only for the kernel response. The responses come by value
// because that term is added to them in place.
RohfBlocks rohf_hessian_product(const RohfNewtonInputs& in, const RohfBlocks& x,
                                const std::pair<Mat, Mat>& densities,
                                std::pair<Mat, Mat> responses, bool symmetric) {
  const Ranges r = ranges_of(in);
  auto& [ra, rb] = responses;
  if (in.fxc_response) {
    auto [va, vb] = (*in.fxc_response)(densities.first, densities.second);
    ra += va;
    rb += vb;
  }
  // Added up in the basis functions first, the two-electron and kernel terms need a single
  // transformation per spin.
  const Mat ma = to_mo(in.mo_coeffs, ra);
  const Mat mb = to_mo(in.mo_coeffs, rb);
  // The orbital part: the change of F^s in the rotated orbitals, [F^s, K], with the
  // couplings between the blocks that a diagonal of orbital-energy differences
  // leaves out (F_alpha and F_beta are not both diagonal in the common orbitals).
  const Mat k = rohf_generator(x, static_cast<std::size_t>(r.n), in.n_closed, in.n_open);
  const Mat ca = commutator(in.fock_mo_alpha, k);
  const Mat cb = commutator(in.fock_mo_beta, k);
  const Index nv = r.n - r.na, no = r.na - r.nc;
  RohfBlocks h;
  // The blocks pick the same spin combinations as rohf_gradient_blocks; the two must change
  // together.
  h.vc = ma.block(r.na, 0, nv, r.nc) + mb.block(r.na, 0, nv, r.nc) + ca.block(r.na, 0, nv, r.nc) +
         cb.block(r.na, 0, nv, r.nc);
  h.vo = ma.block(r.na, r.nc, nv, no) + ca.block(r.na, r.nc, nv, no);
  h.oc = mb.block(r.nc, 0, no, r.nc) + cb.block(r.nc, 0, no, r.nc);
  if (symmetric) {
    // The product above is the derivative of the gradient blocks. Each block takes its
    // own Fock matrix (F_a + F_b, F_a, F_b), so the couplings between two blocks differ
    // from their transposes by gradient elements; the symmetric part, the Hessian of
    // the energy, adds half of each difference with the opposite sign. At convergence
    // the two coincide.
    const RohfBlocks g = rohf_gradient_blocks(in);
    // These terms form an antisymmetric operator: they add nothing to the product of x with H x,
    // but without them the operator would not be symmetric away from convergence, as the
    // augmented-Hessian eigenproblem requires.
    h.vc += 0.5 * (x.vo * g.oc - g.vo * x.oc);
    h.vo += 0.5 * (g.vc * x.oc.transpose() - x.vc * g.oc.transpose());
    h.oc += 0.5 * (g.vo.transpose() * x.vc - x.vo.transpose() * g.vc);
  }
  return h;
}

// For a diagonal Fock matrix, [F, K] at (p, q) is (F_pp - F_qq) x_pq, hence gaps of diagonal
// elements. The two-electron response is left out, so this is an approximation to the operator's
// diagonal.
RohfBlocks rohf_diagonal(const RohfNewtonInputs& in, double shift) {
  const Ranges r = ranges_of(in);
  const auto n = static_cast<std::size_t>(r.n);
  const auto nc = static_cast<std::size_t>(r.nc);
  const auto na = static_cast<std::size_t>(r.na);
  const std::vector<double> ea = diagonal_of(in.fock_mo_alpha);
  const std::vector<double> eb = diagonal_of(in.fock_mo_beta);
  std::vector<double> es(n);
  for (std::size_t p = 0; p < n; ++p) es[p] = ea[p] + eb[p];
  return {gap_block(es, na, n, 0, nc, shift), gap_block(ea, na, n, nc, na, shift),
          gap_block(eb, nc, na, 0, nc, shift)};
}

std::pair<Mat, double> rohf_newton_step(const core::ParallelContext& ctx,
                                        const RohfNewtonInputs& in, std::uint64_t max_inner,
                                        double shift, double max_step, double tol) {
  // One pool serves the products of the whole solve, so the engines are not set up again per
  // iteration.
  integrals::EnginePool pool = second_order_engines(in.basis, in.schwarz);
  const Ranges r = ranges_of(in);
  const auto n = static_cast<std::size_t>(r.n);
  const std::vector<Mat> g = as_vector(rohf_gradient_blocks(in));
  // The shift enters through this diagonal alone; the operator h below applies the Hessian without
  // it.
  const std::vector<Mat> d = as_vector(rohf_diagonal(in, shift));
  const BlockOperator h = [&](const std::vector<Mat>& v) {
    return as_vector(rohf_hessian_matvec(ctx, in, as_blocks(v), pool));
  };
  std::vector<Mat> x = solve_newton_equations(g, d, h, max_inner, tol);
  // Capping comes before the generator is built, so the rotation uses the limited step and s
  // describes that step.
  const double s = cap_step(x, max_step);
  const Mat k = rohf_generator(as_blocks(std::move(x)), n, in.n_closed, in.n_open);
  return {cayley_rotate(in.mo_coeffs, k, "Cayley solve"), s};
}

// Concatenates vc, vo and oc in storage order; the 2 x 2, 2 x 1 and 1 x 2 blocks of the example
// above give 4 + 2 + 2 = 8 numbers.
std::vector<double> pack_three(const RohfBlocks& b) {
  std::vector<double> v;
  v.reserve(static_cast<std::size_t>(b.vc.size() + b.vo.size() + b.oc.size()));
  for (const Mat* m : {&b.vc, &b.vo, &b.oc})
    v.insert(v.end(), m->data(), m->data() + m->size());
  return v;
}

// The inverse of pack_three. The blocks must already have their final shapes, because their sizes
// decide how much of v is read.
void unpack_three(const double* v, RohfBlocks& b) {
  for (Mat* m : {&b.vc, &b.vo, &b.oc}) {
    std::copy(v, v + m->size(), m->data());
    v += m->size();
  }
}

}  // namespace quelix::scf
