// The conformer-ensemble classes and the Boltzmann-weighting and weighted-statistics
// functions of the module: argument conversion, one Molecule per conformer, the
// text forms, and every failure as a Python exception.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "entry_table.hpp"
#include "calls.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "quelix/core/conformers.hpp"
#include "quelix/core/elements.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/mol.hpp"

namespace quelix::python {

namespace {

using core::ConformerError;

// Reads Python geometries, elements, energies and property values into core records, runs the
// core's weighting and statistics on them, and wraps the results as Python classes. An entry table
// binds each call's keywords into a small argument struct; the entry body then converts the stored
// handles item by item, with type and shape checks on the way, and makes its core calls inside
// as_value_error. Ensembles feed energies to boltzmann_weights, whose result in turn yields
// diagnostics. Only the ensemble's record changes after construction. The constant here, in
// kelvin, applies when a weighting call gives no temperature.
constexpr double kDefaultTemperature = 298.15;

// The ensemble; set_energy is its only change, made through the mutable record.
struct PyConformerEnsemble {
  // Method bodies receive the ensemble as a const reference, so without mutable set_energy could
  // not replace the record. Every other method only reads it.
  mutable core::ConformerEnsemble value;
};

// A value copy of the result, independent of the ensemble it came from: a later set_energy does
// not change weights already handed out.
struct PyBoltzmannWeights {
  core::BoltzmannWeights value;
};

// Verdict and text are derived from value once, when diagnostics_of builds the object, and are
// then served as plain fields. Code that changed value alone would leave both strings describing
// the old numbers, so build this struct only through diagnostics_of.
struct PyEnsembleDiagnostics {
  core::EnsembleDiagnostics value;
  std::string verdict;
  std::string text;
};

// Used for a single statistic and also as the element type of the lists that the vector and tensor
// functions return.
struct PyWeightedStats {
  core::WeightedStats value;
};

// Runs body(); a ConformerError or a QuelixError becomes ValueError with its text.
template <class F>
decltype(auto) as_value_error(F&& body) {
  // Only these two exception types are translated. A Python exception already in flight, such as
  // one raised by a conversion, passes through with its own type. The lambdas passed in declare no
  // return type, so they return by value and the result never refers into an ensemble.
  try {
    return body();
  } catch (const ConformerError& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const QuelixError& e) {
    raise(PyExc_ValueError, e.display());
  }
}

// Shared by the ensemble's diagnostics method and by the one on BoltzmannWeights, so both give the
// same object for the same weights.
PyEnsembleDiagnostics diagnostics_of(const core::BoltzmannWeights& w) {
  const core::EnsembleDiagnostics d = w.diagnostics();
  return {d, d.verdict(), d.display()};
}

// One digit, ten decimals, "e" and the exponent without plus sign or leading zeros.
std::string exponent_form(double x) {
  // NaN and infinity must leave before the split below: their text contains no 'e', so find would
  // return npos and stoi would be handed "nan" or "inf" and throw.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  const std::string s = fmt::format("{:.10e}", x);
  const std::size_t e = s.find('e');
  // Going through an integer drops the plus sign and the padding. For 12.5 the formatted text is
  // "1.2500000000e+01"; the mantissa is kept, stoi turns "+01" into 1, and the result is
  // "1.2500000000e1". For 0.00123 the tail "-03" becomes "-3".
  return s.substr(0, e) + "e" + std::to_string(std::stoi(s.substr(e + 1)));
}

// Python's str and bytes both satisfy the sequence protocol, so they have to be recognised
// separately. Iterating bytes even yields integers, which would otherwise pass as numbers.
bool is_text(py::handle h) { return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()); }

// Accepts lists, tuples, NumPy arrays and other indexable objects. Sets and generators do not
// support the protocol and are refused, as are None, str and bytes.
bool is_sequence(py::handle h) { return PySequence_Check(h.ptr()) && !is_text(h); }

// Converts each item with to_f64, which gets the argument name for its error. An empty sequence
// gives an empty vector; whether that is acceptable is for the caller to decide, and finiteness is
// not tested here.
std::vector<double> float_list(py::handle obj, const char* name) {
  if (!is_sequence(obj)) raise(PyExc_TypeError, std::string("argument '") + name + "': expected a sequence of floats");
  std::vector<double> out;
  // The borrow performs no check or conversion of its own; the is_sequence test above is what
  // makes this loop valid.
  for (py::object item : py::reinterpret_borrow<py::sequence>(obj)) out.push_back(to_f64(item, name));
  return out;
}

// Rows may differ in length here. conformer_molecule insists on three numbers per row, because its
// rows are coordinates.
std::vector<std::vector<double>> float_rows(py::handle obj, const char* name) {
  if (!is_sequence(obj)) raise(PyExc_TypeError, std::string("argument '") + name + "': expected a sequence of sequences of floats");
  std::vector<std::vector<double>> out;
  for (py::object row : py::reinterpret_borrow<py::sequence>(obj)) out.push_back(float_list(row, name));
  return out;
}

// Energies given to an ensemble are refused as soon as they are read when one is not
// finite, as set_energy refuses it: kept, it would only fail at the first weighting.
std::optional<std::vector<double>> energies_of(py::handle energies) {
  // Missing and None both mean that no energies were given, which differs from an empty list: that
  // yields an engaged optional of size 0 and then fails the count comparison in the callers.
  if (!energies || energies.is_none()) return std::nullopt;
  std::vector<double> out = float_list(energies, "energies");
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!std::isfinite(out[i])) raise(PyExc_ValueError, core::ConformerError::non_finite(i).what());
  return out;
}

