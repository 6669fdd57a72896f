// Spin-orbital CCD, CCSD and LinLCCD on water; the double hybrid's checks; the
// occupied count of closed-shell cations.

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "../mp2/mp2_systems.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/cc/linlccd_amplitude.hpp"
#include "quelix/core/error.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/mp2/ri.hpp"
#include "molecules.hpp"

namespace {

using quelix::cc::CcOptions;
using quelix::cc::LadderVariant;
using quelix::integrals::Operator;
using quelix_test::Mp2System;

// psi4 1.3.2 dfocc, energy('ccd') with cc_type df, scf_type df, df_basis_scf
// def2-qzvpp-jkfit (def2-universal-jkfit), df_basis_cc cc-pVDZ-RI, W/cc-pVDZ at the
// geometry of mp2_water in bohr, symmetry c1, no_com, no_reorient, all electrons,
// e/d_convergence 1e-10, r_convergence 1e-9: CCD correlation energy.
constexpr double kPsi4DfCcd = -0.21270555540991154;
// psi4 1.3.2 dfmp2 on the exact (scf_type pk) SCF, same geometry, df_basis_mp2
// cc-pVDZ-RI, all electrons, e/d_convergence 1e-10: MP2 correlation energy.
constexpr double kPsi4DfMp2ExactScf = -0.20398838283384152;

CcOptions tight() {
  CcOptions o;
  o.e_conv = 1e-12;
  o.max_iter = 100;
  return o;
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const quelix::QuelixError& e) {
    return e.what();
  }
  return "(no error)";
}

const Mp2System& water_sto3g() {
  static const std::unique_ptr<Mp2System> s = [] {
    auto p = std::make_unique<Mp2System>(quelix_test::mp2_water(), "sto-3g", "cc-pvdz-ri");
    p->scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, p->mol, p->basis,
                                    Operator::coulomb(), p->bounds, quelix_test::tight_scf());
    return p;
  }();
  return *s;
}

TEST(SpinOrbitalCcd, WaterMatchesPsi4Dfocc) {
  const auto& w = quelix_test::water_df_rhf();
  const auto r = quelix::cc::ccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, CcOptions{});
  EXPECT_NEAR(r.correlation_energy, kPsi4DfCcd, 2e-7);
  EXPECT_FALSE(r.t1.has_value());
  EXPECT_EQ(r.t2.shape, (std::vector<std::size_t>{10, 10, 38, 38}));
  // The (T) correction needs singles.
  EXPECT_THROW(quelix::cc::ccsd_t_closed_shell(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                                               r, CcOptions{}),
               quelix::QuelixError);
}

TEST(SpinOrbitalCcsd, EqualsClosedShellWithAndWithoutFrozenCore) {
  const auto& w = quelix_test::water_df_rhf();
  for (std::uint64_t fc : {0u, 1u}) {
    CcOptions o = tight();
    o.frozen_core = fc;
    const auto so = quelix::cc::ccsd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
    const auto cs =
        quelix::cc::ccsd_closed_shell(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
    EXPECT_NEAR(so.correlation_energy, cs.correlation_energy, 1e-9) << "frozen core " << fc;
    ASSERT_TRUE(so.t1.has_value());
    EXPECT_EQ(so.t1->shape, (std::vector<std::size_t>{2 * (5 - fc), 38}));
    // Interleaved spins: t1 of spin-orbital (2i, 2a) is the spatial t1[i, a].
    EXPECT_NEAR(so.t1->data[0], cs.t1->data[0], 1e-7);
  }
}

TEST(SpinOrbitalDrivers, OneIterationIsNeverConverged) {
  const auto& w = water_sto3g();
  CcOptions o = tight();
  o.max_iter = 1;
  const Operator op = Operator::coulomb();
  EXPECT_EQ(message_of([&] { quelix::cc::ccd(w.mol, w.basis, w.aux, op, w.scf, o); }),
            "Convergence error: spin-orbital CCD did not converge");
  EXPECT_EQ(message_of([&] { quelix::cc::ccsd(w.mol, w.basis, w.aux, op, w.scf, o); }),
            "Convergence error: spin-orbital CCSD did not converge");
  EXPECT_EQ(message_of([&] {
              quelix::cc::linlccd(w.mol, w.basis, w.aux, op, w.scf, o, LadderVariant::Hh);
            }),
            "Convergence error: LinLCCD Hh did not converge in 1 iterations");
  o.max_iter = 0;
  EXPECT_EQ(message_of([&] {
              quelix::cc::linlccd(w.mol, w.basis, w.aux, op, w.scf, o, LadderVariant::Full);
            }),
            "Convergence error: LinLCCD Full did not converge in 0 iterations");
  o = tight();
  o.memory_budget = 1000;
  EXPECT_EQ(message_of([&] { quelix::cc::ccd(w.mol, w.basis, w.aux, op, w.scf, o); })
                .rfind("General error: CCD (no=5, nv=2 spatial; 10o/4v spin-orbital) requires", 0),
            0u);
  EXPECT_EQ(message_of([&] {
              quelix::cc::linlccd(w.mol, w.basis, w.aux, op, w.scf, o, LadderVariant::Hh);
            }).rfind("General error: LinLCCD Hh (no=5, nv=2 spatial) requires", 0),
            0u);
  o = tight();
  o.frozen_core = 5;
  EXPECT_THROW(quelix::cc::ccsd(w.mol, w.basis, w.aux, op, w.scf, o), quelix::QuelixError);
}

TEST(Linlccd, DriversOnlyIsFittedMp2) {
  const auto& w = quelix_test::water_rhf();
  const auto r = quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, tight(),
                                     LadderVariant::DriversOnly);
  EXPECT_NEAR(r.correlation_energy, kPsi4DfMp2ExactScf, 2e-8);
}

