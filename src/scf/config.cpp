/*
 * Turns keyword input into the values the SCF setup works with. The functions are independent and
 * keep no state. An unknown DIIS name comes back as an absent value, not an exception, so
 * reporting it is left to the caller.
 */
#include "quelix/scf/config.hpp"

#include "quelix/core/memory_budget.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "quelix/core/error.hpp"

namespace quelix::scf {

std::optional<DiisKind> diis_kind_from_str(std::string_view text) {
  if (text == "pulay") return DiisKind::Pulay;
  if (text == "adiis") return DiisKind::Adiis;
  if (text == "ediis") return DiisKind::Ediis;
  return std::nullopt;
}

std::string_view diis_kind_str(DiisKind kind) noexcept {
  switch (kind) {
    case DiisKind::Pulay:
      return "pulay";
    case DiisKind::Adiis:
      return "adiis";
    case DiisKind::Ediis:
      return "ediis";
  }
  return "?";
}

std::uint64_t budget_bytes_from_gb(std::optional<double> gb) {
  return core::MemoryBudget::from_gib(gb).bytes;
}

// The match is exact: "hcore" gives false, while an absent guess or other text gives true.
bool sad_guess_from_text(const std::optional<std::string>& guess) {
  return !(guess && *guess == "hcore");
}

// An absent flag counts as off, the same as an explicit false.
double soscf_threshold_from_flag(std::optional<bool> soscf) {
  return (soscf && *soscf) ? 1e-3 : 0.0;
}

std::optional<ExternalPotential> external_potential_from_keywords(
    std::optional<std::array<double, 3>> field, std::vector<PointCharge> point_charges,
    std::vector<SmearedCharge> smeared_charges) {
  // Absent means no source at all; a field whose three components are zero still yields a
  // potential.
  if (!field && point_charges.empty() && smeared_charges.empty()) return std::nullopt;
  ExternalPotential ext;
  ext.field = field;
  ext.point_charges = std::move(point_charges);
  // A charge smeared over width 0 is a point charge (the limit of erf(r / w) / r); as
  // a Gaussian site it would have an infinite exponent.
  for (const SmearedCharge& c : smeared_charges) {
    if (c.width == 0.0)
      ext.point_charges.push_back({c.charge, c.position});
    else
      ext.smeared_charges.push_back(c);
  }
  return ext;
}

}  // namespace quelix::scf
