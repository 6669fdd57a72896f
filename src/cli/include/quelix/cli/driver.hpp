#pragma once
// The `quelix` command: `quelix [--verbose|-v] <input.toml>`.
//
// `run` is the whole program. It sets the BLAS threads, reads its arguments,
// loads and checks the TOML input, reads the molecule and the orbital basis,
// prepares the basis and its Schwarz bounds, announces the memory budget,
// builds the SCF settings, then computes what `[method] kind` and
// `[method] task` ask for and prints the report on standard output. Every
// diagnostic goes to standard error.
//
// Entry from Python: the module function `_cli_main(argv)` hands the list of
// interpreter arguments (element 0 the program name) to `run` on the calling
// thread and ends the process with the status it returns:
//
//     sys.exit(quelix._cli_main(sys.argv))
//
// Exit statuses:
//   0  the report was printed; or the first argument was "-h" or "--help"
//   1  every other failure, after one "error: ..." line on standard error (a
//      report that could not be written to standard output included); a broken
//      internal invariant, after its assertion text
//   2  fewer than two argument strings (full usage), no input path or a
//      second input path (first usage line only)
// `run` never throws and never ends the process itself: a failure writes its
// line, stops the run and returns the status.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelix/scf/result.hpp"

namespace quelix::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The command-line program. `argv` as the process received it, element 0 the
// program name. Returns the exit status.
int run(const std::vector<std::string>& argv);

// The name the Python module registers as `_cli_main`; the same as `run`.
inline int cli_main(const std::vector<std::string>& argv) {
  return run(argv);
}

// Writes the eight lines of the usage text on standard error.
void print_usage();

// True for the 27 method kinds the input may name (exact, case-sensitive).
bool is_method_kind(std::string_view kind);

// The validation-grade notice of a method kind ("[warning] ..." line without
// its prefix), or nullopt for a kind without one.
std::optional<std::string_view> validation_notice(std::string_view kind);

// Whether this build carries the work of `kind` for task "energy".
bool kind_available(std::string_view kind);

// The check every correlated arm makes before it reads its reference: nullopt
// for a converged reference, else the standard-error line that ends the run
// ("error: ...\n", naming the SCF's exit reason, iterations and last energy).
// A correlated energy on top of an unconverged reference would be reported as
// if it were meaningful.
std::optional<std::string> unconverged_reference_error(std::string_view kind,
                                                       const scf::ScfResult& reference);

}  // namespace quelix::cli
