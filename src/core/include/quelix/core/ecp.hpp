#pragma once
// Effective core potential definitions: one EcpDef per element.

#include <cstdint>
#include <vector>

namespace quelix::core {

// One Gaussian term c * r^(n-2) * exp(-zeta r^2); n is stored exactly as read.
struct EcpTerm {
  double coefficient = 0.0;  // c
  double exponent = 0.0;     // zeta, bohr^-2
  std::int32_t r_exponent = 2;  // n, the power of r as read
};

// One angular channel of an ECP, in input order.
struct EcpShell {
  std::vector<EcpTerm> terms;  // Gaussian terms of the channel, input order
  std::int32_t l = 0;          // channel angular momentum as read
};

// The ECP of one element.
struct EcpDef {
  std::vector<EcpShell> shells;  // angular channels, input order
  std::int32_t n_core = 0;       // core electrons replaced
};

}  // namespace quelix::core
