#include "quelix/cli/driver.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "quelix/cli/config.hpp"
#include "quelix/cli/convert.hpp"
#include "quelix/cli/geometry_reports.hpp"
#include "quelix/cli/reports.hpp"
#include "mp2_arms.hpp"
#include "quelix/mp2/variants.hpp"
#include "cc_arm.hpp"
#include "rpa_arm.hpp"
#include "oo_arm.hpp"
#include "rs_mp2_arm.hpp"
#include "gw_arm.hpp"
#include "quelix/core/basis.hpp"
#include "quelix/rpa/gradient.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/external_potential.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/text_pieces.hpp"
#include "quelix/core/g94.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/setup_plan.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/ladder.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/pcm/solvation.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/tddft/tddft.hpp"
#include "quelix/tddft/xc_kernel.hpp"
#include "quelix/scf/frequencies.hpp"
#include "quelix/scf/optimize.hpp"
#include "quelix/mp2/optimize.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/uhf.hpp"
#include "quelix/scf/validate.hpp"
#include "quelix/jk/fock_select.hpp"

namespace quelix::cli {

namespace {

// ----- method kinds -----

// How a method kind treats an open-shell molecule.
enum class OpenShell {
  Refused,       // closed-shell molecules only
  LibraryOnly,   // closed-shell only here; the open-shell form exists in the library
  Unrestricted,  // an open-shell molecule runs on an unrestricted reference
  Native,        // the kind is itself an open-shell SCF
};

// The reference the dispatcher converges before a kind's handler runs.
enum class ReferencePolicy {
  Ladder,  // the SCF ladder (the Kohn-Sham ladder with a functional); never refused
  Single,  // one SCF (unrestricted where OpenShell::Unrestricted allows); must converge
  Kept,    // Single, then only the orbitals the SCF kept
  Own,     // the handler converges its own reference
};

struct KindInfo;
// The row of a kind the input may name; nullptr for any other text.
const KindInfo* find_kind(std::string_view kind);

struct Notice {
  std::string_view kind;
  std::string_view text;
};

// clang-format off
constexpr std::array<Notice, 11> kNotices{{
    {"gw", "method.kind = \"gw\" is Smoke-grade: G0W0/COHSEX/evGW0/evGW validated to ~5 meV vs a reference code on a single H2O/cc-pVDZ case but most asserts are loose range bands; treat results as accurate to roughly +/-0.3 eV, not a reference number."},
    {"bse-tda", "method.kind = \"bse-tda\" is Smoke-grade: only excitation ordering and a physicality gate are checked; the excitation-energy gap error is inherited directly from the underlying GW quasiparticle gap (also Smoke-grade)."},
    {"tdhf-static-polarizability", "method.kind = \"tdhf-static-polarizability\" is Smoke-grade: static alpha at RPAx@KS matches DOSD water closely in the one case checked, but the same dense TDHF/RPAx kernel gives C6 ~63% low regardless of gap -- do not extrapolate this method's accuracy beyond static alpha on a KS reference."},
    {"rs-mp2-rpa", "method.kind = \"rs-mp2-rpa\" has Proven energy LIMITS (omega->0/infinity reduce exactly to MP2/MP2+dRPA) but is only Smoke-grade at production omega: ACONF ties RI-MP2 at omega<=0.3 1/A, and the aug-cc-pVTZ benchmark criterion was met only marginally on one small subset -- treat mid-range-omega numbers as unproven on new systems."},
    {"mp2-v", "method.kind = \"mp2-v\" is Smoke-grade: the VV10 half is proven bit-identical to the wB97X-V code path and the damping is validated by limits, but there is NO comparison to any published MP2-V number (the paper reports only S66/G2 statistics, never a total energy). The defaults (r0 = 1.00 A, b = 11.0, C = 0.0089, terfc, post-HF) are fitted for aug-cc-pVTZ, no counterpoise, frozen core -- running another basis, or with [mp2] frozen_core = 0 (the default here), is unparameterized extrapolation. Open-shell (multiplicity > 1) is DOUBLY unvalidated: S66 is entirely closed-shell, so no open-shell parameterization exists at all."},
    {"oo-rimp2", "method.kind = \"oo-rimp2\" is Smoke-grade: orbital optimization is checked for internal self-consistency (converged stationary point, analytic gradient vanishes) and against one external reference: on closed-shell water in cc-pVDZ (cc-pVDZ-RI fitting) its lowering of the RI-MP2 energy by the orbital relaxation agrees with an independent density-fitted OMP2 to within 5e-8 Eh -- other molecules, bases and open-shell references are not compared with anything."},
    {"wb97x-l-v", "method.kind = \"wb97x-l-v\" is Smoke-grade: the functional runs end to end and its pieces (E_KS, E_c, the lambda scaling, the omega range separation) are separately checked against the paper's structure and limits, but NO reference value for the TOTAL energy exists in quelix -- nothing compares it to the paper or to another code. Do not quote a wB97X-L-V total energy as validated."},
    {"b2plyp", "method.kind = \"b2plyp\" is Spike-grade: the KS reference uses weighted B88+LYP via per-component XC weights (new infrastructure), and the MP2 correlation reuses the proven RI-MP2 spin-component path, but NO comparison to a reference code exists yet."},
    {"dsd-pbep86", "method.kind = \"dsd-pbep86\" is Spike-grade: the KS reference uses weighted PBE+P86 via per-component XC weights (new infrastructure), and the SCS-MP2 correlation reuses the proven RI-MP2 spin-component path, but NO comparison to a reference code exists yet."},
    {"tda", "method.kind = \"tda\" is Spike-grade: CIS (HF reference) is exact; Kohn–Sham references ([tddft] xc) include the f_xc kernel of LDA, GGA and global-hybrid functionals (meta-GGA, range-separated and VV10 functionals are refused)."},
    {"tddft", "method.kind = \"tddft\" is Spike-grade: full Casida equations; Kohn–Sham references ([tddft] xc) include the f_xc kernel of LDA, GGA and global-hybrid functionals. HF reference gives TDHF (exact within the method)."},
}};
// clang-format on

// Kinds that default the SCF's J and K to density fitting.
constexpr std::array<std::string_view, 8> kDensityFittedKinds{
    "ksdft",    "tddft",   "tda",        "gw",
    "pdep-rpa", "bse-tda", "rs-mp2-rpa", "tdhf-static-polarizability"};
constexpr std::string_view kDefaultJkAux = jk::kDefaultJkFit;

bool contains(std::string_view needle, const auto& list) {
  return std::find(list.begin(), list.end(), needle) != list.end();
}

// ----- how a run stops -----

// Thrown after the standard-error line of a failure has been written.
struct Stop {
  int status;
};

[[noreturn]] void fail(std::string_view line) {
  core::write_stderr(line);
  throw Stop{kExitFailure};
}

[[noreturn]] void fail_with(const QuelixError& e) {
  fail("error: " + e.display() + "\n");
}

constexpr std::string_view kUsageLine = "usage: quelix [--verbose|-v] <input.toml>\n";

// ----- grid pruning words -----

// The pruning scheme of a [dft] grid_prune word, or the refusal text.
struct PruneWord {
  std::optional<scf::PruneScheme> scheme;
  std::string error;
};

PruneWord parse_prune_word(std::string_view text) {
  std::string lower(core::trim(text));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "none" || lower == "off" || lower == "flat") return {scf::PruneScheme::None, {}};
  if (lower == "nwchem" || lower == "nwchem-like" || lower == "nwchem_like")
    return {scf::PruneScheme::Regions, {}};
  return {std::nullopt, "unknown grid prune scheme '" + lower +
                            "' (expected 'none', 'off' or 'flat' for no pruning, or 'nwchem')"};
}

// ----- the run -----

// Everything the set-up builds and every later step reads.
struct RunState {
  std::string input_path;  // the TOML file, as the command line names it
  Config config;
  core::ParallelContext ctx{0, 1};
  core::Molecule molecule;
  core::BasisSet basis;
  std::optional<integrals::PreparedBasis> prepared;
  integrals::Operator op = integrals::Operator::coulomb();
  std::optional<jk::SchwarzBounds> schwarz;
  std::optional<std::uint64_t> budget_bytes;
  scf::RhfConfig settings;
  std::optional<std::string> reference_functional;
};

// The input path of the argument list; stops with the usage statuses.
struct Arguments {
  std::string path;
  bool verbose = false;
};

Arguments read_arguments(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    print_usage();
    throw Stop{kExitUsage};
  }
  if (argv[1] == "-h" || argv[1] == "--help") {
    print_usage();
    throw Stop{kExitSuccess};
  }
  Arguments args;
  std::optional<std::string> path;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-v" || a == "--verbose") {
      args.verbose = true;
    } else if (path) {
      core::write_stderr(kUsageLine);
      throw Stop{kExitUsage};
    } else {
      path = a;
    }
  }
  if (!path) {
    core::write_stderr(kUsageLine);
    throw Stop{kExitUsage};
  }
  args.path = *path;
  return args;
}

