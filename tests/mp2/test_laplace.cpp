// Laplace-transformed MP2 and SOS-MP2 on water against the RI-MP2 energies, the
// formulation words, the AO memory refusal and the kernels of one point.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "mp2_systems.hpp"
#include "error_text.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/mp2/laplace.hpp"
#include "quelix/mp2/rimp2.hpp"

namespace {

namespace integrals = quelix::integrals;
namespace mp2 = quelix::mp2;
namespace ri = quelix::ri;
using quelix::Mat;
using quelix::QuelixError;
using quelix_test::water_rhf;

using quelix_test::error_text;

// The lambda initialises a function-local static, so the canonical RI-MP2 runs on the first call
// and later calls return the same object. The default configuration {} must stay in step with the
// frozen core of 0 that the Laplace calls compared against it use. The frozen-core comparison
// therefore computes its own reference.
const mp2::RiMp2SpinComponents& water_ri() {
  static const mp2::RiMp2SpinComponents s = [] {
    const auto& w = water_rhf();
    return mp2::ri_mp2_spin_components(w.mol, w.basis, w.aux, integrals::Operator::coulomb(),
                                       w.scf, {});
  }();
  return s;
}

TEST(LaplaceMp2, WaterWithinTheQuadratureErrorOfRiMp2) {
  const auto& w = water_rhf();
  // The last three arguments are seven quadrature points, no frozen orbitals and no explicit
  // memory budget. The same molecule, bases and SCF orbitals enter water_ri(), so what separates
  // the two energies is the quadrature and rounding.
  const auto e = mp2::laplace_ri_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf,
                                     7, 0, std::nullopt);
  EXPECT_NEAR(e.e_os, water_ri().e_os, 2e-6 * std::abs(water_ri().e_os));
  // The same-spin error is measured against the whole correlation energy and not against e_ss.
  // With a correlation energy near -0.204 Eh the bound is about 4e-7 Eh.
  EXPECT_NEAR(e.e_ss, water_ri().e_ss, 2e-6 * std::abs(water_ri().e_corr));
  EXPECT_NEAR(e.mp2_corr, water_ri().e_corr, 2e-6 * std::abs(water_ri().e_corr));
  // Exact comparison works because the test repeats the same double addition on the returned
  // parts. Summing them in another order or grouping inside the routine could change the last bit
  // and fail here.
  EXPECT_EQ(e.mp2_corr, e.e_os + e.e_ss);
  EXPECT_EQ(e.total_energy, w.scf.energy + e.mp2_corr);
  // Fewer points: a coarser but still close quadrature.
  const auto e3 = mp2::laplace_ri_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(),
                                      w.scf, 3, 0, std::nullopt);
  // One percent of the correlation energy is about 2e-3 Eh, some 5000 times looser than the bound
  // for seven points.
  EXPECT_NEAR(e3.mp2_corr, water_ri().e_corr, 1e-2 * std::abs(water_ri().e_corr));
}

TEST(LaplaceMp2, SosFormulationsAgreeAndScale) {
  const auto& w = water_rhf();
  mp2::SosMp2Settings s;
  s.c_os = 1.3;
  const auto mo = mp2::laplace_sos_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf,
                                       s, mp2::SosMo{});
  const auto ao = mp2::laplace_sos_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf,
                                       s, mp2::SosAo{});
  // Both formulations evaluate the same quadrature sum, so its error cancels between them and the
  // bound can be far tighter than the one against RI-MP2 below, which has to admit that error.
  EXPECT_NEAR(mo.e_os, ao.e_os, 1e-10);
  EXPECT_NEAR(mo.e_os, water_ri().e_os, 2e-6 * std::abs(water_ri().e_os));
  EXPECT_EQ(mo.sos_corr, 1.3 * mo.e_os);
  EXPECT_EQ(mo.total_energy, w.scf.energy + mo.sos_corr);
  EXPECT_EQ(mo.n_quad, 7u);
  // The scale factor must act on sos_corr alone. Zero is an accepted value, and e_os still has to
  // be computed and come out bit for bit as with 1.3.
  s.c_os = 0.0;
  const auto zero = mp2::laplace_sos_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(),
                                         w.scf, s, mp2::SosMo{});
  EXPECT_EQ(zero.sos_corr, 0.0);
  EXPECT_EQ(zero.e_os, mo.e_os);
  // Frozen core matches the frozen-core RI-MP2 opposite-spin energy.
  s.frozen_core = 1;
  ri::RiMp2Config fc;
  fc.frozen_core = 1;
  const auto ri_fc = mp2::ri_mp2_spin_components(w.mol, w.basis, w.aux,
                                                 integrals::Operator::coulomb(), w.scf, fc);
  // The settings still carry c_os = 0 from the step above. That does no harm here because the
  // unscaled e_os is compared, whereas sos_corr would be zero.
  const auto lap_fc = mp2::laplace_sos_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(),
                                           w.scf, s, mp2::SosMo{});
  EXPECT_NEAR(lap_fc.e_os, ri_fc.e_os, 2e-6 * std::abs(ri_fc.e_os));
}

