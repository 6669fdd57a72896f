/*
 * Runs the SCF of the embedded QM region and carries its gradient over to the atoms of the full
 * structure. The SCF comes first, then the QM gradient, the forces on the embedding charges and
 * the optional force-field terms; these are merged into one full gradient, to which rows for
 * polarisable sites are added at the end. Rows are matched to atoms purely by position in the
 * embedding-charge and site orders, so each step has to use the same, unchanged system. Charge
 * forces carry the sign of a force, while everything else is a gradient.
 */
#include "quelix/mm/qmmm_gradient.hpp"
#include "quelix/scf/ks_gradient.hpp"

#include <utility>

#include <fmt/format.h>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/mm/qmmm_evaluate.hpp"
#include "quelix/pcm/polarizable.hpp"
#include "quelix/scf/gradient.hpp"
#include "quelix/scf/ladder.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/uhf.hpp"
#include "quelix/scf/validate.hpp"

namespace quelix::mm {

namespace {

void add_row(Mat& g, std::uint64_t i, const Vec3& v, double f) {
  for (int c = 0; c < 3; ++c) g(static_cast<Eigen::Index>(i), c) += f * v[c];
}

}  // namespace

// Returns one force per active charge, in active-charge order. Point and smeared charges are
// evaluated in two batches by different routines and then woven back together.
std::vector<Vec3> mm_forces(const QmmmSystem& system, const core::Molecule& qm_mol,
                            const integrals::PreparedBasis& basis, const Mat& density) {
  const std::vector<ActiveCharge> act = system.active_charges();
  if (act.empty()) return {};
  std::vector<Vec3> points;
  std::vector<double> q;
  std::vector<core::SmearedCharge> smeared;
  for (const ActiveCharge& c : act) {
    if (c.width > 0.0) {
      smeared.push_back({c.charge, c.position, c.width});
    } else {
      points.push_back(c.position);
      q.push_back(c.charge);
    }
  }
  std::vector<Vec3> field;
  if (!points.empty()) field = pcm::electric_field_at_points(qm_mol, basis, density, points);
  std::vector<std::array<double, 3>> sg;
  if (!smeared.empty()) sg = scf::smeared_site_forces(qm_mol, basis, density, smeared);
  std::vector<Vec3> out;
  // Separate cursors for the two batches. With widths 0, 1.2, 0 the result takes point 0, smeared
  // 0, point 1, so the width test here must match the one that filled the batches.
  std::size_t ip = 0, is = 0;
  for (const ActiveCharge& c : act) {
    if (c.width > 0.0) {
      const auto& g = sg[is++];
      // The smeared routine's values are negated to give the same sign convention as charge times
      // field.
      out.push_back({-g[0], -g[1], -g[2]});
    } else {
      const Vec3& e = field[ip];
      out.push_back({q[ip] * e[0], q[ip] * e[1], q[ip] * e[2]});
      ++ip;
    }
  }
  return out;
}

// Applies the chain rule from the positions the SCF saw (QM atoms, link hydrogens, embedding
// charges) to the real atoms. Link hydrogens and midpoint charges are not free particles, so their
// gradients move to the atoms that define them.
Mat full_gradient(const QmmmSystem& system, const Mat& qm_gradient,
                  const std::vector<Vec3>& forces) {
  const std::size_t nq = system.qm_indices.size(), nl = system.link_atoms.size();
  // The rows must be the QM atoms followed by the link hydrogens, the order of to_qm_molecule; the
  // loops below rely on it.
  if (qm_gradient.rows() != static_cast<Eigen::Index>(nq + nl) || qm_gradient.cols() != 3)
    throw QuelixError::general(fmt::format(
        "full_gradient: qm_gradient has shape ({}, {}), expected ({}, 3) = {} QM atoms + {} link "
        "atoms",
        qm_gradient.rows(), qm_gradient.cols(), nq + nl, nq, nl));
  const std::vector<BoundaryTarget> targets = system.boundary_targets();
  if (targets.size() != forces.size())
    throw QuelixError::general(fmt::format(
        "full_gradient: {} MM force rows for {} embedding charges (use mm_forces() on the same "
        "QmmmSystem)",
        forces.size(), targets.size()));
  Mat g = Mat::Zero(static_cast<Eigen::Index>(system.natoms()), 3);
  for (std::size_t k = 0; k < nq; ++k)
    g.row(static_cast<Eigen::Index>(system.qm_indices[k])) += qm_gradient.row(static_cast<Eigen::Index>(k));
  for (std::size_t k = 0; k < nl; ++k) {
    const LinkAtomSpec& l = system.link_atoms[k];
    const auto s = qm_gradient.row(static_cast<Eigen::Index>(nq + k));
    // A link hydrogen sits at (1 - scale) r_qm + scale r_mm, so its gradient splits with those
    // weights. At scale 0.7 the QM atom receives 0.3 of it and the MM host 0.7, and the total is
    // unchanged.
    g.row(static_cast<Eigen::Index>(system.qm_indices[l.qm_slot])) += (1.0 - l.scale) * s;
    g.row(static_cast<Eigen::Index>(l.mm_host)) += l.scale * s;
  }
  for (std::size_t k = 0; k < targets.size(); ++k) {
    if (targets[k].midpoint) {
      // A midpoint moves by half of what either end moves, so each end takes half. The minus sign
      // turns the force into a gradient.
      add_row(g, targets[k].atom, forces[k], -0.5);
      add_row(g, targets[k].neighbour, forces[k], -0.5);
    } else {
      add_row(g, targets[k].atom, forces[k], -1.0);
    }
  }
  return g;
}

// `mm_gradient` must already cover the full structure in input order, as qmmm_mm_terms returns it;
// it is added row by row without any mapping.
Mat full_gradient_with_mm(const QmmmSystem& system, const Mat& qm_gradient,
                          const std::vector<Vec3>& forces, const Mat& mm_gradient) {
  Mat g = full_gradient(system, qm_gradient, forces);
  if (mm_gradient.rows() != g.rows() || mm_gradient.cols() != 3)
    throw QuelixError::general(
        fmt::format("full_gradient_with_mm: mm_gradient shape ({}, {}) != ({}, 3)",
                    mm_gradient.rows(), mm_gradient.cols(), system.natoms()));
  return g + mm_gradient;
}

// Labels each site row with its full-structure index. The k-th site is taken to be the k-th entry
// of polarizable_site_full_indices(); the check compares only the counts, so a reordered site list
// would pass and put rows on the wrong atoms.
std::vector<GradientRow> polarizable_site_gradient(const QmmmSystem& system,
                                                   const core::Molecule& qm_mol,
                                                   const integrals::PreparedBasis& basis,
                                                   const Mat& density,
                                                   const core::ExternalPotential* ext,
                                                   const pcm::PolarizableSites& sites,
                                                   const Mat& dipoles) {
  if (sites.sites.empty()) return {};
  const std::vector<std::uint64_t> idx = system.polarizable_site_full_indices();
  if (idx.size() != sites.sites.size())
    throw QuelixError::general(fmt::format(
        "polarizable_site_gradient: {} polarizable sites but {} full-structure indices \u2014 "
        "`sites` must come from system.to_polarizable_sites()",
        sites.sites.size(), idx.size()));
  const Mat rows = pcm::site_gradient(qm_mol, basis, density, ext, sites, dipoles);
  std::vector<GradientRow> out;
  for (std::size_t k = 0; k < idx.size(); ++k) {
    const auto r = static_cast<Eigen::Index>(k);
    out.push_back({idx[k], {rows(r, 0), rows(r, 1), rows(r, 2)}});
  }
  return out;
}

// Gradient on the embedding charges due to the induced dipoles. An atom can occur in several rows,
// for example as a charge and as the end of a midpoint, so callers must sum the rows and not
// assign them.
std::vector<GradientRow> polarizable_charge_gradient_rows(const QmmmSystem& system,
                                                          const core::ExternalPotential& ext,
                                                          const pcm::PolarizableSites& sites,
                                                          const Mat& dipoles) {
  if (sites.sites.empty()) return {};
  const pcm::ChargeGradients cg = pcm::charge_gradient_contribution(ext, sites, dipoles);
  const std::vector<ActiveCharge> act = system.active_charges();
  const std::vector<BoundaryTarget> targets = system.boundary_targets();
  // A potential that is not the system's own cannot be mapped onto its atoms.
  QUELIX_ASSERT(cg.point.size() + cg.smeared.size() == act.size(),
                "polarizable_charge_gradient_rows: the potential is not the system's own");
  std::vector<GradientRow> out;
  std::size_t ip = 0, is = 0;
  for (std::size_t k = 0; k < act.size(); ++k) {
    // at() throws if the split between point and smeared charges differs from the system's, which
    // the check on the total count alone would not notice.
    const Vec3 g = act[k].width > 0.0 ? cg.smeared.at(is++) : cg.point.at(ip++);
    if (targets[k].midpoint) {
      // Both ends get half with a plus sign, because these values are gradients already, unlike
      // the forces in full_gradient.
      const Vec3 h{g[0] / 2.0, g[1] / 2.0, g[2] / 2.0};
      out.push_back({targets[k].atom, h});
      out.push_back({targets[k].neighbour, h});
    } else {
      out.push_back({targets[k].atom, g});
    }
  }
  return out;
}

// Lower-case words only; other text gives an empty optional, and the caller decides how to report
// it.
std::optional<QmmmMethod> qmmm_method_from_str(std::string_view text) {
  if (text == "rhf") return QmmmMethod::Rhf;
  if (text == "uhf") return QmmmMethod::Uhf;
  if (text == "rks") return QmmmMethod::Rks;
  if (text == "uks") return QmmmMethod::Uks;
  return std::nullopt;
}

void apply_kohn_sham_settings(scf::RhfConfig& scf, QmmmMethod method, const std::string& xc) {
  // The Hartree-Fock methods leave the settings untouched, so a functional name passed along with
  // them has no effect here.
  if (method != QmmmMethod::Rks && method != QmmmMethod::Uks) return;
  scf.functional = xc;
  scf.df_j_aux = std::string(scf::kKohnShamJkAux);
  scf.df_k_aux = std::string(scf::kKohnShamJkAux);
}

std::optional<pcm::PolarizableSites> polarizable_settings(const QmmmSystem& system,
                                                          std::optional<double> thole_a) {
  std::vector<pcm::PolarizableSite> sites = system.to_polarizable_sites();
  if (sites.empty()) return std::nullopt;
  pcm::PolarizableSites p;
  // Damping is on by default with the parameter 2.1304. A positive value replaces that parameter,
  // while zero, a negative value or NaN switches damping off.
  p.thole = !thole_a || *thole_a > 0.0;
  p.thole_a = thole_a.value_or(2.1304);
  p.sites = std::move(sites);
  return p;
}

namespace detail {

QmmmEvaluation evaluate_qmmm(const core::ParallelContext& ctx, const QmmmSystem& system,
                             const core::BasisSet& basis_set, const QmmmEvaluateOptions& opt,
                             const MmTopology* topology) {
  core::Molecule mol = system.to_qm_molecule();
  // Applied before the prepared basis and the SCF, which both take this molecule.
  mol.apply_ecp(basis_set);
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, basis_set);
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(op, basis);
  scf::RhfConfig cfg = opt.scf;
  cfg.external_potential = system.to_external_potential();
  cfg.polarizable = opt.polarizable;
  cfg.keep_fitting_store = true;  // for the gradient below, released after it
  // The gradient below differentiates long-range exchange built from exact integrals.
  cfg.exact_range_separated = true;
  // Points into cfg, so cfg.external_potential must not be replaced while the gradient steps below
  // still use it. It is null when the system has no active charge.
  const core::ExternalPotential* ext = cfg.external_potential ? &*cfg.external_potential : nullptr;

