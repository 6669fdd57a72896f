#pragma once
// The two passes both continuum models make over their surface: the solute potential
// at every surface point (one engine, one unit charge per point) and the operator of
// all surface charges (one engine sweep with every charge loaded).

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/ffi.hpp"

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

// Loads a charge list (q, x, y, z per charge) into a nuclear engine: the flat
// interface's call, or a stand-in that tests give to refuse chosen lists.
using SetPointCharges = int (*)(EngineHandle* engine, const double* charges, int n);

// sum_i q_i V^(i) over the charge list `records` (q, x, y, z per charge), set on the
// engine at once. Should the engine refuse the whole list, the charges are set and
// added one at a time, so that a refusal names the charge that caused it: `set_failed`
// formats the status and the 0-based index of that charge in `records`.
Mat surface_operator(const integrals::PreparedBasis& basis, const std::vector<double>& records,
                     const char* engine_init,
                     const std::function<std::string(int rc, std::size_t charge)>& set_failed,
                     SetPointCharges set = &::scf_engine_set_point_charges);

// The COSMO operator pass over the nonzero screening charges `records`; charge k sits
// on cavity segment segment_of[k], which a refusal of that charge names:
// "cosmo_reaction_field: set_point_charges failed (rc={}) for segment {} (pass 2)".
Mat cosmo_operator_pass(const integrals::PreparedBasis& basis, const std::vector<double>& records,
                        const std::vector<std::size_t>& segment_of,
                        SetPointCharges set = &::scf_engine_set_point_charges);

}  // namespace quelix::pcm::detail
