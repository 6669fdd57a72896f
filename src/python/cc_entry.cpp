// The Python entry points of closed-shell coupled cluster: each converges its own
// RHF reference (full Coulomb) and runs density-fitted CCSD, and (T) on request, with
// the auxiliary basis as the fitting set. The interpreter lock is released for the
// whole computation.

#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "calls.hpp"
#include "cc_entry.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"

namespace quelix::python {

namespace {

using core::fixed;

struct PyCcResult {
  double correlation_energy = 0.0;
  std::optional<double> t_correction;
};

const Signature kRunCcsd("run_ccsd", {{"mol"}, {"basis_set"}, {"auxbasis"}, {"frozen_core", kNone},
                                      {"k_builder", kNone}, {"memory_budget_gb", kNone}});
const Signature kRunCcsdT("run_ccsd_t", {{"mol"}, {"basis_set"}, {"auxbasis"},
                                         {"frozen_core", kNone}, {"k_builder", kNone},
                                         {"memory_budget_gb", kNone}});

py::object run_cc(const Call& call, bool triples) {
  core::Molecule mol = instance_arg<PyMolecule>(call, 0, "Molecule").value;
  const core::BasisSet basis_set = instance_arg<PyBasisSet>(call, 1, "BasisSet").value;
  const core::BasisSet aux_set = instance_arg<PyBasisSet>(call, 2, "BasisSet").value;
  cc::CcOptions opts;
  opts.frozen_core = call.opt_u64(3).value_or(0);
  scf::RhfConfig cfg;
  cfg.max_iter = 200;
  cfg.sad_guess = true;
  cfg.k_builder = call.opt_str(4);
  cfg.budget_bytes = scf::budget_bytes_from_gb(call.opt_f64(5));
  if (cfg.budget_bytes != 0) opts.memory_budget = cfg.budget_bytes;
  const PyCcResult out = run_released([&] {
    mol.apply_ecp(basis_set);
    const auto basis = integrals::PreparedBasis::create(mol, basis_set);
    const auto aux = integrals::PreparedBasis::create(mol, aux_set);
    const integrals::Operator op = integrals::Operator::coulomb();
    const jk::SchwarzBounds schwarz = jk::SchwarzBounds::compute(op, basis);
    const scf::ScfResult ref =
        scf::solve_rhf(core::ParallelContext{0, 1}, mol, basis, op, schwarz, cfg);
    if (!ref.converged) throw QuelixError::scf_convergence(ref.iterations, ref.energy);
    const cc::CcResult r = cc::ccsd_closed_shell(mol, basis, aux, op, ref, opts);
    PyCcResult res{r.correlation_energy, std::nullopt};
    if (triples) res.t_correction = cc::ccsd_t_closed_shell(mol, basis, aux, op, ref, r, opts);
    return res;
  });
  return py::cast(out);
}

}  // namespace

void register_cc_results(py::module_& m) {
  using R = PyCcResult;
  ClassDef<R>(m, "CcResult", nullptr)
      .attribute("correlation_energy", nullptr, [](const R& r) { return r.correlation_energy; })
      .attribute("t_correction", nullptr, [](const R& r) { return r.t_correction; })
      .str([](const R& r) {
        if (!r.t_correction) return "CC Correlation Energy: " + fixed(r.correlation_energy, 10) + " Ha";
        return "CC Correlation Energy: " + fixed(r.correlation_energy, 10) +
               " Ha, (T) correction: " + fixed(*r.t_correction, 10) +
               " Ha, total corr+T: " + fixed(r.correlation_energy + *r.t_correction, 10) + " Ha";
      })
      .repr([](const R& r) {
        if (!r.t_correction) return "CcResult(correlation_energy=" + fixed(r.correlation_energy, 10) + ")";
        return "CcResult(correlation_energy=" + fixed(r.correlation_energy, 10) +
               ", t_correction=" + fixed(*r.t_correction, 10) + ")";
      });
}

void register_cc_functions(py::module_& m) {
  def_function(m, kRunCcsd, "", [](const Call& call) { return run_cc(call, false); });
  def_function(m, kRunCcsdT, "", [](const Call& call) { return run_cc(call, true); });
}

}  // namespace quelix::python
