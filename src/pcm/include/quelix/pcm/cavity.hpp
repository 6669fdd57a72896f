#pragma once
// Smooth solvent-accessible surfaces: Lebedev points on scaled van der Waals spheres,
// each point faded out by a smooth switching function inside the neighbouring spheres
// and given a Gaussian width from its Lebedev weight. COSMO and IEF-PCM share the
// construction; they differ in their radii, in which atoms carry spheres, in what each
// surface element records and in how they check their inputs. Lengths in bohr.

#include <array>
#include <cstdint>
#include <vector>

#include "quelix/core/mol.hpp"
#include "quelix/pcm/environment.hpp"

namespace quelix::pcm {

// One COSMO surface element.
struct Segment {
  std::array<double, 3> position{};  // bohr
  double area = 0.0;                 // w 4 pi R^2 f, bohr^2
  double zeta = 0.0;                 // Gaussian exponent, bohr^-1
  double switching = 1.0;            // f in (0, 1]
};

// The COSMO surface of one geometry: segments of the non-ghost atoms' spheres in atom
// order, each sphere's in Lebedev point order, dropped points left out. Immutable.
class CosmoCavity {
 public:
  // Validates `cfg`, then builds the surface. Errors (General): the settings' own, an
  // element without a COSMO radius, "cosmo: no real (non-ghost) atoms to build a cavity
  // around", "cosmo: cavity construction produced zero exposed surface segments (fully
  // buried geometry?)".
  static CosmoCavity build(const core::Molecule& mol, const CosmoConfig& cfg);

  const std::vector<Segment>& segments() const noexcept { return segments_; }

 private:
  std::vector<Segment> segments_;
};

// One IEF-PCM surface element.
struct Tessera {
  std::array<double, 3> point{};   // bohr
  std::array<double, 3> normal{};  // outward unit normal of its sphere
  double area = 0.0;               // w 4 pi R^2 f, bohr^2
  double radius = 0.0;             // sphere radius, bohr
  std::uint64_t atom = 0;          // index of the owning atom
  double zeta = 0.0;               // Gaussian exponent, bohr^-1
  double switching = 1.0;          // f in (0, 1]
};

struct CavityOptions {
  double radius_scale = 1.0;
  std::uint64_t lebedev_order = 110;
  bool exclude_ghosts = true;  // ghosts neither carry spheres nor switch points off
};

// The IEF-PCM surface. Errors (General), in this order: "build_cavity: molecule has no
// atoms", "build_cavity: unsupported lebedev_order {}", "build_cavity: non-positive/finite
// radius {} for atom {} (Z={})", "build_cavity: zero surviving tesserae (...)".
std::vector<Tessera> build_cavity(const core::Molecule& mol, const CavityOptions& opt);

// Gaussian exponent factor xi of a Lebedev order (6, 14, 26, 50, 110, 302).
double gaussian_xi(std::uint64_t lebedev_order);

// The smooth step of the switching function: 0 for x <= 0, 1 for x >= 1,
// x^3 (10 - 15 x + 6 x^2) between; |x| < 1e-8 counts as 0.
double switching_step(double x);

}  // namespace quelix::pcm
