#pragma once
// Conformer ensembles: geometries of one species with SCF energies, Boltzmann
// populations at a temperature, how concentrated they are, population-weighted
// statistics of per-conformer properties, and multi-frame XYZ files.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quelix/core/mol.hpp"

namespace quelix::core {

// The error of ensemble work; what() is the display text.
class ConformerError : public std::runtime_error {
 public:
  enum class Kind {
    EmptyEnsemble,
    AtomCountMismatch,
    ElementMismatch,
    StateMismatch,
    EnergyCountMismatch,
    NonFiniteEnergy,
    BadTemperature,
    PropertyLengthMismatch,
    BadWeights,
  };
  ConformerError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

  static ConformerError empty_ensemble();
  static ConformerError non_finite(std::size_t index);
  static ConformerError property_length(std::size_t got, std::size_t expected);
  // A negative or non-finite weight (its index), or weights that are all zero.
  static ConformerError bad_weight(std::size_t index, double weight);
  static ConformerError zero_weights();
  // Finite values and weights whose weighted mean or spread overflows a double.
  static ConformerError overflow(double weight_sum);

 private:
  Kind kind_;
};

struct Conformer {
  Molecule molecule;
  std::optional<double> energy;  // hartree
};

// Same atoms (z, ghost flag, ECP cores) in the same order, same charge and
// multiplicity as the reference; `index` names the other conformer in messages.
void check_compatible(const Conformer& reference, const Conformer& other, std::size_t index);

class ConformerEnsemble {
 public:
  explicit ConformerEnsemble(std::vector<Conformer> conformers);
  static ConformerEnsemble from_molecules(std::vector<Molecule> molecules);
  static ConformerEnsemble from_molecules_and_energies(std::vector<Molecule> molecules,
                                                       const std::vector<double>& energies);
  // Every energy; NonFiniteEnergy for the first absent or non-finite one.
  std::vector<double> energies() const;
  const std::vector<Conformer>& conformers() const noexcept { return conformers_; }

 private:
  std::vector<Conformer> conformers_;
};

struct EnsembleDiagnostics {
  std::size_t n_conformers = 0;
  std::size_t n_within_kt = 0;
  std::size_t n_within_2kt = 0;
  std::size_t n_within_5kt = 0;
  double max_weight = 0.0;
  std::size_t max_weight_index = 0;
  double effective_n_conformers = 0.0;
  double temperature_k = 0.0;

  // One sentence on what the populations mean for single-conformer results.
  std::string verdict() const;
  // The eight-line report, the verdict last.
  std::string display() const;
};

struct BoltzmannWeights {
  std::vector<double> weights;
  std::vector<double> relative_energies;
  double temperature_k = 0.0;
  double kt_hartree = 0.0;
  std::size_t min_index = 0;
  double partition_function = 0.0;

  EnsembleDiagnostics diagnostics() const;
};

inline constexpr double kBoltzmannHartreePerKelvin = 3.166811563455608e-6;

BoltzmannWeights boltzmann_weights(const std::vector<double>& energies, double temperature_k);

struct WeightedStats {
  double mean = 0.0;
  double std_dev = 0.0;
  double min = 0.0;
  double max = 0.0;
};

WeightedStats weighted_stats(const std::vector<double>& values, const std::vector<double>& weights);
std::vector<WeightedStats> weighted_stats_vector(const std::vector<std::vector<double>>& vectors,
                                                 const std::vector<double>& weights);
std::vector<std::vector<WeightedStats>> weighted_stats_tensor(
    const std::vector<std::vector<std::vector<double>>>& matrices,
    const std::vector<double>& weights);

// Frame texts of a multi-frame XYZ text (XyzParse errors).
std::vector<std::string> split_multi_xyz(std::string_view text);
// The frames read as molecules with one charge and multiplicity.
std::vector<Molecule> parse_multi_xyz(const std::vector<std::string>& frames, std::int32_t charge,
                                      std::uint64_t multiplicity);
std::vector<Molecule> load_multi_xyz(const std::string& path, std::int32_t charge,
                                     std::uint64_t multiplicity);

}  // namespace quelix::core
