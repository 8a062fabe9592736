#include "KelLoupeOutOfProcServer/CoKelLoupePipeInstance.h"

#include <cstring>

#include "common/ChainError.h"
#include "common/ErrorCodes.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"
#include "protocol/LogItemRebuild.h"
#include "platform/com/Bstr.h"
#include "platform/win/File.h"
#include "platform/win/LastError.h"
#include "platform/win/Wait.h"

namespace kel::loupe {
namespace {

constexpr DWORD kPipeOpenFlags = 0x40000080;  // normal, overlapped: a close from another thread ends a read
constexpr HRESULT kCountsFull = HRESULT_FROM_WIN32(ERROR_TOO_MANY_POSTS);
constexpr DWORD kCountsFullPauseMs = 1;

}  // namespace

void CoKelLoupePipeInstance::FinalRelease() {
  StopThread();
  Stop();  // waits for the reader (at most 60 s)
  marshaler_.Release();
}

HRESULT CoKelLoupePipeInstance::Create(IKelLoupeEventMgr* pEventMgr, BSTR bstrServer, BSTR bstrPipeName) {
  KelErrorContext ctx(CLSID_KelLoupePipeInstance, IID_IKelLoupePipeInstance, u"Create");
  return KelLoggingMethod(ctx, [&](HRESULT& result) {
    result = E_INVALIDARG;
    KEL_CHECK_PARAM(ctx, bstrServer);
    KEL_CHECK_PARAM(ctx, bstrPipeName);
    pipeName_.assign(bstrPipeName, SysStringLen(bstrPipeName));
    server_.assign(bstrServer, SysStringLen(bstrServer));

    HANDLE h = CreateFileW(pipeName_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, kPipeOpenFlags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      result = HRESULT_FROM_WIN32(static_cast<long>(GetLastError()));
      KelThrowLastError(ctx, code::kOpenFailed, u"Failed to Open pipe", {{u"Pipe Name", pipeName_}});
    }
    pipe_.Reset(h);
    {
      kel::win::CriticalSectionLock lock(lock_);
      eventMgr_ = ComPtr<IKelLoupeEventMgr>::Share(pEventMgr);
    }
    result = WorkerThread::Start();
    if (FAILED(result)) KelThrowError(ctx, result, code::kStartThreadFailed, u"Start Thread");
    result = S_OK;
  });
}

HRESULT CoKelLoupePipeInstance::StopThread() {
  KelErrorContext ctx(CLSID_KelLoupePipeInstance, IID_IKelLoupePipeInstance, u"StopThread");
  return KelLoggingMethod(ctx, [&] {
    if (HANDLE h = pipe_.Detach()) CloseHandle(h);  // ends a pending read at once
    ComPtr<IKelLoupeEventMgr> released;
    {
      kel::win::CriticalSectionLock lock(lock_);
      released = std::move(eventMgr_);
    }
    return S_OK;
  });
}

DWORD CoKelLoupePipeInstance::Run() {
  KelErrorContext ctx(CLSID_KelLoupePipeInstance, u"RunPipeThread");
  HRESULT hr = KelLoggingMethod(ctx, [&](HRESULT& result) {
    BYTE buffer[kRecordBlockBytes];
    LogItemRebuilder rebuilder;
    for (;;) {
      std::memset(buffer, 0, sizeof buffer);
      HANDLE pipe = pipe_.get();
      if (!pipe) {
        result = S_OK;
        return;
      }
      DWORD n = 0;
      if (!ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) {
        result = S_OK;  // the source closed its end, or StopThread closed ours
        return;
      }
      rebuilder.Refresh();
      ComPtr<IKelLoupeLogItem> item = rebuilder.Rebuild(ctx, buffer, n);

      kel::Bstr server;
      item->get_Server(server.Put());
      if (!server.get()) {
        kel::Bstr ours(server_);
        item->put_Server(ours.get());
      }

      kel::win::CriticalSectionLock lock(lock_);
      if (!eventMgr_) continue;  // stopped meanwhile: the item goes nowhere
      eventMgr_->AddLogItem(item.Detach());
      HRESULT counted = eventMgr_->ReleaseLogItemSemaphore();
      // A burst faster than the event thread fills its 1024 counts. Ending here would stop the source's
      // monitoring for good; waiting instead holds the pipe back, and the source says if it had to skip.
      // The lock is let go only for the pause: StopThread may take the event manager meanwhile.
      while (counted == kCountsFull && pipe_.get()) {
        {
          kel::win::CriticalSectionUnlock unlocked(lock_);
          Sleep(kCountsFullPauseMs);
        }
        counted = eventMgr_ ? eventMgr_->ReleaseLogItemSemaphore() : S_OK;
      }
      if (counted == kCountsFull) continue;  // stopped while waiting: the next pass ends the reader quietly
      if (FAILED(counted)) {
        result = counted;
        KelChainErrorFrom(ctx, counted, eventMgr_.get(), IID_IKelLoupeEventMgr, u"Signal Semaphore");
      }
    }
  });
  return static_cast<DWORD>(hr);
}

}  // namespace kel::loupe
