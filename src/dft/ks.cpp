/*
 * Computes the exchange-correlation energy of a density and adds its potential to the Fock matrix
 * or matrices, closed-shell or spin-polarised. The constructor does the work that needs no
 * density: functional, grid, batches, and the choice between storing basis values and recomputing
 * them. Each call then restricts the density matrix to a batch's functions, evaluates the
 * functional there, sums into a matrix owned by the batch's group, and finally adds the groups in
 * fixed order. VV10 follows as a separate step on its own unbatched grid. Work arrays persist
 * between calls, so a lock serialises the calls on one object.
 */
#include "quelix/dft/ks.hpp"

#include <cmath>

#include <fmt/format.h>

#include "quelix/core/format.hpp"
#include "quelix/core/front.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/dft/vv10.hpp"

namespace quelix::dft {

namespace ao = integrals::ao_grid;

namespace {

std::vector<ao::Point> positions(std::span<const GridPoint> g) {
  std::vector<ao::Point> p;
  p.reserve(g.size());
  for (const GridPoint& x : g) p.push_back(x.xyz);
  return p;
}

// Built from raw pointers into v, so v has to stay alive and unresized while the block is in use.
// The callers pass class members or a local that outlives the call using the block.
AoBlock block_of(const ao::AoValues& v) {
  return AoBlock{v.values.data(), v.gradients.data(), v.nbf, v.npts};
}

// Only LibxcError is translated, so that the constructor reports it as a KsXcError with both its
// debug form and its readable text; other exceptions pass through unchanged.
XcDef resolve(const std::string& name, int nspin, std::optional<double> omega) {
  try {
    return omega ? xc_def_from_name_nspin_omega(name, nspin, *omega)
                 : xc_def_from_name_nspin(name, nspin);
  } catch (const LibxcError& e) {
    throw KsXcError(KsXcError::Kind::Libxc, "Libxc(" + e.debug_form() + ")", e.message());
  }
}

std::vector<GridPoint> grid_of(const core::Molecule& mol, const AtomicGridSpec& spec) {
  const core::ScopedPhase phase("xc: grid and partition weights");
  try {
    return quadrature::build_atomic_grid_pruned(mol, spec, spec.prune);
  } catch (const QuelixError& e) {
    // An interruption is not a grid failure: it goes on with its own kind, so that callers can
    // still tell it from a construction error.
    if (e.kind() == core::ErrorKind::Interrupted) throw;
    throw KsXcError(KsXcError::Kind::Grid, "Grid(" + e.debug() + ")", e.message());
  }
}

KsXcError eval_error(const ao::GtoEvalError& e) {
  return KsXcError(KsXcError::Kind::Eval, "Eval(" + e.gto_debug() + ")", e.message());
}

}  // namespace

QuelixError ks_init_error(const std::string& prefix, const std::string& name, const KsXcError& e) {
  return QuelixError::general(prefix + name + ": " + e.text());
}

// The estimate counts doubles, not bytes, and ignores screening. A closed-shell GGA with nbf = 100
// gives 6 * 100 + 20 = 620 elements, which the constructor turns into 4960 bytes per point. The
// meta-GGA factor of 8 applies to both spin cases; only the constant term still differs.
std::uint64_t ks_per_point_elements(bool unrestricted, bool meta, std::size_t nbf) noexcept {
  const std::uint64_t k = meta ? 8 : (unrestricted ? 7 : 6);
  return core::sat_add(core::sat_mul(k, nbf), unrestricted ? 40 : 20);
}

namespace {

// The components are move-only, so a definition cannot simply be copied. Each one is rebuilt from
// its id, spin count, family and external parameters; a parameter left out here would make the
// group copies differ from xc_.
XcDef clone_xc(const XcDef& xc) {
  XcDef out;
  out.cam = xc.cam;
  out.vv10 = xc.vv10;
  out.exx_fraction = xc.exx_fraction;
  out.weights = xc.weights;
  out.components.reserve(xc.components.size());
  for (const XcFunctional& f : xc.components)
    out.components.push_back(XcFunctional::from_id(f.id(), f.nspin(), f.family(), f.ext_params()));
  return out;
}

// Accumulation groups: each holds one nbf x nbf matrix per spin, so their
// number is limited by the budget as well as by the batch count. Batches differ
// in cost, so there are several groups per worker for the pool to balance.
constexpr std::size_t kMaxGroups = 96;

std::size_t group_count(std::size_t nbatch, std::size_t nbf, int nspin, std::uint64_t avail) {
  // Bytes of one group's matrices, which together may take a quarter of the available budget. With
  // nbf = 1000, one spin and 1e9 bytes available, per is 8e6 and fit is 250e6 / 8e6 = 31 groups.
  // When not even one fits, fit is 0 and the outer max still returns 1.
  const std::uint64_t per = core::sat_mul(core::sat_mul(nbf, nbf), 8 * static_cast<std::uint64_t>(nspin));
  const std::uint64_t fit = per == 0 ? kMaxGroups : (avail / 4) / per;
  return std::max<std::size_t>(1, std::min<std::uint64_t>({kMaxGroups, std::max<std::size_t>(nbatch, 1), fit}));
}

// target += the group matrices in group order, row by row in parallel: every
// element takes the same additions in the same order as a serial sum.
void add_groups(const std::vector<Mat>& acc, Mat& target) {
  const auto rows = static_cast<std::size_t>(target.rows());
  core::pool::parallel_for(0, rows, 8, [&](std::size_t r) {
    const auto i = static_cast<Eigen::Index>(r);
    // The accumulators are allocated inside the tasks, so a group that ran no batch leaves an
    // empty matrix here, which has no rows to read.
    for (const Mat& m : acc)
      if (m.size() != 0) target.row(i) += m.row(i);
  });
}

// Zeros the upper triangle of the accumulator (allocated nbf x nbf on first use).
void zero_upper(Mat& acc, std::size_t nbf) {
  const auto n = static_cast<Eigen::Index>(nbf);
  if (acc.rows() != n || acc.cols() != n) {
    acc = Mat::Zero(n, n);
    return;
  }
  // Clearing the upper part is enough: the lower triangle keeps the zeros of its allocation,
  // because scatter_add_upper never writes there. The pointer arithmetic relies on row-major
  // storage.
  for (Eigen::Index i = 0; i < n; ++i)
    std::fill(acc.data() + i * n + i, acc.data() + (i + 1) * n, 0.0);
}

// acc[f, f] += v on and above the diagonal, v the upper triangle of an nf x nf
// block (f ascending, so the block's upper triangle lands in acc's).
void scatter_add_upper(Mat& acc, const std::vector<double>& v, std::span<const std::uint32_t> f) {
  const std::size_t nf = f.size(), cols = static_cast<std::size_t>(acc.cols());
  // With f = {2, 5}, v[0] goes to acc(2, 2), v[1] to acc(2, 5) and v[3] to acc(5, 5); v[2] lies
  // below the diagonal and is never read.
  for (std::size_t i = 0; i < nf; ++i) {
    double* row = acc.data() + static_cast<std::size_t>(f[i]) * cols;
    const double* src = v.data() + i * nf;
    for (std::size_t j = i; j < nf; ++j) row[f[j]] += src[j];
  }
}

// target += S + S^T - diag(S) for S the sum of the groups' upper triangles in group
// order, row by row in parallel: row r of the sum goes to target's row r on and
// right of the diagonal and to its column r below it, so every element of target
// is written by one row and the result is exactly symmetric and independent of
// the threads.
void add_groups_upper(const std::vector<Mat>& acc, std::size_t ngroups, Mat& target) {
  const auto rows = static_cast<std::size_t>(target.rows());
  core::pool::parallel_for(0, rows, 4, [&](std::size_t r) {
    // Kept per thread so that the rows do not allocate each time; assign sets both the length and
    // the zeros, since the previous row handled by this thread left its own sums behind.
    thread_local std::vector<double> sum;
    sum.assign(rows - r, 0.0);
    for (std::size_t g = 0; g < ngroups; ++g) {
      const double* src = acc[g].data() + r * rows + r;
      for (std::size_t j = 0; j < rows - r; ++j) sum[j] += src[j];
    }
    double* row = target.data() + r * rows;
    for (std::size_t j = 0; j < rows - r; ++j) row[r + j] += sum[j];
    // Starts at j = 1 because the loop above has already added the diagonal element. With rows = 3
    // and r = 1, sum[1] was added to (1, 2) there and is added to (2, 1) here.
    for (std::size_t j = 1; j < rows - r; ++j) target.data()[(r + j) * rows + r] += sum[j];
  });
}

// A factor L (nbf x r, rows in basis order) with D = L L^T up to rounding, by
// Cholesky decomposition with diagonal pivoting, stopped once every remaining
// diagonal element is below 1e-14 of the largest. A density of occupied orbitals
// has rank nocc, far below nbf. Returns an empty factor when D is not positive
// semidefinite (a remaining diagonal element below minus that bound) or when the
// rank reaches nbf / 2, where the factor saves nothing.
Mat density_factor(const Mat& d) {
  const auto n = d.rows();
  if (n == 0 || d.cols() != n) return Mat();
  Vec diag = d.diagonal();
  const double top = diag.cwiseAbs().maxCoeff();
  // Written as a negated comparison so that a NaN is refused too. A zero density also ends here,
  // and the empty factor sends the caller to the dense product.
  if (!(top > 0.0) || !std::isfinite(top)) return Mat();
  const double tol = 1e-14 * top;
  const Eigen::Index most = n / 2;
  Mat l = Mat::Zero(n, most);
  std::vector<bool> used(static_cast<std::size_t>(n), false);
  Eigen::Index r = 0;
  // Each pass adds one column. For D = v v^T with v = (2, 1, 0, 0), most is 2: the first pass
  // picks p = 0 with pivot 2, stores the column (2, 1, 0, 0) and reduces diag to zero, the second
  // finds nothing above tol and stops, and the result is 4 x 1.
  for (; r < most; ++r) {
    Eigen::Index p = -1;
    for (Eigen::Index i = 0; i < n; ++i) {
      if (used[static_cast<std::size_t>(i)]) continue;
      // diag holds what remains of D's diagonal after the columns so far. A value clearly below
      // zero cannot come from any L L^T, so the factorisation is given up; values within tol of
      // zero count as rounding.
      if (diag[i] < -tol) return Mat();
      if (p < 0 || diag[i] > diag[p]) p = i;
    }
    if (p < 0 || diag[p] <= tol) break;
    used[static_cast<std::size_t>(p)] = true;
    const double pivot = std::sqrt(diag[p]);
    for (Eigen::Index i = 0; i < n; ++i) {
      // Rows of earlier pivots are already reproduced exactly by the previous columns, so their
      // entry in this column is zero.
      if (used[static_cast<std::size_t>(i)] && i != p) {
        l(i, r) = 0.0;
        continue;
      }
      // The element of D minus what the first r columns already account for. Only column p of D is
      // read, so D has to be symmetric.
      double s = d(i, p);
      for (Eigen::Index k = 0; k < r; ++k) s -= l(i, k) * l(p, k);
      l(i, r) = i == p ? pivot : s / pivot;
      if (i != p) diag[i] -= l(i, r) * l(i, r);
    }
    diag[p] = 0.0;
  }
  // The loop ran out of columns before the remainder became small, so the rank is too high for the
  // factor to pay off.
  if (r >= most) return Mat();
  for (Eigen::Index i = 0; i < n; ++i)
    if (!used[static_cast<std::size_t>(i)] && diag[i] < -tol) return Mat();
  // Returned as a matrix of exactly r columns, so its rows lie r doubles apart; add_semilocal
  // depends on that spacing when it indexes the raw data.
  return l.leftCols(r);
}

}  // namespace

KsGridData::KsGridData(const core::Molecule& mol, const core::BasisSet& basis,
                       const std::string& name, const AtomicGridSpec& xc_grid,
                       const AtomicGridSpec& vv10_grid, std::optional<double> omega,
                       std::optional<std::uint64_t> budget, int nspin)
    : xc_(resolve(name, nspin, omega)), grid_(grid_of(mol, xc_grid)), mol_(mol), basis_(basis) {
  meta_ = xc_.is_meta_gga();
  try {
    // Taken from the member copies, not from the arguments: the shells are views into the basis
    // and are used again in later calls, when the caller's objects may be gone.
    shells_ = ao::collect_shells(mol_, basis_);
  } catch (const ao::GtoEvalError& e) {
    throw eval_error(e);
  }
  nbf_ = ao::nbasis(shells_);
  // Batches are evaluated where no error can be returned: refuse an
  // unsupported shell here, whichever way the values are kept.
  for (const integrals::LocatedShell& s : shells_)
    if (s.l > 4) throw eval_error(ao::GtoEvalError::unsupported_l(s.l));

  const std::size_t npts = grid_.size();
  const std::uint64_t avail = core::available_budget_now(core::resolve_budget_bytes(budget));
  const std::uint64_t per_point = ks_per_point_elements(nspin == 2, meta_, nbf_);
  const std::uint64_t need = core::sat_mul(core::sat_mul(npts, per_point), 8);
  const bool vv10 = xc_.vv10.has_value();
  bool resident;
  // The VV10 grid is held whole and is not built yet, so it is assumed to need as much as the main
  // grid. With 10 GB available, a need of 4 GB keeps everything (8 <= 10), 6 GB leaves room for
  // VV10 and batches the main grid, and 11 GB is refused with 22 GB reported. Without VV10 nothing
  // is refused here, since batching is always possible.
  if (!vv10) {
    resident = need <= avail;
  } else if (core::sat_mul(2, need) <= avail) {
    resident = true;
  } else if (need <= avail) {
    resident = false;
  } else {
    throw KsXcError(
        KsXcError::Kind::OverBudget,
        fmt::format("OverBudget {{ needed_gb: {}, budget_gb: {}, nbf: {}, npts: {}, vv10: {} }}",
                    core::debug_float(static_cast<double>(core::sat_mul(2, need)) / 1e9),
                    core::debug_float(static_cast<double>(avail) / 1e9), nbf_, npts,
                    core::quoted(", +VV10 NLC grid (not batchable, and does not fit alone)")),
        fmt::format("the exchange-correlation grid (nbf={}, npts={}) with its VV10 NLC grid (not "
                    "batchable, and it does not fit alone) requires {}; budget is {} \u2014 raise "
                    "{} or shrink the system",
                    nbf_, npts, core::refusal_size(core::sat_mul(2, need)),
                    core::refusal_size(avail), core::budget_setting()));
  }
  // Only a tight budget can shrink the batches below kMaxBatchPoints. The inner max keeps the
  // width from becoming zero on an empty grid.
  if (!resident) {
    const std::uint64_t width =
        core::MemoryPlan::with_budget_bytes(avail, "KS-DFT batched V_xc").fit_width(per_point, 1);
    cache_.batch_points = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::size_t>(npts, 1), width));
  }
  {
    const core::ScopedPhase batch_phase("xc: batches");
    batches_ = make_grid_batches(
        grid_, shells_, resident ? kMaxBatchPoints : std::min(kMaxBatchPoints, cache_.batch_points));
  }
  const core::ScopedPhase values_phase("xc: basis values");
  // The resident values must also pass the process-wide budget; when they do
  // not, batches serve instead of a failure.
  const std::uint64_t process = core::resolve_budget_bytes(std::nullopt);
  // The earlier test used the unscreened estimate and the caller's budget. This one uses the real
  // screened size, at 8 bytes per element, which is known only once the batches exist.
  if (resident && core::sat_mul(batches_.screened_elements(), 8) > process) resident = false;
  if (resident) {
    cache_.values.resize(batches_.batches.size());
    cache_.functions.resize(batches_.batches.size());
    // Both vectors already have their final size and each task writes only its own slot b, so no
    // lock is needed.
    core::pool::parallel_for(0, batches_.batches.size(), 1, [&](std::size_t b) {
      SignificantValues v = significant_batch_values(batches_, batches_.batches[b], shells_);
      cache_.values[b] = std::move(v.values);
      cache_.functions[b] = std::move(v.functions);
    });
    cache_.resident = true;
  }
  const std::size_t nbatch = batches_.batches.size();
  const std::size_t g = group_count(nbatch, nbf_, nspin, avail);
  // Group k covers the batches from group_begin_[k] up to group_begin_[k + 1]. Ten batches in four
  // groups give the bounds 0, 2, 5, 7, 10. There are never more groups than batches when batches
  // exist, so none of them is then empty.
  for (std::size_t k = 0; k <= g; ++k) group_begin_.push_back(k * nbatch / g);
  group_xc_.reserve(g);
  for (std::size_t k = 0; k < g; ++k) group_xc_.push_back(clone_xc(xc_));
  if (vv10) {
    vv10_grid_ = grid_of(mol, vv10_grid);
    try {
      vv10_values_ = ao::eval_basis_and_grad_on_points(mol, basis, positions(vv10_grid_));
    } catch (const ao::GtoEvalError& e) {
      throw eval_error(e);
    }
  }
}

