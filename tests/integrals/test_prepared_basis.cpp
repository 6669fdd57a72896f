// Prepared bases: shell order, offsets, effective charges, errors.

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

using testing::cc_pvdz;
using testing::make_shell;
using testing::water;

// Builds shell tables from a molecule and a basis set and compares them with counts worked out by
// hand. PreparedBasis::create walks the atoms in order and lists each atom's shells together, so
// shell_atom, shell_dims and shell_offsets all share one shell index. The remaining tests cover
// effective charges, inconsistent input and the transfer of the handle on a move.
TEST(PreparedBasis, WaterTables) {
  const PreparedBasis pb = PreparedBasis::create(water(), cc_pvdz());
  ASSERT_EQ(pb.atoms.size(), 3u);
  EXPECT_EQ(pb.atoms[0].charge, 8.0);
  EXPECT_EQ(pb.atoms[1].charge, 1.0);
  EXPECT_EQ(pb.nshells, 12u);
  EXPECT_EQ(pb.nbasis, 24u);
  // One entry more than there are shells: the last is the total. Oxygen gives 1+1+1+3+3+5 = 14
  // functions and each hydrogen 1+1+3 = 5, so 14+5+5 = 24.
  EXPECT_EQ(pb.shell_offsets.size(), 13u);
  EXPECT_EQ(pb.shell_offsets.front(), 0u);
  EXPECT_EQ(pb.shell_offsets.back(), pb.nbasis);
  EXPECT_EQ(pb.shell_atom, (std::vector<std::size_t>{0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(pb.shell_dims, (std::vector<std::size_t>{1, 1, 1, 3, 3, 5, 1, 1, 3, 1, 1, 3}));
  EXPECT_EQ(pb.max_nprim, 8);
  EXPECT_EQ(pb.max_l, 2);
  EXPECT_EQ(pb.maxdim(), 5u);
  // The basis set's coefficients are kept as given.
  EXPECT_EQ(pb.shell_coefficients[0], cc_pvdz().shells.at(8)[0].coefficients);
  const auto centres = pb.shell_centers();
  for (int s = 0; s < 6; ++s) EXPECT_EQ(centres[s][2], water().atoms[0].position[2]);
  const auto located = pb.located_shells();
  EXPECT_EQ(located[5].l, 2);
  EXPECT_TRUE(located[5].pure);
  EXPECT_EQ(located[5].exponents.size(), 1u);
  // Shells 0 to 5 are oxygen's and 6 to 8 the first hydrogen's, so index 8 is that atom's p shell.
  EXPECT_EQ(located[8].center[1], water().atoms[1].position[1]);
}

TEST(PreparedBasis, GhostsEcpsAndCartesianCounts) {
  core::BasisSet b;
  b.name = "mixed";
  // The last argument is the pure flag. Cartesian shells have (l+1)(l+2)/2 functions, 6 and 10 for
  // l = 2 and 3, while pure ones have 2l+1, 5 and 7.
  b.shells[1] = {make_shell(2, {1.0}, {1.0}, false), make_shell(3, {1.0}, {1.0}, false)};
  b.shells[53] = {make_shell(2, {1.0}, {1.0}, true), make_shell(3, {1.0}, {1.0}, true)};
  b.ecps[53].n_core = 28;
  core::Molecule m;
  m.atoms = {core::Atom{"I", {0, 0, 0}, 53, 0, false}, core::Atom{"H", {0, 0, 3}, 1, 0, true}};
  const PreparedBasis pb = PreparedBasis::create(m, b);
  // The 28 core electrons of the ECP come off the nuclear charge: 53 - 28 = 25. The ghost has
  // charge 0 yet still brings its two shells, as the tables below show.
  EXPECT_EQ(pb.atoms[0].charge, 25.0);
  EXPECT_EQ(pb.atoms[1].charge, 0.0);
  EXPECT_EQ(pb.shell_dims, (std::vector<std::size_t>{5, 7, 6, 10}));
  EXPECT_EQ(pb.shell_atom, (std::vector<std::size_t>{0, 0, 1, 1}));
}

TEST(PreparedBasis, Errors) {
  core::Molecule m = water();
  core::BasisSet b = cc_pvdz();
  b.name = "sto-3g";
  // Erasing the key is an error, unlike the cleared list at the end of this test, where the key
  // stays and the atom simply adds nothing.
  b.shells.erase(8);
  try {
    PreparedBasis::create(m, b);
    FAIL();
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Basis);
    EXPECT_STREQ(e.what(), "basis error: no basis shells for Z=8 (O) in \"sto-3g\"");
  }
  b = cc_pvdz();
  // Leaves one coefficient fewer than exponents in hydrogen's first shell, which must be refused.
  b.shells[1][0].coefficients.pop_back();
  EXPECT_THROW(PreparedBasis::create(m, b), QuelixError);
  // An element with an empty entry adds no shells.
  b = cc_pvdz();
  // Both hydrogens drop out and oxygen's six shells remain.
  b.shells[1].clear();
  EXPECT_EQ(PreparedBasis::create(m, b).nshells, 6u);
}

TEST(PreparedBasis, MoveKeepsOneOwner) {
  PreparedBasis a = PreparedBasis::create(water(), cc_pvdz());
  BasisHandle* h = a.handle;
  PreparedBasis b = std::move(a);
  EXPECT_EQ(b.handle, h);
  // The source must give the handle up, so that two objects never hold the same one.
  EXPECT_EQ(a.handle, nullptr);
}

}  // namespace
}  // namespace quelix::integrals
