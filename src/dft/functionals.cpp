/*
 * Turns a functional name into an XcDef: libxc components, optional weights, the exact-exchange
 * share, range-separation coefficients and VV10 parameters. xc_def_from_name_nspin tries the
 * special definitions, then the alias table, then the listed meta-GGAs, and finally hands the name
 * to libxc as written. Components pass through make_component, which rejects what the evaluation
 * cannot use, and are then given a family. A name libxc does not know becomes an error with a
 * spelling hint, and that hint may call the resolver again on a fuller name.
 */
#include "quelix/dft/functionals.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <mutex>
#include <string>

#include <xc.h>

#include "quelix/core/format.hpp"

namespace quelix::dft {
namespace {

std::string upper(const std::string& s) {
  std::string u = s;
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// A component the evaluation can use: libxc must provide energy and potential
// (asking for what it lacks ends the process), with no Laplacian dependence.
XcFunctional make_component(const std::string& name, int nspin) {
  XcFunctional f = XcFunctional::create(name, nspin);
  const int flags = f.flags();
  if ((flags & XC_FLAGS_HAVE_EXC) == 0 || (flags & XC_FLAGS_HAVE_VXC) == 0)
    throw LibxcError::unsupported(name + ": libxc provides no energy and potential for it");
  if ((flags & XC_FLAGS_NEEDS_LAPLACIAN) != 0)
    throw LibxcError::unsupported(name + ": functionals of the density Laplacian are not supported");
  return f;
}

// The key must be upper case without hyphens or underscores, because it is compared with the
// output of friendly_to_libxc; a key written as "WB97X-V" would not match.
struct Alias {
  const char* key;
  const char* first;
  const char* second;  // nullptr: single component
};

constexpr std::array<Alias, 12> kAliases = {{
    {"LDA", "LDA_X", "LDA_C_VWN"},
    {"SVWN", "LDA_X", "LDA_C_VWN"},
    {"PBE", "GGA_X_PBE", "GGA_C_PBE"},
    {"PBESOL", "GGA_X_PBE_SOL", "GGA_C_PBE_SOL"},
    {"BLYP", "GGA_X_B88", "GGA_C_LYP"},
    {"BP86", "GGA_X_B88", "GGA_C_P86"},
    {"SCAN", "MGGA_X_SCAN", "MGGA_C_SCAN"},
    {"R2SCAN", "MGGA_X_R2SCAN", "MGGA_C_R2SCAN"},
    {"PBE0", "HYB_GGA_XC_PBEH", nullptr},
    {"PBEH", "HYB_GGA_XC_PBEH", nullptr},
    {"B3LYP", "HYB_GGA_XC_B3LYP", nullptr},
    {"WB97XV", "HYB_GGA_XC_WB97X_V", nullptr},
}};

// Compared with the whole upper-cased name, so a variant with a suffix is refused.
// unknown_name_hint also searches this list, by exchange name.
constexpr std::array<const char*, 6> kMetaGgas = {"MGGA_X_SCAN", "MGGA_C_SCAN",   "MGGA_X_TPSS",
                                                  "MGGA_C_TPSS", "MGGA_X_R2SCAN", "MGGA_C_R2SCAN"};

// Classifies a single component from libxc's coefficients. `raw`: a libxc name
// given by the user (family from the name when there is no exact exchange).
void classify_single(XcDef& def, const std::string& name, bool raw) {
  XcFunctional& f = def.components.front();
  if (raw && (f.flags() & (XC_FLAGS_HYB_CAMY | XC_FLAGS_HYB_LCY)) != 0)
    // The exchange builders have erf-attenuated kernels only; fitting Yukawa
    // attenuation with erf exchange would give a different functional.
    throw LibxcError::unsupported(name +
                                  ": Yukawa-attenuated exact exchange (CAMY/LCY) is not supported");
  double omega = 0.0, alpha = 0.0, beta = 0.0;
  xc_hyb_cam_coef(f.handle(), &omega, &alpha, &beta);
  double nlc_b = 0.0, nlc_c = 0.0;
  xc_nlc_coef(f.handle(), &nlc_b, &nlc_c);
  // libxc returns b before C, while Vv10Params takes C first; swapping them would still compile.
  // Both must be positive for the nonlocal term to be recorded.
  if (nlc_b > 0.0 && nlc_c > 0.0) def.vv10 = Vv10Params{nlc_c, nlc_b};
  if (omega != 0.0 || std::isnan(omega)) {
    f.set_family(FunctionalFamily::RangeSepGga);
    // In libxc's convention alpha is the long-range share of exact exchange and alpha + beta the
    // short-range one. With alpha = 1.0 and beta = -0.4 the stored shares are 0.6 short-range and
    // 1.0 long-range. Returning here leaves exx_fraction unset, so the exchange is not also
    // described as a global hybrid.
    def.cam = CamParams{omega, alpha + beta, alpha};
    return;
  }
  const double x = xc_hyb_exx_coef(f.handle());
  if (x != 0.0) def.exx_fraction = x;
  // A single-component alias is marked hybrid whatever x is. A raw name without exact exchange
  // gets its family from its text, so GGA_X_B88 becomes Gga.
  if (!raw || x != 0.0)
    f.set_family(FunctionalFamily::HybridGga);
  else
    f.set_family(upper(name).find("LDA") != std::string::npos ? FunctionalFamily::Lda
                                                               : FunctionalFamily::Gga);
}

// The names of the alias table and the special definitions, as users write them.
constexpr const char* kShortNames =
    "LDA, SVWN, PBE, PBEsol, BLYP, BP86, SCAN, r2SCAN, PBE0, PBEh, B3LYP, wB97X-V, wB97X-L-V, "
    "B2PLYP, DSD-PBEP86";

bool libxc_knows(const std::string& name) {
  std::lock_guard<std::mutex> lock(libxc_init_lock());
  return xc_functional_get_number(name.c_str()) >= 0;
}

// What to write instead of a name that is neither a short name nor a libxc name: the
// libxc name of the same functional when libxc has one this resolver accepts, or what
// libxc has under that name, then the short names.
std::string unknown_name_hint(const std::string& name) {
  std::string spelled;
  // Hyphens become underscores here, unlike in friendly_to_libxc, because libxc names keep their
  // separators: "cam-b3lyp" becomes CAM_B3LYP, and the first prefix then gives
  // HYB_GGA_XC_CAM_B3LYP.
  for (char c : name)
    spelled.push_back(c == '-' ? '_'
                               : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  std::string found;
  if (!spelled.empty()) {
    for (const char* prefix : {"HYB_GGA_XC_", "GGA_XC_", "LDA_XC_", "HYB_MGGA_XC_", "MGGA_XC_"}) {
      const std::string full = prefix + spelled;
      if (!libxc_knows(full)) continue;
      // Resolving the full name for real keeps the hint in step with what the resolver accepts.
      // The two meta-GGA prefixes end in the catch, since kMetaGgas lists no combined XC name.
      try {
        (void)xc_def_from_name_nspin(full, 1);
        found = "; libxc names it " + full;
      } catch (const LibxcError&) {
        found = "; libxc has it as " + full + ", which is not supported here";
      }
      break;
    }
    // Reached without a match above, this looks for separate parts: "tpss" is tried as MGGA_X_TPSS
    // with MGGA_C_TPSS. Both must exist before the pair is mentioned.
    for (const char* family : {"MGGA", "GGA", "LDA"}) {
      if (!found.empty()) break;
      const std::string x = std::string(family) + "_X_" + spelled;
      const std::string c = std::string(family) + "_C_" + spelled;
      if (!libxc_knows(x) || !libxc_knows(c)) continue;
      bool supported = std::string(family) != "MGGA";
      for (const char* m : kMetaGgas) supported = supported || x == m;
      found = "; libxc has it only as the separate exchange and correlation parts " + x +
              " and " + c +
              (supported ? ", which no name accepted here combines into one functional"
                         : ", meta-GGAs that are not supported (only SCAN / r2SCAN / TPSS)");
    }
  }
  return found + " (short names: " + kShortNames +
         "; any other name is handed to libxc as written, in libxc's spelling such as "
         "HYB_GGA_XC_CAM_B3LYP)";
}

// Builds a hybrid from one exchange and one correlation component. The weights are positional, so
// wx has to stay with the component pushed first.
XcDef weighted_pair(int nspin, const char* x, double wx, const char* c, double wc, double exx) {
  XcDef def;
  def.components.push_back(make_component(x, nspin));
  def.components.push_back(make_component(c, nspin));
  for (XcFunctional& f : def.components) f.set_family(FunctionalFamily::HybridGga);
  def.weights = std::vector<double>{wx, wc};
  def.exx_fraction = exx;
  return def;
}

}  // namespace

bool XcDef::is_meta_gga() const noexcept {
  for (const XcFunctional& f : components)
    if (f.family() == FunctionalFamily::MetaGga) return true;
  return false;
}

// An empty component list counts as all LDA, whereas is_meta_gga returns false for it.
bool XcDef::all_lda() const noexcept {
  for (const XcFunctional& f : components)
    if (f.family() != FunctionalFamily::Lda) return false;
  return true;
}

// Without a weight list each component counts fully. A list that is present must cover the
// component index.
double XcDef::weight(std::size_t j) const {
  if (!weights) return 1.0;
  QUELIX_ASSERT(j < weights->size(), "component weight list shorter than the component list");
  return (*weights)[j];
}

// Folds a name into a lookup key by dropping hyphens and underscores and upper-casing the rest:
// "wB97X-L-V" becomes WB97XLV. The key is for comparison and is not a name to pass to libxc, which
// needs the underscores.
std::string friendly_to_libxc(const std::string& name) {
  std::string key;
  for (char c : name)
    if (c != '-' && c != '_') key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return key;
}

XcDef xc_def_from_name(const std::string& name) { return xc_def_from_name_nspin(name, 1); }

XcDef b2plyp_def(int nspin) {
  // The semilocal exchange weight and the exact-exchange share add up to one, 0.47 + 0.53;
  // dsd_pbep86_def keeps the same balance with 0.31 + 0.69.
  return weighted_pair(nspin, "GGA_X_B88", 0.47, "GGA_C_LYP", 0.73, 0.53);
}

XcDef dsd_pbep86_def(int nspin) {
  return weighted_pair(nspin, "GGA_X_PBE", 0.31, "GGA_C_P86", 0.44, 0.69);
}

namespace {

// Once folded, these names must equal the keys tested at the top of xc_def_from_name_nspin, or a
// listed double hybrid would not resolve there.
constexpr DoubleHybrid kDoubleHybrids[] = {{"B2PLYP", "b2plyp"}, {"DSD-PBEP86", "dsd-pbep86"}};

}  // namespace

std::span<const DoubleHybrid> double_hybrids() noexcept { return kDoubleHybrids; }

std::optional<DoubleHybrid> double_hybrid_of(const std::string& name) {
  const std::string key = friendly_to_libxc(name);
  for (const DoubleHybrid& d : kDoubleHybrids)
    if (key == friendly_to_libxc(d.name)) return d;
  return std::nullopt;
}

XcDef wb97x_l_v_def(int nspin) {
  // Parameters are set by position, so names and values must stay in the same order. Checking
  // libxc's own names against this list first stops a differently ordered libxc from silently
  // receiving the wrong coefficients.
  static const std::array<const char*, 18> names = {
      "_cx0",  "_cx1",  "_cx2",  "_cx3",  "_cx4",  "_css0", "_css1", "_css2",  "_css3",
      "_css4", "_cos0", "_cos1", "_cos2", "_cos3", "_cos4", "_alpha", "_beta", "_omega"};
  static const std::vector<double> values = {0.4,   0.154,  -3.884, 11.3,   -8.425, 0.64,
                                             -1.417, 4.716, -2.956, 0.861,  0.64,   -1.194,
                                             1.348, -11.869, 9.571, 1.0,    -0.4,   0.1};
  XcDef def;
  def.components.push_back(make_component("HYB_GGA_XC_WB97X_V", nspin));
  XcFunctional& f = def.components.front();
  const std::vector<std::string> have = f.ext_param_names();
  if (have.size() != names.size()) throw LibxcError::ext_param_count(have.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (have[i] != names[i]) throw LibxcError::ext_param_name(i, have[i], names[i]);
  f.set_ext_params(values);
  f.set_family(FunctionalFamily::RangeSepGga);
  // Repeats the last three parameters in CamParams order: omega 0.1, short-range share 1.0 - 0.4 =
  // 0.6, long-range share 1.0. A change to _alpha, _beta or _omega above has to be made here too.
  def.cam = CamParams{0.1, 0.6, 1.0};
  def.vv10 = Vv10Params{0.01, 10.0};
  return def;
}

XcDef xc_def_from_name_nspin(const std::string& name, int nspin) {
  const std::string key = friendly_to_libxc(name);
  if (key == "B2PLYP") return b2plyp_def(nspin);
  if (key == "DSDPBEP86") return dsd_pbep86_def(nspin);
  if (key == "WB97XLV") return wb97x_l_v_def(nspin);
  for (const Alias& a : kAliases) {
    if (key != a.key) continue;
    XcDef def;
    def.components.push_back(make_component(a.first, nspin));
    if (a.second == nullptr) {
      classify_single(def, a.first, false);
      return def;
    }
    def.components.push_back(make_component(a.second, nspin));
    const std::string first = a.first;
    // The family comes from the exchange part and is given to both components, so "SCAN" makes the
    // pair MetaGga. MGGA needs its own test because anything unmatched falls through to Gga.
    const FunctionalFamily fam = starts_with(first, "LDA")    ? FunctionalFamily::Lda
                                 : starts_with(first, "MGGA") ? FunctionalFamily::MetaGga
                                                              : FunctionalFamily::Gga;
    for (XcFunctional& f : def.components) f.set_family(fam);
    return def;
  }
  const std::string up = upper(name);
  // The list is checked before libxc is asked, so an unlisted meta-GGA, known to libxc or not,
  // gets the message about supported kernels and no spelling hint.
  if (up.find("MGGA") != std::string::npos) {
    bool accepted = false;
    for (const char* m : kMetaGgas) accepted = accepted || up == m;
    if (!accepted)
      throw LibxcError::unsupported(
          name + ": only SCAN / r2SCAN / TPSS meta-GGAs are supported (τ-only kernels; no "
                 "Laplacian, hybrid-mGGA, or deorbitalized variants)");
    XcDef def;
    def.components.push_back(make_component(name, nspin));
    def.components.front().set_family(FunctionalFamily::MetaGga);
    return def;
  }
  XcDef def;
  try {
    def.components.push_back(make_component(name, nspin));
  } catch (const LibxcError& e) {
    // Errors of other kinds, such as the unsupported ones from make_component, already say what is
    // wrong and pass through unchanged.
    if (e.libxc_kind() != LibxcError::Kind::UnknownName) throw;
    throw LibxcError::unknown_name(name, unknown_name_hint(name));
  }
  classify_single(def, name, true);
  return def;
}

XcDef xc_def_from_name_nspin_omega(const std::string& name, int nspin, double omega) {
  // Zero is refused along with negative, infinite and NaN values; classify_single reads an omega
  // of zero as no range separation.
  if (!(std::isfinite(omega) && omega > 0.0))
    throw LibxcError::ext_param_name(0, "omega = " + core::shortest(omega),
                                     "a finite, positive range-separation parameter");
  XcDef def = xc_def_from_name_nspin(name, nspin);
  bool done = false;
  for (XcFunctional& f : def.components) {
    const std::vector<std::string> names = f.ext_param_names();
    // The list size serves as the "not found" mark, so a component without _omega is skipped and
    // keeps its parameters.
    std::size_t j = names.size();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == "_omega") {
        j = i;
        break;
      }
    if (j == names.size()) continue;
    // Start from what the component carries now: its recorded parameters when
    // it was parametrised (a special definition), else libxc's defaults, which
    // are then its parameters. Only omega changes.
    std::vector<double> values = f.ext_params() ? *f.ext_params() : f.ext_param_defaults();
    if (values.size() != names.size()) throw LibxcError::ext_param_count(names.size(), values.size());
    values[j] = omega;
    f.set_ext_params(values);
    done = true;
  }
  if (!done)
    throw LibxcError::ext_param_name(0, name, "a range-separated functional with an _omega parameter");
  // Having an _omega parameter is not enough: without CAM coefficients there is no exact-exchange
  // omega to change along with it.
  if (!def.cam) throw LibxcError::ext_param_name(0, name, "a functional with CAM coefficients (RSH)");
  // The semilocal component and the exact exchange must use the same omega. For wB97X-L-V with
  // omega 0.2, the _omega parameter goes from 0.1 to 0.2 and cam becomes {0.2, 0.6, 1.0}; the
  // shares do not move.
  def.cam->omega = omega;
  return def;
}

}  // namespace quelix::dft
