/*
 * Checks the plain data of an SCF result: the texts for exit and spin, the fields that the three
 * factory functions fill, and the accessor views over them. The factories build restricted
 * results, deriving the alpha density as half the total and leaving exit and convergence flag in
 * agreement. The views depend on the kind of result, so the last tests build results by hand,
 * setting spin and beta fields directly, to reach the kinds that no factory call here produces.
 */
#include <vector>

#include <gtest/gtest.h>

#include "internal_error.hpp"

#include "quelix/scf/result.hpp"

using quelix::Mat;
namespace scf = quelix::scf;
using scf::ScfExit;
using scf::ScfResult;
using scf::Spin;

// The names are the texts the fronts print and return for a result's exit and kind.
TEST(ScfResult, ExitAndSpinNames) {
  struct ExitCase {
    ScfExit exit;
    const char* name;
  };
  for (const auto& c :
       {ExitCase{ScfExit::Converged, "Converged"}, ExitCase{ScfExit::Plateau, "Plateau"},
        ExitCase{ScfExit::Stalled, "Stalled"}, ExitCase{ScfExit::Diverged, "Diverged"},
        ExitCase{ScfExit::MaxIter, "MaxIter"}}) {
    EXPECT_EQ(scf::scf_exit_name(c.exit), c.name);
  }
  EXPECT_EQ(scf::spin_name(Spin::Restricted), "Restricted");
  EXPECT_EQ(scf::spin_name(Spin::Unrestricted), "Unrestricted");
  EXPECT_EQ(scf::spin_name(Spin::RestrictedOpen), "RestrictedOpen");
}

// The matrices are shared by all three passes of the loop, so a call that emptied its arguments
// would break the comparisons that follow it.
TEST(ScfResult, UnconvergedResultOwnsCopies) {
  Mat d(2, 2), c(2, 2), f(2, 2);
  d << 1.0, 0.3, 0.3, 0.7;
  c << 0.9, -0.4, 0.4, 0.9;
  f << -0.5, 0.1, 0.1, 0.4;
  std::vector<double> eps = {-0.5, 0.4};
  Mat dip = Mat::Ones(1, 3);
  for (auto exit : {ScfExit::Stalled, ScfExit::Diverged, ScfExit::MaxIter}) {
    const ScfResult r = scf::make_unconverged_result(exit, d, c, eps, -1.25, f, 7, 1234, dip);
    EXPECT_EQ(r.exit_reason, exit);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.spin, Spin::Restricted);
    EXPECT_EQ(r.density, d);
    EXPECT_EQ(r.density_alpha, d * 0.5);  // exactly half, element by element
    EXPECT_EQ(r.mos, c);
    EXPECT_EQ(r.fock, f);
    EXPECT_EQ(r.eps, eps);
    EXPECT_EQ(r.energy, -1.25);
    EXPECT_EQ(r.iterations, 7u);
    EXPECT_EQ(r.computed_quartets, 1234u);
    // ASSERT leaves the test here if the optional is empty, so the dereference below never runs on
    // nothing.
    ASSERT_TRUE(r.induced_dipoles);
    EXPECT_EQ(*r.induced_dipoles, dip);
    EXPECT_FALSE(r.eps_beta || r.density_beta || r.mos_beta || r.fock_beta);
  }
}

TEST(ScfResult, NoIterationResult) {
  Mat guess(3, 3);
  guess << 2.0, 0.1, 0.0, 0.1, 1.0, 0.2, 0.0, 0.2, 0.5;
  const ScfResult r = scf::make_no_iteration_result(guess);
  EXPECT_EQ(r.exit_reason, ScfExit::MaxIter);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(r.computed_quartets, 0u);
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_TRUE(r.eps.empty());
  // With no iteration run there are no orbitals, yet mos and fock take the 3 x 3 shape of the
  // guess, filled with zeros, while eps stays empty.
  EXPECT_EQ(r.mos, Mat::Zero(3, 3));
  EXPECT_EQ(r.fock, Mat::Zero(3, 3));
  EXPECT_EQ(r.density, guess);
  EXPECT_EQ(r.density_alpha, guess * 0.5);
  EXPECT_FALSE(r.induced_dipoles);
  // A non-converged restricted result still serves the restricted views.
  EXPECT_TRUE(r.eps_r().empty());
  // Comparing addresses shows that the view refers to the member itself, so it is valid only as
  // long as r lives.
  EXPECT_EQ(&r.density_r(), &r.density);
}

TEST(ScfResult, ConvergedResult) {
  const Mat d = Mat::Identity(2, 2);
  const ScfResult r = scf::make_converged_result(d, {-1.0, 0.5}, Mat::Identity(2, 2),
                                                 Mat::Zero(2, 2), -2.5, 9, 10, std::nullopt);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.exit_reason, ScfExit::Converged);
  EXPECT_EQ(r.spin, Spin::Restricted);
  EXPECT_EQ(r.density_alpha, d * 0.5);
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(r.eps_r(), (std::vector<double>{-1.0, 0.5}));
  EXPECT_EQ(r.mos_r(), Mat::Identity(2, 2));
  EXPECT_EQ(r.fock_r(), Mat::Zero(2, 2));
}

TEST(ScfResult, BetaViewsOfAnUnrestrictedResult) {
  ScfResult r;
  r.spin = Spin::Unrestricted;
  r.eps_beta = std::vector<double>{-0.3, 0.2};
  r.mos_beta = Mat::Identity(2, 2);
  EXPECT_EQ(r.eps_b(), *r.eps_beta);
  EXPECT_EQ(&r.mos_b(), &*r.mos_beta);
}

TEST(ScfResult, ViewsOfTheWrongKindBreakAnInvariant) {
  ScfResult unrestricted;
  unrestricted.spin = Spin::Unrestricted;
  unrestricted.eps_beta = std::vector<double>{};
  ScfResult open;
  open.spin = Spin::RestrictedOpen;
  // A default-constructed result already counts as restricted, so mos_b() refuses it without spin
  // being set.
  ScfResult restricted;
  EXPECT_INVARIANT_BROKEN(unrestricted.density_r(), "density_r() called on non-restricted result");
  EXPECT_INVARIANT_BROKEN(unrestricted.eps_r(), "eps_r() called on non-restricted result");
  EXPECT_INVARIANT_BROKEN(open.mos_r(), "mos_r() called on non-restricted result");
  EXPECT_INVARIANT_BROKEN(open.fock_r(), "fock_r() called on non-restricted result");
  EXPECT_INVARIANT_BROKEN(open.eps_b(), "eps_b() called on Restricted result");
  EXPECT_INVARIANT_BROKEN(restricted.mos_b(), "mos_b() called on Restricted result");
}
