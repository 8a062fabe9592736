#include "KelLoupeOutOfProcServer/CoKelLoupeEventMgr.h"

#include "common/ErrorCodes.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"
#include "platform/win/LastError.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Semaphore.h"
#include "platform/win/Wait.h"

namespace kel::loupe {

void CoKelLoupeEventMgr::FinalRelease() {
  Destroy();
  marshaler_.Release();
}

HRESULT CoKelLoupeEventMgr::Create(LONG_PTR hWnd) {
  KelErrorContext ctx(CLSID_KelLoupeEventMgr, IID_IKelLoupeEventMgr, u"Create");
  return KelLoggingMethod(ctx, [&](HRESULT& result) {
    itemSemaphore_.Reset(CreateSemaphoreW(nullptr, 0, kItemSemaphoreMaximum, nullptr));
    if (!itemSemaphore_) {
      result = HRESULT_FROM_WIN32(static_cast<long>(GetLastError()));
      KelThrowLastError(ctx, code::kCreateSemaphoreFailed, u"Create Semaphore");
    }
    window_.store(reinterpret_cast<HWND>(hWnd));
    result = Start();
    if (FAILED(result)) KelThrowError(ctx, result, code::kStartThreadFailed, u"Start Thread");
    result = S_OK;
  });
}

HRESULT CoKelLoupeEventMgr::AddLogItem(IKelLoupeLogItem* pLogItem) {
  KelErrorContext ctx(CLSID_KelLoupeEventMgr, IID_IKelLoupeEventMgr, u"AddLogItem");
  return KelLoggingMethod(ctx, [&] {
    kel::win::CriticalSectionLock lock(lock_);
    queue_.push_back(ComPtr<IKelLoupeLogItem>::Adopt(pLogItem));
    return S_OK;
  });
}

HRESULT CoKelLoupeEventMgr::ReleaseLogItemSemaphore() {
  {
    // The thread turns counts into posted messages at once, so the semaphore alone bounds nothing: a main
    // thread slower than the pipes would queue without end. Past the bound the reader is told the counts
    // are full, which it waits out, holding its pipe back; that is the normal pace, not an error to log.
    kel::win::CriticalSectionLock lock(lock_);
    if (queue_.size() > kMaxQueuedItems) return HRESULT_FROM_WIN32(ERROR_TOO_MANY_POSTS);
  }
  KelErrorContext ctx(CLSID_KelLoupeEventMgr, IID_IKelLoupeEventMgr, u"ReleaseLogItemSemaphore");
  return KelLoggingMethod(ctx, [&](HRESULT& result) {
    if (!ReleaseSemaphore(itemSemaphore_.get(), 1, nullptr)) {
      result = HRESULT_FROM_WIN32(static_cast<long>(GetLastError()));
      KelThrowLastError(ctx, code::kReleaseSemaphoreFailed, u"Release LogItem Semaphore");
    }
    result = S_OK;
  });
}

HRESULT CoKelLoupeEventMgr::GetLogItem(IKelLoupeLogItem** ppLogItem) {
  KelErrorContext ctx(CLSID_KelLoupeEventMgr, IID_IKelLoupeEventMgr, u"GetLogItem");
  return KelLoggingMethod(ctx, [&] {
    if (!ppLogItem) return E_POINTER;
    *ppLogItem = nullptr;
    kel::win::CriticalSectionLock lock(lock_);
    if (!queue_.empty()) {
      *ppLogItem = queue_.front().Detach();
      queue_.pop_front();
    }
    return S_OK;
  });
}

HRESULT CoKelLoupeEventMgr::Destroy() {
  KelErrorContext ctx(CLSID_KelLoupeEventMgr, IID_IKelLoupeEventMgr, u"Destroy");
  return KelLoggingMethod(ctx, [&] {
    std::deque<ComPtr<IKelLoupeLogItem>> dropped;
    {
      // The event thread never takes this lock, so waiting for it here cannot deadlock.
      kel::win::CriticalSectionLock lock(lock_);
      Stop();
      itemSemaphore_.Close();
      dropped.swap(queue_);
    }
    return S_OK;  // the items go here, outside the lock: a release is the item's own code
  });
}

DWORD CoKelLoupeEventMgr::Run() {
  KelErrorContext ctx(CLSID_KelLoupeEventMgr, u"RunThread");
  HRESULT hr = KelLoggingMethod(ctx, [&](HRESULT& result) {
    HANDLE waits[2] = {StopEvent(), itemSemaphore_.get()};
    for (;;) {
      DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0 + 1) {  // the stop event, or a failed wait
        result = S_OK;
        return;
      }
      AddRef();  // carried by the message
      if (!PostMessageW(window_.load(), WM_RECEIVE_LOGITEM, 0,
                        reinterpret_cast<LPARAM>(static_cast<IKelLoupeEventMgr*>(this)))) {
        DWORD error = GetLastError();
        Release();
        SetLastError(error);
        result = HRESULT_FROM_WIN32(static_cast<long>(error));
        // The established code of this failure, though it shares its value with "Checking Parameter".
        KelThrowLastError(ctx, code::kParameterRejected, u"Post WM_RECEIVE_LOGITEM Message");
      }
    }
  });
  return static_cast<DWORD>(hr);
}

}  // namespace kel::loupe