// A weighted statistic's values are per-conformer properties, not energies: a
// non-finite one is named as a value of its conformer before the statistic runs (the
// ensemble's own text would send the caller to check an SCF).
bool all_finite(double x) { return std::isfinite(x); }
// Recurses through nested vectors until it reaches the double overload, so one definition serves
// scalars, vectors and matrices. An empty vector counts as finite.
template <class V>
bool all_finite(const std::vector<V>& v) {
  return std::all_of(v.begin(), v.end(), [](const V& x) { return all_finite(x); });
}
// The reported index is that of the outermost vector, whatever the nesting. For values [[1, 2],
// [3, NaN]] the first row passes and the message names conformer 1. Only the first offender is
// reported.
template <class V>
void refuse_non_finite_values(const std::vector<V>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (all_finite(values[i])) continue;
    raise(PyExc_ValueError, fmt::format("conformer {} has a non-finite value (NaN or infinity) "
                                        "in values; a weighted statistic needs finite values",
                                        i));
  }
}

// The symbol text of each entry of `elements`.
std::vector<std::string> element_symbols(py::handle elements) {
  // Refusing text here matters for a call such as elements="OHH": iterated, it would be taken as
  // three symbols.
  if (!is_sequence(elements))
    raise(PyExc_TypeError,
          "elements must be a sequence of element symbols (e.g. ['O','H','H']) or atomic numbers "
          "(e.g. [8,1,1])");
  const auto seq = py::reinterpret_borrow<py::sequence>(elements);
  if (py::len(seq) == 0) raise(PyExc_ValueError, "elements list is empty (need one entry per atom)");
  std::vector<std::string> out;
  std::size_t i = 0;
  for (py::object e : seq) {
    if (PyUnicode_Check(e.ptr())) {
      // A string is taken as written. If the XYZ parse later objects to it, the error comes from
      // conformer_molecule with the conformer's index.
      out.push_back(e.cast<std::string>());
    } else if (PyBool_Check(e.ptr())) {
      // Python's bool is a subclass of int, so this test must come before the integer one;
      // otherwise True would be read as atomic number 1.
      raise(PyExc_TypeError, fmt::format("element {} is a bool, not an element symbol or atomic number", i));
    } else if (PyLong_Check(e.ptr())) {
      int overflow = 0;
      const long long z = PyLong_AsLongLongAndOverflow(e.ptr(), &overflow);
      // The range test must precede the cast to 32 bits. Without it 4294967304, which is 2^32 + 8,
      // would wrap to 8 and pass as oxygen. Integers beyond long long set the overflow flag
      // instead of raising a Python error, hence the first condition.
      if (overflow != 0 || z < INT32_MIN || z > INT32_MAX)
        raise(PyExc_TypeError,
              fmt::format("element {}: expected an element symbol (str) or atomic number (int), got {}",
                          i, type_name(e)));
      // Numbers become symbols so that both input styles reach the XYZ text in the same form: [8,
      // 1, 1] gives O, H, H. Zero, negative or too large numbers that fit 32 bits are refused when
      // the lookup finds no symbol.
      const auto sym = core::z_to_symbol(static_cast<std::int32_t>(z));
      if (!sym) raise(PyExc_ValueError, fmt::format("element {}: atomic number {} is not a known element", i, z));
      out.emplace_back(*sym);
    } else {
      raise(PyExc_TypeError,
            fmt::format("element {}: expected an element symbol (str) or atomic number (int), got {}",
                        i, type_name(e)));
    }
    ++i;
  }
  return out;
}

