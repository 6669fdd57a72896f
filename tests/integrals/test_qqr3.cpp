// QQR three-centre bounds: they hold against the true integrals, follow the distance
// rule, and do not depend on the serial/parallel path.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/qqr3.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "env_guard.hpp"
#include "molecules.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

using quelix_test::water;

// Compares the bounds that QqrBounds3 gives for a shell triple (P, i, j) with computed integrals
// and with the distance formula. An estimate starts from an auxiliary factor times a pair factor
// and is damped once the pair and the auxiliary shell are far enough apart for their extents.
// Further tests check the inputs to the extents, the factors on either side of a shell-count
// boundary, and the refusals for a small memory budget and an operator that cannot be served. This
// helper gives the distance between a pair centre and an auxiliary centre.
double dist(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// Shares one molecule, two bases and one set of bounds across the suite. The order matters:
// build() must run first, because create() dereferences mol_, obs_ and aux_, and tear-down goes
// the opposite way.
class AugWater : public testing::WaterWithAux {
 protected:
  static void SetUpTestSuite() {
    build("aug-cc-pvdz", "aug-cc-pvdz-rifit");
    bounds_ = new QqrBounds3(QqrBounds3::create(Operator::coulomb(), *mol_, *obs_, *aux_));
  }
  static void TearDownTestSuite() {
    delete bounds_;
    release();
  }
  static inline QqrBounds3* bounds_ = nullptr;
};

TEST_F(AugWater, BoundsNeverBelowTheIntegrals) {
  const Eri3Array t = eri3_tensor(Operator::coulomb(), *obs_, *aux_);
  for (std::size_t P = 0; P < aux_->nshells; ++P)
    for (std::size_t i = 0; i < obs_->nshells; ++i)
      for (std::size_t j = 0; j < obs_->nshells; ++j) {
        // One estimate has to cover the whole block, so it is held against the largest absolute
        // element over all functions of the three shells.
        double m = 0.0;
        for (std::size_t p = 0; p < aux_->shell_dims[P]; ++p)
          for (std::size_t a = 0; a < obs_->shell_dims[i]; ++a)
            for (std::size_t b = 0; b < obs_->shell_dims[j]; ++b)
              m = std::max(m, std::fabs(t(aux_->shell_offsets[P] + p, obs_->shell_offsets[i] + a,
                                          obs_->shell_offsets[j] + b)));
        const double est = bounds_->estimate3(P, i, j);
        // The relative slack of 1e-12 absorbs rounding where bound and integral nearly coincide.
        ASSERT_GE(est * (1.0 + 1e-12), m) << "P=" << P << " i=" << i << " j=" << j;
        // Swapping the two orbital shells must give the identical number, not just a close one.
        ASSERT_EQ(est, bounds_->estimate3(P, j, i));
      }
}

TEST(Qqr, MinimalExponentsAndOrigins) {
  core::BasisSet b;
  b.name = "toy";
  core::Shell s1;
  // The NaN sits between two finite values, so the minimum must pass over it and still reach 0.5.
  // If it leaked into the result, the equality below would fail, as NaN equals nothing.
  s1.exponents = {3.0, std::nan(""), 0.5};
  s1.coefficients = {1.0, 1.0, 1.0};
  core::Shell empty;
  b.shells[1] = {s1, empty};
  core::Molecule m;
  m.atoms = {core::Atom{"H", {1.0, 2.0, 3.0}, 1, 0, false}, core::Atom{"H", {4.0, 5.0, 6.0}, 1, 0, true}};
  const std::vector<ShellExtentSeed> v = collect_min_exponents_and_origins(m.atoms, b);
  // Two atoms with two shells each, in atom order and then shell order; the ghost atom counts like
  // a real one.
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].min_exponent, 0.5);
  // A shell without exponents has nothing to lower the minimum, so it stays at infinity.
  EXPECT_EQ(v[1].min_exponent, std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[2].min_exponent, 0.5);
  EXPECT_EQ(v[3].origin, (std::array<double, 3>{4.0, 5.0, 6.0}));
}

// Two waters 12 bohr apart: distant pairs and auxiliary shells are damped.
TEST(Qqr, DistanceRule) {
  core::Molecule mol = water();
  // The bound is fixed at 3 because the list grows inside the loop; only the original atoms are
  // copied.
  for (int k = 0; k < 3; ++k) {
    core::Atom a = mol.atoms[k];
    a.position[0] += 12.0;
    mol.atoms.push_back(a);
  }
  const PreparedBasis obs = PreparedBasis::create(mol, core::bundled("cc-pvdz"));
  const PreparedBasis aux = PreparedBasis::create(mol, core::bundled("cc-pvdz-ri"));
  const QqrBounds3 qb = QqrBounds3::create(Operator::coulomb(), mol, obs, aux);
  const QqrBounds3* bounds_ = &qb;
  const std::size_t nsh = bounds_->nsh();
  std::size_t same = 0, near = 0, far = 0;
  for (std::size_t P = 0; P < bounds_->nsh_aux(); ++P)
    for (std::size_t i = 0; i < nsh; ++i)
      for (std::size_t j = 0; j < nsh; ++j) {
        // The undamped bound. The pair centres and extents used next are flat arrays of nsh * nsh
        // entries, with pair (i, j) at i * nsh + j.
        const double base = bounds_->aux_factors()[P] * bounds_->pair_factors()(i, j);
        const double d = dist(bounds_->pair_centers()[i * nsh + j], bounds_->aux_centers()[P]);
        const double s = bounds_->pair_extents()[i * nsh + j] + bounds_->aux_extents()[P];
        const double est = bounds_->estimate3(P, i, j);
        // Coinciding centres are counted apart from the near case, though both expect the undamped
        // bound.
        if (d < 1e-14) {
          ++same;
          ASSERT_EQ(est, base);
        } else if (d - s <= 1.1 * s) {
          ++near;
          ASSERT_EQ(est, base);
        } else {
          ++far;
          // Here the gap d - s exceeds 1.1 s, so the factor is below 1. With s = 4, pairs count as
          // near up to d = 8.4; at d = 12 the factor is 4.4 / 8 = 0.55. At the boundary it is 1,
          // so the estimate does not jump.
          ASSERT_DOUBLE_EQ(est, base * 1.1 * s / (d - s));
        }
      }
  // Without these counts a geometry that never reached one of the branches would pass unnoticed.
  EXPECT_GT(same, 0u);
  EXPECT_GT(near, 0u);
  EXPECT_GT(far, 0u);
}

