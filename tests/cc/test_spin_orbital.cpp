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
#include "linlccd_settings.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/core/error.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/ri/ri.hpp"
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
using quelix_test::kPsi4DfMp2ExactScf;
using quelix_test::tight_cc;

// Runs f and hands back the text of the QuelixError it throws, so tests can compare whole messages
// or prefixes. A call that returns normally yields "(no error)", which matches none of the
// expected texts and so shows up as a failure. Other exception types are not caught here and fail
// the test directly.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const quelix::QuelixError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SpinOrbitalCcd, WaterMatchesPsi4Dfocc) {
  const auto& w = quelix_test::water_df_rhf();
  const auto r = quelix::cc::ccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, CcOptions{});
  EXPECT_NEAR(r.correlation_energy, kPsi4DfCcd, 2e-7);
  EXPECT_FALSE(r.t1.has_value());
  // Water in cc-pVDZ has 24 functions, 5 of them occupied, which leaves 19 virtuals. Both spins
  // double the counts: 2 * 5 = 10 and 2 * 19 = 38.
  EXPECT_EQ(r.t2.shape, (std::vector<std::size_t>{10, 10, 38, 38}));
  // The (T) correction needs singles.
  EXPECT_THROW(quelix::cc::ccsd_t_closed_shell(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                                               r, CcOptions{}),
               quelix::QuelixError);
}

