// Rate of the RI-MP2 pair-energy assembly against the machine's DGEMM rate.
//
//   bench_mp2 [--naux P] [--nocc N] [--nvir V] [--threads T] [--reps R]
//       Builds a random dressed band of P rows and N*V columns (defaults: pyridine in
//       cc-pVDZ with cc-pVDZ-RI: 520, 21, 88) and times the closed-shell pair energies
//       (one (ia|jb) block per occupied orbital, then the denominators) R times (default
//       5) on a pool of T threads (default 8). The reference rate is that of one DGEMM
//       of the same total size per task, run the same way: the ratio is the fraction of
//       DGEMM speed the assembly reaches, denominators included.

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/mp2/rimp2.hpp"

#include "bench_timing.hpp"

using quelix_bench::now;
using quelix_bench::median;

int main(int argc, char** argv) {
  quelix::core::init_threading();  // one BLAS thread per pool task, as in the module
  std::size_t naux = 520, nocc = 21, nvir = 88, reps = 5;
  int threads = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::size_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--naux") naux = v;
    else if (a == "--nocc") nocc = v;
    else if (a == "--nvir") nvir = v;
    else if (a == "--threads") threads = static_cast<int>(v);
    else if (a == "--reps") reps = v;
  }
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-0.05, 0.05);
  quelix::Mat band(static_cast<Eigen::Index>(naux), static_cast<Eigen::Index>(nocc * nvir));
  for (Eigen::Index k = 0; k < band.size(); ++k) band.data()[k] = u(rng);
  std::vector<double> eps(nocc + nvir);
  for (std::size_t i = 0; i < nocc; ++i) eps[i] = -1.0 + 0.02 * static_cast<double>(i);
  for (std::size_t a = 0; a < nvir; ++a) eps[nocc + a] = 0.1 + 0.05 * static_cast<double>(a);

  // The assembly forms sum_i nvir x (nocc - i) nvir x naux products.
  const double flops = 2.0 * static_cast<double>(naux) * static_cast<double>(nvir * nvir) *
                       static_cast<double>(nocc * (nocc + 1) / 2);
  std::vector<double> t_mp2, t_gemm;
  double e = 0.0;
  quelix::core::pool::with_threads(threads, [&] {
    for (std::size_t r = 0; r < reps; ++r) {
      const double t0 = now();
      e = quelix::mp2::spin_components_from_b_ov(band, eps, nocc, nvir, 0, nocc).e_corr;
      t_mp2.push_back(now() - t0);
      // Reference: the same products as plain DGEMMs, one task per occupied orbital.
      const double t1 = now();
      quelix::core::pool::parallel_for(0, nocc, 1, [&](std::size_t i) {
        const std::size_t ncol = (nocc - i) * nvir;
        std::vector<double> k(nvir * ncol);
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(nvir),
                    static_cast<int>(ncol), static_cast<int>(naux), 1.0, band.data() + i * nvir,
                    static_cast<int>(nocc * nvir), band.data() + i * nvir,
                    static_cast<int>(nocc * nvir), 0.0, k.data(), static_cast<int>(ncol));
      });
      t_gemm.push_back(now() - t1);
    }
  });
  const double tm = median(t_mp2), tg = median(t_gemm);
  std::printf("naux=%zu nocc=%zu nvir=%zu threads=%d\n", naux, nocc, nvir, threads);
  std::printf("pair energies %.4f s (%.2f GFLOP/s), DGEMM only %.4f s (%.2f GFLOP/s), "
              "ratio %.2f, e_corr %.6e\n",
              tm, flops / tm * 1e-9, tg, flops / tg * 1e-9, tg / tm, e);
  return 0;
}
