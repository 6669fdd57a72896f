#pragma once
// Option types of the RPA energy engine that its callers fill from text:
// the imaginary-frequency quadrature and the sparsity of the response.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace quelix::rpa {

// Imaginary-frequency quadrature.
enum class QuadratureScheme {
  ChebyshevTan,   // tangent-mapped Chebyshev grid scaled by the caller's u0
  Minimax,        // grid whose scale the engine derives from the point count
  GaussLegendre,  // Gauss-Legendre grid mapped to the positive imaginary axis, scaled by u0
};

// No text gives GaussLegendre. A text is trimmed of white space and compared
// without regard to ASCII case: "gauss-legendre", "gauss_legendre", "gl";
// "minimax", "mini-max", "mm"; "chebyshev", "chebyshev-tan", "chebyshev_tan", "ct".
// Any other text throws a General QuelixError whose message() is the refusal text.
QuadratureScheme parse_quadrature_scheme(std::optional<std::string_view> text);

// Variant name ("ChebyshevTan", "Minimax", "GaussLegendre").
std::string_view quadrature_scheme_name(QuadratureScheme scheme) noexcept;

// Occupied-virtual response stored densely.
struct Chi0Dense {
  friend bool operator==(const Chi0Dense&, const Chi0Dense&) = default;
};
// Response screened over Boys-localised occupied orbitals.
struct Chi0BoysScreened {
  double threshold = 1e-4;     // screening threshold
  double distance_cutoff = 0;  // bohr; +infinity means none
  friend bool operator==(const Chi0BoysScreened&, const Chi0BoysScreened&) = default;
};
// Dense below `atom_cutoff` atoms, Boys-screened from there on.
struct Chi0Auto {
  double threshold = 1e-4;         // screening threshold of the screened form
  std::uint64_t atom_cutoff = 30;  // atom count from which screening is used
  double distance_cutoff = 0;      // bohr; +infinity means none
  friend bool operator==(const Chi0Auto&, const Chi0Auto&) = default;
};
using Chi0Sparsity = std::variant<Chi0Dense, Chi0BoysScreened, Chi0Auto>;

// No text gives dense. Otherwise "dense", "boys[:thresh][@radius]" or
// "auto[:cutoff[:thresh]][@radius]" after trimming and ASCII lower-casing;
// any other text throws a General QuelixError whose message() is the refusal text.
Chi0Sparsity parse_chi0_sparsity(std::optional<std::string_view> text);

// Source of the atomic dynamic polarisabilities of the C6 step.
enum class C6Source {
  Ts,    // "ts": Tkatchenko-Scheffler free-atom model
  Pdep,  // "pdep": PDEP-RPA
  Mbd,   // "mbd": many-body dispersion
};

// Atom partition of the polarisabilities of the C6 step.
enum class C6Partition {
  Becke,      // "becke"
  Hirshfeld,  // "hirshfeld"
};

// The words are trimmed and compared without regard to ASCII case; any other
// text throws a General QuelixError whose message() is the refusal text.
C6Source parse_c6_source(std::string_view text);
C6Partition parse_c6_partition(std::string_view text);

}  // namespace quelix::rpa
