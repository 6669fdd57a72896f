#pragma once
// The settings record of every SCF loop (closed shell, unrestricted,
// restricted open shell) and the small enumerations and records it holds.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/jk/cosx_options.hpp"
#include "quelix/quadrature/grid.hpp"
#include "quelix/scf/environment.hpp"

namespace quelix::scf {

// DIIS flavour of the closed-shell loop; setting texts "pulay", "adiis", "ediis".
enum class DiisKind : std::uint8_t {
  Pulay = 0,
  Adiis = 1,
  Ediis = 2,
};

// The kind named by an exact (lower-case, untrimmed) setting text; nullopt otherwise.
std::optional<DiisKind> diis_kind_from_str(std::string_view text);
// "pulay", "adiis" or "ediis".
std::string_view diis_kind_str(DiisKind kind) noexcept;

// The grid settings are those of the molecular grids.
using quadrature::AtomicGridSpec;
using quadrature::PruneScheme;

// Grids used when the settings leave them absent.
inline constexpr AtomicGridSpec kDefaultXcGrid{75, 110, PruneScheme::None};
inline constexpr AtomicGridSpec kDefaultVv10Grid{50, 50, PruneScheme::None};

// The defaults of the convergence settings: the settings record's and the command's
// [scf] keys start from them. Runs with settings of their own (the free atoms of the
// atomic-density guess, the references the Python correlated entries build) set every
// value themselves, even where it equals one of these.
struct ScfDefaults {
  static constexpr std::uint64_t max_iter = 100;
  static constexpr double energy_conv = 1e-3;
  static constexpr double density_conv = 1e-6;
  static constexpr std::uint64_t diis_size = 8;
  static constexpr double diis_switch_thresh = 0.1;
  static constexpr double integral_thresh = 1e-12;
};

// Every setting of one SCF run. The defaults are the values the Python
// `run_rhf` entry point stores when no keyword is given. Copies are deep.
struct RhfConfig {
  std::uint64_t max_iter = ScfDefaults::max_iter;            // iteration limit; 0 runs none
  double energy_conv = ScfDefaults::energy_conv;             // |dE| bound, hartree
  double density_conv = ScfDefaults::density_conv;           // RMS density change; 10x bounds the max
  std::uint64_t diis_size = ScfDefaults::diis_size;          // (Fock, error) pairs kept by DIIS
  DiisKind diis = DiisKind::Pulay;            // DIIS flavour (closed-shell loop)
  std::optional<double> smearing_sigma;       // Fermi width, hartree; absent = integer occupations
  double diis_switch_thresh = ScfDefaults::diis_switch_thresh;  // err_max from which ADIIS/EDIIS results are used
  double integral_thresh = ScfDefaults::integral_thresh;     // screening threshold of two-electron work
  std::optional<std::string> k_builder;       // absent/"direct", "link", "cosx"
  jk::CosxSettings cosx;                      // seminumerical exchange settings
  std::optional<std::string> df_j_aux;        // auxiliary basis of density-fitted J
  std::optional<std::string> df_k_aux;        // auxiliary basis of density-fitted K
  std::optional<std::string> functional;      // XC functional; absent = Hartree-Fock
  std::optional<double> omega;                // range-separation override, bohr^-1
  std::optional<AtomicGridSpec> xc_grid;      // absent = kDefaultXcGrid
  std::optional<AtomicGridSpec> vv10_grid;    // absent = kDefaultVv10Grid
  double level_shift = 0.0;                   // virtual shift, hartree; 0 = off
  double soscf_threshold = 0.0;               // err_max below which Newton steps run; 0 = off
  double ah_threshold = 0.0;                  // ROHF augmented-Hessian threshold; 0 = off
  std::uint64_t mom_after_iter = 0;           // maximum overlap after this iteration; 0 = off
  bool fractional_occupation = false;         // UHF fractional occupations
  std::uint64_t budget_bytes = 0;             // memory budget; 0 = resolve from the environment
  std::optional<Mat> initial_density;         // starting density (nbf x nbf)
  bool sad_guess = true;                      // superposition-of-atomic-densities guess
  std::optional<std::uint64_t> stall_window;  // stall-test window; absent = no test
  std::optional<double> divergence_tol;       // energy-rise tolerance; absent = no test
  std::optional<ExternalPotential> external_potential;  // field and external charges
  std::optional<CosmoConfig> cosmo;                     // COSMO solvation
  std::optional<PcmConfig> pcm;                         // IEF-PCM solvation
  std::optional<PolarizableSites> polarizable;          // polarisable embedding
  bool verbose = false;                                 // one line per iteration on stdout (rank 0)
  // The spin-contamination warning of an unrestricted result ("UHF warning: spin
  // contamination ..."); a geometry optimisation keeps it for its first step only.
  bool warn_spin_contamination = true;
  // The result keeps the raw three-index store of a fitted J (CoulombFit::store) for a
  // gradient that follows; its memory stays held while the result lives.
  bool keep_fitting_store = false;
  // The short- and long-range exchange of a range-separated functional with a
  // long-range part from exact four-centre erfc / erf integrals instead of the fitted
  // pair: the energy the analytic gradient differentiates. The erf fitting metric is
  // near-singular, so the fitted long-range energy has no derivative that survives
  // rounding; the gradient callers (optimiser, frequencies, run_dft with a gradient,
  // QM/MM) set this, and their energies differ from a plain run's by the fitting error.
  // Short-range-only exchange (HSE06) stays fitted: its fitted gradient is sound.
  bool exact_range_separated = false;

  // A deep copy; the record holds values only, so this is the copy constructor.
  RhfConfig clone() const { return *this; }
};

// Conversions the entry points apply to their keywords.

// memory_budget_gb -> bytes: gb * 2^30 truncated, saturating at 2^64 - 1;
// absent, <= 0 or NaN give 0 (resolve from the environment).
std::uint64_t budget_bytes_from_gb(std::optional<double> gb);
// false exactly when the guess text is "hcore" (case-sensitive); true otherwise and when absent.
bool sad_guess_from_text(const std::optional<std::string>& guess);
// 1e-3 when soscf is true, else 0.
double soscf_threshold_from_flag(std::optional<bool> soscf);
// Present when a field is given (with both charge lists), or without a field when
// either list has an entry; absent otherwise.
std::optional<ExternalPotential> external_potential_from_keywords(
    std::optional<std::array<double, 3>> field, std::vector<PointCharge> point_charges,
    std::vector<SmearedCharge> smeared_charges);

}  // namespace quelix::scf