// The kind check, its notice and the task check.
void check_method(const Config& config) {
  const std::string& kind = config.method.kind;
  if (!is_method_kind(kind))
    fail("error: unsupported method.kind = \"" + kind +
         "\"; expected rhf, uhf, rohf, ksdft, rimp2, mp3, oo-rimp2, att-rimp2, mp2-v, scs-mp2, "
         "scs-mp2-2terfc, laplace-mp2, laplace-sos-mp2, lmp2, lmp2-direct, pdep-rpa, rs-mp2-rpa, "
         "gw, bse-tda, tdhf-static-polarizability, ccsd, linlccd, wb97x-l-v, b2plyp, dsd-pbep86, "
         "tda, or tddft\n");
  if (const auto notice = validation_notice(kind))
    core::write_stderr("[warning] " + std::string(*notice) + "\n");
  const std::string& task = config.method.task;
  if (task != "energy" && task != "optimize" && task != "frequencies")
    fail("error: unsupported method.task = \"" + task +
         "\"; expected energy, optimize, or frequencies\n");
}

// The XC grid override of [dft] grid_prune: set only for a pruning scheme with
// task "energy".
std::optional<scf::AtomicGridSpec> grid_override(const Config& config) {
  if (!config.dft.grid_prune) return std::nullopt;
  const PruneWord word = parse_prune_word(*config.dft.grid_prune);
  if (!word.scheme) {
    fail("error: [dft] grid_prune: " + QuelixError::general(word.error).display() + "\n");
  }
  if (*word.scheme == scf::PruneScheme::None) return std::nullopt;
  if (config.method.task != "energy")
    fail("error: [dft] grid_prune is supported for method.task = \"energy\" only (got \"" +
         config.method.task +
         "\"). The XC gradient's grid-response term is built on the unpruned grid, so a pruned "
         "energy and its gradient would be inconsistent.\n");
  return scf::AtomicGridSpec{75, 110, *word.scheme};
}

core::BasisSet load_basis(const BasisCfg& basis) {
  if (basis.name) return core::bundled(*basis.name);
  if (basis.path) return core::load_g94(*basis.path);
  throw QuelixError::basis("no basis specified");
}

std::optional<std::string> reference_functional(const Config& config) {
  const std::string& kind = config.method.kind;
  if (kind == "ksdft") return config.dft.functional.value_or("LDA");
  if (kind == "tddft" || kind == "tda") return config.tddft.xc;
  if (kind == "gw" || kind == "pdep-rpa" || kind == "tdhf-static-polarizability")
    return config.rpa.xc;
  // The open-shell geometry tasks run Kohn-Sham (UKS, ROKS) when a functional is named.
  if ((kind == "uhf" || kind == "rohf") && config.method.task != "energy")
    return config.dft.functional;
  return std::nullopt;
}

