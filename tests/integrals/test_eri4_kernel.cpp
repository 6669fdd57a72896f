// The own four-centre Coulomb kernel against the integral library's code: every quartet of
// a few small systems in every shell order, values, block sizes and screened-out blocks.

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

using testing::formaldehyde;

struct Case {
  const char* name;
  core::Molecule mol;
  core::BasisSet basis;
  double precision;
  bool everywhere = true;  // also the single-primitive quartets the build leaves to the library
  bool portable = false;   // the portable code even where the vector code runs
  bool batch = false;      // through the batch entry (lane code for few primitive quartets)
};

// Every quartet (a b|c d) for one a, as a batch: shells, offsets, total size.
struct Batch {
  std::vector<int> shells;
  std::vector<std::size_t> offsets;
  std::size_t size = 0;
};

Batch batch_of(const PreparedBasis& pb, std::size_t a) {
  Batch b;
  for (std::size_t s2 = 0; s2 < pb.nshells; ++s2)
    for (std::size_t s3 = 0; s3 < pb.nshells; ++s3)
      for (std::size_t s4 = 0; s4 < pb.nshells; ++s4) {
        for (const std::size_t s : {a, s2, s3, s4}) b.shells.push_back(static_cast<int>(s));
        b.offsets.push_back(b.size);
        b.size += pb.shell_dims[a] * pb.shell_dims[s2] * pb.shell_dims[s3] * pb.shell_dims[s4];
      }
  return b;
}

// The batch computed in pieces of `piece` quartets from the last one back: a quartet meets
// other neighbours in its groups than in one forward pass.
std::vector<double> computed_backwards(Engine& e, const PreparedBasis& pb, const Batch& b,
                                       std::size_t piece, std::vector<std::uint8_t>& present) {
  std::vector<double> out(b.size, 0.0);
  const std::size_t n = b.offsets.size();
  present.assign(n, 0);
  for (std::size_t hi = n; hi > 0;) {
    const std::size_t lo = hi > piece ? hi - piece : 0;
    e.compute_quartets(pb, std::span<const int>(b.shells).subspan(4 * lo, 4 * (hi - lo)),
                       std::span<const std::size_t>(b.offsets).subspan(lo, hi - lo), out.data(),
                       std::span<std::uint8_t>(present).subspan(lo, hi - lo));
    hi = lo;
  }
  return out;
}

