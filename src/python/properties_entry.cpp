// The Python functions that compute properties of a finished closed-shell SCF:
// population and fitted charges, the electrostatic potential at the nuclei and at
// points, orbital centroids and spreads, and the density's second moment.

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "arrays.hpp"
#include "calls.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "entry_table.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/props/charge_fit.hpp"
#include "quelix/props/hirshfeld.hpp"
#include "quelix/props/proatom.hpp"
#include "quelix/props/properties.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/free_atom.hpp"

namespace quelix::python {

namespace {

// The molecule as the SCF saw it (the basis set's core potentials applied to a copy)
// and the basis prepared on it.
struct Bound {
  // Held by value, so the prepared basis and its molecule live as long as the PropertyArgs that
  // carries them and the caller's Molecule is left unchanged.
  core::Molecule mol;
  integrals::PreparedBasis basis;
};

// The arguments of a property of a finished SCF: the result is checked for orbitals
// once the arguments are converted, the basis bound to the molecule with it.
struct PropertyArgs {
  // Pointers to the records inside the caller's Python objects, filled by the keyword table and
  // null until then.
  const PyMolecule* mol = nullptr;
  const PyBasisSet* basis_set = nullptr;
  // A borrowed handle that takes no reference count: the caller's argument must keep the result
  // object alive for as long as view is in use.
  py::handle result;
  // Filled for esp_at_points alone; the tables built from result_keywords have no such keyword and
  // leave it empty.
  Mat points;
  // Empty until bind_for has run. It holds references into the result object, not copies of the
  // density or orbitals.
  std::optional<DensityView> view;
  std::optional<Bound> bound;
};

using K = Keywords<PropertyArgs>;

std::vector<Keyword<PropertyArgs>> result_keywords() {
  // The result keyword stores the bare handle without looking at its type. closed_shell_result_of
  // tests it later, because two result classes are accepted and the refusal messages need the
  // function's name.
  return {K::instance("mol", &PropertyArgs::mol, "Molecule"),
          K::instance("basis_set", &PropertyArgs::basis_set, "BasisSet"),
          K::with(
              "result", [](py::handle h, const char*, PropertyArgs& a) { a.result = h; }, nullptr)};
}

EntryTable<PropertyArgs> result_table(const char* name) {
  return EntryTable<PropertyArgs>(name, result_keywords());
}

// The tables sit at namespace scope because the callables from bind_for keep a reference to them
// and run on every later Python call. A table local to a register function would leave that
// reference dangling.
const EntryTable<PropertyArgs> kMulliken = result_table("mulliken_charges");
const EntryTable<PropertyArgs> kLowdin = result_table("lowdin_charges");
const EntryTable<PropertyArgs> kChelpg = result_table("chelpg_charges");
const EntryTable<PropertyArgs> kResp = result_table("resp_charges");
const EntryTable<PropertyArgs> kEspAtoms = result_table("esp_at_atoms");
const EntryTable<PropertyArgs> kOrbitalMoments = result_table("orbital_moments");
const EntryTable<PropertyArgs> kSecondMoment = result_table("density_second_moment");
const EntryTable<PropertyArgs> kHirshfeld = result_table("hirshfeld_charges");

std::vector<Keyword<PropertyArgs>> points_keywords() {
  // Starts from the shared keywords, so the order is mol, basis_set, result, points.
  std::vector<Keyword<PropertyArgs>> k = result_keywords();
  k.push_back(K::with(
      "points", [](py::handle h, const char* n, PropertyArgs& a) { a.points = f64_matrix_of(h, n); },
      nullptr));
  return k;
}
const EntryTable<PropertyArgs> kEspPoints("esp_at_points", points_keywords());

// The result's density, then the binding, then the result checked against the binding.
auto bind_for(const EntryTable<PropertyArgs>& table) {
  // Captures the table by reference, so the table must outlive the returned callable.
  return [&table](PropertyArgs& a) {
    const std::string& name = table.signature().name();
    // emplace rather than assignment, since DensityView has reference members and cannot be
    // assigned. This step comes first so that a wrong type or an unconverged result is refused
    // before any basis is prepared.
    a.view.emplace(closed_shell_result_of(a.result, name));
    core::Molecule copy = with_core_potentials(a.mol->value, a.basis_set->value);
    // Built from the copy with core potentials, before that copy is moved into bound on the next
    // line.
    integrals::PreparedBasis basis = integrals::PreparedBasis::create(copy, a.basis_set->value);
    a.bound.emplace(Bound{std::move(copy), std::move(basis)});
    try {
      check_result_belongs(name, a.bound->mol, a.bound->basis, *a.view);
    } catch (const Refusal& r) {
      // check_result_belongs throws a plain C++ Refusal, as it may also run with the lock
      // released. Here it becomes the Python exception of the type it names; other errors, such as
      // the size mismatch, pass through untouched.
      raise(r.type, r.message);
    }
  };
}

// A computation that saw an interrupt ends with the interrupt error, whether or not
// its loops noticed it in time: a Ctrl-C is never taken for a finished result.
template <class F>
auto uninterrupted(F&& compute) {
  auto out = compute();
  core::ParallelContext{}.check_interrupted();
  return out;
}

// A property of the bound basis and the result's density: body(Bound, DensityView).
template <class F>
void def_property(py::module_& m, const EntryTable<PropertyArgs>& table, const std::string& doc,
                  F body) {
  // The two stages depend on their order: bind_for fills view and bound, and the compute lambda
  // dereferences both without testing them. body is captured by copy because the entry outlives
  // this call.
  def_entry(m, table, doc.c_str(), bind_for(table),
            [body](PropertyArgs& a) { return uninterrupted([&] { return body(*a.bound, *a.view); }); },
            AsIs{});
}

void check_esp_at_points(PropertyArgs& a) {
  // Binding comes first, so a bad result is reported ahead of a badly shaped points array.
  bind_for(kEspPoints)(a);
  // Only the column count is constrained. An array of shape (0, 3) passes and gives an empty point
  // list.
  if (a.points.cols() != 3)
    raise(PyExc_ValueError,
          "points must have shape (N, 3); got (_, " + std::to_string(a.points.cols()) + ")");
}

std::vector<double> compute_esp_at_points(PropertyArgs& a) {
  const Mat& pts = a.points;
  // One Point per matrix row, in row order, so entry r of the returned list belongs to row r of
  // the caller's array.
  std::vector<props::Point> points(static_cast<std::size_t>(pts.rows()));
  for (Eigen::Index r = 0; r < pts.rows(); ++r) points[r] = {pts(r, 0), pts(r, 1), pts(r, 2)};
  return uninterrupted(
      [&] { return props::esp_at_points(a.bound->mol, a.bound->basis, a.view->density, points); });
}

// Builds Python objects, so it must run with the interpreter lock held, apart from the
// computation. Row i of the centroids becomes the i-th [x, y, z] list, and the result is the pair
// (centroids, spreads).
py::object pack_orbital_moments(integrals::OrbitalMoments&& m) {
  py::list cl;
  for (Eigen::Index i = 0; i < m.centroids.rows(); ++i)
    cl.append(py::cast(std::vector<double>{m.centroids(i, 0), m.centroids(i, 1), m.centroids(i, 2)}));
  return py::make_tuple(cl, py::cast(m.spreads));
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
DensityView usable_reference(const std::string& function, DensityView view) {
  const scf::ScfResult& scf = view.scf;
  // Tested before the orbitals, so a run of zero iterations that is not marked converged is
  // reported as "did not converge after 0 iterations" and not as lacking orbitals.
  if (!scf.converged) {
    raise(PyExc_ValueError,
          function + ": the reference did not converge after " +
              std::to_string(scf.iterations) +
              " iterations (run it with more iterations or looser settings)");
  }
  if (scf.eps.empty() || scf.mos.cols() == 0 || view.density.rows() == 0) {
    raise(PyExc_ValueError, function + ": the reference holds no orbitals");
  }
  return view;
}

}  // namespace

void check_result_belongs(const std::string& function, const core::Molecule& mol,
                          const integrals::PreparedBasis& basis, const DensityView& view) {
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  const Mat& d = view.density;
  const Mat& c = view.scf.mos;
  // Must precede the matrix products below, which need matching dimensions. The number of orbital
  // columns is left free.
  if (d.rows() != n || d.cols() != n || c.rows() != n)
    throw QuelixError::general(
        fmt::format("{}: density ({}, {}) != nbf {}", function, d.rows(), d.cols(), n));
  // The SCF's orbitals are orthonormal in the overlap of its own basis on its own atoms
  // to rounding; moved atoms or other exponents break that at once. Orbitals dropped
  // for linear dependence are zero columns and are left out.
  const Mat s = integrals::overlap(basis);
  // A zero column would put 0 on the diagonal where the identity has 1, a deviation of 1 that
  // would refuse a valid result. With 10 basis functions and 2 dropped orbitals, ck is 10 x 8 and
  // the overlap tested is 8 x 8.
  std::vector<Eigen::Index> kept;
  for (Eigen::Index k = 0; k < c.cols(); ++k)
    if (c.col(k).cwiseAbs().maxCoeff() > 0.0) kept.push_back(k);
  Mat ck(n, static_cast<Eigen::Index>(kept.size()));
  for (std::size_t k = 0; k < kept.size(); ++k) ck.col(static_cast<Eigen::Index>(k)) = c.col(kept[k]);
  const Mat overlap_mo = ck.transpose() * s * ck;
  // Largest absolute element of C^T S C - 1, so it catches wrong norms and lost orthogonality
  // alike. One orbital with squared norm 1.001 gives 1e-3, far above the limit.
  const double deviation =
      (overlap_mo - Mat::Identity(overlap_mo.rows(), overlap_mo.cols())).cwiseAbs().maxCoeff();
  constexpr const char* kRemedy =
      "; pass the molecule and basis set of the SCF that made the result";
  // Written as a negated <= so that a NaN deviation is refused too; a plain > would let it
  // through.
  if (!(deviation <= 1e-6))
    refuse(PyExc_ValueError,
           fmt::format("{}: the result does not belong to this molecule and basis set: its "
                       "orbitals are not orthonormal in this basis on these atoms (largest "
                       "deviation {:.1e}){}",
                       function, deviation, kRemedy));
  // Needed besides the orthonormality test, because a molecule differing only in charge has the
  // same overlap matrix and passes that one. The elementwise sum avoids forming the full product D
  // S.
  const double electrons = d.cwiseProduct(s).sum();  // tr(D S) of two symmetric matrices
  const int nelec = mol.nelec();
  // The tolerance grows with the electron count and never drops below 1e-6, even for zero
  // electrons. A density of 10 electrons may be off by 1e-5; against a cation of 9 the difference
  // is 1 and the result is refused. The negated form again catches NaN.
  if (!(std::abs(electrons - nelec) <= 1e-6 * std::max(1, std::abs(nelec))))
    refuse(PyExc_ValueError,
           fmt::format("{}: the result does not belong to this molecule: its density holds "
                       "{:.6f} electrons, the molecule (charge {}) {}{}",
                       function, electrons, mol.charge, nelec, kRemedy));
}

DensityView closed_shell_result_of(py::handle obj, const std::string& function) {
  // A null handle or None skips both class tests and ends in the TypeError below.
  if (obj && !obj.is_none()) {
    if (py::isinstance<PyRhfResult>(obj)) {
      // Cast to a reference, so the view points into the Python object itself. Casting to a value
      // would leave it referring to a temporary.
      const PyRhfResult& r = obj.cast<const PyRhfResult&>();
      return usable_reference(function, {r.scf.density, r.scf});
    }
    // Gives nothing for objects other than a DftResult, so an open-shell UhfResult also falls
    // through to the TypeError.
    if (const auto v = dft_result_view(obj)) return usable_reference(function, *v);
  }
  raise(PyExc_TypeError, "argument 'result': expected an RhfResult or DftResult");
}

void register_esp_functions(py::module_& m) {
  def_property(m, kEspAtoms,
               "Electrostatic potential of the SCF density and the nuclei at every nucleus, "
               "that nucleus' own charge left out (hartree per elementary charge), as a list in "
               "atom order.",
               [](const Bound& b, const DensityView& r) {
                 return props::esp_at_atoms(b.mol, b.basis, r.density);
               });
  // Registered with def_entry directly, since def_property passes its body only the binding and
  // the density view, not the points.
  def_entry(m, kEspPoints,
            "Electrostatic potential of the SCF density and the nuclei at each row of "
            "points, a float64 NumPy array of shape (N, 3) in bohr; returns a list of N "
            "floats (hartree per elementary charge).",
            check_esp_at_points, compute_esp_at_points, AsIs{});
  def_property(m, kHirshfeld,
               (std::string("Hirshfeld charges on the 75 x 110 atom-centred grid with the "
                            "spherical densities of free-atom Hartree-Fock runs in the same "
                            "basis set (Coulomb and exchange fitted in def2-universal-jkfit) "
                            "as proatoms (valence densities on ECP atoms; ghost "
                            "atoms 0), normalised to the electron count. An atom without a "
                            "free-atom density takes a single-Slater model, named in a "
                            "warning on stderr.") +
                kChargeNote),
               [](const Bound& b, const DensityView& r) {
                   // The free atoms of the command's density-fitted runs: run_rhf's
                   // defaults with fitted Coulomb and exchange.
                   scf::RhfConfig free_atom_settings;
                   free_atom_settings.df_j_aux = scf::kFreeAtomJkFit;
                   free_atom_settings.df_k_aux = scf::kFreeAtomJkFit;
                   props::FreeAtomEnv env;
                   // env stores raw pointers to the bound basis set and to the local settings.
                   // Both must stay alive until hirshfeld_charges returns, which is why everything
                   // happens within this one body.
                   env.basis_set = &b.basis.basis_set;
                   env.settings = &free_atom_settings;
                   const props::ProatomProvider provider = props::free_atom_proatom_provider(env);
                   return props::hirshfeld_charges(b.mol, b.basis.basis_set, r.density, &provider);
               });
}

void register_lowdin_function(py::module_& m) {
  def_property(m, kLowdin, std::string("Loewdin charges from S^1/2 D S^1/2.") + kChargeNote,
               [](const Bound& b, const DensityView& r) {
                 return props::lowdin_charges(b.mol, b.basis, r.density);
               });
}

void register_moment_and_charge_functions(py::module_& m) {
  def_entry(
      m, kOrbitalMoments,
      "Centroids ([x, y, z] lists, bohr) and spreads (bohr) of every molecular "
      "orbital of a closed-shell SCF, occupied and virtual, in MO order.",
      bind_for(kOrbitalMoments),
      [](PropertyArgs& a) {
        // Works from the orbital coefficients, not the density, and passes every column, so the
        // entries follow the column order of the SCF's orbitals.
        return uninterrupted([&] { return integrals::orbital_moments(a.bound->basis, a.view->scf.mos); });
      },
      pack_orbital_moments);
  def_property(m, kSecondMoment,
               "Second-moment tensor sum D_mu,nu <mu|r_i r_j|nu> of the SCF density about the "
               "origin, bohr^2, as a 3 x 3 nested list.",
               [](const Bound& b, const DensityView& r) {
                 // The reference point is fixed at the coordinate origin, so translating the
                 // molecule changes the tensor.
                 const Mat t = integrals::density_second_moment(b.basis, r.density, {0.0, 0.0, 0.0});
                 // Copied into nested vectors so that Python receives plain lists rather than a
                 // matrix.
                 std::vector<std::vector<double>> rows(3, std::vector<double>(3));
                 for (int i = 0; i < 3; ++i)
                   for (int j = 0; j < 3; ++j) rows[i][j] = t(i, j);
                 return rows;
               });
  def_property(m, kMulliken, std::string("Mulliken charges from D S.") + kChargeNote,
               [](const Bound& b, const DensityView& r) {
                 return props::mulliken_charges(b.mol, b.basis, r.density);
               });
  def_property(m, kChelpg,
               (std::string("CHELPG charges fitted to the electrostatic potential on a cubic "
                            "grid (settings QUELIX_CHELPG_SPACING, _MARGIN, _VDW_SCALE, "
                            "_OUTER_CUTOFF, bohr), summing to the molecular charge.") +
                kChargeNote),
               [](const Bound& b, const DensityView& r) {
                 return props::chelpg_charges(b.mol, b.basis, r.density);
               });
  def_property(m, kResp,
               (std::string("Single-stage RESP charges: the CHELPG fit with a hyperbolic "
                            "restraint on non-hydrogen atoms (QUELIX_RESP_RESTRAINT_WEIGHT, "
                            "QUELIX_RESP_RESTRAINT_B). A fit that does not converge in 50 "
                            "iterations returns its last charges with a warning on stderr.") +
                kChargeNote),
               [](const Bound& b, const DensityView& r) {
                 // Only the charges leave the fit's record; the returned list carries no sign of
                 // whether the fit converged.
                 return props::resp_charges(b.mol, b.basis, r.density).charges;
               });
}

}  // namespace quelix::python
