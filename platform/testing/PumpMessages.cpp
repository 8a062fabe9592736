/*
 * Alternates between dispatching the thread's queued messages and testing a condition, so handlers
 * run on the waiting thread itself.
 */
#include "platform/testing/PumpMessages.h"

#include <algorithm>

#include "platform/win/MessageQueue.h"
#include "platform/win/Time.h"
#include "platform/win/Wait.h"

namespace kel::testing {

bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(deadline.count());
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (cond()) return true;
    ULONGLONG now = GetTickCount64();
    // Tests once more at the deadline, as time may have passed since the check above.
    if (now >= end) return cond();
    // Waits at most 50 ms, because the condition can change without a message arriving to wake the
    // thread.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(end - now, 50)), QS_ALLINPUT);
  }
}

}  // namespace kel::testing
