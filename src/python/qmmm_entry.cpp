// The QM/MM classes QmmmSystem (the one class with a constructor), QmmmResult,
// QmmmOptimizeResult and MmTopology, and the entry points run_qmmm and
// run_optimize_qmmm. Input is in Angstrom (and A^3, kcal/mol, degrees); gradients and
// charge positions leave in bohr, atom positions in Angstrom.

#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "calls.hpp"
#include "entry_table.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "qmmm_entry.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/elements.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/units.hpp"
#include "quelix/mm/mm_forcefield.hpp"
#include "quelix/mm/qmmm_gradient.hpp"
#include "quelix/mm/qmmm_optimize.hpp"
#include "quelix/mm/qmmm_system.hpp"
#include "quelix/scf/validate.hpp"

namespace quelix::python {

namespace {

// Holds the partition by value. The methods that derive a system take this wrapper as const and
// return a new one, so a QmmmSystem in Python keeps its contents once it is built.
struct PyQmmmSystem {
  mm::QmmmSystem value;
};

// Wraps a force field for the full structure. run_qmmm points into this object, while
// run_optimize_qmmm assigns its value into the optimiser's configuration.
struct PyMmTopology {
  mm::MmTopology value;
};

// Owns the whole outcome of one run_qmmm call. The Python accessors read from it without
// recomputing; the array and dict accessors build a new Python object from it on each call.
struct PyQmmmResult {
  mm::QmmmRunResult r;
};

// Owns the outcome of one optimisation, including the final partition, from which system() makes a
// separate QmmmSystem.
struct PyQmmmOptimizeResult {
  mm::QmmmOptimizeOutcome r;
};

// A sequence that is not a text, as a list of its items.
std::vector<py::object> seq_items(py::handle obj, const char* name) {
  // A Python str satisfies the sequence protocol, so without the first test symbols="CCO" would be
  // read as the three items "C", "C", "O". The second test turns away objects without that
  // protocol, such as sets, dicts and generators.
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr()))
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(obj) +
                               "' object cannot be converted to 'Sequence'");
  return items_of(obj);
}

// Reads any non-text sequence as doubles, item by item. An item that to_f64 refuses ends the whole
// conversion, with the error carrying the name of the outer argument. make_system also uses it for
// each row of coords_angstrom, so a bad component is reported under that keyword.
std::vector<double> float_list_arg(py::handle obj, const char* name) {
  std::vector<double> v;
  for (const py::object& o : seq_items(obj, name)) v.push_back(to_f64(o, name));
  return v;
}

// The unsigned counterpart of float_list_arg, used for atom indices and residue ids. It does not
// check that an index lies within the structure, since the atom count is not known here.
std::vector<std::uint64_t> u64_list_arg(py::handle obj, const char* name) {
  std::vector<std::uint64_t> v;
  for (const py::object& o : seq_items(obj, name)) v.push_back(to_u64(o, name));
  return v;
}

// A sequence of Python tuples of exactly n items, each converted by the caller.
std::vector<std::vector<py::object>> tuple_list_arg(py::handle obj, std::size_t n, const char* name) {
  // The outer object may be any non-text sequence, but each item must be a real tuple: a list such
  // as [0, 1] is refused with a TypeError.
  std::vector<std::vector<py::object>> out;
  for (const py::object& o : seq_items(obj, name)) {
    if (!PyTuple_Check(o.ptr()))
      raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(o) +
                                 "' object is not a tuple");
    // The exact length is enforced here so that callers can index t[0] to t[n-1] without a bounds
    // check. A bond given as (0, 1, 310.0) to a reader that wants four items stops at this line.
    if (PyTuple_GET_SIZE(o.ptr()) != static_cast<Py_ssize_t>(n))
      raise(PyExc_TypeError, std::string("argument '") + name + "': expected a tuple of length " +
                                 std::to_string(n) + ", got a tuple of length " +
                                 std::to_string(PyTuple_GET_SIZE(o.ptr())));
    std::vector<py::object> items;
    // PyTuple_GET_ITEM gives a borrowed reference; reinterpret_borrow takes one of its own, so the
    // items stay valid after the tuple itself has been let go.
    for (std::size_t k = 0; k < n; ++k)
      items.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(o.ptr(), static_cast<Py_ssize_t>(k))));
    out.push_back(std::move(items));
  }
  return out;
}

// Reads the (i, j) pairs taken by with_link_atoms and with_boundary_charges. These are bare index
// pairs, unlike the four-item bonds of from_amber_units, which carry a force constant and a length
// as well.
std::vector<mm::IndexPair> bonds_arg(py::handle obj, const char* name) {
  std::vector<mm::IndexPair> out;
  for (const auto& t : tuple_list_arg(obj, 2, name)) out.push_back({to_u64(t[0], name), to_u64(t[1], name)});
  return out;
}

// Builds a new Python list on each call, so a caller who edits the result changes nothing in the
// wrapped C++ vector.
template <class T>
py::list to_list(const std::vector<T>& v) {
  py::list out;
  for (const T& x : v) out.append(x);
  return out;
}

// Stored positions are in bohr. The default divisor of 1 hands them out unchanged, and passing
// kBohrPerAngstrom turns them into Angstrom: a component of 1.8897 bohr comes out as about 1.0.
py::tuple xyz(const mm::Vec3& p, double div = 1.0) {
  return py::make_tuple(p[0] / div, p[1] / div, p[2] / div);
}

// --- QmmmSystem ------------------------------------------------------------------------

// The constructor's keywords; each is read by make_system in this order.
struct SystemArgs {
  // These are borrowed handles, not owning references: they are good for the duration of the call
  // that supplied the arguments. An argument that was not passed can be a null handle, which is
  // why the readers test the handle before converting it.
  py::handle symbols, coords, charges, qm_indices, qm_seeds, radius, residue_ids, charge,
      multiplicity, widths, polarizabilities;
};
using SyK = Keywords<SystemArgs>;
// The default given here for charge and multiplicity is text for the signature. The values in
// effect for absent arguments are the 0 and 1 written in make_system, so a change to one must be
// made in the other too.
const EntryTable<SystemArgs> kSystemSig(
    "QmmmSystem",
    {SyK::object("symbols", &SystemArgs::symbols),
     SyK::object("coords_angstrom", &SystemArgs::coords),
     SyK::object("charges", &SystemArgs::charges),
     SyK::object("qm_indices", &SystemArgs::qm_indices, kNone),
     SyK::object("qm_seeds", &SystemArgs::qm_seeds, kNone),
     SyK::object("qm_radius_angstrom", &SystemArgs::radius, kNone),
     SyK::object("residue_ids", &SystemArgs::residue_ids, kNone),
     SyK::object("charge", &SystemArgs::charge, "0"),
     SyK::object("multiplicity", &SystemArgs::multiplicity, "1"),
     SyK::object("widths_angstrom", &SystemArgs::widths, kNone),
     SyK::object("polarizabilities_angstrom3", &SystemArgs::polarizabilities, kNone)});

