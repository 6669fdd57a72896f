// Amplitude-threshold local MP2 and direct RPA on water: the local virtual space
// check, the eps = 0 limits (canonical RI-MP2, the canonical plasmon formula and an
// independent symmetric plasmon form written here), the one-sided threshold error,
// thread independence and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <Eigen/Eigenvalues>

#include "error_text.hpp"
#include "../mp2/mp2_systems.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/local/local.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/mp2/rimp2.hpp"

namespace {

namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace mp2 = quelix::mp2;
namespace local = quelix::local;
namespace ri = quelix::ri;
using quelix::Mat;
using quelix_test::error_text;
using quelix_test::water_rhf;

// psi4 1.3.2 (Debian): energy('mp2'), mp2_type df, scf_type pk, cc-pVDZ / cc-pVDZ-RI,
// symmetry c1, no_com, no_reorient, e_convergence 1e-11, d_convergence 1e-9 on the
// water geometry of mp2_systems.hpp (in bohr).
constexpr double kPsi4WaterCorr = -0.20398838283127782;

// Reference energy from the canonical driver on the same molecule, bases and SCF orbitals as the
// local runs, so a difference comes from the local treatment alone. frozen_core has to match the
// option given to the local driver.
double canonical_ri(std::uint64_t frozen_core = 0) {
  const auto& w = water_rhf();
  ri::RiMp2Config cfg;
  cfg.frozen_core = frozen_core;
  return mp2::ri_mp2_spin_components(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf,
                                     cfg)
      .e_corr;
}

// The canonical reference is off unless asked for; its field is then NaN, so tests that leave it
// off compare with canonical_ri instead.
local::AmplitudeLmp2Result water_lmp2(double eps, bool reference = false) {
  const auto& w = water_rhf();
  local::AmplitudeLmp2Options o;
  o.eps = eps;
  o.compute_reference = reference;
  return local::amplitude_lmp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, o);
}

TEST(LocalMp2, VirtualSpaceIsOrthonormalAndSpansTheCanonicalVirtuals) {
  const auto& w = water_rhf();
  const local::VvhvSpace space = local::build_vvhv(w.mol, w.basis, w.scf);
  ASSERT_EQ(space.c_vir.cols(), 19);
  EXPECT_EQ(space.n_vv, 2u);  // seven STO-3G functions less five occupied orbitals
  EXPECT_EQ(space.n_hv, 17u);
  const local::VvhvCheck c = local::check_vvhv(w.basis, w.scf, 5, space.c_vir);
  EXPECT_LT(c.orth, 1e-10);
  EXPECT_LT(c.span, 1e-10);
  EXPECT_TRUE(local::virtual_space_passes(c));
  // One column short does not span the space.
  const local::VvhvCheck cut = local::check_vvhv(w.basis, w.scf, 5, space.c_vir.leftCols(18));
  // Leaving out one of 19 orthonormal columns leaves a rank-one projector uncovered. Its trace is
  // 1, so in the basis of the 19 canonical virtuals its largest diagonal element is at least 1/19,
  // about 0.053.
  EXPECT_GE(cut.span, 1.0 / 19.0);
  EXPECT_FALSE(local::virtual_space_passes(cut));
  // A NaN check value refuses the space.
  EXPECT_FALSE(local::virtual_space_passes({std::nan(""), 0.0}));
  // The NaN is tried in each field in turn. An ordered comparison with NaN is false, so a check
  // phrased as "too large" would let one through.
  EXPECT_FALSE(local::virtual_space_passes({0.0, std::nan("")}));
  EXPECT_TRUE(local::virtual_space_passes({1e-8, 1e-8}));
}

