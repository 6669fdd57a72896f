/*
 * Copies a Python argument into an owned matrix, one entry at a time, once it has passed three
 * checks in turn: an array, of dtype double, with two dimensions.
 */
#include "arrays.hpp"

#include <pybind11/numpy.h>

#include <string>

namespace quelix::python {

Mat f64_matrix_of(py::handle obj, const char* name) {
  const auto refuse = [&](const std::string& what) {
    raise(PyExc_TypeError, std::string("argument '") + name +
                               "': expected a two-dimensional float64 NumPy array, got " + what);
  };
  if (!obj || obj.is_none() || !py::isinstance<py::array>(obj)) refuse("'" + type_name(obj) + "'");
  const auto arr = py::reinterpret_borrow<py::array>(obj);
  if (!arr.dtype().is(py::dtype::of<double>()))
    refuse("dtype " + py::str(arr.dtype()).cast<std::string>());
  // Comes before the shape and stride reads below, which need axis 1 to exist.
  if (arr.ndim() != 2) refuse(std::to_string(arr.ndim()) + " dimension(s)");
  const auto rows = static_cast<Eigen::Index>(arr.shape(0));
  const auto cols = static_cast<Eigen::Index>(arr.shape(1));
  Mat out(rows, cols);
  const auto* base = static_cast<const char*>(arr.data());
  // Strides count bytes, hence the char pointer: for a C-ordered 2 x 3 array s0 = 24 and s1 = 8,
  // so entry (1, 2) lies 40 bytes past base.
  const py::ssize_t s0 = arr.strides(0), s1 = arr.strides(1);
  for (Eigen::Index r = 0; r < rows; ++r) {
    for (Eigen::Index c = 0; c < cols; ++c)
      out(r, c) = *reinterpret_cast<const double*>(base + r * s0 + c * s1);
  }
  return out;
}

}  // namespace quelix::python
