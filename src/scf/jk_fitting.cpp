#include "quelix/scf/jk_fitting.hpp"

#include "quelix/jk/fock_select.hpp"

namespace quelix::scf {

bool exact_range_separated_exchange(bool asked, const ExchangeMix& mix) {
  return asked && mix.omega > 0.0 && mix.beta != 0.0;
}

JkFitting jk_fitting(const std::optional<std::string>& df_j_aux,
                     const std::optional<std::string>& df_k_aux, bool kohn_sham,
                     const ExchangeMix& mix, bool exact_exchange, bool open_shell,
                     bool exact_range_separated) {
  JkFitting f;
  if (mix.omega > 0.0 && !exact_range_separated_exchange(exact_range_separated, mix))
    f.range_separated = df_k_aux.value_or(jk::kDefaultJkFit);
  if (open_shell) {
    // J is fitted whenever a set is named, also for a range-separated functional: with
    // direct J here and fitted J in the closed-shell loop, a closed shell would get two
    // energies from the two loops, and an ionisation energy would mix them.
    f.coulomb = df_j_aux;
    if (mix.omega == 0.0 && mix.x != 0.0) f.exchange = df_k_aux;
    return f;
  }
  f.coulomb = df_j_aux;
  if (!f.coulomb && kohn_sham) f.coulomb = jk::kDefaultJkFit;
  // Without exact exchange K never enters the Fock matrix: a named exchange fitting
  // basis (the Kohn-Sham entry points and ladder always name one) builds nothing.
  if (exact_exchange) f.exchange = df_k_aux;
  if (!f.exchange && kohn_sham && exact_exchange) f.exchange = jk::kDefaultJkFit;
  return f;
}

JkFitting jk_fitting(const RhfConfig& cfg, const ExchangeMix& mix, bool exact_exchange,
                     bool open_shell) {
  return jk_fitting(cfg.df_j_aux, cfg.df_k_aux, cfg.functional.has_value(), mix, exact_exchange,
                    open_shell, cfg.exact_range_separated);
}

}  // namespace quelix::scf
