#include "quelix/integrals/threeindex.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <atomic>
#include <optional>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/qqr3.hpp"
#include "quelix/integrals/schwarz.hpp"
#include "task_engines.hpp"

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

// Computes the blocks of rows [p0, p1) of (P|mu nu) and hands each to `write(P, i, j,
// block, pa, pb)`, which keeps the functions pa..pb-1 of auxiliary shell P. The work
// items are (auxiliary shell, orbital shell i) with every j <= i: item (P, i) writes only
// the values of P's functions with the pairs (i, j <= i), which no other item touches,
// so tasks need no lock and every element comes from exactly one block. Shell pairs that
// `keep` drops cost nothing; with `bounds`, triples whose estimate is below `threshold`
// are skipped and counted.
template <class Write>
Eri3Counts fill_eri3(const Operator& op, const PreparedBasis& basis, const PreparedBasis& aux,
                     std::size_t p0, std::size_t p1, const QqrBounds3* bounds, double threshold,
                     const Eri3Pairs* keep, const Write& write) {
  Eri3Counts total;
  const std::size_t nsh = basis.nshells;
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

  detail::TaskEngines engines([&] { return task_engine_3c(op, basis, aux); });
  core::pool::parallel_for_range(0, nitems, 1, [&](std::size_t lo, std::size_t hi) {
    engines.with([&](Engine& engine) {
    std::uint64_t my_kept = 0, my_considered = 0;
    for (std::size_t item = lo; item < hi; ++item) {
      const std::size_t P = s_lo + item / nsh;
      // Largest i first within a range: the costliest items start early.
      const std::size_t i = nsh - 1 - item % nsh;
      const std::size_t nP = aux.shell_dims[P];
      const std::size_t oP = aux.shell_offsets[P];
      const std::size_t ni = basis.shell_dims[i];
      const std::size_t pa = std::max(oP, p0) - oP;      // first kept function of P
      const std::size_t pb = std::min(oP + nP, p1) - oP;  // one past the last
      for (std::size_t j = 0; j <= i; ++j) {
        if (keep != nullptr && !keep->kept(i, j)) continue;
        if (bounds != nullptr) {
          ++my_considered;
          const double est = bounds->estimate3(P, i, j);
          if (est < threshold) continue;
        }
        std::span<const double> blk = engine.compute_eri3(basis, aux, P, i, j);
        if (blk.empty()) continue;
        ++my_kept;
        QUELIX_ASSERT(blk.size() >= nP * ni * basis.shell_dims[j],
                      "3-center block (" + std::to_string(P) + "|" + std::to_string(i) + " " +
                          std::to_string(j) + ") shorter than its shells");
        write(P, i, j, blk.data(), pa, pb);
      }
    }
    kept.fetch_add(my_kept, std::memory_order_relaxed);
    considered.fetch_add(my_considered, std::memory_order_relaxed);
    });
  });
  total.kept = kept.load();
  total.considered = considered.load();
  return total;
}

