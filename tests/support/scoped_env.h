// Test helper: sets (or with nullopt unsets) an environment variable for one scope and puts the
// old value back when the scope ends, also when an assertion leaves the test early.
// Not thread-safe (setenv); use from the test's main thread, with no other thread reading the
// environment.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace bf::testutil {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace bf::testutil
