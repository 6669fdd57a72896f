#include "quelix/dft/ks.hpp"

#include <fmt/format.h>

#include "quelix/core/format.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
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

AoBlock block_of(const ao::AoValues& v) {
  return AoBlock{v.values.data(), v.gradients.data(), v.nbf, v.npts};
}

XcDef resolve(const std::string& name, int nspin, std::optional<double> omega) {
  try {
    return omega ? xc_def_from_name_nspin_omega(name, nspin, *omega)
                 : xc_def_from_name_nspin(name, nspin);
  } catch (const LibxcError& e) {
    throw KsXcError(KsXcError::Kind::Libxc, "Libxc(" + e.debug_form() + ")");
  }
}

std::vector<GridPoint> grid_of(const core::Molecule& mol, const AtomicGridSpec& spec) {
  try {
    return quadrature::build_atomic_grid_pruned(mol, spec, spec.prune);
  } catch (const QuelixError& e) {
    throw KsXcError(KsXcError::Kind::Grid, "Grid(" + e.debug() + ")");
  }
}

KsXcError eval_error(const ao::GtoEvalError& e) {
  return KsXcError(KsXcError::Kind::Eval, "Eval(" + e.gto_debug() + ")");
}

}  // namespace

QuelixError ks_init_error(const std::string& prefix, const std::string& name, const KsXcError& e) {
  return QuelixError::general(prefix + name + ": " + e.debug_form());
}

std::uint64_t ks_per_point_elements(bool unrestricted, bool meta, std::size_t nbf) noexcept {
  const std::uint64_t k = meta ? 8 : (unrestricted ? 7 : 6);
  return core::sat_add(core::sat_mul(k, nbf), unrestricted ? 40 : 20);
}

KsGridData::KsGridData(const core::Molecule& mol, const core::BasisSet& basis,
                       const std::string& name, const AtomicGridSpec& xc_grid,
                       const AtomicGridSpec& vv10_grid, std::optional<double> omega,
                       std::optional<std::uint64_t> budget, int nspin)
    : xc_(resolve(name, nspin, omega)), grid_(grid_of(mol, xc_grid)), mol_(mol), basis_(basis) {
  meta_ = xc_.is_meta_gga();
  std::vector<integrals::LocatedShell> shells;
  try {
    shells = ao::collect_shells(mol, basis);
  } catch (const ao::GtoEvalError& e) {
    throw eval_error(e);
  }
  nbf_ = ao::nbasis(shells);
  // Batches are evaluated where no error can be returned: refuse an
  // unsupported shell here, whichever way the values are kept.
  for (const integrals::LocatedShell& s : shells)
    if (s.l > 4) throw eval_error(ao::GtoEvalError::unsupported_l(s.l));

  const std::size_t npts = grid_.size();
  const std::uint64_t avail = core::available_budget_now(core::resolve_budget_bytes(budget));
  const std::uint64_t per_point = ks_per_point_elements(nspin == 2, meta_, nbf_);
  const std::uint64_t need = core::sat_mul(core::sat_mul(npts, per_point), 8);
  const bool vv10 = xc_.vv10.has_value();
  bool resident;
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
                    core::quoted(", +VV10 NLC grid (not batchable, and does not fit alone)")));
  }
  // The resident values must also pass the process-wide check of the grid
  // evaluator; when they do not, batches serve instead of a failure.
  const std::uint64_t process = core::resolve_budget_bytes(std::nullopt);
  if (resident && ao::ao_grid_bytes(ao::AoGridKind::ValueAndGrad, nbf_, npts) > process)
    resident = false;
  if (resident) {
    const std::vector<ao::Point> pts = positions(grid_);
    cache_.values = ao::eval_basis_and_grad_on_points_unchecked(shells, nbf_, pts);
    cache_.resident = true;
  } else {
    const std::uint64_t width =
        core::MemoryPlan::with_budget_bytes(avail, "KS-DFT batched V_xc").fit_width(per_point, 1);
    cache_.batch_points = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::size_t>(npts, 1), width));
  }
  if (vv10) {
    vv10_grid_ = grid_of(mol, vv10_grid);
    try {
      vv10_values_ = ao::eval_basis_and_grad_on_points(mol, basis, positions(vv10_grid_));
    } catch (const ao::GtoEvalError& e) {
      throw eval_error(e);
    }
  }
}

