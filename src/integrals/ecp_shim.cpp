// The flat ECP functions over libecpint. This is the only translation unit that sees
// the library's headers; nothing thrown inside it leaves it.

#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include <libecpint/api.hpp>

#include "quelix/integrals/ecp.hpp"

namespace {

// The offsets are summed over the axes, so 0.00005 along x and 0.00004 along y give 0.00009 and
// count as one centre, while 0.00005 and 0.00006 give 0.00011 and stay apart.
constexpr double kSameCentre = 1e-4;  // bohr, |dx| + |dy| + |dz|

// Number of Cartesian functions in a shell: l = 2 gives 3 * 4 / 2 = 6. A negative l counts as no
// functions.
int ncart_of(int l) { return l < 0 ? 0 : (l + 1) * (l + 2) / 2; }

// An empty shell list or ECP list is refused just like a null pointer. The arrays inside each
// shell and centre are not looked at, so the caller must make nprim and nterms match their
// lengths.
bool bad_arguments(const quelix_ecp_gshell* shells, int nshells,
                   const quelix_ecp_center* centers, int ncenters) {
  return nshells <= 0 || ncenters <= 0 || shells == nullptr || centers == nullptr;
}

// Fills the integrator with the Gaussian basis and the ECPs (algorithm 1 of the library).
void setup_integrator(libecpint::ECPIntegrator& integrator, const quelix_ecp_gshell* shells,
                      int nshells, const quelix_ecp_center* centers, int ncenters,
                      int deriv_order) {
  // The primitives of all shells are laid end to end, and lengths tells where one shell stops and
  // the next starts. Two shells with 3 and 1 primitives give 6 coordinates, 4 exponents, 4
  // coefficients and lengths {3, 1}.
  std::vector<double> coords, exps, coefs;
  std::vector<int> ams, lengths;
  coords.reserve(3 * static_cast<std::size_t>(nshells));
  for (int s = 0; s < nshells; ++s) {
    const quelix_ecp_gshell& sh = shells[s];
    coords.insert(coords.end(), sh.center, sh.center + 3);
    for (int k = 0; k < sh.nprim; ++k) {
      exps.push_back(sh.exponents[k]);
      coefs.push_back(sh.coefficients[k]);
    }
    ams.push_back(sh.l);
    lengths.push_back(sh.nprim);
  }
  integrator.set_gaussian_basis(nshells, coords.data(), exps.data(), coefs.data(), ams.data(),
                                lengths.data());

  // Same layout for the ECPs, with one entry per term in four parallel lists. They must be pushed
  // together, because elengths alone marks which terms belong to which centre.
  std::vector<double> ecoords, eexps, ecoefs;
  std::vector<int> eams, ens, elengths;
  for (int c = 0; c < ncenters; ++c) {
    const quelix_ecp_center& ce = centers[c];
    ecoords.insert(ecoords.end(), ce.center, ce.center + 3);
    elengths.push_back(ce.nterms);
    for (int k = 0; k < ce.nterms; ++k) {
      eams.push_back(ce.l[k]);
      ens.push_back(ce.r_power[k]);
      eexps.push_back(ce.exponents[k]);
      ecoefs.push_back(ce.coefficients[k]);
    }
  }
  integrator.set_ecp_basis(ncenters, ecoords.data(), eexps.data(), ecoefs.data(), eams.data(),
                           ens.data(), elengths.data());
  // Comes after both bases are set, since the library prepares its shells from them. The order
  // must cover the later call: 0 is enough for integrals, 1 is needed for first derivatives.
  integrator.init(deriv_order);
}

}  // namespace

namespace quelix::integrals {

// Keeps the first of any points that coincide, shells before ECP centres. A point is compared with
// the kept ones only, so x = 0, 0.00008 and 0.00016 leave two centres: the second merges into the
// first, the third is too far from it.
std::vector<std::array<double, 3>> distinct_centres(const quelix_ecp_gshell* shells, int nshells,
                                                    const quelix_ecp_center* centers,
                                                    int ncenters) {
  std::vector<std::array<double, 3>> kept;
  auto add = [&kept](const double* p) {
    for (const auto& q : kept) {
      if (std::abs(q[0] - p[0]) + std::abs(q[1] - p[1]) + std::abs(q[2] - p[2]) < kSameCentre)
        return;
    }
    kept.push_back({p[0], p[1], p[2]});
  };
  for (int s = 0; s < nshells; ++s) add(shells[s].center);
  for (int c = 0; c < ncenters; ++c) add(centers[c].center);
  return kept;
}

}  // namespace quelix::integrals

