#pragma once
// Which fitting bases the Coulomb and exchange matrices of an SCF run use. One rule for
// the Fock builders of the loops and for the gradients of their energies:
//
//   closed shell   J in df_j_aux, else "def2-universal-jkfit" for a functional;
//                  K (when the run needs exact exchange) in df_k_aux, else the universal
//                  set for a functional; Hartree-Fock fits only with the bases named
//   open shell     only the bases named: J in df_j_aux, K in df_k_aux for omega = 0 and
//                  x != 0 (a range-separated functional fits J like the closed shell,
//                  so that both loops give one energy for a closed-shell molecule)
//   omega > 0      the short- and long-range exchange fitted, in df_k_aux or the
//                  universal set (every loop), unless the run asks for them exact
//                  and has a long-range part (RhfConfig::exact_range_separated, the
//                  energy of a gradient)

#include <optional>
#include <string>

#include "quelix/scf/config.hpp"
#include "quelix/scf/exchange_mix.hpp"

namespace quelix::scf {

struct JkFitting {
  std::optional<std::string> coulomb;          // J fitted in this basis; absent: exact
  std::optional<std::string> exchange;         // global exchange fitted; absent: exact
  std::optional<std::string> range_separated;  // erfc / erf exchange fitted (omega > 0)
};

// The fitting of a run with these settings. `kohn_sham`: the run has a functional;
// `exact_exchange`: the run needs K at all.
JkFitting jk_fitting(const std::optional<std::string>& df_j_aux,
                     const std::optional<std::string>& df_k_aux, bool kohn_sham,
                     const ExchangeMix& mix, bool exact_exchange, bool open_shell,
                     bool exact_range_separated = false);

// Whether a run builds its range-separated exchange from exact erfc / erf integrals:
// asked for (RhfConfig::exact_range_separated) and a long-range part present. A
// short-range-only functional keeps its fitted exchange, whose gradient is sound.
bool exact_range_separated_exchange(bool asked, const ExchangeMix& mix);

// The same for an SCF settings record; Hartree-Fock is the mix (1, 1, 0).
JkFitting jk_fitting(const RhfConfig& cfg, const ExchangeMix& mix, bool exact_exchange,
                     bool open_shell);

}  // namespace quelix::scf
