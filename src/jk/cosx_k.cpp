/*
 * Builds an exchange matrix K by seminumerical integration: one electron coordinate is summed over
 * grid points, the other is handled by analytic integrals A at each point. For a block of points,
 * X holds the basis functions times the root of the weight, F is the density times X, G is A
 * applied to F, and the block adds X G^T to K. CosxK::create checks the memory budget, builds the
 * grid and chooses an integral backend; build_with then runs the blocks in parallel rounds and
 * adds them in block order. Per-thread slots and the cached factor of the numerical overlap
 * persist between builds.
 */
#include "quelix/jk/cosx_k.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include <cblas.h>
#include <lapacke.h>

#include <fmt/format.h>

#include "quelix/core/phase_times.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/integrals/cosx_a.hpp"
#include "quelix/integrals/hermite.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/quadrature/grid.hpp"

namespace quelix::jk {

namespace {

using Point = std::array<double, 3>;

// Rows of the output per BLAS call of the parallel products; fixed, so the products do
// not depend on the number of threads.
constexpr std::size_t kRowBlock = 32;

// Only the second argument is tested for NaN; a NaN in a is returned as it is. The running maxima
// below therefore pass the accumulator, which starts at 0.0, first and the new value second.
double nan_max(double a, double b) { return std::isnan(b) ? a : std::max(a, b); }
// Symmetric in its treatment of NaN: the other argument wins, and the result is NaN only if both
// are. A bound that cannot be computed thus gives way to one that can.
double nan_min(double a, double b) { return std::isnan(b) ? a : (std::isnan(a) ? b : std::min(a, b)); }

// c = beta c + op(a) op(b), rows of c in parallel blocks of kRowBlock on the pool, each
// block by one single-threaded BLAS call.
void par_gemm(const Mat& a, bool ta, const Mat& b, bool tb, double beta, Mat& c) {
  // The leading dimensions and block offsets below rely on Mat being stored by rows without gaps.
  // With m = 70 there are three blocks, of 32, 32 and 6 rows, and each writes its own rows of c,
  // so the tasks need no lock.
  const Eigen::Index m = ta ? a.cols() : a.rows();
  const Eigen::Index kk = ta ? a.rows() : a.cols();
  const Eigen::Index n = tb ? b.rows() : b.cols();
  QUELIX_ASSERT(c.rows() == m && c.cols() == n, "CosxK: product of mismatched shapes");
  if (m == 0 || n == 0) return;
  // With no inner dimension the product is zero and only the beta term is left; returning here
  // also keeps zero leading dimensions away from BLAS. An occupied-orbital matrix without columns
  // takes this path.
  if (kk == 0) {
    c *= beta;
    return;
  }
  const std::size_t blocks = (static_cast<std::size_t>(m) + kRowBlock - 1) / kRowBlock;
  core::pool::parallel_for(0, blocks, 1, [&](std::size_t blk) {
    const Eigen::Index r0 = static_cast<Eigen::Index>(blk * kRowBlock);
    const Eigen::Index rows = std::min<Eigen::Index>(static_cast<Eigen::Index>(kRowBlock), m - r0);
    // Row r of op(a): with ta it is column r of a.
    const double* ap = ta ? a.data() + r0 : a.data() + r0 * a.cols();
    cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
                static_cast<int>(rows), static_cast<int>(n), static_cast<int>(kk), 1.0, ap,
                static_cast<int>(a.cols()), b.data(), static_cast<int>(b.cols()), beta,
                c.data() + r0 * n, static_cast<int>(n));
  });
}

Mat zeros(std::size_t r, std::size_t c) {
  return Mat::Zero(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
}

// Copies the listed rows in the order given, so row i of the result belongs to rows[i]. Callers
// need that order again when they scatter results back.
Mat gather_rows(const Mat& m, const std::vector<std::size_t>& rows) {
  Mat out(static_cast<Eigen::Index>(rows.size()), m.cols());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QUELIX_ASSERT(rows[i] < static_cast<std::size_t>(m.rows()), "gather_rows: row outside the matrix");
    out.row(static_cast<Eigen::Index>(i)) = m.row(static_cast<Eigen::Index>(rows[i]));
  }
  return out;
}

// Expands shell indices to function indices and keeps the order of the shells. With first = {0, 1,
// 4} and nfunc = {1, 3, 1}, shells {1, 2} give {1, 2, 3, 4}.
std::vector<std::size_t> aos_of_shells(const std::vector<std::size_t>& shells,
                                       const std::vector<std::size_t>& first,
                                       const std::vector<std::size_t>& nfunc) {
  std::vector<std::size_t> aos;
  for (std::size_t s : shells)
    for (std::size_t f = 0; f < nfunc[s]; ++f) aos.push_back(first[s] + f);
  return aos;
}

// A set of grid points described twice: as a sphere about their mean and as an axis-aligned box.
// region_bound uses whichever gives the tighter estimate.
struct Region {
  Point centre{}, lower{}, upper{};
  double radius = 0.0;
};

double coarse_bound(const integrals::Coarse& c, double d) {
  if (d <= 0.0) return c.near;
  return nan_min(c.near, c.far / d);
}

// The bound of the pair's A values anywhere in the region.
double region_bound(const integrals::Coarse& c, const Region& r) {
  // Both estimates subtract the pair's own radius to get the smallest possible separation. For
  // points (0,0,0) and (4,0,0) the sphere has centre (2,0,0) and radius 2; a pair of radius 0 at
  // (0,5,0) is then at least 5.39 - 2 = 3.39 away by the sphere but 5 by the box, so the box gives
  // the smaller bound. For other shapes the sphere can win.
  const double dc = std::sqrt((c.center[0] - r.centre[0]) * (c.center[0] - r.centre[0]) +
                              (c.center[1] - r.centre[1]) * (c.center[1] - r.centre[1]) +
                              (c.center[2] - r.centre[2]) * (c.center[2] - r.centre[2]));
  const double b1 = coarse_bound(c, dc - r.radius - c.radius);
  double box2 = 0.0;
  for (int x = 0; x < 3; ++x) {
    // Distance to the box along one axis; it is 0 when the pair's centre lies between the two
    // faces.
    const double d = nan_max(nan_max(r.lower[x] - c.center[x], c.center[x] - r.upper[x]), 0.0);
    box2 += d * d;
  }
  const double b2 = coarse_bound(c, std::sqrt(box2) - c.radius);
  return nan_min(b1, b2);
}

// One function pair's values A over the points of a chunk applied both ways:
// ga += A fc and, with gc given, gc += A fa.
template <bool Fma>
[[gnu::always_inline]] inline void apply_pair_body(const double* __restrict a, double* __restrict ga,
                                                   const double* __restrict fc, double* __restrict gc,
                                                   const double* __restrict fa, std::size_t n) {
  // The __restrict qualifiers require that the output rows overlap neither each other nor the
  // inputs. The caller meets this by keeping G and F in separate matrices and by passing a null gc
  // when both shells are the same.
  for (std::size_t g = 0; g < n; ++g) ga[g] = integrals::hermite::mul_add<Fma>(a[g], fc[g], ga[g]);
  if (gc)
    for (std::size_t g = 0; g < n; ++g) gc[g] = integrals::hermite::mul_add<Fma>(a[g], fa[g], gc[g]);
}

void apply_pair_portable(const double* a, double* ga, const double* fc, double* gc, const double* fa, std::size_t n) {
  apply_pair_body<false>(a, ga, fc, gc, fa, n);
}

// The body is force-inlined here so that it is compiled with this function's instruction set. It
// may be called only after a run-time check for AVX2 and FMA, which contract_chunk_md3c1e makes
// when it picks the function pointer.
__attribute__((target("avx2,fma"))) void apply_pair_avx2(const double* a, double* ga, const double* fc, double* gc,
                                                         const double* fa, std::size_t n) {
  apply_pair_body<true>(a, ga, fc, gc, fa, n);
}

// The grid's buffers grow with its point count alone, and a radial count that fits the
// grid's type can still ask for more than any memory: the grid is admitted against the
// budget before it is built. Building holds the staged shells and the weighted points
// at once; the builder then keeps the coordinates and square-root weights beside them.
void check_grid_budget(const core::Molecule& mol, const AtomicGridSpec& grid,
                       std::uint64_t budget_bytes) {
  // The products go through sat_mul because an oversized radial count could wrap around in plain
  // 64-bit arithmetic and look small enough to pass.
  const std::uint64_t npts =
      core::sat_mul(core::sat_mul(mol.atoms.size(), grid.n_radial), grid.n_angular);
  core::MemoryPlan plan = core::MemoryPlan::with_budget_bytes(
      budget_bytes, fmt::format("cosx grid ({} atoms x {} radial x {} angular = {} points)",
                                mol.atoms.size(), grid.n_radial, grid.n_angular, npts));
  using core::ReservationKind;
  plan.reserve_sized("grid staging (home, xyz, w)", npts, 40, ReservationKind::Resident, 1);
  plan.reserve_sized("grid points", npts, sizeof(quadrature::GridPoint),
                     ReservationKind::Resident, 1);
  // These are the two arrays the builder keeps: 24 bytes of coordinates and one 8-byte root
  // weight, 32 bytes per point.
  plan.reserve_sized("exchange points and square-root weights", npts, sizeof(Point) + 8,
                     ReservationKind::Resident, 1);
  plan.check();
}

// dpotrf reports a failed factorization with a positive info, the order of the offending minor,
// and a bad argument with a negative one, so -3 is printed as argument 3.
std::string potrf_error(lapack_int info) {
  if (info > 0) return fmt::format("the leading minor of order {} is not positive definite", info);
  return fmt::format("illegal argument {} to dpotrf", -info);
}

}  // namespace

