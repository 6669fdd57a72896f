// The console command's entry: `_cli_main` hands sys.argv to the command-line driver.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "quelix/core/front.hpp"
#include "entry_table.hpp"
#include "classes.hpp"
#include "entry.hpp"
#include "quelix/cli/driver.hpp"

namespace quelix::python {

namespace {

// sys.argv as a list of texts; a bare text or any item that is not a text is refused.
std::vector<std::string> interpreter_argv() {
  py::object argv = py::module_::import("sys").attr("argv");
  if (PyUnicode_Check(argv.ptr())) {
    raise(PyExc_TypeError, "sys.argv must be a list of str, not a str");
  }
  if (!PySequence_Check(argv.ptr())) {
    raise(PyExc_TypeError, "sys.argv must be a list of str, not '" + type_name(argv) + "'");
  }
  std::vector<std::string> out;
  for (const py::object& item : items_of(argv)) {
    if (!PyUnicode_Check(item.ptr())) {
      raise(PyExc_TypeError, "sys.argv items must be str, not '" + type_name(item) + "'");
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    out.emplace_back(data, static_cast<std::size_t>(size));
  }
  return out;
}

// Ends the process with `status` after everything written so far has left the
// buffers of Python and of the C and C++ streams. Nothing else is torn down: the
// thread pool's workers may still be parked, and the interpreter is not finalised.
[[noreturn]] void end_process(int status) {
  for (const char* name : {"stdout", "stderr"}) {
    try {
      py::object stream = py::module_::import("sys").attr(name);
      if (!stream.is_none()) stream.attr("flush")();
    } catch (py::error_already_set&) {
    }
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

struct NoArgs {
  std::vector<std::string> argv;
};
const EntryTable<NoArgs> kCliMain("_cli_main", {});

}  // namespace

void register_cli_entry(py::module_& m) {
  def_entry(m, kCliMain,
               "Runs the quelix command on sys.argv (element 0 is the program path, never "
               "read): quelix [--verbose|-v] <input.toml>. Returns None after a successful "
               "run; -h or --help ends the process with status 0 after the usage text, a "
               "usage error with status 2, any other failure with status 1.",
               [](NoArgs& a) { a.argv = interpreter_argv(); },
               [](NoArgs& a) {
                 // The command's run names its TOML keys in its advice, as the
                 // command does outside Python.
                 core::set_front(core::Front::Command);
                 const int status = cli::run(a.argv);
                 core::set_front(core::Front::Python);
                 const bool help =
                     a.argv.size() > 1 && (a.argv[1] == "-h" || a.argv[1] == "--help");
                 return std::pair{status, help};
               },
               // Python's streams are flushed with the lock back.
               [](std::pair<int, bool> run) {
                 if (run.first != 0 || run.second) end_process(run.first);
                 return py::none();
               },
               // The exit status already says how the run ended, an interrupt included.
               /*in_all=*/true, /*poll_after=*/false);
}

}  // namespace quelix::python
