#pragma once
// Range-separated correlation: MP2 at short electron–electron distances and direct
// RPA at long ones, on a restricted reference with density fitting.

#include <cstdint>
#include <optional>

#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::rpa {

enum class RsMp2RpaFormulation : std::uint8_t {
  DeltaLr = 0,       // E_MP2[full] + E_dRPA[lr] − 2 E_OS[lr]
  CoupledRings = 1,  // E_MP2[full] + ΔdRPA[full] − ΔdRPA[sr]
};
enum class RsMp2Attenuator : std::uint8_t {
  ErfSplit = 0,   // erf/erfc pair of range omega
  TerfSplit = 1,  // Terf/Terfc pair of distance r0
};

const char* formulation_name(RsMp2RpaFormulation f) noexcept;  // "DeltaLr", "CoupledRings"

struct RsMp2RpaOptions {
  RsMp2RpaFormulation formulation = RsMp2RpaFormulation::DeltaLr;
  RsMp2Attenuator attenuator = RsMp2Attenuator::ErfSplit;
  double omega = 0.0;                 // bohr⁻¹, erf pair only
  double r0 = 0.0;                    // bohr, terf pair only
  std::optional<double> terf_omega;   // bohr⁻¹; absent: 1/(√2 r0)
  std::uint64_t frozen_core = 0;
  PdepRpaOptions rpa;  // its budget bounds the whole run; its frozen core is replaced
};

struct RsMp2RpaResult {
  double total_energy = 0.0;
  double e_corr = 0.0;
  double e_mp2_full = 0.0;
  double e_sr_mp2 = 0.0;
  double e_lr_mp2 = 0.0;
  double e_dmp2_lr = 0.0;
  std::optional<double> e_drpa_lr;          // DeltaLr
  std::optional<double> e_corr_naive;       // DeltaLr
  std::optional<double> e_delta_drpa_full;  // CoupledRings
  std::optional<double> e_delta_drpa_sr;    // CoupledRings
};

// The long- and short-range operators of the split.
std::pair<integrals::Operator, integrals::Operator> rs_split_operators(const RsMp2RpaOptions& o);

RsMp2RpaResult rs_mp2_lr_rpa(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                             const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                             const RsMp2RpaOptions& options);

}  // namespace quelix::rpa
