// The Python entry points of the RPA response properties: Hirshfeld-partitioned
// static polarisabilities of a finished closed-shell SCF, and range-separated MP2
// with a long-range RPA correction on a density-fitted RHF reference of its own.

#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "calls.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "rhf_reference.hpp"
#include "rpa_properties_entry.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/units.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/rpa/polarizability.hpp"
#include "quelix/rpa/rs_mp2.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"

namespace quelix::python {

namespace {

using core::fixed;

// Inverse ångström to inverse bohr, and ångström to bohr.

struct PyRsMp2RpaResult {
  rpa::RsMp2RpaResult r;
  double rhf_energy = 0.0;
};

enum Arg : std::size_t {
  kMol = 0, kBasis, kAux, kOmega, kFrozenCore, kKBuilder, kFormulation, kAttenuator, kR0,
  kTerfOmega, kBudget
};

const Signature kRunRsMp2Rpa("run_rs_mp2_rpa",
                             {{"mol"}, {"basis_set"}, {"auxbasis"}, {"omega", kNone},
                              {"frozen_core", kNone}, {"k_builder", kNone},
                              {"formulation", kNone}, {"attenuator", kNone}, {"r0", kNone},
                              {"terf_omega", kNone}, {"memory_budget_gb", kNone}});

py::object run_rs_mp2_rpa(const Call& call) {
  core::Molecule mol = instance_arg<PyMolecule>(call, kMol, "Molecule").value;
  const core::BasisSet basis_set = instance_arg<PyBasisSet>(call, kBasis, "BasisSet").value;
  const core::BasisSet aux_set = instance_arg<PyBasisSet>(call, kAux, "BasisSet").value;
  const auto omega = call.opt_f64(kOmega);
  const auto frozen_core = call.opt_u64(kFrozenCore);
  const auto formulation = call.opt_str(kFormulation);
  const auto attenuator = call.opt_str(kAttenuator);
  const auto r0 = call.opt_f64(kR0);
  const auto terf_omega = call.opt_f64(kTerfOmega);
  scf::RhfConfig cfg = reference_settings(call.opt_str(kKBuilder), call.opt_f64(kBudget));
  cfg.df_j_aux = "def2-universal-jkfit";
  cfg.df_k_aux = "def2-universal-jkfit";
  const RhfReference ref = converge_rhf_reference(call.function(), mol, basis_set, aux_set, cfg);

  // The option texts are read once the reference exists, compared exactly.
  rpa::RsMp2RpaOptions o;
  const std::string form = formulation.value_or("delta-lr");
  if (form == "delta-lr") {
    o.formulation = rpa::RsMp2RpaFormulation::DeltaLr;
  } else if (form == "coupled-rings") {
    o.formulation = rpa::RsMp2RpaFormulation::CoupledRings;
  } else {
    raise(PyExc_ValueError,
          "unknown formulation \"" + form + "\"; expected \"delta-lr\" or \"coupled-rings\"");
  }
  const std::string att = attenuator.value_or("erf");
  if (att == "erf") {
    o.attenuator = rpa::RsMp2Attenuator::ErfSplit;
  } else if (att == "terf") {
    o.attenuator = rpa::RsMp2Attenuator::TerfSplit;
  } else {
    raise(PyExc_ValueError, "unknown attenuator \"" + att + "\"; expected \"erf\" or \"terf\"");
  }
  o.omega = omega ? *omega * core::kSettingPerAngstromToPerBohr : 0.2222544445775211;
  o.r0 = r0 ? *r0 * core::kSettingBohrPerAngstrom : 3.18;
  if (terf_omega) o.terf_omega = *terf_omega * core::kSettingPerAngstromToPerBohr;
  o.frozen_core = frozen_core.value_or(0);
  if (cfg.budget_bytes != 0) o.rpa.memory_budget = cfg.budget_bytes;
  o.rpa.n_quad = 20;
  o.rpa.u0 = 0.5;
  o.rpa.quadrature = rpa::QuadratureScheme::Minimax;
  o.rpa.frozen_core = 0;
  o.rpa.trunc_thresh = 0.0;
  o.rpa.keep_freq_eigenvalues = true;

  return py::cast(run_released([&] {
    PyRsMp2RpaResult out;
    out.r = rpa::rs_mp2_lr_rpa(mol, ref.basis, ref.aux, ref.scf, o);
    out.rhf_energy = ref.scf.energy;
    return out;
  }));
}

const Signature kHirshfeldPolarizability("hirshfeld_polarizability",
                                          {{"mol"}, {"basis_set"}, {"auxbasis"}, {"result"},
                                           {"memory_budget_gb", kNone}});

py::object hirshfeld_polarizability(const Call& call) {
  core::Molecule mol = instance_arg<PyMolecule>(call, 0, "Molecule").value;
  const core::BasisSet& basis_set = instance_arg<PyBasisSet>(call, 1, "BasisSet").value;
  const core::BasisSet& aux_set = instance_arg<PyBasisSet>(call, 2, "BasisSet").value;
  const scf::ScfResult& scf = closed_shell_result(call, 3).scf;
  // The molecule as the SCF saw it: the orbital basis set's core potentials applied.
  mol.apply_ecp(basis_set);
  rpa::PdepRpaOptions o;
  if (const std::uint64_t bytes = scf::budget_bytes_from_gb(call.opt_f64(4)); bytes != 0)
    o.memory_budget = bytes;
  o.n_quad = 20;
  o.u0 = 0.5;
  o.quadrature = rpa::QuadratureScheme::Minimax;
  o.keep_freq_eigenvalues = true;
  std::vector<rpa::Tensor3> atoms;
  try {
    const auto basis = integrals::PreparedBasis::create(mol, basis_set);
    const auto aux = integrals::PreparedBasis::create(mol, aux_set);
    atoms = rpa::pdep_polarizability_hirshfeld(mol, basis, basis_set, aux, scf,
                                               integrals::Operator::coulomb(), o, nullptr);
  } catch (const QuelixError& e) {
    raise_err(e);
  }
  Mat flat(static_cast<Eigen::Index>(atoms.size()), 9);
  for (std::size_t a = 0; a < atoms.size(); ++a)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) flat(static_cast<Eigen::Index>(a), 3 * i + j) = atoms[a][i][j];
  return copy_array(flat).attr("reshape")(static_cast<py::ssize_t>(atoms.size()), 3, 3);
}

}  // namespace