// The batches of a group run one after another in one task, so block may write data indexed by g
// or b without a lock, but nothing else that is shared. It must not keep the basis values or
// function list it receives: without resident values they are gone once it returns.
template <class Block>
void KsGridData::for_each_batch(Block&& block) const {
  core::pool::parallel_for(0, groups(), 1, [&](std::size_t g) {
    for (std::size_t b = group_begin_[g]; b < group_begin_[g + 1]; ++b) {
      const GridBatch& batch = batches_.batches[b];
      if (cache_.resident) {
        block(g, b, batches_.points_of(batch), block_of(cache_.values[b]),
              std::span<const std::uint32_t>(cache_.functions[b]));
        continue;
      }
      const SignificantValues fresh = significant_batch_values(batches_, batch, shells_);
      block(g, b, batches_.points_of(batch), block_of(fresh.values),
            std::span<const std::uint32_t>(fresh.functions));
    }
  });
}

AoBlock KsGridData::vv10_block() const { return block_of(vv10_values_); }

KsXc::KsXc(const core::Molecule& mol, const core::BasisSet& basis, const std::string& name,
           const AtomicGridSpec& xc_grid, const AtomicGridSpec& vv10_grid,
           std::optional<double> omega, std::optional<std::uint64_t> budget)
    : KsGridData(mol, basis, name, xc_grid, vv10_grid, omega, budget, 1) {}

