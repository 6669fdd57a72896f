#pragma once
// Services every SCF loop (closed shell, unrestricted, restricted open shell)
// shares: the set-up before the first iteration, the environment terms of each
// iteration, the commutator error and the virtual-space shift, the Fock
// diagonalisation through a rectangular orthogonaliser, the memory warnings and
// the verbose iteration lines.
//
// Matrices are dense row-major nbf x nbf unless stated.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelix/core/linalg.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/site_basis.hpp"
#include "quelix/pcm/solvation.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/exchange_mix.hpp"

namespace quelix::jk {
struct RshDfkPair;
}  // namespace quelix::jk

namespace quelix::scf {

// What the set-up hands to a loop for its whole run.
struct ScfSetup {
  Mat overlap;                     // AO overlap S
  Mat hcore;                       // kinetic + nuclear + ECP + external-potential terms
  double nuclear_energy = 0.0;     // nuclear repulsion + nuclei in the external potential
  std::uint64_t budget_bytes = 0;  // resolved memory budget of the run
  // Short- and long-range fitted exchange builders (fock_select.hpp) when omega > 0,
  // in df_k_aux or "def2-universal-jkfit"; null otherwise and for a run that asks for
  // exact range-separated exchange. Shared by the loop's Fock assembly for all
  // iterations.
  std::shared_ptr<jk::RshDfkPair> rsh_dfk;
  // The COSMO cavity and IEF-PCM context of the geometry (null without solvation).
  std::shared_ptr<const pcm::Solvation> solvation;
  // One p shell per polarisable site (null without sites).
  std::shared_ptr<const integrals::SiteBasis> dipole_sites;
};

// Environment energies of one iteration (hartree; 0 for an absent environment).
struct SolventTerms {
  double e_cosmo = 0.0;
  double e_pcm = 0.0;
  double e_polarization = 0.0;
  std::optional<Mat> induced_dipoles;  // n_sites x 3 when polarisable embedding ran
};

// Environments whose operators this build does not evaluate are refused by name
// rather than left out of the Fock matrix without a word (every configured
// environment is evaluated now; kept as the one place such a refusal goes).
void refuse_unavailable_environments(const RhfConfig& cfg);

// Nucleus-nucleus repulsion over the non-ghost atom pairs i < j with charges
// Z - ECP core, summed in order of i, then j.
double nuclear_repulsion(const core::Molecule& mol);

// S, H (with the external potential when configured), the nuclear energy and the
// resolved budget (cfg.budget_bytes when not 0, else the environment's), and for
// mix.omega > 0 the range-separated fitted exchange pair; with COSMO or IEF-PCM
// settings the continuum environment of the geometry (cavity, surface matrices; their
// errors pass through); with polarisable sites their p-function basis (its errors
// pass through). Integral, fitting-basis and builder errors pass through.
ScfSetup prepare(const core::ParallelContext& ctx, const core::Molecule& mol,
                 const integrals::PreparedBasis& basis, const RhfConfig& cfg,
                 const ExchangeMix& mix);

// Adds every configured environment's operator at `density` (COSMO, then IEF-PCM,
// then the induced dipoles re-solved from this density) into each matrix of `focks`
// and returns its energies and dipoles; zeros and unchanged matrices without an
// environment.
SolventTerms solvent_terms(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                           const RhfConfig& cfg, const ScfSetup& setup, const Mat& density,
                           std::span<Mat* const> focks);

// e = F D S - S D F, under the scoped BLAS thread count of a dense step.
Mat commutator_error(const Mat& f, const Mat& d, const Mat& s);

// The level shift of an unset (0) cfg.level_shift is 0.5 for a meta-GGA
// functional; otherwise cfg.level_shift.
double effective_level_shift(const RhfConfig& cfg);

// F += sigma S C_v C_v^T S with C_v = c[:, first_virtual..]; nothing when there is
// no virtual column. The loops decide themselves when a shift is worth adding.
void add_virtual_projector(Mat& f, const Mat& s, const Mat& c, std::size_t first_virtual,
                           double sigma);

// Writes a line to standard output and flushes it.
void print_stdout(const std::string& line);

// Orbital energies and coefficients of a Fock matrix.
struct Orbitals {
  std::vector<double> eps;  // nbf values, ascending; 1.0e6 for directions x dropped
  Mat c;                    // nbf x nbf; zero columns for directions x dropped
};

// F' = x^T F x, its symmetric eigenproblem (upper triangle, ascending) and
// C = x C', under the scoped BLAS thread count of a dense step. With m < nbf
// columns in x the coefficients are padded with zero columns and the energies
// with 1.0e6. Error: Lapack "{label}: {}" ("F diag" unless the caller names
// the matrix otherwise).
Orbitals diagonalize_rect(const Mat& fock, const Mat& x, std::string_view label = "F diag");

// "quelix WARNING [<method> <stage>]: resident memory ..." when the resident size
// exceeds 1.1 x the budget; never fails.
void warn_if_rss_over_at_stage(std::string_view method, std::string_view stage,
                               std::uint64_t budget_bytes);

// The slots a DIIS history of one run is given: the requested size, but never more
// than the run can fill (one entry per iteration, with room to spare), so a huge
// diis_size allocates nothing it cannot use. The result is the same as with the full
// size: the history never wraps either way.
std::uint64_t diis_capacity(const RhfConfig& cfg);

// The projected DIIS history (max(diis_size, 1) entries of 2, + 2 with extra_a,
// + 2 with extra_b, matrices of nbf^2 doubles) against a quarter of the budget;
// prints the "projected DIIS history" warning when it is larger.
void warn_if_diis_history_large(std::string_view label, std::uint64_t nbf, std::uint64_t diis_size,
                                bool extra_a, bool extra_b, std::uint64_t budget_bytes);

namespace detail {

using core::gemm;

// The eigenvalues (ascending) and eigenvectors of x^T F x (upper triangle), in the
// caller's BLAS thread scope. Error: Lapack "{label}: {the eigensolver's message}".
core::Eigh eigh_in_basis(const Mat& f, const Mat& x, std::string_view label);

}  // namespace detail

}  // namespace quelix::scf
