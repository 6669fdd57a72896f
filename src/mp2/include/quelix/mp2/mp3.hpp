#pragma once
// Second- and third-order Moller-Plesset energies of a closed-shell restricted
// reference with density-fitted integrals, in the spin-orbital formalism.

#include <cstdint>
#include <optional>

#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::mp2 {

struct Mp3Energies {
  double e_hf = 0.0;     // the reference's total energy
  double e_mp2 = 0.0;    // second-order correlation energy
  double e_mp3 = 0.0;    // third-order correction alone
  double e_corr = 0.0;   // e_mp2 + e_mp3
  double e_total = 0.0;  // e_corr + e_hf
};

// Every intermediate is a whole in-memory array; the virtual four-index blocks,
// 16 (2 nv)^4 bytes, are checked against the budget before any integral. Errors:
// the frozen-core refusal; General "MP3 (no={}, nv={} spatial; VVVV block over {}
// spin-orbital virtuals) requires ..." (check_alloc); metric, factorisation and
// integral errors. Without occupied or virtual orbitals the energies are 0.
Mp3Energies mp3_energy(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                       const integrals::PreparedBasis& aux, const integrals::Operator& op,
                       const scf::ScfResult& scf, std::uint64_t frozen_core,
                       std::optional<std::uint64_t> memory_budget_bytes);

}  // namespace quelix::mp2
