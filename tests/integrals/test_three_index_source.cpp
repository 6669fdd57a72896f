// The three-index store (in memory or spilled to an anonymous file) and its dressing.
// The raw values themselves are checked against psi4 in test_threeindex.cpp; here every
// path must reproduce eri3_block exactly, or the in-memory dressing to rounding.

#include <gtest/gtest.h>

#include "internal_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../../src/integrals/spill_file.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "env_guard.hpp"
#include "molecules.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

using quelix_test::water;

using quelix_test::EnvGuard;

// Builds three-index stores in memory and on disk, reads them back through block callbacks, and
// compares them with a full tensor computed once per suite. The budget in bytes drives most tests:
// it decides both where a store is placed and how many rows a block holds, so it is often written
// as a multiple of the row size. Raw stores must match bit for bit, while dressed ones are
// compared exactly only where the arithmetic is exact. Tests of the Store fixture get a temporary
// directory of their own, whose listing shows whether a spill left a file. Other tests call the
// packing, transfer, free space and planning helpers directly.
std::size_t entries_in(const std::string& dir) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

// All blocks of a store, concatenated, with the offsets the callback saw.
struct Collected {
  std::vector<double> values;
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> rows;
};
// Runs one full pass and copies the values out inside the callback, so that they can be compared
// after the pass. The view holds full square slices, hence rows * nao * nao values per block,
// whatever the packed form of the store.
Collected collect(ThreeIndexSource& s) {
  Collected c;
  s.for_each_block([&](const Eri3BlockView& blk, std::size_t offset) {
    c.offsets.push_back(offset);
    c.rows.push_back(blk.rows);
    c.values.insert(c.values.end(), blk.data, blk.data + blk.rows * blk.nao * blk.nao);
  });
  return c;
}

// Holds the water basis pair, with 24 orbital and 84 auxiliary functions, and the full reference
// tensor, all shared by the suite. Only the temporary directory and the TMPDIR setting are made
// anew for each test.
class Store : public testing::WaterWithAux {
 protected:
  static void SetUpTestSuite() {
    core::init_threading();
    build("cc-pvdz", "cc-pvdz-ri");
    full_ = new Eri3Array(eri3_tensor(Operator::coulomb(), *obs_, *aux_));
  }
  static void TearDownTestSuite() {
    delete full_;
    release();
  }
  // TMPDIR must be set before a test builds a store, since a spilling build looks up the directory
  // at that time.
  void SetUp() override {
    char templ[] = "/tmp/quelix-store-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    tmpdir_ = templ;
    env_ = std::make_unique<EnvGuard>("TMPDIR", tmpdir_.c_str());
  }
  // The variable is restored before its directory goes away. The removal works only on an empty
  // directory, so it deletes no spill file that a test left behind.
  void TearDown() override {
    env_.reset();
    ::rmdir(tmpdir_.c_str());
  }
  // Rows [p0, p1) of the full tensor.
  std::vector<double> rows_of(std::size_t p0, std::size_t p1) const {
    const std::size_t n2 = nao() * nao();
    return std::vector<double>(full_->data.begin() + p0 * n2, full_->data.begin() + p1 * n2);
  }
  static std::size_t nao() { return obs_->nbasis; }
  // Size of a full square row: 24 * 24 * 8 = 4608 bytes. Block sizes follow from this, although a
  // stored row has only 300 pairs, or 2400 bytes.
  static std::uint64_t row_bytes() { return nao() * nao() * 8; }

  static inline Eri3Array* full_ = nullptr;
  std::string tmpdir_;
  std::unique_ptr<EnvGuard> env_;
};

