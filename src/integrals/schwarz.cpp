// Schwarz bounds of shell pairs from the diagonal (ij|ij) integrals.

#include "quelix/integrals/schwarz.hpp"

#include "task_engines.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine.hpp"

namespace quelix::integrals {
namespace {

// Smaller bases are done serially with the first engine, without the chunk buffers.
constexpr std::size_t kSerialShells = 64;
constexpr std::size_t kChunkRows = 32;

struct PairBound {
  std::size_t i;
  std::size_t j;
  double bound;
};

// Gives the square root of the largest diagonal element of the (ij|ij) block. If three function
// pairs have diagonal values 1, 4 and 0.25, the result is 2. Shells without functions and blocks
// the engine leaves empty give kSchwarzFloor, so no pair gets a bound below it.
double pair_bound(Engine& engine, const PreparedBasis& basis, std::size_t i, std::size_t j) {
  const std::size_t ni = basis.shell_dims[i], nj = basis.shell_dims[j];
  if (ni == 0 || nj == 0) return kSchwarzFloor;
  const std::span<const double> b = engine.compute_quartet(basis, i, j, i, j);
  if (b.empty()) return kSchwarzFloor;
  const std::size_t nij = ni * nj;
  QUELIX_ASSERT(b.size() == nij * nij, "(ij|ij) block of the shell quartet size");
  double m = 0.0;
  for (std::size_t p = 0; p < nij; ++p) m = std::max(m, std::abs(b[p * (nij + 1)]));
  return std::max(std::sqrt(m), kSchwarzFloor);
}

bool accepted(OperatorKind kind) {
  return kind == OperatorKind::Coulomb || kind == OperatorKind::ErfCoulomb ||
         kind == OperatorKind::ErfcCoulomb;
}

}  // namespace

Mat schwarz(const Operator& op, const PreparedBasis& basis) {
  if (!accepted(op.kind))
    throw QuelixError::libint(fmt::format("operator {} not implemented", kind_name(op.kind)));
  // Made before any parallel work, so that a failure here is thrown to the caller; in the tasks
  // the same failure is an assertion.
  Engine first = Engine::new_2e(op, basis, kNoScreening);
  const std::size_t ns = basis.nshells;
  const auto nsi = static_cast<Eigen::Index>(ns);
  Mat q = Mat::Zero(nsi, nsi);
  // Writes the bound to both triangles, since the loops visit only j <= i.
  auto put = [&q](std::size_t i, std::size_t j, double v) {
    q(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
    q(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = v;
  };
  if (ns < kSerialShells) {
    for (std::size_t i = 0; i < ns; ++i)
      for (std::size_t j = 0; j <= i; ++j) put(i, j, pair_bound(first, basis, i, j));
    return q;
  }
  // The first engine only proved that engines can be built for this basis.
  { Engine released = std::move(first); }
  // Rounds up so that the last, shorter chunk is kept: 70 shells give (70 + 31) / 32 = 3 chunks,
  // with rows 0 to 31, 32 to 63 and 64 to 69.
  const std::size_t nchunks = (ns + kChunkRows - 1) / kChunkRows;
  std::vector<std::vector<PairBound>> chunks(nchunks);
  detail::TaskEngines engines([&] {
    try {
      return Engine::new_2e(op, basis, kNoScreening);
    } catch (const QuelixError& e) {
      core::assertion_failed("engine creation", "2e engine (pre-validated): " + e.display(),
                             __FILE__, __LINE__);
    }
  });
  core::pool::parallel_for_range(0, nchunks, 1, [&](std::size_t lo, std::size_t hi) {
    engines.with([&](Engine& engine) {
    for (std::size_t c = lo; c < hi; ++c) {
      // A task appends only to the lists of its own chunks and leaves the shared matrix alone.
      std::vector<PairBound>& out = chunks[c];
      const std::size_t r0 = c * kChunkRows, r1 = std::min(ns, r0 + kChunkRows);
      for (std::size_t i = r0; i < r1; ++i)
        for (std::size_t j = 0; j <= i; ++j) out.push_back({i, j, pair_bound(engine, basis, i, j)});
    }
    });
  });
  // Runs after the parallel loop, on one thread. Each pair occurs in one chunk, so the result does
  // not depend on which task computed it.
  for (const auto& chunk : chunks)
    for (const PairBound& t : chunk) put(t.i, t.j, t.bound);
  return q;
}

}  // namespace quelix::integrals