// The SCF settings every SCF of the run starts from.
scf::RhfConfig base_settings(const RunState& st, std::optional<scf::AtomicGridSpec> xc_grid) {
  const Config& config = st.config;
  const Converted<DiisFlavor> diis = diis_flavor(config.scf);
  if (!diis.ok()) fail(diis.error_line());
  const Converted<jk::CosxSettings> cosx = cosx_config(config.scf);
  if (!cosx.ok()) fail(cosx.error_line());

  scf::RhfConfig s;
  if (contains(config.method.kind, kDensityFittedKinds)) {
    s.df_j_aux = std::string(kDefaultJkAux);
    s.df_k_aux = std::string(kDefaultJkAux);
  }
  // [scf] df_j_aux / df_k_aux, when set, replace the defaults above.
  apply_scf_settings(scf_settings_plan(config.scf, *diis.value, *cosx.value), s);
  s.functional = st.reference_functional;
  s.xc_grid = xc_grid;
  s.external_potential = external_potential_for_scf(config.external_potential);
  s.cosmo = config.cosmo;
  s.budget_bytes = st.budget_bytes.value_or(0);
  if (const auto problem = scf::threshold_problem(s)) fail("error: [scf] " + *problem + "\n");
  return s;
}

using core::count_of;

// Every kind computes an electronic structure: a molecule without atoms has no basis
// functions and one without electrons no occupied orbital, and either would reach the
// solvers' dense steps with empty matrices. Refused before any work.
std::optional<std::string> empty_molecule_error(const core::Molecule& mol, const std::string& xyz) {
  if (mol.atoms.empty())
    return "error: [molecule] xyz = \"" + xyz +
           "\" holds no atoms; there is nothing to compute (give at least one atom)\n";
  if (mol.nelec() > 0) return std::nullopt;
  std::size_t ghosts = 0;
  for (const core::Atom& atom : mol.atoms) ghosts += atom.ghost ? 1 : 0;
  return "error: the molecule of [molecule] xyz = \"" + xyz + "\" has no electrons (" +
         count_of(mol.atoms.size(), "atom") + ", " + count_of(ghosts, "ghost") +
         ", charge " + std::to_string(mol.charge) +
         "); there is no electronic structure to compute\n";
}

// The fitting set of the run's correlated or response step must hold a basis for every
// element of the molecule; a set that lacks one is found out here, not after the SCF.
void check_fitting_set(const RunState& st) {
  for (const std::string_view key : {"[mp2] auxbasis", "[rpa] auxbasis"}) {
    if (key_use(st.config, key).state != KeyUse::State::Read) continue;
    const std::optional<std::string>& given =
        key == "[mp2] auxbasis" ? st.config.mp2.auxbasis : st.config.rpa.auxbasis;
    const std::string name = core::ri_auxbasis_or_default(given);
    std::optional<core::BasisSet> set;
    try {
      set.emplace(core::bundled(name));
    } catch (const QuelixError&) {
      return;  // an unknown name: the method refuses it in its own words
    }
    try {
      (void)integrals::PreparedBasis::create(st.molecule, *set);
    } catch (const QuelixError& e) {
      fail("error: " + std::string(key) + (given ? " = " : " unset, the default ") +
           core::quoted(name) + ": " + e.display() + "\n");
    }
    return;
  }
}

// Steps from the configuration to the SCF settings.
void set_up(RunState& st) {
  check_method(st.config);
  const std::optional<scf::AtomicGridSpec> xc_grid = grid_override(st.config);

  const MoleculeCfg& m = st.config.molecule;
  try {
    st.molecule = core::Molecule::load_xyz_with_charge(m.xyz, m.charge, m.multiplicity);
    if (const auto refusal = empty_molecule_error(st.molecule, m.xyz)) fail(*refusal);
    st.basis = load_basis(st.config.basis);
    st.molecule.apply_ecp(st.basis);
    // The basis on the molecule, its bounds and the first SCF matrices grow with the
    // molecule alone: planned before any of them is allocated.
    core::setup_plan(core::setup_extent(st.molecule, st.basis),
                     core::resolve_budget_bytes(memory_budget_bytes(st.config.memory)))
        .check();
    st.prepared.emplace(integrals::PreparedBasis::create(st.molecule, st.basis));
    st.schwarz.emplace(jk::SchwarzBounds::compute(st.op, *st.prepared));
  } catch (const QuelixError& e) {
    fail_with(e);
  }

  st.reference_functional = reference_functional(st.config);
  st.budget_bytes = memory_budget_bytes(st.config.memory);
  core::write_stderr("[quelix] " + core::resolve_budget(st.budget_bytes).audit_line() + "\n");
  st.settings = base_settings(st, xc_grid);
  check_fitting_set(st);
  // A non-finite or misplaced external charge is an input error, refused before any SCF.
  if (const auto& ext = st.settings.external_potential) {
    try {
      core::check_external_potential(*ext, st.molecule);
    } catch (const QuelixError& e) {
      fail("error: " + e.message() + "\n");
    }
  }
}

// Whether the kind's single SCF is unrestricted for an open-shell molecule.
bool runs_unrestricted_when_open_shell(std::string_view kind);

// The reference of the kinds that run one SCF: restricted, or for an open-shell
// molecule of a kind that supports it, unrestricted with maximum overlap from the
// fifth iteration.
scf::ScfResult single_scf_reference(const RunState& st) {
  try {
    if (st.molecule.multiplicity > 1 && runs_unrestricted_when_open_shell(st.config.method.kind)) {
      scf::RhfConfig settings = st.settings;
      settings.mom_after_iter = 5;
      try {
        return scf::solve_uhf(st.ctx, st.molecule, *st.prepared, *st.schwarz, settings);
      } catch (const QuelixError& e) {
        fail("error (pre-UHF): " + e.display() + "\n");
      }
    }
    return scf::solve_rhf(st.ctx, st.molecule, *st.prepared, st.op, *st.schwarz, st.settings);
  } catch (const QuelixError& e) {
    fail_with(e);
  }
}

// A closed-shell method given an open-shell molecule is refused before any work:
// an odd electron count has no closed-shell determinant, and an even one would
// silently be computed as the singlet. `open_shell_kinds` names the kinds that take
// an open shell for the task.
void require_closed_shell_molecule(const RunState& st, const char* open_shell_kinds) {
  if (const auto e = scf::open_shell_problem(
          st.molecule, "method.kind = \"" + st.config.method.kind + "\"", open_shell_kinds))
    fail("error: " + *e + "\n");
}

