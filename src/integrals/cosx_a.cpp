/*
 * Builds the matrix of potential integrals between basis functions for a unit charge at one grid
 * point. Shell pairs of the lower triangle are tested against precomputed bounds, and survivors
 * are computed by the engine and mirrored. The charge is set on the engine first, so the engine
 * keeps this point after the call.
 */
#include "quelix/integrals/cosx_a.hpp"

#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/integrals/ffi.hpp"

namespace quelix::integrals {

namespace {

// Tests run from cheapest to dearest, and the first two can only reject.
bool pair_passes(const PairBounds& b, std::size_t f, const std::array<double, 3>& r, double threshold) {
  const Coarse& c = b.coarse[f];
  if (threshold > c.near) return false;
  const double dist = std::sqrt((r[0] - c.center[0]) * (r[0] - c.center[0]) +
                                (r[1] - c.center[1]) * (r[1] - c.center[1]) +
                                (r[2] - c.center[2]) * (r[2] - c.center[2]));
  const double D = dist - c.radius;
  // Outside the sphere the bound falls off with distance: far=2e-8 at D=4 gives 5e-9, which a
  // threshold of 1e-8 rejects. Inside it the quotient would be meaningless.
  if (D > 0.0) {
    const double q = c.far / D;
    const double bound = std::isnan(q) ? c.near : std::min(c.near, q);
    if (threshold > bound) return false;
  }
  // Terms are stored largest first, so a pair that passes tends to reach the threshold after few
  // of them.
  double sum = 0.0;
  for (std::uint32_t t = b.offsets[f]; t < b.offsets[f + 1]; ++t) {
    const PrimTerm& term = b.terms[t];
    const double d = std::sqrt((r[0] - term.center[0]) * (r[0] - term.center[0]) +
                               (r[1] - term.center[1]) * (r[1] - term.center[1]) +
                               (r[2] - term.center[2]) * (r[2] - term.center[2]));
    sum += term.at(d);
    if (sum >= threshold) return true;
  }
  return false;
}

}  // namespace

CosxAMatrix a_matrix_at_point_with(Engine& engine, const PreparedBasis& basis,
                                   const std::array<double, 3>& point, const PairBounds* bounds,
                                   double threshold) {
  const double charge[4] = {1.0, point[0], point[1], point[2]};
  const int rc = scf_engine_set_point_charges(engine.first_handle(), charge, 1);
  if (rc < 0)
    throw QuelixError::general(fmt::format("cosx a_matrix_at_point: set_point_charges failed (rc={})", rc));
  const std::size_t nbf = basis.nbasis, ns = basis.nshells;
  CosxAMatrix out;
  out.a = Mat::Zero(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(nbf));
  // Without bounds or with a zero threshold each pair is computed.
  const bool screen = bounds != nullptr && threshold > 0.0;
  for (std::size_t i = 0; i < ns; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      ++out.visited;
      // A skipped pair leaves zeros in the matrix. The bounds must come from this same basis, as
      // the pair index addresses their arrays.
      if (screen && !pair_passes(*bounds, PairBounds::pair_index(i, j), point, threshold)) continue;
      const std::span<const double> v = engine.compute_1e_block(basis, i, j);
      const std::size_t ni = basis.shell_dims[i], nj = basis.shell_dims[j];
      const std::size_t fi = basis.shell_offsets[i], fj = basis.shell_offsets[j];
      for (std::size_t a = 0; a < ni; ++a)
        for (std::size_t b = 0; b < nj; ++b) {
          const double x = -v[a * nj + b];
          out.a(static_cast<Eigen::Index>(fi + a), static_cast<Eigen::Index>(fj + b)) = x;
          out.a(static_cast<Eigen::Index>(fj + b), static_cast<Eigen::Index>(fi + a)) = x;
        }
      ++out.evaluated;
    }
  return out;
}

}  // namespace quelix::integrals