// The converged linear equations solved directly: with the fitted integrals of all
// molecular orbitals, <PQ||RS> by definition, and the dense matrix
// A = D - 1/2 <kl||ij> (x) 1 - 1/2 1 (x) <ab||cd> over every (i,j,a,b), A t = <ij||ab>.
double dense_linlccd(const Mp2System& w, std::size_t fc, bool pp) {
  const auto eri3 = quelix::integrals::eri3_tensor(Operator::coulomb(), w.basis, w.aux);
  const quelix::Mat metric = quelix::integrals::coulomb_metric_2c(Operator::coulomb(), w.aux);
  const quelix::Mat c = w.scf.mos_r();
  const auto b = quelix::mp2::dress_3index(quelix::mp2::transform_3center_oo(eri3, c),
                                           quelix::mp2::cholesky_inverse_sqrt(metric));
  const std::size_t n = c.cols(), naux = b.naux;
  const auto chem = [&](std::size_t p, std::size_t q, std::size_t r, std::size_t s) {
    double x = 0.0;
    for (std::size_t k = 0; k < naux; ++k) x += b.data[(k * n + p) * n + q] * b.data[(k * n + r) * n + s];
    return x;
  };
  const std::size_t nocc = 5, no = nocc - fc, nv = n - nocc, o = 2 * no, v = 2 * nv;
  // Spin orbital -> (spatial orbital, spin).
  const auto occ = [&](std::size_t i) { return std::pair{fc + i / 2, i % 2}; };
  const auto vir = [&](std::size_t a) { return std::pair{nocc + a / 2, a % 2}; };
  const auto asym = [&](std::pair<std::size_t, std::size_t> p, std::pair<std::size_t, std::size_t> q,
                        std::pair<std::size_t, std::size_t> r, std::pair<std::size_t, std::size_t> s) {
    double x = 0.0;
    if (p.second == r.second && q.second == s.second) x += chem(p.first, r.first, q.first, s.first);
    if (p.second == s.second && q.second == r.second) x -= chem(p.first, s.first, q.first, r.first);
    return x;
  };
  const std::size_t dim = o * o * v * v;
  const auto idx = [&](std::size_t i, std::size_t j, std::size_t a, std::size_t bb) {
    return ((i * o + j) * v + a) * v + bb;
  };
  const auto& eps = w.scf.eps_r();
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(dim, dim);
  Eigen::VectorXd rhs(dim);
  for (std::size_t i = 0; i < o; ++i)
    for (std::size_t j = 0; j < o; ++j)
      for (std::size_t a = 0; a < v; ++a)
        for (std::size_t bb = 0; bb < v; ++bb) {
          const std::size_t row = idx(i, j, a, bb);
          rhs(row) = asym(occ(i), occ(j), vir(a), vir(bb));
          m(row, row) += eps[occ(i).first] + eps[occ(j).first] - eps[vir(a).first] - eps[vir(bb).first];
          for (std::size_t k = 0; k < o; ++k)
            for (std::size_t l = 0; l < o; ++l)
              m(row, idx(k, l, a, bb)) -= 0.5 * asym(occ(k), occ(l), occ(i), occ(j));
          if (pp)
            for (std::size_t cc = 0; cc < v; ++cc)
              for (std::size_t d = 0; d < v; ++d)
                m(row, idx(i, j, cc, d)) -= 0.5 * asym(vir(a), vir(bb), vir(cc), vir(d));
        }
  const Eigen::VectorXd t = m.partialPivLu().solve(rhs);
  return 0.25 * rhs.dot(t);
}

