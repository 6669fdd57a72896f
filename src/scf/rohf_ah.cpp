// The restricted open-shell augmented-Hessian step: the lowest eigenvector of
// [[0, g^T], [g, H]] gives the rotation (1, x) up to scale.

#include <algorithm>
#include <cmath>

#include "quelix/core/error.hpp"
#include "second_order.hpp"

namespace quelix::scf {

namespace {
constexpr double kLeadingFloor = 1e-10;

RohfBlocks zero_blocks(const RohfNewtonInputs& in) {
  const Eigen::Index n = in.mo_coeffs.cols();
  const auto nc = static_cast<Eigen::Index>(in.n_closed);
  const auto no = static_cast<Eigen::Index>(in.n_open);
  const Eigen::Index nv = n - nc - no;
  return {Mat::Zero(nv, nc), Mat::Zero(nv, no), Mat::Zero(no, nc)};
}
}  // namespace

std::pair<Mat, double> rohf_ah_step(const core::ParallelContext& ctx, const RohfNewtonInputs& in,
                                    std::uint64_t max_subspace, double max_step, double tol) {
  const std::vector<double> g = pack_three(rohf_gradient_blocks(in));
  const std::size_t dim = g.size();
  double gmax = 0.0;
  for (double v : g)
    if (!std::isnan(v)) gmax = std::max(gmax, std::abs(v));
  if (gmax < tol) return {in.mo_coeffs, 0.0};

  integrals::EnginePool pool = second_order_engines(in.basis, in.schwarz);
  Mat seed = Mat::Zero(static_cast<Eigen::Index>(dim + 1), 1);
  seed(0, 0) = 1.0;
  const VectorOperator op = [&](const std::vector<double>& w) {
    RohfBlocks x = zero_blocks(in);
    unpack_three(w.data() + 1, x);
    const std::vector<double> h = pack_three(rohf_hessian_matvec(ctx, in, x, pool, true));
    std::vector<double> out(dim + 1);
    double head = 0.0;
    for (std::size_t k = 0; k < dim; ++k) {
      head += g[k] * w[1 + k];
      out[1 + k] = g[k] * w[0] + h[k];
    }
    out[0] = head;
    return out;
  };
  // The orbital-energy differences approximate the Hessian's diagonal; with them the
  // subspace grows along the preconditioned residual instead of the bare one, which
  // over the wide spread of core-to-virtual gaps converges in a few iterations.
  std::vector<double> diag(dim + 1, 0.0);
  {
    const RohfBlocks d = rohf_diagonal(in, 0.0);
    const std::vector<double> packed = pack_three(d);
    std::copy(packed.begin(), packed.end(), diag.begin() + 1);
  }
  const DavidsonSolution sol = run_davidson_seeded(seed, op, max_subspace, 1, true, tol, &diag);
  const double lead = sol.eigenvectors(0, 0);
  if (!(std::abs(lead) >= kLeadingFloor)) throw AhDegenerate();
  std::vector<double> step(dim);
  for (std::size_t k = 0; k < dim; ++k)
    step[k] = sol.eigenvectors(static_cast<Eigen::Index>(1 + k), 0) / lead;
  RohfBlocks x = zero_blocks(in);
  unpack_three(step.data(), x);
  std::vector<Mat> blocks{std::move(x.vc), std::move(x.vo), std::move(x.oc)};
  const double smax = cap_step(blocks, max_step);
  const RohfBlocks capped{std::move(blocks[0]), std::move(blocks[1]), std::move(blocks[2])};
  const Mat k = rohf_generator(capped, static_cast<std::size_t>(in.mo_coeffs.cols()), in.n_closed,
                               in.n_open);
  return {cayley_rotate(in.mo_coeffs, k, "AH Cayley solve"), smax};
}

}  // namespace quelix::scf
