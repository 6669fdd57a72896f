/*
 * Runs range-separated MP2 combined with long-range RPA on a given reference and formats the
 * energies as a text report. The auxiliary basis is built and the [mp2] words and sweep values are
 * checked before the first energy calculation, so those errors return early with only error_line
 * and possible warnings set. One calculation then runs per cutoff r0, each appending its block to
 * the same report. The points share one option record, in which only r0 changes from one to the
 * next.
 */
#include "rs_mp2_arm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/units.hpp"
#include "quelix/rpa/rs_mp2.hpp"

namespace quelix::cli {

namespace {

using core::fixed;

constexpr double kDefaultOmega = 0.42;                   // Å⁻¹
constexpr double kDefaultR0 = 1.6827836518012314;        // Å (3.18 bohr)

// Pads the label to 20 columns and right-aligns the energy in 16, so the rows line up. A longer
// label is not cut; it pushes its number to the right.
std::string line(std::string_view label, double e) {
  return fmt::format("  {:<20} = {:>16} Hartree\n", label, fixed(e, 10));
}

// "[-1.0, 0.9]": shortest round-trip forms, integral values with one decimal.
std::string bracketed(const std::vector<double>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::string x = core::shortest(v[i]);
    // A text such as "2" becomes "2.0", while one with a point or an exponent stays as it is.
    // Infinity and NaN are excluded, since a decimal suffix would make no sense on them.
    if (std::isfinite(v[i]) && x.find_first_of(".eE") == std::string::npos) x += ".0";
    s += (i ? ", " : "") + x;
  }
  return s + "]";
}

// The value of an [mp2] word among its two choices (the first when the key is unset);
// false with the error line for any other word.
template <class E>
bool pick_word(const char* key, const std::optional<std::string>& given,
               const std::pair<const char*, E> (&choices)[2], E& value, ArmOutcome& out) {
  // The comparison is exact, so "ERF" is refused where "erf" is accepted. On refusal `value` keeps
  // what it held before.
  const std::string word = given.value_or(choices[0].first);
  for (const auto& [text, v] : choices) {
    if (word == text) {
      value = v;
      return true;
    }
  }
  out.error_line = fmt::format("error: unknown [mp2] {} = \"{}\"; expected \"{}\" or \"{}\"\n", key,
                               word, choices[0].first, choices[1].first);
  return false;
}

}  // namespace

