#pragma once
// The eigenpotential RPA arm of the command line: the correlation energy on the
// reference, its report, the eigenpotential cube files and the NPZ property bundle.
// `ctx` and `settings` (the reference's SCF settings) drive the free-atom runs.

#include <span>

#include "mp2_arms.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"

namespace quelix::cli {

// The screening's numeric domains with the file's values (the defaults where it sets
// none): the error line of a value outside them, else nullopt. Read before any work.
std::optional<std::string> screening_domain_problem(const RpaCfg& rpa);

// A file the run reads, which none of its outputs may replace.
struct RunInput {
  std::string path;   // as the input names it
  std::string label;  // how a refusal names it
};

// The pdep-rpa input read before the reference SCF: the screening's domains, the output
// files (each writable, none of them one of `inputs`, the files the run reads, nor
// another output of the run), the cube grid and its memory on `mol`, and the C6 choice of
// the property bundle. The error line, or nullopt.
std::optional<std::string> pdep_rpa_input_problem(const Config& config,
                                                  std::span<const RunInput> inputs,
                                                  const core::Molecule& mol);

// `reference` is restricted for a closed-shell molecule and unrestricted otherwise.
ArmOutcome run_pdep_rpa_arm(const Config& config, const core::Molecule& mol,
                            const core::BasisSet& basis_set, const integrals::PreparedBasis& basis,
                            const integrals::Operator& op, const scf::ScfResult& reference,
                            std::optional<std::uint64_t> budget_bytes,
                            const core::ParallelContext& ctx, const scf::RhfConfig& settings);

}  // namespace quelix::cli
