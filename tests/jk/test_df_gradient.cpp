// The fitted Coulomb and exchange gradient at a fixed density: the inverse Cholesky route
// (taken when the metric is certified to keep every eigenvalue) against the eigenpair
// route on the same metric; the eigenpair route on a nearly dependent auxiliary set,
// where the fit drops an eigenvalue, against central differences of the fitted energy
// formed from dense integrals; and one against eight threads on both routes.

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "core_density.hpp"
#include "molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/g94.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/jk/df_gradient.hpp"
#include "quelix/jk/df_k.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;
using Route = jk::detail::MetricRoute;

// A small auxiliary set in which the oxygen carries two s functions with exponents
// 1.0 and 1.000002: their difference has a Coulomb-metric eigenvalue far below the
// 1e-10 cut (about 1e-13), so the fit drops one direction, while every other
// eigenvalue stays above 1e-3.
constexpr const char* kNearlyDependentAux = R"(
H 0
S 1 1.00
  2.0 1.0
S 1 1.00
  0.5 1.0
P 1 1.00
  1.0 1.0
****
O 0
S 1 1.00
  20.0 1.0
S 1 1.00
  5.0 1.0
S 1 1.00
  1.0 1.0
S 1 1.00
  1.000002 1.0
S 1 1.00
  0.3 1.0
P 1 1.00
  4.0 1.0
P 1 1.00
  1.0 1.0
D 1 1.00
  1.5 1.0
****
)";

struct Fixture {
  core::Molecule mol;
  integrals::PreparedBasis basis;
  Mat d;   // closed-shell trial density
  Mat d2;  // a symmetric density with eigenvalues of both signs
};

// Densities stay fixed in the atomic-orbital basis when atoms move.
Fixture fixture(const core::Molecule& mol) {
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled("def2-svp"));
  const Mat s = integrals::overlap(basis);
  const Mat h = integrals::hcore_ecp(basis, mol, basis.basis_set);
  Mat d = quelix_test::core_density(s, h, 5);
  Mat d2 = d - 0.6 * quelix_test::core_density(s, h, 2);
  return {mol, std::move(basis), std::move(d), std::move(d2)};
}

std::array<jk::FittedExchangeTerm, 2> exchange_terms(const Fixture& f) {
  return {jk::FittedExchangeTerm{&f.d, 0.5}, jk::FittedExchangeTerm{&f.d2, 0.7}};
}

// Coulomb of d (when `coulomb`) and both exchange terms.
Mat gradient(Route route, const Fixture& f, const integrals::PreparedBasis& aux,
             bool coulomb = true) {
  const auto terms = exchange_terms(f);
  return jk::detail::df_jk_gradient_on(route, integrals::Operator::coulomb(), f.basis, aux,
                                       f.mol.atoms.size(), coulomb ? &f.d : nullptr, terms);
}

// The fitted energy of the header of df_gradient.hpp from dense integrals:
// 1/2 gamma^T V^-1 gamma - sum_k lambda_k / 2 sum_PQ G_PQ tr(A^P D_k A^Q D_k), with G the
// inverse of V on its eigenvalues >= kLindepCut.
// The densities are those of `f`, the bases those given.
double fitted_energy(const Fixture& f, const integrals::PreparedBasis& basis,
                     const integrals::PreparedBasis& aux, bool coulomb) {
  const integrals::Operator op = integrals::Operator::coulomb();
  const integrals::Eri3Array a = integrals::eri3_tensor(op, basis, aux);
  const auto na = static_cast<Eigen::Index>(a.rows);
  const auto n = static_cast<Eigen::Index>(a.nbf);
  const Eigen::Map<const Mat> am(a.data.data(), na, n * n);
  const Mat v = integrals::coulomb_metric_2c(op, aux);
  const core::Eigh eig = core::eigh_dc(v, true);
  Mat ui = eig.vectors, uk = eig.vectors;
  for (Eigen::Index i = 0; i < na; ++i) {
    const double w = eig.values[static_cast<std::size_t>(i)];
    ui.col(i) *= 1.0 / w;
    uk.col(i) *= w >= jk::kLindepCut ? 1.0 / w : 0.0;
  }
  const Mat vinv = ui * eig.vectors.transpose();
  const Mat g = uk * eig.vectors.transpose();
  const Eigen::VectorXd gamma = am * Eigen::Map<const Eigen::VectorXd>(f.d.data(), n * n);
  double e = coulomb ? 0.5 * gamma.dot(vinv * gamma) : 0.0;
  for (const jk::FittedExchangeTerm& t : exchange_terms(f)) {
    // tr(A^P D A^Q D) = sum_{mu nu} (A^P D)_{mu nu} (A^Q D)_{nu mu}.
    Mat ad(na, n * n), adt(na, n * n);
    for (Eigen::Index p = 0; p < na; ++p) {
      const Mat x = Eigen::Map<const Mat>(a.row(static_cast<std::size_t>(p)), n, n) * *t.density;
      const Mat xt = x.transpose();
      ad.row(p) = Eigen::Map<const Eigen::RowVectorXd>(x.data(), n * n);
      adt.row(p) = Eigen::Map<const Eigen::RowVectorXd>(xt.data(), n * n);
    }
    const Mat k = ad * adt.transpose();
    e -= 0.5 * t.lambda * g.cwiseProduct(k).sum();
  }
  return e;
}

