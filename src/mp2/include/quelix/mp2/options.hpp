#pragma once
// Settings of MP2-V (attenuated RI-MP2 plus VV10 non-local correlation on the
// reference density) and the unit factors of the MP2 family's length options.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quelix/core/units.hpp"

namespace quelix::mp2 {

// Lengths of MP2-family options are converted with core::kSettingBohrPerAngstrom,
// deliberately not the geometry factor: published MP2-V parameters were fitted with it.

// Operator of the MP2 part of MP2-V.
enum class Mp2vAttenuator {
  Terfc,  // tempered erfc of the published method (needs the terfc tables)
  Erfc,   // table-free control whose width is always 1/(r0*sqrt(2))
};

// Damping of the VV10 term: tempered erfc following the MP2 attenuator.
struct Vv10DampingTerfc {
  double r0_bohr = 0.0;                  // cutoff, bohr; equal to the MP2 r0
  std::optional<double> omega_bohr_inv;  // unset: follows the MP2 omega
  friend bool operator==(const Vv10DampingTerfc&, const Vv10DampingTerfc&) = default;
};
// Bare VV10 (double-counts the short range).
struct Vv10DampingNone {
  friend bool operator==(const Vv10DampingNone&, const Vv10DampingNone&) = default;
};
using Vv10Damping = std::variant<Vv10DampingTerfc, Vv10DampingNone>;

// Settings of one MP2-V calculation.
struct AttVv10Config {
  double r0 = core::kSettingBohrPerAngstrom;  // attenuation cutoff, bohr; finite and > 0
  std::optional<double> omega;  // terfc seam width, bohr^-1; unset: 1/(r0*sqrt(2))
  Mp2vAttenuator attenuator = Mp2vAttenuator::Terfc;  // operator of the MP2 part
  // VV10 damping
  Vv10Damping vv10_damping = Vv10DampingTerfc{core::kSettingBohrPerAngstrom, std::nullopt};
  double b = 11.0;                                   // VV10 parameter b
  double c = 0.0089;                                 // VV10 parameter C
  std::uint64_t nlc_n_radial = 50;                   // radial points of the unpruned VV10 grid
  std::uint64_t nlc_n_angular = 50;                  // Lebedev points of the VV10 grid
  std::uint64_t frozen_core = 0;                     // lowest occupied orbitals left out
  std::optional<std::uint64_t> memory_budget_bytes;  // budget handed to the RI-MP2 step

  friend bool operator==(const AttVv10Config&, const AttVv10Config&) = default;
};

// The one check of the settings, made by both MP2-V entries before any integral
// (`label` names the entry): r0 finite and > 0; omega, when set, finite and > 0 and
// only with the terfc attenuator; the terfc damping at the attenuator's own r0; b
// finite and > 0 and C finite and >= 0 (the VV10 kernel divides by b and takes the
// square root of a term scaled by C); at least one radial and one angular point.
void validate(const AttVv10Config& cfg, std::string_view label);

// Option words are compared after stripping Unicode white space at both ends
// and lower-casing ASCII letters only; this returns that form.
std::string normalized_mp2v_word(std::string_view text);

// "terfc" or "erfc" in normalised form; nullopt otherwise.
std::optional<Mp2vAttenuator> mp2v_attenuator_from_word(std::string_view normalized);
// "terfc" (damping with the given r0, no omega of its own) or "none" in normalised form.
std::optional<Vv10Damping> vv10_damping_from_word(std::string_view normalized, double r0_bohr);

}  // namespace quelix::mp2
