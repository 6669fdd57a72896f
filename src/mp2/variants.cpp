/*
 * Computes MP2 variants that reweight or attenuate the correlation energy: spin-component scaling,
 * a two-range terfc form, an erfc-attenuated form and the double-hybrid correction. The energy
 * functions validate their settings first, obtain opposite-spin and same-spin parts from the
 * shared RI-MP2 routines, then combine them with the configured scales and add the SCF energy.
 * They differ mainly in the operator passed down and in how the two parts are weighted. The
 * attenuated form can also take a screened route that assembles the three-index factor here.
 */
#include "quelix/mp2/variants.hpp"

#include <cctype>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "quelix/ri/gemm.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/domain.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/integrals/qqr3.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/mp2/rimp2.hpp"

namespace quelix::mp2 {

namespace {

// Only the budget and the frozen core are set; the other fields keep the defaults of RiMp2Config.
ri::RiMp2Config plain_config(std::optional<std::uint64_t> budget, std::uint64_t frozen_core) {
  ri::RiMp2Config c;
  c.memory_budget_bytes = budget;
  c.frozen_core = frozen_core;
  return c;
}

}  // namespace

// The range test is written in negated form so that a value that compares false is refused too.
// Both ends are accepted, so a scale of 0 is a valid way to switch one spin component off.
void require_spin_scale(std::string_view where, std::string_view name, double v) {
  core::require_finite(where, name, v);
  // Published spin-component scales lie between 0 and about 4; a negative scale turns
  // correlation into anti-correlation and one past 10 is a multiple of the correlation
  // energy that no parameterisation of MP2 uses.
  if (!(v >= 0.0 && v <= kMaxSpinScale))
    core::refuse_setting(where, name, ">= 0 and <= 10", core::shortest(v));
}

void validate(const ScsMp2Config& cfg, std::string_view label) {
  require_spin_scale(label, "c_os", cfg.c_os);
  require_spin_scale(label, "c_ss", cfg.c_ss);
}

// The radii are checked before use because scs_mp2_2terfc divides by them. The order test comes
// after the finite test, so it compares ordinary numbers.
void validate(const ScsTwoTerfcConfig& cfg) {
  const auto ok = [](double r) { return std::isfinite(r) && r > 0.0; };
  if (!ok(cfg.r0_1) || !ok(cfg.r0_2)) {
    throw QuelixError::general(fmt::format(
        "scs_mp2_2terfc: r0 values must be finite and > 0 (got r0(1)={} Bohr, r0(2)={} Bohr)",
        core::shortest(cfg.r0_1), core::shortest(cfg.r0_2)));
  }
  // Equal radii are refused as well: both runs would use the same operator and the same-spin
  // difference would vanish.
  if (cfg.r0_1 >= cfg.r0_2) {
    throw QuelixError::general(fmt::format(
        "scs_mp2_2terfc: the midrange r0(2)={} Bohr must exceed the short-range r0(1)={} Bohr "
        "— the same-spin term is the difference E_SS(r0(2)) - E_SS(r0(1)) and inverts sign if "
        "these are swapped.",
        core::shortest(cfg.r0_2), core::shortest(cfg.r0_1)));
  }
  require_spin_scale("scs_mp2_2terfc", "c_os", cfg.c_os);
  require_spin_scale("scs_mp2_2terfc", "c_ss", cfg.c_ss);
}

void validate(const AttenuatedMp2Config& cfg) {
  constexpr std::string_view kLabel = "attenuated_ri_mp2";
  core::require_positive(kLabel, "omega", cfg.omega);
  core::require_finite(kLabel, "scale", cfg.scale);
  // An unset threshold means no screening and needs no check; zero is accepted.
  if (cfg.qqr_threshold) core::require_non_negative(kLabel, "qqr_threshold", *cfg.qqr_threshold);
}

ScsMp2Energies scs_mp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                       const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                       const ScsMp2Config& cfg) {
  validate(cfg, "scs_mp2");
  const RiMp2SpinComponents s =
      ri_mp2_spin_components(mol, basis, aux, integrals::Operator::coulomb(), scf,
                             plain_config(cfg.memory_budget_bytes, cfg.frozen_core));
  ScsMp2Energies e;
  e.e_os = s.e_os;
  e.e_ss = s.e_ss;
  e.e_scs = cfg.c_ss * s.e_ss + cfg.c_os * s.e_os;
  e.e_total = scf.energy + e.e_scs;
  return e;
}

// Runs the spin-component calculation twice, once per radius. The opposite-spin energy comes from
// the short radius alone, while the same-spin energy is what the larger radius adds over the
// shorter one.
ScsTwoTerfcEnergies scs_mp2_2terfc(const core::Molecule& mol,
                                   const integrals::PreparedBasis& basis,
                                   const integrals::PreparedBasis& aux,
                                   const scf::ScfResult& scf, const ScsTwoTerfcConfig& cfg) {
  validate(cfg);
  const ri::RiMp2Config rc = plain_config(cfg.memory_budget_bytes, cfg.frozen_core);
  // The attenuation parameter is tied to the radius as 1 / (sqrt(2) r), so r = 1 Bohr gives about
  // 0.707. Both runs share rc, which keeps the frozen core identical and the difference of
  // energies meaningful.
  const auto run = [&](double r) {
    return ri_mp2_spin_components(
        mol, basis, aux, integrals::Operator::terfc(1.0 / (std::sqrt(2.0) * r), r), scf, rc);
  };
  const RiMp2SpinComponents s1 = run(cfg.r0_1);
  const RiMp2SpinComponents s2 = run(cfg.r0_2);
  ScsTwoTerfcEnergies e;
  e.e_os = s1.e_os;
  // With same-spin energies of -0.10 at r0_1 and -0.25 at r0_2 this gives -0.15, and c_ss then
  // scales only that remainder.
  e.e_ss = s2.e_ss - s1.e_ss;
  e.e_corr = cfg.c_ss * e.e_ss + cfg.c_os * e.e_os;
  e.e_total = scf.energy + e.e_corr;
  return e;
}

