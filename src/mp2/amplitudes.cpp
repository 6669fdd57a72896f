/*
 * Computes closed-shell MP2 doubles amplitudes from fitted three-index integrals, and the
 * unrelaxed density blocks that follow from them. The first function contracts the three-index
 * tensor into four-index integrals and divides by orbital energy differences. The second takes
 * those amplitudes and forms the occupied and virtual blocks. Both rely on the same flat layout,
 * with the compound index i * nvir + a for each occupied-virtual pair.
 */
#include "quelix/mp2/amplitudes.hpp"

#include "quelix/ri/gemm.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::mp2 {

T2AndIntegrals compute_t2_and_integrals(const Mat& b_ov, const std::vector<double>& eps,
                                        std::uint64_t n_act, std::uint64_t nvir,
                                        std::uint64_t nocc, std::uint64_t frozen_core) {
  const std::size_t nov = n_act * nvir;
  T2AndIntegrals out;
  if (nov == 0) return out;
  const std::size_t naux = static_cast<std::size_t>(b_ov.rows());
  out.ovov.assign(nov * nov, 0.0);
  // Forms B^T B over the auxiliary rows, so element (ia, jb) is the fitted integral (ia|jb). This
  // needs b_ov as a row-major matrix of naux rows by nov columns.
  ri::detail::gemm(true, false, nov, nov, naux, 1.0, b_ov.data(), nov, b_ov.data(), nov, 0.0,
               out.ovov.data(), nov);
  out.t2.assign(nov * nov, 0.0);
  const auto row = [&](std::size_t ia) {
    // Undoes the compound index: with nvir = 3, ia = 7 gives i = 2 and a = 1.
    const std::size_t i = ia / nvir, a = ia % nvir;
    // Occupied indices count from the first active orbital and are shifted by frozen_core;
    // virtuals start at nocc, which includes the frozen orbitals.
    const double eia = eps[frozen_core + i] - eps[nocc + a];
    for (std::size_t j = 0; j < n_act; ++j)
      for (std::size_t b = 0; b < nvir; ++b) {
        const std::size_t jb = j * nvir + b;
        out.t2[ia * nov + jb] =
            out.ovov[ia * nov + jb] / (eia + eps[frozen_core + j] - eps[nocc + b]);
      }
  };
  // Small cases stay serial: nov = 63 gives 3969 elements, nov = 64 gives 4096 and goes parallel.
  // Rows can run at once because each writes only its own stretch of t2.
  if (nov * nov > 4095) {
    core::pool::parallel_for(0, nov, 1, row);
  } else {
    for (std::size_t ia = 0; ia < nov; ++ia) row(ia);
  }
  return out;
}

// The occupied block carries a minus sign and the virtual block does not. Both traces sum the same
// terms, so they cancel and the correction moves electrons without changing their number.
std::pair<Mat, Mat> build_mp2_density(const std::vector<double>& t2, std::uint64_t n_act,
                                      std::uint64_t nvir) {
  const std::size_t no = n_act, nv = nvir, nov = no * nv;
  Mat p_oo = Mat::Zero(static_cast<Eigen::Index>(no), static_cast<Eigen::Index>(no));
  Mat p_vv = Mat::Zero(static_cast<Eigen::Index>(nv), static_cast<Eigen::Index>(nv));
  const auto t = [&](std::size_t i, std::size_t a, std::size_t j, std::size_t b) {
    return t2[(i * nv + a) * nov + j * nv + b];
  };
  for (std::size_t i = 0; i < no; ++i)
    for (std::size_t j = 0; j < no; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < no; ++k)
        for (std::size_t a = 0; a < nv; ++a)
          for (std::size_t b = 0; b < nv; ++b)
            s += t(i, a, k, b) * (2.0 * t(j, a, k, b) - t(j, b, k, a));
      p_oo(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = -s;
    }
  for (std::size_t a = 0; a < nv; ++a)
    for (std::size_t b = 0; b < nv; ++b) {
      double s = 0.0;
      for (std::size_t i = 0; i < no; ++i)
        for (std::size_t j = 0; j < no; ++j)
          for (std::size_t c = 0; c < nv; ++c)
            s += t(i, a, j, c) * (2.0 * t(i, b, j, c) - t(i, c, j, b));
      p_vv(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = s;
    }
  return {std::move(p_oo), std::move(p_vv)};
}

}  // namespace quelix::mp2
