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
//       and the own time per pass (ms) and their ratio, the batch entry as the direct build
//       calls it (ms, and its ratio to the library), the largest absolute difference;
//       then the totals. --only restricts the table to one class (e.g. ppss);
//       --split 1 gives a row per class and primitive-quartet count (1, 2-4, 5 or more).
//       --profile E runs only evaluation E (library, own, batch) over all classes (with
//       --split 1 the quartets of one to four primitive quartets), 20 passes, for a profiler.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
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

// The quartets through the batch entry, in pieces of the size the direct build hands over.
struct BatchInput {
  std::vector<int> shells;
  std::vector<std::size_t> offsets;
  std::vector<double> out;
  std::vector<std::uint8_t> present;
};

BatchInput batch_input(const integrals::PreparedBasis& pb, const std::vector<Quartet>& qs) {
  BatchInput in;
  std::size_t size = 0;
  for (const Quartet& q : qs) {
    for (const std::uint32_t s : {q.a, q.b, q.c, q.d}) in.shells.push_back(static_cast<int>(s));
    in.offsets.push_back(size);
    size += pb.shell_dims[q.a] * pb.shell_dims[q.b] * pb.shell_dims[q.c] * pb.shell_dims[q.d];
  }
  in.out.assign(size, 0.0);
  in.present.assign(qs.size(), 0);
  return in;
}

double run_batch(integrals::Engine& e, const integrals::PreparedBasis& pb, BatchInput& in, double& checksum) {
  constexpr std::size_t kPiece = 64;
  const std::size_t n = in.offsets.size();
  for (std::size_t lo = 0; lo < n; lo += kPiece) {
    const std::size_t m = std::min(kPiece, n - lo);
    e.compute_quartets(pb, std::span<const int>(in.shells).subspan(4 * lo, 4 * m),
                       std::span<const std::size_t>(in.offsets).subspan(lo, m), in.out.data(),
                       std::span<std::uint8_t>(in.present).subspan(lo, m));
  }
  double s = 0.0;
  for (std::size_t t = 0; t < n; ++t)
    if (in.present[t] != 0) s += in.out[in.offsets[t]];
  checksum += s;
  return s;
}

