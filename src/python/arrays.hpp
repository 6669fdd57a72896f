#pragma once
// NumPy array arguments: only two-dimensional float64 arrays are taken (any strides,
// read through a read-only view); nothing is converted.

#include <pybind11/pybind11.h>

#include "args.hpp"
#include "quelix/core/mat.hpp"

namespace quelix::python {

// A copy of the argument `name`; anything else is TypeError "argument '<name>': expected
// a two-dimensional float64 NumPy array, got <type>".
Mat f64_matrix_of(py::handle obj, const char* name);

}  // namespace quelix::python
