#pragma once
// The exchange-correlation energy and potential matrix of a semilocal functional
// (LDA, GGA including hybrid and range-separated GGA components, tau-only
// meta-GGA) on one block of grid points, closed shell and spin-polarised.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/dft/density.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/quadrature/grid.hpp"

namespace quelix::dft {

using quadrature::GridPoint;

// A caller-owned work matrix of the block's shape, reused across calls.
struct VxcScratch {
  Mat work;
  // Makes `work` nbf x n (fresh zeros only when the shape changes).
  Mat& shaped(std::size_t nbf, std::size_t n);
};

// The ordered sum of term(0) .. term(n - 1): sequential below 512 points, else
// fixed chunks (at most 256) summed in chunk order, so that the result never
// depends on the number of threads.
template <class Term>
double deterministic_point_sum(std::size_t n, Term&& term) {
  if (n < 512) {
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) s += term(i);
    return s;
  }
  const std::size_t len = (n + 255) / 256;
  const std::size_t chunks = (n + len - 1) / len;
  std::vector<double> partial(chunks, -0.0);
  core::pool::parallel_for(0, chunks, 1, [&](std::size_t k) {
    double s = -0.0;
    const std::size_t end = std::min((k + 1) * len, n);
    for (std::size_t i = k * len; i < end; ++i) s += term(i);
    partial[k] = s;
  });
  double total = -0.0;
  for (double p : partial) total += p;
  return total;
}

// out[mu][i] = chi[mu][i] * factor[i].
void scale_columns_into(const ConstMatMap& chi, const Vec& factor, Mat& out);

// The potential matrix of per-point factors: a (local), f (three gradient
// rows) and, optionally, g (kinetic):
//   V = chi diag(a) chi^T + sum_x [chi diag(f_x) d_x chi^T + transpose]
//       + sum_x d_x chi diag(g) d_x chi^T,
// exactly symmetric.
Mat assemble_potential(const AoBlock& ao, const Vec& a, const Mat* f, const Vec* g,
                       VxcScratch& scratch);

struct ClosedVxc {
  double exc = 0.0;
  Mat v;
};

struct PolarizedVxc {
  double exc = 0.0;
  Mat va, vb;
};

ClosedVxc semilocal_vxc_closed_scratch(std::span<const GridPoint> points, const AoBlock& ao,
                                       const DensityGrid& density, const Vec* tau,
                                       const XcDef& xc, VxcScratch& scratch);

PolarizedVxc semilocal_vxc_polarized_scratch(std::span<const GridPoint> points, const AoBlock& ao,
                                             const UksDensityGrid& density,
                                             const std::pair<Vec, Vec>* tau, const XcDef& xc,
                                             VxcScratch& scratch);

// Work arrays of the closed-shell evaluation of one batch, kept between batches
// and between calls so that an iteration allocates nothing per batch.
struct ClosedBatchWork {
  std::vector<double> dsub;  // D[f, f], nf x nf (when rank == 0)
  // With rank r > 0, D[f, f] = L L^T is given by the rows f of a factor of D:
  // lsub = L[f, :] (nf x r) and lt = its transpose (r x nf), with y = lt chi (r x n).
  std::size_t rank = 0;
  std::vector<double> lsub, lt, y;
  std::vector<double> x, b;  // nf x n: D chi, and the weighted values of the product
  std::vector<double> v;     // nf x nf: upper triangle of the batch's V
  std::vector<double> w, rho, grad, sigma, eps, vrho, vsigma, e, vr, vs, a, f;
};

// E_xc and V of one batch for a functional without meta-GGA components, from the
// batch's block D[f, f] of the density matrix in work.dsub (or its factor rows in
// work.lsub and work.lt when work.rank > 0): the density, the
// functional and the potential of semilocal_vxc_closed_scratch, in the same
// operations. The upper triangle of V goes to work.v; returns false in
// `has_potential` (and leaves work.v alone) when no point passes the density
// cut-off, since V is then exactly zero.
double closed_batch_vxc(std::span<const GridPoint> points, const AoBlock& ao, const XcDef& xc,
                        ClosedBatchWork& work, bool& has_potential);

}  // namespace quelix::dft