// Water's shells plus an even-tempered list on helium; the longer list ends with the
// extra shell, so the shorter basis is a prefix of the longer one.
core::BasisSet with_he_shells(const char* name, std::size_t he_shells) {
  core::BasisSet b = core::bundled(name);
  std::vector<core::Shell> he;
  for (std::size_t k = 0; k < he_shells; ++k) {
    core::Shell s;
    // Shells alternate between s and p while the exponents grow by 1.9: 0.08, 0.152, 0.2888 and so
    // on. Shell k does not depend on the list length, which keeps the prefix property.
    s.l = static_cast<std::int32_t>(k % 2);
    s.exponents = {0.08 * std::pow(1.9, static_cast<double>(k))};
    s.coefficients = {1.0};
    core::normalise_contraction(s.exponents, s.coefficients, s.l);
    he.push_back(s);
  }
  // Replaces whatever the bundled set holds for helium, so the atom has exactly he_shells shells.
  b.shells[2] = he;
  return b;
}

TEST(Qqr, SerialAndParallelFactorsAgree) {
  core::Molecule mol = water();
  // Helium goes in last, so its shells follow water's and the extra one takes the final index.
  // Index k then means the same shell in both bases: 30 + 33 = 63 and 30 + 34 = 64.
  mol.atoms.push_back(core::Atom{"He", {0.3, 0.2, -3.0}, 2, 0, false});
  // cc-pvdz-ri has 30 shells on water, cc-pvdz 12.
  const PreparedBasis a63 = PreparedBasis::create(mol, with_he_shells("cc-pvdz-ri", 33));
  const PreparedBasis a64 = PreparedBasis::create(mol, with_he_shells("cc-pvdz-ri", 34));
  ASSERT_EQ(a63.nshells, 63u);
  ASSERT_EQ(a64.nshells, 64u);
  const std::vector<double> q63 = q3_aux_tight(Operator::coulomb(), a63);
  const std::vector<double> q64 =
      core::pool::with_threads(8, [&] { return q3_aux_tight(Operator::coulomb(), a64); });
  ASSERT_EQ(q64.size(), 64u);
  // Exact equality over the shared prefix; the last entry of q64 has no partner to compare with.
  for (std::size_t k = 0; k < 63; ++k) ASSERT_EQ(q63[k], q64[k]);

  const PreparedBasis o63 = PreparedBasis::create(mol, with_he_shells("cc-pvdz", 51));
  const PreparedBasis o64 = PreparedBasis::create(mol, with_he_shells("cc-pvdz", 52));
  ASSERT_EQ(o63.nshells, 63u);
  ASSERT_EQ(o64.nshells, 64u);
  const Mat p63 = q_obs_tight(Operator::coulomb(), o63);
  const Mat p64 = core::pool::with_threads(8, [&] { return q_obs_tight(Operator::coulomb(), o64); });
  // The same comparison for the pair matrix: the leading 63 by 63 block must match exactly, and
  // the full matrix must be exactly symmetric.
  EXPECT_TRUE(p64.topLeftCorner(63, 63) == p63);
  EXPECT_TRUE(p64 == p64.transpose());
}

TEST(Qqr, PairTablesAreCheckedAgainstTheBudget) {
  const core::Molecule mol = water();
  const PreparedBasis obs = PreparedBasis::create(mol, core::bundled("cc-pvdz"));
  const PreparedBasis aux = PreparedBasis::create(mol, core::bundled("cc-pvdz-ri"));
  // Set only after both bases exist, so the tiny budget is in force just for the call under test.
  const quelix_test::EnvGuard budget("QUELIX_MEM_BUDGET_GB", "1e-8");  // about 10 bytes
  try {
    (void)QqrBounds3::create(Operator::coulomb(), mol, obs, aux);
    ADD_FAILURE() << "no error";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::General);
    // rfind with position 0 tests for a prefix, which leaves the rest of the message free to
    // change. The 12 is water's shell count in cc-pvdz.
    EXPECT_EQ(e.message().rfind("QQR-3 obs pair tables (nsh_obs=12 ordered pairs", 0), 0u) << e.message();
  }
}

TEST(Qqr, RefusedOperator) {
  const core::Molecule mol = water();
  const PreparedBasis obs = PreparedBasis::create(mol, core::bundled("cc-pvdz"));
  const PreparedBasis aux = PreparedBasis::create(mol, core::bundled("cc-pvdz-ri"));
  // Cgtg is a kind for which libint_supported is false; only the exception type is checked here.
  EXPECT_THROW(QqrBounds3::create(Operator::plain(OperatorKind::Cgtg), mol, obs, aux), QuelixError);
}

}  // namespace
}  // namespace quelix::integrals
