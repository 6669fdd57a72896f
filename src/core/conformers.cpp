/*
 * Averages molecular properties over conformers of one species. An ensemble is accepted only if
 * each conformer matches the first in atoms and electronic state; its energies then go to
 * boltzmann_weights, and the resulting weights to the weighted_stats functions, which return mean,
 * spread and extremes. The weights also yield diagnostics that say whether averaging mattered. A
 * second path splits a multi-frame XYZ text into frames and parses each into a molecule, ready for
 * from_molecules. Bad input is refused by throwing ConformerError or, for XYZ text, QuelixError.
 */
#include "quelix/core/conformers.hpp"

#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parse.hpp"

namespace quelix::core {

namespace {

// Shows the fields that check_compatible compares, so two atoms with the same label still read
// differently when only the ghost flag or the core count differs.
std::string atom_text(const Atom& a) {
  return fmt::format("{}{} (Z={}, n_core_ecp={})", a.ghost ? "@" : "", a.label, a.z, a.n_core);
}

// Takes the values through the callable x(i), so one routine serves scalars, vector components and
// matrix elements. Callers must have checked that n is at least 1 and that the weights are usable,
// since x(0) is read unconditionally and nothing is divided by the weight sum. Weights 0.75 and
// 0.25 on values 1 and 3 give mean 1.5, variance 0.75 * 0.25 + 0.25 * 2.25 = 0.75 and a standard
// deviation of about 0.866.
template <class Row>
WeightedStats stats_of(std::size_t n, const std::vector<double>& w, Row&& x) {
  WeightedStats s;
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean += w[i] * x(i);
  double var = 0.0;
  for (std::size_t i = 0; i < n; ++i) var += w[i] * (x(i) - mean) * (x(i) - mean);
  // The weights are used as passed, so weights far from a normalised population can
  // overflow the sums although every input is finite: refuse rather than report inf.
  if (!std::isfinite(mean) || !std::isfinite(var)) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += w[i];
    throw ConformerError::overflow(sum);
  }
  s.mean = mean;
  s.std_dev = std::sqrt(std::max(var, 0.0));
  // The extremes ignore the weights: a conformer of weight zero still widens the range.
  s.min = x(0);
  s.max = x(0);
  for (std::size_t i = 1; i < n; ++i) {
    s.min = std::min(s.min, x(i));
    s.max = std::max(s.max, x(i));
  }
  return s;
}

// A weighted average needs a population: every weight finite and >= 0, and not
// all of them zero (a negative weight can put the mean outside the values).
void check_weights(const std::vector<double>& w) {
  // Stays false for an empty vector too, which would then be reported as all-zero weights; the
  // callers rule that case out first.
  bool any = false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!(std::isfinite(w[i]) && w[i] >= 0.0)) throw ConformerError::bad_weight(i, w[i]);
    any = any || w[i] > 0.0;
  }
  if (!any) throw ConformerError::zero_weights();
}

}  // namespace

ConformerError ConformerError::bad_weight(std::size_t index, double weight) {
  return {Kind::BadWeights, "weight " + std::to_string(index) + " = " + shortest(weight) +
                                " is not a population: weights must be finite and >= 0"};
}

ConformerError ConformerError::zero_weights() {
  return {Kind::BadWeights, "the weights are all zero: there is no population to average over"};
}

ConformerError ConformerError::overflow(double weight_sum) {
  return {Kind::BadWeights,
          fmt::format("the weighted mean or spread overflows (the weights sum to {}): pass "
                      "populations that sum to about 1",
                      weight_sum)};
}

ConformerError ConformerError::empty_ensemble() {
  return {Kind::EmptyEnsemble, "conformer ensemble is empty (need at least one conformer)"};
}
ConformerError ConformerError::non_finite(std::size_t index) {
  return {Kind::NonFiniteEnergy,
          fmt::format("conformer {} has a non-finite energy (NaN or infinity) — check the SCF "
                      "converged before adding it to the ensemble",
                      index)};
}
// Serves two checks: the number of property entries against the number of weights, and the shape
// of one conformer's property against that of the first.
ConformerError ConformerError::property_length(std::size_t got, std::size_t expected) {
  return {Kind::PropertyLengthMismatch,
          fmt::format("property vector has {} entries but the ensemble has {} conformers (or the "
                      "per-conformer property shapes disagree)",
                      got, expected)};
}