ArmOutcome run_rs_mp2_rpa_arm(const Config& config, const core::Molecule& mol,
                              const core::BasisSet& basis_set,
                              const integrals::PreparedBasis& basis,
                              const scf::ScfResult& reference,
                              std::optional<std::uint64_t> budget_bytes) {
  const Mp2Cfg& m = config.mp2;
  ArmOutcome out;
  const std::string aux_name = core::ri_auxbasis_or_default(m.auxbasis);
  std::optional<integrals::PreparedBasis> aux;
  // The optional lets the basis be built inside the try block and still be used after it. Only a
  // QuelixError becomes an error line; other exceptions pass to the caller.
  try {
    aux.emplace(integrals::PreparedBasis::create(mol, core::bundled(aux_name)));
  } catch (const QuelixError& e) {
    out.error_line = "error: " + e.display() + "\n";
    return out;
  }
  const double omega_ang = m.omega.value_or(kDefaultOmega);
  rpa::RsMp2RpaOptions o;
  // The `||` stops at the first bad word, so the attenuator is not looked at after a refused
  // formulation and error_line describes one problem.
  if (!pick_word("formulation", m.formulation,
                 {{"delta-lr", rpa::RsMp2RpaFormulation::DeltaLr},
                  {"coupled-rings", rpa::RsMp2RpaFormulation::CoupledRings}},
                 o.formulation, out) ||
      !pick_word(
          "attenuator", m.attenuator,
          {{"erf", rpa::RsMp2Attenuator::ErfSplit}, {"terf", rpa::RsMp2Attenuator::TerfSplit}},
          o.attenuator, out))
    return out;
  const bool terf = o.attenuator == rpa::RsMp2Attenuator::TerfSplit;
  const double r0_ang = m.r0.value_or(kDefaultR0);
  if (m.omega && terf)
    out.warnings += fmt::format(
        "warning: [mp2] omega is ignored when attenuator = \"terf\" (ω is derived from r0 = {} Å "
        "= {} Bohr as ω = 1/(r0·√2))\n",
        core::shortest(r0_ang), fixed(r0_ang * core::kSettingBohrPerAngstrom, 4));
  // Without a sweep the list holds one value and the loop below runs once, for erf as well.
  std::vector<double> cutoffs{r0_ang};
  if (m.r0_sweep) {
    cutoffs = *m.r0_sweep;
    // std::unique removes only neighbouring duplicates, so the sort must come first: 2.0, 1.5, 2.0
    // becomes 1.5, 2.0 and costs two calculations, not three.
    std::sort(cutoffs.begin(), cutoffs.end());
    cutoffs.erase(std::unique(cutoffs.begin(), cutoffs.end()), cutoffs.end());
    if (cutoffs.empty()) {
      out.error_line = "error: [mp2] r0_sweep is empty\n";
      return out;
    }
    // One bad value refuses the whole sweep before any point is calculated. Zero has to go because
    // ω = 1/(r0·√2) would divide by it.
    for (const double r : cutoffs)
      if (!std::isfinite(r) || !(r > 0.0)) {
        out.error_line = fmt::format(
            "error: [mp2] r0_sweep values must be finite and > 0 (got {})\n", bracketed(cutoffs));
        return out;
      }
    if (!terf) {
      out.error_line =
          "error: [mp2] r0_sweep requires attenuator = \"terf\" (r0 is meaningless for erf)\n";
      return out;
    }
    if (m.r0) out.warnings += "warning: [mp2] r0 is ignored when r0_sweep is set\n";
  }
  // An inverse length converts with the reciprocal factor: 0.42 Å⁻¹ is about 0.222 bohr⁻¹, whereas
  // r0 in Å grows when given in bohr.
  o.omega = omega_ang * core::kSettingPerAngstromToPerBohr;
  o.frozen_core = m.frozen_core;
  o.rpa.memory_budget = budget_bytes;
  // The quadrature is fixed here and does not follow the [rpa] section; of that section only
  // trunc_thresh is read, with 0.0 when unset.
  o.rpa.n_quad = 20;
  o.rpa.u0 = 0.5;
  o.rpa.quadrature = rpa::QuadratureScheme::Minimax;
  o.rpa.frozen_core = 0;
  o.rpa.trunc_thresh = config.rpa.trunc_thresh.value_or(0.0);
  o.rpa.keep_freq_eigenvalues = true;
  const char* sr_label = terf ? "terfc" : "erfc";
  const char* lr_label = terf ? "terf" : "erf";

  for (std::size_t i = 0; i < cutoffs.size(); ++i) {
    const double r0 = cutoffs[i];
    // The heading depends on the values left after duplicates are removed, so a sweep that shrinks
    // to one cutoff prints like a single run.
    if (cutoffs.size() > 1)
      out.report += fmt::format("\n===== r0 sweep point {}/{}: r0 = {} Å =====\n", i + 1,
                                cutoffs.size(), fixed(r0, 4));
    // The options take r0 in bohr, while the local r0 stays in Å for the report.
    o.r0 = r0 * core::kSettingBohrPerAngstrom;
    rpa::RsMp2RpaResult r;
    try {
      // A failure at one point ends the sweep; the blocks of the points already done remain in
      // out.report beside the error line.
      r = rpa::rs_mp2_lr_rpa(mol, basis, *aux, reference, o);
    } catch (const QuelixError& e) {
      out.error_line = "error: " + e.display() + "\n";
      return out;
    }
    std::string& s = out.report;
    s += fmt::format("RS-MP2-RPA/{} (aux: {}, ω={} Å⁻¹) on {}\n", basis_set.name, aux_name,
                     fixed(omega_ang, 3), config.molecule.xyz);
    s += fmt::format("  nbasis     = {}\n", basis.nbasis);
    // For terf ω is derived from the cutoff: r0 = 3.18 bohr gives 1/(3.18·1.41421), about 0.2224
    // bohr⁻¹, close to the erf default.
    if (terf)
      s += fmt::format("RS-MP2-RPA [terf split] (r0 = {} Å = {} Bohr, ω = 1/(r0·√2) = {} Bohr⁻¹)\n",
                       fixed(r0, 4), fixed(o.r0, 4), fixed(1.0 / (o.r0 * 1.4142135623730951), 4));
    else
      s += fmt::format("RS-MP2-RPA [erf split] (ω = {} Å⁻¹ = {} Bohr⁻¹)\n", fixed(omega_ang, 3),
                       fixed(o.omega, 4));
    s += line("E(MP2, Coulomb)", r.e_mp2_full);
    s += line(fmt::format("E(SR-MP2, {})", sr_label), r.e_sr_mp2);
    s += line(fmt::format("E(LR-MP2, {})", lr_label), r.e_lr_mp2);
    s += line(fmt::format("E(dMP2, {})", lr_label), r.e_dmp2_lr);
    if (o.formulation == rpa::RsMp2RpaFormulation::CoupledRings) {
      // Which optional energies are filled depends on the formulation, so each branch asserts its
      // own pair before dereferencing it.
      QUELIX_ASSERT(r.e_delta_drpa_full && r.e_delta_drpa_sr,
                    "the coupled-rings record carries both ring corrections");
      s += line("E(ΔdRPA, Coulomb)", *r.e_delta_drpa_full);
      s += line(fmt::format("E(ΔdRPA, {})", sr_label), *r.e_delta_drpa_sr);
      s += line("E_corr coupled (T)", r.e_corr);
    } else {
      QUELIX_ASSERT(r.e_drpa_lr && r.e_corr_naive,
                    "the delta-lr record carries the long-range ring energy");
      s += line(fmt::format("E(dRPA, {})", lr_label), *r.e_drpa_lr);
      s += fmt::format("  E_corr naive (A)     = {:>16} Hartree   [diagnostic: misses SR×LR cross "
                       "terms]\n",
                       fixed(*r.e_corr_naive, 10));
      s += line("E_corr Δ-form (B)", r.e_corr);
    }
    s += line("Total energy", r.total_energy);
  }
  return out;
}

}  // namespace quelix::cli