// The order of the steps matters: the grid settings are validated before their product is used for
// the budget, and the budget is checked before the grid is allocated. A failure at any step
// throws, and the unique_ptr releases what was already built.
std::unique_ptr<CosxK> CosxK::create(const core::ParallelContext& ctx, const core::Molecule& mol,
                                     const integrals::PreparedBasis& basis,
                                     const CosxSettings& settings, std::uint64_t budget_bytes) {
  if (ctx.size > 1)
    throw QuelixError::general(fmt::format(
        "CosxK: MPI striping is not implemented (world size {}); run COSX on a single rank", ctx.size));
  validate_grid(settings.grid.n_radial, settings.grid.n_angular);
  // A budget of 0 stands for "not given" and is resolved to the default one.
  const std::uint64_t budget =
      budget_bytes == 0 ? core::resolve_budget_bytes(std::nullopt) : budget_bytes;
  check_grid_budget(mol, settings.grid, budget);
  std::unique_ptr<CosxK> k(new CosxK(ctx, mol, basis, settings));
  {
    // The inner scope frees the full grid before the later allocations; only the coordinates and
    // root weights remain.
    std::vector<quadrature::GridPoint> grid =
        quadrature::build_atomic_grid_pruned(mol, settings.grid, settings.grid.prune);
    if (grid.empty()) throw QuelixError::general("CosxK: empty exchange grid");
    k->points_.reserve(grid.size());
    k->sqrt_weights_.reserve(grid.size());
    for (const quadrature::GridPoint& g : grid) {
      k->points_.push_back(g.xyz);
      // X carries this root on each side of a product, so X X^T and X G^T carry the whole weight
      // once. The absolute value keeps the root real.
      k->sqrt_weights_.push_back(std::sqrt(std::abs(g.weight)));
    }
  }

  const std::uint64_t nbf = basis.nbasis;
  const bool sparse = std::holds_alternative<CosxSparse>(settings.half_transform);
  const bool md = settings.backend == CosxBackend::Md3c1e;
  const int workers = core::pool::worker_count();
  // One more than the pool's workers, because the calling thread may also compute. This must stay
  // in step with the slot count in ensure_workers, which uses the same formula.
  const std::uint64_t threads = workers <= 0 ? 2 : static_cast<std::uint64_t>(workers) + 1;
  const std::uint64_t planes = sparse ? 5 : 3, mats = sparse ? 7 : 5;
  const std::uint64_t per_thread =
      md ? core::sat_mul(8 * 512, nbf) : core::sat_mul(8, core::sat_mul(nbf, nbf));
  // Bytes for one block: its nbf x points planes, its nbf x nbf matrices and the buffers of all
  // threads. With nbf = 1000 and 9 threads, the dense path counts 40 MB for its five square
  // matrices, and the threads add 72 MB with cosx-a or about 37 MB with md3c1e.
  const std::uint64_t need = core::sat_add(
      core::sat_add(core::sat_mul(core::sat_mul(8, nbf), kCosxBlockPoints * planes),
                    core::sat_mul(8 * mats, core::sat_mul(nbf, nbf))),
      core::sat_mul(threads, per_thread));
  if (need > budget)
    throw QuelixError::general(fmt::format(
        "CosxK: one grid block needs {:.2f} GB (nbf={}, {} pts x {} planes + {} per-thread {} "
        "buffers) but the memory budget is {:.2f} GB \u2014 raise [memory] budget_gb / "
        "QUELIX_MEM_BUDGET_GB or use fewer threads",
        static_cast<double>(need) / 1e9, nbf, kCosxBlockPoints, planes, threads,
        md ? "md3c1e" : "cosx-a", static_cast<double>(budget) / 1e9));

  if (const auto* sp = std::get_if<CosxSparse>(&settings.half_transform)) {
    // The finiteness test comes first because a NaN threshold would pass the comparison with 0.0
    // and later make every >= test false, dropping all shells.
    if (!std::isfinite(sp->eps_ao) || !std::isfinite(sp->eps_d) || sp->eps_ao < 0.0 || sp->eps_d < 0.0)
      throw QuelixError::general(fmt::format(
          "CosxK: sparse half-transform thresholds must be finite and >= 0 (eps_ao = {}, eps_d = "
          "{}); 0 is the dense limit",
          sp->eps_ao, sp->eps_d));
  }
  // A threshold of exactly 0.0 is accepted with the cosx-a backend; the pair bounds are still
  // built below and handed to it with that threshold.
  if (!md) {
    if (settings.screen_thresh && *settings.screen_thresh > 0.0)
      throw QuelixError::general(
          "CosxK: screen_thresh > 0 is implemented for the md3c1e backend only (density-driven, "
          "per sub-batch); the cosx-a cross-check backend runs unscreened. Use backend Md3c1e, or "
          "set screen_thresh to None / Some(0.0) with CosxA (the CLI does this for cosx_backend = "
          "\"cosx-a\")");
  } else {
    try {
      k->md3c1e_.emplace(integrals::Md3c1e::create(basis));
    } catch (const QuelixError& e) {
      throw QuelixError::general(fmt::format(
          "CosxK: the md3c1e backend cannot handle this basis ({}); select cosx_backend = \"cosx-a\"",
          e.what()));
    }
  }
  // Blocks processed at once: as many as the budget holds, at most 64 (blocks differ
  // widely in cost, and the threads wait for the slowest of a round); fixed per builder,
  // never taken from the thread count. A finished block keeps only its part of K (and of
  // S_num), at most two nbf x nbf matrices, well inside what the budget check counts.
  k->blocks_in_flight_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(budget / std::max<std::uint64_t>(need, 1), 1, 64));
  if (settings.screen_thresh) k->pair_bounds_.emplace(integrals::PairBounds::build(basis));
  if (settings.overlap_fit) k->overlap_ = integrals::overlap(basis);
  for (std::size_t s = 0; s < basis.nshells; ++s) {
    k->shell_first_ao_.push_back(basis.shell_offsets[s]);
    k->shell_nfunc_.push_back(basis.shell_dims[s]);
    // Runs of consecutive shells on one centre.
    const auto& c = k->md3c1e_ ? k->md3c1e_->shells()[s].center : std::array<double, 3>{};
    // Each entry is a half-open range [first, last + 1). Shells on centres A, A, B, A give [0,2),
    // [2,3), [3,4): a centre that returns later starts a new run. Without the md3c1e kernel each
    // shell is a run of its own, and the test order keeps the empty optional from being read.
    if (s == 0 || !k->md3c1e_ || c != k->md3c1e_->shells()[s - 1].center)
      k->centre_shells_.push_back({s, s + 1});
    else
      k->centre_shells_.back()[1] = s + 1;
  }
  return k;
}

