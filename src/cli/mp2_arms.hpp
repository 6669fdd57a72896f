#pragma once
// The MP2-family arms of the command line: each resolves the auxiliary basis from
// [mp2], fills one driver's settings, runs it on the converged reference and
// formats the report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelix/cli/config.hpp"
#include "quelix/core/basis.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/ladder.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::cli {

// Kinds served here: rimp2, mp3, scs-mp2, att-rimp2, scs-mp2-2terfc, laplace-mp2,
// laplace-sos-mp2, mp2-v.
bool is_mp2_arm_kind(std::string_view kind);

// What an arm produced: the report for standard output, lines for standard error
// written before it, or the one error line (with "error: " and the newline) that ends
// the run with status 1.
struct ArmOutcome {
  std::string report;
  std::string warnings;
  std::optional<std::string> error_line;
};

// What an arm on the run's converged reference reads: the settings, the molecule
// and its basis (as given and prepared), the operator, the reference and the
// memory budget.
struct ArmInputs {
  const Config& config;
  const core::Molecule& mol;
  const core::BasisSet& basis_set;
  const integrals::PreparedBasis& basis;
  const integrals::Operator& op;
  const scf::ScfResult& reference;
  std::optional<std::uint64_t> budget_bytes;
};

// The double hybrids "b2plyp" and "dsd-pbep86": the Kohn-Sham reference from
// `rungs` (the caller's Kohn-Sham ladder over the double hybrid's settings), then the
// scaled MP2 term.
ArmOutcome run_double_hybrid_arm(const Config& config, const core::Molecule& mol,
                                 const core::BasisSet& basis_set,
                                 const integrals::PreparedBasis& basis,
                                 const integrals::Operator& op, const jk::SchwarzBounds& schwarz,
                                 const std::vector<scf::Rung>& rungs,
                                 std::optional<std::uint64_t> budget_bytes);

ArmOutcome run_mp2_arm(const ArmInputs& in);

}  // namespace quelix::cli
