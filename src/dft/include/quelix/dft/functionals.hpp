#pragma once
// Functional definitions: a user's name (friendly, any case, with or without
// '-' and '_', or a raw libxc name) resolved to the libxc components of the
// semilocal part plus what libxc does not evaluate: the exact-exchange share,
// the range-separation (CAM) parameters and the VV10 coefficients.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quelix/dft/libxc.hpp"

namespace quelix::dft {

struct CamParams {
  double omega = 0.0;        // range-separation parameter, bohr^-1
  double sr_fraction = 0.0;  // exact exchange at short range (alpha + beta)
  double lr_fraction = 0.0;  // exact exchange at long range (alpha)
};

struct Vv10Params {
  double c = 0.0;  // C
  double b = 0.0;  // b
};

struct XcDef {
  std::optional<CamParams> cam;        // range-separated functional
  std::optional<Vv10Params> vv10;      // VV10 non-local correlation
  std::optional<double> exx_fraction;  // global hybrid, only when nonzero
  std::vector<XcFunctional> components;
  std::optional<std::vector<double>> weights;

  bool is_meta_gga() const noexcept;
  bool all_lda() const noexcept;
  double weight(std::size_t j) const;
};

// Upper case with every '-' and '_' removed.
std::string friendly_to_libxc(const std::string& name);

XcDef xc_def_from_name(const std::string& name);
XcDef xc_def_from_name_nspin(const std::string& name, int nspin);
// The resolver followed by the override of the range-separation parameter.
XcDef xc_def_from_name_nspin_omega(const std::string& name, int nspin, double omega);

XcDef b2plyp_def(int nspin);
XcDef dsd_pbep86_def(int nspin);
XcDef wb97x_l_v_def(int nspin);

// A double hybrid among the definitions: the resolver gives only its Kohn-Sham part
// (scaled exchange and correlation plus exact exchange); its MP2 share is added by the
// double-hybrid method of the command (`kind`) and of the Python run_double_hybrid
// (the same `kind`).
struct DoubleHybrid {
  const char* name;  // as users write it, "B2PLYP"
  const char* kind;  // the method kind that adds the MP2 share, "b2plyp"
};
// Every double hybrid the resolver knows.
std::span<const DoubleHybrid> double_hybrids() noexcept;
// The double hybrid a functional name resolves to (compared as friendly_to_libxc does),
// or nullopt for any other functional.
std::optional<DoubleHybrid> double_hybrid_of(const std::string& name);

}  // namespace quelix::dft
