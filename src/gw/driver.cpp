#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>

#include "quelix/core/domain.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/gw/gw.hpp"

namespace quelix::gw {

namespace {

// Puts the columns of [lo, hi) in ascending order of their energies (stable).
void sort_block(std::vector<double>& eps, Mat& c, std::size_t lo, std::size_t hi) {
  hi = std::min(hi, eps.size());
  if (lo >= hi) return;
  std::vector<std::size_t> order(hi - lo);
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = lo + k;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return eps[x] < eps[y]; });
  const std::vector<double> e = eps;
  const Mat m = c;
  for (std::size_t k = 0; k < order.size(); ++k) {
    eps[lo + k] = e[order[k]];
    c.col(static_cast<Eigen::Index>(lo + k)) = m.col(static_cast<Eigen::Index>(order[k]));
  }
}

}  // namespace

// The maximum-overlap rule keeps each spin's occupied set but may leave its columns
// out of energy order, while the quasiparticle window counts MOs by index.
void order_within_occupations(const core::Molecule& mol, scf::ScfResult& scf) {
  const std::int64_t nelec = mol.nelec(), m = static_cast<std::int64_t>(mol.multiplicity);
  const auto na = static_cast<std::size_t>((nelec + m - 1) / 2);
  const auto nb = static_cast<std::size_t>((nelec - m + 1) / 2);
  if (scf.spin == scf::Spin::Unrestricted && scf.eps_beta && scf.mos_beta) {
    sort_block(scf.eps, scf.mos, 0, na);
    sort_block(scf.eps, scf.mos, na, scf.eps.size());
    sort_block(*scf.eps_beta, *scf.mos_beta, 0, nb);
    sort_block(*scf.eps_beta, *scf.mos_beta, nb, scf.eps_beta->size());
  } else {
    sort_block(scf.eps, scf.mos, 0, nb);
    sort_block(scf.eps, scf.mos, nb, na);
    sort_block(scf.eps, scf.mos, na, scf.eps.size());
  }
}

using core::QuelixError;

std::pair<std::size_t, std::size_t> default_qp_window(std::size_t nocc, std::size_t nmo) {
  const std::size_t lo = nocc >= 3 ? nocc - 3 : 0;
  return {lo, std::min(nocc + 3, nmo)};
}

void check_ev_conv_thresh(const char* who, const GwOptions& options) {
  // A negative (or NaN) threshold is never met: the outer loop would run to max_ev_iter;
  // an infinite one is met by any first update, which would be reported as self-consistent.
  if (!(std::isfinite(options.ev_conv_thresh) && options.ev_conv_thresh >= 0.0))
    throw QuelixError::general(fmt::format("{}: ev_conv_thresh must be a finite number >= 0; got {}",
                                           who, options.ev_conv_thresh));
  // A damping of zero or less never moves the Newton iterate (a NaN one poisons it);
  // positive values are clamped to [0.1, 1] where the solve uses them.
  core::require_positive(who, "qp_newton_damp", options.qp_newton_damp);
  // The eigenvalue-self-consistent methods with no sweep would hand back the mean-field
  // energies as if they were converged quasiparticle energies.
  const bool iterates = options.method == GwMethod::EvGw0 || options.method == GwMethod::EvGw;
  if (iterates && options.max_ev_iter == 0)
    throw QuelixError::general(fmt::format(
        "{}: max_ev_iter must be >= 1 for method \"{}\" (got 0); a run without an eigenvalue "
        "iteration has no self-consistent quasiparticle energies",
        who, options.method == GwMethod::EvGw0 ? "evgw0" : "evgw"));
}

GwResult run_gw(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                const integrals::PreparedBasis& aux, const integrals::Operator& op,
                const scf::ScfResult& scf, const rpa::PdepRpaOptions& rpa_options,
                const GwOptions& options, const std::optional<std::vector<double>>& vxc) {
  if (scf.spin != scf::Spin::Restricted)
    throw QuelixError::general("quelix-gw: supports closed-shell (RHF) only");
  check_ev_conv_thresh("run_gw", options);
  const std::size_t nmo = scf.eps_r().size();
  const std::size_t nocc = static_cast<std::size_t>(mol.nelec() / 2);
  // Without unoccupied states there is no screening and no self-energy to continue.
  if (nocc >= nmo) {
    throw QuelixError::general(fmt::format(
        "run_gw: the reference has no virtual orbitals ({} occupied of {} MOs); GW needs "
        "unoccupied states: use a larger basis",
        nocc, nmo));
  }
  const auto [lo, hi] = options.qp_mos ? *options.qp_mos : default_qp_window(nocc, nmo);
  if (hi > nmo) {
    throw QuelixError::general(
        fmt::format("run_gw: qp_mos upper bound {} exceeds the number of MOs ({})", hi, nmo));
  }
  if (options.qp_mos && lo >= hi) {
    throw QuelixError::general(fmt::format(
        "run_gw: qp_mos = ({}, {}) is an empty window; the lower bound must be below the upper",
        lo, hi));
  }
  if (vxc && vxc->size() < nmo) {
    throw QuelixError::general(fmt::format(
        "run_gw: the v_xc diagonal has {} entries for {} MOs", vxc->size(), nmo));
  }
  rpa::PdepRpaOptions ropt = rpa_options;
  ropt.keep_inverse_dielectric = true;
  rpa::PdepRpaResult screening = rpa::run_pdep_rpa(mol, basis, aux, op, scf, ropt);
  const MoB mob = build_full_b(mol, basis, aux, op, scf, options.frozen_core, options.memory_budget);
  auto [redressed, err] = redress_with_check(mob.metric_inv_sqrt, screening.eigenpotentials);
  if (options.verbose)
    std::fprintf(stderr, "quelix-gw: redressed eigenpotentials, max |‖V_α‖² − 1| = %s\n",
                 core::exp_fixed(err, 3).c_str());
  GwResult r;
  switch (options.method) {
    case GwMethod::G0W0:
      r = run_g0w0(mob, redressed, std::move(screening), lo, hi, options, vxc);
      break;
    case GwMethod::Cohsex:
      r = run_cohsex(mob, redressed, std::move(screening), lo, hi, options, vxc);
      break;
    case GwMethod::EvGw0:
      r = run_evgw0(mob, redressed, std::move(screening), lo, hi, options, vxc);
      break;
    case GwMethod::EvGw:
      r = run_evgw(mol, basis, aux, op, scf, ropt, mob, std::move(screening), lo, hi, options, vxc);
      break;
    case GwMethod::ScCohsex:
      throw QuelixError::general("sc-COHSEX not implemented");
  }
  warn_gw_unconverged(r, options);
  return r;
}

void warn_gw_unconverged(const GwResult& result, const GwOptions& options) {
  if (!result.outer_converged) {
    std::fprintf(stderr,
                 "warning: %s eigenvalue self-consistency did NOT converge in %zu iterations "
                 "(thresh %s); QP energies are the last sweep\n",
                 std::string(gw_method_name(options.method)).c_str(), result.n_ev_iter,
                 core::exp_fixed(options.ev_conv_thresh, 1).c_str());
  }
  std::vector<std::size_t> bad;
  for (std::size_t k = 0; k < result.qp_converged.size(); ++k)
    if (!result.qp_converged[k]) bad.push_back(result.mo_indices[k]);
  if (!bad.empty()) {
    std::fprintf(stderr,
                 "warning: QP Newton solve did not converge for MO(s) [%s] (root near a Σc "
                 "pole?); those QP energies are best-effort\n",
                 fmt::format("{}", fmt::join(bad, ", ")).c_str());
  }
}

}  // namespace quelix::gw
