// The stability of a converged unrestricted or restricted open-shell determinant: the
// lowest eigenpair of its real orbital Hessian by a Davidson iteration over the Newton
// step's Hessian products, each formed with one combined J/K pass over the quartets.

#include <algorithm>
#include <cmath>
#include <limits>
#include <functional>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "stability.hpp"

namespace quelix::scf {

namespace {

constexpr double kMinDistance = 1e-2;   // floor of the preconditioner's denominators
constexpr double kDropNorm = 1e-8;      // a correction this small adds no direction
// Seeds: the unit rotations of the smallest orbital-energy gaps over both spins, at
// least kMinSeeds of them and every one within kSeedWindow of the smallest, at most
// kMaxSeeds. A unit rotation of canonical orbitals belongs to one symmetry of the
// orbitals, and so does every correction Davidson's diagonal preconditioner makes
// from it: a symmetry without a seed never enters the subspace, and its lowest mode
// lies near its smallest gaps.
constexpr std::size_t kMinSeeds = 8;
constexpr std::size_t kMaxSeeds = 24;
constexpr double kSeedWindow = 0.3;   // hartree
// The lowest few Ritz pairs are converged together: a degenerate open shell (the pi
// pair of a linear radical) gives zero modes that would otherwise settle first and
// hide a negative one the subspace has barely reached.
constexpr Eigen::Index kTracked = 3;

using Vec = Eigen::VectorXd;

struct Blocks {
  std::size_t n, na, nb;
  Eigen::Index rows_a() const { return static_cast<Eigen::Index>(n - na); }
  Eigen::Index rows_b() const { return static_cast<Eigen::Index>(n - nb); }
  std::size_t size_a() const { return (n - na) * na; }
  std::size_t dim() const { return size_a() + (n - nb) * nb; }

  std::pair<Mat, Mat> unpack(const Vec& v) const {
    Mat xa(rows_a(), static_cast<Eigen::Index>(na));
    Mat xb(rows_b(), static_cast<Eigen::Index>(nb));
    std::copy(v.data(), v.data() + size_a(), xa.data());
    std::copy(v.data() + size_a(), v.data() + dim(), xb.data());
    return {std::move(xa), std::move(xb)};
  }
  Vec pack(const Mat& xa, const Mat& xb) const {
    Vec v(static_cast<Eigen::Index>(dim()));
    std::copy(xa.data(), xa.data() + xa.size(), v.data());
    std::copy(xb.data(), xb.data() + xb.size(), v.data() + xa.size());
    return v;
  }
};

// J[Da + Db] - a K[Da] and J[Da + Db] - a K[Db] of every pair of trial spin densities,
// all of them from one pass over the quartets.
std::vector<std::pair<Mat, Mat>> combined_spin_jk(const core::ParallelContext& ctx,
                                                  jk::DirectJK& jk,
                                                  const std::vector<std::pair<Mat, Mat>>& trials,
                                                  double exchange_fraction) {
  std::vector<jk::DirectJK::SpinJK> built = jk.build_uhf_sets(trials);
  // An interrupt raised during the build leaves partial matrices: stop here.
  ctx.check_interrupted();
  std::vector<std::pair<Mat, Mat>> out;
  out.reserve(built.size());
  for (jk::DirectJK::SpinJK& b : built)
    out.emplace_back(b.j - exchange_fraction * b.k_alpha, b.j - exchange_fraction * b.k_beta);
  return out;
}

// The two-electron responses of a batch of trial spin densities: by the caller's
// builder one at a time, or by one combined direct pass over the quartets for all.
using BatchJk = std::function<std::vector<std::pair<Mat, Mat>>(
    const std::vector<std::pair<Mat, Mat>>&)>;

BatchJk batch_jk(const core::ParallelContext& ctx, const SpinJk* two_electron,
                 std::optional<jk::DirectJK>& direct, double exchange_fraction) {
  if (two_electron) {
    return [&ctx, two_electron](const std::vector<std::pair<Mat, Mat>>& trials) {
      std::vector<std::pair<Mat, Mat>> out;
      out.reserve(trials.size());
      for (const auto& [da, db] : trials) {
        out.push_back((*two_electron)(da, db));
        ctx.check_interrupted();
      }
      return out;
    };
  }
  return [&ctx, &direct, exchange_fraction](const std::vector<std::pair<Mat, Mat>>& trials) {
    return combined_spin_jk(ctx, *direct, trials, exchange_fraction);
  };
}

// The lowest Ritz pair of a symmetric operator (dim x dim) known through its products,
// with the diagonal `diag` that seeds and preconditions the subspace, by the rules of
// uhf_lowest_hessian_mode. `products` grows by the products formed.
struct LowestPair {
  double value = 0.0;
  Vec vector;  // unit norm
  bool settled = false;
};

// The seed rotations (indices into the packed vector): the smallest diagonal elements
// by the rule of kMinSeeds, kSeedWindow and kMaxSeeds; ties by index, so the start
// depends on nothing but the orbitals.
std::vector<std::size_t> seed_rotations(const Vec& diag) {
  const auto dim = static_cast<std::size_t>(diag.size());
  std::vector<std::size_t> order(dim);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
    return diag[static_cast<Eigen::Index>(p)] < diag[static_cast<Eigen::Index>(q)];
  });
  std::size_t count = std::min(kMinSeeds, dim);
  const double lowest = dim > 0 ? diag[static_cast<Eigen::Index>(order[0])] : 0.0;
  while (count < std::min(kMaxSeeds, dim) &&
         diag[static_cast<Eigen::Index>(order[count])] < lowest + kSeedWindow)
    ++count;
  order.resize(count);
  return order;
}

