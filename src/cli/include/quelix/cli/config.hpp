#pragma once
// The TOML input of the command-line program: one record per section, with
// the defaults of absent keys as member initialisers, and the loader that
// reads and checks a file into them.
//
// Every optional<...> field is "unset when absent": it holds a value only
// when the key is written in the file. Plain fields are required or carry
// the default shown.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelix/pcm/options.hpp"
#include "quelix/scf/config.hpp"

namespace quelix::cli {

// The default of [method] task.
std::string default_task();

// [molecule]
struct MoleculeCfg {
  std::string xyz;                 // XYZ file (angstrom), used as written (required)
  std::int32_t charge = 0;         // total charge
  std::uint64_t multiplicity = 1;  // 2S+1

  friend bool operator==(const MoleculeCfg&, const MoleculeCfg&) = default;
};

// [basis]
struct BasisCfg {
  std::optional<std::string> name;  // built-in basis set; wins over path
  std::optional<std::string> path;  // Gaussian-94 basis file

  friend bool operator==(const BasisCfg&, const BasisCfg&) = default;
};

// [method]
struct MethodCfg {
  std::string kind;                   // method kind, checked by the driver (required)
  std::string task = default_task();  // "energy", "optimize" or "frequencies"

  friend bool operator==(const MethodCfg&, const MethodCfg&) = default;
};

// [scf] cosx_grid
struct CosxGridCfg {
  std::uint32_t radial = 0;   // radial points per atom (required)
  std::uint32_t angular = 0;  // Lebedev order (required)

  friend bool operator==(const CosxGridCfg&, const CosxGridCfg&) = default;
};

// One [[scf.ladder]] rung; undeclared keys are skipped with a warning.
struct LadderRungCfg {
  std::optional<std::string> guess;           // "sad" or "hcore"; unset: SAD
  std::optional<double> level_shift;          // unset: base level shift
  std::optional<std::uint64_t> max_iter;      // unset: base iteration cap
  std::optional<std::string> df_j_aux;        // unset: base J auxiliary basis
  std::optional<std::string> df_k_aux;        // unset: base K auxiliary basis
  std::optional<std::uint64_t> stall_window;  // unset: no stall test
  std::optional<double> divergence_tol;       // unset: no divergence test
  bool restart = false;                       // start from the rung's own guess

  friend bool operator==(const LadderRungCfg&, const LadderRungCfg&) = default;
};

// [scf]
struct ScfCfg {
  std::uint64_t max_iter = scf::ScfDefaults::max_iter;        // iteration cap
  double energy_conv = scf::ScfDefaults::energy_conv;        // energy-change threshold, hartree
  double density_conv = scf::ScfDefaults::density_conv;      // density-change threshold
  std::uint64_t diis_size = scf::ScfDefaults::diis_size;     // DIIS history length
  std::optional<std::string> diis;                 // DIIS flavour word; unset: Pulay
  std::optional<double> diis_switch_thresh;        // ADIIS/EDIIS hand-over; unset: 0.1
  std::optional<double> smearing_sigma;            // smearing width, hartree; unset: none
  std::optional<std::string> guess;                // "hcore"/"Hcore": core guess; else SAD
  bool soscf = false;                              // second-order steps
  double integral_thresh = scf::ScfDefaults::integral_thresh;  // two-electron screening threshold
  std::optional<std::string> k_builder;            // "direct", "link" or "cosx"
  std::optional<CosxGridCfg> cosx_grid;            // COSX grid; unset: 50 x 110
  std::optional<bool> cosx_overlap_fit;            // unset: on
  std::optional<std::string> cosx_backend;         // "md3c1e" or "cosx-a"; unset: md3c1e
  std::optional<double> cosx_screen_thresh;        // md3c1e screen; unset: 1e-7
  std::optional<std::string> cosx_half_transform;  // "sparse" or "dense"; unset: sparse
  std::optional<std::string> df_j_aux;             // density-fitted J auxiliary basis
  std::optional<std::string> df_k_aux;             // density-fitted K auxiliary basis
  std::optional<double> level_shift;               // virtual level shift, hartree; unset: 0
  std::uint64_t mom_after_iter = 0;                // maximum-overlap start; 0: off
  std::vector<LadderRungCfg> ladder;               // user fallback ladder; empty: built-in
  bool verbose = false;                            // per-iteration progress

