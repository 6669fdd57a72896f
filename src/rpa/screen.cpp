/*
 * Builds, for each active occupied orbital, a block of metric-transformed integrals (p|ia)
 * restricted to the auxiliary shells that couple to that orbital. The occupied space is
 * Boys-localised and then rotated to diagonalise its Fock block, and the bounds and distances
 * refer to the rotated orbitals. For each orbital, a first pass discards auxiliary shells by an
 * estimate and computes (p|ii), a second pass computes (p|ia) for the rest, and the computed
 * values then fix the domain. The domain lists, blocks and orbital energies share one orbital
 * index and must stay in step.
 */
#include "quelix/rpa/screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/log.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/integrals/schwarz.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/mp2/boys.hpp"
#include "quelix/ri/ri.hpp"

namespace quelix::rpa {

namespace {

using Index = Eigen::Index;

constexpr std::uint64_t kBoysSweeps = 200;

struct Pair {
  // Shell indices with t <= s. The swapped pair is not stored, so code that sums over pairs must
  // add its share through a factor of 2 or a second term.
  std::size_t s, t;
};

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// The attenuation of a bound at distance d from the orbital's centroid.
double attenuation(double d, double r_ref) { return r_ref >= d ? 1.0 : r_ref / d; }

// Per shell, the largest |value| over the shell's functions (rows of `c`) and all columns.
std::vector<double> shell_maxima(const integrals::PreparedBasis& basis, const Mat& c) {
  std::vector<double> q(basis.nshells, 0.0);
  for (std::size_t s = 0; s < basis.nshells; ++s)
    for (std::size_t mu = basis.shell_offsets[s]; mu < basis.shell_offsets[s + 1]; ++mu)
      for (Index k = 0; k < c.cols(); ++k)
        q[s] = std::max(q[s], std::abs(c(static_cast<Index>(mu), k)));
  return q;
}

struct Statistics {
  std::uint64_t skipped_blocks = 0;
  // Counts pairs that pass the cut at full strength and fail it through the distance factor alone.
  std::uint64_t dropped_pair_slots = 0;
  std::uint64_t kept_rows = 0;
};

// Orbital 0's probe: how far its exact coupling reaches against the Schwarz-type bound.
void write_probe(const integrals::PreparedBasis& aux, const std::vector<std::array<double, 3>>& aux_centres,
                 const std::array<double, 3>& centroid, const std::vector<double>& v,
                 const std::vector<bool>& skipped, const std::vector<double>& s_p, double bsum,
                 double thresh) {
  struct Triple {
    double r, exact, bound;
  };
  std::vector<Triple> t;
  for (std::size_t P = 0; P < aux.nshells; ++P) {
    // A skipped shell was not integrated for this orbital, so it is reported with an exact
    // coupling of 0.
    double exact = 0.0;
    if (!skipped[P])
      for (std::size_t p = aux.shell_offsets[P]; p < aux.shell_offsets[P + 1]; ++p)
        exact = std::max(exact, std::abs(v[p]));
    t.push_back({distance(aux_centres[P], centroid), exact, s_p[P] * bsum});
  }
  // Ascending distance puts the farthest shell last, which gives r_max and lets the table below
  // run from the outside inwards.
  std::stable_sort(t.begin(), t.end(), [](const Triple& a, const Triple& b) { return a.r < b.r; });
  const double r_max = t.empty() ? 0.0 : t.back().r;
  double range = 0.0;
  std::size_t drops = 0;
  for (const Triple& x : t) {
    if (x.exact > thresh) range = std::max(range, x.r);
    else ++drops;
  }
  std::string out = fmt::format(
      "G6 PROBE orb0 thresh={} nsh_df={} bsum_i={}: max aux-shell R={} Bohr; EXACT-metric coupling "
      "range (largest R with |p_ii|>thresh) = {} Bohr; exact metric drops {}/{} shells for orb0\n",
      core::exp_fixed(thresh, 1), aux.nshells, core::exp_fixed(bsum, 3), core::fixed(r_max, 2),
      core::fixed(range, 2), drops, aux.nshells);
  std::size_t shown = 0;
  for (auto it = t.rbegin(); it != t.rend() && shown < 12; ++it, ++shown) {
    // The last column solves bound · r_ref / R = thresh for r_ref, the radius at which the
    // attenuated bound just meets the threshold: R = 20, bound = 1e-3 and thresh = 1e-4 give 2.0
    // Bohr.
    out += fmt::format("   R={:>6}  exact={} ({})  CS_bound={} ({})  r_ref@thresh_via_bound={}\n",
                       core::fixed(it->r, 2), core::exp_fixed(it->exact, 2),
                       it->exact > thresh ? "KEEP" : "drop", core::exp_fixed(it->bound, 2),
                       it->bound > thresh ? "KEEP" : "drop", core::fixed(it->r * thresh / it->bound, 2));
  }
  core::write_stderr(out);
}

}  // namespace

// Localises MO columns first to first + count - 1, so frozen orbitals stay out of the rotation
// when first points past them. A run that does not converge raises no error here; the flag and the
// iteration count go back to the caller.
BoysOccupied boys_localize_occupied(const scf::ScfResult& scf, const integrals::PreparedBasis& basis,
                                    std::uint64_t first, std::uint64_t count) {
  const Mat c = scf.mos_r().middleCols(static_cast<Index>(first), static_cast<Index>(count));
  const std::array<Mat, 3> dip = integrals::dipole(basis, {0.0, 0.0, 0.0});
  mp2::BoysResult b = mp2::boys_localize(c, dip, kBoysSweeps);
  return {std::move(b.c_loc), b.iterations, b.converged};
}

Mat cholesky_inverse_sqrt(const Mat& metric) {
  try {
    // The ri:: qualifier is essential: an unqualified call would find this function itself and
    // recurse. The catch adds context, so a failure can be traced to the metric.
    return ri::cholesky_inverse_sqrt(metric);
  } catch (const QuelixError& e) {
    throw QuelixError::general("V cholesky failed: " + e.message());
  }
}

// Here nocc counts all occupied orbitals, frozen ones included, and marks where the virtual
// columns begin, while n_act counts the localised ones and fixes the number of blocks returned.
// The columns of c_occ_loc must be orthonormal for the eigenvalues of f_loc to serve as orbital
// energies.
ScreenedBov build_screened_bov(const integrals::PreparedBasis& basis,
                               const integrals::PreparedBasis& aux, const integrals::Operator& op,
                               const scf::ScfResult& scf, double thresh, double r_ref,
                               std::uint64_t n_act, std::uint64_t nocc, const Mat& c_occ_loc) {
  QUELIX_ASSERT(static_cast<std::uint64_t>(c_occ_loc.cols()) == n_act,
                "c_occ_loc must have nocc_active columns");
  const Mat metric = integrals::coulomb_metric_2c(op, aux);
  const Mat linv = cholesky_inverse_sqrt(metric);
  const Mat q = integrals::schwarz(op, basis);
  const Mat& mos = scf.mos_r();
  const Index nvir = std::max<Index>(mos.cols() - static_cast<Index>(nocc), 0);
  const Mat c_vir = mos.rightCols(nvir);

  // The χ0 of the operator needs orbitals that diagonalise the occupied Fock block:
  // the semicanonical orbitals of the localised space.
  const Mat f_loc = c_occ_loc.transpose() * (scf.fock_r() * c_occ_loc);
  core::Eigh sc;
  try {
    sc = core::eigh_dc(f_loc, false);
  } catch (const QuelixError& e) {
    throw QuelixError::general("Boys-screened RPA semicanonicalization eigh failed (nocc_loc = " +
                               std::to_string(n_act) + "): " + e.display());
  }
  // Column i of c_sc belongs to sc.values[i]. Everything below uses these rotated orbitals, so an
  // index i does not refer to column i of c_occ_loc.
  const Mat c_sc = c_occ_loc * sc.vectors;

  const std::array<Mat, 3> dip = integrals::dipole(basis, {0.0, 0.0, 0.0});
  std::vector<std::array<double, 3>> centroids(n_act);
  for (std::uint64_t i = 0; i < n_act; ++i) {
    const Eigen::VectorXd c = c_sc.col(static_cast<Index>(i));
    // The centroid is the expectation value <i|r|i>, which is a position because the orbital has
    // unit norm and the dipole origin is zero, the same frame as the shell centres.
    for (int k = 0; k < 3; ++k) centroids[i][static_cast<std::size_t>(k)] = c.dot(dip[static_cast<std::size_t>(k)] * c);
  }
  const std::size_t nsh = basis.nshells, nsh_aux = aux.nshells;
  std::vector<double> s_p(nsh_aux, 0.0);
  // The square root of the metric diagonal is the auxiliary half of a Schwarz estimate. Clamping
  // at zero keeps a slightly negative diagonal from producing NaN.
  for (std::size_t P = 0; P < nsh_aux; ++P)
    for (std::size_t p = aux.shell_offsets[P]; p < aux.shell_offsets[P + 1]; ++p)
      s_p[P] = std::max(s_p[P], std::sqrt(std::max(metric(static_cast<Index>(p), static_cast<Index>(p)), 0.0)));
  const auto centres = basis.shell_centers();
  const auto aux_centres = aux.shell_centers();
  integrals::Engine engine = integrals::Engine::new_3center(op, basis, aux, integrals::kDefaultPrecision);

  // With thresh at or below zero, or an infinite r_ref, no distance factor is applied and pass 1
  // skips no auxiliary shell. The pair cut and the final domain cut still run with whatever thresh
  // is given.
  const bool filter = thresh > 0.0 && std::isfinite(r_ref);
  // Pairs are cut a hundred times tighter than auxiliary shells, since many small pair terms add
  // up in one integral: thresh = 1e-4 gives 1e-6. A negative thresh is raised to zero here.
  const double t_pair = std::max(thresh / 100.0, 0.0);
  // The virtual side of a pair: (p|ia) couples orbital i on one shell to the
  // virtual space on the other, so a pair that orbital i does not populate on both
  // shells (in a minimal basis, by symmetry) can still carry (p|ia).
  const std::vector<double> w = shell_maxima(basis, c_vir);
  Statistics stats;

  ScreenedBov out;
  out.n_occ = n_act;
  out.n_aux = aux.nbasis;
  out.orbital_energies = sc.values;
  for (std::uint64_t i = 0; i < n_act; ++i) {
    const Eigen::VectorXd c = c_sc.col(static_cast<Index>(i));
    const std::vector<double> qs = shell_maxima(basis, Mat(c));
    std::vector<Pair> pairs, ov_pairs;
    double bsum = 0.0;
    for (std::size_t s = 0; s < nsh; ++s)
      for (std::size_t t = 0; t <= s; ++t) {
        const double qst = q(static_cast<Index>(s), static_cast<Index>(t));
        double f = 1.0;
        if (filter) {
          const std::array<double, 3> mid{(centres[s][0] + centres[t][0]) * 0.5,
                                          (centres[s][1] + centres[t][1]) * 0.5,
                                          (centres[s][2] + centres[t][2]) * 0.5};
          f = attenuation(distance(mid, centroids[i]), r_ref);
        }
        const double bound = qst * (qs[s] * qs[t]);
        // The comparison is strict, so a pair with a zero bound is dropped even when t_pair is 0.
        if (bound * f > t_pair) {
          pairs.push_back({s, t});
          // bsum adds up the unattenuated bounds of the kept pairs; the 2 stands for the (t, s)
          // partner that the loop does not visit. Pass 1 applies its own distance factor to this
          // sum.
          bsum += (s == t ? 1.0 : 2.0) * qs[s] * qs[t] * qst;
        } else if (filter && bound > t_pair && f < 1.0) {
          ++stats.dropped_pair_slots;
        }
        // Both assignments of i and the virtual to the two shells count. With qst = 1e-2, qs[s] =
        // 0.5, qs[t] = 0 and w[t] = 0.8, the (ii) bound is 0 but this one is 4e-3, so the pair is
        // kept for pass 2.
        if (qst * (qs[s] * w[t] + w[s] * qs[t]) * f > t_pair) ov_pairs.push_back({s, t});
      }

    // Pass 1: v_p ≈ (p|ii) over the kept pairs decides the auxiliary domain.
    std::vector<double> v(aux.nbasis, 0.0);
    std::vector<bool> skipped(nsh_aux, false);
    for (std::size_t P = 0; P < nsh_aux; ++P) {
      if (filter) {
        const double f_p = attenuation(distance(aux_centres[P], centroids[i]), r_ref);
        // This estimates the largest |(p|ii)| in the shell, reduced with distance. With s_p = 1,
        // bsum = 5e-4, r_ref = 10 and a distance of 100 Bohr it is 5e-5, so thresh = 1e-4 skips
        // the shell. The flag also removes the shell from pass 2 and from the domain.
        if (thresh >= s_p[P] * bsum * f_p) {
          skipped[P] = true;
          ++stats.skipped_blocks;
          continue;
        }
      }
      for (const Pair& pr : pairs) {
        const auto block = engine.compute_eri3(basis, aux, P, pr.s, pr.t);
        if (block.empty()) continue;
        const std::size_t o_s = basis.shell_offsets[pr.s], o_t = basis.shell_offsets[pr.t];
        const std::size_t n_s = basis.shell_dims[pr.s], n_t = basis.shell_dims[pr.t];
        // The integrals are symmetric in the two orbital shells and both carry the same orbital
        // here, so an off-diagonal pair simply counts twice.
        const double factor = pr.s == pr.t ? 1.0 : 2.0;
        // k runs through the block with p outermost, then mu, then nu. It must not be reset per p,
        // or later auxiliary functions would read the integrals of the first.
        std::size_t k = 0;
        for (std::size_t p = aux.shell_offsets[P]; p < aux.shell_offsets[P + 1]; ++p) {
          double sum = 0.0;
          for (std::size_t mu = 0; mu < n_s; ++mu)
            for (std::size_t nu = 0; nu < n_t; ++nu, ++k)
              sum += block[k] * c(static_cast<Index>(o_s + mu)) * c(static_cast<Index>(o_t + nu));
          v[p] += factor * sum;
        }
      }
    }
    if (i == 0 && core::env_lookup("QUELIX_G6_PROBE"))
      write_probe(aux, aux_centres, centroids[0], v, skipped, s_p, bsum, thresh);

    // Pass 2: (p|ia) for every auxiliary shell pass 1 did not skip. (p|ii) alone
    // does not decide the domain: where orbital i is a one-centre function (a lone
    // pair in a small basis), (p|ii) vanishes by parity for every odd-l shell on that
    // atom, while (p|ia) does not.
    Mat wm = Mat::Zero(static_cast<Index>(aux.nbasis), nvir);
    for (std::size_t P = 0; P < nsh_aux; ++P) {
      if (nvir == 0 || skipped[P]) continue;
      for (const Pair& pr : ov_pairs) {
        const auto block = engine.compute_eri3(basis, aux, P, pr.s, pr.t);
        if (block.empty()) continue;
        const std::size_t o_s = basis.shell_offsets[pr.s], o_t = basis.shell_offsets[pr.t];
        const std::size_t n_s = basis.shell_dims[pr.s], n_t = basis.shell_dims[pr.t];
        std::size_t k = 0;
        for (std::size_t p = aux.shell_offsets[P]; p < aux.shell_offsets[P + 1]; ++p) {
          const Index r = static_cast<Index>(p);
          for (std::size_t mu = 0; mu < n_s; ++mu)
            for (std::size_t nu = 0; nu < n_t; ++nu, ++k) {
              const double x = block[k];
              const Index gm = static_cast<Index>(o_s + mu), gn = static_cast<Index>(o_t + nu);
              // One index is contracted with orbital i and the other with all virtuals at once. An
              // off-diagonal pair needs the swapped term below instead of a factor of 2, because
              // the two contractions differ. On a diagonal pair the mu and nu loops already visit
              // both orders.
              if (c(gm) != 0.0) wm.row(r) += (c(gm) * x) * c_vir.row(gn);
              if (pr.s != pr.t && c(gn) != 0.0) wm.row(r) += (c(gn) * x) * c_vir.row(gm);
            }
        }
      }
    }
    // Domain: the shells that couple to ii or to any ia above the threshold.
    std::vector<std::uint64_t> list;
    // A shell is kept or dropped as a whole. With thresh = 1e-4, a shell whose functions peak at
    // 3e-5, 2e-4 and 0 keeps all three rows. The list comes out in ascending order.
    for (std::size_t P = 0; P < nsh_aux; ++P) {
      if (skipped[P]) continue;
      double m = 0.0;
      for (std::size_t p = aux.shell_offsets[P]; p < aux.shell_offsets[P + 1]; ++p) {
        m = std::max(m, std::abs(v[p]));
        // The nvir test is needed because maxCoeff must not be called on an empty row.
        if (nvir > 0) m = std::max(m, wm.row(static_cast<Index>(p)).cwiseAbs().maxCoeff());
      }
      if (m > thresh)
        for (std::size_t p = aux.shell_offsets[P]; p < aux.shell_offsets[P + 1]; ++p) list.push_back(p);
    }
    Mat w_dom(static_cast<Index>(list.size()), nvir);
    for (std::size_t r = 0; r < list.size(); ++r) w_dom.row(static_cast<Index>(r)) = wm.row(static_cast<Index>(list[r]));
    // The sub-block is cut from the inverse factor of the whole metric, not refactored for the
    // domain. When the list holds every auxiliary function, the product below equals linv * wm.
    Mat sub(static_cast<Index>(list.size()), static_cast<Index>(list.size()));
    for (std::size_t r = 0; r < list.size(); ++r)
      for (std::size_t r2 = 0; r2 < list.size(); ++r2)
        sub(static_cast<Index>(r), static_cast<Index>(r2)) =
            linv(static_cast<Index>(list[r]), static_cast<Index>(list[r2]));
    stats.kept_rows += list.size();
    // An orbital with an empty domain still gets an empty list and a block of zero rows, which
    // keeps position i in both vectors tied to orbital i. The size is read beforehand because the
    // move gives the list away.
    out.aux_lists.push_back(std::move(list));
    out.blocks.push_back(sub * w_dom);
  }
  if (filter && core::env_lookup("QUELIX_G6_DEBUG")) {
    const std::uint64_t blocks = static_cast<std::uint64_t>(nsh_aux) * n_act;
    core::write_stderr(fmt::format(
        "G6 dist-filter r_ref={} Bohr thresh={}: skipped {}/{} (orb,aux-shell) pass-1 blocks ({}%), "
        "{} OBS pair-slots; retained {}/{}\n",
        core::fixed(r_ref, 2), core::exp_fixed(thresh, 1), stats.skipped_blocks, blocks,
        core::fixed(100.0 * static_cast<double>(stats.skipped_blocks) /
                        static_cast<double>(blocks == 0 ? 1 : blocks),
                    1),
        stats.dropped_pair_slots, stats.kept_rows, n_act * aux.nbasis));
  }
  return out;
}

std::pair<ScreenedBov, BoysOccupied> build_screened_bov_boys(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op, const scf::ScfResult& scf,
    double thresh, double r_ref, std::uint64_t frozen_core) {
  const std::uint64_t nocc = ri::closed_shell_nocc(mol);
  const std::uint64_t n_act = ri::active_occ(nocc, frozen_core);
  // Localisation starts right after the frozen orbitals and yields n_act columns, the width that
  // build_screened_bov asserts. loc is moved out last because the build still reads its
  // coefficients.
  BoysOccupied loc = boys_localize_occupied(scf, basis, frozen_core, n_act);
  ScreenedBov f = build_screened_bov(basis, aux, op, scf, thresh, r_ref, n_act, nocc, loc.c_occ_loc);
  return {std::move(f), std::move(loc)};
}

}  // namespace quelix::rpa
