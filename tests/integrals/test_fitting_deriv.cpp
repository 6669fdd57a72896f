// Bounds of the three-centre derivative contraction: the screened contraction is the
// dense one to rounding, and its bits do not depend on the thread count.

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/fitting_deriv.hpp"
#include "quelix/integrals/threeindex.hpp"

namespace quelix::integrals {
namespace {

// Two waters 14 bohr apart: many blocks couple functions of both.
core::Molecule water_pair() {
  core::Molecule m;
  for (double x : {0.0, 14.0}) {
    m.atoms.push_back({"O", {x, 0.0, 0.0}, 8, 0, false});
    m.atoms.push_back({"H", {x + 1.43, 1.11, 0.0}, 1, 0, false});
    m.atoms.push_back({"H", {x - 1.43, 1.11, 0.3}, 1, 0, false});
  }
  return m;
}

TEST(FittingDeriv, BoundsKeepTheDenseContraction) {
  const core::Molecule mol = water_pair();
  const PreparedBasis pb = PreparedBasis::create(mol, core::bundled("def2-svp"));
  const PreparedBasis aux = PreparedBasis::create(mol, core::bundled("def2-universal-jkfit"));
  const Operator op = Operator::coulomb();
  const std::size_t nbf = pb.nbasis;
  // Weights of order one within each water and of 1e-8 between them, as a density
  // decays: the bounds then skip blocks that the engines' own screening would compute.
  const std::size_t half = nbf / 2;  // the first water's functions come first
  const Eri3Weights weights = [&](std::size_t s, std::span<double> t) {
    for (std::size_t p = 0; p < aux.shell_dims[s]; ++p)
      for (std::size_t mu = 0; mu < nbf; ++mu)
        for (std::size_t nu = 0; nu < nbf; ++nu)
          t[(p * nbf + mu) * nbf + nu] =
              ((mu < half) == (nu < half) ? 1.0 : 1e-8) *
              std::cos(0.37 * static_cast<double>(aux.shell_offsets[s] + p) +
                       0.71 * static_cast<double>(mu) - 0.23 * static_cast<double>(nu));
  };
  const Eri3DerivBounds bounds = eri3_deriv_bounds(op, pb, aux, coulomb_metric_2c(op, aux));
  ASSERT_EQ(bounds.aux.size(), aux.nshells);
  const Mat dense = eri3_deriv_contract(op, pb, aux, mol.atoms.size(), weights);
  const Mat g1 = core::pool::with_threads(
      1, [&] { return eri3_deriv_contract(op, pb, aux, mol.atoms.size(), weights, &bounds); });
  const Mat g8 = core::pool::with_threads(
      8, [&] { return eri3_deriv_contract(op, pb, aux, mol.atoms.size(), weights, &bounds); });
  EXPECT_LT((g1 - dense).cwiseAbs().maxCoeff(), 1e-11 * dense.cwiseAbs().maxCoeff());
  EXPECT_EQ((g1 - g8).cwiseAbs().maxCoeff(), 0.0);
  // Weights that are not numbers are not bounded away: they reach the gradient.
  const Eri3Weights nan_weights = [&](std::size_t, std::span<double> t) {
    std::fill(t.begin(), t.end(), std::nan(""));
  };
  const Mat g_nan = eri3_deriv_contract(op, pb, aux, mol.atoms.size(), nan_weights, &bounds);
  EXPECT_TRUE(g_nan.array().isNaN().any());
}

}  // namespace
}  // namespace quelix::integrals
