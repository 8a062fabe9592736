#pragma once
// A live monitor's reader when its data pipe is a local one: the binding thread reads the pipe itself. The
// pipe's descriptor is attached to that thread's message queue, so its own message loop (GetMessage,
// PeekMessage, MsgWaitForMultipleObjects and the waits of outgoing calls) serves it whenever messages wait:
// a serve reads one bounded batch without blocking, has the core rebuild and queue it, and delivers it by
// sending WM_RECEIVE_LOGITEM to the monitor's window, on that thread. A serve leaves the rest for the next
// one (the descriptor stays readable), so the thread's other messages are not held up. No thread is needed
// between the pipe and the sinks, and while the client does not pump nothing is read: the pipe fills and
// the source's own flow control takes over.
//
// Ownership: shared by the monitor's core and the queue's source entry. The pipe's handle, and so its
// descriptor, is this object's and closes with it, which is after the entry let go of the descriptor: a stop
// on another thread only shuts the connection down, and the binding thread's next serve (the descriptor is
// readable once shut down) detaches the entry. The core is reached through a weak reference, never the
// monitor itself.
#include <atomic>
#include <memory>
#include <vector>

#include "platform/com/ComPtr.h"
#include "interfaces/KelLoupeLogItem.h"
#include "platform/win/UniqueHandle.h"
#include "platform/win/WinTypes.h"
#include "platform/win/Window.h"
#include "protocol/PipeItemReader.h"

namespace kel::loupe {

class MonitorCore;

class BindingThreadReader : public std::enable_shared_from_this<BindingThreadReader> {
 public:
  // On the window's thread, for a pipe whose descriptor is descriptor. Takes the pipe when it succeeds (the
  // caller detaches it then); null with the last error set otherwise, the pipe still the caller's.
  static std::shared_ptr<BindingThreadReader> Attach(HWND window, HANDLE pipe, int descriptor,
                                                     std::weak_ptr<MonitorCore> core);
  BindingThreadReader(const BindingThreadReader&) = delete;
  BindingThreadReader& operator=(const BindingThreadReader&) = delete;

  // Any thread: nothing more is read or delivered, and the source sees the reader's end at once. On the
  // window's thread the entry is detached at once; elsewhere at that thread's next serve.
  void Stop();

 private:
  BindingThreadReader(HWND window, int descriptor, std::weak_ptr<MonitorCore> core);
  void Serve();
  bool AttachSource();
  void DetachSource();

  const HWND window_;
  kel::win::UniqueHandle pipe_;  // set once by Attach
  const int descriptor_;
  const std::weak_ptr<MonitorCore> core_;
  const DWORD thread_;  // the window's thread, the only one that serves
  std::atomic<bool> stopped_{false};
  // The window's thread only.
  int sourceId_ = -1;
  bool serving_ = false;  // a sink that pumps from inside an event is not served again
  bool paused_ = false;   // detached by such a nested serve, so its loop does not spin on the descriptor
  PipeItemReader reader_;
  std::vector<ComPtr<IKelLoupeLogItem>> items_;  // one read's rebuilt items, on their way to the core's queue
};

}  // namespace kel::loupe
