// Functions that exist only for the test suite. They are not part of the module's
// surface: they are added only when the environment asks for them at import, and
// never appear in __all__.

#include <cstdlib>
#include <cstring>
#include <string>

#include "classes.hpp"
#include "entry.hpp"
#include "entry_table.hpp"
#include "quelix/core/error.hpp"

namespace quelix::python {

namespace {
struct TextArgs {
  std::string text;
};
const EntryTable<TextArgs> kTestAssert("_test_assert",
                                       {Keywords<TextArgs>::field("text", &TextArgs::text, nullptr)});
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
}

}  // namespace quelix::python