TEST(LocalMp2, ZeroThresholdReproducesCanonicalRiMp2) {
  const local::AmplitudeLmp2Result r = water_lmp2(0.0, true);
  const double ri = canonical_ri();
  EXPECT_NEAR(r.e_corr, ri, 1e-9);
  EXPECT_NEAR(r.e_corr_canonical_ri, ri, 1e-12);
  EXPECT_NEAR(r.e_corr, kPsi4WaterCorr, 1e-8);
  EXPECT_EQ(r.keep_fraction, 1.0);
  EXPECT_EQ(r.pair_fraction, 1.0);
  EXPECT_EQ(r.dom_max, 19u);
  EXPECT_EQ(r.aux_per_pair_max, 84u);
  EXPECT_NEAR(r.total_energy, water_rhf().scf.energy + r.e_corr, 1e-12);
  EXPECT_TRUE(r.converged);
}

// Keeping fewer amplitudes minimises the Hylleraas energy functional over a smaller space, so the
// minimum can only rise. The canonical energy is about -0.20399 Eh, hence the run at 1e-4 has to
// land between that and -0.20299, with the run at 1e-3 higher still.
TEST(LocalMp2, ThresholdErrorIsOneSidedAndShrinksWithEps) {
  const double ri = canonical_ri();
  const local::AmplitudeLmp2Result loose = water_lmp2(1e-3);
  const local::AmplitudeLmp2Result tight = water_lmp2(1e-4);
  EXPECT_TRUE(std::isnan(tight.e_corr_canonical_ri));
  EXPECT_EQ(tight.t_reference_s, 0.0);
  EXPECT_LT(tight.keep_fraction, 1.0);
  EXPECT_LT(loose.keep_fraction, tight.keep_fraction);
  EXPECT_GT(tight.e_corr, ri);
  EXPECT_GT(loose.e_corr, tight.e_corr);
  EXPECT_LT(tight.e_corr - ri, 1e-3);
}

TEST(LocalMp2, FrozenCoreAndTheLocalOptions) {
  const auto& w = water_rhf();
  // The one options object is changed step by step through the test, so each case inherits what
  // the earlier ones set. Reordering the cases means checking which fields have to be reset.
  local::AmplitudeLmp2Options o;
  o.eps = 0.0;
  o.frozen_core = 1;
  o.compute_reference = false;
  const auto op = integrals::Operator::coulomb();
  EXPECT_NEAR(local::amplitude_lmp2(w.mol, w.basis, w.aux, op, w.scf, o).e_corr, canonical_ri(1),
              1e-9);
  // Local fits in auxiliary domains that hold every auxiliary function are the global fit.
  o.frozen_core = 0;
  o.aux_radius_bohr = 50.0;
  const auto local_fit = local::amplitude_lmp2(w.mol, w.basis, w.aux, op, w.scf, o);
  EXPECT_NEAR(local_fit.e_corr, canonical_ri(), 1e-9);
  EXPECT_EQ(local_fit.aux_per_pair_max, 0u);
  // This radius is too small for a pair to reach any auxiliary function, and the driver has to
  // refuse instead of fitting with nothing. The searches below leave out the pair indices, so the
  // test does not fix which pair is reported.
  o.aux_radius_bohr = 1e-6;
  o.eps = 1e-4;
  const std::string empty =
      error_text([&] { local::amplitude_lmp2(w.mol, w.basis, w.aux, op, w.scf, o); });
  EXPECT_NE(empty.find("lmp2_amplitude: empty aux domain for pair ("), std::string::npos);
  EXPECT_NE(empty.find(") at radius 0.000001 Bohr"), std::string::npos) << empty;
  // A per-pair auxiliary truncation and the pair gate change little at a tight threshold.
  o.aux_radius_bohr.reset();
  o.aux_tail_kappa = 1.0;
  o.pair_gate_cal = 0.7;
  const auto trunc = local::amplitude_lmp2(w.mol, w.basis, w.aux, op, w.scf, o);
  EXPECT_LT(trunc.aux_per_pair_mean, 84.0);
  EXPECT_NEAR(trunc.e_corr, canonical_ri(), 1e-3);
  o.frozen_core = 5;
  EXPECT_NE(error_text([&] {
              local::amplitude_lmp2(w.mol, w.basis, w.aux, op, w.scf, o);
            }).find("frozen_core = 5 freezes all 5 occupied orbitals"),
            std::string::npos);
  // frozen_core goes back to 0 first, or the refusal just tested would get in the way of the
  // solver. One iteration against a tolerance of 1e-30 then forces the non-convergence error.
  o.frozen_core = 0;
  o.cg_max_iter = 1;
  o.cg_tol = 1e-30;
  EXPECT_NE(error_text([&] {
              local::amplitude_lmp2(w.mol, w.basis, w.aux, op, w.scf, o);
            }).find("lmp2_amplitude: ragged CG failed to converge (relres "),
            std::string::npos);
}

