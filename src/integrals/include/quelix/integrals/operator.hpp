#pragma once
// Two-electron interaction kernels: a plain kernel or a weighted mix of up to eight.
// A plain value record; copy it freely.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace quelix::integrals {

enum class OperatorKind : std::uint8_t {
  Coulomb = 0,        // 1/r
  ErfCoulomb = 1,     // erf(omega r)/r, long range
  ErfcCoulomb = 2,    // erfc(omega r)/r, short range
  Terfc = 3,          // 1/r - Terf
  Terf = 4,           // [erf(omega (r - r0)) + erf(omega (r + r0))] / (2r), tabulated kernels
  Yukawa = 5,         // exp(-omega r)/r
  SlaterGeminal = 6,  // exp(-omega r)
  Cgtg = 7,           // names only: refused by every engine
  CgtgCoulomb = 8,
  Delcgtg2 = 9,
};

inline constexpr std::size_t kMaxOperatorComponents = 8;

// Variant name, as messages print it ("ErfcCoulomb").
constexpr const char* kind_name(OperatorKind kind) {
  switch (kind) {
    case OperatorKind::Coulomb: return "Coulomb";
    case OperatorKind::ErfCoulomb: return "ErfCoulomb";
    case OperatorKind::ErfcCoulomb: return "ErfcCoulomb";
    case OperatorKind::Terfc: return "Terfc";
    case OperatorKind::Terf: return "Terf";
    case OperatorKind::Yukawa: return "Yukawa";
    case OperatorKind::SlaterGeminal: return "SlaterGeminal";
    case OperatorKind::Cgtg: return "Cgtg";
    case OperatorKind::CgtgCoulomb: return "CgtgCoulomb";
    case OperatorKind::Delcgtg2: return "Delcgtg2";
  }
  return "?";
}

// Kinds the library-backed engines evaluate: Coulomb, ErfCoulomb, ErfcCoulomb,
// Yukawa, SlaterGeminal.
constexpr bool libint_supported(OperatorKind kind) {
  const unsigned k = static_cast<unsigned>(kind);
  return k < 7 && ((0x67u >> k) & 1u) != 0;
}

// Kinds served by the tabulated kernels (2- and 3-centre engines only).
constexpr bool is_table_kind(OperatorKind kind) {
  return kind == OperatorKind::Terf || kind == OperatorKind::Terfc;
}

// Operator code of the flat interface for a library-backed kind; nullopt otherwise.
constexpr std::optional<int> operator_code(OperatorKind kind) {
  switch (kind) {
    case OperatorKind::Coulomb: return 0;
    case OperatorKind::ErfCoulomb: return 1;
    case OperatorKind::ErfcCoulomb: return 2;
    case OperatorKind::Yukawa: return 3;
    case OperatorKind::SlaterGeminal: return 4;
    default: return std::nullopt;
  }
}

// Parameters the engines evaluate. Past these the kernels' squared parameters
// (omega^2, r0^2 and their products with the Gaussian exponents) overflow or vanish
// and the blocks come back NaN or zero. omega of the attenuated kernels lies in
// [0, kMaxKernelParameter]; the tempered kernels (a steepness) and the Slater kernels
// (an exponent, which the library divides by) need at least kMinPositiveOmega; r0 lies
// in [0, kMaxKernelParameter].
inline constexpr double kMaxKernelParameter = 1e100;
inline constexpr double kMinPositiveOmega = 1e-100;

// Whether a kernel of `kind` is evaluated with these parameters (r0 is read for the
// tempered kinds only; Coulomb reads neither). Kinds no engine serves are left to the
// support test and answer true here.
bool kernel_parameters_served(OperatorKind kind, double omega, double r0) noexcept;

// Kind of a library operator code (0..4); nullopt for any other code.
constexpr std::optional<OperatorKind> kind_of_code(int code) {
  switch (code) {
    case 0: return OperatorKind::Coulomb;
    case 1: return OperatorKind::ErfCoulomb;
    case 2: return OperatorKind::ErfcCoulomb;
    case 3: return OperatorKind::Yukawa;
    case 4: return OperatorKind::SlaterGeminal;
    default: return std::nullopt;
  }
}

// One weighted kernel of a composite operator.
struct OperatorComponent {
  double coeff = 0.0;
  OperatorKind kind = OperatorKind::Coulomb;
  double omega = 0.0;
};

// The record whose every field is zero is the plain Coulomb operator.
struct Operator {
  OperatorKind kind = OperatorKind::Coulomb;  // plain kernel; for composites only decides the table path
  double omega = 0.0;                          // kernel parameter of a plain operator, bohr^-1
  double distance = 0.0;                       // r0 of Terf/Terfc, bohr
  bool is_composite = false;                   // true: weighted mix of the component arrays
  std::size_t num_components = 0;              // used entries when composite, at most 8
  std::array<double, kMaxOperatorComponents> c_coeffs{};
  std::array<double, kMaxOperatorComponents> c_omegas{};
  std::array<OperatorKind, kMaxOperatorComponents> c_kinds{};

  static constexpr Operator coulomb() { return Operator{}; }
  // Whether every field is that of the plain Coulomb operator.
  constexpr bool is_plain_coulomb() const {
    if (kind != OperatorKind::Coulomb || omega != 0.0 || distance != 0.0 || is_composite ||
        num_components != 0)
      return false;
    for (std::size_t i = 0; i < c_coeffs.size(); ++i)
      if (c_coeffs[i] != 0.0 || c_omegas[i] != 0.0 || c_kinds[i] != OperatorKind::Coulomb)
        return false;
    return true;
  }
  // A plain operator of one kernel (omega read for kinds 1, 2, 5, 6 and the table kinds).
  static constexpr Operator plain(OperatorKind k, double w = 0.0) {
    Operator op;
    op.kind = k;
    op.omega = w;
    return op;
  }
  static constexpr Operator erf_coulomb(double w) { return plain(OperatorKind::ErfCoulomb, w); }
  static constexpr Operator erfc_coulomb(double w) { return plain(OperatorKind::ErfcCoulomb, w); }
  // Tempered kernels with explicit steepness and switching distance.
  static constexpr Operator terf(double w, double r0) {
    Operator op = plain(OperatorKind::Terf, w);
    op.distance = r0;
    return op;
  }
  static constexpr Operator terfc(double w, double r0) {
    Operator op = plain(OperatorKind::Terfc, w);
    op.distance = r0;
    return op;
  }
  // Tempered kernel from a distance alone: omega = 1/(sqrt(2) r0).
  static Operator terf_from_distance(double r0);
  static Operator terfc_from_distance(double r0);
  // A weighted mix; more than 8 components is a broken invariant (assertion).
  static Operator composite(std::initializer_list<OperatorComponent> components);

  // Refuses parameters no engine evaluates, with the General error
  // "{kind} operator: {omega|r0} must be finite and within [lo, hi] (got v)" (a
  // composite names its component: "{kind} operator (component i of n): ...", or
  // "... coefficient must be finite"); the tempered kinds add the other parameter:
  // "(got v; r0 = d)". Every engine constructor that takes an Operator calls it.
  void check_parameters() const;

  // Structured debug form:
  // Operator { kind: ErfCoulomb, omega: 0.3, distance: 0.0, is_composite: false, ... }
  std::string debug() const;
};

}  // namespace quelix::integrals