// Used only for error messages, such as the one showing which of a row's three coordinates is not
// finite.
std::string row_text(const std::vector<double>& row) {
  std::string s = "[";
  for (std::size_t k = 0; k < row.size(); ++k) s += (k ? ", " : "") + core::shortest(row[k]);
  return s + "]";
}

// Conformer c as a Molecule read back from XYZ text, so that positions are those
// the XYZ reader stores for the same numbers.
core::Molecule conformer_molecule(std::size_t c, py::handle geometry,
                                  const std::vector<std::string>& symbols, std::int32_t charge,
                                  std::uint64_t multiplicity) {
  const std::vector<std::vector<double>> rows = float_rows(geometry, "coordinates");
  // This comparison comes first because the loop below indexes symbols with the row number; equal
  // sizes keep symbols[j] in range.
  if (rows.size() != symbols.size())
    raise(PyExc_ValueError,
          fmt::format("conformer {}: got {} coordinate rows but {} element symbols; the element list is "
                      "shared by all conformers and must match each geometry's atom count",
                      c, rows.size(), symbols.size()));
  // An XYZ frame opens with the atom count and one comment line. The comment carries the conformer
  // index; the atom lines follow, one per row.
  std::string xyz = fmt::format("{}\nconformer {}\n", rows.size(), c);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::vector<double>& r = rows[j];
    // The length must be settled before r[0], r[1] and r[2] are read by the next test and by the
    // formatting.
    if (r.size() != 3)
      raise(PyExc_ValueError,
            fmt::format("conformer {}, atom {}: expected 3 Cartesian coordinates, got {}", c, j, r.size()));
    if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2]))
      raise(PyExc_ValueError,
            fmt::format("conformer {}, atom {}: non-finite coordinate {} (NaN/inf geometries produce a "
                        "plausible-looking but meaningless energy, so they are rejected here)",
                        c, j, row_text(r)));
    xyz += fmt::format("{} {} {} {}\n", symbols[j], core::shortest(r[0]), core::shortest(r[1]),
                       core::shortest(r[2]));
  }
  try {
    // Charge and multiplicity are passed beside the text because the frame built above does not
    // contain them. A refusal is rethrown with the conformer's index in front, so the caller knows
    // which geometry to look at.
    return core::Molecule::parse_xyz(xyz, charge, multiplicity);
  } catch (const QuelixError& e) {
    raise(PyExc_ValueError, fmt::format("conformer {}: {}", c, e.display()));
  }
}

// Common last step of both constructors. It consumes the molecules, so the caller prepares
// count_error beforehand; that text is used only when energies were given and their number differs
// from the number of molecules.
core::ConformerEnsemble ensemble_of(std::vector<core::Molecule> mols,
                                    const std::optional<std::vector<double>>& energies,
                                    const std::string& count_error) {
  if (energies && energies->size() != mols.size()) raise(PyExc_ValueError, count_error);
  return as_value_error([&] {
    // Without energies the ensemble is still valid: they can be stored later with set_energy or
    // passed to each weighting call.
    return energies ? core::ConformerEnsemble::from_molecules_and_energies(std::move(mols), *energies)
                    : core::ConformerEnsemble::from_molecules(std::move(mols));
  });
}

// The energies a weighting call of the ensemble uses.
std::vector<double> weighting_energies(const PyConformerEnsemble& self, py::handle energies) {
  // Given energies take precedence over the stored ones for this call and are not stored. Their
  // number must equal the number of conformers, so an empty list is an error rather than a request
  // for the stored values. None or an omitted argument falls back to the stored energies.
  const std::size_t n = self.value.conformers().size();
  if (const auto given = energies_of(energies)) {
    if (given->size() != n)
      raise(PyExc_ValueError, fmt::format("got {} energies for {} conformers", given->size(), n));
    return *given;
  }
  return as_value_error([&] { return self.value.energies(); });
}

