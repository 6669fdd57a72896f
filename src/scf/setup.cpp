/*
 * Builds what an SCF run needs before its first iteration and supplies the small matrix steps used
 * around each Fock build. The one-electron matrices, the constant nuclear energy, the memory
 * budget and the optional solvent, dipole-site and range-separated objects are gathered once in a
 * ScfSetup. The solvent terms later read that setup together with the same configuration, so
 * preparation has to come first. The remaining functions work on plain AO matrices and keep no
 * state between calls.
 */
#include "quelix/scf/setup.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quelix/core/phase_times.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/external_potential.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/front.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/jk/fock_select.hpp"
#include "quelix/pcm/polarizable.hpp"
#include "quelix/scf/jk_fitting.hpp"
#include "xc_family.hpp"

namespace quelix::scf {

namespace detail {

// Solves F C = S C e as an ordinary symmetric problem by diagonalising X^T F X, where X
// orthonormalises the basis (X^T S X = 1). The returned vectors are in the basis of X's columns,
// so the caller must multiply them by X to get AO coefficients. X may have fewer columns than
// rows.
core::Eigh eigh_in_basis(const Mat& f, const Mat& x, std::string_view label) {
  Mat fx;
  gemm(f, false, x, false, fx);
  Mat fp;
  gemm(x, true, fx, false, fp);
  try {
    return core::eigh_dc(fp, true);
  } catch (const QuelixError& e) {
    // The label says which diagonalisation failed, since the same routine serves several callers.
    throw QuelixError::lapack(fmt::format("{}: {}", label, e.message()));
  }
}

}  // namespace detail

void refuse_unavailable_environments(const RhfConfig&) {}

// Sums Z_a Z_b / r over distinct pairs, j starting at i + 1 so that no pair counts twice. The
// charges are those left after the core electrons of an effective core potential: z = 53 with
// n_core = 28 enters as 25. Ghost atoms carry functions but no charge and are skipped.
double nuclear_repulsion(const core::Molecule& mol) {
  double e = 0.0;
  const std::size_t n = mol.atoms.size();
  for (std::size_t i = 0; i < n; ++i) {
    const core::Atom& a = mol.atoms[i];
    if (a.ghost) continue;
    const double za = static_cast<double>(a.z - a.n_core);
    for (std::size_t j = i + 1; j < n; ++j) {
      const core::Atom& b = mol.atoms[j];
      if (b.ghost) continue;
      const double zb = static_cast<double>(b.z - b.n_core);
      const double dx = a.position[0] - b.position[0];
      const double dy = a.position[1] - b.position[1];
      const double dz = a.position[2] - b.position[2];
      e += za * zb / std::sqrt(dx * dx + dy * dy + dz * dz);
    }
  }
  return e;
}

ScfSetup prepare(const core::ParallelContext& ctx, const core::Molecule& mol,
                 const integrals::PreparedBasis& basis, const RhfConfig& cfg,
                 const ExchangeMix& mix) {
  refuse_unavailable_environments(cfg);
  const core::ScopedPhase phase("one-electron set-up");
  ScfSetup s;
  s.overlap = integrals::overlap(basis);
  const core::ExternalPotential* ext = cfg.external_potential ? &*cfg.external_potential : nullptr;
  // Checked before the potential enters the core Hamiltonian and the nuclear energy below.
  if (ext != nullptr) core::check_external_potential(*ext, mol);
  s.hcore = integrals::hcore_ecp_with_external(basis, mol, basis.basis_set, ext);

  double e_ext = 0.0;
  if (ext != nullptr) {
    e_ext = core::charge_nuclear_energy(*ext, mol);
    if (ext->field) {
      const auto& f = *ext->field;
      double dip = 0.0;
      for (const core::Atom& a : mol.atoms) {
        if (a.ghost) continue;
        const double z = static_cast<double>(a.z - a.n_core);
        dip += z * (f[0] * a.position[0] + f[1] * a.position[1] + f[2] * a.position[2]);
      }
      // A positive charge gains energy along the field, hence the minus sign: a charge of 1 at z =
      // 2 in a field of 0.01 along z lowers the energy by 0.02. It uses the same core-reduced
      // charges as the repulsion.
      e_ext -= dip;
    }
  }
  s.nuclear_energy = nuclear_repulsion(mol) + e_ext;
  // A configured budget of 0 means unset and is passed on as an empty optional, leaving the choice
  // to the resolver.
  s.budget_bytes = core::resolve_budget_bytes(
      cfg.budget_bytes != 0 ? std::optional<std::uint64_t>(cfg.budget_bytes) : std::nullopt);
  if (cfg.cosmo || cfg.pcm)
    s.solvation = std::make_shared<const pcm::Solvation>(
        pcm::Solvation::prepare(mol, cfg.cosmo, cfg.pcm));
  // solvent_terms tests this same condition before it uses the site basis; the two must change
  // together or its assertion fires.
  if (cfg.polarizable && !cfg.polarizable->sites.empty())
    s.dipole_sites = std::make_shared<const integrals::SiteBasis>(
        pcm::make_dipole_site_basis(*cfg.polarizable));
  // Exact range-separated exchange is built by the Fock assembly itself.
  if (mix.omega > 0.0 && !exact_range_separated_exchange(cfg.exact_range_separated, mix))
    s.rsh_dfk = std::make_shared<jk::RshDfkPair>(
        jk::build_rsh_dfk_pair(ctx, mol, basis, cfg.df_k_aux, mix.omega, s.budget_bytes));
  return s;
}

// Adds the solvent and induced-dipole operators for this density to every matrix in `focks`, in
// place, and returns the matching energies separately. Each call adds the terms again, so the
// matrices must be freshly built ones.
SolventTerms solvent_terms(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                           const RhfConfig& cfg, const ScfSetup& setup, const Mat& density,
                           std::span<Mat* const> focks) {
  SolventTerms t;
  if (setup.solvation) {
    QUELIX_ASSERT(cfg.cosmo || cfg.pcm, "cosmo cavity implies config.cosmo");
    const pcm::SolventEnergies e = setup.solvation->add_terms(mol, basis, density, focks);
    t.e_cosmo = e.e_cosmo;
    t.e_pcm = e.e_pcm;
  }
  if (cfg.polarizable && !cfg.polarizable->sites.empty()) {
    QUELIX_ASSERT(setup.dipole_sites != nullptr, "polarisable sites imply their site basis");
    const core::ExternalPotential* ext =
        cfg.external_potential ? &*cfg.external_potential : nullptr;
    pcm::InductionResult ind =
        pcm::induce(mol, basis, ext, *cfg.polarizable, setup.dipole_sites.get(), density);
    // The induced field acts on both spins alike, so alpha and beta Fock matrices receive the same
    // operator.
    for (Mat* f : focks) *f += ind.fock_operator;
    t.e_polarization = ind.energy;
    t.induced_dipoles = std::move(ind.dipoles);
  }
  return t;
}

// Returns FDS - SDF, the DIIS error in the AO basis. It vanishes when F and D share eigenvectors
// in the metric S, which is the condition for self-consistency.
Mat commutator_error(const Mat& f, const Mat& d, const Mat& s) {
  Mat fds, sdf;
  core::with_blas_threads(core::opt_in_blas_threads_for(static_cast<std::uint64_t>(f.rows())), [&] {
    Mat t;
    detail::gemm(f, false, d, false, t);
    detail::gemm(t, false, s, false, fds);
    detail::gemm(s, false, d, false, t);
    detail::gemm(t, false, f, false, sdf);
  });
  fds -= sdf;
  return fds;
}

double effective_level_shift(const RhfConfig& cfg) {
  // A shift of exactly 0 counts as unset for a meta-GGA and becomes 0.5; any nonzero value,
  // however small, is kept.
  if (cfg.level_shift == 0.0 && xc_is_metagga(cfg.functional)) return 0.5;
  return cfg.level_shift;
}

// Adds sigma S C_v C_v^T S to f. With orbitals orthonormal in S this raises those virtual orbitals
// by sigma and leaves the occupied ones alone, because C_occ^T S C_v = 0. Zero padding columns of
// `c` contribute nothing.
void add_virtual_projector(Mat& f, const Mat& s, const Mat& c, std::size_t first_virtual,
                           double sigma) {
  const Eigen::Index nv = c.cols() - static_cast<Eigen::Index>(first_virtual);
  if (nv <= 0) return;
  core::with_blas_threads(core::opt_in_blas_threads_for(static_cast<std::uint64_t>(s.rows())), [&] {
    const Mat c_v = c.rightCols(nv);
    Mat sc;
    detail::gemm(s, false, c_v, false, sc);
    Mat p;
    detail::gemm(sc, false, sc, true, p);
    f.noalias() += sigma * p;
  });
}

void print_stdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Keeps the orbital matrix square even when X has dropped near-dependent combinations. With nbf =
// 10 and m = 8, columns 8 and 9 are zero and their energies are 1e6, so code indexing by nbf still
// works.
Orbitals diagonalize_rect(const Mat& fock, const Mat& x, std::string_view label) {
  const Eigen::Index nbf = x.rows();
  const Eigen::Index m = x.cols();
  QUELIX_ASSERT(fock.rows() == nbf && fock.cols() == nbf, "diagonalize_rect: shape mismatch");
  return core::with_blas_threads(core::opt_in_blas_threads_for(static_cast<std::uint64_t>(nbf)), [&] {
    core::Eigh eig = detail::eigh_in_basis(fock, x, label);
    Orbitals out;
    if (m == nbf) {
      detail::gemm(x, false, eig.vectors, false, out.c);
    } else {
      out.c = Mat::Zero(nbf, nbf);
      if (m > 0) {
        Mat c;
        detail::gemm(x, false, eig.vectors, false, c);
        out.c.leftCols(m) = c;
      }
    }
    out.eps = std::move(eig.values);
    // The padding energy puts the empty columns above the real orbitals, so filling from the
    // lowest energy does not reach them.
    out.eps.resize(static_cast<std::size_t>(nbf), 1.0e6);
    return out;
  });
}

void warn_if_rss_over_at_stage(std::string_view method, std::string_view stage,
                               std::uint64_t budget_bytes) {
  const std::string label = fmt::format("{} {}", method, stage);
  core::warn_if_rss_over(label, budget_bytes, 1.1);
}

// Caps the history at two entries per iteration, so a large diis_size does not inflate the memory
// estimate of a short run: size 8 with max_iter 3 gives 6. A max_iter of 0 counts as 1.
std::uint64_t diis_capacity(const RhfConfig& cfg) {
  const std::uint64_t fillable = core::sat_mul(std::max<std::uint64_t>(cfg.max_iter, 1), 2);
  return std::min(cfg.diis_size, fillable);
}

// Estimates entries x matrices x nbf^2 x 8 bytes and only warns. Each entry holds two matrices,
// plus two for each extra flag: 8 entries at nbf = 1000 take 128 MB without extras and 384 MB with
// both. The saturating products keep a huge size from wrapping round to a small one and hiding the
// warning.
void warn_if_diis_history_large(std::string_view label, std::uint64_t nbf, std::uint64_t diis_size,
                                bool extra_a, bool extra_b, std::uint64_t budget_bytes) {
  const std::uint64_t per_entry = 2 + (extra_a ? 2 : 0) + (extra_b ? 2 : 0);
  const std::uint64_t entries = diis_size < 1 ? 1 : diis_size;
  std::uint64_t bytes = core::sat_mul(entries, per_entry);
  bytes = core::sat_mul(bytes, nbf);
  bytes = core::sat_mul(bytes, nbf);
  bytes = core::sat_mul(bytes, 8);
  if (bytes <= core::transient_share(budget_bytes, 0)) return;
  core::write_stderr(fmt::format(
      "quelix WARNING [{}]: projected DIIS history {:.2f} GB (diis_size={}, nbf={}) exceeds 25% "
      "of the {:.2f} GB memory budget (observability only \u2014 DIIS will still run; if this "
      "recurs, lower {} or raise {})\n",
      label, static_cast<double>(bytes) / 1e9, diis_size, nbf,
      static_cast<double>(budget_bytes) / 1e9, core::diis_size_setting(),
      core::budget_setting()));
}

}  // namespace quelix::scf