double KsXc::add_xc(const Mat& d, Mat& fock) const {
  const core::ScopedPhase phase("xc: V_xc");
  // Held for the whole call, because the semilocal methods use the per-group members without
  // locking themselves. vv10_lock_ is taken after it, and the same order has to be kept wherever
  // both are needed.
  std::lock_guard<std::mutex> lock(scratch_lock_);
  double e = meta_ ? add_semilocal_meta(d, fock) : add_semilocal(d, fock);
  double e_nl = 0.0;
  if (xc_.vv10 && !vv10_grid_.empty()) {
    const AoBlock ao = vv10_block();
    // VV10 couples grid points with each other, so the density is evaluated on its whole grid at
    // once with the full matrix, not per batch.
    const DensityGrid rho = eval_density_closed(d, ao);
    std::lock_guard<std::mutex> lock2(vv10_lock_);
    e_nl = add_vv10_scratch(vv10_grid_, ao, rho, *xc_.vv10, fock, vv10_scratch_);
  }
  return e + e_nl;
}

double KsXc::add_semilocal(const Mat& d, Mat& fock) const {
  const std::size_t ng = groups();
  group_acc_.resize(ng);
  group_work_.resize(ng);
  // One slot per batch, filled in parallel and added in batch order below, so the energy's
  // rounding does not depend on the threads. Batches without functions keep their zero.
  std::vector<double> exc(batches_.batches.size(), 0.0);
  const Mat factor = density_factor(d);
  const std::size_t rank = static_cast<std::size_t>(factor.cols());
  for_each_batch([&](std::size_t g, std::size_t b, std::span<const GridPoint> pts,
                     const AoBlock& ao, std::span<const std::uint32_t> f) {
    Mat& acc = group_acc_[g];
    // Has to come before the return for empty batches: if a group's first batch has no functions,
    // the sums of the previous call would otherwise stay and be added to fock again.
    if (b == group_begin_[g]) zero_upper(acc, nbf_);
    if (f.empty()) return;
    ClosedBatchWork& work = group_work_[g];
    const std::size_t nf = f.size(), cols = static_cast<std::size_t>(d.cols());
    // The factor's two products cost 4 nf r n against 2 nf^2 n for D[f, f] chi.
    work.rank = rank > 0 && 2 * rank < nf ? rank : 0;
    // The rows f of L are enough, since D[f, f] = L[f, :] L[f, :]^T. With rank 20, a batch of 50
    // functions takes this path (40 < 50), while one of 40 uses the dense block.
    if (work.rank > 0) {
      work.lsub.resize(nf * rank);
      work.lt.resize(rank * nf);
      for (std::size_t i = 0; i < nf; ++i) {
        const double* row = factor.data() + static_cast<std::size_t>(f[i]) * rank;
        for (std::size_t k = 0; k < rank; ++k) {
          work.lsub[i * rank + k] = row[k];
          work.lt[k * nf + i] = row[k];
        }
      }
    } else {
      work.dsub.resize(nf * nf);
      for (std::size_t i = 0; i < nf; ++i) {
        const double* row = d.data() + static_cast<std::size_t>(f[i]) * cols;
        for (std::size_t j = 0; j < nf; ++j) work.dsub[i * nf + j] = row[f[j]];
      }
    }
    bool has_potential = false;
    exc[b] = closed_batch_vxc(pts, ao, group_xc_[g], work, has_potential);
    // Without a potential, work.v still holds the result of an earlier batch of this group, which
    // must not be added a second time.
    if (has_potential) scatter_add_upper(acc, work.v, f);
  });
  add_groups_upper(group_acc_, ng, fock);
  double e = 0.0;
  for (double x : exc) e += x;
  return e;
}