TEST(Linlccd, LaddersEqualDenseSolveOnMinimalBasisWater) {
  const auto& w = water_sto3g();
  struct Case {
    LadderVariant variant;
    std::uint64_t fc;
  };
  for (const Case c : {Case{LadderVariant::Hh, 0}, Case{LadderVariant::Hh, 1},
                       Case{LadderVariant::Full, 0}, Case{LadderVariant::Full, 1}}) {
    CcOptions o = tight();
    o.frozen_core = c.fc;
    const auto r = quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                       c.variant);
    const double ref = dense_linlccd(w, c.fc, c.variant == LadderVariant::Full);
    EXPECT_NEAR(r.correlation_energy, ref, 1e-10)
        << quelix::cc::ladder_variant_name(c.variant) << " fc " << c.fc;
    // Antisymmetric amplitudes: t[i,j,a,b] = -t[j,i,a,b].
    const std::size_t o2 = r.t2.shape[0], v2 = r.t2.shape[2];
    EXPECT_NEAR(r.t2.data[((0 * o2 + 2) * v2 + 0) * v2 + 1],
                -r.t2.data[((2 * o2 + 0) * v2 + 0) * v2 + 1], 1e-12);
  }
}

TEST(DoubleHybrid, RefusesBadWeightsAndUnconvergedReferences) {
  const auto& w = water_sto3g();
  quelix::cc::Wb97xLvOptions o;
  o.cc = tight();
  const auto msg = [&](double lambda, double omega) {
    o.lambda = lambda;
    o.omega = omega;
    return message_of([&] { quelix::cc::solve_wb97x_l_v(w.mol, w.basis, w.aux, w.scf, o); });
  };
  EXPECT_EQ(msg(1.5, 0.1), "General error: double-hybrid lambda must lie in [0, 1]; got 1.5");
  EXPECT_EQ(msg(std::nan(""), 0.1).rfind("General error: double-hybrid lambda must lie", 0), 0u);
  EXPECT_EQ(msg(0.6, 0.0),
            "General error: double-hybrid omega must be > 0 (short-range erfc attenuation); got 0");
  EXPECT_EQ(msg(0.6, std::nan("")).rfind("General error: double-hybrid omega must be > 0", 0), 0u);
  quelix::scf::ScfResult unconverged = w.scf;
  unconverged.converged = false;
  o.lambda = 2.0;
  EXPECT_EQ(message_of([&] { quelix::cc::solve_wb97x_l_v(w.mol, w.basis, w.aux, unconverged, o); })
                .rfind("SCF did not converge", 0),
            0u);
}

TEST(DoubleHybrid, OwnReferenceSettingsAndAnUnconvergedLadder) {
  quelix::scf::RhfConfig user;
  user.functional = std::string("PBE");
  user.df_k_aux = std::string("cc-pvdz-jkfit");
  const auto c = quelix::cc::wb97x_l_v_settings(user);
  EXPECT_EQ(c.functional, std::optional<std::string>("wB97X-L-V"));
  EXPECT_EQ(c.df_j_aux, std::optional<std::string>("def2-universal-jkfit"));
  EXPECT_EQ(c.df_k_aux, std::optional<std::string>("cc-pvdz-jkfit"));
  const auto& w = water_sto3g();
  quelix::scf::Rung rung;
  rung.config = quelix::cc::wb97x_l_v_settings(quelix_test::tight_scf());
  rung.config.max_iter = 1;
  quelix::cc::Wb97xLvOptions o;
  o.cc = tight();
  EXPECT_EQ(message_of([&] {
              quelix::cc::run_wb97x_l_v(quelix::core::ParallelContext{}, w.mol, w.basis, w.aux,
                                        w.bounds, {rung}, o);
            }).rfind("SCF did not converge after 1 iterations", 0),
            0u);
}

