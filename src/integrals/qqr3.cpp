/*
 * Estimates the size of 3-centre integrals (P|mu nu) from Schwarz factors and the distance between
 * the auxiliary shell and the orbital pair. QqrBounds3::create does the costly work once: it takes
 * the factors from diagonal integrals, then derives a centre and an extent for each ordered
 * orbital pair and each auxiliary shell from their smallest exponents. estimate3 afterwards only
 * reads these tables. The tables are indexed by shell number, so the shells gathered from the
 * molecule must come in the same order as those of the prepared bases.
 */
#include "quelix/integrals/qqr3.hpp"

#include "task_engines.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine.hpp"

namespace quelix::integrals {

namespace {

// Bound factors must not lose small integrals to the library's own screening.
constexpr double kBoundPrecision = 1e-30;
// Below this count one engine does all the work serially; from it on the shells are spread over
// the pool.
constexpr std::size_t kParallelShells = 64;

// Returns the square root of the largest diagonal |(P|P)| element. In a row-major n x n block the
// diagonal lies at multiples of n + 1: for n = 3 at 0, 4 and 8. An empty shell or block gives 0.
double aux_factor(Engine& engine, const PreparedBasis& aux, std::size_t p) {
  const std::size_t n = aux.shell_dims[p];
  if (n == 0) return 0.0;
  std::span<const double> blk = engine.compute_eri2(aux, p, p);
  double m = 0.0;
  // Only diagonal positions the engine actually delivered are read.
  for (std::size_t i = 0; i < n && i * (n + 1) < blk.size(); ++i)
    m = std::max(m, std::fabs(blk[i * (n + 1)]));
  return std::sqrt(m);
}

// Fills row mu up to the diagonal and its mirror. As nu <= mu, each unordered pair belongs to one
// row, so tasks on different rows write different elements.
void pair_factors_of(Engine& engine, const PreparedBasis& basis, std::size_t mu, Mat& q) {
  const std::size_t nm = basis.shell_dims[mu];
  for (std::size_t nu = 0; nu <= mu; ++nu) {
    const std::size_t nn = basis.shell_dims[nu];
    std::span<const double> blk = engine.compute_quartet(basis, mu, nu, mu, nu);
    double m = 0.0;
    if (!blk.empty()) {
      // Function pair (a, b) has index a * nn + b, and its integral with itself lies that many
      // strides into the block. For nm = 2, nn = 3 the stride is 7, and the pair (1, 2) is read at
      // 5 * 7 = 35, the last of 36 values.
      const std::size_t stride = nm * nn + 1;
      for (std::size_t a = 0; a < nm; ++a)
        for (std::size_t b = 0; b < nn; ++b) {
          const std::size_t idx = (a * nn + b) * stride;
          if (idx < blk.size()) m = std::max(m, std::fabs(blk[idx]));
        }
    }
    const double v = std::sqrt(m);
    q(static_cast<Eigen::Index>(mu), static_cast<Eigen::Index>(nu)) = v;
    q(static_cast<Eigen::Index>(nu), static_cast<Eigen::Index>(mu)) = v;
  }
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

// Yields one entry per shell, atom by atom and in basis-set order within an atom. The smallest
// exponent is kept because the most diffuse primitive sets how far the shell reaches.
std::vector<ShellExtentSeed> collect_min_exponents_and_origins(
    const std::vector<core::Atom>& atoms, const core::BasisSet& basis) {
  std::vector<ShellExtentSeed> out;
  for (const core::Atom& atom : atoms) {
    const std::vector<core::Shell>* shells = basis.for_element(atom.z);
    QUELIX_ASSERT(shells != nullptr, fmt::format("basis set {:?} has no shells for Z={}",
                                                 basis.name, atom.z));
    for (const core::Shell& sh : *shells) {
      // NaN exponents are skipped; a shell left with none keeps infinity.
      double m = std::numeric_limits<double>::infinity();
      for (double e : sh.exponents)
        if (!std::isnan(e) && e < m) m = e;
      out.push_back({m, atom.position});
    }
  }
  return out;
}

std::vector<double> q3_aux_tight(const Operator& op, const PreparedBasis& aux) {
  const std::size_t nsh = aux.nshells;
  std::vector<double> q(nsh, 0.0);
  // Building one engine outside the pool lets an unsupported operator reach the caller as an
  // ordinary error. A failure inside the tasks is then treated as a broken invariant.
  std::optional<Engine> validating(Engine::new_2center(op, aux, kBoundPrecision));
  if (nsh < kParallelShells) {
    for (std::size_t p = 0; p < nsh; ++p) q[p] = aux_factor(*validating, aux, p);
    return q;
  }
  validating.reset();
  detail::TaskEngines engines([&] {
    try {
      return Engine::new_2center(op, aux, kBoundPrecision);
    } catch (const QuelixError& e) {
      QUELIX_ASSERT(false, "2-center engine (pre-validated): " + e.debug());
    }
    QUELIX_ASSERT(false, "unreachable");
  });
  // Each q[p] is written by the one range that holds p, so no lock is needed.
  core::pool::parallel_for_range(0, nsh, 1, [&](std::size_t lo, std::size_t hi) {
    engines.with([&](Engine& engine) {
      for (std::size_t p = lo; p < hi; ++p) q[p] = aux_factor(engine, aux, p);
    });
  });
  return q;
}

Mat q_obs_tight(const Operator& op, const PreparedBasis& basis) {
  const std::size_t nsh = basis.nshells;
  Mat q = Mat::Zero(static_cast<Eigen::Index>(nsh), static_cast<Eigen::Index>(nsh));
  std::optional<Engine> validating(Engine::new_2e(op, basis, kBoundPrecision));
  if (nsh < kParallelShells) {
    for (std::size_t mu = 0; mu < nsh; ++mu) pair_factors_of(*validating, basis, mu, q);
    return q;
  }
  // The validating engine is released before the tasks build their own.
  validating.reset();
  detail::TaskEngines engines([&] {
    try {
      return Engine::new_2e(op, basis, kBoundPrecision);
    } catch (const QuelixError& e) {
      QUELIX_ASSERT(false, "2e engine (pre-validated): " + e.debug());
    }
    QUELIX_ASSERT(false, "unreachable");
  });
  core::pool::parallel_for_range(0, nsh, 1, [&](std::size_t lo, std::size_t hi) {
    engines.with([&](Engine& engine) {
      for (std::size_t mu = lo; mu < hi; ++mu) pair_factors_of(engine, basis, mu, q);
    });
  });
  return q;
}

QqrBounds3 QqrBounds3::create(const Operator& op, const core::Molecule& mol,
                              const PreparedBasis& basis, const PreparedBasis& aux) {
  QqrBounds3 b;
  b.q_aux_ = q3_aux_tight(op, aux);
  b.q_pair_ = q_obs_tight(op, basis);
  const std::vector<ShellExtentSeed> obs = collect_min_exponents_and_origins(mol.atoms, basis.basis_set);
  const std::vector<ShellExtentSeed> axs = collect_min_exponents_and_origins(mol.atoms, aux.basis_set);
  // The loops below index the seeds by shell number, so the counts must agree. Only the count is
  // tested here, not the order.
  QUELIX_ASSERT(obs.size() == basis.nshells,
                fmt::format("left == right (left: {}, right: {})", obs.size(), basis.nshells));
  QUELIX_ASSERT(axs.size() == aux.nshells,
                fmt::format("left == right (left: {}, right: {})", axs.size(), aux.nshells));
  const std::size_t nsh = basis.nshells;
  // The memory check runs before the three resizes. It counts 40 bytes per ordered pair: one
  // extent, three coordinates and one exponent sum of 8 bytes each. 1000 shells make 1,000,000
  // pairs and 40,000,000 bytes.
  const std::uint64_t pairs = core::sat_mul(nsh, nsh);
  core::check_alloc(
      fmt::format("QQR-3 obs pair tables (nsh_obs={} ordered pairs, dense by design)", nsh),
      core::sat_mul(pairs, 40), core::resolve_budget_bytes(std::nullopt));

  b.pair_extent_.resize(nsh * nsh);
  b.pair_center_.resize(nsh * nsh);
  b.pair_exp_sum_.resize(nsh * nsh);
  for (std::size_t mu = 0; mu < nsh; ++mu) {
    for (std::size_t nu = 0; nu < nsh; ++nu) {
      const double am = obs[mu].min_exponent, an = obs[nu].min_exponent;
      const double s = am + an;
      std::array<double, 3> c{};
      // Gaussian product centre, weighted by the exponents: with am = 3 at 0 and an = 1 at 4 the
      // centre is (1 * 4 + 3 * 0) / 4 = 1, nearer the tighter shell.
      for (int k = 0; k < 3; ++k) c[k] = (an * obs[nu].origin[k] + am * obs[mu].origin[k]) / s;
      b.pair_exp_sum_[mu * nsh + nu] = s;
      b.pair_center_[mu * nsh + nu] = c;
      b.pair_extent_[mu * nsh + nu] = 1.0 / std::sqrt(s);
    }
  }
  const std::size_t nax = aux.nshells;
  b.aux_extent_.resize(nax);
  b.aux_center_.resize(nax);
  b.aux_min_exp_.resize(nax);
  for (std::size_t p = 0; p < nax; ++p) {
    b.aux_min_exp_[p] = axs[p].min_exponent;
    b.aux_center_[p] = axs[p].origin;
    // Twice the exponent stands where a pair has its exponent sum, as if the shell were paired
    // with itself: an exponent of 2 gives an extent of 0.5.
    b.aux_extent_[p] = 1.0 / std::sqrt(2.0 * axs[p].min_exponent);
  }
  b.op_ = op;
  b.nsh_ = nsh;
  b.nsh_aux_ = nax;
  return b;
}

// Multiplies the two Schwarz factors and lowers the product when the charge distributions are well
// apart. The distance factor stays at or below 1, so the estimate does not exceed the plain
// Schwarz product.
double QqrBounds3::estimate3(std::size_t p, std::size_t mu, std::size_t nu) const {
  QUELIX_ASSERT(p < nsh_aux_ && mu < nsh_ && nu < nsh_,
                fmt::format("QQR-3 shell index out of range: P={} mu={} nu={} (nsh_aux={}, nsh={})",
                            p, mu, nu, nsh_aux_, nsh_));
  const double base = q_aux_[p] * q_pair_(static_cast<Eigen::Index>(mu), static_cast<Eigen::Index>(nu));
  if (base == 0.0) return 0.0;
  const std::size_t k = mu * nsh_ + nu;
  const double d = distance(pair_center_[k], aux_center_[p]);
  if (d < 1e-14) return base;
  const double s = pair_extent_[k] + aux_extent_[p];
  double r = d - s;
  // Overlapping extents, or a NaN from an infinite exponent, count as zero separation, which
  // leaves the Schwarz product undamped.
  if (std::isnan(r) || r < 0.0) r = 0.0;
  double factor = 1.0;
  if (r > 0.0) {
    // Here r is the gap left after both extents. With s = 1, a distance of 3 gives r = 2 and a
    // factor of 0.55; a distance of 1.5 gives r = 0.5 and 2.2, which is capped at 1.
    const double q = 1.1 * s / r;
    factor = std::isnan(q) ? 1.0 : std::min(1.0, q);
  }
  return base * factor;
}

}  // namespace quelix::integrals
