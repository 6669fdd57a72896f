// Spin-orbital blocks and the RI-MP3 energy of water against psi4.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mp2_systems.hpp"
#include "error_text.hpp"
#include "quelix/core/error.hpp"
#include "quelix/mp2/mp3.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/mp2/spinorbital.hpp"

namespace {

namespace integrals = quelix::integrals;
namespace mp2 = quelix::mp2;
namespace ri = quelix::ri;
namespace tensors = quelix::tensors;
using quelix::QuelixError;

// psi4 1.3.2 (Debian): energy('mp3') (dfocc), mp_type df, scf_type df,
// df_basis_scf def2-qzvpp-jkfit (the fitting set of def2-universal-jkfit),
// df_basis_cc cc-pVDZ-RI, basis cc-pVDZ, symmetry c1, no_com, no_reorient,
// e_convergence 1e-11, d_convergence 1e-9, geometry of mp2_systems.hpp in bohr:
// SCF -76.02673958358027, MP2 correlation -0.20396347868187092, MP3 correlation
// -0.21086080827946319, so the third-order correction is their difference.
constexpr double kDfScf = -76.02673958358027;
constexpr double kDfMp2 = -0.20396347868187092;
// About -0.0068973 Eh. It is compared with e_mp3, which holds the third-order term alone, while
// e_corr holds the sum of both orders.
constexpr double kDfMp3Correction = -0.21086080827946319 - -0.20396347868187092;

using quelix_test::error_text;

tensors::Tensor one(double g) {
  tensors::Tensor t;
  t.shape = {1, 1, 1, 1};
  t.data = {g};
  return t;
}

// Row-major lookup with the last index running fastest. In a block of shape {4, 4, 6, 6}, element
// (1, 2, 3, 4) sits at ((1 * 4 + 2) * 6 + 3) * 6 + 4 = 238. Indices are not checked against the
// shape.
double at(const tensors::Tensor& t, std::size_t i, std::size_t j, std::size_t k, std::size_t l) {
  return t.data[((i * t.shape[1] + j) * t.shape[2] + k) * t.shape[3] + l];
}

TEST(SpinOrbital, SameSpaceBlockOfOneOrbital) {
  // One spatial orbital becomes two spin orbitals, so the block has 2^4 = 16 elements.
  const tensors::Tensor w = mp2::asym_same(one(0.7), 1);
  ASSERT_EQ(w.data.size(), 16u);
  for (std::size_t p = 0; p < 2; ++p)
    for (std::size_t q = 0; q < 2; ++q)
      for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t s = 0; s < 2; ++s) {
          // With a single spatial orbital the index is just the spin. The direct term needs p == r
          // and q == s, the exchange term p == s and q == r. For p == q both apply or neither
          // does, and 0.7 - 0.7 leaves zero. Four elements survive: 0101 and 1010 with +0.7, 0110
          // and 1001 with -0.7.
          double want = 0.0;
          if (p != q && p == r && q == s) want = 0.7;
          if (p != q && p == s && q == r) want = -0.7;
          EXPECT_EQ(at(w, p, q, r, s), want) << p << q << r << s;
        }
}

