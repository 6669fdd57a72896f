#include "quelix/integrals/threeindex.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/qqr3.hpp"

namespace quelix::integrals {

namespace {

// Integral precision of the dense density-fitting integrals.
constexpr double kEri3Precision = 1e-14;
// Below this many shells the metric is filled on the calling thread: the pool and the
// per-task engines would cost more than they save.
constexpr std::size_t kParallelShells = 64;

Engine task_engine_2c(const Operator& op, const PreparedBasis& aux) {
  try {
    return Engine::new_2center(op, aux, kEri3Precision);
  } catch (const QuelixError& e) {
    QUELIX_ASSERT(false, "2-center engine (pre-validated): " + e.debug());
  }
  QUELIX_ASSERT(false, "unreachable");
}

Engine task_engine_3c(const Operator& op, const PreparedBasis& basis, const PreparedBasis& aux) {
  try {
    return Engine::new_3center(op, basis, aux, kEri3Precision);
  } catch (const QuelixError& e) {
    QUELIX_ASSERT(false, "3-center engine (pre-validated): " + e.debug());
  }
  QUELIX_ASSERT(false, "unreachable");
}

// The blocks (i|j), j <= i, of metric shell i, written to both triangles.
void metric_shell(Engine& engine, const PreparedBasis& aux, std::size_t i, Mat& out) {
  const std::size_t ni = aux.shell_dims[i];
  const std::size_t oi = aux.shell_offsets[i];
  for (std::size_t j = 0; j <= i; ++j) {
    const std::size_t nj = aux.shell_dims[j];
    const std::size_t oj = aux.shell_offsets[j];
    std::span<const double> blk = engine.compute_eri2(aux, i, j);
    if (blk.empty()) continue;  // a tabulated kernel may screen a block: zeros stay
    QUELIX_ASSERT(blk.size() >= ni * nj, "2-center block (" + std::to_string(i) + "|" +
                                             std::to_string(j) + ") shorter than its shells");
    for (std::size_t a = 0; a < ni; ++a) {
      for (std::size_t b = 0; b < nj; ++b) {
        const double v = blk[a * nj + b];
        out(oi + a, oj + b) = v;
        out(oj + b, oi + a) = v;
      }
    }
  }
}

struct Eri3Counts {
  std::uint64_t kept = 0;
  std::uint64_t considered = 0;
};

// Fills rows [p0, p1) of (P|mu nu). The work items are (auxiliary shell, orbital shell
// i) with every j <= i: item (P, i) writes only the slices [P', i, j] and [P', j, i] of
// P's functions with j <= i, which no other item touches, so tasks need no lock and
// every element comes from exactly one block. With `bounds`, triples whose estimate is
// below `threshold` are skipped and counted.
Eri3Counts fill_eri3(const Operator& op, const PreparedBasis& basis, const PreparedBasis& aux,
                     std::size_t p0, std::size_t p1, const QqrBounds3* bounds, double threshold,
                     Eri3Array& out) {
  Eri3Counts total;
  const std::size_t nsh = basis.nshells;
  const std::size_t nbf = basis.nbasis;
  // Auxiliary shells overlapping the band; offsets increase, so they are contiguous.
  std::size_t s_lo = aux.nshells, s_hi = 0;
  for (std::size_t s = 0; s < aux.nshells; ++s) {
    const std::size_t off = aux.shell_offsets[s];
    if (p0 < off + aux.shell_dims[s] && off < p1) {
      s_lo = std::min(s_lo, s);
      s_hi = s + 1;
    }
  }
  if (s_lo >= s_hi || nsh == 0) return total;
  const std::size_t nitems = (s_hi - s_lo) * nsh;
  std::atomic<std::uint64_t> kept{0}, considered{0};

  core::pool::parallel_for_range(0, nitems, 1, [&](std::size_t lo, std::size_t hi) {
    Engine engine = task_engine_3c(op, basis, aux);
    std::uint64_t my_kept = 0, my_considered = 0;
    for (std::size_t item = lo; item < hi; ++item) {
      const std::size_t P = s_lo + item / nsh;
      // Largest i first within a range: the costliest items start early.
      const std::size_t i = nsh - 1 - item % nsh;
      const std::size_t nP = aux.shell_dims[P];
      const std::size_t oP = aux.shell_offsets[P];
      const std::size_t ni = basis.shell_dims[i];
      const std::size_t oi = basis.shell_offsets[i];
      const std::size_t pa = std::max(oP, p0) - oP;      // first kept function of P
      const std::size_t pb = std::min(oP + nP, p1) - oP;  // one past the last
      for (std::size_t j = 0; j <= i; ++j) {
        if (bounds != nullptr) {
          ++my_considered;
          const double est = bounds->estimate3(P, i, j);
          if (est < threshold) continue;
        }
        std::span<const double> blk = engine.compute_eri3(basis, aux, P, i, j);
        if (blk.empty()) continue;
        ++my_kept;
        const std::size_t nj = basis.shell_dims[j];
        const std::size_t oj = basis.shell_offsets[j];
        QUELIX_ASSERT(blk.size() >= nP * ni * nj,
                      "3-center block (" + std::to_string(P) + "|" + std::to_string(i) + " " +
                          std::to_string(j) + ") shorter than its shells");
        for (std::size_t p = pa; p < pb; ++p) {
          double* row = out.row(oP + p - p0);
          const double* src = blk.data() + p * ni * nj;
          for (std::size_t a = 0; a < ni; ++a) {
            double* r1 = row + (oi + a) * nbf + oj;
            for (std::size_t b = 0; b < nj; ++b) {
              const double v = src[a * nj + b];
              r1[b] = v;
              row[(oj + b) * nbf + oi + a] = v;
            }
          }
        }
      }
    }
    kept.fetch_add(my_kept, std::memory_order_relaxed);
    considered.fetch_add(my_considered, std::memory_order_relaxed);
  });
  total.kept = kept.load();
  total.considered = considered.load();
  return total;
}

Eri3Array zero_array(std::size_t rows, std::size_t nbf) {
  Eri3Array a;
  a.rows = rows;
  a.nbf = nbf;
  a.data.assign(rows * nbf * nbf, 0.0);
  return a;
}

}  // namespace

Mat coulomb_metric_2c(const Operator& op, const PreparedBasis& aux) {
  const std::size_t n = aux.nbasis;
  Mat out = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  std::optional<Engine> validating(Engine::new_2center(op, aux, kEri3Precision));
  const std::size_t nsh = aux.nshells;
  if (nsh < kParallelShells) {
    for (std::size_t i = 0; i < nsh; ++i) metric_shell(*validating, aux, i, out);
    return out;
  }
  validating.reset();
  core::pool::parallel_for_range(0, nsh, 1, [&](std::size_t lo, std::size_t hi) {
    Engine engine = task_engine_2c(op, aux);
    for (std::size_t i = lo; i < hi; ++i) metric_shell(engine, aux, i, out);
  });
  return out;
}

Eri3Array eri3_tensor(const Operator& op, const PreparedBasis& basis, const PreparedBasis& aux) {
  return eri3_block(op, basis, aux, 0, aux.nbasis);
}

Eri3Array eri3_block(const Operator& op, const PreparedBasis& basis, const PreparedBasis& aux,
                     std::size_t p0, std::size_t p1) {
  Eri3Array out = zero_array(p1 - p0, basis.nbasis);
  { Engine validating = Engine::new_3center(op, basis, aux, kEri3Precision); }
  fill_eri3(op, basis, aux, p0, p1, nullptr, 0.0, out);
  return out;
}

ScreenedEri3 eri3_tensor_screened_qqr(const Operator& op, const PreparedBasis& basis,
                                      const PreparedBasis& aux, const QqrBounds3& bounds,
                                      double threshold) {
  ScreenedEri3 r;
  r.tensor = zero_array(aux.nbasis, basis.nbasis);
  { Engine validating = Engine::new_3center(op, basis, aux, kEri3Precision); }
  QUELIX_ASSERT(bounds.nsh() == basis.nshells && bounds.nsh_aux() == aux.nshells,
                "QQR bounds built for other bases");
  const Eri3Counts c = fill_eri3(op, basis, aux, 0, aux.nbasis, &bounds, threshold, r.tensor);
  r.kept = c.kept;
  r.considered = c.considered;
  return r;
}

}  // namespace quelix::integrals
