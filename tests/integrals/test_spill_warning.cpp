// The spill warning names the stage whose three-index tensor spilled and what it costs
// there, whichever stage it is (not always the SCF's exchange build).
#include <gtest/gtest.h>

#include <string>

#include "quelix/integrals/three_index_source.hpp"

namespace qi = quelix::integrals;

// Checks the text of the spill warning as the active stage changes. A SpillStage object names the
// stage for as long as it lives: an inner one hides the outer one, and leaving its scope brings
// the outer name back. With no stage alive the neutral wording is used, so the same call gives
// different text at different points of this test.
TEST(SpillWarning, NamesTheStageThatSpilled) {
  const std::string neutral = qi::spill_warning(3'000'000'000, "/scratch");
  // 3.00 GB at 150 MB/s takes 20 s, which rounds to 0 min.
  EXPECT_EQ(neutral,
            "[quelix] warning: 3-index tensor (3.00 GB) of the three-index store exceeds the "
            "memory budget and is being spilled to disk in /scratch. This is a performance "
            "cliff, not just a memory tradeoff: the three-index store re-reads the ENTIRE "
            "spilled tensor on every pass over it, so each pays roughly (tensor size / disk "
            "bandwidth) in pure IO on top of its compute \u2014 at 3.00 GB and ~150 MB/s that "
            "is ~0 min per pass over it. Raise [memory] budget_gb / QUELIX_MEM_BUDGET_GB to "
            "keep it in core, or use a smaller auxiliary basis.\n");
  {
    const qi::SpillStage scf("the SCF's density-fitted Fock build", "SCF iteration");
    {
      const qi::SpillStage mp2("OO-RI-MP2", "orbital-optimisation iteration");
      const std::string w = qi::spill_warning(9'000'000'000, "/tmp");
      EXPECT_NE(w.find("of OO-RI-MP2 exceeds"), std::string::npos) << w;
      EXPECT_NE(w.find("OO-RI-MP2 re-reads the ENTIRE spilled tensor on every "
                       "orbital-optimisation iteration"),
                std::string::npos)
          << w;
      // The inner stage must replace the outer wording completely, not add to it.
      EXPECT_EQ(w.find("SCF"), std::string::npos) << w;
      // 9 GB at 150 MB/s takes 60 s, hence 1 min.
      EXPECT_NE(w.find("~1 min per orbital-optimisation iteration"), std::string::npos) << w;
    }
    const std::string w = qi::spill_warning(9'000'000'000, "/tmp");
    EXPECT_NE(w.find("the SCF's density-fitted Fock build re-reads the ENTIRE spilled tensor "
                     "on every SCF iteration"),
              std::string::npos)
        << w;
  }
  // Both scopes have ended, so the first text must return unchanged.
  EXPECT_EQ(qi::spill_warning(3'000'000'000, "/scratch"), neutral);
}
