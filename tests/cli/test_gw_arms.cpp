// The command's GW-family and linear-response kinds on water (cc-pVDZ): their
// reports, and the refusals that come before the SCF.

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

// Runs the command in-process on small inputs and checks its exit status and fragments of its
// printed report. The fixture gives each test a scratch directory holding a water geometry; run()
// writes an input beside it, calls the driver and returns the status with both captured streams as
// an Outcome. Tests vary the method kind, the sections appended after [method] and the
// multiplicity. Failed runs are expected to return 1 and explain themselves on stderr.
struct Outcome {
  // Neither 0 nor 1, the two statuses the tests expect, so an Outcome that was not filled in
  // matches no check.
  int status = -1;
  std::string out;
  std::string err;
};

class ResponseKinds : public ::testing::Test {
 protected:
  // The process id and test name in the path keep tests that run in parallel from overwriting each
  // other's inputs.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quelix-gw-arms-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the geometry is on disk before
    // the driver opens it.
    std::ofstream(dir_ / "water.xyz") << quelix_test::water_xyz();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call overwrites in.toml, so a test may call this repeatedly. `rest` lands directly after
  // the [method] keys and must open its own section, or its keys would join [method]. The geometry
  // is read from water.xyz at run time, which lets a test replace that file first.
  Outcome run(const std::string& kind, const std::string& rest = "", int mult = 1) {
    const fs::path in = dir_ / "in.toml";
    std::ofstream(in) << "[molecule]\nxyz = \"" << (dir_ / "water.xyz").string()
                      << "\"\nmultiplicity = " << mult
                      << "\n[basis]\nname = \"cc-pVDZ\"\n[method]\nkind = \"" << kind << "\"\n"
                      << rest;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome o;
    // Both captures must be running before this call and be collected after it: GoogleTest allows
    // one active capture per stream, so the next run() depends on these being ended.
    o.status = quelix::cli::run({"quelix", in.string()});
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }

  fs::path dir_;
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_F(ResponseKinds, GwPrintsTheQuasiparticleTable) {
  const Outcome o = run("gw");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.out, "GW[G0W0]/cc-pvdz (aux: cc-pvdz-ri, ref: HF) on ")) << o.out;
  EXPECT_TRUE(has(o.out, "  outer converged = true\n"));
  EXPECT_TRUE(has(o.out, "  qp_converged\n"));
  EXPECT_TRUE(has(o.out, "  true (HOMO)\n"));
  EXPECT_TRUE(has(o.out, "  true (LUMO)\n"));
  EXPECT_TRUE(has(o.out, "  HOMO IP = "));
  EXPECT_TRUE(has(o.out, "  LUMO EA = "));
}

TEST_F(ResponseKinds, GwOnKohnShamReferences) {
  // G0W0@PBE and G0W0@PBE0 of water ionise near experiment (12.6 eV), far above the
  // Kohn–Sham -eps_HOMO (about 7 and 9 eV); the hybrid's exact exchange is part of
  // v_xc, so the shift does not count it twice.
  for (const char* xc : {"PBE", "PBE0"}) {
    // The window excludes its end, as the empty [5, 5] below shows: [4, 6] covers orbitals 4 and
    // 5, which are the HOMO and LUMO of water's five occupied orbitals counted from zero.
    const Outcome o = run("gw", std::string("[rpa]\nxc = \"") + xc + "\"\n[gw]\nqp_mos = [4, 6]\n");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "(aux: cc-pvdz-ri, ref: KS) on ")) << o.out;
    const auto at = o.out.find("  HOMO IP = ");
    // Must stop the test here: npos + 12 would wrap to 11 and the parse would start at unrelated
    // text.
    ASSERT_NE(at, std::string::npos);
    // The label is 12 characters long, so the substring starts at the number; stod ignores
    // whatever follows it.
    const double ip = std::stod(o.out.substr(at + 12));
    // The lower bound lies above both bare orbital energies, so a run that printed -eps_HOMO
    // unshifted would fail.
    EXPECT_GT(ip, 10.5) << xc;
    EXPECT_LT(ip, 13.0) << xc;
  }
}

TEST_F(ResponseKinds, OpenShellGwReportsBothSpinChannels) {
  // Replaces the fixture's water with OH, whose nine electrons need the multiplicity of 2 passed
  // below.
  std::ofstream(dir_ / "water.xyz") << "2\nhydroxyl\nO 0.0 0.0 0.0\nH 0.0 0.0 0.9694\n";
  const Outcome o = run("gw", "", 2);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.out, "U-GW[G0W0]/cc-pvdz (aux: cc-pvdz-ri, ref: UHF) on ")) << o.out;
  EXPECT_TRUE(has(o.out, "  -- alpha spin channel --\n"));
  EXPECT_TRUE(has(o.out, "  -- beta spin channel --\n"));
  EXPECT_TRUE(has(o.out, "  alpha-HOMO IP = "));
  EXPECT_TRUE(has(o.out, "  beta-LUMO EA = "));
}

