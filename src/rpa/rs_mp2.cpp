/*
 * Computes a correlation energy that combines MP2 over the full Coulomb operator with direct-ring
 * RPA energies of a range-separated one, in either of two formulations. The entry point rejects
 * references that are not restricted and holds a memory estimate against the budget before it
 * builds RI intermediates for the long-range, full and short-range operators. Each set yields
 * spin-resolved MP2 energies, and the sets a formulation needs also go to the RPA driver. Twice
 * the opposite-spin energy is subtracted from each ring energy that enters e_corr, because the
 * rings already contain that second-order term.
 */
#include "quelix/rpa/rs_mp2.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/rpa/budget.hpp"

namespace quelix::rpa {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Saturates at kMax instead of wrapping, so an oversized estimate stays huge rather than turning
// into a small number. The a != 0 test comes first because kMax / a would otherwise divide by
// zero.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

}  // namespace

const char* formulation_name(RsMp2RpaFormulation f) noexcept {
  return f == RsMp2RpaFormulation::DeltaLr ? "DeltaLr" : "CoupledRings";
}

std::pair<integrals::Operator, integrals::Operator> rs_split_operators(const RsMp2RpaOptions& o) {
  if (o.attenuator == RsMp2Attenuator::ErfSplit)
    return {integrals::Operator::erf_coulomb(o.omega), integrals::Operator::erfc_coulomb(o.omega)};
  // Without an explicit terf_omega the parameter follows r0 as 1/(√2·r0), so r0 = 2 gives about
  // 0.354. On that path r0 must be nonzero.
  const double w = o.terf_omega ? *o.terf_omega : 1.0 / (1.4142135623730951 * o.r0);
  return {integrals::Operator::terf(w, o.r0), integrals::Operator::terfc(w, o.r0)};
}

RsMp2RpaResult rs_mp2_lr_rpa(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                             const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                             const RsMp2RpaOptions& options) {
  if (scf.spin != scf::Spin::Restricted)
    throw QuelixError::general(fmt::format(
        "rs_mp2_lr_rpa: needs a restricted closed-shell reference, got a {} one",
        scf::spin_name(scf.spin)));
  const std::uint64_t budget = core::resolve_budget_bytes(options.rpa.memory_budget);
  const std::uint64_t naux = aux.nbasis;
  const std::uint64_t nbf = basis.nbasis;
  const std::uint64_t nocc = static_cast<std::uint64_t>(std::max(mol.nelec(), 0)) / 2;
  const std::uint64_t n_act = ri::active_occ(nocc, options.frozen_core);
  const std::uint64_t n_vir = nbf >= nocc ? nbf - nocc : 0;

  const std::uint64_t workers = static_cast<std::uint64_t>(std::max(core::pool::worker_count(), 1));
  PeakEstimateInput in;
  in.naux = naux;
  in.n_occ = n_act;
  in.n_vir = n_vir;
  in.n_quad = options.rpa.n_quad;
  in.n_workers = workers;
  in.n_eig = naux;
  in.nbf = nbf;
  in.keep_inverse_dielectric = false;
  // The added term is one more naux × n_act × n_vir array of doubles, since both branches below
  // keep one set of intermediates alive while building another. With naux = 1000, n_act = 10 and
  // n_vir = 200 it comes to 16 MB.
  const std::uint64_t needed = add(estimate_peak_bytes(in), mul(8, mul(naux, mul(n_act, n_vir))));
  core::check_alloc(
      fmt::format("RS-MP2-RPA preflight (naux={}, nocc={}, nvir={}, n_workers={}, formulation={})",
                  naux, n_act, n_vir, workers, formulation_name(options.formulation)),
      needed, budget);

  ri::RiMp2Config cfg;
  cfg.memory_budget_bytes = options.rpa.memory_budget;
  cfg.frozen_core = options.frozen_core;
  const std::vector<double>& eps = scf.eps_r();
  PdepRpaOptions rpa = options.rpa;
  // The outer frozen_core replaces the nested one, so the MP2 and ring terms that are subtracted
  // from each other cover the same orbitals.
  rpa.frozen_core = options.frozen_core;

  const auto [lr_op, sr_op] = rs_split_operators(options);
  const integrals::Operator full_op = integrals::Operator::coulomb();
  const auto build = [&](const integrals::Operator& op) {
    auto ri = ri::compute_rpa_intermediates(mol, basis, aux, op, scf, cfg);
    core::warn_if_rss_over(fmt::format("RS-MP2-RPA RpaIntermediates build (op={})", op.debug()),
                           budget, 1.1);
    return ri;
  };
  const auto pieces = [&](const ri::RpaIntermediates& ri) {
    return mp2::spin_components_from_b_ov(ri.b_ov, eps, n_act, n_vir, options.frozen_core, nocc);
  };
  const auto drpa = [&](const ri::RpaIntermediates& ri, const integrals::Operator& op) {
    return run_pdep_rpa_from_intermediates(ri, mol, basis, aux, op, scf, rpa).e_rpa;
  };

  RsMp2RpaResult out;
  mp2::SpinComponents lr, full, sr;
  if (options.formulation == RsMp2RpaFormulation::DeltaLr) {
    auto lr_ri = build(lr_op);
    lr = pieces(lr_ri);
    // The temporary set dies with the statement, so the full and short-range sets are not held
    // together; lr_ri stays because its ring energy is still to be taken.
    full = pieces(build(full_op));
    sr = pieces(build(sr_op));
    const double e_drpa_lr = drpa(lr_ri, lr_op);
    // For example, full MP2 of -0.30, long-range rings of -0.12 and a long-range opposite-spin
    // energy of -0.05 give -0.42 + 0.10 = -0.32.
    out.e_corr = (full.e_corr + e_drpa_lr) - 2.0 * lr.e_os;
    out.e_drpa_lr = e_drpa_lr;
    out.e_corr_naive = e_drpa_lr + sr.e_corr;
  } else {
    lr = pieces(build(lr_op));
    const auto full_ri = build(full_op);
    const auto sr_ri = build(sr_op);
    full = pieces(full_ri);
    sr = pieces(sr_ri);
    const double e_full = drpa(full_ri, full_op);
    const double e_sr = drpa(sr_ri, sr_op);
    // What is left is the ring energy beyond second order; the short-range share of it is removed
    // below so that full MP2 gains just the remainder.
    const double d_full = e_full - 2.0 * full.e_os;
    const double d_sr = e_sr - 2.0 * sr.e_os;
    out.e_corr = (d_full + full.e_corr) - d_sr;
    out.e_delta_drpa_full = d_full;
    out.e_delta_drpa_sr = d_sr;
  }
  out.e_mp2_full = full.e_corr;
  out.e_sr_mp2 = sr.e_corr;
  out.e_lr_mp2 = lr.e_corr;
  out.e_dmp2_lr = 2.0 * lr.e_os;
  out.total_energy = scf.energy + out.e_corr;
  return out;
}

}  // namespace quelix::rpa
