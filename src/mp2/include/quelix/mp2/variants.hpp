#pragma once
// Energy methods built on the closed-shell RI-MP2 pair energies: spin-component
// scaling, the two-range tempered-erfc scheme, erfc-attenuated MP2 and the MP2 term
// of double-hybrid functionals. All take a restricted reference and atomic units.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/mp2/options.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::mp2 {

struct ScsMp2Config {
  std::optional<std::uint64_t> memory_budget_bytes;  // absent: the process budget
  double c_os = 1.2;                                 // opposite-spin scale
  double c_ss = 1.0 / 3.0;                           // same-spin scale
  std::uint64_t frozen_core = 0;                     // lowest occupied orbitals left out
};

// The defaults are those of both fronts (0.75 and 1.05 Angstrom, 1.27, 4.05).
struct ScsTwoTerfcConfig {
  std::optional<std::uint64_t> memory_budget_bytes;   // absent: the process budget
  double r0_1 = 0.75 * core::kSettingBohrPerAngstrom;  // short-range radius, bohr
  double r0_2 = 1.05 * core::kSettingBohrPerAngstrom;  // mid-range radius, bohr
  double c_os = 1.27;                                 // opposite-spin scale
  double c_ss = 4.05;                                 // same-spin scale
  std::uint64_t frozen_core = 0;                      // lowest occupied orbitals left out
};

// The erfc range parameter the fronts take when none is given, in inverse Angstrom.
inline constexpr double kAttenuatedOmegaPerAngstrom = 0.42;

struct AttenuatedMp2Config {
  std::optional<double> qqr_threshold;               // absent: no QQR screening
  std::optional<std::uint64_t> memory_budget_bytes;  // absent: the process budget
  double omega = 0.0;                                // erfc range parameter, bohr^-1
  double scale = 1.0;                                // factor on the correlation energy
  std::uint64_t frozen_core = 0;                     // lowest occupied orbitals left out
};

// A spin-component scale (c_os, c_ss): finite, >= 0 and <= kMaxSpinScale, else the
// General error "{where}: {name} must be finite (got ..)" or "... must be >= 0 and
// <= 10 (got ..)".
inline constexpr double kMaxSpinScale = 10.0;
void require_spin_scale(std::string_view where, std::string_view name, double v);

// The checks each entry makes of its settings before any integral; `label` names the
// entry. Scales are finite (a NaN scale is a NaN energy); the two cutoffs are finite,
// > 0 and ordered; the erfc range parameter is finite and > 0 (zero or a negative
// value is the unattenuated operator, an infinite one no operator at all) and the
// QQR threshold, when set, finite and >= 0.
void validate(const ScsMp2Config& cfg, std::string_view label);
void validate(const ScsTwoTerfcConfig& cfg);
void validate(const AttenuatedMp2Config& cfg);

struct ScsMp2Energies {
  double e_total = 0.0;  // reference energy + e_scs
  double e_scs = 0.0;    // c_os e_os + c_ss e_ss
  double e_os = 0.0;     // unscaled opposite-spin energy
  double e_ss = 0.0;     // unscaled same-spin energy
};

struct ScsTwoTerfcEnergies {
  double e_total = 0.0;  // reference energy + e_corr
  double e_corr = 0.0;   // c_os e_os + c_ss e_ss
  double e_os = 0.0;     // E_OS(r0_1)
  double e_ss = 0.0;     // E_SS(r0_2) - E_SS(r0_1)
};

struct AttenuatedMp2Energies {
  double e_corr = 0.0;      // scale (e_os + e_ss)
  double e_total = 0.0;     // reference energy + e_corr
  double e_os = 0.0;        // unscaled
  double e_ss = 0.0;        // unscaled
  double e_unscaled = 0.0;  // e_os + e_ss
};

struct DoubleHybridEnergies {
  double e_total = 0.0;        // e_ks + e_corr_scaled
  double e_ks = 0.0;           // the reference's total energy
  double e_os = 0.0;           // unscaled opposite-spin energy
  double e_ss = 0.0;           // unscaled same-spin energy
  double e_mp2 = 0.0;          // e_os + e_ss
  double e_corr_scaled = 0.0;  // c_os e_os + c_ss e_ss
  double c_os = 0.0;
  double c_ss = 0.0;
};

// Spin-component-scaled RI-MP2 with the Coulomb operator.
ScsMp2Energies scs_mp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                       const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                       const ScsMp2Config& cfg);

// c_os E_OS(r0_1) + c_ss [E_SS(r0_2) - E_SS(r0_1)] with the tempered-erfc operator of
// omega = 1/(sqrt(2) r). Errors: General when a radius is not finite and > 0, or
// r0_1 >= r0_2 (both before any integral), then those of the RI-MP2 runs.
ScsTwoTerfcEnergies scs_mp2_2terfc(const core::Molecule& mol,
                                   const integrals::PreparedBasis& basis,
                                   const integrals::PreparedBasis& aux,
                                   const scf::ScfResult& scf, const ScsTwoTerfcConfig& cfg);

// RI-MP2 with erfc(omega r)/r; with a QQR threshold the three-index tensor is built
// screened in memory (one screening line on standard error).
AttenuatedMp2Energies attenuated_ri_mp2(const core::Molecule& mol,
                                        const integrals::PreparedBasis& basis,
                                        const integrals::PreparedBasis& aux,
                                        const scf::ScfResult& scf,
                                        const AttenuatedMp2Config& cfg);

// An MP2-based double hybrid: the functional of its Kohn-Sham reference and the
// scales of its MP2 term.
struct DoubleHybridKind {
  const char* functional;
  double c_os, c_ss;
};
// B2PLYP (0.27, 0.27) or DSD-PBEP86 (0.56, 0.29) for `kind` lower-cased with every
// '-' and '_' removed ("b2plyp", "dsdpbep86"); nullopt for anything else.
std::optional<DoubleHybridKind> double_hybrid_kind(std::string_view kind);

// The scaled MP2 term of an MP2-based double hybrid on a converged Kohn-Sham (or any
// restricted) reference. Errors: ScfConvergence {iterations, energy} of an
// unconverged reference, before any integral.
DoubleHybridEnergies mp2_double_hybrid(const core::Molecule& mol,
                                       const integrals::PreparedBasis& basis,
                                       const integrals::PreparedBasis& aux,
                                       const scf::ScfResult& scf, const ScsMp2Config& cfg);

}  // namespace quelix::mp2