  friend bool operator==(const ScfCfg&, const ScfCfg&) = default;
};

// [mp2]; lengths in angstrom unless the key says bohr.
struct Mp2Cfg {
  std::optional<std::string> auxbasis;              // RI basis; unset: driver default
  std::uint64_t frozen_core = 0;                    // frozen lowest occupied orbitals
  std::optional<double> omega;                      // attenuation width, 1/angstrom
  std::optional<double> lmp2_eps;                   // local MP2 amplitude threshold
  std::optional<double> direct_aux_radius;          // lmp2-direct aux domain radius, bohr
  std::optional<double> direct_virt_radius;         // lmp2-direct virtual domain radius, bohr
  std::optional<double> direct_ao_tail;             // lmp2-direct AO tail threshold
  std::optional<double> direct_schwarz_skip;        // lmp2-direct Schwarz skip threshold
  std::optional<std::uint64_t> direct_batch_merge;  // lmp2-direct batch merge factor
  std::optional<double> direct_gate_cal;            // lmp2-direct pair-gate calibration
  std::optional<double> direct_virt_schwarz_kappa;  // lmp2-direct virtual Schwarz factor
  std::optional<double> kappa;                      // RI-MP2 regularisation
  std::optional<double> c_os;                       // opposite-spin scale
  std::optional<double> c_ss;                       // same-spin scale
  std::optional<std::uint64_t> n_quad;              // Laplace points (3, 5 or 7)
  std::optional<std::string> sos_formulation;       // "mo", "ao" or "ao-sparse"
  std::optional<double> domain_cutoff_bohr;         // ao-sparse domain cutoff, bohr
  std::optional<std::string> formulation;           // rs-mp2-rpa formulation
  std::optional<std::string> attenuator;            // rs-mp2-rpa attenuator ("erf", "terf")
  std::optional<double> r0;                         // rs-mp2-rpa terf cutoff, angstrom
  std::optional<std::vector<double>> r0_sweep;      // rs-mp2-rpa cutoffs, angstrom
  std::optional<double> r0_bonded;                  // scs-mp2-2terfc short cutoff, angstrom
  std::optional<double> r0_nonbonded;               // scs-mp2-2terfc long cutoff, angstrom
  std::optional<double> mp2v_r0;                    // MP2-V cutoff, angstrom
  std::optional<double> mp2v_b;                     // MP2-V VV10 b
  std::optional<double> mp2v_c;                     // MP2-V VV10 C
  std::optional<std::string> mp2v_attenuator;       // "terfc" or "erfc"
  std::optional<double> mp2v_omega;                 // MP2-V seam width, 1/angstrom
  std::optional<std::string> mp2v_vv10_damping;     // "terfc" or "none"
  std::optional<std::uint32_t> mp2v_nlc_n_radial;   // VV10 grid radial points (a 32-bit count)
  std::optional<std::uint32_t> mp2v_nlc_n_angular;  // VV10 grid angular points (a 32-bit count)

  friend bool operator==(const Mp2Cfg&, const Mp2Cfg&) = default;
};

// [optimize]
struct OptimizeCfg {
  std::optional<std::uint64_t> max_steps;  // unset: 100
  std::optional<double> g_max_thresh;      // hartree/bohr; unset: 4.5e-4
  std::optional<double> g_rms_thresh;      // hartree/bohr; unset: 3e-4
  std::optional<double> e_conv;            // hartree; unset: 1e-6
  std::optional<double> trust_radius;      // bohr; unset: 0.1

  friend bool operator==(const OptimizeCfg&, const OptimizeCfg&) = default;
};

// [frequencies]
struct FrequenciesCfg {
  std::optional<double> delta;  // displacement, bohr; unset: 0.005

