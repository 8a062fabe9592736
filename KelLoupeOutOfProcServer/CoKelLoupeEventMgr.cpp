#include "KelLoupeOutOfProcServer/CoKelLoupeEventMgr.h"

#include <algorithm>
#include <utility>

#include "common/ErrorCodes.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"
#include "platform/win/LastError.h"
#include "platform/win/MessageQueue.h"

namespace kel::loupe {

void CoKelLoupeEventMgr::FinalRelease() {
  Destroy();
  marshaler_.Release();
}

HRESULT CoKelLoupeEventMgr::Create(LONG_PTR hWnd) {
  KelErrorContext ctx(CLSID_KelLoupeEventMgr, IID_IKelLoupeEventMgr, u"Create");
  return KelLoggingMethod(ctx, [&] {
    kel::win::CriticalSectionLock lock(lock_);
    window_ = reinterpret_cast<HWND>(hWnd);
    return S_OK;
  });
}

HRESULT CoKelLoupeEventMgr::AddLogItem(IKelLoupeLogItem* pLogItem) {
  KelErrorContext ctx(CLSID_KelLoupeEventMgr, IID_IKelLoupeEventMgr, u"AddLogItem");
  return KelLoggingMethod(ctx, [&] {
    kel::win::CriticalSectionLock lock(lock_);
    // Adopted without an AddRef: the caller's reference passes to the queue, so the caller must
    // not release it.
    queue_.push_back(ComPtr<IKelLoupeLogItem>::Adopt(pLogItem));
    return S_OK;
  });
}

HRESULT CoKelLoupeEventMgr::ReleaseLogItemSemaphore() {
  KelErrorContext ctx(CLSID_KelLoupeEventMgr, IID_IKelLoupeEventMgr, u"ReleaseLogItemSemaphore");
  kel::win::CriticalSectionLock lock(lock_);
  // Posting at once would let a main thread slower than the pipes queue without end. Past the bound the
  // reader is told the counts are full, which it waits out, holding its pipe back; that is the normal pace,
  // not an error to log.
  if (window_ && queue_.size() > kMaxQueuedItems) {
    full_ = true;
    return HRESULT_FROM_WIN32(ERROR_TOO_MANY_POSTS);
  }
  return KelLoggingMethod(ctx, [&](HRESULT& result) {
    if (!window_) {
      result = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
      SetLastError(ERROR_INVALID_HANDLE);
      KelThrowLastError(ctx, code::kReleaseSemaphoreFailed, u"Release LogItem Semaphore");
    }
    AddRef();  // carried by the message
    if (!PostMessageW(window_, WM_RECEIVE_LOGITEM, 0, reinterpret_cast<LPARAM>(static_cast<IKelLoupeEventMgr*>(this)))) {
      DWORD error = GetLastError();
      Release();
      SetLastError(error);
      result = HRESULT_FROM_WIN32(static_cast<long>(error));
      // The established code of this failure, though it shares its value with "Checking Parameter".
      KelThrowLastError(ctx, code::kParameterRejected, u"Post WM_RECEIVE_LOGITEM Message");
    }
    result = S_OK;
  });
}

HRESULT CoKelLoupeEventMgr::GetLogItem(IKelLoupeLogItem** ppLogItem) {
  KelErrorContext ctx(CLSID_KelLoupeEventMgr, IID_IKelLoupeEventMgr, u"GetLogItem");
  return KelLoggingMethod(ctx, [&] {
    if (!ppLogItem) return E_POINTER;
    *ppLogItem = nullptr;
    std::vector<ComPtr<IKelLoupeRoomWaiter>> waiters;
    {
      kel::win::CriticalSectionLock lock(lock_);
      if (!queue_.empty()) {
        *ppLogItem = queue_.front().Detach();
        queue_.pop_front();
      }
      if (full_ && queue_.size() <= kRoomAgainItems) waiters = TakeWaitersLocked();
    }
    for (const auto& waiter : waiters) waiter->RoomCame();
    return S_OK;
  });
}

HRESULT CoKelLoupeEventMgr::TellWhenRoom(IKelLoupeRoomWaiter* waiter) {
  if (!waiter) return E_INVALIDARG;
  {
    kel::win::CriticalSectionLock lock(lock_);
    if (full_ && window_) {
      auto same = [waiter](const ComPtr<IKelLoupeRoomWaiter>& w) { return w.get() == waiter; };
      if (std::find_if(waiting_.begin(), waiting_.end(), same) == waiting_.end())
        waiting_.push_back(ComPtr<IKelLoupeRoomWaiter>::Share(waiter));
      return S_OK;
    }
  }
  waiter->RoomCame();
  return S_OK;
}

std::vector<ComPtr<IKelLoupeRoomWaiter>> CoKelLoupeEventMgr::TakeWaitersLocked() {
  full_ = false;
  return std::exchange(waiting_, {});
}

HRESULT CoKelLoupeEventMgr::Destroy() {
  KelErrorContext ctx(CLSID_KelLoupeEventMgr, IID_IKelLoupeEventMgr, u"Destroy");
  return KelLoggingMethod(ctx, [&] {
    std::deque<ComPtr<IKelLoupeLogItem>> dropped;
    std::vector<ComPtr<IKelLoupeRoomWaiter>> waiters;
    {
      kel::win::CriticalSectionLock lock(lock_);
      window_ = nullptr;
      waiters = TakeWaitersLocked();  // a waiting reader finds the manager gone when it counts again
      dropped.swap(queue_);
    }
    for (const auto& waiter : waiters) waiter->RoomCame();
    return S_OK;  // the items go here, outside the lock: a release is the item's own code
  });
}

}  // namespace kel::loupe
