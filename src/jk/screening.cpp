/*
 * Derives upper bounds that can rule out shell quartets before their integrals are computed.
 * SchwarzBounds::compute turns the diagonal integrals (ab|ab) into one bound per shell pair and
 * passes the matrix to from_matrix, which adds row maxima; estimate multiplies two entries to
 * bound a quartet. The build_d_max_shell functions shrink a density to its largest magnitude per
 * shell pair, and DensityBound::at picks the pairs a quartet touches. KetScreen::build needs both
 * results ready, and yields rows sorted by falling bound together with row maxima.
 */
#include "quelix/jk/screening.hpp"

#include "quelix/core/phase_times.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine_pool.hpp"

namespace quelix::jk {

namespace {

// A NaN x compares false and leaves acc as it was, so NaN entries do not raise a maximum.
inline double fold_max(double acc, double x) { return x > acc ? x : acc; }

// Keeps the bounds from compute above zero while leaving room for products: two floors multiply to
// 1e-200, still a normal double.
constexpr double kBoundFloor = 1e-100;

// The Cauchy-Schwarz bound |(ab|cd)| <= sqrt((ab|ab)) * sqrt((cd|cd)) needs a positive definite
// kernel, which these three are. For other kinds compute throws before doing any work.
bool schwarz_supported(integrals::OperatorKind kind) {
  return kind == integrals::OperatorKind::Coulomb || kind == integrals::OperatorKind::ErfCoulomb ||
         kind == integrals::OperatorKind::ErfcCoulomb;
}

}  // namespace

SchwarzBounds SchwarzBounds::compute(const integrals::Operator& op,
                                     const integrals::PreparedBasis& basis) {
  if (!schwarz_supported(op.kind)) {
    throw QuelixError::libint("operator " + std::string(integrals::kind_name(op.kind)) +
                              " not implemented");
  }
  const core::ScopedPhase phase("schwarz");
  const std::size_t n = basis.nshells;
  Mat q = Mat::Constant(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n), kBoundFloor);
  if (n > 0) {
    // Unscreened engines: a bound must not lose what the engine's own screening would drop.
    integrals::EnginePool pool = integrals::EnginePool::create(op, basis, integrals::kNoScreening);
    // Task a owns the pairs with b <= a and writes both mirror elements, so no two tasks write the
    // same element of q and no lock is needed.
    core::pool::parallel_for(0, n, 1, [&](std::size_t a) {
      auto engine = pool.acquire();
      const std::size_t na = basis.shell_dims[a];
      for (std::size_t b = 0; b <= a; ++b) {
        const std::size_t nb = basis.shell_dims[b];
        double best = 0.0;
        if (na != 0 && nb != 0) {
          std::span<const double> block = engine->compute_quartet(basis, a, b, a, b);
          if (!block.empty()) {
            // Only the elements (mu nu|mu nu) of the na*nb*na*nb block are read. With na = 2 and
            // nb = 3, mu = 1 and nu = 2 give ((1*3+2)*2+1)*3+2 = 35, the last of 36 values.
            for (std::size_t mu = 0; mu < na; ++mu)
              for (std::size_t nu = 0; nu < nb; ++nu)
                best = fold_max(best, std::abs(block[((mu * nb + nu) * na + mu) * nb + nu]));
          }
        }
        const double v = std::max(std::sqrt(best), kBoundFloor);
        q(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = v;
        q(static_cast<Eigen::Index>(b), static_cast<Eigen::Index>(a)) = v;
      }
    });
  }
  return from_matrix(op, std::move(q));
}

SchwarzBounds SchwarzBounds::from_matrix(const integrals::Operator& op, Mat q) {
  QUELIX_ASSERT(q.rows() == q.cols(), "Schwarz matrix must be square");
  SchwarzBounds out;
  out.op = op;
  out.nshells = static_cast<std::uint64_t>(q.rows());
  out.row_max.assign(static_cast<std::size_t>(q.rows()), 0.0);
  // Must run before q is moved into the result below. Entries are taken as given: the floor is
  // applied in compute, not here.
  for (Eigen::Index a = 0; a < q.rows(); ++a)
    for (Eigen::Index b = 0; b < q.cols(); ++b)
      out.row_max[static_cast<std::size_t>(a)] = fold_max(out.row_max[static_cast<std::size_t>(a)], q(a, b));
  out.q = std::move(q);
  return out;
}

double SchwarzBounds::estimate(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const {
  QUELIX_ASSERT(a < nshells && b < nshells && c < nshells && d < nshells,
                "index out of bounds: shell index beyond the Schwarz matrix");
  return q(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) *
         q(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(d));
}

// Constant never touches d_max; the other kinds dereference it, so it must be set. Coulomb looks
// at (i,j) and (k,l), exchange at the four cross pairs, AllPairs at all six. If d(i,j) = 0.5,
// d(i,k) = 2 and the rest are 0.1, the results are 0.5, 2 and 2.
double DensityBound::at(std::size_t i, std::size_t j, std::size_t k, std::size_t l) const {
  switch (kind) {
    case Kind::Constant:
      return value;
    case Kind::AllPairs: {
      const Mat& d = *d_max;
      double b = 0.0;
      b = fold_max(b, d(i, j));
      b = fold_max(b, d(k, l));
      b = fold_max(b, d(i, k));
      b = fold_max(b, d(i, l));
      b = fold_max(b, d(j, k));
      b = fold_max(b, d(j, l));
      return b;
    }
    case Kind::CoulombPairs:
      return fold_max(fold_max(0.0, (*d_max)(i, j)), (*d_max)(k, l));
    case Kind::ExchangePairs: {
      const Mat& d = *d_max;
      double b = 0.0;
      b = fold_max(b, d(i, k));
      b = fold_max(b, d(i, l));
      b = fold_max(b, d(j, k));
      b = fold_max(b, d(j, l));
      return b;
    }
  }
  return value;
}

namespace {

// elem must return magnitudes: the maximum starts at 0, so a negative value would be lost. Both
// triangles are evaluated, so the density need not be symmetric. Empty shells get 0.
template <class Elem>
Mat shell_block_max(std::span<const std::size_t> offsets, std::span<const std::size_t> counts,
                    Elem&& elem) {
  const std::size_t n = counts.size();
  Mat out = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      double m = 0.0;
      if (counts[a] != 0 && counts[b] != 0) {
        for (std::size_t mu = offsets[a]; mu < offsets[a] + counts[a]; ++mu)
          for (std::size_t nu = offsets[b]; nu < offsets[b] + counts[b]; ++nu)
            m = fold_max(m, elem(mu, nu));
      }
      out(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = m;
    }
  }
  return out;
}

void check_covers(std::span<const std::size_t> offsets, std::span<const std::size_t> counts,
                  const Mat& m) {
  QUELIX_ASSERT(offsets.size() >= counts.size(), "shell offset table shorter than the count table");
  for (std::size_t s = 0; s < counts.size(); ++s) {
    // shell_block_max reads nothing for an empty shell, so its offset needs no check.
    if (counts[s] == 0) continue;
    QUELIX_ASSERT(offsets[s] + counts[s] <= static_cast<std::size_t>(m.rows()) &&
                      offsets[s] + counts[s] <= static_cast<std::size_t>(m.cols()),
                  "index out of bounds: density smaller than the basis");
  }
}

}  // namespace

Mat build_d_max_shell(std::span<const std::size_t> offsets, std::span<const std::size_t> counts,
                      const Mat& density) {
  check_covers(offsets, counts, density);
  return shell_block_max(offsets, counts, [&](std::size_t mu, std::size_t nu) {
    return std::abs(density(static_cast<Eigen::Index>(mu), static_cast<Eigen::Index>(nu)));
  });
}

Mat build_d_max_shell_spin_sum(std::span<const std::size_t> offsets,
                               std::span<const std::size_t> counts, const Mat& d_alpha,
                               const Mat& d_beta) {
  check_covers(offsets, counts, d_alpha);
  check_covers(offsets, counts, d_beta);
  // Magnitudes are added per element before the maximum, so opposite spins cannot cancel: 0.3 and
  // -0.3 give 0.6, not 0.
  return shell_block_max(offsets, counts, [&](std::size_t mu, std::size_t nu) {
    const auto r = static_cast<Eigen::Index>(mu);
    const auto c = static_cast<Eigen::Index>(nu);
    return std::abs(d_alpha(r, c)) + std::abs(d_beta(r, c));
  });
}

Mat build_d_max_shell(const integrals::PreparedBasis& basis, const Mat& density) {
  return build_d_max_shell(std::span<const std::size_t>(basis.shell_offsets).first(basis.nshells),
                           basis.shell_dims, density);
}

Mat build_d_max_shell_spin_sum(const integrals::PreparedBasis& basis, const Mat& d_alpha,
                               const Mat& d_beta) {
  return build_d_max_shell_spin_sum(
      std::span<const std::size_t>(basis.shell_offsets).first(basis.nshells), basis.shell_dims,
      d_alpha, d_beta);
}

KetScreen KetScreen::build(const Mat& q, const DensityBound& bound) {
  QUELIX_ASSERT(q.rows() == q.cols(), "Schwarz matrix must be square");
  const std::size_t n = static_cast<std::size_t>(q.rows());
  KetScreen out;
  out.rows.resize(n);
  out.row_q_max.assign(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<Entry>& row = out.rows[k];
    row.reserve(k + 1);
    for (std::size_t l = 0; l <= k; ++l) {
      double v = q(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(l));
      // NaN would break the ordering the sort relies on and be skipped by fold_max. As infinity it
      // sorts first and makes the row maximum infinite, so the pair is kept rather than screened
      // away.
      if (std::isnan(v)) v = INFINITY;
      row.push_back({v, static_cast<std::uint32_t>(l)});
    }
    // Equal bounds keep ascending l, which makes the order reproducible. The front entry is then
    // the row maximum.
    std::stable_sort(row.begin(), row.end(), [](const Entry& a, const Entry& b) { return a.q > b.q; });
    out.row_q_max[k] = row.empty() ? 0.0 : row.front().q;
    out.q_max = fold_max(out.q_max, out.row_q_max[k]);
  }
  // For a constant or absent density, d_row_max stays empty, so readers must not index it in that
  // case.
  if (bound.d_max != nullptr && bound.kind != DensityBound::Kind::Constant) {
    const Mat& d = *bound.d_max;
    out.d_row_max.assign(static_cast<std::size_t>(d.rows()), 0.0);
    for (Eigen::Index a = 0; a < d.rows(); ++a) {
      for (Eigen::Index b = 0; b < d.cols(); ++b) {
        out.d_row_max[static_cast<std::size_t>(a)] = fold_max(out.d_row_max[static_cast<std::size_t>(a)], d(a, b));
      }
      out.d_max_all = fold_max(out.d_max_all, out.d_row_max[static_cast<std::size_t>(a)]);
    }
  }
  return out;
}

}  // namespace quelix::jk