TEST_F(Store, BudgetDecidesPlacement) {
  // Water keeps every pair: a row in memory is the lower triangle, 24*25/2 values.
  const std::uint64_t needed = 81 * 300 * 8;
  // The budget equals the packed size of 194400 bytes exactly. The limit is inclusive, so the
  // store stays in memory; the build below has one byte less and spills.
  ThreeIndexSource in = ThreeIndexSource::build_band(Operator::coulomb(), *obs_, *aux_, needed, 3, 84);
  EXPECT_EQ(in.storage(), StorageKind::InCore);
  // In memory the whole band forms a single block.
  EXPECT_EQ(in.block_naux(), 81u);
  EXPECT_EQ(in.naux(), 84u);
  EXPECT_EQ(in.npairs(), 300u);
  EXPECT_EQ(in.packed_bytes(), needed);
  EXPECT_EQ(in.buffer().size(), 81u * 300u);
  ThreeIndexSource sp = ThreeIndexSource::build_band(Operator::coulomb(), *obs_, *aux_, needed - 1, 3, 84);
  EXPECT_EQ(sp.storage(), StorageKind::Spill);
  // floor(budget/2 / row bytes) rows per block.
  EXPECT_EQ(sp.block_naux(), static_cast<std::size_t>((needed - 1) / 2 / row_bytes()));

  const Collected a = collect(in);
  // Offsets are absolute auxiliary indices, so a band starting at 3 reports 3 and not 0.
  EXPECT_EQ(a.offsets, std::vector<std::size_t>{3});
  EXPECT_TRUE(a.values == rows_of(3, 84));
}

TEST_F(Store, SpilledStoreReadsBackBitIdenticalAndLeavesNoFile) {
  {
    ThreeIndexSource s = ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, 0);
    EXPECT_EQ(s.storage(), StorageKind::Spill);
    // A budget of zero still gives one row per block, as a pass could not advance otherwise.
    EXPECT_EQ(s.block_naux(), 1u);
    EXPECT_EQ(entries_in(tmpdir_), 0u);  // the file has no name
    // The second pass shows that reading starts again at the beginning of the file.
    for (int pass = 0; pass < 2; ++pass) {
      const Collected c = collect(s);
      ASSERT_EQ(c.offsets.size(), 84u);
      for (std::size_t k = 0; k < 84; ++k) EXPECT_EQ(c.offsets[k], k);
      EXPECT_TRUE(c.values == full_->data);  // both triangles, bit for bit
    }
  }
  EXPECT_EQ(entries_in(tmpdir_), 0u);
}

TEST_F(Store, BlockEdgesAndOffsets) {
  // 4 rows per block: budget of 8 rows, band of 81 rows.
  ThreeIndexSource s =
      ThreeIndexSource::build_band(Operator::coulomb(), *obs_, *aux_, 8 * row_bytes() + 7, 3, 84);
  // The budget is 36871 bytes; half of it is 18435, which holds four rows of 4608 bytes. The 7
  // spare bytes must not change the count.
  ASSERT_EQ(s.block_naux(), 4u);
  const auto edges = s.block_edges();
  // 81 rows make 20 blocks of four and a last block of one row.
  ASSERT_EQ(edges.size(), 21u);
  EXPECT_EQ(edges.front(), (std::pair<std::size_t, std::size_t>{3, 7}));
  EXPECT_EQ(edges.back(), (std::pair<std::size_t, std::size_t>{83, 84}));
  const Collected c = collect(s);
  ASSERT_EQ(c.offsets.size(), 21u);
  for (std::size_t k = 0; k < 21; ++k) {
    EXPECT_EQ(c.offsets[k], edges[k].first);
    EXPECT_EQ(c.rows[k], edges[k].second - edges[k].first);
  }
  EXPECT_TRUE(c.values == rows_of(3, 84));

  // An empty band needs no bytes, so it fits even a zero budget and stays in memory. Its block
  // size is still one, which keeps divisions by it valid, but no callback is made.
  ThreeIndexSource e = ThreeIndexSource::build_band(Operator::coulomb(), *obs_, *aux_, 0, 5, 5);
  EXPECT_EQ(e.storage(), StorageKind::InCore);
  EXPECT_EQ(e.block_naux(), 1u);
  EXPECT_TRUE(e.block_edges().empty());
  EXPECT_TRUE(collect(e).offsets.empty());
}

