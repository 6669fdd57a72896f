/*
 * Links surface points and the solute through a nuclear-attraction engine, in both directions.
 * surface_potential loads one charge per point and contracts with the density, while
 * surface_operator loads the surface charges and sums their integrals into a matrix. Each call
 * makes its own engine, and refusals become errors worded by the caller.
 */
#include "surface.hpp"

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/integrals/ffi.hpp"
#include "quelix/pcm/potential.hpp"

namespace quelix::pcm::detail {

integrals::Engine nuclear_engine(const integrals::PreparedBasis& basis, const char* engine_init) {
  try {
    return integrals::Engine::new_1e(integrals::OneElectronOp::Nuclear, basis, 1e-14);
  } catch (const QuelixError& e) {
    // The template is only known at run time, so fmt cannot check it while compiling; it should
    // have one placeholder for the engine's message.
    throw QuelixError::general(fmt::format(fmt::runtime(engine_init), e.what()));
  }
}

std::vector<double> surface_potential(const core::Molecule& mol,
                                      const integrals::PreparedBasis& basis, const Mat& density,
                                      const std::vector<std::array<double, 3>>& points,
                                      const SurfaceTexts& texts) {
  integrals::Engine engine = nuclear_engine(basis, texts.engine_init);
  std::vector<double> v(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Replaces the charge of the previous point, so each contraction sees one point only.
    const int rc = set_single_charge(engine, points[i]);
    if (rc < 0) throw QuelixError::general(texts.set_charges_failed(rc, i));
    const double el = electronic_potential(engine, basis, density);
    double nearest = 0.0;
    const double nuc = nuclear_potential(mol, points[i], &nearest);
    // Tested before the sum is stored, so the huge or infinite nuclear term of a point near a
    // nucleus never reaches the result.
    if (nearest < texts.min_distance) throw QuelixError::general(texts.coincides(i));
    v[i] = el + nuc;
  }
  return v;
}

Mat surface_operator(const integrals::PreparedBasis& basis, const std::vector<double>& records,
                     const char* engine_init,
                     const std::function<std::string(int rc, std::size_t charge)>& set_failed,
                     SetPointCharges set) {
  const std::size_t n = basis.nbasis;
  Mat f = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  if (records.empty()) return f;
  integrals::Engine engine = nuclear_engine(basis, engine_init);
  // Four values make one charge, so 12 values give 3.
  const std::size_t ncharges = records.size() / 4;
  if (set(engine.first_handle(), records.data(), static_cast<int>(ncharges)) >= 0) {
    add_operator(engine, basis, 1.0, f);
    return f;
  }
  // The list as a whole was refused: one charge at a time finds the one at fault (or
  // builds the same operator when each is accepted on its own).
  for (std::size_t k = 0; k < ncharges; ++k) {
    const int rc = set(engine.first_handle(), records.data() + 4 * k, 1);
    if (rc < 0) throw QuelixError::general(set_failed(rc, k));
    // The operator is linear in the charges, so adding them singly gives the same sum. f is still
    // zero when this loop starts, as the refused list added nothing.
    add_operator(engine, basis, 1.0, f);
  }
  return f;
}

}  // namespace quelix::pcm::detail