// Creates the per-thread slots on first use. The flag is not guarded by a lock, so build_blocks
// calls this on its own thread before starting tasks; the later calls from inside the tasks then
// only read the flag.
void CosxK::ensure_workers() {
  if (workers_ready_) return;
  const int w = core::pool::worker_count();
  const std::size_t count = w <= 0 ? 2 : static_cast<std::size_t>(w) + 1;
  if (settings_.backend == CosxBackend::Md3c1e) {
    QUELIX_ASSERT(md3c1e_.has_value(), "md3c1e kernel built in new() for this backend");
    scratches_.clear();
    // Slots sit behind pointers because each holds a mutex, which cannot be moved when the vector
    // grows.
    for (std::size_t i = 0; i < count; ++i) scratches_.push_back(std::make_unique<ScratchSlot>());
  } else {
    // The engines are collected in a local vector and the flag is set last, so an exception while
    // creating one leaves the object ready for another attempt.
    std::vector<std::unique_ptr<EngineSlot>> engines;
    for (std::size_t i = 0; i < count; ++i)
      engines.push_back(std::make_unique<EngineSlot>(integrals::Engine::new_1e(
          integrals::OneElectronOp::Nuclear, basis_, integrals::kDefaultPrecision)));
    engines_ = std::move(engines);
  }
  workers_ready_ = true;
}

