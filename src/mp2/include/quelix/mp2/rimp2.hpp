#pragma once
// Density-fitted MP2 correlation energies of closed-shell (restricted) and
// open-shell (unrestricted) references, split into spin components.
//
// Sign convention: denominators are eps_i + eps_j - eps_a - eps_b (negative for a
// normal reference), so correlation energies come out negative.

#include <cstdint>
#include <optional>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::mp2 {

struct RiMp2SpinComponents {
  double e_os = 0.0;    // opposite-spin energy
  double e_ss = 0.0;    // same-spin energy
  double e_corr = 0.0;  // e_ss + e_os
  Mat b_ov;             // the dressed occupied-virtual band that produced them
};

struct RiMp2Result {
  double e_corr = 0.0;   // correlation energy
  double e_total = 0.0;  // reference total energy + e_corr
};

// Closed-shell RI-MP2 of a restricted reference. The operator is cfg.op when set,
// else `default_operator`. The band is streamed from the three-index store with a
// chunk taken from the budget. Errors: the frozen-core refusal, metric and
// factorisation errors, the "RI-MP2" memory refusal (before any three-index
// integral), the store's errors, General "RiMp2Config.kappa must be finite and > 0
// (got {}); use None for plain MP2".
RiMp2SpinComponents ri_mp2_spin_components(const core::Molecule& mol,
                                           const integrals::PreparedBasis& basis,
                                           const integrals::PreparedBasis& aux,
                                           const integrals::Operator& default_operator,
                                           const scf::ScfResult& scf, const ri::RiMp2Config& cfg);
RiMp2Result ri_mp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                   const integrals::PreparedBasis& aux, const integrals::Operator& default_operator,
                   const scf::ScfResult& scf, const ri::RiMp2Config& cfg);

// Pair energies of a band the caller holds: (e_os, e_ss, e_os + e_ss). One task
// per active occupied orbital, summed in ascending order: independent of the
// thread count. With kappa each term carries (1 - exp(kappa*Delta))^2.
struct SpinComponents {
  double e_os = 0.0;
  double e_ss = 0.0;
  double e_corr = 0.0;
};
SpinComponents spin_components_from_b_ov(const Mat& b_ov, const std::vector<double>& eps,
                                         std::uint64_t n_act, std::uint64_t nvir,
                                         std::uint64_t frozen_core, std::uint64_t nocc);
SpinComponents spin_components_from_b_ov_kappa(const Mat& b_ov, const std::vector<double>& eps,
                                               std::uint64_t n_act, std::uint64_t nvir,
                                               std::uint64_t frozen_core, std::uint64_t nocc,
                                               std::optional<double> kappa);

// What the analytic RI-MP2 gradient starts from.
struct Mp2Intermediates {
  std::vector<double> t2;  // amplitudes of the active space, flat (ia, jb) layout
  Mat b_ov;                // naux x (n_act*nvir) dressed band
  Mat metric_inv_sqrt;     // the inverse Cholesky factor used for every band
  Mat p_oo;                // n_act x n_act block of the unrelaxed MP2 density
  Mat p_vv;                // nvir x nvir block of the same density
  std::optional<Mat> b_oo;  // naux x (n_act*n_act), only when requested
  std::optional<Mat> b_vv;  // naux x (nvir*nvir), only when requested
  std::uint64_t n_act = 0;
  std::uint64_t nvir = 0;
  std::uint64_t nocc = 0;
  std::uint64_t frozen_core = 0;
  std::uint64_t naux = 0;
  double e_mp2 = 0.0;  // e_os + e_ss, no regulariser
};

// Restricted reference; reads memory_budget_bytes and frozen_core of `cfg`; the
// Cholesky factor of the metric whatever the operator. Errors: the frozen-core
// refusal, metric and store errors, the "RI-MP2 intermediates" memory refusal.
Mp2Intermediates compute_mp2_intermediates_impl(const core::Molecule& mol,
                                                const integrals::PreparedBasis& basis,
                                                const integrals::PreparedBasis& aux,
                                                const integrals::Operator& op,
                                                const scf::ScfResult& scf,
                                                const ri::RiMp2Config& cfg, bool with_oo_vv);

struct URiMp2Result {
  double e_ss_aa = 0.0;    // alpha-alpha same-spin energy
  double e_ss_bb = 0.0;    // beta-beta same-spin energy
  double e_os = 0.0;       // opposite-spin energy
  double e_corr = 0.0;     // (e_ss_aa + e_ss_bb) + e_os (+ e_singles)
  double e_total = 0.0;    // reference total energy + e_corr
  double e_singles = 0.0;  // singles term of a restricted open-shell reference; 0 for UHF
};

// Open-shell RI-MP2 with `op` for the metric and the integrals (cfg.op and cfg.kappa
// are not read). An unrestricted reference enters the UMP2 formula as it is. The
// common orbitals of a restricted open-shell Hartree-Fock reference are canonical for
// neither spin: each spin's occupied and virtual blocks of its own Fock matrix
// (H + J - K_sigma, rebuilt from the reference densities) are diagonalised first, and
// the singles term sum_sigma sum_ia |f_ia|^2 / (e_i - e_a) of the off-diagonal block
// is added (ROHF-MBPT(2)). Errors: General "u_ri_mp2: requires UHF or ROHF reference"
// for a restricted one; the frozen-core refusal (alpha count first), the "U-RI-MP2"
// memory refusal and the errors of the intermediates and the Fock build.
URiMp2Result u_ri_mp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                      const integrals::PreparedBasis& aux, const integrals::Operator& op,
                      const scf::ScfResult& scf, const ri::RiMp2Config& cfg);

}  // namespace quelix::mp2
