#pragma once
// Which front the process serves, so that the advice in a message names a setting the
// way its caller writes it: the command's TOML key, or the Python keyword.

#include <string>

namespace quelix::core {

enum class Front { Command, Python };

// Process-wide, the command by default. The Python module sets Python when it is
// imported; the command entry inside the module serves the command for its run.
void set_front(Front front) noexcept;
Front front() noexcept;

// The memory-budget setting with its environment variable: "[memory] budget_gb /
// QUELIX_MEM_BUDGET_GB" for the command, "memory_budget_gb= / QUELIX_MEM_BUDGET_GB" for
// a Python caller.
std::string budget_setting();

// "[scf] diis_size" for the command, "diis_size=" for a Python caller.
std::string diis_size_setting();

}  // namespace quelix::core
