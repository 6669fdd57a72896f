/*
 * Checks the built-in basis sets, loaded by name, against fixture tables and against a few
 * hand-written facts about single elements. The table tests walk the rows, load each named set
 * once, compare counts and sums for the row's element, and finally compare the element lists in
 * full. The remaining tests pin down details that sums cannot show, such as shell order, kept
 * zeros, pure flags and which elements carry a core potential.
 */
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "test_paths.hpp"

namespace core = quelix::core;
using quelix::QuelixError;

namespace {

// Rows of a tab-separated fixture, "#" lines skipped.
std::vector<std::vector<std::string>> read_rows(const std::string& file) {
  std::string path = QUELIX_TEST_DATA;
  path += "/bse/";
  path += file;
  std::ifstream in(path);
  // A file that does not open records a failure and yields no rows, but the test goes on.
  EXPECT_TRUE(in) << file;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    // A line ending in a tab gives no final empty field, so callers assert the column count before
    // they index a row.
    std::string field;
    while (std::getline(ss, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// For d this is 5 pure functions against 6 Cartesian ones, while s and p give 1 and 3 either way.
int functions(const core::Shell& s) { return s.pure ? 2 * s.l + 1 : (s.l + 1) * (s.l + 2) / 2; }

// The tolerance is absolute up to 1 and relative above: 1e-11 for an expected 0.2, about 6.7e-8
// for 6665.
void expect_close(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-11 * std::max(1.0, std::abs(want))) << what;
}

}  // namespace

TEST(Bundled, NamesAreMatchedAfterAsciiLowerCasingOnly) {
  EXPECT_EQ(core::bundled("CC-PVDZ").name, "cc-pvdz");
  EXPECT_EQ(core::bundled("Def2-SVP").name, "def2-svp");
  // The document calls itself "cc-pVDZ-RIFIT"; the set is named as asked.
  EXPECT_EQ(core::bundled("cc-pvdz-ri").name, "cc-pvdz-ri");
  // Surrounding spaces are not trimmed, and the name a document gives itself is not accepted as an
  // alias.
  for (const char* name : {" cc-pvdz", "cc-pvdz ", "cc-pvdz-rifit", "def2-tzvpp", "def2-qzvpp",
                           "cc-pvtz-ri", "", "CC-PVDZ-RIFIT"}) {
    try {
      core::bundled(name);
      ADD_FAILURE() << "accepted " << name;
    } catch (const QuelixError& e) {
      EXPECT_EQ(e.kind(), quelix::ErrorKind::Basis);
      // The message repeats the name as it was given, not its lower-cased form.
      EXPECT_EQ(e.message(), std::string("unknown bundled basis: ") + name);
    }
  }
}

// The expected numbers come from the converter, which computed them from the
// psi4-data Gaussian-94 files (and, for the sets and elements the table names,
// the nwchem-data libraries and libecpint's ECP files) as the source blocks
// stand, independently of how the documents regroup them. Per set, element and
// l: shell count, function count, pure flag, and the sums of the normalised
// coefficients and of coefficient times exponent (zero coefficients add nothing).
TEST(Bundled, EverySetSpansTheFunctionsOfItsSourceFiles) {
  const auto rows = read_rows("expected_shells.tsv");
  // An empty or cut-off fixture would let the loops below pass with little checked, so a minimum
  // number of rows is demanded first.
  ASSERT_GT(rows.size(), 3000u);
  std::map<std::string, std::set<int>> expected_elements;
  std::map<std::string, core::BasisSet> sets;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 8u);
    const std::string& name = r[0];
    const int z = std::stoi(r[1]), l = std::stoi(r[2]);
    expected_elements[name].insert(z);
    if (!sets.count(name)) sets.emplace(name, core::bundled(name));
    const auto* shells = sets.at(name).for_element(z);
    const std::string what = name + " Z=" + r[1] + " l=" + r[2];
    ASSERT_NE(shells, nullptr) << what;
    int n = 0, nf = 0;
    bool pure = false;
    double sum_c = 0.0, sum_ca = 0.0;
    for (const core::Shell& s : *shells) {
      if (s.l != l) continue;
      ++n;
      nf += functions(s);
      // The flag of the last shell with this l is the one compared. A mixture of pure and
      // Cartesian shells would still show in the function count from d upwards, where the two
      // kinds differ in size.
      pure = s.pure;
      for (std::size_t i = 0; i < s.exponents.size(); ++i) {
        sum_c += s.coefficients[i];
        // Weighting by the exponent makes this sum change when coefficients are paired with the
        // wrong primitives, which the plain sum cannot show.
        sum_ca += s.coefficients[i] * s.exponents[i];
      }
    }
    EXPECT_EQ(n, std::stoi(r[3])) << what;
    EXPECT_EQ(nf, std::stoi(r[4])) << what;
    EXPECT_EQ(pure, r[5] == "1") << what;
    expect_close(sum_c, std::stod(r[6]), what + " sum of coefficients");
    expect_close(sum_ca, std::stod(r[7]), what + " sum of coefficient x exponent");
  }
  // Every built-in name is covered, and no set has elements beyond the expected ones.
  EXPECT_EQ(sets.size(), core::bundled_names().size());
  // The rows only prove that the expected elements are present; comparing the key sets also
  // catches surplus ones.
  for (const auto& [name, set] : sets) {
    std::set<int> got;
    for (const auto& entry : set.shells) got.insert(entry.first);
    EXPECT_EQ(got, expected_elements[name]) << name;
  }
}

