#pragma once
// The one error type of quelix. Everything a caller can cause is reported as
// a QuelixError; a broken internal invariant is a QUELIX_ASSERT failure.

#include <cstdint>
#include <exception>
#include <string>

namespace quelix::core {

enum class ErrorKind : int {
  Io = 0,
  XyzParse = 1,
  Basis = 2,
  Libint = 3,
  ScfConvergence = 4,
  Lapack = 5,
  Convergence = 6,
  General = 7,
  // The user stopped the run (SIGINT). Its own kind so that no handler has to
  // recognise it by its text; it displays as the engine error it always was.
  Interrupted = 8,
};

class QuelixError : public std::exception {
 public:
  QuelixError(ErrorKind kind, std::string message);

  static QuelixError io(std::string message) { return {ErrorKind::Io, std::move(message)}; }
  static QuelixError xyz_parse(std::string message) {
    return {ErrorKind::XyzParse, std::move(message)};
  }
  static QuelixError basis(std::string message) { return {ErrorKind::Basis, std::move(message)}; }
  static QuelixError libint(std::string message) {
    return {ErrorKind::Libint, std::move(message)};
  }
  static QuelixError scf_convergence(std::uint64_t iterations, double last_energy);
  static QuelixError lapack(std::string message) {
    return {ErrorKind::Lapack, std::move(message)};
  }
  static QuelixError convergence(std::string message) {
    return {ErrorKind::Convergence, std::move(message)};
  }
  static QuelixError general(std::string message) {
    return {ErrorKind::General, std::move(message)};
  }
  // "libint error: Interrupted by user".
  static QuelixError interrupted() { return {ErrorKind::Interrupted, "Interrupted by user"}; }

  ErrorKind kind() const noexcept { return kind_; }
  int index() const noexcept { return static_cast<int>(kind_); }
  // The payload text (empty for ScfConvergence).
  const std::string& message() const noexcept { return message_; }
  // ScfConvergence payload; zero for the other variants.
  std::uint64_t iterations() const noexcept { return iterations_; }
  double last_energy() const noexcept { return last_energy_; }

  // The display text users see.
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

  // Variant name and payload, for assertion texts only.
  std::string debug() const;

 private:
  QuelixError(std::uint64_t iterations, double last_energy);

  ErrorKind kind_;
  std::string message_;
  std::uint64_t iterations_ = 0;
  double last_energy_ = 0.0;
  std::string display_;
};

// Name of a variant ("Io", "XyzParse", ...).
const char* error_kind_name(ErrorKind kind) noexcept;

// A broken internal invariant, thrown by QUELIX_ASSERT. It is neither a
// QuelixError (nothing a caller can cause) nor a std::exception, so no handler of
// ordinary failures takes it by accident: it unwinds to the outermost boundary
// (the Python call, which raises the module's panic exception, or the command,
// which exits non-zero). Unwinding releases everything the call built.
class InternalError {
 public:
  explicit InternalError(std::string text) : text_(std::move(text)) {}
  // "internal invariant broken: <text> (<condition>) at <file>:<line>".
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Writes the assertion text on standard error, then throws InternalError with it.
// Inside a noexcept scope or a thread without a handler this still ends the
// process, after the text has been written.
[[noreturn]] void assertion_failed(const char* condition, const std::string& text,
                                   const char* file, int line);

}  // namespace quelix::core

namespace quelix {
using core::ErrorKind;
using core::InternalError;
using core::QuelixError;
}  // namespace quelix

// A broken invariant: print the text naming it and throw InternalError. Never for
// what a caller can cause.
#define QUELIX_ASSERT(cond, text)                                            \
  do {                                                                       \
    if (!(cond)) ::quelix::core::assertion_failed(#cond, (text), __FILE__, __LINE__); \
  } while (0)