// Positions are held in bohr and divided by scale: 1.0 leaves them unchanged, while
// kBohrPerAngstrom gives Angstrom, so an atom at x = kBohrPerAngstrom bohr comes out at 1.0. Each
// matrix is filled afresh, so writing to a returned array does not move the ensemble's atoms.
py::list array_list(const PyConformerEnsemble& self, double scale) {
  py::list out;
  for (const core::Conformer& c : self.value.conformers()) {
    Mat m(static_cast<Eigen::Index>(c.molecule.atoms.size()), 3);
    for (std::size_t a = 0; a < c.molecule.atoms.size(); ++a)
      for (int k = 0; k < 3; ++k) m(static_cast<Eigen::Index>(a), k) = c.molecule.atoms[a].position[k] / scale;
    out.append(copy_array(m));
  }
  return out;
}

// The keywords of the ensemble readers and of the weighting functions. Sequences are
// kept as given and read item by item by the entry; the temperature left out (or
// None) is the module's default.
struct EnsembleArgs {
  // The handles in this struct own no reference. They are good only while the call's arguments are
  // alive, so an entry must convert them before it returns and must not keep them.
  py::handle source;  // the geometries, or the path of a multi-frame XYZ file
  py::handle elements;
  std::int32_t charge = 0;
  std::uint64_t multiplicity = 1;
  py::handle energies;
};
using EK = Keywords<EnsembleArgs>;
const EntryTable<EnsembleArgs> kFromCoordinates(
    "from_coordinates",
    {EK::object("coordinates", &EnsembleArgs::source), EK::object("elements", &EnsembleArgs::elements),
     none_as_default(EK::defaulted("charge", &EnsembleArgs::charge)),
     none_as_default(EK::defaulted("multiplicity", &EnsembleArgs::multiplicity)),
     EK::object("energies", &EnsembleArgs::energies, kNone)});
// This table has no elements keyword, since the file names the atoms; the elements handle then
// stays null and its entry never reads it.
const EntryTable<EnsembleArgs> kFromMultiXyz(
    "from_multi_xyz",
    {EK::object("path", &EnsembleArgs::source),
     none_as_default(EK::defaulted("charge", &EnsembleArgs::charge)),
     none_as_default(EK::defaulted("multiplicity", &EnsembleArgs::multiplicity)),
     EK::object("energies", &EnsembleArgs::energies, kNone)});

// Shared by molecule and set_energy. The former binds only index and leaves energy at its initial
// value, unread.
struct IndexArgs {
  std::uint64_t index = 0;
  double energy = 0.0;
};
using IK = Keywords<IndexArgs>;
const EntryTable<IndexArgs> kMoleculeAt("molecule", {IK::field("index", &IndexArgs::index, nullptr)},
                                        /*is_method=*/true);
const EntryTable<IndexArgs> kSetEnergy("set_energy",
                                       {IK::field("index", &IndexArgs::index, nullptr),
                                        IK::field("energy", &IndexArgs::energy, nullptr)},
                                       /*is_method=*/true);

// Both fields stay unconverted handles, so that a missing or None temperature can be told from a
// number. Conversion happens when temperature_k() is called; the entries read the energies first,
// so if both arguments are bad the energies are reported.
struct WeightingArgs {
  py::handle energies;
  py::handle temperature;
  double temperature_k() const {
    return temperature && !temperature.is_none() ? to_f64(temperature, "temperature_k")
                                                 : kDefaultTemperature;
  }
};
using WK = Keywords<WeightingArgs>;
// The ensemble methods and the module function take the same two keywords but show different
// defaults, so the shown texts are parameters. On the ensemble, energies may be None; the module
// function reads them with float_list, which refuses None.
std::vector<Keyword<WeightingArgs>> weighting_keywords(const char* energies_shown,
                                                       const char* temperature_shown) {
  return {WK::object("energies", &WeightingArgs::energies, energies_shown),
          WK::object("temperature_k", &WeightingArgs::temperature, temperature_shown)};
}
// Must stay above the tables that use it: objects in one translation unit that need run-time
// initialisation are initialised in order of definition, and a table placed earlier would copy a
// null pointer.
const char* const kDefaultTemperatureShown = intern(shown_text(kDefaultTemperature, '"'));
const EntryTable<WeightingArgs> kWeightsOf("boltzmann_weights",
                                           weighting_keywords(kNone, kDefaultTemperatureShown),
                                           /*is_method=*/true);