extern "C" {

// Gives the side length of the square matrices written below; bad input yields 0 rather than a
// negative code.
int quelix_ecp_ncart(const quelix_ecp_gshell* shells, int n) {
  if (n < 1 || shells == nullptr) return 0;
  int total = 0;
  for (int s = 0; s < n; ++s) total += ncart_of(shells[s].l);
  return total;
}

// A non-negative result is the centre count, so callers must test for negative codes before using
// it as a size: -1 for bad arguments, -3 for an exception.
int quelix_ecp_natoms(const quelix_ecp_gshell* shells, int nshells,
                      const quelix_ecp_center* centers, int ncenters) {
  if (bad_arguments(shells, nshells, centers, ncenters)) return -1;
  try {
    return static_cast<int>(
        quelix::integrals::distinct_centres(shells, nshells, centers, ncenters).size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quelix_ecp_natoms: %s\n", e.what());
    return -3;
  } catch (...) {
    return -3;
  }
}

// The caller provides room for ncart * ncart doubles, with ncart from quelix_ecp_ncart.
int quelix_ecp_matrix(const quelix_ecp_gshell* shells, int nshells,
                      const quelix_ecp_center* centers, int ncenters, double* out) {
  if (bad_arguments(shells, nshells, centers, ncenters) || out == nullptr) return -1;
  try {
    libecpint::ECPIntegrator integrator;
    setup_integrator(integrator, shells, nshells, centers, ncenters, 0);
    integrator.compute_integrals();
    const int ncart = quelix_ecp_ncart(shells, nshells);
    const std::vector<double>& values = integrator.integrals.data;
    const std::size_t expected = static_cast<std::size_t>(ncart) * static_cast<std::size_t>(ncart);
    // Checked before the copy, so that a different function count in the library can neither read
    // past values nor write a matrix of the wrong shape; out is still untouched at this return.
    if (values.size() != expected) {
      std::fprintf(stderr, "quelix_ecp_matrix: size mismatch %zu vs %d^2\n", values.size(), ncart);
      return -3;
    }
    for (std::size_t k = 0; k < expected; ++k) out[k] = values[k];
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quelix_ecp_matrix: %s\n", e.what());
    return -3;
  } catch (...) {
    return -3;
  }
}

// Writes 3 * natoms matrices of ncart * ncart doubles one after another. With 2 centres and ncart
// = 4 that is 6 * 16 = 96 doubles.
int quelix_ecp_matrix_deriv(const quelix_ecp_gshell* shells, int nshells,
                            const quelix_ecp_center* centers, int ncenters, double* out,
                            int* natoms_out) {
  if (bad_arguments(shells, nshells, centers, ncenters) || out == nullptr) return -1;
  try {
    libecpint::ECPIntegrator integrator;
    setup_integrator(integrator, shells, nshells, centers, ncenters, 1);
    integrator.compute_first_derivs();
    const int ncart = quelix_ecp_ncart(shells, nshells);
    const int natoms = integrator.natoms;
    // Stored before the consistency checks, so the caller also receives the library's count when
    // one of them returns -3.
    if (natoms_out != nullptr) *natoms_out = natoms;
    const int predicted = quelix_ecp_natoms(shells, nshells, centers, ncenters);
    // A caller that sized out from quelix_ecp_natoms has room for that many centres only, so the
    // counts must agree before anything is written. A negative code from the prediction ends here
    // too.
    if (predicted != natoms) {
      std::fprintf(stderr, "quelix_ecp_matrix_deriv: natoms mismatch (predicted %d, libecpint %d)\n",
                   predicted, natoms);
      return -3;
    }
    const auto derivs = integrator.get_first_derivs();
    if (derivs.size() != static_cast<std::size_t>(3 * natoms)) {
      std::fprintf(stderr, "quelix_ecp_matrix_deriv: got %zu deriv matrices, expected %d\n",
                   derivs.size(), 3 * natoms);
      return -3;
    }
    const std::size_t count = static_cast<std::size_t>(ncart) * static_cast<std::size_t>(ncart);
    for (std::size_t k = 0; k < derivs.size(); ++k) {
      // The pointer is tested before it is followed. Matrices ahead of a rejected one are already
      // in out, so its contents are not to be used after a failure.
      if (!derivs[k] || derivs[k]->size() != count) {
        std::fprintf(stderr, "quelix_ecp_matrix_deriv: deriv %d size mismatch vs %d^2\n",
                     static_cast<int>(k), ncart);
        return -3;
      }
      const std::vector<double>& values = *derivs[k];
      for (std::size_t v = 0; v < count; ++v) out[k * count + v] = values[v];
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quelix_ecp_matrix_deriv: %s\n", e.what());
    return -3;
  } catch (...) {
    return -3;
  }
}

}  // extern "C"
