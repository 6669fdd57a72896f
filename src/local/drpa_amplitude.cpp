// Direct RPA as ring coupled-cluster doubles without exchange on a ragged pair
// space: the masked Riccati fixed point, the canonical plasmon-formula reference and
// the drivers with their threshold scan.

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <sstream>
#include <string>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "local_common.hpp"
#include "quelix/core/domain.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/local/local.hpp"
#include "quelix/ri/ri.hpp"

namespace quelix::local {

namespace {

using Index = Eigen::Index;
Index idx(std::uint64_t v) {
  return static_cast<Index>(v);
}

// Pulay extrapolation over the last `capacity` (iterate, error) pairs. A singular
// subspace is retried with fewer, newer entries; when every size fails the newest
// iterate is returned.
class PulayHistory {
 public:
  // A capacity of 0 is raised to 1, and with one entry step returns x unchanged, which amounts to
  // plain iteration.
  explicit PulayHistory(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  Eigen::VectorXd step(const Eigen::VectorXd& x, const Eigen::VectorXd& e) {
    // Dropping the oldest pair before the push keeps the history within capacity_ and the two
    // vectors aligned. The iterates stored are the ones passed in, not the mixed results.
    if (xs_.size() == capacity_) {
      xs_.erase(xs_.begin());
      es_.erase(es_.begin());
    }
    xs_.push_back(x);
    es_.push_back(e);
    for (std::size_t first = 0; first < xs_.size(); ++first) {
      const Index n = idx(xs_.size() - first);
      if (n == 1) break;
      // Bordered system that minimises the norm of the combined error under the constraint that
      // the coefficients sum to 1; the last unknown is the multiplier. One-element errors 1 and
      // -0.5 give coefficients 1/3 and 2/3, whose combined error is 0.
      Mat b = Mat::Zero(n + 1, n + 1);
      for (Index p = 0; p < n; ++p)
        for (Index q = 0; q < n; ++q)
          b(p, q) = es_[first + static_cast<std::size_t>(p)].dot(
              es_[first + static_cast<std::size_t>(q)]);
      for (Index p = 0; p < n; ++p) b(p, n) = b(n, p) = -1.0;
      Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n + 1);
      rhs(n) = -1.0;
      Eigen::FullPivLU<Eigen::MatrixXd> lu(b);
      // Two identical error vectors, for example, make the matrix singular; the next pass leaves
      // out the oldest entry.
      if (!lu.isInvertible()) continue;
      const Eigen::VectorXd c = lu.solve(rhs);
      if (!c.allFinite()) continue;
      Eigen::VectorXd out = Eigen::VectorXd::Zero(x.size());
      for (Index p = 0; p < n; ++p) out += c(p) * xs_[first + static_cast<std::size_t>(p)];
      return out;
    }
    return x;
  }

 private:
  std::size_t capacity_;
  std::vector<Eigen::VectorXd> xs_;
  std::vector<Eigen::VectorXd> es_;
};

// Masked residual of the Riccati equation at t, with its sum of squares.
BlockList riccati_residual(const Ragged& ragged, const Mat& f_oo, const RingPlan& plan,
                           const BlockList& k, const BlockList& t, double& r2) {
  std::uint64_t counter = 0;
  const BlockList a = matvec_indexed(ragged, f_oo, t, counter);
  BlockList y = ring_product_planned(plan, t);
  for (std::size_t b = 0; b < y.size(); ++b) y[b] += k[b];
  const BlockList c = ring_product(ragged, t, y);
  BlockList r(y.size());
  r2 = 0.0;
  for (std::size_t b = 0; b < y.size(); ++b) {
    r[b] = a[b] + y[b];
    r[b] += c[b];
    // Masking comes before the norm, so elements outside the pair pattern neither drive the update
    // nor count towards convergence.
    apply_pattern(r[b], ragged.blocks[b].mask, ragged.blocks[b].cols.size());
    r2 += r[b].squaredNorm();
  }
  return r;
}

// Returns an owning copy, so callers may pass a temporary such as the result of flatten_blocks.
Eigen::VectorXd as_vector(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), idx(v.size()));
}

std::string complex_text(std::complex<double> w) {
  std::string s = core::shortest(w.real());
  // The sign is written separately and the magnitude follows, so negative zero also shows as a
  // minus, as in 1.5-0i.
  s += w.imag() < 0.0 || std::signbit(w.imag()) ? "-" : "+";
  s += core::shortest(std::abs(w.imag())) + "i";
  return s;
}

}  // namespace

// Blocks follow one another in list order, each in the storage order of Mat. The DIIS unpacking in
// riccati_masked_solve walks rows, then columns, and depends on that layout.
std::vector<double> flatten_blocks(const BlockList& blocks) {
  std::vector<double> out;
  for (const Mat& m : blocks) out.insert(out.end(), m.data(), m.data() + m.size());
  return out;
}

