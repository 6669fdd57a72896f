#pragma once
// MP2-V: MP2 with a short-range attenuated operator plus VV10 non-local
// correlation of the reference density, the VV10 kernel damped with the same
// (r0, omega) pair as the attenuator.
//
//   E = E_ref + E_c(attenuated MP2; r0, omega) + E_nl(VV10, damped)

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/mp2/options.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::mp2 {

struct ClosedShellMp2Parts {
  double e_os = 0.0, e_ss = 0.0, e_corr = 0.0;
};
struct OpenShellMp2Parts {
  double e_ss_aa = 0.0, e_ss_bb = 0.0, e_os = 0.0, e_corr = 0.0;
};

struct AttMp2Vv10Energies {
  std::variant<ClosedShellMp2Parts, OpenShellMp2Parts> components;
  double e_ref = 0.0;    // the reference's total energy
  double e_mp2 = 0.0;    // attenuated correlation energy
  double e_vv10 = 0.0;   // damped VV10 non-local energy
  double e_total = 0.0;  // (e_mp2 + e_ref) + e_vv10
  std::uint64_t n_points = 0;
  scf::Spin reference_spin = scf::Spin::Restricted;
};

// Closed-shell (restricted) reference. `basis_set` is the unprepared orbital basis
// for the grid evaluation. Errors (before any integral): General for an open-shell
// reference, an r0 that is not finite and > 0, an omega that is not finite and > 0,
// an omega with the erfc attenuator, a terfc damping whose r0 differs from the
// attenuator's; then those of the MP2 part, the grid evaluation and the kernel.
AttMp2Vv10Energies att_mp2_vv10(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                const core::BasisSet& basis_set,
                                const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                                const AttVv10Config& cfg);
// The same for unrestricted and restricted open-shell references.
AttMp2Vv10Energies u_att_mp2_vv10(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                  const core::BasisSet& basis_set,
                                  const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                                  const AttVv10Config& cfg);

// The VV10 energy of a density matrix on the unpruned (n_radial, n_angular) grid,
// with the number of grid points. The grid and its basis values are planned against
// `memory_budget` (absent = the process budget) before they are built.
std::pair<double, std::uint64_t> vv10_energy_on_density(
    const core::Molecule& mol, const core::BasisSet& basis_set, const Mat& density, double c,
    double b, const Vv10Damping& damping, std::optional<double> omega, std::uint64_t n_radial,
    std::uint64_t n_angular, std::optional<std::uint64_t> memory_budget = std::nullopt);

}  // namespace quelix::mp2
