#pragma once
// How the reader tells the window's thread that items wait, with no thread in between: a descriptor attached
// to that thread's message queue, which the reader makes readable and which the thread's own message loop
// serves (GetMessage, PeekMessage, MsgWaitForMultipleObjects and the waits of outgoing calls) by sending
// WM_RECEIVE_LOGITEM to the monitor's window, on that thread.
//
// Ownership: shared by the monitor's core and the queue's source entry, so a serve that comes after the
// monitor is gone finds the object alive, detaches it and ends. The descriptor is closed with the object.
#include <atomic>
#include <memory>

#include "platform/win/WinTypes.h"
#include "platform/win/Window.h"

namespace kel::loupe {

class DeliveryWake : public std::enable_shared_from_this<DeliveryWake> {
 public:
  // On the window's thread. Null (with the last error set) when the descriptor cannot be made or attached.
  static std::shared_ptr<DeliveryWake> Attach(HWND window);
  ~DeliveryWake();
  DeliveryWake(const DeliveryWake&) = delete;
  DeliveryWake& operator=(const DeliveryWake&) = delete;

  // Any thread: items wait. Costs one atomic operation while a wake is already pending.
  void Signal();
  // Ends the serving. On the window's thread it is detached at once; elsewhere the next serve on that
  // thread detaches it (the descriptor is made readable so that it comes).
  void Detach();

 private:
  explicit DeliveryWake(int fd, HWND window) : fd_(fd), window_(window) {}
  void Serve();

  const int fd_;
  const HWND window_;
  DWORD thread_ = 0;   // the window's thread, the only one that serves
  int sourceId_ = -1;  // set once on the window's thread; used there only
  std::atomic<bool> pending_{false};
  std::atomic<bool> detached_{false};
  bool serving_ = false;  // window's thread only: a sink that pumps from inside an event is not served again
};

}  // namespace kel::loupe
