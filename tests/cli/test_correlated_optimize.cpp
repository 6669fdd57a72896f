// The command's correlated geometry optimisations (RI-MP2 on analytic gradients, RPA on
// central differences: each runs its table and reports the final geometry) and the
// orbital-optimised RI-MP2 energy.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/cli/driver.hpp"
#include "molecules.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the command in-process on a water molecule in STO-3G and compares its exit status, standard
// output and standard error with expected text. Each test passes a method kind and extra TOML to
// the fixture, which writes the input file, calls the driver under stream capture and returns an
// Outcome. The checks look for fixed fragments and signs rather than exact energies, so they pin
// the report layout and the convergence flag, not reference values.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class CorrelatedOptimize : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep the directories of concurrently running tests apart.
    dir_ = fs::temp_directory_path() / ("quelix-coropt-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // driver reads it.
    std::ofstream(dir_ / "water.xyz") << quelix_test::water_xyz();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The text in rest lands right after the task line, still inside [method], so other settings
  // must open their own section. Each call overwrites in.toml, which lets one test run several
  // inputs in turn.
  Outcome run(const std::string& kind, const std::string& rest,
              const std::string& task = "optimize") {
    const fs::path in = dir_ / "in.toml";
    std::ofstream(in) << "[molecule]\nxyz = \"" << (dir_ / "water.xyz").string()
                      << "\"\n[basis]\nname = \"sto-3g\"\n[method]\nkind = \"" << kind
                      << "\"\ntask = \"" << task << "\"\n" << rest;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome r;
    r.status = quelix::cli::run({"quelix", in.string()});
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
  }

  fs::path dir_;
};

TEST_F(CorrelatedOptimize, RiMp2ConvergesAndPrintsItsTable) {
  const Outcome r = run("rimp2", "[mp2]\nfrozen_core = 1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Step | Energy (Ha) | Delta E | Max Grad | RMS Grad\n"
                       "-----+--------------+----------+----------+---------\n"
                       "   0 | "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nFinal Optimized Geometry (Bohr):\n   0 O  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nRI-MP2 Optimization Result:\n  converged  = true\n  steps      = "),
            std::string::npos)
      << r.out;
  const auto e = r.out.find("  final E    = -");
  ASSERT_NE(e, std::string::npos);
  // The substring runs to the end of the output, so equality also proves that the energy line is
  // the last thing printed.
  EXPECT_EQ(r.out.substr(r.out.find(" Hartree", e)), " Hartree (RHF + MP2)\n");
}

TEST_F(CorrelatedOptimize, RpaConvergesOnCentralDifferences) {
  const Outcome r = run("pdep-rpa", "[rpa]\nn_quad = 8\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nRPA Optimization Result:\n  converged  = true\n"), std::string::npos)
      << r.out;
  const auto e = r.out.find("  final E    = -");
  ASSERT_NE(e, std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.find(" Hartree", e)), " Hartree (RHF + RPA)\n");
}

TEST_F(CorrelatedOptimize, RefusalsNameTheirCause) {
  Outcome r = run("pdep-rpa", "[rpa]\nquadrature = \"simpson\"\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("config error: [rpa] quadrature: unknown quadrature scheme"), std::string::npos)
      << r.err;
  // Only the dense response is differentiated; a screened one is refused after the
  // energy at the start geometry, before any step is taken.
  r = run("pdep-rpa", "[rpa]\nn_quad = 8\nchi0_sparsity = \"boys\"\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error during RPA optimization: General error: rpa_correlation_gradient: only "
                       "Chi0Sparsity::Dense is supported (BoysScreened gradient requires "
                       "re-derivation of the Z-vector in the sparse representation; deferred)"),
            std::string::npos)
      << r.err;
  // An unknown fitting set must fail without the "error during" prefix, unlike the frozen-core
  // case below, which fails inside the optimization.
  r = run("rimp2", "[mp2]\nauxbasis = \"no-such-ri\"\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: "), std::string::npos);
  EXPECT_EQ(r.err.find("error during"), std::string::npos) << r.err;
  // Water has 10 electrons in 5 doubly occupied orbitals, so freezing 5 leaves none to correlate.
  r = run("rimp2", "[mp2]\nfrozen_core = 5\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error during RI-MP2 optimization: General error: frozen_core = 5 freezes "
                       "all 5 occupied orbitals"),
            std::string::npos)
      << r.err;
}

TEST_F(CorrelatedOptimize, OrbitalOptimisedRiMp2Report) {
  const Outcome r = run("oo-rimp2", "[scf]\nverbose = true\n", "energy");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[warning] method.kind = \"oo-rimp2\" is Smoke-grade"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("OO-RI-MP2 iter   1: E_HF="), std::string::npos) << r.out;
  // Cutting the output at the report heading keeps the iteration lines before it from satisfying
  // the checks below.
  const auto head = r.out.find("OO-RI-MP2/sto-3g (aux: cc-pvdz-ri) on ");
  ASSERT_NE(head, std::string::npos) << r.out;
  const std::string rep = r.out.substr(head);
  // Seven functions: five on oxygen (1s, 2s, three 2p) and one on each hydrogen.
  EXPECT_NE(rep.find("\n  nbasis     = 7\n  converged  = true\n  iterations = "), std::string::npos)
      << rep;
  EXPECT_NE(rep.find("\n  grad_norm  = "), std::string::npos);
  // The printed prefix fixes sign and size: a correlation energy of -0.0355 would match, while
  // -0.135 or a positive value would not.
  EXPECT_NE(rep.find(" Hartree\n  MP2 corr   = -0.0"), std::string::npos) << rep;
  EXPECT_NE(rep.find(" Hartree\n  Total      = -74.9"), std::string::npos) << rep;
}

}  // namespace
