// Reading the TOML input into the configuration record: defaults, accepted
// forms, and the texts and positions of every kind of reading error.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "minimal_input.hpp"
#include "quelix/cli/config.hpp"

namespace {

using quelix::cli::Config;
using quelix::cli::load_config;
using quelix::cli::load_config_text;
using quelix::cli::LoadResult;

constexpr const char* kBase = quelix::test::kMinimalInput;

// The name passed here becomes the start of the error text. "in.toml: " is nine characters long,
// and the tests that cut the path off with substr(9) depend on that length.
LoadResult load(const std::string& text) {
  return load_config_text(text, "in.toml");
}

// An ASSERT cannot be used in a function that returns a value, so a refused input is recorded with
// EXPECT and a default Config is handed back. The caller's checks then still run, and probably
// fail too, but an empty config is never dereferenced.
Config load_ok(const std::string& text) {
  LoadResult r = load(text);
  EXPECT_TRUE(r.ok()) << r.error;
  return r.ok() ? *r.config : Config{};
}

// The last line of an error text: the message itself.
std::string message_of(const std::string& error) {
  // Works for both layouts of an error. A positioned one spans several lines and the message is
  // the last. One without a position is a single line, so the message is what follows the first ":
  // ", the one after the path. Later colons survive, as in "[memory] budget_gb = 0 is not a usable
  // budget: it must be finite".
  std::string e = error;
  if (!e.empty() && e.back() == '\n') e.pop_back();
  const auto nl = e.rfind('\n');
  return nl == std::string::npos ? e.substr(e.find(": ") + 2) : e.substr(nl + 1);
}

// The first line of a positioned error text, after the path.
std::string position_of(const std::string& error) {
  // The caller removes the path first, as this cuts only at the newline. A text with no newline
  // comes back whole, since find then gives npos.
  return error.substr(0, error.find('\n'));
}

// Pins the defaults as literal values, so a changed default in the configuration record fails here
// even where the reader itself has not changed. Floating-point defaults are compared exactly,
// which works because both sides come from the same decimal literal.
TEST(ConfigSchema, AbsentSectionsTakeTheirDefaults) {
  const Config c = load_ok(kBase);
  EXPECT_EQ(c.molecule.xyz, "water.xyz");
  EXPECT_EQ(c.molecule.charge, 0);
  EXPECT_EQ(c.molecule.multiplicity, 1u);
  EXPECT_EQ(c.basis.name, "sto-3g");
  EXPECT_FALSE(c.basis.path);
  EXPECT_EQ(c.method.kind, "rhf");
  EXPECT_EQ(c.method.task, "energy");

  EXPECT_EQ(c.scf.max_iter, 100u);
  EXPECT_EQ(c.scf.energy_conv, 0.001);
  EXPECT_EQ(c.scf.density_conv, 1e-6);
  EXPECT_EQ(c.scf.diis_size, 8u);
  EXPECT_EQ(c.scf.integral_thresh, 1e-12);
  EXPECT_EQ(c.scf.mom_after_iter, 0u);
  EXPECT_FALSE(c.scf.soscf);
  EXPECT_FALSE(c.scf.verbose);
  EXPECT_TRUE(c.scf.ladder.empty());
  // An optional that holds a value converts to true even when the value is zero or an empty
  // string, so this fails if the reader fills in any of these keys by itself. The consumer can
  // then tell "not given" from "given as the default".
  EXPECT_FALSE(c.scf.diis || c.scf.guess || c.scf.k_builder || c.scf.cosx_grid ||
               c.scf.level_shift || c.scf.df_j_aux);

  // The whole-record comparison covers members not named here, but both of its sides would move
  // together if a member's default changed. The lines after it therefore pin some values by
  // themselves.
  EXPECT_EQ(c.mp2, quelix::cli::Mp2Cfg{});
  EXPECT_EQ(c.mp2.frozen_core, 0u);
  EXPECT_FALSE(c.mp2.auxbasis || c.mp2.r0_sweep || c.mp2.mp2v_nlc_n_angular);
  EXPECT_EQ(c.rpa.frozen_core, 0u);
  EXPECT_FALSE(c.rpa.run_diagnostics);
  EXPECT_FALSE(c.rpa.n_quad || c.rpa.compute_dipole || c.rpa.xc);
  EXPECT_EQ(c.gw, quelix::cli::GwCfg{});
  EXPECT_FALSE(c.gw.method || c.gw.qp_mos || c.gw.frozen_core);
  EXPECT_FALSE(c.dft.functional || c.dft.grid_prune);
  EXPECT_FALSE(c.optimize.max_steps || c.frequencies.delta);
  EXPECT_FALSE(c.memory.budget_gb || c.memory.three_index_budget_gb);
  EXPECT_TRUE(c.external_potential.point_charges.empty());
  EXPECT_FALSE(c.external_potential.field);
  EXPECT_FALSE(c.cosmo);
  // [tddft] has a usable record even when the section is absent, unlike [cosmo] just above, whose
  // absence leaves the optional empty.
  EXPECT_EQ(c.tddft.n_roots, 3u);
  EXPECT_FALSE(c.tddft.xc || c.tddft.c_hf);
}

// Ten sections are given as bare headers and the result is compared as one record with the input
// that lacks them. The comparison relies on no default being NaN, as a NaN member would make two
// identical records unequal.
TEST(ConfigSchema, EmptySectionsReadAsAbsentOnesExceptCosmo) {
  const Config absent = load_ok(kBase);
  const Config empty = load_ok(std::string(kBase) +
                               "[scf]\n[mp2]\n[optimize]\n[frequencies]\n[rpa]\n[gw]\n[dft]\n"
                               "[memory]\n[external_potential]\n[tddft]\n");
  EXPECT_EQ(absent, empty);

  // An empty [cosmo] is not "no [cosmo]": it lacks its required epsilon.
  EXPECT_EQ(message_of(load(std::string(kBase) + "[cosmo]\n").error), "missing field `epsilon`");
}

// This input is a complete document rather than an addition to kBase, because it sets [molecule],
// [basis] and [method] itself and a second header of the same name is refused as a duplicate key.
// Values differ from the defaults wherever they are checked, so a key that was skipped shows up.
TEST(ConfigSchema, EverySectionReadsItsKeys) {
  const Config c = load_ok(
      "[molecule]\nxyz = 'h2.xyz'\ncharge = -2\nmultiplicity = 3\n"
      "[basis]\npath = \"basis.g94\"\n"
      "[method]\nkind = \"ksdft\"\ntask = \"optimize\"\n"
      "[scf]\nmax_iter = 7\nenergy_conv = 1e-8\ndiis = \"ADIIS\"\nsoscf = true\n"
      "k_builder = \"cosx\"\ncosx_grid = { radial = 40, angular = 302 }\nlevel_shift = 0.25\n"
      "verbose = true\n"
      "[mp2]\nfrozen_core = 1\nr0_sweep = [1.2, 0.8]\nmp2v_attenuator = \"erfc\"\n"
      "[optimize]\nmax_steps = 12\ntrust_radius = 0.3\n"
      "[frequencies]\ndelta = 0.01\n"
      "[rpa]\nn_quad = 16\ncompute_dipole = false\nxc = \"PBE\"\n"
      "[gw]\nmethod = \"evGW\"\nqp_mos = [3, 7]\nscissor = 0.1\n"
      "[dft]\nfunctional = \"B3LYP\"\nlambda = 0.5\n"
      "[memory]\nbudget_gb = 4\n"
      "[external_potential]\nfield = [0.0, 0.0, 0.001, 5.0]\n"
      "[[external_potential.point_charges]]\nq = -0.8\nx = 0\ny = 0\nz = 3\n"
      "[cosmo]\nepsilon = 78.39\n"
      "[tddft]\nn_roots = 5\nc_hf = 0.25\n");
  EXPECT_EQ(c.molecule.charge, -2);
  EXPECT_EQ(c.molecule.multiplicity, 3u);
  EXPECT_EQ(c.basis.path, "basis.g94");
  EXPECT_EQ(c.method.task, "optimize");
  EXPECT_EQ(c.scf.max_iter, 7u);
  EXPECT_EQ(c.scf.energy_conv, 1e-8);
  EXPECT_EQ(c.scf.diis, "ADIIS");
  EXPECT_TRUE(c.scf.soscf);
  // Stops the test here if the inline table was not read, since the next two lines dereference it.
  ASSERT_TRUE(c.scf.cosx_grid);
  EXPECT_EQ(c.scf.cosx_grid->radial, 40u);
  EXPECT_EQ(c.scf.cosx_grid->angular, 302u);
  EXPECT_EQ(c.scf.level_shift, 0.25);
  EXPECT_TRUE(c.scf.verbose);
  EXPECT_EQ(c.mp2.frozen_core, 1u);
  EXPECT_EQ(c.mp2.r0_sweep, (std::vector<double>{1.2, 0.8}));
  EXPECT_EQ(c.mp2.mp2v_attenuator, "erfc");
  EXPECT_EQ(c.optimize.max_steps, 12u);
  EXPECT_EQ(c.optimize.trust_radius, 0.3);
  EXPECT_EQ(c.frequencies.delta, 0.01);
  EXPECT_EQ(c.rpa.n_quad, 16u);
  EXPECT_EQ(c.rpa.compute_dipole, false);
  EXPECT_EQ(c.rpa.xc, "PBE");
  EXPECT_EQ(c.gw.method, "evGW");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces. The same holds for the other braced values in this test.
  EXPECT_EQ(c.gw.qp_mos, (std::array<std::uint64_t, 2>{3, 7}));
  EXPECT_EQ(c.dft.functional, "B3LYP");
  EXPECT_EQ(c.dft.lambda, 0.5);
  EXPECT_EQ(c.memory.budget_gb, 4.0);  // an integer literal reads as a float
  // The input lists four numbers and the fourth, 5.0, is dropped without an error. A list of two
  // is refused with "invalid length 2, expected an array of length 3", so three is a minimum here
  // and not an exact length.
  EXPECT_EQ(c.external_potential.field, (std::array<double, 3>{0.0, 0.0, 0.001}));
  ASSERT_EQ(c.external_potential.point_charges.size(), 1u);
  EXPECT_EQ(c.external_potential.point_charges[0].q, -0.8);
  EXPECT_EQ(c.external_potential.point_charges[0].z, 3.0);
  ASSERT_TRUE(c.cosmo);
  // Only epsilon is given, so this also pins the defaults of the other three members: 1.17, 110
  // and GaussianSmeared.
  EXPECT_EQ(*c.cosmo, (quelix::pcm::CosmoConfig{78.39, 1.17, 110,
                                                quelix::pcm::SMatrixKind::GaussianSmeared}));
  EXPECT_EQ(c.tddft.n_roots, 5u);
  EXPECT_EQ(c.tddft.c_hf, 0.25);
}

// Inputs that read, and what they must give.
struct AcceptedCase {
  // Becomes the last part of the test's name, so it must be unique within the table and made of
  // letters, digits and underscores.
  const char* name;
  const char* text;  // appended to kBase unless it starts with "!"
  // A plain function pointer, so the lambdas in the table can convert to it only while they
  // capture nothing.
  bool (*check)(const Config&);
};

// Rows that start with "!" are whole documents. They are needed where a key sits at the root, as
// in "memory = [4, 2, 9]": placed after kBase it would belong to the last table opened there. They
// are also needed where a row replaces a section kBase already has.
const AcceptedCase kAccepted[] = {
    {"method_kind_only_array",
     "!molecule = [\"m.xyz\"]\nbasis = [\"b\", \"p\"]\nmethod = [\"uhf\"]\n",
     [](const Config& c) {
       // In the positional form, elements fill the members in declaration order, so the second
       // element of basis is its path. The one-element arrays pass because the members left out,
       // charge, multiplicity and task, have defaults to fall back on.
       return c.molecule.xyz == "m.xyz" && c.molecule.charge == 0 && c.molecule.multiplicity == 1 &&
              c.basis.path == "p" && c.method.kind == "uhf" && c.method.task == "energy";
     }},
    {"memory_array_root",
     "!memory = [4, 2, 9]\n[molecule]\nxyz = \"a\"\n[basis]\n[method]\nkind = \"rhf\"\n",
     [](const Config& c) {
       // The record has two members and the third element, 9, is ignored. Too few elements is an
       // error instead: "memory = [1]" is among the refused inputs.
       return c.memory.budget_gb == 4.0 && c.memory.three_index_budget_gb == 2.0;
     }},
    {"float_key_takes_inf_and_nan", "[scf]\nlevel_shift = inf\nsmearing_sigma = nan\n",
     [](const Config& c) {
       // NaN compares unequal to itself, so it has to be detected with isnan rather than with ==.
       return std::isinf(*c.scf.level_shift) && std::isnan(*c.scf.smearing_sigma);
     }},
    {"scf_array_through_level_shift",
     "!scf = [1, 0.1, 0.2, 3, \"pulay\", 0.3, 0.0, \"sad\", true, 1e-10, \"link\", [50, 110], "
     "false, \"md3c1e\", 0.0, \"dense\", \"j\", \"k\", 0.5]\n"
     "[molecule]\nxyz = \"a\"\n[basis]\n[method]\nkind = \"rhf\"\n",
     [](const Config& c) {
       // The array has 19 elements and ends at level_shift. The three members after it,
       // mom_after_iter, ladder and verbose, may be left out and take their defaults. With 18
       // elements level_shift itself is missing and the array is refused, which the table of
       // refused inputs checks.
       return c.scf.max_iter == 1 && c.scf.soscf && c.scf.cosx_grid->angular == 110 &&
              c.scf.level_shift == 0.5 && c.scf.mom_after_iter == 0 && c.scf.ladder.empty() &&
              !c.scf.verbose;
     }},
    {"rpa_alias_alone", "[rpa]\ndavidson_conv_thresh = 1e-7\n",
     [](const Config& c) { return c.rpa.eigensolver_conv_thresh == 1e-7; }},
    {"ladder_blocks_in_order",
     "[[scf.ladder]]\nguess = \"hcore\"\n[[scf.ladder]]\nrestart = true\nmax_iter = 5\n",
     [](const Config& c) {
       // Rungs keep the order of their blocks in the file, and each starts from the defaults:
       // restart set in the second does not leak into the first.
       return c.scf.ladder.size() == 2 && c.scf.ladder[0].guess == "hcore" &&
              !c.scf.ladder[0].restart && c.scf.ladder[1].restart && c.scf.ladder[1].max_iter == 5;
     }},
    {"ladder_inline_and_short_array",
     "[scf]\nladder = [{ level_shift = 0.2 }, [\"hcore\", 0.5], []]\n",
     [](const Config& c) {
       // Tables and arrays may be mixed within one list. A rung in array form may stop early or be
       // empty, unlike a [memory] array: [] gives a rung equal to the default one, and ["hcore",
       // 0.5] fills guess and level_shift and leaves the rest unset.
       const auto& l = c.scf.ladder;
       return l.size() == 3 && l[0].level_shift == 0.2 && l[1].guess == "hcore" &&
              l[1].level_shift == 0.5 && !l[1].max_iter && !l[1].restart &&
              l[2] == quelix::cli::LadderRungCfg{};
     }},
    {"point_charges_as_arrays",
     "[external_potential]\npoint_charges = [[-0.8, 0.0, 0.0, 3.0, 99], [0.4, 1.5, 0.0, 3.0]]\n",
     [](const Config& c) {
       // The fifth number of the first charge, 99, is dropped, so p[0].z is still the fourth
       // element, 3.0. A charge with three numbers is refused.
       const auto& p = c.external_potential.point_charges;
       return p.size() == 2 && p[0].q == -0.8 && p[0].z == 3.0 && p[1].x == 1.5;
     }},
    {"point_charges_inline_tables",
     "[external_potential]\npoint_charges = [{ q = 1, x = 2, y = 3, z = 4 }]\n",
     [](const Config& c) {
       // Integer literals are accepted for these floating-point members and read as 1.0, 2.0 and
       // so on.
       const auto& p = c.external_potential.point_charges;
       return p.size() == 1 && p[0].q == 1 && p[0].y == 3;
     }},
    {"cosmo_array_form",
     "!cosmo = [80.0]\n[molecule]\nxyz = \"a\"\n[basis]\n[method]\nkind = \"rhf\"\n",
     [](const Config& c) {
       // One element is enough because only epsilon has no default. The empty array, which lacks
       // even that, is refused with "invalid length 0".
       return c.cosmo && c.cosmo->epsilon == 80.0 && c.cosmo->radius_scale == 1.17 &&
              c.cosmo->lebedev_order == 110;
     }},
    {"cosmo_kind_table_form", "[cosmo]\nepsilon = 2\ns_matrix_kind = { PointCharge = {} }\n",
     [](const Config& c) {
       // Besides a plain string, the kind can be written as a table with exactly one key, the
       // variant's name, whose value is an empty table. The refused inputs cover no key, two keys
       // and a payload that is not empty.
       return c.cosmo->s_matrix_kind == quelix::pcm::SMatrixKind::PointCharge;
     }},
    {"cosmo_kind_subtable", "[cosmo]\nepsilon = 2\n[cosmo.s_matrix_kind.PointCharge]\n",
     [](const Config& c) {
       // The header form builds the same nested table as the inline form above and must give the
       // same value.
       return c.cosmo->s_matrix_kind == quelix::pcm::SMatrixKind::PointCharge;
     }},
    {"cosmo_out_of_range_values_pass_the_reader", "[cosmo]\nepsilon = 1.0\nlebedev_order = 194\n",
     [](const Config& c) { return c.cosmo->epsilon == 1.0 && c.cosmo->lebedev_order == 194; }},
    {"memory_both_keys_first_wins", "[memory]\nbudget_gb = 2\nthree_index_budget_gb = -1\n",
     [](const Config& c) { return c.memory.budget_gb == 2.0; }},
    {"memory_smallest_usable", "[memory]\nbudget_gb = 1e-9\n",
     [](const Config& c) { return c.memory.budget_gb == 1e-9; }},
    {"memory_huge", "[memory]\nbudget_gb = 1e300\n",
     [](const Config& c) { return c.memory.budget_gb == 1e300; }},
    {"tddft_and_mp2_values_unchecked",
     "[mp2]\nmp2v_r0 = -1\nn_quad = 0\n[rpa]\ntrunc_thresh = -1.0\n",
     [](const Config& c) { return c.mp2.mp2v_r0 == -1.0 && c.rpa.trunc_thresh == -1.0; }},
    {"dotted_section_keys",
     "!scf.max_iter = 9\n[molecule]\nxyz = \"a\"\n[basis]\n[method]\nkind = \"rhf\"\n",
     [](const Config& c) { return c.scf.max_iter == 9; }},
};

// Carries no state. The type exists so that its table can be instantiated under its own suite
// name, apart from Refused, which has a different parameter type.
class Accepted : public ::testing::TestWithParam<AcceptedCase> {};

// Builds the document by the "!" rule, loads it and passes the record to the row's own check. A
// check returns one bool, so a failure names the row but not the condition that broke.
TEST_P(Accepted, ReadsAsExpected) {
  const AcceptedCase& tc = GetParam();
  const std::string text =
      tc.text[0] == '!' ? std::string(tc.text + 1) : std::string(kBase) + tc.text;
  const LoadResult r = load(text);
  // Must be fatal, as the next line dereferences the config.
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(tc.check(*r.config));
}

// The generator turns each row's name into the test name, so a run can be filtered by row, and
// inserting a row does not rename the others as index-based names would.
INSTANTIATE_TEST_SUITE_P(ConfigSchema, Accepted, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

// Inputs that fail, with the message and, where the reader knows it, the position.
struct RefusedCase {
  const char* name;
  const char* text;      // appended to kBase unless it starts with "!"
  // An unknown or repeated key is placed at the key, a bad value at the value, and a missing
  // member at the start of the table that lacks it. A missing root section and the budget checks
  // on [memory] carry no position.
  const char* position;  // first line of the text, "" when the failure has no position
  // An empty string leaves the message unchecked; the syntax error row uses this and fixes only
  // the position.
  const char* message;
};

// Columns count from 1. In "mp2v_nlc_n_radial = 4294967297" the key has 17 characters and " = "
// three, so the value starts at column 21. The "invalid length" of a short section array is the
// index of the first missing member that has no default, which can exceed the elements given:
// eight values for rpa report 9, because the ninth member, run_diagnostics, falls back to its
// default and the tenth cannot.
const RefusedCase kRefused[] = {
    {"empty_file", "!", "", "missing field `molecule`"},
    {"comments_only", "!# nothing here\n\n", "", "missing field `molecule`"},
    {"missing_basis", "![molecule]\nxyz = \"a\"\n[method]\nkind = \"rhf\"\n", "",
     "missing field `basis`"},
    {"missing_required_key", "![molecule]\ncharge = 1\n[basis]\n[method]\nkind = \"rhf\"\n",
     "TOML parse error at line 1, column 1", "missing field `xyz`"},
    {"misspelt_section", "[Memory]\n", "TOML parse error at line 7, column 2",
     "unknown field `Memory`, expected one of `molecule`, `basis`, `method`, `scf`, `mp2`, "
     "`optimize`, `frequencies`, `rpa`, `gw`, `dft`, `memory`, `external_potential`, `cosmo`, "
     "`tddft`"},
    {"top_level_key", "!stray = 1\n", "TOML parse error at line 1, column 1",
     "unknown field `stray`, expected one of `molecule`, `basis`, `method`, `scf`, `mp2`, "
     "`optimize`, `frequencies`, `rpa`, `gw`, `dft`, `memory`, `external_potential`, `cosmo`, "
     "`tddft`"},
    {"memory_undeclared_key", "[memory]\nbudget = 4\n", "TOML parse error at line 8, column 1",
     "unknown field `budget`, expected `budget_gb` or `three_index_budget_gb`"},
    {"memory_as_integer", "!memory = 4\n", "TOML parse error at line 1, column 10",
     "invalid type: integer `4`, expected struct MemoryCfg"},
    {"memory_as_string", "!memory = \"x\"\n", "TOML parse error at line 1, column 10",
     "invalid type: string \"x\", expected struct MemoryCfg"},
    {"memory_as_datetime", "!memory = 1979-05-27\n", "TOML parse error at line 1, column 10",
     "unknown field `$__toml_private_datetime`, expected `budget_gb` or `three_index_budget_gb`"},
    {"memory_short_array", "!memory = [1]\n", "TOML parse error at line 1, column 10",
     "invalid length 1, expected struct MemoryCfg with 2 elements"},
    {"memory_empty_array", "!memory = []\n", "TOML parse error at line 1, column 10",
     "invalid length 0, expected struct MemoryCfg with 2 elements"},
    {"repeated_key", "[memory]\nbudget_gb = 4\nbudget_gb = 5\n",
     "TOML parse error at line 9, column 1", "duplicate key `budget_gb`"},
    {"repeated_table", "[scf]\nmax_iter = 1\n[scf]\n", "TOML parse error at line 9, column 1",
     "duplicate key `scf`"},
    {"repeated_inline_key", "[scf]\ncosx_grid = { radial = 1, radial = 2 }\n",
     "TOML parse error at line 8, column 27", "duplicate key `radial`"},
    {"static_array_redefined_as_table_array", "[scf]\nladder = []\n[[scf.ladder]]\n",
     "TOML parse error at line 9, column 1", "duplicate key `scf.ladder`"},
    {"repeated_dotted_key", "!scf.max_iter = 1\nscf.max_iter = 2\n",
     "TOML parse error at line 2, column 5", "duplicate key `max_iter`"},
    {"key_and_alias", "[rpa]\ndavidson_conv_thresh = 1e-7\neigensolver_conv_thresh = 1e-6\n",
     "TOML parse error at line 9, column 1", "duplicate field `eigensolver_conv_thresh`"},
    {"alias_second", "[rpa]\neigensolver_conv_thresh = 1e-6\ndavidson_conv_thresh = 1e-7\n",
     "TOML parse error at line 9, column 1", "duplicate field `eigensolver_conv_thresh`"},
    {"rpa_undeclared_lists_alias", "[rpa]\nfoo = 1\n", "TOML parse error at line 8, column 1",
     "unknown field `foo`, expected one of `auxbasis`, `frozen_core`, `n_quad`, `quadrature`, "
     "`trunc_thresh`, `davidson_conv_thresh`, `eigensolver_conv_thresh`, `chi0_sparsity`, `u0`, "
     "`run_diagnostics`, `export_eigpot_prefix`, `export_eigpot_count`, `cube_spacing`, "
     "`cube_margin`, `export_npz`, `compute_esp`, `compute_polarizability`, "
     "`compute_alpha_atomic`, `compute_electric_field`, `compute_density_matrix`, "
     "`compute_dipole`, `compute_hirshfeld_charges`, `compute_lowdin_charges`, "
     "`compute_mulliken_charges`, `compute_chelpg_charges`, `compute_resp_charges`, "
     "`compute_c6`, `allow_partial_npz`, `c6_source`, `c6_partition`, `xc`"},
    {"mp2_wrong_case", "[mp2]\nKappa = 1.0\n", "TOML parse error at line 8, column 1",
     "unknown field `Kappa`, expected one of `auxbasis`, `frozen_core`, `omega`, `lmp2_eps`, "
     "`direct_aux_radius`, `direct_virt_radius`, `direct_ao_tail`, `direct_schwarz_skip`, "
     "`direct_batch_merge`, `direct_gate_cal`, `direct_virt_schwarz_kappa`, `kappa`, `c_os`, "
     "`c_ss`, `n_quad`, `sos_formulation`, `domain_cutoff_bohr`, `formulation`, `attenuator`, "
     "`r0`, `r0_sweep`, `r0_bonded`, `r0_nonbonded`, `mp2v_r0`, `mp2v_b`, `mp2v_c`, "
     "`mp2v_attenuator`, `mp2v_omega`, `mp2v_vv10_damping`, `mp2v_nlc_n_radial`, "
     "`mp2v_nlc_n_angular`"},
    {"scf_undeclared", "[scf]\nmaxiter = 1\n", "TOML parse error at line 8, column 1",
     "unknown field `maxiter`, expected one of `max_iter`, `energy_conv`, `density_conv`, "
     "`diis_size`, `diis`, `diis_switch_thresh`, `smearing_sigma`, `guess`, `soscf`, "
     "`integral_thresh`, `k_builder`, `cosx_grid`, `cosx_overlap_fit`, `cosx_backend`, "
     "`cosx_screen_thresh`, `cosx_half_transform`, `df_j_aux`, `df_k_aux`, `level_shift`, "
     "`mom_after_iter`, `ladder`, `verbose`"},
    {"frequencies_undeclared", "[frequencies]\ndelt = 1\n", "TOML parse error at line 8, column 1",
     "unknown field `delt`, expected `delta`"},
    {"frequencies_empty_array", "!frequencies = []\n", "TOML parse error at line 1, column 15",
     "invalid length 0, expected struct FrequenciesCfg with 1 element"},
    {"dft_undeclared", "[dft]\nxc = 1\n", "TOML parse error at line 8, column 1",
     "unknown field `xc`, expected one of `functional`, `lambda`, `omega`, `grid_prune`"},
    {"optimize_undeclared", "[optimize]\nsteps = 1\n", "TOML parse error at line 8, column 1",
     "unknown field `steps`, expected one of `max_steps`, `g_max_thresh`, `g_rms_thresh`, "
     "`e_conv`, `trust_radius`"},
    {"charge_float", "!molecule = { xyz = \"a\", charge = 1.0 }\n",
     "TOML parse error at line 1, column 34",
     "invalid type: floating point `1.0`, expected an integer from -2147483648 to 2147483647"},
    {"charge_beyond_i32", "!molecule = { xyz = \"a\", charge = 2147483648 }\n",
     "TOML parse error at line 1, column 34",
     "invalid value: integer `2147483648`, expected an integer from -2147483648 to 2147483647"},
    // A 32-bit count is range-checked before it is narrowed (2^32 + 1 would wrap to 1).
    {"count_beyond_u32", "[mp2]\nmp2v_nlc_n_radial = 4294967297\n",
     "TOML parse error at line 8, column 21",
     "invalid value: integer `4294967297`, expected an integer from 0 to 4294967295"},
    {"cosx_grid_beyond_u32", "[scf]\ncosx_grid = { radial = 4294967296, angular = 110 }\n",
     "TOML parse error at line 8, column 24",
     "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
    {"multiplicity_negative", "!molecule = { xyz = \"a\", multiplicity = -1 }\n",
     "TOML parse error at line 1, column 40",
     "invalid value: integer `-1`, expected a non-negative integer"},
    {"unsigned_given_float", "[optimize]\nmax_steps = 2.0\n",
     "TOML parse error at line 8, column 13",
     "invalid type: floating point `2.0`, expected a non-negative integer"},
    {"unsigned_given_negative", "[rpa]\nfrozen_core = -1\n",
     "TOML parse error at line 8, column 15",
     "invalid value: integer `-1`, expected a non-negative integer"},
    {"float_given_string", "[scf]\nenergy_conv = \"1e-6\"\n",
     "TOML parse error at line 8, column 15", "invalid type: string \"1e-6\", expected a number"},
    {"string_given_bool", "[dft]\nfunctional = true\n", "TOML parse error at line 8, column 14",
     "invalid type: boolean `true`, expected a string"},
    {"bool_given_string", "[scf]\nsoscf = \"yes\"\n", "TOML parse error at line 8, column 9",
     "invalid type: string \"yes\", expected a boolean"},
    {"float_in_message_shortest", "[scf]\nsoscf = 1e-10\n", "TOML parse error at line 8, column 9",
     "invalid type: floating point `0.0000000001`, expected a boolean"},
    {"array_given_for_float", "[scf]\nlevel_shift = [1]\n", "TOML parse error at line 8, column 15",
     "invalid type: sequence, expected a number"},
    {"table_given_for_string", "[dft]\nfunctional = { a = 1 }\n",
     "TOML parse error at line 8, column 14", "invalid type: map, expected a string"},
    {"datetime_given_for_scalar", "[dft]\nlambda = 1979-05-27\n",
     "TOML parse error at line 8, column 10", "invalid type: map, expected a number"},
    {"ladder_as_single_table", "[scf.ladder]\nrestart = true\n",
     "TOML parse error at line 7, column 1", "invalid type: map, expected a sequence"},
    {"r0_sweep_as_number", "[mp2]\nr0_sweep = 1.0\n", "TOML parse error at line 8, column 12",
     "invalid type: floating point `1.0`, expected a sequence"},
    {"qp_mos_one_value", "[gw]\nqp_mos = [1]\n", "TOML parse error at line 8, column 10",
     "invalid length 1, expected an array of length 2"},
    {"field_two_values", "[external_potential]\nfield = [1.0, 2.0]\n",
     "TOML parse error at line 8, column 9", "invalid length 2, expected an array of length 3"},
    {"cosx_grid_missing_angular", "[scf]\ncosx_grid = { radial = 5 }\n",
     "TOML parse error at line 8, column 13", "missing field `angular`"},
    {"cosx_grid_empty", "[scf.cosx_grid]\n", "TOML parse error at line 7, column 1",
     "missing field `radial`"},
    {"cosx_grid_short_array", "[scf]\ncosx_grid = [50]\n", "TOML parse error at line 8, column 13",
     "invalid length 1, expected struct CosxGridCfg with 2 elements"},
    {"scf_array_of_18",
     "!scf = [1, 0.1, 0.2, 3, \"pulay\", 0.3, 0.0, \"sad\", true, 1e-10, \"link\", [50, 110], "
     "false, \"md3c1e\", 0.0, \"dense\", \"j\", \"k\"]\n",
     "TOML parse error at line 1, column 7",
     "invalid length 18, expected struct ScfCfg with 22 elements"},
    {"mp2_array_of_2", "!mp2 = [\"ri\", 1]\n", "TOML parse error at line 1, column 7",
     "invalid length 2, expected struct Mp2Cfg with 31 elements"},
    {"rpa_array_of_8", "!rpa = [\"ri\", 0, 1, \"gl\", 0.1, 0.1, \"dense\", 0.5]\n",
     "TOML parse error at line 1, column 7",
     "invalid length 9, expected struct RpaCfg with 30 elements"},
    {"tddft_array_of_1", "!tddft = [3]\n", "TOML parse error at line 1, column 9",
     "invalid length 1, expected struct TddftCfg with 3 elements"},
    {"tddft_array_of_2", "!tddft = [3, \"pbe\"]\n", "TOML parse error at line 1, column 9",
     "invalid length 2, expected struct TddftCfg with 3 elements"},
    {"external_potential_short_array", "!external_potential = [[]]\n",
     "TOML parse error at line 1, column 22",
     "invalid length 1, expected struct ExternalPotentialCfg with 2 elements"},
    {"point_charges_single_table", "[external_potential.point_charges]\nq = 1\n",
     "TOML parse error at line 7, column 1", "invalid type: map, expected a sequence"},
    {"point_charge_missing_y", "[[external_potential.point_charges]]\nq = 1\nx = 0\nz = 0\n",
     "TOML parse error at line 7, column 1", "missing field `y`"},
    {"point_charge_missing_q_and_z", "[[external_potential.point_charges]]\nx = 0\ny = 0\n",
     "TOML parse error at line 7, column 1", "missing field `q`"},
    {"point_charge_datetime", "[external_potential]\npoint_charges = [1979-05-27]\n",
     "TOML parse error at line 8, column 18", "missing field `q`"},
    {"point_charge_short_array", "[external_potential]\npoint_charges = [[1, 2, 3]]\n",
     "TOML parse error at line 8, column 18",
     "invalid length 3, expected struct PointChargeCfg with 4 elements"},
    {"cosmo_undeclared", "[cosmo]\nepsilon = 2\nradius_scal = 1\n",
     "TOML parse error at line 9, column 1",
     "unknown field `radius_scal`, expected one of `epsilon`, `radius_scale`, `lebedev_order`, "
     "`s_matrix_kind`"},
    {"cosmo_empty_array", "!cosmo = []\n", "TOML parse error at line 1, column 9",
     "invalid length 0, expected struct CosmoConfig with 4 elements"},
    {"cosmo_kind_lower_case", "[cosmo]\nepsilon = 2\ns_matrix_kind = \"pointcharge\"\n",
     "TOML parse error at line 9, column 17",
     "unknown variant `pointcharge`, expected `PointCharge` or `GaussianSmeared`"},
    {"cosmo_kind_empty_table", "[cosmo]\nepsilon = 2\ns_matrix_kind = {}\n",
     "TOML parse error at line 9, column 17", "wanted exactly 1 element, found 0 elements"},
    {"cosmo_kind_two_keys",
     "[cosmo]\nepsilon = 2\ns_matrix_kind = { PointCharge = {}, GaussianSmeared = {} }\n",
     "TOML parse error at line 9, column 17", "wanted exactly 1 element, more than 1 element"},
    {"cosmo_kind_number", "[cosmo]\nepsilon = 2\ns_matrix_kind = 1\n",
     "TOML parse error at line 9, column 17", "wanted string or table"},
    {"cosmo_kind_payload_integer", "[cosmo]\nepsilon = 2\ns_matrix_kind = { PointCharge = 1 }\n",
     "TOML parse error at line 9, column 33", "expected table, found integer"},
    {"cosmo_kind_payload_not_empty",
     "[cosmo]\nepsilon = 2\ns_matrix_kind = { PointCharge = { a = 1 } }\n",
     "TOML parse error at line 9, column 33", "expected empty table"},
    {"cosmo_kind_unknown_in_table", "[cosmo]\nepsilon = 2\ns_matrix_kind = { Point = {} }\n",
     "TOML parse error at line 9, column 19",
     "unknown variant `Point`, expected `PointCharge` or `GaussianSmeared`"},
    {"first_failure_in_file_order", "[scf]\nmax_iter = -1\n[tddft]\nn_roots = -1\n",
     "TOML parse error at line 8, column 12",
     "invalid value: integer `-1`, expected a non-negative integer"},
    {"undeclared_before_missing_in_same_table", "[cosmo]\nradius_scale = 1.0\nbogus = 1\n",
     "TOML parse error at line 9, column 1",
     "unknown field `bogus`, expected one of `epsilon`, `radius_scale`, `lebedev_order`, "
     "`s_matrix_kind`"},
    {"syntax_error", "[scf\n", "TOML parse error at line 7, column 5", ""},
    {"memory_zero", "[memory]\nbudget_gb = 0\n", "",
     "[memory] budget_gb = 0 is not a usable budget: it must be finite and > 0. A non-positive or "
     "NaN value resolves to 0 bytes, which quelix treats as \"unset\" and replaces with 0.8 x "
     "available RAM \u2014 the opposite of what you asked for. Remove the key to request "
     "auto-detection explicitly."},
    {"memory_tiny", "[memory]\nbudget_gb = 1e-10\n", "",
     "[memory] budget_gb = 0.0000000001 rounds to 0 bytes, which quelix treats as \"unset\" and "
     "replaces with 0.8 x available RAM \u2014 the opposite of what you asked for. Use a value of "
     "at least 1e-9 GiB, or remove the key to request auto-detection."},
};

// Has no state of its own either; it ties the refused rows to the checks below.
class Refused : public ::testing::TestWithParam<RefusedCase> {};

// Checks the parts of the error text separately: the path prefix, then the first line as the
// position, then the last line as the message. The source excerpt between them is left to
// ErrorLayoutMarksTheOffendingText.
TEST_P(Refused, GivesItsMessageAndPosition) {
  const RefusedCase& tc = GetParam();
  const std::string text =
      tc.text[0] == '!' ? std::string(tc.text + 1) : std::string(kBase) + tc.text;
  const LoadResult r = load(text);
  ASSERT_FALSE(r.ok());
  // Has to hold before the next line cuts off nine characters, or the remainder would be compared
  // from the wrong place.
  ASSERT_EQ(r.error.rfind("in.toml: ", 0), 0u) << r.error;
  const std::string body = r.error.substr(9);
  // Rows without a position are checked for the opposite: the parse error heading must not appear
  // at all, so a failure that gains a position is noticed here.
  if (*tc.position) {
    EXPECT_EQ(position_of(body), tc.position) << r.error;
    EXPECT_EQ(body.back(), '\n');
  } else {
    EXPECT_EQ(body.find("TOML parse error"), std::string::npos) << r.error;
  }
  if (*tc.message) {
    EXPECT_EQ(message_of(r.error), tc.message) << r.error;
  }
}

INSTANTIATE_TEST_SUITE_P(ConfigSchema, Refused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares complete error texts, spaces included, since the table tests look only at the first and
// last lines. The carets must begin under the reported column and run as long as the offending
// text: six for `budget`.
TEST(ConfigSchema, ErrorLayoutMarksTheOffendingText) {
  const LoadResult r = load(std::string(kBase) + "[memory]\nbudget = 4\n");
  EXPECT_EQ(r.error,
            "in.toml: TOML parse error at line 8, column 1\n"
            "  |\n"
            "8 | budget = 4\n"
            "  | ^^^^^^\n"
            "unknown field `budget`, expected `budget_gb` or `three_index_budget_gb`\n");

  // Columns count characters, not bytes; the gutter widens with the line number.
  std::string padded(kBase);
  for (int i = 0; i < 4; ++i) padded += "# filler\n";
  // The quoted value is three characters but four bytes in UTF-8, so counting bytes would draw a
  // fourth caret. The accented text on the line before checks that earlier multi-byte characters
  // do not shift the column.
  padded += "[dft]\nfunctional = \"\u00e9t\u00e9\"\nlambda = \"\u00e9\"\n";
  const LoadResult u = load(padded);
  EXPECT_EQ(u.error,
            "in.toml: TOML parse error at line 13, column 10\n"
            "   |\n"
            "13 | lambda = \"\u00e9\"\n"
            "   |          ^^^\n"
            "invalid type: string \"\u00e9\", expected a number\n");

  // A value that spans lines is marked to the end of its first line.
  const LoadResult m = load(std::string(kBase) + "[gw]\nqp_mos = [1,\n]\n");
  EXPECT_EQ(m.error,
            "in.toml: TOML parse error at line 8, column 10\n"
            "  |\n"
            "8 | qp_mos = [1,\n"
            "  |          ^^^\n"
            "invalid length 1, expected an array of length 2\n");

  // Without a position the message stands alone.
  EXPECT_EQ(load("").error, "in.toml: missing field `molecule`\n");
}

// Covers the check on the budget after it has been read as a number, for both keys. Two things are
// refused: a value that is not finite and above zero, and a positive value so small that it comes
// to 0 bytes.
TEST(ConfigSchema, MemoryCheckValues) {
  struct Case {
    const char* keys;
    const char* head;  // start of the message, "" when the check passes
  };
  // Negative zero is not above zero and keeps its sign in the message. The smallest positive
  // double, 5e-324, passes the sign test but rounds to 0 bytes; it is written out in plain
  // decimals, so only its first digits are compared. 1e-9 GiB is about 1.07 bytes and passes,
  // while the 1e-10 of the refused table is about 0.11 and does not.
  const Case cases[] = {
      {"budget_gb = -0.0", "[memory] budget_gb = -0 is not a usable budget"},
      {"budget_gb = -2", "[memory] budget_gb = -2 is not a usable budget"},
      {"budget_gb = nan", "[memory] budget_gb = NaN is not a usable budget"},
      {"budget_gb = inf", "[memory] budget_gb = inf is not a usable budget"},
      {"three_index_budget_gb = 0",
       "[memory] three_index_budget_gb (budget_gb) = 0 is not a usable budget"},
      {"three_index_budget_gb = 5e-324", "[memory] three_index_budget_gb (budget_gb) = 0.0000"},
      {"budget_gb = 1e-9", ""},
      {"three_index_budget_gb = 0.5", ""},
  };
  for (const Case& tc : cases) {
    const LoadResult r = load(std::string(kBase) + "[memory]\n" + tc.keys + "\n");
    if (*tc.head == '\0') {
      EXPECT_TRUE(r.ok()) << tc.keys << ": " << r.error;
    } else {
      ASSERT_FALSE(r.ok()) << tc.keys;
      // Calling rfind with position 0 can match only at the start of the string, so this is a
      // prefix test. It is the same idiom wherever rfind(..., 0) is compared with 0 in these
      // tests.
      EXPECT_EQ(r.error.rfind(std::string("in.toml: ") + tc.head, 0), 0u) << r.error;
    }
  }
}

// Ladder rungs, [external_potential] and point charges accept unknown keys and report them as
// warnings, while sections such as [scf] and [memory] refuse them. A key made known in one of
// these records, or a record made strict, changes what is expected here.
TEST(ConfigSchema, LenientRecordsWarnAboutSkippedKeys) {
  const LoadResult r = load(std::string(kBase) +
                            "[[scf.ladder]]\nmax_iters = 3\n"
                            "[external_potential]\npoint_charge = [[1, 2, 3, 4]]\n"
                            "[[external_potential.point_charges]]\nq = 1\nx = 0\ny = 0\nz = 0\n"
                            "label = \"O1\"\n");
  ASSERT_TRUE(r.ok()) << r.error;
  // A rung whose only key is unknown still counts as a rung, equal to an empty one.
  EXPECT_EQ(r.config->scf.ladder.size(), 1u);
  EXPECT_FALSE(r.config->scf.ladder[0].max_iter);  // the misspelt key changes nothing
  // The one charge comes from the [[...]] block. The list under the misspelt `point_charge`
  // contributes nothing, although its contents would be a valid charge.
  EXPECT_EQ(r.config->external_potential.point_charges.size(), 1u);
  ASSERT_EQ(r.warnings.size(), 3u);
  EXPECT_EQ(r.warnings[0],
            "[[scf.ladder]] rung: unknown key `max_iters` ignored (line 8, column 1)");
  EXPECT_EQ(r.warnings[1],
            "[external_potential]: unknown key `point_charge` ignored (line 10, column 1)");
  EXPECT_EQ(r.warnings[2],
            "[external_potential] point charge: unknown key `label` ignored (line 16, column 1)");

  // A date-time in place of a lenient table reads as an empty one, with a warning.
  const LoadResult d =
      load("external_potential = 1979-05-27\nscf.ladder = [1979-05-27]\n" + std::string(kBase));
  // Both keys stand before kBase so that they belong to the root. A date-time here is not the type
  // error that a number would be; in the strict [memory] section the same value is refused as an
  // unknown field.
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.config->external_potential, quelix::cli::ExternalPotentialCfg{});
  ASSERT_EQ(d.config->scf.ladder.size(), 1u);
  EXPECT_EQ(d.config->scf.ladder[0], quelix::cli::LadderRungCfg{});
  // One warning is for the section and one for the rung. Only the text of the first is compared:
  // "external_potential = " is 21 characters, so its value starts at column 22.
  ASSERT_EQ(d.warnings.size(), 2u);
  EXPECT_EQ(
      d.warnings[0],
      "[external_potential]: date-time value in place of a table ignored (line 1, column 22)");

  // Strict records never warn: an ordinary file gives no warning at all.
  EXPECT_TRUE(load(kBase).warnings.empty());
}

// Gives each test a real directory on disk, for the functions that take a path instead of text.
// The directory is made before the body runs and removed after it, including when a fatal
// assertion ends the body early.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture do not share a directory when
    // run at the same time in separate processes.
    dir_ = std::filesystem::temp_directory_path() /
           ("quelix-cli-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Does not fail if the directory is already there, for example after a run that was killed
    // before its clean-up.
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes the bytes as given and returns the path as a string, the form the loaders take. Binary
  // mode prevents newline translation. The stream is a temporary, so it is flushed and closed at
  // the end of its statement and the file is complete before the path is returned.
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::filesystem::path dir_;
};

// Errors in getting the text, such as a missing file, a directory or invalid UTF-8, have their own
// wording with the path in quotes and no trailing newline. Errors in the content use the usual
// "path: message" form.
TEST_F(ConfigFile, ReadsAFileAndReportsFileErrors) {
  const std::string good = write("good.toml", kBase);
  const LoadResult r = load_config(good);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.config->method.kind, "rhf");

  const std::string missing = (dir_ / "no such.toml").string();
  // The expected wording and error number are those of Linux, as is the 21 for a directory below;
  // another platform may word or number them differently.
  EXPECT_EQ(load_config(missing).error,
            "cannot read config file \"" + missing + "\": No such file or directory (os error 2)");
  EXPECT_EQ(load_config(dir_.string()).error,
            "cannot read config file \"" + dir_.string() + "\": Is a directory (os error 21)");

  // A lone 0xE9 byte opens a three-byte sequence in UTF-8, and the newline after it cannot
  // continue one. It sits in a comment, which shows that the encoding of the entire file is tested
  // and not just that of keys and values.
  const std::string latin1 = write("latin1.toml", std::string(kBase) + "# caf\xe9\n");
  EXPECT_EQ(load_config(latin1).error,
            "cannot read config file \"" + latin1 + "\": stream did not contain valid UTF-8");

  // Reading errors carry the path exactly as given.
  const std::string bad = write("bad.toml", std::string(kBase) + "[memory]\nbudget_gb = 0\n");
  // Compares only the start, since the full wording of the budget message is already fixed in the
  // table of refused inputs.
  EXPECT_EQ(load_config(bad).error.rfind(bad + ": [memory] budget_gb = 0 is", 0), 0u);
}

// Follows the driver's path through loading: warnings go to stderr, the command-line flag is
// merged into the record, and a failure returns a line of text instead of a config.
TEST_F(ConfigFile, DriverLoadPrintsWarningsAndOrsTheVerboseFlag) {
  const std::string path =
      write("in.toml", std::string(kBase) + "[external_potential]\nfeild = 1\n");
  ::testing::internal::CaptureStderr();
  const auto loaded = quelix::cli::load_driver_config(path, true);
  // Ends the capture before anything is asserted, so that output from a failing check is not
  // swallowed and the capture is not left running.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.config);
  // The file does not mention verbose, so the true can come only from the second argument.
  EXPECT_TRUE(loaded.config->scf.verbose);
  EXPECT_EQ(err, "warning: [external_potential]: unknown key `feild` ignored (line 8, column 1)\n");

  const auto quiet = quelix::cli::load_driver_config(write("q.toml", kBase), false);
  ASSERT_TRUE(quiet.config);
  // With neither the flag nor the key given, the default false must survive the merge.
  EXPECT_FALSE(quiet.config->scf.verbose);

  const auto failed = quelix::cli::load_driver_config((dir_ / "absent.toml").string(), false);
  EXPECT_FALSE(failed.config);
  // The line arrives complete, with its "error: " prefix and, as checked next, its closing
  // newline, so a caller that adds its own would print them twice.
  EXPECT_EQ(failed.error_line.rfind("error: cannot read config file \"", 0), 0u);
  EXPECT_EQ(failed.error_line.back(), '\n');
}

}  // namespace

// Keys, headers and inline tables nested past 256 levels are refused before the
// document is parsed (tens of thousands of segments would overflow the stack);
// dots inside strings and comments do not count.
TEST(ConfigSchema, DeepKeysAreRefusedBeforeParsing) {
  // Takes a number of dots, not of segments: dotted(1) is "a.a". dotted(255) therefore has 256
  // segments and is the deepest key allowed, and dotted(256) is the first one refused.
  auto dotted = [](std::size_t dots) {
    std::string s;
    for (std::size_t k = 0; k < dots; ++k) s += "a.";
    return s + "a";
  };
  const std::string deep = "exceeded maximum key depth of 256";
  struct Case {
    // Owns its text, unlike the cases in the tables above, because these strings are built at run
    // time.
    std::string text;
    // False does not mean that the input loads. These texts have no [molecule], so each fails one
    // way or another; the flag says whether the depth limit is the reason.
    bool refused;
  };
  // Depth adds up along nesting: a header of 201 segments with a key of 101 below it makes 302 and
  // is refused, though each is within the limit alone. Inline tables add up in the same way, also
  // through arrays. A quoted key is one segment however many dots it contains, and dots in
  // strings, comments and numbers add none.
  const Case cases[] = {
      {dotted(255) + " = 1\n", false},
      {dotted(256) + " = 1\n", true},
      {dotted(40000) + " = 1\n", true},
      {"[" + dotted(255) + "]\n", false},
      {"[" + dotted(256) + "]\n", true},
      {"[[" + dotted(40000) + "]]\n", true},
      {"[" + dotted(200) + "]\n" + dotted(100) + " = 1\n", true},
      {"x = { " + dotted(200) + " = { " + dotted(100) + " = 1 } }\n", true},
      {"x = [ { " + dotted(200) + " = [ { " + dotted(100) + " = 1 } ] } ]\n", true},
      {"\"" + dotted(1000) + "\" = 1\n", false},
      {"'" + dotted(1000) + "' = 1\n", false},
      {"x = \"\"\"\n" + dotted(1000) + "\n\"\"\"\n", false},
      {"x = '''" + dotted(1000) + "'''\n", false},
      {"# " + dotted(1000) + "\n", false},
      {"x = [" + std::string(300, '1') + ".5]\n", false},
  };
  for (const Case& c : cases) {
    const LoadResult r = load(c.text);
    ASSERT_FALSE(r.ok());
    // Requires the depth message to be present exactly when it is expected, so a limit that is too
    // strict fails as well as one that is too lax. The printed text is cut to 300 characters
    // because the error may quote a line of some 80,000.
    EXPECT_EQ(r.error.find(deep) != std::string::npos, c.refused) << r.error.substr(0, 300);
  }
  const LoadResult r = load(dotted(256) + " = 1\n");
  // The position is that of the dot which goes past the limit. With one-letter segments, dot
  // number n stands at column 2n, so the 256th, which opens segment 257, is at column 512.
  EXPECT_EQ(position_of(r.error.substr(9)), std::string("TOML parse error at line 1, column 512"));
}
