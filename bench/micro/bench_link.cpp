// One exchange build of LinK beside the direct exchange-only and combined builds, on the
// same density.
//
//   bench_link [--xyz FILE] [--basis NAME] [--threads T] [--reps R] [--thresh T]
//              [--only link|direct-k|direct-jk]
//       Builds K of the core-Hamiltonian guess density of FILE (default
//       bench/molecules/alkane_c8.xyz) in NAME (default cc-pvdz) at threshold T (default
//       the SCF's 1e-12), R times each (default 3, every LinK build a full one) on T
//       threads (default 8), and prints every build's wall time, their medians, the
//       quartet counts and E_K = tr(D K)/4 of each (--only: that builder alone).

#include <cstdio>
#include <cstdlib>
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
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/link_k.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/guess.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;

struct Args : quelix_bench::RunOptions {
  double thresh = 1e-12;
  std::string only;
};

Args parse(int argc, char** argv) {
  Args a;
  a.xyz = QUELIX_BENCH_MOLECULES "/alkane_c8.xyz";
  quelix_bench::OptionSetters setters = quelix_bench::run_option_setters(a);
  setters["--thresh"] = [&](const std::string& v) { a.thresh = std::stod(v); };
  setters["--only"] = [&](const std::string& v) { a.only = v; };
  quelix_bench::parse_options(argc, argv, "bench_link [--xyz FILE] [--basis NAME] [--threads T] [--reps R] [--thresh T] [--only NAME]", setters);
  return a;
}

template <class Build>
void run(const char* name, int reps, const Mat& d, Build&& build) {
  std::vector<double> times;
  Mat k;
  std::uint64_t count = 0;
  for (int r = 0; r < reps; ++r) {
    k = Mat::Zero(d.rows(), d.cols());
    const double s = quelix_bench::now();
    count = build(k);
    times.push_back(quelix_bench::now() - s);
    std::printf("%s build %d: %.3f s\n", name, r + 1, times.back());
  }
  std::printf("%s: median build %.3f s, quartets %llu, E_K %.12f\n", name, quelix_bench::median(times),
              static_cast<unsigned long long>(count), 0.25 * k.cwiseProduct(d).sum());
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  const core::Molecule mol = core::Molecule::load_xyz_with_charge(a.xyz, 0, 1);
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled(a.basis));
  const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  const Mat d = quelix::scf::hcore_guess(integrals::overlap(basis), integrals::kinetic(basis) + integrals::nuclear(basis),
                                         static_cast<std::uint64_t>(mol.nelec() / 2));
  std::printf("%s / %s: nbf %zu, %d threads\n", a.xyz.c_str(), a.basis.c_str(), basis.nbasis, a.threads);
  const core::ParallelContext ctx{};
  core::pool::with_threads(a.threads, [&] {
    constexpr std::uint64_t kBudget = 1ull << 32;
    if (a.only.empty() || a.only == "link") {
      jk::LinkK b(ctx, basis, bounds, integrals::Operator::coulomb(), a.thresh, kBudget);
      run("link", a.reps, d, [&](Mat& k) {
        b.reset();
        b.update_density(d);
        return b.build(d, k);
      });
    }
    if (a.only.empty() || a.only == "direct-k") {
      jk::DirectK b(ctx, basis, bounds, a.thresh, kBudget);
      run("direct-k", a.reps, d, [&](Mat& k) { return b.build(d, k); });
    }
    if (a.only.empty() || a.only == "direct-jk") {
      jk::DirectJK b(ctx, basis, bounds, a.thresh, kBudget);
      run("direct-jk", a.reps, d, [&](Mat& k) {
        Mat j = Mat::Zero(d.rows(), d.cols());
        return b.build(d, j, k);
      });
    }
    return 0;
  });
  return 0;
}
