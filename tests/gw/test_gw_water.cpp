// GW, BSE and the screened-exchange polarisability on water (cc-pVDZ, cc-pVDZ-RI,
// RHF with four-index integrals).

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include <Eigen/Eigenvalues>

#include "../mp2/mp2_systems.hpp"
#include "interrupt_probe.hpp"
#include "quelix/core/error.hpp"
#include "quelix/gw/bse.hpp"
#include "quelix/gw/gw.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/screening.hpp"

namespace {

namespace gw = quelix::gw;
namespace rpa = quelix::rpa;
using namespace std::chrono_literals;
using quelix::Mat;
using quelix::integrals::Operator;
using quelix_test::water_rhf;

constexpr double kEv = 27.211386245988;

rpa::PdepRpaOptions screening_options() {
  rpa::PdepRpaOptions o;
  o.n_quad = 20;
  o.u0 = 0.5;
  o.trunc_thresh = 1e-4;
  o.eigensolver_conv_thresh = 1e-6;
  o.keep_inverse_dielectric = true;
  o.keep_freq_eigenvalues = true;
  return o;
}

const gw::MoB& water_mob() {
  static const gw::MoB mob = [] {
    const auto& w = water_rhf();
    return gw::build_full_b(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, 0, std::nullopt);
  }();
  return mob;
}

// NWChem 7.0.2 (Debian), RHF/cc-pVDZ (spherical), same geometry, c1, noautoz
// nocenter; tddft with `cis` / `rpa`, nroots 6, notriplet, thresh 1e-6; singlet
// roots in hartree. Exact integrals there, cc-pVDZ-RI fitting here.
const double kCis[6] = {0.338709905, 0.403951582, 0.434819536,
                        0.500576221, 0.553826395, 0.674952002};

TEST(DressedTensor, SymmetryFrozenCoreAndRefusals) {
  const auto& w = water_rhf();
  const auto& mob = water_mob();
  EXPECT_EQ(mob.nmo_active, w.scf.eps.size());
  EXPECT_EQ(mob.n_active_occ, 5u);
  double asym = 0.0;
  for (std::size_t p = 0; p < mob.naux; p += 7)
    for (std::size_t a = 0; a < mob.nmo_active; ++a)
      for (std::size_t b = 0; b < mob.nmo_active; ++b)
        asym = std::max(asym, std::abs(mob.b_full(p, a, b) - mob.b_full(p, b, a)));
  EXPECT_LT(asym, 1e-12);
  const auto op = Operator::coulomb();
  const auto fc = gw::build_full_b(w.mol, w.basis, w.aux, op, w.scf, 5, std::nullopt);
  EXPECT_EQ(fc.n_active_occ, 0u);
  EXPECT_THROW(gw::build_full_b(w.mol, w.basis, w.aux, op, w.scf, 6, std::nullopt),
               quelix::core::QuelixError);
  const std::uint64_t bytes = mob.naux * mob.nmo_active * mob.nmo_active * 8;
  EXPECT_NO_THROW(gw::build_full_b(w.mol, w.basis, w.aux, op, w.scf, 0, bytes));
  EXPECT_THROW(gw::build_full_b(w.mol, w.basis, w.aux, op, w.scf, 0, bytes - 1),
               quelix::core::QuelixError);
  // The exchange self-energy keeps the frozen core: only correlation is restricted.
  const auto sx = gw::sigma_x_diag(mob);
  const auto sx_fc = gw::sigma_x_diag(fc);
  for (std::size_t n = 5; n < mob.nmo_active; ++n) EXPECT_NEAR(sx_fc[n - 5], sx[n], 1e-12);
}

TEST(ExchangeSelfEnergy, MatchesTheExactExchangeDiagonal) {
  // Fitted in def2-universal-jkfit, a set made for exchange (cc-pVDZ-RI, made for
  // correlation, is up to 1e-3 off on the core orbital).
  const auto& w = water_rhf();
  const auto aux = quelix::integrals::PreparedBasis::create(
      w.mol, quelix::core::bundled("def2-universal-jkfit"));
  const auto mob = gw::build_full_b(w.mol, w.basis, aux, Operator::coulomb(), w.scf, 0, std::nullopt);
  // Exact K[D_alpha] from four-index integrals: Sigma_x,nn = -(C^T K C)_nn.
  Mat j = Mat::Zero(w.scf.mos.rows(), w.scf.mos.rows());
  Mat k = j;
  quelix::jk::build_jk(quelix::core::ParallelContext{}, w.basis, w.bounds, w.scf.density_alpha, j,
                       1e-14, k);
  const Mat kmo = w.scf.mos.transpose() * k * w.scf.mos;
  const auto sx = gw::sigma_x_diag(mob);
  // Occupied MOs and the default window (MOs 0 ... LUMO+2) to 1e-4; the higher
  // virtuals, which the fitting set describes less well, to 3e-3.
  for (std::size_t n = 0; n < sx.size(); ++n) {
    const double tol = n < 8 ? 1e-4 : 3e-3;
    EXPECT_NEAR(sx[n], -kmo(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n)), tol) << n;
  }
}

