// Cost of an analytic closed-shell SCF gradient against the SCF energy it differentiates.
//
//   bench_gradient [--xyz FILE] [--basis NAME] [--threads T] [--reps R]
//                  [--functional NAME] [--jk direct|df] [--json 1]
//                  [--energy-conv E] [--density-conv D]
//       Runs the closed-shell SCF (energy 1e-8, density 1e-6, SAD guess; --energy-conv
//       and --density-conv tighten them, e.g. to compare two builds' gradients without
//       the spread of where each SCF happened to stop) and then its
//       analytic gradient on a pool of T threads (default 8), R times (default 1), and
//       prints both wall times, their ratio and the gradient. Without --functional the
//       SCF is Hartree-Fock, with one it is Kohn-Sham (default grid). --jk df fits J and
//       K with def2-universal-jkfit; the closed-shell Kohn-Sham loop fits J (and the
//       exact exchange of a hybrid) whatever --jk says; a long-range-corrected hybrid
//       (e.g. HYB_GGA_XC_WB97X) takes its range-separated exchange from exact integrals,
//       as every driver that asks for a gradient runs it. --json 1 prints one JSON object
//       (times of every repetition, energy, gradient) instead of the table, for
//       bench/run. Default: acetone in def2-SVP, Hartree-Fock, direct.

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/gradient.hpp"
#include "quelix/scf/jk_fitting.hpp"
#include "quelix/scf/ks_gradient.hpp"
#include "quelix/scf/rhf.hpp"

#include "bench_timing.hpp"

using quelix_bench::now;

int main(int argc, char** argv) {
  namespace core = quelix::core;
  namespace scf = quelix::scf;
  core::init_threading();
  quelix_bench::RunOptions o;
  o.xyz = std::string(QUELIX_BENCH_MOLECULES) + "/acetone.xyz";
  o.basis = "def2-svp";
  o.reps = 1;
  std::optional<std::string> functional;
  std::string jk = "direct";
  bool json = false;
  double energy_conv = 1e-8, density_conv = 1e-6;
  quelix_bench::OptionSetters setters = quelix_bench::run_option_setters(o);
  setters["--functional"] = [&](const std::string& v) { functional = v; };
  setters["--jk"] = [&](const std::string& v) { jk = v; };
  setters["--json"] = [&](const std::string& v) { json = v != "0"; };
  setters["--energy-conv"] = [&](const std::string& v) { energy_conv = std::stod(v); };
  setters["--density-conv"] = [&](const std::string& v) { density_conv = std::stod(v); };
  quelix_bench::parse_options(argc, argv,
                              "bench_gradient [--xyz FILE] [--basis NAME] [--threads T] [--reps R] "
                              "[--functional NAME] [--jk direct|df] [--json 1] [--energy-conv E] "
                              "[--density-conv D]",
                              setters);
  if (jk != "direct" && jk != "df") {
    std::fprintf(stderr, "--jk takes direct or df (got %s)\n", jk.c_str());
    return 2;
  }
  std::ifstream in(o.xyz);
  std::stringstream text;
  text << in.rdbuf();
  const core::Molecule mol = core::Molecule::parse_xyz(text.str(), 0, 1);
  return core::pool::with_threads(o.threads, [&] {
    const auto pb = quelix::integrals::PreparedBasis::create(mol, core::bundled(o.basis));
    const auto op = quelix::integrals::Operator::coulomb();
    const auto bounds = quelix::jk::SchwarzBounds::compute(op, pb);
    scf::RhfConfig cfg;
    cfg.energy_conv = energy_conv;
    cfg.density_conv = density_conv;
    cfg.functional = functional;
    cfg.keep_fitting_store = true;  // as the drivers that take a gradient run it
    // A long-range exchange part is differentiable only when the SCF takes it from exact
    // integrals, as every driver that asks for a gradient runs it; no effect otherwise.
    cfg.exact_range_separated = true;
    if (jk == "df") {
      cfg.df_j_aux = "def2-universal-jkfit";
      cfg.df_k_aux = "def2-universal-jkfit";
    }
    std::vector<double> t_scf, t_grad;
    scf::ScfResult r;
    quelix::Mat g;
    for (int rep = 0; rep < o.reps; ++rep) {
      double t0 = now();
      r = scf::solve_rhf(core::ParallelContext{}, mol, pb, op, bounds, cfg);
      t_scf.push_back(now() - t0);
      t0 = now();
      if (functional) {
        g = scf::ks_gradient_closed(mol, pb, op, bounds, scf::KsGradientSettings::from_config(cfg),
                                    r, nullptr);
      } else {
        g = scf::rhf_gradient(mol, pb, op, bounds, r, nullptr,
                              scf::jk_fitting(cfg, scf::ExchangeMix{}, true, false));
      }
      t_grad.push_back(now() - t0);
    }
    if (json) {
      auto list = [](const std::vector<double>& v) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i)
          s += (i ? ", " : "") + std::to_string(v[i]);
        return s + "]";
      };
      std::printf("{\"nbf\": %zu, \"energy\": %.12f, \"iterations\": %llu, \"converged\": %s, "
                  "\"scf_seconds\": %s, \"gradient_seconds\": %s, \"gradient\": [",
                  pb.nbasis, r.energy, static_cast<unsigned long long>(r.iterations),
                  r.converged ? "true" : "false", list(t_scf).c_str(), list(t_grad).c_str());
      for (Eigen::Index a = 0; a < g.rows(); ++a)
        std::printf("%s[%.12e, %.12e, %.12e]", a ? ", " : "", g(a, 0), g(a, 1), g(a, 2));
      std::printf("]}\n");
      return 0;
    }
    const double ts = quelix_bench::median(t_scf), tg = quelix_bench::median(t_grad);
    std::printf("%s/%s/%s/%s nbf %zu threads %d: SCF %.3f s (E = %.10f, %llu iterations), "
                "gradient %.3f s, ratio %.2f\n",
                o.xyz.c_str(), o.basis.c_str(), functional.value_or("hf").c_str(), jk.c_str(),
                pb.nbasis, o.threads, ts, r.energy, static_cast<unsigned long long>(r.iterations),
                tg, tg / ts);
    for (Eigen::Index a = 0; a < g.rows(); ++a)
      std::printf("  %3ld %16.10f %16.10f %16.10f\n", static_cast<long>(a), g(a, 0), g(a, 1), g(a, 2));
    return 0;
  });
}
