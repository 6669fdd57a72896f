/*
 * Builds the texts of the program's error types and reports broken invariants. A QuelixError
 * composes its display text once, on construction, either from a kind and a message or from the
 * iteration count and last energy of an unconverged SCF. The debug form is put together on request
 * from the stored parts.
 */
#include "quelix/core/error.hpp"

#include <cstdio>
#include <cstdlib>

#include "quelix/core/format.hpp"

namespace quelix::core {

namespace {
// ScfConvergence has no prefix because its constructor writes the full sentence itself.
// Interrupted shares the prefix of Libint, so the display text does not tell the two apart; only
// the kind does.
std::string prefix_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "IO error: ";
    case ErrorKind::XyzParse: return "XYZ parse error: ";
    case ErrorKind::Basis: return "basis error: ";
    case ErrorKind::Libint: return "libint error: ";
    case ErrorKind::ScfConvergence: return "";
    case ErrorKind::Lapack: return "LAPACK error: ";
    case ErrorKind::Convergence: return "Convergence error: ";
    case ErrorKind::General: return "General error: ";
    case ErrorKind::Interrupted: return "libint error: ";
  }
  return "";
}
}  // namespace

QuelixError::QuelixError(ErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
  // That kind carries numbers rather than a message: built here, it would leave debug() without
  // its iteration count and energy.
  QUELIX_ASSERT(kind != ErrorKind::ScfConvergence,
                "ScfConvergence errors are built with scf_convergence()");
  // Reads message_, not the parameter, which has been moved from by now.
  display_ = prefix_of(kind_) + message_;
}

// Leaves message_ empty; the details live in the two numbers.
QuelixError::QuelixError(std::uint64_t iterations, double last_energy)
    : kind_(ErrorKind::ScfConvergence), iterations_(iterations), last_energy_(last_energy) {
  display_ = "SCF did not converge after " + std::to_string(iterations) +
             " iterations (last energy: " + fixed(last_energy, 10) + ")";
}

QuelixError QuelixError::scf_convergence(std::uint64_t iterations, double last_energy) {
  return QuelixError(iterations, last_energy);
}

const char* error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Io: return "Io";
    case ErrorKind::XyzParse: return "XyzParse";
    case ErrorKind::Basis: return "Basis";
    case ErrorKind::Libint: return "Libint";
    case ErrorKind::ScfConvergence: return "ScfConvergence";
    case ErrorKind::Lapack: return "Lapack";
    case ErrorKind::Convergence: return "Convergence";
    case ErrorKind::General: return "General";
    case ErrorKind::Interrupted: return "Interrupted";
  }
  return "?";
}

std::string QuelixError::debug() const {
  if (kind_ == ErrorKind::ScfConvergence) {
    return "ScfConvergence { iterations: " + std::to_string(iterations_) +
           ", last_energy: " + debug_float(last_energy_) + " }";
  }
  // An interrupt reads as the engine error it has always been displayed as, so texts
  // that embed this form (the SAD failure) do not change.
  const ErrorKind shown = kind_ == ErrorKind::Interrupted ? ErrorKind::Libint : kind_;
  return std::string(error_kind_name(shown)) + "(" + quoted(message_) + ")";
}

// Writes to stderr and flushes before throwing, so the text is seen even if a caller swallows the
// exception. It never returns normally.
void assertion_failed(const char* condition, const std::string& text, const char* file,
                      int line) {
  const std::string message = "internal invariant broken: " + text + " (" + condition + ") at " +
                              file + ":" + std::to_string(line);
  std::fprintf(stderr, "quelix: %s\n", message.c_str());
  std::fflush(stderr);
  throw InternalError(message);
}

}  // namespace quelix::core
