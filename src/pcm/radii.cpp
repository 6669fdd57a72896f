/*
 * Looks up van der Waals radii by atomic number in two separate tables and converts them from
 * angstrom to bohr. The tables differ in coverage and in some values, and each lookup uses its own
 * conversion constant, so they are not interchangeable.
 */
#include "quelix/pcm/radii.hpp"

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/units.hpp"

namespace quelix::pcm {

namespace {

struct Entry {
  std::int32_t z;
  double angstrom;
};

// Bondi radii; boron 1.92.
constexpr Entry kCosmo[] = {
    {1, 1.20},  {2, 1.40},  {3, 1.82},  {4, 1.53},  {5, 1.92},  {6, 1.70},
    {7, 1.55},  {8, 1.52},  {9, 1.47},  {10, 1.54}, {11, 2.27}, {12, 1.73},
    {13, 1.84}, {14, 2.10}, {15, 1.80}, {16, 1.80}, {17, 1.75}, {18, 1.88},
    {19, 2.75}, {20, 2.31}, {35, 1.85}, {36, 2.02}, {53, 1.98}, {54, 2.16},
};

// Bondi radii with transition-metal entries; boron 1.80.
constexpr Entry kPcm[] = {
    {1, 1.20},  {2, 1.40},  {3, 1.82},  {5, 1.80},  {6, 1.70},  {7, 1.55},  {8, 1.52},
    {9, 1.47},  {10, 1.54}, {11, 2.27}, {12, 1.73}, {14, 2.10}, {15, 1.80}, {16, 1.80},
    {17, 1.75}, {18, 1.88}, {19, 2.75}, {20, 2.31}, {28, 1.63}, {29, 1.40}, {30, 1.39},
    {31, 1.87}, {32, 2.11}, {33, 1.85}, {34, 1.90}, {35, 1.85}, {36, 2.02}, {46, 1.63},
    {47, 1.72}, {48, 1.58}, {49, 1.93}, {50, 2.17}, {51, 2.06}, {52, 2.06}, {53, 1.98},
    {54, 2.16},
};

}  // namespace

// An element without an entry is an error here: Z = 28 throws, although the other table lists it.
double cosmo_radius_bohr(std::int32_t z) {
  for (const Entry& e : kCosmo) {
    if (e.z == z) return e.angstrom * core::kBohrPerAngstrom;
  }
  throw QuelixError::general(fmt::format(
      "cosmo: no Bondi van der Waals radius tabulated for Z={}; add an entry to "
      "cosmo::bondi_radius_angstrom or exclude this element from the solvated region",
      z));
}

double pcm_radius_bohr(std::int32_t z) {
  for (const Entry& e : kPcm) {
    if (e.z == z) return e.angstrom * core::kSettingBohrPerAngstrom;
  }
  // Elements without an entry get 2.0 angstrom instead of an error, for example Z = 13, which only
  // the first table lists.
  return 2.0 * core::kSettingBohrPerAngstrom;
}

}  // namespace quelix::pcm
