// The SCF-family reports of the command line: exact layouts, and the spin
// expectation value of the UHF report against analytic cases.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "quelix/cli/config.hpp"
#include "quelix/cli/geometry_reports.hpp"
#include "quelix/cli/reports.hpp"

namespace {

using quelix::Mat;
using quelix::cli::Config;
using quelix::scf::ScfResult;

Config water_config() {
  Config c;
  c.molecule.xyz = "examples/water.xyz";
  c.method.kind = "rhf";
  return c;
}

ScfResult result_of(double energy, std::uint64_t iterations, bool converged) {
  ScfResult r;
  r.energy = energy;
  r.iterations = iterations;
  r.converged = converged;
  r.exit_reason = converged ? quelix::scf::ScfExit::Converged : quelix::scf::ScfExit::MaxIter;
  return r;
}

TEST(Reports, RhfLayout) {
  const ScfResult r = result_of(-76.02677205339412, 11, true);
  EXPECT_EQ(quelix::cli::rhf_report(water_config(), "cc-pvdz", 24, r),
            "RHF/cc-pvdz on examples/water.xyz\n"
            "  nbasis     = 24\n"
            "  iterations = 11\n"
            "  converged  = true\n"
            "  energy     = -76.0267720534 Hartree\n");
  // A ladder that kept an unconverged attempt still reports it.
  const ScfResult u = result_of(-1.5, 60, false);
  EXPECT_EQ(quelix::cli::rhf_report(water_config(), "sto-3g", 7, u),
            "RHF/sto-3g on examples/water.xyz\n"
            "  nbasis     = 7\n"
            "  iterations = 60\n"
            "  converged  = false\n"
            "  energy     = -1.5000000000 Hartree\n");
  // A rung capped at zero iterations computed no energy: its 0.0 is never printed.
  const ScfResult none = result_of(0.0, 0, false);
  EXPECT_EQ(quelix::cli::rhf_report(water_config(), "sto-3g", 7, none),
            "RHF/sto-3g on examples/water.xyz\n"
            "  nbasis     = 7\n"
            "  iterations = 0\n"
            "  converged  = false\n"
            "  energy     = none (no SCF iteration ran)\n");
}

TEST(Reports, KsdftHeaderShowsTheFunctionalAsWritten) {
  Config c = water_config();
  c.method.kind = "ksdft";
  const ScfResult r = result_of(-76.3, 9, true);
  const std::string lda = quelix::cli::ksdft_report(c, "cc-pvdz", 24, r);
  EXPECT_EQ(lda.substr(0, lda.find('\n')), "KS-DFT[LDA]/cc-pvdz on examples/water.xyz");
  c.dft.functional = "pbe0";
  EXPECT_EQ(quelix::cli::ksdft_report(c, "cc-pvdz", 24, r),
            "KS-DFT[pbe0]/cc-pvdz on examples/water.xyz\n"
            "  nbasis     = 24\n"
            "  iterations = 9\n"
            "  converged  = true\n"
            "  energy     = -76.3000000000 Hartree\n");
}

TEST(Reports, RohfLayoutAndExactSpin) {
  Config c = water_config();
  const ScfResult r = result_of(-149.608181589162, 14, true);
  // O2 triplet: 16 electrons, 7 doubly occupied and 2 open shells.
  EXPECT_EQ(quelix::cli::rohf_report(c, "cc-pvdz", 28, 16, 3, r),
            "ROHF/cc-pvdz on examples/water.xyz\n"
            "  nbasis     = 28\n"
            "  mult       = 3 (nocc_double=7, nocc_open=2)\n"
            "  iterations = 14\n"
            "  converged  = true\n"
            "  energy     = -149.6081815892 Hartree\n"
            "  <S^2>      = 2.000000 (exact by construction)\n");
  const std::string singlet = quelix::cli::rohf_report(c, "cc-pvdz", 24, 10, 1, r);
  EXPECT_NE(singlet.find("  mult       = 1 (nocc_double=5, nocc_open=0)\n"), std::string::npos);
  EXPECT_NE(singlet.find("  <S^2>      = 0.000000 (exact by construction)\n"), std::string::npos);
  const std::string doublet = quelix::cli::rohf_report(c, "cc-pvdz", 24, 15, 2, r);
  EXPECT_NE(doublet.find("(nocc_double=7, nocc_open=1)"), std::string::npos);
  EXPECT_NE(doublet.find("  <S^2>      = 0.750000 (exact"), std::string::npos);
}

TEST(Reports, UhfOccupations) {
  struct Case {
    std::int64_t nelec;
    std::uint64_t mult;
    std::int64_t a, b;
    double ideal;
  };
  const Case cases[] = {
      {10, 1, 5, 5, 0.0}, {9, 2, 5, 4, 0.75}, {8, 3, 5, 3, 2.0}, {7, 4, 5, 2, 3.75}};
  for (const Case& c : cases) {
    const auto occ = quelix::cli::uhf_occupations(c.nelec, c.mult);
    EXPECT_EQ(occ.nocc_a, c.a) << c.nelec << " " << c.mult;
    EXPECT_EQ(occ.nocc_b, c.b) << c.nelec << " " << c.mult;
    EXPECT_DOUBLE_EQ(occ.ideal_s2, c.ideal);
  }
}

TEST(Reports, UhfSpinExpectationAnalytic) {
  // Two orthonormal functions; alpha occupies phi_1, beta cos(t) phi_1 + sin(t) phi_2,
  // so the overlap of the occupied orbitals is cos(t) and <S^2> = sin^2(t).
  const double t = 0.3;
  Mat ca(2, 2), cb(2, 2);
  ca << 1.0, 0.0, 0.0, 1.0;
  cb << std::cos(t), -std::sin(t), std::sin(t), std::cos(t);
  const Mat s = Mat::Identity(2, 2);
  EXPECT_NEAR(quelix::cli::uhf_spin_expectation(ca, cb, s, 1, 1, 0.0), std::sin(t) * std::sin(t),
              1e-15);
  // Identical spatial orbitals in a non-orthogonal basis: no contamination.
  Mat s2(2, 2);
  s2 << 1.0, 0.4, 0.4, 1.0;
  Mat c(2, 2);  // S-orthonormal columns: (1,0)/1 and the Gram-Schmidt partner
  const double n2 = std::sqrt(1.0 - 0.16);
  c << 1.0, -0.4 / n2, 0.0, 1.0 / n2;
  EXPECT_NEAR(quelix::cli::uhf_spin_expectation(c, c, s2, 1, 1, 0.0), 0.0, 1e-14);
  // Doublet with both alpha orbitals occupied and one beta: ideal 0.75, no excess.
  EXPECT_NEAR(quelix::cli::uhf_spin_expectation(c, c, s2, 2, 1, 0.75), 0.75, 1e-14);
  // No beta electron: the sum over the empty overlap is 0.
  EXPECT_DOUBLE_EQ(quelix::cli::uhf_spin_expectation(c, c, s2, 1, 0, 0.75), 0.75);
}

TEST(Reports, UhfLayout) {
  ScfResult r = result_of(-75.393838926556, 12, true);
  const double t = 0.1;
  Mat ca(2, 2), cb(2, 2);
  ca << 1.0, 0.0, 0.0, 1.0;
  cb << std::cos(t), -std::sin(t), std::sin(t), std::cos(t);
  r.mos = ca;
  r.mos_beta = cb;
  r.spin = quelix::scf::Spin::Unrestricted;
  // Three electrons, doublet: nocc_a = 2, nocc_b = 1; the beta orbital lies in the
  // alpha space, so <S^2> is the ideal value.
  EXPECT_EQ(quelix::cli::uhf_report(water_config(), "cc-pvdz", 2, 3, 2, r, Mat::Identity(2, 2)),
            "UHF/cc-pvdz on examples/water.xyz\n"
            "  nbasis     = 2\n"
            "  mult       = 2 (nocc_a=2, nocc_b=1)\n"
            "  iterations = 12\n"
            "  converged  = true\n"
            "  energy     = -75.3938389266 Hartree\n"
            "  <S^2>      = 0.750000 (ideal 0.750000)\n");
  // One alpha and one beta electron in rotated orbitals: 0 + 1 - cos^2(t).
  const std::string two =
      quelix::cli::uhf_report(water_config(), "x", 2, 2, 1, r, Mat::Identity(2, 2));
  EXPECT_NE(two.find("  <S^2>      = 0.009967 (ideal 0.000000)\n"), std::string::npos) << two;
}

}  // namespace

// A coordinate the optimiser leaves a rounding error below zero prints as zero, not as
// "-0.00000000": the geometry table shows no sign its digits do not carry.
TEST(GeometryReport, AZeroCoordinatePrintsWithoutASign) {
  quelix::scf::ScfOptimizeResult r;
  r.molecule.atoms = {{"H", {-1e-12, -0.0, 0.0}, 1}, {"H", {-3e-9, -3e-8, 1.39839733}, 1}};
  r.energy = -1.1167143251;
  r.steps = 4;
  r.converged = true;
  EXPECT_EQ(quelix::cli::optimize_report(r, "RHF Optimization Result:\n"),
            "\nFinal Optimized Geometry (Bohr):\n"
            "   0 H    0.00000000   0.00000000   0.00000000\n"
            "   1 H    0.00000000  -0.00000003   1.39839733\n"
            "RHF Optimization Result:\n"
            "  converged  = true\n"
            "  steps      = 4\n"
            "  final E    = -1.1167143251 Hartree\n");
}