// The atom counts must be compared first, because the loop below indexes both atom lists with one
// counter. Positions are not compared, as they are what may differ between conformers, and neither
// are labels.
void check_compatible(const Conformer& reference, const Conformer& other, std::size_t index) {
  const Molecule& r = reference.molecule;
  const Molecule& o = other.molecule;
  if (r.atoms.size() != o.atoms.size())
    throw ConformerError(
        ConformerError::Kind::AtomCountMismatch,
        fmt::format("conformer {} has {} atoms but the reference conformer (0) has {}; conformers "
                    "must share atom ordering and composition",
                    index, o.atoms.size(), r.atoms.size()));
  if (r.charge != o.charge || r.multiplicity != o.multiplicity)
    throw ConformerError(
        ConformerError::Kind::StateMismatch,
        fmt::format("conformer {} has charge/multiplicity ({}, {}) but the reference conformer (0) "
                    "has ({}, {}); these are different electronic states, not conformers of one "
                    "species",
                    index, o.charge, o.multiplicity, r.charge, r.multiplicity));
  for (std::size_t a = 0; a < r.atoms.size(); ++a) {
    const Atom& x = r.atoms[a];
    const Atom& y = o.atoms[a];
    // The comparison is by position in the list, so the same atoms in another order are refused as
    // well. The core count matters because it changes how many electrons the atom brings.
    if (x.z != y.z || x.ghost != y.ghost || x.n_core != y.n_core)
      throw ConformerError(
          ConformerError::Kind::ElementMismatch,
          fmt::format("conformer {}, atom {}: expected {} but found {}; conformers must share atom "
                      "ordering and composition (a permuted or re-elemented geometry silently "
                      "corrupts every averaged property)",
                      index, a, atom_text(x), atom_text(y)));
  }
}

ConformerEnsemble::ConformerEnsemble(std::vector<Conformer> conformers)
    : conformers_(std::move(conformers)) {
  // Must come before conformers_[0] is used. Comparing with conformer 0 alone is enough, since
  // equality with a common reference makes all of them agree with one another.
  if (conformers_.empty()) throw ConformerError::empty_ensemble();
  for (std::size_t b = 1; b < conformers_.size(); ++b)
    check_compatible(conformers_[0], conformers_[b], b);
}

// Leaves the energies absent; energies() throws as long as one is missing, but the geometries can
// already be used.
ConformerEnsemble ConformerEnsemble::from_molecules(std::vector<Molecule> molecules) {
  std::vector<Conformer> c;
  for (Molecule& m : molecules) c.push_back({std::move(m), std::nullopt});
  return ConformerEnsemble(std::move(c));
}

ConformerEnsemble ConformerEnsemble::from_molecules_and_energies(std::vector<Molecule> molecules,
                                                                 const std::vector<double>& energies) {
  // Checked before the loop, which indexes both vectors with one counter. The energies are not
  // tested for being finite here; energies() does that when they are asked for.
  if (molecules.size() != energies.size())
    throw ConformerError(ConformerError::Kind::EnergyCountMismatch,
                         fmt::format("got {} energies for {} conformers", energies.size(),
                                     molecules.size()));
  std::vector<Conformer> c;
  for (std::size_t i = 0; i < molecules.size(); ++i) c.push_back({std::move(molecules[i]), energies[i]});
  return ConformerEnsemble(std::move(c));
}

// Returns the energies in conformer order, so the weights computed from them line up with the
// conformers. An absent energy is reported with the same error as NaN or infinity, naming the
// first conformer concerned.
std::vector<double> ConformerEnsemble::energies() const {
  std::vector<double> e;
  for (std::size_t i = 0; i < conformers_.size(); ++i) {
    const auto& x = conformers_[i].energy;
    if (!x || !std::isfinite(*x)) throw ConformerError::non_finite(i);
    e.push_back(*x);
  }
  return e;
}

// Each weight is exp(-(E - Emin) / kT) divided by the sum of these factors. Measuring from the
// lowest energy keeps the exponents at or below zero, so large negative total energies cannot
// overflow exp, and the sum is at least 1, so the division is always defined. Two conformers one
// kT apart get factors 1 and 0.368, a sum of 1.368 and weights of about 0.731 and 0.269.
BoltzmannWeights boltzmann_weights(const std::vector<double>& energies, double t) {
  if (energies.empty()) throw ConformerError::empty_ensemble();
  if (!(std::isfinite(t) && t > 0.0))
    throw ConformerError(ConformerError::Kind::BadTemperature,
                         fmt::format("temperature {} K is not a positive finite number", shortest(t)));
  for (std::size_t i = 0; i < energies.size(); ++i)
    if (!std::isfinite(energies[i])) throw ConformerError::non_finite(i);
  BoltzmannWeights b;
  // The strict comparison keeps the first index when several conformers share the lowest energy.
  for (std::size_t i = 1; i < energies.size(); ++i)
    if (energies[i] < energies[b.min_index]) b.min_index = i;
  const double emin = energies[b.min_index];
  b.temperature_k = t;
  b.kt_hartree = kBoltzmannHartreePerKelvin * t;
  std::vector<double> q;
  double z = 0.0;
  for (double e : energies) {
    b.relative_energies.push_back(e - emin);
    // The lowest energies weigh exactly 1 before normalising, also at a temperature
    // so small that kT underflows to zero (where exp(-0/0) would make every weight NaN).
    const double r = e - emin;
    // With kT at zero, a positive gap gives exp(-infinity) = 0, so the whole population falls on
    // the lowest energies.
    q.push_back(r == 0.0 ? 1.0 : std::exp(-r / b.kt_hartree));
    z += q.back();
  }
  for (double x : q) b.weights.push_back(x / z);
  // This sum is relative to the lowest energy, not to the energy zero of the input: it is 1 for a
  // single conformer and n for n conformers of equal energy.
  b.partition_function = z;
  return b;
}

