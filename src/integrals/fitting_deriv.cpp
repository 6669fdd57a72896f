#include "quelix/integrals/fitting_deriv.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/core/worker_slots.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/schwarz.hpp"
#include "task_engines.hpp"

namespace quelix::integrals {

namespace {

using Idx = Eigen::Index;

constexpr double kDerivPrecision = 1e-14;

// Runs part(engine, scratch, shell, partial) for every auxiliary shell on the pool, one
// task per shell, and adds the per-shell partials in shell order. A library engine sizes
// its work space for the largest shells and is made under a process-wide lock, so making
// one per task range cost more than the derivatives of small molecules and kept the
// threads queueing: every worker keeps one engine and one Scratch (work space kept across
// its shells) for the whole loop instead.
template <class Scratch, class MakeEngine, class Part>
Mat per_aux_shell(const PreparedBasis& aux, std::size_t natoms, MakeEngine&& make, Part&& part) {
  // The first engine is made here, so that its refusal is an error of the caller's
  // thread rather than of a pool task.
  { Engine probe = make(); }
  std::vector<Mat> parts(aux.nshells);
  detail::TaskEngines engines([&] {
    try {
      return make();
    } catch (const QuelixError& e) {
      core::assertion_failed("engine creation", "derivative engine (pre-validated): " + e.display(),
                             __FILE__, __LINE__);
    }
  });
  core::WorkerSlots<Scratch> scratch;
  core::pool::parallel_for(0, aux.nshells, 1, [&](std::size_t s) {
    engines.with([&](Engine& eng) {
      scratch.with([&](Scratch* held) {
        Scratch own;
        Mat partial = Mat::Zero(static_cast<Idx>(natoms), 3);
        part(eng, held != nullptr ? *held : own, s, partial);
        parts[s] = std::move(partial);
      });
    });
  });
  Mat g = Mat::Zero(static_cast<Idx>(natoms), 3);
  for (const Mat& p : parts) g += p;
  return g;
}

}  // namespace

Eri3DerivBounds eri3_deriv_bounds(const Operator& op, const PreparedBasis& basis,
                                  const PreparedBasis& aux, const Mat& metric) {
  QUELIX_ASSERT(metric.rows() == static_cast<Idx>(aux.nbasis) && metric.cols() == metric.rows(),
                "metric is not naux x naux");
  Eri3DerivBounds b;
  b.aux.resize(aux.nshells);
  for (std::size_t s = 0; s < aux.nshells; ++s) {
    double top = 0.0;
    for (std::size_t p = 0; p < aux.shell_dims[s]; ++p) {
      const auto i = static_cast<Idx>(aux.shell_offsets[s] + p);
      top = std::max(top, std::abs(metric(i, i)));
    }
    b.aux[s] = std::sqrt(top);
  }
  b.pairs = schwarz(op, basis);
  return b;
}

Mat eri3_deriv_contract(const Operator& op, const PreparedBasis& basis, const PreparedBasis& aux,
                        std::size_t natoms, const Eri3Weights& weights,
                        const Eri3DerivBounds* bounds) {
  if (bounds != nullptr)
    QUELIX_ASSERT(bounds->aux.size() == aux.nshells &&
                      bounds->pairs.rows() == static_cast<Idx>(basis.nshells),
                  "three-centre derivative bounds do not match the bases");
  const std::size_t nbf = basis.nbasis;
  // The shell's weights and one block's, kept across the shells of a task.
  struct Buffers {
    std::vector<double> t, o;
  };
  return per_aux_shell<Buffers>(
      aux, natoms, [&] { return Engine::new_3center_deriv_contract(op, basis, aux, kDerivPrecision); },
      [&](Engine& eng, Buffers& buf, std::size_t s, Mat& partial) {
        const std::size_t np = aux.shell_dims[s];
        std::vector<double>& t = buf.t;
        t.assign(np * nbf * nbf, 0.0);
        weights(s, std::span<double>(t.data(), t.size()));
        std::vector<double>& o = buf.o;
        std::array<double, 9> acc{};
        // The largest weight of the shell bounds every block's: a pair whose bound falls
        // below the threshold with it is skipped before its weights are gathered (only
        // when every weight is finite, as for the blocks themselves).
        double shell_top = 0.0;
        bool shell_finite = true;
        if (bounds != nullptr)
          for (const double x : t) {
            shell_top = std::max(shell_top, std::abs(x));
            shell_finite = shell_finite && std::abs(x) <= 1e300;
          }
        const std::size_t as = aux.shell_atom[s];
        QUELIX_ASSERT(as < natoms, "auxiliary shell on an atom outside the gradient rows");
        for (std::size_t m = 0; m < basis.nshells; ++m)
          for (std::size_t n = 0; n <= m; ++n) {
            // Three centres on one atom: their derivatives cancel (translational invariance).
            if (basis.shell_atom[m] == as && basis.shell_atom[n] == as) continue;
            if (bounds != nullptr && shell_finite &&
                bounds->aux[s] * bounds->pairs(static_cast<Idx>(m), static_cast<Idx>(n)) * shell_top <
                    kDerivPrecision)
              continue;
            const std::size_t nm = basis.shell_dims[m], nn = basis.shell_dims[n];
            const std::size_t m0 = basis.shell_offsets[m], n0 = basis.shell_offsets[n];
            // The block's weights, the transposed partner added for m != n, and the
            // largest of both in size for the bound.
            const std::size_t count = np * nm * nn;
            o.resize(count);
            double top = 0.0;
            bool finite = true;
            for (std::size_t p = 0; p < np; ++p) {
              const double* tp = t.data() + p * nbf * nbf;
              double* op = o.data() + p * nm * nn;
              if (m != n) {
                for (std::size_t i = 0; i < nm; ++i)
                  for (std::size_t j = 0; j < nn; ++j) op[i * nn + j] = tp[(m0 + i) * nbf + n0 + j];
                for (std::size_t j = 0; j < nn; ++j)
                  for (std::size_t i = 0; i < nm; ++i) {
                    const double a = std::abs(op[i * nn + j]);
                    const double b = tp[(n0 + j) * nbf + m0 + i];
                    top = std::max(top, std::max(a, std::abs(b)));
                    finite = finite && a <= 1e300 && std::abs(b) <= 1e300;
                    op[i * nn + j] += b;
                  }
              } else {
                for (std::size_t i = 0; i < nm; ++i)
                  for (std::size_t j = 0; j < nn; ++j) {
                    const double a = tp[(m0 + i) * nbf + n0 + j];
                    top = std::max(top, std::abs(a));
                    finite = finite && std::abs(a) <= 1e300;
                    op[i * nn + j] = a;
                  }
              }
            }
            // A weight that is not a number keeps its block, so that it reaches the result.
            if (bounds != nullptr && finite &&
                bounds->aux[s] * bounds->pairs(static_cast<Idx>(m), static_cast<Idx>(n)) * top < kDerivPrecision)
              continue;
            // Two centres on one atom: only the third one is differentiated.
            const std::size_t atoms[3] = {as, basis.shell_atom[m], basis.shell_atom[n]};
            const int lone = atoms[1] == atoms[2] ? 0 : atoms[0] == atoms[2] ? 1 : atoms[0] == atoms[1] ? 2 : -1;
            if (!eng.contract_eri3_deriv(basis, aux, s, m, n, o, acc, lone)) continue;
            for (int centre = 0; centre < 3; ++centre)
              for (int x = 0; x < 3; ++x)
                partial(static_cast<Idx>(atoms[centre]), x) += acc[3 * centre + x];
          }
      });
}

Mat eri2_deriv_contract(const Operator& op, const PreparedBasis& aux, std::size_t natoms,
                        const Mat& m) {
  QUELIX_ASSERT(m.rows() == static_cast<Idx>(aux.nbasis) && m.cols() == m.rows(),
                "metric weights are not naux x naux");
  struct NoBuffers {};
  return per_aux_shell<NoBuffers>(
      aux, natoms, [&] { return Engine::new_2center_deriv(op, aux, kDerivPrecision); },
      [&](Engine& eng, NoBuffers&, std::size_t s, Mat& partial) {
        const std::size_t ns = aux.shell_dims[s], s0 = aux.shell_offsets[s];
        for (std::size_t t = 0; t <= s; ++t) {
          const std::span<const double> d = eng.compute_eri2_deriv(aux, s, t);
          if (d.empty()) continue;
          const std::size_t nt = aux.shell_dims[t], t0 = aux.shell_offsets[t];
          const std::size_t count = ns * nt;
          QUELIX_ASSERT(d.size() >= 6 * count, "two-centre derivative block too small");
          double acc[6] = {};
          for (std::size_t p = 0; p < ns; ++p)
            for (std::size_t q = 0; q < nt; ++q) {
              const Idx pp = static_cast<Idx>(s0 + p), qq = static_cast<Idx>(t0 + q);
              const double k = s != t ? m(pp, qq) + m(qq, pp) : m(pp, qq);
              if (k == 0.0) continue;
              for (int c = 0; c < 6; ++c) acc[c] += k * d[static_cast<std::size_t>(c) * count + p * nt + q];
            }
          const std::size_t atoms[2] = {aux.shell_atom[s], aux.shell_atom[t]};
          for (int centre = 0; centre < 2; ++centre)
            for (int x = 0; x < 3; ++x)
              partial(static_cast<Idx>(atoms[centre]), x) += acc[3 * centre + x];
        }
      });
}

}  // namespace quelix::integrals