TEST_F(Store, FailingCallbackEndsThePassAndTheNextPassStartsOver) {
  ThreeIndexSource s = ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, 20 * row_bytes());
  ASSERT_EQ(s.block_naux(), 10u);
  int calls = 0;
  try {
    s.for_each_block([&](const Eri3BlockView&, std::size_t) {
      // The exception leaves from the second block, so a spilled pass is cut off with the file
      // position somewhere in the middle.
      if (++calls == 2) throw QuelixError::general("stop");
    });
    ADD_FAILURE() << "no error";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.message(), "stop");
  }
  // No further block may be delivered after the exception.
  EXPECT_EQ(calls, 2);
  const Collected c = collect(s);
  // 84 rows at ten per block give nine blocks, so the new pass began at the first row and not
  // where the failed one stopped.
  EXPECT_EQ(c.offsets.size(), 9u);
  EXPECT_TRUE(c.values == full_->data);
}

TEST_F(Store, SpilledBuildDoesNotDependOnThreadCount) {
  auto read = [&](int threads) {
    // The build and the read both run inside the pool setting, so either one would reveal a
    // dependence on the thread count.
    return core::pool::with_threads(threads, [&] {
      ThreeIndexSource s = ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, 6 * row_bytes());
      return collect(s).values;
    });
  };
  EXPECT_TRUE(read(1) == read(8));
}

TEST_F(Store, SpillWarningOnceAndTraceLine) {
  { ThreeIndexSource first = ThreeIndexSource::build_band(Operator::coulomb(), *obs_, *aux_, 0, 0, 2); }
  // The warning is issued once, and the build above has used it up if an earlier test had not. The
  // captured output of the second build can therefore be compared as a whole.
  EnvGuard trace("QUELIX_OOC_TRACE", "1");
  ::testing::internal::CaptureStderr();
  { ThreeIndexSource second = ThreeIndexSource::build_band(Operator::coulomb(), *obs_, *aux_, 0, 0, 2); }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[quelix] warning: 3-index tensor"), std::string::npos) << err;
  // Two rows take 2 * 300 * 8 = 4800 bytes, which prints as 0.00GB. The trace gives the full
  // auxiliary size of 84 beside the band that was built.
  EXPECT_EQ(err, "[OOC build] naux=84 band=[0,2) nao=24 needed=0.00GB budget=0.00GB -> Spill\n");
}

TEST_F(Store, MissingTemporaryDirectoryIsAnError) {
  // This inner guard overrides the fixture's directory until the test ends, then gives it back.
  EnvGuard tmp("TMPDIR", (tmpdir_ + "/missing").c_str());
  try {
    (void)ThreeIndexSource::build_band(Operator::coulomb(), *obs_, *aux_, 0, 0, 2);
    ADD_FAILURE() << "no error";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.message(), "tempfile: No such file or directory (os error 2)");
  }
}

TEST_F(Store, EngineErrorOfASpilledBuildLeavesNothing) {
  const Operator bad = Operator::plain(OperatorKind::Cgtg);
  // The first build goes the in-memory way and the second the spilled way, because the error must
  // come out of both.
  EXPECT_THROW(ThreeIndexSource::build(bad, *obs_, *aux_, 1ULL << 30), QuelixError);
  try {
    (void)ThreeIndexSource::build(bad, *obs_, *aux_, 0);
    ADD_FAILURE() << "no error";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Libint);
  }
  // After the failure in the spilled build, its temporary file must be gone too.
  EXPECT_EQ(entries_in(tmpdir_), 0u);
}

