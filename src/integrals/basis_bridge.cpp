/*
 * Turns a molecule and a basis set into flat shell arrays plus a libint2 basis handle, and owns
 * that handle. PreparedBasis::create fills the arrays first, passes pointers into them to the C
 * interface, then takes sizes and offsets from what the handle reports. Moves transfer the handle
 * and the destructor releases it, so one object at a time holds it. The accessors work from the
 * stored arrays alone, joining shells to atoms through shell_atom.
 */
#include "quelix/integrals/basis_bridge.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::integrals {

void ensure_init() {
  // Threads that arrive during the first call wait until initialisation has finished; later calls
  // return at once.
  static std::once_flag once;
  std::call_once(once, [] { scf_libint_init(); });
}

PreparedBasis PreparedBasis::create(const core::Molecule& mol, const core::BasisSet& basis) {
  ensure_init();
  PreparedBasis pb;
  pb.atoms.reserve(mol.atoms.size());
  for (const core::Atom& atom : mol.atoms) {
    // A ghost keeps charge zero but stays in the list, so atom indices match mol.atoms. For a real
    // atom the electrons replaced by the ECP are taken off: Z=79 with n_core=60 gives 19.
    double charge = 0.0;
    if (!atom.ghost) {
      const core::EcpDef* ecp = basis.ecp_for_element(atom.z);
      charge = static_cast<double>(atom.z - (ecp ? ecp->n_core : 0));
    }
    pb.atoms.push_back({charge, atom.position[0], atom.position[1], atom.position[2]});
  }

  // Ghosts are not skipped here, since they carry basis functions. Shells are appended atom by
  // atom, and that order fixes the shell numbers used from here on.
  for (std::size_t a = 0; a < mol.atoms.size(); ++a) {
    const core::Atom& atom = mol.atoms[a];
    const std::vector<core::Shell>* shells = basis.for_element(atom.z);
    if (shells == nullptr) {
      throw QuelixError::basis(fmt::format("no basis shells for Z={} ({}) in {}", atom.z,
                                           atom.label, core::quoted(basis.name)));
    }
    for (const core::Shell& sh : *shells) {
      // The C record has a single primitive count, taken from the exponents, so the coefficients
      // must have the same length.
      if (sh.coefficients.size() != sh.exponents.size()) {
        throw QuelixError::basis(fmt::format(
            "shell of Z={} ({}) in {} has {} exponents but {} coefficients", atom.z, atom.label,
            core::quoted(basis.name), sh.exponents.size(), sh.coefficients.size()));
      }
      pb.shell_atom.push_back(a);
      pb.shell_l.push_back(sh.l);
      pb.shell_pure.push_back(sh.pure);
      pb.shell_exponents.push_back(sh.exponents);
      pb.shell_coefficients.push_back(sh.coefficients);
    }
  }

  const std::size_t n = pb.shell_l.size();
  // Records are built in a second pass, once the shell arrays have stopped growing, because they
  // hold raw pointers into them.
  std::vector<CShell> records(n);
  for (std::size_t s = 0; s < n; ++s) {
    records[s] = CShell{pb.shell_l[s],
                        static_cast<std::int32_t>(pb.shell_exponents[s].size()),
                        static_cast<std::int32_t>(pb.shell_atom[s]),
                        pb.shell_pure[s] ? 1 : 0,
                        pb.shell_exponents[s].data(),
                        pb.shell_coefficients[s].data()};
  }
  BasisHandle* handle = scf_basis_create(records.data(), static_cast<int>(n), pb.atoms.data(),
                                      static_cast<int>(pb.atoms.size()));
  if (handle == nullptr) throw QuelixError::libint("scf_basis_create returned null");
  pb.handle = handle;  // released by the destructor from here on

  pb.nbasis = static_cast<std::size_t>(static_cast<std::int64_t>(scf_basis_nbasis(handle)));
  const int nsh = scf_basis_nshells(handle);
  // The sign is tested before the cast, since a negative count would become a huge unsigned value.
  // The counts must agree because dims below has room for n entries.
  if (nsh < 0 || static_cast<std::size_t>(nsh) != n) {
    throw QuelixError::libint(
        fmt::format("scf_basis_create: libint2 reports {} shells, {} were passed", nsh, n));
  }
  pb.nshells = n;
  std::vector<int> dims(n);
  if (n > 0) scf_basis_shell_dims(handle, dims.data());
  pb.shell_dims.assign(dims.begin(), dims.end());
  // The extra last entry holds the total: dims 1, 3, 5 give offsets 0, 1, 4, 9, so shell s starts
  // at offsets[s] and ends before offsets[s + 1].
  pb.shell_offsets.resize(n + 1);
  pb.shell_offsets[0] = 0;
  for (std::size_t s = 0; s < n; ++s) pb.shell_offsets[s + 1] = pb.shell_offsets[s] + pb.shell_dims[s];
  int max_nprim = 0, max_l = 0;
  scf_basis_max_dims(handle, &max_nprim, &max_l);
  pb.max_nprim = max_nprim;
  pb.max_l = max_l;
  pb.basis_set = basis;
  return pb;
}

