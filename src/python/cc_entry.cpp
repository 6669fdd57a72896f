// The Python entry points of coupled cluster: each converges its own RHF reference
// (full Coulomb) and runs density-fitted closed-shell CCSD, with (T) on request, or
// spin-orbital CCD, with the auxiliary basis as the fitting set.

#include <optional>
#include <string>
#include <utility>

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
#include "quelix/local/linlccd_amplitude.hpp"
#include "reference.hpp"

namespace quelix::python {

namespace {

using core::fixed;

struct PyCcResult {
  double correlation_energy = 0.0;
  std::optional<double> t_correction;
};

const Signature kRunCcd("run_ccd", {{"mol"}, {"basis_set"}, {"auxbasis"}, {"frozen_core", kNone},
                                    {"k_builder", kNone}, {"memory_budget_gb", kNone}});
const Signature kRunCcsd("run_ccsd", {{"mol"}, {"basis_set"}, {"auxbasis"}, {"frozen_core", kNone},
                                      {"k_builder", kNone}, {"memory_budget_gb", kNone}});
const Signature kRunCcsdT("run_ccsd_t", {{"mol"}, {"basis_set"}, {"auxbasis"},
                                         {"frozen_core", kNone}, {"k_builder", kNone},
                                         {"memory_budget_gb", kNone}});

const Signature kRunLinlccdAmplitude(
    "run_linlccd_amplitude",
    {{"mol"}, {"basis_set"}, {"auxbasis"}, {"variant", kNone}, {"eps", kNone},
     {"frozen_core", kNone}, {"k_builder", kNone}, {"memory_budget_gb", kNone}});

constexpr const char* kLinlccdAmplitudeDoc =
    "Amplitude-threshold LinLCCD on the ragged path: closed-shell linearised coupled-cluster "
    "doubles on localised occupied pairs, keeping the amplitudes whose first-order estimate "
    "reaches eps. variant: \"drivers\" (the driver terms only, equal to RI-MP2), \"hh\" "
    "(hole-hole ladder; the default) or \"full\" (both ladders). eps = 0 anchors on the "
    "canonical spin-orbital LinLCCD of the same variant. Closed shell only. Returns a dict "
    "with e_corr, total_energy, rhf_energy, keep_fraction and cg_iterations.";

py::object run_linlccd_amplitude(const Call& call) {
  // Every argument is converted first; the variant is checked before anything runs.
  Inputs in = read_inputs(call, call.opt_str(6), call.opt_f64(7));
  local::LinlccdAmplitudeOptions opts;
  opts.memory_budget = in.budget;
  opts.eps = call.opt_f64(4).value_or(1e-4);
  opts.frozen_core = call.opt_u64(5).value_or(0);
  const std::optional<std::string> text = call.opt_str(3);
  cc::LadderVariant variant = cc::LadderVariant::Hh;
  if (text) {
    if (*text == "drivers")
      variant = cc::LadderVariant::DriversOnly;
    else if (*text == "full")
      variant = cc::LadderVariant::Full;
    else if (*text != "hh")
      raise_err(QuelixError::general("unknown LinLCCD variant " + core::quoted(*text) +
                                     "; expected \"drivers\", \"hh\", or \"full\""));
  }
  const auto [res, rhf_energy] = held([&] {
    const Reference ref = run_reference_rhf(in);
    return std::pair{local::amplitude_linlccd(ref.mol, ref.basis, ref.aux,
                                           integrals::Operator::coulomb(), ref.scf, opts, variant),
                     ref.scf.energy};
  });
  py::dict out;
  out["e_corr"] = res.e_corr;
  out["total_energy"] = res.total_energy;
  out["rhf_energy"] = rhf_energy;
  out["keep_fraction"] = res.keep_fraction;
  out["cg_iterations"] = res.cg_iterations;
  return std::move(out);
}

enum class Method { Ccd, Ccsd, CcsdT };

// The copied inputs and the options of the call, taken with the lock held.
std::pair<Inputs, cc::CcOptions> read_cc_call(const Call& call) {
  Inputs in = read_inputs(call, call.opt_str(4), call.opt_f64(5));
  cc::CcOptions opts;
  opts.frozen_core = call.opt_u64(3).value_or(0);
  opts.memory_budget = in.budget;
  return {std::move(in), opts};
}

PyCcResult solve(Inputs& in, const cc::CcOptions& opts, Method method) {
  const Reference ref = run_reference_rhf(in);
  const integrals::Operator op = integrals::Operator::coulomb();
  if (method == Method::Ccd)
    return {cc::ccd(ref.mol, ref.basis, ref.aux, op, ref.scf, opts).correlation_energy,
            std::nullopt};
  const cc::CcResult r = cc::ccsd_closed_shell(ref.mol, ref.basis, ref.aux, op, ref.scf, opts);
  PyCcResult res{r.correlation_energy, std::nullopt};
  if (method == Method::CcsdT)
    res.t_correction = cc::ccsd_t_closed_shell(ref.mol, ref.basis, ref.aux, op, ref.scf, r, opts);
  return res;
}

py::object run_cc(const Call& call, Method method) {
  auto [in, opts] = read_cc_call(call);
  // CCSD releases the interpreter lock for the whole computation; CCD keeps it.
  const PyCcResult out = method == Method::Ccd
                             ? held([&] { return solve(in, opts, method); })
                             : run_released([&] { return solve(in, opts, method); });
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
  def_function(m, kRunCcd, "", [](const Call& call) { return run_cc(call, Method::Ccd); });
  def_function(m, kRunCcsd, "", [](const Call& call) { return run_cc(call, Method::Ccsd); });
  def_function(m, kRunCcsdT, "", [](const Call& call) { return run_cc(call, Method::CcsdT); });
}

void register_linlccd_amplitude_function(py::module_& m) {
  def_function(m, kRunLinlccdAmplitude, kLinlccdAmplitudeDoc, run_linlccd_amplitude);
}

}  // namespace quelix::python