// Uses full matrices allocated anew in each call rather than kept upper triangles. It does not
// lock group_scratch_ itself, so the caller must hold scratch_lock_, as add_xc does.
double KsXc::add_semilocal_meta(const Mat& d, Mat& fock) const {
  const auto n = static_cast<Eigen::Index>(nbf_);
  std::vector<Mat> acc(groups());
  std::vector<double> exc(batches_.batches.size(), 0.0);
  std::vector<VxcScratch>& scratch = group_scratch_;
  scratch.resize(groups());
  for_each_batch([&](std::size_t g, std::size_t b, std::span<const GridPoint> pts, const AoBlock& ao,
                     std::span<const std::uint32_t> f) {
    if (acc[g].size() == 0) acc[g] = Mat::Zero(n, n);
    if (f.empty()) return;
    const Mat dsub = gather_block(d, f);
    const DensityGrid rho = eval_density_closed(dsub, ao);
    Vec tau;
    if (meta_) tau = eval_tau_closed(dsub, ao);
    const ClosedVxc r = semilocal_vxc_closed_scratch(pts, ao, rho, meta_ ? &tau : nullptr,
                                                     group_xc_[g], scratch[g]);
    scatter_add(acc[g], r.v, f);
    exc[b] = r.exc;
  });
  add_groups(acc, fock);
  double e = 0.0;
  for (double x : exc) e += x;
  return e;
}