void register_hirshfeld_polarizability_function(py::module_& m) {
  def_function(m, kHirshfeldPolarizability,
               "Per-atom static RPA dipole polarisability tensors (bohr³), shape (n_atoms, 3, "
               "3): the molecular response of the closed-shell SCF `result` in the RI basis "
               "`auxbasis`, split among the atoms by Hirshfeld weights of single-Slater free "
               "atoms on a cube grid (QUELIX_HIRSHFELD_SPACING, QUELIX_HIRSHFELD_MARGIN).",
               hirshfeld_polarizability);
}

void register_rs_mp2_results(py::module_& m) {
  using R = PyRsMp2RpaResult;
  ClassDef<R>(m, "RsMp2RpaResult", "Result of a `run_rs_mp2_rpa` calculation.")
      .attribute("total_energy", nullptr, [](const R& r) { return r.r.total_energy; })
      .attribute("rhf_energy", nullptr, [](const R& r) { return r.rhf_energy; })
      .attribute("e_corr", nullptr, [](const R& r) { return r.r.e_corr; })
      .attribute("e_corr_naive",
                 "Diagnostic naive sum E_MP2[erfc] + E_dRPA[erf] (formulation A).\n"
                 "Only available when `formulation=\"delta-lr\"`; None for coupled-rings.",
                 [](const R& r) { return r.r.e_corr_naive; })
      .attribute("e_mp2_full", nullptr, [](const R& r) { return r.r.e_mp2_full; })
      .attribute("e_sr_mp2", nullptr, [](const R& r) { return r.r.e_sr_mp2; })
      .attribute("e_lr_mp2", nullptr, [](const R& r) { return r.r.e_lr_mp2; })
      .attribute("e_dmp2_lr", nullptr, [](const R& r) { return r.r.e_dmp2_lr; })
      .attribute("e_drpa_lr", "E_dRPA[erf] (DeltaLr only; None for CoupledRings).",
                 [](const R& r) { return r.r.e_drpa_lr; })
      .attribute("e_delta_drpa_full",
                 "ΔdRPA[Coulomb] = E_dRPA[Coulomb] − 2·E_OS[Coulomb] (CoupledRings only).",
                 [](const R& r) { return r.r.e_delta_drpa_full; })
      .attribute("e_delta_drpa_sr",
                 "ΔdRPA[erfc] = E_dRPA[erfc] − 2·E_OS[erfc] (CoupledRings only).",
                 [](const R& r) { return r.r.e_delta_drpa_sr; })
      .str([](const R& r) {
        return "RS-MP2-RPA Total Energy: " + fixed(r.r.total_energy, 10) + " Ha (RHF: " +
               fixed(r.rhf_energy, 10) + ", corr: " + fixed(r.r.e_corr, 10) +
               ", SR-MP2: " + fixed(r.r.e_sr_mp2, 10) + ", LR-MP2: " + fixed(r.r.e_lr_mp2, 10) +
               ")";
      })
      .repr([](const R& r) {
        return "RsMp2RpaResult(total_energy=" + fixed(r.r.total_energy, 10) +
               ", e_corr=" + fixed(r.r.e_corr, 10) + ")";
      });
}

void register_rs_mp2_functions(py::module_& m) {
  def_function(m, kRunRsMp2Rpa, "", run_rs_mp2_rpa);
}

}  // namespace quelix::python
