/*
 * Builds octahedrally symmetric point sets on the unit sphere with their weights. Each generator
 * expands at most two parameters into an orbit, a set of points that differ in signs and axis
 * order but share one weight; the last coordinate follows from unit length. The selector strings
 * the orbits of the requested order together, then splits the pairs into point and weight arrays
 * with matching indices. The order of the append calls therefore fixes the order of the points in
 * the rule.
 */
#include "quelix/quadrature/lebedev.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"

namespace quelix::quadrature {
namespace {

// Rounding can push the argument slightly below zero when the remaining coordinate is nearly 0;
// the clamp then gives 0 instead of NaN.
double root0(double x) { return std::sqrt(std::max(x, 0.0)); }

void append_a1(Orbit& out, double v) {
  out.push_back({{1.0, 0.0, 0.0}, v});
  out.push_back({{-1.0, 0.0, 0.0}, v});
  out.push_back({{0.0, 1.0, 0.0}, v});
  out.push_back({{0.0, -1.0, 0.0}, v});
  out.push_back({{0.0, 0.0, 1.0}, v});
  out.push_back({{0.0, 0.0, -1.0}, v});
}

// The 8 cube corners, on the unit sphere because 3 c^2 = 1. Despite the similar name this is not
// the orbit of class_a3, whose 12 points have one zero coordinate.
void append_a3(Orbit& out, double v) {
  const double c = 0.5773502691896257;
  for (double s1 : {1.0, -1.0})
    for (double s2 : {1.0, -1.0})
      for (double s3 : {1.0, -1.0}) out.push_back({{s1 * c, s2 * c, s3 * c}, v});
}

void append(Orbit& out, const Orbit& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

Orbit class_a3(double v) {
  const double c = 0.7071067811865476;
  Orbit out;
  out.reserve(12);
  for (double s1 : {1.0, -1.0})
    for (double s2 : {1.0, -1.0}) {
      out.push_back({{s1 * c, s2 * c, 0.0}, v});
      out.push_back({{s1 * c, 0.0, s2 * c}, v});
      out.push_back({{0.0, s1 * c, s2 * c}, v});
    }
  return out;
}

// Unit length gives b = sqrt(1 - 2a^2), so a = 0.301511 yields b = 0.904534. Swapping the two
// equal magnitudes adds nothing new, which leaves 3 places for b times 8 sign choices = 24 points.
// Points would coincide if a or b were 0 or if a equalled b.
Orbit class_b(double a, double v) {
  const double b = root0(1.0 - 2.0 * a * a);
  Orbit out;
  out.reserve(24);
  for (double s1 : {1.0, -1.0})
    for (double s2 : {1.0, -1.0})
      for (double s3 : {1.0, -1.0}) {
        const double A = s1 * a, B = s2 * a, C = s3 * b;
        out.push_back({{A, B, C}, v});
        out.push_back({{A, C, B}, v});
        out.push_back({{C, A, B}, v});
      }
  return out;
}

// Points in the coordinate planes: 6 ordered placements of a and b times 4 sign choices = 24.
Orbit class_c(double a, double v) {
  const double b = root0(1.0 - a * a);
  Orbit out;
  out.reserve(24);
  for (double s1 : {1.0, -1.0})
    for (double s2 : {1.0, -1.0}) {
      const double A = s1 * a, B = s2 * b;
      out.push_back({{A, B, 0.0}, v});
      out.push_back({{A, 0.0, B}, v});
      out.push_back({{0.0, A, B}, v});
      out.push_back({{B, A, 0.0}, v});
      out.push_back({{B, 0.0, A}, v});
      out.push_back({{0.0, B, A}, v});
    }
  return out;
}

// Three different magnitudes give 6 axis orders times 8 sign choices = 48 points. It needs a^2 +
// b^2 <= 1: beyond that root0 returns 0 and the points would leave the unit sphere.
Orbit class_d(double a, double b, double v) {
  const double c = root0(1.0 - a * a - b * b);
  Orbit out;
  out.reserve(48);
  for (double s1 : {1.0, -1.0})
    for (double s2 : {1.0, -1.0})
      for (double s3 : {1.0, -1.0}) {
        const double A = s1 * a, B = s2 * b, C = s3 * c;
        out.push_back({{A, B, C}, v});
        out.push_back({{A, C, B}, v});
        out.push_back({{B, A, C}, v});
        out.push_back({{B, C, A}, v});
        out.push_back({{C, A, B}, v});
        out.push_back({{C, B, A}, v});
      }
  return out;
}

bool lebedev_supported(std::uint64_t order) noexcept {
  return std::find(kLebedevOrders.begin(), kLebedevOrders.end(), order) != kLebedevOrders.end();
}

LebedevRule lebedev(std::uint64_t order) {
  Orbit o;
  // Each case must meet two conditions: the orbit sizes add up to the order, and the weights times
  // the orbit sizes add up to 1. For 14 points that is 6 + 8 = 14 and 6/15 + 8 * 0.075 = 0.4 + 0.6
  // = 1.
  switch (order) {
    case 6:
      append_a1(o, 1.0 / 6.0);
      break;
    case 14:
      append_a1(o, 1.0 / 15.0);
      append_a3(o, 0.075);
      break;
    case 26:
      append_a1(o, 1.0 / 21.0);
      append(o, class_a3(4.0 / 105.0));
      append_a3(o, 9.0 / 280.0);
      break;
    case 50:
      append_a1(o, 0.1269841269841270e-1);
      append(o, class_a3(0.2257495590828924e-1));
      append_a3(o, 0.2109375000000000e-1);
      append(o, class_b(0.30151134457776396, 0.02017333553791887));
      break;
    case 110:
      append_a1(o, 0.3828270494937162e-2);
      append_a3(o, 0.9793737512487512e-2);
      append(o, class_b(0.1851156353447362, 0.8211737283191111e-2));
      append(o, class_b(0.6904210483822922, 0.9942814891178103e-2));
      append(o, class_b(0.3956894730559419, 0.9595471336070963e-2));
      append(o, class_c(0.4783690288121502, 0.9694996361663028e-2));
      break;
    case 302:
      append_a1(o, 0.8545911725128148e-3);
      append_a3(o, 0.3599119285025571e-2);
      append(o, class_b(0.3515640345570105, 0.3449788424305883e-2));
      append(o, class_b(0.6566329410219612, 0.3604822601419882e-2));
      append(o, class_b(0.4729054132581005, 0.3576729661743367e-2));
      append(o, class_b(0.09618308522614784, 0.2352101413689164e-2));
      append(o, class_b(0.2219645236294178, 0.3108953122413675e-2));
      append(o, class_b(0.7011766416089545, 0.3650045807677255e-2));
      append(o, class_c(0.2644152887060663, 0.2982344963171804e-2));
      append(o, class_c(0.5718955891878961, 0.3600820932216460e-2));
      append(o, class_d(0.2510034751770465, 0.8000727494073951, 0.003571540554273387));
      append(o, class_d(0.1233548532583327, 0.4127724083168531, 0.00339231220500617));
      break;
    default:
      // An error value rather than a stop: orders reach here from settings and
      // Python calls, and a bad one must not end the interpreter.
      throw QuelixError::general(
          fmt::format("lebedev: unsupported order {} (try 6, 14, 26, 50, 110, 302)", order));
  }
  LebedevRule rule;
  rule.points.reserve(o.size());
  rule.weights.reserve(o.size());
  for (const auto& [p, w] : o) {
    rule.points.push_back(p);
    rule.weights.push_back(w);
  }
  return rule;
}

}  // namespace quelix::quadrature
