#include "KelLoupeOutOfProcServer/CoKelLoupePipeInstance.h"

#include <string>
#include <utility>

#include "common/ErrorCodes.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"
#include "platform/win/File.h"
#include "platform/win/LastError.h"
#include "platform/win/PipeProblem.h"
#include "platform/win/Text.h"

namespace kel::loupe {
namespace {

constexpr DWORD kPipeOpenFlags = 0x40000080;  // normal, overlapped: a close from another thread ends a read

}  // namespace

void CoKelLoupePipeInstance::FinalRelease() {
  StopThread();
  Stop();  // waits for a thread road's reader (at most 60 s)
  marshaler_.Release();
}

HRESULT CoKelLoupePipeInstance::Create(IKelLoupeEventMgr* pEventMgr, BSTR bstrServer, BSTR bstrPipeName) {
  KelErrorContext ctx(CLSID_KelLoupePipeInstance, IID_IKelLoupePipeInstance, u"Create");
  return KelLoggingMethod(ctx, [&](HRESULT& result) {
    result = E_INVALIDARG;
    KEL_CHECK_PARAM(ctx, bstrServer);
    KEL_CHECK_PARAM(ctx, bstrPipeName);
    if (reading_) {
      // A second reading would be left running for good: StopThread ends only the one it knows.
      result = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
      KelThrowError(ctx, result, code::kStartThreadFailed, u"The pipe instance reads a pipe already");
    }
    ComPtr<IKelLoupeItemRoom> room;
    if (pEventMgr) {
      result = pEventMgr->QueryInterface(IID_PPV_ARGS(room.Put()));
      if (FAILED(result)) KelThrowError(ctx, result, code::kParameterRejected, u"The event manager cannot tell when it has room");
    }
    std::u16string pipeName(bstrPipeName, SysStringLen(bstrPipeName));
    HANDLE h = CreateFileW(pipeName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, kPipeOpenFlags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // What the platform can tell beyond the number (a pipe folder to mend, what ssh said) goes in the log.
      DWORD error = GetLastError();
      result = HRESULT_FROM_WIN32(static_cast<long>(error));
      std::u16string problem = kel::ToUtf16(kel::win::DescribePipeProblem(pipeName, error));
      SetLastError(error);
      if (problem.empty()) KelThrowLastError(ctx, code::kOpenFailed, u"Failed to Open pipe", {{u"Pipe Name", pipeName}});
      KelThrowLastError(ctx, code::kOpenFailed, u"Failed to Open pipe",
                        {{u"Pipe Name", pipeName}, {u"Pipe Problem", problem}});
    }
    reading_ = PipeReading::Make(h, ComPtr<IKelLoupeEventMgr>::Share(pEventMgr), std::move(room),
                                 std::u16string(bstrServer, SysStringLen(bstrServer)), std::move(pipeName));
    if (!reading_) {
      result = HRESULT_FROM_WIN32(static_cast<long>(GetLastError()));
      KelThrowLastError(ctx, code::kStartThreadFailed, u"Create Event");
    }
    if (reading_->AttachToQueue()) {
      result = S_OK;
      return;
    }
    result = WorkerThread::Start();
    if (FAILED(result)) KelThrowError(ctx, result, code::kStartThreadFailed, u"Start Thread");
    result = S_OK;
  });
}

HRESULT CoKelLoupePipeInstance::StopThread() {
  KelErrorContext ctx(CLSID_KelLoupePipeInstance, IID_IKelLoupePipeInstance, u"StopThread");
  return KelLoggingMethod(ctx, [&] {
    if (reading_) reading_->Stop();
    return S_OK;
  });
}

DWORD CoKelLoupePipeInstance::Run() {
  reading_->RunBlocking();
  return 0;
}

}  // namespace kel::loupe
