// Orbital-optimised RI-MP2: the orbital gradient against central differences of the
// energy of rotated orbitals, the optimisation on water, and its edge cases.

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "error_text.hpp"
#include "mp2_systems.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/mp2/amplitudes.hpp"
#include "quelix/mp2/oo_rimp2.hpp"
#include "quelix/mp2/orbital_rotation.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/setup.hpp"

namespace {

using namespace quelix;
using quelix_test::error_text;
using quelix_test::water_rhf;

// psi4 1.3.2 RI-MP2 correlation energy of this water (see test_rimp2.cpp).
constexpr double kWaterCorr = -0.20398838283127782;

Mat generator(const Mat& s, Eigen::Index nmo, Eigen::Index nf, Eigen::Index no) {
  Mat k = Mat::Zero(nmo, nmo);
  for (Eigen::Index a = 0; a < s.rows(); ++a)
    for (Eigen::Index i = 0; i < s.cols(); ++i) {
      k(no + a, nf + i) = s(a, i);
      k(nf + i, no + a) = -s(a, i);
    }
  return k;
}

struct Energy {
  const quelix_test::Mp2System& w = water_rhf();
  mp2::OoRiMp2AoTensors tensors = mp2::OoRiMp2AoTensors::build_with_budget(
      w.basis, w.aux, integrals::Operator::coulomb(), 1ull << 32);
  integrals::EnginePool pool =
      integrals::EnginePool::create(integrals::Operator::coulomb(), w.basis, 1e-14);
  Mat hcore = integrals::hcore_with_external(w.basis, nullptr);
  double e_nuc = scf::nuclear_repulsion(w.mol);
  std::uint64_t nocc = 5, nfrozen, n_act, nvir;
  explicit Energy(std::uint64_t frozen) : nfrozen(frozen), n_act(5 - frozen) {
    nvir = static_cast<std::uint64_t>(w.scf.mos_r().cols()) - nocc;
  }
  // The energy of the MP2 functional: that of the semicanonical form of c.
  double operator()(const Mat& c) {
    const mp2::HfEnergy hf =
        mp2::compute_hf_energy(w.basis, w.bounds, c, nocc, hcore, e_nuc, pool, 1ull << 32);
    Mat cs = c;
    mp2::make_semicanonical(cs, hf.fock, nfrozen, nocc);
    const std::vector<double> eps = mp2::orbital_energies(cs, hf.fock);
    return hf.energy +
           mp2::compute_rimp2_with_orbitals(tensors, cs, eps, n_act, nvir, nocc, nfrozen).first;
  }
  Mat semicanonical(Mat c) {
    const mp2::HfEnergy hf =
        mp2::compute_hf_energy(w.basis, w.bounds, c, nocc, hcore, e_nuc, pool, 1ull << 32);
    mp2::make_semicanonical(c, hf.fock, nfrozen, nocc);
    return c;
  }
  Mat gradient(const Mat& c) {
    const mp2::HfEnergy hf =
        mp2::compute_hf_energy(w.basis, w.bounds, c, nocc, hcore, e_nuc, pool, 1ull << 32);
    const std::vector<double> eps = mp2::orbital_energies(c, hf.fock);
    const Mat b_ov =
        mp2::compute_rimp2_with_orbitals(tensors, c, eps, n_act, nvir, nocc, nfrozen).second;
    const mp2::T2AndIntegrals amps =
        mp2::compute_t2_and_integrals(b_ov, eps, n_act, nvir, nocc, nfrozen);
    return mp2::compute_orbital_gradient(c, c.transpose() * hf.fock * c, amps.t2,
                                         mp2::compute_b_full_mo_with(tensors, c), n_act, nvir,
                                         nfrozen, nocc, w.basis, w.bounds, pool, 1ull << 32);
  }
};

TEST(OoRiMp2, OrbitalGradientMatchesCentralDifferences) {
  for (std::uint64_t frozen : {0u, 1u}) {
    Energy e(frozen);
    const Eigen::Index nmo = e.w.scf.mos_r().cols();
    const Eigen::Index nf = static_cast<Eigen::Index>(frozen), no = 5;
    // Orbitals that are not Hartree-Fock ones: a fixed small rotation of the reference,
    // made semicanonical as the optimisation keeps them.
    Mat s0(static_cast<Eigen::Index>(e.nvir), static_cast<Eigen::Index>(e.n_act));
    for (Eigen::Index a = 0; a < s0.rows(); ++a)
      for (Eigen::Index i = 0; i < s0.cols(); ++i) s0(a, i) = 0.02 * std::sin(1.0 + 3.0 * a + 7.0 * i);
    const Mat c0 = e.semicanonical(e.w.scf.mos_r() * mp2::cayley_rotation(generator(s0, nmo, nf, no)));
    const Mat g = e.gradient(c0);
    const double h = 1e-4;
    for (auto [a, i] : {std::pair<Eigen::Index, Eigen::Index>{0, 0}, {3, 1}, {10, 3}}) {
      Mat d = Mat::Zero(s0.rows(), s0.cols());
      d(a, i) = h;
      const double fd = (e(c0 * mp2::cayley_rotation(generator(d, nmo, nf, no))) -
                         e(c0 * mp2::cayley_rotation(generator(-d, nmo, nf, no)))) /
                        (2 * h);
      EXPECT_NEAR(g(a, i), fd, 1e-7) << "frozen " << frozen << " a " << a << " i " << i;
    }
  }
}

TEST(OoRiMp2, ConvergesBelowTheRiMp2Energy) {
  const auto& w = water_rhf();
  mp2::OoRiMp2Config cfg;
  const mp2::OoRiMp2Result r = mp2::oo_ri_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(),
                                              w.bounds, w.scf, cfg, nullptr);
  EXPECT_TRUE(r.converged);
  EXPECT_LT(r.grad_norm, 10 * cfg.grad_conv);
  EXPECT_LE(r.total_energy, w.scf.energy + kWaterCorr);
  // Orbital relaxation lowers the energy by a little, not by a fraction of E_MP2.
  EXPECT_GT(r.total_energy, w.scf.energy + kWaterCorr - 0.01);
  EXPECT_NEAR(r.total_energy, r.hf_energy + r.mp2_corr, 1e-12);
  EXPECT_GT(r.hf_energy, w.scf.energy);  // the HF energy of non-HF orbitals is higher
  const Mat u = r.mo_coefficients;
  EXPECT_EQ(r.orbital_energies.size(), static_cast<std::size_t>(u.cols()));
}