TEST(LocalMp2, OneAndEightThreadsGiveIdenticalResults) {
  const auto one = core::pool::with_threads(1, [] { return water_lmp2(1e-4); });
  const auto eight = core::pool::with_threads(8, [] { return water_lmp2(1e-4); });
  // Exact equality is intended: floating-point addition is not associative, so a sum whose order
  // depended on the thread count could show up here in the last bits.
  EXPECT_EQ(one.e_corr, eight.e_corr);
  EXPECT_EQ(one.keep_fraction, eight.keep_fraction);
  EXPECT_EQ(one.cg_iterations, eight.cg_iterations);
}

// Independent dRPA: the symmetric form Omega^2 = eig(D^1/2 (D + 4K) D^1/2) built from
// the canonical dressed band, E = 1/2 sum (Omega - D - 2K_nn).
double symmetric_plasmon(std::uint64_t frozen_core) {
  const auto& w = water_rhf();
  ri::RiMp2Config cfg;
  cfg.frozen_core = frozen_core;
  const ri::RpaIntermediates ri = ri::compute_rpa_intermediates(
      w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, cfg);
  const Mat k = ri.b_ov.transpose() * ri.b_ov;
  const auto n = k.rows();
  Eigen::VectorXd d(n);
  const auto& e = w.scf.eps_r();
  // The index i * nvir + a has to follow the column order of b_ov. i counts active orbitals only,
  // while e holds all of them: with frozen_core = 1, nocc = 5 and nvir = 19, the pair i = 1, a = 2
  // sits at 21 and gets e[7] - e[2].
  for (std::uint64_t i = 0; i < ri.n_active_occ; ++i)
    for (std::uint64_t a = 0; a < ri.nvir; ++a)
      d(i * ri.nvir + a) = e[ri.nocc + a] - e[frozen_core + i];
  // The root needs every gap positive, that is each virtual above each active occupied orbital. K
  // = B^T B is positive semidefinite, so m is then positive definite and its eigenvalues have real
  // roots too.
  const Eigen::VectorXd sd = d.cwiseSqrt();
  const Mat m = sd.asDiagonal() * (Mat(d.asDiagonal()) + 4.0 * k) * sd.asDiagonal();
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(m);
  double s = 0.0;
  // The eigenvalues come sorted and do not belong to the pair p whose d and K are subtracted
  // beside them; only the total over all p has a meaning.
  for (Eigen::Index p = 0; p < n; ++p) s += std::sqrt(es.eigenvalues()(p)) - d(p) - 2.0 * k(p, p);
  return 0.5 * s;
}

local::DrpaAmplitudeOptions drpa_options(double eps) {
  local::DrpaAmplitudeOptions o;
  o.eps = eps;
  o.diis = 8;
  o.eps_rtol_factor = 0.1;
  return o;
}

