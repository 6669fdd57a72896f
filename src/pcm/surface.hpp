#pragma once
// The two passes both continuum models make over their surface: the solute potential
// at every surface point (one engine, one unit charge per point) and the operator of
// all surface charges (one engine sweep with every charge loaded).

#include <array>
#include <string>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"

namespace quelix::pcm::detail {

// Message texts of one model's refusals.
struct SurfaceTexts {
  const char* engine_init;  // "...: {}" with the engine error's text
  // Point-charge failure "{rc}, {index}" and coincidence "{index}" formatters.
  std::string (*set_charges_failed)(int rc, std::size_t index);
  std::string (*coincides)(std::size_t index);
  double min_distance;  // bohr; a surface point nearer to a nucleus is refused
};

integrals::Engine nuclear_engine(const integrals::PreparedBasis& basis, const char* engine_init);

std::vector<double> surface_potential(const core::Molecule& mol,
                                      const integrals::PreparedBasis& basis, const Mat& density,
                                      const std::vector<std::array<double, 3>>& points,
                                      const SurfaceTexts& texts);

// sum_i q_i V^(i) with the charge list `records` (q, x, y, z) set at once.
// `set_failed` formats the status of a refused charge list.
Mat surface_operator(const integrals::PreparedBasis& basis, const std::vector<double>& records,
                     const char* engine_init, std::string (*set_failed)(int rc));

}  // namespace quelix::pcm::detail
