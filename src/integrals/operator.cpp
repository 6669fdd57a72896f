/*
 * Checks operator parameters, builds operators and prints them. The range rules exist in two
 * forms: check_parameters throws an error that names the operator and the value, while
 * kernel_parameters_served gives a plain yes or no, which the engine creation functions use to
 * refuse with a null handle. Both rest on the same helpers for the library kernels, and their
 * ranges for the table kernels must be kept equal by hand. The factories do not check ranges
 * themselves.
 */
#include "quelix/integrals/operator.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::integrals {

namespace {

// Lists the library kernels whose value depends on omega. Table kernels are absent because both
// checks handle them before they ask this.
bool reads_omega(OperatorKind kind) {
  return kind == OperatorKind::ErfCoulomb || kind == OperatorKind::ErfcCoulomb ||
         kind == OperatorKind::Yukawa || kind == OperatorKind::SlaterGeminal;
}

// Both ends are included; NaN and infinities fail.
bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

std::string range_text(double lo, double hi) {
  return fmt::format("finite and within [{}, {}]", lo == 0.0 ? "0" : core::exp_form(lo),
                     core::exp_form(hi));
}

[[noreturn]] void refuse(const std::string& who, const char* name, double lo, double hi, double v,
                         const std::string& more) {
  throw QuelixError::general(fmt::format("{}: {} must be {} (got {}{})", who, name,
                                         range_text(lo, hi), core::debug_float(v), more));
}

// Smallest omega a kernel that reads it evaluates.
double omega_floor(OperatorKind kind) {
  // The error-function kernels stay defined at omega = 0, where erf gives zero and erfc the plain
  // Coulomb kernel. The other two kinds need a positive omega.
  return kind == OperatorKind::ErfCoulomb || kind == OperatorKind::ErfcCoulomb ? 0.0
                                                                               : kMinPositiveOmega;
}

// The terms' own check: omega of the library kernels.
void check_library_term(const std::string& who, OperatorKind kind, double omega) {
  // For a kind that does not read omega any value passes, even NaN, since it cannot affect the
  // result.
  if (reads_omega(kind) && !within(omega, omega_floor(kind), kMaxKernelParameter))
    refuse(who, "omega", omega_floor(kind), kMaxKernelParameter, omega, "");
}

}  // namespace

// For library kernels r0 is ignored, so a caller without a distance can pass 0.
bool kernel_parameters_served(OperatorKind kind, double omega, double r0) noexcept {
  if (is_table_kind(kind))
    return within(omega, kMinPositiveOmega, kMaxKernelParameter) &&
           within(r0, 0.0, kMaxKernelParameter);
  if (reads_omega(kind)) return within(omega, omega_floor(kind), kMaxKernelParameter);
  return true;
}

void Operator::check_parameters() const {
  const std::string who = fmt::format("{} operator", kind_name(kind));
  if (is_table_kind(kind)) {
    // The engines read omega and r0 here whatever the composite fields hold.
    if (!within(omega, kMinPositiveOmega, kMaxKernelParameter))
      refuse(who, "omega", kMinPositiveOmega, kMaxKernelParameter, omega,
             "; r0 = " + core::debug_float(distance));
    if (!within(distance, 0.0, kMaxKernelParameter))
      refuse(who, "r0", 0.0, kMaxKernelParameter, distance, "; omega = " + core::debug_float(omega));
    // Returning here keeps a table kernel from being checked as a composite or library kernel as
    // well.
    return;
  }
  if (!is_composite) {
    check_library_term(who, kind, omega);
    return;
  }
  // The count is capped at the array size so that a wrong num_components cannot lead the loop past
  // the component arrays.
  const std::size_t n = std::min(num_components, kMaxOperatorComponents);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string part = fmt::format("{} operator (component {} of {})", kind_name(c_kinds[i]),
                                         i + 1, num_components);
    if (!std::isfinite(c_coeffs[i]))
      throw QuelixError::general(fmt::format("{}: coefficient must be finite (got {})", part,
                                             core::debug_float(c_coeffs[i])));
    check_library_term(part, c_kinds[i], c_omegas[i]);
  }
}

Operator Operator::terf_from_distance(double r0) {
  // Ties the steepness to the distance by omega = 1 / (sqrt(2) r0): r0 = 1 gives about 0.707 and
  // r0 = 2 about 0.354. r0 = 0 gives an infinite omega, which is outside the range that
  // check_parameters accepts.
  return terf(1.0 / (std::sqrt(2.0) * r0), r0);
}

Operator Operator::terfc_from_distance(double r0) {
  return terfc(1.0 / (std::sqrt(2.0) * r0), r0);
}

Operator Operator::composite(std::initializer_list<OperatorComponent> components) {
  // This must come before the copy loop, which writes into fixed arrays by a running index. An
  // empty list passes and gives a composite of no terms.
  QUELIX_ASSERT(components.size() <= kMaxOperatorComponents,
                "composite operator with more than 8 components");
  Operator op;
  op.is_composite = true;
  op.num_components = components.size();
  std::size_t i = 0;
  for (const OperatorComponent& c : components) {
    op.c_coeffs[i] = c.coeff;
    op.c_omegas[i] = c.omega;
    op.c_kinds[i] = c.kind;
    ++i;
  }
  return op;
}

// Prints every component slot, also those past num_components, so unused slots show their default
// values.
std::string Operator::debug() const {
  auto floats = [](const std::array<double, kMaxOperatorComponents>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s += ", ";
      s += core::debug_float(v[i]);
    }
    return s + "]";
  };
  std::string kinds = "[";
  for (std::size_t i = 0; i < c_kinds.size(); ++i) {
    if (i) kinds += ", ";
    kinds += kind_name(c_kinds[i]);
  }
  kinds += "]";
  return fmt::format(
      "Operator {{ kind: {}, omega: {}, distance: {}, is_composite: {}, num_components: {}, "
      "c_coeffs: {}, c_omegas: {}, c_kinds: {} }}",
      kind_name(kind), core::debug_float(omega), core::debug_float(distance),
      is_composite ? "true" : "false", num_components, floats(c_coeffs), floats(c_omegas),
      kinds);
}

}  // namespace quelix::integrals