TEST(BseTda, UnscreenedOnHartreeFockEnergiesGivesTheCisRoots) {
  const auto& w = water_rhf();
  const auto& mob = water_mob();
  const gw::Tensor3 none{0, mob.nmo_active, mob.nmo_active, {}};
  const Mat a = gw::bse_tda_matrix(mob, none, {}, w.scf.eps);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(a);
  // cc-pVDZ-RI fitting of (ij|ab) costs 7e-4 on the lowest root (see the TDDFT tests).
  EXPECT_NEAR(es.eigenvalues()(0), kCis[0], 1e-3);
  for (int k = 1; k < 6; ++k) EXPECT_NEAR(es.eigenvalues()(k), kCis[k], 3e-4) << k;
}

TEST(RpaxPolarizability, UnscreenedOnHartreeFockEnergiesGivesTheCphfTensor) {
  // psi4 1.3.2, RHF/cc-pVDZ (puream), scf_type pk, same geometry in bohr, c1, no_com,
  // no_reorient: finite field (perturb_h dipole, F = ±0.001 au), central difference
  // of the SCF dipole. alpha_xx, alpha_yy, alpha_zz in bohr^3; off-diagonals < 1e-11.
  const double want[3] = {3.0401396966, 6.9171544759, 5.0917533587};
  const auto& w = water_rhf();
  const auto& mob = water_mob();
  const gw::Tensor3 none{0, mob.nmo_active, mob.nmo_active, {}};
  const auto [apb, amb] = gw::rpax_matrices(mob, none, {}, w.scf.eps);
  const auto dip = quelix::integrals::dipole(w.basis, {0.0, 0.0, 0.0});
  std::array<Eigen::VectorXd, 3> r;
  for (int c = 0; c < 3; ++c) {
    const Mat d = w.scf.mos.transpose() * dip[c] * w.scf.mos;
    r[c] = Eigen::VectorXd(5 * (w.scf.eps.size() - 5));
    for (int i = 0; i < 5; ++i)
      for (Eigen::Index a = 0; a < static_cast<Eigen::Index>(w.scf.eps.size()) - 5; ++a)
        r[c](i * (w.scf.eps.size() - 5) + a) = d(i, 5 + a);
  }
  const auto t = gw::rpax_tensor(apb, amb, r);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(t[c][c], want[c], 5e-3) << c;
    for (int d = 0; d < 3; ++d) {
      if (d != c) {
        EXPECT_NEAR(t[c][d], 0.0, 1e-8);
      }
    }
  }
}

