#include "xc_family.hpp"

#include <array>
#include <string_view>

#include <xc.h>

namespace quelix::scf {

namespace {

std::string ascii_upper(std::string_view name) {
  std::string out(name);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// The key under which friendly names are matched: upper case, '-' and '_' removed.
std::string friendly_key(std::string_view name) {
  std::string key;
  for (char ch : ascii_upper(name)) {
    if (ch != '-' && ch != '_') key.push_back(ch);
  }
  return key;
}

bool libxc_knows(const char* name) {
  return xc_functional_get_number(name) >= 0;
}

constexpr std::array<std::string_view, 6> kMetaGgaNames = {
    "MGGA_X_SCAN", "MGGA_C_SCAN", "MGGA_X_TPSS", "MGGA_C_TPSS", "MGGA_X_R2SCAN", "MGGA_C_R2SCAN",
};

}  // namespace

bool xc_is_metagga(const std::optional<std::string>& functional) {
  if (!functional) return false;
  const std::string& name = *functional;
  const std::string key = friendly_key(name);
  // The hand-made definitions (double hybrids, wB97X-L-V) are GGA based.
  if (key == "B2PLYP" || key == "DSDPBEP86" || key == "WB97XLV") return false;
  // Two-component aliases take their family from the exchange component.
  if (key == "SCAN") return libxc_knows("MGGA_X_SCAN") && libxc_knows("MGGA_C_SCAN");
  if (key == "R2SCAN") return libxc_knows("MGGA_X_R2SCAN") && libxc_knows("MGGA_C_R2SCAN");
  if (key == "LDA" || key == "SVWN" || key == "PBE" || key == "PBESOL" || key == "BLYP" ||
      key == "BP86" || key == "PBE0" || key == "PBEH" || key == "B3LYP" || key == "WB97XV") {
    return false;
  }
  const std::string upper = ascii_upper(name);
  if (upper.find("MGGA") != std::string::npos) {
    for (std::string_view accepted : kMetaGgaNames) {
      if (upper == accepted) return libxc_knows(name.c_str());
    }
    return false;  // meta-GGA names outside the supported set do not resolve
  }
  // Any other libxc name is classified as LDA, GGA or hybrid, never meta-GGA.
  return false;
}

}  // namespace quelix::scf
