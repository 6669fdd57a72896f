// Which runs read a written key. One declaration per key gives both the warning the
// command writes, before any work, for a key the run does not read and the "read by"
// column of docs/input.md. The whole key x kind x task table the command runs is checked
// twice: the warnings against the declaration, and the declaration against the column's
// own words wherever they name kinds or a task. A table of cases pins the keys whose
// reading depends on the kind or on another key.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/cli/config.hpp"

namespace {

using quelix::cli::input_keys;
using quelix::cli::input_notices;
using quelix::cli::InputKey;
using quelix::cli::key_use;
using quelix::cli::KeyUse;
using quelix::cli::load_config_text;
using quelix::cli::LoadResult;
using quelix::cli::method_kinds;
using quelix::cli::runs;

using Sections = std::map<std::string, std::string>;  // section -> its lines

// A value inside the key's domain for every kind, written as TOML.
std::string sample_value(const InputKey& k) {
  static const std::map<std::string, std::string> chosen = {
      {"[scf] integral_thresh", "1e-10"},
      {"[scf] cosx_screen_thresh", "1e-7"},
      {"[scf] smearing_sigma", "0.01"},
      {"[scf] guess", "\"hcore\""},
      {"[scf] k_builder", "\"direct\""},
      {"[scf] diis", "\"pulay\""},
      {"[scf] cosx_grid", "{ radial = 50, angular = 110 }"},
      {"[scf] cosx_backend", "\"md3c1e\""},
      {"[scf] cosx_half_transform", "\"sparse\""},
      {"[scf] ladder", "[{ restart = true }]"},
      {"[mp2] direct_schwarz_skip", "1e-4"},
      {"[mp2] r0_nonbonded", "2.0"},
      {"[mp2] mp2v_b", "11.0"},
      {"[mp2] mp2v_nlc_n_angular", "110"},
      {"[mp2] n_quad", "5"},
      {"[mp2] frozen_core", "0"},
      {"[mp2] r0_sweep", "[1.2]"},
      {"[mp2] attenuator", "\"erf\""},
      {"[frequencies] delta", "0.01"},
      {"[rpa] quadrature", "\"gl\""},
      {"[rpa] frozen_core", "0"},
      {"[rpa] export_npz", "\"out.npz\""},
      {"[gw] method", "\"evgw0\""},
      {"[gw] qp_mos", "[0, 1]"},
      {"[gw] frozen_core", "0"},
      {"[dft] functional", "\"PBE\""},
      {"[rpa] xc", "\"PBE\""},
      {"[tddft] xc", "\"PBE\""},
      {"[memory] budget_gb", "4.0"},
      {"[memory] three_index_budget_gb", "1.0"},
      {"[external_potential] field", "[0.0, 0.0, 0.001]"},
      {"[external_potential] point_charges", "[[0.1, 0.0, 0.0, 20.0]]"},
      {"[cosmo] epsilon", "78.4"},
      {"[cosmo] lebedev_order", "110"},
      {"[cosmo] s_matrix_kind", "\"PointCharge\""},
  };
  const std::string name = "[" + k.section + "] " + k.key;
  if (const auto it = chosen.find(name); it != chosen.end()) return it->second;
  if (k.type.rfind("float", 0) == 0) return "0.5";
  if (k.type.rfind("integer", 0) == 0) return "3";
  if (k.type == "boolean") return "true";
  return "\"x\"";
}

// The input of `kind` and `task` that writes `extra` besides the three sections every
// input holds.
std::string input_text(const std::string& kind, const std::string& task, const Sections& extra) {
  Sections all = {{"molecule", "xyz = \"w.xyz\"\n"},
                  {"basis", "name = \"sto-3g\"\n"},
                  {"method", "kind = \"" + kind + "\"\ntask = \"" + task + "\"\n"}};
  for (const auto& [section, lines] : extra) all[section] += lines;
  std::string text;
  for (const auto& [section, lines] : all) text += "[" + section + "]\n" + lines;
  return text;
}

// The keys a generated input writes one at a time: every key of every section but those
// every input writes; a nested table counts through the key that holds it.
std::vector<InputKey> written_one_at_a_time() {
  std::vector<InputKey> out;
  for (const InputKey& k : input_keys()) {
    if (k.section.empty() || k.section.find('.') != std::string::npos) continue;
    if (k.section == "molecule" || k.section == "method") continue;
    if (k.section == "basis" && k.key == "name") continue;
    out.push_back(k);
  }
  return out;
}

const char* const kTasks[] = {"energy", "optimize", "frequencies"};

std::vector<std::string> split(const std::string& text, const std::string& by) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t next; (next = text.find(by, at)) != std::string::npos; at = next + by.size())
    out.push_back(text.substr(at, next - at));
  out.push_back(text.substr(at));
  return out;
}

