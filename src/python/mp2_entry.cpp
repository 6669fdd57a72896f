// The Python entry points of the MP2 family: each runs its own closed-shell RHF
// reference (full Coulomb, no density fitting) and then one correlated driver with
// the auxiliary basis as the RI fitting set.

#include <cctype>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "arrays.hpp"
#include "calls.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "entry_table.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "rhf_reference.hpp"
#include "quelix/core/domain.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/units.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/local/local.hpp"
#include "quelix/mp2/att_vv10.hpp"
#include "quelix/mp2/boys.hpp"
#include "quelix/mp2/laplace.hpp"
#include "quelix/mp2/mp3.hpp"
#include "quelix/mp2/oo_rimp2.hpp"
#include "quelix/mp2/options.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/mp2/variants.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/ladder.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/validate.hpp"
#include "quelix/jk/fock_select.hpp"
#include "reference.hpp"

namespace quelix::python {

namespace {

using core::fixed;

// --- result records ------------------------------------------------------------

struct PyRiMp2Result {
  // This record is filled by position in compute_rimp2 and compute_terfc_rimp2. Its members are
  // all doubles, so a changed order would still compile and put energies under the wrong names.
  // The same rule holds for the other energy records below.
  double total_energy = 0.0;
  double rhf_energy = 0.0;
  double mp2_corr = 0.0;
};
// Holds the state of the orbital loop next to the energies, because a run that stops at max_iter
// is returned and not raised; a caller has to read converged before trusting total_energy.
struct PyOoRiMp2Result {
  double total_energy = 0.0;
  double hf_energy = 0.0;
  double mp2_corr = 0.0;
  std::uint64_t iterations = 0;
  double grad_norm = 0.0;
  bool converged = false;
};
// Shared by run_scs_mp2 and run_scs_mp2_2terfc, so a member added here has to be filled in both
// compute functions.
struct PyScsMp2Result {
  double total_energy = 0.0;
  double rhf_energy = 0.0;
  // Scaled sum, while e_os and e_ss below are unscaled in run_scs_mp2. With c_os = 1.2, c_ss =
  // 1/3, e_os = -0.15 and e_ss = -0.06 it is -0.18 - 0.02 = -0.20 hartree.
  double scs_corr = 0.0;
  double e_os = 0.0;
  double e_ss = 0.0;
};
struct PyMp2VResult {
  double total_energy = 0.0;
  double rhf_energy = 0.0;
  double att_mp2_corr = 0.0;
  double vv10_e_nl = 0.0;
  double e_os = 0.0;
  double e_ss = 0.0;
  std::uint64_t n_nlc_points = 0;
};
// Carries the two spin coefficients along with the energies: they come from the chosen kind and
// not from a keyword, so the result is where the caller sees them.
struct PyDoubleHybridResult {
  double total_energy = 0.0;
  double e_ks = 0.0;
  double e_corr_scaled = 0.0;
  double e_os = 0.0;
  double e_ss = 0.0;
  double c_os = 0.0;
  double c_ss = 0.0;
};
// Has no separate reference energy; a caller gets it as total_energy - mp2_corr.
struct PyLaplaceMp2Result {
  double total_energy = 0.0;
  double mp2_corr = 0.0;
  double e_os = 0.0;
  double e_ss = 0.0;
};
// The method's choices (formulation, c_os, n_quad) are stored with the energies, so a result still
// tells how it was made when the keywords were left at their defaults.
struct PySosMp2Result {
  std::string formulation;
  double total_energy = 0.0;
  double rhf_energy = 0.0;
  double sos_corr = 0.0;
  double e_os = 0.0;
  double c_os = 0.0;
  std::uint64_t n_quad = 0;
};
struct PyAttenuatedMp2Result {
  double total_energy = 0.0;
  double rhf_energy = 0.0;
  double mp2_corr = 0.0;
  double e_os = 0.0;
  double e_ss = 0.0;
};
struct PyMp3Result {
  double e_hf = 0.0;
  double e_mp2 = 0.0;
  double e_mp3 = 0.0;
  double e_corr = 0.0;
  double e_total = 0.0;
};

// Angstrom and inverse-Angstrom options of the attenuated methods.
double bohr_from_angstrom(double x) { return x * core::kSettingBohrPerAngstrom; }
// An inverse length takes the inverse factor: 0.42 per Angstrom becomes about 0.222 per bohr.
// Using the length factor here would give about 0.794, a much shorter-ranged operator.
double inv_bohr_from_inv_angstrom(double x) { return x * core::kSettingPerAngstromToPerBohr; }

// Named energies (hartree) of a result text, each to 10 decimals.
using EnergyParts = std::initializer_list<std::pair<const char*, double>>;

// "<head><total> Ha (<label>: <value>, ...)": the str of an energy result.
std::string energies_text(const char* head, double total, EnergyParts parts) {
  // The total is written first and the parts follow in list order: a total of -76.2 with parts RHF
  // -76.0 and corr -0.2 reads "<head>-76.2000000000 Ha (RHF: -76.0000000000, corr:
  // -0.2000000000)".
  std::string out = head + fixed(total, 10) + " Ha (";
  // Empty before the first part and ", " after it, so no comma leads or trails, and an empty list
  // gives "()".
  const char* sep = "";
  for (const auto& [label, value] : parts) {
    // The label is made a std::string first because sep and label are both plain pointers, which
    // cannot be added.
    out += sep + std::string(label) + ": " + fixed(value, 10);
    sep = ", ";
  }
  return out + ")";
}

// "<class>(<name>=<value>, ...)": the repr of an energy result.
std::string energies_repr(const char* class_name, EnergyParts fields) {
  // Same separator scheme as energies_text, but with "name=value" fields and no unit, e.g.
  // "RiMp2Result(total_energy=-76.2000000000, mp2_corr=-0.2000000000)". The class name is passed
  // as text, so renaming a class means changing it here as well as in its ClassDef.
  std::string out = std::string(class_name) + "(";
  const char* sep = "";
  for (const auto& [name, value] : fields) {
    out += sep + std::string(name) + "=" + fixed(value, 10);
    sep = ", ";
  }
  return out + ")";
}

// --- arguments -----------------------------------------------------------------

// Each entry's arguments: the inputs every correlated entry shares and the method's
// settings record, whose member initialisers are the defaults of the keywords.
struct RiMp2Args : CorrelatedArgs, ri::RiMp2Config {};
// Deriving from the settings record lets the keyword table point straight at its members and lets
// settings_of copy the record back out. Config members without a keyword keep their initialisers.
struct OoRiMp2Args : CorrelatedArgs, mp2::OoRiMp2Config {};
struct ScsMp2Args : CorrelatedArgs, mp2::ScsMp2Config {};
// The Laplace driver takes its settings as separate arguments, so there is no config base here and
// compute_laplace_mp2 passes these members one by one.
struct LaplaceMp2Args : CorrelatedArgs {
  // Read from a default-constructed LaplaceMp2 so that the keyword's default follows the library's
  // value; the number in the docstring is text and has to be changed by hand.
  std::uint64_t n_quad = mp2::LaplaceMp2{}.n_quad;
  std::uint64_t frozen_core = 0;
};
struct SosMp2Args : CorrelatedArgs, mp2::SosMp2Settings {
  // Stays optional so that parse_sos_formulation can tell an absent word from a given one; it is
  // judged there together with domain_cutoff_bohr.
  std::optional<std::string> formulation;  // absent: "mo"
};
struct TerfcMp2Args : CorrelatedArgs, ri::RiMp2Config {
  // Converted here because the keyword's scale factor applies to a value the caller passes, not to
  // this initialiser. In bohr it is about 1.984.
  double r0 = bohr_from_angstrom(1.05);  // bohr; the published optimum of 1.05 Angstrom
};
struct ScsTwoTerfcArgs : CorrelatedArgs, mp2::ScsTwoTerfcConfig {};
struct AttenuatedMp2Args : CorrelatedArgs, mp2::AttenuatedMp2Config {
  // Set in a constructor because omega is an inherited member, which a derived struct cannot give
  // a new default initialiser. The body runs after the base's own initialisers and so overrides
  // them.
  AttenuatedMp2Args() { omega = inv_bohr_from_inv_angstrom(0.42); }
};
// Like LaplaceMp2Args, this has no settings record behind it: frozen_core goes to mp3_energy as a
// plain argument.
struct Mp3Args : CorrelatedArgs {
  std::uint64_t frozen_core = 0;
};

// Builds the keyword list of a correlated entry: molecule, orbital basis and fitting basis first,
// then the method's own keywords in the order given. The tables below therefore list just what
// differs between methods.
template <class A>
std::vector<Keyword<A>> correlated(std::vector<Keyword<A>> middle) {
  using L = CorrelatedKeywords<A>;
  std::vector<Keyword<A>> all{L::mol(), L::basis_set(), L::auxbasis()};
  // middle is taken by value, so its elements can be moved out; it is not used afterwards.
  for (Keyword<A>& k : middle) all.push_back(std::move(k));
  return all;
}

// A correlated entry: its inputs copied with the lock held (open shells refused),
// then `compute` and `pack` as def_entry runs them.
template <class A, class Compute, class Pack = AsIs>
void def_correlated(py::module_& m, const EntryTable<A>& table, const char* description,
                    Compute compute, Pack pack = {}) {
  // The check step captures the table by reference and uses it on later Python calls, so a table
  // has to outlive the module's functions. The tables here are namespace-scope constants for that
  // reason; passing a temporary would leave a dangling reference.
  def_entry(
      m, table, description, [&table](A& a) { take_inputs(a, table.signature().name()); }, compute,
      pack);
}

// The method's settings record of an entry's arguments, with the budget of its inputs.
template <class Cfg, class A>
Cfg settings_of(const A& a) {
  // Slices the settings base out of the argument record, which compiles because A derives from
  // Cfg. It is a copy, so the arguments themselves stay as the caller gave them; anything that
  // adjusts them, such as settle_mp2_v, has to run before this.
  Cfg cfg = a;
  // Needs a.in, which take_inputs fills in the check step. The budget is not a member the method's
  // keyword table sets on the config, so without this line the driver would run with the record's
  // own default and ignore memory_budget_gb.
  cfg.memory_budget_bytes = a.in->budget;
  return cfg;
}

using RiK = CorrelatedKeywords<RiMp2Args>;
// run_rimp2 is the entry that exposes kappa. TerfcMp2Args shares the same config record but its
// table leaves kappa out, so there it keeps the config's default.
const EntryTable<RiMp2Args> kRunRimp2(
    "run_rimp2", correlated<RiMp2Args>({RiK::field("frozen_core", &ri::RiMp2Config::frozen_core),
                                        RiK::k_builder(), RiK::memory_budget_gb(),
                                        RiK::field("kappa", &ri::RiMp2Config::kappa)}));

using OoK = CorrelatedKeywords<OoRiMp2Args>;
// The ranges are attached to the keywords, so a bad value is refused with the arguments and not
// after a full reference SCF. A limit changed here also has to be changed in kRunOoDoc, which
// states the same bounds in words.
const EntryTable<OoRiMp2Args> kRunOo(
    "run_oo_rimp2",
    correlated<OoRiMp2Args>({OoK::field("frozen_core", &mp2::OoRiMp2Config::frozen_core),
                             OoK::k_builder(),
                             // No iteration computes no orbital gradient to report.
                             within(OoK::field("max_iter", &mp2::OoRiMp2Config::max_iter),
                                    domains::kAtLeastOne),
                             // A NaN or non-positive threshold is never met.
                             within(OoK::field("grad_conv", &mp2::OoRiMp2Config::grad_conv),
                                    domains::kPositive),
                             // A negative shift puts a step denominator through zero.
                             within(OoK::field("level_shift", &mp2::OoRiMp2Config::level_shift),
                                    domains::kNonNegative),
                             OoK::field("diis_size", &mp2::OoRiMp2Config::diis_size),
                             OoK::memory_budget_gb()}));

using ScsK = CorrelatedKeywords<ScsMp2Args>;
// No range is attached to c_os and c_ss in this table, although the docstring promises [0, 10];
// that limit has to be kept by the code that receives the config.
const EntryTable<ScsMp2Args> kRunScs(
    "run_scs_mp2",
    correlated<ScsMp2Args>({ScsK::field("c_os", &mp2::ScsMp2Config::c_os),
                            ScsK::field("c_ss", &mp2::ScsMp2Config::c_ss),
                            ScsK::field("frozen_core", &mp2::ScsMp2Config::frozen_core),
                            ScsK::k_builder(), ScsK::memory_budget_gb()}));

using LapK = CorrelatedKeywords<LaplaceMp2Args>;
const EntryTable<LaplaceMp2Args> kRunLaplace(
    "run_laplace_mp2",
    correlated<LaplaceMp2Args>({LapK::field("n_quad", &LaplaceMp2Args::n_quad),
                                LapK::field("frozen_core", &LaplaceMp2Args::frozen_core),
                                LapK::k_builder(), LapK::memory_budget_gb()}));

using SosK = CorrelatedKeywords<SosMp2Args>;
// domain_cutoff_bohr is taken in bohr as its name says and is not scaled, unlike the r0 and omega
// keywords of the attenuated entries, which are read in Angstrom units.
const EntryTable<SosMp2Args> kRunSos(
    "run_laplace_sos_mp2",
    correlated<SosMp2Args>({SosK::field("c_os", &mp2::SosMp2Settings::c_os),
                            SosK::field("n_quad", &mp2::SosMp2Settings::n_quad),
                            SosK::field("frozen_core", &mp2::SosMp2Settings::frozen_core),
                            SosK::field("formulation", &SosMp2Args::formulation),
                            SosK::field("domain_cutoff_bohr",
                                        &mp2::SosMp2Settings::domain_cutoff_bohr),
                            SosK::k_builder(), SosK::memory_budget_gb()}));

using TeK = CorrelatedKeywords<TerfcMp2Args>;
// scaled multiplies the caller's r0 by the Angstrom-to-bohr factor on the way in, so
// compute_terfc_rimp2 sees bohr whether r0 was given or left at its default.
const EntryTable<TerfcMp2Args> kRunTerfc(
    "run_terfc_rimp2",
    correlated<TerfcMp2Args>({TeK::scaled("r0", &TerfcMp2Args::r0, core::kSettingBohrPerAngstrom),
                              TeK::field("frozen_core", &ri::RiMp2Config::frozen_core),
                              TeK::k_builder(), TeK::memory_budget_gb()}));

using S2K = CorrelatedKeywords<ScsTwoTerfcArgs>;
// The Python names differ from the member names: r0_bonded is r0_1, the short cutoff, and
// r0_nonbonded is r0_2, the long one. compute_scs_mp2_2terfc checks their order.
const EntryTable<ScsTwoTerfcArgs> kRunScs2(
    "run_scs_mp2_2terfc",
    correlated<ScsTwoTerfcArgs>(
        {S2K::scaled("r0_bonded", &mp2::ScsTwoTerfcConfig::r0_1, core::kSettingBohrPerAngstrom),
         S2K::scaled("r0_nonbonded", &mp2::ScsTwoTerfcConfig::r0_2, core::kSettingBohrPerAngstrom),
         S2K::field("c_os", &mp2::ScsTwoTerfcConfig::c_os),
         S2K::field("c_ss", &mp2::ScsTwoTerfcConfig::c_ss),
         S2K::field("frozen_core", &mp2::ScsTwoTerfcConfig::frozen_core), S2K::k_builder(),
         S2K::memory_budget_gb()}));

using AtK = CorrelatedKeywords<AttenuatedMp2Args>;
// omega uses the per-Angstrom to per-bohr factor, matching the conversion of the default in
// AttenuatedMp2Args; the two have to stay the same conversion.
const EntryTable<AttenuatedMp2Args> kRunAtt(
    "run_attenuated_rimp2",
    correlated<AttenuatedMp2Args>(
        {AtK::scaled("omega", &mp2::AttenuatedMp2Config::omega, core::kSettingPerAngstromToPerBohr),
         AtK::field("frozen_core", &mp2::AttenuatedMp2Config::frozen_core), AtK::k_builder(),
         AtK::memory_budget_gb()}));

using M3K = CorrelatedKeywords<Mp3Args>;
const EntryTable<Mp3Args> kRunMp3(
    "run_mp3", correlated<Mp3Args>({M3K::field("frozen_core", &Mp3Args::frozen_core),
                                    M3K::k_builder(), M3K::memory_budget_gb()}));

constexpr const char* kRunRimp2Doc =
    "Density-fitted (RI) MP2 on a closed-shell reference. Runs its own internal RHF first "
    "(k_builder as in run_rhf), then the RI-MP2 correlation energy with auxbasis as the "
    "fitting basis. auxbasis is an RI fitting set, e.g. the built-in 'cc-pvdz-ri' for "
    "'cc-pvdz' or 'def2-svp-rifit' for 'def2-svp'. frozen_core excludes that many lowest "
    "occupied orbitals; kappa (> 0) regularises small energy gaps. Raises RuntimeError if the "
    "internal RHF does not converge. Returns a RiMp2Result.";
// The bounds quoted here are enforced by the within(...) wrappers of kRunOo.
constexpr const char* kRunOoDoc =
    "Orbital-optimised RI-MP2: jointly minimises E_HF + E_MP2 over rotations between the "
    "active occupied and the virtual orbitals (level-shifted approximate Newton steps on one "
    "accumulated rotation generator, DIIS on that generator, Cayley rotations that keep the "
    "orbitals orthonormal, semicanonical occupied and virtual blocks and a backtracking line "
    "search), starting from a "
    "converged internal RHF reference as run_rimp2 does. max_iter, grad_conv, level_shift "
    "and diis_size control the orbital-rotation loop (max_iter >= 1, grad_conv finite and "
    "> 0, level_shift finite and >= 0 hartree); the other settings (energy "
    "convergence, step size, DIIS use) stay at their defaults, as on the command line. A run "
    "that reaches max_iter is no error: the result says converged=False. Returns an "
    "OoRiMp2Result.";
// The defaults named in this text are not read from it: they are the member initialisers of
// ScsMp2Config, so a change there leaves this string stale.
constexpr const char* kRunScsDoc =
    "Spin-component-scaled RI-MP2 on a closed-shell reference: E = E_RHF + c_os * E_OS + "
    "c_ss * E_SS, with c_os 1.2 and c_ss 1/3 unless given (each finite, in [0, 10]). Runs its "
    "own internal RHF first, as run_rimp2 does; auxbasis is the RI fitting set. e_os and e_ss "
    "of the result are the unscaled components. Returns an ScsMp2Result.";
constexpr const char* kRunLaplaceDoc =
    "Laplace-transformed RI-MP2 on a closed-shell reference: the opposite- and same-spin MP2 "
    "energy with the energy denominator replaced by a minimax quadrature of n_quad points "
    "(default 7), on the AO three-index factors. Runs its own internal RHF first, as run_rimp2 "
    "does. It gives the RI-MP2 energy within the quadrature error and needs the AO tensors in "
    "memory (memory_budget_gb; run_rimp2 is the leaner route to the same energy). Returns a "
    "LaplaceMp2Result.";
// The 0.42 is set in the constructor of AttenuatedMp2Args; keep the two in step.
constexpr const char* kRunAttDoc =
    "RI-MP2 with the erfc-attenuated (short-range) Coulomb operator erfc(omega r)/r in the "
    "correlation step, while the internal RHF reference keeps the full Coulomb operator. omega "
    "is in inverse Angstrom (default 0.42 1/Angstrom), finite and > 0. Needs no terfc tables. "
    "Returns an AttenuatedMp2Result.";
constexpr const char* kRunMp3Doc =
    "Density-fitted MP3 on a closed-shell reference: the MP2 and third-order correlation "
    "energies from its own internal RHF (as run_rimp2), with auxbasis as the RI fitting set. "
    "frozen_core excludes that many lowest occupied orbitals. Returns an Mp3Result.";
constexpr const char* kRunSosDoc =
    "Laplace-transformed SOS-MP2: E = c_os * E_OS with a minimax quadrature of n_quad points. "
    "formulation 'mo' (default) works with tau-weighted (P|ia) amplitudes; 'ao' with occupied "
    "and virtual pseudo-densities and gives the same quantity as 'mo' to round-off (dense, no "
    "scaling gain); 'ao-sparse' Boys-localises the occupied orbitals and drops AO pairs "
    "outside every orbital domain, the one approximate variant, converging to 'ao' as "
    "domain_cutoff_bohr grows and requiring that argument. Passing the cutoff with 'mo' or "
    "'ao' raises, and so does an unrecognised formulation. There is no c_ss: SOS-MP2 is the "
    "limit in which the same-spin term is dropped, which is what lets the denominator "
    "factorise; c_os = 1.0 gives the bare opposite-spin MP2 energy. memory_budget_gb caps the "
    "resident three-index tensors, and the AO path fails with an error rather than exceed it.";
constexpr const char* kRunTerfcDoc =
    "MP2 with the exact tempered-erfc operator (interpolation tables) at one cutoff r0 in "
    "Angstrom. The SCF stays full-Coulomb; only the MP2 correlation is attenuated. The tables "
    "must be on disk (QUELIX_TERF_TABLE_DIR). 1.05 Angstrom is the published optimum for an "
    "augmented double-zeta basis.";
// In the formula the same-spin part enters as a difference of two cutoffs, so it covers the range
// between r0(1) and r0(2). With equal cutoffs it would vanish, and with swapped ones it would
// change sign, hence the strict order required.
constexpr const char* kRunScs2Doc =
    "Dual-attenuated SCS-MP2 with the exact terfc operator at the two cutoffs r0_bonded < "
    "r0_nonbonded (Angstrom): E = c_OS * E_OS(r0(1)) + c_SS * [E_SS(r0(2)) - E_SS(r0(1))]. "
    "Needs the terfc tables. Published defaults: 0.75 / 1.05 Angstrom, c_os 1.27, c_ss 4.05.";

// Absent words keep the record's operator and damping.
struct Mp2VArgs : CorrelatedArgs, mp2::AttVv10Config {
  // Held in Angstrom apart from the record's own r0, which is in bohr. This lets settle_mp2_v
  // quote a bad value in the caller's unit and leave the record's default alone when none is
  // given.
  std::optional<double> r0_angstrom;
  std::optional<std::string> attenuator_word;
  std::optional<std::string> damping_word;
};
using VK = CorrelatedKeywords<Mp2VArgs>;
// omega is converted to inverse bohr while the arguments are read, but r0 goes into r0_angstrom
// untouched and is converted later in settle_mp2_v. Scaling it here as well would convert it
// twice.
const EntryTable<Mp2VArgs> kRunMp2V(
    "run_mp2_v", correlated<Mp2VArgs>({VK::field("r0", &Mp2VArgs::r0_angstrom),
                                       VK::field("b", &mp2::AttVv10Config::b),
                                       VK::field("c", &mp2::AttVv10Config::c),
                                       VK::scaled("omega", &mp2::AttVv10Config::omega,
                                                  core::kSettingPerAngstromToPerBohr),
                                       VK::field("attenuator", &Mp2VArgs::attenuator_word),
                                       VK::field("vv10_damping", &Mp2VArgs::damping_word),
                                       VK::field("frozen_core", &mp2::AttVv10Config::frozen_core),
                                       VK::k_builder(), VK::memory_budget_gb()}));

// Both halves of the energy use the same r0: the MP2 part through the attenuated operator and the
// VV10 part through its damping. settle_mp2_v keeps them tied by building the damping from the
// record's r0.
constexpr const char* kRunMp2VDoc =
    "MP2-V: E = E_HF + E_c^attMP2(r0[, omega]) + E_nl^VV10 damped by 1 - terfc(R; r0[, omega])^2, "
    "for closed-shell RHF references (the command line also handles open shells). r0 in "
    "Angstrom, published default 1.00. omega in 1/Angstrom: None keeps the curvature link "
    "omega = 1/(r0*sqrt(2)) of the published method; a value decouples the seam sharpness in "
    "both halves of the energy at once and is unparameterised until b is refitted. attenuator "
    "'terfc' (published, needs QUELIX_TERF_TABLE_DIR) or 'erfc' (table-free control that "
    "rejects omega). vv10_damping 'terfc' (the published damping) or 'none' (bare VV10, which "
    "double-counts the short range: for measurement only). b defaults to 11.0, c to 0.0089.";

// The kind is looked up once the arguments are converted.
struct DoubleHybridArgs : CorrelatedArgs {
  std::string kind = "b2plyp";
  std::uint64_t frozen_core = 0;
  // Empty until check_double_hybrid has looked up kind. compute_double_hybrid dereferences it
  // without a test, so the check has to come first.
  std::optional<mp2::DoubleHybridKind> row;
};
using DhK = CorrelatedKeywords<DoubleHybridArgs>;
// There are no keywords for c_os and c_ss, since these coefficients belong to the chosen
// functional and are taken from its row.
const EntryTable<DoubleHybridArgs> kRunDoubleHybrid(
    "run_double_hybrid",
    correlated<DoubleHybridArgs>({DhK::defaulted("kind", &DoubleHybridArgs::kind),
                                  DhK::field("frozen_core", &DoubleHybridArgs::frozen_core),
                                  DhK::k_builder(), DhK::memory_budget_gb()}));
constexpr const char* kRunDoubleHybridDoc =
    "MP2-based double-hybrid DFT: B2PLYP (kind 'b2plyp') or DSD-PBEP86 ('dsd-pbep86'). "
    "Converges the Kohn-Sham reference with the double-hybrid functional (through the "
    "ladder of fallback settings), then adds the spin-component-scaled RI-MP2 correlation "
    "of the Kohn-Sham orbitals with auxbasis as the fitting basis.";

// --- entry points --------------------------------------------------------------

PyRiMp2Result compute_rimp2(RiMp2Args& a) {
  // Runs the SCF and returns it with the molecule and both prepared bases. The correlated step has
  // to use these same objects, since the orbital coefficients in ref.scf refer to that basis.
  const Reference ref = run_reference_rhf(*a.in);
  const ri::RiMp2Config cfg = settings_of<ri::RiMp2Config>(a);
  const mp2::RiMp2Result r =
      mp2::ri_mp2(ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(), ref.scf, cfg);
  // The total comes from the MP2 driver but the reference energy from the SCF record, so the two
  // printed parts come from different places and should add up to the total.
  return PyRiMp2Result{r.e_total, ref.scf.energy, r.e_corr};
}

PyOoRiMp2Result compute_oo_rimp2(OoRiMp2Args& a) {
  const Reference ref = run_reference_rhf(*a.in);
  const integrals::Operator op = integrals::Operator::coulomb();
  // The bounds belong to one operator and one basis, so they are computed from the same op and
  // ref.basis that are handed to the driver below. Bounds for another operator could screen out
  // integrals that matter.
  const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(op, ref.basis);
  const mp2::OoRiMp2Config cfg = settings_of<mp2::OoRiMp2Config>(a);
  const mp2::OoRiMp2Result r =
      mp2::oo_ri_mp2(ref.mol, ref.basis, ref.aux, op, bounds, ref.scf, cfg, nullptr);
  // converged, iterations and grad_norm are passed on unchecked, so a loop that ran out of
  // iterations still returns its last energies.
  return PyOoRiMp2Result{r.total_energy, r.hf_energy, r.mp2_corr,
                         r.iterations,   r.grad_norm, r.converged};
}

PyScsMp2Result compute_scs_mp2(ScsMp2Args& a) {
  const Reference ref = run_reference_rhf(*a.in);
  const mp2::ScsMp2Config cfg = settings_of<mp2::ScsMp2Config>(a);
  const mp2::ScsMp2Energies e = mp2::scs_mp2(ref.mol, ref.basis, ref.aux, ref.scf, cfg);
  // e_scs already contains the coefficients; the spin components next to it do not, so a caller
  // can rescale them without another run.
  return PyScsMp2Result{e.e_total, ref.scf.energy, e.e_scs, e.e_os, e.e_ss};
}

PyLaplaceMp2Result compute_laplace_mp2(LaplaceMp2Args& a) {
  const Reference ref = run_reference_rhf(*a.in);
  // The budget is passed as an argument here because there is no config for settings_of to write
  // it into.
  const mp2::LaplaceMp2Energies e =
      mp2::laplace_ri_mp2(ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(), ref.scf,
                          a.n_quad, a.frozen_core, a.in->budget);
  return PyLaplaceMp2Result{e.total_energy, e.mp2_corr, e.e_os, e.e_ss};
}

PySosMp2Result compute_laplace_sos_mp2(SosMp2Args& a) {
  const Reference ref = run_reference_rhf(*a.in);
  // The word and the cutoff are judged together, because the cutoff is required by 'ao-sparse' and
  // refused by 'mo' and 'ao'. The result is a variant whose active alternative selects the
  // algorithm.
  const mp2::SosFormulation form = mp2::parse_sos_formulation(a.formulation, a.domain_cutoff_bohr);
  // Copies the settings base alone; the formulation string stays behind in the arguments, which is
  // why form is passed to the driver separately.
  const mp2::SosMp2Settings s = settings_of<mp2::SosMp2Settings>(a);
  const mp2::SosMp2Energies e = mp2::laplace_sos_mp2(
      ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(), ref.scf, s, form);
  // Names the alternative that ran and not the caller's text, so an absent word is reported as
  // "mo". The last branch catches whatever is neither SosMo nor SosAo: a new alternative would be
  // labelled "ao-sparse" until it gets its own test.
  const char* word = std::holds_alternative<mp2::SosMo>(form)   ? "mo"
                     : std::holds_alternative<mp2::SosAo>(form) ? "ao"
                                                                : "ao-sparse";
  // c_os and n_quad are read from the driver's result and not from the arguments, so they report
  // what was applied.
  return PySosMp2Result{word, e.total_energy, ref.scf.energy, e.sos_corr, e.e_os, e.c_os, e.n_quad};
}

PyRiMp2Result compute_terfc_rimp2(TerfcMp2Args& a) {
  const Reference ref = run_reference_rhf(*a.in);
  const ri::RiMp2Config cfg = settings_of<ri::RiMp2Config>(a);
  // The operator is the one difference from compute_rimp2. Its first parameter is tied to the
  // cutoff by omega = 1 / (sqrt(2) r0): the default r0 of about 1.984 bohr gives omega of about
  // 0.356 per bohr. Both must be in bohr units, or the link between them breaks.
  const mp2::RiMp2Result res = mp2::ri_mp2(
      ref.mol, ref.basis, ref.aux, integrals::Operator::terfc(1.0 / (std::sqrt(2.0) * a.r0), a.r0),
      ref.scf, cfg);
  return PyRiMp2Result{res.e_total, ref.scf.energy, res.e_corr};
}

PyScsMp2Result compute_scs_mp2_2terfc(ScsTwoTerfcArgs& a) {
  // The reference comes before the cutoff check below, so a failed SCF is reported ahead of a
  // wrong pair of cutoffs.
  const Reference ref = run_reference_rhf(*a.in);
  // Compared once the defaults are in, so one given cutoff meets the other's default;
  // a NaN passes here and is refused by the driver.
  if (a.r0_1 >= a.r0_2) refuse(PyExc_ValueError, "r0_nonbonded must be > r0_bonded");
  // Taken after the comparison above. For example, r0_bonded = 1.10 with r0_nonbonded left at 1.05
  // is refused before this copy; equal cutoffs are refused too.
  const mp2::ScsTwoTerfcConfig cfg = settings_of<mp2::ScsTwoTerfcConfig>(a);
  const mp2::ScsTwoTerfcEnergies e = mp2::scs_mp2_2terfc(ref.mol, ref.basis, ref.aux, ref.scf, cfg);
  // Returned in the record of run_scs_mp2, so its text also starts with "SCS-MP2 Total Energy" and
  // does not show that two cutoffs were used.
  return PyScsMp2Result{e.e_total, ref.scf.energy, e.e_corr, e.e_os, e.e_ss};
}

PyAttenuatedMp2Result compute_attenuated_rimp2(AttenuatedMp2Args& a) {
  const Reference ref = run_reference_rhf(*a.in);
  const mp2::AttenuatedMp2Config cfg = settings_of<mp2::AttenuatedMp2Config>(a);
  // No operator is passed: the driver gets omega through cfg and works out the attenuated operator
  // from it. The reference SCF above does not depend on omega.
  const mp2::AttenuatedMp2Energies e =
      mp2::attenuated_ri_mp2(ref.mol, ref.basis, ref.aux, ref.scf, cfg);
  return PyAttenuatedMp2Result{e.e_total, ref.scf.energy, e.e_corr, e.e_os, e.e_ss};
}

PyMp3Result compute_mp3(Mp3Args& a) {
  const Reference ref = run_reference_rhf(*a.in);
  // The full Coulomb operator is given here as in compute_rimp2, so the MP2 part is that of the
  // same reference and fitting set.
  const mp2::Mp3Energies e = mp2::mp3_energy(ref.mol, ref.basis, ref.aux,
                                             integrals::Operator::coulomb(), ref.scf,
                                             a.frozen_core, a.in->budget);
  return PyMp3Result{e.e_hf, e.e_mp2, e.e_mp3, e.e_corr, e.e_total};
}


// --- localisation and local correlation ------------------------------------------

struct PyBoysResult {
  // Keeps the whole localiser record, and the accessors below copy arrays out of it on each call.
  // A Python caller can change a returned array without changing the result object.
  mp2::BoysResult r;
};

// BoysResult is not a module attribute: its type lives in a private scope and is
// reached only through the objects boys_localize returns.
void ensure_boys_result_type() {
  // The class may be bound once per process, since pybind11 refuses a second registration of the
  // same C++ type. The flag makes later calls return at once; pack_boys calls this before each
  // cast.
  static bool done = false;
  if (done) return;
  done = true;
  // PyModule_New returns a new reference, so it is stolen and not borrowed. The wrapper is
  // allocated and not freed, which keeps the scope that holds the class alive and runs no Python
  // reference counting during static destruction.
  static py::module_* scope = new py::module_(py::reinterpret_steal<py::module_>(
      PyModule_New("quelix._boys")));
  using B = PyBoysResult;
  ClassDef<B>(*scope, "BoysResult",
              "Result of Boys localization: localized coefficients, orbital centers,\nand "
              "convergence info.")
      .attribute("converged", nullptr, [](const B& b) { return b.r.converged; })
      .attribute("iterations", nullptr, [](const B& b) { return b.r.iterations; })
      .method0("c_loc",
               "Localized MO coefficients, shape (n_bf, n_orb). Orthonormal (a unitary\n"
               "rotation of the input orbitals).",
               [](const B& b) { return copy_array(b.r.c_loc); })
      .method0("centers", "Boys centers <i|r|i>, shape (n_orb, 3), in Bohr.",
               [](const B& b) { return copy_array(b.r.centers); })
      .str([](const B& b) {
        // The orbital count is the number of columns of c_loc, since each column is one orbital
        // and the rows are basis functions.
        return "Boys Localization: " + std::to_string(b.r.c_loc.cols()) +
               " orbitals, converged=" + bool_text(b.r.converged) + ", " +
               std::to_string(b.r.iterations) + " iterations";
      })
      .repr([](const B& b) {
        return std::string("BoysResult(converged=") + bool_text(b.r.converged) +
               ", iterations=" + std::to_string(b.r.iterations) + ")";
      });
}

// Arguments of the one entry here that needs no SCF and no fitting basis, so it does not derive
// from CorrelatedArgs and has no memory budget.
struct BoysArgs {
  // Borrowed pointers into the caller's Python objects, with no ownership. check_boys reads them;
  // compute_boys works from c_orbs and basis alone.
  const PyMolecule* mol = nullptr;
  const PyBasisSet* basis_set = nullptr;
  Mat c_orbs;
  std::uint64_t max_iter = 200;
  std::optional<integrals::PreparedBasis> basis;  // made while checking
};
using BoK = Keywords<BoysArgs>;
// c_orbs goes through a converter of its own because it is an array that has to become a matrix of
// doubles. Its shape cannot be judged yet, as the basis size is known only in check_boys.
const EntryTable<BoysArgs> kBoysLocalize(
    "boys_localize",
    {BoK::instance("mol", &BoysArgs::mol, "Molecule"),
     BoK::instance("basis_set", &BoysArgs::basis_set, "BasisSet"),
     BoK::with("c_orbs", [](py::handle h, const char* n, BoysArgs& a) { a.c_orbs = f64_matrix_of(h, n); },
               nullptr),
     BoK::defaulted("max_iter", &BoysArgs::max_iter)});

struct Lmp2Args : CorrelatedArgs, local::AmplitudeLmp2Options {};
// Joins two settings records: the amplitude options shared with run_lmp2 and the locality options
// of the direct route. compute_lmp2_direct takes them apart again, as the driver wants them
// separately.
struct Lmp2DirectArgs : CorrelatedArgs, local::AmplitudeLmp2Options, local::Lmp2DirectConfig {};
// diis and eps_rtol_factor: 0 turns each off; left out they are 8 and 0.1.
struct DrpaArgs : CorrelatedArgs, local::DrpaAmplitudeOptions {
  DrpaArgs() {
    // Assigned in the constructor since both members come from the base record. Left out, the
    // keywords thus mean "on", whatever the base record's own defaults are.
    diis = 8;
    eps_rtol_factor = 0.1;
  }
  // Filled by run_drpa_scan; run_drpa has no such keyword, leaves it empty and uses the eps of the
  // base record instead.
  std::vector<double> eps_list;
};

using LmK = CorrelatedKeywords<Lmp2Args>;
// Exposes a few of the amplitude options; those without a keyword, pair_gate_cal among them, keep
// the record's defaults in this entry.
const EntryTable<Lmp2Args> kRunLmp2(
    "run_lmp2",
    correlated<Lmp2Args>({LmK::field("eps", &local::AmplitudeLmp2Options::eps),
                          LmK::field("frozen_core", &local::AmplitudeLmp2Options::frozen_core),
                          LmK::k_builder(), LmK::memory_budget_gb(),
                          LmK::field("compute_reference",
                                     &local::AmplitudeLmp2Options::compute_reference)}));

using LdK = CorrelatedKeywords<Lmp2DirectArgs>;
// The member pointers name two different base records, and each works because Lmp2DirectArgs
// derives from both. The radii are in bohr and are not scaled.
const EntryTable<Lmp2DirectArgs> kRunLmp2Direct(
    "run_lmp2_direct",
    correlated<Lmp2DirectArgs>(
        {LdK::field("eps", &local::AmplitudeLmp2Options::eps),
         LdK::field("frozen_core", &local::AmplitudeLmp2Options::frozen_core),
         LdK::field("aux_radius_bohr", &local::Lmp2DirectConfig::aux_radius_bohr),
         LdK::field("virt_radius_bohr", &local::Lmp2DirectConfig::virt_radius_bohr),
         LdK::field("ao_tail", &local::Lmp2DirectConfig::ao_tail),
         LdK::field("schwarz_skip", &local::Lmp2DirectConfig::schwarz_skip),
         LdK::field("batch_merge", &local::Lmp2DirectConfig::batch_merge),
         LdK::field("pair_gate_cal", &local::AmplitudeLmp2Options::pair_gate_cal),
         LdK::field("virt_schwarz_kappa", &local::Lmp2DirectConfig::virt_schwarz_kappa),
         LdK::k_builder(), LdK::memory_budget_gb(),
         LdK::field("compute_reference", &local::AmplitudeLmp2Options::compute_reference)}));

using DrK = CorrelatedKeywords<DrpaArgs>;
// The keywords both dRPA entries end with.
std::vector<Keyword<DrpaArgs>> drpa_keywords(Keyword<DrpaArgs> eps) {
  // The threshold keyword is handed in because it is the one difference between the two entries: a
  // single eps for run_drpa, a list for run_drpa_scan. Anything added to this list appears in
  // both.
  return correlated<DrpaArgs>(
      {std::move(eps), DrK::field("frozen_core", &local::DrpaAmplitudeOptions::frozen_core),
       DrK::k_builder(), DrK::memory_budget_gb(),
       DrK::field("compute_reference", &local::DrpaAmplitudeOptions::compute_reference),
       DrK::with("diis",
                 [](py::handle h, const char* n, DrpaArgs& a) {
                   // Read as an unsigned count before zero is given its meaning, so the conversion
                   // and its errors are those of any other integer keyword.
                   const std::uint64_t v = to_u64(h, n);
                   // Zero becomes an empty optional, which is how the options record expresses "no
                   // DIIS"; 8 is stored as 8.
                   a.diis = v != 0 ? std::optional<std::uint64_t>(v) : std::nullopt;
                 }),
       DrK::with("eps_rtol_factor", [](py::handle h, const char* n, DrpaArgs& a) {
         const double v = to_f64(h, n);
         // Zero again means "off". With the default 0.1 and eps = 1e-4 the stopping tolerance is
         // max(1e-12, 1e-5) = 1e-5; with the factor switched off it is 1e-12.
         a.eps_rtol_factor = v != 0.0 ? std::optional<double>(v) : std::nullopt;
       })});
}
const EntryTable<DrpaArgs> kRunDrpa("run_drpa",
                                    drpa_keywords(DrK::field("eps", &local::DrpaAmplitudeOptions::eps)));
// The list converter appends to eps_list and does not touch eps, so the record's own eps keeps its
// default in a scan.
const EntryTable<DrpaArgs> kRunDrpaScan(
    "run_drpa_scan",
    drpa_keywords(DrK::with(
        "eps_list",
        [](py::handle list, const char*, DrpaArgs& a) {
          // A Python string is itself a sequence, so without the explicit test "1e-4" would be
          // walked character by character and fail with a confusing message about a single item.
          if (list.is_none() || py::isinstance<py::str>(list) || !py::isinstance<py::sequence>(list))
            raise(PyExc_TypeError, "argument 'eps_list': '" + type_name(list) +
                                       "' object cannot be converted to 'Sequence'");
          // Values are appended in the caller's order with duplicates kept, since pack_drpa_scan
          // matches results to thresholds by index. The list is borrowed, so the caller's
          // reference is left as it was.
          for (py::handle item : py::reinterpret_borrow<py::sequence>(list))
            a.eps_list.push_back(to_f64(item, "eps_list"));
        },
        nullptr)));

constexpr const char* kBoysDoc =
    "Foster-Boys localisation of the orbitals in the columns of c_orbs (n_bf, n_orb) by "
    "Jacobi sweeps on the dipole integrals of basis_set on mol, at most max_iter sweeps. "
    "Non-convergence is not an error: the result reports it. Returns a BoysResult.";
constexpr const char* kRunLmp2Doc =
    "Amplitude-threshold local MP2 with a single threshold eps, closed shells only. Boys-"
    "localised occupied orbitals and local virtuals; every occupied pair keeps the virtual "
    "pairs whose fitted exchange integral exceeds eps, the pair equations are solved by "
    "conjugate gradients and the energy is the Hylleraas pair sum. eps = 0 reproduces "
    "run_rimp2 to within 1e-9 hartree; the default eps = 1e-4 carries a one-sided, roughly "
    "linear truncation error. Returns a dict: e_corr, e_corr_canonical_ri (NaN when "
    "compute_reference is False), total_energy, rhf_energy, and the sparsity counters "
    "keep_fraction, pair_fraction, dom_mean, dom_max and cg_iterations.";
// The defaults 8 and 0.1 quoted here are set in the constructor of DrpaArgs, and the meaning of 0
// is given by the converters in drpa_keywords.
constexpr const char* kRunDrpaDoc =
    "Amplitude-threshold direct RPA by drCCD Riccati amplitudes on the ragged pair space of "
    "the direct assembly, closed shells only. At eps = 0 the result matches the canonical "
    "semicanonical plasmon formula; a finite eps carries a roughly linear, one-sided threshold "
    "error (dRPA is not variational). diis (default 8) sets the Pulay subspace and cuts the "
    "iteration count severalfold; 0 restores the unaccelerated solve. eps_rtol_factor "
    "(default 0.1) sets the stopping tolerance to max(1e-12, factor * eps); 0.0 always uses "
    "1e-12, and at eps = 0 the factor has no effect. Both choose which point on the same "
    "truncated solution is returned, not which equations are solved. Returns a dict: e_corr, "
    "e_corr_plasmon_canonical, total_energy, rhf_energy, keep_fraction, pair_fraction, "
    "iterations, relres, converged.";
// The thresholds are solved one by one on the shared assembly, so a scan of n values saves n - 1
// reference and assembly steps over separate calls.
constexpr const char* kRunDrpaScanDoc =
    "run_drpa over a list of thresholds: one reference SCF and one threshold-independent "
    "assembly (virtual space, localisation, Fock blocks, three-index integrals) serve every "
    "threshold. Each returned dict has the keys of run_drpa plus eps, wall_s and "
    "prefix_wall_s, the latter repeated in every element although paid once. The energies "
    "equal those of separate run_drpa calls with the same keywords.";

// The leading keys of both local MP2 dictionaries, then their domain keys.
py::dict lmp2_energies_dict(const local::AmplitudeLmp2Result& r, double rhf) {
  // The keys are inserted in the order a caller sees when printing, as Python dicts keep insertion
  // order. The RHF energy is handed in because it is taken from the SCF record.
  py::dict d;
  d["e_corr"] = r.e_corr;
  d["e_corr_canonical_ri"] = r.e_corr_canonical_ri;
  d["total_energy"] = r.total_energy;
  d["rhf_energy"] = rhf;
  d["keep_fraction"] = r.keep_fraction;
  d["pair_fraction"] = r.pair_fraction;
  return d;
}
// Kept apart from lmp2_energies_dict so that pack_lmp2_direct can put n_pairs_gated between the
// two groups of keys while run_lmp2 has them side by side.
void add_lmp2_domains(py::dict& d, const local::AmplitudeLmp2Result& r) {
  d["dom_mean"] = r.dom_mean;
  d["dom_max"] = r.dom_max;
  d["cg_iterations"] = r.cg_iterations;
}

constexpr const char* kRunLmp2DirectDoc =
    "Integral-direct amplitude-threshold local MP2, closed shells only. It never forms the "
    "global three-index tensor: three-centre integrals are evaluated in atom batches into "
    "sparse strips per occupied orbital and every pair is fitted in its own local auxiliary "
    "domain; the locality keywords default to tuned production values. schwarz_skip must be "
    "0.0 for attenuated (terfc) operators; pair_gate_cal is about 0.7 for the Coulomb operator "
    "and about 0.02 for erfc(1), None leaving the gate off; virt_schwarz_kappa is an "
    "eps-linked Schwarz screen of the virtual candidates, None being off and 1.0 a "
    "conservative setting. Returns the run_lmp2 keys plus n_pairs_gated, the strip and "
    "three-centre counters and the stage timings.";

// Shared by run_drpa and the scan, so both give the same keys. converged is passed on as a key and
// nothing is raised here, so callers have to look at it.
py::dict drpa_result_to_dict(const local::AmplitudeDrpaResult& r, double rhf) {
  py::dict d;
  d["e_corr"] = r.e_corr;
  d["e_corr_plasmon_canonical"] = r.e_corr_plasmon_canonical;
  d["total_energy"] = r.total_energy;
  d["rhf_energy"] = rhf;
  d["keep_fraction"] = r.keep_fraction;
  d["pair_fraction"] = r.pair_fraction;
  d["iterations"] = r.iterations;
  d["relres"] = r.relres;
  d["converged"] = r.converged;
  return d;
}

// The basis the orbitals are expanded in, and their row count checked against it.
void check_boys(BoysArgs& a) {
  // The basis is prepared on the molecule with its core potentials attached, so the localiser sees
  // the same kind of set-up as a calculation with this basis.
  const core::Molecule m = with_core_potentials(a.mol->value, a.basis_set->value);
  // Stored in the arguments so that compute_boys can use it without building it again; the row
  // check below needs its size as well.
  a.basis = integrals::PreparedBasis::create(m, a.basis_set->value);
  // Eigen's row count is signed and nbasis is compared as an unsigned size, hence the cast.
  // Without this check the matrix products with the dipole integrals would have mismatched sizes.
  if (static_cast<std::size_t>(a.c_orbs.rows()) != a.basis->nbasis)
    raise(PyExc_ValueError, "c_orbs rows must equal n_bf=" + std::to_string(a.basis->nbasis) +
                                " (got " + std::to_string(a.c_orbs.rows()) + ")");
  // The centres <i|r|i> are quadratic in the coefficients: a column whose squares do not
  // sum to a finite number has no finite centre and no rotation that localises it.
  // (A coefficient that is itself not finite is the localiser's own refusal.)
  for (Eigen::Index j = 0; a.c_orbs.allFinite() && j < a.c_orbs.cols(); ++j) {
    // Finite entries can still have an infinite sum of squares: a coefficient of 1e200 squares to
    // 1e400, beyond the double range of about 1.8e308. A column of zeros gives 0, which is finite,
    // and passes.
    const double squares = a.c_orbs.col(j).squaredNorm();
    if (!std::isfinite(squares))
      raise(PyExc_ValueError, "boys_localize: column " + std::to_string(j) +
                                  " of c_orbs has no finite norm (its squares sum to " +
                                  shown_number(squares) +
                                  "); pass orbital coefficients, normalised in the basis");
  }
}

mp2::BoysResult compute_boys(BoysArgs& a) {
  // The dipole origin is the coordinate origin, so the centres come out in the molecule's own
  // frame, in bohr. The basis is the one check_boys prepared, and the dereference relies on that.
  const auto dip = integrals::dipole(*a.basis, {0.0, 0.0, 0.0});
  return mp2::boys_localize(a.c_orbs, dip, a.max_iter);
}

py::object pack_boys(mp2::BoysResult&& r) {
  // The class has to exist before the cast: pybind11 cannot convert a C++ type it has not
  // registered. It is made here, on the first result, and not at module import.
  ensure_boys_result_type();
  // The record is moved so that the coefficient matrix is not copied once more on its way into the
  // Python object.
  return py::cast(PyBoysResult{std::move(r)});
}

std::pair<local::AmplitudeLmp2Result, double> compute_lmp2(Lmp2Args& a) {
  const Reference ref = run_reference_rhf(*a.in);
  const local::AmplitudeLmp2Options o = settings_of<local::AmplitudeLmp2Options>(a);
  // Returns the RHF energy next to the local result because ref ends with this function and
  // pack_lmp2 needs both.
  return {local::amplitude_lmp2(ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(), ref.scf, o),
          ref.scf.energy};
}

// Building a dict touches Python objects, so it is kept out of compute_lmp2 and done in the pack
// step.
py::object pack_lmp2(std::pair<local::AmplitudeLmp2Result, double>&& out) {
  py::dict d = lmp2_energies_dict(out.first, out.second);
  add_lmp2_domains(d, out.first);
  return d;
}

std::pair<local::Lmp2DirectResult, double> compute_lmp2_direct(Lmp2DirectArgs& a) {
  const Reference ref = run_reference_rhf(*a.in);
  // A copy, because settings_of has to write the budget into it; the direct options below need no
  // change and are bound by reference.
  const local::AmplitudeLmp2Options o = settings_of<local::AmplitudeLmp2Options>(a);
  // An implicit conversion to the second base of the arguments. The reference stays valid for the
  // call since a outlives it.
  const local::Lmp2DirectConfig& c = a;
  return {local::amplitude_lmp2_direct(ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(),
                                     ref.scf, o, c),
          ref.scf.energy};
}

py::object pack_lmp2_direct(std::pair<local::Lmp2DirectResult, double>&& out) {
  // Binds to the members of out without copying; out lives until the function returns, and the
  // dict receives its own Python values.
  const auto& [r, rhf] = out;
  py::dict d = lmp2_energies_dict(r.base, rhf);
  // Inserted between the energy keys and the domain keys, so the order differs from run_lmp2 by
  // this one key before the extra counters begin.
  d["n_pairs_gated"] = r.base.n_pairs_gated;
  add_lmp2_domains(d, r.base);
  d["strip_rows_mean"] = r.strip_rows_mean;
  d["strip_rows_max"] = r.strip_rows_max;
  d["strip_cols_mean"] = r.strip_cols_mean;
  d["strip_cols_max"] = r.strip_cols_max;
  d["n_eri3_shell_triples"] = r.n_eri3_shell_triples;
  d["n_eri3_skipped"] = r.n_eri3_skipped;
  d["virt_cand_mean"] = r.virt_cand_mean;
  d["virt_cand_max"] = r.virt_cand_max;
  d["t_maps_s"] = r.t_maps_s;
  d["t_eri3_s"] = r.t_eri3_s;
  d["t_metric_s"] = r.t_metric_s;
  d["t_pairs_s"] = r.t_pairs_s;
  return d;
}

std::pair<local::AmplitudeDrpaResult, double> compute_drpa(DrpaArgs& a) {
  const Reference ref = run_reference_rhf(*a.in);
  // Sliced by hand and not through settings_of, because this record calls its budget memory_budget
  // and not memory_budget_bytes.
  local::DrpaAmplitudeOptions o = a;
  // Without this the solver would use the record's default budget and the caller's
  // memory_budget_gb would have no effect.
  o.memory_budget = a.in->budget;
  return {local::amplitude_drpa(ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(), ref.scf, o),
          ref.scf.energy};
}

py::object pack_drpa(std::pair<local::AmplitudeDrpaResult, double>&& out) {
  return std::move(drpa_result_to_dict(out.first, out.second));
}

// Carries the thresholds along with the results, because the pack step receives this record and
// not the arguments it would otherwise read them from.
struct DrpaScanOut {
  local::DrpaScanResult scan;
  double rhf = 0.0;
  std::vector<double> eps_list;
};

DrpaScanOut compute_drpa_scan(DrpaArgs& a) {
  const Reference ref = run_reference_rhf(*a.in);
  local::DrpaAmplitudeOptions o = a;
  o.memory_budget = a.in->budget;
  // Filled by position: scan, reference energy, thresholds. One reference is computed above, so
  // the same RHF energy goes into each element of the list.
  return {local::amplitude_drpa_scan_timed(ref.mol, ref.basis, ref.aux, integrals::Operator::coulomb(),
                                         ref.scf, o, a.eps_list),
          ref.scf.energy, a.eps_list};
}

py::object pack_drpa_scan(DrpaScanOut&& out) {
  py::list list;
  // Indexes eps_list and wall_s with the position in results, so the scan has to return one result
  // and one time per threshold, in the input order. For eps_list [1e-4, 1e-5], element 0 belongs
  // to 1e-4. With no results the list is empty.
  for (std::size_t k = 0; k < out.scan.results.size(); ++k) {
    py::dict d = drpa_result_to_dict(out.scan.results[k], out.rhf);
    d["eps"] = out.eps_list[k];
    d["wall_s"] = out.scan.wall_s[k];
    // The same number in each element, as the shared work was done once; adding it up over the
    // list would count that work several times.
    d["prefix_wall_s"] = out.scan.prefix_wall_s;
    list.append(d);
  }
  return list;
}
}  // namespace

// Binds the result classes that are attributes of the module. This has to happen before an entry
// returns one of them, since a cast to an unregistered class fails. The Boys and double-hybrid
// classes are made on first use instead.
void register_mp2_results(py::module_& m) {
  using R = PyRiMp2Result;
  ClassDef<R>(m, "RiMp2Result", "Result of a `run_rimp2` calculation.")
      .member("total_energy", "RHF + MP2 correlation energy, Hartree.", &R::total_energy)
      .member("rhf_energy", "The converged reference RHF energy alone, Hartree.", &R::rhf_energy)
      .member("mp2_corr", "MP2 correlation energy alone (always negative), Hartree.", &R::mp2_corr)
      .str([](const R& r) {
        // rhf_energy and mp2_corr are shown beside the total, so the printed line can be checked
        // by adding them: -76.0 and -0.2 give -76.2.
        return energies_text("RI-MP2 Total Energy: ", r.total_energy,
                             {{"RHF", r.rhf_energy}, {"corr", r.mp2_corr}});
      })
      .repr([](const R& r) {
        return energies_repr("RiMp2Result",
                             {{"total_energy", r.total_energy}, {"mp2_corr", r.mp2_corr}});
      });
  using O2 = PyOoRiMp2Result;
  ClassDef<O2>(m, "OoRiMp2Result", nullptr)
      .member("total_energy", nullptr, &O2::total_energy)
      .member("hf_energy", nullptr, &O2::hf_energy)
      .member("mp2_corr", nullptr, &O2::mp2_corr)
      .member("converged", nullptr, &O2::converged)
      .member("iterations", nullptr, &O2::iterations)
      .member("grad_norm", nullptr, &O2::grad_norm)
      .str([](const O2& r) {
        // Written out by hand because energies_text takes only doubles printed to 10 decimals,
        // while this line also shows a flag, a count and a gradient norm that needs an exponent
        // form.
        return "OO-RI-MP2 Total Energy: " + fixed(r.total_energy, 10) + " Ha (HF: " +
               fixed(r.hf_energy, 10) + ", corr: " + fixed(r.mp2_corr, 10) +
               ", converged: " + (r.converged ? "true" : "false") + ", " +
               std::to_string(r.iterations) + " iterations, grad_norm: " +
               core::exp_fixed(r.grad_norm, 2) + ")";
      })
      .repr([](const O2& r) {
        // Includes converged and iterations, so an unfinished optimisation is visible when the
        // object is echoed in a session.
        return "OoRiMp2Result(total_energy=" + fixed(r.total_energy, 10) + ", converged=" +
               (r.converged ? "true" : "false") + ", iterations=" +
               std::to_string(r.iterations) + ")";
      });
  using M = PyMp3Result;
  ClassDef<M>(m, "Mp3Result", nullptr)
      .member("e_hf", nullptr, &M::e_hf)
      .member("e_mp2", nullptr, &M::e_mp2)
      .member("e_mp3", nullptr, &M::e_mp3)
      .member("e_corr", nullptr, &M::e_corr)
      .member("e_total", nullptr, &M::e_total)
      .str([](const M& r) {
        // The three parts are the energies the driver returned as e_hf, e_mp2 and e_mp3; the
        // summed e_corr is left to the repr.
        return energies_text("MP3 Total Energy: ", r.e_total,
                             {{"HF", r.e_hf}, {"MP2", r.e_mp2}, {"MP3", r.e_mp3}});
      })
      .repr([](const M& r) {
        return energies_repr("Mp3Result", {{"e_total", r.e_total}, {"e_corr", r.e_corr}});
      });
  using A = PyAttenuatedMp2Result;
  ClassDef<A>(m, "AttenuatedMp2Result", nullptr)
      .member("total_energy", nullptr, &A::total_energy)
      .member("rhf_energy", nullptr, &A::rhf_energy)
      .member("mp2_corr", nullptr, &A::mp2_corr)
      .member("e_os", nullptr, &A::e_os)
      .member("e_ss", nullptr, &A::e_ss)
      .str([](const A& r) {
        // OS and SS are parts of corr, not further terms: adding all four numbers would count the
        // correlation energy twice.
        return energies_text(
            "Attenuated RI-MP2 Total Energy: ", r.total_energy,
            {{"RHF", r.rhf_energy}, {"corr", r.mp2_corr}, {"OS", r.e_os}, {"SS", r.e_ss}});
      })
      .repr([](const A& r) {
        return energies_repr("AttenuatedMp2Result",
                             {{"total_energy", r.total_energy}, {"mp2_corr", r.mp2_corr}});
      });
  using S = PyScsMp2Result;
  ClassDef<S>(m, "ScsMp2Result", nullptr)
      .member("total_energy", nullptr, &S::total_energy)
      .member("rhf_energy", nullptr, &S::rhf_energy)
      .member("scs_corr", nullptr, &S::scs_corr)
      .member("e_os", nullptr, &S::e_os)
      .member("e_ss", nullptr, &S::e_ss)
      .str([](const S& r) {
        // The bracket mixes scaled and plain numbers: "SCS corr" contains the coefficients, so it
        // is generally not the sum of the OS and SS values printed after it.
        return energies_text(
            "SCS-MP2 Total Energy: ", r.total_energy,
            {{"RHF", r.rhf_energy}, {"SCS corr", r.scs_corr}, {"OS", r.e_os}, {"SS", r.e_ss}});
      })
      .repr([](const S& r) {
        return energies_repr("ScsMp2Result",
                             {{"total_energy", r.total_energy}, {"scs_corr", r.scs_corr}});
      });
  using V = PyMp2VResult;
  ClassDef<V>(m, "Mp2VResult", nullptr)
      .member("total_energy", "E_HF + E_c^attMP2 + E_nl^VV10.", &V::total_energy)
      .member("rhf_energy", nullptr, &V::rhf_energy)
      .member("att_mp2_corr",
              "Attenuated MP2 correlation energy (terfc/erfc at r0, optionally\ndecoupled omega).",
              &V::att_mp2_corr)
      .member(
          "vv10_e_nl",
          "VV10 nonlocal correlation, damped per `vv10_damping` (Eq. 11 by\ndefault). NOTE: the "
          "damping makes this LESS negative, not more — the\ndispersion it supplies is a "
          "difference effect (dimer minus monomers).",
          &V::vv10_e_nl)
      .member("e_os", nullptr, &V::e_os)
      .member("e_ss", nullptr, &V::e_ss)
      .member("n_nlc_points",
              "Grid points in the VV10 nonlocal integration (tells a suspiciously\nsmall E_nl "
              "from a suspiciously small grid).",
              &V::n_nlc_points)
      .str([](const V& r) {
        // The spin components and the grid size are left out of this line and can be read as
        // attributes; the three parts shown are the terms of the MP2-V energy.
        return energies_text(
            "MP2-V Total Energy: ", r.total_energy,
            {{"RHF", r.rhf_energy}, {"att-MP2 corr", r.att_mp2_corr}, {"VV10 E_nl", r.vv10_e_nl}});
      })
      .repr([](const V& r) {
        return energies_repr("Mp2VResult", {{"total_energy", r.total_energy},
                                            {"att_mp2_corr", r.att_mp2_corr},
                                            {"vv10_e_nl", r.vv10_e_nl}});
      });
  using L = PyLaplaceMp2Result;
  ClassDef<L>(m, "LaplaceMp2Result", nullptr)
      .member("total_energy", nullptr, &L::total_energy)
      .member("mp2_corr", nullptr, &L::mp2_corr)
      .member("e_os", nullptr, &L::e_os)
      .member("e_ss", nullptr, &L::e_ss)
      .str([](const L& r) {
        // Shows no reference energy, because the record does not hold one.
        return energies_text("Laplace RI-MP2 Total Energy: ", r.total_energy,
                             {{"corr", r.mp2_corr}, {"OS", r.e_os}, {"SS", r.e_ss}});
      })
      .repr([](const L& r) {
        return energies_repr("LaplaceMp2Result",
                             {{"total_energy", r.total_energy}, {"mp2_corr", r.mp2_corr}});
      });
  using O = PySosMp2Result;
  ClassDef<O>(m, "SosMp2Result", nullptr)
      .member("total_energy", nullptr, &O::total_energy)
      .member("rhf_energy", nullptr, &O::rhf_energy)
      .member("sos_corr", "The SCALED correlation energy, `c_os * e_os`.", &O::sos_corr)
      .member("e_os",
              "The UNSCALED opposite-spin correlation energy. Directly comparable\nagainst "
              "`run_rimp2(..)`'s opposite-spin component.",
              &O::e_os)
      .member("c_os", "The `c_os` actually applied, echoed for provenance.", &O::c_os)
      .member("n_quad", "Quadrature points actually used.", &O::n_quad)
      .member("formulation",
              "`\"mo\"` or `\"ao\"`, echoed so a caller can record which algebra ran.",
              &O::formulation)
      .str([](const O& r) {
        // Built by hand since c_os is printed in its shortest form and not to 10 decimals, and
        // n_quad and formulation are not energies. A c_os of 1.3 reads "c_os=1.3".
        return "SOS-MP2 Total Energy: " + fixed(r.total_energy, 10) + " Ha (RHF: " +
               fixed(r.rhf_energy, 10) + ", SOS corr: " + fixed(r.sos_corr, 10) +
               ", c_os=" + core::shortest(r.c_os) + ", n_quad=" + std::to_string(r.n_quad) +
               ", formulation=" + r.formulation + ")";
      })
      .repr([](const O& r) {
        // The formulation is put in quotes so that it reads as a string argument, as in a Python
        // repr.
        return "SosMp2Result(total_energy=" + fixed(r.total_energy, 10) +
               ", sos_corr=" + fixed(r.sos_corr, 10) + ", formulation=\"" + r.formulation + "\")";
      });
}

namespace {

// The words and the cutoff are read once the reference exists.
void settle_mp2_v(Mp2VArgs& a) {
  // An absent word skips the block, so the attenuator the record was initialised with stays. A
  // given word has to match exactly; "TERFC" is refused.
  if (a.attenuator_word) {
    const std::string& att = *a.attenuator_word;
    if (att == "terfc")
      a.attenuator = mp2::Mp2vAttenuator::Terfc;
    else if (att == "erfc")
      a.attenuator = mp2::Mp2vAttenuator::Erfc;
    else
      refuse(PyExc_ValueError, "unknown attenuator \"" + att +
                                   "\"; expected \"terfc\" (published) or \"erfc\" (control)");
  }
  // True just for the explicit word "none". An absent word and "terfc" both leave it false and
  // take the damped branch at the end, while any other word is refused next.
  const bool bare = a.damping_word && *a.damping_word == "none";
  if (a.damping_word && !bare && *a.damping_word != "terfc")
    refuse(PyExc_ValueError, "unknown vv10_damping \"" + *a.damping_word +
                                 "\"; expected \"terfc\" (published, Eq. 11) or \"none\" (bare VV10, "
                                 "double-counts short range)");
  // When no r0 was given, the record keeps its own default, already in bohr, and the range check
  // is skipped.
  if (a.r0_angstrom) {
    const double r0 = *a.r0_angstrom;
    // Written as the negation of the accepted range so that NaN is caught along with infinities,
    // zero and negative values; a plain r0 <= 0 test would let NaN through.
    if (!(std::isfinite(r0) && r0 > 0.0))
      refuse(PyExc_ValueError, "r0 must be finite and > 0 (got " + core::shortest(r0) + " A)");
    // Has to come before the damping is built below, which copies a.r0. An r0 of 1.00 Angstrom
    // becomes about 1.89 bohr in both halves of the energy.
    a.r0 = bohr_from_angstrom(r0);
  }
  // The damping is rebuilt in both cases, so it cannot keep an r0 from the record's defaults while
  // the MP2 part uses the caller's.
  if (bare)
    a.vv10_damping = mp2::Vv10DampingNone{};
  else
    a.vv10_damping = mp2::Vv10DampingTerfc{a.r0, std::nullopt};
}

PyMp2VResult compute_mp2_v(Mp2VArgs& a) {
  const Reference ref = run_reference_rhf(*a.in);
  // Must run before settings_of: that call copies the settings, and words resolved afterwards
  // would not reach the driver.
  settle_mp2_v(a);
  const mp2::AttVv10Config cfg = settings_of<mp2::AttVv10Config>(a);
  // Takes the basis set itself from the inputs as well as the prepared basis, both describing the
  // same orbitals as ref.scf.
  const mp2::AttMp2Vv10Energies e =
      mp2::att_mp2_vv10(ref.mol, ref.basis, a.in->basis_set, ref.aux, ref.scf, cfg);
  // get_if gives a null pointer when the variant holds another alternative. The assertion states
  // why that cannot happen with the restricted reference built above, and parts is dereferenced
  // after it.
  const auto* parts = std::get_if<mp2::ClosedShellMp2Parts>(&e.components);
  QUELIX_ASSERT(parts != nullptr, "a restricted reference gives closed-shell MP2-V components");
  return PyMp2VResult{e.e_total, e.e_ref, e.e_mp2, e.e_vv10, parts->e_os, parts->e_ss, e.n_points};
}

// The result class is made on first use and kept out of the module's namespace.
void ensure_double_hybrid_result_class() {
  // Guards against binding the class a second time, as in ensure_boys_result_type.
  static bool made = false;
  if (made) return;
  made = true;
  py::module_ hidden = py::reinterpret_steal<py::module_>(PyModule_New("quelix"));
  using R = PyDoubleHybridResult;
  ClassDef<R>(hidden, "PyDoubleHybridResult", nullptr)
      .member("total_energy", "", &R::total_energy)
      .member("e_ks", "", &R::e_ks)
      .member("e_corr_scaled", "", &R::e_corr_scaled)
      .member("e_os", "", &R::e_os)
      .member("e_ss", "", &R::e_ss)
      .member("c_os", "", &R::c_os)
      .member("c_ss", "", &R::c_ss)
      .str([](const R& r) {
        // The correlation term is labelled as scaled because c_os and c_ss are already in it; KS
        // plus this term gives the total.
        return energies_text("Double Hybrid Energy: ", r.total_energy,
                             {{"KS", r.e_ks}, {"scaled MP2", r.e_corr_scaled}});
      })
      .repr([](const R& r) {
        return energies_repr(
            "DoubleHybridResult",
            {{"total_energy", r.total_energy}, {"e_ks", r.e_ks}, {"e_corr", r.e_corr_scaled}});
      });
}

void check_double_hybrid(DoubleHybridArgs& a) {
  // The lookup returns an empty optional for an unknown kind. It runs before the inputs are
  // copied, so a misspelt kind is reported first and costs no further work.
  a.row = mp2::double_hybrid_kind(a.kind);
  if (!a.row)
    raise(PyExc_ValueError,
          "unknown double hybrid kind '" + a.kind + "'; expected 'b2plyp' or 'dsd-pbep86'");
  // Fills a.in, which the next lines write to, so the order cannot be swapped. It is called by
  // hand here because this entry does not go through def_correlated.
  take_inputs(a, kRunDoubleHybrid.signature().name());
  // Turns the shared SCF set-up into a Kohn-Sham one with the functional of the chosen row, which
  // is also the row that supplies the MP2 coefficients.
  a.in->cfg.functional = a.row->functional;
  // J and K of the Kohn-Sham step both use the default JK fitting set. The caller's auxbasis is an
  // RI set for the correlation step and is not used for the SCF.
  a.in->cfg.df_j_aux = jk::kDefaultJkFit;
  a.in->cfg.df_k_aux = jk::kDefaultJkFit;
}

// Does the steps of the reference here and not through run_reference_rhf, because the orbitals
// have to come from the Kohn-Sham solution configured in check_double_hybrid.
PyDoubleHybridResult compute_double_hybrid(DoubleHybridArgs& a) {
  const Inputs& in = *a.in;
  const core::Molecule mol = set_up_molecule(in.mol, in.basis_set, in.cfg.budget_bytes);
  // Both bases are prepared on the molecule returned by set_up_molecule, not on in.mol, so that
  // orbitals, fitting functions and the reference share one set-up.
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, in.basis_set);
  const integrals::PreparedBasis aux = integrals::PreparedBasis::create(mol, in.aux_set);
  const integrals::Operator op = integrals::Operator::coulomb();
  // Computed for the same operator and basis as the SCF that uses them.
  const jk::SchwarzBounds schwarz = jk::SchwarzBounds::compute(op, basis);
  // The Kohn–Sham fallback ladder of the double hybrid's functional.
  const scf::ScfResult reference = solve_restricted_reference(mol, basis, schwarz, in.cfg);
  // The coefficients come from the row found in the check step, so the MP2 scaling cannot be
  // combined with another kind's functional. The braces fill the settings by position: budget,
  // c_os, c_ss, frozen core.
  const mp2::DoubleHybridEnergies e = mp2::mp2_double_hybrid(
      mol, basis, aux, reference, {in.budget, a.row->c_os, a.row->c_ss, a.frozen_core});
  return PyDoubleHybridResult{e.e_total, e.e_ks, e.e_corr_scaled, e.e_os,
                              e.e_ss,    e.c_os, e.c_ss};
}

py::object pack_double_hybrid(PyDoubleHybridResult&& r) {
  // Needed before the cast, for the same reason as in pack_boys.
  ensure_double_hybrid_result_class();
  return py::cast(std::move(r));
}

}  // namespace

