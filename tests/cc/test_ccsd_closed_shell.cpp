// Closed-shell DF-CCSD on water against psi4 and the antisymmetrisers.

#include <gtest/gtest.h>

#include "../mp2/mp2_systems.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/core/error.hpp"

namespace {

using quelix::cc::CcOptions;
using quelix::cc::Tensor;

// psi4 1.3.2 dfocc (cc_type df, scf_type df), W/cc-pVDZ at the geometry of
// mp2_water given in bohr, symmetry c1, no_com, no_reorient, all electrons,
// df_basis_cc cc-pVDZ-RI, df_basis_scf def2-qzvpp-jkfit (psi4's name of the
// def2 universal JK-fitting set), e/d_convergence 1e-10, r_convergence 1e-9:
// CCSD correlation -0.21343858716713482.
constexpr double kPsi4DfCcsd = -0.21343858716713482;

CcOptions defaults() {
  CcOptions o;
  o.e_conv = 1e-10;
  return o;
}

quelix::cc::CcResult run(const CcOptions& o) {
  const auto& w = quelix_test::water_df_rhf();
  return quelix::cc::ccsd_closed_shell(w.mol, w.basis, w.aux,
                                       quelix::integrals::Operator::coulomb(), w.scf, o);
}

TEST(ClosedShellCcsd, WaterMatchesPsi4Dfocc) {
  const auto r = run(defaults());
  EXPECT_NEAR(r.correlation_energy, kPsi4DfCcsd, 2e-7);
  ASSERT_TRUE(r.t1.has_value());
  EXPECT_EQ(r.t1->shape, (std::vector<std::size_t>{5, 19}));
  EXPECT_EQ(r.t2.shape, (std::vector<std::size_t>{5, 5, 19, 19}));
}

TEST(ClosedShellCcsd, OneIterationAndFrozenCoreRefusals) {
  CcOptions o = defaults();
  o.max_iter = 1;
  try {
    run(o);
    FAIL();
  } catch (const quelix::QuelixError& e) {
    EXPECT_STREQ(e.what(), "Convergence error: closed-shell CCSD did not converge");
  }
  o = defaults();
  o.frozen_core = 5;
  EXPECT_THROW(run(o), quelix::QuelixError);
  o = defaults();
  o.memory_budget = 1000;
  EXPECT_THROW(run(o), quelix::QuelixError);
}

TEST(CcHelpers, Antisymmetrisers) {
  Tensor x;
  x.shape = {2, 2, 1, 1};
  x.data = {0, 1, 0, 0};
  const Tensor pij = quelix::cc::p_ij(x);
  EXPECT_EQ(pij.data, (std::vector<double>{0, 1, -1, 0}));
  for (double v : quelix::cc::p_ab(x).data) EXPECT_EQ(v, 0.0);
  Tensor y;
  y.shape = {2, 2, 3, 3};
  for (int n = 0; n < 36; ++n) y.data.push_back(0.1 * n * n - n);
  const Tensor a = quelix::cc::p_ij_ab(y);
  const Tensor b = quelix::cc::p_ab(quelix::cc::p_ij(y));
  ASSERT_EQ(a.shape, y.shape);
  for (std::size_t n = 0; n < a.data.size(); ++n) EXPECT_NEAR(a.data[n], b.data[n], 1e-12);
}

}  // namespace

namespace {

// psi4 1.3.2 dfocc, same run as kPsi4DfCcsd: (T) correction energy.
constexpr double kPsi4DfTriples = -0.003061578914604053;

TEST(ClosedShellTriples, WaterMatchesPsi4DfoccAndRefusals) {
  const auto& w = quelix_test::water_df_rhf();
  const auto op = quelix::integrals::Operator::coulomb();
  const auto r = run(defaults());
  const double et = quelix::cc::ccsd_t_closed_shell(w.mol, w.basis, w.aux, op, w.scf, r, defaults());
  EXPECT_NEAR(et, kPsi4DfTriples, 5e-8);
  quelix::cc::CcResult no_t1 = r;
  no_t1.t1.reset();
  EXPECT_THROW(quelix::cc::ccsd_t_closed_shell(w.mol, w.basis, w.aux, op, w.scf, no_t1, defaults()),
               quelix::QuelixError);
  CcOptions fc = defaults();
  fc.frozen_core = 1;
  try {
    quelix::cc::ccsd_t_closed_shell(w.mol, w.basis, w.aux, op, w.scf, r, fc);
    FAIL();
  } catch (const quelix::QuelixError& e) {
    EXPECT_NE(std::string(e.what()).find("expects SPATIAL amplitudes t1[4, 19]"), std::string::npos);
  }
}

TEST(ClosedShellTriples, TripleList) {
  const auto t = quelix::cc::occ_triples_with_repeats(3);
  ASSERT_EQ(t.size(), 10u);
  EXPECT_EQ(t[3], (std::array<std::uint64_t, 3>{0, 1, 1}));
  EXPECT_EQ(t[9], (std::array<std::uint64_t, 3>{2, 2, 2}));
}

}  // namespace

namespace {

// Li+ has bound virtual orbitals (negative energies above the 1s), so only the
// electron count places the gap: one occupied orbital.
TEST(ClosedShellCcsd, CationOccupiedCountFollowsTheElectrons) {
  auto mol = quelix::core::Molecule::parse_xyz("1\n\nLi 0 0 0\n", 1, 1);
  quelix_test::Mp2System s(std::move(mol), "cc-pvdz", "cc-pvdz-ri");
  s.scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, s.mol, s.basis,
                                 quelix::integrals::Operator::coulomb(), s.bounds,
                                 quelix_test::tight_scf());
  std::size_t negative = 0;
  for (double e : s.scf.eps_r()) negative += e < 0.0 ? 1 : 0;
  EXPECT_GT(negative, 1u);
  EXPECT_EQ(quelix::cc::closed_shell_occupied(s.mol, s.scf), 1u);
  const auto r = quelix::cc::ccsd_closed_shell(s.mol, s.basis, s.aux,
                                               quelix::integrals::Operator::coulomb(), s.scf,
                                               defaults());
  EXPECT_EQ(r.t2.shape[0], 1u);
  EXPECT_LT(r.correlation_energy, 0.0);
}

}  // namespace
