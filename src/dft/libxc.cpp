/*
 * Wraps libxc density functionals in a move-only owner and evaluates them over grids of points. A
 * functional is built by name in create or cloned by numeric id in from_id; both run libxc set-up
 * under one process-wide mutex, which release and set_ext_params also take. The energy and
 * first-derivative evaluators check buffer lengths, then hand a small kernel to eval_chunked,
 * which runs it on the caller's handle or on clones in pool tasks. Stored id, spin, family and
 * external parameters are what let a clone reproduce its source. The second-derivative evaluators
 * call libxc once, directly on the owned handle.
 */
#include "quelix/dft/libxc.hpp"

#include <cctype>
#include <cstring>

#include <fmt/format.h>
#include <xc.h>

#include "quelix/core/format.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::dft {

// The switch has no default label, so a compiler can warn when an enumerator is added without a
// name here. A value outside the enumeration falls out of the switch and yields "?".
const char* family_name(FunctionalFamily f) noexcept {
  switch (f) {
    case FunctionalFamily::Lda: return "Lda";
    case FunctionalFamily::Gga: return "Gga";
    case FunctionalFamily::HybridGga: return "HybridGga";
    case FunctionalFamily::RangeSepGga: return "RangeSepGga";
    case FunctionalFamily::MetaGga: return "MetaGga";
  }
  return "?";
}

// --- errors -------------------------------------------------------------------

LibxcError LibxcError::unknown_name(const std::string& name, const std::string& hint) {
  return {Kind::UnknownName, "unknown libxc functional name: " + name + hint,
          "UnknownName(" + core::quoted(name) + ")"};
}
LibxcError LibxcError::init_failed(const std::string& name, int rc) {
  return {Kind::InitFailed, fmt::format("xc_func_init failed for {}: rc={}", name, rc),
          fmt::format("InitFailed {{ name: {}, rc: {} }}", core::quoted(name), rc)};
}
LibxcError LibxcError::bad_name(const std::string& name) {
  return {Kind::BadName, "CString conversion failed: " + name,
          "BadName(" + core::quoted(name) + ")"};
}
LibxcError LibxcError::alloc_failed() {
  return {Kind::AllocFailed, "xc_func_alloc returned null", "AllocFailed"};
}
LibxcError LibxcError::unsupported(const std::string& message) {
  return {Kind::Unsupported, "unsupported functional: " + message,
          "Unsupported(" + core::quoted(message) + ")"};
}
LibxcError LibxcError::no_ext_params() {
  return {Kind::NoExtParams, "this functional exposes no external parameters", "NoExtParams"};
}
// Doubled braces are fmt escapes for literal ones, so expected 3 and got 2 gives "ExtParamCount {
// expected: 3, got: 2 }".
LibxcError LibxcError::ext_param_count(std::size_t expected, std::size_t got) {
  return {Kind::ExtParamCount,
          fmt::format("external parameter count mismatch: functional expects {}, got {}", expected,
                      got),
          fmt::format("ExtParamCount {{ expected: {}, got: {} }}", expected, got)};
}
// Here the actual name comes before the expected one, the reverse of ext_param_count. Both are
// strings, so swapped arguments would still compile.
LibxcError LibxcError::ext_param_name(std::size_t position, const std::string& actual,
                                      const std::string& expected) {
  return {Kind::ExtParamName,
          fmt::format("external parameter {} is named {}, expected {}", position,
                      core::quoted(actual), core::quoted(expected)),
          fmt::format("ExtParamName {{ position: {}, actual: {}, expected: {} }}", position,
                      core::quoted(actual), core::quoted(expected))};
}

// A function-local static is constructed on first use, and thread-safely, so the lock works even
// during static initialization elsewhere. It is not recursive: code holding it must not create,
// clone, destroy or re-parameterize a functional, or it blocks on itself.
std::mutex& libxc_init_lock() {
  static std::mutex m;
  return m;
}

// --- life cycle -----------------------------------------------------------------

