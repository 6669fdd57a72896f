// Two-electron derivative contractions: sum Gamma d(mu nu|lambda sigma)/dR over the
// screened canonical quartets. The quartets are visited bra pair by bra pair (the
// pairs are the work units of the pool), each screened by its Schwarz bound times the
// largest density products it meets. Gamma summed over the distinct index permutations
// of a quartet is built as one block from the density blocks of its six shell pairs
// when the densities are symmetric; the bilinear form of two different densities is
// evaluated element by element. The engine contracts Gamma with the quartet's derivative
// integrals without forming them where its own code serves the quartet (Coulomb, shells up
// to d); elsewhere the 12 derivative blocks are computed and contracted here.

#include <algorithm>
#include <cmath>

#include "grad_engine_pool.hpp"
#include "quelix/scf/gradient_twobody.hpp"

namespace quelix::scf {

namespace {

constexpr double kQuartetThreshold = 1e-12;
// The density-weighted bound of the symmetric forms is quadratic in the density and the
// derivative integrals exceed their Schwarz estimate: its threshold sits two decades
// lower, so that what it drops stays far below the gradient's 1e-9 Eh/bohr.
constexpr double kDensityQuartetThreshold = 1e-14;
constexpr std::size_t kSerialPairs = 64;

double max_abs(const Mat& m) { return m.size() == 0 ? 0.0 : m.cwiseAbs().maxCoeff(); }

struct QuartetBlock {
  std::array<std::size_t, 4> n, o, atom;
  std::size_t size;
  bool ab, cd, abcd;
  // Permutations of the canonical quartet that are distinct quartets.
  double degeneracy() const { return (ab ? 2.0 : 1.0) * (cd ? 2.0 : 1.0) * (abcd ? 2.0 : 1.0); }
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

// acc[3 s + x] += sum_p d/dR_{s,x}(p) gamma(p), added to the atoms of the four centres.
void add_contraction(Mat& g, std::span<const double> deriv, const QuartetBlock& q,
                     const double* gamma) {
  QUELIX_ASSERT(deriv.size() >= 12 * q.size, "two-electron derivative block too small");
  double acc[12];
  for (int c = 0; c < 12; ++c) {
    const double* d = deriv.data() + static_cast<std::size_t>(c) * q.size;
    double s = 0.0;
    for (std::size_t p = 0; p < q.size; ++p) s += d[p] * gamma[p];
    acc[c] = s;
  }
  for (int s = 0; s < 4; ++s)
    for (int x = 0; x < 3; ++x)
      g(static_cast<Eigen::Index>(q.atom[s]), x) += acc[3 * s + x];
}

// The quartet's derivative integrals contracted with gamma (laid out as its block) into g:
// by the engine's own contraction where it serves the quartet, else from the 12 blocks.
void contract_quartet(Mat& g, integrals::Engine& e, const integrals::PreparedBasis& basis,
                      const std::array<std::size_t, 4>& s, const QuartetBlock& q, const double* gamma) {
  std::array<double, 12> acc;
  const int done = e.contract_eri_deriv_quartet(basis, s[0], s[1], s[2], s[3],
                                                std::span<const double>(gamma, q.size), acc);
  if (done < 0) {
    std::span<const double> v = e.compute_eri_deriv_quartet(basis, s[0], s[1], s[2], s[3]);
    if (!v.empty()) add_contraction(g, v, q, gamma);
    return;
  }
  if (done == 0) return;
  for (int c = 0; c < 4; ++c)
    for (int x = 0; x < 3; ++x) g(static_cast<Eigen::Index>(q.atom[c]), x) += acc[3 * c + x];
}

// Gamma over the distinct permutations of the quartet's elements, element by element.
template <class Gamma>
void accumulate_quartet(Mat& g, integrals::Engine& e, const integrals::PreparedBasis& basis,
                        const std::array<std::size_t, 4>& s, const QuartetBlock& q,
                        const Gamma& gamma, std::vector<double>& buf) {
  if (q.size == 0) return;
  buf.resize(q.size);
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
          buf[p] = t;
        }
      }
    }
  }
  contract_quartet(g, e, basis, s, q, buf.data());
}

// Symmetric densities: Coulomb density J with weight wj, exchange densities K_s with
// weight wk each. Summed over the distinct permutations of a quartet, Gamma is
//   deg [wj J_ab J_cd - wk/2 sum_s (K_s,ac K_s,bd + K_s,ad K_s,bc)],
// deg the number of distinct permutations (equal to the permutation sum wherever the
// shells differ; where two shells coincide, the same after the sum over the quartet).
struct SymmetricGamma {
  const Mat* j = nullptr;
  double wj = 0.0;
  std::array<const Mat*, 2> k{nullptr, nullptr};
  double wk = 0.0;
  // Largest |element| of each shell-pair block over all densities, nshells x nshells.
  Mat pair_max;
};

