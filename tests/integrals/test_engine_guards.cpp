// Engines stop on a shell index outside the basis before calling the flat interface.

#include <gtest/gtest.h>

#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "internal_error.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

TEST(EngineGuard, ShellIndexOutOfRange) {
  const PreparedBasis pb = PreparedBasis::create(testing::water(), testing::cc_pvdz());
  Engine s = Engine::new_1e(OneElectronOp::Overlap, pb, kDefaultPrecision);
  EXPECT_INVARIANT_BROKEN(s.compute_1e_block(pb, 0, pb.nshells), "out of range");
  Engine e = Engine::new_2e(Operator::coulomb(), pb, kDefaultPrecision);
  EXPECT_INVARIANT_BROKEN(e.compute_quartet(pb, 0, 0, pb.nshells, 0), "out of range");
}

}  // namespace
}  // namespace quelix::integrals
