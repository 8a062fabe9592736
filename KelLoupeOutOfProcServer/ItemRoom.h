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
  KEL_INTERFACE_ID("{3E8B1F42-6C0D-4A97-B5E3-0D92A4C7F158}");
  virtual void STDMETHODCALLTYPE RoomCame() = 0;
};

struct IKelLoupeItemRoom : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{7C2A5E61-94B3-4D0F-A8E2-51C6B39D0A17}");
  // Tells waiter once there is room. A waiter handed in again before room came is told once.
  virtual HRESULT STDMETHODCALLTYPE TellWhenRoom(IKelLoupeRoomWaiter* waiter) = 0;
};