EnsembleDiagnostics BoltzmannWeights::diagnostics() const {
  QUELIX_ASSERT(!weights.empty(), "weights are non-empty by construction");
  EnsembleDiagnostics d;
  d.n_conformers = weights.size();
  double sq = 0.0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const double de = relative_energies[i];
    // The three counts are cumulative: a conformer within kT is also counted within 2kT and 5kT.
    // The lowest one has a gap of 0 and so enters all three.
    d.n_within_kt += de <= kt_hartree;
    d.n_within_2kt += de <= 2.0 * kt_hartree;
    d.n_within_5kt += de <= 5.0 * kt_hartree;
    // On equal weights the last index wins, unlike min_index, which keeps the first. Two
    // conformers of equal energy give min_index 0 but max_weight_index 1.
    if (i == 0 || weights[i] >= d.max_weight) {
      d.max_weight = weights[i];
      d.max_weight_index = i;
    }
    sq += weights[i] * weights[i];
  }
  // The inverse sum of squares counts how many conformers share the population: four weights of
  // 0.25 give 1 / 0.25 = 4, while 0.731 and 0.269 give about 1.65.
  d.effective_n_conformers = sq == 0.0 ? 0.0 : 1.0 / sq;
  d.temperature_k = temperature_k;
  return d;
}

// The order of the tests matters: a single conformer has weight 1 and would otherwise match the
// 95% case, and each later case relies on the larger thresholds having failed.
std::string EnsembleDiagnostics::verdict() const {
  return
      n_conformers == 1
          ? "single conformer supplied: this is a single-point result, not an ensemble average"
      : max_weight >= 0.95
          ? "one conformer carries >=95% of the population: the ensemble was unnecessary, the "
            "single-conformer answer would have been the same"
      : max_weight >= 0.5
          ? "one conformer dominates (>=50%) but others contribute: single-conformer results are "
            "biased; use the ensemble average and quote its spread"
          : "no conformer dominates (<50%): single-conformer results are wrong for this molecule; "
            "the ensemble average and its spread are the meaningful numbers";
}

std::string EnsembleDiagnostics::display() const {
  return fmt::format(
      "Conformer ensemble diagnostics (T = {} K):\n"
      "  conformers:                {}\n"
      "  within  kT of minimum:     {}\n"
      "  within 2kT of minimum:     {}\n"
      "  within 5kT of minimum:     {}\n"
      "  max weight:                {} (conformer {})\n"
      "  effective # conformers:    {}\n"
      "  verdict: {}",
      fixed(temperature_k, 2), n_conformers, n_within_kt, n_within_2kt, n_within_5kt,
      fixed(max_weight, 6), max_weight_index, fixed(effective_n_conformers, 3), verdict());
}

WeightedStats weighted_stats(const std::vector<double>& x, const std::vector<double>& w) {
  // The size check comes first, so an empty property vector is reported as an empty ensemble only
  // when the weights are empty as well.
  if (x.size() != w.size()) throw ConformerError::property_length(x.size(), w.size());
  if (x.empty()) throw ConformerError::empty_ensemble();
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!std::isfinite(x[i])) throw ConformerError::non_finite(i);
  check_weights(w);
  return stats_of(x.size(), w, [&](std::size_t i) { return x[i]; });
}

// The outer index is the conformer and the inner one the component; the result has one entry per
// component. Components are averaged independently, so the spread of a vector's length cannot be
// derived from these numbers.
std::vector<WeightedStats> weighted_stats_vector(const std::vector<std::vector<double>>& v,
                                                 const std::vector<double>& w) {
  if (v.size() != w.size()) throw ConformerError::property_length(v.size(), w.size());
  if (v.empty()) throw ConformerError::empty_ensemble();
  // Equal lengths are required before any v[i][k] is read, because the loops below take their
  // bound from the first conformer.
  for (const auto& x : v)
    if (x.size() != v[0].size()) throw ConformerError::property_length(x.size(), v[0].size());
  check_weights(w);
  std::vector<WeightedStats> out;
  for (std::size_t k = 0; k < v[0].size(); ++k) {
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!std::isfinite(v[i][k])) throw ConformerError::non_finite(i);
    out.push_back(stats_of(v.size(), w, [&](std::size_t i) { return v[i][k]; }));
  }
  return out;
}

