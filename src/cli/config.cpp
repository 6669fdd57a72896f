/*
 * Reads the TOML input into a Config and decides what each written key means for the chosen run.
 * Records tie every section's keys to struct fields and also supply the rows of input_keys.
 * load_config_text checks the encoding, fills the Config through the records, then tests the
 * memory budget and the values whose domain depends on the method. declared_uses holds a rule per
 * key, from which input_notices names keys a run ignores. Records, rules and domain checks find
 * each other by the text "[section] key", so a key must be spelt alike in all of them.
 * load_driver_config wraps this for the driver and prints the messages.
 */
#include "quelix/cli/config.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "quelix/core/bundled.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory_budget.hpp"
#include "quelix/core/parse.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/cli/convert.hpp"
#include "quelix/core/units.hpp"
#include "quelix/gw/options.hpp"
#include "quelix/jk/fock_select.hpp"
#include "quelix/local/local.hpp"
#include "quelix/mp2/options.hpp"
#include "quelix/mp2/variants.hpp"
#include "quelix/quadrature/lebedev.hpp"
#include "quelix/quadrature/minimax.hpp"
#include "quelix/rpa/options.hpp"
#include "quelix/scf/validate.hpp"
#include "schema.hpp"

namespace quelix::cli {

std::string default_task() {
  return "energy";
}

// The records of the input file, built on the reading rules of the schema layer. Field
// order is declaration order: it is the order of the array form and of the expected-key
// lists in messages. A field whose value is a table names its record.
namespace records {

using namespace schema;

// An empty type whose only job is to select a record_of overload, since overloads cannot differ in
// return type alone.
template <class T>
struct Tag {};

namespace {

// ----- the domains of keys -----
// A Domain's text is the input reference's domain column for the key; a Domain with a
// test refuses, while the file is read, what the text excludes. Keys whose value every
// SCF, method or the driver tests carry the text of that test, built from its bounds.

// Not tested on load: every value is taken with the meaning the text gives, or the check
// the text states is made by the SCF, the method or the driver.
template <class T>
Domain<T> shown(std::string text) {
  return {std::move(text)};
}

template <class T>
Domain<T> refusing(std::string text, std::function<bool(const T&)> holds) {
  return {std::move(text), std::move(holds)};
}

// The text of a bound of the SCF's own settings check (threshold_problem).
std::string scf_bound(std::string_view lower, std::optional<double> upper,
                      std::string_view unit = {}) {
  // Builds the text piece by piece: scf_bound("≥ 0", {}) gives "finite, ≥ 0", an upper limit adds
  // " and ≤ " with its shortest form, and a unit follows in parentheses.
  std::string out = "finite, " + std::string(lower);
  if (upper) out += " and ≤ " + core::shortest(*upper);
  if (!unit.empty()) out += " (" + std::string(unit) + ")";
  return out;
}

// Text only, shared by c_os and c_ss. The test behind it is mp2::require_spin_scale, called from
// kind_domains, so a changed limit there needs this text changed too.
const std::string kSpinScaleText = "finite, ≥ 0 and ≤ 10";

const std::string kNeverMet = "0 is never met: the SCF runs to max_iter and ends unconverged";

// [gw] qp_mos: exactly two indices. A longer list would be read as its first two, a
// window the user did not write.
Field<GwCfg> qp_mos_field() {
  using Window = std::array<std::uint64_t, 2>;
  // Starts from the ordinary optional field and replaces just its reader, so that the length is
  // tested before the value is converted. Lists of up to two items and values that are no list go
  // on to read_value.
  Field<GwCfg> f = opt("qp_mos", &GwCfg::qp_mos);
  f.read = [](const toml::node& n, GwCfg& g, const Context& c) {
    if (const toml::array* a = n.as_array(); a && a->size() > 2) {
      throw ReadFailure{"invalid length " + std::to_string(a->size()) +
                            ", expected an array of length 2 (the first MO and one past the last)",
                        span_of(n.source())};
    }
    g.qp_mos = read_value<Window>(n, c);
  };
  return with_domain(std::move(f), "two indices, lower < upper; a list of any other length is "
                                   "refused", true);
}

}  // namespace

// The function-local static is built on the first call and shared from then on, so the returned
// reference stays valid and other records may be built from it. The other record_of overloads work
// the same way.
const Record<MoleculeCfg>& record_of(Tag<MoleculeCfg>) {
  static const Record<MoleculeCfg> r = Record<MoleculeCfg>{
      "MoleculeCfg",
      {required("xyz", &MoleculeCfg::xyz), defaulted("charge", &MoleculeCfg::charge),
       defaulted("multiplicity", &MoleculeCfg::multiplicity)}}.in_section("[molecule]");
  return r;
}

// Both keys are optional at this level. When a file writes both, name selects the basis and path
// is reported as unread by its rule in declared_uses.
const Record<BasisCfg>& record_of(Tag<BasisCfg>) {
  static const Record<BasisCfg> r =
      Record<BasisCfg>{"BasisCfg", {opt("name", &BasisCfg::name), opt("path", &BasisCfg::path)}}
          .in_section("[basis]");
  return r;
}

const Record<MethodCfg>& record_of(Tag<MethodCfg>) {
  static const Record<MethodCfg> r =
      Record<MethodCfg>{"MethodCfg",
                        {required("kind", &MethodCfg::kind), defaulted("task", &MethodCfg::task)}}
          .in_section("[method]");
  return r;
}

// Has no section of its own because it is nested under [scf] cosx_grid. Both keys are required as
// soon as that table is written, so a grid cannot be given by half.
const Record<CosxGridCfg>& record_of(Tag<CosxGridCfg>) {
  static const Record<CosxGridCfg> r{
      "CosxGridCfg",
      {required("radial", &CosxGridCfg::radial), required("angular", &CosxGridCfg::angular)}};
  return r;
}

// Keys a rung leaves out stay empty instead of taking a default, restart excepted, so a rung can
// be told apart from one that sets the value. The record describes one rung; ScfCfg holds the
// list.
const Record<LadderRungCfg>& record_of(Tag<LadderRungCfg>) {
  using L = LadderRungCfg;
  static const Record<L> r{
      "LadderRungCfg",
      {opt("guess", &L::guess,
           shown<std::string>("any text: \"sad\", \"hcore\"; any other text warns and takes "
                            "SAD")),
       opt("level_shift", &L::level_shift),
       opt("max_iter", &L::max_iter,
           shown<std::uint64_t>("any; 0: the rung runs no iteration and hands on to the next")),
       opt("df_j_aux", &L::df_j_aux), opt("df_k_aux", &L::df_k_aux),
       opt("stall_window", &L::stall_window,
           shown<std::uint64_t>("any; 0: no stall test, as unset")),
       opt("divergence_tol", &L::divergence_tol,
           shown<double>("any (hartree); 0: three successive energy rises of any size end the "
                       "rung")),
       defaulted("restart", &L::restart)},
      /*lenient=*/true,
      /*short_array_ok=*/true,
      "[[scf.ladder]] rung"};
  return r;
}

// Nearly all entries with a text only describe a test made later by the SCF; diis_switch_thresh is
// the one with a test of its own here. The upper limits are taken from the scf constants, so the
// texts follow those constants when they change.
const Record<ScfCfg>& record_of(Tag<ScfCfg>) {
  using S = ScfCfg;
  static const Record<S> r = Record<S>{"ScfCfg",
                           {defaulted("max_iter", &S::max_iter,
                                      shown<std::uint64_t>("any; 0: no iteration, the SCF ends "
                                                         "unconverged")),
                            defaulted("energy_conv", &S::energy_conv,
                                      shown<double>(scf_bound("≥ 0", {}) + "; " + kNeverMet)),
                            defaulted("density_conv", &S::density_conv,
                                      shown<double>(scf_bound("≥ 0", {}) + "; " + kNeverMet)),
                            defaulted("diis_size", &S::diis_size,
                                      shown<std::uint64_t>("any; 0 and 1 keep one vector: plain "
                                                         "Fock iterations")),
                            opt("diis", &S::diis),
                            // A NaN or negative level never compares as reached, which
                            // silently turns the ADIIS/EDIIS stage off; 0 says that plainly.
                            opt("diis_switch_thresh", &S::diis_switch_thresh,
                                refusing<double>("≥ 0, not NaN (a negative or NaN level would "
                                                 "silently switch the stage off); 0: no "
                                                 "ADIIS/EDIIS stage, plain Pulay",
                                                 [](const double& x) { return x >= 0.0; })),
                            opt("smearing_sigma", &S::smearing_sigma,
                                shown<double>(scf_bound("> 0", scf::kMaxSmearingSigma, "hartree"))),
                            opt("guess", &S::guess),
                            defaulted("soscf", &S::soscf),
                            defaulted("integral_thresh", &S::integral_thresh,
                                      shown<double>(scf_bound("≥ 0", scf::kMaxIntegralThresh) +
                                                  "; a larger threshold drops integrals the "
                                                  "energy needs")),
                            opt("k_builder", &S::k_builder),
                            opt("cosx_grid", &S::cosx_grid, record_of(Tag<CosxGridCfg>{})),
                            opt("cosx_overlap_fit", &S::cosx_overlap_fit),
                            opt("cosx_backend", &S::cosx_backend),
                            opt("cosx_screen_thresh", &S::cosx_screen_thresh),
                            opt("cosx_half_transform", &S::cosx_half_transform),
                            opt("df_j_aux", &S::df_j_aux),
                            opt("df_k_aux", &S::df_k_aux),
                            opt("level_shift", &S::level_shift,
                                shown<double>(scf_bound("≥ 0", scf::kMaxLevelShift, "hartree"))),
                            defaulted("mom_after_iter", &S::mom_after_iter),
                            defaulted("ladder", &S::ladder, record_of(Tag<LadderRungCfg>{})),
                            defaulted("verbose", &S::verbose)}}
                                 .in_section("[scf]");
  return r;
}

// These keys serve many methods, and one key can have different bounds in each: omega = 0 is
// allowed for rs-mp2-rpa but not for att-rimp2. Such a value cannot be judged before the kind is
// known, so most tests sit in kind_domains, which runs after the whole file is read.
const Record<Mp2Cfg>& record_of(Tag<Mp2Cfg>) {
  using M = Mp2Cfg;
  static const Record<M> r = Record<M>{"Mp2Cfg",
                           {opt("auxbasis", &M::auxbasis),
                            defaulted("frozen_core", &M::frozen_core),
                            opt("omega", &M::omega,
                                shown<double>("finite, > 0 (1/Å) with att-rimp2; finite, ≥ 0 "
                                              "with rs-mp2-rpa (0: the MP2 limit)")),
                            opt("lmp2_eps", &M::lmp2_eps, shown<double>("finite, ≥ 0 and < 1")),
                            opt("direct_aux_radius", &M::direct_aux_radius,
                                shown<double>("finite, > 0 (bohr)")),
                            opt("direct_virt_radius", &M::direct_virt_radius,
                                shown<double>("finite, > 0 (bohr)")),
                            opt("direct_ao_tail", &M::direct_ao_tail,
                                shown<double>("finite, ≥ 0 and < 1")),
                            opt("direct_schwarz_skip", &M::direct_schwarz_skip,
                                shown<double>("finite, ≤ 0.001 (a larger threshold drops "
                                            "integrals the energy needs); ≤ 0 skips none")),
                            opt("direct_batch_merge", &M::direct_batch_merge,
                                shown<std::uint64_t>("any; 0 and 1: one batch per atom")),
                            opt("direct_gate_cal", &M::direct_gate_cal, shown<double>("finite")),
                            opt("direct_virt_schwarz_kappa", &M::direct_virt_schwarz_kappa,
                                shown<double>("finite, ≥ 0; 0 keeps every virtual candidate, as "
                                            "unset")),
                            // TOML has no null: plain MP2 is the key left out, which the
                            // refusal says in the file's own terms.
                            opt("kappa", &M::kappa,
                                refusing<double>("finite, > 0; leave the key out for plain MP2",
                                                 [](const double& x) {
                                                   // Both parts are needed: x > 0.0 alone would accept
                                                   // infinity, and isfinite alone would accept 0 and
                                                   // negative values.
                                                   return std::isfinite(x) && x > 0.0;
                                                 })),
                            opt("c_os", &M::c_os, shown<double>(kSpinScaleText)),
                            opt("c_ss", &M::c_ss, shown<double>(kSpinScaleText)),
                            opt("n_quad", &M::n_quad, shown<std::uint64_t>("3, 5 or 7")),
                            opt("sos_formulation", &M::sos_formulation),
                            opt("domain_cutoff_bohr", &M::domain_cutoff_bohr),
                            opt("formulation", &M::formulation),
                            opt("attenuator", &M::attenuator),
                            opt("r0", &M::r0, shown<double>("finite, > 0 (Å)")),
                            opt("r0_sweep", &M::r0_sweep),
                            opt("r0_bonded", &M::r0_bonded,
                                shown<double>("finite, > 0, < r0_nonbonded (Å)")),
                            opt("r0_nonbonded", &M::r0_nonbonded,
                                shown<double>("finite, > r0_bonded (Å)")),
                            opt("mp2v_r0", &M::mp2v_r0, shown<double>("finite, > 0 (Å)")),
                            opt("mp2v_b", &M::mp2v_b, shown<double>("finite, ≥ 0.1 and ≤ 100")),
                            opt("mp2v_c", &M::mp2v_c, shown<double>("finite, ≥ 0")),
                            opt("mp2v_attenuator", &M::mp2v_attenuator),
                            opt("mp2v_omega", &M::mp2v_omega, shown<double>("finite, > 0 (1/Å)")),
                            opt("mp2v_vv10_damping", &M::mp2v_vv10_damping),
                            opt("mp2v_nlc_n_radial", &M::mp2v_nlc_n_radial,
                                shown<std::uint32_t>("≥ 1")),
                            opt("mp2v_nlc_n_angular", &M::mp2v_nlc_n_angular,
                                shown<std::uint32_t>("a Lebedev order (6, 14, 26, 50, 110, 302)"))}}
                                 .in_section("[mp2]");
  return r;
}

// max_steps = 0 is a legal request and must stay distinct from an unset key, which leaves the
// choice to the optimizer's default.
const Record<OptimizeCfg>& record_of(Tag<OptimizeCfg>) {
  using O = OptimizeCfg;
  static const Record<O> r = Record<O>{
      "OptimizeCfg",
      {opt("max_steps", &O::max_steps,
           shown<std::uint64_t>("any; 0 takes no step: the start geometry is reported, not "
                              "converged")),
       opt("g_max_thresh", &O::g_max_thresh), opt("g_rms_thresh", &O::g_rms_thresh),
       opt("e_conv", &O::e_conv), opt("trust_radius", &O::trust_radius)}}
                                 .in_section("[optimize]");
  return r;
}

const Record<FrequenciesCfg>& record_of(Tag<FrequenciesCfg>) {
  static const Record<FrequenciesCfg> r =
      Record<FrequenciesCfg>{"FrequenciesCfg", {opt("delta", &FrequenciesCfg::delta)}}
          .in_section("[frequencies]");
  return r;
}

// eigensolver_conv_thresh is the one key here with an alias, davidson_conv_thresh; append_keys
// copies it into the input reference. Rules and checks elsewhere use the main spelling.
const Record<RpaCfg>& record_of(Tag<RpaCfg>) {
  using P = RpaCfg;
  static const Record<P> r = Record<P>{
      "RpaCfg",
      {opt("auxbasis", &P::auxbasis),
       defaulted("frozen_core", &P::frozen_core),
       opt("n_quad", &P::n_quad),
       opt("quadrature", &P::quadrature),
       opt("trunc_thresh", &P::trunc_thresh),
       opt("eigensolver_conv_thresh", &P::eigensolver_conv_thresh,
           shown<double>(
               "finite, ≥ 0; 0 is never met: the eigensolver runs to its cap and warns"),
           "davidson_conv_thresh"),
       opt("chi0_sparsity", &P::chi0_sparsity),
       opt("u0", &P::u0),
       defaulted("run_diagnostics", &P::run_diagnostics),
       opt("export_eigpot_prefix", &P::export_eigpot_prefix),
       opt("export_eigpot_count", &P::export_eigpot_count,
           shown<std::uint64_t>("any; at most the eigenpotentials kept are written; 0 writes "
                              "none")),
       opt("cube_spacing", &P::cube_spacing),
       opt("cube_margin", &P::cube_margin),
       opt("export_npz", &P::export_npz),
       opt("compute_esp", &P::compute_esp),
       opt("compute_polarizability", &P::compute_polarizability),
       opt("compute_alpha_atomic", &P::compute_alpha_atomic),
       opt("compute_electric_field", &P::compute_electric_field),
       opt("compute_density_matrix", &P::compute_density_matrix),
       opt("compute_dipole", &P::compute_dipole),
       opt("compute_hirshfeld_charges", &P::compute_hirshfeld_charges),
       opt("compute_lowdin_charges", &P::compute_lowdin_charges),
       opt("compute_mulliken_charges", &P::compute_mulliken_charges),
       opt("compute_chelpg_charges", &P::compute_chelpg_charges),
       opt("compute_resp_charges", &P::compute_resp_charges),
       opt("compute_c6", &P::compute_c6),
       opt("allow_partial_npz", &P::allow_partial_npz),
       opt("c6_source", &P::c6_source),
       opt("c6_partition", &P::c6_partition),
       opt("xc", &P::xc)}}.in_section("[rpa]");
  return r;
}

// A refusing test sees a single value and not the method, so it applies even when the run ignores
// [gw]. max_ev_iter = 0 is harmful only where eigenvalues are iterated, which is why it carries a
// text here and its test in kind_domains.
const Record<GwCfg>& record_of(Tag<GwCfg>) {
  using G = GwCfg;
  static const Record<G> r = Record<G>{
      "GwCfg",
      {opt("method", &G::method), qp_mos_field(),
       // Refused where the eigenvalues are iterated (kind_domains), when the file is read.
       opt("max_ev_iter", &G::max_ev_iter,
           shown<std::uint64_t>("≥ 1 (0 would report the mean-field energies as converged "
                                "quasiparticle energies)")),
       // An infinite threshold is met by any first update, which is then reported as
       // self-consistent.
       opt("ev_conv_thresh", &G::ev_conv_thresh,
           refusing<double>("finite, ≥ 0 (hartree; an infinite one would report the first "
                            "update as converged); 0 is never met: the loop runs to "
                            "max_ev_iter and warns",
                            [](const double& x) { return std::isfinite(x) && x >= 0.0; })),
       // One support point makes the continuation a constant: no frequency dependence.
       opt("pade_npts", &G::pade_npts,
           refusing<std::uint64_t>("0 or ≥ 2 (one point gives a constant continuation); 0: 18 "
                                   "points; at most 101 are used",
                                   [](const std::uint64_t& n) { return n != 1; })),
       opt("qp_newton_damp", &G::qp_newton_damp), opt("frozen_core", &G::frozen_core),
       // A non-finite shift reaches the response solve as NaN and ends in a LAPACK error.
       opt("scissor", &G::scissor,
           refusing<double>("finite (hartree)", [](const double& x) { return std::isfinite(x); }))}}
          .in_section("[gw]");
  return r;
}

// lambda and omega are described here and tested in kind_domains for wb97x-l-v, the kind that
// reads them. With another kind a value outside the domain passes, and the key is named as unread.
const Record<DftCfg>& record_of(Tag<DftCfg>) {
  using D = DftCfg;
  static const Record<D> r =
      Record<D>{"DftCfg",
                {opt("functional", &D::functional),
                 opt("lambda", &D::lambda, shown<double>("finite, ≥ 0 and ≤ 1")),
                 opt("omega", &D::omega, shown<double>("> 0 (1/bohr)")),
                 opt("grid_prune", &D::grid_prune)}}
          .in_section("[dft]");
  return r;
}

// Both values are read without a test; check_memory_budget judges the one in force once the file
// is read, because budget_gb overrides the other key.
const Record<MemoryCfg>& record_of(Tag<MemoryCfg>) {
  static const Record<MemoryCfg> r =
      Record<MemoryCfg>{"MemoryCfg",
                        {opt("budget_gb", &MemoryCfg::budget_gb),
                         opt("three_index_budget_gb", &MemoryCfg::three_index_budget_gb)}}
          .in_section("[memory]");
  return r;
}

// All four numbers are required and short arrays are not allowed, so a charge cannot enter with a
// missing coordinate.
const Record<PointChargeCfg>& record_of(Tag<PointChargeCfg>) {
  using Q = PointChargeCfg;
  static const Record<Q> r{
      "PointChargeCfg",
      {required("q", &Q::q), required("x", &Q::x), required("y", &Q::y), required("z", &Q::z)},
      /*lenient=*/true,
      /*short_array_ok=*/false,
      "[external_potential] point charge"};
  return r;
}

const Record<ExternalPotentialCfg>& record_of(Tag<ExternalPotentialCfg>) {
  using E = ExternalPotentialCfg;
  static const Record<E> r =
      Record<E>{"ExternalPotentialCfg",
                {defaulted("point_charges", &E::point_charges, record_of(Tag<PointChargeCfg>{})),
                 opt("field", &E::field)},
                /*lenient=*/true,
                /*short_array_ok=*/false,
                "[external_potential]"}
          .in_section("[external_potential]");
  return r;
}

// s_matrix_kind: a variant name, or a table holding one variant name whose
// value is an empty table.
pcm::SMatrixKind read_s_matrix_kind(const toml::node& node) {
  // Shared by both spellings, which differ in where a wrong name is shown: at the value for
  // s_matrix_kind = "PointCharge", at the key for s_matrix_kind = { PointCharge = {} }. Both
  // examples yield the same kind.
  auto by_name = [](std::string_view name, const Span& span) {
    if (auto kind = pcm::s_matrix_kind_from_name(name)) return *kind;
    throw ReadFailure{
        "unknown variant `" + std::string(name) + "`, expected `PointCharge` or `GaussianSmeared`",
        span};
  };
  if (const auto* s = node.as_string()) return by_name(s->get(), span_of(node.source()));
  const toml::table* table = node.as_table();
  if (!table) throw ReadFailure{"wanted string or table", span_of(node.source())};
  if (table->empty()) {
    throw ReadFailure{"wanted exactly 1 element, found 0 elements", span_of(node.source())};
  }
  if (table->size() > 1) {
    throw ReadFailure{"wanted exactly 1 element, more than 1 element", span_of(node.source())};
  }
  // The two size tests above leave exactly one entry, so begin() can be dereferenced.
  const auto entry = *table->begin();  // a pair of references into the table
  const toml::key& key = entry.first;
  const toml::node& value = entry.second;
  // The name is resolved before its value is looked at, so a misspelt variant is reported as such
  // even when its value is also wrong.
  const pcm::SMatrixKind kind = by_name(key.str(), span_of(key.source()));
  const toml::table* payload = value.as_table();
  if (!payload) {
    // The node is known not to be a table. The tests below cover string, integer, float, boolean
    // and array; what remains is a date or time type, all reported under this one word.
    std::string_view type = "datetime";
    if (value.is_string())
      type = "string";
    else if (value.is_integer())
      type = "integer";
    else if (value.is_floating_point())
      type = "float";
    else if (value.is_boolean())
      type = "boolean";
    else if (value.is_array())
      type = "array";
    throw ReadFailure{"expected table, found " + std::string(type), span_of(value.source())};
  }
  if (!payload->empty()) throw ReadFailure{"expected empty table", span_of(value.source())};
  return kind;
}

// s_matrix_kind is assembled by hand so that its reader can be read_s_matrix_kind, which takes a
// string or a table. When the key is absent the value already in CosmoConfig stands.
const Record<pcm::CosmoConfig>& record_of(Tag<pcm::CosmoConfig>) {
  using C = pcm::CosmoConfig;
  static const Record<C> r = Record<C>{
      "CosmoConfig",
      {required("epsilon", &C::epsilon), defaulted("radius_scale", &C::radius_scale),
       defaulted("lebedev_order", &C::lebedev_order),
       Field<C>{
           "s_matrix_kind", {}, Absent::Default, [](const toml::node& n, C& c, const Context&) {
             c.s_matrix_kind = read_s_matrix_kind(n);
           }}}}.in_section("[cosmo]");
  return r;
}

const Record<TddftCfg>& record_of(Tag<TddftCfg>) {
  static const Record<TddftCfg> r =
      Record<TddftCfg>{"TddftCfg",
                       {defaulted("n_roots", &TddftCfg::n_roots), opt("xc", &TddftCfg::xc),
                        opt("c_hf", &TddftCfg::c_hf)}}
          .in_section("[tddft]");
  return r;
}

// Ties the section records to the root table. Only molecule, basis and method must be present.
// cosmo is optional rather than defaulted, so a run can tell a missing section from one filled
// with defaults. A new section also needs its line in input_keys and rules for its keys in
// declared_uses.
const Record<Config>& record_of(Tag<Config>) {
  static const Record<Config> r{
      "Config",
      {required("molecule", &Config::molecule, record_of(Tag<MoleculeCfg>{})),
       required("basis", &Config::basis, record_of(Tag<BasisCfg>{})),
       required("method", &Config::method, record_of(Tag<MethodCfg>{})),
       defaulted("scf", &Config::scf, record_of(Tag<ScfCfg>{})),
       defaulted("mp2", &Config::mp2, record_of(Tag<Mp2Cfg>{})),
       defaulted("optimize", &Config::optimize, record_of(Tag<OptimizeCfg>{})),
       defaulted("frequencies", &Config::frequencies, record_of(Tag<FrequenciesCfg>{})),
       defaulted("rpa", &Config::rpa, record_of(Tag<RpaCfg>{})),
       defaulted("gw", &Config::gw, record_of(Tag<GwCfg>{})),
       defaulted("dft", &Config::dft, record_of(Tag<DftCfg>{})),
       defaulted("memory", &Config::memory, record_of(Tag<MemoryCfg>{})),
       defaulted("external_potential", &Config::external_potential,
                 record_of(Tag<ExternalPotentialCfg>{})),
       opt("cosmo", &Config::cosmo, record_of(Tag<pcm::CosmoConfig>{})),
       defaulted("tddft", &Config::tddft, record_of(Tag<TddftCfg>{}))}};
  return r;
}

// Turns one record into rows of the input reference, in field order. read_by stays empty because a
// record knows nothing of the run rules; input_keys fills it in a second pass. Nested records are
// not followed, so each needs its own call.
template <class R>
void append_keys(std::vector<InputKey>& out, std::string section, const Record<R>& record) {
  for (const Field<R>& f : record.fields) {
    std::string shown;
    switch (f.absent) {
      case Absent::Required: shown = "required"; break;
      case Absent::Unset: shown = "unset"; break;
      case Absent::Default: shown = f.shown_default; break;
    }
    out.push_back({.section = section,
                   .key = std::string(f.key),
                   .alias = std::string(f.alias),
                   .type = f.type,
                   .default_text = shown,
                   .domain = f.domain,
                   .checked_on_load = f.checked_on_load,
                   .read_by = {}});
  }
}

}  // namespace records

namespace {

// ----- which runs read a written key -----
// One declaration per key: the "read by" text of the input reference and the rule that
// decides, for a run's kind, task and the other keys, whether the key is read. A written
// key that the run does not read is named by one warning before any work.

using Use = KeyUse;

Use read_it() { return {KeyUse::State::Read, {}}; }
// The reason is printed straight after the key's name, as "warning: [gw] scissor is not read by
// ...", so it must start with a verb and carry no final newline.
Use unread(std::string why) { return {KeyUse::State::Unread, std::move(why)}; }
// The method itself writes the warning when it meets the key.
Use reported() { return {KeyUse::State::Reported, {}}; }

// A view of one run made of references, so the Config must outlive it. key_use and input_notices
// build it as a temporary around a single rule call.
struct Run {
  const Config& c;
  const std::string& kind;
  const std::string& task;

