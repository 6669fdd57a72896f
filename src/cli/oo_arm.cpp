/*
 * Runs the orbital-optimised RI-MP2 calculation for the command line and turns its result into an
 * ArmOutcome. Control goes straight down: the auxiliary basis is chosen and prepared for the
 * molecule, the settings are copied over, oo_ri_mp2 does the work and the report is built from its
 * result. Nothing is printed here. Success fills report, while a QuelixError from one of these
 * steps fills error_line and leaves report empty.
 */
#include "oo_arm.hpp"

#include <fmt/format.h>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/mp2/oo_rimp2.hpp"

namespace quelix::cli {

ArmOutcome run_oo_rimp2_arm(const ArmInputs& in, const jk::SchwarzBounds& bounds,
                            const core::ExternalPotential* ext, bool verbose) {
  // The names bind by position, so they must follow the member order of ArmInputs, and a field
  // added there needs a name here.
  const auto& [config, mol, basis_set, basis, op, reference, budget_bytes] = in;
  ArmOutcome out;
  try {
    const std::string aux_name = core::ri_auxbasis_or_default(config.mp2.auxbasis);
    const integrals::PreparedBasis aux =
        integrals::PreparedBasis::create(mol, core::bundled(aux_name));
    mp2::OoRiMp2Config cfg;
    cfg.memory_budget_bytes = budget_bytes;
    cfg.frozen_core = config.mp2.frozen_core;
    cfg.verbose = verbose;
    const mp2::OoRiMp2Result r =
        mp2::oo_ri_mp2(mol, basis, aux, op, bounds, reference, cfg, ext);
    out.report = fmt::format("OO-RI-MP2/{} (aux: {}) on {}\n", basis_set.name, aux_name,
                             config.molecule.xyz) +
                 fmt::format("  nbasis     = {}\n", basis.nbasis) +
                 fmt::format("  converged  = {}\n", r.converged ? "true" : "false") +
                 fmt::format("  iterations = {}\n", r.iterations) +
                 "  grad_norm  = " + core::exp_fixed(r.grad_norm, 2) + "\n" +
                 "  HF energy  = " + core::fixed(r.hf_energy, 10) + " Hartree\n" +
                 "  MP2 corr   = " + core::fixed(r.mp2_corr, 10) + " Hartree\n" +
                 "  Total      = " + core::fixed(r.total_energy, 10) + " Hartree\n";
  } catch (const QuelixError& e) {
    out.error_line = "error: " + e.display() + "\n";
  }
  return out;
}

}  // namespace quelix::cli
