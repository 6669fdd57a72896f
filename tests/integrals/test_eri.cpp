// Four-centre integrals of water/cc-pVDZ against psi4, composite operators, screening.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/ffi.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

using testing::cc_pvdz;
using testing::water;

// Full (mu nu|la si) tensor, nbf^4 values.
std::vector<double> full_eri(Engine& e, const PreparedBasis& pb) {
  const std::size_t n = pb.nbasis;
  std::vector<double> t(n * n * n * n, 0.0);
  for (std::size_t a = 0; a < pb.nshells; ++a)
    for (std::size_t b = 0; b < pb.nshells; ++b)
      for (std::size_t c = 0; c < pb.nshells; ++c)
        for (std::size_t d = 0; d < pb.nshells; ++d) {
          auto blk = e.compute_quartet(pb, a, b, c, d);
          if (blk.empty()) continue;
          const std::size_t na = pb.shell_dims[a], nb = pb.shell_dims[b], nc = pb.shell_dims[c],
                            nd = pb.shell_dims[d];
          EXPECT_EQ(blk.size(), na * nb * nc * nd);
          for (std::size_t i = 0; i < na; ++i)
            for (std::size_t j = 0; j < nb; ++j)
              for (std::size_t k = 0; k < nc; ++k)
                for (std::size_t l = 0; l < nd; ++l) {
                  const std::size_t I = pb.shell_offsets[a] + i, J = pb.shell_offsets[b] + j,
                                    K = pb.shell_offsets[c] + k, L = pb.shell_offsets[d] + l;
                  t[((I * n + J) * n + K) * n + L] = blk[((i * nb + j) * nc + k) * nd + l];
                }
        }
  return t;
}

double norm(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

class WaterEri : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pb_ = new PreparedBasis(PreparedBasis::create(water(), cc_pvdz())); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }
  static PreparedBasis* pb_;
};
PreparedBasis* WaterEri::pb_ = nullptr;

// Reference norms: psi4 1.3.2, MintsHelper ao_eri() and ao_erf_eri(0.4), water in bohr
// (1.8897261245650618 bohr/Angstrom), basis cc-pvdz, symmetry c1, no_com, no_reorient.
struct NormCase {
  const char* name;
  Operator op;
  double reference;
};

TEST_F(WaterEri, FrobeniusNormsMatchPsi4) {
  ASSERT_EQ(pb_->nbasis, 24u);
  const NormCase cases[] = {
      {"coulomb", Operator::coulomb(), 26.406154664261578},
      {"erf 0.4", Operator::erf_coulomb(0.4), 14.423712415758},
  };
  for (const NormCase& c : cases) {
    Engine e = Engine::new_2e(c.op, *pb_, kDefaultPrecision);
    EXPECT_NEAR(norm(full_eri(e, *pb_)), c.reference, 1e-9) << c.name;
  }
}

TEST_F(WaterEri, CoulombMinusErfEqualsErfc) {
  const double w = 0.4;
  Operator mix = Operator::composite({{1.0, OperatorKind::Coulomb, 0.0}, {-1.0, OperatorKind::ErfCoulomb, w}});
  Engine em = Engine::new_2e(mix, *pb_, kNoScreening);
  Engine ec = Engine::new_2e(Operator::erfc_coulomb(w), *pb_, kNoScreening);
  EXPECT_EQ(em.num_terms(), 2u);
  const auto a = full_eri(em, *pb_);
  const auto b = full_eri(ec, *pb_);
  // Two evaluation paths of the library's Boys function: agreement to 1e-14 relative to the
  // integral's magnitude (the largest integrals are about 5).
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]) / std::max(1.0, std::abs(b[i])));
  EXPECT_LT(worst, 1e-14);
}

TEST_F(WaterEri, CompositeWithoutComponentsGivesNothing) {
  Operator empty;
  empty.is_composite = true;
  Engine e = Engine::new_2e(empty, *pb_, kDefaultPrecision);
  EXPECT_EQ(e.num_terms(), 0u);
  EXPECT_TRUE(e.compute_quartet(*pb_, 0, 0, 0, 0).empty());
  EXPECT_TRUE(e.compute_eri_deriv_quartet(*pb_, 0, 0, 0, 0).empty());
}

