// docs/input.md lists every key of the input exactly as the schema declares it: each
// section has a heading, each key a table row with the schema's type, default and, where
// the schema declares one, domain; and the document names no key the schema lacks.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quelix/cli/config.hpp"
#include "test_paths.hpp"

namespace quelix::cli {
namespace {

struct DocRow {
  std::string type;
  std::string default_text;
  std::string domain;
  std::string read_by;
};

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The section a heading names: "## [scf]" -> "scf", "## [[scf.ladder]]" -> "scf.ladder",
// "## The root" (a heading without brackets) -> "".
std::string section_of_heading(const std::string& line) {
  const auto open = line.find('[');
  if (open == std::string::npos) return "";
  const auto close = line.find(']');
  std::string name = line.substr(open, close - open);
  while (!name.empty() && name.front() == '[') name.erase(0, 1);
  return name;
}

// Rows "| `key` | type | default | ... |" of the document, by section and key; the key
// column may add " (alias `old`)".
std::map<std::string, std::map<std::string, DocRow>> read_document(std::set<std::string>& headings) {
  std::ifstream in(QUELIX_TEST_DATA "/../../docs/input.md");
  EXPECT_TRUE(in.good()) << "docs/input.md is missing";
  std::map<std::string, std::map<std::string, DocRow>> out;
  std::string line, section;
  bool in_sections = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      section = section_of_heading(line);
      headings.insert(section);
      in_sections = true;
      continue;
    }
    if (!in_sections || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream ss(line.substr(1));
    std::string cell;
    while (std::getline(ss, cell, '|')) cells.push_back(trim(cell));
    if (cells.size() < 3) continue;
    std::string key = cells[0].substr(1, cells[0].find('`', 1) - 1);
    auto column = [&](std::size_t i) { return i < cells.size() ? cells[i] : std::string(); };
    out[section][key] = {cells[1], cells[2], column(3), column(4)};
  }
  return out;
}

// The default column: "required", "unset ..." or the TOML text in backticks.
std::string expected_default(const InputKey& k) {
  if (k.default_text == "required" || k.default_text == "unset") return k.default_text;
  if (k.default_text.empty()) return "";
  return "`" + k.default_text + "`";
}

TEST(InputReference, ListsEveryKeyOfTheSchemaWithItsTypeAndDefault) {
  std::set<std::string> headings;
  const auto doc = read_document(headings);
  std::set<std::pair<std::string, std::string>> schema_keys;
  std::string missing;
  for (const InputKey& k : input_keys()) {
    schema_keys.insert({k.section, k.key});
    if (k.section.empty()) {
      // A root key is a section: it needs its own heading.
      EXPECT_TRUE(headings.count(k.key) == 1) << "no heading for the section [" << k.key << "]";
    }
    const auto s = doc.find(k.section);
    const auto row = s == doc.end() ? nullptr : &s->second;
    if (row == nullptr || row->find(k.key) == row->end()) {
      missing += "[" + k.section + "] | `" + k.key + "` | " + k.type + " | " +
                 expected_default(k) + " |\n";
      continue;
    }
    const DocRow& r = row->at(k.key);
    if (!k.type.empty()) {
      EXPECT_EQ(r.type, k.type) << "[" << k.section << "] " << k.key;
    }
    const std::string want = expected_default(k);
    EXPECT_EQ(r.default_text.substr(0, want.size()), want) << "[" << k.section << "] " << k.key;
    // The domain column is the schema's declaration, which the reading of the file (or the
    // check the declaration names) applies: the page cannot promise a narrower domain.
    if (!k.domain.empty()) {
      EXPECT_EQ(r.domain, k.domain) << "[" << k.section << "] " << k.key;
    }
    // So is the "read by" column, from the declaration the unread-key warning uses.
    if (!k.read_by.empty()) {
      EXPECT_EQ(r.read_by, k.read_by) << "[" << k.section << "] " << k.key;
    }
  }
  EXPECT_TRUE(missing.empty()) << "keys of the schema missing from docs/input.md:\n" << missing;
  for (const auto& [section, rows] : doc) {
    for (const auto& [key, r] : rows) {
      EXPECT_TRUE(schema_keys.count({section, key}) == 1)
          << "docs/input.md lists [" << section << "] " << key << ", which the schema lacks";
    }
  }
}

}  // namespace
}  // namespace quelix::cli
