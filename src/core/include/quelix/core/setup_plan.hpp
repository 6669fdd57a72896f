#pragma once
// The first large allocations of a calculation on a molecule: the molecule's atoms, the
// basis expanded on it (with the integral library's copy), the Schwarz bounds over shell
// pairs, the one-electron matrices and the first matrices of the SCF. Their sizes follow
// from the molecule and the basis set alone, so they are planned against the memory
// budget before any of them is made, as every later stage plans its own: a molecule too
// large for the budget is refused with the budget message, not by the allocator.

#include <cstdint>
#include <string>

#include "quelix/core/basis.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/core/mol.hpp"

namespace quelix::core {

// The counts the set-up sizes follow from. Atoms of an element the basis set lacks add
// no shells (the preparation refuses them by name).
struct SetupExtent {
  std::uint64_t atoms = 0;
  std::uint64_t shells = 0;
  std::uint64_t functions = 0;
  std::uint64_t primitives = 0;
};

SetupExtent setup_extent(const Molecule& mol, const BasisSet& basis);

// The plan of the set-up, stage "molecular set-up (<atoms> atoms, <shells> shells, <n>
// basis functions)", against `budget_bytes`; `check()` refuses it with the plan's
// listing when it does not fit.
MemoryPlan setup_plan(const SetupExtent& extent, std::uint64_t budget_bytes);

// The text of a failed allocation that no plan refused (std::bad_alloc): the machine
// gave less memory than the budget promised, or a buffer was not planned. The budget
// setting it names is the front's (core::budget_setting).
std::string allocation_failure_text();

}  // namespace quelix::core
