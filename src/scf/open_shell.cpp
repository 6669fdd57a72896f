#include "open_shell.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/setup.hpp"
#include "sad.hpp"
#include "second_order.hpp"
#include "xc_family.hpp"

namespace quelix::scf::open_shell {

std::pair<std::size_t, std::size_t> spin_counts(const char* label, std::int64_t nelec,
                                                std::int64_t multiplicity) {
  if (multiplicity < 1)
    throw QuelixError::general(fmt::format("{}: multiplicity must be >= 1", label));
  const std::int64_t unpaired = multiplicity - 1;
  if (nelec < unpaired || (nelec - unpaired) % 2 != 0)
    throw QuelixError::general(
        fmt::format("{}: incompatible nelec={} and multiplicity={}", label, nelec, multiplicity));
  const auto n_beta = static_cast<std::size_t>((nelec - unpaired) / 2);
  return {n_beta + static_cast<std::size_t>(unpaired), n_beta};
}

FockAssembly fock_assembly(const ScfRun& run, const jk::SchwarzBounds& schwarz) {
  const bool exchange = run.mix.omega > 0.0 || run.mix.x != 0.0;
  return FockAssembly::prepare(run.ctx, run.mol, run.basis, schwarz.op, schwarz, run.cfg, run.mix,
                               exchange, run.setup.budget_bytes, run.setup.rsh_dfk.get(), nullptr,
                               Spin::Unrestricted);
}

namespace {

// The part of each free atom's orientation kept in the open-shell start. C2H
// still reaches its sigma ground state up to 0.05; 0.1 restores the pi-hole state.
constexpr double kAtomOrientationKept = 0.01;

// The spin-free atomic blocks of `d` averaged over rotations of each atom: blocks
// between shells of different angular momentum vanish, blocks between shells of
// the same one become their mean diagonal times the identity.
void spherically_average_atoms(Mat& d, const integrals::PreparedBasis& basis) {
  // Shells whose functions are one irreducible set: solid harmonics, and s and p
  // in either convention.
  const auto averaged = [&](std::size_t s) {
    return basis.shell_l[s] <= 1 || basis.shell_pure[s];
  };
  for (std::size_t a = 0; a < basis.nshells; ++a) {
    if (!averaged(a)) continue;
    for (std::size_t b = 0; b < basis.nshells; ++b) {
      if (!averaged(b) || basis.shell_atom[a] != basis.shell_atom[b]) continue;
      const auto ia = static_cast<Eigen::Index>(basis.shell_offsets[a]);
      const auto ib = static_cast<Eigen::Index>(basis.shell_offsets[b]);
      const auto na = static_cast<Eigen::Index>(basis.shell_dims[a]);
      const auto nb = static_cast<Eigen::Index>(basis.shell_dims[b]);
      if (basis.shell_l[a] != basis.shell_l[b]) {
        d.block(ia, ib, na, nb).setZero();
        continue;
      }
      double mean = 0.0;
      for (Eigen::Index m = 0; m < na; ++m) mean += d(ia + m, ib + m);
      mean /= static_cast<double>(na);
      d.block(ia, ib, na, nb).setZero();
      for (Eigen::Index m = 0; m < na; ++m) d(ia + m, ib + m) = mean;
    }
  }
}

}  // namespace

std::optional<std::pair<Mat, Mat>> atomic_spin_densities(const ScfRun& run, std::size_t n_alpha,
                                                         std::size_t n_beta) {
  Mat d;
  try {
    d = minao_projection_guess(run.mol, run.basis, run.basis.basis_set);
  } catch (const QuelixError&) {
    return std::nullopt;
  }
  // An open-shell free atom (C, N, O ...) fills some of its degenerate p or d
  // orbitals and not others; placed in the molecule, that choice breaks the
  // molecule's own symmetry and decides which state the loop converges to (the
  // pi-hole state of C2H instead of its sigma ground state, a saddle point of CN).
  // The start is the average over the orientations of each atom, with a small part
  // of the free atom's own orientation kept: a level the molecule leaves degenerate
  // (the pi pair of OH) is then split the same way at every geometry, so energies
  // along a displacement belong to one state, while the split stays small against
  // the spacing of the levels it must not reorder.
  Mat averaged = d;
  spherically_average_atoms(averaged, run.basis);
  d = averaged + kAtomOrientationKept * (d - averaged);
  const double electrons = d.cwiseProduct(run.setup.overlap).sum();
  if (!(electrons > 0.0) || !std::isfinite(electrons)) return std::nullopt;
  Mat d_alpha = d * (static_cast<double>(n_alpha) / electrons);
  Mat d_beta = d * (static_cast<double>(n_beta) / electrons);
  return std::pair<Mat, Mat>{std::move(d_alpha), std::move(d_beta)};
}

ScfResult open_shell_result(Spin spin, ScfExit exit, Mat d_alpha, Mat d_beta,
                            std::vector<double> eps, Mat mos, Mat fock, double energy,
                            std::uint64_t iterations, std::uint64_t quartets,
                            std::optional<Mat> induced_dipoles) {
  ScfResult r;
  r.eps = std::move(eps);
  r.density = d_alpha + d_beta;
  r.density_alpha = std::move(d_alpha);
  r.mos = std::move(mos);
  r.fock = std::move(fock);
  r.energy = energy;
  r.density_beta = std::move(d_beta);
  r.iterations = iterations;
  r.computed_quartets = quartets;
  r.induced_dipoles = std::move(induced_dipoles);
  r.converged = exit == ScfExit::Converged;
  r.spin = spin;
  r.exit_reason = exit;
  return r;
}

bool may_retry(const ScfResult& r, const RhfConfig& cfg) {
  return !r.converged && r.exit_reason == ScfExit::MaxIter && cfg.max_iter >= ScfDefaults::max_iter;
}

namespace {

// The descent retry: a shift this large and no extrapolation make every step a short
// one downhill, which reaches the minimum in about 120-160 iterations where the
// extrapolated and the Newton steps keep jumping between occupations (CN at 1.26
// Angstrom); its budget is this many times the run's own.
constexpr double kDescentLevelShift = 1.0;
constexpr std::uint64_t kDescentBudget = 3;

}  // namespace

std::vector<Retry> retries(const RhfConfig& cfg, bool second_order_allowed) {
  std::vector<Retry> out;
  if (!(effective_level_shift(cfg) > 0.0)) {
    RhfConfig shifted = cfg.clone();
    shifted.level_shift = kRohfRescueLevelShift;
    out.push_back({std::move(shifted), "level_shift = " + core::shortest(kRohfRescueLevelShift)});
  }
  if (second_order_allowed && !(cfg.soscf_threshold > 0.0)) {
    RhfConfig newton = cfg.clone();
    newton.soscf_threshold = kRoksRescueSoscfThreshold;
    Retry r{std::move(newton), "soscf_threshold = " + core::shortest(kRoksRescueSoscfThreshold)};
    out.insert(cfg.functional ? out.begin() : out.end(), std::move(r));
  }
  RhfConfig descent = cfg.clone();
  descent.level_shift = std::max(kDescentLevelShift, effective_level_shift(cfg));
  descent.diis_size = 1;
  descent.soscf_threshold = 0.0;
  descent.max_iter = core::sat_mul(cfg.max_iter, kDescentBudget);
  std::string what = "level_shift = " + core::shortest(descent.level_shift) + ", diis_size = 1";
  out.push_back({std::move(descent), std::move(what)});
  return out;
}

void announce_retry(const char* label, std::uint64_t iterations, const Retry& retry) {
  core::write_stderr(fmt::format(
      "{} warning: no convergence in {} iterations; trying again with {}\n", label, iterations,
      retry.what));
}

bool stability_checked(const ScfRun& run) {
  const RhfConfig& c = run.cfg;
  return c.mom_after_iter == 0 && !c.fractional_occupation && run.mix.omega == 0.0 &&
         !xc_is_metagga(c.functional) && !c.cosmo && !c.pcm && !c.polarizable;
}

double unstable_below(const RhfConfig& cfg) {
  return cfg.functional ? kUnstableBelowKs : kUnstableBelow;
}

double open_shell_energy(const Mat& h, const Mat& f_alpha, const Mat& f_beta, const Mat& d_alpha,
                         const Mat& d_beta) {
  double ea = 0.0;
  double eb = 0.0;
  const double* ph = h.data();
  const double* pfa = f_alpha.data();
  const double* pfb = f_beta.data();
  const double* pda = d_alpha.data();
  const double* pdb = d_beta.data();
  for (Eigen::Index i = 0; i < h.size(); ++i) {
    ea += (ph[i] + pfa[i]) * pda[i];
    eb += (ph[i] + pfb[i]) * pdb[i];
  }
  return 0.5 * (ea + eb);
}

double damped_shift(double sigma0, std::uint64_t k, double err_max) {
  if (k < 2 || !(sigma0 > 0.0)) return 0.0;
  return sigma0 * err_max / (err_max + 0.001);
}

void add_virtual_shift(Mat& f, const Mat& s, const Mat& c, std::size_t first_virtual,
                       double sigma) {
  if (!(sigma > 1e-10)) return;
  add_virtual_projector(f, s, c, first_virtual, sigma);
}

}  // namespace quelix::scf::open_shell
