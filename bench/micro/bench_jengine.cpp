// One Coulomb build beside a pluggable exchange builder, the J-engine against the
// four-index PairScreenedJ, on the same density and pool.
//
//   bench_jengine [--xyz FILE] [--basis NAME] [--threads T] [--reps R] [--step S] [--thresh T]
//                 [--only j-engine|pair-screened]
//       Builds J of the core-Hamiltonian guess density of FILE (default
//       bench/molecules/alkane_c16.xyz) in NAME (default cc-pvdz) at threshold T (default
//       the SCF's 1e-12) with both builders, R times each (default 3) on T threads (default 8), and
//       prints the set-up time, every build's wall time, their medians, the pair/quartet
//       counts and E_J = tr(D J)/2 of each (--only: that builder alone). With S > 0 the builds use
//       S times the density instead (the size of a late SCF difference build).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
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
#include "quelix/jk/j_engine.hpp"
#include "quelix/jk/pair_screened_j.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/guess.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;

struct Args : quelix_bench::RunOptions {
  double step = 0.0;
  double thresh = 1e-12;
  std::string only;  // "j-engine" or "pair-screened": that builder alone
};

Args parse(int argc, char** argv) {
  Args a;
  a.xyz = QUELIX_BENCH_MOLECULES "/alkane_c16.xyz";
  quelix_bench::OptionSetters setters = quelix_bench::run_option_setters(a);
  setters["--step"] = [&](const std::string& v) { a.step = std::stod(v); };
  setters["--thresh"] = [&](const std::string& v) { a.thresh = std::stod(v); };
  setters["--only"] = [&](const std::string& v) { a.only = v; };
  quelix_bench::parse_options(argc, argv, "bench_jengine [--xyz FILE] [--basis NAME] [--threads T] [--reps R] [--step S] [--thresh T] [--only NAME]", setters);
  return a;
}

template <class Builder>
void run(const char* name, const Args& a, const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
         const jk::SchwarzBounds& bounds, const Mat& d) {
  const double t0 = quelix_bench::now();
  Builder b(ctx, basis, bounds, a.thresh, 1ull << 32);
  const double setup = quelix_bench::now() - t0;
  std::vector<double> times;
  Mat j;
  std::uint64_t count = 0;
  for (int r = 0; r < a.reps; ++r) {
    j = Mat::Zero(d.rows(), d.cols());
    const double s = quelix_bench::now();
    count = b.build(d, j);
    if constexpr (std::is_same_v<Builder, jk::JEngine>) count = b.last_pair_count();
    times.push_back(quelix_bench::now() - s);
    std::printf("%s build %d: %.3f s\n", name, r + 1, times.back());
  }
  std::printf("%s: set-up %.3f s, median build %.3f s, count %llu, E_J %.12f\n", name, setup,
              quelix_bench::median(times), static_cast<unsigned long long>(count), 0.5 * j.cwiseProduct(d).sum());
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  const core::Molecule mol = core::Molecule::load_xyz_with_charge(a.xyz, 0, 1);
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled(a.basis));
  const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  Mat d = quelix::scf::hcore_guess(integrals::overlap(basis), integrals::kinetic(basis) + integrals::nuclear(basis),
                                   static_cast<std::uint64_t>(mol.nelec() / 2));
  if (a.step > 0.0) d *= a.step;
  std::printf("%s / %s: nbf %zu, %d threads\n", a.xyz.c_str(), a.basis.c_str(), basis.nbasis, a.threads);
  const core::ParallelContext ctx{};
  core::pool::with_threads(a.threads, [&] {
    if (a.only.empty() || a.only == "j-engine") run<jk::JEngine>("j-engine", a, ctx, basis, bounds, d);
    if (a.only.empty() || a.only == "pair-screened") run<jk::PairScreenedJ>("pair-screened", a, ctx, basis, bounds, d);
    return 0;
  });
  return 0;
}
