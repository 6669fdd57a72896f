// The restricted reference of the correlated entry points.

#include "reference.hpp"

#include <utility>

#include "classes.hpp"
#include "objects.hpp"
#include "rhf_reference.hpp"
#include "quelix/core/domain.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/memory_budget.hpp"
#include "quelix/core/units.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/scf/rhf.hpp"

namespace quelix::python {

// The refusal comes before the copies, so an open-shell molecule costs no copying. The pointers in
// `a` must already be filled, since they are dereferenced without a test.
void take_inputs(CorrelatedArgs& a, const std::string& entry) {
  refuse_open_shell(a.mol->value, entry);
  Inputs in{a.mol->value, a.basis_set->value, a.aux_set->value,
            reference_settings(a.k_builder, a.budget_bytes), std::nullopt};
  // The settings keep the raw byte count with 0 for automatic, while the drivers read this
  // optional, so the two forms of one budget must stay in step.
  in.budget = core::MemoryBudget{a.budget_bytes}.explicit_bytes();
  a.in = std::move(in);
}

Reference run_reference_rhf(Inputs& in) {
  // Both bases are prepared from the molecule returned here, not from `in.mol`, so this step has
  // to come first.
  core::Molecule mol = set_up_molecule(in.mol, in.basis_set, in.cfg.budget_bytes);
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, in.basis_set);
  integrals::PreparedBasis aux = integrals::PreparedBasis::create(mol, in.aux_set);
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds schwarz = jk::SchwarzBounds::compute(op, basis);
  scf::ScfResult result = scf::solve_rhf(core::ParallelContext{0, 1}, mol, basis, op, schwarz, in.cfg);
  // Thrown before the orbitals are read, so a returned Reference comes from a converged SCF.
  if (!result.converged) throw QuelixError::scf_convergence(result.iterations, result.energy);
  return Reference{std::move(mol), std::move(basis), std::move(aux), ri::kept_orbitals(result)};
}

}  // namespace quelix::python
