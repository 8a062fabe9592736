/*
 * Resolves handles to references on waitable objects, passes these to WaitAny or WaitAll and
 * translates the outcome into the WAIT_* codes. The references are held in locals until the wait
 * returns, so closing a handle meanwhile can't destroy the object waited on. Sleep uses no handle,
 * but runs the idle hook before it blocks.
 */
#include "platform/win/Wait.h"

#include <sched.h>

#include <chrono>
#include <thread>

#include "platform/win/Handle.h"
#include "platform/win/IdleHook.h"
#include "platform/win/LastError.h"
#include "platform/win/WinError.h"
#include "platform/win/internal/Waitable.h"

namespace kel::win {

// objects must have room for count entries. Stops at the first handle that doesn't resolve;
// references already stored stay with the caller.
bool LookupWaitables(DWORD count, const HANDLE* handles, Ref<Waitable>* objects) {
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = LookupHandleAs<Waitable>(handles[i]);
    if (!objects[i]) return false;
  }
  return true;
}

}  // namespace kel::win

DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
  // One object: no table of MAXIMUM_WAIT_OBJECTS references to build and tear down on every poll.
  kel::win::Ref<kel::win::Waitable> object = kel::win::LookupHandleAs<kel::win::Waitable>(handle);
  if (!object) return WAIT_FAILED;
  kel::win::Waitable::Target target{object.get(), 0};
  const std::uint32_t r = kel::win::WaitAny({&target, 1}, ms);
  if (r == kel::win::kWaitFailed) return WAIT_FAILED;
  return r == kel::win::kWaitTimedOut ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  using kel::win::Waitable;
  // The upper bound also protects the fixed arrays below.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    kel::win::Fail(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  kel::win::Ref<Waitable> objects[MAXIMUM_WAIT_OBJECTS];
  if (!kel::win::LookupWaitables(count, handles, objects)) return WAIT_FAILED;
  Waitable::Target targets[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) targets[i] = {objects[i].get(), 0};

  std::uint32_t r;
  if (waitAll) {
    for (DWORD i = 0; i < count; ++i) {
      for (DWORD j = 0; j < i; ++j) {
        // Compares objects rather than handle values, so two handles to one object count as a
        // duplicate too. A full table of 64 costs 2016 comparisons.
        if (targets[i].object == targets[j].object) {
          kel::win::Fail(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
    r = kel::win::WaitAll({targets, count}, ms);
  } else {
    r = kel::win::WaitAny({targets, count}, ms);
  }
  if (r == kel::win::kWaitFailed) return WAIT_FAILED;
  return r == kel::win::kWaitTimedOut ? WAIT_TIMEOUT : WAIT_OBJECT_0 + r;
}

void Sleep(DWORD ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  kel::win::RunIdleHook();
  // INFINITE must not reach the last line, where it would be an ordinary, finite number of
  // milliseconds.
  if (ms == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
