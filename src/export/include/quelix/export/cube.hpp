#pragma once
// Gaussian cube files: a scalar field sampled on a regular grid, written as text
// that visualisers read directly.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
// target that is not a regular file (or a link to none), a file without write permission
// for its owner or this user, a name or path longer than the file system takes, a
// directory that is missing, not a directory or not writable. Nothing when a write may
// go ahead. The writers refuse the same targets when they open them.
std::optional<std::string> output_target_problem(const std::string& path);

// Where a write to a path lands: a file that exists is known by its device and inode
// (hard links, symbolic links and every spelling of its name agree), one that does not
// yet by its resolved directory and last component.
struct FileLanding {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string name;

  static FileLanding of(const std::string& path);
  bool same_as(const FileLanding& other) const noexcept;
};

// The files of one run that an output must not replace (those it reads, those it
// writes), each with the words a refusal names it by (e.g. "[molecule] xyz =
// \"water.xyz\", which this run reads").
class RunFiles {
 public:
  void add(const std::string& path, std::string label);
  // The label of the file a write to `path` would replace, if it is one of these.
  std::optional<std::string> label_of(const std::string& path) const;

 private:
  std::vector<std::pair<FileLanding, std::string>> files_;
};

// As above, and also refused when `path` is one of `others` ("…: it is the same file as
// <label>").
std::optional<std::string> output_target_problem(const std::string& path, const RunFiles& others);

// Whether writes to `a` and `b` land on the same file.
bool same_file(const std::string& a, const std::string& b);

// A field of shape (N1, N2, N3), element [i][j][k] at (i N2 + j) N3 + k.
struct CubeValues {
  std::span<const double> data;
  std::size_t n1 = 0, n2 = 0, n3 = 0;
};

// Writes the field; the values must cover the grid's counts.
void export_cube(const std::string& path, const core::Molecule& molecule, const GridSpec& grid,
                 const CubeValues& values, const std::string& comment);

// Bytes the evaluation of a basis-function cube holds at once (the basis functions on
// every grid point), and the refusal the evaluation would make against the memory budget
// it reads, with the same text; nothing when it fits. Lets a run refuse a grid before
// the work whose results the cube shows.
std::uint64_t basis_function_cube_bytes(const core::Molecule& molecule, const core::BasisSet& basis,
                                        const GridSpec& grid);
std::optional<std::string> basis_function_cube_problem(const core::Molecule& molecule,
                                                       const core::BasisSet& basis,
                                                       const GridSpec& grid);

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
