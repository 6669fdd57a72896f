// The QM/MM partition: region selection, link hydrogens, boundary-charge schemes, the
// embedding-charge order and rebuilding at new coordinates, with their refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "qmmm_fixtures.hpp"
#include "quelix/core/error.hpp"
#include "quelix/mm/qmmm_system.hpp"

namespace {

namespace mm = quelix::mm;
using quelix::Mat;
using quelix_test::error_text;
using quelix_test::qmmm_atom;

// A chain C0-C1-C2 with C2 bonded to three MM neighbours 3, 4, 5.
std::vector<mm::QmmmAtom> branched() {
  // The coordinates and charges feed every number checked below: the carbons sit 2.9 apart on x,
  // and with atoms 0 and 1 in the QM region the MM charges are -0.3, 0.05, 0.07 and 0.11, which
  // sum to -0.07.
  return {qmmm_atom("C", 6, 0.0, 0.0, 0.0), qmmm_atom("C", 6, 2.9, 0.0, 0.0, 0.1),
          qmmm_atom("C", 6, 5.8, 0.0, 0.0, -0.3), qmmm_atom("H", 1, 6.8, 1.7, 0.0, 0.05),
          qmmm_atom("H", 1, 6.8, -1.0, 1.5, 0.07), qmmm_atom("H", 1, 6.8, -0.9, -1.6, 0.11)};
}
// With QM atoms {0, 1} only bond 1-2 crosses the boundary. The last three bonds give host atom 2
// the MM neighbours that receive its charge in the redistribution schemes.
const std::vector<mm::IndexPair> kBonds = {{0, 1}, {1, 2}, {2, 3}, {2, 4}, {2, 5}};

TEST(QmmmSystem, SelectionForms) {
  const auto atoms = branched();
  // Repeated, unsorted indices.
  auto s = mm::QmmmSystem::create(atoms, mm::SelectIndices{{1, 0, 1}}, 0, 1);
  // The index list comes back sorted and without the duplicate, and the MM list is its complement
  // in ascending order.
  EXPECT_EQ(s.qm_indices, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(s.mm_indices, (std::vector<std::uint64_t>{2, 3, 4, 5}));
  // A distance equal to the radius is inside; measured from the seeds only.
  s = mm::QmmmSystem::create(atoms, mm::SelectWithinRadius{{0}, 2.9}, 0, 1);
  // Atom 1 lies at exactly 2.9 and is taken. Atom 2 is 2.9 from atom 1 but 5.8 from the seed, so
  // the selection does not grow outward from atoms it has just added.
  EXPECT_EQ(s.qm_indices, (std::vector<std::uint64_t>{0, 1}));
  s = mm::QmmmSystem::create(atoms, mm::SelectWithinRadius{{0}, -0.0}, 0, 1);
  // Negative zero passes the >= 0 check on the radius, and the seed, at distance 0, still selects
  // itself.
  EXPECT_EQ(s.qm_indices, (std::vector<std::uint64_t>{0}));
  // A residue with one atom inside pulls in all of its atoms, even far ones.
  s = mm::QmmmSystem::create(
      atoms, mm::SelectWithinRadiusWholeResidues{{0}, {0, 1, 1, 2, 2, 1}, 1.0}, 0, 1);
  EXPECT_EQ(s.qm_indices, (std::vector<std::uint64_t>{0}));
  s = mm::QmmmSystem::create(
      atoms, mm::SelectWithinRadiusWholeResidues{{0}, {0, 1, 1, 2, 2, 1}, 3.0}, 0, 1);
  // At radius 3.0 atom 1 is inside, so the rest of residue 1 follows: atom 2 at 5.8 and atom 5 at
  // about 7.0. Atoms 3 and 4 belong to residue 2, which has no atom inside, and stay MM.
  EXPECT_EQ(s.qm_indices, (std::vector<std::uint64_t>{0, 1, 2, 5}));
  ASSERT_TRUE(s.residue_ids);
  // Every atom QM: no MM atoms, valid.
  s = mm::QmmmSystem::create(atoms, mm::SelectIndices{{0, 1, 2, 3, 4, 5}}, 0, 1);
  EXPECT_TRUE(s.mm_indices.empty());
}

TEST(QmmmSystem, RefusedConstructions) {
  const auto atoms = branched();
  struct Case {
    std::function<void()> f;
    std::string text;
  };
  // The first case also has an out-of-range index, since 0 is not valid for zero atoms, so its
  // text fixes that the empty list is reported before the index is checked.
  const Case cases[] = {
      {[&] { mm::QmmmSystem::create({}, mm::SelectIndices{{0}}, 0, 1); },
       "QmmmSystem::new: empty atom list"},
      {[&] { mm::QmmmSystem::create(atoms, mm::SelectIndices{{0}}, 0, 0); },
       "QmmmSystem::new: multiplicity must be >= 1 (2S+1)"},
      {[&] { mm::QmmmSystem::create(atoms, mm::SelectIndices{{6}}, 0, 1); },
       "QmmmSystem::new: QM index 6 out of range (structure has 6 atoms)"},
      {[&] { mm::QmmmSystem::create(atoms, mm::SelectWithinRadius{{}, 1.0}, 0, 1); },
       "QmmmSystem::new: WithinRadius selection needs at least one seed atom"},
      {[&] { mm::QmmmSystem::create(atoms, mm::SelectWithinRadius{{0}, NAN}, 0, 1); },
       "QmmmSystem::new: radius must be finite and >= 0, got NaN"},
      {[&] { mm::QmmmSystem::create(atoms, mm::SelectWithinRadius{{0}, -1.5}, 0, 1); },
       "QmmmSystem::new: radius must be finite and >= 0, got -1.5"},
      {[&] { mm::QmmmSystem::create(atoms, mm::SelectWithinRadius{{9}, 1.0}, 0, 1); },
       "QmmmSystem::new: seed index 9 out of range (structure has 6 atoms)"},
      {[&] {
         mm::QmmmSystem::create(atoms, mm::SelectWithinRadiusWholeResidues{{0}, {1, 2}, 1.0}, 0, 1);
       },
       "QmmmSystem::new: residue_ids has 2 entries, expected 6 (one per atom)"},
      {[&] { mm::QmmmSystem::create(atoms, mm::SelectIndices{{}}, 0, 1); },
       "QmmmSystem::new: QM region is empty \u2014 nothing to solve"},
  };
  // The prefix shared by all messages is added here, so the table holds only the part that
  // differs.
  for (const Case& c : cases) EXPECT_EQ(error_text(c.f), "General error: " + c.text);
}

TEST(QmmmSystem, LinkAtomsCapCutBondsAndFollowMovedAtoms) {
  const auto s = mm::QmmmSystem::create(branched(), mm::SelectIndices{{0, 1}}, 0, 1);
  // The hydrogen goes at QM + scale * (MM - QM), here 2.9 + 0.5 * (5.8 - 2.9) = 4.35.
  const auto l = s.with_link_atoms(kBonds, 0.5);
  ASSERT_EQ(l.link_atoms.size(), 1u);
  EXPECT_EQ(l.link_atoms[0].qm_slot, 1u);
  // The host is given by its index in the full structure; within the MM list atom 2 would be entry
  // 0.
  EXPECT_EQ(l.link_atoms[0].mm_host, 2u);
  EXPECT_DOUBLE_EQ(l.link_atoms[0].position[0], 4.35);  // bond midpoint
  const quelix::core::Molecule mol = l.to_qm_molecule();
  // Two QM atoms plus one link hydrogen, which is appended after the real atoms and so has index
  // 2.
  ASSERT_EQ(mol.atoms.size(), 3u);
  EXPECT_EQ(mol.atoms[2].label, "H");
  EXPECT_TRUE(s.link_atoms.empty());  // the input is unchanged
  // No crossing bond: no link atom, the list is still remembered.
  const auto none = s.with_link_atoms({{2, 3}}, 0.7);
  EXPECT_TRUE(none.link_atoms.empty());
  EXPECT_TRUE(none.link_bonds);
  // Both ends of the interval are excluded, and NaN must be refused as well.
  for (double bad : {0.0, 1.0, std::nan("")})
    EXPECT_NE(error_text([&] { (void)s.with_link_atoms(kBonds, bad); })
                  .find("with_link_atoms: scale must be in (0,1)"),
              std::string::npos);
  EXPECT_EQ(error_text([&] { (void)s.with_link_atoms({{0, 6}}, 0.5); }),
            "General error: with_link_atoms: bond (0,6) out of range (structure has 6 atoms)");
  // Moved atoms: the hydrogen is placed again on the moved bond.
  Mat x = l.positions();
  x(2, 0) = 6.8;
  // Neither bonds nor scale are passed again: the system reuses those it remembered from
  // with_link_atoms. The bond now spans 2.9 to 6.8, which puts the hydrogen at 4.85.
  const auto moved = l.with_coordinates(x);
  EXPECT_DOUBLE_EQ(moved.link_atoms[0].position[0], 2.9 + 0.5 * 3.9);
  EXPECT_EQ(error_text([&] { (void)l.with_coordinates(Mat::Zero(6, 4)); }),
            "General error: with_coordinates: coords_full shape (6, 4) != (6, 3)");
  EXPECT_EQ(error_text([&] { (void)l.with_coordinates(Mat::Zero(7, 3)); }),
            "General error: with_coordinates: coords_full shape (7, 3) != (6, 3)");
}

// Sums what the QM region is embedded in: MM charges plus any boundary charges. The 0.1 on QM atom
// 1 is not part of it.
double total_charge(const mm::QmmmSystem& s) {
  double q = 0.0;
  for (const auto& c : s.active_charges()) q += c.charge;
  return q;
}

// Taken about the origin. Two charge sets can be compared this way independently of origin only
// because their totals agree.
mm::Vec3 dipole(const mm::QmmmSystem& s) {
  mm::Vec3 d{0, 0, 0};
  for (const auto& c : s.active_charges())
    for (int k = 0; k < 3; ++k) d[k] += c.charge * c.position[k];
  return d;
}

TEST(QmmmSystem, BoundarySchemesConserveChargeAndDipole) {
  const auto s = mm::QmmmSystem::create(branched(), mm::SelectIndices{{0, 1}}, 0, 1);
  const double q0 = total_charge(s);
  const auto rc = s.with_boundary_charges(kBonds, mm::BoundaryChargeScheme::RedistributedCharge);
  ASSERT_EQ(rc.boundary_charges.size(), 3u);
  // The host's -0.3 is split evenly over its three neighbours, one midpoint charge per
  // host-neighbour bond.
  for (const auto& b : rc.boundary_charges) EXPECT_NEAR(b.charge, -0.1, 1e-15);
  EXPECT_EQ(rc.charges[2], 0.0);
  EXPECT_NEAR(total_charge(rc), q0, 1e-14);
  // Midpoint charges follow every atom-centred charge.
  const auto targets = rc.boundary_targets();
  // Three neighbour atoms and three midpoints; the zeroed host is not a target.
  ASSERT_EQ(targets.size(), 6u);
  EXPECT_FALSE(targets[2].midpoint);
  EXPECT_TRUE(targets[3].midpoint);

  const auto rcd =
      s.with_boundary_charges(kBonds, mm::BoundaryChargeScheme::RedistributedChargeDipole);
  // Each midpoint carries twice the share, -0.2, and each neighbour gains +0.1 to compensate, so
  // the total stays -0.6 + 0.53 = -0.07.
  for (const auto& b : rcd.boundary_charges) EXPECT_NEAR(b.charge, -0.2, 1e-15);
  EXPECT_NEAR(rcd.charges[3], 0.05 + 0.1, 1e-15);
  EXPECT_NEAR(total_charge(rcd), q0, 1e-14);
  // The dipole of host plus neighbours is that of the unchanged charges.
  const mm::Vec3 d0 = dipole(s), d1 = dipole(rcd);
  // Per bond, -0.2 at the midpoint of host and neighbour plus +0.1 on the neighbour leaves -0.1
  // times the host position; three bonds give back the dipole of -0.3 on the host.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(d1[k], d0[k], 1e-13);

  const auto del = s.with_boundary_charges(kBonds, mm::BoundaryChargeScheme::DeleteHost);
  EXPECT_EQ(del.active_charges().size(), 3u);  // the host drops out
  // "keep" after "rc" restores every charge.
  const auto back = rc.with_boundary_charges(kBonds, mm::BoundaryChargeScheme::Keep);
  EXPECT_TRUE(back.boundary_charges.empty());
  // The host's charge is 0 in rc, so restoring it requires that the system keep the original
  // charges beside the modified ones.
  EXPECT_EQ(back.charges, s.charges);
  // The host's MM bonds missing from the list.
  EXPECT_EQ(error_text([&] {
              (void)s.with_boundary_charges({{1, 2}}, mm::BoundaryChargeScheme::RedistributedCharge);
            }),
            "General error: with_boundary_charges: host MM atom 2 has no MM neighbour in `bonds` "
            "to receive its charge (RedistributedCharge); pass the full bond list, or use "
            "DeleteHost if losing q = -0.3 is acceptable");
  EXPECT_EQ(error_text([&] { (void)mm::parse_boundary_scheme("RC"); }),
            "General error: unknown boundary charge scheme \"RC\"; expected one of \"keep\", "
            "\"delete-host\", \"rc\", \"rcd\"");
  // Names are matched exactly, with neither case folding nor trimming.
  EXPECT_THROW((void)mm::parse_boundary_scheme(" rc"), quelix::QuelixError);
  EXPECT_EQ(mm::parse_boundary_scheme("rcd"), mm::BoundaryChargeScheme::RedistributedChargeDipole);
}

TEST(QmmmSystem, EmbeddingChargesAndSites) {
  std::vector<mm::QmmmAtom> atoms = {
      qmmm_atom("O", 8, 0, 0, 0, 0.5, 0.0, 3.0),  // QM: neither charge nor site
      qmmm_atom("X", 0, 4, 0, 0, 0.2, 1.0),       // smeared
      qmmm_atom("X", 0, 5, 0, 0, -0.4, 0.0, 2.0), // point charge and site
      qmmm_atom("X", 0, 6, 0, 0, 0.0, 0.0, 0.0),  // nothing
  };
  const auto s = mm::QmmmSystem::create(atoms, mm::SelectIndices{{0}}, 0, 1);
  const auto pos = s.mm_charge_positions();
  ASSERT_EQ(pos.size(), 2u);
  EXPECT_EQ(pos[0][0], 4.0);
  EXPECT_EQ(pos[1][0], 5.0);
  const auto pot = s.to_external_potential();
  ASSERT_TRUE(pot);
  // The width decides the kind: atom 1 with width 1.0 becomes a smeared charge, atom 2 with width
  // 0 a point charge.
  ASSERT_EQ(pot->smeared_charges.size(), 1u);
  ASSERT_EQ(pot->point_charges.size(), 1u);
  EXPECT_EQ(pot->point_charges[0].charge, -0.4);
  // Sites are listed by full-structure index. Atom 0 has alpha 3.0 but is QM, and atom 3 has alpha
  // 0, so neither appears.
  EXPECT_EQ(s.polarizable_site_full_indices(), (std::vector<std::uint64_t>{2}));
  // Without link atoms there is no distance to report, and the result is empty rather than zero.
  EXPECT_FALSE(s.min_link_to_charge_distance());
  // A NaN or negative polarisability is refused, not dropped from the sites.
  for (const double bad : {static_cast<double>(NAN), -1.0}) {
    atoms[3].alpha = bad;
    EXPECT_EQ(error_text([&] { (void)mm::QmmmSystem::create(atoms, mm::SelectIndices{{0}}, 0, 1); }),
              "General error: QmmmSystem::new: atom 3 has polarizability alpha = " +
                  std::string(bad < 0.0 ? "-1" : "NaN") +
                  "; it must be finite and >= 0 (0: not polarizable)");
  }
  // No charge at all: no potential.
  const auto bare =
      mm::QmmmSystem::create({qmmm_atom("O", 8, 0, 0, 0), qmmm_atom("X", 0, 3, 0, 0)},
                             mm::SelectIndices{{0}}, 0, 1);
  EXPECT_FALSE(bare.to_external_potential());
  EXPECT_TRUE(bare.mm_charge_positions().empty());
}

}  // namespace