TEST(SpinOrbitalCcsd, EqualsClosedShellWithAndWithoutFrozenCore) {
  const auto& w = quelix_test::water_df_rhf();
  // Both solvers start from the same orbitals and options, so energies and single amplitudes can
  // be compared directly. Freezing one core orbital drops the spin-orbital occupied count from 10
  // to 8 and leaves the 38 virtuals alone.
  for (std::uint64_t fc : {0u, 1u}) {
    CcOptions o = tight_cc();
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
  const auto& w = quelix_test::water_sto3g_rhf();
  CcOptions o = tight_cc();
  // One step cannot satisfy the tight thresholds, so each driver has to throw instead of returning
  // its last amplitudes.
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
  // Zero iterations must be reported as non-convergence too, with the count in the text; otherwise
  // the start amplitudes would pass for a result.
  o.max_iter = 0;
  EXPECT_EQ(message_of([&] {
              quelix::cc::linlccd(w.mol, w.basis, w.aux, op, w.scf, o, LadderVariant::Full);
            }),
            "Convergence error: LinLCCD Full did not converge in 0 iterations");
  // Restoring the tight defaults undoes max_iter = 0, so the refusals below can come only from the
  // small memory budget.
  o = tight_cc();
  o.memory_budget = 1000;
  // rfind with start position 0 tests for a prefix: it returns 0 only when the message begins with
  // this text. The size that follows is left open. STO-3G water has 7 orbitals, hence 5 occupied
  // and 2 virtual, or 10 and 4 with spin.
  EXPECT_EQ(message_of([&] { quelix::cc::ccd(w.mol, w.basis, w.aux, op, w.scf, o); })
                .rfind("General error: CCD (no=5, nv=2 spatial; 10o/4v spin-orbital) requires", 0),
            0u);
  EXPECT_EQ(message_of([&] {
              quelix::cc::linlccd(w.mol, w.basis, w.aux, op, w.scf, o, LadderVariant::Hh);
            }).rfind("General error: LinLCCD Hh (no=5, nv=2 spatial) requires", 0),
            0u);
  o = tight_cc();
  // All five occupied orbitals are frozen, so no electrons are left to correlate and the driver
  // has to refuse.
  o.frozen_core = 5;
  EXPECT_THROW(quelix::cc::ccsd(w.mol, w.basis, w.aux, op, w.scf, o), quelix::QuelixError);
}

TEST(Linlccd, DriversOnlyIsFittedMp2) {
  const auto& w = quelix_test::water_rhf();
  // Without ladder terms the linear equations are diagonal: each amplitude is its integral over
  // the orbital energy denominator, which is the MP2 amplitude.
  const auto r = quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, tight_cc(),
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
  // The coefficients cover all molecular orbitals, so one dressed tensor supplies occupied,
  // virtual and mixed pairs. The inverse square root of the metric is folded into each factor, so
  // a plain product of two factors gives a fitted integral.
  const auto b = quelix::ri::dress_3index(quelix::ri::transform_3center_oo(eri3, c),
                                           quelix::ri::cholesky_inverse_sqrt(metric));
  const std::size_t n = c.cols(), naux = b.naux;
  // Fitted (pq|rs) in chemists' order, summed over the auxiliary index k, which is the slowest
  // index of b.
  const auto chem = [&](std::size_t p, std::size_t q, std::size_t r, std::size_t s) {
    double x = 0.0;
    for (std::size_t k = 0; k < naux; ++k) x += b.data[(k * n + p) * n + q] * b.data[(k * n + r) * n + s];
    return x;
  };
  // Only the active occupied orbitals enter. For STO-3G water with fc = 1 this gives no = 4, nv =
  // 2, o = 8 and v = 4. The count of 5 ties the function to water.
  const std::size_t nocc = 5, no = nocc - fc, nv = n - nocc, o = 2 * no, v = 2 * nv;
  // Spin orbital -> (spatial orbital, spin).
  const auto occ = [&](std::size_t i) { return std::pair{fc + i / 2, i % 2}; };
  // Virtuals start after all occupied orbitals, frozen ones included: a = 3 maps to spatial
  // orbital 5 + 1 = 6 with spin 1.
  const auto vir = [&](std::size_t a) { return std::pair{nocc + a / 2, a % 2}; };
  // <pq||rs> = (pr|qs) - (ps|qr), where each term survives only if the spins match inside both of
  // its charge distributions. With p and r of one spin and q and s of the other, just the first
  // term remains.
  const auto asym = [&](std::pair<std::size_t, std::size_t> p, std::pair<std::size_t, std::size_t> q,
                        std::pair<std::size_t, std::size_t> r, std::pair<std::size_t, std::size_t> s) {
    double x = 0.0;
    if (p.second == r.second && q.second == s.second) x += chem(p.first, r.first, q.first, s.first);
    if (p.second == s.second && q.second == r.second) x -= chem(p.first, s.first, q.first, r.first);
    return x;
  };
  // All ordered index quadruples are kept, redundant ones included. With o = 10 and v = 4 that is
  // 1600 unknowns and a 1600 x 1600 matrix, so this reference is practical for a minimal basis
  // only.
  const std::size_t dim = o * o * v * v;
  // Matrix rows, matrix columns and the right-hand side must share this order, with bb running
  // fastest, or the solution would pair with the wrong integrals in the energy.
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
          // The sum runs over ordered pairs, so (k,l) and (l,k) both contribute and the factor 0.5
          // corrects for it. The case k = i, l = j lands on the diagonal, on top of the
          // denominator.
          for (std::size_t k = 0; k < o; ++k)
            for (std::size_t l = 0; l < o; ++l)
              m(row, idx(k, l, a, bb)) -= 0.5 * asym(occ(k), occ(l), occ(i), occ(j));
          // The particle-particle ladder is what separates the Full variant from Hh; the occupied
          // pair stays fixed while the virtual pair is summed.
          if (pp)
            for (std::size_t cc = 0; cc < v; ++cc)
              for (std::size_t d = 0; d < v; ++d)
                m(row, idx(i, j, cc, d)) -= 0.5 * asym(vir(a), vir(bb), vir(cc), vir(d));
        }
  const Eigen::VectorXd t = m.partialPivLu().solve(rhs);
  // Each distinct pair of pairs appears four times, through swapping i with j and a with b, so the
  // full sum is divided by four. Terms with i = j or a = b have a zero integral and add nothing.
  return 0.25 * rhs.dot(t);
}

