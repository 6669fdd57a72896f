// One seminumerical (COSX) exchange build at the default settings on the
// core-Hamiltonian guess density.
//
//   bench_cosx [--xyz FILE] [--basis NAME] [--threads T] [--reps R] [--save FILE] [--compare FILE]
//       Builds K of FILE (default bench/molecules/alkane_c8.xyz) in NAME (default cc-pvdz)
//       R times (default 1) on T threads (default 8) and prints the set-up time, every
//       build's wall time and E_K = -tr(D K)/4. --save writes K (raw doubles, row-major);
//       --compare reads such a file and prints the largest elementwise difference.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/jk/cosx_k.hpp"
#include "quelix/scf/guess.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;

struct Args : quelix_bench::RunOptions {
  std::string save, compare;
};

Args parse(int argc, char** argv) {
  Args a;
  a.xyz = QUELIX_BENCH_MOLECULES "/alkane_c8.xyz";
  a.reps = 1;
  quelix_bench::OptionSetters setters = quelix_bench::run_option_setters(a);
  setters["--save"] = [&](const std::string& v) { a.save = v; };
  setters["--compare"] = [&](const std::string& v) { a.compare = v; };
  quelix_bench::parse_options(argc, argv, "bench_cosx [--xyz FILE] [--basis NAME] [--threads T] [--reps R] [--save FILE] [--compare FILE]", setters);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  const core::Molecule mol = core::Molecule::load_xyz_with_charge(a.xyz, 0, 1);
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled(a.basis));
  const Mat d = quelix::scf::hcore_guess(integrals::overlap(basis), integrals::kinetic(basis) + integrals::nuclear(basis),
                                         static_cast<std::uint64_t>(mol.nelec() / 2));
  std::printf("%s / %s: nbf %zu, %d threads\n", a.xyz.c_str(), a.basis.c_str(), basis.nbasis, a.threads);
  const core::ParallelContext ctx{};
  Mat k = Mat::Zero(d.rows(), d.cols());
  core::pool::with_threads(a.threads, [&] {
    const double t0 = quelix_bench::now();
    auto cosx = jk::CosxK::create(ctx, mol, basis, jk::CosxSettings{}, 0);
    std::printf("set-up %.3f s, %zu points\n", quelix_bench::now() - t0, cosx->npoints());
    for (int r = 0; r < a.reps; ++r) {
      const double s = quelix_bench::now();
      cosx->build(d, k);
      std::printf("build %d: %.3f s\n", r + 1, quelix_bench::now() - s);
    }
    return 0;
  });
  std::printf("E_K %.12f\n", -0.25 * k.cwiseProduct(d).sum());
  const std::size_t n = static_cast<std::size_t>(k.size());
  if (!a.save.empty()) {
    std::ofstream out(a.save, std::ios::binary);
    out.write(reinterpret_cast<const char*>(k.data()), static_cast<std::streamsize>(n * sizeof(double)));
  }
  if (!a.compare.empty()) {
    std::vector<double> ref(n);
    std::ifstream in(a.compare, std::ios::binary);
    in.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(n * sizeof(double)));
    if (!in) {
      std::fprintf(stderr, "cannot read %zu values from %s\n", n, a.compare.c_str());
      return 1;
    }
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(k.data()[i] - ref[i]));
    std::printf("largest |K - K_ref| %.3e\n", worst);
  }
  return 0;
}
