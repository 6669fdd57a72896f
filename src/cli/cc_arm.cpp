/*
 * Runs the coupled-cluster methods of the command line and turns each result into an ArmOutcome
 * with a report or an error line. Each arm passes a callback to with_aux, which prepares the
 * fitting basis, runs the callback and converts library errors, so the callbacks are left with
 * calling a driver and formatting text. The CCSD and LinLCCD arms use the reference in ArmInputs
 * and share energy_lines; the wB97X-L-V arm gets its Kohn-Sham reference back from its driver.
 * Fitting basis and frozen core come from the [mp2] settings in all three.
 */
#include "cc_arm.hpp"

#include <fmt/format.h>

#include "quelix/cc/cc.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::cli {

namespace {

// Starts from the driver's defaults and replaces only these two settings; a missing budget is
// handed on as missing, not as 0.
cc::CcOptions arm_options(const Config& config, std::optional<std::uint64_t> budget_bytes) {
  cc::CcOptions opts;
  opts.memory_budget = budget_bytes;
  opts.frozen_core = config.mp2.frozen_core;
  return opts;
}

std::string aux_name_of(const Config& config) {
  return core::ri_auxbasis_or_default(config.mp2.auxbasis);
}

// Prepares the auxiliary basis and runs body(out, aux name, aux basis); a library
// error becomes the arm's error line.
template <class F>
ArmOutcome with_aux(const Config& config, const core::Molecule& mol, F&& body) {
  ArmOutcome out;
  try {
    const std::string aux_name = aux_name_of(config);
    const integrals::PreparedBasis aux =
        integrals::PreparedBasis::create(mol, core::bundled(aux_name));
    body(out, aux_name, aux);
  } catch (const QuelixError& e) {
    // Failures in preparing the fitting basis and in the driver both end here. Exceptions of other
    // types pass on to the caller.
    out.error_line = "error: " + e.display() + "\n";
  }
  return out;
}

// The lines after the header: basis size, reference, correlation and their sum.
std::string energy_lines(const integrals::PreparedBasis& basis, const scf::ScfResult& reference,
                         const char* corr_label, double corr) {
  using core::fixed;
  // corr_label is printed as given, so it must bring its own indentation and equals sign. The
  // total adds the unrounded energies and may differ in the last digit from the sum of the two
  // printed ones.
  return fmt::format("  nbasis     = {}\n", basis.nbasis) + "  RHF energy = " +
         fixed(reference.energy, 10) + " Hartree\n" + corr_label + fixed(corr, 10) +
         " Hartree\n" + "  Total      = " + fixed(reference.energy + corr, 10) + " Hartree\n";
}

}  // namespace

ArmOutcome run_ccsd_arm(const ArmInputs& in) {
  const auto& [config, mol, basis_set, basis, op, reference, budget_bytes] = in;
  return with_aux(config, mol, [&](ArmOutcome& out, const std::string& aux_name,
                                   const integrals::PreparedBasis& aux) {
    // The reference of this arm is always restricted: the spin-adapted driver.
    const cc::CcResult r =
        cc::ccsd_closed_shell(mol, basis, aux, op, reference, arm_options(config, budget_bytes));
    out.report = fmt::format("CCSD/{} (aux: {}, spin-adapted) on {}\n", basis_set.name, aux_name,
                             config.molecule.xyz) +
                 energy_lines(basis, reference, "  CCSD corr  = ", r.correlation_energy);
  });
}

ArmOutcome run_linlccd_arm(const ArmInputs& in) {
  const auto& [config, mol, basis_set, basis, op, reference, budget_bytes] = in;
  return with_aux(config, mol, [&](ArmOutcome& out, const std::string& aux_name,
                                   const integrals::PreparedBasis& aux) {
    // Runs after with_aux has prepared the fitting basis but before the driver starts; the early
    // return leaves the report empty.
    if (reference.spin != scf::Spin::Restricted) {
      out.error_line =
          "error: method.kind = \"linlccd\" requires a closed-shell (RHF) reference; for an "
          "open-shell molecule use method.kind = \"uhf\", \"rohf\", \"gw\", \"mp2-v\" or "
          "\"pdep-rpa\"\n";
      return;
    }
    const cc::CcResult r = cc::linlccd(mol, basis, aux, op, reference,
                                       arm_options(config, budget_bytes), cc::LadderVariant::Hh);
    out.report = fmt::format("LinLCCD(hh)/{} (aux: {}) on {}\n", basis_set.name, aux_name,
                             config.molecule.xyz) +
                 energy_lines(basis, reference, "  LinLCCD corr = ", r.correlation_energy);
  });
}

ArmOutcome run_wb97x_l_v_arm(const Config& config, const core::ParallelContext& ctx,
                             const core::Molecule& mol, const core::BasisSet& basis_set,
                             const integrals::PreparedBasis& basis,
                             const jk::SchwarzBounds& schwarz, const std::vector<scf::Rung>& rungs,
                             std::optional<std::uint64_t> budget_bytes) {
  using core::fixed;
  return with_aux(config, mol, [&](ArmOutcome& out, const std::string& aux_name,
                                   const integrals::PreparedBasis& aux) {
    cc::Wb97xLvOptions opts;
    opts.cc = arm_options(config, budget_bytes);
    // Set after arm_options, which would otherwise leave the driver's defaults for the iteration
    // cap and the energy threshold in force.
    opts.cc.max_iter = 100;
    opts.cc.e_conv = 1e-9;
    // An unset key falls back to the value already in opts, so the default is kept in one place,
    // the options type.
    opts.lambda = config.dft.lambda.value_or(opts.lambda);
    opts.omega = config.dft.omega.value_or(opts.omega);
    opts.variant = cc::LadderVariant::Hh;
    const auto [r, ks_reference] = cc::run_wb97x_l_v(ctx, mol, basis, aux, schwarz, rungs, opts);
    // lambda and omega are printed from the driver's result, not from the configuration, so the
    // header shows what the driver returned.
    out.report = fmt::format("wB97X-L-V/{} (aux: {}, lambda={:.4f}, omega={:.4f} Bohr^-1) on {}\n",
                             basis_set.name, aux_name, r.lambda, r.omega, config.molecule.xyz) +
                 fmt::format("  nbasis       = {}\n", basis.nbasis) +
                 fmt::format("  SCF iters    = {}\n", ks_reference.iterations) +
                 "  E_KS         = " + fixed(r.e_ks, 10) + " Hartree\n" +
                 "  E_c LinLCCD  = " + fixed(r.e_c, 10) + " Hartree\n" +
                 "  lambda*E_c   = " + fixed(r.lambda_e_c, 10) + " Hartree\n" +
                 "  Total        = " + fixed(r.total, 10) + " Hartree\n";
  });
}

}  // namespace quelix::cli