// The kinds that take an open-shell molecule, by task.
constexpr const char* kOpenShellEnergyKinds =
    "method.kind = \"uhf\", \"rohf\", \"gw\", \"mp2-v\" or \"pdep-rpa\"";
constexpr const char* kOpenShellGeometryKinds = "method.kind = \"uhf\" or \"rohf\"";

// Writes the report of a run that fails next (what it finished stays visible).
void print_partial_report(const RunState& st, const std::string& text) {
  if (const auto refusal = non_finite_report_error(st.config.method.kind, text)) fail(*refusal);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Writes a finished report on standard output in one piece. A report that shows a
// non-finite number is no answer: the run fails with the line that shows it instead.
// A run interrupted after its last poll prints no result either.
void print_report(const RunState& st, const std::string& text) {
  core::poll_interrupt();
  print_partial_report(st, text);
}

// A report that did not reach standard output (a full disk, a closed descriptor) is
// a failed run, not a successful one: the stream's error flag stays set from the
// first failed write, and the final flush catches what is still buffered.
void require_stdout_written() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int code = errno;
  if (flushed && !std::ferror(stdout)) return;
  std::string reason;
  if (code != 0) reason = ": " + std::string(std::strerror(code)) + " (os error " +
                          std::to_string(code) + ")";
  fail("error: cannot write the report to standard output" + reason + "\n");
}

[[noreturn]] void refuse_unavailable_kind(std::string_view kind) {
  fail("error: method kind '" + std::string(kind) + "' is not available in this build\n");
}

// The ladder of kind "rhf": the user's [[scf.ladder]] rungs, else the built-in
// ladder. Prints the J/K line and, when no rung converged, the warning; the
// kept result is the reference either way.
scf::ScfResult run_scf_ladder(const RunState& st) {
  std::vector<scf::Rung> rungs = !st.config.scf.ladder.empty()
                                    ? build_ladder<scf::Rung>(st.config.scf, st.settings)
                                : st.settings.functional ? scf::ksdft_ladder(st.settings)
                                                         : scf::default_ladder_from(st.settings);
  for (std::size_t k = 0; k < rungs.size(); ++k) {
    if (const auto problem = scf::threshold_problem(rungs[k].config)) {
      fail("error: [[scf.ladder]] rung " + std::to_string(k) + ": " + *problem + "\n");
    }
  }
  if (!rungs.empty()) {
    const auto& aux = rungs.front().config.df_j_aux;
    core::write_stderr(aux ? "[quelix] SCF J/K: RI-JK via " + *aux + "\n"
                           : std::string("[quelix] SCF J/K: exact 4-index (set [scf] "
                                         "df_j_aux/df_k_aux for RI-JK)\n"));
  }
  scf::LadderResult ladder;
  try {
    ladder = scf::solve_rhf_ladder(st.ctx, st.molecule, *st.prepared, st.op, *st.schwarz, rungs);
  } catch (const QuelixError& e) {
    // The error's own text: a debug rendering (Libint("Interrupted by user")) is not
    // what a user should have to read.
    fail("error: SCF ladder failed: " + e.display() + "\n");
  }
  if (!ladder.converged) {
    const std::string last =
        ladder.outcomes.empty()
            ? std::string("no rung finished")
            : "exit " + std::string(scf::scf_exit_name(ladder.outcomes.back().exit));
    core::write_stderr("warning: SCF did not fully converge (best rung " +
                       std::to_string(ladder.rung) + ", " + last + ")\n");
  }
  return std::move(ladder.result);
}

// task "optimize" of kind "rimp2": RHF, RI-MP2 and its analytic gradient per geometry.
void run_rimp2_optimize_task(const RunState& st) {
  require_closed_shell_molecule(st, kOpenShellGeometryKinds);
  const std::string aux_name = core::ri_auxbasis_or_default(st.config.mp2.auxbasis);
  core::BasisSet aux;
  try {
    aux = core::bundled(aux_name);
  } catch (const QuelixError& e) {
    fail("error: " + e.display() + "\n");
  }
  ri::RiMp2Config cfg;
  cfg.memory_budget_bytes = st.budget_bytes;
  cfg.frozen_core = st.config.mp2.frozen_core;
  const core::ExternalPotential* ext =
      st.settings.external_potential ? &*st.settings.external_potential : nullptr;
  scf::ScfOptimizeResult r;
  try {
    r = mp2::optimize_geometry_rimp2(st.molecule, st.basis, aux, st.op, cfg,
                                     optimize_plan(st.config.optimize), ext);
  } catch (const QuelixError& e) {
    fail("error during RI-MP2 optimization: " + e.display() + "\n");
  }
  std::string report = optimize_report(r, "\nRI-MP2 Optimization Result:\n");
  report.insert(report.size() - 1, " (RHF + MP2)");
  print_report(st, report);
}

// kind "pdep-rpa", task "optimize": RHF + RPA total energies from scratch at every
// geometry, gradients by central differences.
void run_pdep_rpa_optimize_task(const RunState& st) {
  require_closed_shell_molecule(st, kOpenShellGeometryKinds);
  const RpaCfg& c = st.config.rpa;
  core::BasisSet aux;
  try {
    aux = core::bundled(core::ri_auxbasis_or_default(c.auxbasis));
  } catch (const QuelixError& e) {
    fail_with(e);
  }
  auto screening = rpa_screening_options(c, st.config.scf.verbose, st.budget_bytes, 16, 1e-8);
  if (!screening.ok()) fail(screening.error_line());
  const rpa::PdepRpaOptions o = std::move(*screening.value);
  scf::ScfOptimizeResult r;
  try {
    r = rpa::optimize_geometry_rpa(st.molecule, st.basis, aux, st.op, o, 5e-4,
                                   optimize_plan(st.config.optimize));
  } catch (const QuelixError& e) {
    fail("error during RPA optimization: " + e.display() + "\n");
  }
  std::string report = optimize_report(r, "\nRPA Optimization Result:\n");
  report.insert(report.size() - 1, " (RHF + RPA)");
  print_report(st, report);
}

// The kinds with an analytic SCF gradient, which the geometry tasks serve.
struct GeometryKind {
  std::string_view name;
  scf::Spin reference;
  // The method named in an optimisation's failure frame and report header: Hartree-Fock,
  // and Kohn-Sham with a functional (empty: "rhf" and "ksdft" name none).
  std::string_view hf_label;
  std::string_view ks_label;
};

