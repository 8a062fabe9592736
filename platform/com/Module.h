#pragma once
// The module object of one binary (a component library or an executable): its lock count, which decides
// DllCanUnloadNow and an executable's idle exit.
#include <atomic>

#include "platform/win/WinTypes.h"

namespace kel::com {

// Told of every Unlock, on the unlocking thread, once the count has dropped: an executable server watches
// for its idle count this way.
class ModuleUnlockObserver {
 public:
  virtual void OnModuleUnlocked(LONG remaining) noexcept = 0;

 protected:
  ~ModuleUnlockObserver() = default;
};

class Module {
 public:
  LONG Lock() noexcept { return lockCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
  LONG Unlock() noexcept {
    LONG left = lockCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (ModuleUnlockObserver* observer = observer_.load(std::memory_order_acquire)) observer->OnModuleUnlocked(left);
    return left;
  }
  LONG LockCount() const noexcept { return lockCount_.load(std::memory_order_acquire); }

  // One observer at a time (null removes it). It must outlive every Unlock that may still see it: remove it
  // only once no other thread can unlock the module.
  void SetUnlockObserver(ModuleUnlockObserver* observer) noexcept {
    observer_.store(observer, std::memory_order_release);
  }

 private:
  std::atomic<LONG> lockCount_{0};
  std::atomic<ModuleUnlockObserver*> observer_{nullptr};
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
