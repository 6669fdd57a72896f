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
#include "quelix/scf/validate.hpp"
#include "schema.hpp"

namespace quelix::cli {

std::string default_task() {
  return "energy";
}

namespace schema {

// The records of the input file. Field order is declaration order: it is the
// order of the array form and of the expected-key lists in messages.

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
  std::string out = "finite, " + std::string(lower);
  if (upper) out += " and ≤ " + core::shortest(*upper);
  if (!unit.empty()) out += " (" + std::string(unit) + ")";
  return out;
}

const std::string kNeverMet = "0 is never met: the SCF runs to max_iter and ends unconverged";

// [gw] qp_mos: exactly two indices. A longer list would be read as its first two, a
// window the user did not write.
Field<GwCfg> qp_mos_field() {
  using Window = std::array<std::uint64_t, 2>;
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

const Record<MoleculeCfg>& record_of(Tag<MoleculeCfg>) {
  static const Record<MoleculeCfg> r{
      "MoleculeCfg",
      {required("xyz", &MoleculeCfg::xyz), defaulted("charge", &MoleculeCfg::charge),
       defaulted("multiplicity", &MoleculeCfg::multiplicity)}};
  return r;
}

const Record<BasisCfg>& record_of(Tag<BasisCfg>) {
  static const Record<BasisCfg> r{"BasisCfg",
                                  {opt("name", &BasisCfg::name), opt("path", &BasisCfg::path)}};
  return r;
}

const Record<MethodCfg>& record_of(Tag<MethodCfg>) {
  static const Record<MethodCfg> r{
      "MethodCfg", {required("kind", &MethodCfg::kind), defaulted("task", &MethodCfg::task)}};
  return r;
}

const Record<CosxGridCfg>& record_of(Tag<CosxGridCfg>) {
  static const Record<CosxGridCfg> r{
      "CosxGridCfg",
      {required("radial", &CosxGridCfg::radial), required("angular", &CosxGridCfg::angular)}};
  return r;
}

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
                            opt("cosx_grid", &S::cosx_grid),
                            opt("cosx_overlap_fit", &S::cosx_overlap_fit),
                            opt("cosx_backend", &S::cosx_backend),
                            opt("cosx_screen_thresh", &S::cosx_screen_thresh),
                            opt("cosx_half_transform", &S::cosx_half_transform),
                            opt("df_j_aux", &S::df_j_aux),
                            opt("df_k_aux", &S::df_k_aux),
                            opt("level_shift", &S::level_shift,
                                shown<double>(scf_bound("≥ 0", scf::kMaxLevelShift, "hartree"))),
                            defaulted("mom_after_iter", &S::mom_after_iter),
                            defaulted("ladder", &S::ladder),
                            defaulted("verbose", &S::verbose)}}
                                 .in_section("[scf]");
  return r;
}

const Record<Mp2Cfg>& record_of(Tag<Mp2Cfg>) {
  using M = Mp2Cfg;
  static const Record<M> r = Record<M>{"Mp2Cfg",
                           {opt("auxbasis", &M::auxbasis),
                            defaulted("frozen_core", &M::frozen_core),
                            opt("omega", &M::omega),
                            opt("lmp2_eps", &M::lmp2_eps),
                            opt("direct_aux_radius", &M::direct_aux_radius),
                            opt("direct_virt_radius", &M::direct_virt_radius),
                            opt("direct_ao_tail", &M::direct_ao_tail),
                            opt("direct_schwarz_skip", &M::direct_schwarz_skip,
                                shown<double>("finite, ≤ 0.001 (a larger threshold drops "
                                            "integrals the energy needs); ≤ 0 skips none")),
                            opt("direct_batch_merge", &M::direct_batch_merge,
                                shown<std::uint64_t>("any; 0 and 1: one batch per atom")),
                            opt("direct_gate_cal", &M::direct_gate_cal),
                            opt("direct_virt_schwarz_kappa", &M::direct_virt_schwarz_kappa,
                                shown<double>("finite, ≥ 0; 0 keeps every virtual candidate, as "
                                            "unset")),
                            // TOML has no null: plain MP2 is the key left out, which the
                            // refusal says in the file's own terms.
                            opt("kappa", &M::kappa,
                                refusing<double>("finite, > 0; leave the key out for plain MP2",
                                                 [](const double& x) {
                                                   return std::isfinite(x) && x > 0.0;
                                                 })),
                            opt("c_os", &M::c_os),
                            opt("c_ss", &M::c_ss),
                            opt("n_quad", &M::n_quad),
                            opt("sos_formulation", &M::sos_formulation),
                            opt("domain_cutoff_bohr", &M::domain_cutoff_bohr),
                            opt("formulation", &M::formulation),
                            opt("attenuator", &M::attenuator),
                            opt("r0", &M::r0),
                            opt("r0_sweep", &M::r0_sweep),
                            opt("r0_bonded", &M::r0_bonded),
                            opt("r0_nonbonded", &M::r0_nonbonded),
                            opt("mp2v_r0", &M::mp2v_r0),
                            opt("mp2v_b", &M::mp2v_b),
                            opt("mp2v_c", &M::mp2v_c),
                            opt("mp2v_attenuator", &M::mp2v_attenuator),
                            opt("mp2v_omega", &M::mp2v_omega),
                            opt("mp2v_vv10_damping", &M::mp2v_vv10_damping),
                            opt("mp2v_nlc_n_radial", &M::mp2v_nlc_n_radial),
                            opt("mp2v_nlc_n_angular", &M::mp2v_nlc_n_angular)}}
                                 .in_section("[mp2]");
  return r;
}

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