XcFunctional XcFunctional::create(const std::string& name, int nspin) {
  // c_str() hands libxc a NUL-terminated string, so an embedded NUL would cut the name short and
  // could look up a different functional. Such names are rejected before the lookup.
  if (name.find('\0') != std::string::npos) throw LibxcError::bad_name(name);
  std::lock_guard<std::mutex> lock(libxc_init_lock());
  const int number = xc_functional_get_number(name.c_str());
  if (number < 0) throw LibxcError::unknown_name(name);
  xc_func_type* h = xc_func_alloc();
  if (h == nullptr) throw LibxcError::alloc_failed();
  const int rc = xc_func_init(h, number, nspin);
  if (rc != 0) {
    // Initialization did not complete, so only the allocation is given back; xc_func_end is for
    // handles that were initialized. No XcFunctional owns the handle yet, so nothing else would
    // free it.
    xc_func_free(h);
    throw LibxcError::init_failed(name, rc);
  }
  XcFunctional f;
  f.handle_ = h;
  f.nspin_ = nspin;
  f.id_ = number;
  std::string upper = name;
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The family is read from the name, not from libxc. "HYB_" matches at any position, "LDA" only
  // at the start, and the rest become Gga: "hyb_gga_xc_b3lyp" gives HybridGga, "lda_x" gives Lda,
  // "gga_x_pbe" gives Gga.
  if (upper.find("HYB_") != std::string::npos)
    f.family_ = FunctionalFamily::HybridGga;
  else if (upper.size() >= 3 && upper.compare(0, 3, "LDA") == 0)
    f.family_ = FunctionalFamily::Lda;
  else
    f.family_ = FunctionalFamily::Gga;
  return f;
}

// Clones a functional from values that already worked once, so failure here is an assertion and
// not a LibxcError. The caller passes the family because no name is available to derive it from.
// Parameters must hold as many values as the functional expects: libxc receives only a pointer,
// and the length is checked in set_ext_params, not here.
XcFunctional XcFunctional::from_id(int id, int nspin, FunctionalFamily family,
                                   const std::optional<std::vector<double>>& ext_params) {
  std::lock_guard<std::mutex> lock(libxc_init_lock());
  xc_func_type* h = xc_func_alloc();
  QUELIX_ASSERT(h != nullptr,
                "re-initializing a previously-valid libxc functional id must succeed: AllocFailed");
  const int rc = xc_func_init(h, id, nspin);
  if (rc != 0) {
    xc_func_free(h);
    QUELIX_ASSERT(false, fmt::format("re-initializing a previously-valid libxc functional id must "
                                     "succeed: InitFailed {{ name: \"<worker clone>\", rc: {} }}",
                                     rc));
  }
  XcFunctional f;
  f.handle_ = h;
  f.nspin_ = nspin;
  f.id_ = id;
  f.family_ = family;
  if (ext_params) {
    xc_func_set_ext_params(h, ext_params->data());
    f.ext_params_ = ext_params;
  }
  return f;
}

// Ownership passes by nulling the source handle, which keeps the two destructors from freeing it
// twice. A moved-from object keeps its id and spin but has no handle, so it may only be destroyed
// or assigned to.
XcFunctional::XcFunctional(XcFunctional&& o) noexcept
    : ext_params_(std::move(o.ext_params_)),
      handle_(o.handle_),
      nspin_(o.nspin_),
      id_(o.id_),
      family_(o.family_) {
  o.handle_ = nullptr;
}

XcFunctional& XcFunctional::operator=(XcFunctional&& o) noexcept {
  // Without the self check, release() would free the very handle about to be taken over.
  if (this != &o) {
    release();
    ext_params_ = std::move(o.ext_params_);
    handle_ = o.handle_;
    nspin_ = o.nspin_;
    id_ = o.id_;
    family_ = o.family_;
    o.handle_ = nullptr;
  }
  return *this;
}

XcFunctional::~XcFunctional() { release(); }

void XcFunctional::release() noexcept {
  // The null test comes before the lock on purpose: in create and from_id a moved-from local can
  // be destroyed while the mutex is still held, and locking again would deadlock. It also makes a
  // repeated call harmless.
  if (handle_ == nullptr) return;
  std::lock_guard<std::mutex> lock(libxc_init_lock());
  // xc_func_end frees what initialization set up inside the struct, so it must run before
  // xc_func_free drops the struct itself.
  xc_func_end(handle_);
  xc_func_free(handle_);
  handle_ = nullptr;
}

// --- parameters -------------------------------------------------------------------

