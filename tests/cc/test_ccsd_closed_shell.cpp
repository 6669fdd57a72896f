// Closed-shell DF-CCSD on water against psi4 and the antisymmetrisers.

#include <string>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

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

// The plan names every array the driver keeps, and only one of them is nv^4.
TEST(ClosedShellCcsd, PlanNamesEveryResidentArray) {
  CcOptions o = defaults();
  o.memory_budget = 1000;
  std::string msg;
  try {
    run(o);
  } catch (const quelix::QuelixError& e) {
    msg = e.what();
  }
  ASSERT_NE(msg.find("closed-shell CCSD (no=5, nv=19 spatial)"), std::string::npos) << msg;
  for (const char* label :
       {"eri3_ao (P|mn)", "b_ov/b_vo/b_oo/b_vv dressed RI blocks",
        "vvvv_p (ac|bd) at [a,b,c,d], the only nv^4 array", "ovvv (ia|bc)",
        "l_ovvv 2(kd|ac) - (kc|ad)", "oooo_p/ovov/oovv/ovvo/ovoo chemist blocks",
        "l_ovov + l_ovoo spin-adapted blocks",
        "t2-shaped no^2*nv^2 working set (t2, t2_prev, dijab, r2, tau, ...)",
        "ovvv-shaped operand copies of the iteration",
        "DIIS packed (t1,t2) amplitude + error history (2 x diis_subspace)"})
    EXPECT_NE(msg.find(label), std::string::npos) << label << "\n" << msg;
  // No second nv^4 array (a permuted copy or a dressed ladder) is planned.
  EXPECT_EQ(msg.find("wvvvv"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("vvvv (ab|cd)"), std::string::npos) << msg;
}

// The permuted copies and the exchange block run on the pool: 1 and 8 threads give
// the same amplitudes bit for bit.
TEST(ClosedShellCcsd, OneAndEightThreadsAgreeBitForBit) {
  quelix::cc::CcResult one, eight;
  tbb::task_arena(1).execute([&] { one = run(defaults()); });
  tbb::task_arena(8).execute([&] { eight = run(defaults()); });
  EXPECT_EQ(one.correlation_energy, eight.correlation_energy);
  EXPECT_EQ(one.iterations, eight.iterations);
  EXPECT_EQ(one.t2.data, eight.t2.data);
  ASSERT_TRUE(one.t1 && eight.t1);
  EXPECT_EQ(one.t1->data, eight.t1->data);
}

// A permuted copy large enough to be split over the pool equals the element loop.
TEST(CcHelpers, ParallelPermutedCopy) {
  constexpr std::size_t A = 17, B = 19, C = 23, D = 13;  // above the serial-copy size
  Tensor x;
  x.shape = {A, B, C, D};
  for (std::size_t n = 0; n < A * B * C * D; ++n) x.data.push_back(0.5 * n - 3.0);
  const Tensor y = quelix::cc::permuted(x, {2, 0, 3, 1});
  ASSERT_EQ(y.shape, (std::vector<std::size_t>{C, A, D, B}));
  for (std::size_t a = 0; a < A; ++a)
    for (std::size_t b = 0; b < B; ++b)
      for (std::size_t c = 0; c < C; ++c)
        for (std::size_t d = 0; d < D; ++d)
          ASSERT_EQ(y.data[((c * A + a) * D + d) * B + b], x.data[((a * B + b) * C + c) * D + d]);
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
