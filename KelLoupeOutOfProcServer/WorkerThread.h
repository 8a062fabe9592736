#pragma once
// The thread class of the server's threaded objects (pipe instance, event manager, connection object): one
// thread at a time, a manual-reset stop event for it, the body in the multithreaded apartment.
//
// The thread reads the stop event and its own object while it runs: whoever owns a WorkerThread calls Stop
// before the derived object is torn down (the base destructor's Stop comes too late for a derived body).
// A body that outlasts Stop's 60-second wait is left running against its object; the bodies of the server
// end on a closed handle or a signalled event, well within that.
#include <atomic>

#include "platform/win/UniqueHandle.h"
#include "platform/win/WinTypes.h"

namespace kel::loupe {

class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  virtual ~WorkerThread();

  // S_OK, or E_FAIL when a thread is running or the event or thread cannot be made.
  HRESULT Start();
  // S_OK when it stopped a thread (signalled, waited at most 60 s, handle closed); S_FALSE when none ran.
  HRESULT Stop();

  DWORD ThreadId() const { return threadId_.load(); }

 protected:
  // The thread body; its result is the thread's exit code.
  virtual DWORD Run() = 0;
  // The stop event while the thread runs (null once the body has returned). For the body's waits.
  HANDLE StopEvent() const { return stopEvent_.load(); }

 private:
  static unsigned WINAPI ThreadProc(void* self);

  // Written by Start and by the ending thread, read by Stop: hence atomic.
  std::atomic<HANDLE> stopEvent_{nullptr};
  std::atomic<DWORD> threadId_{0};
  kel::win::UniqueHandle thread_;  // Start and Stop only (the owner's thread)
};

inline constexpr DWORD kWorkerStopWaitMs = 60000;

}  // namespace kel::loupe
