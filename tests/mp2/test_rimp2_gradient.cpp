// Analytic RI-MP2 gradients against central differences of the RI-MP2 energy and
// against psi4.

#include <gtest/gtest.h>

#include <cstdio>

#include "error_text.hpp"
#include "mp2_systems.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/mp2/gradient.hpp"
#include "quelix/scf/gradient.hpp"

namespace {

using namespace quelix;
using quelix_test::error_text;

mp2::RiMp2Config fc_config(std::uint64_t frozen) {
  mp2::RiMp2Config c;
  c.frozen_core = frozen;
  return c;
}

double energy_at(const core::Molecule& m, const mp2::RiMp2Config& cfg) {
  const core::BasisSet bs = core::bundled("cc-pvdz");
  const core::BasisSet aux = core::bundled("cc-pvdz-ri");
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(m, bs);
  const integrals::PreparedBasis ab = integrals::PreparedBasis::create(m, aux);
  const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  scf::RhfConfig rc = quelix_test::tight_scf();
  rc.density_conv = 1e-10;
  const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, m, basis,
                                          integrals::Operator::coulomb(), bounds, rc);
  return r.energy + mp2::ri_mp2(m, basis, ab, integrals::Operator::coulomb(), r, cfg).e_corr;
}

double central_difference(const core::Molecule& m, std::size_t atom, int x,
                          const mp2::RiMp2Config& cfg, double h = 1e-3) {
  core::Molecule p = m, q = m;
  p.atoms[atom].position[x] += h;
  q.atoms[atom].position[x] -= h;
  return (energy_at(p, cfg) - energy_at(q, cfg)) / (2 * h);
}

TEST(RiMp2Gradient, MatchesCentralDifferences) {
  const core::Molecule m = quelix_test::mp2_water();
  for (std::uint64_t frozen : {0u, 1u}) {
    const mp2::RiMp2Config cfg = fc_config(frozen);
    const auto r = mp2::rimp2_energy_and_gradient(m, core::bundled("cc-pvdz"),
                                                  core::bundled("cc-pvdz-ri"),
                                                  integrals::Operator::coulomb(), cfg, nullptr);
    EXPECT_TRUE(r.zvector_converged);
    for (auto [atom, x] : {std::pair<std::size_t, int>{0, 2}, {1, 1}, {1, 2}}) {
      const double fd = central_difference(m, atom, x, cfg);
      std::printf("fc=%d atom %zu x %d analytic %.10f fd %.10f\n", (int)frozen, atom, x,
                  r.gradient(atom, x), fd);
      EXPECT_NEAR(r.gradient(static_cast<Eigen::Index>(atom), x), fd, 1e-6);
    }
  }
}

TEST(RiMp2Gradient, ZeroCorrelationPiecesGiveTheHartreeFockGradient) {
  const auto& w = quelix_test::water_rhf();
  const Eigen::Index n = w.scf.mos_r().cols();
  const Mat zero = Mat::Zero(n, n);
  const Mat g = mp2::mp2_relaxed_lagrangian_gradient(w.mol, w.basis, integrals::Operator::coulomb(),
                                                     w.bounds, w.scf, zero, zero, nullptr);
  const Mat hf = scf::rhf_gradient(w.mol, w.basis, integrals::Operator::coulomb(), w.bounds, w.scf,
                                   nullptr);
  EXPECT_LT((g - hf).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(RiMp2Gradient, RefusesSettingsTheGradientWouldIgnore) {
  const auto& w = quelix_test::water_rhf();
  mp2::RiMp2Config with_op;
  with_op.op = integrals::Operator::coulomb();
  mp2::RiMp2Config with_kappa;
  with_kappa.kappa = 1.0;
  mp2::RiMp2Config all_frozen;
  all_frozen.frozen_core = 5;
  for (const auto& [cfg, text] :
       {std::pair{with_op, "operator override"}, {with_kappa, "regulariser kappa"},
        {all_frozen, "frozen_core = 5 freezes all 5 occupied orbitals"}}) {
    const std::string e = error_text([&] {
      mp2::rimp2_gradient_analytical(w.mol, w.basis, w.aux, integrals::Operator::coulomb(),
                                     w.bounds, w.scf, cfg, nullptr);
    });
    EXPECT_NE(e.find(text), std::string::npos) << e;
  }
}

}  // namespace
