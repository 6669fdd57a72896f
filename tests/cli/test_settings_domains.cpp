// Numerical settings outside their domain end the run with status 1, before the
// method computes anything (the [mp2] keys whose domain the kind decides before the
// reference SCF, in the words of the file's reader; the others in the method's own):
// unchecked, each would run to exit 0 with NaN or a plainly wrong energy (a NaN scale, a
// negative VV10 b, a zero quadrature, an amplitude threshold that keeps no pair, a
// screening threshold that drops half the integrals, optimiser thresholds that can never
// be met).

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/cli/driver.hpp"

namespace {

namespace fs = std::filesystem;

struct Case {
  const char* kind;
  const char* rest;  // TOML after [method] kind
  std::string err;   // the end of standard error
};

// The reading of the file refuses a value outside the domain of the kind's method: the
// message names the key, the kind and the domain the input reference shows.
std::string kind_domain(const char* kind, const char* key, const char* shown, const char* domain) {
  return std::string("[mp2] ") + key + " = " + shown +
         ": outside the key's domain for method.kind = \"" + kind + "\": " + domain + "\n\n";
}

const char* const kSpin = "finite, ≥ 0 and ≤ 10";
const char* const kOmega =
    "finite, > 0 (1/Å) with att-rimp2; finite, ≥ 0 with rs-mp2-rpa (0: the MP2 limit)";
const char* const kBelowOne = "finite, ≥ 0 and < 1";
const char* const kRadius = "finite, > 0 (bohr)";

void PrintTo(const Case& c, std::ostream* os) { *os << c.kind << ": " << c.rest; }

// Water in STO-3G: the reference SCF takes a moment, the refusal comes before any
// correlated work.
const std::vector<Case> kCases = {
    // [mp2] scales, ranges, local MP2 thresholds and radii: refused when the file is read,
    // at the key, before the reference SCF (the domain is that of the kind's method).
    {"scs-mp2", "[mp2]\nc_os = nan\n",
     kind_domain("scs-mp2", "c_os", "NaN", kSpin)},
    {"scs-mp2", "[mp2]\nc_ss = inf\n",
     kind_domain("scs-mp2", "c_ss", "inf", kSpin)},
    {"scs-mp2-2terfc", "[mp2]\nc_os = -inf\n",
     kind_domain("scs-mp2-2terfc", "c_os", "-inf", kSpin)},
    {"att-rimp2", "[mp2]\nomega = nan\n",
     kind_domain("att-rimp2", "omega", "NaN", kOmega)},
    {"att-rimp2", "[mp2]\nomega = -1.0\n",
     kind_domain("att-rimp2", "omega", "-1", kOmega)},
    {"att-rimp2", "[mp2]\nomega = inf\n",
     kind_domain("att-rimp2", "omega", "inf", kOmega)},
    {"mp2-v", "[mp2]\nmp2v_attenuator = \"erfc\"\nmp2v_b = 0.0\n",
     kind_domain("mp2-v", "mp2v_b", "0", "finite, ≥ 0.1 and ≤ 100")},
    {"mp2-v", "[mp2]\nmp2v_attenuator = \"erfc\"\nmp2v_b = -1.0\n",
     kind_domain("mp2-v", "mp2v_b", "-1", "finite, ≥ 0.1 and ≤ 100")},
    {"mp2-v", "[mp2]\nmp2v_attenuator = \"erfc\"\nmp2v_c = -1.0\n",
     kind_domain("mp2-v", "mp2v_c", "-1", "finite, ≥ 0")},
    {"lmp2", "[mp2]\nlmp2_eps = nan\n",
     kind_domain("lmp2", "lmp2_eps", "NaN", kBelowOne)},
    {"lmp2", "[mp2]\nlmp2_eps = inf\n",
     kind_domain("lmp2", "lmp2_eps", "inf", kBelowOne)},
    {"lmp2-direct", "[mp2]\nlmp2_eps = 2.0\n",
     kind_domain("lmp2-direct", "lmp2_eps", "2", kBelowOne)},
    {"lmp2-direct", "[mp2]\ndirect_aux_radius = nan\n",
     kind_domain("lmp2-direct", "direct_aux_radius", "NaN", kRadius)},
    {"lmp2-direct", "[mp2]\ndirect_virt_radius = -1.0\n",
     kind_domain("lmp2-direct", "direct_virt_radius", "-1", kRadius)},
    {"lmp2-direct", "[mp2]\ndirect_ao_tail = nan\n",
     kind_domain("lmp2-direct", "direct_ao_tail", "NaN", kBelowOne)},
    // [rpa] frequency grid and truncation
    {"pdep-rpa", "[rpa]\nu0 = -1.0\n",
     "error: General error: run_pdep_rpa: u0 must be finite and > 0 (got -1)\n"},
    {"pdep-rpa", "[rpa]\nu0 = inf\n",
     "error: General error: run_pdep_rpa: u0 must be finite and > 0 (got inf)\n"},
    {"pdep-rpa", "[rpa]\nu0 = 0.0\n",
     "error: General error: run_pdep_rpa: u0 must be finite and > 0 (got 0)\n"},
    {"pdep-rpa", "[rpa]\nn_quad = 0\n",
     "error: General error: run_pdep_rpa: n_quad must be >= 1 (got 0)\n"},
    {"pdep-rpa", "[rpa]\ntrunc_thresh = nan\n",
     "error: General error: run_pdep_rpa: trunc_thresh must be finite, >= 0 and < 1 (got NaN)\n"},
    {"pdep-rpa", "[rpa]\ntrunc_thresh = 2.0\n",
     "error: General error: run_pdep_rpa: trunc_thresh must be finite, >= 0 and < 1 (got 2)\n"},
    // [scf] screening
    {"rhf", "[scf]\nintegral_thresh = 0.01\n",
     "error: [scf] integral_thresh = 0.01: must be at most 0.001 (a larger screening threshold "
     "drops integrals the energy needs)\n"},
    {"uhf", "[scf]\nintegral_thresh = 1.0\n",
     "error: [scf] integral_thresh = 1: must be at most 0.001 (a larger screening threshold "
     "drops integrals the energy needs)\n"},
    // [optimize]
    {"rhf", "task = \"optimize\"\n[optimize]\ng_max_thresh = nan\n",
     "error during optimization: General error: geometry optimizer: g_max_thresh must be "
     "finite and > 0 (got NaN)\n"},
    {"rhf", "task = \"optimize\"\n[optimize]\ne_conv = 0.0\n",
     "error during optimization: General error: geometry optimizer: e_conv must be finite "
     "and > 0 (got 0)\n"},
    {"uhf", "task = \"optimize\"\n[optimize]\ntrust_radius = -0.1\n",
     "error during UHF optimization: General error: geometry optimizer: trust_radius must "
     "be finite and > 0 (got -0.1)\n"},
    {"rimp2", "task = \"optimize\"\n[optimize]\ng_rms_thresh = inf\n",
     "error during RI-MP2 optimization: General error: geometry optimizer: g_rms_thresh "
     "must be finite and > 0 (got inf)\n"},
};

class SettingsDomain : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = fs::temp_directory_path() /
           ("quelix-domains-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "water.xyz") << "3\nwater\n"
                                         "O 0.000000 0.000000 0.117300\n"
                                         "H 0.000000 0.757200 -0.469200\n"
                                         "H 0.000000 -0.757200 -0.469200\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_P(SettingsDomain, RefusedWithTheMethodsTextAndStatusOne) {
  const Case& c = GetParam();
  const std::string rest = c.rest;
  // [method] keys come right after kind; the sections follow.
  const std::string path = (dir_ / "in.toml").string();
  std::ofstream(path) << "[molecule]\nxyz = \"" << (dir_ / "water.xyz").string()
                      << "\"\n[basis]\nname = \"sto-3g\"\n[method]\nkind = \"" << c.kind
                      << "\"\n"
                      << rest;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = quelix::cli::run({"quelix", path});
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1) << c.kind << " " << rest;
  EXPECT_EQ(out, "") << c.kind << " " << rest;
  const std::string& want = c.err;
  ASSERT_GE(err.size(), want.size()) << err;
  EXPECT_EQ(err.substr(err.size() - want.size()), want) << err;
}

// "<index>_<kind>", the kind's dashes as underscores.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::to_string(info.index) + "_" + info.param.kind;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Command, SettingsDomain, ::testing::ValuesIn(kCases), case_name);

}  // namespace