// The products of a batch of trial vectors, formed together (one pass over the
// integrals serves the whole batch).
using Products = std::function<std::vector<Vec>(std::span<const Vec>)>;

LowestPair lowest_pair(const Products& product, const Vec& diag, double unstable_below,
                       double tol, std::uint64_t max_products, std::uint64_t& products) {
  const auto dim = static_cast<std::size_t>(diag.size());
  std::vector<Vec> v, av;
  for (std::size_t p : seed_rotations(diag)) {
    Vec e = Vec::Zero(static_cast<Eigen::Index>(dim));
    e[static_cast<Eigen::Index>(p)] = 1.0;
    v.push_back(std::move(e));
  }
  // A preconditioned vector with a component along every rotation, against a
  // symmetry whose smallest gap lies beyond the seeds. The entries come from a fixed
  // sequence, so every run starts alike.
  if (v.size() < dim) {
    Vec e(static_cast<Eigen::Index>(dim));
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (Eigen::Index i = 0; i < e.size(); ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const double u = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
      e[i] = u / std::max(diag[i], kMinDistance);
    }
    for (int pass = 0; pass < 2; ++pass)
      for (const Vec& w : v) e -= w.dot(e) * w;
    const double en = e.norm();
    if (en > kDropNorm) v.push_back(e / en);
  }
  std::size_t done = 0;  // columns of v whose products exist
  // The lowest pair is settled when its residual norm is below tol and the tracked
  // companions' residuals below a looser bound: the search goes on while any of them
  // moves, whatever the sign of their values, since a settled pair shows only that an
  // eigenvalue lies near it, not that none lies below. A Ritz value bounds the lowest
  // eigenvalue from above, so one below `unstable_below` ends the search at once.
  Vec x;
  double theta = 0.0;
  bool settled = false;
  while (true) {
    if (done < v.size()) {
      std::vector<Vec> formed = product(std::span<const Vec>(v).subspan(done));
      QUELIX_ASSERT(formed.size() == v.size() - done, "one product per trial vector");
      for (Vec& f : formed) av.push_back(std::move(f));
      products += v.size() - done;
      done = v.size();
    }
    const auto k = static_cast<Eigen::Index>(v.size());
    Mat t(k, k);
    for (Eigen::Index p = 0; p < k; ++p)
      for (Eigen::Index q = 0; q < k; ++q)
        t(p, q) = 0.5 * (v[static_cast<std::size_t>(p)].dot(av[static_cast<std::size_t>(q)]) +
                         v[static_cast<std::size_t>(q)].dot(av[static_cast<std::size_t>(p)]));
    const core::Eigh eig = core::eigh_dc(t, true);
    theta = eig.values[0];
    std::vector<Vec> corrections;
    const Eigen::Index tracked = std::min<Eigen::Index>(kTracked, k);
    bool companions_settled = true;
    for (Eigen::Index root = 0; root < tracked; ++root) {
      Vec xr = Vec::Zero(static_cast<Eigen::Index>(dim));
      Vec ax = Vec::Zero(static_cast<Eigen::Index>(dim));
      for (Eigen::Index p = 0; p < k; ++p) {
        xr += eig.vectors(p, root) * v[static_cast<std::size_t>(p)];
        ax += eig.vectors(p, root) * av[static_cast<std::size_t>(p)];
      }
      const double th = eig.values[static_cast<std::size_t>(root)];
      const Vec r = ax - th * xr;
      const double rn = r.norm();
      if (root == 0) {
        x = xr;
        settled = rn < tol;
      }
      // The companions only have to draw the subspace along: a looser bound.
      const double bound = root == 0 ? tol : 6.0 * tol;
      if (!(rn >= bound)) continue;
      if (root > 0) companions_settled = false;
      // Davidson's correction.
      Vec c(static_cast<Eigen::Index>(dim));
      for (Eigen::Index i = 0; i < c.size(); ++i) {
        double dist = diag[i] - th;
        if (std::abs(dist) < kMinDistance) dist = dist < 0.0 ? -kMinDistance : kMinDistance;
        c[i] = r[i] / dist;
      }
      corrections.push_back(std::move(c));
    }
    if (static_cast<std::size_t>(k) >= dim) {
      // The subspace is the whole space: the Ritz pairs are eigenpairs.
      settled = true;
      break;
    }
    if (settled && companions_settled) break;
    if (theta < unstable_below || corrections.empty() || products >= max_products) break;
    const std::size_t before = v.size();
    for (Vec& c : corrections) {
      if (v.size() >= dim) break;
      for (int pass = 0; pass < 2; ++pass)
        for (const Vec& w : v) c -= w.dot(c) * w;
      const double cn = c.norm();
      if (cn > kDropNorm) v.push_back(c / cn);
    }
    if (v.size() == before) break;
  }
  LowestPair out;
  out.value = theta;
  out.settled = settled;
  const double xn = x.norm();
  out.vector = x / (xn > 0.0 ? xn : 1.0);
  return out;
}

}  // namespace

