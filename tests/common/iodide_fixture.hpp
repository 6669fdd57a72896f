#pragma once
// Hydrogen iodide with the def2-SVP basis and the iodine effective core potential
// read from the fixture files of tests/data/one_electron (Gaussian-94 text), for
// the tests of ECP integrals and of the core Hamiltonian.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "quelix/core/basis.hpp"
#include "quelix/core/ecp.hpp"
#include "quelix/core/g94.hpp"
#include "quelix/core/mol.hpp"
#include "molecules.hpp"
#include "test_paths.hpp"

namespace quelix_test {

inline std::string one_electron_data(const std::string& file) {
  // Appended in place: GCC 12 warns (falsely, -Warray-bounds) on the chained operator+.
  std::string path(QUELIX_TEST_DATA);
  path += "/one_electron/";
  path += file;
  return path;
}

// Reads the "I-ECP  3  28" block of a Gaussian-94 ECP section: channels "x-ul potential",
// a term count, then "n exponent coefficient" lines.
inline quelix::core::EcpDef read_ecp_block(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  quelix::core::EcpDef def;
  int nchannels = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '!') continue;
    std::istringstream head(line);
    std::string name;
    head >> name >> nchannels >> def.n_core;
    break;
  }
  for (int ch = 0; ch <= nchannels; ++ch) {
    std::getline(in, line);
    quelix::core::EcpShell shell;
    shell.l = static_cast<std::int32_t>(std::string("spdfgh").find(line[0]));
    std::getline(in, line);
    const int nterms = std::stoi(line);
    for (int k = 0; k < nterms; ++k) {
      std::getline(in, line);
      std::istringstream t(line);
      quelix::core::EcpTerm term;
      t >> term.r_exponent >> term.exponent >> term.coefficient;
      shell.terms.push_back(term);
    }
    def.shells.push_back(shell);
  }
  return def;
}

// def2-SVP for H and I with the iodine ECP attached.
inline quelix::core::BasisSet def2_svp_hi() {
  quelix::core::BasisSet b = quelix::core::load_g94(one_electron_data("def2-svp-hi.gbs"));
  b.ecps[53] = read_ecp_block(one_electron_data("def2-ecp-i.txt"));
  return b;
}

// HI: I at the origin, H at 1.609 Angstrom on z.
inline quelix::core::Molecule hydrogen_iodide() {
  quelix::core::Molecule m;
  m.atoms = {atom("I", 53, 0, 0, 0), atom("H", 1, 0, 0, 1.609)};
  return m;
}

}  // namespace quelix_test
