// The restricted reference of the correlated entry points.

#include "reference.hpp"

#include <utility>

#include "classes.hpp"
#include "objects.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/scf/rhf.hpp"

namespace quelix::python {

Inputs read_inputs(const Call& call, std::optional<std::string> k_builder,
                   std::optional<double> budget_gb) {
  const auto& mol = instance_arg<PyMolecule>(call, kMol, "Molecule");
  const auto& basis = instance_arg<PyBasisSet>(call, kBasis, "BasisSet");
  const auto& aux = instance_arg<PyBasisSet>(call, kAux, "BasisSet");
  refuse_open_shell(mol.value, call.function());
  Inputs in{mol.value, basis.value, aux.value, scf::RhfConfig{}, std::nullopt};
  in.cfg.max_iter = 200;
  in.cfg.sad_guess = true;
  in.cfg.k_builder = std::move(k_builder);
  in.cfg.budget_bytes = scf::budget_bytes_from_gb(budget_gb);
  if (in.cfg.budget_bytes != 0) in.budget = in.cfg.budget_bytes;
  return in;
}

Reference run_reference_rhf(Inputs& in) {
  core::Molecule mol = with_core_potentials(in.mol, in.basis_set);
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, in.basis_set);
  integrals::PreparedBasis aux = integrals::PreparedBasis::create(mol, in.aux_set);
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds schwarz = jk::SchwarzBounds::compute(op, basis);
  scf::ScfResult result = scf::solve_rhf(core::ParallelContext{0, 1}, mol, basis, op, schwarz, in.cfg);
  if (!result.converged) throw QuelixError::scf_convergence(result.iterations, result.energy);
  return Reference{std::move(mol), std::move(basis), std::move(aux), ri::kept_orbitals(result)};
}

}  // namespace quelix::python
