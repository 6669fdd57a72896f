#pragma once
// The excitation spectrum of the direct (no exchange) RPA of a closed-shell
// reference, by diagonalisation in the occupied–virtual pair space of the RI
// factor: the sum-over-states reference of the polarisabilities; and the neon atom
// (cc-pVDZ, cc-pVDZ-RI) of the partition tests.

#include <array>
#include <vector>

#include "../mp2/mp2_systems.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/rpa/polarizability.hpp"

namespace quelix_test {

inline const Mp2System& neon_rhf() {
  static const std::unique_ptr<Mp2System> s = [] {
    quelix::core::Molecule m;
    m.atoms = {quelix::core::Atom{"Ne", {0.0, 0.0, 0.0}, 10, 0, false}};
    auto p = std::make_unique<Mp2System>(m, "cc-pvdz", "cc-pvdz-ri");
    p->scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, p->mol, p->basis,
                                    quelix::integrals::Operator::coulomb(), p->bounds, tight_scf());
    return p;
  }();
  return *s;
}

// The excitation spectrum of the direct (no exchange) RPA in the pair space:
// Ω² = Δ^½ (Δ + 4K) Δ^½ with K = BᵀB; f_n[k] = (dₖᵀ Δ^½ z_n), so that
// α_kl(iω) = 4 Σ_n f_n[k] f_n[l] / (Ω_n² + ω²).
struct Spectrum {
  std::vector<double> omega2;
  std::vector<std::array<double, 3>> f;

  quelix::rpa::Tensor3 alpha(double w) const {
    quelix::rpa::Tensor3 t{};
    for (std::size_t n = 0; n < omega2.size(); ++n)
      for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l) t[k][l] += 4.0 * f[n][k] * f[n][l] / (omega2[n] + w * w);
    return t;
  }
};

inline Spectrum spectrum(const quelix_test::Mp2System& s) {
  const auto ri =
      quelix::ri::compute_rpa_intermediates(s.mol, s.basis, s.aux, quelix::integrals::Operator::coulomb(), s.scf, {});
  const Eigen::Index nov = ri.b_ov.cols();
  Eigen::VectorXd d(nov);
  for (std::uint64_t i = 0; i < ri.n_active_occ; ++i)
    for (std::uint64_t a = 0; a < ri.nvir; ++a)
      d(i * ri.nvir + a) = s.scf.eps[ri.nocc + a] - s.scf.eps[i];
  const Eigen::VectorXd sq = d.cwiseSqrt();
  quelix::Mat w = sq.asDiagonal() * (quelix::Mat(d.asDiagonal()) + 4.0 * ri.b_ov.transpose() * ri.b_ov) *
          sq.asDiagonal();
  w = 0.5 * (w + w.transpose()).eval();
  const auto eig = quelix::core::eigh_dc(w, true);
  const auto dip = quelix::integrals::dipole(s.basis, {0.0, 0.0, 0.0});
  const auto blocks = quelix::ri::orbital_blocks(s.scf.mos, ri.nocc, 0);
  Spectrum out;
  out.omega2 = eig.values;
  out.f.resize(eig.values.size());
  for (int k = 0; k < 3; ++k) {
    const quelix::Mat m = blocks.occ.transpose() * dip[k] * blocks.vir;
    const Eigen::Map<const Eigen::VectorXd> dk(m.data(), nov);
    const Eigen::VectorXd proj = eig.vectors.transpose() * sq.cwiseProduct(dk);
    for (Eigen::Index n = 0; n < nov; ++n) out.f[static_cast<std::size_t>(n)][k] = proj(n);
  }
  return out;
}


// ᾱ(iω) = Σ_n g_n / (Ω_n² + ω²); C6 = (3/π) ∫ ᾱ² dω in closed form,
// ∫₀^∞ dω / ((a² + ω²)(b² + ω²)) = π / (2ab(a + b)).
inline double sum_over_states_c6(const Spectrum& s) {
  std::vector<double> g(s.omega2.size()), om(s.omega2.size());
  for (std::size_t n = 0; n < g.size(); ++n) {
    g[n] = 4.0 * (s.f[n][0] * s.f[n][0] + s.f[n][1] * s.f[n][1] + s.f[n][2] * s.f[n][2]) / 3.0;
    om[n] = std::sqrt(s.omega2[n]);
  }
  double c6 = 0.0;
  for (std::size_t n = 0; n < g.size(); ++n)
    for (std::size_t m = 0; m < g.size(); ++m)
      c6 += g[n] * g[m] / (om[n] * om[m] * (om[n] + om[m]));
  return 1.5 * c6;
}

}  // namespace quelix_test
