#pragma once
// Raising errors inside a method that runs in a frame (KelMethod.h). Each raise records its own source file
// name and line; the entry's class, interface and function come from the method's KelErrorContext.
//
//   KEL_CHECK_POINTER(ctx, pbstrServer);                       // E_POINTER, "Checking Pointer", PARAM
//   KelThrowLastError(ctx, code::kOpenFailed, u"Open pipe", {{u"Pipe Name", name}});
//   KelCheckResult(ctx, pInner->Do(), u"Call Do");            // chains a failure from a called method
//   KEL_ASSERT(ctx, queue_.size() <= kMaximum);                // a bug of ours: E_UNEXPECTED, "Assertion Failed"
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/com/ComPtr.h"
#include "common/CoKelErrorInfo.h"
#include "common/ErrorCodes.h"
#include "common/ErrorSite.h"
#include "common/KelErrorContext.h"

namespace kel {

// A property of a raised error: a string, or a GUID in its registry form.
struct KelProperty {
  KelProperty(std::u16string_view n, std::u16string_view v) : name(n), value(v) {}
  KelProperty(std::u16string_view n, REFGUID g);
  std::u16string_view name;
  std::u16string value;
};

// A new error object with category, code and result code set and one entry (the context's class, interface
// and function text, the site's file and line, the description). Throws ComError(result) when it cannot be
// made, so the frame still returns the intended result.
ComPtr<CoKelErrorInfo> NewKelError(const KelErrorContext& ctx, const KelSite& site, LONG category, DWORD code,
                                   HRESULT result, std::u16string_view description);

// Throws the error object to the frame.
[[noreturn]] void KelThrow(ComPtr<IKelErrorInfo> error);

// A null pointer parameter: E_POINTER, code kPointerRejected, "Checking Pointer", PARAM = param.
[[noreturn]] void KelThrowPointer(const KelErrorContext& ctx, std::u16string_view param, KelSite site = {});
// A rejected parameter value: E_INVALIDARG, code kParameterRejected, "Checking Parameter", PARAM = param.
[[noreturn]] void KelThrowParam(const KelErrorContext& ctx, std::u16string_view param, KelSite site = {});

// A failure with its own code (category 1) and the properties the raise site adds, in order.
[[noreturn]] void KelThrowError(const KelErrorContext& ctx, HRESULT result, DWORD code, std::u16string_view description,
                                std::initializer_list<KelProperty> properties = {}, KelSite site = {});
// As KelThrowError with the HRESULT of the thread's last system error. A last error that maps to success
// (0) is reported as E_FAIL, so a failed call can never leave its method as a success.
[[noreturn]] void KelThrowLastError(const KelErrorContext& ctx, DWORD code, std::u16string_view description,
                                    std::initializer_list<KelProperty> properties = {}, KelSite site = {});

// A plain HRESULT: no error object is made and the thread's error object stays as it is.
[[noreturn]] void KelThrowHResult(HRESULT hr);

// A broken invariant of our own: E_UNEXPECTED with the unexpected category and code, "Assertion Failed",
// EXPRESSION = the condition as written.
[[noreturn]] void KelThrowAssertion(const KelErrorContext& ctx, std::u16string_view expression, KelSite site = {});

// The checks take the name as a zero-terminated literal, measured only when the check fails.
template <class P>
inline void KelCheckPointer(const KelErrorContext& ctx, const P& pointer, const char16_t* param, KelSite site = {}) {
  if (!pointer) [[unlikely]]
    KelThrowPointer(ctx, param, site);
}
template <class P>
inline void KelCheckParam(const KelErrorContext& ctx, const P& value, const char16_t* param, KelSite site = {}) {
  if (!value) [[unlikely]]
    KelThrowParam(ctx, param, site);
}

inline void KelAssert(const KelErrorContext& ctx, bool holds, const char16_t* expression, KelSite site = {}) {
  if (!holds) [[unlikely]]
    KelThrowAssertion(ctx, expression, site);
}

}  // namespace kel

// The parameter's name as written in the signature becomes the PARAM property. `p` must be a parameter name.
#define KEL_CHECK_POINTER(ctx, p) ::kel::KelCheckPointer((ctx), (p), u"" #p)
#define KEL_CHECK_PARAM(ctx, p) ::kel::KelCheckParam((ctx), (p), u"" #p)

// For bugs of ours, not for bad input (that is what the checks above are for): a condition the code itself
// guarantees. When it does not hold, the method fails with E_UNEXPECTED and an error object naming the
// condition and its site, instead of going on with broken state. Evaluated in every build.
#define KEL_ASSERT(ctx, cond) ::kel::KelAssert((ctx), static_cast<bool>(cond), u"" #cond)