// Takes one of two routes to the same pair of spin components, then applies one common scale to
// their sum. The memory budget is passed on in the unscreened route only.
AttenuatedMp2Energies attenuated_ri_mp2(const core::Molecule& mol,
                                        const integrals::PreparedBasis& basis,
                                        const integrals::PreparedBasis& aux,
                                        const scf::ScfResult& scf,
                                        const AttenuatedMp2Config& cfg) {
  validate(cfg);
  const integrals::Operator op = integrals::Operator::erfc_coulomb(cfg.omega);
  SpinComponents s;
  // The test is for presence, not value: a threshold of 0 still takes the screened route.
  if (!cfg.qqr_threshold) {
    const RiMp2SpinComponents r = ri_mp2_spin_components(
        mol, basis, aux, op, scf, plain_config(cfg.memory_budget_bytes, cfg.frozen_core));
    s = {r.e_os, r.e_ss, r.e_os + r.e_ss};
  } else {
    const double t = *cfg.qqr_threshold;
    const std::uint64_t nocc = ri::closed_shell_nocc(mol);
    const std::uint64_t n_act = ri::active_occ(nocc, cfg.frozen_core);
    const Mat& c = scf.mos_r();
    const auto [c_occ, c_vir] = ri::orbital_blocks(c, nocc, cfg.frozen_core);
    // The metric is built with the same attenuated operator as the three-centre integrals below.
    // Dressing with a metric of another operator would not give a consistent fit.
    const Mat linv = ri::cholesky_inverse_sqrt(integrals::coulomb_metric_2c(op, aux));
    const integrals::QqrBounds3 bounds = integrals::QqrBounds3::create(op, mol, basis, aux);
    const integrals::ScreenedEri3 x = integrals::eri3_tensor_screened_qqr(op, basis, aux, bounds, t);
    // With no triples considered the percentage is set to 0, which avoids 0 / 0 in the log line.
    const double pct = x.considered == 0 ? 0.0
                                         : 100.0 * static_cast<double>(x.kept) /
                                               static_cast<double>(x.considered);
    core::write_stderr(fmt::format("attenuated_ri_mp2 screening: {}/{} triples kept ({}%) at thresh={}\n",
                                   x.kept, x.considered, core::fixed(pct, 1), core::exp_form(t)));
    // The half-dressed steps must run in this order: transform the screened integrals to
    // occupied-virtual pairs, then apply linv on the auxiliary axis.
    const ri::Mo3Array y = ri::transform_3center(x.tensor, c_occ, c_vir);
    const ri::Mo3Array b = ri::dress_3index(y, linv);
    const Mat band = b.as_matrix();
    s = spin_components_from_b_ov(band, scf.eps_r(), n_act, static_cast<std::uint64_t>(c_vir.cols()),
                                  cfg.frozen_core, nocc);
  }
  AttenuatedMp2Energies e;
  e.e_os = s.e_os;
  e.e_ss = s.e_ss;
  e.e_unscaled = s.e_os + s.e_ss;
  e.e_corr = cfg.scale * e.e_unscaled;
  e.e_total = scf.energy + e.e_corr;
  return e;
}

DoubleHybridEnergies mp2_double_hybrid(const core::Molecule& mol,
                                       const integrals::PreparedBasis& basis,
                                       const integrals::PreparedBasis& aux,
                                       const scf::ScfResult& scf, const ScsMp2Config& cfg) {
  // An unconverged reference is rejected before the settings are looked at, and the error carries
  // its iteration count and energy.
  if (!scf.converged) throw QuelixError::scf_convergence(scf.iterations, scf.energy);
  validate(cfg, "mp2_double_hybrid");
  const RiMp2SpinComponents s =
      ri_mp2_spin_components(mol, basis, aux, integrals::Operator::coulomb(), scf,
                             plain_config(cfg.memory_budget_bytes, cfg.frozen_core));
  DoubleHybridEnergies e;
  e.e_ks = scf.energy;
  e.e_os = s.e_os;
  e.e_ss = s.e_ss;
  e.e_mp2 = s.e_os + s.e_ss;
  e.c_os = cfg.c_os;
  e.c_ss = cfg.c_ss;
  // e_mp2 above stays unscaled for reporting; only this scaled sum enters e_total. With c_os =
  // c_ss = 0.27 and parts of -0.3 and -0.1 it is -0.108.
  e.e_corr_scaled = cfg.c_os * s.e_os + cfg.c_ss * s.e_ss;
  e.e_total = e.e_ks + e.e_corr_scaled;
  return e;
}

// Matching ignores case, hyphens and underscores, so "DSD-PBEP86" and "dsd_pbep86" both become
// "dsdpbep86". Other characters, spaces included, stay in the key, and an unknown name yields
// nullopt rather than an error.
std::optional<DoubleHybridKind> double_hybrid_kind(std::string_view kind) {
  std::string key;
  // std::tolower needs a value representable as unsigned char, hence the inner cast for characters
  // that are negative as char.
  for (char c : kind)
    if (c != '-' && c != '_') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key == "b2plyp") return DoubleHybridKind{"B2PLYP", 0.27, 0.27};
  if (key == "dsdpbep86") return DoubleHybridKind{"DSD-PBEP86", 0.56, 0.29};
  return std::nullopt;
}

}  // namespace quelix::mp2