TEST(Spill, FreeSpaceRule) {
  const std::uint64_t margin = 2'000'000'000;  // 2 % of 10 GB is less than 2 GB
  // The need plus the margin equals the free space exactly and is accepted; one more byte below is
  // refused.
  EXPECT_NO_THROW(check_spill_space(1000, 1000 + margin, "/scratch"));
  try {
    check_spill_space(1001, 1000 + margin, "/scratch");
    ADD_FAILURE() << "no error";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::General);
    EXPECT_EQ(e.message().rfind("3-index disk spill needs 0.00 GB in /scratch but only 2.00 GB is free "
                                "there (a 2.00 GB safety margin",
                                0),
              0u)
        << e.message();
  }
  // Above 100 GB free, the margin is 2 % of it.
  const std::uint64_t free_bytes = 500'000'000'000;
  // 2 % of 500 GB is 10 GB, so 490 GB may be written and a single byte more is refused.
  EXPECT_NO_THROW(check_spill_space(free_bytes - 10'000'000'000, free_bytes, "/d"));
  // The sum of need and margin must not overflow: a wrapped total would look tiny and pass the
  // check.
  EXPECT_THROW(check_spill_space(free_bytes - 10'000'000'000 + 1, free_bytes, "/d"), QuelixError);
  // Saturating sum: an absurd need is refused, never wrapped.
  EXPECT_THROW(check_spill_space(UINT64_MAX, UINT64_MAX - 1, "/d"), QuelixError);
  // Uses the real free space of the temporary directory. About 9.2e18 bytes is more than a disk
  // there can offer, so the outcome does not depend on the machine.
  EXPECT_THROW(preflight_spill(UINT64_MAX / 2), QuelixError);
}

TEST(Spill, ExactTransfersOrClearErrors) {
  // This Linux device accepts an open but fails each write with ENOSPC, so a full disk can be
  // tested without filling one.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const std::vector<double> data(1000, 1.0);
  try {
    detail::write_exact(full, data.data(), data.size() * 8, "spill write");
    ADD_FAILURE() << "no error";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.message(), "spill write: No space left on device (os error 28)");
  }
  ::close(full);

  char templ[] = "/tmp/quelix-short-XXXXXX";
  const int fd = ::mkstemp(templ);
  ASSERT_GE(fd, 0);
  ::unlink(templ);
  // Only 80 bytes, ten doubles, are written, while the read below asks for 160. It must fail at
  // the end of the file instead of returning a half-filled buffer.
  detail::write_exact(fd, data.data(), 80, "spill write");
  // The write left the position at the end of the file; without the rewind the read would find no
  // data at all and the partial case would go untested.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  std::vector<double> back(20);
  try {
    detail::read_exact(fd, back.data(), 160, "spill read");
    ADD_FAILURE() << "no error";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.message().rfind("spill read: failed to fill whole buffer", 0), 0u) << e.message();
  }
  ::close(fd);
}

TEST(Spill, PackedRowLayout) {
  // nao = 2: each row is (0,0), (1,0), (1,1).
  const std::vector<double> full = {1, 2, 2, 3, 4, 5, 5, 6};
  std::vector<double> packed(6);
  pack_lower_triangle(full.data(), 2, 2, packed.data());
  EXPECT_EQ(packed, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // The fill value of -1 would show up in any element that unpacking fails to write.
  std::vector<double> back(8, -1.0);
  unpack_lower_triangle(packed.data(), 2, 2, back.data());
  EXPECT_EQ(back, full);
  // In place both ways, on a larger random symmetric set.
  const std::size_t nao = 7, rows = 5;
  // The fixed seed makes the values the same in each run.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> sym(rows * nao * nao);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t m = 0; m < nao; ++m)
      for (std::size_t n = 0; n <= m; ++n)
        sym[(r * nao + m) * nao + n] = sym[(r * nao + n) * nao + m] = u(rng);
  std::vector<double> buf = sym;
  // Packing in place must read each value before the shorter output reaches its position.
  pack_lower_triangle(buf.data(), nao, rows, buf.data());
  std::vector<double> ref(rows * nao * (nao + 1) / 2);
  pack_lower_triangle(sym.data(), nao, rows, ref.data());
  // Only the first 5 * 28 = 140 values are compared; what lies behind them in the buffer is left
  // over from the square form.
  EXPECT_TRUE(std::equal(ref.begin(), ref.end(), buf.begin()));
  // Unpacking in place has to work from the end. Square row 0 fills positions 0 to 48 while packed
  // row 1 starts at 28, so going forward would overwrite rows not yet read.
  unpack_lower_triangle(buf.data(), nao, rows, buf.data());
  EXPECT_EQ(buf, sym);
}

// --- packed rows on a system with distant parts ----------------------------------------

// Two waters 20 Angstrom apart: the pairs between them are far below the screening bound.
class DistantPair : public ::testing::Test {
 protected:
  // The second molecule is a copy shifted along z, with the distance converted because positions
  // are in Bohr. The joint system has 48 orbital and 168 auxiliary functions. The four objects are
  // owned by the static pointers until the suite ends.
  static void SetUpTestSuite() {
    core::init_threading();
    const double b = core::kBohrPerAngstrom;
    core::Molecule m = water();
    for (const core::Atom& a : water().atoms) {
      core::Atom c = a;
      c.position[2] += 20.0 * b;
      m.atoms.push_back(c);
    }
    mol_ = new core::Molecule(m);
    obs_ = new PreparedBasis(PreparedBasis::create(*mol_, core::bundled("cc-pvdz")));
    aux_ = new PreparedBasis(PreparedBasis::create(*mol_, core::bundled("cc-pvdz-ri")));
    full_ = new Eri3Array(eri3_tensor(Operator::coulomb(), *obs_, *aux_));
  }
  static void TearDownTestSuite() {
    delete full_;
    delete aux_;
    delete obs_;
    delete mol_;
  }
  static std::size_t nao() { return obs_->nbasis; }

  static core::Molecule* mol_;
  static PreparedBasis* obs_;
  static PreparedBasis* aux_;
  static Eri3Array* full_;
};
core::Molecule* DistantPair::mol_ = nullptr;
PreparedBasis* DistantPair::obs_ = nullptr;
PreparedBasis* DistantPair::aux_ = nullptr;
Eri3Array* DistantPair::full_ = nullptr;

// Collects the packed rows of one pass and checks on the way that blocks follow each other without
// gap or overlap, starting at the first row of the band.
std::vector<double> packed_rows(ThreeIndexSource& s) {
  std::vector<double> out;
  std::size_t want = s.band_start();
  s.for_each_packed_block([&](const Eri3PackedView& blk, std::size_t offset) {
    EXPECT_EQ(offset, want);
    want += blk.rows;
    out.insert(out.end(), blk.data, blk.data + blk.rows * blk.npairs());
  });
  return out;
}

TEST_F(DistantPair, KeepsTheSignificantPairsBitForBitAndDropsOnlyNegligibleOnes) {
  ThreeIndexSource s = ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, 1ULL << 30);
  ASSERT_EQ(s.storage(), StorageKind::InCore);
  const std::size_t n = nao(), nt = n * (n + 1) / 2;
  // Each water keeps its own pairs (2 x 24*25/2); nothing across 20 Angstrom survives.
  EXPECT_EQ(s.npairs(), 600u);
  // A complete lower triangle would have 48 * 49 / 2 = 1176 pairs, so about half are dropped.
  EXPECT_LT(s.npairs(), nt);
  EXPECT_EQ(s.packed_bytes(), 84u * 2 * 600 * 8);
  std::vector<char> kept(n * n, 0);
  for (std::size_t k = 0; k < s.npairs(); ++k) {
    // Each pair is listed once, with the larger index first; consumers may rely on this order.
    EXPECT_GE(s.pairs().mu[k], s.pairs().nu[k]);
    // Both orders are marked because the values checked below come from full square slices.
    kept[s.pairs().mu[k] * n + s.pairs().nu[k]] = 1;
    kept[s.pairs().nu[k] * n + s.pairs().mu[k]] = 1;
  }
  const Collected c = collect(s);
  ASSERT_EQ(c.values.size(), full_->data.size());
  double dropped_max = 0.0;
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    // The remainder gives the position within one slice, as the same pairs are kept for each
    // auxiliary row.
    if (kept[i % (n * n)]) {
      ASSERT_EQ(c.values[i], full_->data[i]) << i;
    } else {
      // Dropped pairs must read back as exact zeros, while their true size is tracked for the
      // threshold test after the loop.
      ASSERT_EQ(c.values[i], 0.0);
      dropped_max = std::max(dropped_max, std::abs(full_->data[i]));
    }
  }
  EXPECT_LT(dropped_max, ThreeIndexSource::kPairThreshold);
  // The packed view unpacks to the same slices.
  s.for_each_packed_block([&](const Eri3PackedView& blk, std::size_t) {
    std::vector<double> slices(3 * n * n, -1.0);
    // Unpacks three rows starting at row 5 of the block. The -1 fill proves that zeros are written
    // for dropped pairs too, not merely left in place.
    blk.unpack(5, 3, slices.data());
    EXPECT_TRUE(std::equal(slices.begin(), slices.end(), c.values.begin() + 5 * n * n));
  });
}