  QmmmEvaluation ev;
  const bool restricted = opt.method == QmmmMethod::Rhf || opt.method == QmmmMethod::Rks;
  const bool kohn_sham = opt.method == QmmmMethod::Rks || opt.method == QmmmMethod::Uks;
  // Checked before the costly SCF. The functional can come from the caller's SCF settings as well
  // as from the xc option.
  if (kohn_sham && !cfg.functional)
    throw QuelixError::general("QM/MM with a Kohn-Sham method needs a functional (xc)");
  ev.scf = restricted ? scf::solve_rhf(ctx, mol, basis, op, bounds, cfg)
                      : scf::solve_uhf(ctx, mol, basis, bounds, cfg);
  // When unconverged results are allowed, the gradients are still computed from the last density,
  // and callers have to look at the converged flag.
  if (!ev.scf.converged && opt.unconverged_is_error)
    throw QuelixError::scf_convergence(ev.scf.iterations, ev.scf.energy);
  if (kohn_sham) {
    ev.qm_gradient = scf::ks_gradient(mol, basis, op, bounds, scf::KsGradientSettings::from_config(cfg),
                                      ev.scf, ext);
  } else {
    const scf::JkFitting fitting = scf::jk_fitting(cfg, scf::ExchangeMix{}, true, !restricted);
    ev.qm_gradient = restricted ? scf::rhf_gradient(mol, basis, op, bounds, ev.scf, ext, fitting)
                                : scf::uhf_gradient(mol, basis, op, bounds, ev.scf, ext, fitting);
  }
  // Has to wait until both gradient branches are done, since they may read the store that the SCF
  // kept for them.
  if (ev.scf.coulomb_fit) ev.scf.coulomb_fit->store.reset();
  const bool polarizable = cfg.polarizable && !cfg.polarizable->sites.empty();
  if (polarizable) {
    QUELIX_ASSERT(ev.scf.induced_dipoles.has_value(), "a polarisable SCF reports its dipoles");
    ev.qm_gradient += pcm::polarizable_gradient_term(mol, basis, *cfg.polarizable,
                                                     *ev.scf.induced_dipoles, ev.scf.density);
    // The dipoles and their energy at the final density.
    const integrals::SiteBasis sb = pcm::make_dipole_site_basis(*cfg.polarizable);
    pcm::InductionResult ind = pcm::induce(mol, basis, ext, *cfg.polarizable, &sb, ev.scf.density);
    ev.e_pol = ind.energy;
    ev.induced_dipoles = std::move(ind.dipoles);
  }
  ev.forces = mm_forces(system, mol, basis, ev.scf.density);
  if (topology != nullptr) {
    // Taken at the system's own positions, so the classical terms belong to the geometry the SCF
    // has just used.
    ev.mm = qmmm_mm_terms(system, *topology, system.positions());
    ev.full_gradient = full_gradient_with_mm(system, ev.qm_gradient, ev.forces, ev.mm.gradient);
  } else {
    // Without a topology the MM gradient has no rows, and the full gradient holds the QM and
    // embedding parts only.
    ev.mm.gradient = Mat::Zero(0, 3);
    ev.full_gradient = full_gradient(system, ev.qm_gradient, ev.forces);
  }
  if (polarizable) {
    // Accumulates with a plus sign, on top of contributions the same atom already has from the QM
    // region, the charges or the force field.
    const auto add = [&](const std::vector<GradientRow>& rows) {
      for (const auto& [i, g] : rows) add_row(ev.full_gradient, i, g, 1.0);
    };
    add(polarizable_site_gradient(system, mol, basis, ev.scf.density, ext, *cfg.polarizable,
                                  *ev.induced_dipoles));
    // Without embedding charges there is nothing for the dipoles to pull on, so only the site rows
    // are added.
    if (ext != nullptr)
      add(polarizable_charge_gradient_rows(system, *ext, *cfg.polarizable, *ev.induced_dipoles));
  }
  return ev;
}

}  // namespace detail

