#pragma once
// Sets (or unsets, for a null value) an environment variable for the lifetime of
// the guard and puts the previous state back afterwards, so tests of environment
// switches do not leak into each other.

#include <cstdlib>
#include <optional>
#include <string>

namespace quelix_test {

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quelix_test