  friend bool operator==(const FrequenciesCfg&, const FrequenciesCfg&) = default;
};

// [rpa]
struct RpaCfg {
  std::optional<std::string> auxbasis;               // RI basis; unset: "cc-pvdz-ri"
  std::uint64_t frozen_core = 0;                     // frozen lowest occupied orbitals
  std::optional<std::uint64_t> n_quad;               // frequency points; unset: driver value
  std::optional<std::string> quadrature;             // scheme word; unset: Gauss-Legendre
  std::optional<double> trunc_thresh;                // eigenpotential truncation
  std::optional<double> eigensolver_conv_thresh;     // also written davidson_conv_thresh
  std::optional<std::string> chi0_sparsity;          // response sparsity form
  std::optional<double> u0;                          // frequency scale
  bool run_diagnostics = false;                      // exact RI-dRPA reference too
  std::optional<std::string> export_eigpot_prefix;   // cube file prefix
  std::optional<std::uint64_t> export_eigpot_count;  // cube file count; unset: 10
  std::optional<double> cube_spacing;                // bohr; unset: 0.2
  std::optional<double> cube_margin;                 // bohr; unset: 4.0
  std::optional<std::string> export_npz;             // NPZ bundle path
  std::optional<bool> compute_esp;                   // bundle switches: unset counts as on
  std::optional<bool> compute_polarizability;
  std::optional<bool> compute_alpha_atomic;
  std::optional<bool> compute_electric_field;
  std::optional<bool> compute_density_matrix;
  std::optional<bool> compute_dipole;
  std::optional<bool> compute_hirshfeld_charges;
  std::optional<bool> compute_lowdin_charges;
  std::optional<bool> compute_mulliken_charges;
  std::optional<bool> compute_chelpg_charges;
  std::optional<bool> compute_resp_charges;
  std::optional<bool> compute_c6;
  std::optional<bool> allow_partial_npz;    // accept a bundle with gaps
  std::optional<std::string> c6_source;     // "ts", "pdep" or "mbd"
  std::optional<std::string> c6_partition;  // "becke" or "hirshfeld"
  std::optional<std::string> xc;            // Kohn-Sham reference functional

  friend bool operator==(const RpaCfg&, const RpaCfg&) = default;
};

// [gw]
struct GwCfg {
  std::optional<std::string> method;                   // flavour word; unset: G0W0
  std::optional<std::array<std::uint64_t, 2>> qp_mos;  // half-open MO window
  std::optional<std::uint64_t> max_ev_iter;            // unset: 20
  std::optional<double> ev_conv_thresh;                // unset: 1e-4
  std::optional<std::uint64_t> pade_npts;              // unset: solver default
  std::optional<double> qp_newton_damp;                // unset: 1.0
  std::optional<std::uint64_t> frozen_core;            // unset: [rpa] frozen_core
  std::optional<double> scissor;                       // hartree; unset: 0.0

  friend bool operator==(const GwCfg&, const GwCfg&) = default;
};

// [dft]
struct DftCfg {
  std::optional<std::string> functional;  // ksdft functional; unset: "LDA"
  std::optional<double> lambda;           // wb97x-l-v weight; unset: 0.6
  std::optional<double> omega;            // wb97x-l-v omega, 1/bohr; unset: 0.1
  std::optional<std::string> grid_prune;  // XC grid pruning word; unset: none

  friend bool operator==(const DftCfg&, const DftCfg&) = default;
};

// [memory], in GiB.
struct MemoryCfg {
  std::optional<double> budget_gb;              // memory budget
  std::optional<double> three_index_budget_gb;  // read only when budget_gb is unset

  friend bool operator==(const MemoryCfg&, const MemoryCfg&) = default;
};

// One entry of [external_potential] point_charges; undeclared keys are skipped with a warning.
struct PointChargeCfg {
  double q = 0.0;  // charge, elementary charges (required)
  double x = 0.0;  // bohr (required)
  double y = 0.0;  // bohr (required)
  double z = 0.0;  // bohr (required)

  friend bool operator==(const PointChargeCfg&, const PointChargeCfg&) = default;
};

// [external_potential]; undeclared keys are skipped with a warning.
struct ExternalPotentialCfg {
  std::vector<PointChargeCfg> point_charges;   // in file order
  std::optional<std::array<double, 3>> field;  // uniform field, atomic units

  friend bool operator==(const ExternalPotentialCfg&, const ExternalPotentialCfg&) = default;
};

// [tddft]
struct TddftCfg {
  std::uint64_t n_roots = 3;      // excitation energies computed
  std::optional<std::string> xc;  // reference functional; unset: Hartree-Fock
  std::optional<double> c_hf;     // exact-exchange factor; unset: from xc, or 1

