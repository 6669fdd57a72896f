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
#include "quelix/core/domain.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/local/linlccd_amplitude.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "entry_table.hpp"
#include "reference.hpp"

namespace quelix::python {

namespace {

using core::fixed;

// An empty t_correction means that no triples were computed, which a stored 0.0 could not express.
struct PyCcResult {
  double correlation_energy = 0.0;
  std::optional<double> t_correction;
};

// Deriving from the options struct lets the keyword table write straight into its members, and
// lets the solver step copy the options out of the arguments by a plain assignment.
struct CcArgs : CorrelatedArgs, cc::CcOptions {};
struct LinlccdArgs : CorrelatedArgs, local::LinlccdAmplitudeOptions {
  // Holds the caller's text; the solver reads only ladder, which check_linlccd_amplitude derives
  // from it.
  std::optional<std::string> variant;  // absent: "hh"
  cc::LadderVariant ladder = cc::LadderVariant::Hh;
};

// The keywords of the three CC entries, the table of each made from them.
EntryTable<CcArgs> cc_table(const char* name) {
  using K = CorrelatedKeywords<CcArgs>;
  // The three CC tables differ only in the entry name, so a keyword added here appears in run_ccd,
  // run_ccsd and run_ccsd_t alike.
  return EntryTable<CcArgs>(name, {K::mol(), K::basis_set(), K::auxbasis(),
                                   K::field("frozen_core", &cc::CcOptions::frozen_core),
                                   K::k_builder(), K::memory_budget_gb()});
}
const EntryTable<CcArgs> kRunCcd = cc_table("run_ccd");
const EntryTable<CcArgs> kRunCcsd = cc_table("run_ccsd");
const EntryTable<CcArgs> kRunCcsdT = cc_table("run_ccsd_t");

using LlK = CorrelatedKeywords<LinlccdArgs>;
const EntryTable<LinlccdArgs> kRunLinlccdAmplitude(
    "run_linlccd_amplitude",
    {LlK::mol(), LlK::basis_set(), LlK::auxbasis(), LlK::field("variant", &LinlccdArgs::variant),
     LlK::field("eps", &local::LinlccdAmplitudeOptions::eps),
     LlK::field("frozen_core", &local::LinlccdAmplitudeOptions::frozen_core), LlK::k_builder(),
     LlK::memory_budget_gb()});

constexpr const char* kLinlccdAmplitudeDoc =
    "Amplitude-threshold LinLCCD on the ragged path: closed-shell linearised coupled-cluster "
    "doubles on localised occupied pairs, keeping the amplitudes whose first-order estimate "
    "reaches eps. variant: \"drivers\" (the driver terms only, equal to RI-MP2), \"hh\" "
    "(hole-hole ladder; the default) or \"full\" (both ladders). eps = 0 anchors on the "
    "canonical spin-orbital LinLCCD of the same variant. Closed shell only. Returns a dict "
    "with e_corr, total_energy, rhf_energy, keep_fraction and cg_iterations.";

// The variant is checked before anything runs.
void check_linlccd_amplitude(LinlccdArgs& a) {
  // Must run before the compute step, which dereferences a.in without testing it.
  take_inputs(a, kRunLinlccdAmplitude.signature().name());
  // An amplitude threshold that is negative or not finite keeps no defined pair space.
  core::require_threshold_below("linlccd_amplitude", "eps", a.eps, 1.0);
  // Without a variant, ladder keeps its initial value Hh.
  if (!a.variant) return;
  const std::string& text = *a.variant;
  // The match is exact, so "HH" is refused. "hh" needs no branch, as ladder already holds Hh; a
  // change of that default would need one here.
  if (text == "drivers")
    a.ladder = cc::LadderVariant::DriversOnly;
  else if (text == "full")
    a.ladder = cc::LadderVariant::Full;
  else if (text != "hh")
    throw QuelixError::general("unknown LinLCCD variant " + core::quoted(text) +
                               "; expected \"drivers\", \"hh\", or \"full\"");
}

std::pair<local::AmplitudeLinlccdResult, double> compute_linlccd_amplitude(LinlccdArgs& a) {
  // The reference is converged anew on each call and supplies the molecule, both basis sets and
  // the orbitals to the solver below.
  const Reference ref = run_reference_rhf(*a.in);
  // Copies just the options part of the arguments; the budget is then set from the inputs, since
  // it is not among the option fields the table fills.
  local::LinlccdAmplitudeOptions opts = a;
  opts.memory_budget = a.in->budget;
  return {local::amplitude_linlccd(ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(),
                                ref.scf, opts, a.ladder),
          ref.scf.energy};
}

// Dict building is kept out of the compute step, which handles C++ values only. The RHF energy
// travels beside the result as the second half of the pair.
py::object pack_linlccd_amplitude(std::pair<local::AmplitudeLinlccdResult, double>&& out) {
  const auto& [res, rhf_energy] = out;
  py::dict d;
  d["e_corr"] = res.e_corr;
  d["total_energy"] = res.total_energy;
  d["rhf_energy"] = rhf_energy;
  d["keep_fraction"] = res.keep_fraction;
  d["cg_iterations"] = res.cg_iterations;
  return d;
}

enum class Method { Ccd, Ccsd, CcsdT };

void check_cc(CcArgs& a, const EntryTable<CcArgs>& table) {
  take_inputs(a, table.signature().name());
}

PyCcResult solve(CcArgs& a, Method method) {
  const Reference ref = run_reference_rhf(*a.in);
  cc::CcOptions opts = a;
  opts.memory_budget = a.in->budget;
  const integrals::Operator op = integrals::Operator::coulomb();
  // CCD leaves here, so the CCSD solver below runs for the other two methods only.
  if (method == Method::Ccd)
    return {cc::ccd(ref.mol, ref.basis, ref.aux, op, ref.scf, opts).correlation_energy,
            std::nullopt};
  const cc::CcResult r = cc::ccsd_closed_shell(ref.mol, ref.basis, ref.aux, op, ref.scf, opts);
  PyCcResult res{r.correlation_energy, std::nullopt};
  // The triples step takes the CCSD result r as input, so it has to follow that solve and use the
  // same reference and options. Its energy is stored apart and is not added to correlation_energy.
  if (method == Method::CcsdT)
    res.t_correction = cc::ccsd_t_closed_shell(ref.mol, ref.basis, ref.aux, op, ref.scf, r, opts);
  return res;
}

}  // namespace

void register_cc_results(py::module_& m) {
  using R = PyCcResult;
  // The class and its members are given no doc text. The text forms below test t_correction before
  // dereferencing it.
  ClassDef<R>(m, "CcResult", nullptr)
      .member("correlation_energy", nullptr, &R::correlation_energy)
      .member("t_correction", nullptr, &R::t_correction)
      .str([](const R& r) {
        if (!r.t_correction)
          return "CC Correlation Energy: " + fixed(r.correlation_energy, 10) + " Ha";
        // The sum is formed only for printing: -0.2 and -0.005 show a total of -0.2050000000 Ha,
        // while the attributes keep the two parts.
        return "CC Correlation Energy: " + fixed(r.correlation_energy, 10) +
               " Ha, (T) correction: " + fixed(*r.t_correction, 10) +
               " Ha, total corr+T: " + fixed(r.correlation_energy + *r.t_correction, 10) + " Ha";
      })
      .repr([](const R& r) {
        if (!r.t_correction)
          return "CcResult(correlation_energy=" + fixed(r.correlation_energy, 10) + ")";
        return "CcResult(correlation_energy=" + fixed(r.correlation_energy, 10) +
               ", t_correction=" + fixed(*r.t_correction, 10) + ")";
      });
}

void register_cc_functions(py::module_& m) {
  // The check receives the same table the entry is defined with, so the inputs are taken under the
  // name the caller used. The result reaches Python as a CcResult, so register_cc_results must
  // have run before a call returns.
  def_entry(
      m, kRunCcd, "", [](CcArgs& a) { check_cc(a, kRunCcd); },
      [](CcArgs& a) { return solve(a, Method::Ccd); }, AsIs{});
  def_entry(
      m, kRunCcsd, "", [](CcArgs& a) { check_cc(a, kRunCcsd); },
      [](CcArgs& a) { return solve(a, Method::Ccsd); }, AsIs{});
  def_entry(
      m, kRunCcsdT, "", [](CcArgs& a) { check_cc(a, kRunCcsdT); },
      [](CcArgs& a) { return solve(a, Method::CcsdT); }, AsIs{});
}

void register_linlccd_amplitude_function(py::module_& m) {
  // Unlike the CC entries, this one ends in a packing function, so callers get a plain dict and no
  // result class has to be registered.
  def_entry(m, kRunLinlccdAmplitude, kLinlccdAmplitudeDoc, check_linlccd_amplitude,
            compute_linlccd_amplitude, pack_linlccd_amplitude);
}

}  // namespace quelix::python