// Returns X for points [start, end), one row per basis function and one column per point. Tasks
// evaluate slices of points into separate matrices, which are joined after the loop, so only the
// error slot needs a lock.
Mat CosxK::eval_x_block(std::size_t start, std::size_t end) const {
  const std::size_t b = end - start, nbf = basis_.nbasis;
  Mat x = zeros(nbf, b);
  const std::size_t tasks = (b + kCosxAoTaskPoints - 1) / kCosxAoTaskPoints;
  std::vector<Mat> parts(tasks);
  std::exception_ptr error;
  std::mutex error_lock;
  core::pool::parallel_for(0, tasks, 1, [&](std::size_t t) {
    const std::size_t lo = start + t * kCosxAoTaskPoints, hi = std::min(end, lo + kCosxAoTaskPoints);
    try {
      parts[t] = integrals::ao_grid::eval_basis_on_points(
          mol_, basis_.basis_set, std::span<const Point>(points_).subspan(lo, hi - lo));
    } catch (const integrals::ao_grid::GtoEvalError& e) {
      std::lock_guard<std::mutex> g(error_lock);
      if (!error)
        error = std::make_exception_ptr(QuelixError::general(fmt::format("CosxK AO eval: {}", e.gto_debug())));
    } catch (...) {
      std::lock_guard<std::mutex> g(error_lock);
      // The first exception to arrive is kept; with several failing tasks, which one that is
      // depends on timing.
      if (!error) error = std::current_exception();
    }
  });
  if (error) std::rethrow_exception(error);
  for (std::size_t t = 0; t < tasks; ++t) {
    const std::size_t lo = t * kCosxAoTaskPoints;
    x.middleCols(static_cast<Eigen::Index>(lo), parts[t].cols()) = parts[t];
  }
  // Columns count from the start of the block while the weights are indexed over the whole grid,
  // hence start + g.
  for (std::size_t g = 0; g < b; ++g) x.col(static_cast<Eigen::Index>(g)) *= sqrt_weights_[start + g];
  return x;
}

