// The classic starts of the open-shell runs.

#include "open_shell_start.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "quelix/core/error.hpp"
#include "quelix/scf/guess.hpp"
#include "sad.hpp"

namespace quelix::scf::open_shell {

namespace {

// The part of each free atom's own orientation kept in the open-shell start: enough
// that a level the molecule leaves degenerate is split the same way at every geometry
// and on every thread count (a split far above rounding), small enough that the split
// (about 1e-3 Eh for a p shell) stays below the spacing of the levels the start must
// not reorder.
constexpr double kAtomOrientationTieBreak = 0.01;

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
  // An open-shell free atom fills some of its degenerate p or d orbitals and not
  // others; placed in the molecule, that choice breaks the molecule's own symmetry
  // and decides which state the loop converges to. The start is the average over the
  // orientations of each atom, with a small part of the free atom's own orientation
  // kept as a tie-break (kAtomOrientationTieBreak), so energies along a displacement
  // belong to one state.
  Mat averaged = d;
  spherically_average_atoms(averaged, run.basis);
  d = averaged + kAtomOrientationTieBreak * (d - averaged);
  const double electrons = d.cwiseProduct(run.setup.overlap).sum();
  if (!(electrons > 0.0) || !std::isfinite(electrons)) return std::nullopt;
  Mat d_alpha = d * (static_cast<double>(n_alpha) / electrons);
  Mat d_beta = d * (static_cast<double>(n_beta) / electrons);
  return std::pair<Mat, Mat>{std::move(d_alpha), std::move(d_beta)};
}

std::optional<std::pair<Mat, Mat>> start_focks(const ScfRun& run, FockAssembly& fock, Start start,
                                               std::size_t n_alpha, std::size_t n_beta) {
  const Mat& s = run.setup.overlap;
  const Mat& h = run.setup.hcore;
  // The core guess checks that the occupied space fits; its density is not used.
  (void)hcore_guess(s, h, std::max<std::uint64_t>(n_alpha, 1));
  switch (start) {
    case Start::AtomicDensities: {
      const auto sad = atomic_spin_densities(run, n_alpha, n_beta);
      if (!sad) return std::nullopt;
      return spin_focks(run, fock, sad->first, sad->second);
    }
    case Start::CoreHamiltonian:
      return std::pair<Mat, Mat>{h, h};
    case Start::WolfsbergHelmholz: {
      Mat f = wolfsberg_helmholz_fock(h, s);
      return std::pair<Mat, Mat>{f, f};
    }
  }
  return std::nullopt;
}

}  // namespace quelix::scf::open_shell