constexpr GeometryKind kGeometryKinds[] = {
    {"rhf", scf::Spin::Restricted, "", ""},
    {"ksdft", scf::Spin::Restricted, "", ""},
    {"uhf", scf::Spin::Unrestricted, "UHF", "UKS"},
    {"rohf", scf::Spin::RestrictedOpen, "ROHF", "ROKS"},
};

// "UHF ", "ROKS " or nothing: the method of an open-shell geometry task as it runs.
std::string geometry_label(const GeometryKind& g, const scf::RhfConfig& settings) {
  const std::string_view label = settings.functional ? g.ks_label : g.hf_label;
  return label.empty() ? std::string() : std::string(label) + " ";
}

const GeometryKind* find_geometry_kind(std::string_view kind) {
  for (const GeometryKind& g : kGeometryKinds)
    if (g.name == kind) return &g;
  return nullptr;
}

// task "optimize": one SCF and gradient per geometry, then the final geometry.
void run_optimize_task(const RunState& st) {
  const std::string& kind = st.config.method.kind;
  if (kind == "rimp2") return run_rimp2_optimize_task(st);
  if (kind == "pdep-rpa") return run_pdep_rpa_optimize_task(st);
  const GeometryKind* g = find_geometry_kind(kind);
  if (g == nullptr)
    fail("error: geometry optimization is currently only supported for method.kind = \"rhf\", "
         "\"ksdft\", \"uhf\", \"rohf\", \"pdep-rpa\", or \"rimp2\"\n");
  if (g->reference == scf::Spin::Restricted)
    require_closed_shell_molecule(st, kOpenShellGeometryKinds);
  const scf::OptimizeConfig settings = optimize_plan(st.config.optimize);
  // The basis set of the run itself: a [basis] path set serves like a named one.
  const core::BasisSet& basis_set = st.basis;
  scf::ScfOptimizeResult r;
  try {
    switch (g->reference) {
      case scf::Spin::Unrestricted:
        r = scf::optimize_geometry_uhf(st.ctx, st.molecule, basis_set, st.op, st.settings,
                                       settings);
        break;
      case scf::Spin::RestrictedOpen:
        r = scf::optimize_geometry_rohf(st.ctx, st.molecule, basis_set, st.op, st.settings,
                                        settings);
        break;
      case scf::Spin::Restricted:
        r = scf::optimize_geometry(st.ctx, st.molecule, basis_set, st.op, st.settings, settings);
        break;
    }
  } catch (const QuelixError& e) {
    fail("error during " + geometry_label(*g, st.settings) + "optimization: " + e.display() +
         "\n");
  }
  print_report(st, optimize_report(r, "\n" + geometry_label(*g, st.settings) +
                                          "Optimization Result:\n"));
}

// task "frequencies": central differences of analytic gradients.
void run_frequencies_task(const RunState& st) {
  const std::string& kind = st.config.method.kind;
  const GeometryKind* g = find_geometry_kind(kind);
  if (g == nullptr)
    fail("error: method.task = \"frequencies\" supports method.kind = rhf, uhf, rohf or ksdft "
         "(got \"" + kind + "\"): a frequency run differentiates 6N analytic SCF gradients. Of "
         "the correlated kinds only rimp2 has an analytic gradient, and it serves method.task = "
         "\"optimize\" only.\n");
  scf::FrequencyOptions opt;
  const Converted<double> delta = frequency_displacement(st.config.frequencies);
  if (!delta.ok()) fail(delta.error_line());
  opt.delta = *delta.value;
  opt.reference = g->reference;
  if (opt.reference == scf::Spin::Restricted)
    require_closed_shell_molecule(st, kOpenShellGeometryKinds);
  scf::FrequencyResult r;
  try {
    r = scf::harmonic_frequencies(st.ctx, st.molecule, st.basis, st.op, st.settings, opt);
  } catch (const QuelixError& e) {
    fail("error computing frequencies: " + e.display() + "\n");
  }
  print_report(st, frequencies_report(r, st.basis.name, st.config.molecule.xyz));
}

// ----- the method kinds' handlers -----

// What a kind's handler reads: the run and the reference its policy converged
// (nullptr for ReferencePolicy::Own).
struct KindContext {
  const RunState& st;
  const scf::ScfResult* reference;
};

// The end of an arm: its standard-error lines, then its error or its report.
void finish(const RunState& st, const ArmOutcome& out) {
  if (!out.warnings.empty()) core::write_stderr(out.warnings);
  if (out.error_line) fail(*out.error_line);
  print_report(st, out.report);
}

const core::ExternalPotential* external_potential(const RunState& st) {
  return st.settings.external_potential ? &*st.settings.external_potential : nullptr;
}

// The part of an SCF energy in a continuum that is the solvent's: the reaction-field
// energy of each model at the final density, already included in the energy line.
// Empty without a continuum or without an iteration.
std::string solvation_lines(const RunState& st, const scf::ScfResult& r) {
  if ((!st.settings.cosmo && !st.settings.pcm) || r.iterations == 0) return "";
  pcm::SolventEnergies e;
  try {
    const pcm::Solvation solvent =
        pcm::Solvation::prepare(st.molecule, st.settings.cosmo, st.settings.pcm);
    e = solvent.add_terms(st.molecule, *st.prepared, r.density, {});
  } catch (const QuelixError& err) {
    fail_with(err);
  }
  std::string out;
  if (st.settings.cosmo)
    out += "  solvation  = " + core::fixed(e.e_cosmo, 10) + " Hartree (COSMO, in the energy)\n";
  if (st.settings.pcm)
    out += "  solvation  = " + core::fixed(e.e_pcm, 10) + " Hartree (IEF-PCM, in the energy)\n";
  return out;
}

void rhf_kind(const KindContext& c) {
  print_report(c.st, rhf_report(c.st.config, c.st.basis.name, c.st.prepared->nbasis, *c.reference) +
                         solvation_lines(c.st, *c.reference));
}

