// Wall time of the Kohn-Sham exchange-correlation set-up (grid, partition weights,
// batches and basis values) and of one V_xc build, on a fixed density.
//
//   bench_ksxc [--functional F] [--basis B] [--reps N] [--threads T] FILE.xyz ...
//       For every XYZ file: builds the closed-shell contribution on the default grid
//       (timed once), then N builds of V_xc and E_xc from the density 2 C C^T of
//       pseudo-random occupied coefficients C (timed each; the fastest is printed).
//       Prints one line per molecule: name, nbf, grid points, set-up seconds, V_xc
//       seconds, E_xc and the sum of V_xc's elements; with QUELIX_SCF_TIMING=1 also
//       the phase lines of the set-up and the V_xc builds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/dft/ks.hpp"

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  quelix::core::init_threading();
  std::string functional = "PBE";
  std::string basis_name = "def2-svp";
  int reps = 3;
  int threads = 8;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--functional" && i + 1 < argc)
      functional = argv[++i];
    else if (a == "--basis" && i + 1 < argc)
      basis_name = argv[++i];
    else if (a == "--reps" && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else
      files.push_back(a);
  }
  std::printf("# molecule nbf npts setup_s vxc_s exc sum_v\n");
  for (const std::string& path : files) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const quelix::core::Molecule mol = quelix::core::Molecule::parse_xyz(text.str(), 0, 1);
    const quelix::core::BasisSet basis = quelix::core::bundled(basis_name);
    quelix::core::pool::with_threads(threads, [&] {
      const auto t0 = std::chrono::steady_clock::now();
      const quelix::dft::KsXc ks(mol, basis, functional);
      const double setup = seconds(t0);
      // Functions per batch as screened by the shell extents and after the values
      // were seen, and the flops of the two products of one V_xc build.
      const auto shells = quelix::integrals::ao_grid::collect_shells(mol, basis);
      double flops = 0.0, nsum = 0.0, kept = 0.0;
      for (const quelix::dft::GridBatch& b : ks.batches().batches) {
        auto v = quelix::dft::eval_batch(ks.batches(), b, shells);
        std::vector<std::uint32_t> f = b.functions;
        quelix::dft::drop_insignificant(v, f);
        const double nf = static_cast<double>(f.size());
        flops += 4.0 * nf * nf * static_cast<double>(b.end - b.begin);
        nsum += static_cast<double>(b.functions.size());
        kept += nf;
      }
      const double nb = static_cast<double>(ks.batches().batches.size());
      std::fprintf(stderr, "batches %.0f, functions per batch %.1f by extent, %.1f kept, %.3g flops\n",
                   nb, nsum / nb, kept / nb, flops);
      const auto n = static_cast<Eigen::Index>(ks.nbf());
      std::mt19937_64 rng(7);
      std::uniform_real_distribution<double> u(-0.3, 0.3);
      quelix::Mat c(n, std::max<Eigen::Index>(1, n / 5));
      for (Eigen::Index i = 0; i < c.size(); ++i) c.data()[i] = u(rng);
      const quelix::Mat d = 2.0 * c * c.transpose();
      double best = 1e300, exc = 0.0, sum = 0.0;
      for (int r = 0; r < reps; ++r) {
        quelix::Mat f = quelix::Mat::Zero(n, n);
        const auto t1 = std::chrono::steady_clock::now();
        exc = ks.add_xc(d, f);
        best = std::min(best, seconds(t1));
        sum = f.sum();
      }
      std::printf("%s %lld %zu %.3f %.4f %.12f %.12e\n", path.c_str(), static_cast<long long>(n),
                  ks.grid().size(), setup, best, exc, sum);
    });
    // With QUELIX_SCF_TIMING=1: the set-up phases and the V_xc builds.
    quelix::core::report_phase_totals(path);
  }
  return 0;
}