const EntryTable<WeightingArgs> kDiagnosticsOf("diagnostics",
                                               weighting_keywords(kNone, kDefaultTemperatureShown),
                                               /*is_method=*/true);
// The module function's default is the constant DEFAULT_TEMPERATURE_K, which its
// signature shows as an ellipsis rather than as a copied number.
const EntryTable<WeightingArgs> kBoltzmann("boltzmann_weights", weighting_keywords(nullptr, "..."));

struct ThresholdArgs {
  double threshold = 0.95;
};
const EntryTable<ThresholdArgs> kSingleDominated(
    "is_single_conformer_dominated",
    {none_as_default(Keywords<ThresholdArgs>::defaulted("threshold", &ThresholdArgs::threshold))},
    /*is_method=*/true);

// Held as handles because the nesting of values depends on the function: a flat list, one vector
// per conformer, or one matrix per conformer.
struct StatsArgs {
  py::handle values;
  py::handle weights;
};
using SK = Keywords<StatsArgs>;
std::vector<Keyword<StatsArgs>> stats_keywords() {
  return {SK::object("values", &StatsArgs::values), SK::object("weights", &StatsArgs::weights)};
}
const EntryTable<StatsArgs> kStats("weighted_stats", stats_keywords());
const EntryTable<StatsArgs> kStatsVector("weighted_stats_vector", stats_keywords());
const EntryTable<StatsArgs> kStatsTensor("weighted_stats_tensor", stats_keywords());

// A function or static method whose whole work is reading Python objects: it runs
// with the interpreter lock held, its arguments bound by the table.
template <class A, class F>
auto held_entry(const EntryTable<A>& table, F body) {
  // The table is captured by reference, so it must outlive the registered function. The tables
  // here are namespace-scope constants and do; a table local to a registration function would
  // leave a dangling reference.
  return [&table, body](const Call& call) {
    A a = table.read(call);
    return to_object(body(a));
  };
}

}  // namespace