// Compares every quartet (a b|c d) of the two engines; returns the angular-momentum
// classes met (la, lb, lc, ld) on which the own kernel worked.
std::set<std::array<int, 4>> compare_all(const Case& c) {
  const PreparedBasis pb = PreparedBasis::create(c.mol, c.basis);
  Engine own = Engine::new_2e(Operator::coulomb(), pb, c.precision);
  Engine lib = Engine::new_2e(Operator::coulomb(), pb, c.precision);
  EXPECT_TRUE(own.use_own_kernel(true, c.everywhere, c.portable));
  EXPECT_FALSE(lib.use_own_kernel(false));
  std::vector<int> l(pb.nshells);
  for (std::size_t s = 0; s < pb.nshells; ++s) l[s] = pb.shell_l[s];
  std::set<std::array<int, 4>> classes;
  double worst = 0.0;
  std::size_t screened = 0, mismatched_screening = 0;
  if (c.batch) {
    // Each a's quartets in one batch against the library, and the same batch cut
    // otherwise: the values must be equal to the bit.
    Engine again = Engine::new_2e(Operator::coulomb(), pb, c.precision);
    EXPECT_TRUE(again.use_own_kernel(true, false, c.portable));
    std::size_t differing = 0;
    for (std::size_t a = 0; a < pb.nshells; ++a) {
      const Batch bt = batch_of(pb, a);
      const std::size_t n = bt.offsets.size();
      std::vector<double> got(bt.size, 0.0);
      std::vector<std::uint8_t> present(n, 0), present2;
      own.compute_quartets(pb, bt.shells, bt.offsets, got.data(), present);
      const std::vector<double> cut = computed_backwards(again, pb, bt, 7, present2);
      for (std::size_t t = 0; t < n; ++t) {
        const int* s = bt.shells.data() + 4 * t;
        const std::span<const double> ref = lib.compute_quartet(pb, s[0], s[1], s[2], s[3]);
        if (ref.empty() != (present[t] == 0) || present[t] != present2[t]) {
          ++mismatched_screening;
          continue;
        }
        if (ref.empty()) {
          ++screened;
          continue;
        }
        for (std::size_t k = 0; k < ref.size(); ++k) {
          worst = std::max(worst, std::abs(got[bt.offsets[t] + k] - ref[k]));
          differing += got[bt.offsets[t] + k] != cut[bt.offsets[t] + k];
        }
        if (std::max({l[s[0]], l[s[1]], l[s[2]], l[s[3]]}) <= 2) classes.insert({l[s[0]], l[s[1]], l[s[2]], l[s[3]]});
      }
    }
    EXPECT_EQ(differing, 0u) << c.name << ": values depend on the batch";
  }
  for (std::size_t a = 0; a < pb.nshells && !c.batch; ++a)
    for (std::size_t b = 0; b < pb.nshells; ++b)
      for (std::size_t s3 = 0; s3 < pb.nshells; ++s3)
        for (std::size_t d = 0; d < pb.nshells; ++d) {
          const std::span<const double> ref = lib.compute_quartet(pb, a, b, s3, d);
          const std::vector<double> want(ref.begin(), ref.end());
          const std::span<const double> got = own.compute_quartet(pb, a, b, s3, d);
          if (want.empty() != got.empty()) {
            ++mismatched_screening;
            continue;
          }
          if (want.empty()) {
            ++screened;
            continue;
          }
          EXPECT_EQ(got.size(), want.size());
          for (std::size_t k = 0; k < std::min(got.size(), want.size()); ++k)
            worst = std::max(worst, std::abs(got[k] - want[k]));
          if (std::max({l[a], l[b], l[s3], l[d]}) <= 2) classes.insert({l[a], l[b], l[s3], l[d]});
        }
  EXPECT_EQ(mismatched_screening, 0u) << c.name;
  EXPECT_LE(worst, 1e-13) << c.name;
  if (c.precision >= 1e-8) {
    EXPECT_GT(screened, 0u) << c.name << ": no block screened out";
  }
  return classes;
}

TEST(OwnEriKernel, EqualsLibraryOnEveryQuartet) {
  const Case cases[] = {
      // Generally contracted s shells sharing exponents, pure d.
      {"water/cc-pVDZ", testing::water(), testing::cc_pvdz(), kDefaultPrecision},
      // Segmented, one-primitive valence shells, pure d, distinct centres off the axes.
      {"formaldehyde/def2-SVP", formaldehyde(), core::bundled("def2-svp"), kDefaultPrecision},
      // Cartesian d and solid-harmonic p on H; f on O stays with the library.
      {"water/cc-pVDZ+f", quelix_test::skew_water(), testing::cc_pvdz_plus_f(), kDefaultPrecision},
      // A loose target: many primitive quartets and whole blocks dropped.
      {"formaldehyde/def2-SVP loose", formaldehyde(), core::bundled("def2-svp"), 1e-8},
      // As the direct build uses it: single-primitive quartets from the library.
      {"formaldehyde/def2-SVP as built", formaldehyde(), core::bundled("def2-svp"), kDefaultPrecision,
       false},
      // The portable code (the vector code is what runs above where the processor has it).
      {"water/cc-pVDZ+f portable", quelix_test::skew_water(), testing::cc_pvdz_plus_f(),
       kDefaultPrecision, true, true},
      // Batches: few-primitive quartets four of a class at a time, vector and portable code,
      // Cartesian and pure shells, a loose target.
      {"formaldehyde/def2-SVP batch", formaldehyde(), core::bundled("def2-svp"), kDefaultPrecision,
       false, false, true},
      {"formaldehyde/def2-SVP loose batch", formaldehyde(), core::bundled("def2-svp"), 1e-8, false,
       true, true},
      {"water/cc-pVDZ+f batch", quelix_test::skew_water(), testing::cc_pvdz_plus_f(),
       kDefaultPrecision, false, false, true},
  };
  std::set<std::array<int, 4>> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto classes = compare_all(c);
    all.insert(classes.begin(), classes.end());
  }
  // Every class of s, p and d shells in every order was met: 3^4.
  EXPECT_EQ(all.size(), 81u);
}