template <class Block>
void KsGridData::for_each_block(Block&& block) const {
  const std::size_t npts = grid_.size();
  if (cache_.resident) {
    block(std::span<const GridPoint>(grid_), block_of(cache_.values));
    return;
  }
  const std::vector<integrals::LocatedShell> shells = ao::collect_shells(mol_, basis_);
  for (std::size_t start = 0; start < npts;) {
    const std::size_t end = std::min(npts, start + cache_.batch_points);
    const std::span<const GridPoint> pts(grid_.data() + start, end - start);
    const ao::AoValues v =
        ao::eval_basis_and_grad_on_points_unchecked(shells, nbf_, positions(pts));
    block(pts, block_of(v));
    start = end;
  }
}

AoBlock KsGridData::vv10_block() const { return block_of(vv10_values_); }

KsXc::KsXc(const core::Molecule& mol, const core::BasisSet& basis, const std::string& name,
           const AtomicGridSpec& xc_grid, const AtomicGridSpec& vv10_grid,
           std::optional<double> omega, std::optional<std::uint64_t> budget)
    : KsGridData(mol, basis, name, xc_grid, vv10_grid, omega, budget, 1) {}

double KsXc::add_xc(const Mat& d, Mat& fock) const {
  std::lock_guard<std::mutex> lock(scratch_lock_);
  double e = 0.0;
  for_each_block([&](std::span<const GridPoint> pts, const AoBlock& ao) {
    const DensityGrid rho = eval_density_closed(d, ao);
    Vec tau;
    if (meta_) tau = eval_tau_closed(d, ao);
    const ClosedVxc r =
        semilocal_vxc_closed_scratch(pts, ao, rho, meta_ ? &tau : nullptr, xc_, scratch_);
    fock += r.v;
    e += r.exc;
  });
  double e_nl = 0.0;
  if (xc_.vv10 && !vv10_grid_.empty()) {
    const AoBlock ao = vv10_block();
    const DensityGrid rho = eval_density_closed(d, ao);
    std::lock_guard<std::mutex> lock2(vv10_lock_);
    e_nl = add_vv10_scratch(vv10_grid_, ao, rho, *xc_.vv10, fock, vv10_scratch_);
  }
  return e + e_nl;
}

KsXcUks::KsXcUks(const core::Molecule& mol, const core::BasisSet& basis, const std::string& name,
                 const AtomicGridSpec& xc_grid, const AtomicGridSpec& vv10_grid,
                 std::optional<double> omega, std::optional<std::uint64_t> budget)
    : KsGridData(mol, basis, name, xc_grid, vv10_grid, omega, budget, 2) {}

double KsXcUks::add_xc_uks(const Mat& d_alpha, const Mat& d_beta, Mat& f_alpha,
                           Mat& f_beta) const {
  std::lock_guard<std::mutex> lock(scratch_lock_);
  double e = 0.0;
  for_each_block([&](std::span<const GridPoint> pts, const AoBlock& ao) {
    const UksDensityGrid rho = eval_density_uks(d_alpha, d_beta, ao);
    std::pair<Vec, Vec> tau;
    if (meta_) tau = {eval_tau_closed(d_alpha, ao), eval_tau_closed(d_beta, ao)};
    const PolarizedVxc r =
        semilocal_vxc_polarized_scratch(pts, ao, rho, meta_ ? &tau : nullptr, xc_, scratch_);
    f_alpha += r.va;
    f_beta += r.vb;
    e += r.exc;
  });
  double e_nl = 0.0;
  if (xc_.vv10 && !vv10_grid_.empty()) {
    const AoBlock ao = vv10_block();
    const Mat total = d_alpha + d_beta;
    const DensityGrid rho = eval_density_closed(total, ao);
    Mat v = Mat::Zero(f_alpha.rows(), f_alpha.cols());
    std::lock_guard<std::mutex> lock2(vv10_lock_);
    e_nl = add_vv10_scratch(vv10_grid_, ao, rho, *xc_.vv10, v, vv10_scratch_);
    f_alpha += v;
    f_beta += v;
  }
  return e + e_nl;
}

}  // namespace quelix::dft