TEST(DirectRpa, CanonicalPlasmonEqualsTheSymmetricForm) {
  const auto& w = water_rhf();
  for (std::uint64_t fc : {0u, 1u}) {
    local::DrpaAmplitudeOptions o = drpa_options(0.0);
    o.frozen_core = fc;
    const double e = local::canonical_plasmon_drpa(w.mol, w.basis, w.aux,
                                                 integrals::Operator::coulomb(), w.scf, o);
    EXPECT_NEAR(e, symmetric_plasmon(fc), 1e-10) << fc;
    // Guards against both forms agreeing on a vanishing energy.
    EXPECT_LT(e, -0.2);
  }
  local::DrpaAmplitudeOptions o = drpa_options(0.0);
  o.frozen_core = 5;
  EXPECT_NE(error_text([&] {
              local::canonical_plasmon_drpa(w.mol, w.basis, w.aux, integrals::Operator::coulomb(),
                                          w.scf, o);
            }).find("frozen_core = 5 freezes all 5 occupied orbitals"),
            std::string::npos);
}

TEST(DirectRpa, RiccatiOnTheFullPairSpaceReachesThePlasmonEnergy) {
  const auto& w = water_rhf();
  // DIIS may change the path of the iteration but not its fixed point, so the runs with and
  // without it must meet the same energy.
  for (std::optional<std::uint64_t> diis :
       {std::optional<std::uint64_t>(8), std::optional<std::uint64_t>()}) {
    local::DrpaAmplitudeOptions o = drpa_options(0.0);
    o.diis = diis;
    const local::AmplitudeDrpaResult r =
        local::amplitude_drpa(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, o);
    EXPECT_NEAR(r.e_corr, r.e_corr_plasmon_canonical, 1e-9);
    EXPECT_NEAR(r.e_corr, symmetric_plasmon(0), 1e-9);
    EXPECT_LT(r.relres, 1e-12);
    EXPECT_EQ(r.keep_fraction, 1.0);
    EXPECT_EQ(r.pair_fraction, 1.0);
  }
}

TEST(DirectRpa, ThresholdScanMatchesSeparateRunsAndThreads) {
  const auto& w = water_rhf();
  const auto op = integrals::Operator::coulomb();
  local::DrpaAmplitudeOptions o = drpa_options(1e-4);
  o.compute_reference = false;
  // The thresholds come from the list; its second entry equals o.eps, which is why results[1] is
  // the one compared with the separate run.
  const auto scan =
      local::amplitude_drpa_scan_timed(w.mol, w.basis, w.aux, op, w.scf, o, {1e-3, 1e-4});
  ASSERT_EQ(scan.results.size(), 2u);
  ASSERT_EQ(scan.wall_s.size(), 2u);
  EXPECT_GE(scan.prefix_wall_s, 0.0);
  const auto single = core::pool::with_threads(
      1, [&] { return local::amplitude_drpa(w.mol, w.basis, w.aux, op, w.scf, o); });
  const auto eight = core::pool::with_threads(
      8, [&] { return local::amplitude_drpa(w.mol, w.basis, w.aux, op, w.scf, o); });
  EXPECT_EQ(single.e_corr, eight.e_corr);
  EXPECT_EQ(single.iterations, eight.iterations);
  EXPECT_NEAR(scan.results[1].e_corr, single.e_corr, 1e-12);
  EXPECT_TRUE(std::isnan(single.e_corr_plasmon_canonical));
  EXPECT_LT(single.keep_fraction, 1.0);
  EXPECT_LT(scan.results[0].keep_fraction, scan.results[1].keep_fraction);
  EXPECT_TRUE(
      local::amplitude_drpa_scan_timed(w.mol, w.basis, w.aux, op, w.scf, o, {}).results.empty());
  // With no iterations allowed the reported residual is still 1, and the driver throws rather than
  // returning an unconverged energy.
  o.max_iter = 0;
  EXPECT_EQ(error_text([&] { local::amplitude_drpa(w.mol, w.basis, w.aux, op, w.scf, o); }),
            "General error: drpa_amplitude(ragged): Riccati fixed point failed to converge "
            "(relres 1.00e0 after 0 iters)");
}

}  // namespace