// Connects each table and docstring to its compute function. Entries without a pack function use
// the default AsIs and return records whose classes register_mp2_results binds, so both
// registrations are needed for a working module.
void register_mp2_functions(py::module_& m) {
  def_correlated(m, kRunRimp2, kRunRimp2Doc, compute_rimp2);
  def_correlated(m, kRunOo, kRunOoDoc, compute_oo_rimp2);
  def_correlated(m, kRunMp3, kRunMp3Doc, compute_mp3);
  def_correlated(m, kRunAtt, kRunAttDoc, compute_attenuated_rimp2);
  def_correlated(m, kRunTerfc, kRunTerfcDoc, compute_terfc_rimp2);
  def_correlated(m, kRunScs, kRunScsDoc, compute_scs_mp2);
  def_correlated(m, kRunScs2, kRunScs2Doc, compute_scs_mp2_2terfc);
  def_correlated(m, kRunMp2V, kRunMp2VDoc, compute_mp2_v);
  // Uses def_entry directly because its check step does more than copy the inputs: it looks up the
  // kind and changes the SCF settings.
  def_entry(m, kRunDoubleHybrid, kRunDoubleHybridDoc, check_double_hybrid, compute_double_hybrid,
            pack_double_hybrid);
  def_correlated(m, kRunLaplace, kRunLaplaceDoc, compute_laplace_mp2);
  def_correlated(m, kRunSos, kRunSosDoc, compute_laplace_sos_mp2);
}

// These entries return dicts or lists of dicts built by their pack functions, so they need no
// result class.
void register_local_functions(py::module_& m) {
  def_correlated(m, kRunLmp2, kRunLmp2Doc, compute_lmp2, pack_lmp2);
  def_correlated(m, kRunLmp2Direct, kRunLmp2DirectDoc, compute_lmp2_direct, pack_lmp2_direct);
  def_correlated(m, kRunDrpa, kRunDrpaDoc, compute_drpa, pack_drpa);
  def_correlated(m, kRunDrpaScan, kRunDrpaScanDoc, compute_drpa_scan, pack_drpa_scan);
}

void register_boys_function(py::module_& m) {
  // The steps depend on each other in this order: check_boys prepares the basis, compute_boys
  // dereferences it, and pack_boys makes the result class before casting.
  def_entry(m, kBoysLocalize, kBoysDoc, check_boys, compute_boys, pack_boys);
}

}  // namespace quelix::python
