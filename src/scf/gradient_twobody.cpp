// Two-electron derivative contractions: sum Gamma d(mu nu|lambda sigma)/dR over the
// screened canonical quartets. Gamma is evaluated element by element from the
// densities and summed over the distinct index permutations of each quartet, so
// non-symmetric densities (the bilinear form) are contracted correctly.

#include <algorithm>
#include <cmath>

#include "grad_engine_pool.hpp"
#include "quelix/scf/gradient.hpp"

namespace quelix::scf {

namespace {

constexpr double kQuartetThreshold = 1e-12;
constexpr std::size_t kSerialQuartets = 512;

double max_abs(const Mat& m) { return m.size() == 0 ? 0.0 : m.cwiseAbs().maxCoeff(); }

struct QuartetBlock {
  std::array<std::size_t, 4> n, o, atom;
  std::size_t size;
  bool ab, cd, abcd;
};

QuartetBlock make_block(const integrals::PreparedBasis& basis, const std::array<std::size_t, 4>& s) {
  QuartetBlock q{};
  for (int i = 0; i < 4; ++i) {
    q.n[i] = basis.shell_dims.at(s[i]);
    q.o[i] = basis.shell_offsets.at(s[i]);
    q.atom[i] = basis.shell_atom.at(s[i]);
  }
  q.size = q.n[0] * q.n[1] * q.n[2] * q.n[3];
  q.ab = s[0] != s[1];
  q.cd = s[2] != s[3];
  q.abcd = !(s[0] == s[2] && s[1] == s[3]);
  return q;
}

template <class Gamma>
void accumulate_quartet(Mat& g, std::span<const double> deriv, const QuartetBlock& q,
                        const Gamma& gamma) {
  if (q.size == 0) return;
  QUELIX_ASSERT(deriv.size() >= 12 * q.size, "two-electron derivative block too small");
  double acc[12] = {};
  std::size_t p = 0;
  for (std::size_t i = 0; i < q.n[0]; ++i) {
    const std::size_t mu = q.o[0] + i;
    for (std::size_t j = 0; j < q.n[1]; ++j) {
      const std::size_t nu = q.o[1] + j;
      for (std::size_t k = 0; k < q.n[2]; ++k) {
        const std::size_t la = q.o[2] + k;
        for (std::size_t l = 0; l < q.n[3]; ++l, ++p) {
          const std::size_t si = q.o[3] + l;
          double t = gamma(mu, nu, la, si);
          if (q.ab) t += gamma(nu, mu, la, si);
          if (q.cd) t += gamma(mu, nu, si, la);
          if (q.ab && q.cd) t += gamma(nu, mu, si, la);
          if (q.abcd) {
            t += gamma(la, si, mu, nu);
            if (q.ab) t += gamma(la, si, nu, mu);
            if (q.cd) t += gamma(si, la, mu, nu);
            if (q.ab && q.cd) t += gamma(si, la, nu, mu);
          }
          for (int c = 0; c < 12; ++c) acc[c] += deriv[c * q.size + p] * t;
        }
      }
    }
  }
  for (int s = 0; s < 4; ++s)
    for (int x = 0; x < 3; ++x)
      g(static_cast<Eigen::Index>(q.atom[s]), x) += acc[3 * s + x];
}

template <class Gamma>
Mat par_twoelectron_gradient(const integrals::PreparedBasis& basis, const integrals::Operator& op,
                             const jk::SchwarzBounds& bounds, const Gamma& gamma, double dmax) {
  const std::size_t rows = detail::basis_atom_rows(basis);
  const auto quartets = screened_quartets(basis.nshells, bounds.q, dmax);
  return detail::par_gradient_items(
      rows, quartets.size(), kSerialQuartets,
      [&] { return integrals::Engine::new_2e_deriv(op, basis, integrals::kDefaultPrecision); },
      [&](Mat& g, integrals::Engine& e, std::size_t k) {
        const auto& s = quartets[k];
        std::span<const double> d = e.compute_eri_deriv_quartet(basis, s[0], s[1], s[2], s[3]);
        if (d.empty()) return;
        accumulate_quartet(g, d, make_block(basis, s), gamma);
      });
}

}  // namespace

std::vector<std::array<std::size_t, 4>> screened_quartets(std::size_t nshells, const Mat& q,
                                                          double dmax) {
  std::vector<std::array<std::size_t, 4>> out;
  for (std::size_t a = 0; a < nshells; ++a)
    for (std::size_t b = 0; b <= a; ++b) {
      const double qab = q(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b));
      for (std::size_t c = 0; c <= a; ++c) {
        const std::size_t dend = c == a ? b : c;
        for (std::size_t d = 0; d <= dend; ++d) {
          const double bound =
              q(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(d)) * qab * dmax;
          if (bound < kQuartetThreshold) continue;
          out.push_back({a, b, c, d});
        }
      }
    }
  return out;
}

