// Closed-shell LinLCCD on a thresholded pair space: localised occupied orbitals, the
// VV-HV local virtuals, one ragged block per retained occupied pair, and the ladder
// terms applied block by block inside the pair-space conjugate-gradient solve.

#include "quelix/local/linlccd_amplitude.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "quelix/cc/cc.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/local/local.hpp"
#include "quelix/ri/ri.hpp"

namespace quelix::local {

namespace {

using Index = Eigen::Index;

// Eigen indexes with a signed type while the pair lists and counts here are unsigned, so
// conversions go through this one cast; it does no range check.
Index idx(std::uint64_t v) { return static_cast<Index>(v); }

// W (P|pq) over one coefficient block, as naux x n^2 (column p * n + q): the
// three-index integrals are built for this factor alone and released with it.
Mat whitened_pair_factor(const integrals::Operator& op, const integrals::PreparedBasis& basis,
                         const integrals::PreparedBasis& aux, const Mat& w, const Mat& c) {
  // The lambda bounds the lifetime of the AO tensor: eri3 is freed on return, before the product
  // with w allocates its result.
  const ri::Mo3Array x = [&] {
    const integrals::Eri3Array eri3 = integrals::eri3_tensor(op, basis, aux);
    return ri::transform_3center_oo(eri3, c);
  }();
  return w * x.as_matrix();
}

// Columns (list[r] * nv + list[r2]) of bvv_t, in the order r * n + r2.
Mat gather_pairs(const PpLadderSource& pp, const std::vector<std::uint64_t>& list) {
  // With list = {2, 5} and nv = 10 the output holds columns 22, 25, 52 and 55 of bvv_t, in that
  // order. apply_pp_block relies on this r * n + r2 layout.
  const std::size_t n = list.size();
  Mat out(pp.bvv_t.rows(), idx(n * n));
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t r2 = 0; r2 < n; ++r2)
      out.col(idx(r * n + r2)) = pp.bvv_t.col(idx(list[r] * pp.nv + list[r2]));
  return out;
}

// The ladder contributions to block `p` of the direction `x`, unmasked.
Mat ladder_block(const Ragged& ragged, std::size_t p, const std::optional<OoGram>& gram,
                 const std::optional<PpLadderSource>& pp, const BlockList& x,
                 std::uint64_t& work) {
  const PairBlock& blk = ragged.blocks[p];
  const std::uint64_t nr = blk.rows.size(), nc = blk.cols.size();
  Mat out = Mat::Zero(idx(nr), idx(nc));
  if (gram) {
    // sum_kl (ik|jl) x_kl on this block's virtual lists.
    const std::uint64_t n = gram->n_occ;
    // Block p reads the direction of every retained block q, not just its own, so x must stay
    // unchanged while the blocks are processed in parallel.
    for (std::size_t q = 0; q < ragged.blocks.size(); ++q) {
      const PairBlock& src = ragged.blocks[q];
      // pair_slot turns an orbital pair into its row or column of the Gram matrix. A pair without
      // a slot contributes nothing, and kAbsent must be caught before it is used as an index.
      const std::uint64_t ik = gram->pair_slot[blk.i * n + src.i];
      const std::uint64_t jl = gram->pair_slot[blk.j * n + src.j];
      if (ik == kAbsent || jl == kAbsent) continue;
      const double g = gram->gram(idx(ik), idx(jl));
      if (g == 0.0) continue;
      gather_into(out, src, blk, x[q], work, g);
    }
  }
  // Unlike the sum over kl, this term couples amplitudes of the same occupied pair only, so x[p]
  // is enough. The matrix m has nr^2 rows and nc^2 columns and is rebuilt on each call, so it
  // occupies memory only while its block is being processed.
  if (pp && nr > 0 && nc > 0) {
    // sum_cd (ac|bd) x_ij^cd with a, c among the rows and b, d among the columns.
    const Mat m = gather_pairs(*pp, blk.rows).transpose() * gather_pairs(*pp, blk.cols);
    // Counts the multiplications that form m: nr = 3, nc = 4 and 100 auxiliary functions give 9 *
    // 16 * 100 = 14400.
    work += nr * nr * nc * nc * static_cast<std::uint64_t>(pp->bvv_t.rows());
    apply_pp_block(out, m, nr, nc, x[p]);
  }
  return out;
}

}  // namespace