// Milliseconds of one pass over `qs` with each engine (the library's code, the own kernel
// one quartet at a time, the batch entry as the direct build calls it): the fastest of
// seven rounds, the three taking turns within a round, each round at least min_ms / 7.
std::array<double, 3> time_three(integrals::Engine& lib, integrals::Engine& own, integrals::Engine& built,
                                 const integrals::PreparedBasis& pb, const std::vector<Quartet>& qs,
                                 double min_ms) {
  double sink = 0.0;
  BatchInput in = batch_input(pb, qs);
  auto pass = [&](int k) {
    if (k == 2)
      run_batch(built, pb, in, sink);
    else
      run(k == 0 ? lib : own, pb, qs, sink);
  };
  for (int k = 0; k < 3; ++k) pass(k);  // warm the pair data and buffers
  std::array<double, 3> best = {INFINITY, INFINITY, INFINITY};
  for (int round = 0; round < 7; ++round)
    for (int k = 0; k < 3; ++k) {
      int passes = 0;
      const auto t0 = Clock::now();
      double ms = 0.0;
      do {
        pass(k);
        ++passes;
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      } while (ms < min_ms / 7);
      best[static_cast<std::size_t>(k)] = std::min(best[static_cast<std::size_t>(k)], ms / passes);
    }
  if (sink == 12345.678) std::printf(" ");
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string xyz = QUELIX_BENCH_MOLECULES "/acetone.xyz";
  std::string basis_name = "def2-svp";
  double thresh = 1e-12, min_ms = 30.0;
  std::string only;  // one class, e.g. "ppss"
  bool split = false;  // rows per primitive-quartet bucket too
  std::string profile;  // one evaluation only, for a profiler: library, own or batch
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--xyz") xyz = v;
    else if (k == "--basis") basis_name = v;
    else if (k == "--thresh") thresh = std::atof(v.c_str());
    else if (k == "--min-ms") min_ms = std::atof(v.c_str());
    else if (k == "--only") only = v;
    else if (k == "--split") split = v == "1";
    else if (k == "--profile") profile = v;
    else {
      std::fprintf(stderr, "usage: bench_eri4 [--xyz FILE] [--basis NAME] [--thresh T] [--min-ms M] [--only CLASS] [--split 1] [--profile library|own|batch]\n");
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
  integrals::Engine built = integrals::Engine::new_2e(integrals::Operator::coulomb(), pb, integrals::kDefaultPrecision);
  lib.use_own_kernel(false);
  own.use_own_kernel(true, true);  // also the quartets the build leaves to the library
  built.use_own_kernel(true);
  if (!profile.empty()) {
    std::vector<Quartet> all;
    for (const auto& [cls, qs] : classes)
      if (!split || cls[4] < 2) all.insert(all.end(), qs.begin(), qs.end());
    BatchInput in = batch_input(pb, all);
    double sink = 0.0;
    for (int pass = 0; pass < 20; ++pass) {
      if (profile == "batch")
        run_batch(built, pb, in, sink);
      else
        run(profile == "own" ? own : lib, pb, all, sink);
    }
    std::printf("%s: checksum %.12e\n", profile.c_str(), sink);
    return 0;
  }
  std::printf("%s / %s: %zu shells, nbf %zu, Schwarz threshold %g\n", xyz.c_str(), basis_name.c_str(), n,
              pb.nbasis, thresh);
  std::printf("| class | quartets | prim. quartets | library ms | own ms | own/library | batch ms | batch/library | max |diff| |\n");
  std::printf("|:---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  double tl = 0.0, to = 0.0, tb = 0.0;
  const char* am = "spdfghi";
  double band[3][3] = {};  // per primitive-quartet band: library, own, batch ms
  std::size_t band_n[3] = {};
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
    {
      BatchInput in = batch_input(pb, qs);
      double sink = 0.0;
      run_batch(built, pb, in, sink);
      for (std::size_t t = 0; t < qs.size(); ++t) {
        const Quartet& x = qs[t];
        const auto r = lib.compute_quartet(pb, x.a, x.b, x.c, x.d);
        if (r.empty() != (in.present[t] == 0)) {
          diff = INFINITY;
          continue;
        }
        for (std::size_t k = 0; k < r.size(); ++k) diff = std::max(diff, std::abs(in.out[in.offsets[t] + k] - r[k]));
      }
    }
    const auto [ml, mo, mb] = time_three(lib, own, built, pb, qs, min_ms);
    tl += ml;
    to += mo;
    tb += mb;
    nq += qs.size();
    static const char* const buckets[3] = {"", " 2-4", " 5+"};
    std::printf("| (%c%c|%c%c)%s | %zu | %.0f | %.3f | %.3f | %.2f | %.3f | %.2f | %.1e |\n", am[cls[0]], am[cls[1]],
                am[cls[2]], am[cls[3]], split ? (cls[4] == 0 ? " 1" : buckets[cls[4]]) : "", qs.size(), prims[cls], ml,
                mo, mo / ml, mb, mb / ml, diff);
    if (split) {
      band[cls[4]][0] += ml;
      band[cls[4]][1] += mo;
      band[cls[4]][2] += mb;
      band_n[cls[4]] += qs.size();
    }
  }
  std::printf("| all | %zu | | %.3f | %.3f | %.2f | %.3f | %.2f | |\n", nq, tl, to, to / tl, tb, tb / tl);
  if (split) {
    static const char* const names[3] = {"1", "2-4", "5+"};
    for (int k = 0; k < 3; ++k)
      std::printf("| band %s | %zu | | %.3f | %.3f | %.2f | %.3f | %.2f | |\n", names[k], band_n[k], band[k][0],
                  band[k][1], band[k][1] / band[k][0], band[k][2], band[k][2] / band[k][0]);
  }
  return 0;
}
