#pragma once
// The full four-index Coulomb tensor of a small basis and its plain contractions into
// J and K: the naive reference of the four-index J/K builders.

#include <cstddef>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/operator.hpp"

namespace quelix_test {

// (mu nu|lambda sigma) over every ordered shell quartet, row-major, sigma fastest.
struct EriTensor {
  std::size_t n = 0;
  std::vector<double> values;

  static EriTensor compute(const quelix::integrals::PreparedBasis& basis) {
    namespace integrals = quelix::integrals;
    integrals::Engine engine =
        integrals::Engine::new_2e(integrals::Operator::coulomb(), basis, integrals::kDefaultPrecision);
    EriTensor t;
    t.n = basis.nbasis;
    t.values.assign(t.n * t.n * t.n * t.n, 0.0);
    const std::size_t ns = basis.nshells;
    const auto& dims = basis.shell_dims;
    const auto& offs = basis.shell_offsets;
    for (std::size_t a = 0; a < ns; ++a)
      for (std::size_t b = 0; b < ns; ++b)
        for (std::size_t c = 0; c < ns; ++c)
          for (std::size_t d = 0; d < ns; ++d) {
            auto blk = engine.compute_quartet(basis, a, b, c, d);
            if (blk.empty()) continue;
            std::size_t e = 0;
            for (std::size_t p = 0; p < dims[a]; ++p)
              for (std::size_t q = 0; q < dims[b]; ++q)
                for (std::size_t r = 0; r < dims[c]; ++r)
                  for (std::size_t s = 0; s < dims[d]; ++s)
                    t.values[t.idx(offs[a] + p, offs[b] + q, offs[c] + r, offs[d] + s)] = blk[e++];
          }
    return t;
  }

  std::size_t idx(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const {
    return ((a * n + b) * n + c) * n + d;
  }

  // Adds J(mu,nu) = sum (mu nu|l s) D(l,s) and K(mu,l) = sum (mu nu|l s) D(nu,s) for any D.
  void contract(const quelix::Mat& d, quelix::Mat& j, quelix::Mat& k) const {
    for (std::size_t m = 0; m < n; ++m)
      for (std::size_t v = 0; v < n; ++v)
        for (std::size_t l = 0; l < n; ++l)
          for (std::size_t s = 0; s < n; ++s) {
            const double x = values[idx(m, v, l, s)];
            j(m, v) += x * d(l, s);
            k(m, l) += x * d(v, s);
          }
  }
};

}  // namespace quelix_test
