/*
 * Optimises the geometry of a QM/MM system over a chosen subset of its atoms. The subset is fixed
 * once from the input geometry and flattened into a coordinate vector that a generic optimiser
 * drives. For each trial vector a callback rebuilds the whole system, evaluates energy and
 * gradient, and hands back only the gradient rows of the moving atoms. The sorted index list ties
 * everything together: start vector, placement and gradient must all follow its order.
 */
#include "quelix/mm/qmmm_optimize.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/mm/qmmm_evaluate.hpp"
#include "quelix/scf/validate.hpp"

namespace quelix::mm {

namespace {

// The QM atoms are in the result under each choice; with MoveMmNone no branch matches and they are
// the whole result. Since QmmmSystem::create puts an atom in either the QM or the MM list,
// appending MM indices introduces no duplicates.
std::vector<std::uint64_t> moving_atoms(const QmmmSystem& system, const MoveMm& move) {
  std::vector<std::uint64_t> moving = system.qm_indices;
  if (std::holds_alternative<MoveMmAll>(move)) {
    moving.insert(moving.end(), system.mm_indices.begin(), system.mm_indices.end());
  } else if (const auto* r = std::get_if<MoveMmResidues>(&move)) {
    if (!system.residue_ids)
      throw QuelixError::general(
          "optimize_qmmm: MoveMm::Residues requires system.residue_ids (build the QmmmSystem "
          "with QmSelection::WithinRadiusWholeResidues)");
    // Residue ids are looked up by full-system atom index, not by position within mm_indices. Ids
    // that match no MM atom are ignored without an error.
    const std::set<std::uint64_t> ids(r->ids.begin(), r->ids.end());
    for (std::uint64_t i : system.mm_indices)
      if (ids.count((*system.residue_ids)[i]) != 0) moving.push_back(i);
  } else if (const auto* w = std::get_if<MoveMmWithinRadius>(&move)) {
    if (!std::isfinite(w->radius) || w->radius < 0.0)
      throw QuelixError::general(
          fmt::format("optimize_qmmm: MoveMm::WithinRadius radius must be finite and >= 0, got {}",
                      core::shortest(w->radius)));
    // A negative radius has to be refused before this point, because squaring would turn -3 into
    // the same cutoff as 3.
    const double r2 = w->radius * w->radius;
    for (std::uint64_t i : system.mm_indices) {
      for (std::uint64_t q : system.qm_indices) {
        const Vec3& a = system.atoms[i].position;
        const Vec3& b = system.atoms[q].position;
        const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
        if (dx * dx + dy * dy + dz * dz <= r2) {
          moving.push_back(i);
          // One QM atom in range is enough. Without the break an MM atom near two QM atoms would
          // be listed twice and get two sets of coordinates in the optimiser's vector.
          break;
        }
      }
    }
  }
  std::sort(moving.begin(), moving.end());
  return moving;
}

}  // namespace

QmmmOptimizeOutcome optimize_qmmm(const core::ParallelContext& ctx, const QmmmSystem& system,
                                  const std::string& basis_name, const QmmmOptimizeConfig& cfg) {
  if (!std::holds_alternative<MoveMmNone>(cfg.move_mm) && !cfg.mm_topology)
    throw QuelixError::general(
        "optimize_qmmm: move_mm != MoveMm::None requires mm_topology (moving MM atoms with no "
        "MM force field to hold their own geometry together is meaningless)");
  if (cfg.scf.polarizable)
    throw QuelixError::general(
        "optimize_qmmm: cfg.scf.polarizable must be empty: a fixed site record would go stale "
        "as soon as a site moved. The optimiser takes the polarisable sites from the system at "
        "every step (its MM atoms with alpha > 0, damped by cfg.thole_a).");
  if (const auto problem = scf::threshold_problem(cfg.scf))
    throw QuelixError::general("optimize_qmmm: " + *problem);
  // Chosen from the starting geometry only, so an MM atom that drifts across the radius during the
  // run neither joins nor leaves the moving set. A changing set would alter the length of the
  // coordinate vector.
  const std::vector<std::uint64_t> moving = moving_atoms(system, cfg.move_mm);
  const Mat positions0 = system.positions();
  std::vector<double> x0;
  for (std::uint64_t i : moving)
    for (int c = 0; c < 3; ++c) x0.push_back(positions0(static_cast<Eigen::Index>(i), c));
  const core::BasisSet basis_set = core::bundled(basis_name);

  // Starts from the original positions each time, so frozen atoms keep their input coordinates
  // exactly and no error builds up over steps. With moving = {2, 5}, x[4] is k = 1, c = 1, the y
  // coordinate of atom 5.
  const auto place = [&](const std::vector<double>& x) {
    Mat p = positions0;
    for (std::size_t k = 0; k < moving.size(); ++k)
      for (int c = 0; c < 3; ++c) p(static_cast<Eigen::Index>(moving[k]), c) = x[3 * k + c];
    return p;
  };
  // One options object serves the whole run; the callback below captures it by reference and
  // replaces its polarisable settings at each evaluation.
  detail::QmmmEvaluateOptions opt;
  opt.scf = cfg.scf;
  opt.method = cfg.method;
  opt.unconverged_is_error = true;
  apply_kohn_sham_settings(opt.scf, cfg.method, cfg.xc);
  // Points into cfg rather than at a copy, so cfg has to outlive the optimisation. Null means no
  // MM force field, in which case the MM energy is left out of the total.
  const MmTopology* top = cfg.mm_topology ? &*cfg.mm_topology : nullptr;
  std::vector<double> energies;
  const scf::CoordinateOptimizeResult res = scf::optimize_coordinates(
      x0, cfg.optimizer, [&](const std::vector<double>& x) {
        // Built from the starting system, not from the previous step. with_coordinates also
        // rebuilds link atoms and boundary charges, so they follow the atoms they depend on.
        const QmmmSystem step = system.with_coordinates(place(x));
        // The sites follow the atoms that carry them; dropping them would optimise another
        // model than the one a single point of the same system computes.
        opt.polarizable = polarizable_settings(step, cfg.thole_a);
        detail::QmmmEvaluation ev = detail::evaluate_qmmm(ctx, step, basis_set, opt, top);
        const double e = ev.scf.energy + (top != nullptr ? ev.mm.total : 0.0);
        energies.push_back(e);
        // Must be filled in the same order as x0, atom by atom and then x, y, z, or the optimiser
        // would pair a slope with the wrong coordinate.
        std::vector<double> g;
        for (std::uint64_t i : moving)
          for (int c = 0; c < 3; ++c) g.push_back(ev.full_gradient(static_cast<Eigen::Index>(i), c));
        return std::make_pair(e, std::move(g));
      });
  QUELIX_ASSERT(!energies.empty(), "at least one energy evaluation always occurs");
  QmmmOptimizeOutcome out{system.with_coordinates(place(res.coordinates)), energies,
                          energies.back(), res.steps, res.converged};
  return out;
}

}  // namespace quelix::mm