void XcFunctional::set_ext_params(const std::vector<double>& values) {
  const xc_func_info_type* info = xc_func_get_info(handle_);
  const int n = info ? xc_func_info_get_n_ext_params(info) : 0;
  if (info == nullptr || n <= 0) throw LibxcError::no_ext_params();
  if (values.size() != static_cast<std::size_t>(n))
    throw LibxcError::ext_param_count(static_cast<std::size_t>(n), values.size());
  {
    std::lock_guard<std::mutex> lock(libxc_init_lock());
    xc_func_set_ext_params(handle_, values.data());
  }
  // Remembered so that from_id can apply the same values to worker clones; otherwise large grids
  // would be evaluated with the defaults.
  ext_params_ = values;
}

std::vector<std::string> XcFunctional::ext_param_names() const {
  std::vector<std::string> out;
  const xc_func_info_type* info = xc_func_get_info(handle_);
  if (info == nullptr) return out;
  const int n = std::max(0, xc_func_info_get_n_ext_params(info));
  for (int i = 0; i < n; ++i) {
    const char* s = xc_func_info_get_ext_params_name(info, i);
    // A null name becomes an empty string instead of being skipped, so index i still matches entry
    // i of ext_param_defaults and of the vector given to set_ext_params.
    out.emplace_back(s ? s : "");
  }
  return out;
}

std::vector<double> XcFunctional::ext_param_defaults() const {
  std::vector<double> out;
  const xc_func_info_type* info = xc_func_get_info(handle_);
  if (info == nullptr) return out;
  const int n = xc_func_info_get_n_ext_params(info);
  for (int i = 0; i < n; ++i) out.push_back(xc_func_info_get_ext_params_default_value(info, i));
  return out;
}

int XcFunctional::flags() const {
  const xc_func_info_type* info = xc_func_get_info(handle_);
  return info ? xc_func_info_get_flags(info) : 0;
}

bool XcFunctional::has_fxc() const { return (flags() & XC_FLAGS_HAVE_FXC) != 0; }

std::string XcFunctional::description() const {
  const xc_func_info_type* info = xc_func_get_info(handle_);
  const char* name = info ? xc_func_info_get_name(info) : nullptr;
  return name ? std::string(name) : std::string();
}

// --- evaluation ---------------------------------------------------------------------

namespace {

// Runs kernel(handle, start, end) over [0, n): on the caller's handle below the
// parallel threshold, else over 32 fixed chunks, each pool task on its own copy.
template <class Kernel>
void eval_chunked(const XcFunctional& f, std::size_t n, Kernel&& kernel) {
  // Empty input has to take this branch: with n = 0 the chunk size below would be 0 and the next
  // line would divide by it.
  if (n < kLibxcParallelMin) {
    kernel(f.handle(), std::size_t{0}, n);
    return;
  }
  // Both divisions round up, so the chunks cover all n points and only the last may be short. With
  // 32 chunks and n = 10000, c is 313 and k is 32; the last chunk runs from 9703 to 10000, 297
  // points. The bounds depend on n alone, not on the thread count.
  const std::size_t c = (n + kLibxcChunks - 1) / kLibxcChunks;
  const std::size_t k = (n + c - 1) / c;
  core::pool::parallel_for_range(0, k, 1, [&](std::size_t b, std::size_t e) {
    // Built once per task rather than per chunk, because making and destroying a clone both take
    // the global lock. For the same reason a caller must not hold that lock while evaluating.
    // Tasks write disjoint slices of the output, so the kernels need no locking.
    const XcFunctional local = XcFunctional::from_id(f.id(), f.nspin(), f.family(), f.ext_params());
    for (std::size_t chunk = b; chunk < e; ++chunk)
      kernel(local.handle(), chunk * c, std::min((chunk + 1) * c, n));
  });
}

}  // namespace

// The functional must have been created unpolarized, with one density per point. By libxc
// convention exc is energy per particle, while vrho is the derivative of energy per volume.
void XcFunctional::eval_lda_unpolarized(std::span<const double> rho, std::span<double> exc,
                                        std::span<double> vrho) const {
  QUELIX_ASSERT(exc.size() == rho.size(), "exc buffer length must match rho.len()");
  QUELIX_ASSERT(vrho.size() == rho.size(), "vrho buffer length must match rho.len()");
  eval_chunked(*this, rho.size(), [&](xc_func_type* h, std::size_t s, std::size_t e) {
    xc_lda_exc_vxc(h, e - s, rho.data() + s, exc.data() + s, vrho.data() + s);
  });
}

