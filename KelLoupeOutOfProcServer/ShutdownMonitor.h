#pragma once
// The executable's idle watch. Every module unlock that leaves the count at 1 (only the status callback's
// own lock) marks activity and wakes the monitor's thread; after 5 seconds without such a wake, with the count
// still at 1, it posts WM_QUIT to the main thread.
//
// The thread and the module's unlocking threads share the event and the activity flag (both atomic); the
// object lives on the main thread's stack for the whole run, and its destructor ends the thread first.
#include <atomic>

#include "platform/com/Module.h"
#include "platform/win/SharedHandle.h"
#include "platform/win/UniqueHandle.h"
#include "platform/win/WinTypes.h"

namespace kel::loupe {

class ShutdownMonitor final : public kel::com::ModuleUnlockObserver {
 public:
  static constexpr DWORD kIdleMs = 5000;

  ShutdownMonitor() = default;
  ShutdownMonitor(const ShutdownMonitor&) = delete;
  ShutdownMonitor& operator=(const ShutdownMonitor&) = delete;
  ~ShutdownMonitor();

  // From the main thread: starts the thread and watches this binary's module. False when the event or the
  // thread cannot be made.
  bool Start();

  void OnModuleUnlocked(LONG remaining) noexcept override;

 private:
  static unsigned WINAPI Run(void* self);

  DWORD mainThread_ = 0;
  kel::win::SharedHandle event_;  // auto-reset
  std::atomic<bool> activity_{false};
  std::atomic<bool> ending_{false};
  kel::win::UniqueHandle thread_;
};

}  // namespace kel::loupe