TEST_F(DistantPair, LowerUnpackWritesOnlyTheKeptLowerTriangles) {
  ThreeIndexSource s = ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, 1ULL << 30);
  const std::size_t n = nao();
  std::vector<char> kept(n * n, 0);
  // Unlike in the test above, only the lower position is marked, because the upper triangle has to
  // stay untouched.
  for (std::size_t k = 0; k < s.npairs(); ++k) kept[s.pairs().mu[k] * n + s.pairs().nu[k]] = 1;
  s.for_each_packed_block([&](const Eri3PackedView& blk, std::size_t) {
    std::vector<double> slices(3 * n * n, -1.0);
    blk.unpack_lower(5, 3, slices.data());
    for (std::size_t i = 0; i < slices.size(); ++i) {
      // Recovers the indices from the flat position: with n = 48, i = 100 gives mu = 2 and nu = 4.
      const std::size_t mu = (i % (n * n)) / n, nu = i % n;
      if (kept[mu * n + nu] && mu >= nu) {
        ASSERT_EQ(slices[i], full_->data[5 * n * n + i]) << i;
      } else {
        ASSERT_EQ(slices[i], -1.0) << i;  // dropped pairs and upper triangles untouched
      }
    }
  });
}

TEST_F(DistantPair, SpilledPackedRowsEqualTheRowsInMemory) {
  ThreeIndexSource in = ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, 1ULL << 30);
  ThreeIndexSource sp =
      ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, 10 * nao() * nao() * 8);
  ASSERT_TRUE(sp.spilled());
  // The budget of ten square rows gives blocks of five, half for the read buffer as in the other
  // spilled stores.
  EXPECT_EQ(sp.block_naux(), 5u);
  EXPECT_EQ(sp.npairs(), in.npairs());
  const std::vector<double> want = packed_rows(in);
  // In memory the buffer is the packed rows themselves, in order and without padding.
  EXPECT_TRUE(std::equal(want.begin(), want.end(), in.buffer().begin(), in.buffer().end()));
  for (int pass = 0; pass < 2; ++pass) EXPECT_TRUE(packed_rows(sp) == want);
  EXPECT_TRUE(collect(sp).values == collect(in).values);
  // A dressed store keeps the raw store's pairs, in memory and spilled.
  const Mat m = Mat::Identity(168, 168) * 2.0;
  // The raw store is the spilled one in both rounds; only the place of the dressed result changes.
  for (std::uint64_t budget : {std::uint64_t{1} << 30, std::uint64_t{0}}) {
    ThreeIndexSource d = ThreeIndexSource::build_dressed(sp, m, budget);
    EXPECT_EQ(d.spilled(), budget == 0);
    EXPECT_EQ(d.npairs(), in.npairs());
    const std::vector<double> got = packed_rows(d);
    ASSERT_EQ(got.size(), want.size());
    // Doubling is exact in binary floating point and the zero matrix elements add nothing, so no
    // tolerance is needed.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 2.0 * want[i]);
  }
}

