#include "mp2_arms.hpp"

#include <array>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/cli/convert.hpp"
#include "quelix/core/units.hpp"
#include "quelix/mp2/att_vv10.hpp"
#include "quelix/mp2/laplace.hpp"
#include "quelix/mp2/local.hpp"
#include "quelix/mp2/mp3.hpp"
#include "quelix/mp2/options.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/mp2/variants.hpp"

namespace quelix::cli {

namespace {

using core::fixed;

constexpr std::array<std::string_view, 10> kMp2ArmKinds{
    "rimp2", "mp3", "scs-mp2", "att-rimp2", "scs-mp2-2terfc", "laplace-mp2", "laplace-sos-mp2",
    "mp2-v", "lmp2", "lmp2-direct"};

struct Common {
  std::string aux_name;
  integrals::PreparedBasis aux;
  std::string head_tail;  // " on <xyz>\n  nbasis     = <n>\n"
};

std::string nbasis_line(std::size_t n) { return fmt::format("  nbasis     = {}\n", n); }

std::string energy_line(const char* label, double e) {
  return fmt::format("  {}= {} Hartree\n", label, fixed(e, 10));
}

}  // namespace

bool is_mp2_arm_kind(std::string_view kind) {
  for (std::string_view k : kMp2ArmKinds)
    if (k == kind) return true;
  return false;
}

ArmOutcome run_mp2_arm(const Config& config, const core::Molecule& mol,
                       const core::BasisSet& basis_set, const integrals::PreparedBasis& basis,
                       const integrals::Operator& op, const scf::ScfResult& reference,
                       std::optional<std::uint64_t> budget_bytes) {
  const std::string& kind = config.method.kind;
  const Mp2Cfg& m = config.mp2;
  const std::string& xyz = config.molecule.xyz;
  const std::string& bname = basis_set.name;
  ArmOutcome out;
  try {
    if ((kind == "lmp2" || kind == "lmp2-direct") && reference.spin != scf::Spin::Restricted) {
      out.error_line = "error: " + kind + " is closed-shell (RHF/RKS reference) only\n";
      return out;
    }
    const std::string aux_name = core::ri_auxbasis_or_default(m.auxbasis);
    // Checks that need no integrals come before the auxiliary basis is built.
    // The two-range cutoffs, in Angstrom as configured or as the method's defaults.
    const mp2::ScsTwoTerfcConfig two_range;
    const double r0_1_ang = m.r0_bonded.value_or(two_range.r0_1 / core::kSettingBohrPerAngstrom);
    const double r0_2_ang = m.r0_nonbonded.value_or(two_range.r0_2 / core::kSettingBohrPerAngstrom);
    const double r0_1 = m.r0_bonded ? *m.r0_bonded * core::kSettingBohrPerAngstrom : two_range.r0_1;
    const double r0_2 = m.r0_nonbonded ? *m.r0_nonbonded * core::kSettingBohrPerAngstrom : two_range.r0_2;
    const integrals::PreparedBasis aux =
        integrals::PreparedBasis::create(mol, core::bundled(aux_name));
    const std::string nb = nbasis_line(basis.nbasis);
    const double e_ref = reference.energy;

    if (kind == "rimp2") {
      mp2::RiMp2Config cfg;
      cfg.memory_budget_bytes = budget_bytes;
      cfg.kappa = m.kappa;
      cfg.frozen_core = m.frozen_core;
      const mp2::RiMp2Result r = mp2::ri_mp2(mol, basis, aux, op, reference, cfg);
      out.report = fmt::format("RI-MP2/{} (aux: {}) on {}\n", bname, aux_name, xyz) + nb +
                   energy_line("RHF energy ", e_ref) + energy_line("MP2 corr   ", r.e_corr) +
                   energy_line("Total      ", r.e_total);
    } else if (kind == "mp3") {
      const mp2::Mp3Energies e =
          mp2::mp3_energy(mol, basis, aux, op, reference, m.frozen_core, budget_bytes);
      out.report = fmt::format("MP3/{} (aux: {}) on {}\n", bname, aux_name, xyz) + nb +
                   energy_line("RHF energy ", e.e_hf) + energy_line("MP2 corr   ", e.e_mp2) +
                   energy_line("MP3 corr   ", e.e_mp3) + energy_line("Total corr ", e.e_corr) +
                   energy_line("Total      ", e.e_total);
    } else if (kind == "scs-mp2") {
      const mp2::ScsMp2Config defaults;
      const double c_os = m.c_os.value_or(defaults.c_os);
      const double c_ss = m.c_ss.value_or(defaults.c_ss);
      const mp2::ScsMp2Energies e =
          mp2::scs_mp2(mol, basis, aux, reference, {budget_bytes, c_os, c_ss, m.frozen_core});
      out.report = fmt::format("SCS-MP2/{} (aux: {}, c_OS={}, c_SS={}) on {}\n", bname, aux_name,
                               fixed(c_os, 3), fixed(c_ss, 3), xyz) +
                   nb + energy_line("RHF energy ", e_ref) + energy_line("SCS corr   ", e.e_scs) +
                   energy_line("E_OS       ", e.e_os) + energy_line("E_SS       ", e.e_ss) +
                   energy_line("Total      ", e.e_total);
    } else if (kind == "att-rimp2") {
      const double omega_ang = m.omega.value_or(mp2::kAttenuatedOmegaPerAngstrom);
      const mp2::AttenuatedMp2Energies e = mp2::attenuated_ri_mp2(
          mol, basis, aux, reference,
          {std::nullopt, budget_bytes, omega_ang * core::kSettingPerAngstromToPerBohr, 1.0,
           m.frozen_core});
      out.report = fmt::format("Attenuated RI-MP2 (erfc)/{} (aux: {}, ω={} Å⁻¹) on {}\n", bname,
                               aux_name, fixed(omega_ang, 3), xyz) +
                   nb + energy_line("RHF energy ", e_ref) + energy_line("MP2 corr   ", e.e_corr) +
                   energy_line("E_OS       ", e.e_os) + energy_line("E_SS       ", e.e_ss) +
                   energy_line("Total      ", e.e_total);
    } else if (kind == "scs-mp2-2terfc") {
      if (!(r0_1 < r0_2)) {
        out.error_line = "error: [mp2] r0_nonbonded must be > r0_bonded\n";
        return out;
      }
      const double c_os = m.c_os.value_or(two_range.c_os);
      const double c_ss = m.c_ss.value_or(two_range.c_ss);
      const mp2::ScsTwoTerfcEnergies e = mp2::scs_mp2_2terfc(
          mol, basis, aux, reference, {budget_bytes, r0_1, r0_2, c_os, c_ss, m.frozen_core});
      out.report =
          fmt::format("SCS-MP2(2terfc)/{} (aux: {}, r0(1)={} Å, r0(2)={} Å, c_OS={}, c_SS={}) on {}\n",
                      bname, aux_name, fixed(r0_1_ang, 3), fixed(r0_2_ang, 3), fixed(c_os, 3),
                      fixed(c_ss, 3), xyz) +
          nb + energy_line("RHF energy ", e_ref) + energy_line("SCS corr   ", e.e_corr) +
          energy_line("E_OS       ", e.e_os) + energy_line("E_SS       ", e.e_ss) +
          energy_line("Total      ", e.e_total);
    } else if (kind == "laplace-mp2") {
      const std::uint64_t n_quad = m.n_quad.value_or(mp2::LaplaceMp2{}.n_quad);
      const mp2::LaplaceMp2Energies e =
          mp2::laplace_ri_mp2(mol, basis, aux, op, reference, n_quad, m.frozen_core, budget_bytes);
      out.report = fmt::format("Laplace RI-MP2/{} (aux: {}, n_quad={}) on {}\n", bname, aux_name,
                               n_quad, xyz) +
                   nb + energy_line("RHF energy ", e_ref) + energy_line("MP2 corr   ", e.mp2_corr) +
                   energy_line("E_OS       ", e.e_os) + energy_line("E_SS       ", e.e_ss) +
                   energy_line("Total      ", e.total_energy);
    } else if (kind == "laplace-sos-mp2") {
      mp2::SosFormulation form;
      try {
        form = mp2::parse_sos_formulation(m.sos_formulation, m.domain_cutoff_bohr);
      } catch (const QuelixError& e) {
        out.error_line = "error: " + e.display() + "\n";
        return out;
      }
      if (m.c_ss) {
        out.warnings +=
            "warning: [mp2] c_ss is ignored for laplace-sos-mp2 — SOS-MP2 is the c_ss = 0 limit "
            "by construction (that is what makes the Laplace form factorize). Use method.kind = "
            "\"scs-mp2\" if you want a same-spin term.\n";
      }
      mp2::SosMp2Settings s;
      s.memory_budget_bytes = budget_bytes;
      s.domain_cutoff_bohr = m.domain_cutoff_bohr;
      s.c_os = m.c_os.value_or(s.c_os);
      s.frozen_core = m.frozen_core;
      s.n_quad = m.n_quad.value_or(s.n_quad);
      const mp2::SosMp2Energies e = mp2::laplace_sos_mp2(mol, basis, aux, op, reference, s, form);
      std::string label = "MO";
      std::string note;
      if (std::holds_alternative<mp2::SosAo>(form)) label = "AO (pseudo-density)";
      if (const auto* sp = std::get_if<mp2::SosAoSparse>(&form)) {
        const std::string c = core::shortest(sp->domain_cutoff_bohr);
        label = "AO sparse, domain cutoff " + c + " Bohr — APPROXIMATE";
        note = "  NOTE: domain-restricted AO path (cutoff " + c +
               " Bohr) — this is an APPROXIMATION to the exact AO/MO result, converging to it as "
               "the cutoff grows. Cross-check against sos_formulation = \"ao\".\n";
      }
      out.report = fmt::format("Laplace SOS-MP2/{} (aux: {}, n_quad={}, {}) on {}\n", bname,
                               aux_name, e.n_quad, label, xyz) +
                   nb + energy_line("RHF energy ", e_ref) + note +
                   fmt::format("  E_OS       = {} Hartree  (unscaled)\n", fixed(e.e_os, 10)) +
                   fmt::format("  c_os       = {}\n", fixed(e.c_os, 4)) +
                   energy_line("SOS corr   ", e.sos_corr) +
                   energy_line("Total      ", e.total_energy);
    } else if (kind == "mp2-v") {
      const Converted<mp2::AttVv10Config> settings = build_att_vv10_config(m, budget_bytes);
      if (!settings.ok()) {
        out.error_line = settings.error_line();
        return out;
      }
      const mp2::AttVv10Config& c = *settings.value;
      const bool restricted = reference.spin == scf::Spin::Restricted;
      const mp2::AttMp2Vv10Energies e =
          restricted ? mp2::att_mp2_vv10(mol, basis, basis_set, aux, reference, c)
                     : mp2::u_att_mp2_vv10(mol, basis, basis_set, aux, reference, c);
      if (!restricted)
        out.warnings +=
            "[warning] MP2-V on an open-shell reference: (r0, b, C) were fitted on S66, which is "
            "entirely CLOSED-SHELL dimers. There is no published open-shell MP2-V "
            "parameterization -- this is unparameterized extrapolation.\n";
      const std::string omega_part =
          c.omega ? fmt::format(", omega={} Å⁻¹ (decoupled; UNPARAMETERIZED — b was fitted at the "
                                "linked width)",
                                fixed(*c.omega / core::kSettingPerAngstromToPerBohr, 4))
                  : std::string();
      const bool damped = std::holds_alternative<mp2::Vv10DampingTerfc>(c.vv10_damping);
      out.report =
          fmt::format("MP2-V({})/{} (aux: {}, r0={} Å{}, b={}, C={}, VV10 damping: {}) on {}\n",
                      c.attenuator == mp2::Mp2vAttenuator::Terfc ? "terfc" : "erfc", bname,
                      aux_name, fixed(c.r0 / core::kSettingBohrPerAngstrom, 3), omega_part,
                      fixed(c.b, 3), fixed(c.c, 4), damped ? "terfc" : "none", xyz) +
          nb + energy_line(restricted ? "RHF energy " : "SCF energy ", e.e_ref) +
          energy_line("attMP2corr ", e.e_mp2);
      if (const auto* p = std::get_if<mp2::ClosedShellMp2Parts>(&e.components))
        out.report += energy_line("E_OS       ", p->e_os) + energy_line("E_SS       ", p->e_ss);
      if (const auto* p = std::get_if<mp2::OpenShellMp2Parts>(&e.components))
        out.report += energy_line("E_aa       ", p->e_ss_aa) + energy_line("E_bb       ", p->e_ss_bb) +
                      energy_line("E_ab       ", p->e_os);
      out.report += energy_line("VV10 E_nl  ", e.e_vv10) +
                    fmt::format("  NLC grid   = {} points\n", e.n_points) +
                    energy_line("Total      ", e.e_total);
    } else if (kind == "lmp2") {
      mp2::AmplitudeLmp2Options o;
      o.memory_budget_bytes = budget_bytes;
      o.eps = m.lmp2_eps.value_or(o.eps);
      o.frozen_core = m.frozen_core;
      const mp2::AmplitudeLmp2Result r = mp2::amplitude_lmp2(mol, basis, aux, op, reference, o);
      const double err = r.e_corr - r.e_corr_canonical_ri;
      out.report =
          fmt::format("Amplitude-threshold LMP2 (aux: {}, eps = {})\n", aux_name,
                      core::exp_fixed(o.eps, 1)) +
          fmt::format("  E_corr(LMP2)          = {} Ha\n", fixed(r.e_corr, 10)) +
          fmt::format("  E_corr(canonical RI)  = {} Ha\n", fixed(r.e_corr_canonical_ri, 10)) +
          fmt::format("  threshold error       = {}{} Ha (one-sided; ~linear in eps)\n",
                      err >= 0.0 ? "+" : "", core::exp_fixed(err, 3)) +
          fmt::format("  total energy          = {} Ha\n", fixed(r.total_energy, 10)) +
          fmt::format("  keep {}  pairs {}  dom(mean/max) {}/{}  cg {}\n",
                      fixed(r.keep_fraction, 4), fixed(r.pair_fraction, 3), fixed(r.dom_mean, 1),
                      r.dom_max, r.cg_iterations);
    } else if (kind == "lmp2-direct") {
      mp2::AmplitudeLmp2Options o;
      o.memory_budget_bytes = budget_bytes;
      o.eps = m.lmp2_eps.value_or(o.eps);
      o.frozen_core = m.frozen_core;
      o.pair_gate_cal = m.direct_gate_cal;
      mp2::Lmp2DirectConfig c;
      if (m.direct_virt_radius) c.virt_radius_bohr = *m.direct_virt_radius;
      c.virt_schwarz_kappa = m.direct_virt_schwarz_kappa;
      c.aux_radius_bohr = m.direct_aux_radius.value_or(c.aux_radius_bohr);
      c.ao_tail = m.direct_ao_tail.value_or(c.ao_tail);
      c.schwarz_skip = m.direct_schwarz_skip.value_or(c.schwarz_skip);
      c.batch_merge = m.direct_batch_merge.value_or(c.batch_merge);
      const mp2::Lmp2DirectResult d =
          mp2::amplitude_lmp2_direct(mol, basis, aux, op, reference, o, c);
      const mp2::AmplitudeLmp2Result& r = d.base;
      const auto opt_text = [](const std::optional<double>& x) {
        return x ? core::shortest(*x) : std::string("off");
      };
      const double err = r.e_corr - r.e_corr_canonical_ri;
      out.report =
          fmt::format("Integral-direct amplitude-threshold LMP2 (aux: {}, eps = {}, r_aux = {} "
                      "Bohr, r_virt = {} Bohr, ao_tail = {}, schwarz_skip = {}, batch_merge = {}, "
                      "gate_cal = {}, virt_schwarz_kappa = {})\n",
                      aux_name, core::exp_fixed(o.eps, 1), core::shortest(c.aux_radius_bohr),
                      opt_text(c.virt_radius_bohr), core::exp_form(c.ao_tail),
                      core::exp_form(c.schwarz_skip), c.batch_merge, opt_text(o.pair_gate_cal),
                      opt_text(c.virt_schwarz_kappa)) +
          fmt::format("  E_corr(direct LMP2)   = {} Ha\n", fixed(r.e_corr, 10)) +
          fmt::format("  E_corr(canonical RI)  = {} Ha\n", fixed(r.e_corr_canonical_ri, 10)) +
          fmt::format("  total error           = {}{} Ha (eps truncation + locality maps)\n",
                      err >= 0.0 ? "+" : "", core::exp_fixed(err, 3)) +
          fmt::format("  total energy          = {} Ha\n", fixed(r.total_energy, 10)) +
          fmt::format("  keep {}  pairs {}  gated {}  dom(mean/max) {}/{}  cand(mean/max) {}/{}  "
                      "cg {}\n",
                      fixed(r.keep_fraction, 4), fixed(r.pair_fraction, 3), r.n_pairs_gated,
                      fixed(r.dom_mean, 1), r.dom_max, fixed(d.virt_cand_mean, 1),
                      d.virt_cand_max, r.cg_iterations) +
          fmt::format("  strips rows {}/{} cols {}/{}  eri3 {}M evald / {}M skipped  t "
                      "maps/eri3/metric/pairs/solve {}/{}/{}/{}/{} s\n",
                      core::shortest(d.strip_rows_mean), d.strip_rows_max,
                      core::shortest(d.strip_cols_mean), d.strip_cols_max,
                      fixed(static_cast<double>(d.n_eri3_shell_triples) / 1e6, 1),
                      fixed(static_cast<double>(d.n_eri3_skipped) / 1e6, 1), fixed(d.t_maps_s, 2),
                      fixed(d.t_eri3_s, 2), fixed(d.t_metric_s, 2), fixed(d.t_pairs_s, 2),
                      fixed(r.t_solve_s, 2));
    } else {
      QUELIX_ASSERT(false, "run_mp2_arm: not an MP2-family kind");
    }
  } catch (const QuelixError& e) {
    out.report.clear();
    out.error_line = "error: " + e.display() + "\n";
  }
  return out;
}

ArmOutcome run_double_hybrid_arm(const Config& config, const core::Molecule& mol,
                                 const core::BasisSet& basis_set,
                                 const integrals::PreparedBasis& basis,
                                 const integrals::Operator& op, const jk::SchwarzBounds& schwarz,
                                 const std::vector<scf::Rung>& rungs,
                                 std::optional<std::uint64_t> budget_bytes) {
  const Mp2Cfg& m = config.mp2;
  const std::optional<mp2::DoubleHybridKind> row = mp2::double_hybrid_kind(config.method.kind);
  QUELIX_ASSERT(row.has_value(), "run_double_hybrid_arm: not a double-hybrid kind");
  ArmOutcome out;
  try {
    const std::string aux_name = core::ri_auxbasis_or_default(m.auxbasis);
    const integrals::PreparedBasis aux =
        integrals::PreparedBasis::create(mol, core::bundled(aux_name));
    const scf::LadderResult ladder =
        scf::solve_rhf_ladder(core::ParallelContext{0, 1}, mol, basis, op, schwarz, rungs);
    if (!ladder.result.converged) {
      out.error_line = fmt::format("error: {} SCF did not converge after {} iterations\n",
                                   row->functional, ladder.result.iterations);
      return out;
    }
    const mp2::DoubleHybridEnergies e = mp2::mp2_double_hybrid(
        mol, basis, aux, ladder.result, {budget_bytes, row->c_os, row->c_ss, m.frozen_core});
    out.report = fmt::format("{}/{} (aux: {}) on {}\n", row->functional, basis_set.name,
                             aux_name, config.molecule.xyz) +
                 fmt::format("  nbasis       = {}\n", basis.nbasis) +
                 fmt::format("  SCF iters    = {}\n", ladder.result.iterations) +
                 fmt::format("  E_KS         = {} Hartree\n", fixed(e.e_ks, 10)) +
                 fmt::format("  E_OS (raw)   = {} Hartree\n", fixed(e.e_os, 10)) +
                 fmt::format("  E_SS (raw)   = {} Hartree\n", fixed(e.e_ss, 10)) +
                 fmt::format("  scaled corr  = {} Hartree (c_os={}, c_ss={})\n",
                             fixed(e.e_corr_scaled, 10), core::shortest(e.c_os),
                             core::shortest(e.c_ss)) +
                 fmt::format("  Total        = {} Hartree\n", fixed(e.e_total, 10));
  } catch (const QuelixError& e) {
    out.report.clear();
    out.error_line = "error: " + e.display() + "\n";
  }
  return out;
}

}  // namespace quelix::cli
