#pragma once
// The only bridge to libxc: one owned libxc functional object, created from a
// libxc name or re-created from its number, optionally parametrised, evaluated
// on point-major arrays (LDA, GGA, tau-only meta-GGA; unpolarised or polarised).
// Large evaluations run in chunks on the shared pool, each task on a private
// copy rebuilt from (id, nspin, ext_params).

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quelix/core/error.hpp"

struct xc_func_type;

namespace quelix::dft {

enum class FunctionalFamily : std::uint8_t {
  Lda = 0,
  Gga = 1,
  HybridGga = 2,
  RangeSepGga = 3,
  MetaGga = 4,
};

// "Lda", "Gga", "HybridGga", "RangeSepGga", "MetaGga".
const char* family_name(FunctionalFamily f) noexcept;

// The error of the libxc layer: a General QuelixError whose message is the
// display text, with its variant and debug form for enclosing errors.
class LibxcError : public QuelixError {
 public:
  enum class Kind {
    UnknownName,
    InitFailed,
    BadName,
    AllocFailed,
    Unsupported,
    NoExtParams,
    ExtParamCount,
    ExtParamName,
  };
  // `hint` follows the name in the display text (empty: none).
  static LibxcError unknown_name(const std::string& name, const std::string& hint = {});
  static LibxcError init_failed(const std::string& name, int rc);
  static LibxcError bad_name(const std::string& name);
  static LibxcError alloc_failed();
  static LibxcError unsupported(const std::string& message);
  static LibxcError no_ext_params();
  static LibxcError ext_param_count(std::size_t expected, std::size_t got);
  static LibxcError ext_param_name(std::size_t position, const std::string& actual,
                                   const std::string& expected);

  Kind libxc_kind() const noexcept { return libxc_kind_; }
  const std::string& debug_form() const noexcept { return debug_; }

 private:
  LibxcError(Kind kind, std::string display, std::string debug)
      : QuelixError(ErrorKind::General, std::move(display)),
        libxc_kind_(kind),
        debug_(std::move(debug)) {}
  Kind libxc_kind_;
  std::string debug_;
};

// Serialises creation, parametrisation and release of libxc objects.
std::mutex& libxc_init_lock();

// Point counts from which evaluations are split into chunks on the pool.
inline constexpr std::size_t kLibxcParallelMin = 50000;
inline constexpr std::size_t kLibxcChunks = 32;

class XcFunctional {
 public:
  // Creates the libxc functional `name` (passed unchanged) with nspin 1 or 2.
  // The family is provisional: callers set it.
  static XcFunctional create(const std::string& name, int nspin);
  // Re-creates a functional known to be valid (assertion on failure).
  static XcFunctional from_id(int id, int nspin, FunctionalFamily family,
                              const std::optional<std::vector<double>>& ext_params);

  XcFunctional(XcFunctional&& other) noexcept;
  XcFunctional& operator=(XcFunctional&& other) noexcept;
  XcFunctional(const XcFunctional&) = delete;
  XcFunctional& operator=(const XcFunctional&) = delete;
  ~XcFunctional();

  void set_ext_params(const std::vector<double>& values);
  std::vector<std::string> ext_param_names() const;
  // libxc's default value of every external parameter (empty without a record).
  std::vector<double> ext_param_defaults() const;
  // libxc's flags word of the functional.
  int flags() const;
  // Whether libxc can give second derivatives (f_xc) of this functional; asking
  // for them otherwise ends the process inside libxc.
  bool has_fxc() const;
  // libxc's own description of the functional ("" when it has none).
  std::string description() const;

  void eval_lda_unpolarized(std::span<const double> rho, std::span<double> exc,
                            std::span<double> vrho) const;
  void eval_lda_polarized(std::span<const double> rho, std::span<double> exc,
                          std::span<double> vrho) const;
  void eval_gga_unpolarized(std::span<const double> rho, std::span<const double> sigma,
                            std::span<double> exc, std::span<double> vrho,
                            std::span<double> vsigma) const;
  void eval_gga_polarized(std::span<const double> rho, std::span<const double> sigma,
                          std::span<double> exc, std::span<double> vrho,
                          std::span<double> vsigma) const;
  void eval_mgga_unpolarized(std::span<const double> rho, std::span<const double> sigma,
                             std::span<const double> tau, std::span<double> exc,
                             std::span<double> vrho, std::span<double> vsigma,
                             std::span<double> vtau) const;
  void eval_mgga_polarized(std::span<const double> rho, std::span<const double> sigma,
                           std::span<const double> tau, std::span<double> exc,
                           std::span<double> vrho, std::span<double> vsigma,
                           std::span<double> vtau) const;
  // Spin-polarised LDA second derivatives over all points in one call: per point
  // v2rho2 (aa, ab, bb). Requires has_fxc().
  void eval_lda_fxc_polarized(std::span<const double> rho, std::span<double> v2rho2) const;
  void eval_gga_fxc_polarized(std::span<const double> rho, std::span<const double> sigma,
                              std::span<double> v2rho2, std::span<double> v2rhosigma,
                              std::span<double> v2sigma2) const;

  xc_func_type* handle() const noexcept { return handle_; }
  int id() const noexcept { return id_; }
  int nspin() const noexcept { return nspin_; }
  FunctionalFamily family() const noexcept { return family_; }
  void set_family(FunctionalFamily f) noexcept { family_ = f; }
  const std::optional<std::vector<double>>& ext_params() const noexcept { return ext_params_; }

 private:
  XcFunctional() = default;
  void release() noexcept;

  std::optional<std::vector<double>> ext_params_;
  xc_func_type* handle_ = nullptr;
  int nspin_ = 1;
  int id_ = 0;
  FunctionalFamily family_ = FunctionalFamily::Gga;
};

}  // namespace quelix::dft
