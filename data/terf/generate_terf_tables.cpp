// Writes the four tables of the boundary function G_m(T, U) of the tempered-erf
// kernels into one directory:
//
//   G_m(T, U) = sum_k W_k (nabla^m P)_k Q_k,
//   P_k = e^-T T^k / k!,  Q_0 = e^-U,  Q_k = min(1, e^-U sum_{j<=k} U^j / j!),
//   W_k = prod_{i<=k} 2i / (2i + 1),  nabla the backward difference over k.
//
// The m-th backward difference of the Poisson weights cancels by about 2^m, so the sums
// run in quadruple precision and only the result is rounded to double.
//
// File layout (native byte order): int32 nT, nU, nM, nK, then nT*nU*nM*nK doubles,
// value (i, j, m, k) at ((i*nU + j)*nM + m)*nK + k for T = i/ppu, U = j/ppu. Only k = 0
// carries a value; the other slots are zero.
//
// Usage: generate_terf_tables <output directory>

#include <quadmath.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kOrders = 24;  // m = 0..23
constexpr int kSlots = 12;

struct TableSpec {
  const char* name;
  int ppu;
  int tmax;
  int umax;
};

constexpr TableSpec kTables[] = {
    {"16_4_2.bin", 16, 4, 2},
    {"8_10_5.bin", 8, 10, 5},
    {"4_20_20.bin", 4, 20, 20},
    {"2_20_80.bin", 2, 20, 80},
};

using quad = __float128;

// G_0 .. G_{kOrders-1} at (T, U).
void boundary_values(double t_in, double u_in, double* out) {
  const quad T = t_in, U = u_in;
  // Enough terms that the Poisson weights beyond them are far below double precision.
  const int n = static_cast<int>(12.0 * std::sqrt(t_in) + t_in + 60.0) + kOrders;
  std::vector<quad> p(n), wq(n);
  quad pk = expq(-T);
  quad qterm = expq(-U), qsum = qterm, w = 1;
  for (int k = 0; k < n; ++k) {
    if (k > 0) {
      pk = pk * T / k;
      qterm = qterm * U / k;
      qsum += qterm;
      w = w * (2 * k) / (2 * k + 1);
    }
    p[k] = pk;
    const quad q = k == 0 ? expq(-U) : (qsum < 1 ? qsum : quad(1));
    wq[k] = w * q;
  }
  std::vector<quad> d = p, next(n);
  for (int m = 0; m < kOrders; ++m) {
    if (m > 0) {
      next[0] = d[0];
      for (int k = 1; k < n; ++k) next[k] = d[k] - d[k - 1];
      d.swap(next);
    }
    quad g = 0;
    for (int k = 0; k < n; ++k) g += wq[k] * d[k];
    out[m] = static_cast<double>(g);
  }
}

bool write_table(const std::filesystem::path& dir, const TableSpec& spec) {
  const int nt = spec.tmax * spec.ppu + 1;
  const int nu = spec.umax * spec.ppu + 1;
  const std::size_t per_point = static_cast<std::size_t>(kOrders) * kSlots;
  std::vector<double> values(static_cast<std::size_t>(nt) * nu * per_point, 0.0);
  const unsigned nthreads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < nthreads; ++w) {
    workers.emplace_back([&, w] {
      double g[kOrders];
      for (int i = static_cast<int>(w); i < nt; i += static_cast<int>(nthreads)) {
        for (int j = 0; j < nu; ++j) {
          boundary_values(static_cast<double>(i) / spec.ppu, static_cast<double>(j) / spec.ppu, g);
          double* at = values.data() + (static_cast<std::size_t>(i) * nu + j) * per_point;
          for (int m = 0; m < kOrders; ++m) at[static_cast<std::size_t>(m) * kSlots] = g[m];
        }
      }
    });
  }
  for (auto& t : workers) t.join();

  const std::filesystem::path path = dir / spec.name;
  const std::filesystem::path tmp = dir / (std::string(spec.name) + ".tmp");
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "generate_terf_tables: cannot open %s for writing\n", tmp.c_str());
    return false;
  }
  const std::int32_t header[4] = {nt, nu, kOrders, kSlots};
  bool ok = std::fwrite(header, sizeof header, 1, f) == 1 &&
            std::fwrite(values.data(), sizeof(double), values.size(), f) == values.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    std::fprintf(stderr, "generate_terf_tables: writing %s failed\n", tmp.c_str());
    std::filesystem::remove(tmp);
    return false;
  }
  // Readers never see a half-written table.
  std::filesystem::rename(tmp, path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: generate_terf_tables <output directory>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (const TableSpec& spec : kTables)
    if (!write_table(dir, spec)) return 1;
  return 0;
}
