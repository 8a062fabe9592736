/*
 * Runs a derived class's body on its own thread. A non-null stopEvent_ marks a thread as running:
 * Start refuses while it is set, and the ending thread clears it.
 */
#include "KelLoupeOutOfProcServer/WorkerThread.h"

#include "platform/com/Apartment.h"
#include "platform/win/Event.h"
#include "platform/win/Thread.h"
#include "platform/win/Wait.h"

namespace kel::loupe {

WorkerThread::~WorkerThread() { Stop(); }

HRESULT WorkerThread::Start() {
  if (stopEvent_.load()) return E_FAIL;
  thread_.Reset();  // a thread that ended by itself left its handle
  threadId_.store(0);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop) return E_FAIL;
  // Stored before the thread is made, because the body may ask for StopEvent at once.
  stopEvent_.store(stop);
  unsigned id = 0;
  auto h = _beginthreadex(nullptr, 0, &WorkerThread::ThreadProc, this, 0, &id);
  if (!h) {
    if (HANDLE e = stopEvent_.exchange(nullptr)) CloseHandle(e);
    return E_FAIL;
  }
  thread_.Reset(reinterpret_cast<HANDLE>(h));
  threadId_.store(id);
  return S_OK;
}

unsigned WINAPI WorkerThread::ThreadProc(void* param) {
  auto* self = static_cast<WorkerThread*>(param);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  DWORD result = self->Run();
  CoUninitialize();
  if (HANDLE e = self->stopEvent_.exchange(nullptr)) CloseHandle(e);
  return result;
}

HRESULT WorkerThread::Stop() {
  HANDLE stop = stopEvent_.load();
  // A body that ended by itself has cleared the event, so this returns S_FALSE and leaves the
  // thread handle for the next Start.
  if (!stop || !thread_) return S_FALSE;
  SetEvent(stop);  // fails harmlessly when the thread closed it a moment ago
  WaitForSingleObject(thread_.get(), kWorkerStopWaitMs);
  thread_.Reset();
  return S_OK;
}

}  // namespace kel::loupe
