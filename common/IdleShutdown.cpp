/*
 * Posts WM_QUIT to a thread once a module's lock count has fallen to its idle value and stayed
 * there for a set time. Unlocks set a flag and signal an event; the monitor thread waits on that
 * event, and each signal within the idle time starts the time again.
 */
#include "common/IdleShutdown.h"

#include <system_error>

#include "platform/win/Event.h"
#include "platform/win/LastError.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Time.h"
#include "platform/win/TimeSetting.h"
#include "platform/win/Wait.h"

namespace kel {

DWORD IdleShutdown::IdleMs() { return win::MillisecondsSetting("KEL_IDLE_EXIT_MS", kIdleMs); }

IdleShutdown::IdleShutdown(com::Module& module, DWORD mainThreadId, DWORD idleMs, LONG idleLockCount)
    : module_(module), mainThreadId_(mainThreadId), idleMs_(idleMs), idleLockCount_(idleLockCount) {}

IdleShutdown::~IdleShutdown() {
  // The observer goes first, so that no later unlock is reported to an object that is being torn
  // down.
  module_.SetUnlockObserver(nullptr);
  if (thread_.joinable()) {
    // The flag is set before the signal, because the woken thread looks at it to decide whether to
    // leave.
    stopping_.store(true);
    SetEvent(activityEvent_.get());
    thread_.join();
  }
}

HRESULT IdleShutdown::Start() {
  activityEvent_.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!activityEvent_) return HRESULT_FROM_WIN32(GetLastError());
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return E_OUTOFMEMORY;
  }
  module_.SetUnlockObserver(this);
  return S_OK;
}

void IdleShutdown::OnModuleUnlocked(LONG remaining) noexcept {
  if (remaining != idleLockCount_) return;
  activity_.store(true);
  SetEvent(activityEvent_.get());
}

void IdleShutdown::Run() {
  for (;;) {
    WaitForSingleObject(activityEvent_.get(), INFINITE);
    // Every drop within the idle time starts it again.
    DWORD waited;
    do {
      if (stopping_.load()) return;
      activity_.store(false);
      waited = WaitForSingleObject(activityEvent_.get(), idleMs_);
    } while (waited == WAIT_OBJECT_0);
    if (stopping_.load()) return;
    // The flag catches a drop that came just after the time-out, the count a client that is still
    // there. In either case the thread returns to the outer wait; a drop has left the event
    // signalled, so the idle time then starts anew.
    if (!activity_.load() && module_.LockCount() == idleLockCount_) {
      PostThreadMessageW(mainThreadId_, WM_QUIT, 0, 0);
      return;
    }
  }
}

bool WaitForModuleIdle(com::Module& module, LONG idleLockCount, DWORD maxMs) {
  const ULONGLONG deadline = GetTickCount64() + maxMs;
  while (module.LockCount() > idleLockCount) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(5);
  }
  return true;
}

}  // namespace kel