TEST(Linlccd, LaddersEqualDenseSolveOnMinimalBasisWater) {
  const auto& w = quelix_test::water_sto3g_rhf();
  struct Case {
    LadderVariant variant;
    std::uint64_t fc;
  };
  for (const Case c : {Case{LadderVariant::Hh, 0}, Case{LadderVariant::Hh, 1},
                       Case{LadderVariant::Full, 0}, Case{LadderVariant::Full, 1}}) {
    CcOptions o = tight_cc();
    o.frozen_core = c.fc;
    const auto r = quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                       c.variant);
    // The flag follows the variant, so Hh is checked against a matrix without the virtual ladder
    // and Full against one with both.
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
  const auto& w = quelix_test::water_sto3g_rhf();
  quelix::cc::Wb97xLvOptions o;
  o.cc = tight_cc();
  // Writes into the shared options by reference, so the weights of the last call stay in o after
  // it returns.
  const auto msg = [&](double lambda, double omega) {
    o.lambda = lambda;
    o.omega = omega;
    return message_of([&] { quelix::cc::solve_wb97x_l_v(w.mol, w.basis, w.aux, w.scf, o); });
  };
  EXPECT_EQ(msg(1.5, 0.1), "General error: double-hybrid lambda must lie in [0, 1]; got 1.5");
  // NaN fails every ordered comparison, so a test for "below 0 or above 1" would let it through.
  // Only the start of the message is compared.
  EXPECT_EQ(msg(std::nan(""), 0.1).rfind("General error: double-hybrid lambda must lie", 0), 0u);
  EXPECT_EQ(msg(0.6, 0.0),
            "General error: double-hybrid omega must be > 0 (short-range erfc attenuation); got 0");
  EXPECT_EQ(msg(0.6, std::nan("")).rfind("General error: double-hybrid omega must be > 0", 0), 0u);
  quelix::scf::ScfResult unconverged = w.scf;
  unconverged.converged = false;
  // Both weights are now invalid, since omega is still NaN from the last msg call. Getting the SCF
  // message therefore shows that the reference's convergence is tested before the weights.
  o.lambda = 2.0;
  EXPECT_EQ(message_of([&] { quelix::cc::solve_wb97x_l_v(w.mol, w.basis, w.aux, unconverged, o); })
                .rfind("SCF did not converge", 0),
            0u);
}

TEST(DoubleHybrid, OwnReferenceSettingsAndAnUnconvergedLadder) {
  quelix::scf::RhfConfig user;
  user.functional = std::string("PBE");
  user.df_k_aux = std::string("cc-pvdz-jkfit");
  // The functional is forced even though the user asked for PBE, the unset Coulomb fitting set is
  // filled in, and the user's exchange fitting set is kept.
  const auto c = quelix::cc::wb97x_l_v_settings(user);
  EXPECT_EQ(c.functional, std::optional<std::string>("wB97X-L-V"));
  EXPECT_EQ(c.df_j_aux, std::optional<std::string>("def2-universal-jkfit"));
  EXPECT_EQ(c.df_k_aux, std::optional<std::string>("cc-pvdz-jkfit"));
  const auto& w = quelix_test::water_sto3g_rhf();
  quelix::scf::Rung rung;
  rung.config = quelix::cc::wb97x_l_v_settings(quelix_test::tight_scf());
  // A single SCF iteration cannot converge, so the driver must stop at the reference and report
  // that, before any correlation step.
  rung.config.max_iter = 1;
  quelix::cc::Wb97xLvOptions o;
  o.cc = tight_cc();
  EXPECT_EQ(message_of([&] {
              quelix::cc::run_wb97x_l_v(quelix::core::ParallelContext{}, w.mol, w.basis, w.aux,
                                        w.bounds, {rung}, o);
            }).rfind("SCF did not converge after 1 iterations", 0),
            0u);
}

