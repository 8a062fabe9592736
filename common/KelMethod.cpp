/*
 * Turns what a frame caught into the HRESULT its method returns and, where the case calls for one,
 * an error object on the thread. RunFrame calls the On functions from its catch handlers, and all
 * are noexcept, so nothing thrown while handling an error travels on to the caller.
 */
#include "common/KelMethod.h"

#include <new>

#include "platform/com/ErrorInfo.h"
#include "common/ErrorCodes.h"
#include "common/KelRaise.h"
#include "common/ReportErrorToLog.h"

namespace kel::detail {

namespace {

// Sets a new error object on the thread; when none can be made the method leaves with no error object.
void SetNewErrorObject(const KelErrorContext& ctx, const KelSite& site, LONG category, DWORD code, HRESULT result,
                       std::u16string_view description) noexcept {
  try {
    ComPtr<CoKelErrorInfo> error = NewKelError(ctx, site, category, code, result, description);
    SetErrorInfo(0, error.get());
  } catch (...) {
  }
}

}  // namespace

HRESULT OnRaisedError(FrameForm form, ComPtr<IKelErrorInfo> error, HRESULT result) noexcept {
  if (!error) return result;
  if (form == FrameForm::Logging) {
    ReportErrorToLog(error.get());
    return result;
  }
  HRESULT raised = E_FAIL;
  error->GetResultCode(&raised);
  SetErrorInfo(0, error.get());
  return raised;
}

HRESULT OnStructuredException(const KelErrorContext& ctx, const KelSite& site, DWORD code, HRESULT result) noexcept {
  // 0x40010005 is positive as a LONG and keeps the frame's result. 0xC0000005 is negative and goes
  // on, with 0xC0000005 + 0x4000 = 0xC0004005 as the object's code.
  if (static_cast<LONG>(code) >= 0) return result;
  auto hr = static_cast<HRESULT>(code);
  SetNewErrorObject(ctx, site, category::kRaised, code + code::kStructuredExceptionOffset, hr,
                    u"Win32 Structured Exception");
  return hr;
}

HRESULT OnUnexpectedException(const KelErrorContext& ctx, const KelSite& site) noexcept {
  SetNewErrorObject(ctx, site, category::kUnexpected, code::kUnexpected, E_UNEXPECTED, u"Unexpected Exception");
  return E_UNEXPECTED;
}

void DropThreadErrorObject() noexcept {
  ComPtr<IErrorInfo> dropped;
  // GetErrorInfo takes the object off the thread and hands over its reference, which the local
  // pointer then releases.
  GetErrorInfo(0, dropped.Put());
}

}  // namespace kel::detail
