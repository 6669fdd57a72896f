// An interrupt ends every property driver with the interrupt error, never with a
// result: the potential and Hirshfeld loops, the CHELPG grid and RESP fits, the
// cube-grid volumes and the free-atom runs behind the proatoms (an interrupted atom is
// not taken for an atom without a density, which would go on with the Slater model).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "interrupt_probe.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/props/charge_fit.hpp"
#include "quelix/props/hirshfeld.hpp"
#include "quelix/props/proatom.hpp"
#include "quelix/props/properties.hpp"
#include "water.hpp"

namespace {

namespace core = quelix::core;
namespace props = quelix::props;
using namespace std::chrono_literals;

TEST(PropertyInterrupt, EveryDriverEndsWithTheInterruptError) {
  const quelix_test::WaterScf w("cc-pvdz");
  const core::BasisSet basis = core::bundled("cc-pvdz");
  quelix::scf::RhfConfig settings;
  props::FreeAtomEnv env;
  env.basis_set = &basis;
  env.settings = &settings;
  const props::ProatomProvider free_atoms = props::free_atom_proatom_provider(env);
  const quelix_test::EnvGuard budget("QUELIX_MEM_BUDGET_GB", "2");
  const std::vector<props::Point> points = {{0.0, 0.0, 5.0}, {1.0, 2.0, -3.0}};
  const auto& mol = w.sys.mol;
  const std::vector<quelix_test::InterruptCase> cases = {
      {"esp_at_atoms", 0ms, [&] { (void)props::esp_at_atoms(mol, w.sys.basis, w.density); }},
      {"esp_at_points", 0ms, [&] { (void)props::esp_at_points(mol, w.sys.basis, w.density, points); }},
      {"chelpg_charges", 0ms, [&] { (void)props::chelpg_charges(mol, w.sys.basis, w.density); }},
      {"resp_charges", 0ms, [&] { (void)props::resp_charges(mol, w.sys.basis, w.density); }},
      {"hirshfeld_charges", 0ms, [&] { (void)props::hirshfeld_charges(mol, basis, w.density); }},
      {"hirshfeld_charges with free atoms", 0ms,
       [&] { (void)props::hirshfeld_charges(mol, basis, w.density, &free_atoms); }},
      {"free-atom proatom", 0ms, [&] { (void)free_atoms(8, 0); }},
      {"atomic_effective_volumes_hirshfeld", 0ms,
       [&] { (void)props::atomic_effective_volumes_hirshfeld(mol, basis, w.density); }},
      {"free_atom_volumes", 0ms, [&] { (void)props::free_atom_volumes(env, mol); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quelix_test::run_interrupted(c.run, c.delay), "interrupt");
  }
  // With the flag down the same calls give their results.
  EXPECT_EQ(quelix_test::run_interrupted(cases[5].run, -1ms), "result");
  EXPECT_EQ(quelix_test::run_interrupted(cases[8].run, -1ms), "result");
}

}  // namespace
