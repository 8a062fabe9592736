#pragma once
// Sets an environment variable (or, with no value, removes it) for as long as it lives, then puts back what
// was there. Only for a test's own thread: the environment is the process's.
#include <optional>
#include <string>

namespace kel::testing {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kel::testing
