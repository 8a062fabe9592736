#pragma once
// The server's one queue between all pipe readers and the main thread. Readers append and count items; every
// count posts one WM_RECEIVE_LOGITEM (long parameter: this object, with one reference) for the connection
// object's window at once, from the reader's own thread, and the handler takes one item per message. While
// more than kMaxQueuedItems wait to be taken, counting fails with ERROR_TOO_MANY_POSTS (and logs nothing):
// the reader waits until the main thread has taken the queue down to kRoomAgainItems (IKelLoupeItemRoom), so
// the server's memory stays bounded however far the main thread falls behind.
//
// Threads: the readers call AddLogItem, ReleaseLogItemSemaphore and TellWhenRoom (on the main thread too,
// for a pipe read there); the main thread GetLogItem and Destroy. lock_ guards the queue, the window, the full
// state and the waiting readers' waiters, which are told after it is let go.
#include <deque>
#include <vector>

#include "interfaces/KelLoupeOutOfProcServer.h"
#include "KelLoupeOutOfProcServer/FreeThreaded.h"
#include "KelLoupeOutOfProcServer/ItemRoom.h"
#include "platform/com/Object.h"
#include "platform/win/CriticalSection.h"

namespace kel::loupe {

class CoKelLoupeEventMgr final
    : public kel::com::Object<CoKelLoupeEventMgr, IKelLoupeEventMgr, ISupportErrorInfo, IKelLoupeItemRoom> {
 public:
  static constexpr bool kAggregatable = true;
  static constexpr std::size_t kMaxQueuedItems = 1024;
  // Room comes back in one step, not item by item: a waiting reader is woken once per half a queue.
  static constexpr std::size_t kRoomAgainItems = kMaxQueuedItems / 2;

  HRESULT FinalConstruct() { return marshaler_.Aggregate(Identity()); }
  void FinalRelease();
  HRESULT QueryExtraInterface(REFIID riid, void** ppv) { return marshaler_.Query(riid, ppv); }

  HRESULT STDMETHODCALLTYPE Create(LONG_PTR hWnd) override;
  HRESULT STDMETHODCALLTYPE AddLogItem(IKelLoupeLogItem* pLogItem) override;
  HRESULT STDMETHODCALLTYPE ReleaseLogItemSemaphore() override;
  HRESULT STDMETHODCALLTYPE GetLogItem(IKelLoupeLogItem** ppLogItem) override;
  HRESULT STDMETHODCALLTYPE Destroy() override;

  HRESULT STDMETHODCALLTYPE TellWhenRoom(IKelLoupeRoomWaiter* waiter) override;

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == IID_IKelLoupeEventMgr ? S_OK : S_FALSE;
  }

 private:
  // Under lock_: the readers waiting for room may go on; the caller tells them once the lock is let go.
  std::vector<ComPtr<IKelLoupeRoomWaiter>> TakeWaitersLocked();

  kel::win::CriticalSection lock_;
  std::deque<ComPtr<IKelLoupeLogItem>> queue_;  // each entry holds the reader's one reference
  HWND window_ = nullptr;                       // null before Create and after Destroy
  bool full_ = false;                     // a count was refused, and the queue has not come down since
  std::vector<ComPtr<IKelLoupeRoomWaiter>> waiting_;  // to tell when room comes
  FreeThreaded marshaler_;
};

}  // namespace kel::loupe