// Registers the four classes. py::cast works only for types already registered, so this has to run
// before Python calls a function that returns WeightedStats objects, and the Molecule class must
// be registered before molecules() is called.
void register_conformer_classes(py::module_& m) {
  using E = PyConformerEnsemble;
  ClassDef<E>(m, "ConformerEnsemble",
              "Geometries of one species (same atoms, charge and multiplicity) with optional "
              "energies, for Boltzmann-weighted averages of per-conformer properties.")
      .static_entry(
          kFromCoordinates,
          "An ensemble from one natoms x 3 geometry per conformer (Angstrom) and one shared "
          "list of element symbols or atomic numbers; energies (hartree) optional.",
          held_entry(kFromCoordinates, [](EnsembleArgs& a) {
            py::handle coords = a.source;
            if (!is_sequence(coords))
              raise(PyExc_TypeError, "argument 'coordinates': expected a sequence of geometries");
            const auto seq = py::reinterpret_borrow<py::sequence>(coords);
            if (py::len(seq) == 0)
              raise(PyExc_ValueError,
                    "conformer ensemble is empty (need at least one conformer); did "
                    "EmbedMultipleConfs return zero conformers?");
            // Converted once, before the loop, because all conformers share the list; a bad
            // element is therefore reported before any geometry is read.
            const std::vector<std::string> symbols = element_symbols(a.elements);
            const std::int32_t charge = a.charge;
            const std::uint64_t mult = a.multiplicity;
            std::vector<core::Molecule> mols;
            std::size_t c = 0;
            // The counter only labels errors, counting from 0 in the order given. The first bad
            // geometry ends the call, and no partial ensemble is returned.
            for (py::object g : seq) mols.push_back(conformer_molecule(c++, g, symbols, charge, mult));
            const auto energies = energies_of(a.energies);
            // Has to be formatted before the next statement, which moves mols away; its size could
            // not be relied on afterwards. Three energies for four geometries give "got 3 energies
            // for 4 conformers".
            const std::string count_error =
                energies ? fmt::format("got {} energies for {} conformers", energies->size(), mols.size()) : "";
            return E{ensemble_of(std::move(mols), energies, count_error)};
          }))
      .static_entry(
          kFromMultiXyz,
          "An ensemble of every frame of a multi-frame XYZ file (Angstrom); energies (hartree) "
          "come only from the energies argument, never from the comment lines.",
          held_entry(kFromMultiXyz, [](EnsembleArgs& a) {
            const std::string path = to_str(a.source, "path");
            std::vector<core::Molecule> mols = as_value_error(
                [&] { return core::load_multi_xyz(path, a.charge, a.multiplicity); });
            // Read after the file, since only then is the frame count known. The message names
            // frames and the path, because the caller never stated a count.
            const auto energies = energies_of(a.energies);
            const std::string count_error =
                energies ? fmt::format("got {} energies for {} frames in {}", energies->size(),
                                       mols.size(), core::quoted(path))
                         : "";
            return E{ensemble_of(std::move(mols), energies, count_error)};
          }))
      .method0("n_conformers", "Number of conformers (at least 1).",
               [](const E& s) { return s.value.conformers().size(); })
      .method0("n_atoms", "Atoms per conformer.",
               [](const E& s) { return s.value.conformers().front().molecule.atoms.size(); })
      .method0("molecules", "A new Molecule per conformer, in order.",
               [](const E& s) {
                 py::list out;
                 for (const core::Conformer& c : s.value.conformers()) out.append(py::cast(PyMolecule{c.molecule}));
                 return out;
               })
      .method_entry(kMoleculeAt, "A copy of conformer `index`.",
              [](const E& s, IndexArgs& a) {
                const std::uint64_t i = a.index;
                const std::size_t n = s.value.conformers().size();
                // The index is unsigned, so this single upper test covers the whole range: with
                // two conformers, 0 and 1 pass and 2 is an IndexError.
                if (i >= n)
                  raise(PyExc_IndexError, fmt::format("conformer index {} out of range (ensemble has {})", i, n));
                return PyMolecule{s.value.conformers()[i].molecule};
              })
      .method0("elements", "Conformer 0's atom labels.",
               [](const E& s) {
                 std::vector<std::string> out;
                 // Conformer 0 can speak for the whole ensemble because all conformers have the
                 // same atoms. front() also relies on the ensemble holding at least one.
                 for (const core::Atom& a : s.value.conformers().front().molecule.atoms) out.push_back(a.label);
                 return out;
               })
      .method0("atomic_numbers", "Conformer 0's atomic numbers.",
               [](const E& s) {
                 std::vector<std::int32_t> out;
                 for (const core::Atom& a : s.value.conformers().front().molecule.atoms) out.push_back(a.z);
                 return out;
               })
      .method0("is_ghost", "Conformer 0's ghost flags.",
               [](const E& s) {
                 py::list out;
                 for (const core::Atom& a : s.value.conformers().front().molecule.atoms) out.append(py::bool_(a.ghost));
                 return out;
               })
      .method0("coordinates", "One (n_atoms, 3) array per conformer, Angstrom.",
               [](const E& s) { return array_list(s, core::kBohrPerAngstrom); })
      .method0("coordinates_bohr", "One (n_atoms, 3) array per conformer, bohr.",
               [](const E& s) { return array_list(s, 1.0); })
      .method0("energies", "Every conformer's energy (hartree), in order.",
               [](const E& s) { return as_value_error([&] { return s.value.energies(); }); })
      .method_entry(kSetEnergy, "Stores the energy (hartree) of conformer `index`.",
              [](const E& s, IndexArgs& a) {
                const std::uint64_t i = a.index;
                const double energy = a.energy;
                // Works on a copy of the conformers. Both checks come before the assignment to
                // s.value, so a refused index or energy leaves the ensemble as it was.
                std::vector<core::Conformer> cs = s.value.conformers();
                // An index past the end is a ValueError here, unlike the IndexError of molecule().
                // It is phrased as a length mismatch: index 3 in an ensemble of three passes 4 and
                // 3.
                if (i >= cs.size()) raise(PyExc_ValueError, core::ConformerError::property_length(i + 1, cs.size()).what());
                if (!std::isfinite(energy)) raise(PyExc_ValueError, core::ConformerError::non_finite(i).what());
                cs[i].energy = energy;
                // Builds a new record through the ensemble's constructor instead of editing the
                // old one. References obtained earlier from conformers() must not be used after
                // this line.
                s.value = core::ConformerEnsemble(std::move(cs));
                return py::none();
              })
      .method_entry(kWeightsOf, "Boltzmann weights of the stored energies, or of the given ones.",
              [](const E& s, WeightingArgs& a) {
                const std::vector<double> e = weighting_energies(s, a.energies);
                const double t = a.temperature_k();
                return PyBoltzmannWeights{as_value_error([&] { return core::boltzmann_weights(e, t); })};
              })
      .method_entry(kDiagnosticsOf, "How concentrated the Boltzmann populations are.",
              [](const E& s, WeightingArgs& a) {
                const std::vector<double> e = weighting_energies(s, a.energies);
                const double t = a.temperature_k();
                // The weights are computed anew on each call and nothing is cached, so an energy
                // changed by set_energy shows in the next result.
                return diagnostics_of(as_value_error([&] { return core::boltzmann_weights(e, t); }));
              })
      .repr([](const E& s) {
        return fmt::format("ConformerEnsemble(n_conformers={}, n_atoms={})", s.value.conformers().size(),
                           s.value.conformers().front().molecule.atoms.size());
      })
      .len([](const E& s) { return s.value.conformers().size(); });

  using W = PyBoltzmannWeights;
  // The partition function cannot fall below 1: energies are taken relative to the lowest, whose
  // own term is exp(0) = 1, and the other terms are not negative.
  ClassDef<W>(m, "BoltzmannWeights", "Boltzmann populations of an ensemble at one temperature.")
      .member("weights", "Populations, summing to 1, in ensemble order.",
              &W::value, &core::BoltzmannWeights::weights)
      .member("relative_energies", "E_i - E_min, hartree.",
              &W::value, &core::BoltzmannWeights::relative_energies)
      .member("temperature_k", "Temperature, K.", &W::value, &core::BoltzmannWeights::temperature_k)
      .member("kt_hartree", "kT, hartree.", &W::value, &core::BoltzmannWeights::kt_hartree)
      .member("min_index", "Index of the lowest energy.",
              &W::value, &core::BoltzmannWeights::min_index)
      .member("partition_function", "Z of the shifted energies (at least 1).",
              &W::value, &core::BoltzmannWeights::partition_function)
      .method0("diagnostics", "How concentrated the populations are.",
               [](const W& w) { return diagnostics_of(w.value); })
      .repr([](const W& w) {
        // The largest weight is found by a scan at print time. Starting from 0.0 is enough because
        // populations are not negative.
        double mx = 0.0;
        for (double x : w.value.weights) mx = std::max(mx, x);
        return fmt::format("BoltzmannWeights(n={}, T={} K, max_weight={})", w.value.weights.size(),
                           core::fixed(w.value.temperature_k, 2), core::fixed(mx, 6));
      })
      .len([](const W& w) { return w.value.weights.size(); });

  using S = PyWeightedStats;
  ClassDef<S>(m, "WeightedStats", "Population-weighted mean and spread of a property.")
      .member("mean", "Weighted mean.", &S::value, &core::WeightedStats::mean)
      .member("std_dev", "Weighted standard deviation.", &S::value, &core::WeightedStats::std_dev)
      .member("min", "Smallest value.", &S::value, &core::WeightedStats::min)
      .member("max", "Largest value.", &S::value, &core::WeightedStats::max)
      .repr([](const S& s) {
        return "WeightedStats(mean=" + exponent_form(s.value.mean) + ", std_dev=" +
               exponent_form(s.value.std_dev) + ", min=" + exponent_form(s.value.min) +
               ", max=" + exponent_form(s.value.max) + ")";
      });

  using D = PyEnsembleDiagnostics;
  // The effective number shows how many conformers really share the population: weights 0.5 and
  // 0.5 give 1 / (0.25 + 0.25) = 2, while 0.9 and 0.1 give 1 / 0.82, about 1.22.
  ClassDef<D>(m, "EnsembleDiagnostics", "How concentrated the Boltzmann populations of an ensemble are.")
      .member("n_conformers", "Number of conformers.",
              &D::value, &core::EnsembleDiagnostics::n_conformers)
      .member("n_within_kt", "Conformers within kT of the minimum.",
              &D::value, &core::EnsembleDiagnostics::n_within_kt)
      .member("n_within_2kt", "Conformers within 2kT.",
              &D::value, &core::EnsembleDiagnostics::n_within_2kt)
      .member("n_within_5kt", "Conformers within 5kT.",
              &D::value, &core::EnsembleDiagnostics::n_within_5kt)
      .member("max_weight", "Largest population.",
              &D::value, &core::EnsembleDiagnostics::max_weight)
      .member("max_weight_index", "Its conformer (the last on ties).",
              &D::value, &core::EnsembleDiagnostics::max_weight_index)
      .member("effective_n_conformers", "1 / sum of squared weights.",
              &D::value, &core::EnsembleDiagnostics::effective_n_conformers)
      .member("temperature_k", "Temperature, K.",
              &D::value, &core::EnsembleDiagnostics::temperature_k)
      .member("verdict", "What the populations mean for single-conformer results.", &D::verdict)
      .method_entry(kSingleDominated, "True when the largest population is at least `threshold`.",
              [](const D& d, ThresholdArgs& a) { return d.value.max_weight >= a.threshold; })
      .str([](const D& d) { return d.text; })
      .repr([](const D& d) {
        return fmt::format("EnsembleDiagnostics(n_conformers={}, max_weight={}, effective_n_conformers={}, T={} K)",
                           d.value.n_conformers, core::fixed(d.value.max_weight, 6),
                           core::fixed(d.value.effective_n_conformers, 3), core::fixed(d.value.temperature_k, 2));
      });
}

