/*
 * Builds dressed three-index tensors by streaming a three-index store through the inverse Cholesky
 * factor of the auxiliary metric, then derives exchange diagonals and projections from them. The
 * builders that start from basis sets prepare the factor and the store and hand both to
 * build_mo_b_from_source, which checks sizes and the budget before it streams. The result keeps
 * its own copy of the factor, because eigenpotentials must pass through redress_eigenpotentials
 * with that same factor before project_b_into_pdep contracts them with the tensor.
 */
#include "quelix/gw/mo_b.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/ri/ri.hpp"

namespace quelix::gw {

using core::QuelixError;

Mat cholesky_inverse_sqrt(const Mat& metric) {
  try {
    return ri::cholesky_inverse_sqrt(metric);
  } catch (const QuelixError& e) {
    // The inner message is kept behind the prefix and the kind becomes General; exceptions of
    // other types pass through.
    throw QuelixError::general(fmt::format("V cholesky failed: {}", e.message()));
  }
}

namespace {

// The metric factor and the three-index store both spins share.
struct DressingInputs {
  Mat factor;
  integrals::ThreeIndexSource source;
};

DressingInputs dressing_inputs(const integrals::PreparedBasis& basis,
                               const integrals::PreparedBasis& aux, const integrals::Operator& op,
                               std::optional<std::uint64_t> memory_budget) {
  // Metric and store must share one operator and one auxiliary basis. A factor from another pair
  // would dress the integrals wrongly, and the later naux comparison notices that only when the
  // sizes differ.
  const Mat metric = integrals::coulomb_metric_2c(op, aux);
  Mat factor = cholesky_inverse_sqrt(metric);
  const std::uint64_t budget = core::resolve_budget_bytes(memory_budget);
  return {std::move(factor), integrals::ThreeIndexSource::build(op, basis, aux, budget)};
}

// A reference carries one energy per MO column and at most one MO per basis function:
// every function, or the orbitals an SCF kept after dropping linearly dependent
// directions. The MO range ends at the last column.
void require_mo_set(const Mat& mos, std::size_t neps, std::size_t nao) {
  // With 50 basis functions, 48 columns with 48 energies pass (two directions dropped), while 48
  // columns with 50 energies are refused.
  if (static_cast<std::size_t>(mos.rows()) != nao || static_cast<std::size_t>(mos.cols()) != neps ||
      neps > nao) {
    throw QuelixError::general(fmt::format(
        "build_full_b: the reference carries {} MOs and {} energies for {} basis functions; "
        "one energy per MO and at most one MO per basis function are needed",
        mos.cols(), neps, nao));
  }
}

}  // namespace

MoB build_mo_b_from_source(integrals::ThreeIndexSource& source, const Mat& metric_inv_sqrt,
                           const Mat& mos, const std::vector<double>& eps, std::size_t nocc,
                           std::size_t frozen_core, std::optional<std::uint64_t> memory_budget) {
  // The counts are unsigned, so nocc - frozen_core below would wrap. Equality is allowed and
  // leaves no active occupied MO, so sigma_x_diag then returns the core part alone.
  if (nocc < frozen_core)
    throw QuelixError::general("build_full_b: frozen_core exceeds occupied count");
  const std::size_t naux = source.naux();
  if (naux != static_cast<std::size_t>(metric_inv_sqrt.rows())) {
    throw QuelixError::general(fmt::format("build_full_b: AO source naux {} != metric naux {}",
                                           naux, metric_inv_sqrt.rows()));
  }
  const std::size_t nao = source.nao();
  require_mo_set(mos, eps.size(), nao);
  const std::size_t nact = eps.size() - frozen_core;
  // Checked before the tensor is streamed. For naux 1000 and nact 200 this is 1000 * 200 * 200 * 8
  // = 320,000,000 bytes, 0.32 GB.
  const std::uint64_t bytes = core::sat_mul(core::sat_mul(core::sat_mul(naux, nact), nact), 8);
  const std::uint64_t budget = core::resolve_budget_bytes(memory_budget);
  if (bytes > budget) {
    throw QuelixError::general(fmt::format(
        "{}: dressed MO tensor b_full ({}×{}×{} f64 = {:.2} GB) exceeds the memory budget ({:.2} "
        "GB). Reduce the active space (frozen_core / smaller basis) or raise the budget.",
        "build_full_b", naux, nact, nact, static_cast<double>(bytes) / 1e9,
        static_cast<double>(budget) / 1e9));
  }
  // Dropping the leading columns shifts every index by frozen_core. With 48 MOs, 5 occupied and 2
  // frozen, nact is 46, tensor index 0 is MO 2 and indices 0 to 2 are occupied.
  const Mat c_act = mos.rightCols(static_cast<Eigen::Index>(nact));
  const Mat band = core::with_blas_threads(std::max<std::uint64_t>(core::opt_in_blas_threads(), 1),
                                           [&] {
                                             return ri::stream_dressed_mo_band(
                                                 source, metric_inv_sqrt, c_act, c_act,
                                                 std::nullopt);
                                           });
  MoB out;
  out.b_full.naux = naux;
  out.b_full.np = nact;
  out.b_full.nq = nact;
  // A flat copy is enough because the band holds one row per auxiliary function and the pair index
  // p * nact + q along it, the layout of Tensor3.
  out.b_full.data.assign(band.data(), band.data() + band.size());
  out.eps.assign(eps.begin() + static_cast<std::ptrdiff_t>(frozen_core), eps.end());
  out.metric_inv_sqrt = metric_inv_sqrt;
  out.naux = naux;
  out.nmo_active = nact;
  out.frozen_core = frozen_core;
  out.n_active_occ = nocc - frozen_core;
  // A second pass over the same store, with the frozen orbitals on the left. They are absent from
  // b_full, so their exchange has to be summed here while their coefficients are at hand.
  if (frozen_core > 0) {
    const Mat c_core = mos.leftCols(static_cast<Eigen::Index>(frozen_core));
    const Mat core_band = core::with_blas_threads(
        std::max<std::uint64_t>(core::opt_in_blas_threads(), 1), [&] {
          return ri::stream_dressed_mo_band(source, metric_inv_sqrt, c_core, c_act, std::nullopt);
        });
    out.core_exchange.assign(nact, 0.0);
    for (std::size_t c = 0; c < frozen_core; ++c)
      for (std::size_t p = 0; p < naux; ++p)
        for (std::size_t n = 0; n < nact; ++n) {
          // The pair (c, n) is one column: with nact = 46, c = 1 and n = 3 it is column 49.
          const double b = core_band(static_cast<Eigen::Index>(p),
                                     static_cast<Eigen::Index>(c * nact + n));
          out.core_exchange[n] -= b * b;
        }
  }
  return out;
}

MoB build_full_b_with_mos(const integrals::PreparedBasis& basis,
                          const integrals::PreparedBasis& aux, const integrals::Operator& op,
                          const Mat& mos, const std::vector<double>& eps, std::size_t nocc,
                          std::size_t frozen_core, std::optional<std::uint64_t> memory_budget) {
  DressingInputs in = dressing_inputs(basis, aux, op, memory_budget);
  return build_mo_b_from_source(in.source, in.factor, mos, eps, nocc, frozen_core, memory_budget);
}

MoB build_full_b(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                 const integrals::PreparedBasis& aux, const integrals::Operator& op,
                 const scf::ScfResult& scf, std::size_t frozen_core,
                 std::optional<std::uint64_t> memory_budget) {
  if (scf.spin != scf::Spin::Restricted) {
    throw QuelixError::general(
        "build_full_b: closed-shell only — use build_full_b_spin for U/RO/UKS");
  }
  return build_full_b_with_mos(basis, aux, op, scf.mos_r(), scf.eps_r(),
                               static_cast<std::size_t>(mol.nelec() / 2), frozen_core,
                               memory_budget);
}

std::pair<MoB, MoB> build_full_b_both_spins(const core::Molecule& mol,
                                            const integrals::PreparedBasis& basis,
                                            const integrals::PreparedBasis& aux,
                                            const integrals::Operator& op,
                                            const scf::ScfResult& scf, std::size_t frozen_core,
                                            std::optional<std::uint64_t> memory_budget) {
  if (scf.spin == scf::Spin::Restricted) {
    throw QuelixError::general(
        "build_full_b_both_spins: not applicable to Restricted results");
  }
  const auto [na, nb] = ri::open_shell_nocc(mol);
  // Built once, since neither the factor nor the store depends on the spin; the two builds below
  // read the same store in turn.
  DressingInputs in = dressing_inputs(basis, aux, op, memory_budget);
  MoB alpha = build_mo_b_from_source(in.source, in.factor, scf.mos, scf.eps, na, frozen_core,
                                     memory_budget);
  const bool unrestricted = scf.spin == scf::Spin::Unrestricted;
  // A RestrictedOpen reference gives both spins the same orbitals and energies, so the tensors
  // differ only in the occupied count and what follows from it. After semicanonical_reference the
  // result is Unrestricted and beta takes its own set.
  MoB beta = build_mo_b_from_source(in.source, in.factor, unrestricted ? scf.mos_b() : scf.mos,
                                    unrestricted ? scf.eps_b() : scf.eps, nb, frozen_core,
                                    memory_budget);
  return {std::move(alpha), std::move(beta)};
}

std::vector<double> sigma_x_diag(const MoB& mob) {
  const std::size_t d = mob.nmo_active;
  std::vector<double> out(d, 0.0);
  auto one = [&](std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < mob.n_active_occ; ++i)
      for (std::size_t p = 0; p < mob.naux; ++p) {
        const double b = mob.b_full(p, n, i);
        s += b * b;
      }
    // The core term is already negative, hence added: s = 0.5 with a core term of -0.2 gives -0.7.
    out[n] = -s;
    if (!mob.core_exchange.empty()) out[n] += mob.core_exchange[n];
  };
  // Small cases stay on the calling thread. In the parallel branch each call writes only its own
  // out[n], so the order of the calls does not matter.
  if (d < 8) {
    for (std::size_t n = 0; n < d; ++n) one(n);
  } else {
    core::pool::parallel_for(0, d, 1, one);
  }
  return out;
}

