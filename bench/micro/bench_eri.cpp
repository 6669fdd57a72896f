// Timing of the four-index integral path: direct J/K builds of water clusters, and a
// dump of raw quartet blocks of the flat integral interface for bit-for-bit comparison
// of two builds.
//
//   bench_eri jk [--xyz FILE] [--atoms N] [--basis NAME] [--threads T] [--reps R]
//       Builds J and K of the core-Hamiltonian guess density of the first N atoms of
//       FILE (default: bench/molecules/water16.xyz, all atoms) in NAME (default cc-pvdz)
//       R times (default 5) on a pool of T threads (default 6), each build with a fresh
//       engine pool, and prints the wall time of every build, their median and the
//       checksums E_J = tr(D J)/2, E_K = tr(D K)/4, |J|, |K| (Frobenius).
//   bench_eri dump [--xyz FILE] [--atoms N] [--basis NAME]
//       For engines of every four-centre operator (Coulomb also at precisions 1e-10 and
//       0) and for derivative engines (Coulomb, erfc-Coulomb), computes every quartet
//       (s1 s2|s3 s4) in every index order and prints a 64-bit FNV-1a hash of the
//       statuses and value bytes, the number of screened quartets and the time taken.
//       Two builds agree bit for bit when they print the same hashes.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/ffi.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/guess.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/screening.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

struct Args {
  std::string mode;
  std::string xyz = QUELIX_BENCH_MOLECULES "/water16.xyz";
  std::string basis = "cc-pvdz";
  long atoms = -1;
  int threads = 6;
  int reps = 5;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_eri jk [--xyz FILE] [--atoms N] [--basis NAME] [--threads T] [--reps R]\n"
               "       bench_eri dump [--xyz FILE] [--atoms N] [--basis NAME]\n");
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  if (argc < 2) usage();
  a.mode = argv[1];
  int i = 2;
  if (a.mode != "dump" && a.mode != "jk") {
    usage();
  }
  for (; i < argc; ++i) {
    const std::string k = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (k == "--xyz") a.xyz = v;
    else if (k == "--atoms") a.atoms = std::atol(v);
    else if (k == "--basis") a.basis = v;
    else if (k == "--threads") a.threads = std::atoi(v);
    else if (k == "--reps") a.reps = std::atoi(v);
    else usage();
  }
  return a;
}

core::Molecule load(const Args& a) {
  core::Molecule mol = core::Molecule::load_xyz_with_charge(a.xyz, 0, 1);
  if (a.atoms > 0 && static_cast<std::size_t>(a.atoms) < mol.atoms.size())
    mol.atoms.resize(static_cast<std::size_t>(a.atoms));
  return mol;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run_jk(const Args& a) {
  const core::Molecule mol = load(a);
  if (mol.nelec() % 2 != 0) {
    std::fprintf(stderr, "bench_eri: odd electron count\n");
    return 1;
  }
  const core::BasisSet set = core::bundled(a.basis);
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, set);
  const Mat s = integrals::overlap(basis);
  const Mat h = integrals::kinetic(basis) + integrals::nuclear(basis);
  const Mat d = scf::hcore_guess(s, h, static_cast<std::uint64_t>(mol.nelec() / 2));
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  std::printf("atoms %zu  shells %zu  functions %zu  basis %s  threads %d\n", mol.atoms.size(),
              basis.nshells, basis.nbasis, a.basis.c_str(), a.threads);

  core::pool::with_threads(a.threads, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
    std::printf("schwarz bounds: %.3f s\n", seconds_since(t0));
    const core::ParallelContext ctx;
    std::vector<double> times;
    Mat j, k;
    std::uint64_t quartets = 0;
    for (int r = 0; r < a.reps; ++r) {
      j = Mat::Zero(n, n);
      k = Mat::Zero(n, n);
      const auto t1 = std::chrono::steady_clock::now();
      quartets = jk::build_jk(ctx, basis, bounds, d, j, 1e-12, k);
      times.push_back(seconds_since(t1));
      std::printf("build %d: %.3f s\n", r + 1, times.back());
      std::fflush(stdout);
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::printf("quartets %llu\n", static_cast<unsigned long long>(quartets));
    std::printf("median %.3f s  min %.3f s  first %.3f s\n", median, sorted.front(), times.front());
    std::printf("E_J %.15e\nE_K %.15e\n|J| %.15e\n|K| %.15e\n", 0.5 * (d.cwiseProduct(j)).sum(),
                0.25 * (d.cwiseProduct(k)).sum(), j.norm(), k.norm());
  });
  return 0;
}

// Raw blocks in every index order, hashed: status, then the values written (none when 0).
int run_dump(const Args& a) {
  const core::Molecule mol = load(a);
  const core::BasisSet set = core::bundled(a.basis);
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, set);
  const int ns = static_cast<int>(basis.nshells);
  std::size_t maxdim = basis.maxdim();
  std::vector<double> buf(12 * maxdim * maxdim * maxdim * maxdim);
  struct Case {
    int op;
    double omega;
    double precision;
    bool deriv;
  };
  const Case cases[] = {{0, 0.0, 1e-14, false}, {0, 0.0, 1e-10, false}, {0, 0.0, 0.0, false},
                        {1, 0.4, 1e-14, false}, {2, 0.4, 1e-14, false}, {3, 1.5, 1e-14, false},
                        {4, 1.5, 1e-14, false}, {0, 0.0, 1e-14, true},  {2, 0.4, 1e-12, true}};
  std::printf("atoms %zu  shells %d  functions %zu  basis %s\n", mol.atoms.size(), ns,
              basis.nbasis, a.basis.c_str());
  for (const Case& c : cases) {
    EngineHandle* e = c.deriv ? scf_engine_create_deriv(c.op, basis.max_nprim, basis.max_l, c.omega, c.precision)
                           : scf_engine_create(c.op, basis.max_nprim, basis.max_l, c.omega, c.precision);
    if (!e) {
      std::fprintf(stderr, "bench_eri: engine creation failed\n");
      return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t screened = 0, values = 0;
    std::uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](const void* p, std::size_t bytes) {
      const auto* c = static_cast<const unsigned char*>(p);
      for (std::size_t t = 0; t < bytes; ++t) hash = (hash ^ c[t]) * 1099511628211ull;
    };
    for (int s1 = 0; s1 < ns; ++s1)
      for (int s2 = 0; s2 < ns; ++s2)
        for (int s3 = 0; s3 < ns; ++s3)
          for (int s4 = 0; s4 < ns; ++s4) {
            const int st = c.deriv ? scf_compute_eri_deriv_quartet(e, basis.handle, s1, s2, s3, s4, buf.data())
                                   : scf_compute_eri_quartet(e, basis.handle, s1, s2, s3, s4, buf.data());
            const double sd = st;
            mix(&sd, sizeof sd);
            if (st > 0) mix(buf.data(), sizeof(double) * static_cast<std::size_t>(st));
            if (st == 0) ++screened;
            if (st > 0) values += static_cast<std::size_t>(st);
          }
    std::printf("op %d omega %g precision %g deriv %d: hash %016llx  %zu screened  %zu values  %.3f s\n",
                c.op, c.omega, c.precision, c.deriv ? 1 : 0, static_cast<unsigned long long>(hash),
                screened, values, seconds_since(t0));
    scf_engine_destroy(e);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  try {
    return a.mode == "jk" ? run_jk(a) : run_dump(a);
  } catch (const quelix::QuelixError& e) {
    std::fprintf(stderr, "bench_eri: %s\n", e.what());
    return 1;
  }
}