TEST_F(WaterEri, RefusedKindsNameTheKind) {
  struct Case {
    Operator op;
    const char* text;
  } cases[] = {
      {Operator::terf(0.5, 1.0), "libint error: operator Terf not supported for libint2 engines"},
      {Operator::composite({{1.0, OperatorKind::Coulomb, 0.0}, {1.0, OperatorKind::Cgtg, 0.0}}),
       "libint error: operator Cgtg not supported for libint2 engines"},
  };
  for (const Case& c : cases) {
    try {
      Engine::new_2e(c.op, *pb_, kDefaultPrecision);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const QuelixError& err) {
      EXPECT_STREQ(err.what(), c.text);
      EXPECT_EQ(err.kind(), ErrorKind::Libint);
    }
  }
}

TEST_F(WaterEri, DerivativeQuartetTranslationalInvariance) {
  Engine e = Engine::new_2e_deriv(Operator::coulomb(), *pb_, kDefaultPrecision);
  // (O d, H p | O p, H s): four different centres' components sum to zero.
  const std::size_t d = 5, hp = 8, op = 3, hs = 6;
  auto blk = e.compute_eri_deriv_quartet(*pb_, d, hp, op, hs);
  ASSERT_FALSE(blk.empty());
  const std::size_t count = blk.size() / 12;
  for (std::size_t k = 0; k < count; ++k)
    for (int x = 0; x < 3; ++x) {
      double s = 0.0;
      for (int c = 0; c < 4; ++c) s += blk[(3 * c + x) * count + k];
      EXPECT_NEAR(s, 0.0, 1e-12);
    }
}

// The 2-centre Coulomb matrix of a basis is symmetric with a positive diagonal.
TEST_F(WaterEri, TwoCentreMetricIsSymmetricPositive) {
  Engine e = Engine::new_2center(Operator::coulomb(), *pb_, kDefaultPrecision);
  const std::size_t n = pb_->nbasis;
  std::vector<double> m(n * n);
  for (std::size_t P = 0; P < pb_->nshells; ++P)
    for (std::size_t Q = 0; Q < pb_->nshells; ++Q) {
      auto blk = e.compute_eri2(*pb_, P, Q);
      ASSERT_EQ(blk.size(), pb_->shell_dims[P] * pb_->shell_dims[Q]);
      for (std::size_t i = 0; i < pb_->shell_dims[P]; ++i)
        for (std::size_t j = 0; j < pb_->shell_dims[Q]; ++j)
          m[(pb_->shell_offsets[P] + i) * n + pb_->shell_offsets[Q] + j] = blk[i * pb_->shell_dims[Q] + j];
    }
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_GT(m[i * n + i], 0.0);
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(m[i * n + j], m[j * n + i], 1e-14);
  }
}

}  // namespace
}  // namespace quelix::integrals

namespace quelix::integrals {
namespace {

// Yukawa in its omega -> 0 limit is 1/r. A Slater geminal of very small omega is outside
// the library's table range, which the flat interface refuses instead of letting the
// library read past its tables.
TEST_F(WaterEri, GeminalKinds) {
  Engine yuk = Engine::new_2e(Operator::plain(OperatorKind::Yukawa, 1e-7), *pb_, kNoScreening);
  Engine cou = Engine::new_2e(Operator::coulomb(), *pb_, kNoScreening);
  const std::size_t a = 1, b = 3, c = 6, d = 10;  // O s, O p | H1 s, H2 s
  auto yb = yuk.compute_quartet(*pb_, a, b, c, d);
  const std::vector<double> y(yb.begin(), yb.end());
  const auto co = cou.compute_quartet(*pb_, a, b, c, d);
  ASSERT_EQ(y.size(), co.size());
  for (std::size_t k = 0; k < y.size(); ++k) EXPECT_NEAR(y[k], co[k], 1e-6);

  std::vector<double> out(625);
  EngineHandle* tiny = scf_engine_create(4, pb_->max_nprim, pb_->max_l, 1e-7, 1e-14);
  EXPECT_EQ(scf_compute_eri_quartet(tiny, pb_->handle, a, b, c, d, out.data()), -3);
  scf_engine_destroy(tiny);
  // In range: exp(-r) lies between 0 and 1, so (ss|ss) over positive functions lies
  // between 0 and the overlap product.
  Engine stg = Engine::new_2e(Operator::plain(OperatorKind::SlaterGeminal, 1.0), *pb_, kNoScreening);
  Engine ovl = Engine::new_1e(OneElectronOp::Overlap, *pb_, kDefaultPrecision);
  const double g = stg.compute_quartet(*pb_, 2, 2, 7, 7)[0];
  const double s22 = ovl.compute_1e_block(*pb_, 2, 2)[0], s77 = ovl.compute_1e_block(*pb_, 7, 7)[0];
  EXPECT_GT(g, 0.0);
  EXPECT_LT(g, s22 * s77);
}

}  // namespace
}  // namespace quelix::integrals