// A writer of fill_eri3 into the full (rows, nbf, nbf) array, both triangles.
auto full_writer(const PreparedBasis& basis, const PreparedBasis& aux, std::size_t p0,
                 Eri3Array& out) {
  return [&basis, &aux, p0, &out](std::size_t P, std::size_t i, std::size_t j,
                                  const double* blk, std::size_t pa, std::size_t pb) {
    const std::size_t nbf = basis.nbasis;
    const std::size_t ni = basis.shell_dims[i], oi = basis.shell_offsets[i];
    const std::size_t nj = basis.shell_dims[j], oj = basis.shell_offsets[j];
    const std::size_t oP = aux.shell_offsets[P];
    for (std::size_t p = pa; p < pb; ++p) {
      double* row = out.row(oP + p - p0);
      const double* src = blk + p * ni * nj;
      for (std::size_t a = 0; a < ni; ++a) {
        double* r1 = row + (oi + a) * nbf + oj;
        for (std::size_t b = 0; b < nj; ++b) {
          const double v = src[a * nj + b];
          r1[b] = v;
          row[(oj + b) * nbf + oi + a] = v;
        }
      }
    }
  };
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
  detail::TaskEngines engines([&] { return task_engine_2c(op, aux); });
  core::pool::parallel_for_range(0, nsh, 1, [&](std::size_t lo, std::size_t hi) {
    engines.with([&](Engine& engine) {
      for (std::size_t i = lo; i < hi; ++i) metric_shell(engine, aux, i, out);
    });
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
  fill_eri3(op, basis, aux, p0, p1, nullptr, 0.0, nullptr, full_writer(basis, aux, p0, out));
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
  const Eri3Counts c = fill_eri3(op, basis, aux, 0, aux.nbasis, &bounds, threshold, nullptr,
                                 full_writer(basis, aux, 0, r.tensor));
  r.kept = c.kept;
  r.considered = c.considered;
  return r;
}

namespace {

// Pairs of the shell pairs for which keep(i, j) holds, in packed order.
template <class Keep>
Eri3Pairs make_pairs(const PreparedBasis& basis, const Keep& keep) {
  Eri3Pairs p;
  p.nao = basis.nbasis;
  p.nshells = basis.nshells;
  QUELIX_ASSERT(p.nao <= std::numeric_limits<std::uint32_t>::max(), "orbital basis too large");
  p.shell_pair_start.assign(p.nshells * (p.nshells + 1) / 2, Eri3Pairs::kDropped);
  for (std::size_t i = 0; i < p.nshells; ++i) {
    const std::size_t ni = basis.shell_dims[i], oi = basis.shell_offsets[i];
    for (std::size_t j = 0; j <= i; ++j) {
      if (!keep(i, j)) continue;
      const std::size_t nj = basis.shell_dims[j], oj = basis.shell_offsets[j];
      p.shell_pair_start[i * (i + 1) / 2 + j] = p.mu.size();
      for (std::size_t a = 0; a < ni; ++a)
        for (std::size_t b = 0; b < (i == j ? a + 1 : nj); ++b) {
          p.mu.push_back(static_cast<std::uint32_t>(oi + a));
          p.nu.push_back(static_cast<std::uint32_t>(oj + b));
        }
    }
  }
  return p;
}

}  // namespace

Eri3Pairs all_eri3_pairs(const PreparedBasis& basis) {
  return make_pairs(basis, [](std::size_t, std::size_t) { return true; });
}

Eri3Pairs significant_eri3_pairs(const Operator& op, const PreparedBasis& basis,
                                 const PreparedBasis& aux, double threshold) {
  if (op.kind != OperatorKind::Coulomb && op.kind != OperatorKind::ErfCoulomb &&
      op.kind != OperatorKind::ErfcCoulomb)
    return all_eri3_pairs(basis);
  // |(P|mu nu)| <= sqrt((P|P)) sqrt((mu nu|mu nu)) for these positive kernels.
  double aux_max = 0.0;
  {
    Engine engine = Engine::new_2center(op, aux, kEri3Precision);
    for (std::size_t s = 0; s < aux.nshells; ++s) {
      std::span<const double> blk = engine.compute_eri2(aux, s, s);
      const std::size_t n = aux.shell_dims[s];
      if (blk.size() < n * n) continue;
      for (std::size_t a = 0; a < n; ++a) aux_max = std::max(aux_max, std::abs(blk[a * n + a]));
    }
  }
  aux_max = std::sqrt(aux_max);
  const Mat q = schwarz(op, basis);
  return make_pairs(basis, [&](std::size_t i, std::size_t j) {
    // A NaN bound keeps its pair.
    return !(q(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) * aux_max < threshold);
  });
}

namespace {

// Fills the kept pairs of rows [p0, p1) into `out` (zeros where the library screens).
void fill_packed(const Operator& op, const PreparedBasis& basis, const PreparedBasis& aux,
                 const Eri3Pairs& pairs, std::size_t p0, std::size_t p1, double* out) {
  QUELIX_ASSERT(pairs.nao == basis.nbasis && pairs.nshells == basis.nshells,
                "packed pairs built for another orbital basis");
  const std::size_t np = pairs.size();
  { Engine validating = Engine::new_3center(op, basis, aux, kEri3Precision); }
  fill_eri3(op, basis, aux, p0, p1, nullptr, 0.0, &pairs,
            [&](std::size_t P, std::size_t i, std::size_t j, const double* blk, std::size_t pa,
                std::size_t pb) {
              const std::size_t ni = basis.shell_dims[i];
              const std::size_t nj = basis.shell_dims[j];
              const std::size_t oP = aux.shell_offsets[P];
              const std::size_t start = pairs.shell_pair_start[i * (i + 1) / 2 + j];
              for (std::size_t p = pa; p < pb; ++p) {
                double* dst = out + (oP + p - p0) * np + start;
                const double* src = blk + p * ni * nj;
                if (i != j) {
                  std::copy(src, src + ni * nj, dst);
                  continue;
                }
                for (std::size_t a = 0; a < ni; ++a)
                  for (std::size_t b = 0; b <= a; ++b) *dst++ = src[a * nj + b];
              }
            });
}

}  // namespace

std::vector<double> eri3_block_packed(const Operator& op, const PreparedBasis& basis,
                                      const PreparedBasis& aux, const Eri3Pairs& pairs,
                                      std::size_t p0, std::size_t p1) {
  std::vector<double> out((p1 - p0) * pairs.size(), 0.0);
  fill_packed(op, basis, aux, pairs, p0, p1, out.data());
  return out;
}

core::ZeroedBuffer eri3_block_packed_buffer(const Operator& op, const PreparedBasis& basis,
                                            const PreparedBasis& aux, const Eri3Pairs& pairs,
                                            std::size_t p0, std::size_t p1) {
  core::ZeroedBuffer out = core::zeroed_buffer((p1 - p0) * pairs.size());
  fill_packed(op, basis, aux, pairs, p0, p1, out.data());
  return out;
}

}  // namespace quelix::integrals
