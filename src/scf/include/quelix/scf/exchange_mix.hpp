#pragma once
// The exchange triple of an SCF run, which its set-up, its Fock builders and the
// choice of its fitting bases all read.

namespace quelix::scf {

// The exchange triple a loop hands to its set-up: the two exact-exchange
// fractions as the loop defines them and the range-separation parameter.
// Hartree-Fock (1, 1, 0); a global hybrid (a, a, 0); no exact exchange (0, 0, 0);
// a range-separated functional (short-range, long-range fraction, omega).
struct ExchangeMix {
  double x = 1.0;      // short-range (or global) exact-exchange fraction
  double beta = 1.0;   // long-range exact-exchange fraction
  double omega = 0.0;  // range-separation parameter, bohr^-1; 0 = none
};

}  // namespace quelix::scf