TEST(GwWater, G0W0OnHartreeFockGivesTheExactIntegralIonisationEnergy) {
  const auto& w = water_rhf();
  gw::GwOptions o;
  const auto r = gw::run_gw(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                            screening_options(), o, std::nullopt);
  ASSERT_EQ(r.mo_indices, (std::vector<std::size_t>{2, 3, 4, 5, 6, 7}));
  for (const bool c : r.qp_converged) EXPECT_TRUE(c);
  for (std::size_t k = 0; k < r.mo_indices.size(); ++k) {
    EXPECT_EQ(r.eps_mf[k], w.scf.eps[r.mo_indices[k]]);
    EXPECT_GT(r.z_factor[k], 0.7);
    EXPECT_LE(r.z_factor[k], 1.0);
  }
  // In cc-pVDZ the G0W0@HF ionisation energy lies below experiment (12.62 eV), as
  // small bases lower every ionisation energy. Reference 12.1580 eV (Z 0.951): psi4
  // 1.3.2's exact four-index MO integrals of the same RHF (pk, cc-pVDZ), the direct
  // RPA excitations by dense diagonalisation, the analytic sum-over-states
  // self-energy and a Newton solve of the quasiparticle equation, in NumPy. The
  // difference left is the RI error of cc-pVDZ-RI and the frequency quadrature.
  const double ip = -r.eps_qp[2] * kEv;  // HOMO is MO 4
  EXPECT_NEAR(ip, 12.1580, 0.01);
  EXPECT_LT(ip, -w.scf.eps[4] * kEv - 0.5);
  // On a Hartree–Fock reference the exchange diagonal is the occupied orbital energy's
  // exchange part, negative for every MO.
  for (const double s : r.sigma_x) EXPECT_LT(s, 0.0);
  EXPECT_TRUE(r.outer_converged);
  EXPECT_EQ(r.n_ev_iter, 0u);
}

TEST(GwWater, EvGw0ConvergesAndEvGwFollows) {
  const auto& w = water_rhf();
  gw::GwOptions o;
  o.method = gw::GwMethod::EvGw0;
  o.qp_mos = std::pair<std::size_t, std::size_t>{4, 6};
  const auto r = gw::run_gw(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                            screening_options(), o, std::nullopt);
  EXPECT_TRUE(r.outer_converged);
  EXPECT_LE(r.n_ev_iter, 20u);
  EXPECT_GE(r.n_ev_iter, 2u);
  o.method = gw::GwMethod::G0W0;
  const auto g0 = gw::run_gw(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                             screening_options(), o, std::nullopt);
  // Self-consistency in G alone moves the gap little from one shot.
  EXPECT_NEAR(r.eps_qp[1] - r.eps_qp[0], g0.eps_qp[1] - g0.eps_qp[0], 0.01);
  // With one sweep evGW returns the G0W0 energies, not yet converged.
  o.method = gw::GwMethod::EvGw;
  o.max_ev_iter = 1;
  const auto ev1 = gw::run_gw(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                              screening_options(), o, std::nullopt);
  EXPECT_FALSE(ev1.outer_converged);
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(ev1.eps_qp[k], g0.eps_qp[k], 1e-12);
}

TEST(GwWater, CohsexIsStaticAndItsPiecesAddUp) {
  const auto& w = water_rhf();
  gw::GwOptions o;
  o.method = gw::GwMethod::Cohsex;
  const auto r = gw::run_gw(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                            screening_options(), o, std::nullopt);
  for (std::size_t k = 0; k < r.mo_indices.size(); ++k) {
    EXPECT_EQ(r.z_factor[k], 1.0);
    EXPECT_EQ(r.eps_qp[k], r.eps_mf[k] + r.sigma_c[k]);
    EXPECT_TRUE(r.qp_converged[k]);
  }
}

