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
#include "entry_table.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/memory_budget.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/ri/ri.hpp"
#include "arrays.hpp"

namespace quelix::python {

namespace {

// The molecule copy with the orbital basis set's core potentials, as the SCF sees it,
// once the set-up of the molecule on that basis fits (set_up_molecule).
core::Molecule scf_molecule(const PyMolecule& mol, const PyBasisSet& basis_set,
                            std::uint64_t caller_budget_bytes = 0) {
  // compute_eri3 and compute_metric_2c have no budget keyword and leave caller_budget_bytes at 0,
  // while compute_eri3_mo passes its own budget in bytes. The set-up is then planned against the
  // larger of that value and the process budget.
  return set_up_molecule(mol.value, basis_set.value, caller_budget_bytes);
}

// The operator keywords as one plain kernel.
integrals::Operator resolve_operator(const std::string& name, std::optional<double> omega,
                                     std::optional<double> r0) {
  using integrals::OperatorKind;
  // A default-constructed Operator is the plain Coulomb kernel: the 'coulomb' branch returns it
  // untouched, and compute_eri3 uses one directly. The other branches change only the fields their
  // kernel reads.
  integrals::Operator op;
  const auto require = [&](bool present, const char* what) {
    if (!present) refuse(PyExc_ValueError, "operator '" + name + "' requires " + what);
  };
  // A range or distance the chosen operator does not read must still be one (finite and
  // > 0): a value that is none is the caller's slip, not a request for another operator.
  // The values it reads are checked by the operator itself, in its words.
  const auto unread = [&](const std::optional<double>& v, const char* what) {
    // The test is written as a negated "finite and > 0" so that NaN is refused along with
    // infinities, zero and negative values. A value that was left out passes.
    if (v && !(std::isfinite(*v) && *v > 0.0))
      refuse(PyExc_ValueError, std::string(what) + " must be finite and > 0 (got " +
                                   core::shortest(*v) + "); operator '" + name +
                                   "' does not read it");
  };
  // These checks must come before the first return, or a bad unread value would slip through. With
  // 'coulomb', omega=0.3 is accepted and has no effect, while omega=-1 is refused. The terf pair
  // reads both values, so neither is checked here, and an unknown name falls through to the
  // refusal at the end.
  if (name == "coulomb") unread(omega, "omega");
  if (name == "coulomb" || name == "erf" || name == "erfc") unread(r0, "r0");
  if (name == "coulomb") return op;
  if (name == "erf" || name == "erfc") {
    // This has to precede the dereference of omega below, since reading an empty optional is
    // undefined behaviour. The terf branch guards r0 in the same way.
    require(omega.has_value(), "omega (Bohr^-1)");
    op.kind = name == "erf" ? OperatorKind::ErfCoulomb : OperatorKind::ErfcCoulomb;
    op.omega = *omega;
    return op;
  }
  if (name == "terf" || name == "terfc") {
    require(r0.has_value(), "r0 (Bohr)");
    op.kind = name == "terf" ? OperatorKind::Terf : OperatorKind::Terfc;
    // A given omega is taken as it is; otherwise it follows from r0. For r0 = 2 bohr the default
    // is 1 / (1.41421 * 2), about 0.3536 per bohr.
    op.omega = omega ? *omega : 1.0 / (std::sqrt(2.0) * *r0);
    op.distance = *r0;
    return op;
  }
  // Reached only when no branch matched the name. refuse raises, which is why the function may end
  // without a return. A new operator needs its branch above, its name in this list, and a decision
  // on which of omega and r0 it leaves unread.
  refuse(PyExc_ValueError, "unknown operator '" + name + "'; expected coulomb|erf|erfc|terf|terfc");
}

// Copies a flat buffer into a new row-major NumPy array. The product of the extents in shape must
// equal data.size(), because the copy length is taken from data and not from shape.
py::array_t<double> array_of(const std::vector<double>& data, std::vector<py::ssize_t> shape) {
  py::array_t<double> out(shape);
  // An empty vector may hand out a null pointer, which memcpy must not receive even for zero
  // bytes. A zero extent, such as a coefficient matrix without columns, therefore yields an empty
  // array of the right shape.
  if (!data.empty()) std::memcpy(out.mutable_data(), data.data(), data.size() * sizeof(double));
  return out;
}

// The arguments of the raw integral functions. The operator name and the budget
// default only when left out: None is refused like any other value of the wrong type.
struct RawIntegralArgs {
  // The struct does not own these objects; the pointers stay null until the keyword table fills
  // them. aux_set remains null for shell_info, whose table is built without the auxiliary keyword,
  // so compute_shell_info must not read it.
  const PyMolecule* mol = nullptr;
  const PyBasisSet* basis_set = nullptr;
  const PyBasisSet* aux_set = nullptr;
  Mat c_left, c_right;
  double memory_budget_gb = 2.0;  // GiB, at least 0.1
  std::string operator_name = "coulomb";
  std::optional<double> omega;
  std::optional<double> r0;
};

using K = Keywords<RawIntegralArgs>;

// Builds a keyword that converts its argument with f64_matrix_of and stores it in the chosen
// member. The member pointer is captured by value, so the converter stays valid after this
// function has returned and one helper serves both c_left and c_right.
Keyword<RawIntegralArgs> matrix_keyword(const char* name, Mat RawIntegralArgs::*member) {
  return K::with(
      name,
      [member](py::handle h, const char* n, RawIntegralArgs& a) { a.*member = f64_matrix_of(h, n); },
      nullptr);
}

// The leading arguments shared by the four tables, so that molecule and basis set come first in
// each of them. with_aux is false for shell_info, which describes a single basis set.
std::vector<Keyword<RawIntegralArgs>> lead_keywords(bool with_aux) {
  std::vector<Keyword<RawIntegralArgs>> k = {
      K::centres("mol", &RawIntegralArgs::mol),
      K::instance("basis_set", &RawIntegralArgs::basis_set, "BasisSet")};
  if (with_aux) k.push_back(K::instance("aux_basis_set", &RawIntegralArgs::aux_set, "BasisSet"));
  return k;
}

// Appends the operator keywords to a list taken by value, so a caller can hand over its own list
// and get the longer one back. omega and r0 stay empty optionals when left out, which
// resolve_operator needs to tell a missing value from a given one.
std::vector<Keyword<RawIntegralArgs>> operator_keywords(std::vector<Keyword<RawIntegralArgs>> k) {
  k.push_back(K::defaulted("operator", &RawIntegralArgs::operator_name, '\''));
  k.push_back(K::field("omega", &RawIntegralArgs::omega));
  k.push_back(K::field("r0", &RawIntegralArgs::r0));
  return k;
}

// Each table is passed to def_entry together with the compute function that reads the same fields.
// This one has no operator keywords because compute_eri3 is fixed to the plain Coulomb kernel.
const EntryTable<RawIntegralArgs> kEri3("compute_eri3", lead_keywords(true));
const EntryTable<RawIntegralArgs> kMetric("compute_metric_2c", operator_keywords(lead_keywords(true)));
const EntryTable<RawIntegralArgs> kShellInfo("shell_info", lead_keywords(false));

// The matrices and the budget are inserted between the leading and the operator keywords, so
// lead_keywords and operator_keywords cannot simply be nested as for the metric.
std::vector<Keyword<RawIntegralArgs>> eri3_mo_keywords() {
  std::vector<Keyword<RawIntegralArgs>> k = lead_keywords(true);
  k.push_back(matrix_keyword("c_left", &RawIntegralArgs::c_left));
  k.push_back(matrix_keyword("c_right", &RawIntegralArgs::c_right));
  k.push_back(K::defaulted("memory_budget_gb", &RawIntegralArgs::memory_budget_gb));
  return operator_keywords(std::move(k));
}
const EntryTable<RawIntegralArgs> kEri3Mo("compute_eri3_mo", eri3_mo_keywords());

// GiB to bytes with the floor of 0.1 GiB (NaN counts as the floor), saturated.
std::uint64_t budget_bytes_of(double gb) {
  // NaN needs its own test: std::max(NaN, 0.1) compares false and would return the NaN. A request
  // of 0.02 is raised to 0.1 GiB, while 2.0 passes unchanged as 2147483648 bytes.
  return core::MemoryBudget::from_gib(std::isnan(gb) ? 0.1 : std::max(gb, 0.1)).bytes;
}

// A three-index result as plain C++ data, with no Python object in it; pack_array makes the NumPy
// array afterwards. shape lists the auxiliary extent first, and data is laid out with the last
// index running fastest.
struct Eri3Mo {
  std::vector<double> data;
  std::vector<py::ssize_t> shape;
};

Eri3Mo compute_eri3_mo(RawIntegralArgs& a) {
  // The same budget serves twice: here for the molecule's set-up, and below for the auxiliary
  // blocks of the transformation.
  const core::Molecule m = scf_molecule(*a.mol, *a.basis_set, budget_bytes_of(a.memory_budget_gb));
  const auto basis = integrals::PreparedBasis::create(m, a.basis_set->value);
  const auto aux = integrals::PreparedBasis::create(m, a.aux_set->value);
  const auto nbf = static_cast<Eigen::Index>(basis.nbasis);
  // The row check has to wait for the prepared basis, which supplies n_bf. Column counts are free
  // and become the last two extents: with n_bf = 7, a 7x5 c_left and a 7x2 c_right give the shape
  // (naux, 5, 2).
  if (a.c_left.rows() != nbf || a.c_right.rows() != nbf)
    refuse(PyExc_ValueError, "coefficient rows must equal n_bf=" + std::to_string(nbf) +
                                 " (got c_left " + std::to_string(a.c_left.rows()) + "x" +
                                 std::to_string(a.c_left.cols()) + ", c_right " +
                                 std::to_string(a.c_right.rows()) + "x" +
                                 std::to_string(a.c_right.cols()) + ")");
  const integrals::Operator op = resolve_operator(a.operator_name, a.omega, a.r0);
  ri::Mo3Array t = ri::eri3_mo_ov_blocked(op, basis, aux, a.c_left, a.c_right,
                                            budget_bytes_of(a.memory_budget_gb));
  // Only the data buffer is moved out; the extents are separate members and can still be read
  // afterwards.
  return {std::move(t.data), {static_cast<py::ssize_t>(t.naux), static_cast<py::ssize_t>(t.np),
                              static_cast<py::ssize_t>(t.nq)}};
}

Eri3Mo compute_eri3(RawIntegralArgs& a) {
  const core::Molecule m = scf_molecule(*a.mol, *a.basis_set);
  const auto basis = integrals::PreparedBasis::create(m, a.basis_set->value);
  const auto aux = integrals::PreparedBasis::create(m, a.aux_set->value);
  integrals::Eri3Array t = integrals::eri3_tensor(integrals::Operator{}, basis, aux);
  const auto nbf = static_cast<py::ssize_t>(t.nbf);
  return {std::move(t.data), {static_cast<py::ssize_t>(t.rows), nbf, nbf}};
}

py::object pack_array(Eri3Mo&& t) {
  // The tensor is copied, so the vector and the NumPy array exist side by side until the copy is
  // done.
  return array_of(t.data, t.shape);
}

Mat compute_metric_2c(RawIntegralArgs& a) {
  // The orbital basis set affects the metric only through this molecule copy with its core
  // potentials; the integrals themselves run over the auxiliary basis alone.
  const core::Molecule m = scf_molecule(*a.mol, *a.basis_set);
  const auto aux = integrals::PreparedBasis::create(m, a.aux_set->value);
  const integrals::Operator op = resolve_operator(a.operator_name, a.omega, a.r0);
  return integrals::coulomb_metric_2c(op, aux);
}

py::object pack_matrix(Mat&& m) {
  return copy_array(m);
}

integrals::PreparedBasis compute_shell_info(RawIntegralArgs& a) {
  // Uses the caller's molecule directly, without scf_molecule, since only centres, offsets and
  // function counts are reported.
  return integrals::PreparedBasis::create(a.mol->value, a.basis_set->value);
}

py::object pack_shell_info(integrals::PreparedBasis&& basis) {
  const auto n = static_cast<py::ssize_t>(basis.nshells);
  py::array_t<double> centers({n, static_cast<py::ssize_t>(3)});
  py::array_t<std::int64_t> offsets(n + 1);
  py::array_t<std::int64_t> counts(n);
  const auto c = basis.shell_centers();
  auto cv = centers.mutable_unchecked<2>();
  auto ov = offsets.mutable_unchecked<1>();
  auto nv = counts.mutable_unchecked<1>();
  // offsets is a running sum with one entry more than there are shells, so shell s covers
  // functions offsets[s] up to but not including offsets[s + 1]. Shells of 1, 3 and 5 functions
  // give 0, 1, 4, 9, the last entry being the total. Without shells the array is just [0], which
  // is why the first entry is set outside the loop.
  ov(0) = 0;
  for (py::ssize_t s = 0; s < n; ++s) {
    for (int k = 0; k < 3; ++k) cv(s, k) = c[static_cast<std::size_t>(s)][k];
    nv(s) = static_cast<std::int64_t>(basis.shell_dims[static_cast<std::size_t>(s)]);
    ov(s + 1) = ov(s) + nv(s);
  }
  return py::make_tuple(centers, offsets, counts);
}

}  // namespace

// Each entry names its keyword table, its text and then three steps: a check, the computation and
// the packing. NoCheck leaves the tests that go beyond a single keyword, such as operator against
// omega, to the compute functions.
void register_raw_integral_functions(py::module_& m) {
  def_entry(m, kEri3,
               "Three-index Coulomb integrals (P|mu nu) as a float64 array of shape "
               "(naux, n_bf, n_bf), undressed; the basis set's effective core potentials are "
               "applied to a copy of the molecule as in the SCF. No memory budget applies to the "
               "tensor; the molecule's set-up is planned against the process budget as in "
               "run_rhf.",
               NoCheck{}, compute_eri3, pack_array);
  def_entry(m, kEri3Mo,
               "Three-index integrals sum_mu,nu c_left[mu, p] (P|w|mu nu) c_right[nu, q] for the "
               "operator w (keywords as compute_metric_2c), shape (naux, n_left, n_right); the "
               "atomic-orbital integrals are held in auxiliary blocks that fit memory_budget_gb "
               "(GiB, at least 0.1); the molecule's set-up is planned against the larger of it "
               "and the process budget, as in run_rhf.",
               NoCheck{}, compute_eri3_mo, pack_array);
  def_entry(m, kMetric,
               "Two-centre metric (P|w|Q) of the auxiliary basis for the operator w, shape "
               "(naux, naux). operator: 'coulomb', 'erf' or 'erfc' (need omega, bohr^-1), "
               "'terf' or 'terfc' (need r0, bohr; omega defaults to 1/(sqrt(2) r0)). A given "
               "omega or r0 must be finite and > 0, also where the operator does not read it. "
               "The molecule's set-up is planned against the process budget as in run_rhf.",
               NoCheck{}, compute_metric_2c, pack_matrix);
}

// Kept apart from the raw integral functions because module.cpp registers another function between
// the two, and that order shows in __all__.
void register_shell_info(py::module_& m) {
  def_entry(m, kShellInfo,
               "Shell geometry of a basis set on a molecule: (centers (n_shells, 3) bohr, "
               "first-function offsets (n_shells + 1,), function counts (n_shells,)).",
               NoCheck{}, compute_shell_info, pack_shell_info);
}

}  // namespace quelix::python
