/*
 * Swaps an environment variable in the constructor and puts it back in the destructor.
 */
#include "platform/testing/ScopedVariable.h"

#include <cstdlib>

namespace kel::testing {

// Only the pointer to the name is kept, so the name must outlive this object.
ScopedVariable::ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedVariable::~ScopedVariable() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

}  // namespace kel::testing
