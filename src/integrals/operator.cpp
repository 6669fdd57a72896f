#include "quelix/integrals/operator.hpp"

#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::integrals {

Operator Operator::terf_from_distance(double r0) {
  return terf(1.0 / (std::sqrt(2.0) * r0), r0);
}

Operator Operator::terfc_from_distance(double r0) {
  return terfc(1.0 / (std::sqrt(2.0) * r0), r0);
}

Operator Operator::composite(std::initializer_list<OperatorComponent> components) {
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