TEST(LaplaceMp2, Refusals) {
  const auto& w = water_rhf();
  mp2::SosMp2Settings s;
  s.c_os = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(error_text([&] {
              mp2::laplace_sos_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf,
                                   s, mp2::SosMo{});
            }),
            "General error: laplace_sos_mp2: c_os must be finite (got NaN)");
  // One settings object serves the whole test, so each step restores the field it spoiled before
  // spoiling the next. Otherwise the earlier refusal could be raised in place of the expected one.
  s.c_os = 1.3;
  s.n_quad = 4;
  EXPECT_NE(error_text([&] {
              mp2::laplace_sos_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf,
                                   s, mp2::SosMo{});
            }).find("n_quad=4 is not tabulated"),
            std::string::npos);
  s.n_quad = 7;
  s.frozen_core = 5;
  EXPECT_NE(error_text([&] {
              mp2::laplace_sos_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf,
                                   s, mp2::SosAo{});
            }).find("frozen_core = 5 freezes all 5"),
            std::string::npos);
  // AO need: 16 naux^2 + max(2T, T + 10n) with n = naux nbf^2, T = 8n.
  const std::uint64_t n = 84ull * 24 * 24;
  // Since T + 10n = 18n exceeds 2T = 16n, the second arm of the maximum applies. Here n = 84 * 576
  // = 48384, so the need is 112896 + 870912 = 983808 bytes, which is why the message below shows
  // 0.00 GB.
  const std::uint64_t need = 16ull * 84 * 84 + 18 * n;
  s.frozen_core = 0;
  // The limit is inclusive: one byte less than the need is refused, and the exact need passes
  // further down.
  s.memory_budget_bytes = need - 1;
  const std::string ao_err = error_text([&] {
    mp2::laplace_sos_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, s,
                         mp2::SosAo{});
  });
  EXPECT_EQ(ao_err.rfind("General error: laplace-SOS-MP2 AO path needs 0.00 GB resident (naux=84, nbas=24", 0), 0u) << ao_err;
  EXPECT_NE(ao_err.find("or use the MO formulation (sos_formulation = \"mo\""), std::string::npos)
      << ao_err;
  s.memory_budget_bytes = need;
  EXPECT_EQ(error_text([&] {
              mp2::laplace_sos_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf,
                                   s, mp2::SosAo{});
            }),
            "no error");
  // The full Laplace MP2 is held to the same byte count as the AO route of SOS-MP2, but its
  // message has to name a different way out.
  const std::string full_err = error_text([&] {
    mp2::laplace_ri_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, 7, 0,
                        need - 1);
  });
  EXPECT_NE(full_err.find("laplace-MP2 AO path needs"), std::string::npos) << full_err;
  // The remedy is one a front offers (no MO route that none reaches).
  EXPECT_NE(full_err.find("or use the canonical RI-MP2 (method.kind = \"rimp2\", run_rimp2)"),
            std::string::npos)
      << full_err;
}