// Entry point that turns user options into evaluation settings and copies the outcome into a flat
// result. Bad thresholds are reported before the basis set is loaded.
QmmmRunResult run_qmmm(const core::ParallelContext& ctx, const QmmmSystem& system,
                       const std::string& basis_name, const QmmmRunOptions& options,
                       const MmTopology* topology) {
  if (const auto problem = scf::threshold_problem(options.scf))
    throw QuelixError::general("run_qmmm: " + *problem);
  const core::BasisSet basis_set = core::bundled(basis_name);
  detail::QmmmEvaluateOptions opt;
  opt.scf = options.scf;
  opt.method = options.method;
  // Without xc the functional and fitting sets in options.scf stay as given; a Kohn-Sham run that
  // has no functional there either fails inside evaluate_qmmm.
  if (options.xc) apply_kohn_sham_settings(opt.scf, options.method, *options.xc);
  opt.polarizable = polarizable_settings(system, options.thole_a);
  detail::QmmmEvaluation ev = detail::evaluate_qmmm(ctx, system, basis_set, opt, topology);
  QmmmRunResult r;
  // This is the SCF energy as reported. The classical terms are not added to it here; they are
  // returned separately in r.mm.
  r.energy = ev.scf.energy;
  r.iterations = ev.scf.iterations;
  r.converged = ev.scf.converged;
  r.e_pol = ev.e_pol;
  r.mm = std::move(ev.mm);
  r.qm_gradient = std::move(ev.qm_gradient);
  r.forces = std::move(ev.forces);
  r.full_gradient = std::move(ev.full_gradient);
  r.induced_dipoles = std::move(ev.induced_dipoles);
  return r;
}

}  // namespace quelix::mm