// Starts from t = 0 and repeats t - r / denom, optionally mixed by PulayHistory, until the
// residual norm relative to the norm of k falls below tol. Failure to converge throws, so a
// returned outcome is a converged one.
RiccatiOutcome riccati_masked_solve(const Ragged& ragged, const Mat& f_oo,
                                    const DrpaAmplitudeOptions& options) {
  BlockList k;
  k.reserve(ragged.blocks.size());
  double nk2 = -0.0;
  for (const PairBlock& b : ragged.blocks) {
    k.push_back(b.g);
    nk2 += b.g.squaredNorm();
  }
  const RingPlan plan(ragged, k);
  BlockList t = zero_blocks(ragged);
  double relres = 1.0;
  std::uint64_t iterations = 0;
  double tol = options.fp_rtol;
  if (options.eps_rtol_factor) {
    // The looser of the two tolerances wins: factor 0.1 with eps 1e-6 gives 1e-7, which replaces
    // an fp_rtol of 1e-9. A NaN product falls back to fp_rtol.
    const double p = *options.eps_rtol_factor * options.eps;
    tol = std::isnan(p) ? options.fp_rtol : std::max(options.fp_rtol, p);
  }
  std::optional<PulayHistory> diis;
  if (options.diis) diis.emplace(*options.diis);
  // The floor avoids dividing by zero when all integrals vanish. In that case t = 0 already solves
  // the equation and the loop is skipped.
  const double den = std::max(std::sqrt(nk2), 1e-300);
  bool converged = nk2 == 0.0;
  while (!converged && iterations < options.max_iter) {
    core::ParallelContext{}.check_interrupted();
    ++iterations;
    double r2 = 0.0;
    // On the first pass t is zero, so the residual is the masked k and the step gives -k / denom:
    // k = 0.2 with denom = 2 yields t = -0.1.
    const BlockList r = riccati_residual(ragged, f_oo, plan, k, t, r2);
    BlockList tn(t.size());
    for (std::size_t b = 0; b < t.size(); ++b) {
      tn[b] = t[b] - r[b].cwiseQuotient(ragged.blocks[b].denom);
      apply_pattern(tn[b], ragged.blocks[b].mask, ragged.blocks[b].cols.size());
    }
    // This measures the t the step started from, not tn.
    relres = std::sqrt(r2) / den;
    if (diis) {
      const Eigen::VectorXd x = as_vector(flatten_blocks(tn));
      // The error vector is the change made by this step, so it must be formed while t still holds
      // the previous iterate.
      const Eigen::VectorXd e = x - as_vector(flatten_blocks(t));
      const Eigen::VectorXd xt = diis->step(x, e);
      Index off = 0;
      for (std::size_t b = 0; b < tn.size(); ++b) {
        for (Index rr = 0; rr < tn[b].rows(); ++rr)
          for (Index cc = 0; cc < tn[b].cols(); ++cc) tn[b](rr, cc) = xt(off++);
        // Mixing works on whole flattened vectors, so the pattern is imposed again on each block.
        apply_pattern(tn[b], ragged.blocks[b].mask, ragged.blocks[b].cols.size());
      }
    }
    t = std::move(tn);
    // A NaN relres fails this comparison, so the loop runs on to max_iter and ends in the error
    // below.
    if (relres < tol) converged = true;
  }
  if (!converged)
    throw QuelixError::general(
        "drpa_amplitude(ragged): Riccati fixed point failed to converge (relres " +
        core::exp_fixed(relres, 2) + " after " + std::to_string(iterations) + " iters)");
  // The loop tested the residual before the last extrapolation, which may have moved t elsewhere.
  // The residual is therefore evaluated again at the final t, and relres then describes the
  // amplitudes used for the energy.
  if (diis) {
    double r2 = 0.0;
    riccati_residual(ragged, f_oo, plan, k, t, r2);
    relres = std::sqrt(r2) / den;
    if (!(relres < tol))
      throw QuelixError::general(
          "drpa_amplitude(ragged): DIIS-extrapolated iterate failed the post-hoc residual check "
          "(relres " +
          core::exp_fixed(relres, 2) + " after " + std::to_string(iterations) +
          " iters) — the pre-mix iterate converged but the DIIS point did not");
  }
  // Half the sum of k times t over the kept elements. With k = 0.2 and t = -0.1 an element adds
  // -0.01.
  double e = 0.0;
  for (std::size_t b = 0; b < ragged.blocks.size(); ++b) {
    const PairBlock& blk = ragged.blocks[b];
    const std::size_t nc = blk.cols.size();
    for (std::size_t r = 0; r < blk.rows.size(); ++r)
      for (std::size_t c = 0; c < nc; ++c)
        if (blk.mask[r * nc + c] == 1) e += (k[b](idx(r), idx(c)) * 0.5) * t[b](idx(r), idx(c));
  }
  return {e, iterations, relres};
}

