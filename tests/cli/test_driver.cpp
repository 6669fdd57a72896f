// The command-line program through its entry function: arguments and exit
// statuses, the set-up refusals with their texts, the dispatch refusals, the
// RHF run of the water example and the open-shell runs of the CH2 triplet.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/cli/driver.hpp"
#include "quelix/core/parallel.hpp"
#include "test_paths.hpp"
#include "molecules.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

Outcome call(std::vector<std::string> args) {
  args.insert(args.begin(), "quelix");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Outcome o;
  o.status = quelix::cli::run(args);
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

const std::string kUsageLine = "usage: quelix [--verbose|-v] <input.toml>\n";
const std::string kFullUsage =
    "usage: quelix [--verbose|-v] <input.toml>\n"
    "\n"
    "Run a quelix quantum-chemistry calculation from a TOML input file.\n"
    "See examples/*.toml for sample inputs.\n"
    "\n"
    "  --verbose, -v   Print one line per SCF iteration to stdout (energy, dE,\n"
    "                  density/DIIS error) as the job runs. Same effect as setting\n"
    "                  `verbose = true` in the [scf] TOML section.\n";

// Usage cases need no input file: they end before it is read.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  bool full_usage;  // false: the first usage line only
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, StatusAndText) {
  const UsageCase& c = GetParam();
  const Outcome o = call(c.args);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.err, c.full_usage ? kFullUsage : kUsageLine);
  EXPECT_EQ(o.out, "");
}

const UsageCase kUsageCases[] = {
    {"no_arguments", {}, 2, true},
    {"short_help", {"-h"}, 0, true},
    {"long_help", {"--help"}, 0, true},
    {"help_after_path_is_a_second_path", {"in.toml", "--help"}, 2, false},
    {"two_paths", {"a.toml", "b.toml"}, 2, false},
    {"capital_v_is_a_path", {"-V", "in.toml"}, 2, false},
    {"flag_without_path", {"-v"}, 2, false},
    {"flags_without_path", {"--verbose", "-v"}, 2, false},
};