TEST_F(DistantPair, PlacementFollowsThePackedSize) {
  // 806400 bytes for the packed rows, where full square rows would take 3096576. Fitting exactly
  // within this budget shows that dropped pairs are not counted.
  const std::uint64_t needed = 168 * 600 * 8;
  EXPECT_FALSE(ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, needed).spilled());
  EXPECT_TRUE(ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, needed - 1).spilled());
}

// --- dressing ------------------------------------------------------------------------

Mat random_matrix(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Mat m(n, n);
  for (Eigen::Index i = 0; i < m.rows(); ++i)
    for (Eigen::Index j = 0; j < m.cols(); ++j) m(i, j) = u(rng);
  return m;
}

TEST_F(Store, DressingWithIdentityReturnsTheRawStore) {
  // Multiplying by one and adding zeros changes no value, so the dressed rows can be compared
  // exactly with the raw ones.
  const Mat id = Mat::Identity(84, 84);
  ThreeIndexSource raw_in = ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, 1ULL << 30);
  ThreeIndexSource raw_sp = ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, 10 * row_bytes());
  ASSERT_FALSE(raw_in.spilled());
  ASSERT_TRUE(raw_sp.spilled());
  struct Case {
    ThreeIndexSource* raw;
    std::uint64_t budget;
    bool spilled_out;
  };
  // The four cases pair a raw store in memory or on disk with a result in memory or on disk. Nine
  // square rows, 41472 bytes, are less than the 180000 bytes of the 75 packed result rows, so the
  // third case spills.
  const Case cases[] = {{&raw_in, 1ULL << 30, false},
                        {&raw_sp, 1ULL << 30, false},
                        {&raw_in, 9 * row_bytes(), true},
                        {&raw_sp, 0, true}};
  for (const Case& c : cases) {
    ThreeIndexSource d = ThreeIndexSource::build_dressed_band(*c.raw, id, c.budget, 5, 80);
    EXPECT_EQ(d.spilled(), c.spilled_out);
    EXPECT_TRUE(collect(d).values == rows_of(5, 80));
  }
  // The local stores are still alive here, so even an open spill file must not appear in the
  // directory.
  EXPECT_EQ(entries_in(tmpdir_), 0u);
}

