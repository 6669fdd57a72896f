#pragma once
// The peak-memory estimate of an RPA run, checked before anything large is built,
// and the per-stage timing lines switched on by QUELIX_TIMING.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quelix::rpa {

struct PeakGridTerm {
  std::uint64_t n_grid_points = 0;
  std::uint64_t n_basis = 0;
  std::uint64_t n_atoms = 0;
  std::uint64_t rows = 0;
  std::uint64_t n_workers = 0;
};

struct PeakEstimateInput {
  std::optional<PeakGridTerm> grid;
  std::uint64_t naux = 0;
  std::uint64_t n_occ = 0;
  std::uint64_t n_vir = 0;
  std::uint64_t n_quad = 0;
  std::uint64_t n_workers = 0;
  std::uint64_t n_eig = 0;
  std::uint64_t nbf = 0;  // 0 leaves out the three-index AO term
  bool keep_inverse_dielectric = false;
};

// Bytes at the peak; every product and sum saturates at 2^64 − 1.
std::uint64_t estimate_peak_bytes(const PeakEstimateInput& input) noexcept;

namespace timing {
// QUELIX_TIMING, resolved once per process.
bool enabled();
// "[timing] <label padded to 48> <ms, 9.1> ms".
std::string line(const std::string& label, double milliseconds);

// Times one stage; `done()` writes the line when timing is on. A stage left by an
// error writes nothing.
class Stage {
 public:
  explicit Stage(std::string label);
  void done();

 private:
  std::string label_;
  std::optional<std::chrono::steady_clock::time_point> start_;
};
}  // namespace timing

}  // namespace quelix::rpa