void ksdft_kind(const KindContext& c) {
  print_report(c.st,
               ksdft_report(c.st.config, c.st.basis.name, c.st.prepared->nbasis, *c.reference) +
                   solvation_lines(c.st, *c.reference));
}

// The open-shell loops fail rather than return an unconverged result, so their
// reports always describe a converged determinant.
void require_basis_functions(const RunState& st, const char* label) {
  if (const auto e = scf::empty_basis_problem(label, st.molecule.nelec(), st.prepared->nbasis)) {
    fail_with(*e);
  }
}

void uhf_kind(const KindContext& c) {
  const RunState& st = c.st;
  require_basis_functions(st, "UHF");
  scf::ScfResult reference;
  Mat overlap;
  try {
    reference = scf::solve_uhf(st.ctx, st.molecule, *st.prepared, *st.schwarz, st.settings);
    overlap = integrals::overlap(*st.prepared);
  } catch (const QuelixError& e) {
    fail_with(e);
  }
  print_report(st, uhf_report(st.config, st.basis.name, st.prepared->nbasis, st.molecule.nelec(),
                              st.molecule.multiplicity, reference, overlap) +
                       solvation_lines(st, reference));
}

void rohf_kind(const KindContext& c) {
  const RunState& st = c.st;
  require_basis_functions(st, "ROHF");
  scf::ScfResult reference;
  try {
    reference =
        scf::solve_rohf(st.ctx, st.molecule, *st.prepared, st.op, *st.schwarz, st.settings);
  } catch (const QuelixError& e) {
    fail_with(e);
  }
  print_report(st, rohf_report(st.config, st.basis.name, st.prepared->nbasis, st.molecule.nelec(),
                               st.molecule.multiplicity, reference) +
                       solvation_lines(st, reference));
}

void rs_mp2_rpa_kind(const KindContext& c) {
  const RunState& st = c.st;
  const ArmOutcome out = run_rs_mp2_rpa_arm(st.config, st.molecule, st.basis, *st.prepared,
                                            *c.reference, st.budget_bytes);
  if (!out.warnings.empty()) core::write_stderr(out.warnings);
  // The blocks of a sweep finished before a failure stay printed.
  if (!out.report.empty()) {
    if (out.error_line)
      print_partial_report(st, out.report);
    else
      print_report(st, out.report);
  }
  if (out.error_line) fail(*out.error_line);
}

// The double hybrid's own Kohn-Sham reference: the file's SCF settings with its
// functional and the universal JK fitting set, whatever the file set for them.
void double_hybrid_kind(const KindContext& c) {
  const RunState& st = c.st;
  const auto dh = mp2::double_hybrid_kind(st.config.method.kind);
  QUELIX_ASSERT(dh.has_value(), "the double-hybrid rows name double-hybrid kinds");
  scf::RhfConfig ks = st.settings.clone();
  ks.functional = dh->functional;
  ks.df_j_aux = std::string(kDefaultJkAux);
  ks.df_k_aux = std::string(kDefaultJkAux);
  finish(st, run_double_hybrid_arm(st.config, st.molecule, st.basis, *st.prepared, st.op,
                               *st.schwarz, ksdft_ladder(ks), st.budget_bytes));
}

// Kind "wb97x-l-v": its own wB97X-L-V Kohn-Sham reference through the Kohn-Sham
// ladder (whatever functional [dft] names), then the attenuated LinLCCD on it.
void wb97x_l_v_kind(const KindContext& c) {
  const RunState& st = c.st;
  if (const auto& f = st.config.dft.functional) {
    std::string lower = *f;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower != "wb97x-l-v")
      core::write_stderr("warning: [dft] functional = \"" + *f +
                         "\" is ignored for method.kind = \"wb97x-l-v\"; the double hybrid "
                         "always converges its own wB97X-L-V reference\n");
  }
  const ArmOutcome out =
      run_wb97x_l_v_arm(st.config, st.ctx, st.molecule, st.basis, *st.prepared, *st.schwarz,
                        ksdft_ladder(cc::wb97x_l_v_settings(st.settings)), st.budget_bytes);
  if (out.error_line) fail(*out.error_line);
  print_report(st, out.report);
}

// The inputs of an arm on the run's converged reference.
ArmInputs arm_inputs(const KindContext& c) {
  const RunState& st = c.st;
  return {st.config, st.molecule, st.basis, *st.prepared, st.op, *c.reference, st.budget_bytes};
}

// The arms that read the run's inputs and the reference, and nothing else.
using StandardArm = ArmOutcome (*)(const ArmInputs&);

template <StandardArm arm>
void standard_kind(const KindContext& c) {
  finish(c.st, arm(arm_inputs(c)));
}

void oo_rimp2_kind(const KindContext& c) {
  const RunState& st = c.st;
  finish(st, run_oo_rimp2_arm(arm_inputs(c), *st.schwarz, external_potential(st), st.settings.verbose));
}


// The pdep-rpa arm trims the orbitals itself: its property bundle reads the full
// reference.
void pdep_rpa_kind(const KindContext& c) {
  const RunState& st = c.st;
  finish(st, run_pdep_rpa_arm(st.config, st.molecule, st.basis, *st.prepared, st.op, *c.reference,
                          st.budget_bytes, st.ctx, st.settings));
}





void tddft_kind(const KindContext& c) {
  const RunState& st = c.st;
  finish(st, run_tddft_arm(st.config, st.molecule, *st.prepared, *c.reference, st.budget_bytes,
                       st.settings.xc_grid));
}

// ----- refusals made before the reference SCF -----

// A functional whose response kernel is not built is refused before the SCF.
void check_response_kernel(const RunState& st) {
  try {
    if (st.config.tddft.xc) (void)tddft::kernel_functional(*st.config.tddft.xc);
    // The root count and a c_hf the file sets (a functional's own share is sound).
    tddft::TddftOptions o;
    o.n_roots = st.config.tddft.n_roots;
    tddft::validate_settings(o, st.config.tddft.c_hf.value_or(1.0));
  } catch (const QuelixError& e) {
    fail("error: " + e.display() + "\n");
  }
}

