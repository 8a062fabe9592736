#pragma once
// The event manager's promise to a pipe reader whose hand-over found the counts full: it tells the reader's
// waiter once the main thread has taken enough items to make room (or the manager was destroyed), so the
// reader waits for that, or for its own stop, instead of trying again and again.
//
// Only inside the server process. The manager holds a reference to each waiter until it has told it, and
// tells it outside its own lock, on the thread that made room (or at once, on the asking thread, when there
// is room already): a waiter only records the news and wakes its reader, it never calls the manager back.
#include "platform/com/Unknown.h"
#include "platform/win/WinTypes.h"

struct IKelLoupeRoomWaiter : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{A99986D2-FBC4-487C-AFDD-05C008818626}");
  virtual void STDMETHODCALLTYPE RoomCame() = 0;
};

struct IKelLoupeItemRoom : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{7E0F3C7E-34C8-4C9D-90CF-B25A09E1E2F3}");
  // Tells waiter once there is room. A waiter handed in again before room came is told once.
  virtual HRESULT STDMETHODCALLTYPE TellWhenRoom(IKelLoupeRoomWaiter* waiter) = 0;
};
