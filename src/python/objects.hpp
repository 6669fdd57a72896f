#pragma once
// The records behind the module's classes, and their registration.

#include <pybind11/pybind11.h>

#include "quelix/core/basis.hpp"
#include "quelix/core/mol.hpp"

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

// Nuclear repulsion energy (hartree) over the non-ghost atoms, with charges
// reduced by the ECP core electrons; pairs visited i < j in atom order.
double nuclear_repulsion(const core::Molecule& mol);

// XYZ text in Angstrom whose comment line records charge and multiplicity.
std::string to_xyz_string(const core::Molecule& mol);

void register_molecule(py::module_& m);
void register_basis_set(py::module_& m);

}  // namespace quelix::python
