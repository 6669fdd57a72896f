// Cost of an analytic RHF gradient against the SCF energy it differentiates.
//
//   bench_gradient [--xyz FILE] [--basis NAME] [--threads T]
//       Runs the closed-shell SCF (energy 1e-8, density 1e-6, SAD guess) and then
//       rhf_gradient on a pool of T threads (default 8) and prints both wall times, their
//       ratio and the gradient. Default: acetone in def2-SVP.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/gradient.hpp"
#include "quelix/scf/rhf.hpp"

#include "bench_timing.hpp"

using quelix_bench::now;

int main(int argc, char** argv) {
  namespace core = quelix::core;
  namespace scf = quelix::scf;
  core::init_threading();
  std::string xyz = std::string(QUELIX_BENCH_MOLECULES) + "/acetone.xyz";
  std::string basis_name = "def2-svp";
  int threads = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--xyz") xyz = argv[i + 1];
    else if (a == "--basis") basis_name = argv[i + 1];
    else if (a == "--threads") threads = std::atoi(argv[i + 1]);
  }
  std::ifstream in(xyz);
  std::stringstream text;
  text << in.rdbuf();
  const core::Molecule mol = core::Molecule::parse_xyz(text.str(), 0, 1);
  return core::pool::with_threads(threads, [&] {
    const auto pb = quelix::integrals::PreparedBasis::create(mol, core::bundled(basis_name));
    const auto op = quelix::integrals::Operator::coulomb();
    const auto bounds = quelix::jk::SchwarzBounds::compute(op, pb);
    scf::RhfConfig cfg;
    cfg.energy_conv = 1e-8;
    cfg.density_conv = 1e-6;
    double t0 = now();
    const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, mol, pb, op, bounds, cfg);
    const double t_scf = now() - t0;
    t0 = now();
    const quelix::Mat g = scf::rhf_gradient(mol, pb, op, bounds, r, nullptr);
    const double t_grad = now() - t0;
    std::printf("%s/%s nbf %zu threads %d: SCF %.3f s (E = %.10f, %llu iterations), gradient %.3f s, "
                "ratio %.2f\n",
                xyz.c_str(), basis_name.c_str(), pb.nbasis, threads, t_scf, r.energy,
                static_cast<unsigned long long>(r.iterations), t_grad, t_grad / t_scf);
    for (Eigen::Index a = 0; a < g.rows(); ++a)
      std::printf("  %3ld %16.10f %16.10f %16.10f\n", static_cast<long>(a), g(a, 0), g(a, 1), g(a, 2));
    return 0;
  });
}
