#pragma once
// Gaussian cube files: a scalar field sampled on a regular grid, written as text
// that visualisers read directly.

#include <optional>
#include <span>
#include <string>

#include "quelix/core/basis.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/ao_grid.hpp"

namespace quelix::export_ {

using integrals::ao_grid::GridSpec;

// The error of the export writers. It is a QuelixError (Io or General) so that
// callers passing errors on need nothing special; `what()` is the export text.
class ExportError : public QuelixError {
 public:
  enum class Kind { Io, Other };
  // An operating-system failure, carrying the system's text.
  static ExportError io(const std::string& os_text);
  // Any other failure.
  static ExportError other(const std::string& text);

  Kind export_kind() const noexcept { return export_kind_; }
  // "IO Error: …" or "Export error: …".
  const std::string& text() const noexcept { return text_; }
  // The variant name with its payload, e.g. Other("…").
  std::string export_debug() const;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  ExportError(Kind kind, std::string payload, std::string text);
  Kind export_kind_;
  std::string payload_;
  std::string text_;
};

// Why the export writers would refuse to write `path`, or could not create their file
// beside it ("refusing to write \"…\": …"): an empty name, a name holding a NUL byte, a
// target that is not a regular file (or a link to none), a directory that is missing,
// not a directory or not writable. Nothing when a write may go ahead.
std::optional<std::string> output_target_problem(const std::string& path);

// A field of shape (N1, N2, N3), element [i][j][k] at (i N2 + j) N3 + k.
struct CubeValues {
  std::span<const double> data;
  std::size_t n1 = 0, n2 = 0, n3 = 0;
};

// Writes the field; the values must cover the grid's counts.
void export_cube(const std::string& path, const core::Molecule& molecule, const GridSpec& grid,
                 const CubeValues& values, const std::string& comment);

// Evaluates Σ_μ c_μ φ_μ on every grid point and writes it. Evaluation errors and a
// coefficient count that does not match the basis are reported before the file is
// touched.
void export_basis_function_cube(const std::string& path, const core::Molecule& molecule,
                                const core::BasisSet& basis, const GridSpec& grid,
                                std::span<const double> coefficients, const std::string& comment);

// The value form of the data lines: one digit, five decimals, capital E and a
// plain exponent ("1.50000E0", "-1.23000E-3"); NaN and infinities as NaN, inf, -inf.
std::string cube_exponent_form(double value);

}  // namespace quelix::export_