// Computes G for columns [col0, col0 + n) of F with the md3c1e kernel. Besides G it returns a mask
// of the shells that took part in an evaluated pair; rows of G for unmarked shells are exactly
// zero, which lets build_blocks leave them out.
std::pair<Mat, ShellMask> CosxK::contract_chunk_md3c1e(std::span<const Point> points, const Mat& f,
                                                       std::size_t col0, std::size_t n) {
  const std::size_t nbf = basis_.nbasis, ns = basis_.nshells;
  // The copy makes each function's n values contiguous, so row a starts at F + a * n. A view into
  // f would have the stride of the whole block.
  Mat fc = f.middleCols(static_cast<Eigen::Index>(col0), static_cast<Eigen::Index>(n));
  Mat gc = zeros(nbf, n);
  ShellMask mask(ns, false);
  const std::span<const Point> pts = points.subspan(col0, n);

  const bool screen = settings_.screen_thresh.has_value() && pair_bounds_.has_value();
  const double thresh = screen ? *settings_.screen_thresh : 0.0;
  std::vector<Region> regions;
  std::vector<double> fmax;  // regions x shells
  if (screen) {
    // The chunk is split into regions of w points, each with its own bound. With n = 100 and a
    // batch of 40 they cover [0,40), [40,80) and [80,100); a batch of 0 or above n gives a single
    // region.
    const std::size_t w = (settings_.screen_batch == 0 || settings_.screen_batch > n)
                              ? n
                              : static_cast<std::size_t>(settings_.screen_batch);
    for (std::size_t r0 = 0; r0 < n; r0 += w) {
      const std::size_t r1 = std::min(n, r0 + w);
      Region reg;
      for (int x = 0; x < 3; ++x) {
        reg.lower[x] = std::numeric_limits<double>::infinity();
        reg.upper[x] = -std::numeric_limits<double>::infinity();
      }
      for (std::size_t g = r0; g < r1; ++g)
        for (int x = 0; x < 3; ++x) {
          reg.centre[x] += pts[g][x] / static_cast<double>(r1 - r0);
          reg.lower[x] = std::min(reg.lower[x], pts[g][x]);
          reg.upper[x] = std::max(reg.upper[x], pts[g][x]);
        }
      // The radius needs the finished mean, so it takes a second pass over the points.
      for (std::size_t g = r0; g < r1; ++g) {
        const double d = std::sqrt((pts[g][0] - reg.centre[0]) * (pts[g][0] - reg.centre[0]) +
                                   (pts[g][1] - reg.centre[1]) * (pts[g][1] - reg.centre[1]) +
                                   (pts[g][2] - reg.centre[2]) * (pts[g][2] - reg.centre[2]));
        reg.radius = std::max(reg.radius, d);
      }
      regions.push_back(reg);
      for (std::size_t s = 0; s < ns; ++s) {
        double m = 0.0;
        for (std::size_t mu = shell_first_ao_[s]; mu < shell_first_ao_[s] + shell_nfunc_[s]; ++mu)
          for (std::size_t g = r0; g < r1; ++g)
            m = nan_max(m, std::abs(fc(static_cast<Eigen::Index>(mu), static_cast<Eigen::Index>(g))));
        // One value per shell is appended for each region, which gives the layout fmax[r * ns + s]
        // that passes relies on.
        fmax.push_back(m);
      }
    }
  }

  const int wi = core::pool::in_pool_task() ? core::pool::worker_index()
                                            : static_cast<int>(scratches_.size()) - 1;
  // Threads outside the pool use the last slot. The clamp keeps other indices in range; a negative
  // one becomes a huge unsigned number and also lands on the last slot. The mutex covers the case
  // of two threads sharing a slot.
  ScratchSlot& slot = *scratches_[std::min<std::size_t>(static_cast<std::size_t>(wi), scratches_.size() - 1)];
  std::lock_guard<std::mutex> lock(slot.mutex);
  // The value buffer is moved out so that the kernel gets the scratch and the output as separate
  // objects. PutBack returns it on every exit, exceptions included, and is destroyed before the
  // lock, so the slot is whole again when another thread can take it.
  std::vector<double> buf = std::move(slot.scratch.pair_values);
  struct PutBack {
    ScratchSlot& slot;
    std::vector<double>& buf;
    ~PutBack() { slot.scratch.pair_values = std::move(buf); }
  } put_back{slot, buf};

  double* G = gc.data();
  const double* F = fc.data();
  // A pair is kept as soon as one region needs it, and it is then evaluated at all n points. The
  // larger of the two F maxima is used because the pair acts both ways: with a bound of 1e-3 and
  // maxima 1e-6 and 1e-4 the estimate is 1e-7, which passes a threshold of 1e-8.
  auto passes = [&](std::size_t R, std::size_t U) {
    if (!screen) return true;
    const integrals::Coarse& c = pair_bounds_->coarse[integrals::PairBounds::pair_index(R, U)];
    for (std::size_t r = 0; r < regions.size(); ++r) {
      const double fm = nan_max(fmax[r * ns + R], fmax[r * ns + U]);
      if (region_bound(c, regions[r]) * fm >= thresh) return true;
    }
    return false;
  };
  // The evaluated pairs R >= U of one pair of centres go to the kernel together, so
  // shells of a centre that share primitives share their evaluation.
  std::vector<std::array<std::size_t, 2>> group;
  // Runs are visited with cb <= ca and shells with U <= R, so each unordered pair occurs once.
  // Runs [0,2) and [2,3) give the groups {00, 10, 11}, {20, 21} and {22}, six pairs for three
  // shells.
  for (std::size_t ca = 0; ca < centre_shells_.size(); ++ca)
    for (std::size_t cb = 0; cb <= ca; ++cb) {
      group.clear();
      std::size_t total = 0;
      for (std::size_t R = centre_shells_[ca][0]; R < centre_shells_[ca][1]; ++R)
        for (std::size_t U = centre_shells_[cb][0]; U < centre_shells_[cb][1] && U <= R; ++U)
          if (passes(R, U)) {
            group.push_back({R, U});
            total += shell_nfunc_[R] * shell_nfunc_[U] * n;
          }
      if (group.empty()) continue;
      // The buffer only grows, so its size settles at the largest group this slot has met. The
      // span passed on is cut to the group's own size.
      if (buf.size() < total) buf.resize(total, 0.0);
      md3c1e_->pair_group_block(group, pts, slot.scratch, std::span<double>(buf.data(), total));
      const double* block = buf.data();
      static const auto apply = integrals::hermite::cpu_has_avx2_fma() ? apply_pair_avx2 : apply_pair_portable;
      for (const auto& [R, U] : group) {
        const std::size_t nr = shell_nfunc_[R], nu = shell_nfunc_[U];
        for (std::size_t i = 0; i < nr; ++i) {
          const std::size_t a = shell_first_ao_[R] + i;
          for (std::size_t j = 0; j < nu; ++j) {
            const std::size_t cfun = shell_first_ao_[U] + j;
            // Values are laid out pair after pair, then by i, j and point. For U = R the loops
            // already visit both (i, j) and (j, i), so a second update would count them twice; the
            // null pointer turns it off.
            apply(block + (i * nu + j) * n, G + a * n, F + cfun * n, U != R ? G + cfun * n : nullptr, F + a * n, n);
          }
        }
        block += nr * nu * n;
        mask[R] = true;
        mask[U] = true;
      }
    }
  return {std::move(gc), std::move(mask)};
}