TEST(DoubleHybrid, AddsWeightedAttenuatedLinlccd) {
  const auto& w = water_sto3g();
  quelix::cc::Wb97xLvOptions o;
  o.cc = tight();
  o.lambda = 0.6;
  o.omega = 0.1;
  const auto r = quelix::cc::solve_wb97x_l_v(w.mol, w.basis, w.aux, w.scf, o);
  const double direct = quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::erfc_coulomb(0.1),
                                            w.scf, o.cc, LadderVariant::Hh)
                            .correlation_energy;
  EXPECT_DOUBLE_EQ(r.e_c, direct);
  EXPECT_DOUBLE_EQ(r.total, w.scf.energy + 0.6 * direct);
  // As omega -> 0 the attenuation vanishes: erfc(omega r) / r -> 1 / r.
  const double full = quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o.cc,
                                          LadderVariant::Hh)
                          .correlation_energy;
  o.omega = 1e-6;  // the difference is first order in omega
  EXPECT_NEAR(quelix::cc::solve_wb97x_l_v(w.mol, w.basis, w.aux, w.scf, o).e_c, full, 2e-8);
  EXPECT_GT(std::abs(direct - full), 1e-4);
  o.lambda = 0.0;
  EXPECT_DOUBLE_EQ(quelix::cc::solve_wb97x_l_v(w.mol, w.basis, w.aux, w.scf, o).total, w.scf.energy);
}

TEST(ClosedShellOccupied, CationsCountFromTheElectrons) {
  struct Case {
    const char* xyz;
    int charge;
    std::uint64_t nocc;
  };
  for (const Case c : {Case{"1\n\nLi 0 0 0\n", 1, 1},
                       Case{"4\n\nO 0 0 0.1\nH 0 0.94 -0.25\nH 0.81 -0.47 -0.25\nH -0.81 -0.47 -0.25\n",
                            1, 5}}) {
    Mp2System s(quelix::core::Molecule::parse_xyz(c.xyz, c.charge, 1), "cc-pvdz", "cc-pvdz-ri");
    s.scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, s.mol, s.basis,
                                   Operator::coulomb(), s.bounds, quelix_test::tight_scf());
    EXPECT_EQ(quelix::cc::closed_shell_occupied(s.mol, s.scf), c.nocc) << c.xyz;
    std::uint64_t negative = 0;
    for (double e : s.scf.eps_r()) negative += e < 0.0 ? 1 : 0;
    EXPECT_GT(negative, c.nocc) << "the cation has bound virtuals";
    // The drivers take the same count: LinLCCD's plan names it.
    CcOptions o = tight();
    o.memory_budget = 1000;
    EXPECT_NE(message_of([&] {
                quelix::cc::linlccd(s.mol, s.basis, s.aux, Operator::coulomb(), s.scf, o,
                                    LadderVariant::Hh);
              }).find("(no=" + std::to_string(c.nocc) + ","),
              std::string::npos);
  }
}

}  // namespace

namespace {

TEST(AmplitudeLinlccd, EmptyThresholdReproducesCanonicalLinlccd) {
  const auto& w = water_sto3g();
  quelix::cc::LinlccdAmplitudeOptions o;
  o.eps = 0.0;
  struct Case {
    LadderVariant variant;
    std::uint64_t fc;
  };
  for (const Case c : {Case{LadderVariant::DriversOnly, 0}, Case{LadderVariant::Hh, 0},
                       Case{LadderVariant::Hh, 1}, Case{LadderVariant::Full, 0}}) {
    o.frozen_core = c.fc;
    const auto r = quelix::cc::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                                                 o, c.variant);
    CcOptions co = tight();
    co.frozen_core = c.fc;
    const double canonical = quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::coulomb(),
                                                 w.scf, co, c.variant)
                                 .correlation_energy;
    EXPECT_NEAR(r.e_corr, canonical, 1e-9) << quelix::cc::ladder_variant_name(c.variant);
    EXPECT_EQ(r.keep_fraction, 1.0);
    EXPECT_DOUBLE_EQ(r.total_energy, w.scf.energy + r.e_corr);
    EXPECT_GT(r.cg_iterations, 0u);
    EXPECT_LT(r.cg_relres, 1e-11);
  }
}

