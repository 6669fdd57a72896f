#pragma once
// Linear-response excitation energies of a restricted reference in the
// Tamm–Dancoff approximation and in the full Casida form, with oscillator
// strengths and transition dipoles. The kernel is Coulomb plus exact exchange
// scaled by the reference's exact-exchange fraction, plus, for a Kohn–Sham
// reference, the exchange–correlation kernel of its functional.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/tddft/xc_kernel.hpp"

namespace quelix::tddft {

enum class TddftMethod : std::uint8_t { Tda = 0, Casida = 1 };

std::string_view tddft_method_name(TddftMethod m) noexcept;  // "Tda", "Casida"

// How the roots are found: by dense decompositions of the u x u matrices, or by
// Davidson's iteration on products with trial vectors, which never forms them.
// Auto takes Davidson for a few roots of a large problem (u at least
// kDavidsonMinPairs and at least kDavidsonPairsPerRoot pairs per root).
enum class TddftSolver : std::uint8_t { Auto, Dense, Davidson };
inline constexpr std::uint64_t kDavidsonMinPairs = 1500;
inline constexpr std::uint64_t kDavidsonPairsPerRoot = 20;

struct TddftOptions {
  std::optional<std::uint64_t> memory_budget;
  std::size_t n_roots = 5;
  TddftMethod method = TddftMethod::Tda;
  TddftSolver solver = TddftSolver::Auto;
  // The Kohn–Sham reference's functional and grid: its exchange–correlation
  // kernel joins A (and B). Absent for a Hartree–Fock reference.
  std::optional<XcKernelSettings> xc;
};

struct TddftResult {
  std::vector<double> excitation_energies;
  std::vector<double> oscillator_strengths;
  std::vector<std::array<double, 3>> transition_dipoles;
  TddftMethod method = TddftMethod::Tda;
};

// A[ia,jb] = delta (e_a - e_i) + 2 (ia|jb) - c_hf (ij|ab) from the dressed blocks
// b_ov (naux x nocc*nvir), b_oo (naux x nocc^2) and b_vv (naux x nvir^2).
Mat build_a_matrix(const std::vector<double>& eps, std::size_t nocc, std::size_t nvir,
                   const Mat& b_ov, double c_hf, const Mat& b_oo, const Mat& b_vv);

// How the Casida route factors a full (non-diagonal) A - B: by Cholesky where that
// succeeds, falling back to the eigendecomposition, or by the eigendecomposition
// always. Both give the same roots and, up to sign, the same transition vectors.
enum class CasidaFactor { CholeskyFirst, Eigendecomposition };

// The roots of A (Tda) or of the Casida problem with A and B given, and their
// strengths from the (ia) transition-dipole vectors d[c][i*nvir + a].
TddftResult excitations_from_matrices(const Mat& a, const std::optional<Mat>& b,
                                      const std::array<Eigen::VectorXd, 3>& d,
                                      std::size_t n_roots, TddftMethod method,
                                      CasidaFactor factor = CasidaFactor::CholeskyFirst);

// Whether `options` send a problem of u pairs to the Davidson route.
bool uses_davidson(const TddftOptions& options, std::uint64_t u) noexcept;

// The settings' domains: c_hf finite in [0, 1] (any root count is sound; zero roots
// give an empty result; every other option of `options` is sound as its type allows,
// so c_hf is the one value checked). Error: General "TDDFT: c_hf must be finite, >= 0 and <= 1
// (got {})". run_tddft checks them first; the fronts call it before the reference SCF.
void validate_settings(const TddftOptions& options, double c_hf);

// c_hf: the exact-exchange fraction of the response (1 for Hartree–Fock, the
// functional's share for a hybrid). With options.xc the exchange–correlation kernel
// of that functional is added to A and B; without it a c_hf other than 1 leaves the
// kernel out, which is warned about on standard error. On the Davidson route the
// roots are converged to residuals of 1e-7; where its reduced problem breaks down
// (a root at or below zero, as for an unstable reference) the dense route decides.
TddftResult run_tddft(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                      const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                      const TddftOptions& options, double c_hf);

}  // namespace quelix::tddft