// Reference energy from the canonical orbitals, independent of eps and the pair gate. It builds
// dense matrices over all occupied-virtual pairs: 10 active occupied and 100 virtual orbitals mean
// 1000 x 1000 elements, 8 MB each, and the eigenvalue step grows with the cube of that dimension.
double canonical_plasmon_drpa(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                              const integrals::PreparedBasis& aux, const integrals::Operator& op,
                              const scf::ScfResult& scf, const DrpaAmplitudeOptions& options) {
  const std::uint64_t nocc = ri::closed_shell_nocc(mol);
  const std::uint64_t nact = ri::active_occ(nocc, options.frozen_core);
  const Mat& c = scf.mos_r();
  const Mat& f = scf.fock_r();
  // The virtual orbitals are the coefficient columns from nocc on (fewer than
  // nbf - nocc when the SCF dropped overlap directions).
  const Index nvir = c.cols() - idx(nocc);
  // Without an excitation the plasmon sum and the trace are both empty; the dense
  // eigensolvers below must not see empty blocks.
  if (nvir <= 0 || nact == 0) return 0.0;
  // Semicanonical occupied and virtual blocks.
  auto semicanonical = [&](Mat cs, Eigen::VectorXd& e) {
    // Diagonalises the Fock matrix within the given columns only, so occupied and virtual orbitals
    // never mix. The rotated columns and the energies in e share one order, which the gaps d below
    // rely on.
    const Mat fs = cs.transpose() * (f * cs);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(fs);
    if (es.info() != Eigen::Success)
      throw QuelixError::general("drpa semicanonicalize: eigen-decomposition failed");
    e = es.eigenvalues();
    return Mat(cs * es.eigenvectors());
  };
  Eigen::VectorXd eo;
  Eigen::VectorXd ev;
  const Mat c_occ = semicanonical(c.middleCols(idx(options.frozen_core), idx(nact)), eo);
  const Mat c_vir = semicanonical(c.middleCols(idx(nocc), nvir), ev);
  const std::uint64_t budget = core::resolve_budget_bytes(options.memory_budget);
  const ri::Mo3Array b0 = ri::eri3_mo_ov_blocked(op, basis, aux, c_occ, c_vir, budget);
  const Mat v = integrals::coulomb_metric_2c(op, aux);
  const Mat b = ri::metric_inverse_sqrt(v, op) * b0.as_matrix();
  // With the inverse square root of the metric folded into b, this product is the matrix of pair
  // integrals. Its index i * nvir + x must agree with the column order of b0.
  const Mat k = b.transpose() * b;
  const Index nov = idx(nact) * nvir;
  Mat a = 2.0 * k;
  Eigen::VectorXd d(nov);
  for (Index i = 0; i < idx(nact); ++i)
    for (Index x = 0; x < nvir; ++x) {
      d(i * nvir + x) = ev(x) - eo(i);
      a(i * nvir + x, i * nvir + x) += d(i * nvir + x);
    }
  // Here a = D + 2K, so z = D(D + 4K), whose eigenvalues are the squared excitation energies. For
  // one pair with d = 1 and k = 0.1, a = 1.2, z = 1.4, and the energy is (1.1832 - 1.2) / 2 =
  // -0.0084.
  const Mat z = d.asDiagonal() * (a + 2.0 * k);
  // z is a product of symmetric matrices and not symmetric itself, hence the general solver; false
  // skips the eigenvectors.
  Eigen::EigenSolver<Eigen::MatrixXd> es(z, false);
  if (es.info() != Eigen::Success)
    throw QuelixError::general("drpa plasmon eig: eigen-decomposition failed");
  double s = 0.0;
  for (Index n = 0; n < nov; ++n) {
    const std::complex<double> w = es.eigenvalues()(n);
    // Rounding may leave a tiny imaginary part, accepted up to 1e-8 relative to the real part, or
    // absolute when that is below 1. A negative real part has no real square root and is refused.
    if (w.real() < 0.0 || std::abs(w.imag()) > 1e-8 * std::max(std::abs(w.real()), 1.0))
      throw QuelixError::general("drpa plasmon: non-real/negative Omega^2 = " + complex_text(w) +
                                 " (RPA instability?)");
    s += std::sqrt(w.real());
  }
  return (s - a.trace()) * 0.5;
}

