/*
 * Estimates, before the large arrays are allocated, how much memory a molecule's set-up needs.
 * setup_extent counts atoms, shells, functions and primitives from the basis, and setup_plan turns
 * those counts into named reservations against a byte budget. The counting and the products go
 * through sat_add and sat_mul instead of plain operators.
 */
#include "quelix/core/setup_plan.hpp"

#include <fmt/format.h>

#include "quelix/core/front.hpp"
#include "quelix/core/memory.hpp"

namespace quelix::core {

namespace {

// Per shell: the prepared basis's tables (function count, offset, atom, angular
// momentum, the two primitive arrays' headers) and the integral library's shell object;
// per primitive: the exponent and coefficient in both copies, and the library's
// normalised coefficient.
constexpr std::uint64_t kShellBytes = 256;
constexpr std::uint64_t kPrimitiveBytes = 40;

// A pure shell has 2l+1 functions and a Cartesian one (l+1)(l+2)/2, so l = 2 gives 5 or 6. A
// negative l counts as 0, which keeps the cast to unsigned from producing a huge number.
std::uint64_t functions_of(const Shell& shell) {
  const auto l = static_cast<std::uint64_t>(shell.l < 0 ? 0 : shell.l);
  return shell.pure ? 2 * l + 1 : (l + 1) * (l + 2) / 2;
}

}  // namespace

SetupExtent setup_extent(const Molecule& mol, const BasisSet& basis) {
  SetupExtent e;
  e.atoms = mol.atoms.size();
  for (const Atom& atom : mol.atoms) {
    const std::vector<Shell>* shells = basis.for_element(atom.z);
    // An element without a basis still counts in e.atoms but adds no shells.
    if (shells == nullptr) continue;
    for (const Shell& shell : *shells) {
      e.shells = sat_add(e.shells, 1);
      e.functions = sat_add(e.functions, functions_of(shell));
      e.primitives = sat_add(e.primitives, shell.exponents.size());
    }
  }
  return e;
}

MemoryPlan setup_plan(const SetupExtent& e, std::uint64_t budget_bytes) {
  MemoryPlan plan = MemoryPlan::with_budget_bytes(
      budget_bytes, fmt::format("molecular set-up ({} atoms, {} shells, {} basis functions)",
                                e.atoms, e.shells, e.functions));
  const std::uint64_t n2 = sat_mul(e.functions, e.functions);
  using K = ReservationKind;
  plan.reserve_sized("molecule atoms", e.atoms, sizeof(Atom), K::Resident, 1);
  // The row mixes two record sizes, so it passes a byte total with an element size of 1: 10 shells
  // and 30 primitives give 2560 + 1200 = 3760 bytes.
  plan.reserve_sized("basis on the molecule (shell tables and the integral library's copy)",
                     sat_add(sat_mul(e.shells, kShellBytes), sat_mul(e.primitives, kPrimitiveBytes)),
                     1, K::Resident, 1);
  plan.reserve_sized("Schwarz bounds (shells x shells)", sat_mul(e.shells, e.shells), 8,
                     K::Resident, 1);
  // The last argument counts the matrices: 100 functions make n2 = 10000, thus 80000 bytes for one
  // matrix and 160000 for the pair.
  plan.reserve_sized("overlap and core Hamiltonian (nbf x nbf each)", n2, 8, K::Resident, 2);
  plan.reserve_sized("kinetic and nuclear-attraction parts of the core Hamiltonian", n2, 8,
                     K::Transient, 2);
  plan.reserve_sized("SCF density, Fock matrix, orbitals and orthogonaliser (nbf x nbf each)",
                     n2, 8, K::Resident, 4);
  return plan;
}

std::string allocation_failure_text() {
  return "out of memory: an allocation failed (std::bad_alloc) — the machine gave less memory "
         "than the run needed; lower " +
         budget_setting() +
         " to what the machine can give, so that the run's plans refuse what does not fit, or "
         "shrink the system";
}

}  // namespace quelix::core