Mat shell_pair_max(const integrals::PreparedBasis& basis, std::initializer_list<const Mat*> ds) {
  const auto ns = static_cast<Eigen::Index>(basis.nshells);
  Mat m = Mat::Zero(ns, ns);
  for (const Mat* d : ds) {
    if (d == nullptr) continue;
    for (Eigen::Index a = 0; a < ns; ++a)
      for (Eigen::Index b = 0; b < ns; ++b) {
        const auto oa = static_cast<Eigen::Index>(basis.shell_offsets[static_cast<std::size_t>(a)]);
        const auto ob = static_cast<Eigen::Index>(basis.shell_offsets[static_cast<std::size_t>(b)]);
        const auto na = static_cast<Eigen::Index>(basis.shell_dims[static_cast<std::size_t>(a)]);
        const auto nb = static_cast<Eigen::Index>(basis.shell_dims[static_cast<std::size_t>(b)]);
        if (na == 0 || nb == 0) continue;
        m(a, b) = std::max(m(a, b), d->block(oa, ob, na, nb).cwiseAbs().maxCoeff());
      }
  }
  return m;
}

// The block D[o1 .. o1+n1, o2 .. o2+n2] into out (row-major n1 x n2).
void gather(const Mat& d, std::size_t o1, std::size_t n1, std::size_t o2, std::size_t n2,
            double* out) {
  const std::size_t n = static_cast<std::size_t>(d.cols());
  for (std::size_t i = 0; i < n1; ++i)
    for (std::size_t j = 0; j < n2; ++j) out[i * n2 + j] = d.data()[(o1 + i) * n + o2 + j];
}

struct GammaScratch {
  std::vector<double> gamma, ab, cd, ac, bd, ad, bc;
};

void symmetric_quartet(Mat& g, integrals::Engine& e, const integrals::PreparedBasis& basis,
                       const std::array<std::size_t, 4>& s, const QuartetBlock& q,
                       const SymmetricGamma& sg, GammaScratch& w) {
  if (q.size == 0) return;
  const auto [n0, n1, n2, n3] = q.n;
  const auto [o0, o1, o2, o3] = q.o;
  const double deg = q.degeneracy();
  w.gamma.assign(q.size, 0.0);
  if (sg.j != nullptr && sg.wj != 0.0) {
    w.ab.resize(n0 * n1);
    w.cd.resize(n2 * n3);
    gather(*sg.j, o0, n0, o1, n1, w.ab.data());
    gather(*sg.j, o2, n2, o3, n3, w.cd.data());
    const double f = deg * sg.wj;
    for (std::size_t ij = 0; ij < n0 * n1; ++ij) {
      const double x = f * w.ab[ij];
      double* row = w.gamma.data() + ij * n2 * n3;
      for (std::size_t kl = 0; kl < n2 * n3; ++kl) row[kl] += x * w.cd[kl];
    }
  }
  if (sg.wk != 0.0) {
    w.ac.resize(n0 * n2);
    w.bd.resize(n1 * n3);
    w.ad.resize(n0 * n3);
    w.bc.resize(n1 * n2);
    const double f = -0.5 * deg * sg.wk;
    for (const Mat* k : sg.k) {
      if (k == nullptr) continue;
      gather(*k, o0, n0, o2, n2, w.ac.data());
      gather(*k, o1, n1, o3, n3, w.bd.data());
      gather(*k, o0, n0, o3, n3, w.ad.data());
      gather(*k, o1, n1, o2, n2, w.bc.data());
      std::size_t p = 0;
      for (std::size_t i = 0; i < n0; ++i)
        for (std::size_t j = 0; j < n1; ++j)
          for (std::size_t kk = 0; kk < n2; ++kk) {
            const double ac = f * w.ac[i * n2 + kk];
            const double bc = f * w.bc[j * n2 + kk];
            const double* bd = w.bd.data() + j * n3;
            const double* ad = w.ad.data() + i * n3;
            for (std::size_t l = 0; l < n3; ++l, ++p) w.gamma[p] += ac * bd[l] + ad[l] * bc;
          }
    }
  }
  contract_quartet(g, e, basis, s, q, w.gamma.data());
}