Mat redress_eigenpotentials(const Mat& metric_inv_sqrt, const Mat& eigenpotentials) {
  return core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    const Eigen::Index n = metric_inv_sqrt.rows();
    for (Eigen::Index i = 0; i < n; ++i) {
      // The solve divides by these diagonals and Eigen reports no failure from it. The first test
      // catches zero; NaN passes that one and is caught, like infinity, by the second.
      if (!(metric_inv_sqrt(i, i) != 0.0) || !std::isfinite(metric_inv_sqrt(i, i))) {
        throw QuelixError::general(fmt::format(
            "triangular solve(v_inv_sqrt) failed: diagonal element {} is zero or not finite", i));
      }
    }
    // The eigenpotentials are c = L^-T u for metric-orthonormal u, so the dressed
    // vectors are u = L^T c, found by solving (L^-1)^T u = c.
    const Mat lt = metric_inv_sqrt.transpose().triangularView<Eigen::Upper>().solve(
        Mat::Identity(n, n));
    // The product is evaluated into a Mat here, because a lazy Eigen expression would refer to lt
    // after the lambda has returned.
    return Mat(lt * eigenpotentials);
  });
}

std::pair<Mat, double> redress_with_check(const Mat& metric_inv_sqrt,
                                          const Mat& eigenpotentials) {
  Mat v = redress_eigenpotentials(metric_inv_sqrt, eigenpotentials);
  // Largest deviation of a squared column norm from 1: columns (0.6, 0.8) and (1, 0.1) have
  // squared norms 1 and 1.01, so the result is 0.01. It is reported, not enforced, and stays 0
  // without columns.
  double err = 0.0;
  for (Eigen::Index a = 0; a < v.cols(); ++a) {
    double s = 0.0;
    for (Eigen::Index p = 0; p < v.rows(); ++p) s += v(p, a) * v(p, a);
    const double e = std::abs(s - 1.0);
    if (e > err) err = e;  // a NaN column is passed over
  }
  return {std::move(v), err};
}

