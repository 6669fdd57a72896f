/*
 * Finds an element's shells and ECP, and scales contraction columns to unit norm. The caller runs
 * shell_problem first, since normalise_contraction leaves a column it cannot scale as it is,
 * without an error.
 */
#include "quelix/core/basis.hpp"

#include <cmath>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::core {

const std::vector<Shell>* BasisSet::for_element(std::int32_t z) const {
  auto it = shells.find(z);
  return it == shells.end() ? nullptr : &it->second;
}

const EcpDef* BasisSet::ecp_for_element(std::int32_t z) const {
  auto it = ecps.find(z);
  return it == ecps.end() ? nullptr : &it->second;
}

void normalise_contraction(const std::vector<double>& exponents, std::vector<double>& coefficients,
                           std::int32_t l) {
  QUELIX_ASSERT(exponents.size() == coefficients.size(),
                "a contraction column has one coefficient per exponent");
  const std::size_t n = exponents.size();
  // Each term is the overlap of two normalised primitives of angular momentum l, so s is the
  // column's squared norm: one primitive with coefficient 2 gives s = 4, scale 0.5 and coefficient
  // 1.
  const double power = l + 1.5;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double ai = exponents[i], aj = exponents[j];
      s += coefficients[i] * coefficients[j] * std::pow(2.0 * std::sqrt(ai * aj) / (ai + aj), power);
    }
  }
  // Not positive, or not a number: nothing sensible to scale by.
  if (s > 0.0) {
    const double scale = 1.0 / std::sqrt(s);
    for (double& c : coefficients) c *= scale;
  }
}

std::optional<std::string> shell_problem(const std::vector<double>& exponents,
                                         const std::vector<double>& coefficients, std::int32_t l) {
  constexpr double kSmallest = 1e-12, kLargest = 1e12;
  // The range test is negated so that a NaN exponent, for which both comparisons are false, is
  // refused too.
  for (double a : exponents)
    if (!(a >= kSmallest && a <= kLargest))
      return "exponent " + exp_form(a) + " is outside 1e-12 ... 1e12";
  const double power = l + 1.5;
  double s = 0.0;
  // Coefficients are read by exponent index, so the caller must have checked that the two lists
  // are equally long.
  for (std::size_t i = 0; i < exponents.size(); ++i)
    for (std::size_t j = 0; j < exponents.size(); ++j) {
      const double ai = exponents[i], aj = exponents[j];
      s += coefficients[i] * coefficients[j] *
           std::pow(2.0 * std::sqrt(ai * aj) / (ai + aj), power);
    }
  if (!(std::isfinite(s) && s > 0.0))
    return "its contraction has no norm (the coefficients are all zero or too large)";
  return std::nullopt;
}

}  // namespace quelix::core
