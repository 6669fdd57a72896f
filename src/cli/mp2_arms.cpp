/*
 * Runs the MP2-family calculations of the command line and returns their text as an ArmOutcome
 * instead of printing it. run_mp2_arm finds the kind in a table, builds the auxiliary basis and
 * passes both, with the run's inputs, to the kind's function as an Mp2Run. That function maps the
 * [mp2] keys onto a settings record, calls the library and writes the report, or an error line
 * when it refuses the settings. Double hybrids take a separate path, which solves its own SCF
 * before the MP2 part. In both paths a QuelixError becomes the error line and leaves the report
 * empty.
 */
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
#include "quelix/local/local.hpp"
#include "quelix/mp2/mp3.hpp"
#include "quelix/mp2/options.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/mp2/variants.hpp"

namespace quelix::cli {

namespace {

using core::fixed;

// The padding puts the equals sign in the same column as in energy_line, whose labels are eleven
// characters wide.
std::string nbasis_line(std::size_t n) { return fmt::format("  nbasis     = {}\n", n); }

// The label must bring its own padding to eleven characters, because the equals sign follows it
// directly: "Total      " gives "  Total      = ...". A shorter label shifts the column.
std::string energy_line(const char* label, double e) {
  return fmt::format("  {}= {} Hartree\n", label, fixed(e, 10));
}

// What every MP2-family kind reads: the run's inputs, the prepared auxiliary basis
// and the report's common parts.
struct Mp2Run : ArmInputs {
  // The auxiliary basis is borrowed from a local variable of run_mp2_arm, so an Mp2Run must not be
  // kept after the kind's function returns.
  const Mp2Cfg& m;
  const integrals::PreparedBasis& aux;
  std::string aux_name;