KsXcUks::KsXcUks(const core::Molecule& mol, const core::BasisSet& basis, const std::string& name,
                 const AtomicGridSpec& xc_grid, const AtomicGridSpec& vv10_grid,
                 std::optional<double> omega, std::optional<std::uint64_t> budget)
    : KsGridData(mol, basis, name, xc_grid, vv10_grid, omega, budget, 2) {}

double KsXcUks::add_xc_uks(const Mat& d_alpha, const Mat& d_beta, Mat& f_alpha,
                           Mat& f_beta) const {
  const core::ScopedPhase phase("xc: V_xc");
  std::lock_guard<std::mutex> lock(scratch_lock_);
  const auto n = static_cast<Eigen::Index>(nbf_);
  std::vector<Mat> acc_a(groups()), acc_b(groups());
  std::vector<double> exc(batches_.batches.size(), 0.0);
  std::vector<VxcScratch>& scratch = group_scratch_;
  scratch.resize(groups());
  for_each_batch([&](std::size_t g, std::size_t b, std::span<const GridPoint> pts, const AoBlock& ao,
                     std::span<const std::uint32_t> f) {
    // Testing the alpha matrix is enough, because both are allocated together. Doing it inside the
    // task means that only groups with batches take memory.
    if (acc_a[g].size() == 0) {
      acc_a[g] = Mat::Zero(n, n);
      acc_b[g] = Mat::Zero(n, n);
    }
    if (f.empty()) return;
    const Mat da = gather_block(d_alpha, f), db = gather_block(d_beta, f);
    const UksDensityGrid rho = eval_density_uks(da, db, ao);
    std::pair<Vec, Vec> tau;
    // The closed-shell routine serves each spin in turn, given that spin's density block alone.
    if (meta_) tau = {eval_tau_closed(da, ao), eval_tau_closed(db, ao)};
    const PolarizedVxc r = semilocal_vxc_polarized_scratch(pts, ao, rho, meta_ ? &tau : nullptr,
                                                           group_xc_[g], scratch[g]);
    scatter_add(acc_a[g], r.va, f);
    scatter_add(acc_b[g], r.vb, f);
    exc[b] = r.exc;
  });
  add_groups(acc_a, f_alpha);
  add_groups(acc_b, f_beta);
  double e = 0.0;
  for (double x : exc) e += x;
  double e_nl = 0.0;
  if (xc_.vv10 && !vv10_grid_.empty()) {
    const AoBlock ao = vv10_block();
    const Mat total = d_alpha + d_beta;
    const DensityGrid rho = eval_density_closed(total, ao);
    // VV10 depends only on the total density, so both spins get the same potential. It is built
    // once in a separate matrix and added to each, while its energy is counted once.
    Mat v = Mat::Zero(f_alpha.rows(), f_alpha.cols());
    std::lock_guard<std::mutex> lock2(vv10_lock_);
    e_nl = add_vv10_scratch(vv10_grid_, ao, rho, *xc_.vv10, v, vv10_scratch_);
    f_alpha += v;
    f_beta += v;
  }
  return e + e_nl;
}

}  // namespace quelix::dft