Mat twoelectron_gradient(const integrals::PreparedBasis& basis, const integrals::Operator& op,
                         const jk::SchwarzBounds& bounds, const Mat& d) {
  return twoelectron_gradient_scaled_k(basis, op, bounds, d, 1.0, max_abs(d));
}

Mat twoelectron_gradient_uhf(const integrals::PreparedBasis& basis, const integrals::Operator& op,
                             const jk::SchwarzBounds& bounds, const Mat& d_total,
                             const Mat& d_alpha, const Mat& d_beta) {
  return twoelectron_gradient_uhf_scaled_k(basis, op, bounds, d_total, 1.0, d_alpha, d_beta,
                                           max_abs(d_total));
}

Mat twoelectron_gradient_bilinear(const integrals::PreparedBasis& basis,
                                  const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                                  const Mat& a, const Mat& b) {
  const double* pa = a.data();
  const double* pb = b.data();
  const std::size_t n = static_cast<std::size_t>(a.cols());
  auto gamma = [=](std::size_t m, std::size_t v, std::size_t l, std::size_t s) {
    return 0.25 * (pa[m * n + v] * pb[l * n + s] + pb[m * n + v] * pa[l * n + s]) -
           0.125 * (pa[m * n + l] * pb[v * n + s] + pb[m * n + l] * pa[v * n + s]);
  };
  return par_twoelectron_gradient(basis, op, bounds, gamma, std::max(max_abs(a), max_abs(b)));
}

Mat twoelectron_gradient_scaled_k(const integrals::PreparedBasis& basis,
                                  const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                                  const Mat& d, double c, double dmax) {
  const double* p = d.data();
  const std::size_t n = static_cast<std::size_t>(d.cols());
  const double ck = 0.25 * c;
  auto gamma = [=](std::size_t m, std::size_t v, std::size_t l, std::size_t s) {
    return 0.5 * p[m * n + v] * p[l * n + s] - ck * p[m * n + l] * p[v * n + s];
  };
  return par_twoelectron_gradient(basis, op, bounds, gamma, dmax);
}

Mat twoelectron_gradient_uhf_scaled_k(const integrals::PreparedBasis& basis,
                                      const integrals::Operator& op,
                                      const jk::SchwarzBounds& bounds, const Mat& d_total,
                                      double c, const Mat& d_alpha, const Mat& d_beta,
                                      double dmax) {
  const double* t = d_total.data();
  const double* pa = d_alpha.data();
  const double* pb = d_beta.data();
  const std::size_t n = static_cast<std::size_t>(d_total.cols());
  const double ck = 0.5 * c;
  auto gamma = [=](std::size_t m, std::size_t v, std::size_t l, std::size_t s) {
    return 0.5 * t[m * n + v] * t[l * n + s] -
           ck * (pa[m * n + l] * pa[v * n + s] + pb[m * n + l] * pb[v * n + s]);
  };
  return par_twoelectron_gradient(basis, op, bounds, gamma, dmax);
}

Mat twoelectron_k_gradient(const integrals::PreparedBasis& basis, const integrals::Operator& op,
                           const jk::SchwarzBounds& bounds, double c, const Mat& d, double dmax) {
  const double* p = d.data();
  const std::size_t n = static_cast<std::size_t>(d.cols());
  const double ck = 0.25 * c;
  auto gamma = [=](std::size_t m, std::size_t v, std::size_t l, std::size_t s) {
    return -ck * p[m * n + l] * p[v * n + s];
  };
  return par_twoelectron_gradient(basis, op, bounds, gamma, dmax);
}

Mat twoelectron_k_gradient_uhf(const integrals::PreparedBasis& basis,
                               const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                               const Mat& d_alpha, const Mat& d_beta, double c) {
  const double* pa = d_alpha.data();
  const double* pb = d_beta.data();
  const std::size_t n = static_cast<std::size_t>(d_alpha.cols());
  const double ck = 0.5 * c;
  auto gamma = [=](std::size_t m, std::size_t v, std::size_t l, std::size_t s) {
    return -ck * (pa[m * n + l] * pa[v * n + s] + pb[m * n + l] * pb[v * n + s]);
  };
  const Mat total = d_alpha + d_beta;
  return par_twoelectron_gradient(basis, op, bounds, gamma, max_abs(total));
}

}  // namespace quelix::scf