mp2::OoRiMp2Result optimise(const mp2::OoRiMp2Config& cfg) {
  const auto& w = water_rhf();
  return mp2::oo_ri_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.bounds, w.scf,
                        cfg, nullptr);
}

TEST(OoRiMp2, ReturnsOrthonormalOrbitalsWhereTheGradientVanishes) {
  // The DIIS step once extrapolated coefficient matrices and handed back orbitals with
  // max|CᵀSC - I| = 1e-5 and an energy 7e-5 Eh too high.
  const mp2::OoRiMp2Config cfg;
  const mp2::OoRiMp2Result r = optimise(cfg);
  ASSERT_TRUE(r.converged);
  const auto& w = water_rhf();
  const Mat& c = r.mo_coefficients;
  const Mat dev = c.transpose() * integrals::overlap(w.basis) * c -
                  Mat::Identity(c.cols(), c.cols());
  EXPECT_LT(dev.cwiseAbs().maxCoeff(), 1e-10);
  // The gradient at the orbitals handed back, computed afresh, is below the threshold
  // and is the norm the result reports.
  Energy e(0);
  const double g = e.gradient(c).norm();
  EXPECT_LT(g, cfg.grad_conv);
  EXPECT_NEAR(r.grad_norm, g, 1e-9);
  EXPECT_NEAR(r.total_energy, e(c), 1e-10);
}

TEST(OoRiMp2, EverySettingOfTheStepReachesOneEnergy) {
  // Without DIIS the fourfold-long steps once cycled; with a history of two the run
  // ended above its own start.
  struct Case {
    const char* name;
    std::uint64_t diis_size;
    bool use_diis;
    double level_shift;
  };
  const Case cases[] = {{"default", 6, true, 0.1},
                        {"diis_size=2", 2, true, 0.1},
                        {"no DIIS", 6, false, 0.1},
                        {"no DIIS, no shift", 6, false, 0.0}};
  std::optional<double> first;
  for (const Case& k : cases) {
    mp2::OoRiMp2Config cfg;
    cfg.diis_size = k.diis_size;
    cfg.use_diis = k.use_diis;
    cfg.level_shift = k.level_shift;
    const mp2::OoRiMp2Result r = optimise(cfg);
    EXPECT_TRUE(r.converged) << k.name;
    EXPECT_LT(r.grad_norm, cfg.grad_conv) << k.name;
    EXPECT_LT(r.iterations, 40u) << k.name;
    if (!first) first = r.total_energy;
    EXPECT_NEAR(r.total_energy, *first, 1e-7) << k.name;
  }
}

TEST(OoRiMp2, OrbitalRelaxationMatchesPsi4) {
  // psi4 1.3.2 (Debian), energy('omp2') with mp2_type df, scf_type df, basis cc-pVDZ,
  // df_basis_cc cc-pVDZ-RI and df_basis_scf aug-cc-pV5Z-JKFIT (a fitted reference within
  // 4e-7 Eh of the exact one), e_convergence 1e-10, d_convergence 1e-9, symmetry c1,
  // no_com, no_reorient, this water in bohr: DF-MP2 -76.23075930545849 at the start and
  // DF-OMP2 -76.2316557766. The lowering by the orbital relaxation is compared, which
  // the small difference of the two references leaves unchanged.
  constexpr double kPsi4Lowering = -76.2316557766 - -76.23075930545849;
  mp2::OoRiMp2Config cfg;
  cfg.grad_conv = 1e-6;
  const mp2::OoRiMp2Result r = optimise(cfg);
  ASSERT_TRUE(r.converged);
  const auto& w = water_rhf();
  EXPECT_NEAR(r.total_energy - (w.scf.energy + kWaterCorr), kPsi4Lowering, 5e-8);
}

