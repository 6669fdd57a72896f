#pragma once
// The NPZ feature bundle: named arrays describing one molecule and its electronic
// structure, in the archive format NumPy's `load` reads.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/export/cube.hpp"

namespace quelix::export_ {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>;

// Every field is borrowed from the caller and optional; a member is written only
// when its field is present, in the order of the fields below. Atomic units.
struct FeatureBundle {
  const Mat* mo_coeffs = nullptr;                          // (nbf, nmo)
  std::optional<std::span<const double>> orbital_energies;  // (nmo)
  const Mat* pdep_eigenvectors = nullptr;                  // (naux, M)
  const Mat* boys_coeffs = nullptr;                        // 2-D
  const Mat* orbital_centers = nullptr;                    // (nmo, 3)
  std::optional<std::span<const double>> orbital_spreads;   // (nmo)
  const Mat* density_second_moment = nullptr;              // (3, 3)
  const Mat* coords = nullptr;                             // (n, 3)
  std::optional<std::span<const std::int32_t>> atomic_numbers;  // (n), stored as int64
  std::optional<std::span<const double>> esp_atoms;         // (n)
  std::optional<std::span<const double>> esp_surface;       // (np)
  const Mat* esp_points = nullptr;                         // (np, 3)
  std::optional<Mat3> alpha_tensor;                        // (3, 3)
  std::optional<std::span<const Vec3>> electric_field;      // (n, 3)
  const Mat* density_matrix = nullptr;                     // (nbf, nbf)
  std::optional<std::span<const Mat3>> alpha_atomic;        // (n, 3, 3)
  std::optional<std::span<const double>> hirshfeld_charges;
  std::optional<std::span<const double>> lowdin_charges;
  std::optional<std::span<const double>> mulliken_charges;
  std::optional<std::span<const double>> chelpg_charges;
  std::optional<std::span<const double>> resp_charges;
  std::optional<std::span<const double>> c6_freqs;          // (nf)
  std::optional<std::span<const double>> c6_weights;        // (nf)
  // One list per atom of one tensor per frequency: (n, nf, 3, 3).
  std::optional<std::span<const std::vector<Mat3>>> alpha_atomic_dynamic;
  const Mat* c6_iso = nullptr;                             // (n, n)
  // One list per atom of one tensor per partner atom: (n, n, 3, 3).
  std::optional<std::span<const std::vector<Mat3>>> c6_aniso;
  std::optional<Vec3> dipole;                              // (3)
  // Names of the members a partial bundle lacks, as NumPy unicode texts ('<U').
  std::optional<std::span<const std::string>> missing_members;  // (k)
};

// Writes the present members, uncompressed, with fixed member dates, so the same
// bundle always gives the same bytes. Members of 4 GiB and more are written in the
// 64-bit archive form.
void export_npz(const std::string& path, const FeatureBundle& bundle);

}  // namespace quelix::export_