TEST(GwWater, WindowAndReferenceRefusals) {
  const auto& w = water_rhf();
  const auto op = Operator::coulomb();
  gw::GwOptions o;
  o.qp_mos = std::pair<std::size_t, std::size_t>{3, w.scf.eps.size() + 1};
  EXPECT_THROW(gw::run_gw(w.mol, w.basis, w.aux, op, w.scf, screening_options(), o, std::nullopt),
               quelix::core::QuelixError);
  o.qp_mos = std::pair<std::size_t, std::size_t>{4, 4};
  EXPECT_THROW(gw::run_gw(w.mol, w.basis, w.aux, op, w.scf, screening_options(), o, std::nullopt),
               quelix::core::QuelixError);
  const auto& oh = quelix_test::hydroxyl_uhf();
  o.qp_mos.reset();
  EXPECT_THROW(gw::run_gw(oh.mol, oh.basis, oh.aux, op, oh.scf, screening_options(), o,
                          std::nullopt),
               quelix::core::QuelixError);
  EXPECT_THROW(gw::run_bse_tda(oh.mol, oh.basis, oh.aux, op, oh.scf, screening_options(), 0),
               quelix::core::QuelixError);
}

TEST(BseTda, ScreenedExcitationsOnG0W0Energies) {
  const auto& w = water_rhf();
  const auto r = gw::run_bse_tda(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                                 screening_options(), 0);
  const std::size_t nvir = w.scf.eps.size() - 5;
  EXPECT_EQ(r.omega.size(), 5 * nvir);
  EXPECT_EQ(r.oscillator_strength.size(), r.omega.size());
  EXPECT_EQ(r.eps_qp.size(), w.scf.eps.size());
  // The lowest singlet of water lies near 7.4 eV (experiment); BSE@G0W0 in a small
  // basis lands within a couple of eV and far below the unscreened CIS root.
  EXPECT_GT(r.omega[0] * kEv, 5.0);
  EXPECT_LT(r.omega[0], kCis[0]);
  for (std::size_t k = 1; k < r.omega.size(); ++k) EXPECT_LE(r.omega[k - 1], r.omega[k]);
}

// The outer sweeps and the quasiparticle solves stop on the interrupt flag with the
// interrupt error; a threshold that could never be met is refused before any work.

// An outer loop that is never converged (threshold 0) and never reaches its cap.
gw::GwOptions endless(gw::GwMethod method) {
  gw::GwOptions o;
  o.method = method;
  o.qp_mos = std::pair<std::size_t, std::size_t>{4, 6};
  o.ev_conv_thresh = 0.0;
  o.max_ev_iter = 100'000'000;
  return o;
}

TEST(GwInterrupt, OuterSweepsAndQuasiparticleSolvesStop) {
  const auto& w = water_rhf();
  const auto mob =
      gw::build_full_b(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, 0, std::nullopt);
  const auto pdep =
      rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, screening_options());
  const Mat v = gw::redress_with_check(mob.metric_inv_sqrt, pdep.eigenpotentials).first;
  const std::vector<quelix_test::InterruptCase> loops = {
      {"evGW0 sweeps", 150ms,
       [&] { (void)gw::run_evgw0(mob, v, pdep, 4, 6, endless(gw::GwMethod::EvGw0), std::nullopt); }},
      {"G0W0 quasiparticle solves", 0ms,
       [&] { (void)gw::run_g0w0(mob, v, pdep, 4, 6, endless(gw::GwMethod::G0W0), std::nullopt); }},
      {"evGW sweeps through run_gw", 0ms,
       [&] {
         (void)gw::run_gw(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, screening_options(),
                          endless(gw::GwMethod::EvGw), std::nullopt);
       }},
  };
  for (const auto& loop : loops) {
    SCOPED_TRACE(loop.name);
    EXPECT_EQ(quelix_test::run_interrupted(loop.run, loop.delay), "interrupt");
  }
}

TEST(GwInterrupt, ThresholdThatCanNeverBeMetIsRefused) {
  const auto& w = water_rhf();
  for (const double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()}) {
    gw::GwOptions o = endless(gw::GwMethod::EvGw);
    o.ev_conv_thresh = bad;
    try {
      (void)gw::run_gw(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, screening_options(), o,
                       std::nullopt);
      ADD_FAILURE() << "threshold " << bad << " accepted";
    } catch (const quelix::core::QuelixError& e) {
      EXPECT_NE(std::string(e.what()).find(
                    "run_gw: ev_conv_thresh must be a finite number >= 0; got "),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