void register_conformer_functions(py::module_& m) {
  def_function(m, kBoltzmann.signature(), "Boltzmann weights of energies (hartree) at temperature_k (K).",
               held_entry(kBoltzmann, [](WeightingArgs& a) {
                 // There is no ensemble to supply a count here, so the length of the list itself
                 // sets the number of weights.
                 const std::vector<double> e = float_list(a.energies, "energies");
                 const double t = a.temperature_k();
                 return PyBoltzmannWeights{as_value_error([&] { return core::boltzmann_weights(e, t); })};
               }));
  def_function(m, kStats.signature(), "Weighted mean, spread and range of one value per conformer.",
               held_entry(kStats, [](StatsArgs& a) {
                 const std::vector<double> v = float_list(a.values, "values");
                 const std::vector<double> w = float_list(a.weights, "weights");
                 // Runs after both lists are converted, so a wrong type in either is reported
                 // before a non-finite value. Only values are tested here; the weights go to the
                 // core as read.
                 refuse_non_finite_values(v);
                 return PyWeightedStats{as_value_error([&] { return core::weighted_stats(v, w); })};
               }));
  def_function(m, kStatsVector.signature(), "weighted_stats of each component of one vector per conformer.",
               held_entry(kStatsVector, [](StatsArgs& a) {
                 // The outer index is the conformer, the inner one the component. Values [[1, 10],
                 // [3, 30]] with weights [0.5, 0.5] give two results, with means 2 and 20.
                 const auto v = float_rows(a.values, "values");
                 const std::vector<double> w = float_list(a.weights, "weights");
                 refuse_non_finite_values(v);
                 const auto r = as_value_error([&] { return core::weighted_stats_vector(v, w); });
                 py::list out;
                 for (const core::WeightedStats& s : r) out.append(py::cast(PyWeightedStats{s}));
                 return out;
               }));
  def_function(m, kStatsTensor.signature(), "weighted_stats of each element of one matrix per conformer.",
               held_entry(kStatsTensor, [](StatsArgs& a) {
                 py::handle values = a.values;
                 // Tested here so that the message speaks of matrices. An item that is not itself
                 // a matrix is refused by float_rows, and a row that is not a sequence by
                 // float_list.
                 if (!is_sequence(values)) raise(PyExc_TypeError, "argument 'values': expected a sequence of matrices");
                 std::vector<std::vector<std::vector<double>>> v;
                 for (py::object mat : py::reinterpret_borrow<py::sequence>(values)) v.push_back(float_rows(mat, "values"));
                 const std::vector<double> w = float_list(a.weights, "weights");
                 refuse_non_finite_values(v);
                 const auto r = as_value_error([&] { return core::weighted_stats_tensor(v, w); });
                 py::list out;
                 // The conformer index has been averaged away, so the result is nested by row and
                 // column only: five conformers with 3 x 3 matrices give three lists of three
                 // WeightedStats.
                 for (const auto& row : r) {
                   py::list pr;
                   for (const core::WeightedStats& s : row) pr.append(py::cast(PyWeightedStats{s}));
                   out.append(pr);
                 }
                 return out;
               }));
}

}  // namespace quelix::python