RunTwoElectron::RunTwoElectron(const ScfRun& run, FockAssembly& fock) {
  // Only a run with a fitting set can fit; the others prepare nothing here. The
  // pluggable exchange builders (LinK, seminumerical) approximate the exact exchange and
  // take occupied densities: their runs are checked on the exact Hessian.
  if (!run.cfg.df_j_aux && !run.cfg.df_k_aux) return;
  if (fock.method() != JkMethod::Fitted) return;
  response_ = [f = &fock](const Mat& da, const Mat& db) {
    const Eigen::Index nbf = da.rows();
    const Mat zero = Mat::Zero(nbf, nbf);
    Mat ga = Mat::Zero(nbf, nbf), gb = Mat::Zero(nbf, nbf);
    // Every build is a full one (iteration 1): the response is linear in the trial
    // densities, with nothing carried over from the previous product.
    f->assemble_open_shell(zero, da, db, 1, ga, gb);
    return std::pair<Mat, Mat>{std::move(ga), std::move(gb)};
  };
}

HessianMode uhf_lowest_hessian_mode(const core::ParallelContext& ctx, const UhfNewtonInputs& in,
                                    double unstable_below, double tol,
                                    std::uint64_t max_products) {
  return uhf_lowest_hessian_mode(ctx, in, unstable_below, tol, max_products, nullptr);
}

RohfHessianMode rohf_lowest_hessian_mode(const core::ParallelContext& ctx,
                                         const RohfNewtonInputs& in, double unstable_below,
                                         double tol, std::uint64_t max_products) {
  return rohf_lowest_hessian_mode(ctx, in, unstable_below, tol, max_products, nullptr);
}

