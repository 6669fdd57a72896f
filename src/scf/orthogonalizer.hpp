#pragma once
// The canonical orthogonaliser of an overlap matrix.

#include "quelix/core/mat.hpp"

namespace quelix::scf {

// X = U s^(-1/2) over the eigenpairs of S whose eigenvalue is at least the
// linear-dependence threshold (QUELIX_LINDEP_THRESH, default 1e-6, read at every call;
// a bad value prints its "[config]" line, once per process for each text, and the
// default is used): nbf x m, columns in
// ascending eigenvalue order, nbf x 0 when nothing is kept. Error: Lapack "S diag: ..."
// when the eigensolver fails.
Mat canonical_orthogonalizer(const Mat& s);

}  // namespace quelix::scf