// Indexed as m[conformer][row][column], with a result indexed as [row][column].
std::vector<std::vector<WeightedStats>> weighted_stats_tensor(
    const std::vector<std::vector<std::vector<double>>>& m, const std::vector<double>& w) {
  if (m.size() != w.size()) throw ConformerError::property_length(m.size(), w.size());
  if (m.empty()) throw ConformerError::empty_ensemble();
  const std::size_t rows = m[0].size();
  for (const auto& x : m)
    if (x.size() != rows) throw ConformerError::property_length(x.size(), rows);
  std::vector<std::vector<WeightedStats>> out;
  // Must return before m[0][0] is read, which does not exist without rows. The weights are not
  // checked on this path, as nothing is averaged.
  if (rows == 0) return out;
  const std::size_t cols = m[0][0].size();
  for (const auto& x : m)
    for (const auto& row : x)
      if (row.size() != cols) throw ConformerError::property_length(row.size(), cols);
  check_weights(w);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<WeightedStats> line;
    for (std::size_t c = 0; c < cols; ++c) {
      for (std::size_t i = 0; i < m.size(); ++i)
        if (!std::isfinite(m[i][r][c])) throw ConformerError::non_finite(i);
      line.push_back(stats_of(m.size(), w, [&](std::size_t i) { return m[i][r][c]; }));
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Cuts the text by the atom counts alone and does not look inside the atom lines. For a text of
// "2", a comment and two atom lines, i is 0, after is 3 and the declared 2 is below it, so four
// lines are copied and i moves to 4. Blank lines are skipped only where a count is expected;
// within a frame they are kept, so an empty comment line is valid.
std::vector<std::string> split_multi_xyz(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string> frames;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view t = trim(lines[i]);
    if (t.empty()) {
      ++i;
      continue;
    }
    const ValueOrMessage<std::uint64_t> n = parse_u64(t);
    if (!n)
      throw QuelixError::xyz_parse(fmt::format(
          "multi-frame XYZ line {}: expected an atom count, got {} ({})", i + 1, quoted(t), n.message()));
    const std::size_t after = lines.size() - i - 1;  // lines after the count line
    // A frame needs a comment line and n atom lines; compared without forming n + 1, which
    // wraps for the largest count a file can declare.
    if (n.value() >= after)
      throw QuelixError::xyz_parse(fmt::format(
          "multi-frame XYZ: frame {} starting at line {} declares {} atoms but the file ends after "
          "{} more lines",
          frames.size(), i + 1, n.value(), after == 0 ? 0 : after - 1));
    std::string frame;
    // The count line, the comment line and the atom lines are copied unchanged, each ending in a
    // newline. The bound cannot wrap, since the count was found to be smaller than the number of
    // lines left.
    for (std::size_t k = i; k < i + 2 + n.value(); ++k) {
      frame.append(lines[k]);
      frame.push_back('\n');
    }
    frames.push_back(std::move(frame));
    i += 2 + n.value();
  }
  if (frames.empty()) throw QuelixError::xyz_parse("multi-frame XYZ contained no frames");
  return frames;
}

// The same charge and multiplicity apply to each frame. A parse failure is thrown again with the
// frame's index, counted from 0, because the inner error knows only its own frame; one bad frame
// rejects the whole input.
std::vector<Molecule> parse_multi_xyz(const std::vector<std::string>& frames, std::int32_t charge,
                                      std::uint64_t multiplicity) {
  std::vector<Molecule> out;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    try {
      out.push_back(Molecule::parse_xyz(frames[k], charge, multiplicity));
    } catch (const QuelixError& e) {
      throw QuelixError::xyz_parse(fmt::format("frame {} of multi-frame XYZ: {}", k, e.display()));
    }
  }
  return out;
}

std::vector<Molecule> load_multi_xyz(const std::string& path, std::int32_t charge,
                                     std::uint64_t multiplicity) {
  const ValueOrMessage<std::string> text = read_utf8_file(path);
  if (!text)
    throw QuelixError::general(
        fmt::format("cannot read multi-frame xyz file {}: {}", quoted(path), text.message()));
  return parse_multi_xyz(split_multi_xyz(text.value()), charge, multiplicity);
}

}  // namespace quelix::core
