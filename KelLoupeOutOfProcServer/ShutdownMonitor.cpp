/*
 * Posts WM_QUIT to the thread that called Start once the module has been idle long enough. Unlocks
 * and the destructor wake the same waiting thread through one event, and the ending flag tells the
 * two apart.
 */
#include "KelLoupeOutOfProcServer/ShutdownMonitor.h"

#include "platform/win/Event.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Thread.h"
#include "platform/win/Wait.h"

namespace kel::loupe {

bool ShutdownMonitor::Start() {
  event_.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!event_) return false;
  mainThread_ = GetCurrentThreadId();
  unsigned id = 0;
  thread_.Reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ShutdownMonitor::Run, this, 0, &id)));
  if (!thread_) return false;
  // Registered last, so an unlock is reported only once the event and the thread exist. The
  // destructor detaches it first for the same reason.
  kel::com::ThisModule().SetUnlockObserver(this);
  return true;
}

ShutdownMonitor::~ShutdownMonitor() {
  kel::com::ThisModule().SetUnlockObserver(nullptr);
  if (thread_) {
    ending_.store(true);
    SetEvent(event_.get());
    WaitForSingleObject(thread_.get(), INFINITE);
  }
}

void ShutdownMonitor::OnModuleUnlocked(LONG remaining) noexcept {
  if (remaining != 1) return;
  activity_.store(true);
  SetEvent(event_.get());
}

unsigned WINAPI ShutdownMonitor::Run(void* param) {
  auto* self = static_cast<ShutdownMonitor*>(param);
  HANDLE event = self->event_.get();
  for (;;) {
    if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0 || self->ending_.load()) return 0;
    DWORD w;
    do {
      // Cleared before each wait, so an unlock that lands just after the time-out still shows in
      // the check below. The event it set then restarts the full idle period.
      self->activity_.store(false);
      w = WaitForSingleObject(event, kIdleMs);
      if (self->ending_.load()) return 0;
    } while (w == WAIT_OBJECT_0);
    if (w != WAIT_TIMEOUT) return 1;
    if (!self->activity_.load() && kel::com::ThisModule().LockCount() == 1) break;
  }
  PostThreadMessageW(self->mainThread_, WM_QUIT, 0, 0);
  return 0;
}

}  // namespace kel::loupe
