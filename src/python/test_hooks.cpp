// Functions that exist only for the test suite. They are not part of the module's
// surface: they are added only when the environment asks for them at import, and
// never appear in __all__.

#include <cstdlib>
#include <cstring>
#include <string>

#include "classes.hpp"
#include "entry.hpp"
#include "quelix/core/error.hpp"

namespace quelix::python {

namespace {
const Signature kTestAssert("_test_assert", {{"text"}});
}  // namespace

void register_test_hooks(py::module_& m) {
  const char* flag = std::getenv("QUELIX_TEST_HOOKS");
  if (flag == nullptr || std::strcmp(flag, "1") != 0) return;
  def_function(
      m, kTestAssert,
      "Test only: breaks an internal invariant whose text is `text`, as a failing "
      "QUELIX_ASSERT inside a computation would.",
      [](const Call& call) {
        const std::string text = call.str(0);
        QUELIX_ASSERT(text.empty(), text);
        return py::none();
      },
      /*in_all=*/false);
}

}  // namespace quelix::python
