#pragma once
// The server's one queue between all pipe readers and the main thread. Readers append and count items; the
// event thread turns every count into one posted WM_RECEIVE_LOGITEM (long parameter: this object, with one
// reference) for the connection object's window, whose handler takes one item per message. While more than
// kMaxQueuedItems wait to be taken, counting fails with ERROR_TOO_MANY_POSTS (and logs nothing): the reader
// waits, so the server's memory stays bounded however far the main thread falls behind.
#include <deque>

#include "interfaces/KelLoupeOutOfProcServer.h"
#include "KelLoupeOutOfProcServer/FreeThreaded.h"
#include "KelLoupeOutOfProcServer/WorkerThread.h"
#include "platform/com/Object.h"
#include "platform/win/CriticalSection.h"
#include "platform/win/SharedHandle.h"

namespace kel::loupe {

class CoKelLoupeEventMgr final : public kel::com::Object<CoKelLoupeEventMgr, IKelLoupeEventMgr, ISupportErrorInfo>,
                           private WorkerThread {
 public:
  static constexpr bool kAggregatable = true;
  static constexpr LONG kItemSemaphoreMaximum = 1024;
  static constexpr std::size_t kMaxQueuedItems = 1024;

  HRESULT FinalConstruct() { return marshaler_.Aggregate(Identity()); }
  void FinalRelease();
  HRESULT QueryExtraInterface(REFIID riid, void** ppv) { return marshaler_.Query(riid, ppv); }

  HRESULT STDMETHODCALLTYPE Create(LONG_PTR hWnd) override;
  HRESULT STDMETHODCALLTYPE AddLogItem(IKelLoupeLogItem* pLogItem) override;
  HRESULT STDMETHODCALLTYPE ReleaseLogItemSemaphore() override;
  HRESULT STDMETHODCALLTYPE GetLogItem(IKelLoupeLogItem** ppLogItem) override;
  HRESULT STDMETHODCALLTYPE Destroy() override;

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == IID_IKelLoupeEventMgr ? S_OK : S_FALSE;
  }

 private:
  DWORD Run() override;

  kel::win::CriticalSection lock_;                // the queue
  std::deque<ComPtr<IKelLoupeLogItem>> queue_;    // each entry holds the reader's one reference
  kel::win::SharedHandle itemSemaphore_;          // read by readers and the event thread while Destroy closes it
  std::atomic<HWND> window_{nullptr};
  FreeThreaded marshaler_;
};

}  // namespace kel::loupe