void XcFunctional::eval_lda_polarized(std::span<const double> rho, std::span<double> exc,
                                      std::span<double> vrho) const {
  // exc has one value per point in either spin mode, so its length gives the point count.
  const std::size_t n = exc.size();
  QUELIX_ASSERT(rho.size() == 2 * n, "polarized rho buffer must be 2 * npts");
  QUELIX_ASSERT(vrho.size() == 2 * n, "polarized vrho buffer must be 2 * npts");
  eval_chunked(*this, n, [&](xc_func_type* h, std::size_t s, std::size_t e) {
    // Spin values are interleaved by point, so offsets scale with the components while the count
    // stays in points. A chunk starting at s = 100 reads rho from index 200 but writes exc from
    // index 100.
    xc_lda_exc_vxc(h, e - s, rho.data() + 2 * s, exc.data() + s, vrho.data() + 2 * s);
  });
}

void XcFunctional::eval_gga_unpolarized(std::span<const double> rho, std::span<const double> sigma,
                                        std::span<double> exc, std::span<double> vrho,
                                        std::span<double> vsigma) const {
  QUELIX_ASSERT(sigma.size() == rho.size(), "sigma buffer length must match rho.len()");
  QUELIX_ASSERT(exc.size() == rho.size(), "exc buffer length must match rho.len()");
  QUELIX_ASSERT(vrho.size() == rho.size(), "vrho buffer length must match rho.len()");
  QUELIX_ASSERT(vsigma.size() == rho.size(), "vsigma buffer length must match rho.len()");
  eval_chunked(*this, rho.size(), [&](xc_func_type* h, std::size_t s, std::size_t e) {
    xc_gga_exc_vxc(h, e - s, rho.data() + s, sigma.data() + s, exc.data() + s, vrho.data() + s,
                   vsigma.data() + s);
  });
}

void XcFunctional::eval_gga_polarized(std::span<const double> rho, std::span<const double> sigma,
                                      std::span<double> exc, std::span<double> vrho,
                                      std::span<double> vsigma) const {
  const std::size_t n = exc.size();
  QUELIX_ASSERT(rho.size() == 2 * n, "polarized rho buffer must be 2 * npts");
  QUELIX_ASSERT(sigma.size() == 3 * n, "polarized sigma buffer must be 3 * npts");
  QUELIX_ASSERT(vrho.size() == 2 * n, "polarized vrho buffer must be 2 * npts");
  QUELIX_ASSERT(vsigma.size() == 3 * n, "polarized vsigma buffer must be 3 * npts");
  eval_chunked(*this, n, [&](xc_func_type* h, std::size_t s, std::size_t e) {
    // sigma and vsigma hold three values per point (up-up, up-down, down-down) against two for
    // rho, hence the differing strides.
    xc_gga_exc_vxc(h, e - s, rho.data() + 2 * s, sigma.data() + 3 * s, exc.data() + s,
                   vrho.data() + 2 * s, vsigma.data() + 3 * s);
  });
}

void XcFunctional::eval_mgga_unpolarized(std::span<const double> rho, std::span<const double> sigma,
                                         std::span<const double> tau, std::span<double> exc,
                                         std::span<double> vrho, std::span<double> vsigma,
                                         std::span<double> vtau) const {
  const std::size_t n = rho.size();
  QUELIX_ASSERT(sigma.size() == n, "sigma buffer length must match rho.len()");
  QUELIX_ASSERT(tau.size() == n, "tau buffer length must match rho.len()");
  QUELIX_ASSERT(exc.size() == n, "exc buffer length must match rho.len()");
  QUELIX_ASSERT(vrho.size() == n, "vrho buffer length must match rho.len()");
  QUELIX_ASSERT(vsigma.size() == n, "vsigma buffer length must match rho.len()");
  QUELIX_ASSERT(vtau.size() == n, "vtau buffer length must match rho.len()");
  eval_chunked(*this, n, [&](xc_func_type* h, std::size_t s, std::size_t e) {
    // The libxc meta-GGA call also has Laplacian arguments, which this interface does not expose:
    // zeros go in and vlapl is dropped. Both are local to the chunk and start at index 0, so they
    // take no + s offset, and concurrent tasks do not share them.
    std::vector<double> lapl(e - s, 0.0), vlapl(e - s, 0.0);
    xc_mgga_exc_vxc(h, e - s, rho.data() + s, sigma.data() + s, lapl.data(), tau.data() + s,
                    exc.data() + s, vrho.data() + s, vsigma.data() + s, vlapl.data(),
                    vtau.data() + s);
  });
}

