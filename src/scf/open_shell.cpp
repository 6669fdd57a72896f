/*
 * Provides the building blocks of open-shell SCF runs: spin counts, per-spin Fock matrices and
 * energies, result packing, level shifts and a stability-check condition. fock_assembly prepares
 * the builder that spin_focks and determinant_energy borrow, and both of those request a full
 * build for the densities they are given. LoopRecord remembers the lowest-energy densities offered
 * to it and lets a callback end a run by exception.
 */
#include "open_shell.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/scf/setup.hpp"
#include "xc_family.hpp"

namespace quelix::scf::open_shell {

std::pair<std::size_t, std::size_t> spin_counts(const char* label, std::int64_t nelec,
                                                std::int64_t multiplicity) {
  if (multiplicity < 1)
    throw QuelixError::general(fmt::format("{}: multiplicity must be >= 1", label));
  const std::int64_t unpaired = multiplicity - 1;
  // Rejecting nelec < unpaired keeps the later unsigned cast from seeing a negative count. Nine
  // electrons with multiplicity 2 give 5 alpha and 4 beta; eight are refused because 7 cannot be
  // paired.
  if (nelec < unpaired || (nelec - unpaired) % 2 != 0)
    throw QuelixError::general(
        fmt::format("{}: incompatible nelec={} and multiplicity={}", label, nelec, multiplicity));
  const auto n_beta = static_cast<std::size_t>((nelec - unpaired) / 2);
  return {n_beta + static_cast<std::size_t>(unpaired), n_beta};
}

FockAssembly fock_assembly(const ScfRun& run, const jk::SchwarzBounds& schwarz) {
  // A positive omega asks for exchange even when x is 0.
  const bool exchange = run.mix.omega > 0.0 || run.mix.x != 0.0;
  return FockAssembly::prepare(run.ctx, run.mol, run.basis, schwarz.op, schwarz, run.cfg, run.mix,
                               exchange, run.setup.budget_bytes, run.setup.rsh_dfk.get(), nullptr,
                               Spin::Unrestricted);
}

// Does not call add_xc_uks, unlike determinant_energy, so a caller with a functional has to
// account for that term itself.
std::pair<Mat, Mat> spin_focks(const ScfRun& run, FockAssembly& fock, const Mat& d_alpha,
                               const Mat& d_beta) {
  const auto nbf = static_cast<Eigen::Index>(run.basis.nbasis);
  Mat fa = Mat::Zero(nbf, nbf);
  Mat fb = Mat::Zero(nbf, nbf);
  fock.assemble_open_shell(run.setup.hcore, d_alpha, d_beta, 1, fa, fb);  // a full build
  return {std::move(fa), std::move(fb)};
}

double determinant_energy(const ScfRun& run, FockAssembly& fock, const Mat& d_alpha,
                          const Mat& d_beta) {
  const auto nbf = static_cast<Eigen::Index>(run.basis.nbasis);
  Mat fa = Mat::Zero(nbf, nbf);
  Mat fb = Mat::Zero(nbf, nbf);
  fock.assemble_open_shell(run.setup.hcore, d_alpha, d_beta, 1, fa, fb);
  // Evaluated before add_xc_uks is handed fa and fb: the XC energy is its return value and must
  // not enter through the halved trace.
  double e = open_shell_energy(run.setup.hcore, fa, fb, d_alpha, d_beta);
  if (run.uks_xc) e += run.uks_xc->add_xc_uks(d_alpha, d_beta, fa, fb);
  return e + run.setup.nuclear_energy;
}

ScfResult open_shell_result(Spin spin, ScfExit exit, Mat d_alpha, Mat d_beta,
                            std::vector<double> eps, Mat mos, Mat fock, double energy,
                            std::uint64_t iterations, std::uint64_t quartets,
                            std::optional<Mat> induced_dipoles) {
  ScfResult r;
  r.eps = std::move(eps);
  // The sum has to be formed before either spin density is moved away.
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

void LoopRecord::offer(double energy, const Mat& alpha, const Mat* beta) {
  // Written as a negated comparison so that a NaN energy is refused too; a tie keeps the earlier
  // densities.
  if (!(energy < lowest_energy)) return;
  lowest_energy = energy;
  lowest_alpha = alpha;
  if (beta) lowest_beta = *beta;
}

void LoopRecord::ask(double energy, double err_max, const Mat& d_alpha, const Mat& d_beta) const {
  if (abandon && abandon(energy, err_max, d_alpha, d_beta)) throw Abandoned();
}

// Each Fock matrix already contains h, so half of (h + F) counts h once and the two-electron part
// by half. The elementwise sum equals the trace for symmetric matrices.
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
  // Nearly the full shift far from convergence, fading to zero with the error: sigma0 = 0.5 gives
  // about 0.495 at err_max 0.1 and 0.25 at 0.001.
  return sigma0 * err_max / (err_max + 0.001);
}

void add_virtual_shift(Mat& f, const Mat& s, const Mat& c, std::size_t first_virtual,
                       double sigma) {
  // Skips the projector for a negligible, negative or NaN shift, including one that damped_shift
  // has faded out.
  if (!(sigma > 1e-10)) return;
  add_virtual_projector(f, s, c, first_virtual, sigma);
}

bool stability_checked(const ScfRun& run) {
  const RhfConfig& c = run.cfg;
  // One of these features is enough to rule the check out. The exchange fraction x is not
  // consulted, so a nonzero x alone does not.
  return c.mom_after_iter == 0 && !c.fractional_occupation && run.mix.omega == 0.0 &&
         !xc_is_metagga(c.functional) && !c.cosmo && !c.pcm && !c.polarizable;
}

}  // namespace quelix::scf::open_shell
