// Eigenpotential RPA against the untruncated RI-dRPA on the same RI factor.
//
//   bench_pdep [--waters 1,2,4,8] [--threads T]
//       For each size, the first waters of water16.xyz in cc-pVDZ / cc-pVDZ-RI: RHF,
//       the RI intermediates, then the eigenpotential energy (static eigensolve and
//       frequency stage, truncation 1e-4) and the dense RI-dRPA energy on the same
//       40-node Gauss-Legendre rule, each timed on a pool of T threads (default 8).
//       Prints one Markdown row per size.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/rpa/diagnostics.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/scf/rhf.hpp"

#include "bench_timing.hpp"

using quelix_bench::now;

namespace {

std::string cluster(int n) {
  std::ifstream in(std::string(QUELIX_BENCH_MOLECULES) + "/water16.xyz");
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  std::string text = std::to_string(3 * n) + "\n\n";
  for (int i = 0; i < 3 * n && std::getline(in, line); ++i) text += line + "\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  namespace core = quelix::core;
  namespace rpa = quelix::rpa;
  core::init_threading();
  std::vector<int> sizes{1, 2, 4, 8};
  int threads = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--threads") threads = std::atoi(argv[i + 1]);
    if (a == "--waters") {
      sizes.clear();
      std::stringstream s(argv[i + 1]);
      for (std::string t; std::getline(s, t, ',');) sizes.push_back(std::atoi(t.c_str()));
    }
  }
  std::printf("| waters | naux | nov | M kept | E_RPA (PDEP) | E_RPA (dense) | diff | PDEP s | dense s | ratio |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  return core::pool::with_threads(threads, [&] {
    for (const int n : sizes) {
      const core::Molecule mol = core::Molecule::parse_xyz(cluster(n), 0, 1);
      const auto basis = quelix::integrals::PreparedBasis::create(mol, core::bundled("cc-pvdz"));
      const auto aux = quelix::integrals::PreparedBasis::create(mol, core::bundled("cc-pvdz-ri"));
      const auto op = quelix::integrals::Operator::coulomb();
      const auto schwarz = quelix::jk::SchwarzBounds::compute(op, basis);
      quelix::scf::RhfConfig cfg;
      cfg.energy_conv = 1e-8;
      cfg.density_conv = 1e-6;
      const auto ref = quelix::scf::solve_rhf(core::ParallelContext{}, mol, basis, op, schwarz, cfg);
      const auto ri = quelix::ri::compute_rpa_intermediates(mol, basis, aux, op, ref, {});
      rpa::PdepRpaOptions o;
      o.n_quad = 40;
      const double t0 = now();
      const auto r = rpa::run_pdep_rpa_from_intermediates(ri, mol, basis, aux, op, ref, o);
      const double t1 = now();
      const std::vector<double> occ(ref.eps.begin(), ref.eps.begin() + static_cast<long>(ri.nocc));
      const std::vector<double> vir(ref.eps.begin() + static_cast<long>(ri.nocc), ref.eps.end());
      const double dense = rpa::ri_drpa_energy(ri, occ, vir, r.quad_freqs, r.quad_weights);
      const double t2 = now();
      std::printf("| %d | %llu | %lld | %llu | %.8f | %.8f | %.1e | %.3f | %.3f | %.2f |\n", n,
                  static_cast<unsigned long long>(ri.naux), static_cast<long long>(ri.b_ov.cols()),
                  static_cast<unsigned long long>(r.n_eigenpotentials), r.e_rpa, dense,
                  r.e_rpa - dense, t1 - t0, t2 - t1, (t1 - t0) / (t2 - t1));
      std::fflush(stdout);
    }
    return 0;
  });
}
