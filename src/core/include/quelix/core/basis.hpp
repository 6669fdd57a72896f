#pragma once
// Gaussian basis sets: a named library of contracted shells and ECPs per element.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quelix/core/ecp.hpp"

namespace quelix::core {

// One contracted shell with one contraction column.
struct Shell {
  std::vector<double> exponents;     // primitive exponents (bohr^-2), input order
  std::vector<double> coefficients;  // one per exponent, normalised (normalise_contraction)
  std::int32_t l = 0;                // angular momentum
  bool pure = false;                 // true: 2l+1 solid harmonics (only when l >= 2)
};

// A named basis set, not bound to a molecule. Immutable once built.
struct BasisSet {
  std::string name;                                          // as the reader gives it
  std::unordered_map<std::int32_t, std::vector<Shell>> shells;  // per atomic number, in order
  std::unordered_map<std::int32_t, EcpDef> ecps;                // per atomic number

  // The shells of element z; nullptr when the set has no entry for z.
  const std::vector<Shell>* for_element(std::int32_t z) const;
  // The ECP of element z; nullptr when there is none.
  const EcpDef* ecp_for_element(std::int32_t z) const;
};

// Scales the coefficients so that the contraction of normalised primitives of
// angular momentum l has unit norm; leaves them unchanged when the self-overlap
// is not positive (or not a number).
void normalise_contraction(const std::vector<double>& exponents, std::vector<double>& coefficients,
                           std::int32_t l);

// Why a shell read from a basis file is no basis function, or nothing: an exponent
// outside 1e-12 ... 1e12 bohr^-2 (the tightest of real basis sets are near 1e9, the
// most diffuse near 1e-5; far outside, the overlap matrix degenerates), or a
// contraction whose self-overlap is zero or not finite (all coefficients zero, or too
// large to square). The readers refuse such a shell naming the element and shell.
std::optional<std::string> shell_problem(const std::vector<double>& exponents,
                                         const std::vector<double>& coefficients, std::int32_t l);

}  // namespace quelix::core
