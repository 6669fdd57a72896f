// The f_xc kernel store of the Kohn-Sham second-order steps: the kernel chosen by
// the functional's families, the restricted use, the resolver's error, and the
// memory check each loop makes before it builds a store.

#include <gtest/gtest.h>

#include <random>

#include "fxc_store.hpp"
#include "open_shell_molecules.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/uhf.hpp"
#include "scf_system.hpp"

namespace {

namespace scf = quelix::scf;
using quelix::Mat;
using quelix_test::ScfSystem;

constexpr scf::AtomicGridSpec kGrid{30, 50, scf::PruneScheme::None};

Mat trial(Eigen::Index n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-0.05, 0.05);
  Mat m(n, n);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = u(gen);
  return m + m.transpose();
}

// A positive semi-definite stand-in for a density: S^-1-free, just C C^T.
Mat density_like(Eigen::Index n, unsigned seed) {
  const Mat c = trial(n, seed).leftCols(3);
  return c * c.transpose();
}

TEST(FxcKernelStore, KernelFollowsTheFamiliesOfTheComponents) {
  const ScfSystem sys(quelix_test::water(), "sto-3g");
  const Mat d = density_like(sys.s.rows(), 1);
  const struct {
    const char* name;
    bool lda;
  } cases[] = {{"SVWN", true}, {"LDA", true}, {"PBE", false}, {"B3LYP", false}, {"PBE0", false}};
  for (const auto& c : cases)
    EXPECT_EQ(scf::FxcKernelStore::build(sys.mol, sys.basis, kGrid, c.name, d, d).is_lda(), c.lda)
        << c.name;
}

TEST(FxcKernelStore, RestrictedUseGivesEqualSpinResponses) {
  const ScfSystem sys(quelix_test::water(), "sto-3g");
  const Mat d = density_like(sys.s.rows(), 2);
  const Mat t = trial(sys.s.rows(), 3);
  for (const char* name : {"SVWN", "PBE"}) {
    const scf::FxcKernelStore store =
        scf::FxcKernelStore::build(sys.mol, sys.basis, kGrid, name, 0.5 * d, 0.5 * d);
    const auto [va, vb] = store.response()(0.5 * t, 0.5 * t);
    EXPECT_GT(va.norm(), 0.0) << name;
    EXPECT_LT((va - vb).norm(), 1e-12 * va.norm()) << name;
  }
}

TEST(FxcKernelStore, UnknownFunctionalIsRefusedWithTheResolverError) {
  const ScfSystem sys(quelix_test::water(), "sto-3g");
  const Mat d = density_like(sys.s.rows(), 4);
  try {
    (void)scf::FxcKernelStore::build(sys.mol, sys.basis, kGrid, "NOPE", d, d);
    FAIL() << "an unknown functional gave a store";
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
    EXPECT_EQ(e.message().rfind("fxc def for NOPE: ", 0), 0u) << e.message();
    // The library's own text, not a debug rendering of its error.
    EXPECT_EQ(e.message().find("UnknownName"), std::string::npos) << e.message();
  }
}

TEST(FxcKernelStore, SizeFollowsGridBasisAndAtoms) {
  EXPECT_EQ(scf::fxc_store_bytes(10, 3, kGrid), 8ull * 4 * 10 * 30 * 3 * 50);
  const scf::AtomicGridSpec huge{0xffffffffu, 0xffffffffu, scf::PruneScheme::None};
  EXPECT_EQ(scf::fxc_store_bytes(1000, 1000, huge), ~0ull);
}

// Every loop checks the store against what is left of the budget before building
// it; a budget below the store's size ends the run with the loop's own text. The
// augmented-Hessian steps only the restricted open-shell loop takes: an unrestricted
// entry with them meets the refusal in the restricted open-shell run that bounds its
// answer, and that refusal too reaches the caller.
struct BudgetCase {
  const char* name;
  const char* reference;
  const char* what;
  bool augmented_hessian = false;  // ah_threshold instead of soscf_threshold
  // The other refusal the run may meet first: an unrestricted start that uses up its
  // budget takes the second-order retry, whose kernel the budget refuses alike. Which
  // comes first depends on the last bits of the loose starts' arithmetic.
  const char* or_what = nullptr;
};

class StoreOverBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(StoreOverBudget, EndsTheRunBeforeTheStoreIsBuilt) {
  const std::string ref = GetParam().reference;
  const ScfSystem sys(ref == "rhf" ? quelix_test::water() : quelix_test::hydroxyl(), "sto-3g");
  scf::RhfConfig cfg = quelix_test::tight();
  cfg.functional = "SVWN";
  cfg.xc_grid = kGrid;
  if (GetParam().augmented_hessian)
    cfg.ah_threshold = 1.0;
  else
    cfg.soscf_threshold = 1.0;
  cfg.budget_bytes = 1;  // less than the process already holds: nothing is left
  const quelix::core::ParallelContext ctx{};
  try {
    if (ref == "rhf")
      (void)scf::solve_rhf(ctx, sys.mol, sys.basis, quelix::integrals::Operator::coulomb(),
                           sys.bounds, cfg);
    else if (ref == "uhf")
      (void)scf::solve_uhf(ctx, sys.mol, sys.basis, sys.bounds, cfg);
    else
      (void)scf::solve_rohf(ctx, sys.mol, sys.basis, quelix::integrals::Operator::coulomb(),
                            sys.bounds, cfg);
    FAIL() << "the run ignored its budget";
  } catch (const quelix::QuelixError& e) {
    const bool first = e.message().rfind(GetParam().what, 0) == 0;
    const bool other = GetParam().or_what && e.message().rfind(GetParam().or_what, 0) == 0;
    EXPECT_TRUE(first || other) << e.message();
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, StoreOverBudget,
                         ::testing::Values(BudgetCase{"Rks", "rhf", "RHF/RKS Newton f_xc kernel"},
                                           BudgetCase{"Uks", "uhf", "UHF/UKS Newton f_xc kernel"},
                                           BudgetCase{"Roks", "rohf",
                                                      "ROHF/ROKS second-order f_xc kernel"},
                                           BudgetCase{"UksBound", "uhf",
                                                      "ROHF/ROKS second-order f_xc kernel",
                                                      true, "UHF/UKS Newton f_xc kernel"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