TEST_F(ResponseKinds, ExcitationKindsPrintTheirRoots) {
  Outcome o = run("tda", "[tddft]\nn_roots = 2\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.out, "Tda — 2 roots (c_HF = 1.00):\n")) << o.out;
  // Matching two decimals accepts any root printed from 0.33 up to just below 0.34, so small
  // numerical changes do not break the test.
  EXPECT_TRUE(has(o.out, "      1      0.33"));  // CIS: 0.3387 Ha (NWChem 7.0.2)
  // With no [tddft] section the run uses the default root count, which the header shows as 3.
  o = run("tddft");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.out, "Casida — 3 roots (c_HF = 1.00):\n"));
  EXPECT_TRUE(has(o.out, "      3  "));
  o = run("bse-tda");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.out, "BSE-TDA[G0W0@HF]/cc-pvdz (aux: cc-pvdz-ri) on ")) << o.out;
  EXPECT_TRUE(has(o.out, "  lowest singlet excitation = "));
}

TEST_F(ResponseKinds, ExcitationsOnAKohnShamReference) {
  // The reference is the Kohn–Sham SCF of [tddft] xc; c_HF is the functional's share
  // unless the file sets it.
  Outcome o = run("tda", "[tddft]\nxc = \"PBE\"\n");
  ASSERT_EQ(o.status, 0) << o.err;
  // PBE has no exact exchange, hence 0.00 here, against 0.20 for B3LYP and 1.00 for the
  // Hartree-Fock reference.
  EXPECT_TRUE(has(o.out, "Tda — 3 roots (c_HF = 0.00):\n")) << o.out;
  EXPECT_TRUE(has(o.out, "      1      0.27")) << o.out;  // NWChem 7.0.2 TDA@PBE: 0.2707 Ha
  EXPECT_FALSE(has(o.err, "[tddft] WARNING")) << o.err;
  o = run("tddft", "[tddft]\nxc = \"B3LYP\"\nn_roots = 2\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.out, "Casida — 2 roots (c_HF = 0.20):\n")) << o.out;
  // The file's c_hf overrides the functional's share.
  o = run("tda", "[tddft]\nxc = \"B3LYP\"\nc_hf = 0.25\nn_roots = 1\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.out, "Tda — 1 roots (c_HF = 0.25):\n")) << o.out;
}

TEST_F(ResponseKinds, PolarizabilityNeedsAKohnShamReference) {
  Outcome o = run("tdhf-static-polarizability");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has(o.err, "requires [rpa] xc")) << o.err;
  o = run("tdhf-static-polarizability", "[rpa]\nxc = \"B3LYP\"\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.out, "RPAx@KS[B3LYP] static polarizability /cc-pvdz (aux: cc-pvdz-ri) on "));
  EXPECT_TRUE(has(o.out, "  alpha_iso (static) = "));
}

TEST_F(ResponseKinds, RefusalsBeforeTheScf) {
  Outcome o = run("gw", "[gw]\nqp_mos = [5, 5]\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has(o.err, "config error: [gw] qp_mos = [5, 5] is an empty window")) << o.err;
  // No energy on stdout shows that the run stopped before reporting any SCF result.
  EXPECT_FALSE(has(o.out, "energy"));
  // A functional whose response kernel is not built.
  o = run("tddft", "[tddft]\nxc = \"SCAN\"\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has(o.err, "error: TDDFT: 'SCAN' is a meta-GGA")) << o.err;
  EXPECT_FALSE(has(o.out, "energy"));
  o = run("gw", "[gw]\nmethod = \"GW\"\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has(o.err, "config error: ")) << o.err;
}

TEST_F(ResponseKinds, TheRootHeaderCountsTheRootsListed) {
  // Water in cc-pVDZ has 5 x 19 = 95 excitations: asking for 1000 lists those, and the
  // header counts 95 roots, not 1000.
  const Outcome o = run("tda", "[tddft]\nn_roots = 1000\n");
  ASSERT_EQ(o.status, 0) << o.err;
  // One search string spans three lines, so it also fixes their order and that nothing is printed
  // between them.
  EXPECT_TRUE(has(o.out, "Tda — 95 roots (c_HF = 1.00):\n"
                         "  1000 roots requested; the excitation space holds 95\n"
                         "  response fitting set: cc-pvdz-ri (the default; [mp2] auxbasis "
                         "chooses another)\n"))
      << o.out;
  // The last row must be 95 and no row 96 may follow, so the listing itself agrees with the
  // header's count.
  EXPECT_TRUE(has(o.out, "     95  ")) << o.out;
  EXPECT_FALSE(has(o.out, "     96  ")) << o.out;
}

}  // namespace
