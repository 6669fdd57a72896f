// Conformer ensembles: Boltzmann weights, diagnostics, weighted statistics,
// compatibility checks and multi-frame XYZ files.
#include <cmath>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "quelix/core/conformers.hpp"
#include "quelix/core/error.hpp"
#include "molecules.hpp"

namespace quelix::core {
namespace {

Molecule water() {
  return quelix_test::water();
}

// At a temperature whose kT underflows to zero the weights are the low-temperature
// limit (the lowest energies share the population), not NaN.
TEST(Conformers, BoltzmannWeightsAtAVanishingTemperatureAreTheLimit) {
  // The temperature is the smallest positive double, so it passes as positive, yet its product
  // with the Boltzmann constant rounds to zero. The two energies tied at 0.0 split the population,
  // and the conformer 0.001 higher gets exactly 0.
  const BoltzmannWeights w = boltzmann_weights({0.0, 0.001, 0.0}, 5e-324);
  EXPECT_EQ(w.kt_hartree, 0.0);
  EXPECT_EQ(w.weights, (std::vector<double>{0.5, 0.0, 0.5}));
  EXPECT_EQ(w.diagnostics().max_weight, 0.5);
}

TEST(Conformers, BoltzmannWeightsAndDiagnostics) {
  const BoltzmannWeights two = boltzmann_weights({0.0, 0.0}, 300.0);
  EXPECT_EQ(two.weights, (std::vector<double>{0.5, 0.5}));
  // Ties resolve differently for the two indices: the minimum energy reports the first of the
  // equal conformers (0), while the largest weight further down reports the last (1). The display
  // text names conformer 1 for the same reason.
  EXPECT_EQ(two.min_index, 0u);
  // The sum runs over Boltzmann factors taken relative to the lowest energy, so two degenerate
  // conformers contribute 1 + 1 = 2.
  EXPECT_EQ(two.partition_function, 2.0);
  const EnsembleDiagnostics d = two.diagnostics();
  EXPECT_EQ(d.max_weight_index, 1u);
  EXPECT_EQ(d.effective_n_conformers, 2.0);
  // The whole text is compared, including column alignment and digits. A largest weight of exactly
  // 0.5 already gets the ">=50%" verdict, so that bound is inclusive.
  EXPECT_EQ(d.display(),
            "Conformer ensemble diagnostics (T = 300.00 K):\n"
            "  conformers:                2\n"
            "  within  kT of minimum:     2\n"
            "  within 2kT of minimum:     2\n"
            "  within 5kT of minimum:     2\n"
            "  max weight:                0.500000 (conformer 1)\n"
            "  effective # conformers:    2.000\n"
            "  verdict: one conformer dominates (>=50%) but others contribute: single-conformer "
            "results are biased; use the ensemble average and quote its spread");
  const double kt = kBoltzmannHartreePerKelvin * 298.15;
  // Energies near -1 hartree need the minimum subtracted before the exponential: kT is about
  // 0.00094 hartree here, so exp(1 / kT) would be near exp(1059) and overflow a double. With a gap
  // of 10 kT the upper weight is about 4.5e-5.
  const BoltzmannWeights b = boltzmann_weights({-1.0, -1.0 + 10.0 * kt}, 298.15);
  EXPECT_NEAR(b.weights[1], std::exp(-10.0) / (1.0 + std::exp(-10.0)), 1e-15);
  // The conformer at 10 kT lies outside the 5 kT window, so only the minimum itself is counted.
  EXPECT_EQ(b.diagnostics().n_within_5kt, 1u);
  EXPECT_NE(boltzmann_weights({-3.0}, 10.0).diagnostics().display().find("single conformer"),
            std::string::npos);
}

TEST(Conformers, RefusalsInOrder) {
  // Returns the message of a ConformerError, or an empty string when nothing is thrown, so a
  // missing refusal shows up as a text mismatch. Another exception type is not caught and fails
  // the test.
  auto text = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const ConformerError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Inputs with two faults fix the order of the checks. Here the temperature of 0 is also invalid,
  // but the empty ensemble is reported first.
  EXPECT_EQ(text([] { boltzmann_weights({}, 0.0); }),
            "conformer ensemble is empty (need at least one conformer)");
  // The temperature is checked before the energies, so the NaN energy goes unmentioned.
  EXPECT_EQ(text([] { boltzmann_weights({std::nan("")}, -5.0); }),
            "temperature -5 K is not a positive finite number");
  EXPECT_EQ(text([] { boltzmann_weights({0.0, INFINITY}, 5.0); }),
            "conformer 1 has a non-finite energy (NaN or infinity) — check the SCF converged "
            "before adding it to the ensemble");
  Molecule ghost = water();
  // Only the ghost flag differs; Z and the core count still match. A ghost therefore has to be
  // compared explicitly, and the message tells the two apart by the @ before the symbol.
  ghost.atoms[1].ghost = true;
  EXPECT_EQ(text([&] { ConformerEnsemble::from_molecules({water(), ghost}); }),
            "conformer 1, atom 1: expected H (Z=1, n_core_ecp=0) but found @H (Z=1, "
            "n_core_ecp=0); conformers must share atom ordering and composition (a permuted or "
            "re-elemented geometry silently corrupts every averaged property)");
  // The atoms equal those of the reference, so the composition check passes and the electronic
  // state is what gets refused.
  Molecule ion = water();
  ion.charge = 1;
  ion.multiplicity = 2;
  EXPECT_EQ(text([&] { ConformerEnsemble::from_molecules({water(), ion}); }),
            "conformer 1 has charge/multiplicity (1, 2) but the reference conformer (0) has (0, "
            "1); these are different electronic states, not conformers of one species");
  EXPECT_EQ(text([&] { ConformerEnsemble::from_molecules_and_energies({water()}, {1.0, 2.0}); }),
            "got 2 energies for 1 conformers");
  EXPECT_EQ(text([] { weighted_stats({1.0}, {0.5, 0.5}); }),
            "property vector has 1 entries but the ensemble has 2 conformers (or the "
            "per-conformer property shapes disagree)");
}

TEST(Conformers, WeightedStatistics) {
  // The spread is the weighted population form: sqrt(0.5 * 1 + 0.5 * 1) = 1. Dividing by n - 1
  // would give sqrt(2) instead.
  const WeightedStats s = weighted_stats({1.0, 3.0}, {0.5, 0.5});
  EXPECT_EQ(s.mean, 2.0);
  EXPECT_EQ(s.std_dev, 1.0);
  EXPECT_EQ(s.min, 1.0);
  EXPECT_EQ(s.max, 3.0);
  // The outer index is the conformer and the inner one the component. The means are 0.25 * 1 +
  // 0.75 * 3 = 2.5 and 0.25 * 0 + 0.75 * 2 = 1.5.
  const auto v = weighted_stats_vector({{1.0, 0.0}, {3.0, 2.0}}, {0.25, 0.75});
  EXPECT_EQ(v[0].mean, 2.5);
  EXPECT_EQ(v[1].mean, 1.5);
  // Nesting is conformer, row, column, and the result drops the conformer level: entry [1][0]
  // averages 2 and 4 to 3.
  const auto t = weighted_stats_tensor({{{1.0}, {2.0}}, {{3.0}, {4.0}}}, {0.5, 0.5});
  EXPECT_EQ(t[1][0].mean, 3.0);
}

TEST(Conformers, MultiFrameXyz) {
  const std::string frame = quelix_test::water_xyz("w");
  // Blank lines between frames and at the end are skipped and do not become frames of their own.
  const auto frames = split_multi_xyz(frame + "\n\n" + frame + "\n");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(parse_multi_xyz(frames, 0, 1).size(), 2u);
  auto text = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const QuelixError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(text([] { split_multi_xyz("3\ncomment\nH 0 0 0\n"); }),
            "XYZ parse error: multi-frame XYZ: frame 0 starting at line 1 declares 3 atoms but the "
            "file ends after 1 more lines");
  // The largest count a file can declare must not wrap when the comment line is added to it.
  EXPECT_EQ(text([] { split_multi_xyz("18446744073709551615\ncomment\nH 0 0 0\n"); }),
            "XYZ parse error: multi-frame XYZ: frame 0 starting at line 1 declares "
            "18446744073709551615 atoms but the file ends after 1 more lines");
  // With this count, 2^64 - 2, adding one line still fits in 64 bits but adding two, header and
  // comment, wraps to 0.
  EXPECT_EQ(text([] { split_multi_xyz("18446744073709551614\ncomment\n"); }),
            "XYZ parse error: multi-frame XYZ: frame 0 starting at line 1 declares "
            "18446744073709551614 atoms but the file ends after 0 more lines");
  EXPECT_EQ(text([] { split_multi_xyz("abc\n"); }),
            "XYZ parse error: multi-frame XYZ line 1: expected an atom count, got \"abc\" (invalid "
            "digit found in string)");
  EXPECT_EQ(text([] { split_multi_xyz("\n  \n"); }), "XYZ parse error: multi-frame XYZ contained no frames");
  // rfind with start position 0 is a prefix test: the frame number in front is fixed, while the
  // wording of the inner parse error stays free.
  EXPECT_EQ(text([] { parse_multi_xyz({"1\nc\nXx 0 0 0\n"}, 0, 1); }).rfind(
                "XYZ parse error: frame 0 of multi-frame XYZ: ", 0),
            0u);
  EXPECT_EQ(text([] { load_multi_xyz("/nonexistent/frames.xyz", 0, 1); }),
            "General error: cannot read multi-frame xyz file \"/nonexistent/frames.xyz\": No such "
            "file or directory (os error 2)");
}

}  // namespace
}  // namespace quelix::core
