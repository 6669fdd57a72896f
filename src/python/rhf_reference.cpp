/*
 * Builds the reference's SCF settings and converges the closed-shell SCF that the RPA entries
 * start from. converge_reference replaces the caller's molecule, prepares both bases from it,
 * bounds the integrals and passes on to solve_restricted_reference, which picks the solver from
 * the settings and throws on non-convergence. No state is kept between calls.
 */
#include "rhf_reference.hpp"

#include "calls.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/ladder.hpp"
#include "quelix/scf/rhf.hpp"

namespace quelix::python {

scf::RhfConfig reference_settings(std::optional<std::string> k_builder,
                                  std::uint64_t budget_bytes) {
  scf::RhfConfig cfg;
  cfg.max_iter = 200;
  cfg.sad_guess = true;
  cfg.k_builder = std::move(k_builder);
  cfg.budget_bytes = budget_bytes;
  return cfg;
}

scf::ScfResult solve_restricted_reference(const core::Molecule& mol,
                                          const integrals::PreparedBasis& basis,
                                          const jk::SchwarzBounds& schwarz,
                                          const scf::RhfConfig& cfg) {
  const integrals::Operator op = integrals::Operator::coulomb();
  const core::ParallelContext ctx{0, 1};
  // The ladder returns a wider record, of which `result` is kept, so both solvers meet the same
  // convergence test below.
  scf::ScfResult scf =
      cfg.functional
          ? scf::solve_rhf_ladder(ctx, mol, basis, op, schwarz, scf::ksdft_ladder(cfg)).result
          : scf::solve_rhf(ctx, mol, basis, op, schwarz, cfg);
  if (!scf.converged) throw QuelixError::scf_convergence(scf.iterations, scf.energy);
  return scf;
}

// `mol` is both input and output: RhfReference does not carry it, so the caller passes its own
// updated copy on to the later steps.
RhfReference converge_reference(core::Molecule& mol, const core::BasisSet& basis_set,
                                const core::BasisSet& aux_set, const scf::RhfConfig& cfg) {
  const integrals::Operator op = integrals::Operator::coulomb();
  // Must precede both PreparedBasis calls, which read the updated molecule.
  mol = set_up_molecule(mol, basis_set, cfg.budget_bytes);
  auto basis = integrals::PreparedBasis::create(mol, basis_set);
  auto aux = integrals::PreparedBasis::create(mol, aux_set);
  const jk::SchwarzBounds schwarz = jk::SchwarzBounds::compute(op, basis);
  scf::ScfResult scf = solve_restricted_reference(mol, basis, schwarz, cfg);
  return RhfReference{std::move(basis), std::move(aux), std::move(scf)};
}

}  // namespace quelix::python