// Treats an absent argument and an explicit None alike, which suits keywords whose default is
// None. The handle test must come first, since is_none() on a null handle would not report an
// absent argument as missing.
bool given(py::handle h) { return h && !h.is_none(); }
std::optional<double> opt_f64_of(py::handle h, const char* name) {
  if (!given(h)) return std::nullopt;
  return to_f64(h, name);
}
// An empty result means "not given", which callers must keep apart from zero: for max_iter, an
// absent value keeps the default while 0 is refused.
std::optional<std::uint64_t> opt_u64_of(py::handle h, const char* name) {
  if (!given(h)) return std::nullopt;
  return to_u64(h, name);
}
// Used for method, xc and guess. The text is passed on as written, with no change of case and no
// check of the word, which is left to each caller.
std::optional<std::string> opt_str_of(py::handle h, const char* name) {
  if (!given(h)) return std::nullopt;
  return to_str(h, name);
}

// Works in stages whose order matters. All arguments are converted first, so a wrong type is
// reported before any mismatch in length. Lengths, widths and coordinate rows are checked next,
// because the loop that builds the atoms indexes every array by atom without further tests. Values
// change from Angstrom to bohr as the atoms and the selection are built, and the element check
// waits until the partition exists.
PyQmmmSystem make_system(const SystemArgs& a) {
  std::vector<std::string> symbols;
  for (const py::object& o : seq_items(a.symbols, "symbols")) symbols.push_back(to_str(o, "symbols"));
  std::vector<std::vector<double>> coords;
  // Each row is itself read as a sequence of any length; that it has three components is checked
  // later, after the lengths of the outer lists.
  for (const py::object& o : seq_items(a.coords, "coords_angstrom"))
    coords.push_back(float_list_arg(o, "coords_angstrom"));
  const std::vector<double> charges = float_list_arg(a.charges, "charges");
  // Presence is kept apart from content: qm_indices=[] gives an optional holding an empty list,
  // which still counts as a choice of qm_indices when the selection is made below.
  const auto qm_idx = given(a.qm_indices) ? std::optional(u64_list_arg(a.qm_indices, "qm_indices")) : std::nullopt;
  const auto seeds = given(a.qm_seeds) ? std::optional(u64_list_arg(a.qm_seeds, "qm_seeds")) : std::nullopt;
  // Still in Angstrom here. It is converted where the selection is built, so it must not be scaled
  // at this point as well.
  const std::optional<double> radius = opt_f64_of(a.radius, "qm_radius_angstrom");
  const auto residues = given(a.residue_ids) ? std::optional(u64_list_arg(a.residue_ids, "residue_ids")) : std::nullopt;
  // None is no integer: only an absent charge or multiplicity takes the default.
  const std::int32_t charge = a.charge ? to_i32(a.charge, "charge") : 0;
  // Read as unsigned, so a negative multiplicity fails in the conversion. Whether it fits the
  // electron count is not checked in this function.
  const std::uint64_t mult = a.multiplicity ? to_u64(a.multiplicity, "multiplicity") : 1;
  const auto widths = given(a.widths) ? std::optional(float_list_arg(a.widths, "widths_angstrom")) : std::nullopt;
  const auto pols = given(a.polarizabilities) ? std::optional(float_list_arg(a.polarizabilities, "polarizabilities_angstrom3")) : std::nullopt;

  const std::size_t n = symbols.size();
  // The number of symbols sets the atom count, and the other per-atom lists are measured against
  // it. With all three lists empty n is 0 and this test passes.
  if (coords.size() != n || charges.size() != n)
    raise(PyExc_ValueError, "symbols (" + std::to_string(n) + "), coords_angstrom (" +
                                std::to_string(coords.size()) + ") and charges (" +
                                std::to_string(charges.size()) + ") must have the same length");
  // Optional per-atom lists are all or nothing: a width for a few atoms cannot be given alone.
  // Without this test (*widths)[i] below could read past the end.
  if (widths && widths->size() != n)
    raise(PyExc_ValueError, "widths_angstrom (" + std::to_string(widths->size()) +
                                ") must have one entry per atom (" + std::to_string(n) + ")");
  // The same rule as for widths, and for the same reason: the list is indexed by atom when the
  // atoms are built.
  if (pols && pols->size() != n)
    raise(PyExc_ValueError, "polarizabilities_angstrom3 (" + std::to_string(pols->size()) +
                                ") must have one entry per atom (" + std::to_string(n) + ")");
  // The widths run_rhf(smeared_charges=...) refuses are refused here too: a NaN or
  // negative width would otherwise leave the site as a point charge.
  if (widths) {
    for (std::size_t i = 0; i < n; ++i) {
      // The test receives the width as the user gave it, together with the bohr factor and the
      // unit name, so the message can show the number in Angstrom as it was typed. The first
      // offending atom is named by its index and the rest are not examined.
      if (const auto problem = smeared_width_problem((*widths)[i], core::kBohrPerAngstrom, "Angstrom"))
        raise(PyExc_ValueError, "QmmmSystem: widths_angstrom[" + std::to_string(i) + "] must be " +
                                    *problem + " (got " + shown_number((*widths)[i]) + ")");
    }
  }
  // Must come before the atoms are built, because that loop reads components 0, 1 and 2 of each
  // row directly.
  for (std::size_t i = 0; i < n; ++i)
    if (coords[i].size() != 3)
      raise(PyExc_ValueError, "coords_angstrom[" + std::to_string(i) + "] has " +
                                  std::to_string(coords[i].size()) + " components, expected 3");
  std::vector<mm::QmmmAtom> atoms;
  for (std::size_t i = 0; i < n; ++i) {
    // A symbol that is no element is not refused yet, because an MM site may carry a force-field
    // label. It gets atomic number 0, and the check after create turns that into an error for
    // atoms in the QM region.
    const auto z = core::symbol_to_z(symbols[i]);
    // Lengths take one factor of kBohrPerAngstrom and polarisabilities its cube, as they are
    // volumes: 1 A^3 is about 6.748 bohr^3. Absent lists give 0.0 for every atom. The initialisers
    // follow the field order of mm::QmmmAtom, so reordering that struct would shift these values.
    atoms.push_back({symbols[i],
                     {coords[i][0] * core::kBohrPerAngstrom, coords[i][1] * core::kBohrPerAngstrom, coords[i][2] * core::kBohrPerAngstrom},
                     charges[i],
                     widths ? (*widths)[i] * core::kBohrPerAngstrom : 0.0,
                     pols ? (*pols)[i] * core::kBohrPerAngstrom3 : 0.0,
                     z.value_or(0)});
  }
  // Stays empty unless the arguments match exactly one accepted combination, so every mixed or
  // incomplete choice ends in the single error below.
  std::optional<mm::QmSelection> sel;
  // The tests look at presence, not value, so a radius of 0.0 counts as given. Indices alone are
  // accepted here, and indices together with seeds, a radius or residue ids fall through to the
  // error.
  if (qm_idx && !seeds && !radius && !residues) {
    sel = mm::SelectIndices{*qm_idx};
  } else if (!qm_idx && seeds && radius) {
    if (residues)
      sel = mm::SelectWithinRadiusWholeResidues{*seeds, *residues, *radius * core::kBohrPerAngstrom};
    else
      sel = mm::SelectWithinRadius{*seeds, *radius * core::kBohrPerAngstrom};
  }
  // Reached with an empty sel when nothing was given, when both ways were mixed, or when
  // residue_ids came without seeds and a radius.
  if (!sel)
    raise(PyExc_ValueError,
          "select the QM region with EITHER qm_indices OR qm_seeds + qm_radius_angstrom (+ "
          "optional residue_ids)");
  // The selection is moved into create and must not be used afterwards. Errors raised by the
  // library while it forms the partition are reported to Python as RuntimeError, unlike the
  // ValueErrors above for badly shaped arguments.
  PyQmmmSystem out{raising_as(PyExc_RuntimeError, [&] {
    return mm::QmmmSystem::create(atoms, std::move(*sel), charge, mult);
  })};
  // For a selection by radius the QM atoms are known only once create has run, so this test cannot
  // move up to where the symbols are read. An atom labelled "XX" passes when it ends up among the
  // MM atoms and is refused when it falls inside the radius.
  for (std::uint64_t i : out.value.qm_indices)
    if (out.value.atoms[i].atomic_number == 0)
      raise(PyExc_ValueError, "QM atom " + std::to_string(i) + " has symbol " +
                                  core::quoted(out.value.atoms[i].symbol) + ", which is not an element");
  return out;
}