// Adds to out(r, c) the sum over r2, c2 of m(r * nx + r2, c * ny + c2) * x(r2, c2), that is, one
// nx x ny tile of m against the whole of x. For nx = 2 and ny = 3, out(1, 2) uses rows 2-3 and
// columns 6-8 of m. Since it accumulates, the caller must initialise out.
void apply_pp_block(Mat& out, const Mat& m, std::uint64_t x_rows, std::uint64_t y_cols,
                    const Mat& x) {
  if (x_rows == 0 || y_cols == 0) return;
  const Index nx = idx(x_rows), ny = idx(y_cols);
  QUELIX_ASSERT(m.rows() == nx * nx && m.cols() == ny * ny && x.rows() == nx && x.cols() == ny &&
                    out.rows() == nx && out.cols() == ny,
                "apply_pp_block: operand shapes");
  for (Index r = 0; r < nx; ++r)
    for (Index c = 0; c < ny; ++c) out(r, c) += m.block(r * nx, c * ny, nx, ny).cwiseProduct(x).sum();
}

// Solves the pair equations by conjugate gradients with an operator made of matvec_indexed plus
// whichever ladder terms are supplied. With both optionals empty only the driver part remains. A
// solve that does not converge throws, so no energy is returned from unconverged amplitudes.
MaskedSolve linlccd_masked_solve(const Ragged& ragged, const Mat& f_oo,
                                 const std::optional<OoGram>& gram,
                                 const std::optional<PpLadderSource>& pp,
                                 std::uint64_t cg_max_iter, double cg_tol) {
  const auto apply = [&](const BlockList& x, std::uint64_t& counter) {
    BlockList y = matvec_indexed(ragged, f_oo, x, counter);
    if (!gram && !pp) return y;
    std::vector<std::uint64_t> work(ragged.blocks.size(), 0);
    // Each task writes only its own block; the work counts are summed in block order.
    core::pool::parallel_for(0, ragged.blocks.size(), 1, [&](std::size_t p) {
      Mat add = ladder_block(ragged, p, gram, pp, x, work[p]);
      const PairBlock& blk = ragged.blocks[p];
      // ladder_block fills the full row-by-column rectangle. The mask has to be applied before the
      // sum, or the result would leave the space of retained amplitudes in which the solve runs.
      apply_pattern(add, blk.mask, blk.cols.size());
      y[p] += add;
    });
    for (std::uint64_t w : work) counter += w;
    return y;
  };
  const RaggedCgResult sol = solve_ragged_with(ragged, cg_max_iter, cg_tol, apply);
  if (!sol.converged)
    throw QuelixError::general(fmt::format(
        "linlccd_amplitude(ragged): CG failed to converge (relres {} after {} iters)",
        core::exp_fixed(sol.relres, 2), sol.iterations));
  return {hylleraas_energy(ragged, sol.x), sol.iterations, sol.relres};
}

// Builds the virtual orbitals, checks them and hands over to amplitude_linlccd_with_virtuals. That
// function does not repeat the check, so a caller entering there directly must supply suitable
// virtuals.
AmplitudeLinlccdResult amplitude_linlccd(const core::Molecule& mol,
                                         const integrals::PreparedBasis& basis,
                                         const integrals::PreparedBasis& aux,
                                         const integrals::Operator& op, const scf::ScfResult& scf,
                                         const LinlccdAmplitudeOptions& opts,
                                         cc::LadderVariant variant) {
  const VvhvSpace virtuals = build_vvhv(mol, basis, scf);
  const VvhvCheck check =
      check_vvhv(basis, scf, cc::closed_shell_occupied(mol, scf), virtuals.c_vir);
  // A NaN measure means the check could not be made: refused, not passed.
  if (!virtual_space_passes(check))
    throw QuelixError::general(
        "linlccd_amplitude: VV-HV construction check failed (orth " +
        core::exp_fixed(check.orth, 2) + ", span " + core::exp_fixed(check.span, 2) + ")");
  return amplitude_linlccd_with_virtuals(mol, basis, aux, op, scf, opts, variant, virtuals.c_vir);
}

