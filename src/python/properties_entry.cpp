// The Python functions that compute properties of a finished closed-shell SCF:
// population and fitted charges, the electrostatic potential at the nuclei and at
// points, orbital centroids and spreads, and the density's second moment.

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/stl.h>

#include "arrays.hpp"
#include "calls.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/props/charge_fit.hpp"
#include "quelix/props/hirshfeld.hpp"
#include "quelix/props/proatom.hpp"
#include "quelix/props/properties.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/free_atom.hpp"

namespace quelix::python {

namespace {

enum : std::size_t { kMol = 0, kBasis, kResult, kPoints };

Signature result_signature(const char* name) {
  return Signature(name, {{"mol"}, {"basis_set"}, {"result"}});
}

// The closed-shell result whose density the property is taken of.
DensityView density_source(const Call& call) { return closed_shell_result(call, kResult); }

// The molecule as the SCF saw it (the basis set's core potentials applied to a copy)
// and the basis prepared on it.
struct Bound {
  core::Molecule mol;
  integrals::PreparedBasis basis;
};

Bound bind(const PyMolecule& mol, const PyBasisSet& basis_set) {
  core::Molecule copy = with_core_potentials(mol.value, basis_set.value);
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(copy, basis_set.value);
  return {std::move(copy), std::move(basis)};
}

// mol, basis_set and result extracted in signature order, then the binding.
template <class F>
py::object with_density(const Call& call, F&& body) {
  const auto& mol = instance_arg<PyMolecule>(call, kMol, "Molecule");
  const auto& basis_set = instance_arg<PyBasisSet>(call, kBasis, "BasisSet");
  const DensityView result = density_source(call);
  const Bound b = bind(mol, basis_set);
  return to_object(body(b, result));
}

const Signature kMulliken = result_signature("mulliken_charges");
const Signature kLowdin = result_signature("lowdin_charges");
const Signature kChelpg = result_signature("chelpg_charges");
const Signature kResp = result_signature("resp_charges");
const Signature kEspAtoms = result_signature("esp_at_atoms");
const Signature kOrbitalMoments = result_signature("orbital_moments");
const Signature kSecondMoment = result_signature("density_second_moment");
const Signature kHirshfeld = result_signature("hirshfeld_charges");
const Signature kEspPoints("esp_at_points", {{"mol"}, {"basis_set"}, {"result"}, {"points"}});

py::object esp_at_points(const Call& call) {
  const auto& mol = instance_arg<PyMolecule>(call, kMol, "Molecule");
  const auto& basis_set = instance_arg<PyBasisSet>(call, kBasis, "BasisSet");
  const DensityView result = density_source(call);
  const Mat pts = f64_matrix_arg(call, kPoints);
  const Bound b = bind(mol, basis_set);
  if (pts.cols() != 3)
    raise(PyExc_ValueError, "points must have shape (N, 3); got (_, " + std::to_string(pts.cols()) + ")");
  std::vector<props::Point> points(static_cast<std::size_t>(pts.rows()));
  for (Eigen::Index r = 0; r < pts.rows(); ++r) points[r] = {pts(r, 0), pts(r, 1), pts(r, 2)};
  return py::cast(props::esp_at_points(b.mol, b.basis, result.density, points));
}

py::object orbital_moments(const Call& call) {
  return with_density(call, [](const Bound& b, const DensityView& r) {
    const integrals::OrbitalMoments m = integrals::orbital_moments(b.basis, r.scf.mos);
    std::vector<std::array<double, 3>> centroids(static_cast<std::size_t>(m.centroids.rows()));
    for (Eigen::Index i = 0; i < m.centroids.rows(); ++i)
      centroids[i] = {m.centroids(i, 0), m.centroids(i, 1), m.centroids(i, 2)};
    py::list cl;
    for (const auto& c : centroids) cl.append(py::cast(std::vector<double>(c.begin(), c.end())));
    return py::make_tuple(cl, py::cast(m.spreads));
  });
}

py::object density_second_moment(const Call& call) {
  return with_density(call, [](const Bound& b, const DensityView& r) {
    const Mat t = integrals::density_second_moment(b.basis, r.density, {0.0, 0.0, 0.0});
    std::vector<std::vector<double>> rows(3, std::vector<double>(3));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) rows[i][j] = t(i, j);
    return rows;
  });
}

constexpr const char* kChargeNote =
    " The molecule, basis set and result must be those of one closed-shell SCF; the "
    "basis set's effective core potentials are applied to a copy of the molecule as in "
    "the SCF. Returns a list with one float per atom (elementary charges).";

}  // namespace

namespace {

// A result that stopped short of convergence, or ran no iteration at all, holds no
// orbitals a property can be taken of (a run with no iteration has none), so it is
// refused before any driver indexes into them.
DensityView usable_reference(const Call& call, DensityView view) {
  const scf::ScfResult& scf = view.scf;
  if (!scf.converged) {
    raise(PyExc_ValueError,
          call.function() + ": the reference did not converge after " +
              std::to_string(scf.iterations) +
              " iterations (run it with more iterations or looser settings)");
  }
  if (scf.eps.empty() || scf.mos.cols() == 0 || view.density.rows() == 0) {
    raise(PyExc_ValueError, call.function() + ": the reference holds no orbitals");
  }
  return view;
}

}  // namespace