TEST(LaplaceMp2, FormulationWords) {
  // With neither a word nor a cutoff the MO formulation is chosen. The words are case-sensitive,
  // so "MO" is refused below, and a cutoff given without a word is refused with the default "mo"
  // named in the message.
  EXPECT_TRUE(std::holds_alternative<mp2::SosMo>(mp2::parse_sos_formulation(std::nullopt, std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<mp2::SosAo>(mp2::parse_sos_formulation("ao", std::nullopt)));
  const auto sparse = mp2::parse_sos_formulation("ao-sparse", 4.0);
  ASSERT_TRUE(std::holds_alternative<mp2::SosAoSparse>(sparse));
  EXPECT_EQ(std::get<mp2::SosAoSparse>(sparse).domain_cutoff_bohr, 4.0);
  EXPECT_NE(error_text([] { mp2::parse_sos_formulation("MO", std::nullopt); })
                .find("unknown SOS-MP2 formulation \"MO\""),
            std::string::npos);
  EXPECT_NE(error_text([] { mp2::parse_sos_formulation(std::nullopt, 3.0); })
                .find("(got formulation \"mo\")"),
            std::string::npos);
  EXPECT_NE(error_text([] { mp2::parse_sos_formulation("ao-sparse", std::nullopt); })
                .find("requires a domain cutoff"),
            std::string::npos);
  EXPECT_EQ(error_text([] { mp2::parse_sos_formulation("ao-sparse", -1.0); }),
            "General error: SOS-MP2 domain_cutoff_bohr must be finite and > 0 (got -1)");
}

TEST(LaplaceKernels, SparseSlicesPseudoDensitiesAndPanels) {
  const double d[4] = {1e-12, 2e-12, 0.0, -3.0};
  // An entry is kept when its magnitude is strictly above the threshold. In row 0 the value 1e-12
  // equals it and is dropped while 2e-12 stays at column 1; in row 1 the zero goes and -3.0 stays
  // despite its sign.
  const auto s = mp2::SparseBSlice::from_dense(d, 2, 1e-12);
  EXPECT_EQ(s.rows[0].cols, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(s.rows[1].vals, (std::vector<double>{-3.0}));
  const Mat c = Mat::Identity(3, 3);
  // An empty orbital range must give a zero matrix, not an error.
  const Mat x0 = mp2::build_pseudo_density_occ(c, {-1.0, -0.5, 0.2}, 0, 0, 1.0);
  EXPECT_EQ(x0.norm(), 0.0);
  // With identity coefficients each diagonal element shows one orbital's weight. Orbital 2 has
  // energy 0.2 and the quadrature time is 2.0, so its weight is exp(-0.2 * 2.0) = exp(-0.4).
  const Mat y = mp2::build_pseudo_density_vir(c, {-1.0, -0.5, 0.2}, 1, 2, 2.0);
  EXPECT_DOUBLE_EQ(y(2, 2), std::exp(-0.4));
  EXPECT_EQ(mp2::laplace_ao_coulomb_energy({}, Mat(), Mat(), 0, 0, 1), 0.0);
  // The ceiling of one panel is an eighth of the budget in both cases: 512 MiB gives 64 MiB and 1
  // GiB gives 128 MiB.
  EXPECT_EQ(mp2::laplace_panel_ceiling(512ull << 20), 64ull << 20);
  EXPECT_EQ(mp2::laplace_panel_ceiling(1ull << 30), 128ull << 20);
  // The width is held between two ends. A tight ceiling still yields one column, so the loop over
  // blocks can advance, and an enormous ceiling yields no more than the 24 functions there are.
  EXPECT_EQ(mp2::laplace_ao_block_width(64ull << 20, 1ull << 20, 10), 1u);
  EXPECT_EQ(mp2::laplace_ao_block_width(~0ull, 10, 24), 24u);
}

}  // namespace

namespace {

TEST(LaplaceMp2, WorkerWarningAboveEightWorkers) {
  // Capture starts and ends inside the callable, so the text returned is what was written while
  // the pool had this many workers. Eight is the nominal count and must stay silent.
  const std::string eight = quelix::core::pool::with_threads(8, [] {
    testing::internal::CaptureStderr();
    mp2::warn_if_task_workers_exceed_nominal(1ull << 30, "AO quadrature");
    return testing::internal::GetCapturedStderr();
  });
  EXPECT_EQ(eight, "");
  // The printed figures are exact binary ties, 0.125 and 1.125, which two-decimal formatting
  // rounds to the even digit. Hence 0.12 and 1.12 are expected, not 0.13 and 1.13.
  const std::string nine = quelix::core::pool::with_threads(9, [] {
    testing::internal::CaptureStderr();
    mp2::warn_if_task_workers_exceed_nominal(1ull << 30, "AO quadrature");
    return testing::internal::GetCapturedStderr();
  });
  EXPECT_EQ(nine.rfind("quelix WARNING [Laplace-MP2 AO quadrature]: 9 ", 0), 0u) << nine;
  // Nine ceilings of 128 MiB: 1.125 GiB.
  EXPECT_NE(nine.find("sized for 8 (0.12 GiB each, from a 1.00 GiB budget), so the aggregate "
                      "per-point peak may reach 1.12 GiB"),
            std::string::npos)
      << nine;
}

}  // namespace