// The interpreter calls this through a C function slot, so no C++ exception may leave it. Each
// handler sets a Python error and returns null, which is how a tp_new function reports failure.
extern "C" PyObject* qmmm_system_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  try {
    py::args a = py::reinterpret_borrow<py::args>(args);
    // The interpreter passes a null kwargs when the call has no keywords, so an empty dict stands
    // in for it before the arguments are matched to the signature.
    py::kwargs k = kwargs != nullptr ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
    Call call(kSystemSig.signature(), a, k);
    // release() gives up ownership of the new object without dropping its reference count, and the
    // caller receives that reference. Plain ptr() would return an object that the temporary
    // destroys on the way out.
    return py::cast(make_system(kSystemSig.read(call))).release().ptr();
  } catch (py::error_already_set& e) {
    // Puts the original Python exception back, keeping its type: a TypeError or ValueError raised
    // in make_system reaches the user as such. This handler must stand before the one for
    // std::exception, which would flatten it to a RuntimeError.
    e.restore();
    return nullptr;
  } catch (const QuelixError& e) {
    set_error_text(PyExc_RuntimeError, e.display());
    return nullptr;
  } catch (const std::exception& e) {
    set_error_text(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// Calling a Python class runs tp_new and then tp_init with the same arguments. The object is
// already complete after qmmm_system_new, so this accepts the arguments and does nothing; 0 means
// success.
extern "C" int qmmm_system_init(PyObject*, PyObject*, PyObject*) { return 0; }

// When the system yields no external potential the result is an empty list, not None, so the
// caller can pass it on or loop over it without a test. Charges with a Gaussian width are listed
// by smeared_list instead.
py::list point_list(const mm::QmmmSystem& s) {
  py::list out;
  if (const auto pot = s.to_external_potential())
    for (const auto& c : pot->point_charges)
      out.append(py::make_tuple(c.charge, c.position[0], c.position[1], c.position[2]));
  return out;
}

// The same walk as point_list over the other group of charges, with the width as a fifth item. A
// caller who rebuilds the embedding needs both lists, as neither contains the other's sites.
py::list smeared_list(const mm::QmmmSystem& s) {
  py::list out;
  if (const auto pot = s.to_external_potential())
    for (const auto& c : pot->smeared_charges)
      out.append(py::make_tuple(c.charge, c.position[0], c.position[1], c.position[2], c.width));
  return out;
}

// --- run_qmmm / run_optimize_qmmm -------------------------------------------------------

// The method word after the xc rules shared by both entries; the word is checked by the
// caller (run_qmmm refuses an unknown word only after the basis is loaded).
void check_xc_rules(const char* entry, const std::string& method, const std::optional<std::string>& xc) {
  // An unknown word counts as not Kohn-Sham here. So method="foo" with an xc fails on the xc rule,
  // while method="foo" alone passes this function and is refused later by refuse_method.
  const bool ks = method == "rks" || method == "uks";
  if (!ks && xc)
    raise(PyExc_ValueError, std::string(entry) + ": xc is only valid for method=\"rks\"/\"uks\", got method=" +
                                core::quoted(method));
  if (ks && !xc) raise(PyExc_ValueError, std::string(entry) + ": method=\"rks\"/\"uks\" requires xc");
}

// Marked noreturn because both entries dereference the parsed method right after the call. If this
// could return, they would read an empty optional.
[[noreturn]] void refuse_method(const char* entry, const std::string& method) {
  raise(PyExc_ValueError, std::string(entry) + ": method must be \"rhf\", \"uhf\", \"rks\" or \"uks\", got " +
                              core::quoted(method));
}

// Borrowed handles, one for each keyword of run_qmmm, filled by kRunQmmm.read and converted in
// run_qmmm.
struct RunQmmmArgs {
  py::handle system, basis_name, method, xc, max_iter, energy_conv, density_conv, level_shift,
      mom_after_iter, guess, mm_topology, thole_a;
};
using RqK = Keywords<RunQmmmArgs>;
// A default of None means "leave the library's own setting": run_qmmm writes most numeric options
// only when a value was given, so the numbers in effect come from mm::QmmmRunOptions and are not
// repeated here.
const EntryTable<RunQmmmArgs> kRunQmmm(
    "run_qmmm",
    {RqK::object("system", &RunQmmmArgs::system), RqK::object("basis_name", &RunQmmmArgs::basis_name),
     RqK::object("method", &RunQmmmArgs::method, kNone), RqK::object("xc", &RunQmmmArgs::xc, kNone),
     RqK::object("max_iter", &RunQmmmArgs::max_iter, kNone),
     RqK::object("energy_conv", &RunQmmmArgs::energy_conv, kNone),
     RqK::object("density_conv", &RunQmmmArgs::density_conv, kNone),
     RqK::object("level_shift", &RunQmmmArgs::level_shift, kNone),
     RqK::object("mom_after_iter", &RunQmmmArgs::mom_after_iter, kNone),
     RqK::object("guess", &RunQmmmArgs::guess, kNone),
     RqK::object("mm_topology", &RunQmmmArgs::mm_topology, kNone),
     RqK::object("thole_a", &RunQmmmArgs::thole_a, kNone)});

// An argument that must be an instance of one of the module's classes.
template <class T>
const T& instance_of(py::handle obj, const char* name, const char* class_name) {
  // None is refused along with objects of the wrong class, so callers with an optional argument
  // must test given() first. The reference returned points into the Python object and is valid as
  // long as the caller's argument is alive.
  if (!given(obj) || !py::isinstance<T>(obj)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(obj) +
                               "' object cannot be converted to '" + class_name + "'");
  }
  return obj.cast<const T&>();
}

constexpr const char* kRunQmmmDoc =
    "Embedded SCF of the QM region of a QmmmSystem in the field of its MM charges (with "
    "Thole-damped induced dipoles when MM atoms are polarisable), its nuclear gradient, the "
    "forces on the embedding charges, the gradient over every atom of the full structure and, "
    "with mm_topology, the MM force-field terms. method 'rhf' (default), 'uhf', or 'rks' / "
    "'uks' with the functional named by xc. The set-up of the QM region is planned against "
    "the process budget before any work, as run_rhf plans a molecule's. Returns a "
    "QmmmResult.";

// The set-up of the QM region (its atoms and link atoms on the named basis), planned as
// every entry plans a molecule's set-up (check_set_up) before the embedded SCF makes any
// of it. A name that is no built-in set is left to the driver, which refuses it in its
// own order.
void check_qm_set_up(const mm::QmmmSystem& system, const std::string& basis_name) {
  // Filled inside the try and used after it, so that errors from the planning step below are not
  // caught along with those from the basis lookup.
  core::BasisSet basis_set;
  try {
    basis_set = core::bundled(basis_name);
  } catch (const QuelixError&) {
    return;
  }
  // Stands outside the try on purpose: a refusal by the plan must reach the user, whereas a failed
  // lookup above just skips the check. The molecule comes from the system itself, so link
  // hydrogens are counted in the plan.
  check_set_up(system.to_qm_molecule(), basis_set, 0);
}

// Converts and checks every argument, then runs the calculation on C++ values. The order of the
// checks decides which error a call with several mistakes reports: the xc rules first, then the
// options, then the basis name, and the method word last.
py::object run_qmmm(RunQmmmArgs& a) {
  const auto& sys = instance_of<PyQmmmSystem>(a.system, "system", "QmmmSystem");
  const std::string basis_name = to_str(a.basis_name, "basis_name");
  const std::string method = opt_str_of(a.method, "method").value_or("rhf");
  const std::optional<std::string> xc = opt_str_of(a.xc, "xc");
  check_xc_rules("run_qmmm", method, xc);
  mm::QmmmRunOptions opt;
  // Each option is written only when it was given. An absent or None argument leaves the default
  // that opt was built with.
  if (const auto v = opt_u64_of(a.max_iter, "max_iter")) {
    // No iteration leaves no orbitals for the gradient to start from.
    if (*v == 0) raise(PyExc_ValueError, "run_qmmm: max_iter must be >= 1 (got 0)");
    opt.scf.max_iter = *v;
  }
  if (const auto v = opt_f64_of(a.energy_conv, "energy_conv")) opt.scf.energy_conv = *v;
  if (const auto v = opt_f64_of(a.density_conv, "density_conv")) opt.scf.density_conv = *v;
  if (const auto v = opt_f64_of(a.level_shift, "level_shift")) opt.scf.level_shift = *v;
  if (const auto v = opt_u64_of(a.mom_after_iter, "mom_after_iter")) opt.scf.mom_after_iter = *v;
  // The optional is passed on as it is, so scf::sad_guess_from_text also decides what an absent
  // guess means.
  opt.scf.sad_guess = scf::sad_guess_from_text(opt_str_of(a.guess, "guess"));
  if (const auto problem = scf::threshold_problem(opt.scf)) raise(PyExc_ValueError, *problem);
  // A null pointer stands for "no force field". Otherwise it points into the caller's MmTopology,
  // without a copy, and depends on that object living until the run ends.
  const PyMmTopology* top = given(a.mm_topology) ? &instance_of<PyMmTopology>(a.mm_topology, "mm_topology", "MmTopology") : nullptr;
  // Stays an optional instead of being replaced by a number here, so the library can tell an
  // absent damping parameter from a given one.
  opt.thole_a = opt_f64_of(a.thole_a, "thole_a");
  // A threshold no SCF can use is the caller's mistake, refused before any work.
  if (const auto problem = scf::threshold_problem(opt.scf)) raise(PyExc_ValueError, *problem);
  // The basis name is checked before the method word.
  refuse_unknown_basis_name(basis_name, "basis_name");
  // The result is empty for a word that names no method. refuse_method does not return, so *m
  // below is read only when it holds a value.
  const auto m = mm::qmmm_method_from_str(method);
  if (!m) refuse_method("run_qmmm", method);
  opt.method = *m;
  opt.xc = xc;
  // The lambda works on values converted above and on the C++ data inside sys and top, so it needs
  // no further argument conversion; keep it that way when adding options. The plan for the set-up
  // runs first, so a QM region that is too large is refused before the SCF starts.
  mm::QmmmRunResult r = run_released([&] {
    check_qm_set_up(sys.value, basis_name);
    return mm::run_qmmm(core::ParallelContext{0, 1}, sys.value, basis_name, opt,
                        top != nullptr ? &top->value : nullptr);
  });
  // Moves the result into the wrapper, which spares a copy of the gradients; r is not used
  // afterwards.
  return py::cast(PyQmmmResult{std::move(r)});
}

// Borrowed handles for the keywords of run_optimize_qmmm. The SCF settings that run_qmmm exposes,
// such as max_iter or level_shift, have no counterpart here.
struct OptimizeQmmmArgs {
  py::handle system, basis_name, method, xc, move_mm, mm_topology, max_steps, e_conv, thole_a;
};
using OqK = Keywords<OptimizeQmmmArgs>;
const EntryTable<OptimizeQmmmArgs> kRunOptimizeQmmm(
    "run_optimize_qmmm",
    {OqK::object("system", &OptimizeQmmmArgs::system),
     OqK::object("basis_name", &OptimizeQmmmArgs::basis_name),
     OqK::object("method", &OptimizeQmmmArgs::method, kNone),
     OqK::object("xc", &OptimizeQmmmArgs::xc, kNone),
     OqK::object("move_mm", &OptimizeQmmmArgs::move_mm, kNone),
     OqK::object("mm_topology", &OptimizeQmmmArgs::mm_topology, kNone),
     OqK::object("max_steps", &OptimizeQmmmArgs::max_steps, kNone),
     OqK::object("e_conv", &OptimizeQmmmArgs::e_conv, kNone),
     OqK::object("thole_a", &OptimizeQmmmArgs::thole_a, kNone)});
constexpr const char* kRunOptimizeQmmmDoc =
    "Relaxes the geometry of a QmmmSystem: the QM atoms always move, MM atoms as move_mm says "
    "('none' (default), 'all', ('within', radius_angstrom) or ('residues', [ids]); moving MM "
    "atoms needs mm_topology). Energies are the embedded SCF plus the force field; MM atoms "
    "with a polarisability carry induced dipoles at every step (thole_a as in run_qmmm), so "
    "the first energy is run_qmmm's on the same system; the QM region's set-up is planned "
    "as in run_qmmm. Returns a QmmmOptimizeResult.";

// Turns the Python value into one of four C++ choices. Text picks "none" or "all", and a pair
// picks a radius or a list of residues. Absent and None both mean that no MM atom moves.
mm::MoveMm move_mm_arg(py::handle obj) {
  constexpr const char* kGrammar =
      "\"none\", \"all\", (\"within\", radius_angstrom), or (\"residues\", [ids])";
  if (!given(obj)) return mm::MoveMmNone{};
  // Text is handled before the tuple test so that a mistyped word such as "al" is quoted back in
  // the error, instead of getting the general message about the accepted forms.
  if (PyUnicode_Check(obj.ptr())) {
    const std::string s = to_str(obj, "move_mm");
    if (s == "none") return mm::MoveMmNone{};
    if (s == "all") return mm::MoveMmAll{};
    raise(PyExc_ValueError, "run_optimize_qmmm: unknown move_mm string " + core::quoted(s) +
                                "; expected " + kGrammar);
  }
  // The three tests rely on short-circuit order: the size is read only from a tuple, and item 0
  // only from a tuple of length 2, since these macros make no checks themselves. A list such as
  // ["within", 5.0] is refused.
  if (!PyTuple_Check(obj.ptr()) || PyTuple_GET_SIZE(obj.ptr()) != 2 ||
      !PyUnicode_Check(PyTuple_GET_ITEM(obj.ptr(), 0)))
    raise(PyExc_ValueError, std::string("run_optimize_qmmm: move_mm must be ") + kGrammar);
  const std::string tag = to_str(PyTuple_GET_ITEM(obj.ptr(), 0), "move_mm");
  py::handle value = PyTuple_GET_ITEM(obj.ptr(), 1);
  if (tag == "within") {
    // Accepts an int as well as a float, so ("within", 5) gives 5 A, which is stored as about 9.45
    // bohr.
    const double r = PyFloat_AsDouble(value.ptr());
    // PyFloat_AsDouble returns -1.0 both for a failed conversion and for a real -1.0, so the error
    // flag must be asked as well. The pending error is cleared before the more specific message is
    // raised.
    if (r == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      raise(PyExc_ValueError, "run_optimize_qmmm: (\"within\", radius_angstrom) needs a float radius");
    }
    return mm::MoveMmWithinRadius{r * core::kBohrPerAngstrom};
  }
  if (tag == "residues") {
    // u64_list_arg would complain about move_mm in general terms. Its Python error is caught and
    // replaced by a message that names the "residues" form and what it needs.
    try {
      return mm::MoveMmResidues{u64_list_arg(value, "move_mm")};
    } catch (py::error_already_set&) {
      PyErr_Clear();
      raise(PyExc_ValueError, "run_optimize_qmmm: (\"residues\", [ids]) needs a list of int residue ids");
    }
  }
  raise(PyExc_ValueError, "run_optimize_qmmm: unknown move_mm tag " + core::quoted(tag) +
                              "; expected \"within\" or \"residues\"");
}

// Follows run_qmmm in reading its arguments, but checks the method word before move_mm and the
// remaining options, and leaves an unknown basis name to the optimiser. When both the method and
// the basis are wrong, this entry reports the method and run_qmmm the basis.
py::object run_optimize_qmmm(OptimizeQmmmArgs& a) {
  const auto& sys = instance_of<PyQmmmSystem>(a.system, "system", "QmmmSystem");
  const std::string basis_name = to_str(a.basis_name, "basis_name");
  const std::string method = opt_str_of(a.method, "method").value_or("rhf");
  const std::optional<std::string> xc = opt_str_of(a.xc, "xc");
  check_xc_rules("run_optimize_qmmm", method, xc);
  const auto m = mm::qmmm_method_from_str(method);
  if (!m) refuse_method("run_optimize_qmmm", method);
  mm::QmmmOptimizeConfig cfg;
  cfg.move_mm = move_mm_arg(a.move_mm);
  // Sets the SCF iteration limit for the optimisation. No keyword of this entry overrides it.
  cfg.scf.max_iter = 200;
  cfg.method = *m;
  // The configuration holds a plain string where run_qmmm's options hold an optional.
  // check_xc_rules has already made sure that "rks" and "uks" come with a functional.
  cfg.xc = xc.value_or("");
  // Left unset when the keyword is absent or None; None must be tested here because instance_of
  // would refuse it.
  if (given(a.mm_topology)) cfg.mm_topology = instance_of<PyMmTopology>(a.mm_topology, "mm_topology", "MmTopology").value;
  if (const auto v = opt_u64_of(a.max_steps, "max_steps")) cfg.optimizer.max_steps = *v;
  if (const auto v = opt_f64_of(a.e_conv, "e_conv")) cfg.optimizer.e_conv = *v;
  cfg.thole_a = opt_f64_of(a.thole_a, "thole_a");
  // As in run_qmmm, the set-up is planned before the driver starts. The plan is made once, from
  // the starting system, and not again for later geometries.
  mm::QmmmOptimizeOutcome r = run_released([&] {
    check_qm_set_up(sys.value, basis_name);
    return mm::optimize_qmmm(core::ParallelContext{0, 1}, sys.value, basis_name, cfg);
  });
  return py::cast(PyQmmmOptimizeResult{std::move(r)});
}

// --- MmTopology ------------------------------------------------------------------------

struct AmberArgs {
  // Borrowed handles for the six lists that make up a force field. None has a default, so a
  // structure without torsions must still pass an empty list.
  py::handle charges, sigmas, epsilons, bonds, angles, torsions;
};
using AmK = Keywords<AmberArgs>;
const EntryTable<AmberArgs> kFromAmber(
    "from_amber_units",
    {AmK::object("charges", &AmberArgs::charges), AmK::object("sigmas_angstrom", &AmberArgs::sigmas),
     AmK::object("epsilons_kcal", &AmberArgs::epsilons), AmK::object("bonds", &AmberArgs::bonds),
     AmK::object("angles", &AmberArgs::angles), AmK::object("torsions", &AmberArgs::torsions)});

// Converts six Python lists into typed records and hands them over in the user's units: Angstrom,
// kcal/mol and degrees. No factor is applied here, since mm::MmTopology::from_amber_units takes
// them in that form; scaling a value in this function would convert it twice.
PyMmTopology from_amber_units(AmberArgs& a) {
  const std::vector<double> q = float_list_arg(a.charges, "charges");
  const std::vector<double> sig = float_list_arg(a.sigmas, "sigmas_angstrom");
  const std::vector<double> eps = float_list_arg(a.epsilons, "epsilons_kcal");
  std::vector<mm::Bond> bonds;
  // Each tuple is (i, j, force constant, length). The initialisers follow the order of the fields
  // in mm::Bond.
  for (const auto& t : tuple_list_arg(a.bonds, 4, "bonds"))
    bonds.push_back({to_u64(t[0], "bonds"), to_u64(t[1], "bonds"), to_f64(t[2], "bonds"), to_f64(t[3], "bonds")});
  std::vector<mm::Angle> angles;
  // Three atom indices come first, then the force constant and the equilibrium angle, which is
  // still in degrees.
  for (const auto& t : tuple_list_arg(a.angles, 5, "angles"))
    angles.push_back({to_u64(t[0], "angles"), to_u64(t[1], "angles"), to_u64(t[2], "angles"),
                      to_f64(t[3], "angles"), to_f64(t[4], "angles")});
  std::vector<mm::Torsion> torsions;
  for (const auto& t : tuple_list_arg(a.torsions, 7, "torsions")) {
    // Four atom indices, then the periodicity as a 32-bit integer, then the barrier constant and
    // the phase in degrees. A periodicity given as something to_u32 cannot convert fails here.
    torsions.push_back({to_u64(t[0], "torsions"), to_u64(t[1], "torsions"), to_u64(t[2], "torsions"),
                        to_u64(t[3], "torsions"), to_u32(t[4], "torsions"),
                        to_f64(t[5], "torsions"), to_f64(t[6], "torsions")});
  }
  // The loop below runs over q and reads sig and eps at the same index, so all three must have one
  // entry per atom. Two comparisons against q are enough to show that all are equal.
  if (q.size() != sig.size() || q.size() != eps.size())
    raise(PyExc_ValueError, "MmTopology.from_amber_units: charges (" + std::to_string(q.size()) +
                                "), sigmas_angstrom (" + std::to_string(sig.size()) +
                                ") and epsilons_kcal (" + std::to_string(eps.size()) +
                                ") must have the same length");
  std::vector<mm::LjParams> lj;
  // Joins the two separate lists into one record per atom: sigma first, epsilon second.
  for (std::size_t i = 0; i < q.size(); ++i) lj.push_back({sig[i], eps[i]});
  return PyMmTopology{raising_as(PyExc_RuntimeError, [&] {
    return mm::MmTopology::from_amber_units(q, lj, bonds, angles, torsions);
  })};
}

// The keywords of the two derived-system methods: the bond list and a second value.
struct BondsArgs {
  // Shared by two methods whose second keyword differs in name and type: a number for
  // with_link_atoms and a word for with_boundary_charges. The field is therefore neutral, and each
  // method converts it in its own way.
  py::handle bonds, second;
};
using BoK = Keywords<BondsArgs>;
// scale may be omitted; the number used in that case is set where the method is registered, not in
// this table.
const EntryTable<BondsArgs> kWithLinkAtoms(
    "with_link_atoms",
    {BoK::object("bonds", &BondsArgs::bonds), BoK::object("scale", &BondsArgs::second, kNone)},
    /*is_method=*/true);
// scheme has no default, so a call must name it, even to ask for "keep".
const EntryTable<BondsArgs> kWithBoundaryCharges(
    "with_boundary_charges",
    {BoK::object("bonds", &BondsArgs::bonds), BoK::object("scheme", &BondsArgs::second)},
    /*is_method=*/true);

}  // namespace