TEST(SpinOrbital, OovvAntisymmetryAndTransposeTags) {
  tensors::Tensor v;
  v.shape = {2, 3, 2, 3};
  v.data.resize(36);
  // The filling is deliberately without the pair symmetry of real integrals: element (0,0,0,1) is
  // -0.1 but (0,1,0,0), at flat index 6, is 0.4. Antisymmetry in a and b must hold even so,
  // because it comes from subtracting the swapped term, and it holds exactly in floating point.
  for (std::size_t i = 0; i < 36; ++i) v.data[i] = 0.1 * static_cast<double>(i % 7) - 0.2;
  const tensors::Tensor g = mp2::asym_oovv(v, 2, 3);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t a = 0; a < 6; ++a) {
        EXPECT_EQ(at(g, i, j, a, a), 0.0);
        for (std::size_t b = 0; b < 6; ++b) EXPECT_EQ(at(g, i, j, a, b), -at(g, i, j, b, a));
      }
  ri::Mo3Array mo{2, 2, 3, std::vector<double>(12, 0.0)};
  // Distinct values make a misplaced element visible when the double transpose is compared with
  // the original data.
  for (std::size_t i = 0; i < 12; ++i) mo.data[i] = static_cast<double>(i);
  const mp2::BFactor b = mp2::build_b(mo, quelix::Mat::Identity(2, 2), mp2::IndexSpace::Occupied,
                                      mp2::IndexSpace::Virtual);
  EXPECT_EQ(b.tags[2], mp2::IndexSpace::Virtual);
  // The transpose swaps the last two axes and keeps the first, so shape {2, 2, 3} becomes {2, 3,
  // 2}. The tags have to move with their axes.
  const mp2::BFactor bt = mp2::transpose_b(b);
  EXPECT_EQ(bt.array.shape, (std::vector<std::size_t>{2, 3, 2}));
  EXPECT_EQ(bt.tags[1], mp2::IndexSpace::Virtual);
  EXPECT_EQ(bt.tags[2], mp2::IndexSpace::Occupied);
  EXPECT_EQ(mp2::transpose_b(bt).array.data, b.array.data);
}

TEST(Mp3, WaterOnADensityFittedReferenceMatchesPsi4) {
  const auto& w = quelix_test::water_df_rhf();
  // The perturbation energies depend on the reference orbitals, so the test stops here if the SCF
  // is not the density-fitted one psi4 used.
  ASSERT_NEAR(w.scf.energy, kDfScf, 1e-9);
  const mp2::Mp3Energies e =
      mp2::mp3_energy(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, 0, std::nullopt);
  EXPECT_NEAR(e.e_mp2, kDfMp2, 1e-8);
  EXPECT_NEAR(e.e_mp3, kDfMp3Correction, 1e-8);
  EXPECT_EQ(e.e_corr, e.e_mp2 + e.e_mp3);
  EXPECT_EQ(e.e_total, e.e_corr + e.e_hf);
  // A second check that does not rest on psi4: the second-order energy from the antisymmetrised
  // spin-orbital blocks must equal the one from the RI-MP2 routine.
  const auto ri = mp2::ri_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, {});
  EXPECT_NEAR(e.e_mp2, ri.e_corr, 1e-10);
}

TEST(Mp3, RefusalsAndFrozenCore) {
  const auto& w = quelix_test::water_rhf();
  EXPECT_EQ(error_text([&] {
              mp2::mp3_energy(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, 5,
                              std::nullopt);
            }),
            "General error: frozen_core = 5 freezes all 5 occupied orbitals — nothing left to "
            "correlate");
  // 16 (2*19)^4 = 33 362 176 bytes.
  EXPECT_EQ(error_text([&] {
              // One byte below the need. Both sizes print as 0.03 GB, so the message looks the
              // same on either side of the limit.
              mp2::mp3_energy(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, 0,
                              33362175);
            }),
            "General error: MP3 (no=5, nv=19 spatial; VVVV block over 38 spin-orbital virtuals) "
            "requires 0.03 GB; budget is 0.03 GB — raise [memory] budget_gb / "
            "QUELIX_MEM_BUDGET_GB or shrink the system");
  // The exact need is accepted. Freezing four orbitals leaves one occupied orbital to correlate
  // but does not shrink the VVVV block, whose size depends on the 38 virtual spin orbitals.
  const auto e = mp2::mp3_energy(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, 4,
                                 33362176);
  ri::RiMp2Config cfg;
  cfg.frozen_core = 4;
  const auto ri = mp2::ri_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, cfg);
  EXPECT_NEAR(e.e_mp2, ri.e_corr, 1e-10);
  // There is no reference value for this frozen-core case, so the third-order term is checked by
  // sign alone.
  EXPECT_LT(e.e_mp3, 0.0);
}

}  // namespace