// Applies the integrals at each point to that point's column of F and returns G as nbf x points.
// The mask is present only for md3c1e; without one the caller has to treat every row as possibly
// nonzero.
std::pair<Mat, std::optional<ShellMask>> CosxK::contract_block(std::span<const Point> points,
                                                               const Mat& f) {
  ensure_workers();
  const std::size_t b = points.size(), nbf = basis_.nbasis;
  if (settings_.backend == CosxBackend::Md3c1e) {
    const std::size_t chunks = (b + kCosxChunkPoints - 1) / kCosxChunkPoints;
    // Each task writes only its own result and error entry. Errors are rethrown in chunk order, so
    // the reported one does not depend on which task failed first.
    std::vector<std::optional<std::pair<Mat, ShellMask>>> results(chunks);
    std::vector<std::exception_ptr> errors(chunks);
    core::pool::parallel_for(0, chunks, 1, [&](std::size_t c) {
      const std::size_t lo = c * kCosxChunkPoints, n = std::min(kCosxChunkPoints, b - lo);
      try {
        results[c].emplace(contract_chunk_md3c1e(points, f, lo, n));
      } catch (...) {
        errors[c] = std::current_exception();
      }
    });
    for (const auto& e : errors)
      if (e) std::rethrow_exception(e);
    Mat g = zeros(nbf, b);
    ShellMask mask(basis_.nshells, false);
    for (std::size_t c = 0; c < chunks; ++c) {
      const auto& [gc, m] = *results[c];
      g.middleCols(static_cast<Eigen::Index>(c * kCosxChunkPoints), gc.cols()) = gc;
      for (std::size_t s = 0; s < m.size(); ++s) mask[s] = mask[s] || m[s];
    }
    return {std::move(g), std::move(mask)};
  }
  // Held as points x functions while the tasks run, so that each point fills one contiguous row;
  // it is transposed on return.
  Mat gt = zeros(b, nbf);
  const integrals::PairBounds* bounds =
      settings_.screen_thresh && pair_bounds_ ? &*pair_bounds_ : nullptr;
  const double threshold = settings_.screen_thresh ? *settings_.screen_thresh : 0.0;
  std::vector<std::exception_ptr> errors(b);
  core::pool::parallel_for(0, b, 1, [&](std::size_t g) {
    try {
      const int wi = core::pool::in_pool_task() ? core::pool::worker_index()
                                                : static_cast<int>(engines_.size()) - 1;
      EngineSlot& slot = *engines_[std::min<std::size_t>(static_cast<std::size_t>(wi), engines_.size() - 1)];
      integrals::CosxAMatrix a;
      {
        // The lock covers only the engine's work; the matrix-vector product runs outside it.
        std::lock_guard<std::mutex> lock(slot.mutex);
        a = integrals::a_matrix_at_point_with(slot.engine, basis_, points[g], bounds, threshold);
      }
      gt.row(static_cast<Eigen::Index>(g)) = (a.a * f.col(static_cast<Eigen::Index>(g))).transpose();
    } catch (...) {
      errors[g] = std::current_exception();
    }
  });
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  return {gt.transpose(), std::nullopt};
}

// With from_occ set, m holds orbital coefficients with one column per orbital and acts as the
// density m m^T; otherwise m is the density itself.
std::uint64_t CosxK::build_with(bool from_occ, const Mat& m, Mat& k) {
  const core::ScopedPhase phase("fock: COSX K");
  ctx_.check_interrupted();
  // The products run as many single-threaded BLAS calls on the pool.
  return core::with_blas_threads(1, [&] { return build_blocks(from_occ, m, k); });
}