DensityView closed_shell_result(const Call& call, std::size_t index) {
  py::handle obj = call.get(index);
  if (call.given(index)) {
    if (py::isinstance<PyRhfResult>(obj)) {
      const PyRhfResult& r = obj.cast<const PyRhfResult&>();
      return usable_reference(call, {r.density, r.scf});
    }
    if (const auto v = dft_result_view(obj)) return usable_reference(call, *v);
  }
  raise(PyExc_TypeError, "argument 'result': expected an RhfResult or DftResult");
}

void register_esp_functions(py::module_& m) {
  def_function(m, kEspAtoms,
               "Electrostatic potential of the SCF density and the nuclei at every nucleus, "
               "that nucleus' own charge left out (hartree per elementary charge), as a list in "
               "atom order.",
               [](const Call& c) {
                 return with_density(c, [](const Bound& b, const DensityView& r) {
                   return props::esp_at_atoms(b.mol, b.basis, r.density);
                 });
               });
  def_function(m, kEspPoints,
               "Electrostatic potential of the SCF density and the nuclei at each row of "
               "points, a float64 NumPy array of shape (N, 3) in bohr; returns a list of N "
               "floats (hartree per elementary charge).",
               esp_at_points);
  def_function(m, kHirshfeld,
               (std::string("Hirshfeld charges on the 75 x 110 atom-centred grid with the "
                            "spherical densities of free-atom Hartree-Fock runs in the same "
                            "basis set (Coulomb and exchange fitted in def2-universal-jkfit) "
                            "as proatoms (valence densities on ECP atoms; ghost "
                            "atoms 0), normalised to the electron count. An atom without a "
                            "free-atom density takes a single-Slater model, named in a "
                            "warning on stderr.") +
                kChargeNote)
                   .c_str(),
               [](const Call& c) {
                 return with_density(c, [](const Bound& b, const DensityView& r) {
                   // The free atoms of the command's density-fitted runs: run_rhf's
                   // defaults with fitted Coulomb and exchange.
                   scf::RhfConfig free_atom_settings;
                   free_atom_settings.df_j_aux = scf::kFreeAtomJkFit;
                   free_atom_settings.df_k_aux = scf::kFreeAtomJkFit;
                   props::FreeAtomEnv env;
                   env.basis_set = &b.basis.basis_set;
                   env.settings = &free_atom_settings;
                   const props::ProatomProvider provider = props::free_atom_proatom_provider(env);
                   return props::hirshfeld_charges(b.mol, b.basis.basis_set, r.density, &provider);
                 });
               });
}

void register_lowdin_function(py::module_& m) {
  def_function(m, kLowdin,
               (std::string("Loewdin charges from S^1/2 D S^1/2.") + kChargeNote).c_str(),
               [](const Call& c) {
                 return with_density(c, [](const Bound& b, const DensityView& r) {
                   return props::lowdin_charges(b.mol, b.basis, r.density);
                 });
               });
}

void register_moment_and_charge_functions(py::module_& m) {
  def_function(m, kOrbitalMoments,
               "Centroids ([x, y, z] lists, bohr) and spreads (bohr) of every molecular "
               "orbital of a closed-shell SCF, occupied and virtual, in MO order.",
               orbital_moments);
  def_function(m, kSecondMoment,
               "Second-moment tensor sum D_mu,nu <mu|r_i r_j|nu> of the SCF density about the "
               "origin, bohr^2, as a 3 x 3 nested list.",
               density_second_moment);
  def_function(m, kMulliken, (std::string("Mulliken charges from D S.") + kChargeNote).c_str(),
               [](const Call& c) {
                 return with_density(c, [](const Bound& b, const DensityView& r) {
                   return props::mulliken_charges(b.mol, b.basis, r.density);
                 });
               });
  def_function(m, kChelpg,
               (std::string("CHELPG charges fitted to the electrostatic potential on a cubic "
                            "grid (settings QUELIX_CHELPG_SPACING, _MARGIN, _VDW_SCALE, "
                            "_OUTER_CUTOFF, bohr), summing to the molecular charge.") +
                kChargeNote)
                   .c_str(),
               [](const Call& c) {
                 return with_density(c, [](const Bound& b, const DensityView& r) {
                   return props::chelpg_charges(b.mol, b.basis, r.density);
                 });
               });
  def_function(m, kResp,
               (std::string("Single-stage RESP charges: the CHELPG fit with a hyperbolic "
                            "restraint on non-hydrogen atoms (QUELIX_RESP_RESTRAINT_WEIGHT, "
                            "QUELIX_RESP_RESTRAINT_B). A fit that does not converge in 50 "
                            "iterations returns its last charges with a warning on stderr.") +
                kChargeNote)
                   .c_str(),
               [](const Call& c) {
                 return with_density(c, [](const Bound& b, const DensityView& r) {
                   return props::resp_charges(b.mol, b.basis, r.density).charges;
                 });
               });
}

}  // namespace quelix::python