// The source is left with a null handle and zero counts, so its destructor frees nothing and its
// loops over shells do not run.
PreparedBasis::PreparedBasis(PreparedBasis&& other) noexcept
    : basis_set(std::move(other.basis_set)),
      atoms(std::move(other.atoms)),
      shell_dims(std::move(other.shell_dims)),
      shell_offsets(std::move(other.shell_offsets)),
      shell_atom(std::move(other.shell_atom)),
      shell_l(std::move(other.shell_l)),
      shell_pure(std::move(other.shell_pure)),
      shell_exponents(std::move(other.shell_exponents)),
      shell_coefficients(std::move(other.shell_coefficients)),
      handle(std::exchange(other.handle, nullptr)),
      nbasis(std::exchange(other.nbasis, 0)),
      nshells(std::exchange(other.nshells, 0)),
      max_nprim(std::exchange(other.max_nprim, 0)),
      max_l(std::exchange(other.max_l, 0)) {}

PreparedBasis& PreparedBasis::operator=(PreparedBasis&& other) noexcept {
  // Without this test a self-move would destroy the handle and then store the dead pointer back.
  if (this != &other) {
    if (handle) scf_basis_destroy(handle);
    basis_set = std::move(other.basis_set);
    atoms = std::move(other.atoms);
    shell_dims = std::move(other.shell_dims);
    shell_offsets = std::move(other.shell_offsets);
    shell_atom = std::move(other.shell_atom);
    shell_l = std::move(other.shell_l);
    shell_pure = std::move(other.shell_pure);
    shell_exponents = std::move(other.shell_exponents);
    shell_coefficients = std::move(other.shell_coefficients);
    handle = std::exchange(other.handle, nullptr);
    nbasis = std::exchange(other.nbasis, 0);
    nshells = std::exchange(other.nshells, 0);
    max_nprim = std::exchange(other.max_nprim, 0);
    max_l = std::exchange(other.max_l, 0);
  }
  return *this;
}

PreparedBasis::~PreparedBasis() {
  if (handle) scf_basis_destroy(handle);
}

std::vector<std::array<double, 3>> PreparedBasis::shell_centers() const {
  std::vector<std::array<double, 3>> out;
  out.reserve(nshells);
  for (std::size_t s = 0; s < nshells; ++s) {
    QUELIX_ASSERT(shell_atom[s] < atoms.size(), "shell atom index out of range");
    const CAtom& a = atoms[shell_atom[s]];
    out.push_back({a.x, a.y, a.z});
  }
  return out;
}

std::vector<LocatedShell> PreparedBasis::located_shells() const {
  std::vector<LocatedShell> out;
  out.reserve(nshells);
  for (std::size_t s = 0; s < nshells; ++s) {
    QUELIX_ASSERT(shell_atom[s] < atoms.size(), "shell atom index out of range");
    const CAtom& a = atoms[shell_atom[s]];
    out.push_back(LocatedShell{shell_exponents[s], shell_coefficients[s], {a.x, a.y, a.z},
                               shell_l[s], static_cast<bool>(shell_pure[s])});
  }
  return out;
}

// Starting from 1 means a basis without shells yields 1, not 0.
std::size_t PreparedBasis::maxdim() const {
  std::size_t m = 1;
  for (std::size_t d : shell_dims) m = std::max(m, d);
  return m;
}

}  // namespace quelix::integrals