const Record<GwCfg>& record_of(Tag<GwCfg>) {
  using G = GwCfg;
  static const Record<G> r = Record<G>{
      "GwCfg",
      {opt("method", &G::method), qp_mos_field(),
       // No update would leave the mean-field energies in place, reported as converged.
       opt("max_ev_iter", &G::max_ev_iter,
           refusing<std::uint64_t>("≥ 1 (0 would report the mean-field energies as converged "
                                   "quasiparticle energies)",
                                   [](const std::uint64_t& n) { return n >= 1; })),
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
       opt("scissor", &G::scissor)}}.in_section("[gw]");
  return r;
}

const Record<DftCfg>& record_of(Tag<DftCfg>) {
  using D = DftCfg;
  static const Record<D> r =
      Record<D>{"DftCfg",
                {opt("functional", &D::functional), opt("lambda", &D::lambda),
                 opt("omega", &D::omega), opt("grid_prune", &D::grid_prune)}}
          .in_section("[dft]");
  return r;
}

const Record<MemoryCfg>& record_of(Tag<MemoryCfg>) {
  static const Record<MemoryCfg> r{
      "MemoryCfg",
      {opt("budget_gb", &MemoryCfg::budget_gb),
       opt("three_index_budget_gb", &MemoryCfg::three_index_budget_gb)}};
  return r;
}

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
  static const Record<E> r{"ExternalPotentialCfg",
                           {defaulted("point_charges", &E::point_charges), opt("field", &E::field)},
                           /*lenient=*/true,
                           /*short_array_ok=*/false,
                           "[external_potential]"};
  return r;
}