HessianMode uhf_lowest_hessian_mode(const core::ParallelContext& ctx, const UhfNewtonInputs& in,
                                    double unstable_below, double tol, std::uint64_t max_products,
                                    const SpinJk* two_electron) {
  const Blocks b{static_cast<std::size_t>(in.mo_coeffs_alpha.cols()), in.nocc_alpha,
                 in.nocc_beta};
  HessianMode out;
  if (b.dim() == 0) {
    // No rotation at all (one electron in a minimal basis): nothing can lower the energy.
    out.eigenvalue = std::numeric_limits<double>::infinity();
    out.settled = true;
    return out;
  }
  const std::vector<double> ea = diagonal_of(in.fock_mo_alpha);
  const std::vector<double> eb = diagonal_of(in.fock_mo_beta);
  const Vec diag = b.pack(gap_block(ea, b.na, b.n, 0, b.na, 0.0),
                          gap_block(eb, b.nb, b.n, 0, b.nb, 0.0));

  std::optional<jk::DirectJK> jk;
  if (!two_electron) jk.emplace(ctx, in.basis, in.schwarz, in.integral_threshold, in.budget_bytes);
  const BatchJk response = batch_jk(ctx, two_electron, jk, in.exchange_fraction);
  auto product = [&](std::span<const Vec> vs) {
    std::vector<std::pair<Mat, Mat>> x, trials;
    for (const Vec& v : vs) {
      x.push_back(b.unpack(v));
      trials.emplace_back(ao_from_ov(in.mo_coeffs_alpha, x.back().first, b.na, b.n),
                          ao_from_ov(in.mo_coeffs_beta, x.back().second, b.nb, b.n));
    }
    std::vector<std::pair<Mat, Mat>> g = response(trials);
    std::vector<Vec> out;
    for (std::size_t t = 0; t < vs.size(); ++t) {
      auto& [ga, gb] = g[t];
      if (in.fxc_response) {
        auto [va, vb] = (*in.fxc_response)(trials[t].first, trials[t].second);
        ga += va;
        gb += vb;
      }
      out.push_back(b.pack(ov_response(in.mo_coeffs_alpha, ga, in.fock_mo_alpha, x[t].first, b.na),
                           ov_response(in.mo_coeffs_beta, gb, in.fock_mo_beta, x[t].second, b.nb)));
    }
    return out;
  };
  const LowestPair p = lowest_pair(product, diag, unstable_below, tol, max_products, out.products);
  out.eigenvalue = p.value;
  out.settled = p.settled;
  auto [xa, xb] = b.unpack(p.vector);
  out.x_alpha = std::move(xa);
  out.x_beta = std::move(xb);
  return out;
}

RohfHessianMode rohf_lowest_hessian_mode(const core::ParallelContext& ctx,
                                         const RohfNewtonInputs& in, double unstable_below,
                                         double tol, std::uint64_t max_products,
                                         const SpinJk* two_electron) {
  const RohfBlocks diag_blocks = rohf_diagonal(in, 0.0);
  const std::vector<double> diag_packed = pack_three(diag_blocks);
  RohfHessianMode out;
  out.x = diag_blocks;
  if (diag_packed.empty()) {
    out.eigenvalue = std::numeric_limits<double>::infinity();
    out.settled = true;
    return out;
  }
  const Vec diag =
      Eigen::Map<const Vec>(diag_packed.data(), static_cast<Eigen::Index>(diag_packed.size()));
  std::optional<jk::DirectJK> jk;
  if (!two_electron) jk.emplace(ctx, in.basis, in.schwarz, in.integral_threshold, in.budget_bytes);
  const BatchJk response = batch_jk(ctx, two_electron, jk, in.exchange_fraction);
  auto product = [&](std::span<const Vec> vs) {
    std::vector<RohfBlocks> x(vs.size(), diag_blocks);
    std::vector<std::pair<Mat, Mat>> trials;
    for (std::size_t t = 0; t < vs.size(); ++t) {
      unpack_three(vs[t].data(), x[t]);
      trials.push_back(rohf_trial_densities(in, x[t]));
    }
    std::vector<std::pair<Mat, Mat>> g = response(trials);
    std::vector<Vec> out;
    for (std::size_t t = 0; t < vs.size(); ++t) {
      const std::vector<double> h =
          pack_three(rohf_hessian_product(in, x[t], trials[t], std::move(g[t]), true));
      out.emplace_back(Eigen::Map<const Vec>(h.data(), static_cast<Eigen::Index>(h.size())));
    }
    return out;
  };
  const LowestPair p = lowest_pair(product, diag, unstable_below, tol, max_products, out.products);
  out.eigenvalue = p.value;
  out.settled = p.settled;
  unpack_three(p.vector.data(), out.x);
  return out;
}

}  // namespace quelix::scf