TEST_F(Store, InMemoryAndBlockedDressingAgree) {
  const Mat m = random_matrix(84, 11);
  ThreeIndexSource raw_in = ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, 1ULL << 30);
  // Fourteen square rows are far less than the packed tensor, so this store spills and is read
  // seven rows at a time.
  ThreeIndexSource raw_sp = ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, 14 * row_bytes());
  // Plain reference: B = M[p0:p1, :] * R.
  const ConstMatMap r(full_->data.data(), 84, static_cast<Eigen::Index>(nao() * nao()));
  // Rows 2 to 82 of the matrix act on the whole raw tensor: a dressed row mixes all 84 raw rows,
  // even when only a band of results is wanted.
  const Mat ref = m.middleRows(2, 81) * r;

  ThreeIndexSource in = ThreeIndexSource::build_dressed_band(raw_in, m, 1ULL << 30, 2, 83);
  ASSERT_FALSE(in.spilled());
  const Collected ci = collect(in);
  struct Case {
    ThreeIndexSource* raw;
    std::uint64_t budget;
  };
  // The in-memory result computed above is the fourth combination. These three have a spilled
  // source, a spilled result, or both, with differing block sizes.
  const Case cases[] = {{&raw_sp, 1ULL << 30}, {&raw_in, 12 * row_bytes()}, {&raw_sp, 7 * row_bytes()}};
  for (const Case& c : cases) {
    ThreeIndexSource b = ThreeIndexSource::build_dressed_band(*c.raw, m, c.budget, 2, 83);
    const Collected cb = collect(b);
    ASSERT_EQ(cb.values.size(), ci.values.size());
    if (b.spilled()) {
      std::size_t want = 2;
      for (std::size_t off : cb.offsets) {
        EXPECT_EQ(off, want);
        // Advances by the full block size; only the last block may be shorter, and no offset
        // follows it.
        want += b.block_naux();
      }
      EXPECT_EQ(b.block_naux(), dressing_block_naux(c.budget, nao()));
    }
    for (std::size_t k = 0; k < ci.values.size(); ++k) {
      // The paths add the 84 terms in different groupings, so they agree to rounding and not bit
      // for bit.
      ASSERT_NEAR(cb.values[k], ci.values[k], 1e-12);
      ASSERT_NEAR(ci.values[k], ref.data()[k], 1e-11);
    }
  }
}