std::uint64_t CosxK::build_blocks(bool from_occ, const Mat& m, Mat& k) {
  ensure_workers();
  const std::size_t nbf = basis_.nbasis, ns = basis_.nshells, npts = points_.size();
  Mat k_acc = zeros(nbf, nbf);
  const bool fit = settings_.overlap_fit;
  // The numerical overlap depends only on the basis and the grid, both fixed for this object, so
  // it is summed in the first fitted build and its factor is reused afterwards.
  const bool accumulate_snum = fit && !snum_factor_;
  Mat s_num = accumulate_snum ? zeros(nbf, nbf) : Mat();
  const CosxSparse* sparse = std::get_if<CosxSparse>(&settings_.half_transform);

  Mat p;  // the density of the sparse path
  Mat dmax;
  Mat ct;  // C^T for the dense occupied-orbital path
  if (sparse) {
    if (from_occ) {
      p = zeros(nbf, nbf);
      // The sparse path selects rows and columns of the density, so the orbitals are multiplied
      // out first.
      par_gemm(m, false, m, true, 0.0, p);
    }
    const Mat& d = from_occ ? p : m;
    dmax = zeros(ns, ns);
    for (std::size_t s = 0; s < ns; ++s)
      for (std::size_t t = 0; t < ns; ++t) {
        double best = 0.0;
        for (std::size_t a = 0; a < shell_nfunc_[s]; ++a)
          for (std::size_t b = 0; b < shell_nfunc_[t]; ++b)
            best = nan_max(best, std::abs(d(static_cast<Eigen::Index>(shell_first_ao_[s] + a),
                                            static_cast<Eigen::Index>(shell_first_ao_[t] + b))));
        dmax(static_cast<Eigen::Index>(s), static_cast<Eigen::Index>(t)) = best;
      }
  } else if (from_occ) {
    ct = m.transpose();
  }

  // What one block adds: K_acc(act[i], rows[j]) += kp(i, j) and, while S_num is
  // accumulated, S_num(act[i], act[j]) += sp(i, j). An empty act means every function.
  struct BlockPart {
    std::vector<std::size_t> act, rows;
    Mat kp, sp;
    // Tells a block without any contribution apart from a dense one, since act is empty in both.
    // The sparse path clears it only once act is filled.
    bool empty = true;
  };
  // Runs on several pool threads at once, so it only reads the shared matrices and puts all its
  // results into its own BlockPart.
  auto block_part = [&](std::size_t start) -> BlockPart {
    BlockPart out;
    const std::size_t end = std::min(npts, start + kCosxBlockPoints), b = end - start;
    const std::span<const Point> pts = std::span<const Point>(points_).subspan(start, b);
    Mat x = eval_x_block(start, end);
    if (!sparse) {
      if (accumulate_snum) {
        out.sp = zeros(nbf, nbf);
        par_gemm(x, false, x, true, 0.0, out.sp);
      }
      Mat f = zeros(nbf, b);
      if (from_occ) {
        // F = C (C^T X) passes through an orbitals x points matrix, so its cost grows with the
        // number of orbitals instead of with nbf.
        Mat cx = zeros(static_cast<std::size_t>(ct.rows()), b);
        par_gemm(ct, false, x, false, 0.0, cx);
        par_gemm(m, false, cx, false, 0.0, f);
      } else {
        par_gemm(m, false, x, false, 0.0, f);
      }
      auto [g, mask] = contract_block(pts, f);
      (void)mask;
      out.kp = zeros(nbf, nbf);
      par_gemm(x, false, g, true, 0.0, out.kp);
      out.empty = false;
      return out;
    }
    const Mat& d = from_occ ? p : m;
    std::vector<std::size_t> active;
    for (std::size_t s = 0; s < ns; ++s) {
      double best = 0.0;
      for (std::size_t mu = shell_first_ao_[s]; mu < shell_first_ao_[s] + shell_nfunc_[s]; ++mu)
        for (std::size_t g = 0; g < b; ++g)
          best = nan_max(best, std::abs(x(static_cast<Eigen::Index>(mu), static_cast<Eigen::Index>(g))));
      // The comparison includes equality, so eps_ao = 0 keeps every shell and reproduces the dense
      // limit.
      if (best >= sparse->eps_ao) active.push_back(s);
    }
    out.act = aos_of_shells(active, shell_first_ao_, shell_nfunc_);
    if (out.act.empty()) return out;
    out.empty = false;
    std::vector<std::size_t> lambda;
    // Picks the shells whose density with at least one active shell reaches eps_d. The break
    // prevents a shell from being listed twice, which would duplicate its functions.
    for (std::size_t i = 0; i < ns; ++i)
      for (std::size_t a : active)
        if (dmax(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(a)) >= sparse->eps_d) {
          lambda.push_back(i);
          break;
        }
    const std::vector<std::size_t> lam_aos = aos_of_shells(lambda, shell_first_ao_, shell_nfunc_);
    const Mat x_act = gather_rows(x, out.act);
    if (accumulate_snum) {
      out.sp = zeros(out.act.size(), out.act.size());
      par_gemm(x_act, false, x_act, true, 0.0, out.sp);
    }
    // K gets nothing from this block, but its S_num part is already stored. This is why the
    // overlap product comes before this return; the merge recognizes the case by the empty kp.
    if (lam_aos.empty()) return out;
    Mat d_sub(static_cast<Eigen::Index>(lam_aos.size()), static_cast<Eigen::Index>(out.act.size()));
    for (std::size_t i = 0; i < lam_aos.size(); ++i)
      for (std::size_t j = 0; j < out.act.size(); ++j)
        d_sub(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
            d(static_cast<Eigen::Index>(lam_aos[i]), static_cast<Eigen::Index>(out.act[j]));
    Mat f_lam = zeros(lam_aos.size(), b);
    par_gemm(d_sub, false, x_act, false, 0.0, f_lam);
    // The kernel expects all nbf rows, so the computed ones are scattered into a zero matrix. The
    // zero rows also lower the screening maxima of their shells.
    Mat f = zeros(nbf, b);
    for (std::size_t i = 0; i < lam_aos.size(); ++i)
      f.row(static_cast<Eigen::Index>(lam_aos[i])) = f_lam.row(static_cast<Eigen::Index>(i));
    auto [g, mask] = contract_block(pts, f);
    if (!mask) {
      out.rows.resize(nbf);
      for (std::size_t r = 0; r < nbf; ++r) out.rows[r] = r;
    } else {
      std::vector<std::size_t> flagged;
      for (std::size_t s = 0; s < ns; ++s)
        if ((*mask)[s]) flagged.push_back(s);
      out.rows = aos_of_shells(flagged, shell_first_ao_, shell_nfunc_);
    }
    if (out.rows.empty()) return out;
    const Mat g_rows = gather_rows(g, out.rows);
    out.kp = zeros(out.act.size(), out.rows.size());
    par_gemm(x_act, false, g_rows, true, 0.0, out.kp);
    return out;
  };

  // A block's kernel runs four chunk tasks; several blocks at once keep more threads
  // busy. Their parts are added on this thread in block order, so the sums do not
  // depend on the number of threads.
  const std::size_t nblocks = (npts + kCosxBlockPoints - 1) / kCosxBlockPoints;
  const std::size_t in_flight = blocks_in_flight_;
  // Each round starts up to in_flight blocks and waits for all of them. Interrupts are checked on
  // this thread between rounds, so a request made during a round takes effect after it.
  for (std::size_t b0 = 0; b0 < nblocks; b0 += in_flight) {
    const std::size_t b1 = std::min(nblocks, b0 + in_flight);
    for (std::size_t blk = b0; blk < b1; ++blk) ctx_.check_interrupted();
    std::vector<BlockPart> parts(b1 - b0);
    std::vector<std::exception_ptr> errors(b1 - b0);
    core::pool::parallel_for(b0, b1, 1, [&](std::size_t blk) {
      try {
        parts[blk - b0] = block_part(blk * kCosxBlockPoints);
      } catch (...) {
        errors[blk - b0] = std::current_exception();
      }
    });
    // Rethrowing before the merge means no part of a failed round is added. The caller's k is
    // written only at the very end, so it is unchanged when an exception leaves this function.
    for (const auto& e : errors)
      if (e) std::rethrow_exception(e);
    for (BlockPart& part : parts) {
      if (part.empty) continue;
      if (part.act.empty()) {  // dense: every function
        if (accumulate_snum) s_num += part.sp;
        k_acc += part.kp;
        continue;
      }
      // Local index i stands for function act[i]. Lists from different blocks overlap, so the
      // entries are added, not assigned.
      if (accumulate_snum)
        for (std::size_t i = 0; i < part.act.size(); ++i)
          for (std::size_t j = 0; j < part.act.size(); ++j)
            s_num(static_cast<Eigen::Index>(part.act[i]), static_cast<Eigen::Index>(part.act[j])) +=
                part.sp(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      if (part.kp.size() == 0) continue;
      for (std::size_t i = 0; i < part.act.size(); ++i)
        for (std::size_t j = 0; j < part.rows.size(); ++j)
          k_acc(static_cast<Eigen::Index>(part.act[i]), static_cast<Eigen::Index>(part.rows[j])) +=
              part.kp(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    }
  }

  Mat t;
  // The fit replaces K by S S_num^-1 K, with S the analytic overlap, to correct for the grid's
  // error in the overlap. In one dimension, S = 1, S_num = 4 and K = 8 give a factor of 2, solves
  // 8 / 2 = 4 and 4 / 2 = 2, and the result 2.
  if (fit) {
    if (accumulate_snum) {
      Mat l = s_num;
      const lapack_int info =
          LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', static_cast<lapack_int>(nbf), l.data(), static_cast<lapack_int>(nbf));
      if (info != 0)
        throw QuelixError::general(fmt::format(
            "CosxK overlap fit: S_num = X X^T is not positive definite on this grid ({}); use a "
            "finer cosx grid or disable the overlap fit",
            potrf_error(info)));
      // dpotrf leaves the old upper triangle in place; clearing it makes l a true lower factor and
      // its transpose a true upper one. The pair is cached only after success, so a failed
      // factorization leaves no factor behind.
      l.triangularView<Eigen::StrictlyUpper>().setZero();
      Mat lt = l.transpose();
      snum_factor_ = SnumFactor{std::move(l), std::move(lt)};
    }
    Mat y = k_acc;
    const lapack_int n = static_cast<lapack_int>(nbf);
    // Solves L y = K in place, then L^T y = y below. Both triangles are stored, so each solve is a
    // plain one without the transpose option.
    lapack_int info = LAPACKE_dtrtrs(LAPACK_ROW_MAJOR, 'L', 'N', 'N', n, n, snum_factor_->l.data(), n,
                                     y.data(), n);
    if (info != 0)
      throw QuelixError::general(fmt::format("CosxK overlap fit: forward solve failed: dtrtrs info {}", info));
    info = LAPACKE_dtrtrs(LAPACK_ROW_MAJOR, 'U', 'N', 'N', n, n, snum_factor_->lt.data(), n, y.data(), n);
    if (info != 0)
      throw QuelixError::general(fmt::format("CosxK overlap fit: back solve failed: dtrtrs info {}", info));
    t = zeros(nbf, nbf);
    par_gemm(*overlap_, false, y, false, 0.0, t);
  } else {
    t = std::move(k_acc);
  }
  QUELIX_ASSERT(static_cast<std::size_t>(k.rows()) >= nbf && static_cast<std::size_t>(k.cols()) >= nbf,
                "CosxK: K smaller than nbf x nbf");
  // The grid sum is not exactly symmetric, so the result is averaged with its transpose: 0.4 and
  // 0.6 both become 0.5. Adding the transpose of t, not of sym, avoids reading entries that were
  // already overwritten.
  Mat sym = t;
  sym += t.transpose();
  sym *= 0.5;
  // k may be larger than nbf x nbf; only its leading block is overwritten, and earlier contents
  // there are replaced, not added to.
  k.topLeftCorner(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(nbf)) = sym;
  return 0;
}

}  // namespace quelix::jk