namespace {
std::atomic<bool> g_projection_warned{false};
}

Tensor3 project_b_into_pdep(const MoB& mob, const Mat& redressed,
                            std::optional<std::uint64_t> memory_budget) {
  const std::uint64_t naux = mob.naux;
  const std::uint64_t d = mob.nmo_active;
  const std::uint64_t m = static_cast<std::uint64_t>(redressed.cols());
  const std::uint64_t d2 = core::sat_mul(d, d);
  // Both tensors are in memory during the product. With naux 1000, m 400 and d 200 they take 0.32
  // + 0.128 = 0.448 GB.
  const std::uint64_t bytes = core::sat_add(core::sat_mul(core::sat_mul(8, naux), d2),
                                            core::sat_mul(core::sat_mul(8, m), d2));
  const std::uint64_t budget = core::resolve_budget_bytes(memory_budget);
  if (budget < bytes) {
    const std::string msg = fmt::format(
        "projected M tensor ({}×{}×{}) plus the co-resident b_full ({}×{}×{}) = {:.2} GB exceeds "
        "the memory budget ({:.2} GB), and is rebuilt every evGW iteration (×2 for U-GW). "
        "Full-rank GW at this scale needs trunc_thresh > 0 (rank truncation shrinks the M half "
        "quadratically), a smaller active space, or a larger budget.",
        m, d, d, naux, d, d, static_cast<double>(bytes) / 1e9, static_cast<double>(budget) / 1e9);
    // exchange returns the previous value, so only the first refusal in the process prints, even
    // with several threads; every refusal still throws.
    if (!g_projection_warned.exchange(true)) std::fprintf(stderr, "quelix-gw: %s\n", msg.c_str());
    throw QuelixError::general("project_b_into_pdep: " + msg);
  }
  QUELIX_ASSERT(static_cast<std::uint64_t>(redressed.rows()) == naux, "redressed rows");
  Tensor3 out;
  out.naux = m;
  out.np = d;
  out.nq = d;
  out.data.assign(m * d * d, 0.0);
  // The dimensions are already set, so callers get a consistent empty tensor and no product is
  // formed.
  if (m == 0 || d == 0) return out;
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    Eigen::Map<Mat> dst(out.data.data(), static_cast<Eigen::Index>(m),
                        static_cast<Eigen::Index>(d * d));
    // (m x naux) times (naux x d*d) contracts the auxiliary index for all MO pairs in one matrix
    // product. noalias writes straight into out.data, which is valid because neither factor
    // overlaps it.
    dst.noalias() = redressed.transpose() * mob.b_full.as_matrix();
  });
  return out;
}

}  // namespace quelix::gw
