#pragma once
// The display text of the QuelixError a call throws, or "no error".

#include <functional>
#include <string>

#include "quelix/core/error.hpp"

namespace quelix_test {

inline std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const quelix::QuelixError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace quelix_test
