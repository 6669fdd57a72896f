/*
 * Bundles the two optional solvent models behind one object. prepare builds the cavity data once
 * from the geometry, and add_terms then adds each active model's operator to every given matrix
 * and returns the energies separately.
 */
#include "quelix/pcm/solvation.hpp"

#include "quelix/pcm/cosmo.hpp"

namespace quelix::pcm {

Solvation Solvation::prepare(const core::Molecule& mol, const std::optional<CosmoConfig>& cosmo,
                             const std::optional<PcmConfig>& pcm) {
  Solvation s;
  if (cosmo) {
    // Set together with the cavity, because add_terms tests only the cavity before dereferencing
    // cosmo_.
    s.cosmo_ = cosmo;
    s.cosmo_cavity_ = CosmoCavity::build(mol, *cosmo);
  }
  if (pcm) s.pcm_context_ = PcmContext::build(mol, *pcm);
  return s;
}

SolventEnergies Solvation::add_terms(const core::Molecule& mol,
                                     const integrals::PreparedBasis& basis, const Mat& density,
                                     std::span<Mat* const> focks) const {
  SolventEnergies e;
  if (cosmo_cavity_) {
    const CosmoResult r = cosmo_reaction_field(mol, basis, *cosmo_cavity_, *cosmo_, density);
    for (Mat* f : focks) *f += r.op;
    e.e_cosmo = r.energy;
  }
  if (pcm_context_) {
    const PcmStep r = pcm_step(*pcm_context_, mol, basis, density);
    for (Mat* f : focks) *f += r.op;
    e.e_pcm = r.energy;
  }
  return e;
}

}  // namespace quelix::pcm