TEST(OwnEriKernel, SwitchTurnsItOff) {
  const PreparedBasis pb = PreparedBasis::create(testing::water(), testing::cc_pvdz());
  {
    quelix_test::EnvGuard g("QUELIX_OWN_ERI", nullptr);
    EXPECT_TRUE(Engine::new_2e(Operator::coulomb(), pb, kDefaultPrecision).own_kernel());
  }
  {
    quelix_test::EnvGuard g("QUELIX_OWN_ERI", "0");
    Engine e = Engine::new_2e(Operator::coulomb(), pb, kDefaultPrecision);
    EXPECT_FALSE(e.own_kernel());
    EXPECT_TRUE(e.use_own_kernel(true));
    EXPECT_TRUE(e.own_kernel());
  }
  {
    quelix_test::EnvGuard g("QUELIX_OWN_ERI", "on");
    EXPECT_TRUE(Engine::new_2e(Operator::coulomb(), pb, kDefaultPrecision).own_kernel());
  }
  // Other operators and derivative engines never use it.
  Engine erf = Engine::new_2e(Operator::erf_coulomb(0.4), pb, kDefaultPrecision);
  EXPECT_FALSE(erf.own_kernel());
  EXPECT_FALSE(erf.use_own_kernel(true));
  EXPECT_FALSE(Engine::new_2e_deriv(Operator::coulomb(), pb, kDefaultPrecision).own_kernel());
}

// Where the lane code is off or does not apply, a batch gives exactly what the quartets one
// by one give: the Coulomb engine with QUELIX_OWN_ERI_LANES=0, another operator, a mix.
TEST(OwnEriKernel, BatchEqualsSingleQuartetsWithoutLanes) {
  const PreparedBasis pb = PreparedBasis::create(testing::water(), testing::cc_pvdz());
  quelix_test::EnvGuard g("QUELIX_OWN_ERI_LANES", "0");
  const Operator ops[] = {Operator::coulomb(), Operator::erf_coulomb(0.4),
                          Operator::composite({{1.0, OperatorKind::Coulomb, 0.0}, {-0.5, OperatorKind::ErfCoulomb, 0.3}})};
  for (const Operator& op : ops) {
    SCOPED_TRACE(op.debug());
    Engine e = Engine::new_2e(op, pb, kDefaultPrecision);
    const Batch bt = batch_of(pb, 1);
    std::vector<double> got(bt.size, 0.0);
    std::vector<std::uint8_t> present(bt.offsets.size(), 0);
    e.compute_quartets(pb, bt.shells, bt.offsets, got.data(), present);
    std::size_t differing = 0, screened = 0;
    for (std::size_t t = 0; t < bt.offsets.size(); ++t) {
      const int* s = bt.shells.data() + 4 * t;
      const std::span<const double> one = e.compute_quartet(pb, s[0], s[1], s[2], s[3]);
      differing += one.empty() != (present[t] == 0);
      screened += one.empty();
      for (std::size_t k = 0; k < one.size(); ++k) differing += one[k] != got[bt.offsets[t] + k];
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_LT(screened, bt.offsets.size());
  }
}

}  // namespace
}  // namespace quelix::integrals
