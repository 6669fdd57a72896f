// Raw density-fitting ingredients for Python code that builds its own factors: the
// three-index Coulomb integrals, the two-centre metric of a selectable operator, and
// the shell geometry of a basis set on a molecule.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <pybind11/numpy.h>

#include "calls.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/ri/ri.hpp"
#include "arrays.hpp"

namespace quelix::python {

namespace {

// The molecule copy with the orbital basis set's core potentials, as the SCF sees it.
core::Molecule scf_molecule(const PyMolecule& mol, const PyBasisSet& basis_set) {
  return with_core_potentials(mol.value, basis_set.value);
}

// A string keyword that defaults to `fallback` only when omitted: None is refused.
std::string str_keyword(const Call& call, std::size_t i, const char* fallback) {
  if (!call.get(i)) return fallback;
  return to_str(call.get(i), call.name(i));
}

// The operator keywords as one plain kernel.
integrals::Operator resolve_operator(const std::string& name, std::optional<double> omega,
                                     std::optional<double> r0) {
  using integrals::OperatorKind;
  integrals::Operator op;
  const auto require = [&](bool present, const char* what) {
    if (!present) raise(PyExc_ValueError, "operator '" + name + "' requires " + what);
  };
  if (name == "coulomb") return op;
  if (name == "erf" || name == "erfc") {
    require(omega.has_value(), "omega (Bohr^-1)");
    op.kind = name == "erf" ? OperatorKind::ErfCoulomb : OperatorKind::ErfcCoulomb;
    op.omega = *omega;
    return op;
  }
  if (name == "terf" || name == "terfc") {
    require(r0.has_value(), "r0 (Bohr)");
    op.kind = name == "terf" ? OperatorKind::Terf : OperatorKind::Terfc;
    op.omega = omega ? *omega : 1.0 / (std::sqrt(2.0) * *r0);
    op.distance = *r0;
    return op;
  }
  raise(PyExc_ValueError, "unknown operator '" + name + "'; expected coulomb|erf|erfc|terf|terfc");
}

py::array_t<double> array_of(const std::vector<double>& data, std::vector<py::ssize_t> shape) {
  py::array_t<double> out(shape);
  if (!data.empty()) std::memcpy(out.mutable_data(), data.data(), data.size() * sizeof(double));
  return out;
}

const Signature kEri3("compute_eri3", {{"mol"}, {"basis_set"}, {"aux_basis_set"}});
const Signature kMetric("compute_metric_2c", {{"mol"},
                                              {"basis_set"},
                                              {"aux_basis_set"},
                                              {"operator", "'coulomb'"},
                                              {"omega", kNone},
                                              {"r0", kNone}});
const Signature kShellInfo("shell_info", {{"mol"}, {"basis_set"}});
const Signature kEri3Mo("compute_eri3_mo", {{"mol"},
                                            {"basis_set"},
                                            {"aux_basis_set"},
                                            {"c_left"},
                                            {"c_right"},
                                            {"memory_budget_gb", "2.0"},
                                            {"operator", "'coulomb'"},
                                            {"omega", kNone},
                                            {"r0", kNone}});

// GiB to bytes with the floor of 0.1 GiB (NaN counts as the floor), saturated.
std::uint64_t budget_bytes_of(double gb) {
  const double g = std::isnan(gb) ? 0.1 : std::max(gb, 0.1);
  const double bytes = std::floor(g * 1073741824.0);
  if (bytes >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

py::object compute_eri3_mo(const Call& call) {
  const auto& mol = instance_arg<PyMolecule>(call, 0, "Molecule");
  const auto& basis_set = instance_arg<PyBasisSet>(call, 1, "BasisSet");
  const auto& aux_set = instance_arg<PyBasisSet>(call, 2, "BasisSet");
  const Mat c_left = f64_matrix_arg(call, 3);
  const Mat c_right = f64_matrix_arg(call, 4);
  double budget_gb = 2.0;
  if (call.get(5)) budget_gb = to_f64(call.get(5), call.name(5));
  const std::string name = str_keyword(call, 6, "coulomb");
  const std::optional<double> omega = call.opt_f64(7);
  const std::optional<double> r0 = call.opt_f64(8);
  const core::Molecule m = scf_molecule(mol, basis_set);
  const auto basis = integrals::PreparedBasis::create(m, basis_set.value);
  const auto aux = integrals::PreparedBasis::create(m, aux_set.value);
  const auto nbf = static_cast<Eigen::Index>(basis.nbasis);
  if (c_left.rows() != nbf || c_right.rows() != nbf)
    raise(PyExc_ValueError, "coefficient rows must equal n_bf=" + std::to_string(nbf) +
                                " (got c_left " + std::to_string(c_left.rows()) + "x" +
                                std::to_string(c_left.cols()) + ", c_right " +
                                std::to_string(c_right.rows()) + "x" +
                                std::to_string(c_right.cols()) + ")");
  const integrals::Operator op = resolve_operator(name, omega, r0);
  const ri::Mo3Array t =
      ri::eri3_mo_ov_blocked(op, basis, aux, c_left, c_right, budget_bytes_of(budget_gb));
  return array_of(t.data, {static_cast<py::ssize_t>(t.naux), static_cast<py::ssize_t>(t.np),
                           static_cast<py::ssize_t>(t.nq)});
}

py::object compute_eri3(const Call& call) {
  const auto& mol = instance_arg<PyMolecule>(call, 0, "Molecule");
  const auto& basis_set = instance_arg<PyBasisSet>(call, 1, "BasisSet");
  const auto& aux_set = instance_arg<PyBasisSet>(call, 2, "BasisSet");
  const core::Molecule m = scf_molecule(mol, basis_set);
  const auto basis = integrals::PreparedBasis::create(m, basis_set.value);
  const auto aux = integrals::PreparedBasis::create(m, aux_set.value);
  const integrals::Eri3Array t = integrals::eri3_tensor(integrals::Operator{}, basis, aux);
  const auto nbf = static_cast<py::ssize_t>(t.nbf);
  return array_of(t.data, {static_cast<py::ssize_t>(t.rows), nbf, nbf});
}

py::object compute_metric_2c(const Call& call) {
  const auto& mol = instance_arg<PyMolecule>(call, 0, "Molecule");
  const auto& basis_set = instance_arg<PyBasisSet>(call, 1, "BasisSet");
  const auto& aux_set = instance_arg<PyBasisSet>(call, 2, "BasisSet");
  const std::string name = str_keyword(call, 3, "coulomb");
  const std::optional<double> omega = call.opt_f64(4);
  const std::optional<double> r0 = call.opt_f64(5);
  const core::Molecule m = scf_molecule(mol, basis_set);
  const auto aux = integrals::PreparedBasis::create(m, aux_set.value);
  const integrals::Operator op = resolve_operator(name, omega, r0);
  return copy_array(integrals::coulomb_metric_2c(op, aux));
}

py::object shell_info(const Call& call) {
  const auto& mol = instance_arg<PyMolecule>(call, 0, "Molecule");
  const auto& basis_set = instance_arg<PyBasisSet>(call, 1, "BasisSet");
  const auto basis = integrals::PreparedBasis::create(mol.value, basis_set.value);
  const auto n = static_cast<py::ssize_t>(basis.nshells);
  py::array_t<double> centers({n, static_cast<py::ssize_t>(3)});
  py::array_t<std::int64_t> offsets(n + 1);
  py::array_t<std::int64_t> counts(n);
  const auto c = basis.shell_centers();
  auto cv = centers.mutable_unchecked<2>();
  auto ov = offsets.mutable_unchecked<1>();
  auto nv = counts.mutable_unchecked<1>();
  ov(0) = 0;
  for (py::ssize_t s = 0; s < n; ++s) {
    for (int k = 0; k < 3; ++k) cv(s, k) = c[static_cast<std::size_t>(s)][k];
    nv(s) = static_cast<std::int64_t>(basis.shell_dims[static_cast<std::size_t>(s)]);
    ov(s + 1) = ov(s) + nv(s);
  }
  return py::make_tuple(centers, offsets, counts);
}

}  // namespace

void register_raw_integral_functions(py::module_& m) {
  def_function(m, kEri3,
               "Three-index Coulomb integrals (P|mu nu) as a float64 array of shape "
               "(naux, n_bf, n_bf), undressed; the basis set's effective core potentials are "
               "applied to a copy of the molecule as in the SCF. No memory budget applies.",
               compute_eri3);
  def_function(m, kEri3Mo,
               "Three-index integrals sum_mu,nu c_left[mu, p] (P|w|mu nu) c_right[nu, q] for the "
               "operator w (keywords as compute_metric_2c), shape (naux, n_left, n_right); the "
               "atomic-orbital integrals are held in auxiliary blocks that fit memory_budget_gb "
               "(GiB, at least 0.1).",
               compute_eri3_mo);
  def_function(m, kMetric,
               "Two-centre metric (P|w|Q) of the auxiliary basis for the operator w, shape "
               "(naux, naux). operator: 'coulomb', 'erf' or 'erfc' (need omega, bohr^-1), "
               "'terf' or 'terfc' (need r0, bohr; omega defaults to 1/(sqrt(2) r0)).",
               compute_metric_2c);
}

void register_shell_info(py::module_& m) {
  def_function(m, kShellInfo,
               "Shell geometry of a basis set on a molecule: (centers (n_shells, 3) bohr, "
               "first-function offsets (n_shells + 1,), function counts (n_shells,)).",
               shell_info);
}

}  // namespace quelix::python
