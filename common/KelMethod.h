#pragma once
// The method frame: inside, errors travel as exceptions; at the boundary they become an HRESULT and the
// rich error object goes where the frame form says. No exception leaves a frame.
//
//   HRESULT CoThing::get_Name(BSTR* pbstrName) {
//     KelErrorContext ctx(CLSID_Thing, IID_IThing, u"get_Name");
//     return KelMethod(ctx, [&] {
//       KEL_CHECK_POINTER(ctx, pbstrName);
//       *pbstrName = name_.Copy();
//       return S_OK;
//     });
//   }
//
// The body returns the method's result, or takes `HRESULT& result` to set it before it may raise. The
// result starts as E_FAIL. Handlers, in order:
//   - a raised error object (RaisedError): method form: set as the thread's error object, its result code
//     becomes the result; logging form: handed to the error log, result unchanged;
//   - ComError: its HRESULT becomes the result; the thread's error object stays as it was;
//   - SE_Exception: a negative code gives a new error object (category 1, code + 0x4000, "Win32 Structured
//     Exception") on the thread and becomes the result; other codes change nothing;
//   - anything else: a new error object (category 0, code 0, E_UNEXPECTED, "Unexpected Exception") on the
//     thread; the result is E_UNEXPECTED.
// The discarding form also drops the thread's error object before it returns.
#include <cxxabi.h>

#include <type_traits>
#include <utility>

#include "platform/com/ComPtr.h"
#include "common/internal/ComError.h"
#include "common/ErrorSite.h"
#include "common/KelErrorContext.h"
#include "common/internal/RaisedError.h"
#include "interfaces/KelErrorInfo.h"

namespace kel {

enum class FrameForm { Method, Logging, Discarding };

namespace detail {

// Structured exceptions do not exist on this platform: there is no translator to install, and the
// SE_Exception handler stays for code that throws one itself.
inline void InstallStructuredExceptionTranslator() noexcept {}

HRESULT OnRaisedError(FrameForm form, ComPtr<IKelErrorInfo> error, HRESULT result) noexcept;
HRESULT OnStructuredException(const KelErrorContext& ctx, const KelSite& site, DWORD code, HRESULT result) noexcept;
HRESULT OnUnexpectedException(const KelErrorContext& ctx, const KelSite& site) noexcept;
void DropThreadErrorObject() noexcept;

template <class Body>
void RunBody(Body& body, HRESULT& result) {
  if constexpr (std::is_invocable_v<Body&, HRESULT&>) {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, HRESULT&>>)
      body(result);
    else
      result = body(result);
  } else {
    static_assert(std::is_convertible_v<std::invoke_result_t<Body&>, HRESULT>,
                  "a frame body returns the method's HRESULT or takes HRESULT& result");
    result = body();
  }
}

template <FrameForm form, class Body>
HRESULT RunFrame(const KelErrorContext& ctx, Body& body, const KelSite& site) {
  InstallStructuredExceptionTranslator();
  HRESULT result = E_FAIL;
  try {
    RunBody(body, result);
  } catch (RaisedError& raised) {
    result = OnRaisedError(form, raised.Take(), result);
  } catch (IKelErrorInfo* error) {  // a bare thrown pointer carries one reference too
    result = OnRaisedError(form, ComPtr<IKelErrorInfo>::Adopt(error), result);
  } catch (const ComError& error) {
    result = error.Error();
  } catch (const SE_Exception& exception) {
    result = OnStructuredException(ctx, site, exception.Code(), result);
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind through
  } catch (...) {
    result = OnUnexpectedException(ctx, site);
  }
  if constexpr (form == FrameForm::Discarding) DropThreadErrorObject();
  return result;
}

}  // namespace detail

// Methods that return to a caller: the error object is set on the thread.
template <class Body>
HRESULT KelMethod(const KelErrorContext& ctx, Body&& body, KelSite site = {}) {
  return detail::RunFrame<FrameForm::Method>(ctx, body, site);
}

// Thread bodies and methods whose errors go to the service manager's error log, not to the caller.
template <class Body>
HRESULT KelLoggingMethod(const KelErrorContext& ctx, Body&& body, KelSite site = {}) {
  return detail::RunFrame<FrameForm::Logging>(ctx, body, site);
}

// Methods that report by HRESULT alone: no error object stays on the thread.
template <class Body>
HRESULT KelDiscardingMethod(const KelErrorContext& ctx, Body&& body, KelSite site = {}) {
  return detail::RunFrame<FrameForm::Discarding>(ctx, body, site);
}

}  // namespace kel