INSTANTIATE_TEST_SUITE_P(Driver, Usage, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A scratch directory with the water molecule and inputs written per test.
class DriverRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quelix-driver-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    write("water.xyz", quelix_test::water_xyz());
    write("ch2.xyz",
          "3\nmethylene\n"
          "C 0.000000 0.000000 0.000000\n"
          "H 0.000000 0.990000 0.550000\n"
          "H 0.000000 -0.990000 0.550000\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  std::string xyz() const { return (dir_ / "water.xyz").string(); }
  std::string ch2_xyz() const { return (dir_ / "ch2.xyz").string(); }

  // An input: [molecule] on the water file with `mult`, [basis], [method] and `rest`.
  std::string input(const std::string& kind, const std::string& rest = "",
                    const std::string& basis = "sto-3g", int mult = 1) {
    return input_on(xyz(), kind, rest, basis, mult);
  }

  // The same on the CH2 file.
  std::string ch2_input(const std::string& kind, const std::string& rest = "",
                        const std::string& basis = "cc-pVDZ", int mult = 3) {
    return input_on(ch2_xyz(), kind, rest, basis, mult);
  }

  std::string input_on(const std::string& xyz_path, const std::string& kind,
                       const std::string& rest, const std::string& basis, int mult) {
    return write("in.toml", "[molecule]\nxyz = \"" + xyz_path + "\"\nmultiplicity = " +
                                std::to_string(mult) + "\n[basis]\nname = \"" + basis +
                                "\"\n[method]\nkind = \"" + kind + "\"\n" + rest);
  }

  fs::path dir_;
};

TEST_F(DriverRun, ConfigurationFailuresExitOneWithTheLoaderText) {
  const std::string missing = (dir_ / "absent.toml").string();
  Outcome o = call({missing});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: cannot read config file \"" + missing +
                       "\": No such file or directory (os error 2)\n");
  EXPECT_EQ(o.out, "");

  struct Case {
    const char* text;
    const char* message;  // last line of the loader's text
  };
  const std::string head = "[molecule]\nxyz = \"w.xyz\"\n[basis]\nname = \"sto-3g\"\n";
  const Case cases[] = {
      {"[method]\nkind = \"rhf\"\n[scf]\nmaxiter = 3\n", "unknown field `maxiter`"},
      {"[method]\nkind = \"rhf\"\n[scf]\nmax_iter = \"3\"\n",
       "invalid type: string \"3\", expected a non-negative integer"},
      {"", "missing field `method`"},
  };
  for (const Case& c : cases) {
    const std::string path = write("bad.toml", head + c.text);
    o = call({path});
    EXPECT_EQ(o.status, 1) << c.text;
    EXPECT_TRUE(starts_with(o.err, "error: " + path)) << o.err;
    EXPECT_TRUE(contains(o.err, c.message)) << o.err;
    EXPECT_EQ(o.err.back(), '\n');
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(DriverRun, KindAndTaskChecks) {
  Outcome o = call({input("RHF")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "error: unsupported method.kind = \"RHF\"; expected rhf, uhf, rohf, ksdft, rimp2, "
            "mp3, oo-rimp2, att-rimp2, mp2-v, scs-mp2, scs-mp2-2terfc, laplace-mp2, "
            "laplace-sos-mp2, lmp2, lmp2-direct, pdep-rpa, rs-mp2-rpa, gw, bse-tda, "
            "tdhf-static-polarizability, ccsd, linlccd, wb97x-l-v, b2plyp, dsd-pbep86, tda, or "
            "tddft\n");

  // A notice kind prints its notice before the task is checked.
  o = call({input("gw", "task = \"scan\"\n")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "[quelix] RI fitting set: cc-pvdz-ri (the default for every orbital basis; set [rpa] "
            "auxbasis to choose another)\n"
            "[warning] method.kind = \"gw\" is Smoke-grade: G0W0/COHSEX/evGW0/evGW validated to "
            "~5 meV vs a reference code on a single H2O/cc-pVDZ case but most asserts are loose "
            "range bands; treat results as accurate to roughly +/-0.3 eV, not a reference "
            "number.\n"
            "error: unsupported method.task = \"scan\"; expected energy, optimize, or "
            "frequencies\n");

  EXPECT_TRUE(quelix::cli::is_method_kind("lmp2"));
  EXPECT_TRUE(quelix::cli::is_method_kind("lmp2-direct"));
  EXPECT_FALSE(quelix::cli::is_method_kind("hf"));
  // Eleven kinds carry a notice, each naming its kind first.
  int notices = 0;
  for (const char* kind : {"rhf",
                           "ksdft",
                           "uhf",
                           "rohf",
                           "rimp2",
                           "pdep-rpa",
                           "mp3",
                           "oo-rimp2",
                           "scs-mp2",
                           "mp2-v",
                           "lmp2",
                           "lmp2-direct",
                           "linlccd",
                           "bse-tda",
                           "att-rimp2",
                           "scs-mp2-2terfc",
                           "laplace-mp2",
                           "laplace-sos-mp2",
                           "b2plyp",
                           "dsd-pbep86",
                           "gw",
                           "rs-mp2-rpa",
                           "tda",
                           "tddft",
                           "tdhf-static-polarizability",
                           "ccsd",
                           "wb97x-l-v"}) {
    EXPECT_TRUE(quelix::cli::is_method_kind(kind)) << kind;
    if (const auto notice = quelix::cli::validation_notice(kind)) {
      ++notices;
      EXPECT_EQ(notice->rfind(std::string("method.kind = \"") + kind + "\" ", 0), 0u) << kind;
    }
  }
  EXPECT_EQ(notices, 11);
}

TEST_F(DriverRun, GridPruningIsCheckedBeforeTheMolecule) {
  // The XYZ file does not exist: both refusals come before it is read.
  const std::string head =
      "[molecule]\nxyz = \"absent.xyz\"\n[basis]\nname = \"sto-3g\"\n[method]\nkind = \"ksdft\"\n";
  Outcome o =
      call({write("a.toml", head + "task = \"optimize\"\n[dft]\ngrid_prune = \"NWChem\"\n")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "error: [dft] grid_prune is supported for method.task = \"energy\" only (got "
            "\"optimize\"). The XC gradient's grid-response term is built on the unpruned grid, "
            "so a pruned energy and its gradient would be inconsistent.\n");
  // The refusal carries the display text of a general error; the empty text too.
  for (const auto& [word, shown] : {std::pair{" Becke ", "becke"}, std::pair{"", ""}}) {
    o = call({write("b.toml", head + "[dft]\ngrid_prune = \"" + word + "\"\n")});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, std::string("error: [dft] grid_prune: General error: unknown grid prune "
                                 "scheme '") +
                         shown +
                         "' (expected 'none', 'off' or 'flat' for no pruning, or 'nwchem')\n");
  }
  // "none" with task optimize passes and the run goes on to the molecule.
  o = call({write("c.toml", head + "task = \"optimize\"\n[dft]\ngrid_prune = \"none\"\n")});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(starts_with(o.err, "error: General error: cannot read xyz file \"absent.xyz\""))
      << o.err;
}

TEST_F(DriverRun, MoleculeAndBasisFailures) {
  Outcome o = call({write(
      "in.toml", "[molecule]\nxyz = \"" + xyz() + "\"\n[basis]\n[method]\nkind = \"rhf\"\n")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: basis error: no basis specified\n");
  o = call({input("rhf", "", "no-such-basis")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: basis error: unknown bundled basis: no-such-basis\n");
  // Gold lies past the element table; the refusal says so.
  o = call({input_on(write("au.xyz", "2\n\nAu 0 0 0\nAu 0 0 2.5\n"), "rhf", "", "sto-3g", 1)});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "error: XYZ parse error: unknown element \"Au\" at atom 0 (elements beyond Xe are "
            "not supported)\n");
}

TEST_F(DriverRun, MemoryLineAndSettingsRefusal) {
  // budget_gb wins over three_index_budget_gb, which is named as not read; the unknown DIIS
  // word is refused after the budget line.
  const Outcome o = call({input("rhf",
                                "[memory]\nbudget_gb = 1\nthree_index_budget_gb = 3\n"
                                "[scf]\ndiis = \"kdiis\"\n")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "warning: [memory] three_index_budget_gb is not read: [memory] budget_gb is set and "
            "wins\n"
            "[quelix] memory budget: 1.00 GiB  [source: explicit (config/TOML/kwarg)]\n"
            "error: [scf] diis = \"kdiis\" is not recognized (use \"pulay\", \"adiis\", or "
            "\"ediis\")\n");
  EXPECT_EQ(o.out, "");
}

// Lines of standard error after the memory-budget line.
std::string after_memory_line(const std::string& err) {
  const auto p = err.find("[quelix] memory budget: ");
  if (p == std::string::npos) return err;
  return err.substr(err.find('\n', p) + 1);
}

TEST_F(DriverRun, OpenShellMoleculesAreRefusedByClosedShellKinds) {
  // Water triplet: 10 electrons fit multiplicity 3, but a restricted closed-shell
  // SCF would describe the singlet.
  Outcome o = call({input("rhf", "", "sto-3g", 3)});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(after_memory_line(o.err),
            "error: method.kind = \"rhf\" is a closed-shell (restricted) method, but the molecule "
            "has 10 electrons and multiplicity 3; use method.kind = \"uhf\", \"rohf\", \"gw\", "
            "\"mp2-v\" or \"pdep-rpa\" for an open-shell molecule\n");

  // Correlated kinds on a restricted reference refuse it too, before any SCF (run
  // anyway, they would compute the triplet as a singlet and report its energy).
  for (const char* kind : {"rimp2", "mp3", "scs-mp2", "laplace-mp2", "ccsd"}) {
    o = call({input(kind, "", "sto-3g", 3)});
    EXPECT_EQ(o.status, 1) << kind;
    EXPECT_EQ(o.out, "") << kind;
    EXPECT_EQ(after_memory_line(o.err),
              std::string("error: method.kind = \"") + kind +
                  "\" is a closed-shell (restricted) method, but the molecule has 10 electrons "
                  "and multiplicity 3; use method.kind = \"uhf\", \"rohf\", \"gw\", \"mp2-v\" "
                  "or \"pdep-rpa\" for an open-shell molecule\n")
        << kind;
  }

  // "tda" names itself after the fitting-set line, its notice and the memory line, before
  // any SCF.
  o = call({input("tda", "", "sto-3g", 3)});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(starts_with(o.err, "[quelix] RI fitting set: cc-pvdz-ri (the default for every "
                                 "orbital basis; set [mp2] auxbasis to choose another)\n"
                                 "[warning] method.kind = \"tda\" is Spike-grade"))
      << o.err;
  EXPECT_EQ(after_memory_line(o.err),
            "error: method.kind = \"tda\" is a closed-shell (restricted) method, but the "
            "molecule has 10 electrons and multiplicity 3; use method.kind = \"uhf\", \"rohf\", "
            "\"gw\", \"mp2-v\" or \"pdep-rpa\" for an open-shell molecule\n");
  // The kinds whose refusal names the open-shell kinds of the command rather than
  // library symbols, and the local MP2 kinds, which name themselves.
  for (const char* kind : {"linlccd", "b2plyp", "dsd-pbep86"}) {
    o = call({input(kind, "", "sto-3g", 3)});
    EXPECT_EQ(o.status, 1) << kind;
    EXPECT_EQ(after_memory_line(o.err),
              std::string("error: method.kind = \"") + kind +
                  "\" is a closed-shell (restricted) method, but the molecule has 10 electrons "
                  "and multiplicity 3; use method.kind = \"uhf\", \"rohf\", \"gw\", "
                  "\"mp2-v\" or \"pdep-rpa\" for an open-shell molecule\n")
        << kind;
  }
  for (const char* kind : {"lmp2", "lmp2-direct"}) {
    o = call({input(kind, "", "sto-3g", 3)});
    EXPECT_EQ(o.status, 1) << kind;
    EXPECT_EQ(o.out, "") << kind;
    EXPECT_EQ(after_memory_line(o.err),
              std::string("error: ") + kind + " is closed-shell (RHF/RKS reference) only\n")
        << kind;
  }
}

TEST_F(DriverRun, KindsWithoutTheirWorkAreRefused) {
  EXPECT_TRUE(quelix::cli::kind_available("uhf"));
  EXPECT_TRUE(quelix::cli::kind_available("rohf"));
  for (const char* kind : {"ksdft", "rimp2", "ccsd", "tddft", "gw"}) {
    if (quelix::cli::kind_available(kind)) continue;
    const Outcome o = call({input(kind)});
    EXPECT_EQ(o.status, 1) << kind;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(after_memory_line(o.err),
              std::string("error: method kind '") + kind + "' is not available in this build\n");
  }
}

TEST_F(DriverRun, OptimizeAndFrequencyTasks) {
  Outcome o = call({input("rhf", "task = \"optimize\"\n")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Step | Energy (Ha) | Delta E | Max Grad | RMS Grad\n"), std::string::npos);
  EXPECT_NE(o.out.find("\nFinal Optimized Geometry (Bohr):\n   0 O  "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\nOptimization Result:\n  converged  = true\n  steps      = "),
            std::string::npos) << o.out;

  o = call({input("rhf", "task = \"frequencies\"\n")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(starts_with(o.out, "Harmonic frequencies/sto-3g on ")) << o.out;
  EXPECT_NE(o.out.find("  gradient evals    = 18\n  linear molecule   = false\n  Hessian asymmetry = "),
            std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n  mode   frequency (cm^-1)\n     1   "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n  projected trans/rot (should be ~0): ["), std::string::npos) << o.out;

  o = call({input("rhf", "task = \"frequencies\"\n[frequencies]\ndelta = 0.0\n")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(after_memory_line(o.err), "error: [frequencies] delta must be finite and > 0 (got 0)\n");
  o = call({input("rimp2", "task = \"frequencies\"\n")});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("error: method.task = \"frequencies\" supports method.kind = rhf, uhf, rohf "
                       "or ksdft (got \"rimp2\")"), std::string::npos) << o.err;
}

// Kohn-Sham references optimise and give frequencies with their analytic gradients.
TEST_F(DriverRun, KohnShamOptimizeAndFrequencyTasks) {
  Outcome o = call({input("ksdft", "task = \"optimize\"\n")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Step | Energy (Ha) | Delta E | Max Grad | RMS Grad\n"), std::string::npos);
  EXPECT_NE(o.out.find("\nOptimization Result:\n  converged  = true\n"), std::string::npos) << o.out;
  o = call({input("ksdft", "task = \"frequencies\"\n")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\n  mode   frequency (cm^-1)\n     1   "), std::string::npos) << o.out;
}

TEST(Driver, UnconvergedReferenceStopsCorrelatedWork) {
  quelix::scf::ScfResult r;
  r.converged = true;
  r.exit_reason = quelix::scf::ScfExit::Converged;
  EXPECT_FALSE(quelix::cli::unconverged_reference_error("rimp2", r));
  r.converged = false;
  r.exit_reason = quelix::scf::ScfExit::Stalled;
  r.iterations = 37;
  r.energy = -76.0123;
  EXPECT_EQ(quelix::cli::unconverged_reference_error("rimp2", r),
            "error: method.kind = \"rimp2\" needs a converged reference SCF, but the SCF stopped "
            "with exit Stalled after 37 iterations (last energy: -76.0123000000); raise [scf] "
            "max_iter or loosen [scf] energy_conv / density_conv\n");
}

// ----- runs of the closed-shell SCF -----

class RhfRun : public DriverRun {
 protected:
  void SetUp() override {
    if (!quelix::cli::kind_available("rhf")) GTEST_SKIP() << "the closed-shell SCF is not built";
    DriverRun::SetUp();
  }
};

TEST_F(RhfRun, WaterCcPvdzReport) {
  // Reference: psi4 1.3.2, scf_type pk, cc-pVDZ, symmetry c1, no_com, no_reorient,
  // geometry in bohr (x 1.8897261245650618), e_convergence 1e-11, d_convergence 1e-9:
  // E = -76.026772053394.
  const std::string path = input("rhf",
                                 "[scf]\nenergy_conv = 1e-10\ndensity_conv = 1e-8\n"
                                 "guess = \"hcore\"\n",
                                 "cc-pVDZ");
  const Outcome o = call({path});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string head = "RHF/cc-pvdz on " + xyz() + "\n  nbasis     = 24\n";
  ASSERT_TRUE(starts_with(o.out, head)) << o.out;
  EXPECT_TRUE(contains(o.out, "  converged  = true\n")) << o.out;
  const auto e = o.out.find("  energy     = ");
  ASSERT_NE(e, std::string::npos);
  EXPECT_NEAR(std::stod(o.out.substr(e + 15)), -76.026772053394, 2e-10);
  EXPECT_TRUE(o.out.ends_with("  energy     = -76.0267720534 Hartree\n")) << o.out;
  EXPECT_EQ(after_memory_line(o.err),
            "[quelix] SCF J/K: exact 4-index (set [scf] df_j_aux/df_k_aux for RI-JK)\n");
}

TEST_F(RhfRun, KohnShamReportNamesTheFunctionalAsWritten) {
  // Reference: psi4 1.3.2, energy('pbe'), scf_type df with def2-qzvpp-jkfit,
  // cc-pVDZ, dft_radial_scheme TREUTLER, dft_radial_points 75,
  // dft_spherical_points 110, dft_nuclear_scheme TREUTLER, dft_basis_tolerance 1e-14,
  // e_convergence 1e-10, d_convergence 1e-9, symmetry c1, no_com, no_reorient,
  // geometry in bohr (x 1.8897261245650618): E = -76.33341549814602. The two programs
  // orient their 110-point spheres differently, which moves the energy by 5.6e-5 here;
  // on 302-point spheres they agree within 1e-5 (tests/scf/test_rks.cpp).
  const std::string path = input("ksdft",
                                 "[dft]\nfunctional = \"pbe\"\n"
                                 "[scf]\nenergy_conv = 1e-10\ndensity_conv = 1e-8\n",
                                 "cc-pVDZ");
  const Outcome o = call({path});
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(starts_with(o.out, "KS-DFT[pbe]/cc-pvdz on " + xyz() + "\n  nbasis     = 24\n"))
      << o.out;
  EXPECT_TRUE(contains(o.out, "  converged  = true\n")) << o.out;
  const auto e = o.out.find("  energy     = ");
  ASSERT_NE(e, std::string::npos);
  EXPECT_NEAR(std::stod(o.out.substr(e + 15)), -76.33341549814602, 1e-4);
  EXPECT_EQ(after_memory_line(o.err), "[quelix] SCF J/K: RI-JK via def2-universal-jkfit\n");
}

TEST_F(RhfRun, VerboseFlagPrintsIterationsAndLadderWarning) {
  // One rung of two iterations cannot converge: the warning names rung 0 and the
  // exit of its attempt, and the report still follows.
  const std::string path = input("rhf",
                                 "[scf]\nenergy_conv = 1e-10\ndensity_conv = 1e-8\n"
                                 "[[scf.ladder]]\nguess = \"hcore\"\nmax_iter = 2\n");
  const Outcome quiet = call({path});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(after_memory_line(quiet.err),
            "[quelix] SCF J/K: exact 4-index (set [scf] df_j_aux/df_k_aux for RI-JK)\n"
            "warning: SCF did not fully converge (best rung 0, exit MaxIter)\n");
  EXPECT_TRUE(contains(quiet.out, "  iterations = 2\n  converged  = false\n")) << quiet.out;
  EXPECT_TRUE(starts_with(quiet.out, "RHF/sto-3g on ")) << quiet.out;

  const Outcome verbose = call({path, "--verbose"});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_GT(verbose.out.size(), quiet.out.size());
  EXPECT_TRUE(verbose.out.ends_with(quiet.out.substr(quiet.out.find("RHF/"))));
}

TEST_F(RhfRun, LadderFailurePrintsTheErrorsText) {
  const Outcome o = call({input("rhf", "[scf]\nguess = \"hcore\"\nk_builder = \"bogus\"\n")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(starts_with(after_memory_line(o.err),
                          "[quelix] SCF J/K: exact 4-index (set [scf] df_j_aux/df_k_aux for "
                          "RI-JK)\nerror: SCF ladder failed: General error: "))
      << o.err;
}

TEST_F(RhfRun, JkLineNamesTheFirstRungsAuxiliaryBasis) {
  // Whatever the SCF then does with density fitting, the line comes first.
  const Outcome o =
      call({input("rhf", "[scf]\nguess = \"hcore\"\ndf_j_aux = \"def2-universal-jkfit\"\n")});
  EXPECT_TRUE(
      starts_with(after_memory_line(o.err), "[quelix] SCF J/K: RI-JK via def2-universal-jkfit\n"))
      << o.err;
}

// ----- runs of the open-shell SCF loops -----

// The value printed after `label` ("  energy     = ", "  <S^2>      = ").
double number_after(const std::string& out, const std::string& label) {
  const auto p = out.find(label);
  if (p == std::string::npos) return std::nan("");
  return std::stod(out.substr(p + label.size()));
}

// Tight enough that the ten printed decimals are settled.
const std::string kTight = "[scf]\nenergy_conv = 1e-11\ndensity_conv = 1e-9\n";

// References for the CH2 triplet (C (0, 0, 0), H (0, +-0.99, 0.55) Angstrom, cc-pVDZ):
// psi4 1.3.2, scf_type pk, symmetry c1, no_com, no_reorient, geometry in bohr
// (x 1.8897261245650618), e_convergence 1e-11, d_convergence 1e-9.
constexpr double kCh2UhfEnergy = -38.922256495866;   // reference uhf
constexpr double kCh2UhfS2 = 2.014175284;            // psi4's printed <S^2>
constexpr double kCh2RohfEnergy = -38.917773087296;  // reference rohf

TEST_F(DriverRun, UhfTripletReportsEnergyAndSpinContamination) {
  const Outcome o = call({ch2_input("uhf", kTight)});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string head =
      "UHF/cc-pvdz on " + ch2_xyz() +
      "\n"
      "  nbasis     = 24\n"
      "  mult       = 3 (nocc_a=5, nocc_b=3)\n"
      "  iterations = ";
  EXPECT_TRUE(starts_with(o.out, head)) << o.out;
  EXPECT_TRUE(contains(o.out, "\n  converged  = true\n  energy     = ")) << o.out;
  EXPECT_NEAR(number_after(o.out, "  energy     = "), kCh2UhfEnergy, 2e-10) << o.out;
  EXPECT_NEAR(number_after(o.out, "  <S^2>      = "), kCh2UhfS2, 1.5e-6) << o.out;
  EXPECT_TRUE(o.out.ends_with(" Hartree\n  <S^2>      = 2.014175 (ideal 2.000000)\n")) << o.out;
  // Seven lines, nothing else on standard output; only the memory line on standard error.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 7);
  EXPECT_EQ(after_memory_line(o.err), "");
}

TEST_F(DriverRun, RohfTripletReportsEnergyAndExactSpin) {
  const Outcome o = call({ch2_input("rohf", kTight)});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string head =
      "ROHF/cc-pvdz on " + ch2_xyz() +
      "\n"
      "  nbasis     = 24\n"
      "  mult       = 3 (nocc_double=3, nocc_open=2)\n"
      "  iterations = ";
  EXPECT_TRUE(starts_with(o.out, head)) << o.out;
  EXPECT_TRUE(contains(o.out, "\n  converged  = true\n  energy     = ")) << o.out;
  EXPECT_NEAR(number_after(o.out, "  energy     = "), kCh2RohfEnergy, 2e-10) << o.out;
  EXPECT_TRUE(o.out.ends_with(" Hartree\n  <S^2>      = 2.000000 (exact by construction)\n"))
      << o.out;
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 7);
  EXPECT_EQ(after_memory_line(o.err), "");
}

TEST_F(DriverRun, OpenShellKindsOnAClosedShellSingletMatchTheRestrictedEnergy) {
  // Water in STO-3G: both open-shell loops collapse onto the restricted
  // determinant, whose energy the "rhf" kind gives.
  const Outcome rhf = call({input("rhf", kTight + "guess = \"hcore\"\n")});
  ASSERT_EQ(rhf.status, 0) << rhf.err;
  const double e_rhf = number_after(rhf.out, "  energy     = ");

  const Outcome uhf = call({input("uhf", kTight)});
  ASSERT_EQ(uhf.status, 0) << uhf.err;
  EXPECT_TRUE(contains(uhf.out, "  mult       = 1 (nocc_a=5, nocc_b=5)\n")) << uhf.out;
  EXPECT_NEAR(number_after(uhf.out, "  energy     = "), e_rhf, 1e-9);
  EXPECT_TRUE(uhf.out.ends_with("  <S^2>      = 0.000000 (ideal 0.000000)\n") ||
              uhf.out.ends_with("  <S^2>      = -0.000000 (ideal 0.000000)\n"))
      << uhf.out;

  const Outcome rohf = call({input("rohf", kTight)});
  ASSERT_EQ(rohf.status, 0) << rohf.err;
  EXPECT_TRUE(contains(rohf.out, "  mult       = 1 (nocc_double=5, nocc_open=0)\n")) << rohf.out;
  EXPECT_NEAR(number_after(rohf.out, "  energy     = "), e_rhf, 1e-9);
  EXPECT_TRUE(rohf.out.ends_with("  <S^2>      = 0.000000 (exact by construction)\n"))
      << rohf.out;
}

TEST_F(DriverRun, OpenShellFailuresExitOneWithoutAReport) {
  // Neither entry returns an unconverged result: hitting the iteration cap is an
  // error line, and the report is not started. The count is that of every run the
  // entry made (each classic start runs up to the cap).
  for (const char* kind : {"uhf", "rohf"}) {
    const Outcome o = call({ch2_input(kind, "[scf]\nmax_iter = 2\n")});
    EXPECT_EQ(o.status, 1) << kind;
    EXPECT_EQ(o.out, "") << kind;
    const std::string tail = after_memory_line(o.err);
    EXPECT_TRUE(starts_with(tail, "error: SCF did not converge after ")) << kind << ": " << o.err;
    EXPECT_TRUE(contains(tail, " iterations (last energy: -")) << kind << ": " << o.err;
    EXPECT_GE(number_after(tail, "did not converge after "), 2.0) << kind << ": " << o.err;
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 1) << o.err;
  }
  // A setting the loop refuses is reported with its own text.
  const Outcome o = call({ch2_input("uhf", "[scf]\nk_builder = \"bogus\"\n")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(starts_with(after_memory_line(o.err), "error: General error: ")) << o.err;
  EXPECT_TRUE(contains(o.err, "k_builder")) << o.err;
}

TEST_F(DriverRun, MultiplicityChecks) {
  // The restricted closed-shell kind still refuses the triplet, before any SCF.
  Outcome o = call({ch2_input("rhf")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(after_memory_line(o.err),
            "error: method.kind = \"rhf\" is a closed-shell (restricted) method, but the molecule "
            "has 8 electrons and multiplicity 3; use method.kind = \"uhf\", \"rohf\", \"gw\", "
            "\"mp2-v\" or \"pdep-rpa\" for an open-shell molecule\n");
  // Eight electrons cannot form a doublet: refused when the molecule is read.
  for (const char* kind : {"uhf", "rohf"}) {
    o = call({ch2_input(kind, "", "cc-pVDZ", 2)});
    EXPECT_EQ(o.status, 1) << kind;
    EXPECT_EQ(o.out, "") << kind;
    EXPECT_TRUE(starts_with(o.err, "error: General error: inconsistent charge/multiplicity: 8 "
                                   "electrons with multiplicity 2 implies n_alpha"))
        << o.err;
  }
}

TEST(DriverExample, Ch2UhfRunsFromTheSourceTree) {
  // The example names its XYZ file relative to the source root, as `make run` does.
  const fs::path root = fs::path(QUELIX_TEST_DATA).parent_path().parent_path();
  const fs::path here = fs::current_path();
  fs::current_path(root);
  const Outcome o = call({"examples/ch2-uhf.toml"});
  fs::current_path(here);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(starts_with(o.out, "UHF/cc-pvdz on examples/ch2.xyz\n")) << o.out;
  EXPECT_NEAR(number_after(o.out, "  energy     = "), kCh2UhfEnergy, 1e-8) << o.out;
  EXPECT_TRUE(o.out.ends_with("  <S^2>      = 2.014175 (ideal 2.000000)\n")) << o.out;
}

TEST_F(DriverRun, AnInterruptedRunIsAnErrorNeverAResult) {
  // The flag as the SIGINT waiting thread leaves it; the process never lowers it, the
  // test does so that later tests can run.
  quelix::core::INTERRUPT.store(true);
  const Outcome o = call({input("ccsd", "[mp2]\nauxbasis = \"cc-pvdz-ri\"\n")});
  quelix::core::INTERRUPT.store(false);
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_TRUE(contains(o.err, "Interrupted by user")) << o.err;
  EXPECT_FALSE(contains(o.out, "Total")) << o.out;
}

TEST_F(DriverRun, AnOuterGwThresholdThatCanNeverBeMetIsRefused) {
  const Outcome o = call({input("gw", "[gw]\nmethod = \"evgw\"\nev_conv_thresh = -1.0\n"
                                      "max_ev_iter = 100000000\n")});
  EXPECT_EQ(o.status, 1) << o.out;
  // Refused as the file is read, at the value.
  EXPECT_TRUE(contains(o.err, "[gw] ev_conv_thresh = -1: outside the key's domain: finite, ≥ 0"))
      << o.err;
  EXPECT_EQ(o.out, "");
}

}  // namespace

// Thresholds no SCF can use stop the run before any SCF starts, for every SCF kind
// (a NaN screening threshold would give water "converged" at -118 hartree).
TEST_F(DriverRun, UnusableThresholdsAreRefused) {
  struct Case {
    const char* rest;
    const char* err;
  };
  const Case cases[] = {
      {"[scf]\nintegral_thresh = nan\n",
       "error: [scf] integral_thresh = NaN: must be a finite value >= 0\n"},
      {"[scf]\nintegral_thresh = inf\n",
       "error: [scf] integral_thresh = inf: must be a finite value >= 0\n"},
      {"[scf]\nenergy_conv = -1e-6\n",
       "error: [scf] energy_conv = -0.000001: must be a finite value >= 0\n"},
      {"[scf]\ndensity_conv = -inf\n",
       "error: [scf] density_conv = -inf: must be a finite value >= 0\n"},
      {"[scf]\nlevel_shift = nan\n", "error: [scf] level_shift = NaN: must be a finite value >= 0\n"},
      {"[scf]\nsmearing_sigma = 0.0\n", "error: [scf] smearing_sigma = 0: must be a finite value > 0\n"},
      {"[scf]\nsmearing_sigma = inf\n",
       "error: [scf] smearing_sigma = inf: must be a finite value > 0\n"},
  };
  for (const char* kind : {"rhf", "uhf", "rohf"}) {
    for (const Case& c : cases) {
      const Outcome o = call({input(kind, c.rest)});
      EXPECT_EQ(o.status, 1) << kind << " " << c.rest;
      EXPECT_EQ(o.out, "");
      ASSERT_GE(o.err.size(), std::string(c.err).size());
      EXPECT_EQ(o.err.substr(o.err.size() - std::string(c.err).size()), c.err) << o.err;
    }
  }
  const Outcome o = call({input("rhf", "[[scf.ladder]]\nlevel_shift = -0.5\n")});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.find("error: [[scf.ladder]] rung 0: level_shift = -0.5: must be a finite "
                         "value >= 0\n") != std::string::npos)
      << o.err;
}

// A COSX grid is admitted against the memory budget before it is built: a million radial
// shells ended in std::bad_alloc, and a smaller excess would have taken the machine's memory.
TEST_F(DriverRun, ACosxGridBeyondTheBudgetIsRefusedBeforeItIsBuilt) {
  const Outcome o = call({input("rhf",
                                "[scf]\nk_builder = \"cosx\"\n"
                                "cosx_grid = { radial = 1000000, angular = 110 }\n"
                                "[memory]\nbudget_gb = 1\n")});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(contains(o.err, "error: ")) << o.err;
  EXPECT_TRUE(contains(o.err, "cosx grid (3 atoms x 1000000 radial x 110 angular = 330000000 "
                              "points) requires ")) << o.err;
  EXPECT_TRUE(contains(o.err, "budget is 1.07 GB")) << o.err;
  EXPECT_FALSE(contains(o.err, "bad_alloc")) << o.err;
}

TEST_F(DriverRun, OpenShellSCFOnAMoleculeWithoutAtomsIsRefused) {
  const std::string empty = write("empty.xyz", "0\n\n");
  for (const char* kind : {"uhf", "rohf"}) {
    const Outcome o = call({write("e.toml", "[molecule]\nxyz = \"" + empty +
                                                "\"\n[basis]\nname = \"sto-3g\"\n[method]\n"
                                                "kind = \"" + kind + "\"\n")});
    // Refused with the input before the basis is read, as for every kind.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "error: [molecule] xyz = \"" + empty +
                         "\" holds no atoms; there is nothing to compute (give at least one "
                         "atom)\n");
  }
}

// A basis file with a negative exponent is refused by the reader, naming the line,
// before it can reach the Boys function or LAPACK.
TEST_F(DriverRun, BasisFileWithANegativeExponentIsRefused) {
  const std::string basis =
      write("neg.gbs", "H 0\nS 1 1.00\n 1.0 1.0\nP 1 1.00\n -0.5 1.0\n****\n");
  const std::string h2 = write("h2.xyz", "2\n\nH 0 0 0\nH 0 0 0.74\n");
  const Outcome o = call({write("g.toml", "[molecule]\nxyz = \"" + h2 + "\"\n[basis]\npath = \"" +
                                              basis + "\"\n[method]\nkind = \"rhf\"\n")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: basis error: exponent -0.5 on line 5 is not a positive finite number\n");
}

// The geometry tasks of the closed-shell kinds refuse an open-shell molecule before
// any SCF, not with an SCF that "did not converge after 0 iterations".
TEST_F(DriverRun, GeometryTasksRefuseAnOpenShellMoleculeForClosedShellKinds) {
  const std::string oh = write("oh.xyz", "2\n\nO 0 0 0\nH 0 0 0.97\n");
  const struct {
    const char* kind;
    const char* task;
  } cases[] = {{"rhf", "optimize"},   {"ksdft", "optimize"},  {"rimp2", "optimize"},
               {"pdep-rpa", "optimize"}, {"rhf", "frequencies"}, {"ksdft", "frequencies"}};
  for (const auto& c : cases) {
    const Outcome o =
        call({input_on(oh, c.kind, std::string("task = \"") + c.task + "\"\n", "sto-3g", 2)});
    EXPECT_EQ(o.status, 1) << c.kind << " " << c.task;
    EXPECT_EQ(o.out, "") << c.kind << " " << c.task;
    EXPECT_TRUE(o.err.ends_with(std::string("error: method.kind = \"") + c.kind +
                                     "\" is a closed-shell (restricted) method, but the molecule "
                                     "has 9 electrons and multiplicity 2; use method.kind = "
                                     "\"uhf\" or \"rohf\" for an open-shell molecule\n"))
        << c.kind << " " << c.task << ": " << o.err;
  }
}

// A basis set read from a file serves the geometry tasks like a named one: the
// STO-3G hydrogen of the file equals the built-in set.
TEST_F(DriverRun, GeometryTasksTakeABasisFromAFile) {
  const std::string h2 = write("h2.xyz", "2\n\nH 0 0 0\nH 0 0 0.74\n");
  const std::string gbs = write("h-sto3g.gbs",
                                "H 0\nS 3 1.00\n 3.42525091 0.15432897\n 0.62391373 0.53532814\n"
                                " 0.16885540 0.44463454\n****\n");
  const auto energy_line = [](const std::string& out, const std::string& label) {
    const auto p = out.find(label);
    return p == std::string::npos ? std::string() : out.substr(p, out.find('\n', p) - p);
  };
  for (const char* task : {"optimize", "frequencies"}) {
    const std::string rest = std::string("task = \"") + task + "\"\n[optimize]\nmax_steps = 0\n";
    const std::string head = "[molecule]\nxyz = \"" + h2 + "\"\n[basis]\n";
    const std::string method = "[method]\nkind = \"rhf\"\n" + rest;
    const Outcome by_file = call({write("f.toml", head + "path = \"" + gbs + "\"\n" + method)});
    const Outcome by_name = call({write("n.toml", head + "name = \"sto-3g\"\n" + method)});
    EXPECT_EQ(by_file.status, 0) << task << ": " << by_file.err;
    EXPECT_EQ(by_name.status, 0) << task << ": " << by_name.err;
    const std::string label = std::string(task) == "optimize" ? "  final E" : "  energy";
    EXPECT_FALSE(energy_line(by_file.out, label).empty()) << by_file.out;
    EXPECT_EQ(energy_line(by_file.out, label), energy_line(by_name.out, label)) << task;
  }
}