TEST(DfJkGradient, CholeskyRouteMatchesTheEigenpairRoute) {
  // def2-universal-jkfit on water: every eigenvalue of the metric is kept, so the
  // certificate holds and both routes differentiate the same energy.
  const Fixture f = fixture(quelix_test::skew_water());
  const integrals::PreparedBasis aux =
      integrals::PreparedBasis::create(f.mol, core::bundled("def2-universal-jkfit"));
  ASSERT_TRUE(jk::certified_inverse_cholesky(
                  integrals::coulomb_metric_2c(integrals::Operator::coulomb(), aux))
                  .has_value());
  const Mat chol = gradient(Route::Certified, f, aux);
  const Mat eig = gradient(Route::Eigen, f, aux);
  // Not a trivial agreement: the terms move the atoms (largest component about 3 Eh/bohr).
  const double scale = chol.cwiseAbs().maxCoeff();
  EXPECT_GT(scale, 1.0);
  // The metric's condition number (1.1e-5 to 2.8e2, 2.5e7) amplifies the rounding of the
  // two routes' different products: 3e-10 of the largest component was seen, the
  // Coulomb part alone agreeing to 1.4e-14.
  EXPECT_LT((chol - eig).cwiseAbs().maxCoeff(), 1e-9 * scale) << chol << "\n\n" << eig;
  // The terms add up: Coulomb alone plus exchange alone is the whole, on either route.
  const auto terms = exchange_terms(f);
  const integrals::Operator op = integrals::Operator::coulomb();
  for (const Route route : {Route::Certified, Route::Eigen}) {
    const Mat j = jk::detail::df_jk_gradient_on(route, op, f.basis, aux, f.mol.atoms.size(),
                                                &f.d, {});
    const Mat k = jk::detail::df_jk_gradient_on(route, op, f.basis, aux, f.mol.atoms.size(),
                                                nullptr, terms);
    EXPECT_LT((j + k - (route == Route::Certified ? chol : eig)).cwiseAbs().maxCoeff(), 1e-12);
  }
}

TEST(DfJkGradient, DroppedEigenvalueRouteIsTheDerivativeOfTheFittedEnergy) {
  const core::Molecule mol = quelix_test::skew_water();
  const core::BasisSet auxset = core::parse_g94(kNearlyDependentAux, "nearly-dependent");
  const Fixture f = fixture(mol);
  const integrals::PreparedBasis aux = integrals::PreparedBasis::create(mol, auxset);
  const Mat v = integrals::coulomb_metric_2c(integrals::Operator::coulomb(), aux);
  // The set is what it should be: one eigenvalue below the cut, so no certificate.
  const core::Eigh eig = core::eigh_dc(v, true);
  ASSERT_LT(eig.values[0], 1e-11);
  ASSERT_GT(eig.values[1], 1e-4);
  ASSERT_FALSE(jk::certified_inverse_cholesky(v).has_value());
  // Without the certificate the default route is the eigenpair one. The Coulomb term is
  // left out here: its V^-1 keeps every eigenvalue (as the fitted Coulomb builder's
  // solve does), and along the 1e-13 direction it is rounding alone.
  const Mat g = gradient(Route::Certified, f, aux, false);
  EXPECT_EQ((g - gradient(Route::Eigen, f, aux, false)).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_GT(g.cwiseAbs().maxCoeff(), 1e-2);

  // Reference: central differences (h = 1e-4 bohr) of the dense fitted exchange energy
  // with the densities held fixed, for one component of every atom. Seen: analytic
  // -0.870457121195 / -0.018041578039 / 0.449375493995, differences -0.870457117497 /
  // -0.018041580283 / 0.449375489087 (within 5e-9, the differences' own error).
  constexpr double h = 1e-4;
  for (const auto& [atom, axis] : {std::pair{0, 2}, std::pair{1, 0}, std::pair{2, 1}}) {
    core::Molecule p = mol, m = mol;
    p.atoms[static_cast<std::size_t>(atom)].position[static_cast<std::size_t>(axis)] += h;
    m.atoms[static_cast<std::size_t>(atom)].position[static_cast<std::size_t>(axis)] -= h;
    auto energy = [&](const core::Molecule& at) {
      return fitted_energy(f, integrals::PreparedBasis::create(at, core::bundled("def2-svp")),
                           integrals::PreparedBasis::create(at, auxset), false);
    };
    const double fd = (energy(p) - energy(m)) / (2.0 * h);
    EXPECT_NEAR(g(atom, axis), fd, 2e-8) << "atom " << atom << " axis " << axis;
  }
}

TEST(DfJkGradient, OneAndEightThreadsGiveTheSameBitsOnBothRoutes) {
  const Fixture f = fixture(quelix_test::skew_water());
  const integrals::PreparedBasis aux =
      integrals::PreparedBasis::create(f.mol, core::bundled("def2-universal-jkfit"));
  for (const Route route : {Route::Certified, Route::Eigen}) {
    const Mat g1 = core::pool::with_threads(1, [&] { return gradient(route, f, aux); });
    const Mat g8 = core::pool::with_threads(8, [&] { return gradient(route, f, aux); });
    EXPECT_EQ((g1 - g8).cwiseAbs().maxCoeff(), 0.0);
  }
}

}  // namespace