AmplitudeLinlccdResult amplitude_linlccd_with_virtuals(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op, const scf::ScfResult& scf,
    const LinlccdAmplitudeOptions& opts, cc::LadderVariant variant, const Mat& virtuals) {
  using core::sat_mul;
  // A NaN threshold would keep nothing and report a zero correlation energy.
  if (std::isnan(opts.eps))
    throw QuelixError::general("linlccd_amplitude: the amplitude threshold eps is not a number");
  // DriversOnly builds neither ladder factor, Full builds both, and any other variant gets the
  // occupied Gram matrix alone.
  const bool hh = variant != cc::LadderVariant::DriversOnly;
  const bool full = variant == cc::LadderVariant::Full;
  const LocalizedBasis lb = assemble_basis(mol, basis, aux, op, scf, opts.memory_budget,
                                                     opts.frozen_core, virtuals);
  const AssembledPairs pairs = assemble_ragged_direct_aux(
      mol, aux, op, lb, std::nullopt, opts.eps, 1.0, std::nullopt, std::nullopt);
  const std::uint64_t no = lb.o, nv = lb.v, naux = aux.nbasis, nbf = basis.nbasis;

  auto plan = core::MemoryPlan::resolve(
      opts.memory_budget, fmt::format("amplitude LinLCCD {} (no={}, nv={}, naux={})",
                                      cc::ladder_variant_name(variant), no, nv, naux));
  using K = core::ReservationKind;
  // Sizes are element counts: naux = 500 and nbf = 200 reserve 500 * 200 * 200 = 2e7. The plan is
  // checked before the whitened factors below are allocated.
  plan.reserve("eri3_ao (P|mn) (built once for oo_g, and again for bvv_t under Full — "
               "non-overlapping)",
               sat_mul(naux, sat_mul(nbf, nbf)), K::Transient)
      .reserve("oo_g (ik|jl) whitened Gram", sat_mul(sat_mul(no, no), sat_mul(no, no)),
               K::Resident);
  if (full) plan.reserve("bvv_t whitened (naux, nv^2)", sat_mul(naux, sat_mul(nv, nv)), K::Resident);
  plan.check();

  std::optional<OoGram> gram;
  std::optional<PpLadderSource> pp;
  if (hh) {
    // One inverse square root serves both factors, since the product of two whitened factors then
    // carries the full inverse metric.
    const Mat w = ri::metric_inverse_sqrt(lb.metric, op);
    {
      // The inner scope frees boo once the Gram matrix exists, before the larger virtual factor is
      // built.
      const Mat boo = whitened_pair_factor(op, basis, aux, w, lb.c_occ);
      gram = OoGram::dense(boo.transpose() * boo, no);
    }
    // This factor must outlive the solve, because gather_pairs reads its columns each time the
    // operator is applied.
    if (full) pp = PpLadderSource{nv, whitened_pair_factor(op, basis, aux, w, virtuals)};
  }
  const MaskedSolve sol =
      linlccd_masked_solve(pairs.ragged, lb.f_oo, gram, pp, opts.cg_max_iter, opts.cg_tol);

  AmplitudeLinlccdResult res;
  res.e_corr = sol.energy;
  res.total_energy = scf.energy + sol.energy;
  const double ov = static_cast<double>(no) * static_cast<double>(nv);
  // The fraction is taken over all (no * nv)^2 amplitudes: no = 2, nv = 5 and 25 kept elements
  // give 25 / 100 = 0.25. Working in double avoids integer overflow of the square, and an empty
  // occupied or virtual space reports 0 instead of dividing by zero.
  res.keep_fraction = ov == 0.0 ? 0.0 : static_cast<double>(pairs.ragged.kept_elements()) / (ov * ov);
  res.cg_iterations = sol.iterations;
  res.cg_relres = sol.relres;
  res.pair_blocks = pairs.ragged.blocks.size();
  for (const PairBlock& b : pairs.ragged.blocks) res.block_elements += b.mask.size();
  return res;
}

}  // namespace quelix::local
