// Counts that must not wrap and sizes a user can compare: the electron count of an
// extreme charge, the small sizes of a memory refusal.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/core/mol.hpp"

namespace core = quelix::core;

TEST(ElectronCount, AChargeNoMoleculeCanHaveIsRefusedInsteadOfWrapping) {
  const char* h2 = "2\n\nH 0 0 0\nH 0 0 0.74\n";
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  try {
    core::Molecule::parse_xyz(h2, kMin, 1);
    ADD_FAILURE() << "charge -2147483648 was accepted";
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
    EXPECT_EQ(e.message(),
              "charge gives 2147483650 electrons, more than any molecule can hold (at most "
              "2147483647)");
  }
  // The largest count that fits still counts right (and is no negative number).
  const core::Molecule m = core::Molecule::parse_xyz(h2, -2147483645, 2);
  EXPECT_EQ(m.nelec(), 2147483647);
}

TEST(RefusalSizes, SmallSizesShowBesideTheGbFigure) {
  EXPECT_EQ(core::refusal_size(0), "0.00 GB (0 bytes)");
  EXPECT_EQ(core::refusal_size(6559), "0.00 GB (6559 bytes)");
  EXPECT_EQ(core::refusal_size(1310720), "0.00 GB (1.25 MiB)");
  EXPECT_EQ(core::refusal_size(4'999'999), "0.00 GB (4.77 MiB)");
  EXPECT_EQ(core::refusal_size(5'000'000), "0.01 GB");
  EXPECT_EQ(core::refusal_size(3'500'000'000), "3.50 GB");
  try {
    core::check_alloc("tiny", 2'097'152, 1'048'576);
    ADD_FAILURE();
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.message(),
              "tiny requires 0.00 GB (2.00 MiB); budget is 0.00 GB (1.00 MiB) \u2014 raise "
              "[memory] budget_gb / QUELIX_MEM_BUDGET_GB or shrink the system");
  }
}
