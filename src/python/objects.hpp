#pragma once
// The records behind the module's classes, and their registration.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::python {

namespace py = pybind11;

// Python class Molecule: one molecule, immutable once made.
struct PyMolecule {
  core::Molecule value;
};

// Python class BasisSet: one basis set, immutable once made; Python sees none of it.
struct PyBasisSet {
  core::BasisSet value;
};

// The records behind RhfResult and UhfResult (run_uhf and run_rohf): the whole
// SCF result, which their accessors read.
struct PyRhfResult {
  scf::ScfResult scf;
};
struct PyUhfResult {
  scf::ScfResult scf;
};

// Nuclear repulsion energy (hartree) over the non-ghost atoms, with charges
// reduced by the ECP core electrons; pairs visited i < j in atom order.
double nuclear_repulsion(const core::Molecule& mol);

// XYZ text in Angstrom whose comment line records charge and multiplicity.
std::string to_xyz_string(const core::Molecule& mol);

// The total density and SCF record of a DftResult object; nothing for any other object.
struct DensityView {
  const Mat& density;
  const scf::ScfResult& scf;
};
std::optional<DensityView> dft_result_view(py::handle obj);

class Call;
// The closed-shell result argument `obj` of the property function `function`: an RhfResult,
// else a DftResult; TypeError "argument 'result': expected an RhfResult or DftResult"
// for anything else. A result that did not converge or holds no orbitals is a
// ValueError "<function>: the reference did not converge after N iterations (...)" or
// "<function>: the reference holds no orbitals".
DensityView closed_shell_result_of(py::handle obj, const std::string& function);

}  // namespace quelix::python

namespace quelix::integrals {
class PreparedBasis;
}

namespace quelix::python {

// Refuses a result that was not computed for `mol` (its core potentials applied) in
// `basis`: a density or orbital set of another size is General "<function>: density
// (r, c) != nbf n"; orbitals that are not orthonormal in this basis on these atoms
// (another geometry or basis set) and an electron count other than the molecule's
// (another charge) are a Refusal of type ValueError. Usable with the lock held or
// released.
void check_result_belongs(const std::string& function, const core::Molecule& mol,
                          const integrals::PreparedBasis& basis, const DensityView& view);

void register_molecule(py::module_& m);
void register_basis_set(py::module_& m);

}  // namespace quelix::python
