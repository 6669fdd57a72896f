#pragma once
// RPA dipole polarisabilities on the RI dielectric matrix: static and
// imaginary-frequency tensors of the whole molecule and of its atoms (Becke cells).
//
// Every tensor is row-major 3 x 3 (x, y, z) in bohr³, made symmetric by replacing
// each off-diagonal pair with its mean. Occupied–virtual pairs are indexed
// i*nvir + a, the column order of the RI band.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/props/proatom.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::rpa {

using Tensor3 = std::array<std::array<double, 3>, 3>;

// Replaces each off-diagonal pair by its mean; the diagonal stays.
void symmetrize(Tensor3& t) noexcept;

// ε̃ x_k = r_k for the three directions with one Cholesky factor of the symmetric
// positive-definite ε̃. Lapack errors for a failed factorisation or solve.
std::array<std::vector<double>, 3> solve_dielectric_3(const Mat& eps,
                                                      const std::array<std::vector<double>, 3>& rhs);

// Memory preflights of the polarisability paths; each returns the resolved byte
// budget or throws the refusal naming `stage`.
// `n_workers` frequency jobs running at once each hold a scaled band per spin and a
// dielectric matrix; beyond the first they are reserved per worker.
std::uint64_t preflight_molecular_path(std::string_view stage, std::optional<std::uint64_t> budget,
                                       std::uint64_t naux, std::uint64_t n_ov, std::uint64_t n_spin,
                                       std::uint64_t n_workers = 1);
std::uint64_t preflight_grid_path(std::string_view stage, std::optional<std::uint64_t> budget,
                                  std::uint64_t naux, std::uint64_t n_occ, std::uint64_t n_vir,
                                  std::uint64_t n_points, std::uint64_t nbf, std::uint64_t n_atoms);

std::uint64_t preflight_hirshfeld_path(std::string_view stage, std::optional<std::uint64_t> budget,
                                       std::uint64_t naux, std::uint64_t n_ov,
                                       std::uint64_t n_points, std::uint64_t nbf,
                                       std::uint64_t n_atoms, std::uint64_t n_workers);

// Free-atom densities by atomic number (the second argument is always 0); an empty
// answer selects the single-Slater model for that atom.
using ProatomProvider =
    std::function<std::optional<props::RadialProatom>(std::int32_t z, std::int32_t variant)>;

struct StaticPolarizability {
  Tensor3 tensor{};
  double iso = 0.0;
  std::array<double, 3> principal{};  // ascending
};

// Static RPA polarisability; open-shell references take the two-spin form.
// Every occupied orbital responds whatever the options' frozen core.
StaticPolarizability pdep_polarizability_static(const core::Molecule& mol,
                                                const integrals::PreparedBasis& basis,
                                                const integrals::PreparedBasis& aux,
                                                const scf::ScfResult& scf,
                                                const integrals::Operator& op,
                                                const PdepRpaOptions& options);
StaticPolarizability pdep_polarizability_static_unrestricted(const core::Molecule& mol,
                                                             const integrals::PreparedBasis& basis,
                                                             const integrals::PreparedBasis& aux,
                                                             const scf::ScfResult& scf,
                                                             const integrals::Operator& op,
                                                             const PdepRpaOptions& options);

// α(iω) of the molecule at every node, in node order (parallel over nodes, one
// BLAS thread each; independent of the worker count).
std::vector<Tensor3> molecular_dynamic_polarizability(const core::Molecule& mol,
                                                      const integrals::PreparedBasis& basis,
                                                      const integrals::PreparedBasis& aux,
                                                      const scf::ScfResult& scf,
                                                      const integrals::Operator& op,
                                                      const PdepRpaOptions& options,
                                                      const std::vector<double>& omegas);

// The read-only inputs of the closed-shell atom-partitioned kernel.
struct PartitionedInputs {
  const Mat* b = nullptr;                            // naux x M band, unscaled
  const std::vector<double>* delta = nullptr;        // M gaps
  const std::array<std::vector<double>, 3>* d = nullptr;  // molecular dipole, M each
  // atom_d[A][k]: atom A's dipole of direction k in the pair space.
  const std::vector<std::array<std::vector<double>, 3>>* atom_d = nullptr;
};

// Atom tensors at iω; `scratch` must have the band's shape and is overwritten.
std::vector<Tensor3> partitioned_alpha_at_frequency(const PartitionedInputs& in, Mat& scratch,
                                                    double omega);

// The per-atom dipole matrices about each nucleus restricted to the atom's Becke
// cell, by quadrature on the grid (points owned by atoms). result[A][k] is nbf x nbf.
std::vector<std::array<Mat, 3>> accumulate_atom_centred_dipoles(
    const std::vector<std::uint32_t>& owner, const std::vector<double>& weights,
    const std::vector<std::array<double, 3>>& positions,
    const std::vector<std::array<double, 3>>& centres, const core::Molecule& mol,
    const core::BasisSet& basis_set, std::size_t nbf, std::uint64_t budget_bytes);

// Becke-partitioned atom tensors: result[A][k] = α_A(iω_k).
std::vector<std::vector<Tensor3>> pdep_polarizability_becke_dynamic(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const core::BasisSet& basis_set, const integrals::PreparedBasis& aux,
    const scf::ScfResult& scf, const integrals::Operator& op, const PdepRpaOptions& options,
    const std::vector<double>& omegas);
// Static Becke-partitioned atom tensors, one per atom.
std::vector<Tensor3> pdep_polarizability_becke(const core::Molecule& mol,
                                               const integrals::PreparedBasis& basis,
                                               const core::BasisSet& basis_set,
                                               const integrals::PreparedBasis& aux,
                                               const scf::ScfResult& scf,
                                               const integrals::Operator& op,
                                               const PdepRpaOptions& options);

// Hirshfeld-partitioned atom tensors of a closed-shell reference on the cube grid
// of QUELIX_HIRSHFELD_SPACING / QUELIX_HIRSHFELD_MARGIN; `proatoms` may be null.
// Ghost atoms take no share (their tensors are zero); the single-Slater proatom of
// an atom with an effective core potential holds its valence electrons only.
std::vector<Tensor3> pdep_polarizability_hirshfeld(const core::Molecule& mol,
                                                   const integrals::PreparedBasis& basis,
                                                   const core::BasisSet& basis_set,
                                                   const integrals::PreparedBasis& aux,
                                                   const scf::ScfResult& scf,
                                                   const integrals::Operator& op,
                                                   const PdepRpaOptions& options,
                                                   const ProatomProvider* proatoms);
// result[A][k] = α_A(iω_k) in the same partition.
std::vector<std::vector<Tensor3>> pdep_polarizability_hirshfeld_dynamic(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const core::BasisSet& basis_set, const integrals::PreparedBasis& aux,
    const scf::ScfResult& scf, const integrals::Operator& op, const PdepRpaOptions& options,
    const std::vector<double>& omegas, const ProatomProvider* proatoms);

}  // namespace quelix::rpa
