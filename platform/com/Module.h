#pragma once
// The module object of one binary (a component library or an executable): its lock count, which decides
// DllCanUnloadNow and an executable's idle exit.
#include <atomic>

#include "platform/win/WinTypes.h"

namespace kel::com {

class Module {
 public:
  LONG Lock() noexcept { return lockCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
  LONG Unlock() noexcept { return lockCount_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  LONG LockCount() const noexcept { return lockCount_.load(std::memory_order_acquire); }

 private:
  std::atomic<LONG> lockCount_{0};
};

// Each binary gets its own instance: the function is inline with hidden visibility, so every shared object
// and executable that includes this header resolves it to a copy of its own.
[[gnu::visibility("hidden")]] inline Module& ThisModule() {
  static Module module;
  return module;
}

// Holds one module lock for its lifetime.
class ModuleLock {
 public:
  ModuleLock() { ThisModule().Lock(); }
  ModuleLock(const ModuleLock&) : ModuleLock() {}
  ModuleLock& operator=(const ModuleLock&) = default;
  ~ModuleLock() { ThisModule().Unlock(); }
};

}  // namespace kel::com