void check_bse_multiplicity(const RunState& st) {
  if (st.molecule.multiplicity != 1) {
    fail("error: method.kind = \"bse-tda\" is closed-shell (RHF) only; mol.multiplicity = " +
         std::to_string(st.molecule.multiplicity) +
         " is unsupported (no open-shell BSE-TDA exists)\n");
  }
  if (const auto e = screening_domain_problem(st.config.rpa)) fail(*e);
}

void check_qp_window(const RunState& st) {
  const auto& window = st.config.gw.qp_mos;
  if (window && (*window)[0] >= (*window)[1]) {
    fail("config error: [gw] qp_mos = [" + std::to_string((*window)[0]) + ", " +
         std::to_string((*window)[1]) +
         "] is an empty window; the lower bound must be below the upper\n");
  }
  if (const auto e = gw_input_problem(st.config)) fail(*e);
}

// The files the run reads, which no output of the run may replace: the input file and
// every file it names (the molecule, and the basis file even where a built-in set wins).
std::vector<RunInput> run_inputs(const RunState& st) {
  std::vector<RunInput> files{
      {st.input_path, "the input file " + core::quoted(st.input_path) + " of this run"},
      {st.config.molecule.xyz,
       "[molecule] xyz = " + core::quoted(st.config.molecule.xyz) + ", which this run reads"}};
  if (st.config.basis.path)
    files.push_back({*st.config.basis.path, "[basis] path = " + core::quoted(*st.config.basis.path) +
                                                ", which this run names as an input"});
  return files;
}

// The screening kinds' domains (and pdep-rpa's output files, cube grid and C6 choice)
// before the SCF.
void check_pdep_rpa_input(const RunState& st) {
  if (const auto e = pdep_rpa_input_problem(st.config, run_inputs(st), st.molecule)) fail(*e);
}

void check_screening_domains(const RunState& st) {
  if (const auto e = screening_domain_problem(st.config.rpa)) fail(*e);
}

// ----- the table of method kinds -----

struct KindInfo {
  std::string_view name;
  OpenShell open_shell;
  ReferencePolicy reference;
  void (*handler)(const KindContext&);
  void (*precheck)(const RunState&) = nullptr;  // before the reference SCF
};

constexpr KindInfo kKinds[] = {
    {"rhf", OpenShell::Refused, ReferencePolicy::Ladder, rhf_kind},
    {"ksdft", OpenShell::Refused, ReferencePolicy::Ladder, ksdft_kind},
    {"uhf", OpenShell::Native, ReferencePolicy::Own, uhf_kind},
    {"rohf", OpenShell::Native, ReferencePolicy::Own, rohf_kind},
    {"rimp2", OpenShell::Refused, ReferencePolicy::Kept, standard_kind<run_mp2_arm>},
    {"pdep-rpa", OpenShell::Unrestricted, ReferencePolicy::Single, pdep_rpa_kind,
     check_pdep_rpa_input},
    {"mp3", OpenShell::Refused, ReferencePolicy::Kept, standard_kind<run_mp2_arm>},
    {"oo-rimp2", OpenShell::Refused, ReferencePolicy::Kept, oo_rimp2_kind},
    {"scs-mp2", OpenShell::Refused, ReferencePolicy::Kept, standard_kind<run_mp2_arm>},
    {"mp2-v", OpenShell::Unrestricted, ReferencePolicy::Kept, standard_kind<run_mp2_arm>},
    {"lmp2", OpenShell::Refused, ReferencePolicy::Kept, standard_kind<run_mp2_arm>},
    {"lmp2-direct", OpenShell::Refused, ReferencePolicy::Kept, standard_kind<run_mp2_arm>},
    {"linlccd", OpenShell::LibraryOnly, ReferencePolicy::Kept, standard_kind<run_linlccd_arm>},
    {"bse-tda", OpenShell::Refused, ReferencePolicy::Single, standard_kind<run_bse_tda_arm>,
     check_bse_multiplicity},
    {"att-rimp2", OpenShell::Refused, ReferencePolicy::Kept, standard_kind<run_mp2_arm>},
    {"scs-mp2-2terfc", OpenShell::Refused, ReferencePolicy::Kept, standard_kind<run_mp2_arm>},
    {"laplace-mp2", OpenShell::Refused, ReferencePolicy::Kept, standard_kind<run_mp2_arm>},
    {"laplace-sos-mp2", OpenShell::Refused, ReferencePolicy::Kept, standard_kind<run_mp2_arm>},
    {"b2plyp", OpenShell::LibraryOnly, ReferencePolicy::Own, double_hybrid_kind},
    {"dsd-pbep86", OpenShell::LibraryOnly, ReferencePolicy::Own, double_hybrid_kind},
    {"gw", OpenShell::Unrestricted, ReferencePolicy::Single, standard_kind<run_gw_arm>,
     check_qp_window},
    {"rs-mp2-rpa", OpenShell::Refused, ReferencePolicy::Single, rs_mp2_rpa_kind},
    {"tda", OpenShell::LibraryOnly, ReferencePolicy::Single, tddft_kind, check_response_kernel},
    {"tddft", OpenShell::LibraryOnly, ReferencePolicy::Single, tddft_kind, check_response_kernel},
    {"tdhf-static-polarizability", OpenShell::Refused, ReferencePolicy::Single,
     standard_kind<run_tdhf_polarizability_arm>, check_screening_domains},
    {"ccsd", OpenShell::Refused, ReferencePolicy::Kept, standard_kind<run_ccsd_arm>},
    {"wb97x-l-v", OpenShell::LibraryOnly, ReferencePolicy::Own, wb97x_l_v_kind},
};

const KindInfo* find_kind(std::string_view kind) {
  for (const KindInfo& k : kKinds)
    if (k.name == kind) return &k;
  return nullptr;
}

bool runs_unrestricted_when_open_shell(std::string_view kind) {
  const KindInfo* k = find_kind(kind);
  return k != nullptr && k->open_shell == OpenShell::Unrestricted;
}

