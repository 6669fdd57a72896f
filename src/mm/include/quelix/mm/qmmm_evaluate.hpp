#pragma once
// One embedded energy-and-gradient evaluation, shared by the single-point entry and the
// optimiser.

#include <optional>

#include "quelix/core/basis.hpp"
#include "quelix/mm/qmmm_gradient.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::mm::detail {

struct QmmmEvaluateOptions {
  scf::RhfConfig scf;
  QmmmMethod method = QmmmMethod::Rhf;
  std::optional<pcm::PolarizableSites> polarizable;
  bool unconverged_is_error = false;  // also for a restricted SCF
};

struct QmmmEvaluation {
  scf::ScfResult scf;
  Mat qm_gradient;
  std::vector<Vec3> forces;
  MmEnergy mm;
  Mat full_gradient;
  double e_pol = 0.0;
  std::optional<Mat> induced_dipoles;
};

QmmmEvaluation evaluate_qmmm(const core::ParallelContext& ctx, const QmmmSystem& system,
                             const core::BasisSet& basis_set, const QmmmEvaluateOptions& opt,
                             const MmTopology* topology);

}  // namespace quelix::mm::detail
