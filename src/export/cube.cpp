/*
 * Writes a scalar field sampled on a three-axis grid as a cube text file, and can first build that
 * field as a linear combination of basis functions. The combination is evaluated over the whole
 * grid in memory, then handed as a view to the general writer, which formats the values one by
 * one. A separate size estimate lets a caller learn beforehand whether the evaluation would exceed
 * the memory budget.
 */
#include "quelix/export/cube.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "file_writer.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/parallel.hpp"

namespace quelix::export_ {

// The base class gets its own copy of the payload before the member takes it by move; bases are
// initialised first, so the move cannot empty what the base receives. Kinds other than Io map to
// the General error kind.
ExportError::ExportError(Kind kind, std::string payload, std::string text)
    : QuelixError(kind == Kind::Io ? ErrorKind::Io : ErrorKind::General, payload),
      export_kind_(kind),
      payload_(std::move(payload)),
      text_(std::move(text)) {}

ExportError ExportError::io(const std::string& os_text) {
  return {Kind::Io, os_text, "IO Error: " + os_text};
}

ExportError ExportError::other(const std::string& text) {
  return {Kind::Other, text, "Export error: " + text};
}

// The debug format quotes and escapes the payload, without the prefix held in text_: io("disk
// full") gives Io("disk full").
std::string ExportError::export_debug() const {
  return fmt::format("{}({:?})", export_kind_ == Kind::Io ? "Io" : "Other", payload_);
}

std::string cube_exponent_form(double value) {
  // NaN and infinities must return here, because their printed form has no 'e' and the search
  // below would yield a null pointer.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // printf rounds the mantissa correctly (9.999996 becomes 1.00000e+01); only the
  // exponent is rewritten into its plain form.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.5e", value);
  char* e = std::strchr(buffer, 'e');
  // Parsing as a number drops the plus sign and leading zeros: 0.00012345678 prints as 1.23457e-04
  // and becomes 1.23457E-4.
  const long exponent = std::strtol(e + 1, nullptr, 10);
  *e = '\0';
  return fmt::format("{}E{}", buffer, exponent);
}

void export_cube(const std::string& path, const core::Molecule& molecule, const GridSpec& grid,
                 const CubeValues& values, const std::string& comment) {
  FileWriter out(path);
  const auto& o = grid.origin;
  out.write("Quelix generated cube file\n");
  // The comment should hold no line break, since the lines after it are found by position.
  out.write(comment);
  out.write("\n");
  out.write(fmt::format("{:5} {:12.6f} {:12.6f} {:12.6f}\n", molecule.atoms.size(), o[0], o[1], o[2]));
  for (int a = 0; a < 3; ++a) {
    const auto& axis = grid.axes[a];
    out.write(fmt::format("{:5} {:12.6f} {:12.6f} {:12.6f}\n", grid.counts[a], axis[0], axis[1],
                          axis[2]));
  }
  for (const auto& atom : molecule.atoms) {
    const auto z = atom.z;
    out.write(fmt::format("{:5} {:12.6f} {:12.6f} {:12.6f} {:12.6f}\n", z, static_cast<double>(z),
                          atom.position[0], atom.position[1], atom.position[2]));
  }
  const std::size_t n1 = grid.counts[0], n2 = grid.counts[1], n3 = grid.counts[2];
  // The value array may be larger than the grid; its own extents then act as strides and the
  // surplus is not written.
  QUELIX_ASSERT(values.n1 >= n1 && values.n2 >= n2 && values.n3 >= n3 &&
                    values.data.size() >= values.n1 * values.n2 * values.n3,
                "cube values do not cover the grid");
  // A zero count on any axis leaves a file with just the header and atom lines.
  if (n1 != 0 && n2 != 0 && n3 != 0) {
    for (std::size_t i = 0; i < n1; ++i) {
      // A fine grid takes seconds to format: a stop is seen within one plane.
      core::poll_interrupt();
      for (std::size_t j = 0; j < n2; ++j) {
        // The third axis runs fastest. With values.n2 = 4 and values.n3 = 5, the row for i = 1, j
        // = 2 starts at (1 * 4 + 2) * 5 = 30.
        const double* row = values.data.data() + (i * values.n2 + j) * values.n3;
        for (std::size_t k = 0; k < n3; ++k) {
          out.write(fmt::format(" {:>12}", cube_exponent_form(row[k])));
          if ((k + 1) % 6 == 0) out.write("\n");
        }
        // Ends a partly filled line, so each row starts on a new one. With n3 = 8 the lines hold 6
        // and 2 values; with n3 = 12 the loop has already ended the last line.
        if (n3 % 6 != 0) out.write("\n");
      }
    }
  }
  out.close();
}

// Size of the basis-by-points matrix at 8 bytes per double: 10 functions on a 20 x 20 x 20 grid
// need 640000 bytes.
std::uint64_t basis_function_cube_bytes(const core::Molecule& molecule, const core::BasisSet& basis,
                                        const GridSpec& grid) {
  const std::uint64_t npts =
      core::sat_mul(core::sat_mul(grid.counts[0], grid.counts[1]), grid.counts[2]);
  return core::sat_mul(core::sat_mul(integrals::ao_grid::nbasis(molecule, basis), npts), 8);
}

// Turns a failed budget check into its message, and returns nullopt when the check passes.
// Exceptions not derived from QuelixError still reach the caller.
std::optional<std::string> basis_function_cube_problem(const core::Molecule& molecule,
                                                       const core::BasisSet& basis,
                                                       const GridSpec& grid) {
  const std::size_t nx = grid.counts[0], ny = grid.counts[1], nz = grid.counts[2];
  const std::uint64_t npts = core::sat_mul(core::sat_mul(nx, ny), nz);
  try {
    // The description and budget of the evaluation's own check.
    core::check_alloc(fmt::format("cube AO-on-grid (nbf={}, npts={} = {}\u00d7{}\u00d7{})",
                                  integrals::ao_grid::nbasis(molecule, basis), npts, nx, ny, nz),
                      basis_function_cube_bytes(molecule, basis, grid),
                      core::resolve_budget_bytes(std::nullopt));
  } catch (const QuelixError& e) {
    return e.message();
  }
  return std::nullopt;
}

void export_basis_function_cube(const std::string& path, const core::Molecule& molecule,
                                const core::BasisSet& basis, const GridSpec& grid,
                                std::span<const double> coefficients, const std::string& comment) {
  const Mat phi = integrals::ao_grid::eval_basis_on_grid(molecule, basis, grid);
  // Must precede the map below, which views the caller's coefficients without checking their
  // length against the matrix.
  if (coefficients.size() != static_cast<std::size_t>(phi.rows())) {
    throw QuelixError::general(fmt::format("coefficient length {} does not match basis size {}",
                                           coefficients.size(), phi.rows()));
  }
  const Eigen::Map<const Eigen::RowVectorXd> c(coefficients.data(),
                                               static_cast<Eigen::Index>(coefficients.size()));
  // The field in blocks of points, each one a short product, so that a stop is seen
  // between them on a fine grid.
  constexpr Eigen::Index kPointsPerBlock = 1 << 16;
  Eigen::RowVectorXd field(phi.cols());
  for (Eigen::Index p0 = 0; p0 < phi.cols(); p0 += kPointsPerBlock) {
    core::poll_interrupt();
    // The last block may be shorter: 150000 points split into 65536, 65536 and 18928.
    const Eigen::Index np = std::min(kPointsPerBlock, phi.cols() - p0);
    // One row of coefficients times the block's columns gives one value per point. The target
    // overlaps neither operand, so noalias can skip the temporary.
    field.segment(p0, np).noalias() = c * phi.middleCols(p0, np);
  }
  // The view borrows from field, which outlives the call. Matrix columns must follow the writer's
  // point order, third axis fastest.
  export_cube(path, molecule, grid,
              CubeValues{std::span<const double>(field.data(), static_cast<std::size_t>(field.size())),
                         grid.counts[0], grid.counts[1], grid.counts[2]},
              comment);
}

}  // namespace quelix::export_
