// Wall time of amplitude-threshold local MP2 against canonical RI-MP2 on the same
// converged reference, the correlated step alone.
//
//   bench_lmp2 [--eps E] [--gate CAL] [--kappa K] [--threads T] [--basis B] [--aux A]
//              FILE.xyz ...
//       For every XYZ file: a density-fitted RHF (def2-universal-jkfit), then
//       amplitude_lmp2 (eps default 1e-4, no reference), the integral-direct
//       amplitude_lmp2_direct (its default locality settings) and ri_mp2, each timed once.
//       Prints one line per molecule: name, nbf, nocc, LMP2 seconds (assembly, solve),
//       direct LMP2 seconds, RI-MP2 seconds, the three correlation energies, the kept
//       fraction and the pair fraction, then the peak resident memory of each of the
//       three steps in MB (the process's high-water mark, reset before each step) and
//       the direct step's evaluated shell triples and strip bytes. --gate and --kappa turn on the pair gate and the
//       per-pair auxiliary truncation of both local drivers (default: off).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/local/local.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Resets the resident-memory high-water mark of this process (Linux).
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The resident-memory high-water mark in MB (VmHWM), 0 where it cannot be read.
double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  quelix::core::init_threading();
  double eps = 1e-4;
  std::optional<double> gate;
  std::optional<double> kappa;
  int threads = 8;
  std::string basis_name = "cc-pvdz";
  std::string aux_name = "cc-pvdz-ri";
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--eps" && i + 1 < argc)
      eps = std::strtod(argv[++i], nullptr);
    else if (a == "--gate" && i + 1 < argc)
      gate = std::strtod(argv[++i], nullptr);
    else if (a == "--kappa" && i + 1 < argc)
      kappa = std::strtod(argv[++i], nullptr);
    else if (a == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (a == "--basis" && i + 1 < argc)
      basis_name = argv[++i];
    else if (a == "--aux" && i + 1 < argc)
      aux_name = argv[++i];
    else
      files.push_back(a);
  }
  namespace mp2 = quelix::mp2;
  namespace local = quelix::local;
  namespace ri = quelix::ri;
  const auto op = quelix::integrals::Operator::coulomb();
  std::printf(
      "# molecule nbf nocc lmp2_s assemble_s solve_s direct_s rimp2_s e_lmp2 e_direct e_rimp2 "
      "keep pairs lmp2_mb direct_mb rimp2_mb direct_triples direct_strip_bytes\n");
  for (const std::string& path : files) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const quelix::core::Molecule mol = quelix::core::Molecule::parse_xyz(text.str(), 0, 1);
    quelix::core::pool::with_threads(threads, [&] {
      const auto basis =
          quelix::integrals::PreparedBasis::create(mol, quelix::core::bundled(basis_name));
      const auto aux =
          quelix::integrals::PreparedBasis::create(mol, quelix::core::bundled(aux_name));
      const auto schwarz = quelix::jk::SchwarzBounds::compute(op, basis);
      quelix::scf::RhfConfig cfg;
      cfg.df_j_aux = "def2-universal-jkfit";
      cfg.df_k_aux = "def2-universal-jkfit";
      cfg.energy_conv = 1e-8;
      cfg.density_conv = 1e-6;
      const auto scf =
          quelix::scf::solve_rhf(quelix::core::ParallelContext{}, mol, basis, op, schwarz, cfg);
      local::AmplitudeLmp2Options o;
      o.eps = eps;
      o.compute_reference = false;
      o.pair_gate_cal = gate;
      o.aux_tail_kappa = kappa;
      reset_peak_rss();
      auto t0 = std::chrono::steady_clock::now();
      const auto l = local::amplitude_lmp2(mol, basis, aux, op, scf, o);
      const double tl = seconds(t0);
      const double ml = peak_rss_mb();
      reset_peak_rss();
      t0 = std::chrono::steady_clock::now();
      const auto d = local::amplitude_lmp2_direct(mol, basis, aux, op, scf, o, {});
      const double td = seconds(t0);
      const double md = peak_rss_mb();
      reset_peak_rss();
      t0 = std::chrono::steady_clock::now();
      const auto r = mp2::ri_mp2(mol, basis, aux, op, scf, ri::RiMp2Config{});
      const double tr = seconds(t0);
      const double mr = peak_rss_mb();
      const std::string name = path.substr(path.find_last_of('/') + 1);
      std::printf(
          "%s %zu %llu %.3f %.3f %.3f %.3f %.3f %.10f %.10f %.10f %.4f %.4f %.0f %.0f %.0f %llu "
          "%llu\n",
          name.c_str(), basis.nbasis, static_cast<unsigned long long>(ri::closed_shell_nocc(mol)),
          tl, l.t_assemble_s, l.t_solve_s, td, tr, l.e_corr, d.base.e_corr, r.e_corr,
          l.keep_fraction, l.pair_fraction, ml, md, mr,
          static_cast<unsigned long long>(d.n_eri3_shell_triples),
          static_cast<unsigned long long>(d.strip_bytes));
      std::fflush(stdout);
    });
  }
  return 0;
}
