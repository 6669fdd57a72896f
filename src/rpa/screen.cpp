#include "quelix/rpa/screen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/schwarz.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/mp2/ri.hpp"

namespace quelix::rpa {

namespace {

struct Pair {
  std::size_t s, t;
};

}  // namespace

ScreenedBov build_screened_bov(const integrals::PreparedBasis& basis,
                               const integrals::PreparedBasis& aux, const integrals::Operator& op,
                               const scf::ScfResult& scf, double thresh, double /*r_ref*/,
                               std::uint64_t n_act, std::uint64_t nocc, const Mat& c_occ) {
  QUELIX_ASSERT(static_cast<std::uint64_t>(c_occ.cols()) == n_act,
                "c_occ_loc must have nocc_active columns");
  const Mat metric = integrals::coulomb_metric_2c(op, aux);
  const Mat linv = mp2::cholesky_inverse_sqrt(metric);
  const Mat q = integrals::schwarz(op, basis);
  const Eigen::Index nbf = static_cast<Eigen::Index>(basis.nbasis);
  const Eigen::Index nvir = nbf - static_cast<Eigen::Index>(nocc);
  const Mat c_vir = scf.mos.middleCols(static_cast<Eigen::Index>(nocc), std::max<Eigen::Index>(nvir, 0));
  const double t_pair = std::max(thresh / 100.0, 0.0);
  const std::size_t nsh = basis.nshells, nsh_aux = aux.nshells;
  integrals::Engine engine = integrals::Engine::new_3center(op, basis, aux, integrals::kDefaultPrecision);

  // The χ0 of the operator needs orbitals that diagonalise the occupied Fock block:
  // the semicanonical orbitals of the given space (the canonical ones when the space
  // is the whole active space), screened by their own couplings.
  const Mat f_loc = c_occ.transpose() * (scf.fock * c_occ);
  core::Eigh sc;
  try {
    sc = core::eigh_dc(f_loc, false);
  } catch (const QuelixError& e) {
    throw QuelixError::general("Boys-screened RPA semicanonicalization eigh failed (nocc_loc = " +
                               std::to_string(n_act) + "): " + e.display());
  }
  const Mat c_sc = c_occ * sc.vectors;

  ScreenedBov out;
  out.n_occ = n_act;
  out.n_aux = aux.nbasis;
  out.orbital_energies = sc.values;
  for (std::uint64_t i = 0; i < n_act; ++i) {
    const Eigen::VectorXd c = c_sc.col(static_cast<Eigen::Index>(i));
    std::vector<double> qs(nsh, 0.0);
    for (std::size_t s = 0; s < nsh; ++s)
      for (std::size_t mu = basis.shell_offsets[s]; mu < basis.shell_offsets[s + 1]; ++mu)
        qs[s] = std::max(qs[s], std::abs(c(static_cast<Eigen::Index>(mu))));
    std::vector<Pair> pairs;
    for (std::size_t s = 0; s < nsh; ++s)
      for (std::size_t t = 0; t <= s; ++t)
        if (q(static_cast<Eigen::Index>(s), static_cast<Eigen::Index>(t)) * (qs[s] * qs[t]) > t_pair) pairs.push_back({s, t});

    // Pass 1: v_p ≈ (p|ii) over the kept pairs decides the auxiliary domain.
    std::vector<double> v(aux.nbasis, 0.0);
    for (std::size_t P = 0; P < nsh_aux; ++P) {
      for (const Pair& pr : pairs) {
        const auto block = engine.compute_eri3(basis, aux, P, pr.s, pr.t);
        if (block.empty()) continue;
        const std::size_t o_s = basis.shell_offsets[pr.s], o_t = basis.shell_offsets[pr.t];
        const std::size_t n_s = basis.shell_dims[pr.s], n_t = basis.shell_dims[pr.t];
        const double factor = pr.s == pr.t ? 1.0 : 2.0;
        std::size_t k = 0;
        for (std::size_t p = aux.shell_offsets[P]; p < aux.shell_offsets[P + 1]; ++p) {
          double sum = 0.0;
          for (std::size_t mu = 0; mu < n_s; ++mu)
            for (std::size_t nu = 0; nu < n_t; ++nu, ++k)
              sum += block[k] * c(static_cast<Eigen::Index>(o_s + mu)) * c(static_cast<Eigen::Index>(o_t + nu));
          v[p] += factor * sum;
        }
      }
    }
    std::vector<std::size_t> domain;
    std::vector<std::uint64_t> list;
    for (std::size_t P = 0; P < nsh_aux; ++P) {
      double m = 0.0;
      for (std::size_t p = aux.shell_offsets[P]; p < aux.shell_offsets[P + 1]; ++p) m = std::max(m, std::abs(v[p]));
      if (m > thresh) {
        domain.push_back(P);
        for (std::size_t p = aux.shell_offsets[P]; p < aux.shell_offsets[P + 1]; ++p) list.push_back(p);
      }
    }
    std::vector<Eigen::Index> row_of(aux.nbasis, -1);
    for (std::size_t r = 0; r < list.size(); ++r) row_of[list[r]] = static_cast<Eigen::Index>(r);

    // Pass 2: (p|i a) for the domain rows.
    Mat w = Mat::Zero(static_cast<Eigen::Index>(list.size()), std::max<Eigen::Index>(nvir, 0));
    for (const std::size_t P : domain) {
      for (const Pair& pr : pairs) {
        const auto block = engine.compute_eri3(basis, aux, P, pr.s, pr.t);
        if (block.empty() || nvir <= 0) continue;
        const std::size_t o_s = basis.shell_offsets[pr.s], o_t = basis.shell_offsets[pr.t];
        const std::size_t n_s = basis.shell_dims[pr.s], n_t = basis.shell_dims[pr.t];
        std::size_t k = 0;
        for (std::size_t p = aux.shell_offsets[P]; p < aux.shell_offsets[P + 1]; ++p) {
          const Eigen::Index r = row_of[p];
          for (std::size_t mu = 0; mu < n_s; ++mu)
            for (std::size_t nu = 0; nu < n_t; ++nu, ++k) {
              const double x = block[k];
              const Eigen::Index gm = static_cast<Eigen::Index>(o_s + mu), gn = static_cast<Eigen::Index>(o_t + nu);
              if (c(gm) != 0.0) w.row(r) += (c(gm) * x) * c_vir.row(gn);
              if (pr.s != pr.t && c(gn) != 0.0) w.row(r) += (c(gn) * x) * c_vir.row(gm);
            }
        }
      }
    }
    Mat sub(static_cast<Eigen::Index>(list.size()), static_cast<Eigen::Index>(list.size()));
    for (std::size_t r = 0; r < list.size(); ++r)
      for (std::size_t r2 = 0; r2 < list.size(); ++r2)
        sub(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(r2)) =
            linv(static_cast<Eigen::Index>(list[r]), static_cast<Eigen::Index>(list[r2]));
    out.aux_lists.push_back(std::move(list));
    out.blocks.push_back(sub * w);
  }
  return out;
}

}  // namespace quelix::rpa