  bool energy() const { return task == "energy"; }
  bool is(std::string_view k) const { return kind == k; }
  bool in(std::initializer_list<std::string_view> kinds) const {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  }
  // "method.kind = "gw"", with the task when it is not "energy".
  std::string who() const {
    // For kind "rhf" and task "optimize" this gives method.kind = "rhf" with task = "optimize";
    // the task is left out for "energy".
    return "method.kind = " + core::quoted(kind) +
           (energy() ? std::string() : " with task = " + core::quoted(task));
  }
  // The tail is appended without a space, so it must bring its own punctuation: ": " before a
  // reason, "; " before a hint at what applies instead.
  std::string not_read(std::string_view tail = {}) const {
    return "is not read by " + who() + std::string(tail);
  }
};

bool listed(const std::vector<std::string_view>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Puts ", " before every word but the first; an empty list gives an empty string. The result
// serves both as the read-by text and inside warnings.
std::string joined(const std::vector<std::string_view>& list) {
  std::string out;
  for (const std::string_view w : list) out += (out.empty() ? "" : ", ") + std::string(w);
  return out;
}

// The kinds whose correlated or response step fits with [mp2] auxbasis, and those that
// fit with [rpa] auxbasis.
const std::vector<std::string_view> kMp2AuxKinds = {
    "rimp2",       "mp3",        "oo-rimp2", "att-rimp2", "mp2-v",     "scs-mp2",
    "scs-mp2-2terfc", "laplace-mp2", "laplace-sos-mp2", "lmp2", "lmp2-direct", "rs-mp2-rpa",
    "ccsd",        "linlccd",    "wb97x-l-v", "b2plyp",   "dsd-pbep86", "tda",
    "tddft"};
// No kind stands in both lists. default_aux_notice looks at the [mp2] list first, so a kind added
// to both would be treated as reading [mp2] auxbasis.
const std::vector<std::string_view> kRpaAuxKinds = {"pdep-rpa", "gw", "bse-tda",
                                                    "tdhf-static-polarizability"};

// The SCF a run converges, which decides what of [scf] it reads.
enum class Scf {
  None,          // the geometry steps of rimp2 and pdep-rpa converge their own fixed RHF
  Restricted,    // one restricted SCF (or one per geometry)
  RhfLadder,     // rhf's built-in ladder: every rung sets its own cap and level shift
  KsLadder,      // the built-in Kohn-Sham ladder: the cap holds for the first rung only
  UserLadder,    // the [[scf.ladder]] rungs over the [scf] settings
  Unrestricted,  // UHF (kind uhf)
  RetriedUhf,    // the unrestricted retry of gw, mp2-v, pdep-rpa on an open shell
  RestrictedOpen,
};

// The order of the tests matters. Geometry steps with their own RHF come first, then uhf and rohf,
// which keep their SCF under every task; after the energy test only single-point runs remain.
// ksdft with written rungs gives UserLadder for task "energy" but Restricted for "optimize".
Scf scf_of(const Run& r) {
  if (r.task == "optimize" && r.in({"rimp2", "pdep-rpa"})) return Scf::None;
  if (r.is("uhf")) return Scf::Unrestricted;
  if (r.is("rohf")) return Scf::RestrictedOpen;
  if (!r.energy()) return Scf::Restricted;
  // Must precede the two built-in ladders below, since written rungs take their place for rhf and
  // ksdft.
  if (r.in({"rhf", "ksdft"}) && !r.c.scf.ladder.empty()) return Scf::UserLadder;
  if (r.is("rhf")) return Scf::RhfLadder;
  if (r.in({"ksdft", "b2plyp", "dsd-pbep86", "wb97x-l-v"})) return Scf::KsLadder;
  // Depends on the requested multiplicity: gw with multiplicity 3 gives RetriedUhf, while
  // multiplicity 1 falls through to Restricted.
  if (r.in({"gw", "mp2-v", "pdep-rpa"}) && r.c.molecule.multiplicity > 1) return Scf::RetriedUhf;
  return Scf::Restricted;
}

bool open_shell_scf(Scf s) {
  return s == Scf::Unrestricted || s == Scf::RetriedUhf || s == Scf::RestrictedOpen;
}

const std::string kOwnRhf =
    ": its geometry steps converge their own RHF with fixed settings";

// A key of [scf]: read by every SCF the run converges.
Use scf_key(const Run& r) {
  // The base rule for [scf]. More specific rules test their own exception first and end in this
  // one, so the case without a configurable SCF is still caught.
  return scf_of(r) == Scf::None ? unread(r.not_read(kOwnRhf)) : read_it();
}

// The key that names the reference functional of a kind; "" for a Hartree-Fock kind.
std::string_view functional_key_of(const Run& r) {
  // At most one key is returned for a kind and task: pdep-rpa has one only for "energy", uhf and
  // rohf only for the geometry tasks. has_functional and functional_key compare the returned text
  // with literals, so the spelling must stay the same in all three.
  if (r.is("ksdft")) return "[dft] functional";
  if (r.in({"tda", "tddft"})) return "[tddft] xc";
  if (r.in({"gw", "tdhf-static-polarizability"}) || (r.is("pdep-rpa") && r.energy()))
    return "[rpa] xc";
  if (r.in({"uhf", "rohf"}) && !r.energy()) return "[dft] functional";
  return {};
}

// Whether the run integrates an exchange-correlation functional on a grid.
bool has_functional(const Run& r) {
  // These kinds count as having a functional without any key being set; for the others the key
  // must be present. tda without [tddft] xc therefore gives false, and a written [dft] grid_prune
  // is then named as unread.
  if (r.in({"ksdft", "b2plyp", "dsd-pbep86", "wb97x-l-v"})) return true;
  const std::string_view key = functional_key_of(r);
  if (key == "[tddft] xc") return r.c.tddft.xc.has_value();
  if (key == "[rpa] xc") return r.c.rpa.xc.has_value();
  if (key == "[dft] functional") return r.c.dft.functional.has_value();
  return false;
}

// The frequency quadrature [rpa] quadrature names, without the converter's warning;
// nullopt for a word the converter refuses.
std::optional<rpa::QuadratureScheme> parse_quadrature_quietly(const RpaCfg& c) {
  // An unset key is passed on as nullopt, so the parser decides the default scheme. The exception
  // is swallowed because a rule must give an answer, not end the run while notices are being
  // collected.
  try {
    return rpa::parse_quadrature_scheme(
        c.quadrature ? std::optional<std::string_view>(*c.quadrature) : std::nullopt);
  } catch (const QuelixError&) {
    return std::nullopt;
  }
}

// A kind that reads a different functional key is told which one: [rpa] xc with ksdft ends in ";
// it reads [dft] functional". The uhf and rohf case comes before the general text so that the
// message can name the tasks that would use the key.
Use functional_key(const Run& r, std::string_view key) {
  const std::string_view reads = functional_key_of(r);
  if (reads == key) return read_it();
  if (key == "[dft] functional" && r.in({"uhf", "rohf"}))
    return unread("is not read by method.kind = " + core::quoted(r.kind) +
                  " with task = \"energy\"; its optimize and frequencies tasks run UKS/ROKS "
                  "with it");
  if (r.is("pdep-rpa") && !r.energy())
    return unread(r.not_read(kOwnRhf + " (Hartree-Fock)"));
  return unread(r.not_read(reads.empty() ? std::string(": its reference is Hartree-Fock")
                                         : "; it reads " + std::string(reads)));
}

// A key read by the listed kinds (task "energy"; `also_optimize` adds the kinds'
// optimize task).
Use kinds_key(const Run& r, const std::vector<std::string_view>& kinds, std::string_view text,
              bool also_optimize = false) {
  // Being listed is not enough: by default the task must also be "energy", so the same kind under
  // a geometry task gets the unread text.
  if (listed(kinds, r.kind) && (r.energy() || also_optimize)) return read_it();
  return unread(r.not_read("; it applies to " + std::string(text)));
}

std::optional<gw::GwMethod> gw_method_of(const Config& c) {
  // An unset method means G0W0, whereas an unknown word gives nullopt. Callers must keep the two
  // apart: the rule for max_ev_iter treats nullopt as read, and kind_domains then makes no test.
  if (!c.gw.method) return gw::GwMethod::G0W0;
  return gw::gw_method_from_text(*c.gw.method);
}

// What a written key does in a run.
struct Declared {
  // Spelt with its section, as in "[scf] diis", and compared as exact text with the keys the
  // reader lists as written.
  std::string key;
  std::string read_by;  // the input reference's "read by" column
  // Evaluated after the whole file is read, so a rule may look at any other key through r.c,
  // wherever in the file that key stands.
  std::function<Use(const Run&)> use;
};

std::string all_kinds_text() { return "all kinds"; }

// The table is built once, on first use, and not changed afterwards. Each key should have one
// entry, since declared returns the first match. A key added to a record needs an entry here, or
// key_use fails its assertion and input_notices passes over it in silence.
const std::vector<Declared>& declared_uses() {
  static const std::vector<Declared> table = [] {
    std::vector<Declared> d;
    // add refers to the local vector and is used only while the table is built. The rules it
    // stores outlive this lambda, so whatever they capture is captured by value.
    auto add = [&](std::string key, std::string text, std::function<Use(const Run&)> use) {
      d.push_back({std::move(key), std::move(text), std::move(use)});
    };
    auto always = [](const Run&) { return read_it(); };
    const std::string every_scf = "every kind's SCF";

    // [molecule], [basis], [method], [memory]
    for (const char* k : {"xyz", "charge", "multiplicity"})
      add(std::string("[molecule] ") + k, all_kinds_text(), always);
    add("[basis] name", all_kinds_text(), always);
    add("[basis] path", "all kinds, when name is unset", [](const Run& r) {
      return r.c.basis.name ? unread("is not read: [basis] name is set and selects the basis")
                            : read_it();
    });
    add("[method] kind", all_kinds_text(), always);
    add("[method] task", all_kinds_text(), always);
    add("[memory] budget_gb", all_kinds_text(), always);
    add("[memory] three_index_budget_gb", "all kinds, when budget_gb is unset", [](const Run& r) {
      return r.c.memory.budget_gb ? unread("is not read: [memory] budget_gb is set and wins")
                                  : read_it();
    });

    // [scf]
    add("[scf] max_iter",
        every_scf + "; under the built-in ladders of task \"energy\" see the meaning",
        [](const Run& r) {
          // Only the two built-in ladders differ from the base rule. The Kohn-Sham case answers
          // Unread although its first rung uses the value, because that is the state that produces
          // a warning about the limited effect.
          switch (scf_of(r)) {
            case Scf::RhfLadder:
              return unread(r.not_read(": its built-in SCF ladder sets each rung's value; write "
                                       "the rungs in [[scf.ladder]] to choose it"));
            case Scf::KsLadder:
              return unread("caps only the first rung of the built-in Kohn-Sham SCF ladder of " +
                            r.who() +
                            "; the later rungs run up to 60, 60, 80 and 100 iterations (write "
                            "the rungs in [[scf.ladder]] to cap each)");
            default: return scf_key(r);
          }
        });
    for (const char* k : {"energy_conv", "density_conv", "diis_size", "guess", "soscf",
                          "integral_thresh"})
      add(std::string("[scf] ") + k, every_scf, scf_key);
    add("[scf] diis", every_scf + " but the open-shell ones (Pulay only)", [](const Run& r) {
      // The test uses the SCF, not the kind: gw with multiplicity 3 converges an unrestricted
      // reference, so diis is named as unread there, while the same input with multiplicity 1
      // reads it.
      if (open_shell_scf(scf_of(r)))
        return unread(r.not_read(": its open-shell SCF extrapolates with Pulay DIIS only"));
      return scf_key(r);
    });
    add("[scf] diis_switch_thresh",
        "the restricted SCFs with diis = \"adiis\" or \"ediis\", and the built-in ladders",
        [](const Run& r) {
          const Scf s = scf_of(r);
          if (open_shell_scf(s))
            return unread(r.not_read(": its open-shell SCF extrapolates with Pulay DIIS only"));
          if (s == Scf::None) return unread(r.not_read(kOwnRhf));
          const auto flavor = diis_flavor(r.c.scf);
          // ok() is tested before the value is dereferenced. An unknown diis word therefore counts
          // as no energy stage; the built-in ladders on the next line read the threshold whatever
          // diis says.
          const bool energy_stage = flavor.ok() && *flavor.value != DiisFlavor::Pulay;
          if (energy_stage || s == Scf::RhfLadder || s == Scf::KsLadder) return read_it();
          return unread("is not read with Pulay DIIS; it applies with [scf] diis = \"adiis\" "
                        "or \"ediis\"");
        });
    add("[scf] smearing_sigma", every_scf + " but the open-shell ones", [](const Run& r) {
      if (open_shell_scf(scf_of(r)))
        return unread(r.not_read(": its open-shell SCF keeps integer occupations"));
      return scf_key(r);
    });
    // The orbital optimisation of oo-rimp2 builds exact four-index J and K itself.
    auto k_builder_use = [](const Run& r) {
      // Tested before the base rule, which would answer that the key is read because the reference
      // SCF does use it.
      if (r.is("oo-rimp2"))
        return unread("reaches only the reference SCF of " + r.who() +
                      ": its orbital optimisation builds exact four-index J and K, so the "
                      "result does not depend on it");
      return scf_key(r);
    };
    add("[scf] k_builder", every_scf + " but oo-rimp2's orbital optimisation", k_builder_use);
    for (const char* k :
         {"cosx_grid", "cosx_overlap_fit", "cosx_backend", "cosx_screen_thresh",
          "cosx_half_transform"})
      add(std::string("[scf] ") + k, "as k_builder, with k_builder = \"cosx\"",
          [k_builder_use](const Run& r) {
            // Without the COSX builder the run refuses the key before any SCF.
            const auto& kb = r.c.scf.k_builder;
            // kb is an optional, so presence is tested before the comparison; an unset builder is
            // handled like one with another name. With "cosx" the answer is the one k_builder
            // itself gets, including the exception for oo-rimp2.
            if (!(kb && *kb == "cosx")) return reported();
            return k_builder_use(r);
          });
    for (const char* k : {"df_j_aux", "df_k_aux"})
      add(std::string("[scf] ") + k, every_scf + " but b2plyp and dsd-pbep86", [](const Run& r) {
        if (r.in({"b2plyp", "dsd-pbep86"}))
          return unread(r.not_read(": its Kohn-Sham reference always fits J and K with " +
                                   std::string(jk::kDefaultJkFit)));
        return scf_key(r);
      });
    add("[scf] level_shift", every_scf + " but rhf's built-in ladder", [](const Run& r) {
      // Only the RHF ladder is excepted; under the built-in Kohn-Sham ladder the key falls through
      // to scf_key and counts as read, unlike max_iter.
      if (scf_of(r) == Scf::RhfLadder)
        return unread(r.not_read(": its built-in SCF ladder sets each rung's value; write the "
                                 "rungs in [[scf.ladder]] to choose it"));
      return scf_key(r);
    });
    add("[scf] mom_after_iter", every_scf + " but the unrestricted retry of an open shell",
        [](const Run& r) {
          // This applies to the retry made by gw, mp2-v and pdep-rpa. Kind uhf maps to
          // Scf::Unrestricted and reads the key.
          if (scf_of(r) == Scf::RetriedUhf)
            return unread(r.not_read(": its unrestricted reference of an open shell starts the "
                                     "maximum-overlap method at iteration 5"));
          return scf_key(r);
        });
    add("[scf] ladder", "rhf, ksdft (task \"energy\")", [](const Run& r) {
      // The same condition as in scf_of before it returns UserLadder, apart from the ladder being
      // non-empty. The two must change together, or rungs would run and still be reported as
      // unread.
      if (r.in({"rhf", "ksdft"}) && r.energy()) return read_it();
      return unread(r.not_read(r.energy() ? "; only method.kind = \"rhf\" and \"ksdft\" run "
                                            "[[scf.ladder]] rungs"
                                          : "; only task = \"energy\" runs [[scf.ladder]] "
                                            "rungs"));
    });
    add("[scf] verbose", every_scf + ", and pdep-rpa's optimisation", [](const Run& r) {
      // Comes before scf_key because scf_of gives None for the optimisation of pdep-rpa, and the
      // base rule would call the key unread.
      if (r.is("pdep-rpa")) return read_it();
      return scf_key(r);
    });

    // [mp2]
    const std::string mp2_aux_text = joined(kMp2AuxKinds);
    add("[mp2] auxbasis", mp2_aux_text, [](const Run& r) {
      // rimp2 is admitted under any task because its geometry steps fit with this set too. The
      // other kinds of the list run task "energy" only.
      if (listed(kMp2AuxKinds, r.kind) && (r.energy() || r.is("rimp2"))) return read_it();
      if (listed(kRpaAuxKinds, r.kind)) return unread(r.not_read("; it reads [rpa] auxbasis"));
      return unread(r.not_read(": it fits no correlated or response step (the SCF's fitting "
                               "sets are [scf] df_j_aux and df_k_aux)"));
    });
    add("[mp2] frozen_core", "the kinds reading [mp2] auxbasis but tda and tddft",
        [](const Run& r) {
          // tda and tddft are in kMp2AuxKinds, so they must be answered before the list is
          // consulted; otherwise a frozen core they ignore would count as read.
          if (r.in({"tda", "tddft"}))
            return unread(r.not_read(": its response includes every occupied orbital"));
          if (listed(kMp2AuxKinds, r.kind) && (r.energy() || r.is("rimp2"))) return read_it();
          if (listed(kRpaAuxKinds, r.kind))
            return unread(r.not_read("; it reads [rpa] frozen_core" +
                                     std::string(r.is("pdep-rpa") ? "" : " or [gw] frozen_core")));
          return unread(r.not_read(": it correlates no orbital"));
        });
    add("[mp2] omega", "att-rimp2; rs-mp2-rpa with attenuator = \"erf\"", [](const Run& r) {
      if (r.is("att-rimp2")) return read_it();
      // An unset attenuator is not equal to "terf", so it is treated like "erf" and omega counts
      // as read.
      if (r.is("rs-mp2-rpa")) return r.c.mp2.attenuator == "terf" ? reported() : read_it();
      return unread(r.not_read("; it applies to att-rimp2 and rs-mp2-rpa"));
    });
    // One list yields both the read-by text and the rule, so the two agree. The stored rule copies
    // the list and the text, since this helper's arguments are gone when the rule runs.
    auto mp2_kinds = [&](std::string key, std::vector<std::string_view> kinds) {
      const std::string text = joined(kinds);
      add("[mp2] " + key, text, [kinds, text](const Run& r) { return kinds_key(r, kinds, text); });
    };
    mp2_kinds("lmp2_eps", {"lmp2", "lmp2-direct"});
    for (const char* k : {"direct_aux_radius", "direct_virt_radius", "direct_ao_tail",
                          "direct_schwarz_skip", "direct_batch_merge", "direct_gate_cal",
                          "direct_virt_schwarz_kappa"})
      mp2_kinds(k, {"lmp2-direct"});
    add("[mp2] kappa", "rimp2 (task \"energy\")", [](const Run& r) {
      if (r.is("rimp2") && r.energy()) return read_it();
      // The kind reads kappa for "energy" only, so under its optimisation a written kappa changes
      // nothing and the message gives the reason instead of pointing to rimp2.
      if (r.is("rimp2")) return unread(r.not_read(": its gradient is plain, unregularised MP2"));
      return unread(r.not_read("; it applies to rimp2"));
    });
    mp2_kinds("c_os", {"scs-mp2", "scs-mp2-2terfc", "laplace-sos-mp2"});
    add("[mp2] c_ss", "scs-mp2, scs-mp2-2terfc", [](const Run& r) {
      // Must come before kinds_key, which would answer with an unread warning of its own for a key
      // this method reports itself.
      if (r.is("laplace-sos-mp2")) return reported();
      return kinds_key(r, {"scs-mp2", "scs-mp2-2terfc"}, "scs-mp2, scs-mp2-2terfc");
    });
    mp2_kinds("n_quad", {"laplace-mp2", "laplace-sos-mp2"});
    mp2_kinds("sos_formulation", {"laplace-sos-mp2"});
    mp2_kinds("domain_cutoff_bohr", {"laplace-sos-mp2"});
    mp2_kinds("formulation", {"rs-mp2-rpa"});
    mp2_kinds("attenuator", {"rs-mp2-rpa"});
    add("[mp2] r0", "rs-mp2-rpa with attenuator = \"terf\"", [](const Run& r) {
      if (!r.is("rs-mp2-rpa")) return unread(r.not_read("; it applies to rs-mp2-rpa"));
      // The sweep is tested before the attenuator, so with r0_sweep set the method's own message
      // about r0 is the one shown. After that an unset attenuator counts as erf, because it
      // differs from "terf".
      if (r.c.mp2.r0_sweep) return reported();
      if (r.c.mp2.attenuator != "terf")
        return unread(r.not_read(" with attenuator = \"erf\": the erf split has no cutoff; r0 "
                                 "applies to attenuator = \"terf\""));
      return read_it();
    });
    mp2_kinds("r0_sweep", {"rs-mp2-rpa"});
    mp2_kinds("r0_bonded", {"scs-mp2-2terfc"});
    mp2_kinds("r0_nonbonded", {"scs-mp2-2terfc"});
    for (const char* k : {"mp2v_r0", "mp2v_b", "mp2v_c", "mp2v_attenuator", "mp2v_omega",
                          "mp2v_vv10_damping", "mp2v_nlc_n_radial", "mp2v_nlc_n_angular"})
      mp2_kinds(k, {"mp2-v"});

    // [optimize], [frequencies]
    for (const char* k : {"max_steps", "g_max_thresh", "g_rms_thresh", "e_conv", "trust_radius"})
      add(std::string("[optimize] ") + k, "task = \"optimize\"", [](const Run& r) {
        return r.task == "optimize"
                   ? read_it()
                   : unread("is not read by method.task = " + core::quoted(r.task) +
                            "; it applies to task = \"optimize\"");
      });
    add("[frequencies] delta", "task = \"frequencies\"", [](const Run& r) {
      return r.task == "frequencies"
                 ? read_it()
                 : unread("is not read by method.task = " + core::quoted(r.task) +
                          "; it applies to task = \"frequencies\"");
    });

    // [rpa]
    const std::string rpa_aux_text = joined(kRpaAuxKinds);
    // The base rule for the screening settings. It looks at the kind alone, so the optimisation of
    // pdep-rpa reads these keys as well as its energy.
    auto rpa_screening = [](const Run& r) {
      if (listed(kRpaAuxKinds, r.kind)) return read_it();
      return unread(r.not_read("; it applies to " + joined(kRpaAuxKinds)));
    };
    add("[rpa] auxbasis", rpa_aux_text, [](const Run& r) {
      if (listed(kRpaAuxKinds, r.kind)) return read_it();
      // The hint at [mp2] auxbasis is given only when that key would be read in this run, using
      // the same condition as the [mp2] rule.
      if (listed(kMp2AuxKinds, r.kind) && (r.energy() || r.is("rimp2")))
        return unread(r.not_read("; it reads [mp2] auxbasis"));
      return unread(r.not_read(": it fits no RPA or response step (the SCF's fitting sets are "
                               "[scf] df_j_aux and df_k_aux)"));
    });
    add("[rpa] frozen_core",
        "as [rpa] auxbasis; gw, bse-tda and tdhf-static-polarizability while [gw] frozen_core "
        "is unset",
        [rpa_screening](const Run& r) {
          // Presence decides, not the value: [gw] frozen_core = 0 also wins. pdep-rpa is not in
          // this group and keeps reading [rpa] frozen_core even when the [gw] key is written.
          if (r.c.gw.frozen_core && r.in({"gw", "bse-tda", "tdhf-static-polarizability"}))
            return unread(r.not_read(": [gw] frozen_core is set and wins"));
          return rpa_screening(r);
        });
    for (const char* k : {"n_quad", "quadrature", "eigensolver_conv_thresh", "chi0_sparsity"})
      add(std::string("[rpa] ") + k, "as [rpa] auxbasis", rpa_screening);
    add("[rpa] trunc_thresh", "as [rpa] auxbasis, and rs-mp2-rpa", [rpa_screening](const Run& r) {
      return r.is("rs-mp2-rpa") ? read_it() : rpa_screening(r);
    });
    add("[rpa] u0", "as [rpa] auxbasis, with a quadrature other than minimax",
        [rpa_screening](const Run& r) {
          // The wider rule answers first and its reason is passed on; the key's own condition is
          // added only if the kind reads the section at all. The rules for cube files and bundles
          // below follow the same order.
          const Use u = rpa_screening(r);
          if (u.state != KeyUse::State::Read) return u;
          // The quadrature converter names a u0 that minimax ignores.
          const auto scheme = parse_quadrature_quietly(r.c.rpa);
          // A refused quadrature word arrives as nullopt, which is not equal to Minimax, so u0
          // then counts as read.
          return scheme == rpa::QuadratureScheme::Minimax ? reported() : u;
        });
    add("[rpa] run_diagnostics", "pdep-rpa (task \"energy\")", [](const Run& r) {
      if (r.is("pdep-rpa") && r.energy()) return read_it();
      return unread(r.not_read(": only method.kind = \"pdep-rpa\" (task \"energy\") reports "
                               "the RI-dRPA check"));
    });
    auto pdep_energy = [](const Run& r) {
      if (r.is("pdep-rpa") && r.energy()) return read_it();
      return unread(r.not_read(": only method.kind = \"pdep-rpa\" (task \"energy\") writes "
                               "cube files and bundles"));
    };
    add("[rpa] export_eigpot_prefix", "pdep-rpa (task \"energy\")", pdep_energy);
    for (const char* k : {"export_eigpot_count", "cube_spacing", "cube_margin"})
      add(std::string("[rpa] ") + k, "pdep-rpa with export_eigpot_prefix",
          [pdep_energy](const Run& r) {
            // For a kind other than pdep-rpa the message names the kind. The missing prefix is
            // mentioned only where setting it would make the key count.
            const Use u = pdep_energy(r);
            if (u.state == KeyUse::State::Read && !r.c.rpa.export_eigpot_prefix)
              return unread("is not read without [rpa] export_eigpot_prefix: no cube is "
                            "written");
            return u;
          });
    add("[rpa] export_npz", "pdep-rpa (task \"energy\")", pdep_energy);
    for (const char* k : {"compute_esp", "compute_polarizability", "compute_alpha_atomic",
                          "compute_electric_field", "compute_density_matrix", "compute_dipole",
                          "compute_hirshfeld_charges", "compute_lowdin_charges",
                          "compute_mulliken_charges", "compute_chelpg_charges",
                          "compute_resp_charges", "compute_c6", "allow_partial_npz"})
      add(std::string("[rpa] ") + k, "pdep-rpa with export_npz", [pdep_energy](const Run& r) {
        const Use u = pdep_energy(r);
        if (u.state == KeyUse::State::Read && !r.c.rpa.export_npz)
          return unread("is not read without [rpa] export_npz: no bundle is written");
        return u;
      });
    for (const char* k : {"c6_source", "c6_partition"})
      add(std::string("[rpa] ") + k, "pdep-rpa with export_npz and compute_c6",
          [pdep_energy](const Run& r) {
            const Use u = pdep_energy(r);
            if (u.state != KeyUse::State::Read) return u;
            if (!r.c.rpa.export_npz)
              return unread("is not read without [rpa] export_npz: no bundle is written");
            // An unset compute_c6 counts as true; only a written false switches the step off and
            // makes c6_source and c6_partition unread.
            if (!r.c.rpa.compute_c6.value_or(true))
              return unread("is not read with [rpa] compute_c6 = false: no C6 step runs");
            return u;
          });
    add("[rpa] xc", "pdep-rpa (task \"energy\"), gw, tdhf-static-polarizability",
        [](const Run& r) { return functional_key(r, "[rpa] xc"); });

    // [gw]
    for (const char* k : {"method", "qp_mos", "pade_npts", "qp_newton_damp"})
      add(std::string("[gw] ") + k, "gw",
          [](const Run& r) { return kinds_key(r, {"gw"}, "gw"); });
    for (const char* k : {"max_ev_iter", "ev_conv_thresh"})
      add(std::string("[gw] ") + k, "gw with method = \"evgw0\" or \"evgw\"", [](const Run& r) {
        if (!r.is("gw")) return unread(r.not_read("; it applies to gw"));
        // With no method written this is G0W0, which does not iterate, so a written max_ev_iter or
        // ev_conv_thresh leads to the warning below with "unset (G0W0)" in its text.
        const auto m = gw_method_of(r.c);
        // An unknown method word is refused by the run itself.
        if (!m || *m == gw::GwMethod::EvGw0 || *m == gw::GwMethod::EvGw) return read_it();
        return unread("is not read with [gw] method " +
                      (r.c.gw.method ? "= " + core::quoted(*r.c.gw.method)
                                     : std::string("unset (G0W0)")) +
                      ": only evgw0 and evgw iterate the eigenvalues");
      });
    add("[gw] frozen_core", "gw, bse-tda, tdhf-static-polarizability", [](const Run& r) {
      return kinds_key(r, {"gw", "bse-tda", "tdhf-static-polarizability"},
                       "gw, bse-tda, tdhf-static-polarizability");
    });
    add("[gw] scissor", "tdhf-static-polarizability", [](const Run& r) {
      return kinds_key(r, {"tdhf-static-polarizability"}, "tdhf-static-polarizability");
    });

    // [dft]
    add("[dft] functional", "ksdft; uhf and rohf with task = \"optimize\" or \"frequencies\"",
        [](const Run& r) {
          if (r.is("wb97x-l-v")) return reported();
          return functional_key(r, "[dft] functional");
        });
    for (const char* k : {"lambda", "omega"})
      add(std::string("[dft] ") + k, "wb97x-l-v",
          [](const Run& r) { return kinds_key(r, {"wb97x-l-v"}, "wb97x-l-v"); });
    add("[dft] grid_prune", "the kinds whose SCF or response has a functional", [](const Run& r) {
      // Tested before has_functional so that the geometry steps with their own RHF are explained
      // by that reason and not by a missing functional.
      if (scf_of(r) == Scf::None) return unread(r.not_read(kOwnRhf));
      if (has_functional(r)) return read_it();
      return unread(r.not_read(": it integrates no exchange-correlation functional"));
    });

    // [tddft]
    for (const char* k : {"n_roots", "c_hf"})
      add(std::string("[tddft] ") + k, "tda, tddft",
          [](const Run& r) { return kinds_key(r, {"tda", "tddft"}, "tda, tddft"); });
    add("[tddft] xc", "tda, tddft", [](const Run& r) { return functional_key(r, "[tddft] xc"); });

    // [external_potential], [cosmo]
    for (const char* k : {"point_charges", "field"})
      add(std::string("[external_potential] ") + k, every_scf + " but pdep-rpa's optimisation",
          [](const Run& r) {
            // Names pdep-rpa directly instead of asking scf_of: that function gives None for the
            // optimisation of rimp2 as well, but there the external potential is read.
            if (r.is("pdep-rpa") && !r.energy()) return unread(r.not_read(kOwnRhf));
            return read_it();
          });
    for (const char* k : {"epsilon", "radius_scale", "lebedev_order", "s_matrix_kind"})
      add(std::string("[cosmo] ") + k, every_scf + " but oo-rimp2", [](const Run& r) {
        // Covers the optimisations of both rimp2 and pdep-rpa, unlike the external-potential rule
        // above, which excepts only pdep-rpa.
        if (scf_of(r) == Scf::None) return unread(r.not_read(kOwnRhf));
        if (r.is("oo-rimp2"))
          return unread("reaches only the reference SCF of " + r.who() +
                        ": its orbital optimisation and energy have no continuum term");
        return read_it();
      });
    return d;
  }();
  return table;
}

// A linear search by exact text. The pointer stays valid because the table is a static that is not
// modified. Names without a rule, such as a bare section name, give nullptr, and each caller
// decides what that means.
const Declared* declared(std::string_view key) {
  for (const Declared& d : declared_uses())
    if (d.key == key) return &d;
  return nullptr;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  // The cast is needed because std::tolower is undefined for a negative char other than EOF.
  // std::equal gets both end iterators, so texts of different length compare unequal and are not
  // read past their end.
  auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

// The default fitting set where the orbital basis is not cc-pVDZ (or is read from a file).
std::optional<std::string> default_aux_notice(const Config& config) {
  // The name is tested for presence first, because a basis given by path has none and must go on
  // to the notice. "CC-PVDZ" and "cc-pvdz" both end here.
  if (config.basis.name && same_ignoring_case(*config.basis.name, "cc-pvdz")) return std::nullopt;
  const std::string& kind = config.method.kind;
  const bool mp2 = listed(kMp2AuxKinds, kind);
  if (!mp2 && !listed(kRpaAuxKinds, kind)) return std::nullopt;
  // An auxbasis in the section this kind reads silences the notice. One written in the other
  // section does not: with kind gw, [mp2] auxbasis leaves the default in force.
  if ((mp2 ? config.mp2.auxbasis : config.rpa.auxbasis).has_value()) return std::nullopt;
  return "[quelix] RI fitting set: " + core::ri_auxbasis_or_default(std::nullopt) +
         " (the default for every orbital basis; set " + (mp2 ? "[mp2]" : "[rpa]") +
         " auxbasis to choose another)\n";
}

}  // namespace

// The accepted words for method.kind; runs refuses anything else. A new kind also has to be
// entered in the lists and rules above that should know it, because they compare exact text and
// otherwise take their fallback branch.
const std::vector<std::string_view>& method_kinds() {
  static const std::vector<std::string_view> kinds = {
      "rhf",        "uhf",         "rohf",     "ksdft",      "rimp2",
      "mp3",        "oo-rimp2",    "att-rimp2", "mp2-v",     "scs-mp2",
      "scs-mp2-2terfc", "laplace-mp2", "laplace-sos-mp2", "lmp2", "lmp2-direct",
      "pdep-rpa",   "rs-mp2-rpa",  "gw",       "bse-tda",    "tdhf-static-polarizability",
      "ccsd",       "linlccd",     "wb97x-l-v", "b2plyp",    "dsd-pbep86",
      "tda",        "tddft"};
  return kinds;
}

// Every listed kind runs "energy", six of them run "optimize" and four "frequencies". rimp2 with
// "optimize" gives true, rimp2 with "frequencies" false, and an unknown kind or task gives false
// instead of an error.
bool runs(std::string_view kind, std::string_view task) {
  if (!listed(method_kinds(), kind)) return false;
  if (task == "energy") return true;
  if (task == "optimize")
    return listed({"rhf", "ksdft", "uhf", "rohf", "rimp2", "pdep-rpa"}, kind);
  if (task == "frequencies") return listed({"rhf", "ksdft", "uhf", "rohf"}, kind);
  return false;
}

// Treats a key without a rule as a broken invariant, where input_notices skips it. The key must be
// given with its section, as in "[mp2] kappa".
KeyUse key_use(const Config& config, std::string_view key) {
  const Declared* d = declared(key);
  QUELIX_ASSERT(d != nullptr, "every key of a section declares which runs read it");
  return d->use(Run{config, config.method.kind, config.method.task});
}

namespace {

// ----- domains that hold for the kind that reads the key -----
// A value outside the domain of the method that reads it is refused when the file is
// read, at the value, as the reader refuses a value outside a key's own domain: the
// method's own settings check decides, and the message shows the key's domain text.

// Whether `check` (a method's settings test) refuses.
template <class F>
bool refuses(F&& check) {
  // Runs the check for its exception alone. The message of the QuelixError is dropped, since the
  // user is shown the key's domain text instead; exceptions of other types pass through.
  try {
    check();
    return false;
  } catch (const QuelixError&) {
    return true;
  }
}

// A key that a method's check refused: its name and its value as messages show it.
struct Refused {
  std::string key;
  std::string value;
};

struct KindDomain {
  // A kind may appear in several entries, as lmp2-direct does; kind_domain_failure then asks them
  // in table order.
  std::vector<std::string_view> kinds;
  // Returns nothing both for an accepted value and for an unset key, so a caller cannot tell the
  // two apart and does not need to.
  std::function<std::optional<Refused>(const Config&)> refused;
};

template <class T>
std::optional<Refused> refused_if(std::string key, const std::optional<T>& v, bool bad) {
  if (!v || !bad) return std::nullopt;
  return Refused{std::move(key), schema::shown_value(*v)};
}

// The test of one [mp2] key on its own, as the settings converter of mp2-v and the MP2-V
// computation make it.
bool mp2v_refuses(const Mp2Cfg& only) {
  // Expects a configuration with one key set over the defaults, plus the attenuator, so that a
  // refusal can be blamed on that key. The converter is asked first because c.value may be used
  // only when it succeeded.
  const Converted<mp2::AttVv10Config> c = build_att_vv10_config(only, std::nullopt);
  if (!c.ok()) return true;
  if (!quadrature::lebedev_supported(c.value->nlc_n_angular)) return true;
  return refuses([&] { mp2::validate(*c.value, "mp2-v"); });
}

const std::vector<KindDomain>& kind_domains() {
  static const std::vector<KindDomain> table = [] {
    std::vector<KindDomain> d;
    for (const char* key : {"c_os", "c_ss"}) {
      // Decides two things: which member the check reads, and whether laplace-sos-mp2 joins the
      // kinds. That method takes only c_os from this pair.
      const bool os = std::string_view(key) == "c_os";
      std::vector<std::string_view> kinds = {"scs-mp2", "scs-mp2-2terfc"};
      if (os) kinds.push_back("laplace-sos-mp2");
      d.push_back({kinds, [key, os](const Config& c) {
                     const auto& v = os ? c.mp2.c_os : c.mp2.c_ss;
                     // refuses runs while the arguments are built, before refused_if can look at
                     // v. The leading v && therefore has to guard *v here.
                     return refused_if(std::string("[mp2] ") + key, v, v && refuses([&] {
                       mp2::require_spin_scale("spin scale", key, *v);
                     }));
                   }});
    }
    d.push_back({{"lmp2", "lmp2-direct"}, [](const Config& c) {
                   local::AmplitudeLmp2Options o;
                   // Everything but eps stays at its default, so a refusal concerns this key. An
                   // unset key tests the default itself.
                   o.eps = c.mp2.lmp2_eps.value_or(o.eps);
                   return refused_if("[mp2] lmp2_eps", c.mp2.lmp2_eps,
                                     refuses([&] { local::validate(o, "lmp2"); }));
                 }});
    d.push_back({{"lmp2-direct"}, [](const Config& c) {
                   local::AmplitudeLmp2Options o;
                   o.pair_gate_cal = c.mp2.direct_gate_cal;
                   return refused_if("[mp2] direct_gate_cal", c.mp2.direct_gate_cal,
                                     refuses([&] { local::validate(o, "lmp2-direct"); }));
                 }});
    // Each integral-direct key on its own over the method's defaults.
    using DirectKey = std::pair<const char*, std::optional<double> Mp2Cfg::*>;
    // Pairs each key name with its member of Mp2Cfg, so one check serves all five. The loop
    // variable is captured by value below, because the stored function outlives the loop.
    for (const DirectKey& k : {DirectKey{"direct_aux_radius", &Mp2Cfg::direct_aux_radius},
                              DirectKey{"direct_virt_radius", &Mp2Cfg::direct_virt_radius},
                              DirectKey{"direct_ao_tail", &Mp2Cfg::direct_ao_tail},
                              DirectKey{"direct_schwarz_skip", &Mp2Cfg::direct_schwarz_skip},
                              DirectKey{"direct_virt_schwarz_kappa",
                                        &Mp2Cfg::direct_virt_schwarz_kappa}}) {
      d.push_back({{"lmp2-direct"}, [k](const Config& c) {
                     const std::optional<double>& v = c.mp2.*(k.second);
                     if (!v) return std::optional<Refused>{};
                     local::Lmp2DirectConfig l;
                     const std::string_view name = k.first;
                     // This chain copies the value into the matching setting. A key added to the
                     // loop needs a line here too; without it the defaults would be validated and
                     // the value would pass untested.
                     if (name == "direct_aux_radius") l.aux_radius_bohr = *v;
                     if (name == "direct_virt_radius") l.virt_radius_bohr = *v;
                     if (name == "direct_ao_tail") l.ao_tail = *v;
                     if (name == "direct_schwarz_skip") l.schwarz_skip = *v;
                     if (name == "direct_virt_schwarz_kappa") l.virt_schwarz_kappa = *v;
                     return refused_if(std::string("[mp2] ") + k.first, v,
                                       refuses([&] { local::validate(l); }));
                   }});
    }
    // The Laplace quadrature has tables for a few sizes only.
    d.push_back({{"laplace-mp2", "laplace-sos-mp2"}, [](const Config& c) {
                   const auto& n = c.mp2.n_quad;
                   // A size without a table comes back as an empty set of rows, which counts as
                   // refused. The leading n && keeps an unset key from being dereferenced.
                   return refused_if("[mp2] n_quad", n,
                                     n && quadrature::minimax_rows(static_cast<std::size_t>(*n))
                                              .empty());
                 }});
    d.push_back({{"att-rimp2"}, [](const Config& c) {
                   mp2::AttenuatedMp2Config a;
                   // The key is in 1/Å and the method's setting in 1/bohr, so the value is
                   // converted before it is tested, as validate works on the method's own unit.
                   // The message still shows the number as written.
                   a.omega = c.mp2.omega.value_or(0.0) * core::kSettingPerAngstromToPerBohr;
                   return refused_if("[mp2] omega", c.mp2.omega,
                                     refuses([&] { mp2::validate(a); }));
                 }});
    // The range-separated split: omega 0 is the plain-MP2 limit, a negative width
    // flips the sign of the split; a terf cutoff must be a length.
    d.push_back({{"rs-mp2-rpa"}, [](const Config& c) {
                   const auto& w = c.mp2.omega;
                   // The terf split derives its width from r0 and names omega as ignored.
                   const bool bad_omega = c.mp2.attenuator != "terf" && w &&
                                          !(std::isfinite(*w) && *w >= 0.0);
                   // omega is answered before r0, so a file with both out of range is told of
                   // omega first.
                   if (auto r = refused_if("[mp2] omega", w, bad_omega))
                     return r;
                   // The cutoff is read by the terf split alone, and not beside a sweep.
                   const auto& r0 = c.mp2.r0;
                   const bool read = c.mp2.attenuator == "terf" && !c.mp2.r0_sweep;
                   // With terf and no sweep, r0 = 0 is refused. With erf the same value passes
                   // here and is named as unread by input_notices instead.
                   return refused_if("[mp2] r0", r0,
                                     read && r0 && !(std::isfinite(*r0) && *r0 > 0.0));
                 }});
    // Each cutoff must be a length; their order is the driver's test, in its own words
    // ("r0_nonbonded must be > r0_bonded"), before the reference SCF.
    d.push_back({{"scs-mp2-2terfc"}, [](const Config& c) -> std::optional<Refused> {
                   auto length = [](double x) { return std::isfinite(x) && x > 0.0; };
                   const auto& b = c.mp2.r0_bonded;
                   const auto& nb = c.mp2.r0_nonbonded;
                   // A cutoff left unset is skipped, not refused. Only the first bad one is
                   // returned, so a second is reported on the next attempt.
                   if (b && !length(*b)) return Refused{"[mp2] r0_bonded", schema::shown_value(*b)};
                   if (nb && !length(*nb))
                     return Refused{"[mp2] r0_nonbonded", schema::shown_value(*nb)};
                   return std::nullopt;
                 }});
    d.push_back({{"mp2-v"}, [](const Config& c) -> std::optional<Refused> {
                   const Mp2Cfg& m = c.mp2;
                   // Copies a single key into an otherwise default Mp2Cfg and tests that. It is
                   // generic over the member pointer because the keys have different types,
                   // floating-point for the damping and integer for the grid sizes.
                   auto one = [&](auto member) {
                     Mp2Cfg only;
                     only.*member = m.*member;
                     // omega's test depends on the attenuator it goes with.
                     only.mp2v_attenuator = m.mp2v_attenuator;
                     return mp2v_refuses(only);
                   };
                   // Presence is tested before one is called, so defaults are not validated on
                   // behalf of an unset key, and the dereference in the result is sound. The order
                   // of these tests decides which of several bad keys is named.
                   if (m.mp2v_r0 && one(&Mp2Cfg::mp2v_r0))
                     return Refused{"[mp2] mp2v_r0", schema::shown_value(*m.mp2v_r0)};
                   if (m.mp2v_b && one(&Mp2Cfg::mp2v_b))
                     return Refused{"[mp2] mp2v_b", schema::shown_value(*m.mp2v_b)};
                   if (m.mp2v_c && one(&Mp2Cfg::mp2v_c))
                     return Refused{"[mp2] mp2v_c", schema::shown_value(*m.mp2v_c)};
                   if (m.mp2v_omega && one(&Mp2Cfg::mp2v_omega))
                     return Refused{"[mp2] mp2v_omega", schema::shown_value(*m.mp2v_omega)};
                   if (m.mp2v_nlc_n_radial && one(&Mp2Cfg::mp2v_nlc_n_radial))
                     return Refused{"[mp2] mp2v_nlc_n_radial",
                                    schema::shown_value(*m.mp2v_nlc_n_radial)};
                   if (m.mp2v_nlc_n_angular && one(&Mp2Cfg::mp2v_nlc_n_angular))
                     return Refused{"[mp2] mp2v_nlc_n_angular",
                                    schema::shown_value(*m.mp2v_nlc_n_angular)};
                   return std::nullopt;
                 }});
    d.push_back({{"wb97x-l-v"}, [](const Config& c) -> std::optional<Refused> {
                   for (const auto& [key, member] :
                        {std::pair{"lambda", &DftCfg::lambda},
                         std::pair{"omega", &DftCfg::omega}}) {
                     const std::optional<double>& v = c.dft.*member;
                     if (!v) continue;
                     // A fresh set of options for each key keeps the other at its default, so a
                     // bad omega cannot make lambda look refused.
                     cc::Wb97xLvOptions o;
                     (std::string_view(key) == "lambda" ? o.lambda : o.omega) = *v;
                     if (refuses([&] { cc::validate(o); }))
                       return Refused{std::string("[dft] ") + key, schema::shown_value(*v)};
                   }
                   return std::nullopt;
                 }});
    // No update would leave the mean-field energies in place, reported as converged:
    // refused where the eigenvalues are iterated.
    d.push_back({{"gw"}, [](const Config& c) {
                   const auto m = gw_method_of(c);
                   // Testing m first covers an unknown method word. With no method written the run
                   // is G0W0, so max_ev_iter = 0 passes here and is merely named as unread.
                   const bool iterates =
                       m && (*m == gw::GwMethod::EvGw0 || *m == gw::GwMethod::EvGw);
                   const auto& n = c.gw.max_ev_iter;
                   return refused_if("[gw] max_ev_iter", n, iterates && n && *n == 0);
                 }});
    return d;
  }();
  return table;
}

// The domain text the schema declares for a key ("[mp2] c_os").
std::string domain_text(const std::string& key) {
  // Builds the whole key list on each call, which is acceptable because it happens only when a
  // value is refused. Root rows have an empty section and so do not match a real key; a key
  // without a match gives an empty text.
  for (const InputKey& k : input_keys())
    if ("[" + k.section + "] " + k.key == key) return k.domain;
  return {};
}

// The first value outside the domain of the method the run's kind reads it with, as a
// reading failure at the value; `written` and `at` are the keys the file writes and
// where their values stand.
std::optional<schema::ReadFailure> kind_domain_failure(const Config& c,
                                                       const std::vector<std::string>& written,
                                                       const std::vector<schema::Span>& at) {
  const std::string& kind = c.method.kind;
  // The kinds checked here run task "energy" only; a refused kind or task is reported
  // by the command right after.
  if (c.method.task != "energy" || !runs(kind, c.method.task)) return std::nullopt;
  // Stops at the first refusal in table order, so a file with several bad values is corrected one
  // message at a time.
  for (const KindDomain& k : kind_domains()) {
    if (!listed(k.kinds, kind)) continue;
    const std::optional<Refused> r = k.refused(c);
    if (!r) continue;
    schema::Span span;
    // written and at run in parallel, entry i of one belonging to entry i of the other, and the
    // bound respects the shorter. If the key is not found, the default span remains and the
    // failure has no position of its own.
    for (std::size_t i = 0; i < written.size() && i < at.size(); ++i)
      if (written[i] == r->key) span = at[i];
    // For c_os = 12.5 the message reads: [mp2] c_os = 12.5: outside the key's domain for
    // method.kind = "scs-mp2": finite, ≥ 0 and ≤ 10.
    return schema::ReadFailure{r->key + " = " + r->value +
                                   ": outside the key's domain for method.kind = " +
                                   core::quoted(kind) + ": " + domain_text(r->key),
                               span};
  }
  return std::nullopt;
}

}  // namespace

// Works in two passes: the records give the rows, then the rules of declared_uses give the read-by
// column. Records are listed by hand, nested ones included, so one left out is missing from the
// reference though the reader accepts its keys.
std::vector<InputKey> input_keys() {
  using records::append_keys;
  using records::record_of;
  using records::Tag;
  std::vector<InputKey> out;
  append_keys(out, "", record_of(Tag<Config>{}));
  append_keys(out, "molecule", record_of(Tag<MoleculeCfg>{}));
  append_keys(out, "basis", record_of(Tag<BasisCfg>{}));
  append_keys(out, "method", record_of(Tag<MethodCfg>{}));
  append_keys(out, "scf", record_of(Tag<ScfCfg>{}));
  append_keys(out, "scf.cosx_grid", record_of(Tag<CosxGridCfg>{}));
  append_keys(out, "scf.ladder", record_of(Tag<LadderRungCfg>{}));
  append_keys(out, "mp2", record_of(Tag<Mp2Cfg>{}));
  append_keys(out, "optimize", record_of(Tag<OptimizeCfg>{}));
  append_keys(out, "frequencies", record_of(Tag<FrequenciesCfg>{}));
  append_keys(out, "rpa", record_of(Tag<RpaCfg>{}));
  append_keys(out, "gw", record_of(Tag<GwCfg>{}));
  append_keys(out, "dft", record_of(Tag<DftCfg>{}));
  append_keys(out, "memory", record_of(Tag<MemoryCfg>{}));
  append_keys(out, "external_potential", record_of(Tag<ExternalPotentialCfg>{}));
  append_keys(out, "external_potential.point_charges", record_of(Tag<PointChargeCfg>{}));
  append_keys(out, "cosmo", record_of(Tag<pcm::CosmoConfig>{}));
  append_keys(out, "tddft", record_of(Tag<TddftCfg>{}));
  for (InputKey& k : out) {
    // A nested table's keys are read where the key that holds the table is read.
    std::string holder = "[" + k.section + "] " + k.key;
    // Without this the key radial would be looked up as "[scf.cosx_grid] radial", which has no
    // rule. All keys of a nested table share the text of the key that holds it.
    if (k.section == "scf.cosx_grid") holder = "[scf] cosx_grid";
    if (k.section == "scf.ladder") holder = "[scf] ladder";
    if (k.section == "external_potential.point_charges")
      holder = "[external_potential] point_charges";
    // Root rows name whole sections, which have no rule; their read_by stays empty.
    if (k.section.empty()) continue;
    // A missing rule leaves the column empty here, so building the reference does not fail on it;
    // key_use is where a missing rule is caught.
    if (const Declared* d = declared(holder)) k.read_by = d->read_by;
  }
  return out;
}

// Judges only the budget in force. When budget_gb is set, a bad three_index_budget_gb passes here,
// in line with its rule in declared_uses, which calls it unread. With neither key set there is
// nothing to test and detection is automatic.
std::optional<std::string> check_memory_budget(const MemoryCfg& memory) {
  double value = 0.0;
  std::string_view label;
  if (memory.budget_gb) {
    value = *memory.budget_gb;
    label = "budget_gb";
  } else if (memory.three_index_budget_gb) {
    value = *memory.three_index_budget_gb;
    label = "three_index_budget_gb (budget_gb)";
  } else {
    return std::nullopt;
  }
  const std::string shown = core::shortest(value);
  // Comes before the conversion to bytes so that NaN, infinity, 0 and negative values get their
  // own explanation instead of the one about rounding.
  if (!(std::isfinite(value) && value > 0.0)) {
    return "[memory] " + std::string(label) + " = " + shown +
           " is not a usable budget: it must be finite and > 0. A non-positive or NaN value "
           "resolves to 0 bytes, which quelix treats as \"unset\" and replaces with 0.8 x "
           "available RAM \u2014 the opposite of what you asked for. Remove the key to request "
           "auto-detection explicitly.";
  }
  // A positive value can still be too small: 1e-10 GiB is about 0.1 byte and becomes 0, while 1e-9
  // GiB is about 1.07 bytes.
  if (core::MemoryBudget::from_gib(value).automatic()) {
    return "[memory] " + std::string(label) + " = " + shown +
           " rounds to 0 bytes, which quelix treats as \"unset\" and replaces with 0.8 x "
           "available RAM \u2014 the opposite of what you asked for. Use a value of at least "
           "1e-9 GiB, or remove the key to request auto-detection.";
  }
  return std::nullopt;
}


// Returns finished lines and prints nothing, so the caller decides where they go. Warnings follow
// the order in which the reader listed the keys; the fitting-set notice comes last.
std::vector<std::string> input_notices(const Config& config,
                                       const std::vector<std::string>& written) {
  std::vector<std::string> out;
  // A kind or task the command does not run is refused right after: no key is named.
  const bool runnable = runs(config.method.kind, config.method.task);
  // Both branches yield a vector by value, so the loop runs over a copy that lives until the loop
  // ends. For a kind or task that does not run, that copy is empty.
  for (const std::string& key : runnable ? written : std::vector<std::string>{}) {
    const Declared* d = declared(key);
    // The written list may hold names without a rule; they are passed over, not treated as errors.
    if (d == nullptr) continue;
    const KeyUse use = d->use(Run{config, config.method.kind, config.method.task});
    if (use.state == KeyUse::State::Unread) out.push_back("warning: " + key + " " + use.why + "\n");
  }
  if (auto notice = default_aux_notice(config)) out.push_back(std::move(*notice));
  return out;
}

// Checks in a fixed order and stops at the first failure: encoding, syntax and records, memory
// budget, then domains tied to the method. On failure error is set and config stays empty, while
// warnings and written keys gathered so far remain in the result.
LoadResult load_config_text(std::string_view text, const std::string& path) {
  LoadResult result;
  // Comes first because the parser and the messages that quote the text both work on it as UTF-8.
  if (!schema::valid_utf8(text)) {
    result.error =
        "cannot read config file " + core::quoted(path) + ": stream did not contain valid UTF-8";
    return result;
  }
  std::vector<schema::Span> written_at;
  // The context holds pointers to these three lists, so they must live through the whole read. The
  // reader fills written and written_at side by side, and kind_domain_failure needs them to place
  // its message.
  schema::Context ctx{&result.warnings, &result.written, &written_at};
  Config config;
  try {
    const toml::table root = schema::parse_document(text);
    // The root table has no position of its own: a missing section is reported bare.
    schema::read_table(root, records::record_of(records::Tag<Config>{}), config, ctx,
                       schema::Span{});
  } catch (const schema::ReadFailure& failure) {
    result.error = path + ": " + schema::render_failure(text, failure);
    return result;
  }
  // This message has no position in the text, so it is joined to the path directly and not passed
  // through render_failure.
  if (auto message = check_memory_budget(config.memory)) {
    result.error = path + ": " + *message;
    return result;
  }
  // Must follow the read of the whole file: the kind, and settings such as the attenuator that go
  // with a value, may stand after the value itself.
  if (auto failure = kind_domain_failure(config, result.written, written_at)) {
    result.error = path + ": " + schema::render_failure(text, *failure);
    return result;
  }
  // Set only after every check has passed, so a config in the result means that the input was
  // accepted.
  result.config = std::move(config);
  return result;
}

namespace {

// Reads a whole input file through the one bounded, non-blocking reader of every
// input path; on failure returns why.
std::optional<std::string> read_file(const std::string& path, std::string& out) {
  // On failure out is left untouched and the reason is returned; an empty return value means
  // success, so callers test for a reason, not for a result.
  core::ValueOrMessage<std::string> bytes = core::read_input_bytes(path);
  if (!bytes) return bytes.message();
  out = std::move(bytes).value();
  return std::nullopt;
}

}  // namespace

// Separates failures of the file system from those of the content: a file that cannot be read ends
// here, everything else is reported by load_config_text, which uses the path only in its messages.
LoadResult load_config(const std::string& path) {
  std::string text;
  if (auto why = read_file(path, text)) {
    LoadResult result;
    result.error = "cannot read config file " + core::quoted(path) + ": " + *why;
    return result;
  }
  return load_config_text(text, path);
}

DriverConfig load_driver_config(const std::string& path, bool verbose_flag) {
  LoadResult loaded = load_config(path);
  // Printed before the result is tested, so warnings collected up to a failure reach the user
  // along with the error line.
  for (const std::string& w : loaded.warnings) core::warn(w);
  DriverConfig out;
  if (!loaded.ok()) {
    out.error_line = "error: " + loaded.error + "\n";
    return out;
  }
  // Comes after the test for success, since the rules need a complete Config, and before the move
  // below, which takes the configuration out of loaded.
  for (const std::string& line : input_notices(*loaded.config, loaded.written))
    core::write_stderr(line);
  out.config = std::move(loaded.config);
  // The flag can switch verbose output on but not off: a file with verbose = true stays verbose
  // without it.
  out.config->scf.verbose = out.config->scf.verbose || verbose_flag;
  return out;
}

}  // namespace quelix::cli