// Registers the four Python classes. run_qmmm and run_optimize_qmmm depend on this having been
// done before they are called, because both the instance test on their arguments and the cast of
// their results look up the registered types.
void register_qmmm_classes(py::module_& m) {
  ClassDef<PyQmmmSystem> sys(
      m, "QmmmSystem",
      "A QM/MM partition of a full structure into a quantum region and fixed MM charges "
      "(optionally Gaussian-smeared and polarisable), with optional link-atom capping of cut "
      "bonds and a boundary-charge scheme. The constructor takes Angstrom; point_charges() is "
      "in bohr and feeds the point_charges= keyword of run_rhf; run_qmmm gives energy and "
      "gradients in one call.");
  sys.method_entry(kWithLinkAtoms,
              "A new system whose cut bonds (pairs of full-structure indices) are capped with link "
              "hydrogens at scale of the bond from the QM atom (default 1.09/1.53).",
              [](const PyQmmmSystem& s, BondsArgs& a) {
                const auto bonds = bonds_arg(a.bonds, "bonds");
                // The scale is a ratio, not a length. The default is about 0.712, so a cut bond of
                // 1.53 A places the hydrogen 1.09 A from the QM atom, and a longer bond moves it
                // out in proportion.
                const double scale = opt_f64_of(a.second, "scale").value_or(1.09 / 1.53);
                return PyQmmmSystem{raising_as(PyExc_RuntimeError, [&] { return s.value.with_link_atoms(bonds, scale); })};
              })
      .method_entry(kWithBoundaryCharges,
              "A new system with a boundary-charge scheme (\"keep\", \"delete-host\", \"rc\", "
              "\"rcd\") applied to the MM host of each cut bond; bonds is the full bond list.",
              [](const PyQmmmSystem& s, BondsArgs& a) {
                const auto bonds = bonds_arg(a.bonds, "bonds");
                const std::string word = to_str(a.second, "scheme");
                // An unknown scheme word is the caller's mistake and becomes a ValueError. A
                // failure while the scheme is applied, on the line after, becomes a RuntimeError,
                // which is why the two steps are wrapped separately.
                const mm::BoundaryChargeScheme scheme =
                    raising_as(PyExc_ValueError, [&] { return mm::parse_boundary_scheme(word); });
                return PyQmmmSystem{raising_as(PyExc_RuntimeError, [&] { return s.value.with_boundary_charges(bonds, scheme); })};
              })
      .method0("qm_molecule", "The QM region (then one hydrogen per link atom) as a Molecule.",
               [](const PyQmmmSystem& s) { return PyMolecule{s.value.to_qm_molecule()}; })
      .method0("point_charges", "Point embedding charges (q, x, y, z), bohr.",
               [](const PyQmmmSystem& s) { return point_list(s.value); })
      .method0("smeared_charges", "Gaussian embedding charges (q, x, y, z, width), bohr.",
               [](const PyQmmmSystem& s) { return smeared_list(s.value); })
      .method0("mm_charge_positions", "Every embedding charge (x, y, z), bohr, in the row order of mm_forces().",
               [](const PyQmmmSystem& s) {
                 py::list out;
                 // No divisor is passed, so these positions leave in bohr, unlike the atom and
                 // link positions below.
                 for (const auto& p : s.value.mm_charge_positions()) out.append(xyz(p));
                 return out;
               })
      .method0("qm_indices", "QM atoms, ascending (link atoms excluded).",
               [](const PyQmmmSystem& s) { return to_list(s.value.qm_indices); })
      .method0("mm_indices", "MM atoms, ascending.",
               [](const PyQmmmSystem& s) { return to_list(s.value.mm_indices); })
      .method0("qm_atom_count", "Real QM atoms; link hydrogens follow them in qm_molecule().",
               [](const PyQmmmSystem& s) { return s.value.qm_indices.size(); })
      .method0("natoms", "Atoms in the full structure.",
               [](const PyQmmmSystem& s) { return s.value.natoms(); })
      .method0("atom_coords_angstrom", "Every atom (x, y, z), Angstrom.",
               [](const PyQmmmSystem& s) {
                 py::list out;
                 // Covers QM and MM atoms alike, in the order of the full structure, so indices
                 // from qm_indices() and mm_indices() can be used on this list.
                 for (const auto& a : s.value.atoms) out.append(xyz(a.position, core::kBohrPerAngstrom));
                 return out;
               })
      .method0("link_atom_positions", "Link hydrogens (x, y, z), Angstrom.",
               [](const PyQmmmSystem& s) {
                 py::list out;
                 // Divides by the bohr factor like the atom list above, so link hydrogens and real
                 // atoms can be compared directly.
                 for (const auto& l : s.value.link_atoms) out.append(xyz(l.position, core::kBohrPerAngstrom));
                 return out;
               })
      .method0("min_link_to_charge_distance",
               "Smallest link-hydrogen to embedding-charge distance, Angstrom, or None.",
               [](const PyQmmmSystem& s) -> py::object {
                 const auto d = s.value.min_link_to_charge_distance();
                 // The optional is empty when there is no such distance to report; that becomes
                 // None, which a caller must test for before comparing it with a threshold.
                 if (!d) return py::none();
                 return py::float_(*d / core::kBohrPerAngstrom);
               })
      .method0("boundary_scheme", "The boundary-charge scheme applied (\"keep\" for a new system).",
               [](const PyQmmmSystem& s) { return std::string(mm::boundary_scheme_word(s.value.boundary_scheme)); })
      .repr([](const PyQmmmSystem& s) {
        return "QmmmSystem(n_qm=" + std::to_string(s.value.qm_indices.size()) +
               ", n_mm=" + std::to_string(s.value.mm_indices.size()) +
               ", n_link=" + std::to_string(s.value.link_atoms.size()) + ", scheme=" +
               core::quoted(mm::boundary_scheme_word(s.value.boundary_scheme)) + ")";
      });
  {
    // The one class with a constructor.
    py::handle type = m.attr("QmmmSystem");
    auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
    // The slots are replaced after the class has been registered, which is what makes
    // QmmmSystem(...) callable from Python. Both are needed: the first builds the object and the
    // second accepts the call's arguments without acting on them.
    t->tp_new = &qmmm_system_new;
    t->tp_init = &qmmm_system_init;
    // CPython recognises a signature in a doc slot only when the text starts with the class name
    // and an opening bracket and the signature ends with the "--" line and a blank line. The old
    // __doc__ is read here, before the next statement overwrites it.
    static const std::string doc = "QmmmSystem" + kSystemSig.signature().text() + "\n--\n\n" +
                                   type.attr("__doc__").cast<std::string>();
    type.attr("__doc__") = doc;
    // inspect reads a class's signature from __text_signature__, which CPython takes
    // from the type's own doc slot (not from __doc__): the slot carries the signature
    // line too. The slot is the interpreter's allocation, freed with the type.
    char* slot = static_cast<char*>(PyObject_Malloc(doc.size() + 1));
    if (slot == nullptr) throw std::bad_alloc();
    // The extra byte copies the terminating zero, which the slot needs because it is read as a C
    // string.
    std::memcpy(slot, doc.c_str(), doc.size() + 1);
    // The old text is freed only after the new one has been allocated and filled, so a failed
    // allocation leaves the type with its former doc slot.
    PyObject_Free(const_cast<char*>(t->tp_doc));
    t->tp_doc = slot;
    // Slots written directly bypass the interpreter's bookkeeping, so it is told to drop what it
    // has cached about the type.
    PyType_Modified(t);
  }

  ClassDef<PyQmmmResult>(m, "QmmmResult",
                         "The result of run_qmmm: the embedded SCF energy and three gradient "
                         "views; gradients are dE/dR in Hartree/Bohr except mm_forces(), the "
                         "force on each embedding charge.")
      .attribute("energy", "Embedded SCF energy, Hartree (without the force field).",
                 [](const PyQmmmResult& r) { return r.r.energy; })
      .attribute("converged", "Whether the SCF converged.", [](const PyQmmmResult& r) { return r.r.converged; })
      .attribute("iterations", "SCF iterations.", [](const PyQmmmResult& r) { return r.r.iterations; })
      .attribute("e_pol", "Polarisation energy of the induced dipoles, Hartree.",
                 [](const PyQmmmResult& r) { return r.r.e_pol; })
      .method0("qm_gradient", "dE/dR on the QM molecule as solved, Hartree/Bohr.",
               [](const PyQmmmResult& r) { return copy_array(r.r.qm_gradient); })
      .method0("mm_forces", "Force -dE/dR on each embedding charge, Hartree/Bohr.",
               [](const PyQmmmResult& r) {
                 // Copies the forces into a matrix of one row per embedding charge and three
                 // columns, as copy_array is given a matrix for the other arrays too. With no
                 // embedding charges the result has zero rows but still three columns.
                 Mat f(static_cast<Eigen::Index>(r.r.forces.size()), 3);
                 for (std::size_t k = 0; k < r.r.forces.size(); ++k)
                   for (int c = 0; c < 3; ++c) f(static_cast<Eigen::Index>(k), c) = r.r.forces[k][c];
                 return copy_array(f);
               })
      .method0("full_gradient", "dE/dR on every atom of the full structure, Hartree/Bohr.",
               [](const PyQmmmResult& r) { return copy_array(r.r.full_gradient); })
      .attribute("mm_energy", "MM force-field energy terms, Hartree.",
                 [](const PyQmmmResult& r) {
                   // A new dict is filled on each access, so changing it does not alter the
                   // result. "total" is the value stored by the force field and is not summed
                   // again here.
                   py::dict d;
                   d["bond"] = r.r.mm.bond;
                   d["angle"] = r.r.mm.angle;
                   d["torsion"] = r.r.mm.torsion;
                   d["lj"] = r.r.mm.lj;
                   d["coulomb"] = r.r.mm.coulomb;
                   d["total"] = r.r.mm.total;
                   return d;
                 })
      .method0("induced_dipoles", "Induced dipoles (a.u.), one row per polarisable atom, or None.",
               [](const PyQmmmResult& r) -> py::object {
                 // Without induced dipoles the method returns None, not an empty array, so callers
                 // should test for None before asking for a shape.
                 if (!r.r.induced_dipoles) return py::none();
                 return copy_array(*r.r.induced_dipoles);
               })
      .repr([](const PyQmmmResult& r) {
        std::string e = core::exp_fixed(r.r.e_pol, 3);
        // n_full is the number of rows of the full gradient, which has one row per atom of the
        // whole structure.
        return "QmmmResult(energy=" + core::fixed(r.r.energy, 10) + ", converged=" +
               bool_text(r.r.converged) + ", e_pol=" + e + ", n_full=" +
               std::to_string(r.r.full_gradient.rows()) + ")";
      });

  // system() returns a copy of the final partition, so it can be passed straight to run_qmmm or to
  // another optimisation and does not depend on this result staying alive. Read converged before
  // relying on the geometry, since a result also carries the state of a run that did not meet its
  // thresholds.
  ClassDef<PyQmmmOptimizeResult>(m, "QmmmOptimizeResult",
                                 "The result of run_optimize_qmmm: the relaxed partition and its "
                                 "energy trajectory.")
      .attribute("energy", "Energy at the final geometry, Hartree.",
                 [](const PyQmmmOptimizeResult& r) { return r.r.energy; })
      .attribute("converged", "Whether the thresholds were met.",
                 [](const PyQmmmOptimizeResult& r) { return r.r.converged; })
      .attribute("steps", "Optimisation steps taken.", [](const PyQmmmOptimizeResult& r) { return r.r.steps; })
      .method0("system", "The partition at the final geometry.",
               [](const PyQmmmOptimizeResult& r) { return PyQmmmSystem{r.r.system}; })
      .method0("energies", "The energy of every evaluation, the start first.",
               [](const PyQmmmOptimizeResult& r) { return to_list(r.r.energies); })
      .str([](const PyQmmmOptimizeResult& r) {
        return "Optimized QM/MM Energy: " + core::fixed(r.r.energy, 10) + " Ha (converged: " +
               bool_text(r.r.converged) + ", " + std::to_string(r.r.steps) + " steps)";
      })
      .repr([](const PyQmmmOptimizeResult& r) {
        return "QmmmOptimizeResult(energy=" + core::fixed(r.r.energy, 10) + ", converged=" +
               bool_text(r.r.converged) + ", steps=" + std::to_string(r.r.steps) + ")";
      });

  // This class has no constructor: Python code gets an instance through the static
  // from_amber_units, which checks that the per-atom lists match.
  ClassDef<PyMmTopology>(m, "MmTopology",
                         "An explicit-parameter AMBER-form force field (charges, Lennard-Jones, "
                         "bonds, angles, torsions) for the full structure of a QmmmSystem.")
      .static_entry(kFromAmber,
                     "Builds a topology from charges (e), sigmas (Angstrom), epsilons (kcal/mol), "
                     "bonds (i, j, k kcal/mol/A^2, r0 A), angles (i, j, k, k_theta "
                     "kcal/mol/rad^2, theta0 deg) and torsions (i, j, k, l, n, k_phi kcal/mol, "
                     "phase deg).",
                     [](const Call& call) {
                       // The arguments are read into a named local because from_amber_units takes
                       // a non-const reference, which cannot bind to a temporary.
                       AmberArgs a = kFromAmber.read(call);
                       return from_amber_units(a);
                     })
      .method0("n_atoms", "Number of atoms.", [](const PyMmTopology& t) { return t.value.natoms(); })
      .repr([](const PyMmTopology& t) {
        return "MmTopology(n_atoms=" + std::to_string(t.value.natoms()) + ", n_bonds=" +
               std::to_string(t.value.bonds.size()) + ", n_angles=" +
               std::to_string(t.value.angles.size()) + ", n_torsions=" +
               std::to_string(t.value.torsions.size()) + ")";
      });
}

// Each function uses one table both for the signature it publishes and for reading the call, so
// the keywords shown to the user and those accepted stay the same. The tables have static
// lifetime, so the lambdas can refer to them without a capture.
void register_qmmm_functions(py::module_& m) {
  def_function(m, kRunQmmm.signature(), kRunQmmmDoc, [](const Call& call) {
    RunQmmmArgs a = kRunQmmm.read(call);
    return run_qmmm(a);
  });
  def_function(m, kRunOptimizeQmmm.signature(), kRunOptimizeQmmmDoc, [](const Call& call) {
    OptimizeQmmmArgs a = kRunOptimizeQmmm.read(call);
    return run_optimize_qmmm(a);
  });
}

}  // namespace quelix::python