  const std::string& xyz() const { return config.molecule.xyz; }
  const std::string& bname() const { return basis_set.name; }
  std::string nb() const { return nbasis_line(basis.nbasis); }
};

// The body of the spin-component reports: nbasis, the reference energy, the
// correlation energy under `corr_label`, its opposite- and same-spin parts, the total.
std::string spin_parts_lines(const Mp2Run& r, const char* corr_label, double corr, double e_os,
                             double e_ss, double total) {
  // The reference energy is read from the run's SCF result, while the correlation parts and the
  // total are printed as the caller passes them. Nothing is added up or checked here.
  return r.nb() + energy_line("RHF energy ", r.reference.energy) + energy_line(corr_label, corr) +
         energy_line("E_OS       ", e_os) + energy_line("E_SS       ", e_ss) +
         energy_line("Total      ", total);
}

// Each kind in three steps: its [mp2] keys onto the library's settings record, the
// computation, and the report. A settings refusal is the arm's error line.

// ---- rimp2 ----
ri::RiMp2Config rimp2_settings(const Mp2Run& r) {
  // kappa and the frozen core are copied as read, with no fallback at this point; a default for
  // either has to come from the configuration or the library.
  ri::RiMp2Config cfg;
  cfg.memory_budget_bytes = r.budget_bytes;
  cfg.kappa = r.m.kappa;
  cfg.frozen_core = r.m.frozen_core;
  return cfg;
}

void run_rimp2_kind(const Mp2Run& r, ArmOutcome& out) {
  // The result supplies the correlation energy and the total; the reference line below is taken
  // from the SCF result that was passed in.
  const mp2::RiMp2Result e = mp2::ri_mp2(r.mol, r.basis, r.aux, r.op, r.reference, rimp2_settings(r));
  out.report = fmt::format("RI-MP2/{} (aux: {}) on {}\n", r.bname(), r.aux_name, r.xyz()) + r.nb() +
               energy_line("RHF energy ", r.reference.energy) + energy_line("MP2 corr   ", e.e_corr) +
               energy_line("Total      ", e.e_total);
}

// ---- mp3 ----
void run_mp3_kind(const Mp2Run& r, ArmOutcome& out) {
  // The settings go in as plain arguments here. All the energies of the report, the reference
  // energy included, come from this one result.
  const mp2::Mp3Energies e =
      mp2::mp3_energy(r.mol, r.basis, r.aux, r.op, r.reference, r.m.frozen_core, r.budget_bytes);
  out.report = fmt::format("MP3/{} (aux: {}) on {}\n", r.bname(), r.aux_name, r.xyz()) + r.nb() +
               energy_line("RHF energy ", e.e_hf) + energy_line("MP2 corr   ", e.e_mp2) +
               energy_line("MP3 corr   ", e.e_mp3) + energy_line("Total corr ", e.e_corr) +
               energy_line("Total      ", e.e_total);
}

// ---- scs-mp2 ----
// The keys both spin-component-scaled kinds share: the two scales (the record's
// defaults when unset), the frozen core and the budget.
template <class Cfg>
Cfg scaled_settings(const Mp2Run& r) {
  // The record is default-constructed first, so that value_or can fall back on its own scales. A
  // key set to 0 still counts as set and replaces the default. Cfg must have the four fields
  // assigned here.
  Cfg cfg;
  cfg.memory_budget_bytes = r.budget_bytes;
  cfg.c_os = r.m.c_os.value_or(cfg.c_os);
  cfg.c_ss = r.m.c_ss.value_or(cfg.c_ss);
  cfg.frozen_core = r.m.frozen_core;
  return cfg;
}

mp2::ScsMp2Config scs_settings(const Mp2Run& r) {
  return scaled_settings<mp2::ScsMp2Config>(r);
}

void run_scs_kind(const Mp2Run& r, ArmOutcome& out) {
  // Kept in a variable because the header prints the scales in force, defaults included, not just
  // those the user wrote.
  const mp2::ScsMp2Config cfg = scs_settings(r);
  const mp2::ScsMp2Energies e = mp2::scs_mp2(r.mol, r.basis, r.aux, r.reference, cfg);
  out.report = fmt::format("SCS-MP2/{} (aux: {}, c_OS={}, c_SS={}) on {}\n", r.bname(),
                           r.aux_name, fixed(cfg.c_os, 3), fixed(cfg.c_ss, 3), r.xyz()) +
               spin_parts_lines(r, "SCS corr   ", e.e_scs, e.e_os, e.e_ss, e.e_total);
}

// ---- att-rimp2 ----
void run_attenuated_kind(const Mp2Run& r, ArmOutcome& out) {
  // Held in inverse Angstrom for the header, while the settings record gets the value in inverse
  // bohr. An input of 0.5 Å⁻¹ is about 0.265 bohr⁻¹ in the record and is still printed as 0.500.
  const double omega_ang = r.m.omega.value_or(mp2::kAttenuatedOmegaPerAngstrom);
  mp2::AttenuatedMp2Config cfg;
  cfg.memory_budget_bytes = r.budget_bytes;
  cfg.omega = omega_ang * core::kSettingPerAngstromToPerBohr;
  cfg.frozen_core = r.m.frozen_core;
  const mp2::AttenuatedMp2Energies e =
      mp2::attenuated_ri_mp2(r.mol, r.basis, r.aux, r.reference, cfg);
  out.report = fmt::format("Attenuated RI-MP2 (erfc)/{} (aux: {}, ω={} Å⁻¹) on {}\n", r.bname(),
                           r.aux_name, fixed(omega_ang, 3), r.xyz()) +
               spin_parts_lines(r, "MP2 corr   ", e.e_corr, e.e_os, e.e_ss, e.e_total);
}

// ---- scs-mp2-2terfc ----
// The two cutoffs are given in Angstrom; the record holds them in bohr.
mp2::ScsTwoTerfcConfig two_range_settings(const Mp2Run& r) {
  auto cfg = scaled_settings<mp2::ScsTwoTerfcConfig>(r);
  // Converted inside the test for a set key: the record's defaults are already in bohr, so scaling
  // them as well would count the factor twice.
  if (r.m.r0_bonded) cfg.r0_1 = *r.m.r0_bonded * core::kSettingBohrPerAngstrom;
  if (r.m.r0_nonbonded) cfg.r0_2 = *r.m.r0_nonbonded * core::kSettingBohrPerAngstrom;
  return cfg;
}

void run_two_range_kind(const Mp2Run& r, ArmOutcome& out) {
  const mp2::ScsTwoTerfcConfig cfg = two_range_settings(r);
  // The test runs on the merged settings, so a single cutoff given by the user is compared with
  // the default of the other. Equal cutoffs are refused, and the negated form also refuses a NaN,
  // for which the comparison is false.
  if (!(cfg.r0_1 < cfg.r0_2)) {
    out.error_line = "error: [mp2] r0_nonbonded must be > r0_bonded\n";
    return;
  }
  // The report shows the cutoffs as configured, or the defaults, in Angstrom.
  const mp2::ScsTwoTerfcConfig defaults;
  // A value the user set is printed straight from the input, without a round trip through bohr; a
  // default is divided back from bohr to Angstrom.
  const double r0_1_ang = r.m.r0_bonded.value_or(defaults.r0_1 / core::kSettingBohrPerAngstrom);
  const double r0_2_ang = r.m.r0_nonbonded.value_or(defaults.r0_2 / core::kSettingBohrPerAngstrom);
  const mp2::ScsTwoTerfcEnergies e = mp2::scs_mp2_2terfc(r.mol, r.basis, r.aux, r.reference, cfg);
  out.report =
      fmt::format("SCS-MP2(2terfc)/{} (aux: {}, r0(1)={} Å, r0(2)={} Å, c_OS={}, c_SS={}) on {}\n",
                  r.bname(), r.aux_name, fixed(r0_1_ang, 3), fixed(r0_2_ang, 3),
                  fixed(cfg.c_os, 3), fixed(cfg.c_ss, 3), r.xyz()) +
      spin_parts_lines(r, "SCS corr   ", e.e_corr, e.e_os, e.e_ss, e.e_total);
}

// ---- laplace-mp2 ----
void run_laplace_kind(const Mp2Run& r, ArmOutcome& out) {
  // The fallback is the node count of a default-constructed LaplaceMp2 record. The same number
  // goes to the computation and into the header.
  const std::uint64_t n_quad = r.m.n_quad.value_or(mp2::LaplaceMp2{}.n_quad);
  const mp2::LaplaceMp2Energies e = mp2::laplace_ri_mp2(r.mol, r.basis, r.aux, r.op, r.reference,
                                                        n_quad, r.m.frozen_core, r.budget_bytes);
  out.report = fmt::format("Laplace RI-MP2/{} (aux: {}, n_quad={}) on {}\n", r.bname(),
                           r.aux_name, n_quad, r.xyz()) +
               spin_parts_lines(r, "MP2 corr   ", e.mp2_corr, e.e_os, e.e_ss, e.total_energy);
}

// ---- laplace-sos-mp2 ----
mp2::SosMp2Settings sos_settings(const Mp2Run& r) {
  mp2::SosMp2Settings s;
  s.memory_budget_bytes = r.budget_bytes;
  // This cutoff is given in bohr already and is copied without conversion, unlike the Angstrom
  // cutoffs of scs-mp2-2terfc.
  s.domain_cutoff_bohr = r.m.domain_cutoff_bohr;
  s.c_os = r.m.c_os.value_or(s.c_os);
  s.frozen_core = r.m.frozen_core;
  // The record's own node count is the fallback, read before it is overwritten; c_os above works
  // in the same way.
  s.n_quad = r.m.n_quad.value_or(s.n_quad);
  return s;
}

std::string sos_report(const Mp2Run& r, const mp2::SosFormulation& form,
                       const mp2::SosMp2Energies& e) {
  // MO is the starting label, and the two AO forms replace it below. A further alternative in the
  // variant would be reported as MO until it gets a branch here.
  std::string label = "MO";
  std::string note;
  if (std::holds_alternative<mp2::SosAo>(form)) label = "AO (pseudo-density)";
  if (const auto* sp = std::get_if<mp2::SosAoSparse>(&form)) {
    // One string serves both the header and the note, so the two show the same cutoff. The note
    // stays empty for the other formulations and then adds no line to the report.
    const std::string c = core::shortest(sp->domain_cutoff_bohr);
    label = "AO sparse, domain cutoff " + c + " Bohr — APPROXIMATE";
    note = "  NOTE: domain-restricted AO path (cutoff " + c +
           " Bohr) — this is an APPROXIMATION to the exact AO/MO result, converging to it as "
           "the cutoff grows. Cross-check against sos_formulation = \"ao\".\n";
  }
  // The node count and c_os are printed from the result, not from the input keys. The E_OS line
  // shows the opposite-spin energy before scaling; the scaled share is on the SOS corr line.
  return fmt::format("Laplace SOS-MP2/{} (aux: {}, n_quad={}, {}) on {}\n", r.bname(), r.aux_name,
                     e.n_quad, label, r.xyz()) +
         r.nb() + energy_line("RHF energy ", r.reference.energy) + note +
         fmt::format("  E_OS       = {} Hartree  (unscaled)\n", fixed(e.e_os, 10)) +
         fmt::format("  c_os       = {}\n", fixed(e.c_os, 4)) +
         energy_line("SOS corr   ", e.sos_corr) + energy_line("Total      ", e.total_energy);
}

void run_sos_kind(const Mp2Run& r, ArmOutcome& out) {
  // Declared outside the try block because the computation and the report need it afterwards. A
  // formulation that does not parse ends the arm here, before the c_ss warning is added and before
  // an energy is computed.
  mp2::SosFormulation form;
  try {
    form = mp2::parse_sos_formulation(r.m.sos_formulation, r.m.domain_cutoff_bohr);
  } catch (const QuelixError& e) {
    out.error_line = "error: " + e.display() + "\n";
    return;
  }
  // The test is whether the key is present, not its value, so c_ss = 0 also draws the warning. The
  // run goes on without it: sos_settings does not read c_ss.
  if (r.m.c_ss) {
    out.warnings +=
        "warning: [mp2] c_ss is ignored for laplace-sos-mp2 — SOS-MP2 is the c_ss = 0 limit "
        "by construction (that is what makes the Laplace form factorize). Use method.kind = "
        "\"scs-mp2\" if you want a same-spin term.\n";
  }
  const mp2::SosMp2Energies e =
      mp2::laplace_sos_mp2(r.mol, r.basis, r.aux, r.op, r.reference, sos_settings(r), form);
  out.report = sos_report(r, form, e);
}

// ---- mp2-v ----
std::string mp2v_report(const Mp2Run& r, const mp2::AttVv10Config& c,
                        const mp2::AttMp2Vv10Energies& e, bool restricted) {
  // The settings hold omega in inverse bohr, hence the division back to inverse Angstrom. When
  // omega is unset the text is empty and the header goes straight from r0 to b.
  const std::string omega_part =
      c.omega ? fmt::format(", omega={} Å⁻¹ (decoupled; UNPARAMETERIZED — b was fitted at the "
                            "linked width)",
                            fixed(*c.omega / core::kSettingPerAngstromToPerBohr, 4))
              : std::string();
  // The damping is encoded by which alternative the variant holds, so the header asks for the type
  // and has no flag to read.
  const bool damped = std::holds_alternative<mp2::Vv10DampingTerfc>(c.vv10_damping);
  // r0 is stored in bohr and shown in Angstrom: a stored 1.89 prints as 1.000 Å. The reference
  // label says RHF for a restricted reference and SCF for any other.
  std::string report =
      fmt::format("MP2-V({})/{} (aux: {}, r0={} Å{}, b={}, C={}, VV10 damping: {}) on {}\n",
                  c.attenuator == mp2::Mp2vAttenuator::Terfc ? "terfc" : "erfc", r.bname(),
                  r.aux_name, fixed(c.r0 / core::kSettingBohrPerAngstrom, 3), omega_part,
                  fixed(c.b, 3), fixed(c.c, 4), damped ? "terfc" : "none", r.xyz()) +
      r.nb() + energy_line(restricted ? "RHF energy " : "SCF energy ", e.e_ref) +
      energy_line("attMP2corr ", e.e_mp2);
  // The variant holds one alternative at a time, so at most one of these two branches adds lines:
  // two spin parts for a closed shell, three for an open shell.
  if (const auto* p = std::get_if<mp2::ClosedShellMp2Parts>(&e.components))
    report += energy_line("E_OS       ", p->e_os) + energy_line("E_SS       ", p->e_ss);
  if (const auto* p = std::get_if<mp2::OpenShellMp2Parts>(&e.components))
    report += energy_line("E_aa       ", p->e_ss_aa) + energy_line("E_bb       ", p->e_ss_bb) +
              energy_line("E_ab       ", p->e_os);
  return report + energy_line("VV10 E_nl  ", e.e_vv10) +
         fmt::format("  NLC grid   = {} points\n", e.n_points) +
         energy_line("Total      ", e.e_total);
}

void run_mp2v_kind(const Mp2Run& r, ArmOutcome& out) {
  // The converter may refuse the keys; its error_line() already carries the prefix and the line
  // break, so the text is passed on as it is.
  const Converted<mp2::AttVv10Config> settings = build_att_vv10_config(r.m, r.budget_bytes);
  if (!settings.ok()) {
    out.error_line = settings.error_line();
    return;
  }
  // A reference into `settings`, taken after the ok() test because the optional is empty on a
  // refusal. It stays valid until the function returns.
  const mp2::AttVv10Config& c = *settings.value;
  // Any spin other than Restricted takes the unrestricted routine below, gets the extrapolation
  // warning and is labelled as an SCF reference in the report.
  const bool restricted = r.reference.spin == scf::Spin::Restricted;
  const mp2::AttMp2Vv10Energies e =
      restricted ? mp2::att_mp2_vv10(r.mol, r.basis, r.basis_set, r.aux, r.reference, c)
                 : mp2::u_att_mp2_vv10(r.mol, r.basis, r.basis_set, r.aux, r.reference, c);
  // Added after the computation, so an exception thrown there ends the arm without this warning.
  if (!restricted)
    out.warnings +=
        "[warning] MP2-V on an open-shell reference: (r0, b, C) were fitted on S66, which is "
        "entirely CLOSED-SHELL dimers. There is no published open-shell MP2-V "
        "parameterization -- this is unparameterized extrapolation.\n";
  out.report = mp2v_report(r, c, e, restricted);
}

// ---- lmp2, lmp2-direct ----
local::AmplitudeLmp2Options lmp2_settings(const Mp2Run& r) {
  // Shared by both local kinds; lmp2-direct adds its pair gate to the returned copy.
  local::AmplitudeLmp2Options o;
  o.memory_budget_bytes = r.budget_bytes;
  o.eps = r.m.lmp2_eps.value_or(o.eps);
  o.frozen_core = r.m.frozen_core;
  return o;
}

// Adds a plus sign to zero and positive numbers; a negative number brings its own minus. This
// keeps the direction of the error visible in the reports.
std::string signed_exp(double x) {
  return (x >= 0.0 ? "+" : "") + core::exp_fixed(x, 3);
}

void run_lmp2_kind(const Mp2Run& r, ArmOutcome& out) {
  const local::AmplitudeLmp2Options o = lmp2_settings(r);
  const local::AmplitudeLmp2Result e = local::amplitude_lmp2(r.mol, r.basis, r.aux, r.op, r.reference, o);
  // The threshold error is the LMP2 energy minus the canonical one. With -0.2000 against -0.2001
  // Ha it is +1e-4: a positive sign means that less correlation energy was recovered.
  out.report =
      fmt::format("Amplitude-threshold LMP2 (aux: {}, eps = {})\n", r.aux_name,
                  core::exp_fixed(o.eps, 1)) +
      fmt::format("  E_corr(LMP2)          = {} Ha\n", fixed(e.e_corr, 10)) +
      fmt::format("  E_corr(canonical RI)  = {} Ha\n", fixed(e.e_corr_canonical_ri, 10)) +
      fmt::format("  threshold error       = {} Ha (one-sided; ~linear in eps)\n",
                  signed_exp(e.e_corr - e.e_corr_canonical_ri)) +
      fmt::format("  total energy          = {} Ha\n", fixed(e.total_energy, 10)) +
      fmt::format("  keep {}  pairs {}  dom(mean/max) {}/{}  cg {}\n", fixed(e.keep_fraction, 4),
                  fixed(e.pair_fraction, 3), fixed(e.dom_mean, 1), e.dom_max, e.cg_iterations);
}

local::Lmp2DirectConfig lmp2_direct_settings(const Mp2Run& r) {
  local::Lmp2DirectConfig c;
  // Assigned only when the key is set, so the record's own starting radius survives an unset key.
  // virt_schwarz_kappa on the next line is copied in either case and replaces whatever the record
  // started with.
  if (r.m.direct_virt_radius) c.virt_radius_bohr = *r.m.direct_virt_radius;
  c.virt_schwarz_kappa = r.m.direct_virt_schwarz_kappa;
  c.aux_radius_bohr = r.m.direct_aux_radius.value_or(c.aux_radius_bohr);
  c.ao_tail = r.m.direct_ao_tail.value_or(c.ao_tail);
  c.schwarz_skip = r.m.direct_schwarz_skip.value_or(c.schwarz_skip);
  c.batch_merge = r.m.direct_batch_merge.value_or(c.batch_merge);
  return c;
}

std::string lmp2_direct_report(const Mp2Run& r, const local::AmplitudeLmp2Options& o,
                               const local::Lmp2DirectConfig& c, const local::Lmp2DirectResult& d) {
  // The base part holds the same quantities that the plain lmp2 report prints; `d` adds the
  // counts, strip sizes and timings of the direct algorithm.
  const local::AmplitudeLmp2Result& e = d.base;
  // An unset option prints as "off". A set value is printed as a number, even when it is zero, so
  // the two cases stay distinguishable.
  const auto opt_text = [](const std::optional<double>& x) {
    return x ? core::shortest(*x) : std::string("off");
  };
  // The arguments must follow the order of the placeholders, since many share a type and a swap
  // would still compile. Integral counts are shown in millions with one decimal, so 2500000 shell
  // triples print as 2.5M. The last of the five timings, the solve, comes from the base result and
  // the other four from the direct one.
  return fmt::format("Integral-direct amplitude-threshold LMP2 (aux: {}, eps = {}, r_aux = {} "
                     "Bohr, r_virt = {} Bohr, ao_tail = {}, schwarz_skip = {}, batch_merge = {}, "
                     "gate_cal = {}, virt_schwarz_kappa = {})\n",
                     r.aux_name, core::exp_fixed(o.eps, 1), core::shortest(c.aux_radius_bohr),
                     opt_text(c.virt_radius_bohr), core::exp_form(c.ao_tail),
                     core::exp_form(c.schwarz_skip), c.batch_merge, opt_text(o.pair_gate_cal),
                     opt_text(c.virt_schwarz_kappa)) +
         fmt::format("  E_corr(direct LMP2)   = {} Ha\n", fixed(e.e_corr, 10)) +
         fmt::format("  E_corr(canonical RI)  = {} Ha\n", fixed(e.e_corr_canonical_ri, 10)) +
         fmt::format("  total error           = {} Ha (eps truncation + locality maps)\n",
                     signed_exp(e.e_corr - e.e_corr_canonical_ri)) +
         fmt::format("  total energy          = {} Ha\n", fixed(e.total_energy, 10)) +
         fmt::format("  keep {}  pairs {}  gated {}  dom(mean/max) {}/{}  cand(mean/max) {}/{}  "
                     "cg {}\n",
                     fixed(e.keep_fraction, 4), fixed(e.pair_fraction, 3), e.n_pairs_gated,
                     fixed(e.dom_mean, 1), e.dom_max, fixed(d.virt_cand_mean, 1),
                     d.virt_cand_max, e.cg_iterations) +
         fmt::format("  strips rows {}/{} cols {}/{}  eri3 {}M evald / {}M skipped  t "
                     "maps/eri3/metric/pairs/solve {}/{}/{}/{}/{} s\n",
                     core::shortest(d.strip_rows_mean), d.strip_rows_max,
                     core::shortest(d.strip_cols_mean), d.strip_cols_max,
                     fixed(static_cast<double>(d.n_eri3_shell_triples) / 1e6, 1),
                     fixed(static_cast<double>(d.n_eri3_skipped) / 1e6, 1), fixed(d.t_maps_s, 2),
                     fixed(d.t_eri3_s, 2), fixed(d.t_metric_s, 2), fixed(d.t_pairs_s, 2),
                     fixed(e.t_solve_s, 2));
}

void run_lmp2_direct_kind(const Mp2Run& r, ArmOutcome& out) {
  local::AmplitudeLmp2Options o = lmp2_settings(r);
  // Set for the direct kind alone; plain lmp2 leaves the gate at the default of the options
  // record.
  o.pair_gate_cal = r.m.direct_gate_cal;
  const local::Lmp2DirectConfig c = lmp2_direct_settings(r);
  const local::Lmp2DirectResult d =
      local::amplitude_lmp2_direct(r.mol, r.basis, r.aux, r.op, r.reference, o, c);
  out.report = lmp2_direct_report(r, o, c, d);
}

// The MP2-family kinds; the local ones take a restricted reference only.
struct Mp2Kind {
  // Names view string literals, so they stay valid for the whole program. run_mp2_arm tests
  // restricted_only before it builds the auxiliary basis, and the functions themselves do not
  // repeat the test.
  std::string_view name;
  bool restricted_only;
  void (*run)(const Mp2Run&, ArmOutcome&);
};

// This table is the one list behind both is_mp2_arm_kind and run_mp2_arm. A new kind needs a
// function of the common signature and a row here. mp2-v is not marked as restricted because it
// picks its routine by the reference's spin.
constexpr Mp2Kind kMp2Kinds[] = {
    {"rimp2", false, run_rimp2_kind},
    {"mp3", false, run_mp3_kind},
    {"scs-mp2", false, run_scs_kind},
    {"att-rimp2", false, run_attenuated_kind},
    {"scs-mp2-2terfc", false, run_two_range_kind},
    {"laplace-mp2", false, run_laplace_kind},
    {"laplace-sos-mp2", false, run_sos_kind},
    {"mp2-v", false, run_mp2v_kind},
    {"lmp2", true, run_lmp2_kind},
    {"lmp2-direct", true, run_lmp2_direct_kind},
};

// Compares names exactly, so "RIMP2" does not match "rimp2". Returns a pointer into the static
// table, or null for an unknown kind.
const Mp2Kind* find_mp2_kind(std::string_view kind) {
  for (const Mp2Kind& k : kMp2Kinds)
    if (k.name == kind) return &k;
  return nullptr;
}

}  // namespace

// To be asked before run_mp2_arm, which treats a kind outside the table as a broken invariant and
// not as a user error.
bool is_mp2_arm_kind(std::string_view kind) {
  return find_mp2_kind(kind) != nullptr;
}

ArmOutcome run_mp2_arm(const ArmInputs& in) {
  // The names bind to the fields of ArmInputs by position. A field added or removed there stops
  // this line from compiling, while two swapped fields of the same type would go unnoticed.
  const auto& [config, mol, basis_set, basis, op, reference, budget_bytes] = in;
  const std::string& kind = config.method.kind;
  const Mp2Kind* k = find_mp2_kind(kind);
  QUELIX_ASSERT(k != nullptr, "run_mp2_arm: not an MP2-family kind");
  ArmOutcome out;
  try {
    // Checks that need no integrals come before the auxiliary basis is built.
    if (k->restricted_only && reference.spin != scf::Spin::Restricted) {
      out.error_line = "error: " + kind + " is closed-shell (RHF/RKS reference) only\n";
      return out;
    }
    // The resolved name is used twice: to load the basis and in the report header, which therefore
    // shows the basis in use even when the key is unset.
    const std::string aux_name = core::ri_auxbasis_or_default(config.mp2.auxbasis);
    const integrals::PreparedBasis aux =
        integrals::PreparedBasis::create(mol, core::bundled(aux_name));
    // The base part is filled from `in` and the members follow in declaration order. The temporary
    // lives until the call returns, and `aux` outlives it, so the borrowed references hold
    // throughout the run.
    k->run(Mp2Run{in, config.mp2, aux, aux_name}, out);
  } catch (const QuelixError& e) {
    // The report is dropped so that a failure never comes with numbers. Warnings already collected
    // are kept: the c_ss notice survives a later failure of the SOS computation. Exceptions of
    // other types pass through to the caller.
    out.report.clear();
    out.error_line = "error: " + e.display() + "\n";
  }
  return out;
}

// Takes the SCF ladder where run_mp2_arm takes a finished reference, because the Kohn-Sham
// orbitals are computed here. The kind must have a row in the library's double-hybrid table; any
// other kind trips the assertion.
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
    // The auxiliary basis is built ahead of the SCF, so a name that cannot be loaded fails before
    // the long iteration starts.
    const std::string aux_name = core::ri_auxbasis_or_default(m.auxbasis);
    const integrals::PreparedBasis aux =
        integrals::PreparedBasis::create(mol, core::bundled(aux_name));
    const scf::LadderResult ladder =
        scf::solve_rhf_ladder(core::ParallelContext{0, 1}, mol, basis, op, schwarz, rungs);
    // This arm solves its own SCF, so it has to test convergence itself. It returns before the MP2
    // step, and the message gives the functional's name instead of the method kind.
    if (!ladder.result.converged) {
      out.error_line = fmt::format("error: {} SCF did not converge after {} iterations\n",
                                   row->functional, ladder.result.iterations);
      return out;
    }
    // The two scales come from the row of the double hybrid, so [mp2] c_os and c_ss have no effect
    // here. The braces fill the settings by position: budget, opposite-spin scale, same-spin
    // scale, frozen core. Swapping the scales would still compile.
    const mp2::DoubleHybridEnergies e = mp2::mp2_double_hybrid(
        mol, basis, aux, ladder.result, {budget_bytes, row->c_os, row->c_ss, m.frozen_core});
    // The labels are thirteen characters wide here, two more than elsewhere, which is why
    // energy_line and nbasis_line are not used. The raw spin parts are unscaled; the scaled line
    // names the factors taken from the result.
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
