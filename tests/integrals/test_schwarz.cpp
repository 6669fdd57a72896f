// Schwarz bounds of shell pairs.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/core/g94.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/schwarz.hpp"
#include "molecules.hpp"
#include "test_paths.hpp"

namespace qi = quelix::integrals;
namespace qc = quelix::core;
using quelix::Mat;

namespace {

using quelix_test::atom;
using quelix_test::water;

// Checks the matrix from schwarz(), whose entry Q_ij is the square root of the largest |(ab|ab)|
// in a shell pair, raised to kSchwarzFloor where it falls below. The bounds are tested against
// every quartet of a small molecule, a closed form for one s shell, and a direct evaluation from
// the definition for several operators and thread counts. The last test lists operator kinds that
// are refused.
const std::string kData = std::string(QUELIX_TEST_DATA) + "/one_electron/";

// Stricter than ==: memcmp tells 0.0 from -0.0 and accepts NaNs with equal bits. The shape test
// must come first, since the byte count is taken from a alone.
bool bit_equal(const Mat& a, const Mat& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// The bound from its definition: sqrt of the largest |(ab|ab)| of the pair's block.
double reference_bound(qi::Engine& e, const qi::PreparedBasis& pb, std::size_t i, std::size_t j) {
  const auto b = e.compute_quartet(pb, i, j, i, j);
  // An empty block has no elements to search, so the pair gets the floor value.
  if (b.empty()) return qi::kSchwarzFloor;
  const std::size_t ni = pb.shell_dims[i], nj = pb.shell_dims[j];
  // The block is stored with the last index fastest, and only elements with equal bra and ket
  // functions are read. For ni = 1, nj = 3, a = 0, c = 2 the index is ((0 + 2) * 1 + 0) * 3 + 2 =
  // 8, the last of 9.
  double m = 0.0;
  for (std::size_t a = 0; a < ni; ++a)
    for (std::size_t c = 0; c < nj; ++c)
      m = std::max(m, std::abs(b[((a * nj + c) * ni + a) * nj + c]));
  return std::max(std::sqrt(m), qi::kSchwarzFloor);
}

}  // namespace

// Every (mu nu|lambda sigma) of water / aug-cc-pVDZ lies within Q_ij Q_kl of its shells.
TEST(Schwarz, BoundsEveryQuartetOfWaterAugCcPvdz) {
  const auto pb = qi::PreparedBasis::create(water(), qc::load_g94(kData + "aug-cc-pvdz-ho.gbs"));
  ASSERT_EQ(pb.nbasis, 41u);
  const Mat q = qi::schwarz(qi::Operator::coulomb(), pb);
  ASSERT_EQ(q.rows(), static_cast<Eigen::Index>(pb.nshells));
  // The transpose is copied into a Mat of its own because bit_equal reads raw storage.
  EXPECT_TRUE(bit_equal(q, Mat(q.transpose())));
  EXPECT_GE(q.minCoeff(), qi::kSchwarzFloor);
  qi::Engine e = qi::Engine::new_2e(qi::Operator::coulomb(), pb, qi::kNoScreening);
  std::size_t checked = 0;
  for (std::size_t i = 0; i < pb.nshells; ++i)
    for (std::size_t j = 0; j < pb.nshells; ++j)
      for (std::size_t k = 0; k < pb.nshells; ++k)
        for (std::size_t l = 0; l < pb.nshells; ++l) {
          const auto b = e.compute_quartet(pb, i, j, k, l);
          // If the engine returns an empty block, m stays at 0.
          double m = 0.0;
          for (double v : b) m = std::max(m, std::abs(v));
          const double bound = q(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) *
                               q(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(l));
          // By the Cauchy-Schwarz inequality the bound can be met exactly, for example when (k, l)
          // is (i, j). Squaring a rounded square root may then land just below the integral, hence
          // the slack.
          EXPECT_LE(m, bound * (1 + 1e-12)) << i << " " << j << " " << k << " " << l;
          ++checked;
        }
  EXPECT_EQ(checked, pb.nshells * pb.nshells * pb.nshells * pb.nshells);
}

// The diagonal of one s shell is sqrt((ss|ss)); for one normalised primitive of exponent
// a the closed form is (ss|ss) = 2 sqrt(a / pi).
TEST(Schwarz, SingleSShellDiagonal) {
  qc::BasisSet b;
  b.shells[1] = {qc::Shell{{0.9}, {1.0}, 0, false}};
  qc::Molecule m;
  m.atoms = {atom("H", 1, 0, 0, 0)};
  const auto pb = qi::PreparedBasis::create(m, b);
  const Mat q = qi::schwarz(qi::Operator::coulomb(), pb);
  // For exponent 0.9, (ss|ss) is 2 * sqrt(0.28648), about 1.07047, and its root is about 1.0346.
  EXPECT_NEAR(q(0, 0), std::sqrt(2.0 * std::sqrt(0.9 / M_PI)), 1e-13);
}

// 63 shells run serially, 64 on the pool in chunks: both equal the definition, and the
// pool result does not depend on the thread count.
TEST(Schwarz, SerialAndParallelPathsAgree) {
  const qc::BasisSet b = qc::load_g94(kData + "cc-pvdz-ho.gbs");
  // Each hydrogen has three shells, so 21 atoms give 63 and 22 give 66, one size on each side of
  // the switch to the pool.
  for (int natoms : {21, 22}) {
    qc::Molecule chain;
    for (int k = 0; k < natoms; ++k)
      chain.atoms.push_back(atom("H", 1, 0.1 * (k % 3), 0.0, 0.9 * k));
    const auto pb = qi::PreparedBasis::create(chain, b);
    for (const qi::Operator& op : {qi::Operator::coulomb(), qi::Operator::erf_coulomb(0.4),
                                   qi::Operator::erfc_coulomb(0.4)}) {
      const Mat one = qc::pool::with_threads(1, [&] { return qi::schwarz(op, pb); });
      const Mat eight = qc::pool::with_threads(8, [&] { return qi::schwarz(op, pb); });
      EXPECT_TRUE(bit_equal(one, eight));
      EXPECT_TRUE(bit_equal(one, Mat(one.transpose())));
      qi::Engine e = qi::Engine::new_2e(op, pb, qi::kNoScreening);
      // The lower triangle is enough: the exact symmetry check above covers the rest, and the
      // bitwise match carries the result over to eight threads. EXPECT_EQ allows no tolerance, so
      // the reference uses the same (ij|ij) quartet with j <= i.
      for (std::size_t i = 0; i < pb.nshells; ++i)
        for (std::size_t j = 0; j <= i; ++j)
          EXPECT_EQ(one(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)),
                    reference_bound(e, pb, i, j));
    }
  }
}

// The set accepted here is narrower than libint_supported: Yukawa passes that test but schwarz()
// still refuses it. Both the error kind and the full message are pinned.
TEST(Schwarz, OtherOperatorKindsAreRefused) {
  qc::BasisSet b;
  b.shells[1] = {qc::Shell{{0.9}, {1.0}, 0, false}};
  qc::Molecule m;
  m.atoms = {atom("H", 1, 0, 0, 0)};
  const auto pb = qi::PreparedBasis::create(m, b);
  struct Case {
    qi::Operator op;
    const char* text;
  };
  const Case cases[] = {
      {qi::Operator::plain(qi::OperatorKind::Yukawa, 0.5), "operator Yukawa not implemented"},
      {qi::Operator::terf(0.5, 1.0), "operator Terf not implemented"},
      {qi::Operator::terfc(0.5, 1.0), "operator Terfc not implemented"},
  };
  for (const Case& c : cases) {
    try {
      qi::schwarz(c.op, pb);
      FAIL() << c.text;
    } catch (const quelix::QuelixError& e) {
      EXPECT_EQ(e.kind(), quelix::ErrorKind::Libint);
      EXPECT_EQ(e.message(), c.text);
    }
  }
}
