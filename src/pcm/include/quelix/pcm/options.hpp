#pragma once
// Settings of COSMO continuum solvation.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quelix/pcm/environment.hpp"

namespace quelix::pcm {

// The kind named exactly ("PointCharge", "GaussianSmeared"); nullopt otherwise.
std::optional<SMatrixKind> s_matrix_kind_from_name(std::string_view name);
// "PointCharge" or "GaussianSmeared".
std::string_view s_matrix_kind_name(SMatrixKind kind) noexcept;

// Refuses, in this order, an epsilon that is not finite and > 1, a radius
// scale that is not finite and > 0, and a Lebedev order without a rule, each
// with a General error naming the value. Changes nothing.
void validate(const CosmoConfig& cosmo);

}  // namespace quelix::pcm