TEST(AmplitudeLinlccd, NanOrbitalCheckAndNanThresholdAreRefused) {
  const auto& w = water_sto3g();
  quelix::scf::ScfResult broken = w.scf;
  broken.mos(0, 0) = std::nan("");  // an occupied column: no local virtual space exists
  // Refused (by the local virtual construction or its check), never a silent energy.
  EXPECT_THROW(quelix::cc::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), broken,
                                             quelix::cc::LinlccdAmplitudeOptions{},
                                             LadderVariant::Hh),
               quelix::QuelixError);
  quelix::cc::LinlccdAmplitudeOptions o;
  o.eps = std::nan("");
  EXPECT_EQ(message_of([&] {
              quelix::cc::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                            LadderVariant::Hh);
            }),
            "General error: linlccd_amplitude: the amplitude threshold eps is not a number");
}

TEST(AmplitudeLinlccd, ThresholdDropsAmplitudesAndCgLimitIsAnError) {
  const auto& w = quelix_test::water_rhf();
  quelix::cc::LinlccdAmplitudeOptions o;
  o.eps = 1e-4;
  const auto loose = quelix::cc::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(),
                                                   w.scf, o, LadderVariant::Hh);
  o.eps = 0.0;
  const auto all = quelix::cc::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                                                 o, LadderVariant::Hh);
  EXPECT_LT(loose.keep_fraction, 0.9) << loose.e_corr << " " << all.e_corr;
  EXPECT_GT(loose.keep_fraction, 0.0);
  // The dropped amplitudes are small: almost all of the pair energy stays.
  EXPECT_NEAR(loose.e_corr, all.e_corr, 2e-3 * std::abs(all.e_corr)) << loose.keep_fraction;
  o.cg_max_iter = 0;
  EXPECT_EQ(message_of([&] {
              quelix::cc::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                            LadderVariant::Hh);
            }),
            "General error: linlccd_amplitude(ragged): CG failed to converge (relres 1.00e0 after "
            "0 iters)");
}

// Water/cc-pVDZ with cc-pVDZ-RI, all electrons, eps = 0: the canonical spin-orbital
// LinLCCD of each variant on the same reference (-0.2039883828 drivers, -0.1740511447
// hh, -0.1510775752 full; the drivers-only energy is psi4's DF-MP2, kPsi4DfMp2ExactScf,
// to 1e-11; a dense NumPy solve of the closed-shell equations on psi4 1.3.2 integrals
// agreed with the canonical values to 3e-9 on a looser SCF).
TEST(AmplitudeLinlccd, EmptyThresholdOnWaterGivesTheCanonicalEnergies) {
  const auto& w = quelix_test::water_rhf();
  quelix::cc::LinlccdAmplitudeOptions o;
  o.eps = 0.0;
  for (const LadderVariant v : {LadderVariant::DriversOnly, LadderVariant::Hh, LadderVariant::Full}) {
    const auto r = quelix::cc::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                                                 o, v);
    const double canonical =
        quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, tight(), v)
            .correlation_energy;
    EXPECT_NEAR(r.e_corr, canonical, 1e-9) << quelix::cc::ladder_variant_name(v);
    if (v == LadderVariant::DriversOnly) EXPECT_NEAR(r.e_corr, kPsi4DfMp2ExactScf, 1e-9);
    EXPECT_EQ(r.pair_blocks, 25u);
    EXPECT_EQ(r.block_elements, 25u * 19u * 19u);
  }
}

