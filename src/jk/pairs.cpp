/*
 * Lists, for each shell, the partner shells that matter, either by Schwarz factors alone or
 * weighted with a density. Factors are square roots of the diagonal estimates (i j|i j); a NaN one
 * neither raises a maximum nor passes a test. Partners are scanned upwards, so each list is in
 * ascending order.
 */
#include "quelix/jk/pairs.hpp"

#include <cmath>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::jk {

namespace {

// max(acc, x) that leaves acc alone when x is NaN.
inline double fold_max(double acc, double x) { return x > acc ? x : acc; }

}  // namespace

SignificantPairs SignificantPairs::build(const Bound& bound, std::size_t n, double threshold) {
  double q_max = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) q_max = fold_max(q_max, std::sqrt(bound.estimate(i, j, i, j)));
  SignificantPairs out;
  out.threshold = threshold;
  out.partners.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      // The largest factor must be known first, hence the two passes. With q_max = 10 and
      // threshold 1e-6, a factor of 1e-6 gives 1e-5 and stays, while 1e-8 gives 1e-7 and goes.
      if (threshold < std::sqrt(bound.estimate(i, k, i, k)) * q_max) out.partners[i].push_back(k);
    }
  }
  return out;
}

DensityPairs DensityPairs::build(const Mat& density, const Bound& bound,
                                 const integrals::PreparedBasis& basis, double threshold) {
  return build(density, bound, std::span<const std::size_t>(basis.shell_offsets).first(basis.nshells),
               basis.shell_dims, threshold);
}

DensityPairs DensityPairs::build(const Mat& density, const Bound& bound,
                                 std::span<const std::size_t> offsets,
                                 std::span<const std::size_t> counts, double threshold) {
  const std::size_t n = counts.size();
  QUELIX_ASSERT(offsets.size() >= n, "shell offset table shorter than the count table");
  // r[s] is the largest factor of any pair containing shell s.
  std::vector<double> r(n, 0.0);
  for (std::size_t s = 0; s < n; ++s)
    for (std::size_t k = 0; k < n; ++k) r[s] = fold_max(r[s], std::sqrt(bound.estimate(s, k, s, k)));
  // Extents are checked before the element loops; a shell without functions reads no density and
  // is skipped.
  for (std::size_t s = 0; s < n; ++s) {
    if (counts[s] == 0) continue;
    QUELIX_ASSERT(offsets[s] + counts[s] <= static_cast<std::size_t>(density.rows()) &&
                      offsets[s] + counts[s] <= static_cast<std::size_t>(density.cols()),
                  "index out of bounds: density smaller than the basis");
  }

  DensityPairs out;
  out.partners.resize(n);
  auto one_shell = [&](std::size_t a) {
    std::vector<std::size_t>& list = out.partners[a];
    for (std::size_t b = 0; b < n; ++b) {
      double d = 0.0;
      if (counts[a] != 0 && counts[b] != 0) {
        for (std::size_t mu = offsets[a]; mu < offsets[a] + counts[a]; ++mu)
          for (std::size_t nu = offsets[b]; nu < offsets[b] + counts[b]; ++nu)
            d = fold_max(d, std::abs(density(mu, nu)));
      }
      // With d = 1e-3, r[a] = 2 and r[b] = 0.5 the product is 1e-3, which passes a threshold of
      // 1e-4. Only block (a, b) is read, so an unsymmetric density can list b under a but not a
      // under b.
      if (threshold < d * r[a] * r[b]) list.push_back(b);
    }
  };
  // Each list is written by one thread into its own slot: the result is the same for
  // the serial and the parallel path.
  if (n > 63) {
    core::pool::parallel_for(0, n, 1, one_shell);
  } else {
    for (std::size_t a = 0; a < n; ++a) one_shell(a);
  }
  return out;
}

}  // namespace quelix::jk
