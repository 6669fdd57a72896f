// What the command says about a read input before any work: a key the method kind (or
// task) does not read is named once, with the key it reads in its place; a key the kind
// reads is not; and an unset RI fitting set outside cc-pVDZ is named with its key.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/cli/config.hpp"

namespace {

using quelix::cli::input_notices;
using quelix::cli::load_config_text;
using quelix::cli::LoadResult;

struct Case {
  const char* basis;
  const char* method;  // the [method] keys
  const char* rest;    // the sections after [method]
  std::vector<std::string> lines;
};

std::vector<std::string> notices_of(const Case& c) {
  const std::string text = std::string("[molecule]\nxyz = \"w.xyz\"\n[basis]\nname = \"") +
                           c.basis + "\"\n[method]\n" + c.method + c.rest;
  const LoadResult r = load_config_text(text, "in.toml");
  EXPECT_TRUE(r.ok()) << r.error;
  return r.ok() ? input_notices(*r.config, r.written) : std::vector<std::string>{};
}

const std::string kNotDefault = "the default for every orbital basis; set ";

TEST(InputNotices, KeysTheKindDoesNotReadAreNamedOnce) {
  const Case cases[] = {
      {"cc-pvdz", "kind = \"tda\"\n", "[dft]\nfunctional = \"PBE\"\n",
       {"warning: [dft] functional is not read by method.kind = \"tda\"; it reads [tddft] xc\n"}},
      {"cc-pvdz", "kind = \"gw\"\n", "[dft]\nfunctional = \"PBE\"\n[rpa]\nauxbasis = \"x\"\n",
       {"warning: [dft] functional is not read by method.kind = \"gw\"; it reads [rpa] xc\n"}},
      {"cc-pvdz", "kind = \"ksdft\"\n", "[tddft]\nxc = \"PBE\"\nn_roots = 4\n",
       {"warning: [tddft] xc is not read by method.kind = \"ksdft\"; it reads [dft] functional\n",
        "warning: [tddft] n_roots is not read by method.kind = \"ksdft\"; it applies to tda, "
        "tddft\n"}},
      {"cc-pvdz", "kind = \"uhf\"\n", "[rpa]\nxc = \"PBE\"\n",
       {"warning: [rpa] xc is not read by method.kind = \"uhf\": its reference is Hartree-Fock\n"}},
      {"cc-pvdz", "kind = \"rohf\"\n", "[dft]\nfunctional = \"PBE\"\n",
       {"warning: [dft] functional is not read by method.kind = \"rohf\" with task = "
        "\"energy\"; its optimize and frequencies tasks run UKS/ROKS with it\n"}},
      {"cc-pvdz", "kind = \"rhf\"\n", "[scf]\nmax_iter = 2\nlevel_shift = 5.0\n",
       {"warning: [scf] max_iter is not read by method.kind = \"rhf\": its built-in SCF ladder "
        "sets each rung's value; write the rungs in [[scf.ladder]] to choose it\n",
        "warning: [scf] level_shift is not read by method.kind = \"rhf\": its built-in SCF "
        "ladder sets each rung's value; write the rungs in [[scf.ladder]] to choose it\n"}},
      {"cc-pvdz", "kind = \"uhf\"\n", "[[scf.ladder]]\nrestart = true\n",
       {"warning: [scf] ladder is not read by method.kind = \"uhf\"; only method.kind = \"rhf\" "
        "and \"ksdft\" run [[scf.ladder]] rungs\n"}},
      {"cc-pvdz", "kind = \"rhf\"\n", "[optimize]\nmax_steps = 3\n",
       {"warning: [optimize] max_steps is not read by method.task = \"energy\"; it applies to "
        "task = \"optimize\"\n"}},
  };
  for (const Case& c : cases) EXPECT_EQ(notices_of(c), c.lines) << c.method << c.rest;
}

TEST(InputNotices, KeysTheKindReadsAreNotNamed) {
  const Case cases[] = {
      {"cc-pvdz", "kind = \"ksdft\"\n", "[dft]\nfunctional = \"PBE\"\n", {}},
      // wb97x-l-v reports [dft] functional itself.
      {"cc-pvdz", "kind = \"wb97x-l-v\"\n", "[dft]\nfunctional = \"PBE\"\nlambda = 0.5\n", {}},
      {"cc-pvdz", "kind = \"tddft\"\n", "[tddft]\nxc = \"PBE\"\nc_hf = 0.2\n", {}},
      {"cc-pvdz", "kind = \"pdep-rpa\"\n", "[rpa]\nxc = \"PBE\"\n", {}},
      // A kind that converges one SCF reads the [scf] cap and shift; rhf's own ladder, or a
      // geometry task, reads them too.
      {"cc-pvdz", "kind = \"uhf\"\n", "[scf]\nmax_iter = 2\nlevel_shift = 5.0\n", {}},
      {"cc-pvdz", "kind = \"rhf\"\n",
       "[scf]\nmax_iter = 2\n[[scf.ladder]]\nrestart = true\n", {}},
      {"cc-pvdz", "kind = \"rhf\"\ntask = \"optimize\"\n",
       "[scf]\nmax_iter = 2\n[optimize]\nmax_steps = 3\n", {}},
      {"cc-pvdz", "kind = \"ksdft\"\n", "[[scf.ladder]]\nrestart = true\n", {}},
      // The open-shell geometry tasks run UKS/ROKS with the named functional.
      {"cc-pvdz", "kind = \"uhf\"\ntask = \"optimize\"\n", "[dft]\nfunctional = \"PBE\"\n", {}},
      {"cc-pvdz", "kind = \"rohf\"\ntask = \"frequencies\"\n", "[dft]\nfunctional = \"PBE\"\n",
       {}},
      {"cc-pvdz", "kind = \"rhf\"\ntask = \"frequencies\"\n", "[frequencies]\ndelta = 0.01\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(notices_of(c), c.lines) << c.method << c.rest;
}

TEST(InputNotices, AnUnsetFittingSetIsNamedOutsideCcPvdz) {
  const Case cases[] = {
      {"cc-pVTZ", "kind = \"rimp2\"\n", "",
       {"[quelix] RI fitting set: cc-pvdz-ri (" + kNotDefault + "[mp2] auxbasis to choose "
        "another)\n"}},
      {"sto-3g", "kind = \"tda\"\n", "",
       {"[quelix] RI fitting set: cc-pvdz-ri (" + kNotDefault + "[mp2] auxbasis to choose "
        "another)\n"}},
      {"6-31g", "kind = \"pdep-rpa\"\n", "",
       {"[quelix] RI fitting set: cc-pvdz-ri (" + kNotDefault + "[rpa] auxbasis to choose "
        "another)\n"}},
      // cc-pVDZ (any case), a set fitting basis, or a kind without a fitted step: no line.
      {"CC-PVDZ", "kind = \"rimp2\"\n", "", {}},
      {"cc-pvtz", "kind = \"rimp2\"\n", "[mp2]\nauxbasis = \"cc-pvtz-ri\"\n", {}},
      {"cc-pvtz", "kind = \"gw\"\n", "[rpa]\nauxbasis = \"cc-pvtz-ri\"\n", {}},
      {"cc-pvtz", "kind = \"rhf\"\n", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(notices_of(c), c.lines) << c.basis << " " << c.method;
}

}  // namespace
