// Four-centre Coulomb quartets per angular-momentum class: the library's code against the
// own kernel, one thread.
//
//   bench_eri4 [--xyz FILE] [--basis NAME] [--thresh T] [--min-ms M] [--only CLASS] [--split 1]
//       For the molecule in FILE (default bench/molecules/acetone.xyz) in NAME (default
//       def2-svp) takes every unique quartet (a >= b, c >= d, ab >= cd) whose Schwarz
//       product is at least T (default 1e-12; the direct build's density-weighted test
//       keeps fewer), groups them by class (la lb|lc ld) in the order the build asks for
//       them, and times each class with both evaluations (the fastest of seven rounds in
//       which the two take turns, each round at least M/7 ms, default 30). Prints per class: quartets, primitive quartets, the library's
//       and the own time per pass (ms) and their ratio, the largest absolute difference;
//       then the totals. --only restricts the table to one class (e.g. ppss);
//       --split 1 gives a row per class and primitive-quartet count (1, 2-4, 5 or more).

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quelix/core/bundled.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/schwarz.hpp"

namespace {

namespace core = quelix::core;
namespace integrals = quelix::integrals;
using Clock = std::chrono::steady_clock;

struct Quartet {
  std::uint32_t a, b, c, d;
};

double run(integrals::Engine& e, const integrals::PreparedBasis& pb, const std::vector<Quartet>& qs,
           double& checksum) {
  double s = 0.0;
  for (const Quartet& q : qs) {
    const auto blk = e.compute_quartet(pb, q.a, q.b, q.c, q.d);
    if (!blk.empty()) s += blk[0];
  }
  checksum += s;
  return s;
}

// Milliseconds of one pass over `qs` with each engine: the fastest of seven rounds, the
// two engines taking turns within a round, each round at least min_ms / 7 per engine.
std::pair<double, double> time_pair(integrals::Engine& lib, integrals::Engine& own,
                                    const integrals::PreparedBasis& pb, const std::vector<Quartet>& qs,
                                    double min_ms) {
  double sink = 0.0;
  run(lib, pb, qs, sink);  // warm the pair data and buffers
  run(own, pb, qs, sink);
  double best[2] = {INFINITY, INFINITY};
  integrals::Engine* engines[2] = {&lib, &own};
  for (int round = 0; round < 7; ++round)
    for (int k = 0; k < 2; ++k) {
      int passes = 0;
      const auto t0 = Clock::now();
      double ms = 0.0;
      do {
        run(*engines[k], pb, qs, sink);
        ++passes;
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      } while (ms < min_ms / 7);
      best[k] = std::min(best[k], ms / passes);
    }
  if (sink == 12345.678) std::printf(" ");
  return {best[0], best[1]};
}

}  // namespace

int main(int argc, char** argv) {
  std::string xyz = QUELIX_BENCH_MOLECULES "/acetone.xyz";
  std::string basis_name = "def2-svp";
  double thresh = 1e-12, min_ms = 30.0;
  std::string only;  // one class, e.g. "ppss"
  bool split = false;  // rows per primitive-quartet bucket too
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--xyz") xyz = v;
    else if (k == "--basis") basis_name = v;
    else if (k == "--thresh") thresh = std::atof(v.c_str());
    else if (k == "--min-ms") min_ms = std::atof(v.c_str());
    else if (k == "--only") only = v;
    else if (k == "--split") split = v == "1";
    else {
      std::fprintf(stderr, "usage: bench_eri4 [--xyz FILE] [--basis NAME] [--thresh T] [--min-ms M] [--only CLASS] [--split 1]\n");
      return 2;
    }
  }
  const core::Molecule mol = core::Molecule::load_xyz_with_charge(xyz, 0, 1);
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled(basis_name));
  const quelix::Mat q = integrals::schwarz(integrals::Operator::coulomb(), pb);
  const std::size_t n = pb.nshells;
  // Class (la, lb, lc, ld) and primitive-quartet bucket (0: one, 1: two to four, 2: more).
  std::map<std::array<int, 5>, std::vector<Quartet>> classes;
  std::map<std::array<int, 5>, double> prims;
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b <= a; ++b)
      for (std::size_t c = 0; c <= a; ++c)
        for (std::size_t d = 0; d <= (c == a ? b : c); ++d) {
          if (q(a, b) * q(c, d) < thresh) continue;
          const std::size_t np = pb.shell_exponents[a].size() * pb.shell_exponents[b].size() *
                                 pb.shell_exponents[c].size() * pb.shell_exponents[d].size();
          const int bucket = !split ? 0 : np == 1 ? 0 : np <= 4 ? 1 : 2;
          const std::array<int, 5> cls = {pb.shell_l[a], pb.shell_l[b], pb.shell_l[c], pb.shell_l[d], bucket};
          classes[cls].push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b),
                                  static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(d)});
          prims[cls] += static_cast<double>(np);
        }
  integrals::Engine lib = integrals::Engine::new_2e(integrals::Operator::coulomb(), pb, integrals::kDefaultPrecision);
  integrals::Engine own = integrals::Engine::new_2e(integrals::Operator::coulomb(), pb, integrals::kDefaultPrecision);
  lib.use_own_kernel(false);
  own.use_own_kernel(true, true);  // also the quartets the build leaves to the library
  std::printf("%s / %s: %zu shells, nbf %zu, Schwarz threshold %g\n", xyz.c_str(), basis_name.c_str(), n,
              pb.nbasis, thresh);
  std::printf("| class | quartets | prim. quartets | library ms | own ms | own/library | max |diff| |\n");
  std::printf("|:---|---:|---:|---:|---:|---:|---:|\n");
  double tl = 0.0, to = 0.0;
  const char* am = "spdfghi";
  std::size_t nq = 0;
  for (const auto& [cls, qs] : classes) {
    const std::string name = {am[cls[0]], am[cls[1]], am[cls[2]], am[cls[3]]};
    if (!only.empty() && name != only) continue;
    double diff = 0.0;
    for (const Quartet& x : qs) {
      const auto r = lib.compute_quartet(pb, x.a, x.b, x.c, x.d);
      const std::vector<double> want(r.begin(), r.end());
      const auto g = own.compute_quartet(pb, x.a, x.b, x.c, x.d);
      if (g.size() != want.size()) {
        diff = INFINITY;
        continue;
      }
      for (std::size_t k = 0; k < g.size(); ++k) diff = std::max(diff, std::abs(g[k] - want[k]));
    }
    const auto [ml, mo] = time_pair(lib, own, pb, qs, min_ms);
    tl += ml;
    to += mo;
    nq += qs.size();
    static const char* const buckets[3] = {"", " 2-4", " 5+"};
    std::printf("| (%c%c|%c%c)%s | %zu | %.0f | %.3f | %.3f | %.2f | %.1e |\n", am[cls[0]], am[cls[1]], am[cls[2]],
                am[cls[3]], split ? (cls[4] == 0 ? " 1" : buckets[cls[4]]) : "", qs.size(), prims[cls], ml, mo,
                mo / ml, diff);
  }
  std::printf("| all | %zu | | %.3f | %.3f | %.2f | |\n", nq, tl, to, to / tl);
  return 0;
}
