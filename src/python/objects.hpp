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

// The record behind RhfResult: the whole SCF result plus copies of what the
// accessors hand out.
struct PyRhfResult {
  std::vector<double> orbital_energies;
  scf::ScfResult scf;
  Mat density;
  double energy = 0.0;
  std::uint64_t iterations = 0;
  std::uint64_t computed_quartets = 0;
  bool converged = false;
};

// The record behind UhfResult (run_uhf and run_rohf).
struct PyUhfResult {
  std::vector<double> orbital_energies_alpha;
  std::vector<double> orbital_energies_beta;  // empty when the result has none
  Mat density_alpha;
  Mat density_beta;  // the total density when the result has no beta density
  double energy = 0.0;
  std::uint64_t iterations = 0;
  std::uint64_t computed_quartets = 0;
  bool converged = false;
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

void register_molecule(py::module_& m);
void register_basis_set(py::module_& m);

}  // namespace quelix::python
