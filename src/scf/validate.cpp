#include "quelix/scf/validate.hpp"

#include <cmath>

#include "quelix/core/format.hpp"

namespace quelix::scf {

namespace {

std::string problem(const char* field, double value, const char* rule) {
  return std::string(field) + " = " + core::shortest(value) + ": " + rule;
}

}  // namespace

std::optional<std::string> threshold_problem(const RhfConfig& settings) {
  constexpr const char* kNonNegative = "must be a finite value >= 0";
  const struct {
    const char* field;
    double value;
  } non_negative[] = {
      {"energy_conv", settings.energy_conv},
      {"density_conv", settings.density_conv},
      {"integral_thresh", settings.integral_thresh},
      {"level_shift", settings.level_shift},
  };
  for (const auto& [field, value] : non_negative) {
    if (!(std::isfinite(value) && value >= 0.0)) return problem(field, value, kNonNegative);
  }
  if (const auto& sigma = settings.smearing_sigma) {
    if (!(std::isfinite(*sigma) && *sigma > 0.0)) {
      return problem("smearing_sigma", *sigma, "must be a finite value > 0");
    }
  }
  return std::nullopt;
}

std::optional<QuelixError> empty_basis_problem(const char* label, std::int64_t nelec,
                                               std::uint64_t nbasis) {
  if (nbasis > 0) return std::nullopt;
  return QuelixError::general(std::string(label) + ": the molecule has no basis functions (" +
                              std::to_string(nelec) +
                              " electrons, no atoms with shells); there are no orbitals to "
                              "optimise");
}

}  // namespace quelix::scf
