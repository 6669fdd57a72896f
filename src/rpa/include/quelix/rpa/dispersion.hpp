#pragma once
// Frequency-resolved atomic polarisabilities from three sources (partitioned RPA
// response, the Tkatchenko–Scheffler free-atom model and its many-body screened
// form) and the Casimir–Polder C6 coefficients integrated from them.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/rpa/polarizability.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::rpa {

struct DynamicPolarizability {
  std::vector<double> freqs;    // imaginary-frequency nodes (hartree)
  std::vector<double> weights;  // quadrature weights, Jacobian included
  std::vector<std::vector<Tensor3>> alpha_atomic_dynamic;  // [atom][node]
  std::vector<Tensor3> alpha_molecular_dynamic;            // [node]
};

struct C6Result {
  DynamicPolarizability polarizability;
  std::vector<std::vector<Tensor3>> c6_aniso;  // [A][B], element-wise products
  Mat c6_iso;                                  // natoms x natoms
  double c6_molecular = 0.0;
};

// C6_AB = (3/π) Σ_k w_k ᾱ_A(iω_k) ᾱ_B(iω_k) and its element-wise anisotropic form;
// the molecular C6 from the molecular tensors when there is one per node, else the
// sum of all atom pairs. Parallel over atom rows; independent of the worker count.
C6Result casimir_polder_c6(const DynamicPolarizability& pol);

// The free-atom reference (α0 in bohr³, C6 in hartree·bohr⁶) for 1 <= Z <= 54.
std::optional<std::pair<double, double>> ts_free_atom(std::uint32_t z);
// (α_A, ω_A) per atom from the Hirshfeld volume ratios; General error beyond the table.
std::vector<std::pair<double, double>> ts_atom_params(const std::vector<std::uint32_t>& z,
                                                      const std::vector<double>& volume_ratios);
// Single-pole atomic polarisabilities shaped by the reference tensors (trace 3).
DynamicPolarizability ts_dynamic_polarizability(const std::vector<std::uint32_t>& z,
                                                const std::vector<double>& volume_ratios,
                                                const std::vector<Tensor3>& reference,
                                                const std::vector<double>& nodes,
                                                const std::vector<double>& weights);

// Gaussian-damped dipole–dipole coupling of point dipoles of widths σ (3N x 3N).
Mat dipole_coupling_tensor(const std::vector<std::array<double, 3>>& positions,
                           const std::vector<double>& sigma);
// Screened atomic tensors, per atom and node: block row sums of (A⁻¹ + T)⁻¹.
std::vector<std::vector<Tensor3>> mbd_screen(const std::vector<std::vector<Tensor3>>& alpha_ts,
                                             const std::vector<std::array<double, 3>>& positions,
                                             const std::vector<double>& nodes);
DynamicPolarizability mbd_dynamic_polarizability(
    const std::vector<std::array<double, 3>>& positions, const std::vector<std::uint32_t>& z,
    const std::vector<double>& volume_ratios, const std::vector<Tensor3>& reference,
    const std::vector<double>& nodes, const std::vector<double>& weights);

// The RPA source: nodes from the options, atom tensors of the Hirshfeld partition
// (closed shell with `hirshfeld` set) or of the Becke cells, and the molecular tensors.
DynamicPolarizability pdep_dynamic_polarizability(const core::Molecule& mol,
                                                  const integrals::PreparedBasis& basis,
                                                  const core::BasisSet& basis_set,
                                                  const integrals::PreparedBasis& aux,
                                                  const scf::ScfResult& scf,
                                                  const integrals::Operator& op,
                                                  const PdepRpaOptions& options, bool hirshfeld,
                                                  const ProatomProvider* proatoms = nullptr);

}  // namespace quelix::rpa