bool is_kind(const std::string& word) {
  const auto& kinds = method_kinds();
  return std::find(kinds.begin(), kinds.end(), word) != kinds.end();
}

// What a "read by" text says outright about a (kind, task): read, not read, or nothing
// (a text with a condition on other keys). Forms: "all kinds"; "task = \"optimize\"";
// "a, b, c" (kinds, for task "energy"); "a, b (task \"energy\")".
enum class Said { Read, Unread, Nothing };

Said said_by(const std::string& read_by, const std::string& kind, const std::string& task) {
  if (read_by == "all kinds") return Said::Read;
  for (const char* t : kTasks) {
    if (read_by == "task = \"" + std::string(t) + "\"")
      return task == t ? Said::Read : Said::Unread;
  }
  std::string list = read_by;
  const std::string energy_only = " (task \"energy\")";
  const bool tagged =
      list.size() > energy_only.size() &&
      list.compare(list.size() - energy_only.size(), energy_only.size(), energy_only) == 0;
  if (tagged) list.resize(list.size() - energy_only.size());
  const std::vector<std::string> words = split(list, ", ");
  for (const std::string& w : words)
    if (!is_kind(w)) return Said::Nothing;
  // An untagged list speaks for task "energy" only: some of its kinds take the geometry
  // tasks with rules of their own.
  if (task != "energy") return tagged ? Said::Unread : Said::Nothing;
  const bool listed = std::find(words.begin(), words.end(), kind) != words.end();
  return listed ? Said::Read : Said::Unread;
}

TEST(KeyUse, EveryKeyOfEverySectionDeclaresItsReaders) {
  for (const InputKey& k : input_keys()) {
    if (k.section.empty()) continue;
    EXPECT_FALSE(k.read_by.empty()) << "[" << k.section << "] " << k.key;
  }
}

