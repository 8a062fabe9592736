/*
 * Implements manual-reset and auto-reset events as waitable objects behind handles: SetEvent and
 * ResetEvent look the object up, then change its flag under lock_.
 */
#include "platform/win/Event.h"

#include "platform/win/Handle.h"
#include "platform/win/LastError.h"
#include "platform/win/WinError.h"

namespace kel::win {

void Event::Set() {
  // Declared before the guard, so it is destroyed only after lock_ is released; swapping the two
  // lines would reverse that.
  WakeList wake;
  std::lock_guard g(lock_);
  signalled_ = true;
  WakeWaitersLocked(wake);
}

void Event::Reset() {
  std::lock_guard g(lock_);
  signalled_ = false;
}

}  // namespace kel::win

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name && *name) {
    kel::win::Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return kel::win::InsertHandle(kel::win::MakeRef<kel::win::Event>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event) {
  auto e = kel::win::LookupHandleAs<kel::win::Event>(event);
  if (!e) return FALSE;
  e->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = kel::win::LookupHandleAs<kel::win::Event>(event);
  if (!e) return FALSE;
  e->Reset();
  return TRUE;
}