TEST(Bundled, EcpsMatchTheirSources) {
  const auto rows = read_rows("expected_ecps.tsv");
  std::map<std::string, std::set<int>> expected_elements;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 6u);
    expected_elements[r[0]].insert(std::stoi(r[1]));
  }
  EXPECT_EQ(expected_elements.size(), 5u);  // def2-svp/tzvp/qzvp, aug-cc-pv{d,t}z-pp
  std::map<std::string, core::BasisSet> sets;
  for (const auto& r : rows) {
    if (!sets.count(r[0])) sets.emplace(r[0], core::bundled(r[0]));
    const std::string what = r[0] + " Z=" + r[1];
    const core::EcpDef* ecp = sets.at(r[0]).ecp_for_element(std::stoi(r[1]));
    ASSERT_NE(ecp, nullptr) << what;
    EXPECT_EQ(ecp->n_core, std::stoi(r[2])) << what;
    std::string ls;
    int terms = 0;
    double sum = 0.0;
    for (const core::EcpShell& ch : ecp->shells) {
      // Channels are joined in stored order, so 3, 0, 1 gives "3,0,1" and the same channels in
      // another order would fail.
      ls += (ls.empty() ? "" : ",") + std::to_string(ch.l);
      for (const core::EcpTerm& t : ch.terms) {
        ++terms;
        sum += t.coefficient;
        EXPECT_EQ(t.r_exponent, 2) << what;
      }
    }
    EXPECT_EQ(ls, r[3]) << what;
    EXPECT_EQ(terms, std::stoi(r[4])) << what;
    expect_close(sum, std::stod(r[5]), what);
  }
  for (const auto& [name, set] : sets) {
    std::set<int> got;
    for (const auto& entry : set.ecps) got.insert(entry.first);
    EXPECT_EQ(got, expected_elements[name]) << name;
  }
  EXPECT_TRUE(core::bundled("cc-pvdz").ecps.empty());
}

TEST(Bundled, Sto3gCarbonSplitsItsSpBlock) {
  const core::BasisSet set = core::bundled("sto-3g");
  const auto& c = *set.for_element(6);
  ASSERT_EQ(c.size(), 3u);
  // Carbon has one s block and one combined SP block. The second becomes an s and a p shell with
  // equal exponents, which makes three shells in all.
  EXPECT_EQ(std::make_tuple(c[0].l, c[1].l, c[2].l), std::make_tuple(0, 0, 1));
  EXPECT_EQ(c[1].exponents, c[2].exponents);
  EXPECT_EQ(c[1].exponents, (std::vector<double>{2.9412494, 0.6834831, 0.2222899}));
  for (const auto& s : c) EXPECT_FALSE(s.pure);
  EXPECT_EQ(set.for_element(19), nullptr);  // the set holds H-Ar
}

TEST(Bundled, CcPvdzCarbonKeepsItsGeneralContraction) {
  const core::BasisSet set = core::bundled("cc-pvdz");
  const auto& c = *set.for_element(6);
  ASSERT_EQ(c.size(), 6u);
  // Each coefficient column of a general contraction becomes a shell of its own with the full
  // exponent list, hence three s shells of nine primitives. The six shells hold 3 x 1 + 2 x 3 + 5
  // = 14 functions.
  const int ls[] = {0, 0, 0, 1, 1, 2};
  const std::size_t sizes[] = {9, 9, 9, 4, 4, 1};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(c[k].l, ls[k]);
    EXPECT_EQ(c[k].exponents.size(), sizes[k]);
    EXPECT_EQ(c[k].pure, ls[k] == 2);
  }
  EXPECT_EQ(c[0].exponents.front(), 6665.0);
  EXPECT_EQ(c[0].exponents.back(), 0.1596);
  // Third s column: zeros kept, then the lone diffuse primitive with coefficient 1.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c[2].coefficients[i], 0.0);
  EXPECT_EQ(c[2].coefficients[8], 1.0);
  EXPECT_EQ(c[0].coefficients[8], 0.0);
}

TEST(Bundled, Def2TzvpIodineHasItsEcp) {
  const core::BasisSet set = core::bundled("def2-tzvp");
  const core::EcpDef* ecp = set.ecp_for_element(53);
  ASSERT_NE(ecp, nullptr);
  EXPECT_EQ(ecp->n_core, 28);
  ASSERT_EQ(ecp->shells.size(), 4u);
  EXPECT_EQ(ecp->shells[0].l, 3);
  for (const auto& ch : ecp->shells) {
    for (const auto& t : ch.terms) EXPECT_EQ(t.r_exponent, 2);
  }
  // Element 36 has shells here but no potential, so a null potential does not mean that the
  // element is missing.
  EXPECT_EQ(set.ecp_for_element(36), nullptr);
  EXPECT_NE(set.for_element(36), nullptr);
}

TEST(Bundled, Def2SvpEcpElementsKeepSAndPCartesian) {
  const core::BasisSet set = core::bundled("def2-svp");
  for (int z : {37, 53, 54}) {
    const auto* shells = set.for_element(z);
    ASSERT_NE(shells, nullptr) << z;
    bool has_d = false;
    for (const auto& s : *shells) {
      EXPECT_EQ(s.pure, s.l >= 2) << z;
      has_d = has_d || s.l == 2;
    }
    // Without a d shell the loop would only have compared flags that are expected to be false, so
    // one must have been seen.
    EXPECT_TRUE(has_d) << z;
    EXPECT_NE(set.ecp_for_element(z), nullptr) << z;
  }
  // The set holds these 24 elements only.
  EXPECT_EQ(set.shells.size(), 24u);
  EXPECT_EQ(set.for_element(36), nullptr);
}
