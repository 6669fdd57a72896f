// Tamm–Dancoff and Casida excitations of Hartree–Fock water (cc-pVDZ, density
// fitted in cc-pVDZ-RI) against CIS and TDHF roots of NWChem, the sum rule of the
// oscillator strengths and a one-pair closed form.

#include <limits>
#include <tuple>

#include "../mp2/mp2_systems.hpp"
#include "quelix/core/error.hpp"
#include "quelix/tddft/tddft.hpp"

namespace {

namespace td = quelix::tddft;
using quelix::Mat;
using quelix_test::water_rhf;

// NWChem 7.0.2 (Debian), RHF/cc-pVDZ (spherical), same geometry, c1, noautoz nocenter;
// tddft with `cis` (TDA) or `rpa` (Casida), nroots 6, notriplet, thresh 1e-6; singlet
// roots in hartree and their dipole oscillator strengths. Exact integrals there.
struct Peer {
  double omega[6];
  double f[6];
};
const Peer kCis = {{0.338709905, 0.403951582, 0.434819536, 0.500576221, 0.553826395, 0.674952002},
                   {0.0284667369, 0.0, 0.1078133373, 0.0947319898, 0.3140299997, 0.1573367650}};
const Peer kTdhf = {{0.336553980, 0.401398024, 0.432335831, 0.497124925, 0.552172550, 0.666857307},
                    {0.0292232204, 0.0, 0.1013237891, 0.0, 0.0, 0.0}};

// The fitting error of the exchange-type (ij|ab) term: cc-pVDZ-RI (a correlation
// fitting set) is 7e-4 off on the lowest root and within 3e-4 on the others;
// def2-universal-jkfit (an exchange fitting set) is within 3e-4 on every root.
struct Case {
  td::TddftMethod method;
  const char* aux;
  double tol_first;
};

class TddftWater : public ::testing::TestWithParam<Case> {};

TEST_P(TddftWater, ReproducesThePeerRoots) {
  const auto& w = water_rhf();
  const auto aux = quelix::integrals::PreparedBasis::create(w.mol, quelix::core::bundled(GetParam().aux));
  td::TddftOptions o;
  o.n_roots = 6;
  o.method = GetParam().method;
  const auto r = td::run_tddft(w.mol, w.basis, aux, w.scf, o, 1.0);
  ASSERT_EQ(r.excitation_energies.size(), 6u);
  const bool tda = GetParam().method == td::TddftMethod::Tda;
  const Peer& p = tda ? kCis : kTdhf;
  const int nf = tda ? 6 : 3;
  EXPECT_NEAR(r.excitation_energies[0], p.omega[0], GetParam().tol_first);
  for (int k = 1; k < 6; ++k) EXPECT_NEAR(r.excitation_energies[k], p.omega[k], 3e-4) << k;
  for (int k = 0; k < nf; ++k) EXPECT_NEAR(r.oscillator_strengths[k], p.f[k], 2e-3) << k;
  for (int k = 0; k < 6; ++k) {
    const auto& t = r.transition_dipoles[k];
    const double t2 = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
    EXPECT_NEAR(r.oscillator_strengths[k], 2.0 / 3.0 * r.excitation_energies[k] * t2, 1e-14);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, TddftWater,
                         ::testing::Values(Case{td::TddftMethod::Tda, "cc-pvdz-ri", 1e-3},
                                           Case{td::TddftMethod::Casida, "cc-pvdz-ri", 1e-3},
                                           Case{td::TddftMethod::Tda, "def2-universal-jkfit", 3e-4},
                                           Case{td::TddftMethod::Casida, "def2-universal-jkfit",
                                                3e-4}));

TEST(TddftSumRule, CasidaStrengthsGiveTheCphfPolarizability) {
  // sum_n f_n / omega_n^2 over every TDHF root is the isotropic static polarizability.
  // psi4 1.3.2, RHF/cc-pVDZ, finite field ±0.001 au on the SCF dipole:
  // (3.0401396966 + 6.9171544759 + 5.0917533587) / 3 bohr^3.
  const auto& w = water_rhf();
  td::TddftOptions o;
  o.n_roots = 100000;
  o.method = td::TddftMethod::Casida;
  const auto r = td::run_tddft(w.mol, w.basis, w.aux, w.scf, o, 1.0);
  double s = 0.0;
  for (std::size_t k = 0; k < r.excitation_energies.size(); ++k)
    s += r.oscillator_strengths[k] / (r.excitation_energies[k] * r.excitation_energies[k]);
  EXPECT_NEAR(s, (3.0401396966 + 6.9171544759 + 5.0917533587) / 3.0, 5e-3);
}

TEST(TddftOnePair, ClosedFormsOfTdaAndCasida) {
  // u = 1: A = a, B = b, dipole element d.
  const double a = 0.7, b = 0.2, d = 0.3;
  const Mat am = Mat::Constant(1, 1, a);
  const std::array<Eigen::VectorXd, 3> dv = {Eigen::VectorXd::Constant(1, d),
                                             Eigen::VectorXd::Zero(1), Eigen::VectorXd::Zero(1)};
  const auto tda = td::excitations_from_matrices(am, std::nullopt, dv, 5, td::TddftMethod::Tda);
  ASSERT_EQ(tda.excitation_energies.size(), 1u);
  EXPECT_NEAR(tda.excitation_energies[0], a, 1e-15);
  EXPECT_NEAR(tda.oscillator_strengths[0], 4.0 / 3.0 * a * d * d, 1e-15);
  const auto cas = td::excitations_from_matrices(am, Mat::Constant(1, 1, b), dv, 5,
                                                 td::TddftMethod::Casida);
  EXPECT_NEAR(cas.excitation_energies[0], std::sqrt(a * a - b * b), 1e-14);
  EXPECT_NEAR(cas.oscillator_strengths[0], 4.0 / 3.0 * (a - b) * d * d, 1e-14);
  // An unstable reference (A - B < 0) is refused; n_roots = 0 reports nothing.
  EXPECT_THROW(td::excitations_from_matrices(am, Mat::Constant(1, 1, 0.9), dv, 5,
                                             td::TddftMethod::Casida),
               quelix::core::QuelixError);
  EXPECT_TRUE(td::excitations_from_matrices(am, std::nullopt, dv, 0, td::TddftMethod::Tda)
                  .excitation_energies.empty());
}

// A few TDA roots come from the lowest eigenpairs alone; asking for every root takes
// the whole decomposition. The two routes give the same lowest roots and strengths.
TEST(TddftLowestRoots, AgreeWithTheWholeDecomposition) {
  const auto& w = water_rhf();
  td::TddftOptions few;
  few.n_roots = 6;
  td::TddftOptions all = few;
  all.n_roots = 5 * 19;  // every pair of water in cc-pVDZ
  const auto a = td::run_tddft(w.mol, w.basis, w.aux, w.scf, few, 1.0);
  const auto b = td::run_tddft(w.mol, w.basis, w.aux, w.scf, all, 1.0);
  ASSERT_EQ(a.excitation_energies.size(), 6u);
  ASSERT_EQ(b.excitation_energies.size(), 95u);
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(a.excitation_energies[k], b.excitation_energies[k], 1e-12) << k;
    EXPECT_NEAR(a.oscillator_strengths[k], b.oscillator_strengths[k], 1e-10) << k;
  }
}

// Zero roots asked for is an empty answer, on both routes' methods, not a refusal.
TEST(TddftNoRoots, GiveAnEmptyResult) {
  const auto& w = water_rhf();
  for (const td::TddftMethod method : {td::TddftMethod::Tda, td::TddftMethod::Casida}) {
    td::TddftOptions o;
    o.n_roots = 0;
    o.method = method;
    const td::TddftResult r = td::run_tddft(w.mol, w.basis, w.aux, w.scf, o, 1.0);
    EXPECT_TRUE(r.excitation_energies.empty());
    EXPECT_TRUE(r.oscillator_strengths.empty());
    EXPECT_TRUE(r.transition_dipoles.empty());
    EXPECT_EQ(r.method, method);
  }
}

TEST(TddftRefusals, BudgetAndUnconvergedReference) {
  const auto& w = water_rhf();
  td::TddftOptions o;
  o.memory_budget = 1000;
  EXPECT_THROW(td::run_tddft(w.mol, w.basis, w.aux, w.scf, o, 1.0), quelix::core::QuelixError);
  // An exact-exchange share other than 1 without a functional leaves the kernel out,
  // and says so.
  ::testing::internal::CaptureStderr();
  (void)td::run_tddft(w.mol, w.basis, w.aux, w.scf, td::TddftOptions{}, 0.25);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tddft] WARNING: c_hf = 0.25 with no functional named for the response: exact "
            "exchange is scaled by c_hf but no exchange-correlation kernel (ia|f_xc|jb) is "
            "added, so the excitation energies are APPROXIMATE. Name the reference's functional "
            "for its kernel, or keep c_hf = 1.0 for the exact Hartree-Fock (CIS/TDHF) "
            "response.\n");
  // An exchange share that is no functional's is refused.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const auto& [roots, c, text] :
       {std::tuple{std::size_t{3}, kInf, "TDDFT: c_hf must be finite, >= 0 and <= 1 (got inf)"},
        std::tuple{std::size_t{3}, -kInf, "TDDFT: c_hf must be finite, >= 0 and <= 1 (got -inf)"},
        std::tuple{std::size_t{3}, 1e300, "TDDFT: c_hf must be finite, >= 0 and <= 1 (got 1e+300)"},
        std::tuple{std::size_t{3}, -0.5, "TDDFT: c_hf must be finite, >= 0 and <= 1 (got -0.5)"}}) {
    td::TddftOptions r;
    r.n_roots = roots;
    try {
      (void)td::run_tddft(w.mol, w.basis, w.aux, w.scf, r, c);
      ADD_FAILURE() << text;
    } catch (const quelix::core::QuelixError& e) {
      EXPECT_EQ(e.message(), text);
    }
  }
  // A functional whose kernel is not built is refused before any work.
  td::TddftOptions meta;
  meta.xc = td::XcKernelSettings{"SCAN"};
  EXPECT_THROW(td::run_tddft(w.mol, w.basis, w.aux, w.scf, meta, 0.0), quelix::core::QuelixError);
  auto bad = w.scf;
  bad.converged = false;
  o.memory_budget.reset();
  try {
    td::run_tddft(w.mol, w.basis, w.aux, bad, o, 1.0);
    FAIL();
  } catch (const quelix::core::QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::core::ErrorKind::ScfConvergence);
  }
}

}  // namespace