TEST(OoRiMp2, ZeroIterationsReturnTheReference) {
  const auto& w = water_rhf();
  mp2::OoRiMp2Config cfg;
  cfg.max_iter = 0;
  const mp2::OoRiMp2Result r = mp2::oo_ri_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(),
                                              w.bounds, w.scf, cfg, nullptr);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(r.grad_norm, std::numeric_limits<double>::max());
  EXPECT_NEAR(r.hf_energy, w.scf.energy, 1e-9);
  EXPECT_NEAR(r.mp2_corr, kWaterCorr, 1e-8);
  // Reference orbital energies come back from their own Fock matrix.
  for (std::size_t p = 0; p < r.orbital_energies.size(); ++p)
    EXPECT_NEAR(r.orbital_energies[p], w.scf.eps_r()[p], 1e-7);
}

TEST(OoRiMp2, RefusalsAndMemoryEstimate) {
  const auto& w = water_rhf();
  mp2::OoRiMp2Config cfg;
  cfg.frozen_core = 5;
  EXPECT_EQ(error_text([&] {
              mp2::oo_ri_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.bounds,
                             w.scf, cfg, nullptr);
            }),
            "General error: frozen_core = 5 freezes all 5 occupied orbitals — nothing left to "
            "correlate");
  // 8 (naux nmo^2 + 2 nov^2) bytes: passes at equality, fails one byte below.
  const std::uint64_t bytes = 8 * (84 * 24 * 24 + 2 * (5 * 19) * (5 * 19));
  EXPECT_NO_THROW(mp2::check_b_full_and_t2_alloc("stage", 5, 19, 84, 24, bytes));
  const std::string e = error_text([&] { mp2::check_b_full_and_t2_alloc("stage", 5, 19, 84, 24, bytes - 1); });
  EXPECT_NE(e.find("stage (nocc=5, nvir=19, naux=84, nmo=24;"), std::string::npos) << e;
  // The orbital gradient counts what its caller holds besides its own arrays.
  const auto& e0 = water_rhf();
  auto pool = integrals::EnginePool::create(integrals::Operator::coulomb(), e0.basis, 1e-14);
  const std::string g = error_text([&] {
    mp2::compute_orbital_gradient(e0.scf.mos_r(), Mat::Zero(24, 24), std::vector<double>(95 * 95),
                                  Mat::Zero(84, 24 * 24), 5, 19, 0, 5, e0.basis, e0.bounds,
                                  pool, bytes + 8 * 2 * 84 * 95 - 1);
  });
  EXPECT_NE(g.find("OO-RI-MP2 gradient intermediates (nocc=5, nvir=19, naux=84;"), std::string::npos)
      << g;
  EXPECT_NE(error_text([] {
              mp2::check_b_full_and_t2_alloc("huge", 1ull << 40, 1ull << 40, 1, 1, 1ull << 62);
            }).find("huge"),
            std::string::npos);
}

TEST(OoRiMp2, ExternalFieldAndChargesEnterTheHartreeFockEnergy) {
  const auto& w = water_rhf();
  core::ExternalPotential ext;
  ext.field = std::array<double, 3>{0.0, 0.01, -0.02};
  ext.point_charges = {core::PointCharge{0.7, {0.0, 2.5, 3.5}}};
  scf::RhfConfig cfg = quelix_test::tight_scf();
  cfg.external_potential = ext;
  const scf::ScfResult ref = scf::solve_rhf(core::ParallelContext{}, w.mol, w.basis,
                                            integrals::Operator::coulomb(), w.bounds, cfg);
  mp2::OoRiMp2Config oc;
  oc.max_iter = 0;
  const mp2::OoRiMp2Result r = mp2::oo_ri_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(),
                                              w.bounds, ref, oc, &ext);
  EXPECT_NEAR(r.hf_energy, ref.energy, 1e-9);
}

TEST(OoRiMp2, NoVirtualOrbitalsConvergeAtOnce) {
  // Helium in STO-3G: one occupied orbital and nothing to rotate it into.
  core::Molecule he;
  he.atoms = {core::Atom{"He", {0.0, 0.0, 0.0}, 2, 0, false}};
  quelix_test::Mp2System s(he, "sto-3g", "cc-pvdz-ri");
  s.scf = scf::solve_rhf(core::ParallelContext{}, s.mol, s.basis, integrals::Operator::coulomb(),
                         s.bounds, quelix_test::tight_scf());
  const mp2::OoRiMp2Result r = mp2::oo_ri_mp2(s.mol, s.basis, s.aux, integrals::Operator::coulomb(),
                                              s.bounds, s.scf, mp2::OoRiMp2Config{}, nullptr);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_EQ(r.grad_norm, 0.0);
  EXPECT_EQ(r.mp2_corr, 0.0);
  EXPECT_NEAR(r.hf_energy, s.scf.energy, 1e-10);
}

}  // namespace
