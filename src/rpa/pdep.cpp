/*
 * Computes the RPA correlation energy in a small basis of eigenpotentials, the eigenvectors of the
 * static dielectric matrix ε(0) whose eigenvalues differ enough from 1. A run checks its options
 * and a memory estimate, builds the three-index factor, solves the static eigenproblem by Davidson
 * or Lanczos and truncates the pairs. The response projected on the kept vectors is then evaluated
 * at the quadrature frequencies and summed to the energy. The closed-shell path can apply ε(0)
 * from dense, Laplace or screened factors; the open-shell path adds two spin channels and refuses
 * screening.
 */
#include "quelix/rpa/pdep.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <variant>

#include "quelix/core/domain.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/rpa/budget.hpp"
#include "quelix/rpa/davidson.hpp"
#include "quelix/rpa/diagnostics.hpp"
#include "quelix/rpa/energy.hpp"
#include "quelix/rpa/lanczos.hpp"
#include "quelix/rpa/laplace_chi0.hpp"
#include "quelix/rpa/screen.hpp"
#include "quelix/rpa/sternheimer.hpp"
#include "quelix/rpa/sternheimer_sparse.hpp"

namespace quelix::rpa {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<double> slice(const std::vector<double>& eps, std::uint64_t from, std::uint64_t count) {
  QUELIX_ASSERT(from + count <= eps.size(), "orbital energy range runs past the energy list");
  return {eps.begin() + static_cast<std::ptrdiff_t>(from),
          eps.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

// A pool that reports no workers counts as one, so the memory estimate still covers the calling
// thread.
std::uint64_t n_workers() {
  return static_cast<std::uint64_t>(std::max(core::pool::worker_count(), 1));
}

// ε(0) applied to a block through a Laplace sum at ω = 0: X + Σ_k f w_k B e^{−t_k Δ} Bᵀ X.
Mat laplace_apply(const Mat& x, const Mat& b, std::span<const double> eps_occ,
                  std::span<const double> eps_vir, const LaplaceQuadrature& q, double factor) {
  Mat y = x;
  // Without occupied-virtual pairs there is no response, and ε(0) is the identity.
  if (b.cols() == 0) return y;
  const Mat t = b.transpose() * x;  // nov x k
  std::vector<double> d;
  // The virtual index runs fastest, to match the column order of B.
  for (const double ei : eps_occ)
    for (const double ea : eps_vir) d.push_back(ea - ei);
  Eigen::VectorXd sum = Eigen::VectorXd::Zero(b.cols());
  const std::size_t nk = std::min(q.points.size(), q.weights.size());
  // The points are summed into one weight per pair first, so B is multiplied twice however many
  // points there are. Each weight approximates factor / Δ: with factor 4 and Δ = 0.5 the target is
  // 8, the value of s_ia² at ω = 0.
  for (std::size_t k = 0; k < nk; ++k)
    for (Eigen::Index ia = 0; ia < b.cols(); ++ia)
      sum(ia) += factor * q.weights[k] * std::exp(-q.points[k] * d[static_cast<std::size_t>(ia)]);
  y.noalias() += b * (sum.asDiagonal() * t);
  return y;
}

// Four start vectors per atom: a uniform one over its auxiliary functions, and three that take
// each third function from offsets 0, 1 and 2. For an atom with seven functions the uniform
// entries are 1/√7 and the offsets pick 3, 2 and 2 functions. The caller must see to it that 4 *
// natoms does not exceed naux, or the QR step returns the seed as it is.
Mat atom_seed(const integrals::PreparedBasis& aux) {
  const std::size_t natoms = aux.atoms.size();
  const Eigen::Index naux = static_cast<Eigen::Index>(aux.nbasis);
  Mat seed = Mat::Zero(naux, static_cast<Eigen::Index>(4 * natoms));
  for (std::size_t a = 0; a < natoms; ++a) {
    std::vector<Eigen::Index> fns;
    for (std::size_t s = 0; s < aux.nshells; ++s) {
      if (aux.shell_atom[s] != a) continue;
      for (std::size_t f = aux.shell_offsets[s]; f < aux.shell_offsets[s + 1]; ++f)
        fns.push_back(static_cast<Eigen::Index>(f));
    }
    // An atom without auxiliary functions leaves four zero columns; the Householder QR still
    // returns orthonormal vectors in their place.
    if (fns.empty()) continue;
    const Eigen::Index col = static_cast<Eigen::Index>(4 * a);
    const double inv = 1.0 / std::sqrt(static_cast<double>(fns.size()));
    for (const auto f : fns) seed(f, col) = inv;
    for (int r = 0; r < 3; ++r) {
      double count = 0;
      for (std::size_t k = static_cast<std::size_t>(r); k < fns.size(); k += 3) {
        seed(fns[k], col + 1 + r) = 1.0;
        count += 1.0;
      }
      const double norm = std::sqrt(count);
      // An atom with fewer than three functions leaves an offset empty, and the guard avoids
      // dividing 0 by 0.
      if (norm > 1e-14) seed.col(col + 1 + r) /= norm;
    }
  }
  try {
    return qr_orthonormalize(seed, "");
  } catch (const QuelixError& e) {
    throw QuelixError::general("atom seed QR failed: " + e.message());
  }
}

// One column per orbital: the row sums of its block at its kept auxiliary rows,
// orthonormalised.
Mat boys_screened_seed(const ScreenedBov& f) {
  Mat seed = Mat::Zero(static_cast<Eigen::Index>(f.n_aux), static_cast<Eigen::Index>(f.n_occ));
  for (std::size_t i = 0; i < f.n_occ; ++i) {
    const auto& list = f.aux_lists[i];
    // An orbital that kept no auxiliary rows has nothing to sum and leaves its column zero.
    if (list.empty()) continue;
    const Eigen::VectorXd r = f.blocks[i].rowwise().sum();
    for (std::size_t j = 0; j < list.size(); ++j)
      seed(static_cast<Eigen::Index>(list[j]), static_cast<Eigen::Index>(i)) = r(static_cast<Eigen::Index>(j));
  }
  try {
    return qr_orthonormalize(seed, "");
  } catch (const QuelixError& e) {
    throw QuelixError::general("Boys-screened seed QR failed: " + e.message());
  }
}

// Serves the log line of resolve_sparsity, which passes a form already resolved, so Chi0Auto does
// not reach the last return.
std::string sparsity_form(const Chi0Sparsity& s) {
  if (const auto* b = std::get_if<Chi0BoysScreened>(&s)) {
    return "BoysScreened{" + core::exp_form(b->threshold) + ", dist_cutoff " +
           core::shortest(b->distance_cutoff) + "}";
  }
  return "Dense";
}

// Auto resolves by the atom count; the line is written whatever `verbose` says.
Chi0Sparsity resolve_sparsity(const Chi0Sparsity& s, std::size_t n_atoms) {
  const auto* a = std::get_if<Chi0Auto>(&s);
  if (!a) return s;
  // The cutoff itself already screens: with a cutoff of 30, a molecule of 29 atoms runs dense and
  // one of 30 runs screened.
  const bool dense = n_atoms < a->atom_cutoff;
  Chi0Sparsity resolved = dense ? Chi0Sparsity{Chi0Dense{}}
                                : Chi0Sparsity{Chi0BoysScreened{a->threshold, a->distance_cutoff}};
  core::write_stderr(fmt::format("chi0_sparsity auto: {} atoms {} cutoff {} → {} (boys_thresh {})\n",
                                 n_atoms, dense ? "<" : "≥", a->atom_cutoff,
                                 sparsity_form(resolved), core::exp_form(a->threshold)));
  return resolved;
}

struct Truncated {
  std::vector<double> values;
  Mat vectors;
};

// Relies on the pairs being ordered by |λ − 1|, largest first, so that the count is also the
// length of the prefix to keep. Values {3, 1.5, 1.001} with a threshold of 0.01 keep two. At least
// one pair stays even if none passes, so the later projection has a basis.
Truncated truncate(const std::vector<double>& values, const Mat& vectors, double trunc_thresh) {
  QUELIX_ASSERT(!values.empty(), "the eigensolver returned no eigenpairs");
  std::size_t count = 0;
  for (const double l : values) count += std::abs(l - 1.0) > trunc_thresh;
  const std::size_t m = std::max<std::size_t>(count, 1);
  return {std::vector<double>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(m)),
          vectors.leftCols(static_cast<Eigen::Index>(m))};
}

// The dressed factor is B = M (P|ia) with M the metric's inverse square root (the
// inverse Cholesky factor L⁻¹ for the Coulomb metric), so a vector u of the dressed
// space is the function Σ_P (Mᵀ u)_P χ_P of the raw auxiliary basis.
Mat raw_auxiliary(const Mat& metric_inv_sqrt, const Mat& u) { return metric_inv_sqrt.transpose() * u; }

// The kept eigenpairs of the static eigensolve and the frequency rule.
PdepRpaResult static_result(const std::vector<double>& values, const Mat& vectors, bool converged,
                            const Mat& metric_inv_sqrt, const PdepRpaOptions& o) {
  PdepRpaResult r;
  Truncated t = truncate(values, vectors, o.trunc_thresh);
  r.eigensolver_converged = converged;
  r.n_eigenpotentials = t.values.size();
  r.eigenvalues_static = std::move(t.values);
  r.eigenvectors_static = std::move(t.vectors);
  // Both forms are stored: the frequency stage projects on the dressed vectors in
  // eigenvectors_static, while eigenpotentials holds the same vectors as coefficients of the raw
  // auxiliary functions.
  r.eigenpotentials = raw_auxiliary(metric_inv_sqrt, r.eigenvectors_static);
  FrequencyRule rule = build_quadrature(o.quadrature_settings());
  r.quad_freqs = std::move(rule.nodes);
  r.quad_weights = std::move(rule.weights);
  return r;
}

// The virtual orbitals of a reference: its coefficient columns from nocc on.
std::uint64_t virtual_count(const Mat& c, std::uint64_t nocc) {
  // An occupied count beyond the number of orbitals gives 0 instead of a wrapped unsigned
  // difference.
  const std::uint64_t nmo = static_cast<std::uint64_t>(c.cols());
  return nocc > nmo ? 0 : nmo - nocc;
}

// The seeded Davidson converges the eigenpotentials the truncation keeps (at most
// n_eig of them) and may grow its basis to the whole auxiliary space, where the
// projection is exact; so a request it can satisfy never ends in non-convergence.
DavidsonResult seeded_davidson(const Mat& seed, const BlockOperator& apply, std::uint64_t naux,
                               std::uint64_t n_eig, const PdepRpaOptions& o) {
  return run_davidson_seeded(seed, apply, naux, std::min(n_eig, naux), o.eigensolver_conv_thresh,
                             o.trunc_thresh);
}

std::uint64_t checked_preflight(const PeakEstimateInput& in) { return estimate_peak_bytes(in); }

// The preflight assumes as many eigenpairs as auxiliary functions.
PeakEstimateInput worst_case_input(std::uint64_t naux, std::uint64_t n_occ, std::uint64_t n_vir,
                                   std::uint64_t workers, std::uint64_t nbf, const PdepRpaOptions& o) {
  PeakEstimateInput in;
  in.naux = naux;
  in.n_occ = n_occ;
  in.n_vir = n_vir;
  in.n_quad = o.n_quad;
  in.n_workers = workers;
  in.n_eig = naux;
  in.nbf = nbf;
  in.keep_inverse_dielectric = o.keep_inverse_dielectric;
  return in;
}

}  // namespace

// A positive request passes unchanged. Otherwise a quarter of the budget is divided by 32 * naux
// bytes. With naux = 1000, a budget of 12,800,000 bytes gives 100 pairs, and one of 1,280,000,000
// gives 10,000, cut to the cap of 3000. The cap is applied after the floor of 8, so it wins for
// naux of 1 or 2. Products that would overflow saturate at kMax.
std::uint64_t eigenpair_count(std::uint64_t n_eigenpotentials, std::uint64_t naux,
                              std::uint64_t budget_bytes) noexcept {
  if (n_eigenpotentials > 0) return n_eigenpotentials;
  const std::uint64_t a = std::max<std::uint64_t>(naux, 1);
  const std::uint64_t divisor = a > kMax / 32 ? kMax : 32 * a;
  const std::uint64_t q = (budget_bytes / 4) / divisor;
  const std::uint64_t cap = a > kMax / 3 ? kMax : 3 * a;
  return std::min(std::max<std::uint64_t>(q, 8), cap);
}

// The label names the entry point in the messages. run_pdep_rpa has its options checked a second
// time through run_pdep_rpa_from_intermediates, which can also be called on its own.
void validate(const PdepRpaOptions& o, std::string_view label) {
  core::require_count(label, "n_quad", o.n_quad);
  core::require_positive(label, "u0", o.u0);
  // u0 is the middle of the frequency grid in hartree; molecular gaps span about
  // 0.01-100 Eh, and a grid centred far outside [1e-3, 1e3] misses them all (its
  // correlation energy comes out as 0 or as noise).
  if (o.u0 < 1e-3 || o.u0 > 1e3)
    core::refuse_setting(label, "u0", "between 0.001 and 1000 (hartree)", fmt::format("{}", o.u0));
  core::require_threshold_below(label, "trunc_thresh", o.trunc_thresh, 1.0);
  core::require_non_negative(label, "eigensolver_conv_thresh", o.eigensolver_conv_thresh);
  core::require_non_negative(label, "tol", o.tol);
}

// Expects `ri` to come from the same molecule, bases and reference as the other arguments: the
// orbital energies are cut with the counts in `ri` and must line up with the columns of its
// factor.
PdepRpaResult run_pdep_rpa_from_intermediates(const ri::RpaIntermediates& ri,
                                              const core::Molecule& mol,
                                              const integrals::PreparedBasis& basis,
                                              const integrals::PreparedBasis& aux,
                                              const integrals::Operator& op,
                                              const scf::ScfResult& scf,
                                              const PdepRpaOptions& o) {
  validate(o, "run_pdep_rpa");
  const auto& eps = scf.eps_r();
  // The orbital energies list the frozen core first, then the active occupied orbitals, then the
  // virtual ones. With frozen_core = 2, n_active_occ = 8 and nocc = 10, the occupied slice covers
  // indices 2 to 9 and the virtual one starts at 10.
  const std::vector<double> eps_occ = slice(eps, ri.frozen_core, ri.n_active_occ);
  const std::vector<double> eps_vir = slice(eps, ri.nocc, ri.nvir);
  const std::uint64_t naux = ri.naux;
  const std::uint64_t n_eig = eigenpair_count(o.n_eigenpotentials, naux, core::resolve_budget_bytes(o.memory_budget));

  std::optional<LaplaceQuadrature> laplace;
  if (const auto* l = std::get_if<Chi0Laplace>(&o.chi0_backend)) {
    laplace = build_laplace_for_gaps(eps_occ, eps_vir, l->n_points);
  }
  // The seeded solver judges convergence by trunc_thresh, so it needs a positive one, and the atom
  // seed must be narrower than the space. Three atoms give 12 seed columns: naux = 12 goes
  // unseeded, naux = 13 is seeded.
  const bool seeded = o.trunc_thresh > 0 && 4 * aux.atoms.size() < naux;
  const Chi0Sparsity sparsity = resolve_sparsity(o.chi0_sparsity, mol.atoms.size());
  std::optional<ScreenedBov> screened;
  if (const auto* b = std::get_if<Chi0BoysScreened>(&sparsity)) {
    timing::Stage stage("pdep:boys_screen_build(localize+screened_3idx)");
    screened = build_screened_bov_boys(mol, basis, aux, op, scf, b->threshold, b->distance_cutoff,
                                       ri.frozen_core)
                   .first;
    stage.done();
  }

  // The lambda captures local variables by reference, so it must not outlive this call. The factor
  // 4 is the closed-shell one; the open-shell path passes 2 per spin.
  BlockOperator apply = [&](const Mat& x) {
    return laplace ? laplace_apply(x, ri.b_ov, eps_occ, eps_vir, *laplace, 4.0)
                   : dielectric_apply(x, ri.b_ov, eps_occ, eps_vir, 0.0);
  };
  timing::Stage eig_stage("pdep:eigensolve(Davidson/Lanczos)");
  std::vector<double> values;
  Mat vectors;
  bool converged = true;
  // Screening takes precedence over the Laplace operator in this eigensolve. It affects the static
  // step alone: the frequency stage below works from `ri` again.
  if (screened) {
    const BlockOperator apply_screened = [&](const Mat& x) {
      return dielectric_apply_screened(x, *screened, eps_vir, 0.0);
    };
    const Mat seed = boys_screened_seed(*screened);
    if (o.use_davidson) {
      const DavidsonResult d = seeded_davidson(seed, apply_screened, naux, n_eig, o);
      values = d.eigenvalues;
      vectors = d.eigenvectors;
      converged = d.converged;
    } else {
      // The wanted pairs are spread over the columns of the seed, with a floor of 8 steps. For
      // n_eig = 400, a seed of 20 columns gets 20 steps, and one of 100 columns gets 4, raised to
      // 8.
      const std::uint64_t blocks = std::max<std::uint64_t>(8, n_eig / std::max<std::uint64_t>(1, static_cast<std::uint64_t>(seed.cols())));
      // Every Ritz pair comes back (truncation picks from them), but only the
      // eigenpotentials the truncation keeps decide convergence.
      const LanczosResult l = run_lanczos_seeded(seed, apply_screened, naux, blocks,
                                                 o.eigensolver_conv_thresh, o.verbose, o.trunc_thresh);
      // run_lanczos_seeded has already written its own warning; this one says what the failure
      // means for the energy. The run goes on, and the result carries the flag in
      // eigensolver_converged.
      if (!l.converged) {
        const std::string residual =
            l.max_residual < o.eigensolver_conv_thresh
                ? fmt::format("max Ritz residual {} <= {}, but the kept eigenpotentials were not all "
                              "resolved",
                              core::exp_fixed(l.max_residual, 3), core::exp_fixed(o.eigensolver_conv_thresh, 3))
                : fmt::format("max Ritz residual {} > {}", core::exp_fixed(l.max_residual, 3),
                              core::exp_fixed(o.eigensolver_conv_thresh, 3));
        core::write_stderr(fmt::format(
            "warning: Lanczos eigensolve did NOT converge ({} after {} block iterations); PDEP "
            "eigenpotentials and the RPA energy built on them are best-effort\n",
            residual, blocks));
      }
      values = l.eigenvalues;
      vectors = l.eigenvectors;
      converged = l.converged;
    }
  } else if (o.use_davidson) {
    DavidsonResult d;
    if (seeded) {
      d = seeded_davidson(atom_seed(aux), apply, naux, n_eig, o);
    } else {
      d = run_davidson_static(naux, apply, n_eig, naux, o.eigensolver_conv_thresh);
    }
    values = d.eigenvalues;
    vectors = d.eigenvectors;
    converged = d.converged;
  } else {
    // The full-rank route always uses the per-pair operator.
    const LanczosResult l = run_lanczos_full_rank_budgeted(
        naux, ri.n_active_occ * ri.nvir,
        [&](const Mat& x) { return dielectric_apply(x, ri.b_ov, eps_occ, eps_vir, 0.0); }, naux,
        o.memory_budget);
    values = l.eigenvalues;
    vectors = l.eigenvectors;
    converged = l.converged;
  }
  eig_stage.done();
  core::warn_if_rss_over("PDEP-RPA eigensolve stage complete", core::resolve_budget_bytes(o.memory_budget), 1.1);

  PdepRpaResult r = static_result(values, vectors, converged, ri.metric_inv_sqrt, o);
  // static_result moved the nodes and weights into r, so the rule is put together again from
  // there.
  const FrequencyRule rule{r.quad_freqs, r.quad_weights};

  timing::Stage freq_stage("pdep:freq_quad(lambda+invdielectric)");
  const Mat& v = r.eigenvectors_static;
  bool trace_log = false;
  std::vector<double> summands;
  if (laplace) {
    // The quadrature was built for the gap range of these orbitals and serves both the static
    // operator and the frequencies.
    r.eigenvalues_freq = eval_eigenvalues_at_frequencies_laplace(v, ri, eps_occ, eps_vir, rule.nodes, *laplace);
  } else if (!o.keep_freq_eigenvalues && !o.keep_inverse_dielectric) {
    // When neither the eigenvalues nor the inverse matrices are to be kept, one number per node is
    // enough for the energy, and eigenvalues_freq is left empty.
    summands = eval_trace_log_summands_budgeted(v, ri, eps_occ, eps_vir, rule.nodes, o.memory_budget);
    r.eigenvalues_freq = Mat(0, 0);
    trace_log = true;
  } else {
    r.eigenvalues_freq = eval_eigenvalues_at_frequencies_budgeted(v, ri, eps_occ, eps_vir, rule.nodes, o.memory_budget);
    if (o.keep_inverse_dielectric) {
      r.inv_dielectric_freq = eval_inv_dielectric_matrices(v, ri, eps_occ, eps_vir, rule.nodes);
    }
  }
  freq_stage.done();
  core::warn_if_rss_over("PDEP-RPA freq_quad stage complete", core::resolve_budget_bytes(o.memory_budget), 1.1);
  if (trace_log) {
    QUELIX_ASSERT(summands.size() == rule.weights.size(), "one trace-log summand per node");
    // Negative zero is the neutral start of a floating-point sum: adding −0.0 to it stays −0.0,
    // whereas a start of 0.0 would lose the sign.
    double sum = -0.0;
    for (std::size_t k = 0; k < summands.size(); ++k) sum += rule.weights[k] * summands[k];
    // The energy is the frequency integral divided by 2π. Weights {1, 2} and summands {−0.1,
    // −0.05} sum to −0.2 and give about −0.0318.
    r.e_rpa = sum / (2 * std::numbers::pi);
  } else {
    r.e_rpa = rpa_correlation_energy(rule.weights, r.eigenvalues_freq);
  }
  if (o.run_diagnostics) {
    // Uses the whole factor without the kept vectors, but the same nodes and weights, so a
    // difference from e_rpa does not come from the choice of frequency rule.
    r.e_rpa_dft_diag = ri_drpa_energy(ri, eps_occ, eps_vir, rule.nodes, rule.weights);
  }
  return r;
}

// The estimate needs no more than the electron count, the basis sizes and the options, so it is
// checked against the budget before the three-index integrals are computed.
PdepRpaResult run_pdep_rpa(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                           const integrals::PreparedBasis& aux, const integrals::Operator& op,
                           const scf::ScfResult& scf, const PdepRpaOptions& o) {
  validate(o, "run_pdep_rpa");
  const std::uint64_t nocc = ri::closed_shell_nocc(mol);
  const std::uint64_t n_active = ri::active_occ(nocc, o.frozen_core);
  const std::uint64_t nbf = basis.nbasis;
  const std::uint64_t nvir = virtual_count(scf.mos_r(), nocc);
  const std::uint64_t naux = aux.nbasis;
  const std::uint64_t workers = n_workers();
  const PeakEstimateInput in = worst_case_input(naux, n_active, nvir, workers, nbf, o);
  core::check_alloc(fmt::format("PDEP-RPA preflight (naux={}, nocc={}, nvir={}, n_workers={}, "
                                "n_quad={})",
                                naux, n_active, nvir, workers, o.n_quad),
                    checked_preflight(in), core::resolve_budget_bytes(o.memory_budget));
  ri::RiMp2Config cfg;
  cfg.memory_budget_bytes = o.memory_budget;
  cfg.frozen_core = o.frozen_core;
  timing::Stage stage("pdep:rpa_intermediates(ERI3+metric+MOtransform)");
  const ri::RpaIntermediates ri = ri::compute_rpa_intermediates(mol, basis, aux, op, scf, cfg);
  stage.done();
  return run_pdep_rpa_from_intermediates(ri, mol, basis, aux, op, scf, o);
}

// Follows the closed-shell sequence with one factor per spin. Both spins share the auxiliary
// basis, so their responses add up in one dielectric matrix and one set of eigenpotentials.
PdepRpaResult run_u_pdep_rpa(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                             const integrals::PreparedBasis& aux, const integrals::Operator& op,
                             const scf::ScfResult& scf, const PdepRpaOptions& o) {
  if (scf.spin == scf::Spin::Restricted) {
    throw QuelixError::general("run_u_pdep_rpa: use run_pdep_rpa for closed-shell results");
  }
  validate(o, "run_u_pdep_rpa");
  // The open-shell response is built dense only: a Boys or automatic sparsity would be
  // dropped without a word and give the dense energy under a screened name.
  if (!std::holds_alternative<Chi0Dense>(o.chi0_sparsity)) {
    throw QuelixError::general(
        "run_u_pdep_rpa: chi0_sparsity must be \"dense\" for an open-shell reference, whose "
        "response is always dense (the boys and auto forms exist only for closed shells)");
  }
  const std::int32_t nelec = mol.nelec();
  const std::int32_t mult = static_cast<std::int32_t>(mol.multiplicity);
  // The multiplicity fixes the difference of the two counts at mult − 1: nine electrons with
  // multiplicity 2 give 5 and 4, eight with multiplicity 3 give 5 and 3. The clamp at 0 keeps a
  // negative count from wrapping in the unsigned conversion.
  const std::uint64_t n_alpha = static_cast<std::uint64_t>(std::max((nelec + mult - 1) / 2, 0));
  const std::uint64_t n_beta = static_cast<std::uint64_t>(std::max((nelec - mult + 1) / 2, 0));
  const std::uint64_t act_a = ri::active_occ(n_alpha, o.frozen_core);
  const std::uint64_t act_b = ri::active_occ(n_beta, o.frozen_core);
  const std::uint64_t nbf = basis.nbasis;
  const std::uint64_t vir_a = virtual_count(scf.mos, n_alpha);
  // Without separate beta coefficients both spins use the same orbitals, yet their virtual counts
  // still differ through n_beta.
  const std::uint64_t vir_b = virtual_count(scf.mos_beta ? *scf.mos_beta : scf.mos, n_beta);
  const std::uint64_t naux = aux.nbasis;
  const std::uint64_t workers = n_workers();
  const PeakEstimateInput ea = worst_case_input(naux, act_a, vir_a, workers, nbf, o);
  // The beta estimate differs in its orbital counts; clearing nbf and the inverse-dielectric flag
  // leaves those contributions to the alpha estimate, so they are not charged twice.
  PeakEstimateInput eb = ea;
  eb.n_occ = act_b;
  eb.n_vir = vir_b;
  eb.nbf = 0;
  eb.keep_inverse_dielectric = false;
  const std::uint64_t a = estimate_peak_bytes(ea), b = estimate_peak_bytes(eb);
  // The estimates are added because both spin factors are held at the same time; the sum saturates
  // at kMax.
  core::check_alloc(fmt::format("U-PDEP-RPA preflight (naux={}, nocc_a={}, nvir_a={}, nocc_b={}, "
                                "nvir_b={}, n_workers={}, n_quad={})",
                                naux, act_a, vir_a, act_b, vir_b, workers, o.n_quad),
                    a > kMax - b ? kMax : a + b, core::resolve_budget_bytes(o.memory_budget));
  ri::RiMp2Config cfg;
  cfg.memory_budget_bytes = o.memory_budget;
  cfg.frozen_core = o.frozen_core;
  const ri::RpaIntermediates ri_a = ri::compute_rpa_intermediates_spin(mol, basis, aux, op, scf, cfg, true);
  const ri::RpaIntermediates ri_b = ri::compute_rpa_intermediates_spin(mol, basis, aux, op, scf, cfg, false);
  const auto& eps_alpha = scf.eps;
  const auto& eps_beta = scf.spin == scf::Spin::Unrestricted ? scf.eps_b() : scf.eps;
  const std::vector<double> occ_a = slice(eps_alpha, ri_a.frozen_core, ri_a.n_active_occ);
  const std::vector<double> virt_a = slice(eps_alpha, ri_a.nocc, ri_a.nvir);
  const std::vector<double> occ_b = slice(eps_beta, ri_b.frozen_core, ri_b.n_active_occ);
  const std::vector<double> virt_b = slice(eps_beta, ri_b.nocc, ri_b.nvir);
  // A SpinChannel holds a reference to its factor and views of the energies, so ri_a, ri_b and the
  // four energy vectors must outlive both channels.
  const SpinChannel alpha{ri_a.b_ov, occ_a, virt_a};
  const SpinChannel beta{ri_b.b_ov, occ_b, virt_b};
  for (const auto& [name, ch] : {std::pair{"alpha", &alpha}, std::pair{"beta", &beta}}) {
    // Occupied energies {−0.5, −0.2} against virtual ones {−0.3, 0.1} hold one such pair, −0.2 to
    // −0.3. It scales by 0 in the direct formula and the run goes on, so the warning is the sign
    // that a pair was dropped.
    if (const std::size_t n = gapless_pairs(ch->eps_occ, ch->eps_vir); n > 0) {
      // A restricted-open reference shares one set of orbital energies between the
      // spins; an unrestricted one has its own per spin, so there the cause lies in
      // the reference's occupation itself.
      const char* why =
          scf.spin == scf::Spin::RestrictedOpen
              ? "the restricted-open orbital energies, common to both spins, put a singly "
                "occupied level at or below a doubly occupied one; an unrestricted (UHF/UKS) "
                "reference has orbital energies of its own for each spin"
              : "an occupied orbital of this spin lies at or above a virtual one: the "
                "reference's HOMO and LUMO are degenerate, or its occupation is not the "
                "lowest of its orbitals";
      core::write_stderr(fmt::format(
          "warning: U-PDEP-RPA: {} {} occupied-virtual pair(s) have no positive orbital-energy "
          "gap and are left out of the screening ({})\n",
          n, name, why));
    }
  }
  const std::uint64_t n_eig = eigenpair_count(o.n_eigenpotentials, naux, core::resolve_budget_bytes(o.memory_budget));

  std::optional<LaplaceQuadrature> qa, qb;
  if (const auto* l = std::get_if<Chi0Laplace>(&o.chi0_backend)) {
    qa = build_laplace_for_gaps(occ_a, virt_a, l->n_points);
    // Without beta electrons there is no gap range to fit. The alpha rule fills the slot so that
    // qb can be dereferenced; the beta factor then has no columns and adds nothing.
    qb = occ_b.empty() ? *qa : build_laplace_for_gaps(occ_b, virt_b, l->n_points);
  }
  BlockOperator apply = [&](const Mat& x) {
    if (!qa) return dielectric_apply_unrestricted(x, alpha, beta, 0.0);
    Mat y = laplace_apply(x, alpha.b, alpha.eps_occ, alpha.eps_vir, *qa, 2.0);
    // Each laplace_apply returns X plus the response of its spin, so one X is taken off again;
    // otherwise the identity would count twice.
    if (beta.b.cols() > 0) y += laplace_apply(x, beta.b, beta.eps_occ, beta.eps_vir, *qb, 2.0) - x;
    return y;
  };
  std::vector<double> values;
  Mat vectors;
  bool converged = true;
  if (o.use_davidson) {
    const DavidsonResult d = run_davidson_static(naux, apply, n_eig, naux, o.eigensolver_conv_thresh);
    values = d.eigenvalues;
    vectors = d.eigenvectors;
    converged = d.converged;
  } else {
    // Unlike the closed-shell route, this one passes `apply` itself, so with the Laplace backend
    // the full matrix is built from the Laplace operator. The pair counts of both spins are added
    // because they set the memory charged per panel column.
    const LanczosResult l = run_lanczos_full_rank_budgeted(naux, act_a * vir_a + act_b * vir_b, apply,
                                                           naux, o.memory_budget);
    values = l.eigenvalues;
    vectors = l.eigenvectors;
    converged = l.converged;
  }
  // The metric belongs to the auxiliary basis and not to a spin, so the alpha factor serves for
  // both.
  PdepRpaResult r = static_result(values, vectors, converged, ri_a.metric_inv_sqrt, o);
  const FrequencyRule rule{r.quad_freqs, r.quad_weights};
  const Mat& v = r.eigenvectors_static;
  r.eigenvalues_freq = qa ? eval_eigenvalues_at_frequencies_laplace_unrestricted(v, alpha, *qa, beta, *qb, rule.nodes)
                          : eval_eigenvalues_at_frequencies_unrestricted(v, alpha, beta, rule.nodes);
  r.e_rpa = rpa_correlation_energy(rule.weights, r.eigenvalues_freq);
  if (!qa && o.keep_inverse_dielectric) {
    r.inv_dielectric_freq = eval_inv_dielectric_matrices_unrestricted(v, alpha, beta, rule.nodes);
  }
  return r;
}

}  // namespace quelix::rpa
