#pragma once
// The continuum environment of one SCF run: built once for the geometry from the
// settings, then asked on every iteration for its operators and energies at the
// current density. COSMO and IEF-PCM are independent; when both are configured both
// contribute, COSMO first.

#include <optional>
#include <span>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/pcm/cavity.hpp"
#include "quelix/pcm/iefpcm.hpp"
#include "quelix/pcm/environment.hpp"

namespace quelix::pcm {

struct SolventEnergies {
  double e_cosmo = 0.0;  // hartree; 0 without COSMO
  double e_pcm = 0.0;    // hartree; 0 without IEF-PCM
};

class Solvation {
 public:
  // The COSMO cavity and the IEF-PCM context of the configured models; their errors
  // unchanged. Neither configured: an empty environment.
  static Solvation prepare(const core::Molecule& mol, const std::optional<CosmoConfig>& cosmo,
                           const std::optional<PcmConfig>& pcm);

  bool empty() const noexcept { return !cosmo_cavity_ && !pcm_context_; }

  // Adds each model's reaction-field operator at `density` (total, nbf x nbf) into every
  // matrix of `focks` and returns the energies the caller adds to its total.
  SolventEnergies add_terms(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                            const Mat& density, std::span<Mat* const> focks) const;

 private:
  std::optional<CosmoConfig> cosmo_;
  std::optional<CosmoCavity> cosmo_cavity_;
  std::optional<PcmContext> pcm_context_;
};

}  // namespace quelix::pcm