TEST(DoubleHybrid, AddsWeightedAttenuatedLinlccd) {
  const auto& w = quelix_test::water_sto3g_rhf();
  quelix::cc::Wb97xLvOptions o;
  o.cc = tight_cc();
  o.lambda = 0.6;
  o.omega = 0.1;
  const auto r = quelix::cc::solve_wb97x_l_v(w.mol, w.basis, w.aux, w.scf, o);
  const double direct = quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::erfc_coulomb(0.1),
                                            w.scf, o.cc, LadderVariant::Hh)
                            .correlation_energy;
  // e_c holds the unweighted correlation energy; lambda enters only in the total. The comparison
  // allows just a few units in the last place, so the hybrid has to run the same Hh calculation as
  // the direct call.
  EXPECT_DOUBLE_EQ(r.e_c, direct);
  EXPECT_DOUBLE_EQ(r.total, w.scf.energy + 0.6 * direct);
  // As omega -> 0 the attenuation vanishes: erfc(omega r) / r -> 1 / r.
  const double full = quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o.cc,
                                          LadderVariant::Hh)
                          .correlation_energy;
  o.omega = 1e-6;  // the difference is first order in omega
  EXPECT_NEAR(quelix::cc::solve_wb97x_l_v(w.mol, w.basis, w.aux, w.scf, o).e_c, full, 2e-8);
  // At omega = 0.1 the attenuated energy must differ clearly from the Coulomb one. Without this
  // check, a solver that ignored omega would pass the limit test above.
  EXPECT_GT(std::abs(direct - full), 1e-4);
  // Zero is the accepted lower end of the lambda range, and there the total must fall back to the
  // SCF energy.
  o.lambda = 0.0;
  EXPECT_DOUBLE_EQ(quelix::cc::solve_wb97x_l_v(w.mol, w.basis, w.aux, w.scf, o).total, w.scf.energy);
}

TEST(ClosedShellOccupied, CationsCountFromTheElectrons) {
  struct Case {
    const char* xyz;
    int charge;
    std::uint64_t nocc;
  };
  // Li+ has 3 - 1 = 2 electrons and so 1 occupied orbital; H3O+ has 8 + 3 - 1 = 10 and so 5.
  for (const Case c : {Case{"1\n\nLi 0 0 0\n", 1, 1},
                       Case{"4\n\nO 0 0 0.1\nH 0 0.94 -0.25\nH 0.81 -0.47 -0.25\nH -0.81 -0.47 -0.25\n",
                            1, 5}}) {
    Mp2System s(quelix::core::Molecule::parse_xyz(c.xyz, c.charge, 1), "cc-pvdz", "cc-pvdz-ri");
    s.scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, s.mol, s.basis,
                                   Operator::coulomb(), s.bounds, quelix_test::tight_scf());
    EXPECT_EQ(quelix::cc::closed_shell_occupied(s.mol, s.scf), c.nocc) << c.xyz;
    // Counts orbitals below zero to show why the sign of the energy cannot decide occupation: in
    // these cations some virtuals are negative as well, so such a count would come out too high.
    std::uint64_t negative = 0;
    for (double e : s.scf.eps_r()) negative += e < 0.0 ? 1 : 0;
    EXPECT_GT(negative, c.nocc) << "the cation has bound virtuals";
    // The drivers take the same count: LinLCCD's plan names it.
    CcOptions o = tight_cc();
    // The tiny budget makes the driver refuse with a message that names its occupied count, so the
    // count can be read without running the iterations. The comma in the searched text keeps no=1
    // from matching a longer number.
    o.memory_budget = 1000;
    EXPECT_NE(message_of([&] {
                quelix::cc::linlccd(s.mol, s.basis, s.aux, Operator::coulomb(), s.scf, o,
                                    LadderVariant::Hh);
              }).find("(no=" + std::to_string(c.nocc) + ","),
              std::string::npos);
  }
}

}  // namespace
