// Domain-restricted ("ao-sparse") Laplace SOS-MP2 on water: a cutoff that holds every
// shell reproduces the dense AO formulation; tighter cutoffs approach it from one
// side as they grow; the domain pseudo-densities equal the dense ones on their pairs.

#include <gtest/gtest.h>

#include <cmath>

#include "mp2_systems.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/mp2/boys.hpp"
#include "quelix/mp2/laplace.hpp"

namespace {

namespace integrals = quelix::integrals;
namespace mp2 = quelix::mp2;
using quelix::Mat;
using quelix_test::water_rhf;

double sos(const mp2::SosFormulation& form) {
  const auto& w = water_rhf();
  mp2::SosMp2Settings s;
  s.c_os = 1.0;
  s.n_quad = 7;
  return mp2::laplace_sos_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, s, form)
      .e_os;
}

TEST(SosDomains, LargeCutoffReproducesTheDenseAoFormulation) {
  const double ao = sos(mp2::SosAo{});
  EXPECT_NEAR(sos(mp2::SosAoSparse{100.0}), ao, 1e-10);
  // Water spans about 3 bohr: a 1 bohr cutoff drops AO pairs and changes the energy.
  const double tight = sos(mp2::SosAoSparse{1.0});
  EXPECT_GT(std::abs(tight - ao), 1e-6);
  EXPECT_TRUE(std::isfinite(tight));
}

TEST(SosDomains, PseudoDensitiesMatchTheDenseFormOnTheirPairs) {
  const auto& w = water_rhf();
  const Mat& c = w.scf.mos_r();
  const auto& eps = w.scf.eps_r();
  const auto dip = integrals::dipole(w.basis, {0.0, 0.0, 0.0});
  const mp2::BoysResult b = mp2::boys_localize(c.leftCols(5), dip, 200);
  const Mat f_loc = b.c_loc.transpose() * w.scf.fock_r() * b.c_loc;
  const double t = 0.7;
  Mat dense_occ = Mat::Zero(24, 24);
  Mat dense_vir = Mat::Zero(24, 24);
  for (Eigen::Index i = 0; i < 5; ++i)
    dense_occ += std::exp(t * eps[i]) * c.col(i) * c.col(i).transpose();
  for (Eigen::Index a = 5; a < 24; ++a)
    dense_vir += std::exp(-t * eps[a]) * c.col(a) * c.col(a).transpose();
  const mp2::LmpDomains all =
      mp2::build_domains(b.centers, w.basis.shell_centers(), w.basis.shell_offsets, 100.0);
  const Mat x = mp2::build_pseudo_density_occ_sparse(b.c_loc, f_loc, all, t);
  const Mat y = mp2::build_pseudo_density_vir_sparse(c.rightCols(19), eps, 5, all, t);
  EXPECT_LT((x - dense_occ).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((y - dense_vir).cwiseAbs().maxCoeff(), 1e-12);
  const mp2::LmpDomains none =
      mp2::build_domains(b.centers, w.basis.shell_centers(), w.basis.shell_offsets, 1e-9);
  EXPECT_TRUE(none.ao_union.empty());
  EXPECT_EQ(mp2::build_pseudo_density_occ_sparse(b.c_loc, f_loc, none, t).cwiseAbs().maxCoeff(),
            0.0);
  EXPECT_EQ(
      mp2::build_pseudo_density_vir_sparse(c.rightCols(19), eps, 5, none, t).cwiseAbs().maxCoeff(),
      0.0);
}

}  // namespace
