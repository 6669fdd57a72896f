// Rate of the coupled-cluster particle-particle ladder against the machine's DGEMM rate.
//
//   bench_cc [--nocc N] [--nvir V] [--threads T] [--reps R]
//       Times the ladder contraction r[i,j,a,b] = sum_cd tau[i,j,c,d] w[a,b,c,d] as the
//       drivers make it (one einsum_binary_batched call, defaults: formamide in cc-pVDZ,
//       12 occupied and 45 virtual orbitals) R times (default 5) on a pool of T threads
//       (default 8), and one DGEMM of the same m x n x k product on the same pool, split
//       in row bands of one BLAS thread each. The ratio is the fraction of DGEMM speed
//       the ladder reaches.

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/tensors/einsum.hpp"

#include "bench_timing.hpp"

using quelix_bench::now;
using quelix_bench::median;

int main(int argc, char** argv) {
  quelix::core::init_threading();
  std::size_t no = 12, nv = 45, reps = 5;
  int threads = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::size_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--nocc") no = v;
    else if (a == "--nvir") nv = v;
    else if (a == "--threads") threads = static_cast<int>(v);
    else if (a == "--reps") reps = v;
  }
  using quelix::tensors::Tensor;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-0.05, 0.05);
  Tensor tau, w;
  tau.shape = {no, no, nv, nv};
  w.shape = {nv, nv, nv, nv};
  tau.data.resize(no * no * nv * nv);
  w.data.resize(nv * nv * nv * nv);
  for (double& x : tau.data) x = u(rng);
  for (double& x : w.data) x = u(rng);
  const std::size_t m = no * no, n = nv * nv, k = nv * nv;
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  std::vector<double> t_ladder, t_gemm;
  double check = 0.0;
  std::vector<double> c(m * n);
  quelix::core::pool::with_threads(threads, [&] {
    for (std::size_t r = 0; r < reps; ++r) {
      const double t0 = now();
      const Tensor out = quelix::tensors::einsum_binary_batched(
          tau.view(), {}, {0, 1}, {2, 3}, w.view(), {}, {0, 1}, {2, 3}, {no, no, nv, nv}, 1.0);
      t_ladder.push_back(now() - t0);
      check = out.data[0];
      const std::size_t band = std::max<std::size_t>(1, (m + threads - 1) / threads);
      const double t1 = now();
      quelix::core::pool::parallel_for(0, (m + band - 1) / band, 1, [&](std::size_t b) {
        const std::size_t r0 = b * band, rows = std::min(band, m - r0);
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
                    static_cast<int>(n), static_cast<int>(k), 1.0, tau.data.data() + r0 * k,
                    static_cast<int>(k), w.data.data(), static_cast<int>(k), 0.0,
                    c.data() + r0 * n, static_cast<int>(n));
      });
      t_gemm.push_back(now() - t1);
    }
  });
  const double tl = median(t_ladder), tg = median(t_gemm);
  std::printf("nocc=%zu nvir=%zu threads=%d (m=%zu n=%zu k=%zu)\n", no, nv, threads, m, n, k);
  std::printf("pp ladder %.4f s (%.2f GFLOP/s), DGEMM %.4f s (%.2f GFLOP/s), ratio %.2f, "
              "check %.3e vs %.3e\n",
              tl, flops / tl * 1e-9, tg, flops / tg * 1e-9, tg / tl, check, c[0]);
  return 0;
}
