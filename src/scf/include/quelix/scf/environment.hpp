#pragma once
// Settings records of the environment an SCF runs in: external fields and
// charges, continuum solvation and polarisable embedding. They are plain data
// held by RhfConfig; the code that acts on them reads them from there.

#include "quelix/core/external_potential.hpp"
#include "quelix/pcm/environment.hpp"

namespace quelix::scf {

// The external field and charges are the core records: one definition for the
// integral code and the SCF settings.
using core::ExternalPotential;
using core::PointCharge;
using core::SmearedCharge;

// Solvation and embedding settings are the pcm component's records.
using pcm::CosmoConfig;
using pcm::PcmConfig;
using pcm::PolarizableSite;
using pcm::PolarizableSites;
using pcm::SMatrixKind;

}  // namespace quelix::scf