void XcFunctional::eval_mgga_polarized(std::span<const double> rho, std::span<const double> sigma,
                                       std::span<const double> tau, std::span<double> exc,
                                       std::span<double> vrho, std::span<double> vsigma,
                                       std::span<double> vtau) const {
  const std::size_t n = exc.size();
  QUELIX_ASSERT(rho.size() == 2 * n, "polarized rho buffer must be 2 * npts");
  QUELIX_ASSERT(sigma.size() == 3 * n, "polarized sigma buffer must be 3 * npts");
  QUELIX_ASSERT(tau.size() == 2 * n, "polarized tau buffer must be 2 * npts");
  QUELIX_ASSERT(vrho.size() == 2 * n, "polarized vrho buffer must be 2 * npts");
  QUELIX_ASSERT(vsigma.size() == 3 * n, "polarized vsigma buffer must be 3 * npts");
  QUELIX_ASSERT(vtau.size() == 2 * n, "polarized vtau buffer must be 2 * npts");
  eval_chunked(*this, n, [&](xc_func_type* h, std::size_t s, std::size_t e) {
    // The Laplacian has two spin components per point, so the scratch arrays are twice the chunk's
    // point count.
    std::vector<double> lapl(2 * (e - s), 0.0), vlapl(2 * (e - s), 0.0);
    xc_mgga_exc_vxc(h, e - s, rho.data() + 2 * s, sigma.data() + 3 * s, lapl.data(),
                    tau.data() + 2 * s, exc.data() + s, vrho.data() + 2 * s, vsigma.data() + 3 * s,
                    vlapl.data(), vtau.data() + 2 * s);
  });
}

void XcFunctional::eval_lda_fxc_polarized(std::span<const double> rho,
                                          std::span<double> v2rho2) const {
  // Integer division rounds down, so the later check against 3 * n is what catches a length that
  // is not a multiple of 3: a size of 7 gives n = 2, and 6 differs from 7.
  const std::size_t n = v2rho2.size() / 3;
  QUELIX_ASSERT(rho.size() == 2 * n, "polarized rho buffer must be 2 * npts");
  QUELIX_ASSERT(v2rho2.size() == 3 * n, "polarized v2rho2 buffer must be 3 * npts");
  // libxc ends the process when asked for a derivative it lacks.
  QUELIX_ASSERT(has_fxc(), "functional provides no second derivatives");
  xc_lda_fxc(handle_, n, rho.data(), v2rho2.data());
}

void XcFunctional::eval_gga_fxc_polarized(std::span<const double> rho, std::span<const double> sigma,
                                          std::span<double> v2rho2, std::span<double> v2rhosigma,
                                          std::span<double> v2sigma2) const {
  const std::size_t n = v2rho2.size() / 3;
  QUELIX_ASSERT(rho.size() == 2 * n, "polarized rho buffer must be 2 * npts");
  QUELIX_ASSERT(sigma.size() == 3 * n, "polarized sigma buffer must be 3 * npts");
  QUELIX_ASSERT(v2rho2.size() == 3 * n, "polarized v2rho2 buffer must be 3 * npts");
  // Two densities times three sigma components give 6 mixed derivatives per point; the symmetric 3
  // by 3 sigma block also has 6 distinct entries.
  QUELIX_ASSERT(v2rhosigma.size() == 6 * n, "polarized v2rhosigma buffer must be 6 * npts");
  QUELIX_ASSERT(v2sigma2.size() == 6 * n, "polarized v2sigma2 buffer must be 6 * npts");
  // libxc ends the process when asked for a derivative it lacks.
  QUELIX_ASSERT(has_fxc(), "functional provides no second derivatives");
  xc_gga_fxc(handle_, n, rho.data(), sigma.data(), v2rho2.data(), v2rhosigma.data(),
             v2sigma2.data());
}

}  // namespace quelix::dft