// The reference of the kind's policy; nullopt for ReferencePolicy::Own. A
// correlation energy on an unconverged determinant would be reported as if it were
// meaningful, so Single and Kept refuse one.
std::optional<scf::ScfResult> reference_of(const RunState& st, const KindInfo& k) {
  switch (k.reference) {
    case ReferencePolicy::Ladder: return run_scf_ladder(st);
    case ReferencePolicy::Own: return std::nullopt;
    case ReferencePolicy::Single:
    case ReferencePolicy::Kept: {
      const scf::ScfResult full = single_scf_reference(st);
      scf::ScfResult reference =
          k.reference == ReferencePolicy::Kept ? ri::kept_orbitals(full) : full;
      if (const auto refusal = unconverged_reference_error(k.name, reference)) fail(*refusal);
      return reference;
    }
  }
  QUELIX_ASSERT(false, "every reference policy has a branch above");
  return std::nullopt;
}

// A Kohn-Sham run on a double hybrid's name computes its Kohn-Sham part alone: the
// energies (and, in the geometry tasks, gradients) leave out the MP2 share, whose own
// kinds run closed shells at task "energy" only.
void warn_if_double_hybrid(const Config& config) {
  const std::string& kind = config.method.kind;
  if (kind != "ksdft" && kind != "uhf" && kind != "rohf") return;
  const std::optional<std::string> functional = reference_functional(config);
  if (!functional) return;
  const std::optional<dft::DoubleHybrid> dh = dft::double_hybrid_of(*functional);
  if (!dh) return;
  core::write_stderr("warning: [dft] functional = \"" + *functional +
                     "\" is a double hybrid: method.kind = \"" + kind +
                     "\" computes its Kohn-Sham part without the MP2 share; method.kind = \"" +
                     dh->kind + "\" (task energy, closed shells) adds it\n");
}

void dispatch(const RunState& st) {
  const std::string& kind = st.config.method.kind;
  const std::string& task = st.config.method.task;
  warn_if_double_hybrid(st.config);
  if (task == "optimize") return run_optimize_task(st);
  if (task == "frequencies") return run_frequencies_task(st);
  if (task != "energy")
    fail("error: method.task = \"" + task + "\" is not available in this build\n");

  const KindInfo* k = find_kind(kind);
  QUELIX_ASSERT(k != nullptr, "the kind check admits only kinds of the table");
  // The refusal names the kind refused and the kinds that take an open shell.
  if (k->open_shell == OpenShell::LibraryOnly && st.molecule.multiplicity > 1)
    require_closed_shell_molecule(st, kOpenShellEnergyKinds);
  // A restricted SCF of an even-electron open-shell molecule converges to the
  // singlet and would be reported as the requested state: only the kinds that run
  // on an unrestricted reference accept an open-shell molecule.
  if (k->open_shell != OpenShell::Native && k->open_shell != OpenShell::Unrestricted) {
    // The local MP2 kinds name themselves in their own words.
    if ((kind == "lmp2" || kind == "lmp2-direct") &&
        scf::open_shell_problem(st.molecule, "method.kind = \"" + kind + "\"",
                                kOpenShellEnergyKinds))
      fail("error: " + kind + " is closed-shell (RHF/RKS reference) only\n");
    require_closed_shell_molecule(st, kOpenShellEnergyKinds);
  }
  if (k->handler == nullptr) refuse_unavailable_kind(kind);
  if (k->precheck != nullptr) k->precheck(st);
  const std::optional<scf::ScfResult> reference = reference_of(st, *k);
  k->handler(KindContext{st, reference ? &*reference : nullptr});
}

int run_steps(const std::vector<std::string>& argv) {
  core::init_threading();
  const Arguments args = read_arguments(argv);
  DriverConfig loaded = load_driver_config(args.path, args.verbose);
  if (!loaded.config) fail(loaded.error_line);
  RunState st;
  st.input_path = args.path;
  st.config = std::move(*loaded.config);
  set_up(st);
  dispatch(st);
  // An interrupt that came after the last poll of the work still ends the run as one.
  core::poll_interrupt();
  require_stdout_written();
  return kExitSuccess;
}

}  // namespace

void print_usage() {
  core::write_stderr("usage: quelix [--verbose|-v] <input.toml>\n");
  core::write_stderr("\n");
  core::write_stderr("Run a quelix quantum-chemistry calculation from a TOML input file.\n");
  core::write_stderr("See examples/*.toml for sample inputs.\n");
  core::write_stderr("\n");
  core::write_stderr("  --verbose, -v   Print one line per SCF iteration to stdout (energy, dE,\n");
  core::write_stderr(
      "                  density/DIIS error) as the job runs. Same effect as setting\n");
  core::write_stderr("                  `verbose = true` in the [scf] TOML section.\n");
}

bool is_method_kind(std::string_view kind) {
  return find_kind(kind) != nullptr;
}

std::optional<std::string_view> validation_notice(std::string_view kind) {
  for (const Notice& n : kNotices)
    if (n.kind == kind) return n.text;
  return std::nullopt;
}

bool kind_available(std::string_view kind) {
  const KindInfo* k = find_kind(kind);
  return k != nullptr && k->handler != nullptr;
}

std::optional<std::string> unconverged_reference_error(std::string_view kind,
                                                       const scf::ScfResult& reference) {
  if (reference.converged) return std::nullopt;
  return "error: method.kind = \"" + std::string(kind) +
         "\" needs a converged reference SCF, but the SCF stopped with exit " +
         std::string(scf::scf_exit_name(reference.exit_reason)) + " after " +
         std::to_string(reference.iterations) +
         " iterations (last energy: " + core::fixed(reference.energy, 10) +
         "); raise [scf] max_iter or loosen [scf] energy_conv / density_conv\n";
}

int run(const std::vector<std::string>& argv) {
  try {
    return run_steps(argv);
  } catch (const Stop& stop) {
    return stop.status;
  } catch (const QuelixError& e) {
    core::write_stderr("error: " + e.display() + "\n");
    return kExitFailure;
  } catch (const InternalError&) {
    // The assertion text is already on standard error.
    return kExitFailure;
  } catch (const std::bad_alloc&) {
    core::write_stderr("error: " + core::allocation_failure_text() + "\n");
    return kExitFailure;
  } catch (const std::exception& e) {
    core::write_stderr(std::string("error: ") + e.what() + "\n");
    return kExitFailure;
  }
}

}  // namespace quelix::cli