// Runs quartet(g, engine, shells, block) over the canonical quartets whose bound
// q_ab q_cd dmax reaches kQuartetThreshold, whose bound q_ab q_cd dens(a, b, c, d)
// reaches `threshold` and whose four shells are not all on one atom (their derivatives
// cancel by translational invariance).
template <class Dens, class Quartet>
Mat over_quartets(const integrals::PreparedBasis& basis, const integrals::Operator& op,
                  const jk::SchwarzBounds& bounds, double dmax, const Dens& dens,
                  double threshold, const Quartet& quartet) {
  const std::size_t rows = detail::basis_atom_rows(basis);
  const auto pairs = detail::canonical_shell_pairs(basis.nshells);
  const Mat& q = bounds.q;
  const auto& atom = basis.shell_atom;
  return detail::par_gradient_items(
      rows, pairs.size(), kSerialPairs,
      [&] { return integrals::Engine::new_2e_deriv(op, basis, integrals::kDefaultPrecision); },
      [&](Mat& g, integrals::Engine& e, std::size_t k) {
        const auto [a, b] = pairs[k];
        const double qab = q(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b));
        for (std::size_t c = 0; c <= a; ++c) {
          const std::size_t dend = c == a ? b : c;
          for (std::size_t d = 0; d <= dend; ++d) {
            const double qq = q(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(d)) * qab;
            if (qq * dmax < kQuartetThreshold || qq * dens(a, b, c, d) < threshold) continue;
            if (atom[a] == atom[b] && atom[a] == atom[c] && atom[a] == atom[d]) continue;
            const std::array<std::size_t, 4> s{a, b, c, d};
            quartet(g, e, s, make_block(basis, s));
          }
        }
      });
}

template <class Gamma>
Mat par_twoelectron_gradient(const integrals::PreparedBasis& basis, const integrals::Operator& op,
                             const jk::SchwarzBounds& bounds, const Gamma& gamma, double dmax) {
  return over_quartets(
      basis, op, bounds, dmax,
      [dmax](std::size_t, std::size_t, std::size_t, std::size_t) { return dmax; },
      kQuartetThreshold,
      [&](Mat& g, integrals::Engine& e, const std::array<std::size_t, 4>& s, const QuartetBlock& blk) {
        thread_local std::vector<double> buf;
        accumulate_quartet(g, e, basis, s, blk, gamma, buf);
      });
}

Mat symmetric_twoelectron_gradient(const integrals::PreparedBasis& basis,
                                   const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                                   const SymmetricGamma& sg, double dmax) {
  const Mat& m = sg.pair_max;
  auto at = [&](std::size_t x, std::size_t y) {
    return m(static_cast<Eigen::Index>(x), static_cast<Eigen::Index>(y));
  };
  const bool coulomb = sg.j != nullptr && sg.wj != 0.0;
  const bool exchange = sg.wk != 0.0;
  auto dens = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    double v = 0.0;
    if (coulomb) v = at(a, b) * at(c, d);
    if (exchange) v = std::max({v, at(a, c) * at(b, d), at(a, d) * at(b, c)});
    return v;
  };
  return over_quartets(basis, op, bounds, dmax, dens, kDensityQuartetThreshold,
                       [&](Mat& g, integrals::Engine& e, const std::array<std::size_t, 4>& s,
                           const QuartetBlock& blk) {
                         thread_local GammaScratch w;
                         symmetric_quartet(g, e, basis, s, blk, sg, w);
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
  const double ck = 0.25 * c;
  SymmetricGamma sg{&d, 0.5, {ck != 0.0 ? &d : nullptr, nullptr}, ck, shell_pair_max(basis, {&d})};
  return symmetric_twoelectron_gradient(basis, op, bounds, sg, dmax);
}

Mat twoelectron_gradient_uhf_scaled_k(const integrals::PreparedBasis& basis,
                                      const integrals::Operator& op,
                                      const jk::SchwarzBounds& bounds, const Mat& d_total,
                                      double c, const Mat& d_alpha, const Mat& d_beta,
                                      double dmax) {
  const double ck = 0.5 * c;
  const bool k = ck != 0.0;
  SymmetricGamma sg{&d_total, 0.5, {k ? &d_alpha : nullptr, k ? &d_beta : nullptr}, ck,
                    shell_pair_max(basis, {&d_total, &d_alpha, &d_beta})};
  return symmetric_twoelectron_gradient(basis, op, bounds, sg, dmax);
}

Mat twoelectron_k_gradient(const integrals::PreparedBasis& basis, const integrals::Operator& op,
                           const jk::SchwarzBounds& bounds, double c, const Mat& d,
                           double dmax) {
  SymmetricGamma sg{nullptr, 0.0, {&d, nullptr}, 0.25 * c, shell_pair_max(basis, {&d})};
  return symmetric_twoelectron_gradient(basis, op, bounds, sg, dmax);
}

Mat twoelectron_k_gradient_uhf(const integrals::PreparedBasis& basis,
                               const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                               const Mat& d_alpha, const Mat& d_beta, double c) {
  SymmetricGamma sg{nullptr, 0.0, {&d_alpha, &d_beta}, 0.5 * c,
                    shell_pair_max(basis, {&d_alpha, &d_beta})};
  const Mat total = d_alpha + d_beta;
  return symmetric_twoelectron_gradient(basis, op, bounds, sg, max_abs(total));
}

}  // namespace quelix::scf
