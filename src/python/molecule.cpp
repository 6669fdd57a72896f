// The Molecule and BasisSet classes.

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/stl.h>

#include "entry_table.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/format.hpp"

namespace quelix::python {

namespace {

using core::kBohrPerAngstrom;

// Angstrom from bohr: always a division, so a value read from XYZ text comes back
// within about one unit in the last place.
std::tuple<double, double, double> angstrom(const std::array<double, 3>& p) {
  // Stored positions are in bohr, so a component of about 1.8897 comes back as about 1.0.
  return {p[0] / kBohrPerAngstrom, p[1] / kBohrPerAngstrom, p[2] / kBohrPerAngstrom};
}

// Text already as wide as the column is returned whole and never cut, so a long number or label
// shifts the layout but loses no characters. pad_right behaves the same way.
std::string pad_left(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string pad_right(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// The arguments of the molecule readers; charge and multiplicity left out (or None)
// are those of a neutral singlet.
struct XyzArgs {
  std::string source;  // a path or the XYZ text
  std::int32_t charge = 0;
  std::uint64_t multiplicity = 1;
};

using XK = Keywords<XyzArgs>;
// Both readers share one argument struct. Only the name of the first keyword differs, "path" or
// "s", and its value lands in source either way; the compute step decides whether to read it as a
// file name or as the text itself.
std::vector<Keyword<XyzArgs>> xyz_keywords(const char* source) {
  return {XK::field(source, &XyzArgs::source, nullptr),
          none_as_default(XK::defaulted("charge", &XyzArgs::charge)),
          none_as_default(XK::defaulted("multiplicity", &XyzArgs::multiplicity))};
}

const EntryTable<XyzArgs> kFromXyz("from_xyz", xyz_keywords("path"));
const EntryTable<XyzArgs> kFromXyzString("from_xyz_string", xyz_keywords("s"));

struct NameArgs {
  std::string name;
};
const EntryTable<NameArgs> kBundled("bundled",
                                    {Keywords<NameArgs>::field("name", &NameArgs::name, nullptr)});

// A reader's error raised as `type` with the error's display text.
template <class F>
auto refusing_as(PyObject* type, F&& body) -> decltype(body()) {
  // Only QuelixError is translated; other exceptions pass through unchanged. refuse raises, so the
  // catch branch needs no return value even though the function returns what body returns. The
  // caller picks the Python exception type that suits its kind of input.
  try {
    return body();
  } catch (const QuelixError& e) {
    refuse(type, e.display());
  }
}

}  // namespace

// Sums the products of charges over distance for each pair of non-ghost atoms, in bohr and
// hartree. Two hydrogen atoms 1.4 bohr apart give 1 / 1.4, about 0.7143. With fewer than two such
// atoms the result is 0.
double nuclear_repulsion(const core::Molecule& mol) {
  double e = 0.0;
  const auto& atoms = mol.atoms;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (atoms[i].ghost) continue;
    // The charge is reduced by the core electrons that an effective core potential replaces: z =
    // 53 with n_core = 28 counts as 25. The value therefore depends on whether the potentials have
    // been applied to this molecule.
    const double zi = static_cast<double>(atoms[i].z - atoms[i].n_core);
    // Starting at i + 1 counts each pair once and keeps an atom from being paired with itself at
    // distance zero.
    for (std::size_t j = i + 1; j < atoms.size(); ++j) {
      // Tested before the distance is formed, so a ghost placed exactly on a real atom causes no
      // division by zero.
      if (atoms[j].ghost) continue;
      const double zj = static_cast<double>(atoms[j].z - atoms[j].n_core);
      const double dx = atoms[i].position[0] - atoms[j].position[0];
      const double dy = atoms[i].position[1] - atoms[j].position[1];
      const double dz = atoms[i].position[2] - atoms[j].position[2];
      e += zi * zj / std::sqrt(dx * dx + dy * dy + dz * dz);
    }
  }
  return e;
}

std::string to_xyz_string(const core::Molecule& mol) {
  // The count includes ghost atoms, because each of them also gets a line below; the two must
  // agree for the text to be read back.
  std::string out = std::to_string(mol.atoms.size()) + "\n";
  // The XYZ format has exactly one comment line between the count and the atoms, so whatever is
  // added here must stay on that line.
  out += "charge=" + std::to_string(mol.charge) +
         " multiplicity=" + std::to_string(mol.multiplicity) + "\n";
  for (const core::Atom& a : mol.atoms) {
    // The reader's ghost marker, so a ghost atom stays a ghost when the text is read back.
    out += pad_right(a.ghost ? "@" + a.label : a.label, 3);
    for (double x : a.position) {
      // This space separates the columns even when padding adds none: the label "@He" already
      // fills its three characters, and a long coordinate can fill its eighteen.
      out += ' ';
      // Twelve decimals round the coordinate to within 5e-13 Angstrom, so a read-back position can
      // differ slightly from the stored one. For example, 0.9572 becomes "0.957200000000", 14
      // characters, and gets four spaces in front.
      out += pad_left(core::fixed(x / kBohrPerAngstrom, 12), 18);
    }
    out += '\n';
  }
  return out;
}

void register_molecule(py::module_& m) {
  // The two readers are static entries that return a new PyMolecule; the remaining methods only
  // read the stored molecule and build their results afresh, so changing a returned list leaves
  // the molecule as it was.
  ClassDef<PyMolecule>(m, "Molecule",
                       "A molecular geometry: atoms, total charge and spin multiplicity. "
                       "Coordinates are held in Bohr; XYZ input is in Angstrom.")
      .static_entry(kFromXyz, "Load a molecule from an XYZ file (Angstrom).",
                    [](const Call& call) {
                      // The table given here must be the one the entry was declared with, since
                      // run_entry reads the call's arguments by it. AsIs returns the finished
                      // PyMolecule without a packing step.
                      return run_entry(
                          kFromXyz, call, NoCheck{},
                          [](XyzArgs& a) {
                            // Any QuelixError from loading becomes an OSError, whether it concerns
                            // opening the file or its contents.
                            return refusing_as(PyExc_OSError, [&] {
                              return PyMolecule{core::Molecule::load_xyz_with_charge(
                                  a.source, a.charge, a.multiplicity)};
                            });
                          },
                          AsIs{});
                    })
      .static_entry(kFromXyzString,
                    "Parse XYZ text (Angstrom) with an explicit charge and multiplicity (2S+1).",
                    [](const Call& call) {
                      return run_entry(
                          kFromXyzString, call, NoCheck{},
                          [](XyzArgs& a) {
                            // No file is involved here, so an error in the text is raised as a
                            // ValueError. The same faulty content read through from_xyz arrives as
                            // an OSError.
                            return refusing_as(PyExc_ValueError, [&] {
                              return PyMolecule{
                                  core::Molecule::parse_xyz(a.source, a.charge, a.multiplicity)};
                            });
                          },
                          AsIs{});
                    })
      .method0("nuclear_repulsion", "Classical nuclear repulsion energy, Hartree.",
               [](const PyMolecule& self) { return nuclear_repulsion(self.value); })
      .method0("natoms", "Number of atoms, ghost atoms included.",
               [](const PyMolecule& self) { return self.value.atoms.size(); })
      .method0("nelec", "Electron count, after the charge and any ECP core electrons.",
               [](const PyMolecule& self) { return self.value.nelec(); })
      .method0("coords", "Coordinates in Angstrom as (x, y, z) tuples, in symbols() order.",
               [](const PyMolecule& self) {
                 // The values are converted on the way out and may differ from the input in the
                 // last digit; coords_bohr below returns the stored numbers without any
                 // arithmetic.
                 std::vector<std::tuple<double, double, double>> out;
                 for (const core::Atom& a : self.value.atoms) out.push_back(angstrom(a.position));
                 return out;
               })
      .method0("coords_bohr", "The stored coordinates in Bohr, unchanged, as (x, y, z) tuples.",
               [](const PyMolecule& self) {
                 std::vector<std::tuple<double, double, double>> out;
                 for (const core::Atom& a : self.value.atoms) {
                   out.emplace_back(a.position[0], a.position[1], a.position[2]);
                 }
                 return out;
               })
      .method0("symbols",
               "Element symbols in atom order, as written; a ghost atom gives its plain symbol "
               "without the '@' marker.",
               [](const PyMolecule& self) {
                 std::vector<std::string> out;
                 for (const core::Atom& a : self.value.atoms) out.push_back(a.label);
                 return out;
               })
      .method0("atomic_numbers", "True atomic numbers, not reduced by ECP core electrons.",
               [](const PyMolecule& self) {
                 // These are the full nuclear charges, also for ghost atoms, whereas
                 // nuclear_repulsion subtracts n_core and skips ghosts. Summing this list
                 // therefore need not give the charge that enters the energy.
                 std::vector<std::int32_t> out;
                 for (const core::Atom& a : self.value.atoms) out.push_back(a.z);
                 return out;
               })
      .method0("is_ghost",
               "Per-atom ghost flags (basis functions, no nuclear charge, no electrons).",
               [](const PyMolecule& self) {
                 py::list out;
                 for (const core::Atom& a : self.value.atoms) out.append(py::bool_(a.ghost));
                 return out;
               })
      .method0("to_xyz_string",
               "XYZ text in Angstrom whose comment line records charge and multiplicity "
               "(from_xyz_string does not read them back); ghost atoms keep their '@' marker.",
               [](const PyMolecule& self) { return to_xyz_string(self.value); });
}

void register_basis_set(py::module_& m) {
  // BasisSet offers one way to obtain an object from Python here, the bundled entry. Orbital and
  // fitting sets share this class, so the type alone does not tell which role a set is meant for.
  ClassDef<PyBasisSet>(m, "BasisSet",
                       "A Gaussian basis set (orbital set or auxiliary fitting set).")
      .static_entry(kBundled,
                    "One of the built-in basis sets by name: orbital sets such as 'sto-3g', "
                    "'cc-pvdz', 'def2-svp', fitting sets such as 'cc-pvdz-ri', "
                    "'def2-universal-jkfit'. ValueError for a name that is not built in.",
                    [](const Call& call) {
                      return run_entry(
                          kBundled, call, NoCheck{},
                          [](NameArgs& a) {
                            // An unknown name surfaces as a QuelixError from the lookup and is
                            // raised as a ValueError with the same display text.
                            return refusing_as(PyExc_ValueError,
                                               [&] { return PyBasisSet{core::bundled(a.name)}; });
                          },
                          AsIs{});
                    });
}

}  // namespace quelix::python
