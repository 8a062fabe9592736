#pragma once
// The event manager's promise to a pipe reader whose hand-over found the counts full: it signals the reader's
// own event once the main thread has taken enough items to make room (or the manager was destroyed), so the
// reader waits for that, or for its own stop, instead of trying again and again.
//
// Only inside the server process: the event is a handle of this process. The reader owns the event and may
// close it while the manager still has it; signalling a closed handle fails harmlessly.
#include "platform/com/Unknown.h"
#include "platform/win/WinTypes.h"

struct IKelLoupeItemRoom : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{7C2A5E61-94B3-4D0F-A8E2-51C6B39D0A17}");
  // Signals event once there is room: at once when there is room already. An event handed in again before
  // room came is signalled once.
  virtual HRESULT STDMETHODCALLTYPE SignalWhenRoom(HANDLE event) = 0;
};
