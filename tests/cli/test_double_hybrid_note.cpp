// The Kohn-Sham report of a double hybrid's name: its energy is the Kohn-Sham part,
// and the report says that the MP2 share is missing and which method kind adds it.

#include <string>

#include <gtest/gtest.h>

#include "quelix/cli/config.hpp"
#include "quelix/cli/reports.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/mp2/variants.hpp"

namespace {

using quelix::cli::Config;
using quelix::scf::ScfResult;
namespace dft = quelix::dft;

Config ksdft_config(const std::string& functional) {
  Config c;
  c.molecule.xyz = "examples/water.xyz";
  c.method.kind = "ksdft";
  c.dft.functional = functional;
  return c;
}

ScfResult converged_result() {
  ScfResult r;
  r.energy = -75.1990638648;
  r.iterations = 12;
  r.converged = true;
  r.exit_reason = quelix::scf::ScfExit::Converged;
  return r;
}

// Every double hybrid of the functional table, in the spellings the resolver accepts:
// the five report lines, then the note naming the functional as written and the kind
// whose method adds the MP2 share (a kind the double-hybrid method knows, for this
// very functional).
TEST(DoubleHybridNote, EveryDoubleHybridOfTheTableIsNamedInTheReport) {
  ASSERT_FALSE(dft::double_hybrids().empty());
  for (const dft::DoubleHybrid& dh : dft::double_hybrids()) {
    const std::optional<quelix::mp2::DoubleHybridKind> method =
        quelix::mp2::double_hybrid_kind(dh.kind);
    ASSERT_TRUE(method) << dh.kind;
    const std::optional<dft::DoubleHybrid> same = dft::double_hybrid_of(method->functional);
    ASSERT_TRUE(same) << method->functional;
    EXPECT_STREQ(same->name, dh.name);
    std::string lower, underscored;
    for (const char* p = dh.name; *p; ++p) {
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
      underscored.push_back(*p == '-' ? '_' : *p);
    }
    for (const std::string& spelling : {std::string(dh.name), lower, underscored}) {
      const std::string report =
          quelix::cli::ksdft_report(ksdft_config(spelling), "sto-3g", 7, converged_result());
      EXPECT_EQ(report,
                "KS-DFT[" + spelling + "]/sto-3g on examples/water.xyz\n"
                "  nbasis     = 7\n"
                "  iterations = 12\n"
                "  converged  = true\n"
                "  energy     = -75.1990638648 Hartree\n"
                "  note       = " + spelling +
                    " is a double hybrid: this energy is its Kohn-Sham part without the MP2 "
                    "share; method.kind = \"" + dh.kind + "\" adds it\n");
    }
  }
}

// Semilocal functionals, plain and range-separated hybrids: five lines, no note.
TEST(DoubleHybridNote, OtherFunctionalsHaveNoNote) {
  for (const char* name : {"LDA", "PBE", "B3LYP", "PBE0", "wB97X-V", "HYB_GGA_XC_B3LYP", "B2"}) {
    EXPECT_FALSE(dft::double_hybrid_of(name)) << name;
    const std::string report =
        quelix::cli::ksdft_report(ksdft_config(name), "sto-3g", 7, converged_result());
    EXPECT_EQ(report.find("note"), std::string::npos) << report;
    EXPECT_EQ(report.find("double hybrid"), std::string::npos) << report;
  }
}

}  // namespace