void validate(const DrpaAmplitudeOptions& options) {
  constexpr std::string_view kLabel = "drpa_amplitude";
  core::require_threshold_below(kLabel, "eps", options.eps, 1.0);
  if (options.pair_gate) core::require_finite(kLabel, "pair_gate", *options.pair_gate);
  if (options.eps_rtol_factor) {
    core::require_positive(kLabel, "eps_rtol_factor", *options.eps_rtol_factor);
    // The fixed point stops at factor x eps; a tolerance looser than the pair threshold
    // itself ends the solve before the amplitudes carry the accuracy eps promises.
    if (*options.eps_rtol_factor > 1.0)
      core::refuse_setting(kLabel, "eps_rtol_factor", "at most 1",
                           fmt::format("{}", *options.eps_rtol_factor));
  }
  core::require_non_negative(kLabel, "fp_rtol", options.fp_rtol);
}

// Common end of all the drivers: it assembles the pair space for options.eps, solves for the
// amplitudes and fills the result. localized must come from the same molecule, SCF result and
// frozen core as the other arguments.
AmplitudeDrpaResult amplitude_drpa_from_basis(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op, const scf::ScfResult& scf,
    const DrpaAmplitudeOptions& options, const LocalizedBasis& localized) {
  validate(options);
  const AssembledPairs ap = assemble_ragged_direct_aux(
      mol, aux, op, localized, options.pair_gate, options.eps, 2.0, std::nullopt, std::nullopt);
  const RiccatiOutcome sol = riccati_masked_solve(ap.ragged, localized.f_oo, options);
  AmplitudeDrpaResult res;
  res.e_corr = sol.e_corr;
  res.iterations = sol.iterations;
  res.relres = sol.relres;
  // NaN marks a reference that was not requested, so it cannot be mistaken for an energy of zero.
  res.e_corr_plasmon_canonical = options.compute_reference
                                     ? canonical_plasmon_drpa(mol, basis, aux, op, scf, options)
                                     : std::numeric_limits<double>::quiet_NaN();
  const LocalStats st = local_stats(ap.ragged, localized.o, localized.v);
  res.keep_fraction = st.keep_fraction;
  res.pair_fraction = st.pair_fraction;
  res.total_energy = scf.energy + res.e_corr;
  // Reached only on success, because riccati_masked_solve throws otherwise.
  res.converged = true;
  return res;
}

AmplitudeDrpaResult amplitude_drpa_with_virtuals(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op, const scf::ScfResult& scf,
    const DrpaAmplitudeOptions& options, const VvhvSpace& virtuals) {
  const LocalizedBasis lb = assemble_basis(mol, basis, aux, op, scf, options.memory_budget,
                                           options.frozen_core, virtuals.c_vir);
  return amplitude_drpa_from_basis(mol, basis, aux, op, scf, options, lb);
}

AmplitudeDrpaResult amplitude_drpa(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                   const integrals::PreparedBasis& aux,
                                   const integrals::Operator& op, const scf::ScfResult& scf,
                                   const DrpaAmplitudeOptions& options) {
  // Checked here as well as in amplitude_drpa_from_basis, so that bad options fail before the
  // virtual space and the localized basis are built.
  validate(options);
  return amplitude_drpa_with_virtuals(mol, basis, aux, op, scf, options,
                                      checked_virtual_space(mol, basis, scf, "drpa_amplitude"));
}

DrpaScanResult amplitude_drpa_scan_timed(const core::Molecule& mol,
                                         const integrals::PreparedBasis& basis,
                                         const integrals::PreparedBasis& aux,
                                         const integrals::Operator& op, const scf::ScfResult& scf,
                                         const DrpaAmplitudeOptions& options,
                                         const std::vector<double>& eps_list) {
  // Every threshold is checked before any work, so a bad last entry cannot waste the runs ahead of
  // it.
  for (double eps : eps_list) {
    DrpaAmplitudeOptions o = options;
    o.eps = eps;
    validate(o);
  }
  const auto t0 = std::chrono::steady_clock::now();
  const VvhvSpace space = checked_virtual_space(mol, basis, scf, "drpa_amplitude");
  // The localized basis does not depend on eps, so it is built once and shared by all thresholds;
  // prefix_wall_s holds that common time.
  const LocalizedBasis lb = assemble_basis(mol, basis, aux, op, scf, options.memory_budget,
                                           options.frozen_core, space.c_vir);
  DrpaScanResult out;
  out.prefix_wall_s = seconds_since(t0);
  for (double eps : eps_list) {
    DrpaAmplitudeOptions o = options;
    o.eps = eps;
    const auto tp = std::chrono::steady_clock::now();
    // results and wall_s follow eps_list entry by entry, duplicates included. Each time covers the
    // canonical reference too when compute_reference is set. An exception from one threshold ends
    // the whole scan.
    out.results.push_back(amplitude_drpa_from_basis(mol, basis, aux, op, scf, o, lb));
    out.wall_s.push_back(seconds_since(tp));
  }
  return out;
}

}  // namespace quelix::local
