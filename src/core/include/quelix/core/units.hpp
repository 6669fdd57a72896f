#pragma once
// Unit factors, each defined once for the whole system.

namespace quelix::core {

// Bohr per Angstrom: geometries, MM and embedding lengths, cavity radii of COSMO.
// Multiply Angstrom values by it; divide bohr values by it for Angstrom output.
inline constexpr double kBohrPerAngstrom = 1.8897261245650618;
// Its square and cube (force constants per square Angstrom, polarisabilities in cubic
// Angstrom), formed as products of the one factor.
inline constexpr double kBohrPerAngstrom2 = kBohrPerAngstrom * kBohrPerAngstrom;
inline constexpr double kBohrPerAngstrom3 = kBohrPerAngstrom2 * kBohrPerAngstrom;

// The older factor with which Angstrom-valued method settings (attenuation lengths r0,
// radius tables of the grids, IEF-PCM and the Slater proatoms) are converted, so that
// their stated defaults (e.g. r0 = 1.8897259886 bohr for 1 Angstrom) hold exactly.
inline constexpr double kSettingBohrPerAngstrom = 1.8897259886;
// Inverse Angstrom to inverse bohr for those settings (omega).
inline constexpr double kSettingPerAngstromToPerBohr = 1.0 / kSettingBohrPerAngstrom;

// Electronvolts per hartree (CODATA 2018).
inline constexpr double kEvPerHartree = 27.211386245988;

}  // namespace quelix::core