// Two waters 8 Angstrom apart, minimal basis: the pair space shrinks with the
// threshold, first in elements, then in whole pair blocks (the pairs across the gap),
// and so do the stored block elements (amplitudes, couplings, every solver vector).
TEST(AmplitudeLinlccd, StoredPairSpaceFallsWithTheThreshold) {
  Mp2System s(quelix_test::waters({{}, {8, 0, 0}}), "sto-3g", "cc-pvdz-ri");
  s.scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, s.mol, s.basis,
                                 Operator::coulomb(), s.bounds, quelix_test::tight_scf());
  quelix::cc::LinlccdAmplitudeOptions o;
  std::vector<quelix::cc::AmplitudeLinlccdResult> runs;
  for (const double eps : {0.0, 1e-5, 1e-4, 1e-3}) {
    o.eps = eps;
    runs.push_back(quelix::cc::amplitude_linlccd(s.mol, s.basis, s.aux, Operator::coulomb(), s.scf,
                                                 o, LadderVariant::Full));
  }
  EXPECT_EQ(runs[0].pair_blocks, 100u);
  EXPECT_EQ(runs[0].keep_fraction, 1.0);
  for (std::size_t n = 1; n < runs.size(); ++n) {
    EXPECT_LE(runs[n].pair_blocks, runs[n - 1].pair_blocks) << n;
    EXPECT_LE(runs[n].block_elements, runs[n - 1].block_elements) << n;
    EXPECT_LT(runs[n].keep_fraction, runs[n - 1].keep_fraction) << n;
  }
  EXPECT_LT(runs.back().pair_blocks, runs[0].pair_blocks);
  EXPECT_LT(runs.back().block_elements, runs[0].block_elements);
  // What is dropped is small: the energy moves by far less than it is.
  EXPECT_NEAR(runs[2].e_corr, runs[0].e_corr, 1e-2 * std::abs(runs[0].e_corr));
}

// The plan names the whitened factors; (ac|bd) itself is never planned.
TEST(AmplitudeLinlccd, PlanNamesTheWhitenedFactors) {
  const auto& w = quelix_test::water_rhf();
  quelix::cc::LinlccdAmplitudeOptions o;
  o.memory_budget = 10000;
  const std::string msg = message_of([&] {
    quelix::cc::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                  LadderVariant::Full);
  });
  EXPECT_NE(msg.find("amplitude LinLCCD Full (no=5, nv=19, naux=84)"), std::string::npos) << msg;
  EXPECT_NE(msg.find("oo_g (ik|jl) whitened Gram"), std::string::npos) << msg;
  EXPECT_NE(msg.find("bvv_t whitened (naux, nv^2)"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("(ac|bd)"), std::string::npos) << msg;
}

// One and eight threads: the same energy bit for bit.
TEST(AmplitudeLinlccd, OneAndEightThreadsAgree) {
  const auto& w = quelix_test::water_rhf();
  quelix::cc::LinlccdAmplitudeOptions o;
  o.eps = 1e-4;
  double e1 = 0.0, e8 = 0.0;
  tbb::task_arena(1).execute([&] {
    e1 = quelix::cc::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                       LadderVariant::Full)
             .e_corr;
  });
  tbb::task_arena(8).execute([&] {
    e8 = quelix::cc::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                       LadderVariant::Full)
             .e_corr;
  });
  EXPECT_EQ(e1, e8);
}

TEST(AmplitudeLinlccd, ParticleLadderProductOfOneBlock) {
  // out[r,c] += sum_{r2,c2} m[r*X + r2, c*Y + c2] x[r2,c2], X = 2, Y = 3.
  Eigen::MatrixXd m0(4, 9);
  for (int p = 0; p < 4; ++p)
    for (int q = 0; q < 9; ++q) m0(p, q) = 0.25 * p - 0.5 * q + 0.125 * p * q;
  const quelix::Mat m = m0;
  quelix::Mat x(2, 3);
  x << 1.0, -2.0, 0.5, 3.0, 0.25, -1.0;
  quelix::Mat out = quelix::Mat::Constant(2, 3, 1.0);
  quelix::cc::apply_pp_block(out, m, 2, 3, x);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) {
      double want = 1.0;
      for (int r2 = 0; r2 < 2; ++r2)
        for (int c2 = 0; c2 < 3; ++c2) want += m(r * 2 + r2, c * 3 + c2) * x(r2, c2);
      EXPECT_DOUBLE_EQ(out(r, c), want);
    }
  quelix::Mat empty(0, 3);
  quelix::cc::apply_pp_block(empty, quelix::Mat(0, 9), 0, 3, quelix::Mat(0, 3));
  EXPECT_EQ(empty.size(), 0);
}

}  // namespace
