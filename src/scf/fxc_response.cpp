// The exchange-correlation response of the Kohn-Sham second-order steps: the kernel
// f_xc applied to a trial density pair, taken as the central difference of the
// potential of the run's own exchange-correlation term along that pair. It serves
// every LDA and GGA functional (and the non-local correlation of a VV10 term) with
// the grid, thresholds and screening of the SCF itself.

#include <algorithm>
#include <cmath>

#include "second_order.hpp"
#include "xc_response.hpp"

namespace quelix::scf {

namespace {
// Relative size of the density displacement of the central difference.
constexpr double kRelativeStep = 1e-4;

double largest(const Mat& a) {
  double m = 0.0;
  const double* p = a.data();
  for (Eigen::Index i = 0; i < a.size(); ++i)
    if (std::isfinite(p[i])) m = std::max(m, std::abs(p[i]));
  return m;
}

// The displacement factor for a trial pair of largest element m; 0 for a zero pair.
double step_for(double m) { return m > 0.0 ? kRelativeStep / m : 0.0; }
}  // namespace

FxcResponse closed_shell_fxc_response(RhfXcTerm& xc, const Mat& density) {
  return [&xc, density](const Mat& d_alpha, const Mat& d_beta) {
    (void)d_beta;  // a closed-shell trial moves both spins alike
    const Eigen::Index n = density.rows();
    const Mat d_total = 2.0 * d_alpha;
    const double h = step_for(largest(d_total));
    if (h == 0.0) return std::pair<Mat, Mat>{Mat::Zero(n, n), Mat::Zero(n, n)};
    Mat vp = Mat::Zero(n, n), vm = Mat::Zero(n, n);
    xc.add_xc(density + h * d_total, vp);
    xc.add_xc(density - h * d_total, vm);
    Mat v = (vp - vm) / (2.0 * h);
    return std::pair<Mat, Mat>{v, v};
  };
}

FxcResponse open_shell_fxc_response(UksXcTerm& xc, const Mat& d_alpha, const Mat& d_beta) {
  return [&xc, d_alpha, d_beta](const Mat& t_alpha, const Mat& t_beta) {
    const Eigen::Index n = d_alpha.rows();
    const double h = step_for(std::max(largest(t_alpha), largest(t_beta)));
    if (h == 0.0) return std::pair<Mat, Mat>{Mat::Zero(n, n), Mat::Zero(n, n)};
    Mat vpa = Mat::Zero(n, n), vpb = Mat::Zero(n, n), vma = Mat::Zero(n, n),
        vmb = Mat::Zero(n, n);
    xc.add_xc_uks(d_alpha + h * t_alpha, d_beta + h * t_beta, vpa, vpb);
    xc.add_xc_uks(d_alpha - h * t_alpha, d_beta - h * t_beta, vma, vmb);
    return std::pair<Mat, Mat>{(vpa - vma) / (2.0 * h), (vpb - vmb) / (2.0 * h)};
  };
}

}  // namespace quelix::scf