// s_matrix_kind: a variant name, or a table holding one variant name whose
// value is an empty table.
pcm::SMatrixKind read_s_matrix_kind(const toml::node& node) {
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
  const auto entry = *table->begin();  // a pair of references into the table
  const toml::key& key = entry.first;
  const toml::node& value = entry.second;
  const pcm::SMatrixKind kind = by_name(key.str(), span_of(key.source()));
  const toml::table* payload = value.as_table();
  if (!payload) {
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

const Record<pcm::CosmoConfig>& record_of(Tag<pcm::CosmoConfig>) {
  using C = pcm::CosmoConfig;
  static const Record<C> r{
      "CosmoConfig",
      {required("epsilon", &C::epsilon), defaulted("radius_scale", &C::radius_scale),
       defaulted("lebedev_order", &C::lebedev_order),
       Field<C>{
           "s_matrix_kind", {}, Absent::Default, [](const toml::node& n, C& c, const Context&) {
             c.s_matrix_kind = read_s_matrix_kind(n);
           }}}};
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

const Record<Config>& record_of(Tag<Config>) {
  static const Record<Config> r{
      "Config",
      {required("molecule", &Config::molecule), required("basis", &Config::basis),
       required("method", &Config::method), defaulted("scf", &Config::scf),
       defaulted("mp2", &Config::mp2), defaulted("optimize", &Config::optimize),
       defaulted("frequencies", &Config::frequencies), defaulted("rpa", &Config::rpa),
       defaulted("gw", &Config::gw), defaulted("dft", &Config::dft),
       defaulted("memory", &Config::memory),
       defaulted("external_potential", &Config::external_potential), opt("cosmo", &Config::cosmo),
       defaulted("tddft", &Config::tddft)}};
  return r;
}

template <class R>
void append_keys(std::vector<InputKey>& out, std::string section, const Record<R>& record) {
  for (const Field<R>& f : record.fields) {
    std::string shown;
    switch (f.absent) {
      case Absent::Required: shown = "required"; break;
      case Absent::Unset: shown = "unset"; break;
      case Absent::Default: shown = f.shown_default; break;
    }
    out.push_back({section, std::string(f.key), std::string(f.alias), f.type, shown, f.domain,
                   f.checked_on_load});
  }
}

}  // namespace schema

namespace {

// Which method kinds read a key. A written key that the run's kind does not read is
// reported, with the key the kind reads in its place.
struct KeyReaders {
  std::string_view key;                                // "[dft] functional"
  std::vector<std::string_view> kinds;                 // the kinds that read it
  std::vector<std::string_view> quiet;                 // kinds that report it themselves
  std::string_view (*instead)(std::string_view kind);  // the key read in its place
};

// The key that names the reference functional of a kind; "" for a Hartree-Fock kind.
std::string_view functional_key_of(std::string_view kind) {
  if (kind == "ksdft") return "[dft] functional";
  if (kind == "tda" || kind == "tddft") return "[tddft] xc";
  if (kind == "gw" || kind == "pdep-rpa" || kind == "tdhf-static-polarizability")
    return "[rpa] xc";
  return {};
}

const std::vector<KeyReaders>& key_readers() {
  static const std::vector<KeyReaders> readers = {
      {"[dft] functional", {"ksdft", "uhf", "rohf"}, {"wb97x-l-v"}, functional_key_of},
      {"[tddft] xc", {"tda", "tddft"}, {}, functional_key_of},
      {"[rpa] xc", {"pdep-rpa", "gw", "tdhf-static-polarizability"}, {}, functional_key_of},
      {"[tddft] n_roots", {"tda", "tddft"}, {}, nullptr},
      {"[tddft] c_hf", {"tda", "tddft"}, {}, nullptr},
      {"[dft] lambda", {"wb97x-l-v"}, {}, nullptr},
      {"[dft] omega", {"wb97x-l-v"}, {}, nullptr},
  };
  return readers;
}

bool is_one_of(std::string_view word, const std::vector<std::string_view>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool written_key(const std::vector<std::string>& written, std::string_view key) {
  return std::find(written.begin(), written.end(), key) != written.end();
}

// The kinds whose correlated or response step fits with [mp2] auxbasis, and those that
// fit with [rpa] auxbasis.
const std::vector<std::string_view> kMp2AuxKinds = {
    "rimp2",       "mp3",        "oo-rimp2", "att-rimp2", "mp2-v",     "scs-mp2",
    "scs-mp2-2terfc", "laplace-mp2", "laplace-sos-mp2", "lmp2", "lmp2-direct", "rs-mp2-rpa",
    "ccsd",        "linlccd",    "wb97x-l-v", "b2plyp",   "dsd-pbep86", "tda",
    "tddft"};
const std::vector<std::string_view> kRpaAuxKinds = {"pdep-rpa", "gw", "bse-tda",
                                                    "tdhf-static-polarizability"};

bool same_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

// The default fitting set where the orbital basis is not cc-pVDZ (or is read from a file).
std::optional<std::string> default_aux_notice(const Config& config) {
  if (config.basis.name && same_ignoring_case(*config.basis.name, "cc-pvdz")) return std::nullopt;
  const std::string& kind = config.method.kind;
  const bool mp2 = is_one_of(kind, kMp2AuxKinds);
  if (!mp2 && !is_one_of(kind, kRpaAuxKinds)) return std::nullopt;
  if ((mp2 ? config.mp2.auxbasis : config.rpa.auxbasis).has_value()) return std::nullopt;
  return "[quelix] RI fitting set: " + core::ri_auxbasis_or_default(std::nullopt) +
         " (the default for every orbital basis; set " + (mp2 ? "[mp2]" : "[rpa]") +
         " auxbasis to choose another)\n";
}


// The kinds a key's declaration names as its readers, as the input reference's "read by"
// column lists them; "" where the key declares none.
std::string declared_readers(const std::string& key) {
  const std::vector<std::string_view>* kinds = nullptr;
  for (const KeyReaders& r : key_readers())
    if (r.key == key) kinds = &r.kinds;
  if (key == "[mp2] auxbasis") kinds = &kMp2AuxKinds;
  if (key == "[rpa] auxbasis") kinds = &kRpaAuxKinds;
  if (!kinds) return {};
  std::string out;
  for (const std::string_view kind : *kinds) out += (out.empty() ? "" : ", ") + std::string(kind);
  return out;
}

}  // namespace

std::vector<InputKey> input_keys() {
  using schema::append_keys;
  using schema::record_of;
  using schema::Tag;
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
  for (InputKey& k : out) k.read_by = declared_readers("[" + k.section + "] " + k.key);
  return out;
}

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
  if (!(std::isfinite(value) && value > 0.0)) {
    return "[memory] " + std::string(label) + " = " + shown +
           " is not a usable budget: it must be finite and > 0. A non-positive or NaN value "
           "resolves to 0 bytes, which quelix treats as \"unset\" and replaces with 0.8 x "
           "available RAM \u2014 the opposite of what you asked for. Remove the key to request "
           "auto-detection explicitly.";
  }
  if (core::MemoryBudget::from_gib(value).automatic()) {
    return "[memory] " + std::string(label) + " = " + shown +
           " rounds to 0 bytes, which quelix treats as \"unset\" and replaces with 0.8 x "
           "available RAM \u2014 the opposite of what you asked for. Use a value of at least "
           "1e-9 GiB, or remove the key to request auto-detection.";
  }
  return std::nullopt;
}


std::vector<std::string> input_notices(const Config& config,
                                       const std::vector<std::string>& written) {
  std::vector<std::string> out;
  const std::string& kind = config.method.kind;
  const std::string kind_text = "method.kind = " + core::quoted(kind);
  for (const KeyReaders& r : key_readers()) {
    // uhf and rohf read the functional for their geometry tasks only (UKS, ROKS there).
    const bool hf_energy = (kind == "uhf" || kind == "rohf") &&
                           config.method.task == "energy" && r.key == "[dft] functional";
    const bool reads = is_one_of(kind, r.kinds) && !hf_energy;
    if (!written_key(written, r.key) || reads || is_one_of(kind, r.quiet)) continue;
    std::string line = "warning: " + std::string(r.key) + " is not read by " + kind_text;
    if (r.instead) {
      const std::string_view instead = r.instead(kind);
      line += hf_energy         ? std::string(" with task = \"energy\"; its optimize and "
                                                "frequencies tasks run UKS/ROKS with it")
              : instead.empty() ? std::string(": its reference is Hartree-Fock")
                              : "; it reads " + std::string(instead);
    }
    out.push_back(line + "\n");
  }
  // The built-in ladder of kind "rhf" sets each rung's iteration cap and level shift.
  if (kind == "rhf" && config.method.task == "energy" && config.scf.ladder.empty()) {
    for (const std::string_view key : {"[scf] max_iter", "[scf] level_shift"}) {
      if (!written_key(written, key)) continue;
      out.push_back("warning: " + std::string(key) + " is not read by " + kind_text +
                    ": its built-in SCF ladder sets each rung's value; write the rungs in "
                    "[[scf.ladder]] to choose it\n");
    }
  }
  if (!config.scf.ladder.empty() && kind != "rhf" && kind != "ksdft") {
    out.push_back("warning: [scf] ladder is not read by " + kind_text +
                  "; only method.kind = \"rhf\" and \"ksdft\" run [[scf.ladder]] rungs\n");
  }
  for (const auto& [section, task] : {std::pair{"[optimize] ", "optimize"},
                                      std::pair{"[frequencies] ", "frequencies"}}) {
    if (config.method.task == task) continue;
    for (const std::string& key : written) {
      if (key.rfind(section, 0) != 0) continue;
      out.push_back("warning: " + key + " is not read by method.task = " +
                    core::quoted(config.method.task) + "; it applies to task = \"" + task +
                    "\"\n");
    }
  }
  if (auto notice = default_aux_notice(config)) out.push_back(std::move(*notice));
  return out;
}

LoadResult load_config_text(std::string_view text, const std::string& path) {
  LoadResult result;
  if (!schema::valid_utf8(text)) {
    result.error =
        "cannot read config file " + core::quoted(path) + ": stream did not contain valid UTF-8";
    return result;
  }
  schema::Context ctx{&result.warnings, &result.written};
  Config config;
  try {
    const toml::table root = schema::parse_document(text);
    // The root table has no position of its own: a missing section is reported bare.
    schema::read_table(root, schema::record_of(schema::Tag<Config>{}), config, ctx, schema::Span{});
  } catch (const schema::ReadFailure& failure) {
    result.error = path + ": " + schema::render_failure(text, failure);
    return result;
  }
  if (auto message = check_memory_budget(config.memory)) {
    result.error = path + ": " + *message;
    return result;
  }
  result.config = std::move(config);
  return result;
}

namespace {

// Reads a whole input file through the one bounded, non-blocking reader of every
// input path; on failure returns why.
std::optional<std::string> read_file(const std::string& path, std::string& out) {
  core::ValueOrMessage<std::string> bytes = core::read_input_bytes(path);
  if (!bytes) return bytes.message();
  out = std::move(bytes).value();
  return std::nullopt;
}

}  // namespace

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
  for (const std::string& w : loaded.warnings) core::warn(w);
  DriverConfig out;
  if (!loaded.ok()) {
    out.error_line = "error: " + loaded.error + "\n";
    return out;
  }
  for (const std::string& line : input_notices(*loaded.config, loaded.written))
    core::write_stderr(line);
  out.config = std::move(loaded.config);
  out.config->scf.verbose = out.config->scf.verbose || verbose_flag;
  return out;
}

}  // namespace quelix::cli
