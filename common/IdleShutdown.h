#pragma once
// The idle-shutdown monitor of an executable server: once the module's lock count has dropped to its idle
// value (the status callback's one lock) and stayed there for the idle time with no new activity, it posts
// WM_QUIT to the main thread. It waits without a time limit for the first drop, so a server started without
// a client keeps running until a first client has come and gone.
#include <atomic>
#include <thread>

#include "platform/com/HResult.h"
#include "platform/com/Module.h"
#include "platform/win/UniqueHandle.h"

namespace kel {

class IdleShutdown final : private com::ModuleUnlockObserver {
 public:
  static constexpr DWORD kIdleMs = 5000;
  // kIdleMs unless KEL_IDLE_EXIT_MS says otherwise (platform/win/TimeSetting.h).
  static DWORD IdleMs();

  IdleShutdown(com::Module& module, DWORD mainThreadId, DWORD idleMs = IdleMs(), LONG idleLockCount = 1);
  // Ends the monitor's thread (whether it posted WM_QUIT or still waits) and stops watching the module.
  // Destroy it only once no other thread can unlock the module any more.
  ~IdleShutdown();
  IdleShutdown(const IdleShutdown&) = delete;
  IdleShutdown& operator=(const IdleShutdown&) = delete;

  // Makes the event (auto-reset) and the thread, and starts watching the module. S_OK, or the system
  // error's HRESULT.
  HRESULT Start();

 private:
  void OnModuleUnlocked(LONG remaining) noexcept override;  // any thread
  void Run();

  com::Module& module_;
  const DWORD mainThreadId_;
  const DWORD idleMs_;
  const LONG idleLockCount_;
  win::UniqueHandle activityEvent_;  // signalled by every drop to the idle count
  std::atomic<bool> activity_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// For a server that has revoked its classes and is leaving: waits until the module is back at its idle lock
// count, so the calls still being served have finished and let go of what they held, but no longer than
// maxMs (a client may hold an object to the end). True when it is back.
bool WaitForModuleIdle(com::Module& module, LONG idleLockCount, DWORD maxMs);

}  // namespace kel
