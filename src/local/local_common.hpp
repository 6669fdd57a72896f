#pragma once
// Helpers shared by the local MP2 and direct-RPA drivers (private).

#include <chrono>
#include <cstdint>

#include <string_view>

#include "quelix/local/local.hpp"
#include "quelix/local/ragged.hpp"

namespace quelix::local {

double seconds_since(std::chrono::steady_clock::time_point start);

// Refuses a reference with nothing to correlate (no occupied or no virtual orbital;
// a frozen core that takes every occupied orbital has its own refusal): its pair
// statistics would be 0/0 and its energy no result.
void require_electron_pairs(std::string_view label, const core::Molecule& mol,
                            const scf::ScfResult& scf);

struct LocalStats {
  double keep_fraction = 0.0;  // kept elements / (o v)^2
  double pair_fraction = 0.0;  // blocks / o^2
};
inline LocalStats local_stats(const Ragged& ragged, std::uint64_t o, std::uint64_t v) {
  const double ov = static_cast<double>(o) * static_cast<double>(v);
  const double oo = static_cast<double>(o) * static_cast<double>(o);
  return {static_cast<double>(ragged.kept_elements()) / (ov * ov),
          static_cast<double>(ragged.blocks.size()) / oo};
}

// Appends the blocks (i, j) and, for i != j, (j, i) of the couplings g over the
// candidates, g multiplied by bound_scale first unless it is exactly 1.
void append_pair_blocks(std::vector<PairBlock>& out, std::uint64_t i, std::uint64_t j, Mat g,
                        const std::vector<std::uint64_t>& cand, double eps, double bound_scale,
                        const Mat& f_vv, const std::vector<double>& eps_occ,
                        const std::vector<double>& eps_vir);

// The local virtual space, refused with "<label>: VV-HV construction check failed ..."
// unless it passes the orthonormality and span check.
VvhvSpace checked_virtual_space(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                const scf::ScfResult& scf, std::string_view label);

// Reference, conjugate-gradient solve, Hylleraas energy and statistics of an assembled
// pair space over o active occupied orbitals (Fock block f_oo) and v virtuals; a failed
// solve is "<label>: ragged CG failed to converge ...".
AmplitudeLmp2Result solve_local_pairs(const core::Molecule& mol,
                                      const integrals::PreparedBasis& basis,
                                      const integrals::PreparedBasis& aux,
                                      const integrals::Operator& op, const scf::ScfResult& scf,
                                      const AmplitudeLmp2Options& options, const Ragged& ragged,
                                      const Mat& f_oo, std::uint64_t o, std::uint64_t v,
                                      std::string_view label);

}  // namespace quelix::local