TEST(KeyUse, OneWarningForEveryWrittenKeyTheRunDoesNotRead) {
  std::size_t pairs = 0, unread = 0, spoken = 0;
  const std::vector<InputKey> keys = written_one_at_a_time();
  for (const std::string_view kind_view : method_kinds()) {
    const std::string kind(kind_view);
    for (const std::string task : kTasks) {
      if (!runs(kind, task)) continue;
      for (const InputKey& k : keys) {
        const std::string name = "[" + k.section + "] " + k.key;
        Sections extra;
        extra[k.section] = k.key + " = " + sample_value(k) + "\n";
        // [cosmo] needs its dielectric constant whichever key is written.
        if (k.section == "cosmo" && k.key != "epsilon") extra["cosmo"] += "epsilon = 78.4\n";
        const LoadResult r = load_config_text(input_text(kind, task, extra), "in.toml");
        ASSERT_TRUE(r.ok()) << name << " under " << kind << "/" << task << ": " << r.error;
        const KeyUse use = key_use(*r.config, name);
        const bool warned = use.state == KeyUse::State::Unread;
        // One line per written key the run does not read, in the order written, with the
        // declaration's words; the keys every input writes are read by every run.
        std::vector<std::string> expected, warnings;
        for (const std::string& w : r.written) {
          const KeyUse u = key_use(*r.config, w);
          if (u.state == KeyUse::State::Unread)
            expected.push_back("warning: " + w + " " + u.why + "\n");
        }
        std::size_t named = 0;
        for (const std::string& line : input_notices(*r.config, r.written)) {
          if (line.rfind("warning: ", 0) != 0) continue;
          warnings.push_back(line);
          named += line.rfind("warning: " + name + " ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(warnings, expected) << kind << "/" << task;
        ++pairs;
        unread += warned ? 1 : 0;
        EXPECT_EQ(named, warned ? 1u : 0u) << name << " under " << kind << "/" << task;
        const Said said = said_by(k.read_by, kind, task);
        if (said == Said::Nothing) continue;
        ++spoken;
        // A key the method names itself is not read either.
        EXPECT_EQ(use.state != KeyUse::State::Read, said == Said::Unread)
            << name << " under " << kind << "/" << task << ": the page says read by \"" << k.read_by
            << "\"" << (warned ? "; the warning: " + use.why : std::string());
      }
    }
  }
  // The table is the whole product, and the page's own words decide a good part of it.
  EXPECT_GT(pairs, 3000u);
  EXPECT_GT(unread, pairs / 2);
  EXPECT_GT(spoken, pairs / 3);
}

struct Case {
  const char* kind;
  const char* task;
  const char* key;   // "[section] key"
  Sections written;  // the key's own section included
  KeyUse::State state;
};

constexpr auto kRead = KeyUse::State::Read;
constexpr auto kUnread = KeyUse::State::Unread;
constexpr auto kReported = KeyUse::State::Reported;  // the method names the key itself

TEST(KeyUse, KeysWhoseReadingDependsOnTheKindOrAnotherKey) {
  const std::string aux = "auxbasis = \"cc-pvdz-ri\"\n";
  const std::string npz = "export_npz = \"o.npz\"\n";
  const Case cases[] = {
      // The fitting sets of the correlated step and of the response are two keys.
      {"rhf", "energy", "[mp2] auxbasis", {{"mp2", aux}}, kUnread},
      {"gw", "energy", "[mp2] auxbasis", {{"mp2", aux}}, kUnread},
      {"pdep-rpa", "energy", "[mp2] auxbasis", {{"mp2", aux}}, kUnread},
      {"bse-tda", "energy", "[mp2] auxbasis", {{"mp2", aux}}, kUnread},
      {"tda", "energy", "[mp2] auxbasis", {{"mp2", aux}}, kRead},
      {"rimp2", "optimize", "[mp2] auxbasis", {{"mp2", aux}}, kRead},
      {"rimp2", "energy", "[rpa] auxbasis", {{"rpa", aux}}, kUnread},
      {"ccsd", "energy", "[rpa] auxbasis", {{"rpa", aux}}, kUnread},
      {"tda", "energy", "[rpa] auxbasis", {{"rpa", aux}}, kUnread},
      {"gw", "energy", "[rpa] auxbasis", {{"rpa", aux}}, kRead},
      // One method's scales and regulariser are not another's.
      {"rimp2", "energy", "[mp2] c_os", {{"mp2", "c_os = 1.2\n"}}, kUnread},
      {"scs-mp2", "energy", "[mp2] kappa", {{"mp2", "kappa = 1.45\n"}}, kUnread},
      {"rimp2", "energy", "[mp2] kappa", {{"mp2", "kappa = 1.45\n"}}, kRead},
      {"rimp2", "optimize", "[mp2] kappa", {{"mp2", "kappa = 1.45\n"}}, kUnread},
      {"laplace-sos-mp2", "energy", "[mp2] c_ss", {{"mp2", "c_ss = 0.3\n"}}, kReported},
      {"rimp2", "energy", "[rpa] n_quad", {{"rpa", "n_quad = 8\n"}}, kUnread},
      // Only pdep-rpa writes files.
      {"gw", "energy", "[rpa] export_npz", {{"rpa", npz}}, kUnread},
      {"rhf", "energy", "[rpa] export_npz", {{"rpa", npz}}, kUnread},
      {"bse-tda", "energy", "[rpa] export_npz", {{"rpa", npz}}, kUnread},
      {"rimp2", "energy", "[rpa] export_npz", {{"rpa", npz}}, kUnread},
      {"pdep-rpa", "energy", "[rpa] export_npz", {{"rpa", npz}}, kRead},
      {"pdep-rpa", "optimize", "[rpa] export_npz", {{"rpa", npz}}, kUnread},
      {"pdep-rpa", "energy", "[rpa] compute_c6", {{"rpa", "compute_c6 = false\n"}}, kUnread},
      {"pdep-rpa",
       "energy",
       "[rpa] c6_source",
       {{"rpa", npz + "compute_c6 = false\nc6_source = \"ts\"\n"}},
       kUnread},
      {"pdep-rpa", "energy", "[rpa] c6_source", {{"rpa", npz + "c6_source = \"ts\"\n"}}, kRead},
      // [gw]: the flavour is gw's, the scissor the polarisability's, the frozen core every
      // screened kind's.
      {"rhf", "energy", "[gw] method", {{"gw", "method = \"evgw\"\n"}}, kUnread},
      {"bse-tda", "energy", "[gw] method", {{"gw", "method = \"evgw\"\n"}}, kUnread},
      {"gw", "energy", "[gw] scissor", {{"gw", "scissor = 0.1\n"}}, kUnread},
      {"tdhf-static-polarizability", "energy", "[gw] scissor", {{"gw", "scissor = 0.1\n"}}, kRead},
      {"bse-tda", "energy", "[gw] frozen_core", {{"gw", "frozen_core = 1\n"}}, kRead},
      {"tdhf-static-polarizability",
       "energy",
       "[gw] frozen_core",
       {{"gw", "frozen_core = 1\n"}},
       kRead},
      {"gw",
       "energy",
       "[rpa] frozen_core",
       {{"gw", "frozen_core = 1\n"}, {"rpa", "frozen_core = 1\n"}},
       kUnread},
      {"pdep-rpa",
       "energy",
       "[rpa] frozen_core",
       {{"gw", "frozen_core = 1\n"}, {"rpa", "frozen_core = 1\n"}},
       kRead},
      {"gw", "energy", "[gw] max_ev_iter", {{"gw", "max_ev_iter = 5\n"}}, kUnread},
      {"gw",
       "energy",
       "[gw] max_ev_iter",
       {{"gw", "method = \"evgw0\"\nmax_ev_iter = 5\n"}},
       kRead},
      // The grid of a functional, only where one is integrated.
      {"rhf", "energy", "[dft] grid_prune", {{"dft", "grid_prune = \"flat\"\n"}}, kUnread},
      {"ksdft", "energy", "[dft] grid_prune", {{"dft", "grid_prune = \"flat\"\n"}}, kRead},
      {"tda",
       "energy",
       "[dft] grid_prune",
       {{"dft", "grid_prune = \"flat\"\n"}, {"tddft", "xc = \"PBE\"\n"}},
       kRead},
      {"tda", "energy", "[dft] grid_prune", {{"dft", "grid_prune = \"flat\"\n"}}, kUnread},
      // The open-shell SCFs extrapolate with Pulay DIIS and keep integer occupations.
      {"uhf", "energy", "[scf] smearing_sigma", {{"scf", "smearing_sigma = 0.01\n"}}, kUnread},
      {"rohf", "energy", "[scf] smearing_sigma", {{"scf", "smearing_sigma = 0.01\n"}}, kUnread},
      {"uhf", "energy", "[scf] diis", {{"scf", "diis = \"adiis\"\n"}}, kUnread},
      {"rohf", "energy", "[scf] diis", {{"scf", "diis = \"ediis\"\n"}}, kUnread},
      {"uhf",
       "energy",
       "[scf] diis_switch_thresh",
       {{"scf", "diis_switch_thresh = 0.2\n"}},
       kUnread},
      {"rhf", "energy", "[scf] smearing_sigma", {{"scf", "smearing_sigma = 0.01\n"}}, kRead},
      {"ccsd",
       "energy",
       "[scf] diis_switch_thresh",
       {{"scf", "diis_switch_thresh = 0.2\n"}},
       kUnread},
      {"ccsd",
       "energy",
       "[scf] diis_switch_thresh",
       {{"scf", "diis = \"adiis\"\ndiis_switch_thresh = 0.2\n"}},
       kRead},
      // The exchange builder reaches only the reference SCF of oo-rimp2.
      {"oo-rimp2", "energy", "[scf] k_builder", {{"scf", "k_builder = \"cosx\"\n"}}, kUnread},
      {"rimp2", "energy", "[scf] k_builder", {{"scf", "k_builder = \"cosx\"\n"}}, kRead},
      // The COSX keys need the COSX builder: the run refuses them without it.
      {"rhf", "energy", "[scf] cosx_backend", {{"scf", "cosx_backend = \"md3c1e\"\n"}}, kReported},
      {"rhf",
       "energy",
       "[scf] cosx_backend",
       {{"scf", "k_builder = \"link\"\ncosx_backend = \"md3c1e\"\n"}},
       kReported},
      {"oo-rimp2",
       "energy",
       "[scf] cosx_backend",
       {{"scf", "k_builder = \"cosx\"\ncosx_backend = \"md3c1e\"\n"}},
       kUnread},
      {"rhf",
       "energy",
       "[scf] cosx_backend",
       {{"scf", "k_builder = \"cosx\"\ncosx_backend = \"md3c1e\"\n"}},
       kRead},
      // The built-in ladders: rhf's sets every rung's cap, the Kohn-Sham one the first's.
      {"rhf", "energy", "[scf] max_iter", {{"scf", "max_iter = 0\n"}}, kUnread},
      {"ksdft", "energy", "[scf] max_iter", {{"scf", "max_iter = 0\n"}}, kUnread},
      {"b2plyp", "energy", "[scf] max_iter", {{"scf", "max_iter = 0\n"}}, kUnread},
      {"ksdft", "optimize", "[scf] max_iter", {{"scf", "max_iter = 0\n"}}, kRead},
      {"ksdft",
       "energy",
       "[scf] max_iter",
       {{"scf", "max_iter = 0\nladder = [{ restart = true }]\n"}},
       kRead},
      {"uhf", "energy", "[scf] max_iter", {{"scf", "max_iter = 0\n"}}, kRead},
      // rs-mp2-rpa: omega is the erf split's, r0 the terf cutoff's.
      {"rs-mp2-rpa", "energy", "[mp2] r0", {{"mp2", "r0 = 1.2\n"}}, kUnread},
      {"rs-mp2-rpa", "energy", "[mp2] r0", {{"mp2", "attenuator = \"terf\"\nr0 = 1.2\n"}}, kRead},
      {"rs-mp2-rpa",
       "energy",
       "[mp2] omega",
       {{"mp2", "attenuator = \"terf\"\nomega = 0.4\n"}},
       kReported},
      {"rs-mp2-rpa", "energy", "[mp2] omega", {{"mp2", "omega = 0.4\n"}}, kRead},
      // The functional keys of the kinds whose reference another key names.
      {"uhf", "energy", "[dft] functional", {{"dft", "functional = \"PBE\"\n"}}, kUnread},
      {"uhf", "frequencies", "[dft] functional", {{"dft", "functional = \"PBE\"\n"}}, kRead},
      {"wb97x-l-v", "energy", "[dft] functional", {{"dft", "functional = \"PBE\"\n"}}, kReported},
      {"pdep-rpa", "optimize", "[rpa] xc", {{"rpa", "xc = \"PBE\"\n"}}, kUnread},
      // The geometry steps of pdep-rpa converge their own RHF with fixed settings.
      {"pdep-rpa", "optimize", "[scf] energy_conv", {{"scf", "energy_conv = 1e-8\n"}}, kUnread},
      {"pdep-rpa", "energy", "[scf] energy_conv", {{"scf", "energy_conv = 1e-8\n"}}, kRead},
  };
  for (const Case& c : cases) {
    const LoadResult r = load_config_text(input_text(c.kind, c.task, c.written), "in.toml");
    ASSERT_TRUE(r.ok()) << r.error;
    const KeyUse use = key_use(*r.config, c.key);
    EXPECT_EQ(use.state, c.state) << c.key << " under " << c.kind << "/" << c.task << ": "
                                  << use.why;
  }
}

// The words of a few warnings: each says what the run does in the key's place.
TEST(KeyUse, WarningsSayWhatTheRunDoesInstead) {
  struct Line {
    const char* kind;
    Sections written;
    const char* line;
  };
  const Line lines[] = {
      {"ksdft",
       {{"scf", "max_iter = 4\n"}},
       "warning: [scf] max_iter caps only the first rung of the built-in Kohn-Sham SCF ladder "
       "of method.kind = \"ksdft\"; the later rungs run up to 60, 60, 80 and 100 iterations "
       "(write the rungs in [[scf.ladder]] to cap each)\n"},
      {"oo-rimp2",
       {{"scf", "k_builder = \"link\"\n"}},
       "warning: [scf] k_builder reaches only the reference SCF of method.kind = \"oo-rimp2\": "
       "its orbital optimisation builds exact four-index J and K, so the result does not "
       "depend on it\n"},
      {"gw",
       {{"gw", "scissor = 0.1\n"}},
       "warning: [gw] scissor is not read by method.kind = \"gw\"; it applies to "
       "tdhf-static-polarizability\n"},
      {"rhf",
       {{"mp2", "auxbasis = \"cc-pvdz-ri\"\n"}},
       "warning: [mp2] auxbasis is not read by method.kind = \"rhf\": it fits no correlated or "
       "response step (the SCF's fitting sets are [scf] df_j_aux and df_k_aux)\n"},
  };
  for (const Line& l : lines) {
    const LoadResult r = load_config_text(input_text(l.kind, "energy", l.written), "in.toml");
    ASSERT_TRUE(r.ok()) << r.error;
    std::vector<std::string> warnings;
    for (const std::string& line : input_notices(*r.config, r.written))
      if (line.rfind("warning: ", 0) == 0) warnings.push_back(line);
    EXPECT_EQ(warnings, std::vector<std::string>{l.line});
  }
}

}  // namespace
