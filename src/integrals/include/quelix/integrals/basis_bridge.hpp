#pragma once
// A basis set expanded on the atoms of one molecule and registered with the flat
// integral interface. Immutable once built; share it (std::shared_ptr) rather than copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/ffi.hpp"

namespace quelix::integrals {

// One shell with its centre (grid evaluation, seminumerical exchange). The views point
// into the prepared basis, which must outlive them.
struct LocatedShell {
  std::span<const double> exponents;     // primitive exponents
  std::span<const double> coefficients;  // as stored in the basis set (not renormalised)
  std::array<double, 3> center{};        // bohr
  std::int32_t l = 0;
  bool pure = false;
};

class PreparedBasis {
 public:
  // Expands `basis` on `mol`: atoms in molecule order, each atom's element shells in
  // basis-set order (ghosts included). Initialises the integral library once per process.
  // Errors: Basis "no basis shells for Z={} ({}) in {:?}", Basis for a shell whose
  // coefficient count differs from its exponent count, Libint "scf_basis_create returned
  // null", Libint "scf_basis_create: libint2 reports {} shells, {} were passed".
  static PreparedBasis create(const core::Molecule& mol, const core::BasisSet& basis);

  PreparedBasis(PreparedBasis&& other) noexcept;
  PreparedBasis& operator=(PreparedBasis&& other) noexcept;
  PreparedBasis(const PreparedBasis&) = delete;
  PreparedBasis& operator=(const PreparedBasis&) = delete;
  ~PreparedBasis();

  // Position of each shell's atom, shell order.
  std::vector<std::array<double, 3>> shell_centers() const;
  std::vector<LocatedShell> located_shells() const;
  // Largest shell function count, 1 without shells.
  std::size_t maxdim() const;
  // Number of functions of shell s.
  std::size_t nbf(std::size_t s) const { return shell_dims[s]; }

  // Read-only tables (public for the integral services; never modify).
  core::BasisSet basis_set;                         // full copy of the source basis set
  std::vector<CAtom> atoms;                         // effective charge (0 ghost, Z - ECP core) and position
  std::vector<std::size_t> shell_dims;              // functions per shell
  std::vector<std::size_t> shell_offsets;           // nshells + 1 entries, first function of each shell
  std::vector<std::size_t> shell_atom;              // atom index of each shell
  std::vector<std::int32_t> shell_l;                // angular momentum per shell
  std::vector<bool> shell_pure;                     // solid-harmonic flag per shell
  std::vector<std::vector<double>> shell_exponents;     // per shell, copied from the basis set
  std::vector<std::vector<double>> shell_coefficients;  // per shell, as stored in the basis set
  BasisHandle* handle = nullptr;                       // owned; released once on destruction
  std::size_t nbasis = 0;
  std::size_t nshells = 0;
  std::int32_t max_nprim = 0;
  std::int32_t max_l = 0;

 private:
  PreparedBasis() = default;
};

// Initialises the integral library once per process (callers arriving meanwhile wait).
void ensure_init();

}  // namespace quelix::integrals
