/*
 * Computes an energy from attenuated RI-MP2 plus a VV10 nonlocal term evaluated on the SCF
 * density. The closed-shell and open-shell drivers share one path: check the reference spin,
 * validate the settings and pick the operator, admit the VV10 grid against the memory budget, run
 * MP2, then assemble the total. The cheap refusals are placed ahead of the MP2 step. The
 * attenuator and the VV10 damping have to use the same cutoff and width, and several checks exist
 * to enforce that.
 */
#include "quelix/mp2/att_vv10.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quelix/core/domain.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/dft/density.hpp"
#include "quelix/dft/vv10.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/quadrature/grid.hpp"
#include "quelix/quadrature/lebedev.hpp"

namespace quelix::mp2 {

namespace {

// Renders an unset value as None, so that error messages can show an optional setting either way.
std::string optional_debug(std::optional<double> x) {
  return x ? "Some(" + core::debug_float(*x) + ")" : "None";
}

// The checks made before any integral, and the operator of the MP2 part.
integrals::Operator checked_operator(const char* label, const AttVv10Config& cfg) {
  // Must come first, since the next line divides by r0.
  validate(cfg, label);
  // The default width tied to the cutoff: r0 = 2 Bohr gives about 0.354 per Bohr.
  const double w = 1.0 / (std::sqrt(2.0) * cfg.r0);
  // An explicit omega goes straight to terfc without looking at the attenuator, because validate
  // has already refused omega with any other choice.
  if (cfg.omega) return integrals::Operator::terfc(*cfg.omega, cfg.r0);
  if (cfg.attenuator == Mp2vAttenuator::Terfc) return integrals::Operator::terfc(w, cfg.r0);
  return integrals::Operator::erfc_coulomb(w);
}

// Carries over only the memory budget and the frozen core; the other RI-MP2 settings keep their
// defaults.
ri::RiMp2Config mp2_config(const AttVv10Config& cfg) {
  ri::RiMp2Config c;
  c.memory_budget_bytes = cfg.memory_budget_bytes;
  c.frozen_core = cfg.frozen_core;
  return c;
}

// Every buffer of the VV10 step grows with the grid counts: a radial count of
// 2^32 - 1 fits the grid's type but not any memory, so the grid is admitted against
// the budget before it is built (and before the MP2 part runs).
void check_vv10_grid(const core::Molecule& mol, std::uint64_t nbf, std::uint64_t n_radial,
                     std::uint64_t n_angular, std::optional<std::uint64_t> memory_budget) {
  // An order without a rule is named as such, not as a grid beyond the budget.
  if (!quadrature::lebedev_supported(n_angular)) (void)quadrature::lebedev(n_angular);
  // The products saturate instead of wrapping, so an enormous request cannot turn into a small
  // count that fits the budget. Three atoms with 75 radial and 302 angular points give 67950.
  const std::uint64_t npts = core::sat_mul(
      core::sat_mul(static_cast<std::uint64_t>(mol.atoms.size()), n_radial), n_angular);
  constexpr std::string_view kStage = "att_mp2_vv10 VV10 grid";
  auto plan = core::MemoryPlan::resolve(memory_budget, kStage);
  plan.reserve_sized("grid points and their positions", npts,
                     sizeof(quadrature::GridPoint) + sizeof(integrals::ao_grid::Point),
                     core::ReservationKind::Resident, 1);
  // The factor 4 is one value and three gradient components per basis function; 100 functions on
  // 67950 points come to 27180000 numbers.
  plan.reserve("basis values and gradients on the grid", core::sat_mul(npts, 4 * nbf),
               core::ReservationKind::Resident);
  // Density, its gradient and sigma, and the kernel's per-point terms and potentials.
  plan.reserve("density and VV10 kernel terms", core::sat_mul(npts, 12),
               core::ReservationKind::Resident);
  plan.check();
}

// Shared last stage of both drivers, run after MP2 has finished. The variant keeps the spin
// components in their own type, while the code here needs only the e_corr that both alternatives
// have.
AttMp2Vv10Energies assemble(const core::Molecule& mol, const core::BasisSet& basis_set,
                            const scf::ScfResult& scf, const AttVv10Config& cfg,
                            std::variant<ClosedShellMp2Parts, OpenShellMp2Parts> parts) {
  // The damping may leave its omega unset, but if it carries one it must equal cfg.omega exactly.
  // A damping omega of 0.4 with cfg.omega unset is refused as well.
  if (const auto* t = std::get_if<Vv10DampingTerfc>(&cfg.vv10_damping);
      t && t->omega_bohr_inv && (!cfg.omega || *cfg.omega != *t->omega_bohr_inv))
    throw QuelixError::general(fmt::format(
        "AttVv10Config: vv10_damping carries omega_bohr_inv = Some({}) but config.omega = {}. Eq. "
        "11 requires the SAME (r0, omega) in the MP2 attenuator and the VV10 damping — set "
        "AttVv10Config.omega (the damping follows in lockstep) instead of setting the damping's "
        "omega directly.",
        core::debug_float(*t->omega_bohr_inv), optional_debug(cfg.omega)));
  AttMp2Vv10Energies out;
  out.e_mp2 = std::visit([](const auto& p) { return p.e_corr; }, parts);
  out.components = parts;
  out.e_ref = scf.energy;
  // The omega passed on is the one in cfg, so the damping uses the attenuator's explicit width
  // when there is one.
  const auto [e_nl, n] = vv10_energy_on_density(mol, basis_set, scf.density, cfg.c, cfg.b,
                                                cfg.vv10_damping, cfg.omega, cfg.nlc_n_radial,
                                                cfg.nlc_n_angular, cfg.memory_budget_bytes);
  out.e_vv10 = e_nl;
  out.n_points = n;
  out.e_total = (out.e_mp2 + out.e_ref) + e_nl;
  // A non-finite part is a failed evaluation, never an energy to report.
  for (const auto& [name, v] : {std::pair<const char*, double>{"VV10 E_nl", e_nl},
                                {"attenuated MP2 correlation", out.e_mp2},
                                {"total energy", out.e_total}})
    if (!std::isfinite(v))
      throw QuelixError::general(fmt::format("att_mp2_vv10: the {} is not finite ({})", name,
                                             core::shortest(v)));
  out.reference_spin = scf.spin;
  return out;
}

}  // namespace

// Checks settings only, with no molecule or integrals needed. The label names the calling entry
// point in most of the messages.
void validate(const AttVv10Config& cfg, std::string_view label) {
  // Written as a negated condition so that NaN is refused along with zero, negative and infinite
  // values.
  if (!(std::isfinite(cfg.r0) && cfg.r0 > 0.0))
    throw QuelixError::general(
        fmt::format("{}: r0 must be finite and > 0 (got {} Bohr)", label, core::shortest(cfg.r0)));
  // Unset is valid and means the width derived from r0, so these checks apply only to an explicit
  // value.
  if (cfg.omega) {
    if (!(std::isfinite(*cfg.omega) && *cfg.omega > 0.0))
      throw QuelixError::general(fmt::format(
          "{}: omega must be finite and > 0 (got {} Bohr^-1); use None for the curvature-linked "
          "width 1/(r0*sqrt(2))",
          label, core::shortest(*cfg.omega)));
    if (cfg.attenuator != Mp2vAttenuator::Terfc)
      throw QuelixError::general(fmt::format(
          "{}: a decoupled omega applies to the terfc attenuator only; the erfc control's width "
          "is 1/(r0*sqrt(2)) by definition. Drop omega or switch the attenuator to terfc.",
          label));
  }
  // The damping must sit at the attenuator's own cutoff: a different r0 would damp
  // the VV10 term where the MP2 part is not attenuated (or the reverse).
  if (const auto* t = std::get_if<Vv10DampingTerfc>(&cfg.vv10_damping); t && t->r0_bohr != cfg.r0)
    throw QuelixError::general(fmt::format(
        "AttVv10Config: vv10_damping carries r0_bohr = {} but config.r0 = {}. Eq. 11 requires the "
        "SAME (r0, omega) in the MP2 attenuator and the VV10 damping — set AttVv10Config.r0 (the "
        "damping follows in lockstep) instead of setting the damping's r0 directly.",
        core::debug_float(t->r0_bohr), core::debug_float(cfg.r0)));
  core::require_positive(label, "b", cfg.b);
  // Published VV10 b values lie between about 5 and 16. The kernel's constant term
  // grows as b^(-3/2) and overflows to a NaN energy for a tiny b, and past 100 the
  // nonlocal term has vanished: outside [0.1, 100] the result is no VV10 correction.
  if (!(cfg.b >= 0.1 && cfg.b <= 100.0))
    core::refuse_setting(label, "b", ">= 0.1 and <= 100", core::shortest(cfg.b));
  // Zero is accepted for C, unlike for b.
  core::require_non_negative(label, "C", cfg.c);
  core::require_count(label, "nlc_n_radial", cfg.nlc_n_radial);
  core::require_count(label, "nlc_n_angular", cfg.nlc_n_angular);
  // The grid takes 32-bit counts: a larger value must not wrap to a small one.
  constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  // These counts are later cast to 32 bits: 4294967346 would silently become a grid count of 50.
  for (const auto& [name, n] : {std::pair<const char*, std::uint64_t>{"nlc_n_radial", cfg.nlc_n_radial},
                                {"nlc_n_angular", cfg.nlc_n_angular}})
    if (n > kMaxCount)
      core::refuse_setting(label, name, ">= 1 and <= 4294967295", std::to_string(n));
}

// Returns the nonlocal energy and the number of grid points used. It does not call validate, so a
// direct caller has to pass counts that fit in 32 bits and a sensible b and C.
std::pair<double, std::uint64_t> vv10_energy_on_density(
    const core::Molecule& mol, const core::BasisSet& basis_set, const Mat& density, double c,
    double b, const Vv10Damping& damping, std::optional<double> omega, std::uint64_t n_radial,
    std::uint64_t n_angular, std::optional<std::uint64_t> memory_budget) {
  // The drivers have made this check already; it is repeated because this function can also be
  // called without them. The row count of the density stands in for the number of basis functions.
  check_vv10_grid(mol, static_cast<std::uint64_t>(density.rows()), n_radial, n_angular,
                  memory_budget);
  // No pruning is asked for, in line with the memory estimate, which multiplies the full radial
  // and angular counts.
  const std::vector<quadrature::GridPoint> grid = quadrature::build_atomic_grid(
      mol, {static_cast<std::uint32_t>(n_radial), static_cast<std::uint32_t>(n_angular),
            quadrature::PruneScheme::None});
  // Kept in grid order, so that basis values and densities line up by index with the grid points
  // used again in the energy call.
  std::vector<integrals::ao_grid::Point> pts;
  pts.reserve(grid.size());
  for (const auto& p : grid) pts.push_back(p.xyz);
  integrals::ao_grid::AoValues v;
  // Turns the evaluator's own exception into the library's general error, adding which step
  // failed.
  try {
    v = integrals::ao_grid::eval_basis_and_grad_on_points(mol, basis_set, pts);
  } catch (const integrals::ao_grid::GtoEvalError& e) {
    throw QuelixError::general("att_mp2_vv10 AO grid evaluation: " + e.gto_debug());
  }
  // The block holds raw pointers into v, so v has to stay alive and unresized during this call.
  const dft::DensityGrid rho =
      dft::eval_density_closed(density, dft::AoBlock{v.values.data(), v.gradients.data(), v.nbf, v.npts});
  // Stays at its defaults unless terfc damping was chosen. The width comes from the omega argument
  // and not from the one inside the damping variant, which assemble has already compared with
  // cfg.omega.
  dft::Vv10Damping d;
  if (const auto* t = std::get_if<Vv10DampingTerfc>(&damping)) {
    d.terfc = true;
    d.r0 = t->r0_bohr;
    d.omega_bohr_inv = omega;
  }
  const dft::Vv10Damped r =
      dft::compute_vv10_damped_energy_and_potentials(grid, rho, dft::Vv10Params{c, b}, d);
  return {r.energy, grid.size()};
}

// Only a restricted reference is accepted, and this is tested before the settings, so a wrong
// reference is reported first even if the settings are also bad.
AttMp2Vv10Energies att_mp2_vv10(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                const core::BasisSet& basis_set,
                                const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                                const AttVv10Config& cfg) {
  if (scf.spin != scf::Spin::Restricted)
    throw QuelixError::general(fmt::format(
        "att_mp2_vv10 requires a closed-shell restricted (RHF) reference, got {}. Use "
        "u_att_mp2_vv10 for UHF/ROHF references — but note that the published (r0, b, C) were "
        "fitted on closed-shell S66 only, so open-shell MP2-V is unparameterized extrapolation.",
        scf::spin_name(scf.spin)));
  const integrals::Operator op = checked_operator("att_mp2_vv10", cfg);
  // Done here as well as inside the VV10 step, so that a grid beyond the budget fails before the
  // MP2 work is spent.
  check_vv10_grid(mol, static_cast<std::uint64_t>(scf.density.rows()), cfg.nlc_n_radial,
                  cfg.nlc_n_angular, cfg.memory_budget_bytes);
  const RiMp2SpinComponents r = ri_mp2_spin_components(mol, basis, aux, op, scf, mp2_config(cfg));
  return assemble(mol, basis_set, scf, cfg, ClosedShellMp2Parts{r.e_os, r.e_ss, r.e_corr});
}

// Mirror of the closed-shell driver: anything but a restricted reference passes, and the same-spin
// energy is kept as separate alpha and beta parts.
AttMp2Vv10Energies u_att_mp2_vv10(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                  const core::BasisSet& basis_set,
                                  const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                                  const AttVv10Config& cfg) {
  if (scf.spin == scf::Spin::Restricted)
    throw QuelixError::general(
        "u_att_mp2_vv10 requires an open-shell (UHF or ROHF) reference, got Restricted. Use "
        "att_mp2_vv10 for closed-shell references — routing a restricted result through the "
        "unrestricted path would silently take the alpha orbitals as if they were an independent "
        "spin channel.");
  const integrals::Operator op = checked_operator("u_att_mp2_vv10", cfg);
  // Same early admission as in the closed-shell driver, with the grid sized from the SCF density's
  // dimension.
  check_vv10_grid(mol, static_cast<std::uint64_t>(scf.density.rows()), cfg.nlc_n_radial,
                  cfg.nlc_n_angular, cfg.memory_budget_bytes);
  const URiMp2Result r = u_ri_mp2(mol, basis, aux, op, scf, mp2_config(cfg));
  return assemble(mol, basis_set, scf, cfg,
                  OpenShellMp2Parts{r.e_ss_aa, r.e_ss_bb, r.e_os, r.e_corr});
}

}  // namespace quelix::mp2
