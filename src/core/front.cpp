/*
 * Keeps one process-wide front, Command until set_front stores another, and spells setting names
 * in the form that front uses.
 */
#include "quelix/core/front.hpp"

#include <atomic>

namespace quelix::core {

namespace {
std::atomic<Front> g_front{Front::Command};
}  // namespace

void set_front(Front front) noexcept {
  g_front.store(front);
}

Front front() noexcept {
  return g_front.load();
}

std::string budget_setting() {
  // Any front but Python gets the bracketed section form; the environment variable is appended for
  // both.
  return std::string(front() == Front::Python ? "memory_budget_gb=" : "[memory] budget_gb") +
         " / QUELIX_MEM_BUDGET_GB";
}

std::string diis_size_setting() {
  return front() == Front::Python ? "diis_size=" : "[scf] diis_size";
}

}  // namespace quelix::core
