// Functions that exist only for the test suite. They are not part of the module's
// surface: they are added only when the environment asks for them at import, and
// never appear in __all__.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "classes.hpp"
#include "entry.hpp"
#include "entry_table.hpp"
#include "objects.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"

namespace quelix::python {

namespace {
struct TextArgs {
  std::string text;
};
const EntryTable<TextArgs> kTestAssert("_test_assert",
                                       {Keywords<TextArgs>::field("text", &TextArgs::text, nullptr)});
// `_test_result(shape, value)`: an answer holding `value` in the form `shape` names, as
// a method whose numbers went wrong would hand it out.
struct ResultArgs {
  std::string shape;
  double value = 0.0;
};
const EntryTable<ResultArgs> kTestResult(
    "_test_result", {Keywords<ResultArgs>::field("shape", &ResultArgs::shape, nullptr),
                     Keywords<ResultArgs>::field("value", &ResultArgs::value, nullptr)});

// `_test_interrupt_at_poll(k)`: lowers the flag, then the k-th interrupt poll from now
// raises it, as a SIGINT arriving just after that poll would (0 disarms), so that one
// process can try several points of a run; `_test_count_polls()` starts counting polls
// without raising; `_test_polls_counted()` reads the count.
struct PollArgs {
  std::uint64_t k = 0;
};
const EntryTable<PollArgs> kTestInterruptAtPoll(
    "_test_interrupt_at_poll", {Keywords<PollArgs>::field("k", &PollArgs::k, nullptr)});
struct NoArgs {};
const EntryTable<NoArgs> kTestCountPolls("_test_count_polls", {});
const EntryTable<PollArgs> kTestPollsCounted("_test_polls_counted", {});

py::object result_of(const ResultArgs& a) {
  if (a.shape == "float") return py::float_(a.value);
  if (a.shape == "array") return copy_array(std::vector<double>{1.0, a.value});
  if (a.shape == "list") return py::make_tuple(1, py::make_tuple(2.0, a.value));
  if (a.shape == "dict") {
    py::dict d;
    d["energy"] = a.value;
    return d;
  }
  if (a.shape == "rhf") {
    scf::ScfResult r;
    r.energy = a.value;
    r.converged = true;
    return py::cast(PyRhfResult{std::move(r)});
  }
  if (a.shape == "rhf_density") {
    scf::ScfResult r;
    r.converged = true;
    r.density = Mat::Constant(2, 2, 0.5);
    r.density(1, 0) = a.value;
    return py::cast(PyRhfResult{std::move(r)});
  }
  raise(PyExc_ValueError, "unknown shape \"" + a.shape + "\"");
}

}  // namespace

void register_test_hooks(py::module_& m) {
  const char* flag = std::getenv("QUELIX_TEST_HOOKS");
  if (flag == nullptr || std::strcmp(flag, "1") != 0) return;
  def_entry(
      m, kTestAssert,
      "Test only: breaks an internal invariant whose text is `text`, as a failing "
      "QUELIX_ASSERT inside a computation would.",
      NoCheck{},
      [](TextArgs& a) {
        QUELIX_ASSERT(a.text.empty(), a.text);
        return 0;
      },
      [](int) { return py::none(); }, /*in_all=*/false);
  def_entry(
      m, kTestResult,
      "Test only: returns `value` as a float, in an array, a nested tuple, a dict or as "
      "the energy of an RhfResult or an entry of its density (`shape` \"float\", \"array\", "
      "\"list\", \"dict\", \"rhf\", \"rhf_density\").",
      NoCheck{}, [](ResultArgs& a) { return a; }, [](ResultArgs&& a) { return result_of(a); },
      /*in_all=*/false);
  // The hook is armed and read while the lock is held, outside the computation step,
  // and these calls poll nothing after it, so that the counts are the next call's alone.
  def_entry(
      m, kTestInterruptAtPoll,
      "Test only: lowers the interrupt flag; then the k-th interrupt poll from now raises it "
      "just after it has read it (0 disarms).",
      [](PollArgs& a) {
        core::INTERRUPT.store(false);
        core::testing::raise_interrupt_at_poll(a.k);
      },
      [](PollArgs&) { return 0; }, [](int) { return py::none(); }, /*in_all=*/false,
      /*poll_after=*/false);
  def_entry(
      m, kTestCountPolls, "Test only: counts interrupt polls from zero, raising nothing.",
      [](NoArgs&) { core::testing::count_polls(); }, [](NoArgs&) { return 0; },
      [](int) { return py::none(); }, /*in_all=*/false, /*poll_after=*/false);
  def_entry(
      m, kTestPollsCounted, "Test only: the interrupt polls counted since the hook was armed.",
      [](PollArgs& a) { a.k = core::testing::polls_counted(); },
      [](PollArgs& a) { return a.k; }, [](std::uint64_t k) { return py::int_(k); },
      /*in_all=*/false, /*poll_after=*/false);
}

}  // namespace quelix::python