TEST_F(Store, InMemoryDressingDoesNotDependOnThreadCount) {
  const Mat m = random_matrix(84, 5);
  ThreeIndexSource raw = ThreeIndexSource::build(Operator::coulomb(), *obs_, *aux_, 1ULL << 30);
  auto dress = [&](int threads) {
    return core::pool::with_threads(threads, [&] {
      ThreeIndexSource d = ThreeIndexSource::build_dressed(raw, m, 1ULL << 30);
      return collect(d).values;
    });
  };
  // Exact equality requires that the thread count does not change the order in which terms are
  // summed.
  EXPECT_TRUE(dress(1) == dress(8));
}

TEST_F(Store, DressingOfAPartialRawBandIsRefused) {
  // Holds rows 0 to 39 only. Each dressed row sums over all 84 raw rows, so a partial source would
  // give wrong numbers rather than fewer rows.
  ThreeIndexSource raw = ThreeIndexSource::build_band(Operator::coulomb(), *obs_, *aux_, 1ULL << 30, 0, 40);
  const Mat m = Mat::Identity(84, 84);
  EXPECT_INVARIANT_BROKEN(ThreeIndexSource::build_dressed(raw, m, 1ULL << 30),
                          "build_dressed_band requires a FULL raw source (all Q); got raw band [0,40)");
}

// The blocked dressing plans its blocks within the budget: the accumulator takes at most
// half of it, so together with a raw read buffer built under the same budget (also at
// most half) the step stays within the budget, whatever the thread count.
TEST(DressingPlan, StaysWithinBudget) {
  const std::size_t naos[] = {1, 24, 100, 513};
  const std::uint64_t budgets[] = {1ULL << 20, 123456789, 1ULL << 32};
  for (std::size_t nao : naos)
    for (std::uint64_t budget : budgets) {
      const std::uint64_t rb = static_cast<std::uint64_t>(nao) * nao * 8;
      // Two buffers need at least one row each. For nao = 513 a row takes 2105352 bytes, so the
      // budget of 1 MiB cannot hold them and is left out.
      if (2 * rb > budget) continue;
      const std::size_t blk = dressing_block_naux(budget, nao);
      // Rows of a raw read buffer planned under the same budget, by the rule the spilled stores
      // follow.
      const std::size_t raw_blk = static_cast<std::size_t>(budget / 2 / rb);
      EXPECT_LE((blk + raw_blk) * rb, budget) << nao << " " << budget;
      EXPECT_FALSE(blocked_dressing_overshoot_report(budget, false, 10 * blk, blk, nao).has_value());
      const std::size_t rows = static_cast<std::size_t>(budget / rb);
      EXPECT_FALSE(blocked_dressing_overshoot_report(budget, true, rows, blk, nao).has_value());
    }
  // A single row larger than the budget cannot fit: the report names the plan.
  const std::optional<std::string> r = blocked_dressing_overshoot_report(100, false, 3, 1, 24);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->find("DF dressing (blocked)"), std::string::npos);
  EXPECT_NE(r->find("dressing accum block"), std::string::npos);
  // The block size never falls to zero, or the blocked loop could not advance.
  EXPECT_EQ(dressing_block_naux(0, 24), 1u);
}

}  // namespace
}  // namespace quelix::integrals
