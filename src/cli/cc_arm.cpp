#include "cc_arm.hpp"

#include <fmt/format.h>

#include "quelix/cc/cc.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::cli {

ArmOutcome run_ccsd_arm(const Config& config, const core::Molecule& mol,
                        const core::BasisSet& basis_set, const integrals::PreparedBasis& basis,
                        const integrals::Operator& op, const scf::ScfResult& reference,
                        std::optional<std::uint64_t> budget_bytes) {
  using core::fixed;
  ArmOutcome out;
  try {
    const std::string aux_name = config.mp2.auxbasis.value_or("cc-pvdz-ri");
    const integrals::PreparedBasis aux =
        integrals::PreparedBasis::create(mol, core::bundled(aux_name));
    cc::CcOptions opts;
    opts.memory_budget = budget_bytes;
    opts.frozen_core = config.mp2.frozen_core;
    // The reference of this arm is always restricted: the spin-adapted driver.
    const cc::CcResult r = cc::ccsd_closed_shell(mol, basis, aux, op, reference, opts);
    out.report = fmt::format("CCSD/{} (aux: {}, spin-adapted) on {}\n", basis_set.name, aux_name,
                             config.molecule.xyz) +
                 fmt::format("  nbasis     = {}\n", basis.nbasis) +
                 "  RHF energy = " + fixed(reference.energy, 10) + " Hartree\n" +
                 "  CCSD corr  = " + fixed(r.correlation_energy, 10) + " Hartree\n" +
                 "  Total      = " + fixed(reference.energy + r.correlation_energy, 10) +
                 " Hartree\n";
  } catch (const QuelixError& e) {
    out.error_line = "error: " + e.display() + "\n";
  }
  return out;
}

}  // namespace quelix::cli