  friend bool operator==(const TddftCfg&, const TddftCfg&) = default;
};

// The whole input file.
struct Config {
  MoleculeCfg molecule;  // required
  BasisCfg basis;        // required
  MethodCfg method;      // required
  ScfCfg scf;
  Mp2Cfg mp2;
  OptimizeCfg optimize;
  FrequenciesCfg frequencies;
  RpaCfg rpa;
  GwCfg gw;
  DftCfg dft;
  MemoryCfg memory;
  ExternalPotentialCfg external_potential;
  std::optional<pcm::CosmoConfig> cosmo;  // unset: no solvation
  TddftCfg tddft;

  friend bool operator==(const Config&, const Config&) = default;
};

// What loading a file gives: the record, or the one text that says why not.
struct LoadResult {
  std::optional<Config> config;  // set exactly on success
  std::string error;             // the failure text, empty on success
  std::vector<std::string>
      warnings;  // skipped undeclared keys, in reading order, without "warning: "
  std::vector<std::string> written;  // the keys the file writes, as "[scf] max_iter"

  bool ok() const noexcept { return config.has_value(); }
};

// Reads the TOML file at `path` into a Config and runs the memory-budget
// check. Prints nothing. Failure texts: "cannot read config file {path}: {why}",
// or the path as given, ": " and the reader's or the check's message.
LoadResult load_config(const std::string& path);

// As load_config, for a document already in memory; `path` only labels messages.
LoadResult load_config_text(std::string_view text, const std::string& path);

// The memory-budget check of a read [memory] section: nullopt when it passes,
// else its message.
std::optional<std::string> check_memory_budget(const MemoryCfg& memory);

// The lines the command writes on standard error about a read input, before any work:
// "warning: " lines for each written key that the method kind (or task) does not read,
// naming the key it reads instead, once per key; and a "[quelix] " line naming the RI
// fitting set an unset [mp2] or [rpa] auxbasis gives when the orbital basis is not
// cc-pVDZ. `written` is LoadResult::written.
std::vector<std::string> input_notices(const Config& config,
                                       const std::vector<std::string>& written);

// The 27 method kinds the command runs, in the order of the input reference.
const std::vector<std::string_view>& method_kinds();

// Whether the command runs `kind` with `task` (the geometry tasks take a few kinds).
bool runs(std::string_view kind, std::string_view task);

// What a written key does in the run a read input describes: read; not read (`why`
// completes the warning "warning: [section] key {why}"); or not read and named by the
// method itself when it meets the key (Reported). One declaration per key gives this and
// the "read by" column of the input reference (InputKey::read_by).
struct KeyUse {
  enum class State { Read, Unread, Reported };
  State state = State::Read;
  std::string why;
};
// `key` is written "[section] key", as LoadResult::written holds it.
KeyUse key_use(const Config& config, std::string_view key);

// What the command-line driver does with its input file: loads it, writes each
// warning as a "warning: " line on standard error, then the input notices, and ors
// `verbose_flag` into [scf] verbose. On failure `config` is unset and `error_line` holds the line
// to print ("error: {}\n").
struct DriverConfig {
  std::optional<Config> config;
  std::string error_line;
};
DriverConfig load_driver_config(const std::string& path, bool verbose_flag);

// One key of the input as the schema declares it, for the input reference
// (docs/input.md), which a test holds against this list. `section` is the TOML table
// ("scf", "scf.cosx_grid", "scf.ladder" for the [[scf.ladder]] rungs, "" for the root,
// whose keys are the sections); `type` is the schema's type word ("" for a key with a
// reader of its own); `default_text` is "required", "unset" (the method's default
// applies) or the default as TOML writes it ("" for a table).
struct InputKey {
  std::string section;
  std::string key;
  std::string alias;  // an older name the reader also takes; empty: none
  std::string type;
  std::string default_text;
  // The page's domain column as the schema declares it ("" where it declares none), and
  // whether reading the file refuses a value outside it.
  std::string domain;
  bool checked_on_load = false;
  // The kinds that read the key, as declared for the warning of a key the kind does not
  // read ("" where the key declares none).
  std::string read_by;
};

// Every key of every section, in declaration order, sections in file-reference order.
std::vector<InputKey> input_keys();

}  // namespace quelix::cli
